// The assistant bridge as an agent meets it: the studio on a copy of the sample plexa with
// "-mcp-with-ke-server", the MCP SDK's own client spawning the stand-in relay (standard
// input to the bridge port) or the shipped bridge script, the bridge script's launch
// through a recording python3, and the script alone against a listener of the test's.
// The bridge port is fixed, so this runs alone (test.sh's serial list).
#include "McpPeers.h"
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

class McpBridge : public PersistPlexaProcess {
protected:
  // The plexa file `rel` saved broken (breakIt of its text) before the studio starts: the
  // log and the status name problem (of the good text) until the good text is saved again.
  void ExpectProblemSaidUntilFixed(const std::string& rel,
                                   const std::function<std::string(const std::string&)>& breakIt,
                                   const std::function<std::string(const std::string&)>& problemOf)
  {
    if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const std::filesystem::path work = mDir / "mcp";
    const std::string path = PrepareMcpClient(work);
    const std::filesystem::path script = mDir / "persist/Plexa" / rel;
    std::stringstream text;
    text << std::ifstream(script).rdbuf();
    const std::string good = text.str();
    const std::string broken = breakIt(good);
    ASSERT_NE(broken, good);
    std::ofstream(script, std::ios::trunc) << broken;

    StudioProcess studio;
    studio.env.push_back(path);
    ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "150"})));
    const std::string problem = problemOf(good);
    ASSERT_TRUE(studio.WaitForOutput("Client: a script failed to load, shown until it loads: " + problem, 90.0))
      << studio.Output();
    ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();
    EXPECT_EQ(McpStep(RunMcpClient(work, "status"), "status"),
              "\"Server, Fully started with a script error: " + problem + "\"");

    // The fixed file saved: the server hands it to its client, which reloads its scripts.
    std::ofstream(script, std::ios::trunc) << good;
    ASSERT_TRUE(studio.WaitForOutput("Client: the scripts load again", 60.0)) << studio.Output();
    EXPECT_EQ(McpStep(RunMcpClient(work, "status"), "status"), R"("Server, Fully started, connected and running")");

    studio.Signal(SIGINT);
    ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
    EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
  }
};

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

// A syntax error saved into the client script: the studio runs on without it, and the
// status an agent reads names the script, its line and Lua's message until the fixed file
// is saved and loads.
TEST_F(McpBridge, TheStatusNamesAScriptErrorUntilTheFixedScriptLoads)
{
  ExpectProblemSaidUntilFixed(
    "Scripts/Client/ClientMain.lua", [](const std::string& good) { return "local broken = = 1\n" + good; },
    [](const std::string&) { return std::string("Scripts/Client/ClientMain.lua:1: unexpected symbol near '='"); });
}

// A window whose Start raises draws empty: the studio says it as a script that fails to
// load is, in the log and the status an agent reads, until the fixed file is saved.
TEST_F(McpBridge, TheStatusNamesAWindowsStartErrorUntilTheFixedScriptLoads)
{
  const std::string start = "function self:Start()\n";
  ExpectProblemSaidUntilFixed(
    "Scripts/Client/UI/Widgets.lua",
    [&](const std::string& good) {
      std::string broken = good;
      if (const size_t at = broken.find(start); at != std::string::npos)
        broken.insert(at + start.size(), "  error('the widgets are not ready')\n");
      return broken;
    },
    [&](const std::string& good) {
      const auto at = static_cast<std::ptrdiff_t>(good.find(start));
      return "Scripts/Client/UI/Widgets.lua:" + std::to_string(std::count(good.begin(), good.begin() + at, '\n') + 2) +
             ": the widgets are not ready";
    });
}

// The studio's own client scripts that loop in every frame are stopped: the status an agent
// reads says the stop in the words of the notice over the view ("your scripts"), not that
// the world runs.
TEST_F(McpBridge, TheStatusSaysTheScriptsAreStopped)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path work = mDir / "mcp";
  const std::string path = PrepareMcpClient(work);
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  local frames, previous = 0, Callbacks.update\n"
                              "  Callbacks.update = function(dt)\n"
                              "    if previous then previous(dt) end\n"
                              "    frames = frames + 1\n"
                              "    if frames >= 30 then while true do end end\n"
                              "  end\n"
                              "end\n"));
  StudioProcess studio;
  studio.env.push_back(path);
  ASSERT_TRUE(studio.Start(
    Args({"-mcp-with-ke-server", "-auto-exit-after", "200", "-client-script-max-instructions", "10000000"})));
  const std::string stopped = "Your scripts are stopped: they used up their time in 3 frames in a row";
  ASSERT_TRUE(studio.WaitForOutput(stopped, 150.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();
  EXPECT_EQ(McpStep(RunMcpClient(work, "status"), "status"), "\"Server, " + stopped + "\"");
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

// The studio's own client hosts the bridge without DevDebug: the server refuses its relayed
// calls and answers each at once with the permission it needs and how a user gives it.
TEST_F(McpBridge, AClientsRelayedCallsTheServerRefusesAreAnsweredWithTheReason)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path work = mDir / "mcp";
  const std::string path = PrepareMcpClient(work);

  StudioProcess studio;
  studio.env.push_back(path);
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-client", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();

  const std::string reason = "it needs the DevDebug permission, which a server gives its clients when started "
                             "with -force-ui-layout DevDebug";
  const std::string out = RunMcpClient(work, "client");
  EXPECT_EQ(McpStep(out, "failure"), "<missing>") << out;
  EXPECT_EQ(McpStep(out, "server"), R"("{\"result\":[],\"print\":[],\"error\":[\"Error: the server refused )"
                                      R"(RunLuaOverNetwork: )" + reason + R"(\"]}")")
    << out;
  const std::string errors = McpStep(RunMcpClient(work, "errors"), "errors");
  EXPECT_NE(errors.find(R"("server_errors":["Error: the server refused GetLuaErrorsOverNetwork: )" + reason + "\"]"),
            std::string::npos)
    << errors;
  EXPECT_TRUE(studio.WaitForOutput("asked for RunLuaOverNetwork without DevDebug (refused)", 5.0)) << studio.Output();

  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

// Errors the log names as a client script's reach an agent's get_lua_errors: one a window's
// Start raises, and the cut of the budget that stops a Start which never returns (which no
// message handler of the scripts sees).
TEST_F(McpBridge, AWindowsStartErrorReachesGetLuaErrors)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path work = mDir / "mcp";
  const std::string path = PrepareMcpClient(work);
  std::ofstream(mDir / "persist/Plexa/Scripts/Client/UI/ProbeWindow.lua")
    << "local self = {}\n"
       "function self:Start() error('probe window start failed') end\n"
       "return self\n";
  std::ofstream(mDir / "persist/Plexa/Scripts/Client/UI/SpinWindow.lua")
    << "local self = {}\n"
       "function self:Start() Log('spin window starts') while true do end end\n"
       "return self\n";
  ASSERT_TRUE(AddToClientMain("if KE ~= nil and KE:OnClient() then\n"
                              "  for _, a in ipairs(KE:GetAssets()) do\n"
                              "    if a.name == \"ProbeWindow\" or a.name == \"SpinWindow\" then UI:AddWindow(a) end\n"
                              "  end\n"
                              "end\n"));

  StudioProcess studio;
  studio.env.push_back(path);
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("probe window start failed", 90.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("instruction limit reached", 30.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();
  const std::string errors = McpStep(RunMcpClient(work, "errors"), "errors");
  EXPECT_NE(errors.find("probe window start failed"), std::string::npos) << errors << "\n" << studio.Output();
  EXPECT_NE(errors.find("instruction limit reached: the frame's scripts ran more than"), std::string::npos) << errors;
  EXPECT_NE(errors.find("in 'Scripts/Client/UI/SpinWindow.lua'"), std::string::npos) << errors;

  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

TEST_F(McpBridge, TheShippedBridgeScriptServesTheSdkClientOverStdio)
{
  if (const std::string missing = McpPeersMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::filesystem::path work = mDir / "mcp";
  const std::string path = PrepareMcpClient(work);

  StudioProcess studio;
  studio.env.push_back(path);
  ASSERT_TRUE(studio.Start(Args({"-mcp-with-ke-server", "-auto-exit-after", "120"})));
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 90.0)) << studio.Output();
  ASSERT_TRUE(studio.WaitForOutput("McpSocketServer: listening on 127.0.0.1:56789", 5.0)) << studio.Output();

  // The client starts "python3 Data/CLI/mcp_bridge.py" as its stdio server.
  const std::string out = RunMcpClient(work, {}, "KE_MCP_BRIDGE='" + BridgeScript().string() + "'");
  const auto step = [&](const std::string& name) { return McpStep(out, name); };
  EXPECT_EQ(step("failure"), "<missing>") << out;
  EXPECT_EQ(step("tools"), R"(["get_app_status","run_lua_on_server","run_lua_on_client","capture_screenshot","get_lua_errors"])")
    << out;
  EXPECT_EQ(step("sum"), R"("{\"result\":[\"2\"],\"print\":[],\"error\":[]}")") << out;
  EXPECT_EQ(step("unknown"), "-32601") << out;

  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

// The bridge script alone, against a listener of the test's own on a free port.
class McpBridgeScript : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const int fd = BindLoopback(0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    mPort = ntohs(a.sin_port);
    ::close(fd);
    char pattern[] = "/tmp/ke_mcp_bridge_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    mDir = pattern;
  }
  void TearDown() override
  {
    std::error_code ec;
    if (!mDir.empty()) std::filesystem::remove_all(mDir, ec);
  }
  std::string Bridge(const std::string& options) const
  {
    return "python3 '" + BridgeScript().string() + "' --port " + std::to_string(mPort) + " " + options;
  }
  uint16_t mPort = 0;
  std::filesystem::path mDir;
};

TEST_F(McpBridgeScript, SaysOnStandardErrorWhenNoStudioListens)
{
  const std::string out = RunCaptured("echo '{}' | " + Bridge("--wait 0.5") + " 2>&1 >/dev/null; echo \"rc=$?\"");
  EXPECT_NE(out.find("mcp_bridge: no studio listens on 127.0.0.1:" + std::to_string(mPort)), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}

TEST_F(McpBridgeScript, WaitsForAStudioStillStartingAndRelaysLinesBothWays)
{
  // The listener comes up a second after the first line was written, as a booting studio's.
  std::string received;
  std::thread studio([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int listener = BindLoopback(mPort);
    if (listener < 0) return;
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd < 0) return;
    char buffer[256];
    while (std::count(received.begin(), received.end(), '\n') < 2) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    const std::string answer = "{\"id\":1}\n{\"id\":2}\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  });
  // The second line has no newline of its own and comes with the end of standard input:
  // the relay ends it, and the answers still come out after that end.
  const std::string out =
    RunCaptured("(printf '{\"a\":1}\\n{\"b\":2}'; sleep 2) | timeout 30 " + Bridge("--wait 10") + " 2>&1; echo \"rc=$?\"");
  studio.join();
  EXPECT_EQ(received, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(out, "{\"id\":1}\n{\"id\":2}\nrc=0\n");
}

TEST_F(McpBridgeScript, EndsWithAnErrorWhenTheStudioGoesAwayWhileTheAgentStaysOn)
{
  const int listener = BindLoopback(mPort);
  ASSERT_GE(listener, 0);
  std::thread studio([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char c = 0;
    while (fd >= 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    if (fd >= 0) ::close(fd);
  });
  // Standard input stays open until the bridge has ended.
  const std::filesystem::path out = mDir / "bridge.out";
  FILE* in = ::popen((Bridge("--wait 5") + " >'" + out.string() + "' 2>&1; echo \"rc=$?\" >>'" + out.string() + "'").c_str(), "w");
  ASSERT_NE(in, nullptr);
  std::fputs("{\"a\":1}\n", in);
  std::fflush(in);
  const auto text = [&] {
    std::stringstream t;
    t << std::ifstream(out).rdbuf();
    return t.str();
  };
  const bool ended = WaitFor([&] { return text().find("rc=") != std::string::npos; }, 20.0);
  ::pclose(in);
  studio.join();
  ::close(listener);
  ASSERT_TRUE(ended) << text();
  EXPECT_EQ(text(), "mcp_bridge: the studio closed the connection\nrc=1\n");
}

TEST_F(McpBridgeScript, ABridgeWithNothingToRelayNeverTakesTheStudiosOneConnection)
{
  // The studio's own launch runs the script with standard input on /dev/null.
  const int listener = BindLoopback(mPort);
  ASSERT_GE(listener, 0);
  const std::string out = RunCaptured(Bridge("--wait 5") + " </dev/null 2>&1; echo \"rc=$?\"");
  EXPECT_EQ(out, "rc=0\n");
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the bridge connected";
  ::close(listener);
}

// Another local user who holds the port first gets nothing: the script checks who owns
// the listener before the first byte goes out. Needs root, to listen as another user.
TEST_F(McpBridgeScript, SendsNothingToAListenerOfAnotherUser)
{
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The socket is made after the change of user, so the kernel records that user.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    const int listener = BindLoopback(mPort);
    char c = listener >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    const int fd = listener >= 0 ? ::accept(listener, nullptr, nullptr) : -1;
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    const bool any = fd >= 0 && ::poll(&p, 1, 3000) > 0 && ::recv(fd, &byte, 1, 0) == 1;
    c = any ? 'b' : '0';
    (void)!::write(got[1], &c, 1);
    std::_Exit(0);
  }
  char up = 0;
  ASSERT_EQ(::read(ready[0], &up, 1), 1);
  ASSERT_EQ(up, 'y');
  const std::string out = RunCaptured("echo '{\"a\":1}' | timeout 30 " + Bridge("--wait 5") + " 2>&1; echo \"rc=$?\"");
  char received = 0;
  EXPECT_EQ(::read(got[0], &received, 1), 1);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(received, '0') << "a byte reached the other user's listener";
  EXPECT_NE(out.find("mcp_bridge: the listener on 127.0.0.1:" + std::to_string(mPort) +
                     " belongs to another user (uid 65534"),
            std::string::npos)
    << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  for (const int fd : {ready[0], ready[1], got[0], got[1]}) ::close(fd);
}

// A line over the studio's 8 MiB limit is read in pieces and dropped with an error the
// agent can read; the next line is relayed. A studio that stops reading ends the relay
// after the send time-out instead of holding the agent for good.
TEST_F(McpBridgeScript, ALineOverTheLimitIsDroppedAndASendTheStudioNeverTakesTimesOut)
{
  // One listener for both runs: a port closed and bound again may still be held.
  const int listener = BindLoopback(mPort);
  ASSERT_GE(listener, 0);
  {
    std::string received;
    std::thread studio([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      while (fd >= 0 && received.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, size_t(n));
      }
      const std::string answer = "{\"id\":2}\n";
      if (fd >= 0) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (fd >= 0) ::close(fd);
    });
    const std::string out = RunCaptured(
      "(head -c 9437184 /dev/zero | tr '\\0' x; printf '\\n{\"b\":2}\\n'; sleep 1) | timeout 60 " + Bridge("--wait 5") +
      " 2>&1; echo \"rc=$?\"");
    studio.join();
    EXPECT_EQ(received, "{\"b\":2}\n");
    EXPECT_NE(out.find("mcp_bridge: a request line is longer than the studio's limit of 8388608 bytes; it was dropped"),
              std::string::npos)
      << out.substr(0, 2000);
    EXPECT_NE(out.find("{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,"), std::string::npos);
    EXPECT_NE(out.find("{\"id\":2}\n"), std::string::npos);
  }
  {
    int held = -1;
    std::thread studio([&] { held = ::accept(listener, nullptr, nullptr); });
    // Lines of 1 MiB until the socket's buffers are full; the studio never reads.
    const std::string out = RunCaptured(
      "(for i in $(seq 64); do head -c 1048576 /dev/zero | tr '\\0' x; echo; done; sleep 30) | timeout 60 " +
      Bridge("--wait 5 --send-timeout 1") + " 2>&1; echo \"rc=$?\"");
    studio.join();
    if (held >= 0) ::close(held);
    EXPECT_NE(out.find("mcp_bridge: the studio took nothing for 1 s; giving up"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  }
  ::close(listener);
}

} // namespace
} // namespace ke::studio::test
