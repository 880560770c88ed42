// The studio driven frame by frame from the test thread, with stand-in sides where a
// test needs one: the frame counter, the config-save schedule, the frame statistics,
// the auto exit, the fixed-step cap, the voxel world creation, the ports file and the
// order of shut-down.
#include "Context.h"
#include "Studio.h"
#include "NoServerSide.h"
#include "StubClient.h"
#include "StubServer.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Logger.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/PreRender.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Server/ServerSide.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <unistd.h>

namespace ke::studio {
namespace {

class StudioFrames : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_frames_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
  }
  void TearDown() override
  {
    SetServerMaker(nullptr);
    SetClientMaker(nullptr);
    SetFirstSceneMaker(nullptr);
    std::filesystem::remove_all(mDir);
  }
  std::filesystem::path UserData() const { return mDir / "Kelvane" / "Kelvane Studio" / "UserData"; }

  // A studio run changes the process's one context for good (the exit request never
  // clears), so each run happens in a fresh process: gtest re-runs this test in a child
  // and the child's exit code carries its failures. The child's own report is silenced,
  // so its failures go to stderr, which the parent shows when the exit code is wrong.
  static void PrintChildFailures()
  {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed())
        std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                     part.message());
    }
  }
  void RunIsolated(const std::function<void()>& body)
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        if (!GetClientMaker()) SetClientMaker(NoClientSide); // no client side unless the test brings one
        body();
        SetServerMaker(nullptr);
        SetClientMaker(nullptr);
        SetFirstSceneMaker(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
        PrintChildFailures();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  }

  std::filesystem::path mDir;
};

struct Journal {
  std::vector<std::string> calls;
  std::vector<ChangedFile> changed;
  int fixedUpdates = 0;
  uint32_t auxWidth = 0, auxHeight = 0;
  float auxScale = 0.0f;
  int screenshotFlags = 0; // handed over set
  int updates = 0;
  std::vector<std::pair<uint32_t, float>> shadowScales; // slot, voxels per texel
  int changedHandOvers = 0;
};

class StandInServer : public StubServer {
public:
  explicit StandInServer(Journal& journal) : mJournal(journal) {}
  void OnClose() override { mJournal.calls.push_back("OnClose"); }
  void CreateScene(FirstScene&) override { mJournal.calls.push_back("CreateScene"); }
  void ScheduleLoadPlexa() override { mJournal.calls.push_back("ScheduleLoadPlexa"); }
  void HandleChangedFiles(const ChangedFileList& files) override
  {
    for (const ChangedFile& f : files) mJournal.changed.push_back(f);
  }
  bool IsUIStreamListening() const override { return true; }
  bool IsVoxelStreamListening() const override { return true; }
  uint16_t GetUIStreamPort() const override { return 57576; }
  uint16_t GetVoxelStreamPort() const override { return 57313; }
  void DisconnectAllClients(const std::string& reason) override { mJournal.calls.push_back("Disconnect " + reason); }

private:
  Journal& mJournal;
};

class StandInWorld : public FirstScene {
public:
  explicit StandInWorld(Journal& journal) : mJournal(journal) {}
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override { ++mJournal.fixedUpdates; }
  void Update() override { ++mJournal.updates; }
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return false; }
  void SetAuxRenderSize(uint32_t width, uint32_t height, float scaleX, float) override
  {
    mJournal.auxWidth = width;
    mJournal.auxHeight = height;
    mJournal.auxScale = scaleX;
  }
  void SetScreenshotInProgress(bool inProgress) override { mJournal.screenshotFlags += inProgress ? 1 : 0; }
  void SetShadowViewFromMatrices(uint64_t, uint32_t slot, const float*, const float*, uint32_t,
                                 float scale) override
  {
    mJournal.shadowScales.emplace_back(slot, scale);
  }

private:
  Journal& mJournal;
};

class StandInClient : public StubClient {
public:
  explicit StandInClient(Journal& journal) : mJournal(journal) {}
  void SetPlexaURL(const std::string& url) override { mJournal.calls.push_back("SetPlexaURL " + url); }
  void Init(bool alsoHostsServer) override { mJournal.calls.push_back(alsoHostsServer ? "Init hosts" : "Init"); }
  void OnClose() override { mJournal.calls.push_back("OnClose"); }
  void Shutdown() override { mJournal.calls.push_back("Shutdown"); }
  void ConnectToPendingPlexaUrl() override { mJournal.calls.push_back("Connect"); }
  void RequestLuaReset() override { mJournal.calls.push_back("RequestLuaReset"); }
  void HandleChangedFiles(const ChangedFileList&) override { ++mJournal.changedHandOvers; }

private:
  Journal& mJournal;
};

TEST_F(StudioFrames, FailedSoakTestEndsTheRunWithAFailedReason)
{
  RunIsolated([&] {
    Journal journal;
    SetClientMaker([&journal] { return std::make_unique<StandInClient>(journal); });
    CommandLine cmd("-windowless -disable-main-thread-watchdog -render-native-soak-test", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    ASSERT_NE(studio.GetClient(), nullptr);
    EXPECT_EQ(journal.calls.at(1), "Init hosts") << "the combined build hosts its own server";
    // The soak test's clock points: three Lua resets, then the verdict.
    for (double appTime : {46.0, 76.0, 106.0, 136.0}) {
      Time::Get().mAppTime = appTime;
      studio.StepFrame();
    }
    size_t resets = 0;
    for (const std::string& call : journal.calls) resets += call == "RequestLuaReset";
    EXPECT_EQ(resets, 3u);
    // No frames were retained (no renderer): the verdict fails, and the closing reason
    // says so although the exit code stays 0.
    EXPECT_EQ(GetContext().GetExitReason(), "RenderNativeSoakTest: FAILED");
    EXPECT_FALSE(studio.GetInitFailed());
    journal.calls.clear();
    studio.Shutdown();
    ASSERT_EQ(journal.calls.size(), 2u);
    EXPECT_EQ(journal.calls[0], "OnClose");
    EXPECT_EQ(journal.calls[1], "Shutdown");
  });
}

TEST_F(StudioFrames, ChangedAppDataFilesReachTheSides)
{
  RunIsolated([&] {
    Journal journal;
    SetServerMaker([&journal] { return std::make_unique<StandInServer>(journal); });
    std::filesystem::create_directories(mDir / "app" / "Data");
    CommandLine cmd("-windowless -disable-main-thread-watchdog", (mDir / "app" / "KelvaneStudio").string());
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    studio.StepFrame();
    std::ofstream(mDir / "app" / "Data" / "new.lua") << "return 1";
    for (int i = 0; i < 500 && journal.changed.empty(); ++i) {
      ::usleep(10000);
      studio.StepFrame();
    }
    ASSERT_FALSE(journal.changed.empty());
    EXPECT_EQ(journal.changed[0].path.GetFilename().ToString(), "new.lua");
    EXPECT_TRUE(journal.changed[0].root == GetContext().mAppDataPath);
    studio.Shutdown();
  });
}

TEST_F(StudioFrames, EmptyStudioRunsEveryFrameStep)
{
  RunIsolated([&] {
    CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    EXPECT_EQ(studio.GetSurface().state, Studio::kSurfaceRunning);
    EXPECT_EQ(studio.GetSideName(), "Studio");

    const uint64_t firstCounter = studio.GetStudioFrameCounter();
    EXPECT_FALSE(studio.StepFrame());
    // The first pre-update schedules the periodic save a minute ahead; it does not save.
    EXPECT_NEAR(studio.GetNextConfigSaveTime(), Time::Get().mAppTime + 60.0, 0.2);
    EXPECT_FALSE(std::filesystem::exists(UserData() / "StudioCfg.keConfig"));
    EXPECT_FALSE(studio.StepFrame());
    // Without a client the studio's own frame counter numbers the frames.
    EXPECT_EQ(studio.GetStudioFrameCounter(), firstCounter + 2);
    // The previous frame's scopes are published under "SUF/".
    EXPECT_EQ(KELog::CollectByPrefix("SUF/Update Frame").size(), 2u) << "the body and its pre-update";
    EXPECT_EQ(KELog::CollectByPrefix("SUF/Update Handoff").size(), 1u);
    EXPECT_EQ(KELog::GetValue("Frames/Current Frame", -1.0f), static_cast<float>(Time::Get().mAppFrame - 1));

    // Work posted for the frame thread runs in the next update; its time shows in the
    // loading-task statistics of the update after.
    bool ran = false;
    GetContext().mLoadingResultsDispatcher->Post("test loading result", [&ran] { ran = true; });
    studio.StepFrame();
    EXPECT_TRUE(ran);
    studio.StepFrame();
    EXPECT_EQ(GetContext().mLoadingTaskStats.count("test loading result"), 1u);

    // The viewport scale setting is clamped, never refused; another type is ignored.
    GlobalConfig::Get().Set("Renderer/ViewportScale", Vec2f{8.0f, 0.1f}, KETYPE_Vec2f);
    studio.StepFrame();
    EXPECT_EQ(GetContext().mPixelScale, (Vec2f{4.0f, 0.25f}));
    GlobalConfig::Get().Set("Renderer/ViewportScale", 3);
    studio.StepFrame();
    EXPECT_EQ(GetContext().mPixelScale, (Vec2f{1.0f, 1.0f}));

    studio.Shutdown();
    EXPECT_EQ(studio.GetSurface().state, Studio::kSurfaceClosed);
    // Shut-down writes the user config file.
    EXPECT_TRUE(std::filesystem::exists(UserData() / "StudioCfg.keConfig"));
  });
}

// Without a preference folder (no XDG_DATA_HOME, no HOME) the user data lies in the current
// folder's "UserData"; the run's logger flushes its sinks at Error.
TEST_F(StudioFrames, WithoutAPreferenceFolderTheUserDataIsTheCurrentFolders)
{
  RunIsolated([&] {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    ASSERT_EQ(::chdir(mDir.c_str()), 0);
    CommandLine cmd("-windowless", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    EXPECT_EQ(GetContext().mUserDataPath.ToString(), (mDir / "UserData").string());
    EXPECT_TRUE(std::filesystem::is_directory(mDir / "UserData"));
    ASSERT_NE(GetLogger(), nullptr);
    EXPECT_EQ(GetLogger()->flush_level(), spdlog::level::err);
    studio.Shutdown();
  });
}

// What the render front end sees of the frame clock: the frame number counts on in every
// mode, the time and delta are frozen with the option, else the clamped, scaled delta.
TEST_F(StudioFrames, PreRenderFrameTimeFollowsTheClockOrTheFrozenTime)
{
  const struct {
    const char* options;
    double frozen; // < 0: the clock's own time
  } cases[] = {{"", -1.0}, {"-render-frozen-time", 100.0}, {"-render-frozen-time 7.5", 7.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    RunIsolated([&] {
      CommandLine cmd(std::string("-windowless ") + c.options, "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      const render::PreRender& pre = render::PreRender::Get();
      studio.StepFrame();
      uint64_t last = pre.frameNumber;
      for (int i = 0; i < 4; ++i) {
        // Frames longer than the clock's 0.1 s clamp: the clamped delta is not the real one.
        ::usleep(150000);
        studio.StepFrame();
        // The frame end has moved the clock on by this frame.
        const Time& clock = Time::Get();
        EXPECT_EQ(pre.frameNumber, clock.mAppFrame - 1);
        EXPECT_EQ(pre.frameNumber, last + 1) << "one frame number per frame";
        last = pre.frameNumber;
        if (c.frozen < 0.0) {
          EXPECT_NEAR(pre.totalTime, clock.mAppTime - clock.mRealDeltaTime, 1e-9);
          EXPECT_EQ(pre.deltaTime, clock.mDeltaTime);
          EXPECT_LT(pre.deltaTime, clock.mRealDeltaTime) << "the clamped delta, not the real one";
        } else {
          EXPECT_EQ(pre.totalTime, c.frozen);
          EXPECT_EQ(pre.deltaTime, 1.0 / 60.0);
        }
      }
      studio.Shutdown();
    });
  }
}

// A studio hosting the server adds its common assets folder as the "Common Assets" source.
TEST_F(StudioFrames, TheServerSideGetsTheCommonAssetsSource)
{
  RunIsolated([&] {
    SetServerMaker(NoServerSide);
    const std::filesystem::path common = mDir / "common";
    std::filesystem::create_directories(common);
    std::ofstream(common / "note.lua") << "return 1";
    CommandLine cmd("-windowless -disable-main-thread-watchdog -common-assets-path " + common.string(),
                    "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    const AssetSource* source = Assets::Get().FindSourceByName("Common Assets");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(FilePath(source->mRootFolder).ToString(), FilePath(common.string() + "/").ToString());
    EXPECT_NE(source->FindAssetByRelPath("note.lua"), nullptr);
    studio.Shutdown();
  });
}

// The pre-update: the automatic viewport scale is stored back under the setting, and the
// client gets the changed-file list every frame, empty or not.
TEST_F(StudioFrames, AutomaticViewportScaleIsStoredAndTheClientSeesEveryChangedFileList)
{
  RunIsolated([&] {
    Journal journal;
    SetClientMaker([&journal] { return std::make_unique<StandInClient>(journal); });
    SetServerMaker(NoServerSide);
    CommandLine cmd("-windowless -disable-main-thread-watchdog", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    ConfigMapBasic& config = GlobalConfig::Get();
    config.Set("Renderer/ViewportScale", Vec2f{3.0f, 3.0f}, KETYPE_Vec2f);
    config.Set("Renderer/ViewportScaleAuto", true, KETYPE_bool);
    const int before = journal.changedHandOvers;
    for (int i = 0; i < 3; ++i) studio.StepFrame();
    EXPECT_EQ(journal.changedHandOvers - before, 3);
    const Vec2f stored = config.Get<Vec2f>("Renderer/ViewportScale", Vec2f{0.0f, 0.0f});
    EXPECT_NE(stored, (Vec2f{3.0f, 3.0f})) << "the computed scale replaces the stored one";
    EXPECT_EQ(GetContext().mPixelScale.x, std::clamp(stored.x, 0.25f, 4.0f));
    EXPECT_EQ(GetContext().mPixelScale.y, std::clamp(stored.y, 0.25f, 4.0f));
    studio.Shutdown();
  });
}

// The cascades reach the voxel world with the quality's voxels per texel.
TEST_F(StudioFrames, ShadowCascadesCarryTheQualitysVoxelsPerTexel)
{
  RunIsolated([&] {
    Journal journal;
    SetServerMaker([&journal] { return std::make_unique<StandInServer>(journal); });
    SetFirstSceneMaker([&journal](bool, bool) { return std::make_unique<StandInWorld>(journal); });
    CommandLine cmd("-windowless -disable-main-thread-watchdog", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    KELog::SetValue("Dev/ShadowQuality", 2.0f);
    KELog::SetValue("Dev/EnableShadows", 1.0f);
    for (int i = 0; i < 4; ++i) studio.StepFrame();
    ASSERT_NE(studio.GetVoxelWorld(), nullptr);
    journal.shadowScales.clear();
    studio.StepFrame();
    ASSERT_EQ(journal.shadowScales.size(), 2u) << "quality 2 has two cascades";
    for (const auto& [slot, scale] : journal.shadowScales) EXPECT_EQ(scale, 2.0f) << "cascade " << slot;
    // The process-wide record the voxel world's summary text reads.
    const ShadowStatistics& stats = GetShadowStatistics();
    EXPECT_EQ(stats.quality, 2);
    EXPECT_EQ(stats.maps, 2u);
    EXPECT_EQ(stats.voxelsPerTexel, 2.0f);
    EXPECT_EQ(stats.mapSize, 2048u);
    studio.Shutdown();
  });
}

// A run of its own: a loaded machine can spend any short deadline before the first
// frames, so the steps above run without one.
TEST_F(StudioFrames, AutoExitRequestsTheExitOnceAtItsDeadline)
{
  RunIsolated([&] {
    CommandLine cmd("-windowless -auto-exit-after 0.2", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    const double deadline = studio.GetAutoExitDeadline();
    ASSERT_GT(deadline, 0.0);
    bool stopped = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopped && std::chrono::steady_clock::now() < giveUp) {
      const double before = GetAppTime();
      stopped = studio.StepFrame();
      if (stopped) break;
      EXPECT_LT(before, deadline) << "a frame that began past the deadline did not stop";
      ::usleep(2000);
    }
    ASSERT_TRUE(stopped);
    EXPECT_GE(GetAppTime(), deadline);
    EXPECT_EQ(studio.GetAutoExitDeadline(), 0.0);
    EXPECT_EQ(GetContext().GetExitReason(), "auto-exit-after elapsed during update");
    studio.Shutdown();
  });
}

TEST_F(StudioFrames, ServerSideGetsItsWorldPortsFileAndOrderedShutDown)
{
  RunIsolated([&] {
    Journal journal;
    SetServerMaker([&journal] { return std::make_unique<StandInServer>(journal); });
    SetFirstSceneMaker([&journal](bool clientOnly, bool) {
      EXPECT_FALSE(clientOnly);
      return std::make_unique<StandInWorld>(journal);
    });
    CommandLine cmd("-windowless -disable-main-thread-watchdog", "/opt/kelvane/KelvaneStudio");
    Studio studio(cmd, Studio::CallerDriven{});
    ASSERT_FALSE(studio.GetInitFailed());
    ASSERT_NE(studio.GetServer(), nullptr);

    studio.StepFrame();
    EXPECT_EQ(studio.GetVoxelWorld(), nullptr) << "the world comes one frame after start";
    studio.StepFrame();
    ASSERT_NE(studio.GetVoxelWorld(), nullptr);
    ASSERT_GE(journal.calls.size(), 2u);
    EXPECT_EQ(journal.calls[0], "CreateScene");
    EXPECT_EQ(journal.calls[1], "ScheduleLoadPlexa");

    const std::filesystem::path ports = UserData() / "server.xml";
    ASSERT_TRUE(std::filesystem::exists(ports));
    const auto written = std::filesystem::last_write_time(ports);
    uint16_t voxel = 0, ui = 0;
    ASSERT_TRUE(GetContext().ReadServerPorts(voxel, ui));
    EXPECT_EQ(voxel, 57313);
    EXPECT_EQ(ui, 57576);

    // A script time scale that asks for millions of fixed steps gets a bounded frame.
    const int fixedBefore = journal.fixedUpdates;
    Time::Get().mTimeScale = 1.0e7;
    studio.StepFrame();
    Time::Get().mTimeScale = 1.0;
    EXPECT_EQ(journal.fixedUpdates - fixedBefore, static_cast<int>(Studio::kMaxFixedStepsPerFrame));
    studio.StepFrame();
    EXPECT_LE(journal.fixedUpdates - fixedBefore, static_cast<int>(Studio::kMaxFixedStepsPerFrame) + 6)
      << "the skipped backlog does not come back";
    EXPECT_EQ(std::filesystem::last_write_time(ports), written) << "written once per run";

    // Each update hands the world the render size and scale first; no capture is on its way.
    EXPECT_GT(journal.updates, 0);
    EXPECT_EQ(journal.auxWidth, std::max(1u, GetContext().mScreenSize.x));
    EXPECT_EQ(journal.auxHeight, std::max(1u, GetContext().mScreenSize.y));
    EXPECT_EQ(journal.auxScale, 1.0f);
    EXPECT_EQ(journal.screenshotFlags, 0);
    studio.Captures().SetFrameDue(true);
    studio.StepFrame();
    studio.Captures().SetFrameDue(false);
    EXPECT_EQ(journal.screenshotFlags, 1);

    journal.calls.clear();
    GetContext().RequestExitApp("test over");
    studio.Shutdown();
    // A server-only process disconnects its clients before closing; the combined build
    // has no client side here, so it counts as one.
    ASSERT_EQ(journal.calls.size(), 2u);
    EXPECT_EQ(journal.calls[0], "Disconnect Server is restarting");
    EXPECT_EQ(journal.calls[1], "OnClose");
    EXPECT_FALSE(std::filesystem::exists(ports));
  });
}

} // namespace
} // namespace ke::studio
