// The assistant bridge as an agent meets it: the studio on a copy of the sample plexa with
// "-mcp-with-ke-server", the MCP SDK's own client spawning the stand-in relay (standard
// input to the bridge port), and the bridge script's launch through a recording python3.
// The bridge port is fixed, so this runs alone (test.sh's serial list).
#include "McpPeers.h"
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace ke::studio::test {
namespace {

class McpBridge : public PersistPlexaProcess {};

TEST_F(McpBridge, TheSdkClientListsCallsAndIsStoppedByTheBudget)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path work = mDir / "mcp";
  const std::string path = PrepareMcpClient(work);

  StudioProcess studio;
  studio.env.push_back(path);
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("Run MCP with KE server"), std::string::npos);
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();

  const std::string out = RunMcpClient(work);
  const auto step = [&](const std::string& name) { return McpStep(out, name); };
  EXPECT_EQ(step("failure"), "<missing>") << out;
  EXPECT_EQ(step("server"), R"({"name":"kelvane","version":"77.0.1641"})") << out;
  EXPECT_EQ(step("ping"), "\"ok\"") << out;
  EXPECT_EQ(step("tools"), R"(["get_app_status","run_lua_on_server","run_lua_on_client","capture_screenshot","get_lua_errors"])")
    << out;
  EXPECT_EQ(step("sum"), R"("{\"result\":[\"2\"],\"print\":[],\"error\":[]}")") << out;
  EXPECT_NE(step("loop").find("instruction limit reached"), std::string::npos) << out;
  EXPECT_EQ(step("status"), R"("Server, Fully started, connected and running")") << out;
  EXPECT_EQ(step("unknown"), "-32601") << out;

  // The bridge script was launched once, with its path in the app data folder.
  std::stringstream launched;
  launched << std::ifstream(work / "launched").rdbuf();
  EXPECT_NE(launched.str().find("/CLI/mcp_bridge.py"), std::string::npos) << launched.str();
  EXPECT_EQ(Count(launched.str(), "\n"), 1u) << launched.str();

  // Frames went on while the endless code ran: the studio still answers and closes cleanly.
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

TEST_F(McpBridge, CallsRelayedToTheStudiosOwnClientComeBackThroughTheUIStream)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path work = mDir / "mcp";
  const std::string path = PrepareMcpClient(work);

  StudioProcess studio;
  studio.env.push_back(path);
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();

  const std::string out = RunMcpClient(work, "relay");
  const auto step = [&](const std::string& name) { return McpStep(out, name); };
  EXPECT_EQ(step("failure"), "<missing>") << out;
  EXPECT_TRUE(std::regex_match(step("clients"), std::regex(R"(\["[0-9]+"\])"))) << out;
  EXPECT_EQ(step("run"), R"("{\"result\":[\"2\"],\"print\":[],\"error\":[]}")") << out;
  EXPECT_EQ(step("errors"), R"(["server_errors","client_errors"])") << out;
  // No window here: the client's capture fails on its device, and says so through chunk 16
  // (the window tests take the picture).
  EXPECT_TRUE(std::regex_match(step("shot"), std::regex(R"(\{"type":"text","head":"Error: screenshot capture failed on client [0-9]+"\})")))
    << out;
  EXPECT_EQ(step("missing"), R"("Error: client 999999 not found")") << out;

  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

} // namespace
} // namespace ke::studio::test
