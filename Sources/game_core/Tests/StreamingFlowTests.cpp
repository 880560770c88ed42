/*
 * Exercises a voxel streaming object, its flow control, index checks, message loader and send
 * buffer without a real network. A fake server supplies the list of connected ids and keeps what
 * is sent, while received frames are built by the streaming code's own assembler and fed to the
 * client or server entry points. Time is passed in as microsecond counters in the flow control
 * tests, so limits, credit and decay can be checked against exact numbers. The message loader is
 * shared by the whole process: tests that load frames release it before they start and again when
 * they finish. Log captures must exist before the call whose messages are counted.
 */
#include "kmRendScene/kmRendVScene.h"
#include "game_core/Streaming/kmStreaming.h"

#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Network/Stream/Protocol.h"
#include "Network/Stream/TcpServer.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace kmstreaming;
using FC = FlowControl;

namespace {

// Counts log entries, not occurrences: an entry that holds the text twice still adds one, because
// the comparison yields 0 or 1.
size_t CountContaining(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& t : log.Texts()) n += t.find(what) != std::string::npos;
  return n;
}

// Network end for the sending tests. A test changes ids between frames to make clients join or
// leave, and reads sent to see the target id and raw frame bytes of messages in sending order;
// message type and priority are dropped. The send queues report zero, so the code under test sees
// no backlog here, and SendMsg reports success.
class FakeServer : public ke::network::IAmServer
{
public:
  std::vector<uint64_t> ids;
  std::vector<std::pair<uint64_t, std::string>> sent;

  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  bool SendMsg(uint64_t id, ke::NetMsgType, ke::network::MessagePriority, ke::XFile payload) override
  {
    sent.emplace_back(id, payload.data);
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

MsgHeader Idx(int64_t i)
{
  MsgHeader h;
  h.sender_msg_idx = i;
  return h;
}

// Produces a complete frame by way of AssembleMessage, so header and framing match what a real
// sender would emit. data_size has to be set before assembling, since the arrival check compares
// it with the frame's length. The returned n is the frame length in bytes; buf may be larger than
// that, so its capacity must not be used instead.
ke::XFile FrameFile(_KmStreaming& s, int64_t idx, uint32_t dataSize)
{
  MsgHeader h = Idx(idx);
  h.data_size = dataSize;
  const std::string data(dataSize, 'd');
  StreamBuffer buf;
  const int64_t n = s.AssembleMessage(h, data.data(), buf);
  return ke::XFile(buf.data, size_t(n));
}

} // namespace

// The fraction falls in a straight line from 1 at 50 ms of silence to 0 at 200 ms. For 120 ms that
// is 1 - (120 - 50) / 150, about 0.533. Both ends are covered: exactly 50 ms still flows and
// exactly 200 ms already stalls.
TEST(FlowControl, SilenceStates)
{
  const FC::Params p;
  const struct
  {
    int64_t silenceUs;
    uint32_t state;
    float fraction;
  } cases[] = {{-1, FC::FLOWING, 1.0f},     {50000, FC::FLOWING, 1.0f}, {120000, FC::JAMMING, 1.0f - 70.0f / 150.0f},
               {200000, FC::STALLING, 0.0f}, {999999, FC::STALLING, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silenceUs);
    FC::SilenceControl s;
    const int64_t now = 10000000;
    // A negative case hands over -1 itself as the last receive time, meaning nothing was received
    // yet, which must count as flowing rather than as a very long silence.
    s.Update(now, c.silenceUs < 0 ? -1 : now - c.silenceUs, p);
    EXPECT_EQ(s.state, c.state);
    EXPECT_NEAR(s.fraction, c.fraction, 1e-4);
  }
}

// The word holds, from the lowest bit: 2 bits of state, 7 of percent, 14 of lag in ms, 2 of lag
// state and 7 of lag percent. Out-of-range input must not spill into a neighbouring field: 20 s is
// 20000 ms and saturates at 16383, a negative lag becomes 0, and state 5 keeps only its low two
// bits, 1. Conversions round down, so 1500 us gives 1 ms and 0.999 gives 99 percent.
TEST(FlowControl, PackStatusWordClampsItsFields)
{
  const struct
  {
    const char* name;
    uint32_t fstate;
    float ffrac;
    int64_t lagUs;
    uint32_t lstate;
    float lfrac;
    uint32_t lagMs, fpct, lpct;
  } cases[] = {
      {"initial", 0, 1.0f, 0, 0, 1.0f, 0, 100, 100},
      {"20 s lag", 1, 0.5f, 20000000, 2, 0.25f, 16383, 50, 25},
      {"fraction 1.27", 0, 1.27f, 999, 0, 1.27f, 0, 100, 100},
      {"fraction -0.5, negative lag", 3, -0.5f, -5000, 3, -0.5f, 0, 0, 0},
      {"NaN fraction", 0, NAN, 1500, 5, 0.999f, 1, 0, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with all bits set, so a field that is merely OR-ed in, or a bit left unwritten, shows
    // up in the checks below.
    uint32_t w = 0xFFFFFFFFu;
    FC::PackStatusWord(w, c.fstate, c.ffrac, c.lagUs, c.lstate, c.lfrac);
    EXPECT_EQ(w & 3u, c.fstate & 3u);
    EXPECT_EQ((w >> 2) & 0x7Fu, c.fpct);
    EXPECT_EQ((w >> 9) & 0x3FFFu, c.lagMs);
    EXPECT_EQ((w >> 23) & 3u, c.lstate & 3u);
    EXPECT_EQ(w >> 25, c.lpct);
  }
  uint32_t w;
  FC::PackStatusWord(w, 0, 1.0f, 0, 0, 1.0f);
  // With both fractions at 100 percent and the rest zero, the word is (100 << 25) + (100 << 2),
  // that is 0xC8000000 + 0x190.
  EXPECT_EQ(w, 0xC8000190u);
}

// A jamming peer costs a quarter of the limit per adjustment: 13,000,000 to 9,750,000 to
// 7,312,500, down to a floor of 500,000. The first Update call is what puts the starting limit in
// place, with no credit yet.
TEST(FlowControl, LimitStepsFollowThePeersHealth)
{
  const FC::Params p;
  FC::ConnectionRecord r;
  r.dataVolume.Update(0, 0, p);
  EXPECT_EQ(r.dataVolume.limit, 13000000);
  EXPECT_EQ(r.dataVolume.credit, 0);
  EXPECT_EQ(r.dataVolume.state, FC::FLOWING);
  // 2,000,000 B/s in every 100 ms window: 200,000 B per window.
  int64_t now = 0;
  // Simulates one adjustment period. The bytes are recorded just after the previous adjustment
  // time and before AdjustLimits runs, so the measurement finds them inside its window.
  auto window = [&](FC::PeerStatus peer) {
    now += 100000;
    r.history.RecordSent(0, 0, now - 100000 + 10, 200000, RA_ACTION_LIST);
    r.history.mReserved[1] = now + 100000; // the frame start this adjustment reads back from
    r.dataVolume.AdjustLimits(now, r.history, peer, p, false, 0, 7);
    return r.dataVolume.limit;
  };
  FC::PeerStatus healthy;
  // The measured 2,000,000 B/s lies far below the limit, yet a healthy peer must not pull the
  // limit down to it.
  EXPECT_EQ(window(healthy), 13000000); // raising never lowers
  FC::PeerStatus jam;
  jam.lagState = FC::JAMMING;
  EXPECT_EQ(window(jam), 9750000);
  EXPECT_EQ(window(jam), 7312500);
  // With a quarter off per call the floor is reached within about ten calls; the remaining ones
  // check that the limit stays there.
  for (int k = 0; k < 40; ++k) window(jam);
  EXPECT_EQ(r.dataVolume.limit, 500000);
  // Too soon after the last adjustment: unchanged.
  r.dataVolume.AdjustLimits(now + 10, r.history, healthy, p, false, 0, 7);
  EXPECT_EQ(r.dataVolume.limit, 500000);
}

// The exact text is compared, so it pins the units and rounding too. The send is stamped at 10 us
// and the adjustment comes at 100000 us, a span of 99,990 us that is printed as 99ms. The last
// three arguments turn the logging on and supply the context number and client id of the prefix.
TEST(FlowControl, LimitLoweringIsLogged)
{
  const FC::Params p;
  FC::ConnectionRecord r;
  r.dataVolume.Update(0, 0, p);
  r.history.RecordSent(0, 0, 10, 200000, RA_ACTION_LIST);
  r.history.mReserved[1] = 200000;
  FC::PeerStatus jam;
  jam.lagState = FC::JAMMING;
  jam.lagFraction = 0.5f;
  jam.lag = 120000;
  ke::test::LogCapture log;
  r.dataVolume.AdjustLimits(100000, r.history, jam, p, true, 3, 1234567);
  EXPECT_EQ(CountContaining(log, "#3/GID=1234567: DATA LIMIT LOWERED: 13,000kB/s -> 9,750kB/s (measured 200kB per "
                                 "99ms)  !!!-> LagJ x0.50 (dev=120ms)  "),
            1u);
}

// Credit grows with time at the limit's rate and shrinks by the bytes sent: 13,000,000 B/s for 10
// ms gives 130,000. Another 10 ms against 400,000 bytes leaves it well below zero.
TEST(FlowControl, CreditBelowZeroStallsAtOnce)
{
  const FC::Params p;
  FC::ConnectionRecord r;
  r.peer = FC::PeerStatus();
  r.dataVolume.Update(0, 0, p);
  r.dataVolume.Update(10000, 0, p); // 10 ms of credit
  EXPECT_EQ(r.dataVolume.credit, 130000);
  r.CombineStates();
  EXPECT_EQ(r.senderState, FC::FLOWING);
  r.dataVolume.Update(20000, 400000, p);
  EXPECT_LT(r.dataVolume.credit, 0);
  // The sender state is a combined result, so CombineStates has to run after Update for the
  // overdraft to reach senderState and senderFraction.
  r.CombineStates();
  EXPECT_EQ(r.dataVolume.state, FC::STALLING);
  EXPECT_EQ(r.senderState, FC::STALLING);
  EXPECT_EQ(r.senderFraction, 0.0f);
}

TEST(FlowControl, HighLagDecaysToTheJamThresholdInAboutSixTenths)
{
  FC::Params p;
  p.latencySource = FC::SENDING_LAG;
  FC::LagDeviationControl c;
  FC::PeerTiming timing;
  FC::PeerStatus peer;
  int64_t now = 0;
  // A long calm stretch first: the decay time must not go stale meanwhile.
  for (; now < 5000000; now += 16000) c.Update(now, timing, peer, p);
  peer.lag = 500000;
  c.Update(now, timing, peer, p);
  EXPECT_EQ(c.smoothedLag, 500000);
  peer.lag = 0;
  const int64_t high = now;
  int64_t reached = -1;
  for (now += 16000; now < high + 2000000; now += 16000) {
    c.Update(now, timing, peer, p);
    // One frame of decay leaves about 477,000 us. If the five calm seconds were counted as decay
    // time, almost nothing would be left after this first step.
    if (now - high == 16000) {
      EXPECT_GT(c.smoothedLag, 400000); // not 95 % gone at once
    }
    if (reached < 0 && c.smoothedLag <= 80000) reached = now - high;
  }
  // 500 x 0.05^t = 80 at t = 0.61 s; one frame of slack either side.
  EXPECT_NEAR(double(reached), 611000.0, 20000.0);
  // Pure decay would still leave about 1,300 us at the end of the loop, so an exact zero shows
  // that the smoothed value finally settles on the source.
  EXPECT_EQ(c.smoothedLag, 0); // then it follows the source
  EXPECT_EQ(c.state, FC::FLOWING);
}

// A tolerance of 1.0 yields the pair 100 ms and 400 ms. The name lookup takes a flag for the short
// form and must answer an unknown state number with a fixed text instead of reading past its
// names.
TEST(FlowControl, LatencyParamsFromTolerance)
{
  FC::Params p;
  FC::SetLatencyParams(p, 1.0f, FC::RECEIVING_LAG);
  EXPECT_EQ(p.values1[2], 100000);
  EXPECT_EQ(p.values1[3], 400000);
  EXPECT_EQ(p.latencySource, uint32_t(FC::RECEIVING_LAG));
  EXPECT_STREQ(FC::GetConnectionStateName(2, false), "JAMMING");
  EXPECT_STREQ(FC::GetConnectionStateName(3, true), "STL");
  EXPECT_STREQ(FC::GetConnectionStateName(9, false), "invalid");
}

// Covers the index check for continuous senders, for senders with permitted gaps, and for more
// senders than there are slots. A repeated index is an error just like a gap.
TEST(MessageIndexTest, ResultsOnBothSides)
{
  using T = _KmStreaming::SenderMsgIdxConsistencyTest;
  {
    T t;
    EXPECT_EQ(t.AckRecvMsg(5, Idx(0), true, true), T::ALL_OK);
    EXPECT_EQ(t.AckRecvMsg(5, Idx(1), true, true), T::ALL_OK);
    EXPECT_EQ(t.AckRecvMsg(5, Idx(1), true, true), T::BAD_LATER_INDEX);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.succeeded, 2);
    EXPECT_EQ(t.AckRecvMsg(5, Idx(4), true, true), T::BAD_LATER_INDEX); // a gap on a continuous sender
    EXPECT_EQ(t.AckRecvMsg(6, Idx(3), true, true), T::BAD_FIRST_INDEX);
    // A sender whose first index was wrong is still entered, here in the second slot, after sender
    // 5.
    EXPECT_EQ(t.FindSender(6), 1);
  }
  {
    T t; // a client sees gaps where the server sent to others
    // With both flags off an index only has to be larger than the one before it, so 0, 3, 7
    // passes.
    for (int64_t i : {0, 3, 7}) EXPECT_EQ(t.AckRecvMsg(-2, Idx(i), false, false), T::ALL_OK);
    EXPECT_EQ(t.failed, 0);
  }
  {
    T t;
    // Fills the 64 slots in order, which makes sender 0 the one acknowledged longest ago and
    // sender 1 the next candidate for replacement.
    for (int64_t id = 0; id < 64; ++id) EXPECT_EQ(t.AckRecvMsg(id, Idx(0), true, true), T::ALL_OK);
    // All slots used: the 65th sender takes over the least recently
    // acknowledged slot that lies more than 50 acknowledgements behind.
    EXPECT_EQ(t.AckRecvMsg(64, Idx(0), true, true), T::ALL_OK);
    EXPECT_EQ(t.FindSender(64), 0);
    EXPECT_EQ(t.FindSender(0), -1);
    // A taken-over slot is not a first message: no first-index check.
    EXPECT_EQ(t.AckRecvMsg(65, Idx(9), true, true), T::ALL_OK);
    EXPECT_EQ(t.FindSender(65), 1);
  }
}

// Sends three frames through the client entry: a good one, a truncated one and one that does not
// fit. Each is dropped or kept at a different stage, and the counters at the end tell the stages
// apart.
TEST(StreamingReceive, ClientFramesLoadedAfterArrivalChecks)
{
  _KmStreaming s;
  MessageLoader& loader = _KmStreaming::Loader();
  loader.ReleaseAll();
  loader.ReserveChunks(2);
  const uint32_t freeBefore = loader.FreeChunks();
  const ke::NetMsgTimestamps times{};
  ke::test::LogCapture log;
  s.OnClientBinMessage(FrameFile(s, 0, 10), times);
  EXPECT_EQ(loader.RecordsInUse(), 1u);
  ke::XFile cut = FrameFile(s, 1, 10);
  // 40 bytes leave the 32-byte header whole but cut into the 10 data bytes, so the header can be
  // read and the size comparison is what rejects the frame.
  cut.data.resize(40);
  s.OnClientBinMessage(cut, times);
  EXPECT_EQ(loader.RecordsInUse(), 1u);
  EXPECT_EQ(CountContaining(log, "_KmStreaming::CheckArrivedFrame: frame size does not match its data size"), 1u);
  // Too large for the loader: refused, and the arrival number still moves.
  // (Sized from what is free: other tests of the process may have grown the loader.)
  const uint32_t big = loader.FreeChunks() * 2040;
  s.OnClientBinMessage(FrameFile(s, 2, big), times);
  EXPECT_EQ(CountContaining(log, "_KmStreaming::OnClientBinMessage: Failed to load message of size " +
                                     std::to_string(FrameSize(big)) +
                                     " received from server because message loader is full (did you somehow pause the "
                                     "client?)"),
            1u);
  // The arrival number counts the truncated and the refused frame as well as the loaded one.
  EXPECT_EQ(s.mArrivalNumber, 3u);
  // Without checks only order counts: the later frame passes, none fails.
  EXPECT_EQ(s.mMsgIdxTest.succeeded, 1);
  EXPECT_EQ(s.mMsgIdxTest.failed, 0);
  // The truncated frame is rejected before the index check, whereas the refused one has already
  // passed it; that makes two acknowledgements for three arrivals.
  EXPECT_EQ(s.mMsgIdxTest.totalAcked, 2);
  loader.ReleaseAll();
  EXPECT_EQ(loader.FreeChunks(), freeBefore);
  // The refused frame concerns a loader that outlives this test, so the full flag is put back for
  // whichever test comes next.
  loader.mLoaderFull = false;
}

// A wrong index does not drop a frame on the server: it is loaded and the check's result is stored
// with its record. Sender 11 starts at 0 and gets 0, sender 12 starts at 5 and gets 2 for a bad
// first index, and sender 11 jumping from 0 to 2 gets 3 for a bad later one. The checks run per
// sender, so 12 does not disturb 11.
TEST(StreamingReceive, ServerEntryStoresTheIndexResult)
{
  _KmStreaming s;
  MessageLoader& loader = _KmStreaming::Loader();
  loader.ReleaseAll();
  loader.ReserveChunks(4);
  const ke::NetMsgTimestamps times{};
  s.OnServerBinMessage(11, ke::NetMsgType::Binary, times, FrameFile(s, 0, 4));
  s.OnServerBinMessage(12, ke::NetMsgType::Binary, times, FrameFile(s, 5, 4));
  s.OnServerBinMessage(11, ke::NetMsgType::Binary, times, FrameFile(s, 2, 4));
  s.OnServerBinMessage(11, ke::NetMsgType::Text, times, ke::XFile("hi", 2));
  ASSERT_EQ(s.mServerRecords.size(), 3u);
  const uint32_t expect[][2] = {{11, 0}, {12, 2}, {11, 3}};
  for (size_t k = 0; k < 3; ++k) {
    const MessageLoader::Record* r = loader.GetRecord(s.mServerRecords[k]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->senderId, int64_t(expect[k][0]));
    EXPECT_EQ(r->loadArg, expect[k][1]);
  }
  // The text message went to the debug text count and left no entry among the three records.
  EXPECT_EQ(s.mDebugTexts, 1u);
  loader.ReleaseAll();
}

// A server's loader is sized by the server itself (a client start never runs there), and
// each client may hold one share of it: a client whose frames pile up is refused while
// another's still load, and the share comes back once its frames are read.
TEST(StreamingReceive, TheServerLoaderHoldsAShareForEachClient)
{
  _KmStreaming s;
  MessageLoader& loader = _KmStreaming::Loader();
  loader.ReleaseAll();
  const ke::NetMsgTimestamps times{};
  const uint32_t dataSize = 30 * MessageLoader::kChunkPayload;
  const ke::XFile frame = FrameFile(s, 0, dataSize);
  // Taken from the whole frame rather than from dataSize: the data alone fills 30 chunk payloads
  // exactly, so header and framing need further room.
  const uint32_t perFrame = MessageLoader::ChunksFor(frame.data.size());
  // Rounded down, so fit frames stay within one share and one more would exceed it.
  const uint32_t fit = _KmStreaming::kServerLoaderShareChunks / perFrame;
  ke::test::LogCapture log;
  for (uint32_t k = 0; k < fit; ++k) s.OnServerBinMessage(11, ke::NetMsgType::Binary, times, FrameFile(s, k, dataSize));
  EXPECT_EQ(s.mServerRecords.size(), size_t(fit));
  EXPECT_EQ(CountContaining(log, "loader full"), 0u) << "an empty loader refused a client's frames";
  EXPECT_EQ(loader.SenderChunks(11), fit * perFrame);
  s.OnServerBinMessage(11, ke::NetMsgType::Binary, times, FrameFile(s, fit, dataSize));
  EXPECT_EQ(s.mServerRecords.size(), size_t(fit));
  EXPECT_EQ(CountContaining(log, "_KmStreaming::OnServerBinMessage: Failed to load message of size " +
                                     std::to_string(frame.data.size()) + " from client 11 (loader full)"),
            1u);
  // The other client is served in full while the first holds its share.
  for (uint32_t k = 0; k < fit; ++k) s.OnServerBinMessage(12, ke::NetMsgType::Binary, times, FrameFile(s, k, dataSize));
  EXPECT_EQ(s.mServerRecords.size(), size_t(2 * fit));
  std::vector<uint8_t> back(frame.data.size());
  // Reading with the last argument true gives the record's chunks back, which lowers the sender's
  // count by one frame and makes room for the next. The entry in mServerRecords stays, hence the
  // total of 2 * fit + 1 below.
  ASSERT_TRUE(loader.ReadPayload(s.mServerRecords.front(), back.data(), true));
  EXPECT_EQ(loader.SenderChunks(11), (fit - 1) * perFrame);
  s.OnServerBinMessage(11, ke::NetMsgType::Binary, times, FrameFile(s, fit + 1, dataSize));
  EXPECT_EQ(s.mServerRecords.size(), size_t(2 * fit + 1));
  loader.ReleaseAll();
  EXPECT_EQ(loader.SenderChunks(11), 0u);
  EXPECT_EQ(loader.SenderChunks(12), 0u);
  loader.mLoaderFull = false;
}

// Follows clients through joining, leaving and replacement over consecutive server frames. The
// render modes must be set before the first frame, because the message sent to a new client
// carries them as its body.
TEST(StreamingServer, ClientBookkeepingAndInitialServerInfo)
{
  FakeServer server;
  _KmStreaming s;
  s.CreateServer(&server);
  s.SetServerRenderModes(1, 2);
  server.ids = {5};
  {
    kmtest::GLogCapture legacy;
    ke::test::LogCapture log;
    s.DoServerClientStreaming(true, 0);
    EXPECT_EQ(legacy.Count("New client with GID=5 assigned to cam/ctx idx=0\n"), 1u);
    EXPECT_EQ(CountContaining(log, "_KmStreaming::UpdateClientsRecordsOnServer: New client with client ID 5 has been "
                                   "assigned cam/ctx idx=0"),
              1u);
  }
  ASSERT_EQ(server.sent.size(), 1u);
  EXPECT_EQ(server.sent[0].first, 5u);
  const std::string& f = server.sent[0].second;
  // 44 bytes are the 32-byte header, the two 4-byte render modes and 4 further bytes of framing.
  ASSERT_EQ(f.size(), 44u);
  MsgHeader h;
  std::memcpy(&h, f.data(), 32);
  EXPECT_EQ(h.msg_type, INITIAL_SERVER_INFO);
  EXPECT_EQ(h.sender_msg_idx, 0);
  uint32_t body[2];
  std::memcpy(body, f.data() + 32, 8);
  EXPECT_EQ(body[0], 1u);
  EXPECT_EQ(body[1], 2u);
  EXPECT_EQ(s.mClients[0].gid, 5u);
  EXPECT_EQ(s.mClientLists.FindConnectedClientCtx(5), 0);
  EXPECT_EQ(s.mClientLists.FindConnectedClientCtx(6), -1);

  // The next frame's flow control sets the new context's limit.
  s.DoServerClientStreaming(true, 1);
  EXPECT_EQ(s.mClients[0].record.dataVolume.limit, 13000000);

  // One leaves while another arrives: the newcomer takes a context not freed this frame.
  server.ids = {6};
  s.DoServerClientStreaming(true, 2);
  // All bits set marks a context without a client. Client 6 goes to context 1 although 0 has just
  // been vacated, so the two clients never share a context within one frame.
  EXPECT_EQ(s.mClients[0].gid, ~uint64_t(0));
  EXPECT_EQ(s.mClients[1].gid, 6u);
  // Gone: freed on the next server frame.
  server.ids.clear();
  s.DoServerClientStreaming(true, 3);
  EXPECT_EQ(s.mClients[1].gid, ~uint64_t(0));
}

// The message counter and the receive check both belong to one connection. If either survived a
// reset, the next connection would begin at index 3 or be compared with the old sequence.
TEST(StreamingClient, ResetBeforeReconnectRestartsTheIndex)
{
  FakeServer server;
  _KmStreaming s;
  s.CreateServer(&server);
  // Assigns the context by hand, so messages can be sent to it without running a server frame,
  // which would send an initial message and move the counter.
  s.mClients[0].gid = 9;
  const int32_t c = 0;
  const char data[8] = {};
  for (int k = 0; k < 3; ++k) s.SendMessageTo(&c, 1, CAMERA_INFO, kNoTwin, data, 8, nullptr, false);
  EXPECT_EQ(s.mMsgCounter, 3u);
  s.mMsgIdxTest.AckRecvMsg(-2, Idx(0), false, false);
  // Leaves a shape in the shared render context, so that finding it empty after the reset means
  // something.
  ASSERT_NE(KERendVolume::RenderContext().debugPrimitives[4].Add(1), nullptr);
  s.ResetClientSideState();
  EXPECT_TRUE(KERendVolume::RenderContext().debugPrimitives[4].Empty()) << "the last connection's debug shapes go";
  EXPECT_EQ(s.mMsgCounter, 0u);
  EXPECT_EQ(s.mMsgIdxTest.totalAcked, 0);
  // The next connection's first frame carries index 0 and draws no first-index error.
  ke::test::LogCapture log;
  s.SendMessageTo(&c, 1, CAMERA_INFO, kNoTwin, data, 8, nullptr, false);
  MsgHeader h;
  std::memcpy(&h, server.sent.back().second.data(), 32);
  EXPECT_EQ(h.sender_msg_idx, 0);
  EXPECT_EQ(CountContaining(log, "has the wrong index"), 0u);
}

// Sizes are asked for in bytes, while capacity and used count 8-byte elements, and capacity grows
// in steps of 262144. One byte more than a full step rounds up to 262145 elements and so takes a
// second step. The flag decides whether used is moved to the requested size.
TEST(StreamingBuffer, UpsizeStepsAndRefusesOverflow)
{
  StreamBuffer b;
  // A request for nothing still allocates the first step.
  EXPECT_EQ(b.Upsize(0, false, __FILE__, __LINE__, kStreamBufferWarnBytes), 0);
  EXPECT_EQ(b.capacity, 262144u);
  EXPECT_EQ(b.Upsize(262144 * 8 + 1, true, __FILE__, __LINE__, kStreamBufferWarnBytes), 0);
  EXPECT_EQ(b.capacity, 2u * 262144);
  EXPECT_EQ(b.used, 262145u);
  // Rounding this size up to whole elements would wrap around to a tiny number; the call must fail
  // instead and leave the buffer as it was.
  EXPECT_EQ(b.Upsize(~uint64_t(0) - 3, true, __FILE__, __LINE__, kStreamBufferWarnBytes), -1);
  EXPECT_EQ(b.capacity, 2u * 262144);

  // Growth keeps every old element, also those written past the used count.
  StreamBuffer c;
  ASSERT_EQ(c.Upsize(16, false, __FILE__, __LINE__, kStreamBufferWarnBytes), 0);
  EXPECT_EQ(c.used, 0u);
  c.data[0] = 42;
  c.data[1] = 43;
  ASSERT_EQ(c.Upsize(262144 * 8 + 8, false, __FILE__, __LINE__, kStreamBufferWarnBytes), 0);
  EXPECT_EQ(c.capacity, 2u * 262144);
  EXPECT_EQ(c.data[0], 42u);
  EXPECT_EQ(c.data[1], 43u);
}

// Where a type has a twin, it is the next number: 5 gives 6, 13 gives 14, 26 gives 27. A twin's
// number has no name of its own, as 6 shows, and the cases at -2 and 42 lie just outside the named
// range.
TEST(StreamingFrame, TypeNamesAndTwins)
{
  const struct
  {
    int32_t type;
    const char* name;
    uint32_t twin;
  } cases[] = {{-2, "unknown type", kNoTwin},
               {-1, "INVALID", kNoTwin},
               {5, "INTERACTION_COMMANDS", 6},
               {6, "unknown type", kNoTwin},
               {13, "RA_REMOVE_LIST", 14},
               {25, "FRAME_COMPLETED", kNoTwin},
               {26, "RA_ACTION_LIST", 27},
               {39, "REND_ENTITY_DYNAMICS_PT_COMPR", kNoTwin},
               {40, "INITIAL_SERVER_INFO", kNoTwin},
               {41, "DEBUG_TEXT_MESSAGE", kNoTwin},
               {42, "unknown type", kNoTwin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(GetMsgTypeName(c.type), c.name);
    EXPECT_EQ(GetMsgTypeTwin(c.type), c.twin);
  }
}

// Conditions that persist over many frames must not flood the log. With 65 ids for 64 contexts,
// two frames give a single warning about the surplus client.
TEST(StreamingServer, SurplusClientsAndFrameSkipsAreReportedSparingly)
{
  FakeServer server;
  _KmStreaming s;
  s.CreateServer(&server);
  for (uint64_t id = 1; id <= 65; ++id) server.ids.push_back(id);
  kmtest::GLogCapture legacy;
  ke::test::LogCapture log;
  s.DoServerClientStreaming(true, 0);
  s.DoServerClientStreaming(true, 1);
  EXPECT_EQ(s.GetClientCount(), 64u);
  EXPECT_EQ(s.mClientLists.FindConnectedClientCtx(65), -1);
  EXPECT_EQ(legacy.Count("Warning: _KmStreaming::UpdateClientsRecordsOnServer: Too many clients (65) seem to be "
                         "connected/ing (like one with GID=65) - ignoring it and possibly others\n"),
            1u);
  // Every frame skips one index: at most 10 warnings in the window.
  for (uint64_t f = 3; f < 40; f += 2) s.DoServerClientStreaming(true, f);
  // Frames 0 and 1 were in order, so the first skip is 3 where 2 was due. The loop makes 19 such
  // skips, of which 10 are reported.
  EXPECT_EQ(CountContaining(log, "incoming rendFrameIdx seems to be wrong - it was expected to be 2 but is 3"), 1u);
  EXPECT_EQ(CountContaining(log, "incoming rendFrameIdx seems to be wrong"), 10u);
}

// Frame 6 properly follows the preset 5, so only the starting value is out of place. The second
// frame shows that the check is made once, at the first frame.
TEST(StreamingServer, AFrameIndexNotStartingAtMinusOneIsReportedAtTheFirstFrame)
{
  _KmStreaming s;
  s.flowControl.mRenderingFrameIdx = 5;
  kmtest::GLogCapture legacy;
  ke::test::LogCapture log;
  s.DoServerClientStreaming(true, 6);
  s.DoServerClientStreaming(true, 7);
  const std::string text = "_KmStreaming::StartClientServerStreamingFrame: Possible anomaly detected - "
                           "flowControl.mRenderingFrameIdx doesn't seem to be initialized right - it should be -1 but "
                           "it is starting being 5";
  EXPECT_EQ(legacy.Count(text + "\n"), 1u);
  EXPECT_EQ(CountContaining(log, text), 1u);
  EXPECT_EQ(legacy.Count("Early anomaly not detected"), 0u);
}

// Data is invalidated when the client count goes from zero to some, not when a client joins
// others. The captures live outside the loop, so the expected numbers are running totals: a frame
// that causes nothing repeats the previous row.
TEST(StreamingServer, OnlyAClientJoiningAnEmptyServerInvalidatesTheRenderersData)
{
  FakeServer server;
  _KmStreaming s;
  s.CreateServer(&server);
  kmtest::GLogCapture legacy;
  ke::test::LogCapture log;
  const std::string note =
      "NOTE: _KmStreaming::UpdateClientsRecordsOnServer: Invalidating data after a client connected when no other "
      "clients were present.\n       This way the client will be synced with new data just as the server processes "
      "it from scratch (this is the old LOD-reset way).\n";
  const std::string invalidating =
      "_KmStreaming::UpdateClientsRecordsOnServer: Invalidating renderer data as no client was connected before";
  const std::string keeping = "_KmStreaming::UpdateClientsRecordsOnServer: Not invalidating renderer data - renderer "
                              "will update new clients based on marks of an older one";
  const struct
  {
    std::vector<uint64_t> ids;
    size_t notes, invalidations, keeps;
  } frames[] = {
      {{5}, 1, 1, 0},    // the first client
      {{5, 6}, 1, 1, 1}, // a second joins the first
      {{}, 1, 1, 1},     // both leave
      {{7}, 1, 2, 1},    // a client alone again: invalidated, the note is the process's first only
  };
  uint64_t frame = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(frame);
    server.ids = f.ids;
    // The index rises by one per frame from 0, as the frame index check expects, which keeps skip
    // warnings out of this test.
    s.DoServerClientStreaming(true, frame++);
    EXPECT_EQ(legacy.Count(note), f.notes);
    EXPECT_EQ(CountContaining(log, invalidating), f.invalidations);
    EXPECT_EQ(legacy.Count(keeping + "\n"), f.keeps);
    EXPECT_EQ(CountContaining(log, keeping), f.keeps);
  }
}
