// Server and clients in separate processes on loopback: the server side runs a
// streaming object here, each client runs ke_game_core_stream_peer.
#include "game_core/Streaming/kmStreaming.h"

#include "game_core/Edit/KmClientInteract.h"
#include "MatterFixture.h"

#include "Core/Tests/LogCapture.h"
#include "Network/Stream/Tests/TcpTestSupport.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable; the Peer constructor passes it to
// posix_spawn so that a peer runs with the test's own environment.
extern char** environ;

using namespace kmstreaming;
using namespace ke;
using namespace ke::network;

namespace {

// One peer process and the lines it printed.
class Peer
{
public:
  // Starts the peer with a pipe as its stdout and keeps the read end. The arguments go over in the
  // order voxel port, UI port, session and, if given, mode. A constructor can't return a failure,
  // so callers learn of one through Valid().
  Peer(uint16_t voxelPort, uint16_t uiPort, int session, const char* mode = nullptr)
  {
    int fds[2];
    // Both mPid and mFd are still -1 here, so Valid() is false and the destructor has nothing to
    // kill or close.
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // These strings own the buffers that argv points into, so they have to live until posix_spawn
    // has returned.
    std::string a = std::to_string(voxelPort), b = std::to_string(uiPort), c = std::to_string(session);
    std::string m = mode ? mode : "";
    // Without a mode the fifth entry is already null and ends the list there; with one, the last
    // entry ends it.
    char* argv[] = {const_cast<char*>(KE_VOXEL_PEER), a.data(), b.data(), c.data(), mode ? m.data() : nullptr,
                    nullptr};
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so mPid is
    // put back to -1 by hand. Otherwise Kill() could signal an unrelated process.
    if (::posix_spawn(&mPid, KE_VOXEL_PEER, &actions, nullptr, argv, environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The read end is made non-blocking because Read() runs inside polling predicates: a blocking
    // read on a silent peer would hang there and the timeout would never be checked.
    mFd = fds[0];
    ::fcntl(mFd, F_SETFL, O_NONBLOCK);
  }
  ~Peer()
  {
    Kill();
    if (mFd >= 0) ::close(mFd);
  }
  // SIGKILL gives the peer no chance to close its connections in an orderly way, which is what the
  // disconnect check in the first test wants. waitpid reaps the child, so no zombie is left.
  void Kill()
  {
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
      // Makes a second call do nothing. The destructor calls Kill() again after a test has done
      // so, and by then the pid may belong to another process.
      mPid = -1;
    }
  }
  // The first line that starts with prefix, waiting for it.
  bool WaitLine(const std::string& prefix, std::string* out = nullptr, double seconds = 20.0)
  {
    // Each poll drains the pipe and then searches from the oldest line. Lines are not consumed, so
    // a line that matched once matches again, and waits may be written in another order than the
    // peer prints. The match is on a prefix: "frame 12 3" would also accept "frame 12 34".
    return tcptest::WaitFor(
        [&] {
          Read();
          for (const std::string& l : mLines)
            if (l.rfind(prefix, 0) == 0) {
              if (out) *out = l;
              return true;
            }
          return false;
        },
        seconds);
  }
  bool Valid() const { return mPid > 0; }
  // Every line read so far, for failure messages.
  std::string Printed()
  {
    Read();
    std::string all;
    for (const std::string& l : mLines) all += l + "\n";
    return all;
  }

private:
  void Read()
  {
    char buf[512];
    // Stops at end of file (0) as well as on an error (-1), which covers an empty non-blocking
    // pipe and the mFd of -1 left by a failed constructor.
    for (ssize_t n; (n = ::read(mFd, buf, sizeof buf)) > 0;) mPending.append(buf, size_t(n));
    // Only complete lines move to mLines. If one read ends in "fra" and the next brings "me 4\n",
    // the first part waits in mPending and the line is stored whole as "frame 4".
    for (size_t p; (p = mPending.find('\n')) != std::string::npos;) {
      mLines.push_back(mPending.substr(0, p));
      mPending.erase(0, p + 1);
    }
  }
  // Above zero only while there is a child to kill and reap; -1 before the spawn, after a failed
  // one and after Kill().
  pid_t mPid = -1;
  int mFd = -1;
  std::string mPending;
  // Grows for the life of the peer, in the order printed; WaitLine() and Printed() both depend on
  // nothing being removed.
  std::vector<std::string> mLines;
};

} // namespace

TEST(StreamingLoopback, ServerAndThreeClientProcesses)
{
  tcptest::ServerLog voxelLog;
  // Declared before the streams because the message callback below holds it by reference: locals
  // are destroyed in reverse order, so the voxel stream goes before the object its callback uses.
  _KmStreaming s;
  auto setup = voxelLog.Setup();
  uint16_t voxelPort = 0, uiPort = 0;
  studio::StreamSettings voxelSettings = tcptest::LoopbackSettings();
  voxelSettings.name = "voxel-stream";
  auto voxel = CreateServerStream(
      voxelSettings, {1, 2},
      [&](IAmServer& server, IAmServer::StateSignal& state, IAmServer::MessageSignal& message) {
        setup(server, state, message);
        // A second connection beside the ones made by the log's setup: the log observes the stream
        // while this one feeds the messages to the streaming object.
        message.Connect([&s](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
          s.OnServerBinMessage(id, type, t, payload);
        });
      },
      &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto ui = CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxel && ui);
  s.CreateServer(voxel.get());
  s.SetMainStream(ui.get());
  s.SetServerRenderModes(1, 2);

  // The first client binds, acknowledges through its dispatcher and applies the handshake.
  Peer first(voxelPort, uiPort, 1);
  ASSERT_TRUE(first.Valid());
  ASSERT_TRUE(first.WaitLine("handshake 1 2"));
  // The peer's handshake line shows only the client's side. The server must have registered the
  // connection too, or the first server frame could run with no client to assign.
  ASSERT_TRUE(tcptest::WaitFor([&] { return voxelLog.Count(ServerStateSignal::ClientConnected) == 1; }));
  uint64_t frameIdx = 0;
  {
    // The block limits the capture to the first server frame, the one that gives the client its
    // context.
    kmtest::GLogCapture legacy;
    ke::test::LogCapture log;
    s.DoServerClientStreaming(true, frameIdx++);
    EXPECT_EQ(legacy.Count(" assigned to cam/ctx idx=0\n"), 1u);
    EXPECT_NE(legacy.Text().find("New client with GID=" + std::to_string(s.mClients[0].gid) +
                                 " assigned to cam/ctx idx=0"),
              std::string::npos);
  }
  // INITIAL_SERVER_INFO: a 44-byte frame with index 0, stored with result 0.
  ASSERT_TRUE(first.WaitLine("frame 40 0 44 0"));
  ASSERT_TRUE(first.WaitLine("info 1 2"));
  // The info message used index 0, so the counter now holds the next one, 1.
  EXPECT_EQ(s.mMsgCounter, 1u);

  Peer second(voxelPort, uiPort, 2), third(voxelPort, uiPort, 3);
  ASSERT_TRUE(second.WaitLine("handshake 1 2"));
  ASSERT_TRUE(third.WaitLine("handshake 1 2"));
  // The log's count is cumulative: 3 is the first client plus the two new ones.
  ASSERT_TRUE(tcptest::WaitFor([&] { return voxelLog.Count(ServerStateSignal::ClientConnected) == 3; }));
  s.DoServerClientStreaming(true, frameIdx++);
  ASSERT_EQ(s.GetClientCount(), 3u);
  // The second and third peers start together and may connect in either order, so the test doesn't
  // assume which context each got. It takes the id each one prints, asks the server for the
  // matching context and files the process under it.
  Peer* byCtx[3] = {};
  for (Peer* p : {&first, &second, &third}) {
    std::string id;
    ASSERT_TRUE(p->WaitLine("id ", &id));
    // Skips the three characters of "id " and parses the rest as the number.
    const uint64_t gid = std::stoull(id.substr(3));
    const int32_t ctx = s.mClientLists.FindConnectedClientCtx(gid);
    // A negative context means the id was not found; both bounds are asserted because the value
    // indexes byCtx.
    ASSERT_GE(ctx, 0);
    ASSERT_LT(ctx, 3);
    byCtx[ctx] = p;
  }

  // One frame to three clients: one index, the counter moves by three.
  const uint64_t before = s.mMsgCounter;
  const int32_t all[3] = {0, 1, 2};
  const char camera[8] = {};
  ASSERT_EQ(s.SendMessageTo(all, 3, CAMERA_INFO, kNoTwin, camera, 8, nullptr, false), 0);
  EXPECT_EQ(s.mMsgCounter, before + 3);
  // Every peer must report the same index, the counter's value before the send, although the
  // counter moved once per recipient. The 8-byte payload makes a frame of 44 bytes.
  for (Peer* p : byCtx) EXPECT_TRUE(p->WaitLine("frame 4 " + std::to_string(before) + " 44 0"));

  // The tunnel reaches the client's tagged inbox.
  ASSERT_EQ(s.SendMessageTo(all, 1, CAMERA_INFO, kNoTwin, camera, 8, nullptr, true), 0);
  EXPECT_TRUE(byCtx[0]->WaitLine("tunnel 68 4"));

  // A killed client's context is free after the next server frame.
  const uint64_t gone = s.mClients[1].gid;
  byCtx[1]->Kill();
  // The stream has to notice the lost connection first; a server frame run before that would still
  // find the client listed.
  ASSERT_TRUE(tcptest::WaitFor([&] {
    std::vector<uint64_t> ids;
    voxel->GetClientIds(ids);
    return std::find(ids.begin(), ids.end(), gone) == ids.end();
  }));
  s.DoServerClientStreaming(true, frameIdx++);
  // All bits set marks a free slot. Slot 1 is emptied in place, and the count drops from 3 to 2.
  EXPECT_EQ(s.mClients[1].gid, ~uint64_t(0));
  EXPECT_EQ(s.GetClientCount(), 2u);

  // The streaming object was given raw pointers, and voxel and ui, declared after it, are
  // destroyed first. Detaching them here keeps it from holding dangling pointers in its own
  // destructor.
  s.CreateServer(nullptr);
  s.SetMainStream(nullptr);
}

TEST(StreamingLoopback, ClientMessagesReachTheServerAndRAtomDataTheClient)
{
  tcptest::ServerLog voxelLog;
  _KmStreaming s;
  // A real renderer, so that the test can read what the client's messages changed in it: the LOD
  // bubbles and the client's camera.
  KERendVolume::_KEVVRenderer renderer;
  s.SetRenderer(&renderer);
  auto setup = voxelLog.Setup();
  uint16_t voxelPort = 0, uiPort = 0;
  studio::StreamSettings voxelSettings = tcptest::LoopbackSettings();
  voxelSettings.name = "voxel-stream";
  auto voxel = CreateServerStream(
      voxelSettings, {1, 2},
      [&](IAmServer& server, IAmServer::StateSignal& state, IAmServer::MessageSignal& message) {
        setup(server, state, message);
        message.Connect([&s](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
          s.OnServerBinMessage(id, type, t, payload);
        });
      },
      &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto ui = CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxel && ui);
  s.CreateServer(voxel.get());
  s.SetMainStream(ui.get());
  _KmStreaming::Loader().ReserveChunks(256);

  Peer peer(voxelPort, uiPort, 4, "messages");
  ASSERT_TRUE(tcptest::WaitFor([&] { return voxelLog.Count(ServerStateSignal::ClientConnected) == 1; }));
  // The peer may send before the first server frame ingests anything: capture from here.
  kmtest::GLogCapture legacy;
  uint64_t frameIdx = 0;
  s.DoServerClientStreaming(true, frameIdx++);
  ASSERT_EQ(s.GetClientCount(), 1u);
  ASSERT_TRUE(peer.WaitLine("sent"));
  // The predicate runs a server frame on every poll, since messages are taken in by frames and
  // waiting alone would change nothing. Comparing the time with == is exact, as 3.25 has an exact
  // binary form.
  ASSERT_TRUE(tcptest::WaitFor([&] {
    s.DoServerClientStreaming(true, frameIdx++);
    return renderer.lodBubbles[0].count == 1 && s.mCtxMessages[0].commands.time == 3.25;
  }));
  EXPECT_EQ(legacy.Count("{1->62}"), 1u);
  // The in-range copy keeps detail 4; the view slot has it repaired; NaN and 100 B are dropped.
  EXPECT_EQ(legacy.Count("are out of range:\n"), 1u);
  EXPECT_EQ(legacy.Count("Camera info message too small: message size is 100B vs _CameraInfo size of 152B!\n"), 1u);
  EXPECT_EQ(s.mCtxMessages[0].lastCamera.detail, 4.0f);
  EXPECT_FLOAT_EQ(renderer.clientCameras[0].lodFactor, 1.0f);
  // Only the accepted camera message is counted; the dropped ones leave the counter alone.
  EXPECT_EQ(s.mClients[0].cameraInfos, 1u);
  EXPECT_EQ(s.mServerEvents.eventCount, 2u);
  ClientInteractEvent e;
  // Copies the second queued event out as bytes, then checks that it carries the id of the client
  // that sent it.
  std::memcpy(&e, s.mServerEvents.events[1], sizeof(e));
  EXPECT_EQ(uint64_t(e.client_GID), s.mClients[0].gid);
  EXPECT_EQ(e.strokeKey, 11);

  // R-atom data: 127 B raw, 4 KiB compressed; the frame end is 60 B.
  std::vector<uint8_t> record(4096, 0);
  KERendVolume::_RAtomPos p;
  p.x = p.y = p.z = 0;
  p.level = 0;
  p.entityId = 1;
  p.user = 0;
  // Each record send is expected to advance the counter by two: with a start of 10, the raw record
  // has index 10, the compressed one 12 and the frame end 14.
  const uint64_t first = s.mMsgCounter;
  // The sends differ in their success values: a record returns something above zero, the frame end
  // returns exactly 0.
  ASSERT_GT(s.SendRAtomRecord(0, p, record.data(), 127, 5, nullptr), 0);
  ASSERT_GT(s.SendRAtomRecord(0, p, record.data(), 4096, 5, nullptr), 0);
  ASSERT_EQ(s.SendFrameCompleted(0, nullptr), 0);
  EXPECT_TRUE(peer.WaitLine("frame 11 " + std::to_string(first) + " 164 0"));
  // No size is given here, so the test doesn't depend on how well the 4096 zero bytes compress.
  EXPECT_TRUE(peer.WaitLine("frame 12 " + std::to_string(first + 2)));
  EXPECT_TRUE(peer.WaitLine("frame 25 " + std::to_string(first + 4) + " 60 0"));

  s.CreateServer(nullptr);
  s.SetMainStream(nullptr);
  // The renderer is declared after the streaming object and so is destroyed before it; the pointer
  // is cleared first.
  s.SetRenderer(nullptr);
}

// The peer's tool events reach the real executor through the event queue and
// change the server's collection as the same events executed locally change a copy.
TEST(StreamingLoopback, ClientToolEventsEditTheServersWorld)
{
  // The peer's events edit world, and the replay further down edits copy. Both are built and set
  // up alike, so a later difference comes from the way the events were executed.
  mtest::World world(true, false), copy(true, false);
  for (mtest::World* w : {&world, &copy})
    for (int i = 0; i < KmPenCount(w->T()); ++i)
      w->T().GetLodRecord(i).box = KmBoxIMake(-4096, -4096, -4096, 4096, 4096, 4096);
  // Record 1 gets a box that starts at z 4096, where the others end, so it lies outside the region
  // compared below, which stops at z 512.
  world.T().GetLodRecord(1).box = copy.T().GetLodRecord(1).box = KmBoxIMake(-4096, -4096, 4096, 4096, 4096, 65536);
  KmClientToolStatesReset();
  KmExplosion().multiThreaded = false;

  tcptest::ServerLog voxelLog;
  _KmStreaming s;
  KERendVolume::_KEVVRenderer renderer;
  s.SetRenderer(&renderer);
  s.mInteractBudgetMs = 1e9; // sanitised builds are slow; no event may be cut
  s.mClientPermission = [](uint64_t) { return 1; }; // every client's UI context may edit
  KmClientInteractContext& ctx = KmClientInteract();
  // This context is reached through a global function and outlives the test, so the pointer to the
  // local object is cleared at the end.
  ctx.streaming = &s;
  std::vector<ClientInteractEvent> executed;
  s.mInteractHandler = [&](int64_t id, const ClientInteractEvent& e, int32_t, uint8_t*) {
    // The event is stored by value before it runs, which gives the replay the events in the order
    // the server executed them.
    executed.push_back(e);
    // Reset before each event here and again in the replay, so both runs start every event from
    // the same counter.
    KmExplosion().eventCounter = 0;
    DemoExecuteClientInteractEvent(world.core.get(), uint64_t(id), &e);
    return 0;
  };
  auto setup = voxelLog.Setup();
  uint16_t voxelPort = 0, uiPort = 0;
  studio::StreamSettings voxelSettings = tcptest::LoopbackSettings();
  voxelSettings.name = "voxel-stream";
  auto voxel = CreateServerStream(
      voxelSettings, {1, 2},
      [&](IAmServer& server, IAmServer::StateSignal& state, IAmServer::MessageSignal& message) {
        setup(server, state, message);
        message.Connect([&s](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
          s.OnServerBinMessage(id, type, t, payload);
        });
      },
      &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto ui = CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxel && ui);
  s.CreateServer(voxel.get());
  s.SetMainStream(ui.get());
  _KmStreaming::Loader().ReserveChunks(256);

  Peer peer(voxelPort, uiPort, 5, "tools");
  ASSERT_TRUE(tcptest::WaitFor([&] { return voxelLog.Count(ServerStateSignal::ClientConnected) == 1; }));
  kmtest::GLogCapture log;
  uint64_t frameIdx = 0;
  s.DoServerClientStreaming(true, frameIdx++);
  ASSERT_TRUE(peer.WaitLine("sent"));
  // The order within a poll matters: the server frame brings messages into the queue, then the
  // drain passes them to the handler above.
  ASSERT_TRUE(tcptest::WaitFor([&] {
    s.DoServerClientStreaming(true, frameIdx++);
    s.ExecuteClientInteracionEventsMessages(); // the frame's drain of the queue
    return executed.size() >= 4;
  }));
  // The wait accepts four or more, so a surplus event fails here with its count instead of passing
  // unseen.
  ASSERT_EQ(executed.size(), 4u);
  // The log is read before the replay, which runs the same executor while the capture is still
  // active. The four tool counts add up to 1 + 1 + 2 + 3 = 7 lines for 4 events, so one event can
  // log several tool steps.
  EXPECT_EQ(log.Count("Tool 'Brush' target geometry: Static=Yes Dynamic=Yes\n"), 1u);
  EXPECT_EQ(log.Count("Tool 'Blob' target geometry: Static=Yes Dynamic=Yes\n"), 1u);
  EXPECT_EQ(log.Count("Tool 'Removal' target geometry: Static=Yes Dynamic=Yes\n"), 2u) << "the Explosion's first step too";
  EXPECT_EQ(log.Count("Tool 'Erosion' target geometry: Static=Yes Dynamic=Yes\n"), 3u);
  EXPECT_EQ(log.Count("Removed "), 3u);

  // The same events on a copy, as the local user.
  for (ClientInteractEvent e : executed) {
    KmExplosion().eventCounter = 0;
    DemoExecuteClientInteractEvent(copy.core.get(), kLocalUserGid, &e);
  }
  size_t differing = 0, changed = 0;
  mtest::World fresh(true, false);
  // Samples one point per kEdge step along each axis, over 512 x 192 x 512.
  for (int z = 0; z < 512; z += mtest::kEdge)
    for (int y = 0; y < 192; y += mtest::kEdge)
      for (int x = 0; x < 512; x += mtest::kEdge) {
        const TVector3<int> p{x, y, z};
        differing += mtest::IsSet(world.T(), p) != mtest::IsSet(copy.T(), p) ||
                     mtest::C32(world.T(), p) != mtest::C32(copy.T(), p);
        changed += mtest::IsSet(world.T(), p) != mtest::IsSet(fresh.T(), p);
      }
  EXPECT_EQ(differing, 0u);
  // Guards against an empty success: if no event had changed anything, world and copy would agree
  // as well.
  EXPECT_GT(changed, 100u);

  ctx.streaming = nullptr;
  s.mInteractHandler = nullptr;
  // The explosion settings are shared beyond this test, so the flag is restored for whatever runs
  // next.
  KmExplosion().multiThreaded = true;
  s.CreateServer(nullptr);
  s.SetMainStream(nullptr);
  s.SetRenderer(nullptr);
}

// A client whose UI context may only view sends the same tool events: none runs, the
// server's collection stays as it was, and one line names the client.
TEST(StreamingLoopback, AViewClientsToolEventsChangeNoVoxel)
{
  mtest::World world(true, false), fresh(true, false);
  for (mtest::World* w : {&world, &fresh})
    for (int i = 0; i < KmPenCount(w->T()); ++i)
      w->T().GetLodRecord(i).box = KmBoxIMake(-4096, -4096, -4096, 4096, 4096, 4096);
  world.T().GetLodRecord(1).box = fresh.T().GetLodRecord(1).box = KmBoxIMake(-4096, -4096, 4096, 4096, 4096, 65536);
  KmClientToolStatesReset();
  KmExplosion().multiThreaded = false;

  tcptest::ServerLog voxelLog;
  _KmStreaming s;
  KERendVolume::_KEVVRenderer renderer;
  s.SetRenderer(&renderer);
  s.mInteractBudgetMs = 1e9;
  // Keeps the ids the permission callback was asked about, to check later which id the server uses
  // for the lookup.
  std::vector<uint64_t> asked;
  s.mClientPermission = [&](uint64_t id) {
    asked.push_back(id);
    return 0; // View
  };
  KmClientInteractContext& ctx = KmClientInteract();
  ctx.streaming = &s;
  size_t executed = 0;
  // The handler really edits world, so an event that slipped past the permission check would show
  // both in the counter and in the voxel comparison.
  s.mInteractHandler = [&](int64_t id, const ClientInteractEvent& e, int32_t, uint8_t*) {
    ++executed;
    DemoExecuteClientInteractEvent(world.core.get(), uint64_t(id), &e);
    return 0;
  };
  auto setup = voxelLog.Setup();
  uint16_t voxelPort = 0, uiPort = 0;
  studio::StreamSettings voxelSettings = tcptest::LoopbackSettings();
  voxelSettings.name = "voxel-stream";
  auto voxel = CreateServerStream(
      voxelSettings, {1, 2},
      [&](IAmServer& server, IAmServer::StateSignal& state, IAmServer::MessageSignal& message) {
        setup(server, state, message);
        message.Connect([&s](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
          s.OnServerBinMessage(id, type, t, payload);
        });
      },
      &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto ui = CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxel && ui);
  s.CreateServer(voxel.get());
  s.SetMainStream(ui.get());
  _KmStreaming::Loader().ReserveChunks(256);

  Peer peer(voxelPort, uiPort, 6, "tools");
  ASSERT_TRUE(tcptest::WaitFor([&] { return voxelLog.Count(ServerStateSignal::ClientConnected) == 1; }));
  ke::test::LogCapture log;
  uint64_t frameIdx = 0;
  s.DoServerClientStreaming(true, frameIdx++);
  ASSERT_TRUE(peer.WaitLine("sent"));
  // Waits for four refusals, the number of events the "tools" mode delivered in the previous test.
  // Without this wait, a count of zero executed events could simply mean that none had arrived
  // yet.
  ASSERT_TRUE(tcptest::WaitFor([&] {
    s.DoServerClientStreaming(true, frameIdx++);
    s.ExecuteClientInteracionEventsMessages();
    return s.mInteractEventsRefused >= 4;
  }));
  EXPECT_EQ(executed, 0u);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), s.mClients[0].gid) << "the voxel stream's client id names the UI context";
  size_t refusals = 0;
  for (const std::string& t : log.Texts()) refusals += t.find("may only view: its tool") != std::string::npos;
  // Four or more events were refused but only one line may appear, so the message must not be
  // repeated for each event.
  EXPECT_EQ(refusals, 1u);

  size_t differing = 0;
  for (int z = 0; z < 512; z += mtest::kEdge)
    for (int y = 0; y < 192; y += mtest::kEdge)
      for (int x = 0; x < 512; x += mtest::kEdge) {
        const TVector3<int> p{x, y, z};
        differing += mtest::IsSet(world.T(), p) != mtest::IsSet(fresh.T(), p) ||
                     mtest::C32(world.T(), p) != mtest::C32(fresh.T(), p);
      }
  EXPECT_EQ(differing, 0u);

  ctx.streaming = nullptr;
  s.mInteractHandler = nullptr;
  s.mClientPermission = nullptr;
  KmExplosion().multiThreaded = true;
  s.CreateServer(nullptr);
  s.SetMainStream(nullptr);
  s.SetRenderer(nullptr);
}

// An entity and a source the server removes are gone from a joined client's
// renderer too: its records and its index mappings.
TEST(StreamingLoopback, ServerRemovalsReachTheClientsRenderer)
{
  tcptest::ServerLog voxelLog;
  _KmStreaming s;
  auto renderer = std::make_unique<KERendVolume::_KEVVRenderer>();
  KERendVolume::_KEVVRenderer& r = *renderer;
  r.serverStreaming = 1;
  // The indices of the source and the entity are asserted to be 0 because the line awaited from
  // the client contains them.
  const int32_t source = r.AllocSource();
  ASSERT_EQ(source, 0);
  // Packs two 32-bit values into one: -2 in the low half and 3 in the high half, giving
  // 0x3FFFFFFFE. The cast through uint32_t stops the sign of -2 from filling the high half with
  // ones.
  r.SetSource(source, 3, nullptr, uint64_t(uint32_t(-2)) | uint64_t(3) << 32, 0, KmAabbI{{0, 0, 0}, {8192, 8192, 8192}});
  const int32_t entity = r.CreateEntity(source, 16);
  ASSERT_EQ(entity, 0);
  s.SetRenderer(&r);
  auto setup = voxelLog.Setup();
  uint16_t voxelPort = 0, uiPort = 0;
  studio::StreamSettings voxelSettings = tcptest::LoopbackSettings();
  voxelSettings.name = "voxel-stream";
  auto voxel = CreateServerStream(
      voxelSettings, {1, 2},
      [&](IAmServer& server, IAmServer::StateSignal& state, IAmServer::MessageSignal& message) {
        setup(server, state, message);
        message.Connect([&s](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
          s.OnServerBinMessage(id, type, t, payload);
        });
      },
      &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto ui = CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxel && ui);
  s.CreateServer(voxel.get());
  s.SetMainStream(ui.get());

  Peer peer(voxelPort, uiPort, 6, "renderer");
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(tcptest::WaitFor([&] { return voxelLog.Count(ServerStateSignal::ClientConnected) == 1; }));
  uint64_t frameIdx = 0;
  // One server step for this test: changes in the renderer are marked first, so that the streaming
  // call after it can pick them up.
  const auto frame = [&] {
    r.MarkClientEntityChanges(false);
    s.DoServerClientStreaming(true, frameIdx++);
  };
  frame();
  ASSERT_EQ(s.GetClientCount(), 1u);
  // Both arrive and are mapped on the client.
  std::string line;
  // Server frames have to keep running while the test waits, so each poll runs one and then looks
  // for the line for only 0.05 s. With WaitLine's default of 20 s, a single poll would use up most
  // of the 30 s without another frame.
  ASSERT_TRUE(tcptest::WaitFor([&] {
    frame();
    return peer.WaitLine("rend 0 1 0 1", &line, 0.05);
  }, 30.0)) << peer.Printed();

  // The entity was created from this source, so it is removed before the source is released. The
  // client must then report -1 and 0 where it had 0 and 1.
  r.RemoveEntity(entity);
  r.ReleaseSource(source);
  ASSERT_TRUE(tcptest::WaitFor([&] {
    frame();
    return peer.WaitLine("rend -1 0 -1 0", &line, 0.05);
  }, 30.0)) << peer.Printed();

  s.CreateServer(nullptr);
  s.SetMainStream(nullptr);
  s.SetRenderer(nullptr);
}
