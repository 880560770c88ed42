// The client's voxel stream in the hands of the voxel streaming core, on loopback: a
// real voxel server end driven by a streaming object of its own, the real client, and
// the process's streaming object bound the way the voxel world binds it.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Thread/Dispatcher.h"
#include "Network/Stream/Tests/TcpTestSupport.h"
#include "game_core/Streaming/kmStreaming.h"

#include <gtest/gtest.h>

#include <mutex>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

size_t CountContaining(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& t : log.Texts()) n += t.find(what) != std::string::npos;
  return n;
}

uint64_t ReceivedFrames(kmstreaming::_KmStreaming& streaming)
{
  std::lock_guard<std::recursive_mutex> lock(streaming.mLock);
  return streaming.mReceivedMessages;
}

TEST_F(ClientTest, TheStreamingCoreAloneAcknowledgesTheVoxelStreamAndTakesItsFramesOnEveryConnection)
{
  kmstreaming::_KmStreaming server;
  StreamSettings voxelSettings = MakeVoxelStreamSettings(tcptest::LoopbackSettings(), nullptr);
  voxelSettings.port = 0;
  uint16_t voxelPort = 0, uiPort = 0;
  auto voxelEnd = network::CreateServerStream(
    voxelSettings, {1, 2},
    [&server](network::IAmServer&, network::IAmServer::StateSignal&, network::IAmServer::MessageSignal& message) {
      message.Connect([&server](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
        server.OnServerBinMessage(id, type, t, payload);
      });
    },
    &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto uiEnd = network::CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxelEnd && uiEnd);
  server.SetServerRenderModes(1, 2);
  server.CreateServer(voxelEnd.get());

  mShell->frameTasks = std::make_shared<Dispatcher>("frame tasks", false, false, Dispatcher::Kind::UpdatePhase);
  mShell->frameTasks->BindToThisThread();
  mShell->localVoxelPort = voxelPort;
  mShell->localUIPort = uiPort;
  std::weak_ptr<Dispatcher> frameTasks = mShell->frameTasks;
  auto frame = [this] {
    Dispatcher::PhaseScope phase(*mShell->frameTasks);
    mShell->frameTasks->RunQueueOnThisThread();
  };

  kmstreaming::_KmStreaming& streaming = kmstreaming::KmGetStreaming();
  uint64_t serverFrame = 0;
  // A second client in the same process binds again: nothing of the first binding is left.
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    ke::test::LogCapture log;
    Client client;
    network::ClientStream* voxel = GetVoxelStreamSlot().get();
    ASSERT_TRUE(streaming.IsVoxelClientStream(voxel));
    client.Connect();
    ASSERT_TRUE(WaitFor([&] { return voxel->GetState() == State::ReadyToAcknowledge; }, 30.0));
    // The client waits for the voxel world, which starts streaming once both streams are up.
    frame();
    EXPECT_EQ(voxel->GetState(), State::ReadyToAcknowledge);
    streaming.InitStreamingToThisClient(nullptr);
    ASSERT_EQ(streaming.mClientStream, voxel);

    // The state changes run on the frame thread's queue: the core acknowledges and
    // applies the server's handshake values.
    ASSERT_TRUE(WaitFor(
      [&] {
        frame();
        return voxel->GetState() == State::Connected && streaming.mHandshakeModes[1] == 2;
      },
      30.0));
    EXPECT_EQ(streaming.mHandshakeModes[0], 1u);

    // The server's frame gives the new client a context and its INITIAL_SERVER_INFO,
    // which reaches the core through the handler its acknowledgment installed.
    const uint64_t before = ReceivedFrames(streaming);
    ASSERT_TRUE(WaitFor(
      [&] {
        server.DoServerClientStreaming(true, serverFrame++);
        frame();
        return ReceivedFrames(streaming) > before;
      },
      30.0));
    EXPECT_EQ(server.GetClientCount(), 1u);
    EXPECT_EQ(CountContaining(log, "_KmStreaming::CreateClient: Client connected to server voxel stream"), 1u);
    // One acknowledgment per connection, and none the server refuses.
    EXPECT_EQ(CountContaining(log, "Server 'voxel-stream': acknowledgment message"), 1u);
    EXPECT_EQ(CountContaining(log, "unexpected Acknowledgment"), 0u);
    EXPECT_EQ(CountContaining(log, "No message handler on client"), 0u);
  }
  // The client closed its stream: the core holds neither it nor the queue.
  EXPECT_EQ(streaming.mClientStream, nullptr);
  mShell->frameTasks.reset();
  EXPECT_TRUE(frameTasks.expired());
}

// The ready state reached one binding, whose queued work a second binding (a second
// start of the voxel world) drops: the new binding still acknowledges, once.
TEST_F(ClientTest, ARebindingAcknowledgesAReadyVoxelStreamWhoseChangeAnEarlierBindingTook)
{
  StreamSettings voxelSettings = MakeVoxelStreamSettings(tcptest::LoopbackSettings(), nullptr);
  voxelSettings.port = 0;
  uint16_t voxelPort = 0, uiPort = 0;
  auto voxelEnd = network::CreateServerStream(voxelSettings, {1, 2}, nullptr, &voxelPort, "127.0.0.1");
  tcptest::ServerLog uiLog;
  auto uiEnd = network::CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
  ASSERT_TRUE(voxelEnd && uiEnd);
  mShell->frameTasks = std::make_shared<Dispatcher>("frame tasks", false, false, Dispatcher::Kind::UpdatePhase);
  mShell->frameTasks->BindToThisThread();
  mShell->localVoxelPort = voxelPort;
  mShell->localUIPort = uiPort;
  auto frame = [this] {
    Dispatcher::PhaseScope phase(*mShell->frameTasks);
    mShell->frameTasks->RunQueueOnThisThread();
  };

  kmstreaming::_KmStreaming& streaming = kmstreaming::KmGetStreaming();
  {
    ke::test::LogCapture log;
    Client client;
    network::ClientStream* voxel = GetVoxelStreamSlot().get();
    streaming.InitStreamingToThisClient(nullptr);
    client.Connect();
    // The first binding has the ready change queued for the frame thread...
    ASSERT_TRUE(WaitFor([&] { return mShell->frameTasks->GetSize() > 0; }, 30.0));
    ASSERT_EQ(voxel->GetState(), State::ReadyToAcknowledge);
    // ...when the binding is made again before that frame runs.
    streaming.InitStreamingToThisClient(nullptr);
    ASSERT_TRUE(WaitFor(
      [&] {
        frame();
        return voxel->GetState() == State::Connected;
      },
      30.0));
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(CountContaining(log, "Server 'voxel-stream': acknowledgment message"), 1u);
    EXPECT_EQ(CountContaining(log, "unexpected Acknowledgment"), 0u);
    EXPECT_EQ(CountContaining(log, "unexpected message type"), 0u);
  }
  mShell->frameTasks.reset();
}

} // namespace
} // namespace ke::studio
