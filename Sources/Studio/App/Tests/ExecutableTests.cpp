// The real studio executable, run windowless with its own data folder and a bounded
// run time: start-up, the frame loop and its throttling, the start-up profile, the exit
// reasons and codes, the user config file, the ports file and the watchdog.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

namespace ke::studio::test {
namespace {

const std::vector<std::string> kWindowless = {"-windowless", "-force-stdout-logsink"};

std::vector<std::string> With(std::vector<std::string> args)
{
  std::vector<std::string> all = kWindowless;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(StudioExecutable, StartsWindowlessRunsFramesAndExitsWithItsReason)
{
  StudioProcess studio;
  ASSERT_EQ(studio.Run(With({"-auto-exit-after", "1.5", "-connection_ticket", "t0pSecret", "-framing-url",
                             "https://world.example/play?session=s3cr3t"}),
                       60.0),
            0)
    << studio.Output();
  const std::string out = studio.Output();
  // The command line is logged without its secrets or URL queries.
  EXPECT_NE(out.find("Command line:"), std::string::npos);
  EXPECT_EQ(out.find("t0pSecret"), std::string::npos);
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_NE(out.find("https://world.example/play?<redacted>"), std::string::npos);
  // One quoted pair per option; the ticket's value is written as stars.
  EXPECT_NE(out.find("\", \"***\" }"), std::string::npos);
  EXPECT_NE(out.find("\", \"1.5\" }"), std::string::npos);
  // Nor does the crash-report database keep them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(studio.UserData() / ".sentry-native")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("t0pSecret"), std::string::npos) << entry.path();
  }
  EXPECT_NE(out.find("Windowless mode: true"), std::string::npos);
  EXPECT_NE(out.find("Studio::Init done."), std::string::npos);
  const size_t closing = out.find("Closing Kelvane Studio, reason: auto-exit-after elapsed during update");
  ASSERT_NE(closing, std::string::npos);
  // The game core's shut-down runs at close: the job blocks, then the mutex table.
  const size_t blocks = out.find("KmProjIPCSharedMem::ReleaseBlocks", closing);
  EXPECT_NE(blocks, std::string::npos) << out.substr(closing);
  EXPECT_NE(out.find("Cleaning up Mutexes..", blocks), std::string::npos) << out.substr(closing);
  // The user config file is written at shut-down, and the log file exists.
  EXPECT_TRUE(std::filesystem::is_regular_file(studio.UserData() / "StudioCfg.keConfig"));
  bool logFile = false;
  for (const auto& entry : std::filesystem::directory_iterator(studio.UserData() / "Logs"))
    logFile = logFile || entry.path().filename().string().rfind("Studio ", 0) == 0;
  EXPECT_TRUE(logFile);
  // The engine library's self-tests are not part of the program's start.
  EXPECT_EQ(out.find("self-test"), std::string::npos);
  // The start-up profile of a process without a client side ends on the first frame (a
  // client's ends once it runs its plexa): the server flavour shows it.
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_EQ(server.Run(With({"-auto-exit-after", "1.5"}), 60.0), 0) << server.Output();
  {
    const std::string out = server.Output();
    // The start-up profile: one line per phase, the slowest marked once, then the total.
    EXPECT_NE(out.find("AppStartupProfiler: "), std::string::npos);
    EXPECT_NE(out.find("Start -> Studio::Studio"), std::string::npos);
    // The server side's empty world is made on the first frame, then the start-up ends.
    EXPECT_NE(out.find("Studio::Init Finished -> Create FirstScene"), std::string::npos);
    EXPECT_NE(out.find("Create Done -> Finish"), std::string::npos);
    EXPECT_EQ(Count(out, "<== slowest"), 1u);
    EXPECT_NE(out.find("AppStartupProfiler total: "), std::string::npos);
  }
}

TEST(StudioExecutable, EachFlavourWritesTheConfigAndLogFileOfItsSides)
{
  // The default flavour's "StudioCfg.keConfig" and "Studio " log: the test above. The
  // client is pointed at a loopback port where nothing listens.
  struct Case {
    const char* executable;
    std::vector<std::string> args;
    const char* config;
    const char* logPrefix;
  } cases[] = {
    {KE_STUDIO_SERVER_EXE, {}, "ServerCfg.keConfig", "Server "},
    {KE_STUDIO_CLIENT_EXE, {"-server-ip", "127.0.0.1", "-server-port", "1"}, "UserCfg.keConfig", "Client "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    StudioProcess studio;
    studio.executable = c.executable;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-auto-exit-after", "1"});
    ASSERT_EQ(studio.Run(With(args), 60.0), 0) << studio.Output();
    EXPECT_TRUE(std::filesystem::is_regular_file(studio.UserData() / c.config));
    size_t logs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(studio.UserData() / "Logs"))
      logs += entry.path().filename().string().rfind(c.logPrefix, 0) == 0;
    EXPECT_EQ(logs, 1u);
  }
}

TEST(StudioExecutable, StartUpOptions)
{
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
    std::vector<std::string> absent = {};
  };
  StudioProcess persistHolder; // only its folder: the persist folder of one case
  const std::string persist = (persistHolder.DataHome() / "persist").string();
  // "-windowless 0" is windowless all the same without a display, and the banner says so.
  const char* display = std::getenv("DISPLAY");
  const bool hasDisplay = display && *display;
  const Case cases[] = {
    {{"-windowless", "0"}, {hasDisplay ? "Windowless mode: false" : "Windowless mode: true"}},
    {{"-windowless"}, {"Windowless mode: true"}},
    {{"-log-level", "Loud"}, {"KETypeStringToEnum: Enum value not found. Enum: CoreMessageLevel, Value: Loud",
                              "Log Level: 3"}},
    {{"-log-level", "Trace"}, {"Log Level: 5"}},
    {{"-use-persist-folder", persist}, {"Persist folder: " + persist, "log file : " + persist + "/Logs/Studio "}},
    {{"-hide-system-console"}, {"Closing Kelvane Studio"}, {"Freeing all TCont element blocks"}},
    {{"-channel-rendering", "-pbr"}, {"Studio::Init: Setting PBR mode true based on CLI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    StudioProcess studio;
    std::vector<std::string> args = {"-force-stdout-logsink", "-auto-exit-after", "0.2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(studio.Run(args, 60.0), 0) << studio.Output();
    for (const std::string& text : c.expected) EXPECT_NE(studio.Output().find(text), std::string::npos) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(studio.Output().find(text), std::string::npos) << text;
  }
  EXPECT_TRUE(std::filesystem::is_directory(persist + "/Logs"));
}

TEST(StudioExecutable, ServerOptionNeedsAServerBuild)
{
  StudioProcess studio;
  const int rc = studio.Run(With({"-server", "-auto-exit-after", "0.2"}), 60.0);
  const bool refused = studio.Output().find("Specified to run Server, but this is not Server app.") != std::string::npos;
#if KE_SERVER_APP
  EXPECT_EQ(rc, 0) << studio.Output();
  EXPECT_FALSE(refused);
#else
  EXPECT_EQ(rc, 1) << studio.Output();
  EXPECT_TRUE(refused);
#endif
}

TEST(StudioExecutable, WithoutADisplayRunsWindowlessAndSaysSo)
{
  StudioProcess studio;
  studio.env = {"DISPLAY", "WAYLAND_DISPLAY"};
  ASSERT_EQ(studio.Run({"-force-stdout-logsink", "-auto-exit-after", "0.5"}, 60.0), 0) << studio.Output();
  const std::string out = studio.Output();
  EXPECT_EQ(Count(out, "running windowless"), 1u) << out;
  EXPECT_NE(out.find("no display"), std::string::npos);
  // Said before the banner, whose line is then true.
  ASSERT_NE(out.find("Windowless mode: true"), std::string::npos) << out;
  EXPECT_LT(out.find("running windowless"), out.find("Windowless mode: true")) << out;
  EXPECT_EQ(out.find("Windowless mode: false"), std::string::npos);

  // Without the log on the terminal the user still reads it there, on standard error.
  StudioProcess quiet;
  quiet.env = studio.env;
  ASSERT_EQ(quiet.Run({"-auto-exit-after", "0.5"}, 60.0), 0) << quiet.Output();
  EXPECT_EQ(Count(quiet.Output(), "No display (DISPLAY and WAYLAND_DISPLAY are unset): running without a window"), 1u)
    << quiet.Output();
  EXPECT_EQ(quiet.Output().find("Windowless mode: true"), std::string::npos) << quiet.Output();
}

TEST(StudioExecutable, ThrottlesToTheClientFrameRate)
{
  StudioProcess studio;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(studio.Run(With({"-max-client-fps", "20", "-auto-exit-after", "1"}), 60.0), 0) << studio.Output();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out = studio.Output();
  // The delay note is written once, to both the legacy stream and the log, for a 50 ms frame.
  EXPECT_EQ(Count(out, "NOTE: Added delay in PuzzleObject::Update (now "), 1u) << out;
  EXPECT_NE(out.find("ms to have a 50 ms frame, but will change based on circumstances)"), std::string::npos);
  EXPECT_EQ(Count(out, "Added dynamic delay (FPS throttling) in PuzzleObject::RenderEnd"), 1u);
  EXPECT_GE(seconds, 1.0);
}

TEST(StudioExecutable, StopsCleanlyOnSigintSigtermAndSighup)
{
  // A closed terminal (SIGHUP) ends every flavour as SIGTERM does: the closing line and the
  // user config written. The client is pointed at a loopback port where nothing listens.
  const std::vector<std::string> noServer = {"-server-ip", "127.0.0.1", "-server-port", "1"};
  struct Case {
    const char* executable;
    int sig;
    const char* reason;
    const char* config;
    std::vector<std::string> args = {};
  };
  const Case cases[] = {
    {KE_STUDIO_EXE, SIGINT, "SDL quit event (SIGINT)", "StudioCfg.keConfig"},
    {KE_STUDIO_EXE, SIGTERM, "SDL quit event (SIGTERM)", "StudioCfg.keConfig"},
    {KE_STUDIO_EXE, SIGHUP, "SDL quit event (SIGHUP)", "StudioCfg.keConfig"},
    {KE_STUDIO_SERVER_EXE, SIGHUP, "SDL quit event (SIGHUP)", "ServerCfg.keConfig"},
    {KE_STUDIO_CLIENT_EXE, SIGHUP, "SDL quit event (SIGHUP)", "UserCfg.keConfig", noServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " " + c.reason);
    StudioProcess studio;
    studio.executable = c.executable;
    ASSERT_TRUE(studio.Start(With(c.args)));
    ASSERT_TRUE(studio.WaitForOutput("Studio::Init done.", 60.0)) << studio.Output();
    studio.Signal(c.sig);
    ASSERT_TRUE(studio.Wait(60.0));
    EXPECT_EQ(studio.ExitCode(), 0);
    EXPECT_NE(studio.Output().find(std::string("Closing Kelvane Studio, reason: ") + c.reason), std::string::npos)
      << studio.Output();
    EXPECT_TRUE(std::filesystem::is_regular_file(studio.UserData() / c.config));
  }
}

// A second signal while the close is held (the test hook holds it before the close writes
// anything) ends the process at once, but with the settings written and the ports file gone.
TEST(StudioExecutable, ASecondSignalEndsAHeldCloseWithTheSettingsWrittenAndThePortsFileRemoved)
{
  const std::vector<std::string> noServer = {"-server-ip", "127.0.0.1", "-server-port", "1"};
  struct Case {
    const char* executable;
    const char* config;
    std::vector<std::string> args = {};
  };
  const Case cases[] = {
    {KE_STUDIO_EXE, "StudioCfg.keConfig"},
    {KE_STUDIO_SERVER_EXE, "ServerCfg.keConfig"},
    {KE_STUDIO_CLIENT_EXE, "UserCfg.keConfig", noServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    StudioProcess studio;
    studio.executable = c.executable;
    std::vector<std::string> args = c.args;
    args.push_back("-exit-hang-test");
    ASSERT_TRUE(studio.Start(With(args)));
    ASSERT_TRUE(studio.WaitForOutput("Studio::Init done.", 60.0)) << studio.Output();
    const bool ports = c.executable != std::string(KE_STUDIO_CLIENT_EXE);
    if (ports) {
      ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
      ASSERT_TRUE(std::filesystem::exists(studio.UserData() / "server.xml")) << studio.Output();
    }
    studio.Signal(SIGTERM);
    ASSERT_TRUE(studio.WaitForOutput("Closing Kelvane Studio, reason: SDL quit event (SIGTERM)", 60.0))
      << studio.Output();
    // Whatever the run wrote before, the close has written nothing yet.
    std::filesystem::remove(studio.UserData() / c.config);
    studio.Signal(SIGTERM);
    ASSERT_TRUE(studio.Wait(60.0)) << studio.Output();
    EXPECT_EQ(studio.ExitCode(), 3) << studio.Output();
    EXPECT_NE(studio.Output().find("Ending the process after SIGTERM: a second signal while the exit is pending"),
              std::string::npos)
      << studio.Output();
    EXPECT_TRUE(std::filesystem::is_regular_file(studio.UserData() / c.config)) << studio.Output();
    EXPECT_FALSE(std::filesystem::exists(studio.UserData() / "server.xml")) << studio.Output();
  }
}

TEST(StudioExecutable, ASignalDuringStartUpEndsTheRunBeforeItsFirstFrame)
{
  // The signal lands while Init still runs; no frame follows it (the first frame alone, with
  // its world and sky, takes seconds on a software device).
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(kWindowless));
  ASSERT_TRUE(studio.WaitForOutput("Logger Initialized", 60.0)) << studio.Output();
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.ExitCode(), 0);
  const std::string out = studio.Output();
  EXPECT_NE(out.find("Closing Kelvane Studio, reason: SDL quit event (SIGINT)"), std::string::npos) << out;
  for (const char* frameWork : {"Wrote server ports", "Creating FirstScene"})
    EXPECT_EQ(out.find(frameWork), std::string::npos) << frameWork;
}

TEST(StudioExecutable, FailedStartUpExitsWithOneAndTheReason)
{
  struct Case {
    const char* name;
    bool userDataIsFile;
    std::vector<std::string> args;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
    {"user data is a file", true, {}, "exists, but is not a directory", "Studio::Init() failed - see the errors above"},
    {"video fails", false, {"-render-platform-fail-init"}, "Failed to initialize video",
     "Failed to initialize video - graphics adapter/context creation failed, see the errors above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudioProcess studio;
    if (c.userDataIsFile) {
      std::filesystem::create_directories(studio.UserData().parent_path());
      std::ofstream(studio.UserData()) << "not a folder";
    }
    const int rc = studio.Run(With(c.args), 60.0);
    const std::string out = studio.Output();
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Closing Kelvane Studio, reason: ") + c.reason), std::string::npos) << out;
    EXPECT_EQ(out.find("Studio::Init done."), std::string::npos);
  }
}

TEST(StudioExecutable, ShutDownRemovesOnlyItsOwnOrAStalePortsFile)
{
  auto writePorts = [](const std::filesystem::path& path, long pid) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane><server><voxel_port>57313</voxel_port>"
                           "<ui_port>57576</ui_port><owner_pid>"
                        << pid << "</owner_pid></server></kelvane>\n";
  };
  {
    // Written by a process that no longer runs: stale, removed at shut-down.
    StudioProcess studio;
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    writePorts(studio.UserData() / "server.xml", child);
    ASSERT_EQ(studio.Run(With({"-auto-exit-after", "0.3"}), 60.0), 0) << studio.Output();
    EXPECT_FALSE(std::filesystem::exists(studio.UserData() / "server.xml"));
    EXPECT_NE(studio.Output().find("Deleted server ports file '"), std::string::npos);
  }
  {
    // Taken over by another live server (this test process) after this one wrote it:
    // left for that server's clients.
    StudioProcess studio;
    ASSERT_TRUE(studio.Start(With({"-auto-exit-after", "3"})));
    ASSERT_TRUE(studio.WaitForOutput("Wrote server ports", 60.0)) << studio.Output();
    writePorts(studio.UserData() / "server.xml", ::getpid());
    ASSERT_TRUE(studio.Wait(60.0));
    EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
    EXPECT_TRUE(std::filesystem::exists(studio.UserData() / "server.xml"));
  }
}

TEST(StudioExecutable, ASecondStudioLeavesTheFirstOnesPortsFile)
{
  // This test process stands for the first studio, alive and holding the file.
  StudioProcess studio;
  const std::filesystem::path ports = studio.UserData() / "server.xml";
  std::filesystem::create_directories(ports.parent_path());
  const std::string first = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane><server><voxel_port>57313</voxel_port>"
                            "<ui_port>57576</ui_port><owner_pid>" +
                            std::to_string(::getpid()) + "</owner_pid></server></kelvane>\n";
  std::ofstream(ports) << first;
  ASSERT_EQ(studio.Run(With({"-auto-exit-after", "2"}), 60.0), 0) << studio.Output();
  std::ifstream in(ports);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), first);
  EXPECT_EQ(Count(studio.Output(), "Another studio (process " + std::to_string(::getpid()) +
                                       ") holds the default ports and the ports file"),
            1u)
    << studio.Output();
}

// One warning per given option that no part of the program reads; the program's own
// options, also those read only once the world runs, pass silently.
TEST(StudioExecutable, NamesEachOptionNothingReads)
{
  StudioProcess studio;
  ASSERT_EQ(studio.Run(With({"-auto-exit-after", "2", "-frobnicate", "1", "-window-szie", "800x600", "-ra-prepare-ms",
                             "5", "-add-prefab7", "none"}),
                       60.0),
            0)
    << studio.Output();
  const std::string out = studio.Output();
  EXPECT_EQ(Count(out, "Unknown option -frobnicate: no part of the program reads it"), 1u) << out;
  EXPECT_EQ(Count(out, "Unknown option -window-szie: no part of the program reads it"), 1u) << out;
  EXPECT_EQ(Count(out, "Unknown option "), 2u) << out;
}

// Warnings are written at once and everything else within a second, so a killed
// process's log file holds all it said up to a second before.
TEST(StudioExecutable, AKilledStudioKeepsItsLogButTheLastSecond)
{
  StudioProcess studio;
  studio.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(studio.Start(With({})));
  ASSERT_TRUE(studio.WaitForOutput("AppStartupProfiler total: ", 60.0)) << studio.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // What the terminal had by now is more than a second old at the kill; lines said in the
  // last second (the sample's scripts keep talking) may be lost and are not checked.
  const std::string said = studio.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  studio.Signal(SIGKILL);
  ASSERT_TRUE(studio.Wait(10.0));
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(studio.UserData() / "Logs")) {
    std::ifstream in(entry.path());
    logged += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Every whole line the terminal had by then, from the one naming the log file on.
  size_t lines = 0;
  const size_t named = said.find("] log file : ");
  ASSERT_NE(named, std::string::npos) << said;
  for (size_t at = said.find("] [studio] [", said.find('\n', named)), end; at != std::string::npos;
       at = said.find("] [studio] [", end)) {
    const size_t start = said.rfind('\n', at) == std::string::npos ? 0 : said.rfind('\n', at) + 1;
    end = said.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = said.substr(start, end + 1 - start);
    EXPECT_NE(logged.find(line), std::string::npos) << line;
    ++lines;
  }
  EXPECT_NE(logged.find("AppStartupProfiler total: "), std::string::npos);
  EXPECT_GT(lines, 10u);
}

// A first start: the client's folder gets the files that ship (the editor workspace
// survives the folder's clearing; the shell entry script can be run), the ones that do
// not are named once, and the client's writing of what it receives resets nothing.
TEST(StudioExecutable, AFirstStartPreparesTheClientFolderAndRunsItsScriptsOnce)
{
  StudioProcess studio;
  // Long enough for a full start on a loaded machine: the checks need its client started.
  ASSERT_EQ(studio.Run(With({"-auto-exit-after", "20"}), 90.0), 0) << studio.Output();
  const std::string out = studio.Output();
  EXPECT_EQ(Count(out, "FileSystem::Copy()"), 0u) << out;
  EXPECT_EQ(Count(out, "CopyPlexaAIFiles: not part of this build, skipped: "), 1u) << out;
  const std::filesystem::path folder = studio.UserData() / "Plexa-Client";
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "kelvane.code-workspace"));
  EXPECT_NE(std::filesystem::status(folder / "kelvo").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_EQ(Count(out, "Client: fully started"), 1u) << out;
  EXPECT_EQ(Count(out, "Server Reload Lua"), 0u) << out;
  EXPECT_EQ(Count(out, "more than one return value"), 0u) << out;
}

// A client with image-based lighting that joins a studio loads the shipped day sky into
// the raytracer's pyramid (the studio's own server side does not light with the sky).
TEST(StudioExecutable, AJoinedImageLitClientBuildsTheRaytracersSkyPyramid)
{
  const uint16_t base = FreePortPair();
  ASSERT_NE(base, 0);
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(With({"-server-port", std::to_string(base), "-auto-exit-after", "150"})));
  ASSERT_TRUE(studio.WaitForOutput("Client: fully started, connected and running", 120.0)) << studio.Output();
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start(With({"-pbr", "-server-ip", "127.0.0.1", "-server-port", std::to_string(base),
                                 "-auto-exit-after", "120"})));
  EXPECT_TRUE(client.WaitForOutput("_KERaytrace::_SkyProps::Load: Skybox loaded.", 120.0)) << client.Output();
  client.Signal(SIGTERM);
  EXPECT_TRUE(client.Wait(60.0));
  studio.Signal(SIGTERM);
  EXPECT_TRUE(studio.Wait(60.0));
  const std::string out = client.Output();
  EXPECT_NE(out.find("_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap #5 "
                     "resolution=16x2."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("day_lightflow.jpg\" of 512x64 pixels with 3bypp"), std::string::npos) << out;
}

// A port the server cannot take leaves it on its defaults (or the next free ones); its
// own client joins it there rather than refusing the option a second time.
TEST(StudioExecutable, TheInProcessClientJoinsThePortsItsServerTook)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(With({"-server-port", "99999", "-auto-exit-after", "20"})));
  EXPECT_TRUE(studio.WaitForOutput("Client: fully started", 60.0)) << studio.Output();
  studio.Signal(SIGTERM);
  ASSERT_TRUE(studio.Wait(60.0));
  const std::string out = studio.Output();
  const std::string line = "server-port '99999' is not a port of 1..65534 (the scene stream takes the next one); "
                           "using ports 57313 (voxel stream) and 57575 (scene stream)";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << "one line";
  EXPECT_EQ(out.find("server-port 99999"), std::string::npos) << out;
}

TEST(StudioExecutable, WatchdogReportsAStalledMainThread)
{
  // At one frame per second the frame thread spends nearly all of each second inside the
  // throttle's sleep scope. The watchdog is installed as the frame loop starts and checks
  // once a second, so its checks fall a few milliseconds into each sleep; a stuck limit
  // of 1 ms makes each of them a stall. Up to three runs, for a check that lands in the
  // frame's own work on a loaded machine.
  const std::regex line(R"(\[critical\].*Main thread is stuck on '([^']+)' for at least ([0-9.e-]+) s)");
  std::string out;
  std::smatch m;
  bool reported = false;
  for (int run = 0; run < 3 && !reported; ++run) {
    StudioProcess studio;
    ASSERT_EQ(studio.Run(With({"-max-client-fps", "1", "-main-thread-stuck-time", "0.001", "-auto-exit-after", "4"}),
                         90.0),
              0)
      << studio.Output();
    out = studio.Output();
    ASSERT_NE(out.find("main thread stuck time is set to 0.001"), std::string::npos);
    reported = std::regex_search(out, m, line);
  }
  ASSERT_TRUE(reported) << out;
  EXPECT_GT(std::stod(m[2].str()), 0.001);
  EXPECT_LT(std::stod(m[2].str()), 1.5);
}

TEST(StudioExecutable, WatchdogCanBeSwitchedOff)
{
  StudioProcess studio;
  ASSERT_EQ(studio.Run(With({"-disable-main-thread-watchdog", "-auto-exit-after", "0.3"}), 60.0), 0);
  EXPECT_NE(studio.Output().find("main thread watchdog NOT installed"), std::string::npos);
  EXPECT_EQ(studio.Output().find("main thread watchdog installed"), std::string::npos);
}

TEST(StudioExecutable, SavesTheUserConfigEverySixtySeconds)
{
  StudioProcess studio;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(studio.Start(With({"-auto-exit-after", "120"})));
  const std::filesystem::path config = studio.UserData() / "StudioCfg.keConfig";
  // Nothing changes the settings in this run, so only the periodic save writes the file.
  while (!std::filesystem::exists(config) && studio.Running() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(100))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(std::filesystem::exists(config)) << studio.Output();
  EXPECT_GE(seconds, 59.0);
  EXPECT_TRUE(studio.Running()) << "written by the periodic save, not at shut-down";
  studio.Signal(SIGINT);
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.ExitCode(), 0);
  // Every write goes through a temporary file beside the target and a rename.
  for (const auto& entry : std::filesystem::directory_iterator(studio.UserData()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

} // namespace
} // namespace ke::studio::test
