// The ways a desktop ends the studio and its clients other than a close: the X server
// killed under a connected process or while it makes its window or GL context, its window
// destroyed by another X program, a display that cannot be opened or has no GL, a signal during a start-up
// that waits on an X server that does not answer, a sent SIGSEGV or SIGBUS, and a real fault after the
// display is lost or as it goes, on any thread. Each run is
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

// The crash reports a process left (its message events among them).
std::vector<std::string> CrashReports(const StudioProcess& process)
{
  std::vector<std::string> reports;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(process.UserData() / ".sentry-native" / "reports", ec)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    reports.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return reports;
}

// A process ended as a close ends it, for the reason given, with no crash report.
void ExpectClosed(StudioProcess& process, const std::string& reason, const char* config)
{
  ASSERT_TRUE(process.Wait(90.0)) << process.Output();
  const std::string out = process.Output();
  EXPECT_EQ(process.ExitCode(), 0) << out;
  EXPECT_NE(out.find("Closing Kelvane Studio, reason: " + reason), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_regular_file(process.UserData() / config));
  for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "terminate called", "X connection to"})
    EXPECT_EQ(out.find(report), std::string::npos) << report << "\n" << out;
  for (const std::string& report : CrashReports(process)) ADD_FAILURE() << "a crash report: " << report;
}

// The sanitiser's own fault handler stays out: the process's handlers are as in a
// release build.
constexpr const char* kReleaseFaults = "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0";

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

// The X server killed while the start-up makes the window (the window library has just
// opened the display; the GL driver picks the window's visual) or the window's GL context
// (the kill lands just before it, among the device's first calls, or between them), or at
// the first frame, where the CPU GL driver's threads fault on the dead connection: the
// driver would go on with the dead connection into null replies. Each ends as a close
// does, twice over, with no crash report and without waiting for a parked driver thread.
TEST(DesktopEndings, AProcessWhoseXServerIsKilledWhileItMakesItsWindowOrGLContextClosesAsOnAClose)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  struct Case {
    const char* name;
    const char* executable;
    const char* config;
  };
  const Case cases[] = {
    {"the display client", KE_STUDIO_CLIENT_EXE, "UserCfg.keConfig"},
    {"the studio", KE_STUDIO_EXE, "StudioCfg.keConfig"},
  };
  // The window is made right after the first line; the device's options are the video
  // start-up's last lines before the context.
  const char* const moments[] = {"SDL initialized ok", "Graphics Options - preferred device", "Studio::Init done."};
  constexpr int kMoments = sizeof moments / sizeof moments[0];
  for (const Case& c : cases) {
    for (int run = 0; run < 2 * kMoments; ++run) {
      const char* moment = moments[run % kMoments];
      SCOPED_TRACE(std::string(c.name) + " at '" + moment + "' run " + std::to_string(run / kMoments));
      XServerSession x;
      x.Start();
      const std::string display = x.display;
      ASSERT_FALSE(display.empty());
      SampleStudio sample("ke_startloss");
      StudioProcess process;
      process.executable = c.executable;
      process.env = {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"};
      std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "200", "-window-size", "640x360",
                                       "-render-device", "GL", "-client-vram-mb", "256"};
      if (c.executable == std::string(KE_STUDIO_CLIENT_EXE))
        args.insert(args.end(), {"-server-ip", "127.0.0.1", "-server-port", "1"});
      else
        args.insert(args.end(), {"-use-persist-folder", (sample.dir / "persist").string(), "-server-port",
                                 std::to_string(sample.base)});
      ASSERT_TRUE(process.Start(args));
      ASSERT_TRUE(process.WaitForOutput(moment, 120.0)) << process.Output();
      KillServer(x);
      ExpectClosed(process, "the X display '" + display + "' was lost", c.config);
      EXPECT_FALSE(std::filesystem::exists(process.UserData() / "server.xml"));
      x.StopAll();
    }
  }
}

// DISPLAY naming a display where no X server runs: the window library would fall back to
// a driver that shows nothing and the run would go on unseen. The start ends with the
// display named and the way to run without a window; with -windowless it runs.
TEST(DesktopEndings, ADisplayThatCannotBeOpenedEndsTheStartSayingHowToRunWithoutAWindow)
{
  int number = 4711;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  const std::vector<std::string> noServer = {"-server-ip", "127.0.0.1", "-server-port", "1"};
  for (const char* executable : {KE_STUDIO_CLIENT_EXE, KE_STUDIO_EXE}) {
    SCOPED_TRACE(executable);
    SampleStudio sample("ke_nodisplay");
    StudioProcess process;
    process.executable = executable;
    process.env = {"DISPLAY=" + display, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "200", "-use-persist-folder",
                                     (sample.dir / "persist").string(), "-server-port", std::to_string(sample.base)};
    ASSERT_TRUE(process.Start(args));
    ASSERT_TRUE(process.Wait(60.0)) << process.Output();
    const std::string out = process.Output();
    EXPECT_NE(process.ExitCode(), 0) << out;
    EXPECT_NE(out.find("Cannot open the display '" + display + "'"), std::string::npos) << out;
    EXPECT_NE(out.find("pass -windowless to run without a window"), std::string::npos) << out;
    for (const char* running : {"fully started", "Wrote server ports", "ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(out.find(running), std::string::npos) << running << "\n" << out;
    EXPECT_FALSE(std::filesystem::exists(process.UserData() / "server.xml"));

    // Asked to run without a window, it does.
    StudioProcess windowless;
    windowless.executable = executable;
    windowless.env = process.env;
    args.push_back("-windowless");
    if (executable == std::string(KE_STUDIO_CLIENT_EXE)) args.insert(args.end(), noServer.begin(), noServer.end());
    ASSERT_TRUE(windowless.Start(args));
    ASSERT_TRUE(windowless.WaitForOutput("Studio::Init done.", 120.0)) << windowless.Output();
    windowless.Signal(SIGTERM);
    ASSERT_TRUE(windowless.Wait(60.0));
    EXPECT_EQ(windowless.ExitCode(), 0) << windowless.Output();
  }
}

// An X server without GLX: the GL device cannot draw in a window there. A start that
// would show a window that never draws ends, saying so on standard error (the log is not on
// the terminal here); the WebGPU device, which draws without GL, runs there.
TEST(DesktopEndings, ADisplayWithoutGLEndsTheStartUnlessItsDeviceDrawsWithoutGL)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  XServerSession x;
  x.serverOptions = {"-extension", "GLX"};
  x.Start();
  const std::string display = x.display;
  ASSERT_FALSE(display.empty());
  for (const char* executable : {KE_STUDIO_CLIENT_EXE, KE_STUDIO_EXE}) {
    SCOPED_TRACE(executable);
    SampleStudio sample("ke_noglx");
    StudioProcess process;
    process.executable = executable;
    process.env = {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<std::string> args = {"-auto-exit-after", "200", "-window-size", "640x360", "-client-vram-mb", "256",
                                     "-use-persist-folder", (sample.dir / "persist").string(), "-server-port",
                                     std::to_string(sample.base)};
    if (executable == std::string(KE_STUDIO_CLIENT_EXE)) args.insert(args.end(), {"-server-ip", "127.0.0.1"});
    std::vector<std::string> gl = args;
    gl.insert(gl.end(), {"-render-device", "GL"});
    ASSERT_TRUE(process.Start(gl));
    ASSERT_TRUE(process.Wait(120.0)) << process.Output();
    const std::string out = process.Output();
    EXPECT_NE(process.ExitCode(), 0) << out;
    EXPECT_EQ(Count(out, "Cannot draw in a window on the display '" + display +
                           "': it has no OpenGL (GLX is not supported), which the GL render device needs"),
              1u)
      << out;
    EXPECT_NE(out.find("-render-device WebGPU"), std::string::npos) << out;
    EXPECT_NE(out.find("pass -windowless to run without a window"), std::string::npos) << out;
    for (const char* running : {"ully started", "ERROR: AddressSanitizer", "runtime error:"})
      EXPECT_EQ(out.find(running), std::string::npos) << running << "\n" << out;
    EXPECT_FALSE(std::filesystem::exists(process.UserData() / "server.xml"));

    const std::string icd = LavapipeIcd();
    if (icd.empty()) continue; // the CPU Vulkan driver is absent (scripts/install-deps.sh)
    StudioProcess webGPU;
    webGPU.executable = executable;
    webGPU.env = process.env;
    webGPU.env.push_back("VK_ICD_FILENAMES=" + icd);
    args.push_back("-force-stdout-logsink");
    ASSERT_TRUE(webGPU.Start(args));
    ASSERT_TRUE(webGPU.WaitForOutput("Render device: WebGPU", 120.0)) << webGPU.Output();
    ASSERT_TRUE(webGPU.WaitForOutput("Studio::Init done.", 120.0)) << webGPU.Output();
    webGPU.Signal(SIGTERM);
    ASSERT_TRUE(webGPU.Wait(90.0)) << webGPU.Output();
    EXPECT_EQ(webGPU.ExitCode(), 0) << webGPU.Output();
    EXPECT_EQ(webGPU.Output().find("Cannot draw in a window"), std::string::npos) << webGPU.Output();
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

// A SIGSEGV or SIGBUS sent to a started process with a window is no fault of its display:
// it ends the process by that signal, as without the display's fault handler, with one
// crash report (the handler ran the process on after writing a report of a crash that
// did not happen).
TEST(DesktopEndings, ASentSegvOrBusEndsAProcessWithAWindowByThatSignalWithOneReport)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  XServerSession x;
  x.Start();
  const std::string display = x.display;
  ASSERT_FALSE(display.empty());
  struct Case {
    const char* executable;
    int sig;
    const char* name;
  };
  const Case cases[] = {
    {KE_STUDIO_EXE, SIGSEGV, "SIGSEGV"},
    {KE_STUDIO_EXE, SIGBUS, "SIGBUS"},
    {KE_STUDIO_CLIENT_EXE, SIGSEGV, "SIGSEGV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " " + c.name);
    SampleStudio sample("ke_sentfault");
    StudioProcess process;
    process.executable = c.executable;
    process.env = {"DISPLAY=" + display, kReleaseFaults};
    std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "200", "-window-size", "640x360",
                                     "-client-vram-mb", "256"};
    args.insert(args.end(), kNullDevice.begin(), kNullDevice.end());
    if (c.executable == std::string(KE_STUDIO_CLIENT_EXE))
      args.insert(args.end(), {"-server-ip", "127.0.0.1", "-server-port", "1"});
    else
      args.insert(args.end(), {"-use-persist-folder", (sample.dir / "persist").string(), "-server-port",
                               std::to_string(sample.base)});
    ASSERT_TRUE(process.Start(args));
    ASSERT_TRUE(process.WaitForOutput("Studio::Init done.", 120.0)) << process.Output();
    process.Signal(c.sig);
    ASSERT_TRUE(process.Wait(60.0)) << process.Output();
    EXPECT_EQ(process.ExitCode(), 128 + c.sig) << process.Output();
    const std::vector<std::string> reports = CrashReports(process);
    ASSERT_EQ(reports.size(), 1u) << process.Output();
    EXPECT_NE(reports[0].find(std::string("\"type\":\"") + c.name + "\""), std::string::npos) << reports[0];
  }
  x.StopAll();
}

// After the X server is gone, a real fault on another thread (a test hook makes one as the
// loss is met): of the engine's own it is a crash, a report and the signal's status (it
// was parked as if the display's code had faulted); in the X client library, as the GL
// driver's threads fault on the dead connection, the thread is parked and the run ends
// as a close does, with no report (the crash reporter wrote one for each such fault).
TEST(DesktopEndings, ARealFaultOnAnotherThreadAfterTheDisplayIsLostIsACrashUnlessInTheDisplaysCode)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  for (const char* where : {"engine", "display"}) {
    SCOPED_TRACE(where);
    const bool engine = where == std::string("engine");
    XServerSession x;
    x.Start();
    const std::string display = x.display;
    ASSERT_FALSE(display.empty());
    StudioProcess client;
    client.executable = KE_STUDIO_CLIENT_EXE;
    client.env = {"DISPLAY=" + display, kReleaseFaults};
    std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "200", "-window-size", "640x360",
                                     "-server-ip", "127.0.0.1", "-server-port", "1", "-display-loss-fault-test", where};
    args.insert(args.end(), kNullDevice.begin(), kNullDevice.end());
    ASSERT_TRUE(client.Start(args));
    ASSERT_TRUE(client.WaitForOutput("Studio::Init done.", 120.0)) << client.Output();
    KillServer(x);
    if (!engine) {
      ExpectClosed(client, "the X display '" + display + "' was lost", "UserCfg.keConfig");
      x.StopAll();
      continue;
    }
    ASSERT_TRUE(client.Wait(90.0)) << client.Output();
    const std::string out = client.Output();
    EXPECT_NE(out.find("Lost the connection to the X display '" + display + "'"), std::string::npos) << out;
    EXPECT_EQ(client.ExitCode(), 128 + SIGSEGV) << out;
    const std::vector<std::string> reports = CrashReports(client);
    ASSERT_EQ(reports.size(), 1u) << out;
    EXPECT_NE(reports[0].find("\"type\":\"SIGSEGV\""), std::string::npos) << reports[0];
    x.StopAll();
  }
}

// As the X server ends, a real fault in the X client library on a given thread (a test
// hook makes one as the connection hangs up, before the process may have met the loss):
// on the GL driver's own thread, which the frame thread then waits for inside the driver,
// or on an engine worker, which the close would join, the thread is parked and the
// process ends soon with exit code 0; on the frame thread it is a crash (its signal's
// status, one report). Either way the user's settings are written and the ports file
// removed first.
TEST(DesktopEndings, AFaultOnAnyThreadAsTheXServerEndsEndsTheRunSoonWithTheUsersFilesWritten)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  struct Case {
    const char* where;
    bool studio;        // the studio (a server with its ports file), else a client
    const char* thread; // the parked thread's name; nullptr: a crash
  };
  const Case cases[] = {
    {"gl-driver", false, "llvmpipe-0"},
    {"gl-driver", true, "llvmpipe-0"},
    {"worker", true, "FramePool_0"},
    {"frame", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + (c.studio ? " studio" : " client"));
    XServerSession x;
    x.Start();
    const std::string display = x.display;
    ASSERT_FALSE(display.empty());
    SampleStudio sample("ke_xfault");
    StudioProcess& process = sample.process;
    process.env = {kReleaseFaults};
    const std::vector<std::string> test = {"-render-device", "GL", "-display-loss-fault-test", c.where};
    if (c.studio) {
      ASSERT_FALSE(sample.Start(test).empty()) << process.Output();
      ASSERT_TRUE(process.WaitForOutput(kJoined, 180.0)) << process.Output();
    } else {
      process.executable = KE_STUDIO_CLIENT_EXE;
      process.env.push_back("DISPLAY=" + display);
      std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "200", "-window-size", "640x360",
                                       "-server-ip", "127.0.0.1", "-server-port", "1"};
      args.insert(args.end(), test.begin(), test.end());
      ASSERT_TRUE(process.Start(args));
      ASSERT_TRUE(process.WaitForOutput("Studio::Init done.", 120.0)) << process.Output();
      ASSERT_FALSE(VisibleWindowOf(process).empty()) << process.Output();
    }
    // What the end writes, it writes anew.
    const std::filesystem::path config = process.UserData() / (c.studio ? "StudioCfg.keConfig" : "UserCfg.keConfig");
    const std::filesystem::path ports = process.UserData() / "server.xml";
    ASSERT_TRUE(!c.studio || std::filesystem::exists(ports));
    std::filesystem::remove(config);
    const auto killed = std::chrono::steady_clock::now();
    KillServer(x);
    if (!process.Wait(90.0)) {
      ADD_FAILURE() << "still running 90 s after its X server was killed\n" << process.Output();
      x.StopAll();
      continue;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    const std::string out = process.Output();
    // Before any bound: the loss's 30 s bound ended such a run with exit code 3.
    EXPECT_LT(seconds, 25.0) << out;
    EXPECT_TRUE(std::filesystem::is_regular_file(config)) << out;
    EXPECT_FALSE(std::filesystem::exists(ports)) << out;
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
    const std::vector<std::string> reports = CrashReports(process);
    if (c.thread) {
      EXPECT_EQ(process.ExitCode(), 0) << out;
      EXPECT_NE(out.find(std::string("A thread ('") + c.thread + "'"), std::string::npos) << out;
      for (const std::string& report : reports) ADD_FAILURE() << "a crash report: " << report;
    } else {
      EXPECT_EQ(process.ExitCode(), 128 + SIGSEGV) << out;
      ASSERT_EQ(reports.size(), 1u) << out;
      EXPECT_NE(reports[0].find("\"type\":\"SIGSEGV\""), std::string::npos) << reports[0];
    }
    std::printf("[ measure ] %s %s: exit %d after %.1f s\n", c.where, c.studio ? "studio" : "client",
                process.ExitCode(), seconds);
    x.StopAll();
  }
}

// The parked end (a GL driver's thread faulted in the X client library as the X server
// ended) whose own writer faults (a test hook faults inside it): the crash wins, with its
// report and its signal's status, and the log says the user's files were not written.
// The parked end ended such a run with exit code 0 and "the user's files written".
TEST(DesktopEndings, AFaultInsideTheParkedEndsWriterEndsAsACrashNotAsAClose)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  XServerSession x;
  x.Start();
  ASSERT_FALSE(x.display.empty());
  SampleStudio sample("ke_xwriterfault");
  StudioProcess& process = sample.process;
  process.env = {kReleaseFaults};
  ASSERT_FALSE(sample.Start({"-render-device", "GL", "-display-loss-fault-test", "gl-driver", "-end-writer-fault-test"})
                 .empty())
    << process.Output();
  ASSERT_TRUE(process.WaitForOutput(kJoined, 180.0)) << process.Output();
  KillServer(x);
  ASSERT_TRUE(process.Wait(90.0)) << process.Output();
  const std::string out = process.Output();
  EXPECT_EQ(process.ExitCode(), 128 + SIGSEGV) << out;
  EXPECT_NE(out.find("A thread ('llvmpipe-0'"), std::string::npos) << out;
  EXPECT_NE(out.find("The user config and the ports file were not written within 5 s"), std::string::npos) << out;
  EXPECT_EQ(out.find("(exit code 0)"), std::string::npos) << out;
  const std::vector<std::string> reports = CrashReports(process);
  ASSERT_EQ(reports.size(), 1u) << out;
  EXPECT_NE(reports[0].find("\"type\":\"SIGSEGV\""), std::string::npos) << reports[0];
  x.StopAll();
}

// A close held past the loss's bound (a test hook holds it for good) ends the process with
// exit code 3, and with the user's settings written and the ports file removed first.
TEST(DesktopEndings, ACloseHeldPastTheBoundAfterTheXServerEndedStillWritesTheUsersFiles)
{
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
  XServerSession x;
  x.Start();
  ASSERT_FALSE(x.display.empty());
  SampleStudio sample("ke_xhold");
  StudioProcess& process = sample.process;
  std::vector<std::string> args = kNullDevice;
  args.push_back("-exit-hang-test");
  ASSERT_FALSE(sample.Start(args).empty()) << process.Output();
  ASSERT_TRUE(process.WaitForOutput(kJoined, 180.0)) << process.Output();
  const std::filesystem::path config = process.UserData() / "StudioCfg.keConfig";
  ASSERT_TRUE(std::filesystem::exists(process.UserData() / "server.xml"));
  std::filesystem::remove(config);
  KillServer(x);
  ASSERT_TRUE(process.Wait(120.0)) << process.Output();
  const std::string out = process.Output();
  EXPECT_EQ(process.ExitCode(), 3) << out;
  EXPECT_NE(out.find("did not end within 30 s"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_regular_file(config)) << out;
  EXPECT_FALSE(std::filesystem::exists(process.UserData() / "server.xml")) << out;
  x.StopAll();
}

} // namespace
} // namespace ke::studio::test
