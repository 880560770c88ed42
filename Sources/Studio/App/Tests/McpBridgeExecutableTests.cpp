// The assistant bridge as an agent meets it: the studio on a copy of the sample plexa with
// "-mcp-with-ke-server", the MCP SDK's own client spawning the stand-in relay (standard
// input to the bridge port), and the bridge script's launch through a recording python3.
// The bridge port is fixed, so this runs alone (test.sh's serial list).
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

namespace fs = std::filesystem;

// Where scripts/install-deps.sh puts the pinned MCP clients.
fs::path PeersFolder()
{
  if (const char* given = std::getenv("KE_MCP_PEERS")) return given;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/root") / ".cache/kelvane/mcp-peers";
}

std::string RunCapture(const std::string& command)
{
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class McpBridge : public PersistPlexaProcess {};

TEST_F(McpBridge, TheSdkClientListsCallsAndIsStoppedByTheBudget)
{
  const fs::path peers = PeersFolder() / "node_modules/@modelcontextprotocol/sdk";
  if (!fs::exists(peers)) GTEST_SKIP() << "the MCP clients are not installed (scripts/install-deps.sh): " << peers;
  if (RunCapture("command -v node").empty()) GTEST_SKIP() << "node is not installed";

  // The scripts run beside the installed modules, which their imports are resolved against.
  const fs::path work = mDir / "mcp";
  fs::create_directories(work / "bin");
  const fs::path source = fs::path(KE_SOURCE_ROOT) / "Sources/Network/MCP/Tests/mcp";
  for (const char* file : {"relay.mjs", "client.mjs"}) fs::copy_file(source / file, work / file);
  fs::create_directory_symlink(PeersFolder() / "node_modules", work / "node_modules");
  const fs::path python = work / "bin/python3";
  std::ofstream(python) << "#!/bin/sh\necho \"$@\" >> '" << (work / "launched").string() << "'\n";
  fs::permissions(python, fs::perms::owner_all);

  StudioProcess studio;
  studio.env.push_back("PATH=" + (work / "bin").string() + ":" + std::string(std::getenv("PATH")));
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
  EXPECT_NE(studio.Output().find("Run MCP with KE server"), std::string::npos);
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();

  const std::string out = RunCapture("cd '" + work.string() + "' && timeout 90 node client.mjs 2>&1");
  const auto step = [&](const std::string& name) {
    std::smatch m;
    const std::regex line("\\{\"step\":\"" + name + "\",\"value\":(.*)\\}");
    return std::regex_search(out, m, line) ? m[1].str() : std::string("<missing>");
  };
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

} // namespace
} // namespace ke::studio::test
