// The clients' legacy control records over loopback: client processes send one record in
// their command state; the server's frame takes each in with the permission of the
// client's UI context, so that an Edit client's keys act and a View client's are refused.
#include "VoxelWorldFixture.h"

#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/Tests/LogCapture.h"
#include "game_core/Tests/Peer/VoxelStreamPeerProcess.h"
#include "game_core/Streaming/kmStreaming.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using kmstreaming::test::VoxelStreamPeerProcess;

class LegacyControlLoopback : public test::VoxelWorldFixture
{
protected:
  // The process's voxel stream on loopback ports of its own, as the server binds it.
  void Listen()
  {
    kmstreaming::_KmStreaming& s = kmstreaming::KmGetStreaming();
    auto setup = voxelLog.Setup();
    studio::StreamSettings voxelSettings = tcptest::LoopbackSettings();
    voxelSettings.name = "voxel-stream";
    voxel = network::CreateServerStream(
        voxelSettings, {1, 2},
        [&](network::IAmServer& server, network::IAmServer::StateSignal& state,
            network::IAmServer::MessageSignal& message) {
          setup(server, state, message);
          message.Connect([&s](uint64_t id, NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
            s.OnServerBinMessage(id, type, t, payload);
          });
        },
        &voxelPort, "127.0.0.1");
    ui = network::CreateServerStream(tcptest::LoopbackSettings(), {1, 2}, uiLog.Setup(), &uiPort, "127.0.0.1");
    ASSERT_TRUE(voxel && ui);
    s.CreateServer(voxel.get());
    s.SetMainStream(ui.get());
    kmstreaming::_KmStreaming::Loader().ReserveChunks(256);
  }
  void TearDown() override
  {
    // The clients leave and the stream frees their slots (and the renderer's) before the
    // stream lets go of its server ends: later tests find the process's stream empty.
    kmstreaming::_KmStreaming& s = kmstreaming::KmGetStreaming();
    for (auto& p : peers) p->Kill();
    if (voxel) {
      EXPECT_TRUE(tcptest::WaitFor([&] {
        std::vector<uint64_t> ids;
        voxel->GetClientIds(ids);
        s.DoServerClientStreaming(true, 0);
        return ids.empty() && s.GetClientCount() == 0;
      }));
    }
    s.mClientPermission = nullptr;
    s.CreateServer(nullptr);
    s.SetMainStream(nullptr);
    s.mClientLists.Reset();
    peers.clear();
    voxel.reset();
    ui.reset();
    test::VoxelWorldFixture::TearDown();
  }

  tcptest::ServerLog voxelLog, uiLog;
  std::unique_ptr<network::IAmServer> voxel, ui;
  uint16_t voxelPort = 0, uiPort = 0;
  std::vector<std::unique_ptr<VoxelStreamPeerProcess>> peers;
  uint64_t ids[3] = {}; // the peers' client ids, as they print them
};

TEST_F(LegacyControlLoopback, AnEditClientsRecordArrivesAsSentAndAViewClientsKeysAreRefused)
{
  VoxelFirstScene& world = Make(false);
  kmstreaming::_KmStreaming& s = kmstreaming::KmGetStreaming();
  ASSERT_NO_FATAL_FAILURE(Listen());

  // The same record from an Edit client, a View client and a voxel stream without a UI context.
  for (int session : {1, 2, 3}) {
    peers.push_back(std::make_unique<VoxelStreamPeerProcess>(KE_VOXEL_PEER, voxelPort, uiPort, session, "control"));
    ASSERT_TRUE(peers.back()->Valid());
  }
  s.mClientPermission = [this](uint64_t id) {
    return id == ids[0] ? int32_t(ClientPermission::Edit) : id == ids[1] ? int32_t(ClientPermission::View) : -1;
  };

  kmtest::ProcessLogCapture logger;
  kmtest::GLogCapture log;
  VoxelFirstScene::sRefusedEditLineTime = -1.0;
  // The stream alone until every client has its id; the records wait in the stream.
  uint64_t frame = 0;
  ASSERT_TRUE(tcptest::WaitFor([&] {
    s.DoServerClientStreaming(true, frame++);
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      std::string line;
      if (!ids[i] && peers[i]->HasLine("id ", &line)) ids[i] = std::stoull(line.substr(3));
      all = all && ids[i] != 0;
    }
    return all;
  }));
  int32_t ctx[3] = {-1, -1, -1};
  ASSERT_TRUE(tcptest::WaitFor([&] {
    s.DoServerClientStreaming(true, frame);
    world.EarlyControlAndSimulationPrep(frame++, 0, 16666);
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      ctx[i] = s.mClientLists.FindConnectedClientCtx(ids[i]);
      all = all && ctx[i] >= 0 && world.legacyClients[ctx[i]].gid == ids[i];
    }
    return all;
  })) << log.Text();

  const LegacyClientControlState& editor = world.legacyClients[ctx[0]];
  EXPECT_EQ(editor.permission, ClientPermission::Edit);
  const LegacyUserControl& c = editor.control;
  uint32_t held = 0;
  for (uint32_t k = 0; k < LegacyUserControl::kKeyCount; ++k) held += c.IsHeld(k) ? 1u : 0u;
  EXPECT_EQ(held, 3u);
  EXPECT_TRUE(c.IsHeld(LegacyKey::U) && c.IsHeld(LegacyKey::Space) && c.IsHeld(255));
  EXPECT_EQ(c.follow, 1u);
  const float origin[3] = {8192.0f, 16384.0f, -24576.0f}, down[3] = {0.0f, -1.0f, 0.0f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(c.pickRay.origin[a], origin[a]) << a;
    EXPECT_EQ(c.pickRay.direction[a], down[a]) << a;
  }
  EXPECT_EQ(c.pickRay.length, 2457600.0f);
  EXPECT_FALSE(c.HasSlot()) << "what a client is bound to is the server's";

  EXPECT_EQ(world.legacyClients[ctx[1]].permission, ClientPermission::View);
  EXPECT_EQ(world.legacyClients[ctx[2]].permission, ClientPermission::View) << "no UI context: View";
  EXPECT_TRUE(world.legacyClients[ctx[1]].control.IsHeld(LegacyKey::Space)) << "a View client's keys arrive too";
  // Space pauses the videos once, for the Edit client; the first refused client says so.
  EXPECT_EQ(log.Count("DoLegacyVVPlaybackControl: paused/unpaused VVs\n"), 1u) << log.Text();
  // The refusal line is process-wide and throttled: whichever refused record came first.
  size_t refusals = 0;
  for (int i : {1, 2}) {
    const std::string line = "FirstScene: Client " + std::to_string(ctx[i]) + " (GID=" + std::to_string(ids[i]) +
                             ") may only view: pausing or seeking the voxel videos refused";
    for (const auto& e : logger.Entries()) refusals += e.text == line;
  }
  EXPECT_EQ(refusals, 1u);

  // Held on: later records make no second press.
  const uint64_t arrived = s.mUsedClientCommands;
  ASSERT_TRUE(tcptest::WaitFor([&] {
    s.DoServerClientStreaming(true, frame);
    world.EarlyControlAndSimulationPrep(frame++, 0, 16666);
    return s.mUsedClientCommands >= arrived + 6;
  }));
  EXPECT_EQ(log.Count("DoLegacyVVPlaybackControl: paused/unpaused VVs\n"), 1u);
}

} // namespace
} // namespace ke::studio
