// The client against two real server ends on loopback: it connects, acknowledges the UI
// stream from its frame step, and a hostile server's messages meet their errors and caps
// while the client's frames go on and later messages still apply.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Tests/LogCapture.h"
#include "Network/Stream/TcpServer.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;

class LoopbackShell final : public ShellServices {
public:
  explicit LoopbackShell(fs::path dir) : mDir(std::move(dir)) {}
  FilePath GetAppDataFolder() const override { return FilePath(mDir / "app"); }
  FilePath GetUserDataFolder() const override { return FilePath(mDir / "user"); }
  bool HostsServer() const override { return true; }
  bool UsesLocalServerPorts() const override { return true; }
  bool GetInProcessServerPorts(uint16_t& voxel, uint16_t& ui) const override
  {
    voxel = voxelPort;
    ui = uiPort;
    return true;
  }
  uint16_t voxelPort = 0, uiPort = 0;

private:
  fs::path mDir;
};

std::unique_ptr<network::TcpServer> MakeEnd(const char* name, uint32_t version)
{
  network::TcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  return network::TcpServer::Create(name, version, 0, true, {4, 0}, nullptr, false, nullptr, options);
}

size_t CountLines(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& line : log.Texts()) n += line.find(what) != std::string::npos;
  return n;
}

TEST_F(ClientTest, AHostileServerMeetsTheErrorsAndCapsWhileTheFramesGoOn)
{
  auto voxelEnd = MakeEnd("voxel-stream", 41);
  auto uiEnd = MakeEnd("scene-stream", 97);
  ASSERT_TRUE(voxelEnd && uiEnd);
  LoopbackShell shell(mDir);
  shell.voxelPort = voxelEnd->GetPort();
  shell.uiPort = uiEnd->GetPort();
  SetShellServices(&shell);
  ke::test::LogCapture log;
  {
    Client client;
    client.Init(true);
    client.Connect();
    auto frames = [&](auto done) {
      return WaitFor(
        [&] {
          client.EarlyUpdate();
          client.LateUpdate();
          return done();
        },
        20.0);
    };
    // Acknowledged from the frame step: the UI stream reaches Connected.
    ASSERT_TRUE(frames([] { return GetSceneStreamSlot()->GetState() == State::Connected; }));
    std::vector<uint64_t> ids;
    uiEnd->GetClientIds(ids);
    ASSERT_EQ(ids.size(), 1u);
    uint32_t next = 0;
    auto send = [&](std::string body, uint32_t marker = kUIMessageMarker) {
      XFile m;
      m.WriteU32(marker);
      m.WriteU32(next++);
      m.data += body;
      return uiEnd->SendMsg(ids[0], NetMsgType::Binary, network::MessagePriority::Sync, std::move(m));
    };
    auto chunk = [](uint16_t type, const ChunkFields& fields) {
      XFile m;
      EXPECT_TRUE(WriteChunk(m, ChunkDirection::ToClient, type, fields));
      return m.data;
    };
    struct Hostile {
      const char* name;
      std::string body;
      uint32_t marker;
      const char* line;
    } table[] = {
      {"forged file count", std::string("\x15\x00\xff\xff\xff\x7f", 6), kUIMessageMarker, "is short or malformed"},
      {"client-only chunk", chunk(UIBufferChunk::ClientPermission, {uint16_t{1}}) + std::string("\x07\x00", 2),
       kUIMessageMarker, "wrong chunk"},
      {"catalogue stated too large",
       chunk(UIBufferChunk::Hello, {uint64_t{5}, uint16_t{1}, Guid(), std::string(), uint32_t{0}, uint32_t{1},
                                    uint8_t{1}, ChunkBytes{std::string("\x28\xb5\x2f\xfd\xe0", 5) + std::string(7, '\0') +
                                                           std::string("\x01", 1)}}),
       kUIMessageMarker, "failed to decompress the asset catalogue"},
      {"sync record of no kind", std::string("\x00\x00\x00\x00\x0c\x00", 6), kSyncMessageMarker, "wrong message type"},
      {"unknown marker", "x", 0xC7C7C7AAu, "wrong chunk!"},
    };
    for (const Hostile& h : table) {
      SCOPED_TRACE(h.name);
      ASSERT_TRUE(send(h.body, h.marker));
      EXPECT_TRUE(frames([&] { return CountLines(log, h.line) >= 1; }));
    }
    // The client is still served and applies what follows.
    ASSERT_TRUE(send(chunk(UIBufferChunk::NetworkThrottlingNow, {}) + chunk(UIBufferChunk::ClientPermission, {uint16_t{2}})));
    EXPECT_TRUE(frames([&] { return client.GetClientPermission() == 2; }));
    EXPECT_EQ(GetSceneStreamSlot()->GetState(), State::Connected);
  }
  SetShellServices(mShell.get());
}

} // namespace
} // namespace ke::studio
