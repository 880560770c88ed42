// Two remote client processes on a server process over loopback for a minute: every camera
// and command state a client sends on the voxel stream is used by the server, and the
// server's message loader never refuses one.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

// What a process's voxel stream says it carried when it is released.
struct StreamCounts {
  bool found = false;
  uint64_t camerasSent = 0, camerasReceived = 0, commandsSent = 0, commandsUsed = 0;
};

StreamCounts CountsOf(const std::string& output)
{
  static const std::regex line(
    R"(_KmStreaming::Release: camera infos sent (\d+), received (\d+); client commands sent (\d+), used (\d+))");
  StreamCounts c;
  std::smatch m;
  if (!std::regex_search(output, m, line)) return c;
  c.found = true;
  c.camerasSent = std::stoull(m[1]);
  c.camerasReceived = std::stoull(m[2]);
  c.commandsSent = std::stoull(m[3]);
  c.commandsUsed = std::stoull(m[4]);
  return c;
}

class VoxelStreamClients : public PersistPlexaProcess {};

TEST_F(VoxelStreamClients, TwoRemoteClientsLoseNoCameraOrCommandInAMinute)
{
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "240"})));
  ASSERT_TRUE(server.WaitForOutput("Server::CheckLoadScene - Done", 90.0)) << server.Output();

  StudioProcess clients[2];
  for (StudioProcess& client : clients) {
    client.executable = KE_STUDIO_CLIENT_EXE;
    ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                              std::to_string(mBase), "-auto-exit-after", "240"}));
  }
  for (StudioProcess& client : clients)
    ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 150.0)) << client.Output();
  ASSERT_TRUE(WaitFor([&] { return Count(server.Output(), "has been assigned cam/ctx idx=") >= 2; }, 30.0))
    << server.Output();

  std::this_thread::sleep_for(std::chrono::seconds(60));

  // Each client ends cleanly and says what it sent; the server then uses what is still on
  // its way before it is asked to end.
  uint64_t cameras = 0, commands = 0;
  for (StudioProcess& client : clients) {
    client.Signal(SIGTERM);
    ASSERT_TRUE(client.Wait(60.0)) << client.Output();
    const StreamCounts sent = CountsOf(client.Output());
    ASSERT_TRUE(sent.found) << client.Output();
    // Cameras go out several times a second while the stream flows, commands ten times.
    EXPECT_GT(sent.camerasSent, 60u);
    EXPECT_GT(sent.commandsSent, 300u);
    cameras += sent.camerasSent;
    commands += sent.commandsSent;
  }
  ASSERT_TRUE(WaitFor([&] { return Count(server.Output(), "seems to have disconnected after") >= 2; }, 60.0))
    << server.Output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(60.0)) << server.Output();
  const std::string out = server.Output();
  const StreamCounts used = CountsOf(out);
  ASSERT_TRUE(used.found) << out;
  EXPECT_EQ(used.camerasReceived, cameras);
  EXPECT_EQ(used.commandsUsed, commands);
  EXPECT_EQ(Count(out, "(loader full)"), 0u);
  EXPECT_EQ(Count(out, "Not enough space available to load message"), 0u);
}

} // namespace
} // namespace ke::studio::test
