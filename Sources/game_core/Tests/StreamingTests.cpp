/*
 * Checks the path of a message: framing with padding and check word, compression, sending through
 * a fake server, storage in the chunked loader, and the index rings that measure traffic. Most
 * tests walk a table of cases around a limit, with one value on each side of it. Frames are
 * compared byte by byte, so the offsets here (data at 32, check word in the last four bytes) must
 * change together with the header. The fake server keeps a copy of what it is handed, and the
 * tests read header, priority and payload from those copies.
 */
#include "game_core/Streaming/kmStreaming.h"

#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Network/Stream/Protocol.h"
#include "Network/Stream/TcpServer.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <zstd.h>

using namespace kmstreaming;

namespace {

// Adds one per text that contains the phrase. An empty phrase would match every text, so callers
// pass a real one.
size_t CountContaining(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& t : log.Texts()) n += t.find(what) != std::string::npos;
  return n;
}

// The voxel stream's server end as the streaming object sees it: the ids it
// reports and every message handed to it.
class FakeServer : public ke::network::IAmServer
{
public:
  // One message as the server end received it, with its own copy of the bytes, so it can be read
  // after the sender has reused its buffers.
  struct Sent
  {
    uint64_t gid;
    ke::NetMsgType type;
    ke::network::MessagePriority priority;
    std::string bytes;
  };
  std::vector<uint64_t> ids;
  std::vector<Sent> sent;

  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  // Records the message and reports success. A transport that takes nothing is tested by setting a
  // null server instead.
  bool SendMsg(uint64_t id, ke::NetMsgType type, ke::network::MessagePriority priority, ke::XFile payload) override
  {
    sent.push_back({id, type, priority, payload.data});
    return true;
  }
  void DisconnectClient(uint64_t, const std::string&, DoneFunction) override {}
  uint32_t GetClientCount() override { return uint32_t(ids.size()); }
  void GetClientIds(std::vector<uint64_t>& out) override { out = ids; }
  std::string GetClientName(uint64_t) override { return {}; }
  uint64_t GetSendQueueSize(uint64_t) override { return 0; }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
};

// Copies the header out instead of casting, since bytes in a string need not be aligned for it.
// The frame must hold at least sizeof(MsgHeader) bytes.
MsgHeader HeaderOf(const std::string& frame)
{
  MsgHeader h;
  std::memcpy(&h, frame.data(), sizeof(h));
  return h;
}

// Sets data_size from the data, so callers cannot pass a header that disagrees with it. The bytes
// are copied into a string because the buffer ends with this call.
std::string Frame(_KmStreaming& s, MsgHeader h, const std::string& data)
{
  h.data_size = uint32_t(data.size());
  StreamBuffer buf;
  const int64_t n = s.AssembleMessage(h, data.data(), buf);
  return std::string(reinterpret_cast<const char*>(buf.data), size_t(n));
}

// Server-side object with contexts 0.. held by the given GIDs.
struct ServerFixture
{
  // Declared before the streaming object and therefore destroyed after it, so the address given to
  // CreateServer stays valid throughout.
  FakeServer server;
  _KmStreaming s;
  explicit ServerFixture(std::initializer_list<uint64_t> gids)
  {
    s.CreateServer(&server);
    uint32_t i = 0;
    // The context index is the position in the list: with {7, 8, 9}, context 1 belongs to GID 8.
    // Sends address clients by this index, not by GID.
    for (uint64_t g : gids) s.mClients[i++].gid = g;
  }
};

} // namespace

// A frame is 32 bytes of header, the data padded to a multiple of 4, and a 4-byte check word. For
// 5 bytes of data that is 32 + 8 + 4 = 44.
TEST(StreamingFrame, SizesPaddingAndCheckWord)
{
  _KmStreaming s;
  const struct
  {
    uint32_t data;
    uint64_t frame;
  } cases[] = {{0, 36}, {1, 40}, {2, 40}, {3, 40}, {4, 40}, {5, 44}, {59, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    MsgHeader h;
    h.sender_msg_idx = 7;
    const std::string f = Frame(s, h, std::string(c.data, '\xAB'));
    ASSERT_EQ(f.size(), c.frame);
    // Padding must be zero because the check word covers it. With 5 bytes of data these are bytes
    // 37 to 39; with 0 or 4 bytes the loop does not run.
    for (size_t i = 32 + c.data; i < f.size() - 4; ++i) EXPECT_EQ(f[i], 0);
    uint32_t x = 0;
    // Folds the words before the last one, which is the check word itself.
    for (size_t i = 0; i + 4 < f.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, f.data() + i, 4);
      x ^= w;
    }
    uint32_t check;
    std::memcpy(&check, f.data() + f.size() - 4, 4);
    // Because of the constant, a frame of zeros has a check word other than zero and does not pass
    // as valid.
    EXPECT_EQ(check, x ^ 0x12345678u);
    EXPECT_TRUE(_KmStreaming::CheckArrivedFrame(f.data(), f.size()));
  }
}

// The size limit leads to a warning, not a refusal: the larger frame is still assembled and its
// size returned.
TEST(StreamingFrame, LargeDataWarnsOnlyAbove800000)
{
  _KmStreaming s;
  ke::test::LogCapture log;
  // One buffer serves both calls; data_size in the header decides how much of it goes into the
  // frame.
  const std::string big(800001, 'x');
  StreamBuffer buf;
  MsgHeader h;
  h.msg_type = RA_ACTION_LIST;
  h.data_size = 800000;
  EXPECT_EQ(s.AssembleMessage(h, big.data(), buf), 800036);
  EXPECT_EQ(CountContaining(log, "seems a bit too large"), 0u);
  h.data_size = 800001;
  // 800001 is padded to 800004, plus 36 bytes of header and check word.
  EXPECT_EQ(s.AssembleMessage(h, big.data(), buf), 800040);
  EXPECT_EQ(CountContaining(log, "_KmStreaming::AssembleMessage: Assembling message RA_ACTION_LIST with data "
                                 "size=800001B - seems a bit too large!"),
            1u);
}

// Damages a valid 44-byte frame in one way per case and expects the matching message, so the order
// of the checks is fixed as well.
TEST(StreamingFrame, ArrivalRefusesShortResizedOrCorruptFrames)
{
  _KmStreaming s;
  const std::string good = Frame(s, MsgHeader(), "hello");
  std::string corrupt = good;
  // Flips one bit in the second data byte. The size still fits, so the check word alone can reveal
  // it.
  corrupt[33] ^= 1;
  // Four zero bytes keep the length a multiple of 4, but 48 bytes no longer match a data size of
  // 5.
  std::string longer = good + std::string(4, '\0');
  const struct
  {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"good", good, nullptr},
      {"short", good.substr(0, 35), "_KmStreaming::CheckArrivedFrame: frame too short (35B)"},
      {"length", longer, "_KmStreaming::CheckArrivedFrame: frame size does not match its data size (48B, data 5B)"},
      {"check word", corrupt, "_KmStreaming::CheckArrivedFrame: wrong check word (DUMMY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ke::test::LogCapture log;
    // Acceptance is expected exactly for the case without an error text.
    EXPECT_EQ(_KmStreaming::CheckArrivedFrame(c.bytes.data(), c.bytes.size()), c.error == nullptr);
    if (c.error) {
      EXPECT_EQ(CountContaining(log, c.error), 1u);
    }
  }
}

// The hint comes with the message and sets how much memory decompression takes, so the bounds are
// checked before a buffer is sized from it.
TEST(StreamingFrame, DecompressionHintBoundedBeforeAllocation)
{
  _KmStreaming s;
  const std::string raw(600, 'a');
  std::string z(ZSTD_compressBound(raw.size()), '\0');
  // Compresses into a buffer of worst-case size, then cuts it to the bytes written. ZSTD_compress
  // also stores the content size in its output, so the 600 can be known without decompressing.
  z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 5));
  const struct
  {
    const char* name;
    int32_t type;
    // Limits depend on the type: 600 passes for a list but exceeds the fixed record of another
    // type, and R-atom data is refused at 16777217, one byte above 16 MiB.
    uint64_t hint;
    bool ok;
  } cases[] = {
      {"list, right hint", RA_ACTION_COMPR_LIST, 600, true},
      {"zero hint", RA_ACTION_COMPR_LIST, 0, false},
      {"hint differs from the data", RA_ACTION_COMPR_LIST, 599, false},
      {"hint above a fixed record", PLAYER_LOD_PRIORITY_BUBBLE_COMPR, 600, false},
      {"hint above the R-atom limit", RA_COMPR_DATA, (16u << 20) + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.CheckDecompressionHint(c.type, z.data(), z.size(), c.hint), c.ok);
  }
  StreamBuffer out;
  // Returns 0 on success and -1 on failure, not a byte count.
  ASSERT_EQ(s.DecompressMessageData(z.data(), z.size(), 600, out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), 600), raw);
  // The capacity is exactly the hint: data that expands further fails.
  EXPECT_EQ(s.DecompressMessageData(z.data(), z.size(), 599, out), -1);
}

// Covers both conditions for compression, at least 60 bytes of input and a result of at most 90
// percent, and then reads the compressed data back in two ways.
TEST(StreamingSend, CompressionOnlyFromSixtyBytesAndWithinNinetyPercent)
{
  // The fixed seed gives the same noise on each run. Random bytes do not shrink to 180 of 200, so
  // this case meets the length condition but fails the gain condition.
  std::mt19937 rng(5);
  std::string noise(200, '\0');
  for (char& ch : noise) ch = char(rng());
  const struct
  {
    const char* name;
    std::string data;
    int16_t type;
  } cases[] = {
      {"59 B raw", std::string(59, '\0'), RA_ACTION_LIST},
      {"60 B compressed", std::string(60, '\0'), RA_ACTION_COMPR_LIST},
      {"noise stays raw", noise, RA_ACTION_LIST},
  };
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto tmp = std::filesystem::temp_directory_path() / ("vstream_zstd_" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, so the sent list holds just this case's message.
    ServerFixture f{7};
    const int32_t client = 0;
    // Passes the raw type together with its compressed twin; the type found in the sent header
    // tells which form was chosen.
    ASSERT_EQ(f.s.SendMessageTo(&client, 1, RA_ACTION_LIST, RA_ACTION_COMPR_LIST, c.data.data(),
                                uint32_t(c.data.size()), nullptr, false),
              0);
    ASSERT_EQ(f.server.sent.size(), 1u);
    const std::string& frame = f.server.sent[0].bytes;
    const MsgHeader h = HeaderOf(frame);
    EXPECT_EQ(h.msg_type, c.type);
    // The hint carries the original size for raw messages too, not just for compressed ones.
    EXPECT_EQ(h.uncompr_data_size_hint, c.data.size());
    EXPECT_EQ(f.server.sent[0].type, ke::NetMsgType::Binary);
    EXPECT_EQ(f.server.sent[0].priority, ke::network::MessagePriority::Streaming);
    if (h.msg_type == RA_ACTION_LIST) {
      EXPECT_EQ(h.data_size, c.data.size());
      continue;
    }
    // For 60 bytes the compressed data may take at most 54.
    EXPECT_LE(h.data_size, uint32_t(float(c.data.size()) * 0.9f));
    ASSERT_TRUE(f.s.CheckDecompressionHint(h.msg_type, frame.data() + 32, h.data_size, h.uncompr_data_size_hint));
    StreamBuffer out;
    ASSERT_EQ(f.s.DecompressMessageData(frame.data() + 32, h.data_size, h.uncompr_data_size_hint, out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), c.data.size()), c.data);
    // The command-line tool reads the same data back to the hint's bytes.
    const auto in = tmp / "frame.zst";
    std::ofstream(in, std::ios::binary).write(frame.data() + 32, h.data_size);
    // Runs the zstd tool through the shell, so it must be installed and on the path. With -c it
    // writes the result to the pipe.
    FILE* p = ::popen(("zstd -q -d -c " + in.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string back;
    char chunk[256];
    // Reads until fread returns 0, so the tool can write out its data before pclose collects its
    // exit status.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), p)) > 0;) back.append(chunk, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(back, c.data);
  }
  std::filesystem::remove_all(tmp);
}

// Follows one message counter through a send to several clients, a text, a suppressed list, a lost
// frame and the tunnel. The steps build on each other, so their order matters.
TEST(StreamingSend, MessageIndexAcrossClientsTextsDropsAndTunnel)
{
  ServerFixture f{7, 8, 9};
  FakeServer main;
  f.s.SetMainStream(&main);
  const int32_t three[3] = {0, 1, 2};
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(f.s.SendMessageTo(three, 3, CAMERA_INFO, kNoTwin, data, 8, nullptr, false), 0);
  ASSERT_EQ(f.server.sent.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(f.server.sent[k].gid, 7u + k);
    // The three frames share index 0, the counter's value when the call began, although the
    // counter then moves on by one per client.
    EXPECT_EQ(HeaderOf(f.server.sent[k].bytes).sender_msg_idx, 0);
  }
  EXPECT_EQ(f.s.mMsgCounter, 3u);

  // Debug texts carry no index; a render list nobody asked for is not sent.
  f.s.SendDebugTextMessage(0, "hi", false, false);
  EXPECT_EQ(f.server.sent.back().bytes, "hi");
  EXPECT_EQ(f.server.sent.back().type, ke::NetMsgType::Text);
  const int32_t one = 1;
  EXPECT_EQ(f.s.SendMessageTo(&one, 1, RA_RENDER_LIST, RA_RENDER_COMPR_LIST, data, 8, nullptr, false), 0);
  // Still the three frames and the text: the render list returns 0 like a success but reaches no
  // server.
  EXPECT_EQ(f.server.sent.size(), 4u);
  EXPECT_EQ(f.s.mMsgCounter, 3u);

  // A frame the transport cannot take still moves the counter: the gap shows.
  f.s.CreateServer(nullptr);
  f.s.SendMessageTo(&one, 1, CAMERA_INFO, kNoTwin, data, 8, nullptr, false);
  EXPECT_EQ(f.s.mMsgCounter, 4u);
  f.s.CreateServer(&f.server);
  f.s.SendMessageTo(&one, 1, CAMERA_INFO, kNoTwin, data, 8, nullptr, false);
  // This frame carries 4 after the lost one used 3, so a receiver that compares indices can see
  // that a message is missing.
  EXPECT_EQ(HeaderOf(f.server.sent.back().bytes).sender_msg_idx, 4);

  // The tunnel: marker, per-client counter, clock, type, size, frame; no index step.
  ASSERT_EQ(f.s.SendMessageTo(&one, 1, CAMERA_INFO, kNoTwin, data, 8, nullptr, true), 0);
  ASSERT_EQ(main.sent.size(), 1u);
  EXPECT_EQ(main.sent[0].gid, 8u);
  EXPECT_EQ(main.sent[0].priority, ke::network::MessagePriority::Sync);
  const std::string& t = main.sent[0].bytes;
  // 24 bytes of tunnel prefix, then the usual frame of 32 + 8 + 4 bytes.
  ASSERT_EQ(t.size(), 24u + 44u);
  // Read at fixed offsets: marker at 0, counter at 4, type at 16, size at 20. The 8 bytes between
  // counter and type hold the clock and are not compared, as they change per run.
  uint32_t marker, counter, size;
  int32_t type;
  std::memcpy(&marker, t.data(), 4);
  std::memcpy(&counter, t.data() + 4, 4);
  std::memcpy(&type, t.data() + 16, 4);
  std::memcpy(&size, t.data() + 20, 4);
  EXPECT_EQ(marker, 0xC7C7C703u);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(type, CAMERA_INFO);
  EXPECT_EQ(size, 44u);
  EXPECT_TRUE(_KmStreaming::CheckArrivedFrame(t.data() + 24, 44));
  // Unchanged by the tunnel message, which is counted per client instead.
  EXPECT_EQ(f.s.mMsgCounter, 5u);
  EXPECT_EQ(f.s.mClients[1].tunnelFrames, 1u);
  // Counts the frame's 44 bytes without the 24 of the prefix.
  EXPECT_EQ(f.s.mClients[1].tunnelBytes, 44u);
}

TEST(StreamingSend, QueueDelayEstimate)
{
  const struct
  {
    const char* name;
    double rate;
    double backlogBefore;
    double at;
    uint16_t ms;
  } cases[] = {
      {"empty queue", 1000000.0, 0, 0.0, 1},      // (0 + 1032) / 1e6 s
      {"backlog drains", 1000.0, 0, 0.0, 1032},   // 1032 B at 1000 B/s
      {"zero rate clamps", 0.0, 0, 0.0, 10000},   // no undefined conversion
      {"long backlog clamps", 10.0, 0, 0.0, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendVolume v;
    v.rate = c.rate;
    // Each message counts 32 bytes on top of its size, so 1000 becomes 1032. At 1000 bytes per
    // second that is 1032 ms, and results above 10000 ms are cut to 10000.
    EXPECT_EQ(v.Add(1000, c.at), c.ms);
  }
  SendVolume v;
  v.rate = 1000.0;
  v.Add(968, 0.0);                // 1000 B queued
  // The 1000 bytes from the first call drain by 500 in half a second; adding 968 + 32 makes 1500
  // bytes, or 1500 ms.
  EXPECT_EQ(v.Add(968, 0.5), 1500); // 500 B left + 1000 B
  // What was left of the earlier message, without the 1000 bytes just added; total covers both.
  EXPECT_EQ(v.backlog, 500u);
  EXPECT_EQ(v.total, 2000u);
}

TEST(StreamingLoader, CapacityChunksAndReport)
{
  MessageLoader l;
  // The result is the number of chunks added, not the number held.
  EXPECT_EQ(l.ReserveChunks(4), 4);
  // Asking for fewer chunks than the loader has adds none and takes none away.
  EXPECT_EQ(l.ReserveChunks(3), 0);
  // A chunk carries 2040 bytes of payload, so this is one byte more than four chunks can hold.
  const std::string big(4 * 2040 + 1, 'z');
  const double t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    kmtest::GLogCapture legacy;
    ke::test::LogCapture log;
    EXPECT_EQ(l.LoadMessageFromNetLayer(0, -2, big.data(), big.size(), t, 5, 0), -1);
    EXPECT_TRUE(l.mLoaderFull);
    EXPECT_EQ(CountContaining(log, "Not enough space available to load message (size=8161) to MessageLoader!\n"
                                   "Available capacity: 4 chunks\nUsed capacity: 0 chunks\nTotal capacity: 4 chunks"),
              1u);
    EXPECT_EQ(legacy.Count("Error: Not enough space available"), 1u);
    // More refusals within the growing gap are not reported.
    l.LoadMessageFromNetLayer(1, -2, big.data(), big.size(), t, 5, 0);
    l.LoadMessageFromNetLayer(2, -2, big.data(), big.size(), t, 5, 0);
    EXPECT_EQ(CountContaining(log, "Not enough space"), 1u);
  }
  // One byte less fills the four chunks exactly.
  const int32_t r = l.LoadMessageFromNetLayer(3, -2, big.data(), big.size() - 1, t, 5, 0);
  ASSERT_GE(r, 0);
  EXPECT_EQ(l.FreeChunks(), 0u);
  std::string back(big.size() - 1, '\0');
  int64_t sender = 0;
  // With true the message is released after reading, which is why the four chunks are free again
  // below.
  ASSERT_TRUE(l.ReadPayload(r, back.data(), true, &sender));
  EXPECT_EQ(back, big.substr(0, big.size() - 1));
  EXPECT_EQ(sender, -2);
  EXPECT_EQ(l.FreeChunks(), 4u);

  const struct
  {
    uint64_t size;
    uint32_t chunks;
  } sizes[] = {{0, 0}, {2040, 1}, {2041, 2}};
  // An empty message takes a record but no chunk, and byte 2041 starts a second chunk.
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.size);
    const int32_t i = l.LoadMessageFromNetLayer(9, 3, big.data(), c.size, t, 5, 2);
    ASSERT_GE(i, 0);
    EXPECT_EQ(4u - l.FreeChunks(), c.chunks);
    EXPECT_EQ(l.GetRecord(i)->loadArg, 2u);
    EXPECT_EQ(l.GetRecord(i)->times[7], 8.0);
    if (c.size == 0) {
      EXPECT_EQ(l.GetRecord(i)->firstChunk, -1);
    }
    // A released record is the next taken; its last chunk the next chunk taken.
    int32_t last = l.GetRecord(i)->firstChunk;
    while (l.NextChunk(last) >= 0) last = l.NextChunk(last);
    // The last chunk had to be looked up before this, as the chain belongs to the record and is
    // given back here.
    ASSERT_TRUE(l.Release(i));
    EXPECT_EQ(l.FreeRecordHead(), i);
    if (c.chunks) {
      EXPECT_EQ(l.FreeChunkHead(), last);
    }
  }
  // An index that names no loaded message is refused with false.
  EXPECT_FALSE(l.Release(12345));

  MessageLoader world;
  // 96 MB at 512 chunks per MB. The report counts 2048 bytes per chunk, 8 more than its payload.
  EXPECT_EQ(world.ReserveChunks(96 * 512), 49152);
  std::vector<MemoryEntry> entries;
  EXPECT_EQ(world.GetMemoryUsage(&entries), 49152ull * 2048);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "km_streaming.mMessageLoader.chunk_man");
}

TEST(StreamingLoader, UnsizedLoaderRefusesAndReports)
{
  MessageLoader l;
  ke::test::LogCapture log;
  EXPECT_EQ(l.LoadMessageFromNetLayer(0, -2, "x", 1, nullptr, 0, 0), -1);
  EXPECT_EQ(CountContaining(log, "Not enough space available to load message (size=1)"), 1u);
  // An empty message needs no chunk, so even a loader without storage takes it, with null for data
  // and times.
  EXPECT_GE(l.LoadMessageFromNetLayer(0, -2, nullptr, 0, nullptr, 0, 0), 0);
}

// A free list whose link points outside the storage is reported and the message refused,
// not read or written past the chunks or the record table; the loader then goes on.
TEST(StreamingLoader, ACorruptFreeListIsReportedAndTheMessageRefused)
{
  struct Case
  {
    const char* name;
    // Replaces the head of the free chunk list, so one case damages one list and leaves the other
    // as it was.
    int32_t chunkHead; // -1: the loader's own
    int32_t recordHead;
    const char* error;
  };
  const Case cases[] = {
    {"chunk link past the chunks made", 4000, -1, "the free chunk list is corrupt (chunk 4000 of 4)"},
    {"record link past the table", -1, 100000, "the free record list is corrupt (head 100000 of 512 records)"},
  };
  // Needs two chunks, 2040 + 960 bytes, so loading has to follow a link and not just take the
  // head.
  const std::string payload(3000, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLoader l;
    ASSERT_EQ(l.ReserveChunks(4), 4);
    // One load and release first, so both free lists have been in use before a head is
    // overwritten.
    ASSERT_TRUE(l.Release(l.LoadMessageFromNetLayer(0, 1, payload.data(), payload.size(), nullptr, 0, 0)));
    l.CorruptFreeListsForTest(c.chunkHead < 0 ? l.FreeChunkHead() : c.chunkHead,
                              c.recordHead < 0 ? l.FreeRecordHead() : c.recordHead);
    ke::test::LogCapture log;
    EXPECT_EQ(l.LoadMessageFromNetLayer(1, 1, payload.data(), payload.size(), nullptr, 0, 0), -1);
    EXPECT_EQ(CountContaining(log, c.error), 1u) << c.name;
    // The refused load must leave nothing behind: no record in use and no chunks counted for its
    // sender.
    EXPECT_EQ(l.RecordsInUse(), 0u);
    EXPECT_EQ(l.SenderChunks(1), 0u);
    // The loader goes on with what it still holds (a dropped chunk list is made again).
    l.ReserveChunks(4);
    const int32_t again = l.LoadMessageFromNetLayer(2, 1, payload.data(), payload.size(), nullptr, 0, 0);
    ASSERT_GE(again, 0);
    std::string back(payload.size(), '\0');
    ASSERT_TRUE(l.ReadPayload(again, back.data(), true));
    EXPECT_EQ(back, payload);
  }
}

// Tests three ways to map an index to a slot: by remainder, relative to a base, and by time
// bucket. A result with first at -1 means nothing was found.
TEST(StreamingRing, LookupsAndRange)
{
  _KmIndexRing ring;
  ring.Init(TrafficMeter::kRing, 16, 1000000, 0);
  ring.AddRing(3, 10);
  EXPECT_EQ(ring.Get(3).sum, 10u);
  ring.AddRing(19, 5); // same slot, newer index
  // 19 and 3 share slot 3 of 16. The lookup compares the stored index, so the old one reads as
  // absent instead of returning the newer data.
  EXPECT_EQ(ring.Get(3).first, -1);
  EXPECT_EQ(ring.Get(19).count, 1u);
  EXPECT_EQ(ring.Get(-1).first, -1);
  // Looks at the slot without that comparison and so finds index 19.
  EXPECT_EQ(ring.GetSlot(3).first, 19);
  EXPECT_EQ(ring.GetSlot(16).first, -1);

  _KmIndexRing frames;
  frames.Init(TrafficMeter::kGrouped, 16, 1000000, 10);
  // With a base of 10, index 12 goes to slot 2.
  frames.AddGrouped(12, 4);
  EXPECT_EQ(frames.GetRelative(12).sum, 4u); // slot 2, counted from the base
  EXPECT_EQ(frames.Get(12).first, -1);       // slot 12 holds nothing
  // An index below the base is not found.
  EXPECT_EQ(frames.GetRelative(9).first, -1);

  _KmIndexRing time;
  time.Init(TrafficMeter::kTimeWindow, 16, 100000, 0);
  const TrafficBucket none = time.FindRange(0, 1000000, false);
  EXPECT_EQ(none.first, -1);
  EXPECT_EQ(none.last, -1);
  EXPECT_EQ(none.sum, 0u);
  // Buckets are 100000 wide, so this goes to 100000 to 199999 and the next two share 200000 to
  // 299999.
  time.AddTimed(150000, 100);
  time.AddTimed(250000, 50);
  time.AddTimed(260000, 50);
  EXPECT_EQ(time.GetByBucket(199999).sum, 100u);
  EXPECT_EQ(time.GetByBucket(350000).first, -1);
  // The range touches two buckets and the result is widened to their full extent, with sum 100 +
  // 50 + 50 and three entries.
  const TrafficBucket r = time.FindRange(120000, 220000, false);
  EXPECT_EQ(r.first, 100000);
  EXPECT_EQ(r.last, 299999);
  EXPECT_EQ(r.sum, 200u);
  EXPECT_EQ(r.count, 3u);
  // With true the same range finds nothing: neither bucket lies wholly between 120000 and 220000.
  EXPECT_EQ(time.FindRange(120000, 220000, true).first, -1);
}
