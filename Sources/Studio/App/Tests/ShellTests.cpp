// The shell's parts on their own: the frame clock, the start-up profile, the global
// context and its ports file, the connection settings, the throttle's arithmetic, the
// command-line text and the game-input gate.
#include "AppStartupProfiler.h"
#include "Network/Stream/ConnectionSettings.h"
#include "Context.h"
#include "FpsThrottle.h"
#include "MainThreadWatch.h"
#include "StudioOptions.h"
#include "StudioText.h"

#include "Core/File/FileSystem.h"
#include "Core/Script/FrameTime.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/GameInputGate.h"
#include "Studio/Client/ClientStudioHooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace ke::studio {
namespace {

TEST(FrameClock, StepsDeltasAndFixedSteps)
{
  Time t;
  t.BeginFrameAt(5.0); // the first frame is never measured from the process start
  EXPECT_DOUBLE_EQ(t.mRealDeltaTime, 0.01);
  EXPECT_DOUBLE_EQ(t.mUnscaledDeltaTime, 0.01);
  EXPECT_DOUBLE_EQ(t.mDeltaTime, 0.01);
  EXPECT_FALSE(t.FixedStepDue());
  t.EndFrame();

  t.BeginFrameAt(7.0); // a 2-second stall: clamped for the scene, in full for app time
  EXPECT_DOUBLE_EQ(t.mRealDeltaTime, 2.0);
  EXPECT_DOUBLE_EQ(t.mUnscaledDeltaTime, 0.1);
  int steps = 0;
  while (t.FixedStepDue()) {
    t.AdvanceFixedStep();
    ++steps;
  }
  EXPECT_EQ(steps, 6); // 0.11 s of scene time holds six steps of 1/60 s
  EXPECT_EQ(t.mFixedUpdatesThisFrame, 6u);
  t.EndFrame();
  EXPECT_DOUBLE_EQ(t.mAppTime, 2.01);
  EXPECT_NEAR(t.mTime, 0.11, 1e-12);

  t.BeginFrameAt(6.0); // the counter went back
  EXPECT_DOUBLE_EQ(t.mRealDeltaTime, 0.01);
  while (t.FixedStepDue()) t.AdvanceFixedStep();
  t.EndFrame();

  t.mTimeScale = 0.0; // time stands still, no step becomes due, app time runs on
  t.BeginFrameAt(6.05);
  EXPECT_DOUBLE_EQ(t.mDeltaTime, 0.0);
  EXPECT_FALSE(t.FixedStepDue());
  const double sceneTime = t.mTime;
  t.EndFrame();
  EXPECT_DOUBLE_EQ(t.mTime, sceneTime);
  EXPECT_GT(t.mAppTime, 2.02);

  const uint64_t appFrame = t.mAppFrame;
  t.Reset();
  EXPECT_EQ(t.mFrame, 0u);
  EXPECT_EQ(t.mFixedFrame, 0u);
  EXPECT_DOUBLE_EQ(t.mTime, 0.0);
  EXPECT_DOUBLE_EQ(t.mFixedTime, 0.0);
  EXPECT_EQ(t.mAppFrame, appFrame);
}

TEST(FrameClock, ExactlyOneStepForOneFixedDelta)
{
  Time t;
  t.mFixedDeltaTime = 0.015625; // exact in binary, so delta equals one step
  t.BeginFrameAt(0.0);
  t.BeginFrameAt(0.015625);
  ASSERT_DOUBLE_EQ(t.mDeltaTime, 0.015625);
  ASSERT_TRUE(t.FixedStepDue());
  t.AdvanceFixedStep();
  EXPECT_FALSE(t.FixedStepDue());
  EXPECT_DOUBLE_EQ(t.mFixedRemainder, 0.0);
}

TEST(FrameClock, DroppedBacklogLeavesNoStepDue)
{
  Time t;
  t.mTimeScale = 1.0e7; // a script asks for about 16 million steps in one frame
  t.BeginFrameAt(0.0);
  t.BeginFrameAt(0.1);
  ASSERT_TRUE(t.FixedStepDue());
  t.DropFixedBacklog();
  EXPECT_FALSE(t.FixedStepDue());
  EXPECT_EQ(t.mFixedFrame, 0u); // skipped steps are not counted as taken
  EXPECT_LT(t.mFixedRemainder, t.mFixedDeltaTime);
}

TEST(StandaloneFlags, OnlyAOneSidedProcessIsStandaloneByItsOptions)
{
  struct Case {
    const char* options;
    bool client, server;
    bool standalone, variant;
  };
  const Case cases[] = {
    {"", true, false, true, false},
    {"-windowless -log-level Trace", true, false, true, false},
    {"-standalone -server-ip 10.0.0.2", true, false, true, false},
    {"-server-ip 127.0.0.1", true, false, false, false},
    {"-connection_ticket ABC", true, false, false, false},
    {"-plexa-url https://play.example/w", true, false, false, false},
    {"-standalone-dev", true, false, true, true},
    {"", true, true, false, false}, // hosting both sides
    {"-standalone", true, true, false, false},
    {"", false, true, false, false},
    {"-standalone-server", false, true, true, false},
    {"-standalone-server-lite", false, true, true, true},
    {"-standalone", false, true, false, false},
  };
  for (const Case& c : cases) {
    const CommandLine cmd(c.options, "studio");
    const StandaloneFlags flags = DecideStandaloneFlags(cmd, c.client, c.server);
    EXPECT_EQ(flags.standalone, c.standalone) << c.options << " " << c.client << c.server;
    EXPECT_EQ(flags.variant, c.variant) << c.options << " " << c.client << c.server;
  }
}

TEST(AppStartupProfiler, ReportMarksTheFirstSlowestAndFormatsFields)
{
  const std::vector<AppStartupProfiler::Phase> phases = {{"Start", 0.0}, {"A", 1.0}, {"B", 1.0}};
  const std::vector<std::string> lines = AppStartupProfiler::FormatReport(phases, 0.0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "AppStartupProfiler:    1.000s  t=   1.000s  Start -> A   <== slowest");
  EXPECT_EQ(lines[1], "AppStartupProfiler:    1.000s  t=   2.000s  A -> B");
  const std::vector<std::string> one =
    AppStartupProfiler::FormatReport({{"Start", 0.0}, {"X", 3.25}, {"Y", 0.25}}, 0.0);
  EXPECT_EQ(one[1], "AppStartupProfiler:    0.250s  t=   3.500s  X -> Y");
  EXPECT_TRUE(AppStartupProfiler::FormatReport({{"Start", 0.0}}, 0.0).empty());
}

TEST(AppStartupProfiler, EndsOnlyAfterTheFirstClientUiAndOnce)
{
  AppStartupProfiler profiler;
  profiler.OnInitialClientScreenPresented(); // a loading screen: nothing recorded
  EXPECT_EQ(profiler.GetPhases().size(), 1u);
  EXPECT_FALSE(profiler.IsFinished());
  profiler.OnInitialClientUIRendered();
  profiler.OnInitialClientUIRendered();
  profiler.OnInitialClientScreenPresented();
  EXPECT_TRUE(profiler.IsFinished());
  ASSERT_EQ(profiler.GetPhases().size(), 4u);
  EXPECT_EQ(profiler.GetPhases()[1].name, "Initial client UI rendered");
  EXPECT_EQ(profiler.GetPhases()[2].name, "Initial client screen presented");
  EXPECT_EQ(profiler.GetPhases()[3].name, "Finish");
  profiler.Finish();
  profiler.AddPhase("late");
  EXPECT_EQ(profiler.GetPhases().size(), 4u);
}

TEST(Context, FirstExitReasonWinsAndStatusStartsLoading)
{
  Context context;
  EXPECT_EQ(context.GetStatus(), "Loading");
  // No cloud storage in this build: a server registers its common assets itself.
  EXPECT_FALSE(context.mUseS3ForCommonAssets);
  EXPECT_FALSE(context.IsExitRequested());
  context.RequestExitApp("first");
  context.RequestExitApp("second");
  EXPECT_TRUE(context.IsExitRequested());
  EXPECT_EQ(context.GetExitReason(), "first");
  context.SetStatus("Fully started, connected and running");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running");
}

// The server and the client of one process set the same status, the client last: a scene
// file the server could not load must still show in what the assistant bridge reads.
TEST(Context, TheStatusKeepsTheServersSceneProblemBehindTheClientsText)
{
  Context context;
  const std::string problem = "the scene file 'Scenes/InitScene.keScene' could not be loaded";
  context.SetSceneLoadProblem(problem);
  context.SetStatus("Fully started with an empty scene: " + problem);
  EXPECT_EQ(context.GetStatus(), "Fully started with an empty scene: " + problem);
  context.SetStatus("Fully started, connected and running");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running; the server runs an empty scene: " + problem);
  // A scene that loads again ends it.
  context.SetSceneLoadProblem("");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running");
}

// A joined server's silence is said behind the status while it lasts.
TEST(Context, TheStatusSaysASilentServerUntilItSendsAgain)
{
  Context context;
  context.SetStatus("Fully started, connected and running");
  context.SetServerSilence("no whole message has come from the server for 12 s");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running; no whole message has come from the server for 12 s");
  context.SetServerSilence("");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running");
}

// The joined world's files that could not be stored (its store ran out of room) are said as
// a script failure is, after one when both stand, until the next world or connection.
TEST(Context, TheStatusNamesTheWorldsFilesThatCouldNotBeStored)
{
  Context context;
  const std::string files = "could not store 'big.bin' of world 'Plexa-Client-x' (No space left on device); its "
                            "further assets are not taken";
  context.SetStatus("Fully started, connected and running");
  context.SetWorldFilesProblem(files);
  EXPECT_EQ(context.GetStatus(), "Fully started with a world files error: " + files);
  context.SetScriptLoadProblem(false, "Main.lua:1: boom");
  EXPECT_EQ(context.GetStatus(), "Fully started with a script error: Main.lua:1: boom; world files error: " + files);
  context.SetScriptLoadProblem(false, "");
  context.SetStatus("Connecting...");
  EXPECT_EQ(context.GetStatus(), "Connecting...");
  // A joined world not yet running says it behind the step it is at.
  context.SetStatus("Syncing plexa assets (1 left)...");
  EXPECT_EQ(context.GetStatus(), "Syncing plexa assets (1 left)...; world files error: " + files);
  context.SetStatus("Connected; the world's scripts (generation 2) did not start: x");
  EXPECT_EQ(context.GetStatus(), "Connected; the world's scripts (generation 2) did not start: x; world files error: " +
                                   files);
  context.SetStatus("Fully started, connected and running");
  context.SetWorldFilesProblem("");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running");
}

// A side whose script failed to compile or load is started but does not run what was
// written: the status says which script and why until it loads again, whichever side's
// text came last, and keeps a scene problem said behind it.
TEST(Context, TheStatusNamesAStandingScriptFailureUntilTheScriptLoads)
{
  Context context;
  const std::string client = "Scripts/Client/ClientMain.lua:3: unexpected symbol near 'x'";
  const std::string server = "Scripts/Server/ServerMain.lua:9: attempt to call a nil value (global 'Nope')";
  context.SetStatus("Fully started, connected and running");
  context.SetScriptLoadProblem(false, client);
  EXPECT_EQ(context.GetStatus(), "Fully started with a script error: " + client);
  EXPECT_EQ(context.GetScriptLoadProblem(), client);
  // The server's own text, set after, does not hide it; the server's failure joins it.
  context.SetStatus("Fully started, loaded and running");
  context.SetScriptLoadProblem(true, server);
  EXPECT_EQ(context.GetStatus(), "Fully started with a script error: " + client + "; " + server);
  // Not yet started: the steps before say what they say.
  context.SetStatus("Syncing plexa assets (3 left)...");
  EXPECT_EQ(context.GetStatus(), "Syncing plexa assets (3 left)...");
  context.SetStatus("Fully started, connected and running");
  context.SetSceneLoadProblem("the scene file 'Scenes/InitScene.keScene' could not be loaded");
  EXPECT_EQ(context.GetStatus(), "Fully started with a script error: " + client + "; " + server +
                                     "; the server runs an empty scene: the scene file 'Scenes/InitScene.keScene' "
                                     "could not be loaded");
  context.SetSceneLoadProblem("");
  // Each side's scripts loading again ends its part.
  context.SetScriptLoadProblem(false, "");
  EXPECT_EQ(context.GetStatus(), "Fully started with a script error: " + server);
  context.SetScriptLoadProblem(true, "");
  EXPECT_EQ(context.GetStatus(), "Fully started, connected and running");
  EXPECT_EQ(context.GetScriptLoadProblem(), "");
}

class PortsFile : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_ports_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    mContext.mUserDataPath = FilePath(mDir.string());
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  void WriteRaw(const std::string& body)
  {
    std::ofstream(mDir / "server.xml") << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<kelvane>" << body
                                       << "</kelvane>\n";
  }

  std::filesystem::path mDir;
  Context mContext;
};

TEST_F(PortsFile, RoundTripAndRefusedContents)
{
  uint16_t voxel = 7, ui = 8;
  EXPECT_FALSE(mContext.ReadServerPorts(voxel, ui)); // no file: false, nothing logged
  ASSERT_TRUE(mContext.WriteServerPorts(57575, 57576));
  ASSERT_TRUE(mContext.ReadServerPorts(voxel, ui));
  EXPECT_EQ(voxel, 57575);
  EXPECT_EQ(ui, 57576);

  struct Case {
    const char* body;
  };
  const Case refused[] = {
    {"<server><voxel_port>57313</voxel_port><ui_port>0</ui_port></server>"},
    {"<server><voxel_port>57313</voxel_port><ui_port>70000</ui_port></server>"},
    {"<server><ui_port>57576</ui_port></server>"},
    {"<other/>"},
    {"<server><voxel_port>57313"}, // not XML
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    WriteRaw(c.body);
    voxel = 7;
    ui = 8;
    EXPECT_FALSE(mContext.ReadServerPorts(voxel, ui));
    EXPECT_EQ(voxel, 7);
    EXPECT_EQ(ui, 8);
  }
}

TEST_F(PortsFile, DeletesOnlyItsOwnOrAStaleFile)
{
  ASSERT_TRUE(mContext.WriteServerPorts(1, 2));
  mContext.DeleteServerPortsFile();
  EXPECT_FALSE(std::filesystem::exists(mDir / "server.xml"));
  mContext.DeleteServerPortsFile(); // no file: nothing happens

  // Another server on the machine (a live process) wrote it since.
  WriteRaw("<server><voxel_port>1</voxel_port><ui_port>2</ui_port><owner_pid>" + std::to_string(::getppid()) +
           "</owner_pid></server>");
  mContext.DeleteServerPortsFile();
  EXPECT_TRUE(std::filesystem::exists(mDir / "server.xml"));
}

TEST(StreamSettings, ServerOptions)
{
  struct Case {
    const char* options;
    uint16_t port;
    uint32_t maxConnections;
    int32_t extra;
    bool noTicket;
  };
  const Case cases[] = {
    {"", 57575, 32, -1, false},
    {"-server-port 60000", 60001, 32, -1, false},
    {"-server-port abc", 57575, 32, -1, false}, // not a number: the default stays
    {"-server-port 65535", 57575, 32, -1, false}, // 65536 is refused, not cut to 0
    {"-server-port=-3", 57575, 32, -1, false},
    {"-max-connections 1 -extra-connections 4", 57575, 2, 4, false},
    {"-max-connections lots", 57575, 32, -1, false},
    {"-no-connection-ticket 0", 57575, 32, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    StreamSettings settings{StreamSettings::NoOptions{}};
    settings.ReadOptions(CommandLine(c.options, "/bin/studio"), false);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.maxConnections, c.maxConnections);
    EXPECT_EQ(settings.extraConnections, c.extra);
    EXPECT_EQ(settings.noConnectionTicket, c.noTicket);
  }
  StreamSettings standalone{StreamSettings::NoOptions{}};
  standalone.ReadOptions(CommandLine("", "/bin/studio"), true);
  EXPECT_TRUE(standalone.noConnectionTicket);

  const ClientConnectSettings voxel{ClientConnectSettings::VoxelStream{}};
  EXPECT_EQ(voxel.port, 57313);
  EXPECT_EQ(voxel.streamingVersion, 41u);
  EXPECT_EQ(voxel.portOffset, 0);
  EXPECT_TRUE(voxel.urlSuffix.empty());
  EXPECT_EQ(ClientConnectSettings().urlSuffix, "_ui");
}

TEST(FpsThrottle, LimitsAndSleeps)
{
  FpsLimits limits;
  EXPECT_EQ(ChooseFpsLimit(limits, true, true, true, 0), 0);   // both sides: the client's limit
  EXPECT_EQ(ChooseFpsLimit(limits, false, true, false, 0), 0); // client only
  EXPECT_EQ(ChooseFpsLimit(limits, true, false, true, 0), 10); // idle null-renderer server
  EXPECT_EQ(ChooseFpsLimit(limits, true, false, true, 1), 30);
  EXPECT_EQ(ChooseFpsLimit(limits, true, false, false, 0), 30);

  // A rate below 0 is refused with one warning naming it and the rate used instead; one
  // that is no number gives the default as the command line's readers do, silently.
  {
    ke::test::LogCapture log;
    const FpsLimits negative = FpsLimits::FromOptions(
      CommandLine("-max-client-fps=-5 -max-rendering-server-fps 12 -max-nullrenderer-server-fps nan", "/bin/studio"));
    EXPECT_EQ(negative.maxClientFps, 0);
    EXPECT_EQ(negative.maxRenderingServerFps, 12);
    EXPECT_EQ(negative.maxNullRendererServerFps, FpsLimits{}.maxNullRendererServerFps);
    std::vector<std::string> warnings;
    for (const ke::test::LogLine& l : log.Lines())
      if (l.level == spdlog::level::warn) warnings.push_back(l.text);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                          "FpsLimits: option -max-client-fps '-5' is not a finite number in range; using 0"}));
  }

  EXPECT_NEAR(ThrottleSleepSeconds(60, 0.005), 1.0 / 60.0 - 0.005 - 0.001, 1e-12);
  EXPECT_EQ(ThrottleSleepSeconds(0, 0.0), 0.0);
  EXPECT_EQ(ThrottleSleepSeconds(60, 0.02), 0.0); // the frame already took longer
}

// Presents that the driver does not pace (vsync asked for, swap interval refused): the
// loop paces itself to the display, the hint standing in for a display that names no rate;
// an explicit max-client-fps (0 included) and a server's own limit hold as they are.
TEST(FpsThrottle, PacesToTheDisplayOnlyWhenVSyncWasRefused)
{
  const struct {
    bool asked, taken;
    float refresh;
    uint32_t hint;
    int32_t pace;
  } paces[] = {{true, false, 59.94f, 60, 60}, {true, false, 144.0f, 60, 144}, {true, false, 0.0f, 75, 75},
               {true, false, std::numeric_limits<float>::quiet_NaN(), 60, 60}, {true, false, 1.0e9f, 0, 0},
               {true, true, 60.0f, 60, 0},  {false, false, 60.0f, 60, 0}};
  for (const auto& p : paces)
    EXPECT_EQ(DisplayPaceFps(p.asked, p.taken, p.refresh, p.hint), p.pace) << p.asked << p.taken << " " << p.refresh;

  const CommandLine none("", "/bin/studio");
  const CommandLine capped("-max-client-fps 30", "/bin/studio");
  const CommandLine unpaced("-max-client-fps 0", "/bin/studio");
  const struct {
    const CommandLine* cmd;
    bool serverOnly;
    int32_t pace, limit;
  } limits[] = {{&none, false, 60, 60}, {&none, false, 0, 0}, {&capped, false, 60, 30}, {&capped, false, 0, 30},
                {&unpaced, false, 60, 0}, {&none, true, 60, 30}};
  for (const auto& l : limits) {
    const FpsLimits options = FpsLimits::FromOptions(*l.cmd);
    const int32_t chosen = ChooseFpsLimit(options, true, !l.serverOnly, false, 0);
    EXPECT_EQ(ThrottleLimit(options, chosen, l.pace), l.limit) << l.cmd->GetCommandLineText() << " pace " << l.pace;
  }
}

// Channels are kept as bytes: times 255, truncated; outside 0..1 and NaN held at the ends.
TEST(Context, BackgroundColourIsKeptAsBytes)
{
  Context& context = GetContext();
  const Colorf saved = context.GetBGColor();
  context.SetBGColor(Colorf(0.5f, 1.0f, 0.0f, 0.999f));
  EXPECT_EQ(context.mSceneRendering.mBGColor[0], 127);
  EXPECT_EQ(context.mSceneRendering.mBGColor[1], 255);
  EXPECT_EQ(context.mSceneRendering.mBGColor[2], 0);
  EXPECT_EQ(context.mSceneRendering.mBGColor[3], 254);
  EXPECT_FLOAT_EQ(context.GetBGColor().r, 127.0f / 255.0f);
  EXPECT_FLOAT_EQ(context.GetBGColor().g, 1.0f);
  context.SetBGColor(Colorf(1.5f, -0.25f, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()));
  EXPECT_EQ(context.mSceneRendering.mBGColor[0], 255);
  EXPECT_EQ(context.mSceneRendering.mBGColor[1], 0);
  EXPECT_EQ(context.mSceneRendering.mBGColor[2], 0);
  EXPECT_EQ(context.mSceneRendering.mBGColor[3], 255);
  // The client's scripts set and read the same bytes through the studio's hooks.
  InstallClientStudioHooks();
  GetClientStudioHooks().SetBGColor(Colorf(0.5f, 0.5f, 0.5f, 1.0f));
  EXPECT_EQ(context.mSceneRendering.mBGColor[0], 127);
  EXPECT_FLOAT_EQ(GetClientStudioHooks().GetBGColor().r, 127.0f / 255.0f);
  SetClientStudioHooks(nullptr);
  context.SetBGColor(saved);
}

TEST(StudioText, UrlQueriesAreRedacted)
{
  EXPECT_EQ(RedactUrlQueries("-plexa-url https://h.example/w?ticket=abc#x -a b"),
            "-plexa-url https://h.example/w?<redacted> -a b");
  EXPECT_EQ(RedactUrlQueries("kelvane://open#frag"), "kelvane://open?<redacted>");
  EXPECT_EQ(RedactUrlQueries("no url here ://x?y"), "no url here ://x?y");
  EXPECT_EQ(RedactUrlQueries("http://a/b"), "http://a/b");
}

TEST(StudioText, ArgumentsSurviveTheOptionStore)
{
  const char* argv[] = {"studio", "first word", "-name", "two words", "--path=/a b/c", "-empty", "",
                        "-quote", "say \"hi\" \\o/"};
  const CommandLine cmd(JoinCommandLine(9, argv), "/bin/studio");
  ASSERT_EQ(cmd.GetPositionalArguments().size(), 1u);
  EXPECT_EQ(cmd.GetPositionalArguments()[0], "first word");
  EXPECT_EQ(cmd.GetOption("name", "-"), "two words");
  EXPECT_EQ(cmd.GetOption("path", "-"), "/a b/c");
  EXPECT_EQ(cmd.GetOption("empty", "-"), "");
  EXPECT_EQ(cmd.GetOption("quote", "-"), "say \"hi\" \\o/");
}

TEST(GameInputGate, ClosedOnlyInsideGameCallbacksWithInputDisallowed)
{
  EXPECT_FALSE(IsGameInputGated(false));
  {
    GameCallbackScope scope;
    EXPECT_TRUE(IsGameInputGated(false));
    EXPECT_FALSE(IsGameInputGated(true));
  }
  EXPECT_FALSE(IsGameInputGated(false));
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST(MainThreadWatch, OneReportPerStallAndNoneWhileInTheBackground)
{
  MainThreadWatch watch;
  // A scope entered at 100 s and never left: checks once a second from 101 s on.
  std::vector<double> reports;
  for (double now = 101.0; now <= 150.0; now += 1.0) {
    const double stuck = watch.Check(now, 100.0, 0.0);
    if (stuck >= 0.0) reports.push_back(stuck);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GT(reports[0], 40.0);
  EXPECT_LE(reports[0], 41.25);
  // Progress re-arms it; the next stall is reported again.
  EXPECT_LT(watch.Check(151.0, 150.5, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(watch.Check(200.0, 150.5, 0.0), 49.5);

  MainThreadWatch limited{5.0};
  EXPECT_DOUBLE_EQ(limited.Check(16.0, 10.0, 0.0), 6.0);
  // Back from the background at 30 s: counted from the return, not the scope's start.
  MainThreadWatch back{5.0};
  EXPECT_LT(back.Check(34.0, 10.0, 30.0), 0.0);
  EXPECT_DOUBLE_EQ(back.Check(36.0, 10.0, 30.0), 6.0);
  // In the background and during shut-down nothing is ever stuck.
  EXPECT_LT(back.Check(1.0e9, 10.0, std::numeric_limits<double>::infinity()), 0.0);
}

} // namespace
} // namespace ke::studio

#include "BuiltinNames.h"

namespace ke::studio {
namespace {

TEST(BuiltinNames, PlatformAddressesFromTheEnvironment)
{
  ::setenv("PLEXA_MANAGER_URL", "", 1);
  ::unsetenv("NB_PLATFORM_HEARTBEAT_URL");
  ::setenv("NB_PLATFORM_ANALYTICS_URL", "https://analytics.example/", 1);
  const PlatformEnvironment env = ReadPlatformEnvironment();
  EXPECT_EQ(env.managerUrl, kDefaultManagerUrl);
  EXPECT_TRUE(env.heartbeatUrl.empty());
  EXPECT_EQ(env.analyticsUrl, "https://analytics.example/");
  ::setenv("PLEXA_MANAGER_URL", "http://manager.example:1/", 1);
  EXPECT_EQ(ReadPlatformEnvironment().managerUrl, "http://manager.example:1/");
  EXPECT_EQ(kPropertyNames.front(), "name");
  EXPECT_EQ(kPropertyNames.back(), "showNoValue");
  EXPECT_EQ(kReservedSourceNames[3], "Common Assets-Client");
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// The numbers options take: finite, in the C locale, the whole text (trailing blanks allowed).
TEST(StudioOptions, OnlyWholeFiniteNumbersParse)
{
  struct Case
  {
    const char* text;
    bool parses;
    double value;
  };
  const Case cases[] = {{"1.5", true, 1.5}, {" 1.5 ", true, 1.5}, {"-2", true, -2}, {"1e3", true, 1000},
                        {"", false, 0},     {" ", false, 0},      {"nan", false, 0}, {"inf", false, 0},
                        {"1e400", false, 0}, {"1,5", false, 0},   {"2x", false, 0},  {"abc", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> v = ParseFiniteNumber(c.text);
    ASSERT_EQ(v.has_value(), c.parses);
    if (c.parses) { EXPECT_EQ(*v, c.value); }
  }
}

} // namespace
} // namespace ke::studio
