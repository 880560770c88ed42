/*
 * Drives the streaming object and its record types through growth, reset, release, server frames
 * and the client start, then checks the state and the log lines left behind. Small helpers fill
 * buffers and positions with known values, and a stub server supplies client ids and queue sizes.
 * Results are read from public fields, from the memory report and from two log captures, which
 * must exist before the call whose output they count. The message loader is reached through a
 * static call instead of an object, so its chunks are not tied to one test's object.
 */
#include "game_core/Streaming/kmStreaming.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Logger.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Dispatcher.h"
#include "Core/XFile.h"
#include "LegacyGraphics/KmCapacity.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpServer.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace kmstreaming;
using FC = FlowControl;

namespace {

// Counts captured texts, not occurrences: the comparison adds 0 or 1 per text, so a text holding
// the phrase twice still counts once.
size_t CountContaining(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& t : log.Texts()) n += t.find(what) != std::string::npos;
  return n;
}

// Stub server end whose client ids and queue sizes the test sets directly. SendMsg reports success
// and drops the payload, so tests using it can judge the streaming object's own state but not what
// was sent.
class QueueServer : public ke::network::IAmServer
{
public:
  std::vector<uint64_t> ids;
  // Matched to ids by position. It may be shorter than ids; clients past its end read as an empty
  // queue.
  std::vector<uint64_t> queued; // per id

  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  bool SendMsg(uint64_t, ke::NetMsgType, ke::network::MessagePriority, ke::XFile) override { return true; }
  void DisconnectClient(uint64_t, const std::string&, DoneFunction) override {}
  uint32_t GetClientCount() override { return uint32_t(ids.size()); }
  void GetClientIds(std::vector<uint64_t>& out) override { out = ids; }
  std::string GetClientName(uint64_t) override { return {}; }
  // Finds the id's position and reads the same position in queued. With ids {1234567, 8} and
  // queued {3, 4}, id 8 gives 4; an unknown id gives 0.
  uint64_t GetSendQueueSize(uint64_t id) override
  {
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == id && i < queued.size()) return queued[i];
    return 0;
  }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
};

// Gives each index its own recognisable position, so that swapped or lost entries show up in a
// comparison. For i = 9 this is x 9, y -9, z 63, level 4, with 9 in the upper half of user and 10
// in the lower.
KERendVolume::_RAtomPos Pos(int32_t i)
{
  KERendVolume::_RAtomPos p;
  p.x = i;
  p.y = -i;
  p.z = 7 * i;
  p.level = int8_t(i % 5);
  p.entityId = uint16_t(i);
  p.user = uint64_t(i) << 32 | uint32_t(i + 1);
  return p;
}

// Grows every buffer the memory report names.
void GrowBuffers(_KmStreaming& s)
{
  // A request for 10 still yields a block of 262144 * 8 bytes; the memory report test relies on
  // that size.
  s.msgComprBuff.Upsize(10, true, __FILE__, __LINE__, kStreamBufferWarnBytes);
  s.msgDecomprBuff.Upsize(10, true, __FILE__, __LINE__, kStreamBufferWarnBytes);
  s.msg_assembly_buff.Upsize(10, true, __FILE__, __LINE__, kStreamBufferWarnBytes);
  // Writes to entry 3 without a call to Init first, so one cache entry holds a buffer while count
  // is untouched.
  s.compressedRACache.entries[3].data.Upsize(100, true, __FILE__, __LINE__, kStreamBufferWarnBytes);
  // Capacity and storage are set by hand and must agree, because the report test expects 4 *
  // sizeof(OrderingEntry) bytes here.
  s.msg_ordering_arr.capacity = 4;
  s.msg_ordering_arr.entries = std::make_unique<_KmStreaming::OrderingEntry[]>(4);
  // Lists 0 and 2 get three positions and one; list 1 stays empty. Both filled lists end at
  // capacity 4, since the first append already grows past 3.
  for (int i = 0; i < 3; ++i) s.rast_to_render_arr[0].Append(Pos(i));
  s.rast_to_render_arr[2].Append(Pos(9));
}

} // namespace

// Separates three ways to empty the cache: Reset clears the fields and keeps the buffers, a
// smaller Init drops the buffers past the new count, Release drops the rest.
TEST(StreamingRecords, CacheResetKeepsBuffersAndInitFreesTheRest)
{
  CompressedRACache cache;
  cache.Init(300);
  // The requested 300 is capped at 200 entries.
  EXPECT_EQ(cache.count, 200u);
  // Takes the first entry, one in the middle and the last one in use. Two of them lie past the
  // count of 100 set later, so just entry 0 keeps its buffer then.
  for (uint32_t i : {0u, 150u, 199u}) {
    CompressedRACache::Entry& e = cache.entries[i];
    e.used = 1;
    e.msgType = RA_COMPR_DATA;
    e.dataSize = 40;
    e.uncomprDataSizeHint = 90;
    e.data.Upsize(40, true, __FILE__, __LINE__, kStreamBufferWarnBytes);
  }
  const uint64_t held = cache.GetMemorySize();
  // Although 40 was requested per entry, each buffer takes 262144 * 8 bytes, 6291456 for the
  // three.
  EXPECT_EQ(held, 3u * 262144u * 8u);
  cache.Reset();
  EXPECT_EQ(cache.GetMemorySize(), held);
  // Goes over the whole array, so entries that were not filled must also read as empty, with
  // 0xFFFF as their message type.
  for (const CompressedRACache::Entry& e : cache.entries) {
    EXPECT_EQ(e.used, 0);
    EXPECT_EQ(e.msgType, 0xFFFF);
    EXPECT_EQ(e.dataSize, 0u);
    EXPECT_EQ(e.uncomprDataSizeHint, 0u);
  }
  // Entries from the new count on lose their buffers.
  cache.Init(100);
  EXPECT_EQ(cache.GetMemorySize(), 262144u * 8u);
  cache.Release();
  EXPECT_EQ(cache.GetMemorySize(), 0u);
}

// Computes the expected capacity alongside the list and compares it after each append, so growth
// that comes one entry early or late fails at that index.
TEST(StreamingRecords, RenderListGrowsByTheLegacyRuleAndKeepsItsEntries)
{
  RAtomPosList list;
  uint64_t expected = 0;
  for (int32_t i = 0; i < 100; ++i) {
    // Growth is due just when the list is full. An empty list counts as capacity 2, so the first
    // request rounds up 2 + 1 = 3; after that it is the current capacity plus one.
    if (list.count == expected) expected = uint64_t(KmRoundUpCapacity(int64_t(expected < 2 ? 2 : expected) + 1));
    ASSERT_TRUE(list.Append(Pos(i)));
    EXPECT_EQ(list.capacity, expected);
  }
  ASSERT_EQ(list.count, 100u);
  for (int32_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(list.items[i].Equals(Pos(i))) << i;
    // The user field is compared by itself, so the test does not depend on Equals covering it.
    EXPECT_EQ(list.items[i].user, Pos(i).user) << i;
  }
  list.Clear();
  EXPECT_EQ(list.count, 0u);
  // Clearing drops the entries but keeps the storage for the next fill.
  EXPECT_EQ(list.capacity, expected);
}

TEST(StreamingRecords, InteractionBlockClears)
{
  InteractionBlock block;
  block.eventCount = 3;
  // A cell far into the array is set so that a Clear which merely zeroed eventCount would be
  // noticed.
  block.events[127][95] = 1;
  EXPECT_TRUE(block.HasEvents());
  block.Clear();
  EXPECT_FALSE(block.HasEvents());
  EXPECT_EQ(block.events[127][95], 0);
}

// Holds the report to a fixed set of names in a fixed order, and requires the returned total to
// equal the sum of its entries.
TEST(StreamingObject, MemoryReportNamesEveryBufferAndSums)
{
  _KmStreaming s;
  EXPECT_EQ(s.mDataStats.sortCalls, 0);
  EXPECT_EQ(s.mDataStats.further[1], 0);
  GrowBuffers(s);
  std::vector<MemoryEntry> list;
  const uint64_t total = s.GetMemoryUsage(&list);
  const char* names[] = {"km_streaming.msgComprBuff",
                         "km_streaming.msgDecomprBuff",
                         "km_streaming.msg_assembly_buff",
                         "km_streaming.compressedRACache",
                         "km_streaming.msg_ordering_arr",
                         "km_streaming.rast_to_render_arr",
                         "km_streaming.mMessageLoader.upsz_buff",
                         "km_streaming.mMessageLoader.chunk_man",
                         "km_streaming.mMessageLoader.msg_man"};
  // Must stop the test on a mismatch, because the loop below indexes names by the list's length.
  ASSERT_EQ(list.size(), std::size(names));
  uint64_t sum = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, names[i]);
    EXPECT_EQ(list[i].counters[0], 1u);
    EXPECT_EQ(list[i].counters[1], 1u);
    sum += list[i].bytes;
  }
  EXPECT_EQ(sum, total);
  // The list pointer is optional: with null the call returns the same total and fills nothing.
  EXPECT_EQ(s.GetMemoryUsage(nullptr), total);
  EXPECT_EQ(list[0].bytes, 262144u * 8u);
  EXPECT_EQ(list[3].bytes, 262144u * 8u);
  EXPECT_EQ(list[4].bytes, 4 * sizeof(_KmStreaming::OrderingEntry));
  EXPECT_EQ(list[5].bytes, (4u + 4u) * 24u); // capacities 4 and 4 of 24-byte positions
}

// Runs both ways of freeing on equally grown objects, since either must leave the same empty
// state.
TEST(StreamingObject, ClientResetAndReleaseFreeEveryOwnBuffer)
{
  for (bool release : {false, true}) {
    _KmStreaming s;
    GrowBuffers(s);
    std::vector<MemoryEntry> before;
    s.GetMemoryUsage(&before);
    if (release)
      s.Release();
    else
      s.ResetClientSideState();
    std::vector<MemoryEntry> after;
    s.GetMemoryUsage(&after);
    // The first six entries are the object's own buffers. The remaining three belong to the
    // message loader and are not checked here.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(after[i].bytes, 0u) << after[i].name << " release=" << release;
    // The counts must drop together with the storage, or a list would claim entries it no longer
    // holds.
    EXPECT_EQ(s.rast_to_render_arr[0].count, 0u);
    EXPECT_EQ(s.msg_ordering_arr.count, 0u);
  }
}

// Runs frames first without and then with a server end, and checks the cache, the queue value and
// the frame index notes.
TEST(StreamingServer, FrameResetsTheCacheAndNotesTheQueueAndTheClients)
{
  QueueServer server;
  _KmStreaming s;
  s.compressedRACache.entries[0].used = 1;
  s.compressedRACache.entries[0].msgType = RA_COMPR_DATA;
  kmtest::GLogCapture legacy;
  ke::test::LogCapture log;
  // Without a server end: no clients, an empty queue.
  ke::KELog::SetValue("KmServer/Dispatcher Queue", 99.0f);
  s.DoServerClientStreaming(true, 0);
  EXPECT_EQ(s.compressedRACache.entries[0].used, 0);
  EXPECT_EQ(s.compressedRACache.entries[0].msgType, 0xFFFF);
  // The 99 stored beforehand shows that the frame writes the 0 itself, and the fallback of -1
  // tells a missing value from a zero.
  EXPECT_EQ(ke::KELog::GetValue("KmServer/Dispatcher Queue", -1.0f), 0.0f);
  EXPECT_EQ(legacy.Count("Connected clients: 0\n"), 1u);

  // The server is declared before the streaming object and so outlives it, which matters because
  // its address is handed over here.
  s.CreateServer(&server);
  server.ids = {1234567, 8};
  server.queued = {3, 4};
  s.DoServerClientStreaming(true, 1);
  // Sum of both clients' queues, 3 + 4.
  EXPECT_EQ(ke::KELog::GetValue("KmServer/Dispatcher Queue", -1.0f), 7.0f);
  // The line without clients waits 20 s, the one with clients 4 s: this frame has none.
  EXPECT_EQ(legacy.Count("Connected clients: 2"), 0u);
  // Asks for the line directly instead of waiting for its interval. The ids are grouped by
  // thousands and take contexts 0 and 1 in the order the server lists them.
  EXPECT_EQ(s.ConnectedClientsLine(),
            "Connected clients: 2 GIDs: 1,234,567 (ctx#0) @(0.0,0.0,0.0)[m], 8 (ctx#1) @(0.0,0.0,0.0)[m], \n");

  // Consecutive frame indices draw the correct-index note once, a skip the warning.
  EXPECT_EQ(CountContaining(log, "Later anomaly not detected - incoming rendFrameIdx seems to be correct (1), it was "
                                 "expected to be 1"),
            1u);
  s.DoServerClientStreaming(true, 2);
  // Index 3 is left out, so the object expects 3 and gets 4. The step from 1 to 2 before it was
  // regular and must not repeat the earlier note.
  s.DoServerClientStreaming(true, 4);
  EXPECT_EQ(CountContaining(log, "Later anomaly not detected"), 1u);
  EXPECT_EQ(CountContaining(log, "it was expected to be 3 but is 4"), 1u);
}

// Feeds option strings to the throttling setup and compares the resulting parameters, then runs
// the full client start. Each table row begins with default parameters, so rows do not affect each
// other.
TEST(StreamingClientSetup, LoaderSizeAndThrottlingOptions)
{
  struct Case
  {
    const char* options;
    int64_t jam, stall; // silence thresholds
    uint32_t source;
    // Both limits are in bytes per second while the options are in kilobits, so 8000 becomes 8000
    // * 125 = 1000000.
    int64_t minLimit, maxLimit;
    // Null means no text is looked for; it does not claim that the log stays empty.
    const char* logged;
  };
  // A tolerance of 1 doubles the default thresholds of 50000 and 200000, and -1 halves them.
  const Case cases[] = {
      {"", 50000, 200000, FC::SENDING_LAG, 500000, 13000000, "to DeviationSource::SENDING_LAG"},
      {"--throttling-tolerance=1 --throttling-latency-source=recvlag", 100000, 400000, FC::RECEIVING_LAG, 500000,
       13000000, "to DeviationSource::RECEIVING_LAG"},
      {"--throttling-tolerance=-1", 25000, 100000, FC::SENDING_LAG, 500000, 13000000, nullptr},
      // Case matters; a bad source leaves the thresholds, the rates still apply.
      {"--throttling-tolerance=1 --throttling-latency-source=RecvLag --min-send-kbits-per-sec=8000", 50000, 200000,
       0, 1000000, 13000000, "Invalid parameter for 'throttling-latency-source', must be 'recvlag' or 'sendlag'"},
      {"--stalling-send-kbits-per-sec=-5 --min-send-kbits-per-sec=abc", 50000, 200000, FC::SENDING_LAG, 500000,
       13000000, nullptr},
      {"--throttling-tolerance=inf --stalling-send-kbits-per-sec=1e300", 50000, 200000, FC::SENDING_LAG, 500000,
       13000000, "option stalling-send-kbits-per-sec out of range"},
      // A huge negative rate is non-positive, not a 64-bit conversion; a fraction truncates to 0.
      {"--stalling-send-kbits-per-sec=-1e300 --min-send-kbits-per-sec=0.5", 50000, 200000, FC::SENDING_LAG, 500000,
       13000000, nullptr},
      // Not a number: the default kept, as the command line's readers keep it.
      {"--min-send-kbits-per-sec=nan", 50000, 200000, FC::SENDING_LAG, 500000, 13000000, nullptr},
      // The largest rate taken still fits 64 bits after the x 125.
      {"--stalling-send-kbits-per-sec=999999999999999", 50000, 200000, FC::SENDING_LAG, 500000, 124999999999999875,
       nullptr},
  };
  for (const Case& c : cases) {
    FC::Params params;
    ke::CommandLine options(c.options, "/bin/x");
    ke::test::LogCapture log;
    _KmStreaming::InitStreamingThrottlingParamsByCommandLine(params, &options);
    EXPECT_EQ(params.values1[2], c.jam) << c.options;
    EXPECT_EQ(params.values1[3], c.stall) << c.options;
    EXPECT_EQ(params.latencySource, c.source) << c.options;
    EXPECT_EQ(params.minSendBytesPerSec, c.minLimit) << c.options;
    EXPECT_EQ(params.stallingSendBytesPerSec, c.maxLimit) << c.options;
    if (c.logged) {
      EXPECT_EQ(CountContaining(log, c.logged), 1u) << c.options;
    }
  }
  {
    FC::Params params;
    ke::CommandLine options("--min-send-kbits-per-sec=8000", "/bin/x");
    ke::test::LogCapture log;
    _KmStreaming::InitStreamingThrottlingParamsByCommandLine(params, &options);
    EXPECT_EQ(CountContaining(log, "Setting 'min-send-kbits-per-sec' to 8000 (1 MByps)"), 1u);
  }

  // The client's own record takes the options; the loader its size; no stream: nothing bound.
  _KmStreaming s;
  ke::CommandLine options("--streaming-buffer-megs=2 --throttling-tolerance=1", "/bin/x");
  // Set beforehand so that the start can be seen to clear it.
  s.followServerCamera = 1;
  ke::test::LogCapture log;
  s.InitStreamingToThisClient(&options);
  EXPECT_EQ(CountContaining(log, "Voxel stream message loader buffer size is set to 2 MB"), 1u);
  EXPECT_EQ(CountContaining(log, "no voxel client stream to bind"), 1u);
  // 2 MB in chunks of 2048 bytes are 1024 chunks. The check asks for at least that many because
  // the loader may already hold chunks from another start.
  EXPECT_GE(_KmStreaming::Loader().FreeChunks(), 1024u);
  EXPECT_EQ(s.flowControl.mOwn.params.values1[2], 100000);
  EXPECT_EQ(s.followServerCamera, 0);
  EXPECT_EQ(s.mClientStream, nullptr);
  ke::CommandLine negative("--streaming-buffer-megs=-3", "/bin/x");
  // A second start on the same object is accepted; the negative size is replaced by 96 and logged.
  s.InitStreamingToThisClient(&negative);
  EXPECT_EQ(CountContaining(log, "streaming-buffer-megs out of range (-3); using 96"), 1u);
}

namespace {

// Makes the client start slow: the loader size line takes longer than the guard allows.
class SlowLineSink : public spdlog::sinks::base_sink<std::mutex>
{
protected:
  // Sleeps inside the logging call, which holds up the start as long as the logger runs its sinks
  // on the calling thread. The 150 ms exceed the limit of 100 ms.
  void sink_it_(const spdlog::details::log_msg& msg) override
  {
    // The payload is a view with a length and need not end in a zero, so both pointer and size are
    // passed.
    const std::string text(msg.payload.data(), msg.payload.size());
    if (text.find("Voxel stream message loader buffer size") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  void flush_() override {}
};

TEST(StreamingClientSetup, TheStartResetsTheClientStartRecordAndReportsWhenItTakesOverATenthOfASecond)
{
  ke::CommandLine options("--streaming-buffer-megs=1", "/bin/x");
  for (const bool slow : {false, true}) {
    _KmStreaming s;
    // Values that differ from the expected 0x0100, 0 and 0 in each field, so a field the start
    // skips is noticed.
    s.mClientStart = _KmStreaming::ClientStartState{0x7777, 5, 9};
    ke::test::LogCapture log;
    auto sink = std::make_shared<SlowLineSink>();
    if (slow) ke::GetLogger()->sinks().push_back(sink);
    kmtest::GLogCapture legacy;
    s.InitStreamingToThisClient(&options);
    // The sink is removed right after the start, or its delay would reach the starts in later
    // tests too.
    if (slow) std::erase(ke::GetLogger()->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink));
    EXPECT_EQ(s.mClientStart.word, 0x0100) << slow;
    EXPECT_EQ(s.mClientStart.flag, 0) << slow;
    EXPECT_EQ(s.mClientStart.counter, 0u) << slow;
    // Every slow start is reported (no back-off between reports).
    EXPECT_EQ(legacy.Count("Execution time anomaly"), slow ? 1u : 0u) << legacy.Text();
    if (slow) {
      EXPECT_EQ(legacy.Count("info: InitStreamingToThisClient"), 1u) << legacy.Text();
      EXPECT_EQ(legacy.Count("maxTime=0.10000s"), 1u) << legacy.Text();
    }
  }
}

// Follows the stream and dispatcher through hand-over, start, return and release, to show that the
// object keeps neither pointer nor reference afterwards.
TEST(StreamingClientSetup, AStreamTheClientTakesBackIsUnboundAndItsDispatcherReleased)
{
  _KmStreaming s;
  ke::network::ClientStream stream("voxel-stream",
                                   ke::studio::ClientConnectSettings(ke::studio::ClientConnectSettings::VoxelStream{}));
  auto dispatcher = std::make_shared<ke::Dispatcher>("frame", false, false, ke::Dispatcher::Kind::UpdatePhase);
  // Observes the dispatcher without keeping it alive, so expired() tells whether someone else
  // still holds it.
  std::weak_ptr<ke::Dispatcher> watch = dispatcher;
  // The hand-over has to precede the start, which otherwise finds no stream to bind.
  s.SetVoxelClientStream(&stream, dispatcher);
  ke::CommandLine options("--streaming-buffer-megs=1", "/bin/x");
  ke::test::LogCapture log;
  s.InitStreamingToThisClient(&options);
  ASSERT_EQ(s.mClientStream, &stream);
  EXPECT_TRUE(s.IsVoxelClientStream(&stream));

  // Handing over the same stream again keeps the binding.
  s.SetVoxelClientStream(&stream, dispatcher);
  EXPECT_EQ(s.mClientStream, &stream);

  // The client closes its stream: nothing here points at it or holds the dispatcher.
  s.SetVoxelClientStream(nullptr, nullptr);
  EXPECT_EQ(s.mClientStream, nullptr);
  EXPECT_FALSE(s.IsVoxelClientStream(&stream));
  // The test's own reference has to go first; after that, a dispatcher still alive would mean the
  // streaming object kept it.
  dispatcher.reset();
  EXPECT_TRUE(watch.expired());

  // The world's release ends the binding first: once the client has taken its stream
  // back and closed it, nothing holds the dispatcher.
  auto second = std::make_unique<ke::network::ClientStream>(
    "voxel-stream", ke::studio::ClientConnectSettings(ke::studio::ClientConnectSettings::VoxelStream{}));
  dispatcher = std::make_shared<ke::Dispatcher>("frame", false, false, ke::Dispatcher::Kind::UpdatePhase);
  watch = dispatcher;
  s.SetVoxelClientStream(second.get(), dispatcher);
  s.InitStreamingToThisClient(&options);
  ASSERT_EQ(s.mClientStream, second.get());
  // Here Release runs while the stream is still bound. The stream is then taken back before it is
  // destroyed, so the object does not point at a dead stream.
  s.Release();
  s.SetVoxelClientStream(nullptr, nullptr);
  second.reset();
  dispatcher.reset();
  EXPECT_TRUE(watch.expired());
}

} // namespace
