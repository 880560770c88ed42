// The ways a desktop ends the studio and its clients other than a close: the X server
// killed under a connected process, its window destroyed by another X program, and a
// signal during a start-up that waits on an X server that does not answer. Each run is
// on an X server of its own; each ends as a close does (exit code 0, the closing line,
// the user config written, no sanitizer report) or, for the start-up, with the reason.
#include "StudioWindowFixture.h"

namespace ke::studio::test {
namespace {

constexpr const char* kJoined = "Client: fully started, connected and running";

// The window tests' Null device: the X calls are the window library's alone.
const std::vector<std::string> kNullDevice = {"-render-device", "Null", "-render-device-vsyncmode", "Disabled"};

bool StartJoinedClient(StudioProcess& client, uint16_t port, const std::string& display)
{
  client.executable = KE_STUDIO_CLIENT_EXE;
  std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "200", "-server-ip", "127.0.0.1",
                                   "-server-port", std::to_string(port), "-client-vram-mb", "256"};
  if (display.empty()) {
    client.env = {"DISPLAY"};
    args.push_back("-windowless");
  } else {
    client.env = {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"};
    args.insert(args.end(), {"-window-size", "640x360"});
    args.insert(args.end(), kNullDevice.begin(), kNullDevice.end());
  }
  return client.Start(args) && client.WaitForOutput(kJoined, 180.0);
}

std::string VisibleWindowOf(const StudioProcess& process)
{
  std::string id;
  WaitFor(
      [&] {
        id = Xdo("search --onlyvisible --pid " + std::to_string(process.Pid()));
        if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        return !id.empty();
      },
      60.0);
  return id;
}

// A process ended as a close ends it, for the reason given.
void ExpectClosed(StudioProcess& process, const std::string& reason, const char* config)
{
  ASSERT_TRUE(process.Wait(90.0)) << process.Output();
  const std::string out = process.Output();
  EXPECT_EQ(process.ExitCode(), 0) << out;
  EXPECT_NE(out.find("Closing Kelvane Studio, reason: " + reason), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_regular_file(process.UserData() / config));
  for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "terminate called", "X connection to"})
    EXPECT_EQ(out.find(report), std::string::npos) << report << "\n" << out;
}

void KillServer(XServerSession& x)
{
  ::kill(x.server, SIGKILL);
  int status = 0;
  ::waitpid(x.server, &status, 0);
  x.server = -1;
}

TEST(DesktopEndings, AProcessWhoseXServerIsKilledWhileConnectedClosesAsOnAClose)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  // The studio on one X server, a client with its window on another, joined to it.
  XServerSession studioX, clientX;
  studioX.Start();
  SampleStudio studio("ke_xkill");
  ASSERT_FALSE(studio.Start(kNullDevice).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput(kJoined, 180.0)) << studio.process.Output();
  clientX.Start();
  ASSERT_FALSE(clientX.display.empty());
  StudioProcess client;
  ASSERT_TRUE(StartJoinedClient(client, studio.base, clientX.display)) << client.Output();
  ASSERT_FALSE(VisibleWindowOf(client).empty()) << client.Output();

  // The display client loses its X server while it streams.
  KillServer(clientX);
  ExpectClosed(client, "the X display '" + clientX.display + "' was lost", "UserCfg.keConfig");
  clientX.StopAll();

  // The studio, a windowless client joined, loses its own: its server side's receive
  // threads are stopped before the side goes, and its ports file goes with it.
  StudioProcess windowless;
  ASSERT_TRUE(StartJoinedClient(windowless, studio.base, "")) << windowless.Output();
  KillServer(studioX);
  ExpectClosed(studio.process, "the X display '" + studioX.display + "' was lost", "StudioCfg.keConfig");
  EXPECT_FALSE(std::filesystem::exists(studio.process.UserData() / "server.xml"));
  studioX.StopAll();
  windowless.Signal(SIGTERM);
  EXPECT_TRUE(windowless.Wait(60.0));
}

TEST(DesktopEndings, AWindowDestroyedByAnotherXProgramClosesItsProcess)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  XServerSession x;
  x.Start();
  ASSERT_FALSE(x.display.empty());
  SampleStudio studio("ke_windowclose");
  ASSERT_FALSE(studio.Start(kNullDevice).empty()) << studio.process.Output();
  ASSERT_TRUE(studio.process.WaitForOutput(kJoined, 180.0)) << studio.process.Output();
  StudioProcess client;
  ASSERT_TRUE(StartJoinedClient(client, studio.base, x.display)) << client.Output();
  const std::string clientWindow = VisibleWindowOf(client);
  ASSERT_FALSE(clientWindow.empty()) << client.Output();
  studio.window = VisibleWindowOf(studio.process);
  ASSERT_FALSE(studio.window.empty());

  struct Case {
    const char* name;
    StudioProcess& process;
    std::string window;
    const char* config;
  };
  const Case cases[] = {
    {"the client's window", client, clientWindow, "UserCfg.keConfig"},
    {"the studio's window", studio.process, studio.window, "StudioCfg.keConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xdo("windowclose " + c.window);
    ExpectClosed(c.process, "the window was destroyed by another X program", c.config);
  }
  x.StopAll();
}

TEST(DesktopEndings, ASignalEndsAStartUpThatWaitsOnAnXServerThatDoesNotAnswer)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  XServerSession x;
  x.Start();
  const std::string display = x.display;
  ASSERT_FALSE(display.empty());
  ::kill(x.server, SIGSTOP);
  StudioProcess studio;
  studio.env = {"DISPLAY=" + display};
  std::vector<std::string> args = {"-force-stdout-logsink"};
  args.insert(args.end(), kNullDevice.begin(), kNullDevice.end());
  ASSERT_TRUE(studio.Start(args));
  ASSERT_TRUE(studio.WaitForOutput("Loading user config", 60.0)) << studio.Output();
  studio.Signal(SIGTERM);
  const bool ended = studio.Wait(60.0);
  ::kill(x.server, SIGCONT);
  x.StopAll();
  ASSERT_TRUE(ended) << studio.Output();
  EXPECT_EQ(studio.ExitCode(), 3) << studio.Output();
  EXPECT_NE(studio.Output().find("Ending the process after SIGTERM: the start-up waits on the display '" + display +
                                 "', which does not answer"),
            std::string::npos)
    << studio.Output();
}

} // namespace
} // namespace ke::studio::test
