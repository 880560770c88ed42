// The studio's render path driven frame by frame: video start-up and its options, the
// render targets, the frame path on the Null device, a scripted recording device (its
// admission, publication, replay and owner thread under the test's control) for the
// worker modes, overlap, drops and suspension, the view, the shadow maps and the
// developer render settings; and the GL device on a window of a private X server.
#include "AppDataFolder.h"
#include "AppStartupProfiler.h"
#include "Context.h"
#include "Studio.h"
#include "StubClient.h"
#include "FpsThrottle.h"
#include "StudioOptions.h"

#include "Core/ConfigMapBasic.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/Tests/XServerSession.h"
#include "Database/Private/VRGuiCanvas.h"
#include "NoServerSide.h"
#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/ShaderTranslator.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PointLights.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/RenderTarget.h"
#include "Scene/SkyRenderPass.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Render/ChannelRendering.h"
#include "Studio/Render/RenderPixelCheck.h"
#include "Studio/Render/SceneRendering.h"
#include "Studio/Render/VRPointerObject.h"
#include "Studio/VR/OpenVR.h"
#include "Studio/VR/Tests/ScriptedVR.h"
#include "Studio/VR/Tests/VRFakes.h"
#include "FakeXrScript.h"
#include "Studio/VR/VRDrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace ke::studio {
namespace {

using render::BackendType;
using render::FrameAdmissionStatus;

// A recording device whose answers the test scripts: the admission's statuses, whether
// publications are taken, whether a replay produces a picture, and (for the overlap test)
// a replay that waits until the worker's next update has started. Its owner is the
// thread that made it; the storages are the Null device's.
class ScriptedBackend final : public render::BackendNull,
                              public render::FrameAdmission,
                              public render::FrameResultSource {
public:
  explicit ScriptedBackend(const render::RenderDeviceSettings& settings)
      : BackendNull(settings), mOwner(std::this_thread::get_id())
  {
    sCurrent = this;
    sSharedContext = settings.sharedContext;
  }
  ~ScriptedBackend() override
  {
    sCurrent = nullptr;
    CloseCreationQueue();
    ClearTables({&PipelineTable(), &RenderTargetTable(), &ShaderTable(), &SamplerTable(), &BufferTable(),
                 &TextureTable()});
  }

  BackendType DeviceKind() override { return BackendType::GL; }
  bool IsRenderOwnerThread() override { return std::this_thread::get_id() == mOwner; }
  render::FrameAdmission* GetFrameAdmission() override { return this; }
  render::FrameResultSource* GetFrameResultSource() override { return this; }
  bool Present(uint64_t*) override
  {
    offOwnerCalls += IsRenderOwnerThread() ? 0 : 1;
    ++presents;
    return true;
  }
  // Every swap interval is taken, on the owner only.
  bool SetSwapInterval(render::VSyncMode) override
  {
    ++swapIntervals;
    return IsRenderOwnerThread();
  }
  bool PublishSealedFrame(std::unique_ptr<render::FrameRecording>& recording) override
  {
    offOwnerCalls += IsRenderOwnerThread() ? 0 : 1;
    ++publishes;
    if (refusePublication) return false;
    publishedMarkers = recording->mTimingScopes;
    mMailbox.push_back(std::move(recording));
    mUpdatesAtPublish = updatesStarted.load();
    return true;
  }
  FrameAdmissionStatus GrantFrameTicket(const render::FrameTicket& request, render::FrameTicket& ticket) override
  {
    offOwnerCalls += IsRenderOwnerThread() ? 0 : 1;
    FrameAdmissionStatus status = FrameAdmissionStatus::Granted;
    if (!admissions.empty()) {
      status = admissions.front();
      admissions.pop_front();
    }
    ticket = request;
    if (status == FrameAdmissionStatus::Granted) ticket.frameNumber = ++mFrameNumbers;
    return status;
  }
  void ReleaseFrameTicket(render::FrameTicket& ticket) override { ticket = {}; }
  std::unique_ptr<render::FrameRecording> TakeRecycledRecording() override
  {
    if (mRecycled.empty()) return nullptr;
    auto r = std::move(mRecycled.back());
    mRecycled.pop_back();
    return r;
  }
  bool ReplayPendingFrame(render::FrameResult& result, uint64_t beginA, uint64_t) override
  {
    offOwnerCalls += IsRenderOwnerThread() ? 0 : 1;
    if (mMailbox.empty()) return false;
    if (replayWaitsForUpdate) {
      // Held until the worker's next update runs: the replay then overlaps it for sure.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (updatesStarted.load() <= mUpdatesAtPublish && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::unique_ptr<render::FrameRecording> frame = std::move(mMailbox.front());
    mMailbox.pop_front();
    // As the GL replay: a replay naming other begin values than the recording's is stale.
    if (beginA != 0 && beginA != frame->mBeginValueA) ++staleReplays;
    result.publicationId = frame->mPublicationId;
    result.frameNumber = frame->mFrameNumber;
    result.serial = frame->mSerial;
    bool success = true;
    if (failedReplays > 0) {
      --failedReplays;
      success = false;
    }
    result.success = success ? 1 : 0;
    ++replays;
    frame->Reset();
    mRecycled.push_back(std::move(frame));
    return true;
  }

  static inline std::shared_ptr<const void> sSharedContext;
  static inline ScriptedBackend* sCurrent = nullptr;
  static inline std::atomic<uint64_t> updatesStarted{0};
  std::deque<FrameAdmissionStatus> admissions;
  bool refusePublication = false;
  bool replayWaitsForUpdate = false;
  uint32_t failedReplays = 0;
  std::vector<render::RecordedTimingScope> publishedMarkers; // of the last frame taken
  std::atomic<uint64_t> presents{0}, publishes{0}, replays{0}, offOwnerCalls{0}, staleReplays{0}, swapIntervals{0};

private:
  std::thread::id mOwner;
  std::deque<std::unique_ptr<render::FrameRecording>> mMailbox;
  std::vector<std::unique_ptr<render::FrameRecording>> mRecycled;
  uint64_t mFrameNumbers = 0;
  uint64_t mUpdatesAtPublish = 0;
};

std::unique_ptr<render::BackendBase> MakeScripted(const render::RenderDeviceSettings& s)
{
  return std::make_unique<ScriptedBackend>(s);
}

// A client side that notes what the render path shows it.
class RenderClient : public StubClient {
public:
  void PreUpdate() override
  {
    ++ScriptedBackend::updatesStarted;
    if (onUpdate) onUpdate();
  }
  // The client numbers its frames in its update, as the real one does.
  void Update() override { ++frames; }
  uint64_t GetFrameCounter() const override { return frames; }
  bool HasVRDevice() const override { return vr; }
  void GetViewPanelRect(int32_t& l, int32_t& t, int32_t& r, int32_t& b) const override
  {
    l = panel[0], t = panel[1], r = panel[2], b = panel[3];
  }
  void RenderClientScene(uint32_t) override { sceneLocks.push_back(render::PreRender::Get().drawsSuppressed); }
  void RenderUI() override
  {
    uiMarkers = render::PreRender::Get().GetRecorder().ActiveRecorder().GetFrameState().mRecording.mTimingScopes;
    if (onRenderUI) onRenderUI();
  }

  static inline RenderClient* sCurrent = nullptr;
  RenderClient() { sCurrent = this; }
  ~RenderClient() override { sCurrent = nullptr; }
  std::function<void()> onUpdate, onRenderUI;
  std::vector<bool> sceneLocks;
  std::vector<render::RecordedTimingScope> uiMarkers; // the frame's pass markers as the UI starts
  int32_t panel[4] = {0, 0, 0, 0};
  uint64_t frames = 0;
  bool vr = false;
};

bool Logged(const test::LogCapture& log, std::string_view text, size_t times = 0)
{
  size_t n = 0;
  for (const std::string& t : log.Texts()) n += t.find(text) != std::string::npos ? 1 : 0;
  return times == 0 ? n > 0 : n == times;
}

// Whether this process's studio log file (below XDG_DATA_HOME) holds the text: start-up
// lines come before a test can capture the log.
bool LogFileHas(const std::string& text)
{
  const char* home = std::getenv("XDG_DATA_HOME");
  std::error_code ec;
  if (!home) return false;
  for (std::filesystem::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    std::ifstream in(it->path());
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    if (all.find(text) != std::string::npos) return true;
  }
  return false;
}

// A death-test child reports its failures only through its exit code: print them.
void PrintChildFailures()
{
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed())
      std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(), part.message());
  }
}

class StudioRender : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_render_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  // Each studio runs in a fresh process (the context's exit request never clears).
  // `scripted` puts the scripted recording device in the Null device's place.
  void RunIsolated(const std::function<void()>& body, bool scripted, bool client = true)
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        // The child's failure lines go where the death test shows them.
        ::dup2(2, 1);
        ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        InstallStudioRenderBackends();
        if (scripted) render::SetBackendConstructor(BackendType::Null, &MakeScripted);
        if (client) SetClientMaker([] { return std::make_unique<RenderClient>(); });
        if (client) SetServerMaker(NoServerSide); // a client-only studio in the default flavour
        if (!GetClientMaker()) SetClientMaker(NoClientSide); // no client side unless the test brings one
        body();
        SetClientMaker(nullptr);
        PrintChildFailures();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  }
  // A studio on the GL device in a fresh process with an X server of its own, started and
  // stopped in the child: the studios of earlier tests in this process leave their asset
  // sources and shader sets behind, and no server is left running when the child ends.
  // Returns false (the test then skips) when the X server could not be started.
  bool RunIsolatedWithX(const std::function<void()>& body)
  {
    constexpr int kNoXServer = 77;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    auto exited = [&code](int status) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code == 0 || code == kNoXServer;
    };
    EXPECT_EXIT(
      {
        ::dup2(2, 1);
        test::XServerSession x;
        x.Start();
        if (x.display.empty()) std::_Exit(kNoXServer);
        body();
        x.StopAll();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      exited, "");
    return code != kNoXServer;
  }
  static std::string Options(const std::string& extra)
  {
    return "-windowless -disable-main-thread-watchdog -max-client-fps 0 " + extra;
  }

  std::filesystem::path mDir;
};

TEST_F(StudioRender, WindowlessRunsTheFramePathOnTheNullDevice)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-device Vulkan -render-upload-staging 5"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_NE(studio.GetBackend(), nullptr);
      EXPECT_EQ(studio.GetBackendType(), BackendType::Null);
      EXPECT_FALSE(studio.IsRecordingBackend());
      // Windowless: the platform options are not read.
      EXPECT_EQ(studio.GetGraphicsOptions().mUploadStaging, -1);
      test::LogCapture log;
      const uint64_t counter = studio.GetStudioFrameCounter();
      for (int i = 0; i < 5; ++i) studio.StepFrame();
      EXPECT_EQ(studio.GetPresentedFrames(), 5u);
      EXPECT_EQ(studio.GetWorkerMode(), kWorkerOff) << "the Null device updates on the frame thread";
      EXPECT_EQ(studio.Overlapped().GetTotalDropped(), 0u);
      // One frame number per frame without a client, not one for the whole run.
      EXPECT_EQ(studio.GetStudioFrameCounter(), counter + 5);
      // The main target: the drawable's size, depth-stencil and two colours, kept across frames.
      const render::RenderTargetInfo& main = studio.GetRenderInputs().mainTarget;
      ASSERT_TRUE(main.handle.IsValid());
      EXPECT_EQ(main.width, 1600u);
      EXPECT_EQ(main.height, 900u);
      EXPECT_EQ(main.attachmentMask, 28u);
      const render::ResourceHandle before = main.handle;
      studio.StepFrame();
      EXPECT_TRUE(studio.GetRenderInputs().mainTarget.handle.SameResource(before));
      EXPECT_FALSE(Logged(log, "RenderWholeFrame"));
      studio.Shutdown();
    },
    false, false);
}

TEST_F(StudioRender, VideoStartUpOptions)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-device gl -renderer-viewport-scale 2 -renderer-viewport-scale-y 8 "
                              "-sky-bake-faces-per-frame 9 -sky-bake-max-resolution=-1 -cascade-shadow-quality 4 "
                              "-render-device-vsyncmode Disabled"),
                      "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      EXPECT_EQ(GetContext().mPixelScale, (Vec2f{2.0f, 4.0f}));
      EXPECT_FALSE(GlobalConfig::Get().Get<bool>("Renderer/ViewportScaleAuto", true));
      EXPECT_EQ(GetSkyBakeSettings().facesPerFrame, 6);
      EXPECT_EQ(GetSkyBakeSettings().maxResolution, 0);
      EXPECT_EQ(scene::GetSkyBakeOptions().facesPerFrame, 6);
      EXPECT_EQ(scene::GetSkyBakeOptions().maxResolution, 0);
      EXPECT_EQ(studio.GetGraphicsOptions().mVSyncMode, render::VSyncMode::Disabled);
      EXPECT_FLOAT_EQ(KELog::GetValue("Dev/ShadowQuality", -1.0f), 4.0f);
      EXPECT_FLOAT_EQ(KELog::GetValue("Dev/ShadowIntensity", -1.0f), 0.93f);
      // Quality 4: the first cascade map is 4096 square with three layers.
      const ShadowSettings& shadows = studio.GetShadowSettings();
      EXPECT_EQ(shadows.appliedCascadeQuality, 4);
      EXPECT_EQ(shadows.cascadeMapSize, 4096u);
      EXPECT_EQ(shadows.cascadeCount, 3u);
      ASSERT_NE(studio.GetRenderInputs().cascadeShadowMap, nullptr);
      EXPECT_EQ(studio.GetRenderInputs().cascadeShadowMap->Name(), "cascade_shadowmap_4");
      EXPECT_EQ(studio.GetRenderInputs().cascadeShadowMap->Layers().size(), 3u);
      studio.Shutdown();
    },
    false, false);
}

// One shader translation service for the process, made at the first video start-up and
// handed to every device made after it; the remote option keeps translation off the process.
TEST_F(StudioRender, VideoStartUpMakesOneShaderTranslationServiceForTheProcess)
{
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote);
    RunIsolated(
      [remote] {
        CommandLine cmd(Options(remote ? "-shader-translation-remote" : ""), "/opt/kelvane/KelvaneStudio");
        EXPECT_EQ(Studio::GetShaderTranslation(), nullptr);
        std::shared_ptr<render::ShaderTranslationService> first;
        {
          Studio studio(cmd, Studio::CallerDriven{});
          ASSERT_FALSE(studio.GetInitFailed());
          first = Studio::GetShaderTranslation();
          ASSERT_NE(first, nullptr);
          EXPECT_EQ(ScriptedBackend::sSharedContext, first) << "handed to the device";
          EXPECT_EQ(first->TranslatesLocally(), !remote && render::IsLocalShaderTranslationAvailable());
          EXPECT_EQ(first->TranslatesLocally() || first->GivesSpirv(), !remote) << "remote asks a server";
          studio.Shutdown();
        }
        ScriptedBackend::sSharedContext.reset();
        Studio again(cmd, Studio::CallerDriven{});
        EXPECT_EQ(Studio::GetShaderTranslation(), first) << "made once";
        EXPECT_EQ(ScriptedBackend::sSharedContext, first);
        again.Shutdown();
      },
      true);
  }
}

// The start-up reads the app data's scripts, materials and shader files before video
// start-up; the asset database reports how many.
TEST_F(StudioRender, StartUpPreloadsTheStartUpAssetTypes)
{
  RunIsolated(
    [] {
      const uint64_t first = KELog::GetNewestEntryIndex();
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      std::vector<std::string> lines;
      for (const KELog::LogEntry& e : KELog::GetEntriesSince(first))
        if (e.msg.find("PreloadAssets loaded ") != std::string::npos) lines.push_back(e.msg);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].find("PreloadAssets loaded 0 assets"), std::string::npos) << lines[0];
      studio.Shutdown();
    },
    false);
}

// Number options that are not finite numbers: each is refused where it is read, with a
// warning naming it, and its default stands, so nothing of it reaches the saved config.
TEST_F(StudioRender, NumberOptionsThatAreNotFiniteKeepTheirDefaults)
{
  const struct {
    const char* value;
    bool refused;
  } rows[] = {{"nan", true}, {"inf", true}, {"-inf", true}, {"abc", true}, {"1e999", true}, {"2", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    RunIsolated(
      [&] {
        const std::string v = row.value;
        // "-name=value": a value that starts with '-' would be read as an option of its own.
        CommandLine cmd("-windowless -force-stdout-logsink -max-client-fps 0 -renderer-viewport-scale=" + v +
                          " -main-thread-stuck-time=" + v + " -auto-exit-after=" + v,
                        "/opt/kelvane/KelvaneStudio");
        ::testing::internal::CaptureStdout();
        Studio studio(cmd, Studio::CallerDriven{});
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(studio.GetInitFailed());
        const Vec2f scale = row.refused ? Vec2f{1.0f, 1.0f} : Vec2f{2.0f, 2.0f};
        EXPECT_EQ(GetContext().mPixelScale, scale);
        EXPECT_EQ(GlobalConfig::Get().Get<Vec2f>("Renderer/ViewportScale", Vec2f{1.0f, 1.0f}), scale);
        const double exitAfter = studio.GetAutoExitDeadline() - GetAppTime();
        EXPECT_NEAR(exitAfter, row.refused ? 30.0 : 2.0, 1.0);
        EXPECT_NE(out.find(row.refused ? "main thread stuck time is set to 40\n" : "main thread stuck time is set to 2\n"),
                  std::string::npos)
          << out;
        const std::string warnings[] = {
          "Studio::InitVideo: option -renderer-viewport-scale '" + v + "' is not a finite number; using 1",
          "Studio::InitMainThreadWatchdog: option -main-thread-stuck-time '" + v +
            "' is not a finite number; using 40 s",
          "Studio::Init: option -auto-exit-after '" + v + "' is not a finite number; using 30 s"};
        for (const std::string& w : warnings) {
          const size_t at = out.find(w);
          EXPECT_EQ(at != std::string::npos, row.refused) << w << "\n" << out;
          EXPECT_EQ(at, out.rfind(w)) << "once: " << w;
        }
        studio.StepFrame();
        EXPECT_EQ(GetContext().mPixelScale, scale);
        studio.Shutdown();
      },
      false, false);
  }
}

// The stored viewport scale is refused when it is not finite, at start-up and in the
// pre-update (a script or an edited file), and the setting is repaired; the UI rectangle
// never converts a non-finite size.
TEST_F(StudioRender, AStoredViewportScaleThatIsNotFiniteIsRefusedAndRepaired)
{
  RunIsolated(
    [] {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      ConfigMapBasic& config = GlobalConfig::Get();
      CommandLine cmd(Options("-force-stdout-logsink"), "/opt/kelvane/KelvaneStudio");
      {
        // A run that saves a NaN scale in the user config, as an earlier build did.
        Studio first(cmd, Studio::CallerDriven{});
        ASSERT_FALSE(first.GetInitFailed());
        config.Set("Renderer/ViewportScale", Vec2f{nan, 1.5f}, KETYPE_Vec2f);
        first.Shutdown();
      }
      ::testing::internal::CaptureStdout();
      Studio studio(cmd, Studio::CallerDriven{});
      const std::string out = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(studio.GetInitFailed());
      EXPECT_NE(out.find("Studio::InitVideo: setting Renderer/ViewportScale (nan, 1.5) is not finite; using (1, 1)"),
                std::string::npos)
        << out;
      EXPECT_EQ(GetContext().mPixelScale, (Vec2f{1.0f, 1.0f}));
      EXPECT_EQ(config.Get<Vec2f>("Renderer/ViewportScale", Vec2f{0.0f, 0.0f}), (Vec2f{1.0f, 1.0f}));

      test::LogCapture log;
      config.Set("Renderer/ViewportScale", Vec2f{2.0f, std::numeric_limits<float>::infinity()}, KETYPE_Vec2f);
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_TRUE(Logged(log, "Studio::PreUpdate: setting Renderer/ViewportScale (2, inf) is not finite; using (1, 1)", 1));
      EXPECT_EQ(GetContext().mPixelScale, (Vec2f{1.0f, 1.0f}));
      EXPECT_EQ(config.Get<Vec2f>("Renderer/ViewportScale", Vec2f{0.0f, 0.0f}), (Vec2f{1.0f, 1.0f}));

      GetContext().mPixelScale = Vec2f{nan, 1.0e30f};
      const Recti ui = studio.GetClientUIRect();
      EXPECT_EQ(ui.GetSizeX(), 0);
      EXPECT_EQ(ui.GetSizeY(), std::numeric_limits<int32_t>::max());
      GetContext().mPixelScale = Vec2f{1.0f, 1.0f};
      studio.Shutdown();
    },
    false, false);
}

// Options and settings that name nothing usable say so once, with the value and what is
// used instead; an unknown enum name also keeps the registry lookup's own error line.
TEST_F(StudioRender, OptionsThatDoNothingSaySo)
{
  const struct {
    const char* options;
    int storedVSync; // -1: none stored
    const char* line;
    const char* registryLine; // null: none
  } rows[] = {
    {"-log-level Loud", -1,
     "Studio::Init0: option -log-level 'Loud' is not a level name (Critical, Error, Warn, Info, Debug, Trace); using "
     "Info",
     "KETypeStringToEnum: Enum value not found. Enum: CoreMessageLevel, Value: Loud"},
    {"-render-device Metal", -1, "Studio::InitVideo: option -render-device 'Metal' is not a BackendType name; using WebGPU",
     "KETypeStringToEnum: Enum value not found. Enum: BackendType, Value: Metal"},
    {"-render-device-vsyncmode sometimes", -1,
     "Studio::InitVideo: option -render-device-vsyncmode 'sometimes' is not a VSyncMode name; using Default",
     "KETypeStringToEnum: Enum value not found. Enum: VSyncMode, Value: sometimes"},
    {"-env-image-type Box", -1,
     "Studio::CanEnableIBL: option -env-image-type 'Box' is not a LightprobeMapType name; using Sphere",
     "KETypeStringToEnum: Enum value not found. Enum: LightprobeMapType, Value: Box"},
    {"", 7,
     "Studio::InitVideo: setting Renderer/VSyncMode 7 is not a vsync mode (0 Default, 1 Enabled, 2 Disabled, 3 "
     "Adaptive); using Default",
     nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    RunIsolated(
      [&] {
        CommandLine cmd(Options(std::string("-force-stdout-logsink ") + row.options), "/opt/kelvane/KelvaneStudio");
        if (row.storedVSync >= 0) {
          // Stored by a first run, read back from the user config by the second.
          Studio first(cmd, Studio::CallerDriven{});
          GlobalConfig::Get().Set("Renderer/VSyncMode", row.storedVSync, KETYPE_int32);
          first.Shutdown();
        }
        ::testing::internal::CaptureStdout();
        Studio studio(cmd, Studio::CallerDriven{});
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(studio.GetInitFailed());
        const size_t at = out.find(row.line);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_EQ(at, out.rfind(row.line));
        if (row.registryLine) {
          const size_t error = out.find(row.registryLine);
          EXPECT_NE(error, std::string::npos) << out;
          const size_t lineStart = out.rfind('\n', error) == std::string::npos ? 0 : out.rfind('\n', error);
          EXPECT_NE(out.substr(lineStart, error - lineStart).find("[error]"), std::string::npos) << "an error line";
          EXPECT_EQ(error, out.rfind(row.registryLine));
        }
        EXPECT_EQ(studio.GetGraphicsOptions().mVSyncMode, render::VSyncMode::Default);
        studio.Shutdown();
      },
      false, false);
  }
  // A window size that names no window: the window is made resizable at its saved size.
  for (const char* text : {"abc", "0x0", "-5x300", "640x"}) {
    SCOPED_TRACE(text);
    test::LogCapture log;
    CommandLine cmd(std::string("-window-size=") + text, "/opt/kelvane/KelvaneStudio");
    EXPECT_EQ(FixedWindowSizeOption(cmd), (TVector2<int>{0, 0}));
    EXPECT_TRUE(Logged(log, std::string("Studio::InitWindow: option -window-size '") + text +
                              "' is not <width>x<height> of at least 1x1; using a resizable window at the saved size",
                       1));
  }
  test::LogCapture log;
  EXPECT_EQ(FixedWindowSizeOption(CommandLine("-window-size 640x360", "/opt/kelvane/KelvaneStudio")),
            (TVector2<int>{640, 360}));
  EXPECT_FALSE(Logged(log, "window-size"));
}

TEST_F(StudioRender, ViewportScaleIsClampedAndAutomaticScaleFollowsThePixelBudget)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-renderer-viewport-scale 0.1"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      EXPECT_EQ(GetContext().mPixelScale, (Vec2f{0.25f, 0.25f}));
      const struct {
        int32_t w, h;
        float s;
      } cases[] = {{1920, 1080, 1.0f}, {3840, 2160, 0.54f}, {0, 0, 1.0f}, {20000, 20000, 0.5f}};
      for (const auto& c : cases) EXPECT_FLOAT_EQ(Studio::ComputeAutoViewportScale(c.w, c.h).x, c.s) << c.w;
      GlobalConfig::Get().Set("Renderer/MobileScenePixelBudget", std::string("lots"), KETYPE_string);
      EXPECT_FLOAT_EQ(Studio::ComputeAutoViewportScale(3840, 2160).x, 0.54f) << "a text budget is ignored";
      EXPECT_FALSE(studio.CanEnableIBL()) << "no environment image in the sample data";
      studio.Shutdown();
    },
    false, false);
}

TEST_F(StudioRender, WorkerModesRunTheirSelfTests)
{
  const struct {
    const char* option;
    uint8_t mode;
    uint32_t frames;
  } cases[] = {
    {"", kWorkerOverlap, 1200},
    {"-render-update-worker", kWorkerSynchronous, 1200},
    {"-render-update-overlap -render-update-worker", kWorkerOverlap, 180},
    {"-render-update-synchronous -render-update-overlap", kWorkerOff, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    RunIsolated(
      [&] {
        CommandLine cmd(Options(std::string("-render-report ") + c.option), "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        ASSERT_FALSE(studio.GetInitFailed());
        ASSERT_NE(ScriptedBackend::sCurrent, nullptr);
        ASSERT_TRUE(studio.IsRecordingBackend());
        ScriptedBackend& backend = *ScriptedBackend::sCurrent;
        backend.replayWaitsForUpdate = c.mode == kWorkerOverlap;
        // The client's update asks the frame thread for work through the main-thread runner.
        std::thread::id ranOn;
        RenderClient::sCurrent->onUpdate = [&] {
          Studio::RunOnFrameThread(&studio, [](void* p) { *static_cast<std::thread::id*>(p) = std::this_thread::get_id(); },
                                   &ranOn);
        };
        test::LogCapture log;
        for (uint32_t i = 0; i < c.frames; ++i) studio.StepFrame();
        EXPECT_EQ(studio.GetWorkerMode(), c.mode);
        EXPECT_EQ(ranOn, std::this_thread::get_id()) << "owner work runs on the frame thread";
        EXPECT_EQ(backend.offOwnerCalls.load(), 0u) << "publication, replay and present stay on the owner";
        EXPECT_EQ(backend.staleReplays.load(), 0u) << "every replay names the values its frame began with";
        EXPECT_EQ(studio.Overlapped().GetTotalDropped(), 0u);
        const uint64_t pictures = backend.presents.load();
        if (c.mode == kWorkerOff) {
          EXPECT_EQ(pictures, c.frames);
          EXPECT_FALSE(Logged(log, "RenderUpdateWorker"));
        } else {
          EXPECT_TRUE(studio.IsWorkerRunning());
          EXPECT_EQ(studio.GetWorkerCompletions(), c.frames);
          EXPECT_TRUE(Logged(log, "RenderUpdateOwnerServiceTest: PASSED", 1));
          EXPECT_TRUE(Logged(log, "RenderWorkerPreRenderFrames: PASSED", 1));
          EXPECT_TRUE(Logged(log, "RenderUpdateWorkerFrames: PASSED", 1));
          EXPECT_EQ(Logged(log, "RenderUpdateWorkerStreamingTest: PASSED", 1), c.frames >= 1200);
        }
        if (c.mode == kWorkerOverlap) {
          // Every frame but the last is replayed and presented inside the next hand-off.
          EXPECT_EQ(studio.Overlapped().GetConsumed(), c.frames - 1);
          EXPECT_EQ(studio.Overlapped().GetConsumedDuringUpdate(), c.frames - 1);
          EXPECT_EQ(pictures, c.frames - 1);
          EXPECT_TRUE(Logged(log, "RenderNativeOverlapFrames: PASSED (120 retained frames", 1));
        } else if (c.mode == kWorkerSynchronous) {
          EXPECT_EQ(studio.Overlapped().GetConsumed(), 0u) << "the synchronous boundary never defers";
          EXPECT_EQ(pictures, c.frames);
        }
        studio.Shutdown();
        EXPECT_FALSE(studio.IsWorkerRunning());
      },
      true);
  }
}

// The timing test's window names the worker mode it measured, counts the owner requests
// serviced in it (one per frame here, where the client's update asks for one) and fills
// its columns: the pre-render in every mode (on the worker when it pre-renders: a UI that
// takes 2 ms to record shows in the column, though the frame thread's own render call
// only replays), the publish-to-present latency where frames are deferred (overlap).
TEST_F(StudioRender, TheTimingWindowReportsItsModeAndItsOwnerRequests)
{
  const struct {
    const char* option;
    const char* mode;
    bool counts;
    bool deferred;
  } cases[] = {
    {"-render-update-synchronous -render-update-overlap", "mode synchronous;", false, false},
    {"-render-update-worker", "mode sequential-worker;", true, false},
    {"-render-update-overlap", "mode overlap;", true, true},
  };
  // A column's mean in milliseconds, from the text before it to " ms".
  const auto column = [](const std::string& line, const std::string& name) {
    const size_t at = line.find(name);
    return at == std::string::npos ? -1.0 : std::stod(line.substr(at + name.size()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    RunIsolated(
      [&] {
        CommandLine cmd(Options(std::string("-render-timing-test -render-timing-exit ") + c.option),
                        "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        ASSERT_FALSE(studio.GetInitFailed());
        RenderClient::sCurrent->onUpdate = [&] { Studio::RunOnFrameThread(&studio, [](void*) {}, &studio); };
        RenderClient::sCurrent->onRenderUI = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
        test::LogCapture log;
        Time::Get().mAppTime = 50.0;
        for (int i = 0; i < 700 && !GetContext().IsExitRequested(); ++i) studio.StepFrame();
        std::string timing, services;
        for (const std::string& t : log.Texts()) {
          if (t.find("RenderTimingTest: ") != std::string::npos) timing = t;
          if (t.find("RenderTimingOwnerServices: ") != std::string::npos) services = t;
        }
        EXPECT_NE(timing.find(c.mode), std::string::npos) << timing;
        EXPECT_GE(column(timing, "PreRender (including owner-service waits) "), 2.0) << timing;
        EXPECT_GT(column(timing, "update/handoff "), 0.0) << timing;
        if (c.deferred) {
          EXPECT_GT(column(timing, "delayed replay/present "), 0.0) << timing;
          EXPECT_GT(column(timing, "publish-to-present "), 0.0) << timing;
        }
        ASSERT_FALSE(services.empty()) << ::testing::PrintToString(log.Texts());
        const uint64_t n = std::stoull(services.substr(services.find(": ") + 2));
        if (c.counts) EXPECT_GE(n, 600u) << services;
        else EXPECT_EQ(n, 0u) << services;
        studio.Shutdown();
      },
      true);
  }
}

// The soak verdict in the overlapped mode: enough retained frames, every update handed to
// the worker completed, so it passes and ends the run.
TEST_F(StudioRender, TheNativeSoakPassesWithOrderedOverlappedUpdates)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-native-soak-test -render-update-overlap"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      test::LogCapture log;
      for (double appTime : {46.0, 76.0, 106.0}) {
        Time::Get().mAppTime = appTime;
        studio.StepFrame();
      }
      for (int i = 0; i < 1250; ++i) studio.StepFrame();
      ASSERT_EQ(studio.GetWorkerMode(), kWorkerOverlap);
      ASSERT_GE(studio.Overlapped().GetConsumed(), 1200u);
      Time::Get().mAppTime = 136.0;
      studio.StepFrame();
      EXPECT_TRUE(Logged(log, "RenderNativeSoakTest: PASSED (three Lua reset requests, ", 1))
        << ::testing::PrintToString(log.Texts());
      EXPECT_EQ(GetContext().GetExitReason(), "native renderer soak completed");
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioRender, AnOwnerCallbackThatThrowsStopsTheWorkerAndUpdatesContinue)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-report -render-update-worker -render-update-owner-failure-test"),
                      "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      test::LogCapture log;
      for (int i = 0; i < 200; ++i) studio.StepFrame();
      EXPECT_TRUE(Logged(log, "RenderUpdateOwnerFailureTest: injecting expected owner callback exception", 1));
      EXPECT_TRUE(Logged(log, "RenderUpdateWorker: owner callback threw; closing requests", 1));
      EXPECT_TRUE(Logged(log, "RenderUpdateWorker: update handoff failed; continuing with synchronous updates", 1));
      EXPECT_TRUE(Logged(log, "RenderUpdateOwnerFailureTest: PASSED", 1));
      EXPECT_FALSE(studio.IsWorkerRunning());
      EXPECT_EQ(studio.GetWorkerCompletions(), 180u);
      // The studio goes on drawing on the frame thread; the worker is not started again.
      const uint64_t presents = ScriptedBackend::sCurrent->presents.load();
      for (int i = 0; i < 5; ++i) studio.StepFrame();
      EXPECT_EQ(ScriptedBackend::sCurrent->presents.load(), presents + 5);
      EXPECT_FALSE(studio.IsWorkerRunning());
      // Requests from threads that are neither the frame thread nor the worker are refused.
      bool ran = false;
      bool accepted = true;
      std::thread([&] {
        accepted = Studio::RunOnFrameThread(&studio, [](void* p) { *static_cast<bool*>(p) = true; }, &ran);
      }).join();
      EXPECT_FALSE(accepted);
      EXPECT_FALSE(ran);
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioRender, DroppedFramesAreReportedOnceAndRecoveryAfterLongRuns)
{
  const struct {
    uint32_t failures;
    bool longRun;
  } cases[] = {{299, false}, {300, true}};
  for (const auto& c : cases) {
    RunIsolated(
      [&] {
        CommandLine cmd(Options("-render-update-synchronous"), "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        ScriptedBackend& backend = *ScriptedBackend::sCurrent;
        test::LogCapture log;
        backend.failedReplays = c.failures;
        for (uint32_t i = 0; i < c.failures; ++i) studio.StepFrame();
        EXPECT_EQ(studio.Overlapped().GetTotalDropped(), c.failures);
        EXPECT_EQ(backend.presents.load(), 0u) << "a dropped frame is not presented";
        studio.StepFrame();
        EXPECT_EQ(backend.presents.load(), 1u);
        EXPECT_EQ(studio.Overlapped().GetConsecutiveDropped(), 0u);
        EXPECT_TRUE(Logged(log, "RenderWholeFrame: frame dropped; rendering continues with the next frame", 1));
        EXPECT_EQ(Logged(log, "RenderWholeFrame: 300 consecutive frames dropped; rendering keeps retrying", 1),
                  c.longRun);
        EXPECT_EQ(Logged(log, "RenderWholeFrame: rendering recovered after 300 dropped frames", 1), c.longRun);
        // A capture frame that is dropped is taken again from a later frame (the countdown
        // of 1 makes this frame the capture frame).
        studio.Captures().SetCountdown(1);
        backend.failedReplays = 1;
        studio.StepFrame();
        EXPECT_FALSE(studio.Captures().IsFrameDue());
        EXPECT_EQ(studio.Captures().GetCountdown(), 1u);
        studio.Captures().SetCountdown(0);
        studio.StepFrame();
        EXPECT_EQ(backend.presents.load(), 2u);
        // A refused publication is a dropped frame as well; the run goes on.
        backend.refusePublication = true;
        studio.StepFrame();
        EXPECT_EQ(studio.Overlapped().GetTotalDropped(), c.failures + 2);
        backend.refusePublication = false;
        studio.StepFrame();
        EXPECT_EQ(backend.presents.load(), 3u);
        studio.Shutdown();
      },
      true);
  }
}

// A pixel check that notes the hooks' calls and follows a script of states.
class NotingPixelCheck final : public RenderPixelCheck {
public:
  void RunCase(render::PreRender& preRender) override
  {
    ++runs;
    recordingAtRun = preRender.GetRecorder().IsRecording();
    if (runs == finishAfterRuns) mState = kFinished;
  }
  void PollReadback(render::BackendBase& backend) override
  {
    ++polls;
    onOwner = backend.IsRenderOwnerThread();
  }
  uint32_t runs = 0, polls = 0, finishAfterRuns = 0;
  bool recordingAtRun = false, onOwner = false;
};

TEST_F(StudioRender, ThePixelCheckOptionStartsTheCheckOnAGpuDeviceOnly)
{
  for (const bool scripted : {true, false}) {
    RunIsolated(
      [&] {
        CommandLine cmd(Options("-render-pixel-check -render-pixel-check-exit"), "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        test::LogCapture log; // the studio's logger is up from here
        if (scripted) {
          ASSERT_NE(studio.GetRenderPixelCheck(), nullptr);
          EXPECT_EQ(studio.GetRenderPixelCheck()->GetState(), RenderPixelCheck::kCreateResources);
          EXPECT_TRUE(GetContext().GetExitReason().empty());
        } else {
          // The Null device: no check, the verdict at once (logged during start-up) and the
          // exit it asks for.
          EXPECT_EQ(studio.GetRenderPixelCheck(), nullptr);
          EXPECT_EQ(GetContext().GetExitReason(), "render pixel check failed");
        }
        studio.StepFrame();
        EXPECT_FALSE(Logged(log, "Unknown option -render")) << "the check's options are declared";
        studio.Shutdown();
      },
      scripted);
  }
}

TEST_F(StudioRender, PixelCheckHooksRunOnRecordedFramesUntilTheCheckFinishes)
{
  for (const bool scripted : {true, false}) {
    RunIsolated(
      [&] {
        CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        auto owned = std::make_unique<NotingPixelCheck>();
        NotingPixelCheck& check = *owned;
        check.finishAfterRuns = 4;
        studio.SetRenderPixelCheck(std::move(owned));
        studio.StepFrame();
        if (!scripted) {
          // The Null device records nothing: neither hook runs.
          EXPECT_EQ(check.runs, 0u);
          EXPECT_EQ(check.polls, 0u);
          studio.Shutdown();
          return;
        }
        EXPECT_EQ(check.runs, 1u);
        EXPECT_TRUE(check.recordingAtRun) << "the case is recorded into the frame";
        EXPECT_EQ(studio.GetWorkerMode(), kWorkerOverlap);
        EXPECT_EQ(check.polls, 1u) << "no deferred replay while the check runs";
        EXPECT_TRUE(check.onOwner);
        // A frame that is not replayed polls nothing.
        ScriptedBackend::sCurrent->failedReplays = 1;
        studio.StepFrame();
        EXPECT_EQ(check.runs, 2u);
        EXPECT_EQ(check.polls, 1u);
        // Finished during the fourth set-up: its readback is not polled, and no later frame
        // calls either hook.
        for (int i = 0; i < 4; ++i) studio.StepFrame();
        EXPECT_EQ(check.runs, 4u);
        EXPECT_EQ(check.polls, 2u);
        EXPECT_TRUE(check.IsFinished());
        studio.Shutdown();
      },
      scripted);
  }
}

TEST_F(StudioRender, NoOverlapWithAVRDeviceOrACaptureInProgress)
{
  // A VR device keeps every update on the frame thread, whatever the options say.
  RunIsolated(
    [] {
      SetClientMaker([] {
        auto client = std::make_unique<RenderClient>();
        client->vr = true;
        return client;
      });
      CommandLine cmd(Options("-render-update-worker"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      test::LogCapture log;
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_FALSE(studio.IsWorkerRunning());
      EXPECT_TRUE(Logged(log, "RenderUpdateWorker: VR uses synchronous updates until its platform gate is validated", 1));
      EXPECT_EQ(ScriptedBackend::sCurrent->presents.load(), 3u);
      studio.Shutdown();
    },
    true);
  // The overlap mode replays and presents a frame at once while a capture is counted down.
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-update-overlap"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      studio.Captures().SetCountdown(5);
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_TRUE(studio.IsWorkerRunning());
      EXPECT_EQ(studio.Overlapped().GetConsumed(), 0u);
      EXPECT_EQ(ScriptedBackend::sCurrent->presents.load(), 3u);
      studio.Captures().SetCountdown(0);
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_EQ(studio.Overlapped().GetConsumed(), 2u);
      studio.Shutdown();
    },
    true);
}

// A client with a scripted VR device, made at video start-up and driven in its early
// update as the real one is.
class VRRenderClient : public RenderClient {
public:
  explicit VRRenderClient(vrtest::ScriptedVR* device)
  {
    VR::RegisterClass("StudioScriptedVR", [device] { return static_cast<VR*>(device); });
  }
  bool CreateVRFromCommandLine() override { return drive.Create("StudioScriptedVR"); }
  void EarlyUpdate() override { drive.UpdateFrame(CameraState(), 1.0f); }
  bool HasVRDevice() const override { return drive.HasDevice(); }
  VRDrive* GetVRDrive() override { return &drive; }
  uint64_t GetSceneRenderingValue() const override { return reinterpret_cast<uint64_t>(drive.Device()); }
  VRDrive drive;
};

// Scene rendering is set up with the VR device that video start-up made: both pointers
// follow it, the multiview warning is logged and no post-process effect is made.
TEST_F(StudioRender, SceneRenderingIsSetUpWithTheClientsVRDevice)
{
  for (const bool vr : {false, true}) {
    SCOPED_TRACE(vr ? "with VR" : "without VR");
    RunIsolated(
      [&] {
        auto* device = vr ? new vrtest::ScriptedVR : nullptr;
        if (vr) SetClientMaker([device] { return std::make_unique<VRRenderClient>(device); });
        CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        ASSERT_FALSE(studio.GetInitFailed());
        const SceneRendering& rendering = GetContext().mSceneRendering;
        EXPECT_EQ(LogFileHas("postprocess effects disabled in VR as they don't handle multiview mode correctly"), vr);
        EXPECT_EQ(rendering.GetSlot(SceneRendering::kToneMappingSlot) != nullptr, !vr);
        EXPECT_EQ(rendering.GetSlot(SceneRendering::kFxaaSlot) != nullptr, !vr);
        int pointers = 0;
        for (SceneRenderObject* object : rendering.GetEffectsAndAuxiliaryObjects())
          if (auto* pointer = dynamic_cast<VRPointerObject*>(object)) {
            ++pointers;
            EXPECT_EQ(pointer->GetDevice(), static_cast<VR*>(device)) << pointer->GetHand();
          }
        EXPECT_EQ(pointers, 2);
        studio.Shutdown();
      },
      true);
  }
}

// A device that presents the frame itself: the window is not presented, but the frame
// still ends the start-up measurement.
TEST_F(StudioRender, AFrameTheVRDevicePresentsStillEndsTheStartUpAndServicesCaptures)
{
  RunIsolated(
    [] {
      auto* device = new vrtest::ScriptedVR;
      device->multiview = true;
      device->submitAnswer = true;
      SetClientMaker([device] { return std::make_unique<VRRenderClient>(device); });
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      GetAppStartupProfiler().OnInitialClientUIRendered();
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_EQ(ScriptedBackend::sCurrent->presents.load(), 0u) << "the device presented";
      EXPECT_TRUE(GetAppStartupProfiler().IsFinished());
      studio.Shutdown();
    },
    true);
}

// A script on the render-update worker asks for a platform change: the request reaches
// the frame thread through the owner channel and gets its answer there.
TEST_F(StudioRender, PlatformRequestsFromTheWorkerAreAppliedOnTheFrameThread)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-update-worker"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      std::vector<bool> answers;
      bool onWorker = false;
      const std::thread::id frameThread = std::this_thread::get_id();
      RenderClient::sCurrent->onUpdate = [&] {
        onWorker = onWorker || std::this_thread::get_id() != frameThread;
        answers.push_back(Studio::RequestPlatformValue(2));
      };
      const uint64_t before = ScriptedBackend::sCurrent->swapIntervals.load();
      for (int i = 0; i < 5; ++i) studio.StepFrame();
      RenderClient::sCurrent->onUpdate = nullptr;
      ASSERT_TRUE(studio.IsWorkerRunning());
      EXPECT_TRUE(onWorker);
      EXPECT_EQ(answers, std::vector<bool>(5, true)) << "each was applied on the owner, the frame thread";
      EXPECT_EQ(ScriptedBackend::sCurrent->swapIntervals.load() - before, 5u);
      EXPECT_EQ(GlobalConfig::Get().Get<int32_t>("Renderer/VSyncMode", -1), 2);

      studio.Shutdown();
    },
    true);
}

// In the default client-only GPU mode scripts run on the worker: a script's full-screen
// toggle (KE:ToggleFullScreen) there reaches the window through the owner channel, twice:
// full screen and back. Each mode is read once the call has returned, after the frame
// thread applied it.
TEST_F(StudioRender, AFullScreenToggleFromTheWorkerReachesTheWindow)
{
  RunIsolated(
    [] {
      ::setenv("DISPLAY", ":ke-dummy", 1);
      ::setenv("SDL_VIDEODRIVER", "dummy", 1);
      CommandLine cmd("-disable-main-thread-watchdog -max-client-fps 0", "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_NE(studio.GetAppWindow(), nullptr);
      std::vector<bool> toggles;
      std::vector<DisplayMode> modes;
      bool onWorker = false;
      const std::thread::id frameThread = std::this_thread::get_id();
      RenderClient::sCurrent->onUpdate = [&] {
        if (toggles.size() == 2) return;
        onWorker = onWorker || std::this_thread::get_id() != frameThread;
        toggles.push_back(Studio::RequestToggleFullScreen());
        modes.push_back(studio.GetAppWindow()->GetDisplayMode());
      };
      for (int i = 0; i < 6; ++i) studio.StepFrame();
      RenderClient::sCurrent->onUpdate = nullptr;
      ASSERT_TRUE(studio.IsWorkerRunning());
      EXPECT_TRUE(onWorker);
      EXPECT_EQ(toggles, std::vector<bool>(2, true));
      ASSERT_EQ(modes.size(), 2u);
      EXPECT_NE(modes[0], DisplayMode::Windowed);
      EXPECT_EQ(modes[1], DisplayMode::Windowed);
      studio.Shutdown();
    },
    true);
}

// A client whose script asked for one posed capture: pending until it is answered.
class PosedCaptureClient : public RenderClient {
public:
  bool HasScreenshotRequest() const override { return request.pending; }
  bool GetScreenshotRequest(CaptureRequest& out) const override
  {
    out = request;
    return request.pending;
  }
  void DeliverScreenshot(const std::vector<uint8_t>&) override
  {
    request.pending = false;
    ++answers;
  }
  void FailScreenshotRequest(const std::string&) override
  {
    request.pending = false;
    ++answers;
  }
  CaptureRequest request;
  int answers = 0;
};

// A posed capture draws from its own camera for its frames only; the user's view comes
// back once it is answered and stays.
TEST_F(StudioRender, APosedCaptureGivesTheUsersViewBack)
{
  RunIsolated(
    [] {
      SetClientMaker([] { return std::make_unique<PosedCaptureClient>(); });
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      auto* client = static_cast<PosedCaptureClient*>(RenderClient::sCurrent);
      CameraState& view = GetContext().mSceneRendering.mViewCamera;
      const Vec3f userPosition{1.0f, 2.0f, 3.0f};
      view.SetPosition(userPosition);
      view.SetEulerAngles(Vec3f{0.0f, 30.0f, 0.0f});
      const auto userRotation = view.GetRotation();
      studio.StepFrame();
      client->request.pending = true;
      client->request.requestId = 7;
      client->request.width = client->request.height = 64;
      client->request.cameraPos = Vec3f{40.0f, 50.0f, 60.0f};
      client->request.cameraAngles = Vec3f{10.0f, 90.0f, 0.0f};
      bool sawCaptureCamera = false;
      for (int i = 0; i < 40 && client->answers == 0; ++i) {
        studio.StepFrame();
        sawCaptureCamera = sawCaptureCamera || view.GetPosition() == client->request.cameraPos;
      }
      ASSERT_EQ(client->answers, 1);
      EXPECT_TRUE(sawCaptureCamera) << "the capture's frames draw from its camera";
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_EQ(view.GetPosition(), userPosition);
      EXPECT_EQ(view.GetRotation(), userRotation);
      EXPECT_FALSE(studio.IsUserViewHeld());
      studio.Shutdown();
    },
    false);
}

// With channel rendering the composition object is made with the first channel targets
// and recorded last in the effects pass.
TEST_F(StudioRender, ChannelRenderingMakesItsCompositionOnce)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-channel-rendering"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      const SceneRendering& rendering = GetContext().mSceneRendering;
      ASSERT_FALSE(rendering.GetEffectsAndAuxiliaryObjects().empty());
      int compositions = 0;
      for (SceneRenderObject* object : rendering.GetEffectsAndAuxiliaryObjects())
        compositions += dynamic_cast<ChannelRendering*>(object) ? 1 : 0;
      EXPECT_EQ(compositions, 1);
      EXPECT_NE(dynamic_cast<ChannelRendering*>(rendering.GetEffectsAndAuxiliaryObjects().back()), nullptr);
      EXPECT_EQ(studio.GetRenderInputs().channelCount, 1u);
      EXPECT_EQ(studio.GetRenderInputs().channelTargets.size(), 2u);
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioRender, VRFramesFollowTheDevicesStatus)
{
  struct Case
  {
    const char* name;
    VR::UpdateStatus status;
    bool multiview, submitAnswer;
    // The device calls of one frame after UpdateFrame: the scripted device records its
    // frames, so the passes are committed once the frame is published.
    std::vector<std::string> frame;
    uint64_t presents;              // over three frames
  } cases[] = {
      {"two eyes, window presented", VR::UpdateStatus::Ok, false, false,
       {"UpdateView(0)", "GetSwapChainTarget(0)", "UpdateView(1)", "GetSwapChainTarget(1)", "Commit(0)", "Commit(1)",
        "SubmitFrame"},
       3},
      {"multiview, window not presented", VR::UpdateStatus::Ok, true, true,
       {"UpdateView(0)", "GetSwapChainTarget(0)", "Commit(0)", "SubmitFrame"}, 0},
      {"should not render", VR::UpdateStatus::ShouldNotRender, false, false, {"SubmitFrame"}, 3},
      {"not visible", VR::UpdateStatus::NotVisible, false, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunIsolated(
      [&] {
        auto* device = new vrtest::ScriptedVR;
        device->status = c.status;
        device->multiview = c.multiview;
        device->submitAnswer = c.submitAnswer;
        SetClientMaker([device] { return std::make_unique<VRRenderClient>(device); });
        CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
        Studio studio(cmd, Studio::CallerDriven{});
        for (int i = 0; i < 3; ++i) studio.StepFrame();
        // The last frame's calls, from its UpdateFrame on.
        auto last = std::find(device->calls.rbegin(), device->calls.rend(), "UpdateFrame").base();
        EXPECT_EQ(std::vector<std::string>(last, device->calls.end()), c.frame);
        EXPECT_EQ(ScriptedBackend::sCurrent->presents.load(), c.presents);
        studio.Shutdown();
      },
      true);
  }
}

TEST_F(StudioRender, ARefusedFrameStartSuspendsRenderingForTheRun)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-update-synchronous"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ScriptedBackend& backend = *ScriptedBackend::sCurrent;
      test::LogCapture log;
      // A deferred admission skips one frame without a word; a refused one suspends.
      backend.admissions = {FrameAdmissionStatus::Deferred, FrameAdmissionStatus::Refused};
      studio.StepFrame();
      EXPECT_FALSE(studio.IsRenderingSuspended());
      EXPECT_EQ(backend.presents.load(), 0u);
      studio.StepFrame();
      EXPECT_TRUE(studio.IsRenderingSuspended());
      for (int i = 0; i < 3; ++i) studio.StepFrame();
      EXPECT_EQ(backend.presents.load(), 0u);
      EXPECT_TRUE(Logged(log, "RenderWholeFrame: owner unavailable; rendering suspended until renderer recreation", 1));
      studio.Shutdown();
    },
    true);
}

TEST_F(StudioRender, SceneMaterialsAreLockedOnlyWhileTheSceneIsHiddenOrCovered)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-update-synchronous"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      RenderClient& client = *RenderClient::sCurrent;
      studio.StepFrame();
      studio.SetVoxelRenderingDisabled(true);
      studio.StepFrame();
      studio.SetVoxelRenderingDisabled(false);
      studio.SetScreenTransitionCovers(true);
      studio.StepFrame();
      studio.SetScreenTransitionCovers(false);
      studio.StepFrame();
      EXPECT_EQ(client.sceneLocks, (std::vector<bool>{false, true, true, false}));
      EXPECT_FALSE(render::PreRender::Get().drawsSuppressed);
      // The context's own lock holds outside the scene passes and comes back after them.
      GetContext().mMaterialBindingLock = true;
      studio.StepFrame();
      EXPECT_FALSE(client.sceneLocks.back());
      EXPECT_TRUE(render::PreRender::Get().drawsSuppressed) << "restored after the scene passes";
      GetContext().mMaterialBindingLock = false;
      studio.Shutdown();
    },
    true);
}

// The client's UI is drawn inside the studio's frame pass (kind 4): opened with the UI
// viewport's size just before the UI, closed by the neutral marker after it.
TEST_F(StudioRender, TheUiIsDrawnInsideTheStudiosFramePass)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-update-synchronous"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_NE(ScriptedBackend::sCurrent, nullptr);
      studio.StepFrame();
      const RenderClient& client = *RenderClient::sCurrent;
      ASSERT_FALSE(client.uiMarkers.empty());
      const render::RecordedTimingScope& opening = client.uiMarkers.back();
      EXPECT_EQ(opening.scopeId, 4u);
      EXPECT_EQ(opening.opens, 1u);
      EXPECT_EQ(opening.scopeValue, -1);
      const SurfaceState& surface = studio.GetSurface();
      EXPECT_EQ(opening.width, uint32_t(std::lround(surface.width * surface.scale)));
      EXPECT_EQ(opening.height, uint32_t(std::lround(surface.height * surface.scale)));

      const std::vector<render::RecordedTimingScope>& published = ScriptedBackend::sCurrent->publishedMarkers;
      ASSERT_EQ(published.size(), client.uiMarkers.size() + 1) << "nothing else is marked after the UI";
      EXPECT_EQ(published[published.size() - 2].scopeId, 4u);
      const render::RecordedTimingScope& closing = published.back();
      EXPECT_GE(closing.firstOperation, opening.firstOperation);
      EXPECT_EQ(closing.scopeId, 0u);
      EXPECT_EQ(closing.scopeValue, -1);
      EXPECT_EQ(closing.opens, 0u);
      EXPECT_EQ(closing.width, 0u);
      studio.Shutdown();
    },
    true);
}

// The voxel world's camera block holds its position in 1/8192 units and looks along its
// negative z axis; the server-only view's world matrix puts the eye there, turned so.
TEST(StudioViewCamera, TheLegacyCameraBlockGivesTheServerOnlyView)
{
  const float camera[16] = {0, 0, -1, 0, /*up*/ 0, 1, 0, 0, /*z*/ 1, 0, 0, 0,
                            /*position*/ 10 * 8192.0f, 2 * 8192.0f, -4 * 8192.0f, 1};
  const TMatrix4<float> world = Studio::LegacyCameraWorldMatrix(camera);
  const float expected[4][3] = {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}, {10, 2, -4}};
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_NEAR(world.row[r].x, expected[r][0], 1e-5f);
    EXPECT_NEAR(world.row[r].y, expected[r][1], 1e-5f);
    EXPECT_NEAR(world.row[r].z, expected[r][2], 1e-5f);
  }
}

TEST_F(StudioRender, ViewportUIRectangleAndDepthRange)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      Context& context = GetContext();
      RenderClient& client = *RenderClient::sCurrent;
      context.mScreenSize = {1000, 700};
      context.mRenderScale = 1.0f;
      context.mPixelScale = {1.0f, 1.0f};
      // Hidden panel: the whole surface.
      EXPECT_EQ(studio.GetViewportRect(), Recti(0, 0, 1000, 700));
      client.panel[0] = 100, client.panel[1] = 50, client.panel[2] = 900, client.panel[3] = 650;
      EXPECT_EQ(studio.GetViewportRect(), Recti(100, 50, 900, 650)) << "(100, 50, 800, 600), y flipped";
      context.mPixelScale = {0.5f, 2.0f};
      EXPECT_EQ(studio.GetClientUIRect(), Recti(0, 0, 400, 1200));
      client.panel[2] = 0;
      context.mScreenSize = {1001, 701};
      context.mRenderScale = 0.5f;
      EXPECT_EQ(studio.GetViewportRect(), Recti(0, 0, 501, 351)) << "halves round away from zero";

      context.mPixelScale = {1.0f, 1.0f};
      Frustum z = studio.UpdateZRange();
      EXPECT_FLOAT_EQ(z.GetAspectRatio(), 1001.0f / 701.0f);
      EXPECT_FLOAT_EQ(z.GetNearPlane(), 0.1f);
      KELog::SetValue("DevRend/Z-Force", 1.0f);
      KELog::SetValue("DevRend/Z-Near", 0.0f);
      KELog::SetValue("DevRend/Z-Far", 50.0f);
      z = studio.UpdateZRange();
      EXPECT_FLOAT_EQ(z.GetNearPlane(), 0.0f) << "replaced, even by 0";
      EXPECT_FLOAT_EQ(z.GetFarPlane(), 50.0f);
      KELog::SetValue("DevRend/Z-Force", 0.0f);
      // A zero-sized surface falls back to the view camera's own frustum.
      context.mScreenSize = {0, 0};
      context.mSceneRendering.mViewCamera.GetFrustum().SetFarPlane(123.0f);
      EXPECT_FLOAT_EQ(studio.UpdateZRange().GetFarPlane(), 123.0f);

      // View 0 is the only view, with the UI rectangle; a capture moves the camera unless kept.
      context.mScreenSize = {640, 480};
      context.mCaptureNow = true;
      context.mCaptureKeepsClientCamera = true;
      const Vec3f kept = context.mSceneRendering.mViewCamera.GetPosition();
      studio.SelectViewCamera();
      EXPECT_EQ(context.mSceneRendering.mViewCamera.GetPosition(), kept);
      context.mCaptureKeepsClientCamera = false;
      studio.SelectViewCamera();
      EXPECT_EQ(context.mSceneRendering.mViewCamera.GetPosition(), context.mCaptureCameraPos);
      context.mCaptureNow = false;
      ASSERT_EQ(studio.GetRenderInputs().views.size(), 1u);
      EXPECT_EQ(studio.GetRenderInputs().views[0].viewport.width, 640);
      EXPECT_EQ(studio.GetRenderInputs().views[0].viewport.height, 480);
      // The pre-render's current view list holds the same view for the draws' uniforms.
      const render::ViewConstants& view = studio.GetRenderInputs().views[0];
      const std::vector<ViewRecord>& records = render::PreRender::Get().viewStack.back();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].viewportWidth, 640);
      EXPECT_EQ(records[0].viewportHeight, 480);
      EXPECT_EQ(records[0].eye.row[3], view.cameraWorld.row[3]);
      EXPECT_EQ(records[0].viewProjPersp.row[2], view.viewProjection.row[2]);
      EXPECT_FLOAT_EQ(records[0].distance, view.pixelSize);
      EXPECT_FALSE(render::PreRender::Get().SetViewConstants(1, view)) << "past the list";
      studio.Shutdown();
    },
    false);
}

TEST_F(StudioRender, ShadowMapsFollowTheDeveloperValues)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options("-render-report"), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      test::LogCapture log;
      ShadowSettings& shadows = studio.GetShadowSettings();
      KELog::SetValue("Dev/ShadowQuality", 2.0f);
      studio.StepFrame();
      studio.StepFrame();
      EXPECT_EQ(shadows.appliedCascadeQuality, 2);
      EXPECT_EQ(shadows.cascadeMapSize, 2048u);
      EXPECT_EQ(shadows.cascadeCount, 2u);
      EXPECT_FLOAT_EQ(shadows.voxelsPerTexel, 2.0f);
      EXPECT_EQ(studio.GetRenderInputs().cascadeShadowMap->Name(), "cascade_shadowmap_2");
      EXPECT_TRUE(Logged(log, "RenderShadowAdmission: owner applied quality 2, 2048x2048, 2 layers", 1));
      EXPECT_EQ(GetShadowStatistics().mapSize, 2048u);
      // The cascade fit: one view per cascade over the map, light boxes around the main
      // view's slices, scales padded to three.
      KELog::SetValue("Dev/EnableShadows", 1.0f);
      studio.StepFrame();
      const StudioRenderInputs& inputs = studio.GetRenderInputs();
      ASSERT_EQ(inputs.cascadeViews.size(), 2u);
      ASSERT_EQ(inputs.sun.cascadeMatrices.size(), 2u);
      ASSERT_EQ(inputs.cascadeScales.size(), 3u);
      EXPECT_GT(inputs.cascadeScales[0], 0.0f);
      EXPECT_EQ(inputs.cascadeScales[1], 1.0f);
      EXPECT_EQ(inputs.cascadeScales[2], 1.0f);
      EXPECT_FLOAT_EQ(inputs.sunLeading[0], 500.0f);
      const render::ViewConstants& main = inputs.views.front();
      for (size_t i = 0; i < 2; ++i) {
        const render::ViewConstants& cascade = inputs.cascadeViews[i];
        EXPECT_EQ(cascade.viewport.width, 2048);
        EXPECT_EQ(cascade.viewport.height, 2048);
        // A point on the view axis inside slice i (splits at 10 and 100) lands in the box.
        const float d = i == 0 ? 5.0f : 50.0f;
        const TMatrix4<float> toLight = main.cameraWorld * cascade.viewProjection;
        float p[4] = {0, 0, 0, 0};
        const float v[4] = {0.0f, 0.0f, -d, 1.0f};
        for (int c = 0; c < 4; ++c)
          for (int r = 0; r < 4; ++r) p[c] += v[r] * toLight(r, c);
        for (int c = 0; c < 3; ++c) {
          EXPECT_GE(p[c] / p[3], -1.0f) << i << " " << c;
          EXPECT_LE(p[c] / p[3], 1.0f) << i << " " << c;
        }
      }
      // The shaders' inputs: the sun's cascade matrices, splits and intensity reach the
      // pre-render's scene-pass state.
      const render::ScenePassState& pass = render::PreRender::Get().scenePassState;
      ASSERT_EQ(pass.lightMatrices.size(), 2u);
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(pass.lightMatrices[i], inputs.sun.cascadeMatrices[i]) << i;
      EXPECT_EQ(pass.cascadeSplits, inputs.sun.cascadeDistances);
      EXPECT_EQ(pass.cascadeIntervals, (TVector4<float>{inputs.sun.cascadeVector[0], inputs.sun.cascadeVector[1],
                                                        inputs.sun.cascadeVector[2], inputs.sun.cascadeVector[3]}));
      // The voxel world's shadow passes draw into the cascade map's layers, which the
      // scene-pass state shares.
      EXPECT_EQ(render::PreRender::Get().scenePassState.shadowMapTarget, inputs.cascadeShadowMap);
      const std::vector<const render::RenderTargetInfo*> cascadeTargets = studio.ShadowTargetsOfFrame();
      ASSERT_EQ(cascadeTargets.size(), 2u);
      for (size_t i = 0; i < 2; ++i) EXPECT_EQ(cascadeTargets[i], &inputs.cascadeShadowMap->Layers()[i]);
      KELog::SetValue("Dev/EnableShadows", 0.0f);
      studio.StepFrame();
      EXPECT_TRUE(studio.ShadowTargetsOfFrame().empty());

      // Out-of-range values change nothing.
      for (float q : {6.0f, -1.0f}) {
        KELog::SetValue("Dev/ShadowQuality", q);
        studio.StepFrame();
        EXPECT_EQ(shadows.appliedCascadeQuality, 2);
        EXPECT_EQ(shadows.requestedCascadeQuality, 2);
      }
      // The point-shadow values are clamped; without casters no point map is kept.
      KELog::SetValue("Dev/PointShadows/Size", 10.0f);
      studio.UpdatePointShadows(0);
      EXPECT_EQ(shadows.wantedPointShadowFaceSize, 64u);
      EXPECT_EQ(shadows.wantedPointShadowLights, 0u);
      KELog::SetValue("Dev/PointShadows/Size", 5000.0f);
      studio.UpdatePointShadows(0);
      EXPECT_EQ(shadows.wantedPointShadowFaceSize, 2048u);

      // Casters in front of the camera get a map, slots and face views within the budget.
      KELog::SetValue("Dev/PointShadows/Size", 256.0f);
      Context& context = GetContext();
      context.mSceneRendering.mViewCamera.SetPosition({0.0f, 0.0f, 0.0f});
      context.mSceneRendering.mViewCamera.SetEulerAngles({0.0f, 0.0f, 0.0f});
      auto& casters = studio.GetShadowCasters();
      casters.clear();
      for (uint64_t i = 1; i <= 3; ++i) {
        ShadowCaster c;
        c.id[0] = i;
        c.position = {0.0f, 0.0f, -5.0f * static_cast<float>(i)};
        c.radius = 1.0f;
        casters.push_back(c);
      }
      studio.UpdatePointShadows(3);
      studio.ServicePointShadowMaps();
      // The wanted count is the developer value (4), not the number of casters.
      EXPECT_EQ(shadows.appliedPointShadowLights, 4u);
      EXPECT_EQ(studio.GetRenderInputs().pointShadowMap->Layers().size(), 24u);
      studio.UpdatePointShadows(3);
      EXPECT_LE(studio.GetRenderInputs().pointShadowViews.size(), 12u) << "15 views less the three cascades";
      EXPECT_GT(studio.GetRenderInputs().pointShadowViews.size(), 0u);
      EXPECT_TRUE(render::PreRender::Get().HasStateFlags(uint64_t(render::RendererStateFlags::PointShadows)));
      EXPECT_EQ(studio.GetRenderInputs().pointShadowFaceMatrices.size(), 24u);
      // The face matrices and each slot's light (position, radius) reach the pre-render.
      {
        const render::ScenePassState& pass = render::PreRender::Get().scenePassState;
        ASSERT_EQ(pass.pointShadowMatrices.size(), 24u);
        for (size_t k = 0; k < 24; ++k)
          EXPECT_EQ(pass.pointShadowMatrices[k], studio.GetRenderInputs().pointShadowFaceMatrices[k]) << k;
        ASSERT_EQ(pass.pointShadowOrigins.size(), 4u);
        const auto& slots = studio.GetRenderInputs().pointShadowSlots;
        for (size_t k = 0; k < 4; ++k)
          EXPECT_EQ(pass.pointShadowOrigins[k], (TVector4<float>{slots[k].position.x, slots[k].position.y,
                                                                 slots[k].position.z, slots[k].radius}))
            << k;
        EXPECT_EQ(pass.pointShadowLayers, studio.GetRenderInputs().pointShadowFaces);
        EXPECT_GT(pass.pointShadowOrigins[0].w, 0.0f) << "a selected light";
        // The front end's cube faces in texture space: a point ahead of the light on a face's
        // axis lands in the middle of the face, a point above it (the face's up vector) in the
        // upper half, and a point nearer than the near plane (0.05) before the depth range.
        const TVector3<float> dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
        const TVector3<float> ups[6] = {{0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}};
        const auto toFace = [](const TMatrix4<float>& m, const TVector3<float>& p) {
          float out[4] = {0, 0, 0, 0};
          const float v[4] = {p.x, p.y, p.z, 1.0f};
          for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) out[c] += v[r] * m(r, c);
          return TVector3<float>(out[0] / out[3], out[1] / out[3], out[2] / out[3]);
        };
        const TVector4<float> light = pass.pointShadowOrigins[0];
        const TVector3<float> centre(light.x, light.y, light.z);
        for (int f = 0; f < 6; ++f) {
          const TMatrix4<float>& m = pass.pointShadowMatrices[f];
          const auto at = [&](float ahead, float above) {
            const TVector3<float>& d = dirs[f];
            const TVector3<float>& u = ups[f];
            return toFace(m, {centre.x + d.x * ahead + u.x * above, centre.y + d.y * ahead + u.y * above,
                              centre.z + d.z * ahead + u.z * above});
          };
          const TVector3<float> middle = at(0.5f, 0.0f);
          EXPECT_NEAR(middle.x, 0.5f, 1e-4f) << f;
          EXPECT_NEAR(middle.y, 0.5f, 1e-4f) << f;
          EXPECT_GT(middle.z, 0.0f) << f;
          EXPECT_LT(middle.z, 1.0f) << f;
          EXPECT_GT(at(0.5f, 0.2f).y, 0.6f) << f;
          EXPECT_LT(at(0.03f, 0.0f).z, 0.0f) << f;
        }
        // The face's pass renders the same face in clip space.
        const std::vector<render::ViewConstants>& faceViews = studio.GetRenderInputs().pointShadowViews;
        for (size_t k = 0; k < faceViews.size(); ++k) {
          const TMatrix4<float>& biased = pass.pointShadowMatrices[studio.GetRenderInputs().pointShadowFaces[k]];
          TMatrix4<float> expected;
          render::ApplyShadowBias(expected, faceViews[k].viewProjection);
          EXPECT_EQ(expected, biased) << k;
        }
      }
      // Three cascades handed, the map has two layers: the third has no target; each local
      // view draws into the point map's layer of its face.
      EXPECT_EQ(render::PreRender::Get().scenePassState.pointShadowTarget, studio.GetRenderInputs().pointShadowMap);
      const std::vector<const render::RenderTargetInfo*> targets = studio.ShadowTargetsOfFrame();
      ASSERT_EQ(targets.size(), 3 + studio.GetRenderInputs().pointShadowViews.size());
      EXPECT_EQ(targets[2], nullptr);
      for (size_t k = 0; k < studio.GetRenderInputs().pointShadowFaces.size(); ++k)
        EXPECT_EQ(targets[3 + k],
                  &studio.GetRenderInputs().pointShadowMap->Layers()[studio.GetRenderInputs().pointShadowFaces[k]]);
      casters.clear();
      studio.UpdatePointShadows(0);
      studio.ServicePointShadowMaps();
      EXPECT_EQ(studio.GetRenderInputs().pointShadowMap, nullptr);
      EXPECT_EQ(render::PreRender::Get().scenePassState.pointShadowTarget, nullptr);
      EXPECT_FALSE(render::PreRender::Get().HasStateFlags(uint64_t(render::RendererStateFlags::PointShadows)));
      studio.Shutdown();
    },
    false);
}

TEST_F(StudioRender, DeveloperRenderSettings)
{
  RunIsolated(
    [] {
      CommandLine cmd(Options(""), "/opt/kelvane/KelvaneStudio");
      Studio studio(cmd, Studio::CallerDriven{});
      render::PreRender& preRender = render::PreRender::Get();
      const uint64_t fog = uint64_t(render::RendererStateFlags::Fog);
      const uint64_t shadows = uint64_t(render::RendererStateFlags::Shadows);
      Context& context = GetContext();
      context.mSceneRendering.mBGColor[0] = 255, context.mSceneRendering.mBGColor[1] = 0, context.mSceneRendering.mBGColor[2] = 51, context.mSceneRendering.mBGColor[3] = 255;
      KELog::SetValue("Dev/Fog/Density", 0.001f);
      studio.UpdateDevRenderSettings();
      EXPECT_FALSE(preRender.HasStateFlags(fog));
      KELog::SetValue("Dev/Fog/Density", 0.0011f);
      studio.UpdateDevRenderSettings();
      EXPECT_TRUE(preRender.HasStateFlags(fog));
      EXPECT_FLOAT_EQ(studio.GetRenderInputs().fog.colour[0], 1.0f);
      EXPECT_FLOAT_EQ(studio.GetRenderInputs().fog.colour[2], 0.2f);

      // A sun below the horizon shines from the other side, weaker.
      KELog::SetValue("Dev/SunAzimuth", 10.0f);
      KELog::SetValue("Dev/SunAltitude", -30.0f);
      KELog::SetValue("Dev/EnableShadows", 1.0f);
      studio.UpdateDevRenderSettings();
      const float a = 190.0f * 0.017453292f, h = 30.0f * 0.017453292f;
      const float* d = studio.GetRenderInputs().sun.sunDirection;
      EXPECT_NEAR(d[0], -std::sin(a) * std::cos(h), 1e-5);
      EXPECT_NEAR(d[1], -std::sin(h), 1e-5);
      EXPECT_NEAR(d[2], -std::cos(a) * std::cos(h), 1e-5);
      EXPECT_TRUE(preRender.HasStateFlags(shadows));
      EXPECT_NEAR(studio.GetRenderInputs().shadowIntensity, 0.93f * 0.55f, 1e-5);
      KELog::SetValue("Dev/SunAltitude", 0.5f);
      studio.UpdateDevRenderSettings();
      EXPECT_FLOAT_EQ(studio.GetRenderInputs().shadowIntensity, 0.0f);
      // The value mirrors the flag; a change switches it.
      KELog::SetValue("Dev/EnableShadows", 0.0f);
      studio.UpdateDevRenderSettings();
      EXPECT_FALSE(preRender.HasStateFlags(shadows));
      studio.Shutdown();
    },
    false);
}

// Mesa unloads its software driver at exit with an allocation still held; pinned, the
// driver keeps its name in the leak report, where the suppression file matches it.
void PinSoftwareDriver()
{
  for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so", "libgallium_dri.so"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/dri/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
}

TEST_F(StudioRender, WindowUsesTheGLDeviceAndPresents)
{
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolatedWithX([&] {
    PinSoftwareDriver();
    ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
    // Without a Vulkan driver (the software one is named only through VK_ICD_FILENAMES) the
    // default WebGPU device cannot be made and GL takes its place.
    ::unsetenv("VK_ICD_FILENAMES");
    InstallStudioRenderBackends();
    const std::string exe = MakeTestAppFolder(mDir);
    {
      CommandLine cmd("-disable-main-thread-watchdog -window-size 320x200 -client-vram-mb 256", exe);
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_NE(studio.GetBackend(), nullptr);
      EXPECT_EQ(studio.GetBackendType(), BackendType::GL) << "WebGPU by default, GL in its place";
      // The built-in shader texts came from the app data folder and reached the pre-render
      // and the device.
      render::PreRender& preRender = render::PreRender::Get();
      const std::shared_ptr<const render::ShaderSourceSet> set = preRender.GetBuiltinShaderSources();
      ASSERT_TRUE(set);
      for (const std::string& text : set->texts) EXPECT_FALSE(text.empty());
      EXPECT_NE(set->texts[0].find("KE_COMMAND_UI"), std::string::npos);
      EXPECT_EQ(studio.GetBackend()->CurrentShaderSet(), set);
      for (int i = 0; i < 10; ++i) studio.StepFrame();
      EXPECT_EQ(studio.GetPresentedFrames(), 10u);
      EXPECT_FALSE(studio.IsRenderingSuspended());

      // A reload makes a new set for both; the device takes it at its next frame.
      ReloadShaders();
      const std::shared_ptr<const render::ShaderSourceSet> reloaded = preRender.GetBuiltinShaderSources();
      ASSERT_TRUE(reloaded);
      EXPECT_NE(reloaded, set);
      EXPECT_EQ(reloaded->texts, set->texts);
      // A text that no longer resolves keeps the current set, with the loader's error line.
      std::filesystem::remove(mDir / "app" / "Data" / "Shaders" / "Builtin" / "PlatformPreamble.glsl");
      {
        test::LogCapture log;
        ReloadShaders();
        EXPECT_TRUE(Logged(log, "Unable to resolve built-in shader asset 'fdd518547c8a4053a9f3e85a627d1e9d'", 1));
      }
      EXPECT_EQ(preRender.GetBuiltinShaderSources(), reloaded);
      studio.Shutdown();
    }
  });
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

// The window's picture as the X server holds it: "import" (ImageMagick) writes it as a
// binary PPM, read here into RGB bytes; empty when it could not be taken.
struct WindowShot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};
WindowShot TakeWindowShot(const std::string& windowId, const std::filesystem::path& file)
{
  WindowShot shot;
  if (test::RunTool({"import", "-window", windowId, "-depth", "8", "ppm:" + file.string()}) != 0) return shot;
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int maxValue = 0;
  in >> magic >> shot.width >> shot.height >> maxValue;
  in.get();
  if (!in || magic != "P6" || maxValue != 255 || shot.width <= 0 || shot.height <= 0) return {};
  shot.rgb.resize(size_t(shot.width) * shot.height * 3);
  in.read(reinterpret_cast<char*>(shot.rgb.data()), std::streamsize(shot.rgb.size()));
  if (!in) return {};
  return shot;
}

// With no side that draws, the GL device still presents, and the window shows the
// background colour (not what the driver left in it), and a new colour from the next
// frame on. The pacing follows the driver's answer to the swap interval: refused, the loop
// paces itself to the display; an explicit frame-rate option holds as given.
TEST_F(StudioRender, TheWindowShowsTheBackgroundColour)
{
  if (!test::OnPath("import")) GTEST_SKIP() << "ImageMagick's import not installed: the window screenshot needs it";
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolatedWithX([&] {
    PinSoftwareDriver();
    ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
    ::unsetenv("VK_ICD_FILENAMES"); // the default WebGPU device falls back to GL
    InstallStudioRenderBackends();
    SetServerMaker(NoServerSide); // a studio without sides in the default flavour
    SetClientMaker(NoClientSide);
    const std::string exe = MakeTestAppFolder(mDir);
    {
      CommandLine cmd("-disable-main-thread-watchdog -force-stdout-logsink -window-size 320x200", exe);
      ::testing::internal::CaptureStdout();
      Studio studio(cmd, Studio::CallerDriven{});
      const std::string out = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(studio.GetInitFailed()) << out;
      ASSERT_EQ(studio.GetBackendType(), BackendType::GL);
      ASSERT_EQ(studio.GetClient(), nullptr);
      ASSERT_EQ(studio.GetServer(), nullptr);
      const bool refused = out.find("Swap interval 1 refused by the driver") != std::string::npos;
      const float refresh = GetContext().mDisplay.currentMode.refreshRate;
      EXPECT_EQ(studio.GetDisplayPaceFps(), refused ? DisplayPaceFps(true, false, refresh, 60) : 0) << out;
      if (refused) {
        EXPECT_NE(out.find("the frame loop paces itself to " + std::to_string(studio.GetDisplayPaceFps())),
                  std::string::npos);
      }

      std::string id = test::Xdo("search --onlyvisible --name \"Kelvane Studio\"");
      if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
      ASSERT_FALSE(id.empty()) << "the studio's window is not on the X server";
      Context& context = GetContext();
      for (const Colorf colour : {Colorf(0.2f, 0.6f, 0.4f, 1.0f), Colorf(0.9f, 0.1f, 0.5f, 0.0f)}) {
        context.SetBGColor(colour);
        const uint8_t want[3] = {context.mSceneRendering.mBGColor[0], context.mSceneRendering.mBGColor[1], context.mSceneRendering.mBGColor[2]};
        for (int i = 0; i < 4; ++i) studio.StepFrame();
        const WindowShot shot = TakeWindowShot(id, mDir / "window.ppm");
        ASSERT_EQ(shot.width, 320);
        ASSERT_EQ(shot.height, 200);
        for (const auto& [px, py] : {std::pair{0, 0}, std::pair{319, 0}, std::pair{0, 199}, std::pair{319, 199},
                                     std::pair{160, 100}}) {
          const uint8_t* p = shot.At(px, py);
          for (int c = 0; c < 3; ++c) EXPECT_EQ(int(p[c]), int(want[c])) << px << "," << py << " channel " << c;
        }
      }
      EXPECT_EQ(studio.Overlapped().GetTotalDropped(), 0u);
      studio.Shutdown();
    }
  });
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

// A client whose VR device is made at video start-up by class name, as "-vr" does.
class NamedVRClient : public RenderClient {
public:
  explicit NamedVRClient(std::string name) : className(std::move(name)) {}
  bool CreateVRFromCommandLine() override { return drive.Create(className); }
  void EarlyUpdate() override { drive.UpdateFrame(CameraState(), 1.0f); }
  bool HasVRDevice() const override { return drive.HasDevice(); }
  VRDrive* GetVRDrive() override { return &drive; }
  uint64_t GetSceneRenderingValue() const override { return reinterpret_cast<uint64_t>(drive.Device()); }
  std::string className;
  VRDrive drive;
};

// The OpenVR device on GL over a scripted runtime: both eyes' targets receive the frame,
// the compositor gets both eyes' GL textures, and the window shows eye 0's mirror.
// A Null device that cannot make the window self-test's probe buffer, as a device whose
// creation path fails while nothing is drawn would.
class ProbeRefusingBackend final : public render::BackendNull {
public:
  using BackendNull::BackendNull;
  ~ProbeRefusingBackend() override { CloseCreationQueue(); }
  std::unique_ptr<render::BufferBase> CreateBufferStorage(const render::BufferDescription& description,
                                                          const void* data, const char* name) override
  {
    if (name && std::string_view(name) == "resource-only creation probe") return nullptr;
    return BackendNull::CreateBufferStorage(description, data, name);
  }
};

std::unique_ptr<render::BackendBase> MakeProbeRefusing(const render::RenderDeviceSettings& s)
{
  return std::make_unique<ProbeRefusingBackend>(s);
}

// The window self-test on a real window: resize, minimise (when the frames must still make
// the probe's buffer), restore, full screen, vsync. A device that never makes the probe's
// buffer fails the case at the minimised stage; the same run with the buffer made passes.
TEST_F(StudioRender, TheWindowSelfTestFailsWhenTheResourceProbeFails)
{
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "probe refused" : "probe made");
    const bool ran = RunIsolatedWithX([&] {
      ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
      InstallStudioRenderBackends();
      if (refuse) render::SetBackendConstructor(BackendType::Null, &MakeProbeRefusing);
      SetServerMaker(NoServerSide);
      SetClientMaker(NoClientSide);
      CommandLine cmd("-disable-main-thread-watchdog -render-device Null -render-device-vsyncmode Disabled "
                      "-render-platform-window-test",
                      MakeTestAppFolder(mDir));
      Studio studio(cmd, Studio::CallerDriven{});
      ASSERT_FALSE(studio.GetInitFailed());
      ASSERT_NE(studio.GetAppWindow(), nullptr);
      test::LogCapture log;
      // The case starts 40 s into the run and takes a stage a second.
      Time::Get().mAppTime = 41.0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!Logged(log, "RenderPlatformWindowTest: PASSED") && !Logged(log, "RenderPlatformWindowTest: FAILED") &&
             std::chrono::steady_clock::now() < end) {
        studio.StepFrame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (refuse) {
        EXPECT_TRUE(Logged(log, "RenderResourceCreationProbe: FAILED (buffer did not become ready)"));
        EXPECT_TRUE(Logged(log, "RenderPlatformWindowTest: failed stage 2;")) << ::testing::PrintToString(log.Texts());
        EXPECT_TRUE(Logged(log, "RenderPlatformWindowTest: FAILED", 1));
      } else {
        EXPECT_TRUE(Logged(log, "RenderResourceCreationProbe: PASSED", 1));
        EXPECT_FALSE(Logged(log, "RenderResourceCreationProbe: FAILED"));
        EXPECT_FALSE(Logged(log, "RenderPlatformWindowTest: failed stage 2;"));
      }
      studio.Shutdown();
    });
    if (!ran) GTEST_SKIP() << "Xvfb did not start";
  }
}

TEST_F(StudioRender, TheOpenVRDeviceDrawsBothEyesAndMirrorsTheLeftOne)
{
  if (!test::OnPath("import")) GTEST_SKIP() << "ImageMagick's import not installed: the window screenshot needs it";
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolatedWithX([&] {
    PinSoftwareDriver();
    ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
    ::unsetenv("VK_ICD_FILENAMES"); // the default WebGPU device falls back to GL
    InstallStudioRenderBackends();
    vrtest::FakeOpenVRApi api;
    api.width = 96, api.height = 64;
    api.connected[0] = true;
    api.classes[0] = kOpenVRTrackedDeviceClassHMD;
    api.poses[0].poseIsValid = true;
    OpenVR::InstallApi(&api);
    SetServerMaker(NoServerSide);
    SetClientMaker([] { return std::make_unique<NamedVRClient>("OpenVR"); });
    const std::string exe = MakeTestAppFolder(mDir);
    {
      CommandLine cmd("-disable-main-thread-watchdog -force-stdout-logsink -window-size 320x200", exe);
      ::testing::internal::CaptureStdout();
      Studio studio(cmd, Studio::CallerDriven{});
      const std::string out = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(studio.GetInitFailed()) << out;
      ASSERT_EQ(studio.GetBackendType(), BackendType::GL);
      EXPECT_NE(out.find("creating VR, class name OpenVR"), std::string::npos);
      EXPECT_NE(out.find("Multi view rendering enabled: false"), std::string::npos);
      EXPECT_NE(out.find("postprocess effects disabled in VR as they don't handle multiview mode correctly"),
                std::string::npos);
      // The VR interface panel is set up with the device and starts on the hand.
      const _VRGuiCanvas* canvas = studio.GetVRGuiCanvas();
      ASSERT_NE(canvas, nullptr);
      EXPECT_EQ(canvas->mModeCount, 4);
      EXPECT_EQ(canvas->mModes[canvas->mCursor], 2);
      EXPECT_EQ(canvas->mScale, 1.0f);
      EXPECT_NE(render::PreRender::Get().GetStateFlags() & 64, 0u);
      EXPECT_EQ(render::PreRender::Get().GetStateFlags() & 4, 0u);
      std::string id = test::Xdo("search --onlyvisible --name \"Kelvane Studio\"");
      if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
      ASSERT_FALSE(id.empty());

      Context& context = GetContext();
      context.SetBGColor(Colorf(0.2f, 0.6f, 0.4f, 1.0f));
      const uint8_t want[3] = {context.mSceneRendering.mBGColor[0], context.mSceneRendering.mBGColor[1], context.mSceneRendering.mBGColor[2]};
      for (int i = 0; i < 4; ++i) studio.StepFrame();

      VR* vr = static_cast<NamedVRClient*>(studio.GetClient())->drive.Device();
      ASSERT_NE(vr, nullptr);
      for (uint32_t eye = 0; eye < 2; ++eye) {
        SCOPED_TRACE(eye);
        render::ResourceRef ref = studio.GetBackend()->RefFromNativeRenderTarget(vr->GetSwapChainTarget(eye));
        auto* target = static_cast<render::RenderTargetBase*>(ref.GetStorage());
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->Description().width, 96u);
        std::vector<uint8_t> pixels(96 * 64 * 4);
        ASSERT_TRUE(studio.GetBackend()->ReadTexture(target->AttachmentTexture(8), {0, 96, 0, 64, 0, 1}, 0, 1,
                                                     PixelFormat::RGBA8888, pixels.data(), pixels.size()));
        for (size_t p : {size_t(0), size_t(96 * 64 - 1), size_t(96 * 32 + 48)})
          for (int c = 0; c < 3; ++c) EXPECT_EQ(int(pixels[p * 4 + c]), int(want[c])) << "pixel " << p;
      }
      ASSERT_GE(api.submitted.size(), 8u);
      const auto& lastTwo = std::vector(api.submitted.end() - 2, api.submitted.end());
      EXPECT_EQ(lastTwo[0].first, 0);
      EXPECT_EQ(lastTwo[1].first, 1);
      EXPECT_NE(lastTwo[0].second, 0u);
      EXPECT_NE(lastTwo[0].second, lastTwo[1].second);

      const WindowShot shot = TakeWindowShot(id, mDir / "window.ppm");
      ASSERT_EQ(shot.width, 320);
      for (const auto& [px, py] : {std::pair{0, 0}, std::pair{319, 199}, std::pair{160, 100}}) {
        const uint8_t* p = shot.At(px, py);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(int(p[c]), int(want[c])) << px << "," << py;
      }
      EXPECT_EQ(studio.Overlapped().GetTotalDropped(), 0u);
      studio.Shutdown();
    }
    OpenVR::InstallApi(nullptr);
  });
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

// The OpenXR device on GL over the VR tests' runtime: the session runs once the runtime says
// READY, both eyes' swap chains receive the frame, and the window is not presented while
// the device's SubmitFrame answers true.
TEST_F(StudioRender, TheOpenXRDeviceFillsBothSwapChainsAndTheWindowIsNotPresented)
{
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolatedWithX([&] {
    PinSoftwareDriver();
    ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
    ::unsetenv("VK_ICD_FILENAMES"); // the default WebGPU device falls back to GL
    InstallStudioRenderBackends();
    std::ofstream(mDir / "runtime.json") << "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"t\", "
                                            "\"library_path\": \""
                                         << KE_FAKE_XR_RUNTIME << "\"}}\n";
    ::setenv("XR_RUNTIME_JSON", (mDir / "runtime.json").c_str(), 1);
    ::setenv("XR_LOADER_DEBUG", "none", 1);
    void* library = dlopen(KE_FAKE_XR_RUNTIME, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    FakeXrScript* script = reinterpret_cast<FakeXrScript* (*)()>(dlsym(library, "FakeXr_Script"))();
    script->sessionStates = {XR_SESSION_STATE_READY};
    SetServerMaker(NoServerSide);
    SetClientMaker([] { return std::make_unique<NamedVRClient>("OpenXR"); });
    const std::string exe = MakeTestAppFolder(mDir);
    {
      CommandLine cmd("-disable-main-thread-watchdog -force-stdout-logsink -window-size 320x200", exe);
      ::testing::internal::CaptureStdout();
      Studio studio(cmd, Studio::CallerDriven{});
      const std::string out = ::testing::internal::GetCapturedStdout();
      ASSERT_FALSE(studio.GetInitFailed()) << out;
      ASSERT_EQ(studio.GetBackendType(), BackendType::GL);
      VR* vr = static_cast<NamedVRClient*>(studio.GetClient())->drive.Device();
      ASSERT_NE(vr, nullptr) << out;
      Context& context = GetContext();
      context.SetBGColor(Colorf(0.2f, 0.6f, 0.4f, 1.0f));
      for (int i = 0; i < 4; ++i) studio.StepFrame();
      EXPECT_EQ(studio.GetPresentedFrames(), 0u);
      ASSERT_EQ(script->savedImages.size(), 2u);
      std::vector<std::vector<uint8_t>> eyes;
      for (const auto& [chain, pixels] : script->savedImages) eyes.push_back(pixels);
      ASSERT_EQ(eyes[0].size(), size_t(64 * 48 * 4));
      EXPECT_EQ(eyes[0], eyes[1]);
      EXPECT_NE(eyes[0][1], 0) << "the eye image holds the frame's green";
      EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), "xrEndFrame"), 4);
      studio.Shutdown();
    }
    dlclose(library);
  });
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

// One built-in shader asset missing: video start-up fails with the one line naming it.
TEST_F(StudioRender, GLStartFailsWithoutABuiltinShaderAsset)
{
  if (!test::OnPath("Xvfb") || !test::OnPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool not installed";
  const bool ran = RunIsolatedWithX([&] {
    PinSoftwareDriver();
    ::setenv("XDG_DATA_HOME", mDir.c_str(), 1);
    ::unsetenv("VK_ICD_FILENAMES"); // the default WebGPU device falls back to GL
    InstallStudioRenderBackends();
    const std::string exe = MakeTestAppFolder(mDir, "CommandUI.frag.qva");
    {
      // The studio sets up its own log sinks: its console output is what is read back.
      ::testing::internal::CaptureStdout();
      CommandLine cmd("-disable-main-thread-watchdog -force-stdout-logsink -window-size 320x200", exe);
      Studio studio(cmd, Studio::CallerDriven{});
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(studio.GetInitFailed());
      const std::string line = "Unable to resolve built-in shader asset";
      EXPECT_EQ(out.find(line), out.rfind(line)) << out;
      EXPECT_NE(out.find(line + " '799e0ece0fbfe6bbd300937a61efea4d'"), std::string::npos) << out;
      EXPECT_FALSE(render::PreRender::Get().GetBuiltinShaderSources());
      EXPECT_EQ(studio.GetBackend(), nullptr);
      studio.Shutdown();
    }
  });
  if (!ran) GTEST_SKIP() << "Xvfb did not start";
}

} // namespace
} // namespace ke::studio
