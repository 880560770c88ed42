// The assistant bridge hosted by a joined client (a real client process with a window on
// the private X server, against the server flavour that forces DevDebug): the server runs
// its Lua for the client's bridge, and refuses it (answering with the reason) once the
// developer chord has dropped the client to View. The bridge port is fixed, so this
// runs alone (test.sh's serial list).
#include "McpPeers.h"
#include "StudioWindowFixture.h"

namespace ke::studio::test {
namespace {

class McpClientBridge : public StudioWindow {};

TEST_F(McpClientBridge, TheServerRunsAClientsBridgeCallsOnlyWhileItIsDevDebug)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  SampleStudio studio("ke_mcp_client");
  StudioProcess& server = studio.process;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start({"-force-stdout-logsink", "-auto-exit-after", "200", "-use-persist-folder",
                            (studio.dir / "persist").string(), "-server-port", std::to_string(studio.base),
                            "-force-ui-layout", "DevDebug", "-no-connection-ticket"}));
  ASSERT_TRUE(server.WaitForOutput("Server::CheckLoadScene - Done", 90.0)) << server.Output();

  const std::filesystem::path work = studio.dir / "mcp";
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  client.env = {"ASAN_OPTIONS=detect_leaks=0", PrepareMcpClient(work)};
  ASSERT_TRUE(client.Start({"-force-stdout-logsink", "-auto-exit-after", "200", "-server-ip", "127.0.0.1",
                            "-server-port", std::to_string(studio.base), "-window-size", "640x360",
                            "-client-vram-mb", "256", "-mcp-with-ke-client"}));
  ASSERT_TRUE(client.WaitForOutput("Client: fully started, connected and running", 180.0)) << client.Output();
  ASSERT_TRUE(client.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 10.0)) << client.Output();

  // The server forces DevDebug on its clients: the client's bridge runs Lua there.
  std::string out = RunMcpClient(work, "client");
  EXPECT_EQ(McpStep(out, "failure"), "<missing>") << out;
  EXPECT_EQ(McpStep(out, "status"), R"("Client, Fully started, connected and running")") << out;
  EXPECT_EQ(McpStep(out, "permission"), R"("{\"result\":[\"2\"],\"print\":[],\"error\":[]}")") << out;
  EXPECT_EQ(McpStep(out, "server"), R"("{\"result\":[\"2\"],\"print\":[],\"error\":[]}")") << out;
  EXPECT_EQ(McpStep(out, "errors"), R"(["client_errors","server_errors"])") << out;

  // The developer chord drops the client to View; the server then refuses the run and
  // answers at once with the reason.
  const std::string window = VisibleWindowOf(client);
  ASSERT_FALSE(window.empty()) << client.Output();
  Xdo("windowactivate --sync " + window);
  Xdo("windowfocus --sync " + window);
  Xdo("keydown ctrl shift a");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // All four held at once within one frame: the last key stays down for a while.
  Xdo("keydown d");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Xdo("keyup d a shift ctrl");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  out = RunMcpClient(work, "client");
  EXPECT_EQ(McpStep(out, "permission"), R"("{\"result\":[\"0\"],\"print\":[],\"error\":[]}")") << out;
  EXPECT_NE(McpStep(out, "server").find("Error: the server refused RunLuaOverNetwork: it needs the DevDebug permission"),
            std::string::npos)
    << out;
  EXPECT_NE(server.Output().find("asked for RunLuaOverNetwork without DevDebug (refused)"), std::string::npos)
    << server.Output();

  client.Signal(SIGTERM);
  EXPECT_TRUE(client.Wait(60.0)) << client.Output();
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.Wait(60.0)) << server.Output();
}

} // namespace
} // namespace ke::studio::test
