// One frame's start and update: the frame-time step, the update body in its fixed
// order, the pre-update, the loading results, the scene updates, and the creation of
// the voxel world once a side is ready.
#include "Studio.h"

#include "AppStartupProfiler.h"
#include "Context.h"
#include "StudioKnownOptions.h"
#include "StudioOptions.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/File/FileSystemWatcher.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Scene/VoxelApi/IVoxelContext.h"
#include "Studio/Kelvane/PlexaVoxelWorld.h"
#include "Studio/Server/ServerSide.h"

#include <algorithm>
#include <cmath>

namespace ke::studio {

namespace {
constexpr double kRenderTestStart = 45.0;
} // namespace

bool Studio::ClientRuns() const { return mClient && (!mServer || mServer->IsUIStreamListening()); }

void Studio::StepFrameTime()
{
  const Time& clock = Time::Get();
  const bool measured = mCommandLine->HasOption("render-timing-test") && clock.mAppTime >= kRenderTestStart;
  if (mRenderTiming.BeginFrame(measured, measured ? GetAppTime() : 0.0))
    mRenderTiming.SetOwnerRequestBase(GetOwnerRequestsServiced());
  ServicePlatform();
  if (mBackend && mSurface.state == kSurfaceRunning) {
    ServiceShadowMaps();
    ServicePointShadowMaps();
    ServiceScreenCaptures(false);
  }
  Time::Get().BeginFrame();
  {
    render::PreRender& preRender = render::PreRender::Get();
    const Time& now = Time::Get();
    // The frame number keeps counting with a frozen time: once-per-frame work keys on it.
    preRender.frameNumber = now.mAppFrame;
    if (mCommandLine->HasOption("render-frozen-time")) {
      if (mFrozenTime < 0.0)
        mFrozenTime = FiniteOption(*mCommandLine, "render-frozen-time", 100.0, "Studio::StepFrameTime", " s");
      preRender.totalTime = mFrozenTime;
      preRender.deltaTime = 1.0 / 60.0;
    } else {
      preRender.totalTime = now.mAppTime;
      preRender.deltaTime = now.mDeltaTime;
    }
  }
  RollFrameStatistics();
  if (mVoxelWorld && mSurface.state == kSurfaceRunning) mVoxelWorld->BeginFrame();
}

void Studio::RunFixedSteps()
{
  Time& clock = Time::Get();
  uint32_t steps = 0;
  while (clock.FixedStepDue()) {
    if (steps == kMaxFixedStepsPerFrame) {
      // A huge time scale would otherwise ask for millions of steps in one frame.
      static bool reported = false;
      if (!reported) {
        reported = true;
        KE_LOG_WARN("Studio::UpdateFrameBody: more than {} fixed steps due in one frame (time scale {}), the rest "
                    "is skipped",
                    kMaxFixedStepsPerFrame, clock.mTimeScale);
      }
      clock.DropFixedBacklog();
      break;
    }
    if (mVoxelWorld) {
      mVoxelWorld->FixedUpdate();
      if (mServer) mServer->FixedUpdate();
    }
    if (ClientRuns()) mClient->FixedUpdate();
    clock.AdvanceFixedStep();
    ++steps;
  }
}

void Studio::UpdateFrameBody()
{
  Context& context = GetContext();
  Dispatcher::PhaseScope phase(*context.mLoadingResultsDispatcher);
  KELog::ScopeBegin("SUFi/Update Frame");
  DispatchPlatformEvents();

  const Time& clock = Time::Get();
  if (mClient && mCommandLine->HasOption("render-native-soak-test") && mSoakTestStep < 3 &&
      clock.mAppTime >= kRenderTestStart + 30.0 * mSoakTestStep) {
    ++mSoakTestStep;
    mClient->RequestLuaReset();
    KE_LOG_INFO("RenderNativeSoak: requested Lua reset {} of 3", mSoakTestStep);
  }

  CopyRenderSettings();
  PreUpdate();
  UpdateLoadingResults();
  RunFixedSteps();
  UpdateScenes();
  CopyRenderSettings();
  if (mVoxelWorld && mServer) mServer->LateUpdate();
  if (ClientRuns()) mClient->LateUpdate();

  if (ClientRuns() && Context::IsClientApp()) {
    const Recti viewport = GetViewportRect();
    const Recti ui = GetClientUIRect();
    const Vec2f viewportSize{static_cast<float>(viewport.GetSizeX()), static_cast<float>(viewport.GetSizeY())};
    const Vec2f uiSize{static_cast<float>(ui.GetSizeX()), static_cast<float>(ui.GetSizeY())};
    const Vec2f renderSize = RenderSizeOf(viewportSize);
    if (!(viewportSize == mClientViewport) || !(uiSize == mClientUI) || !(renderSize == mClientRender)) {
      mClientViewport = viewportSize;
      mClientUI = uiSize;
      mClientRender = renderSize;
      mClient->SetScreenSizes(context.mScreenSize, viewportSize, renderSize);
      context.mSceneRendering.mViewCamera.SetFrustum(UpdateZRange());
      SelectViewCamera();
    }
  }
  if (mVoxelWorld) mVoxelWorld->LateUpdate();
  UpdateParticleLights();
  DrawClientParticles();
  context.mSceneRendering.UpdateDebugObject();
  KELog::ScopeEnd("SUFi/Update Frame");
}

void Studio::CollectDispatcherTaskTimes()
{
  Context& context = GetContext();
  context.mLoadingTaskStats.clear();
  if (!context.mLoadingResultsDispatcher) return;
  const Dispatcher::Stats stats = context.mLoadingResultsDispatcher->GetStats();
  auto add = [&](const char* name, double microseconds) {
    if (!name || !*name) return;
    context.mLoadingTaskStats[name] += microseconds / 1000000.0;
  };
  for (const Dispatcher::TaskRecord& record : stats.records) {
    add(record.name, record.runTime);
    if (record.repeatCheckTime > 0.0) add(record.name, record.repeatCheckTime);
  }
}

void Studio::PreUpdate()
{
  Context& context = GetContext();
  KELog::ScopeBegin("SUFi/Update Frame - PreUpdate");
  CollectDispatcherTaskTimes();
  UpdateObjectThumbnail();
  if (mClient) {
    const Recti viewport = GetViewportRect();
    const Vec2f viewportSize{static_cast<float>(viewport.GetSizeX()), static_cast<float>(viewport.GetSizeY())};
    // The third size is the render size (viewport × pixel scale).
    mClient->SetScreenSizes(context.mScreenSize, viewportSize, RenderSizeOf(viewportSize));
  }
  render::PreRender::Get().currentView = 0;
  context.mSceneRendering.mViewCamera.SetFrustum(UpdateZRange());
  if (context.mCaptureNow && !context.mCaptureKeepsClientCamera) PlaceCaptureCamera();
  else RestoreUserView();
  SelectViewCamera();
  if (mClient) mClient->PreUpdate();

  const double appTime = Time::Get().mAppTime;
  if (mNextConfigSaveTime == 0.0) mNextConfigSaveTime = appTime + kConfigSaveInterval;
  else if (appTime >= mNextConfigSaveTime) SaveUserConfig();

  ConfigMapBasic& config = GlobalConfig::Get();
  Vec2f scale{1.0f, 1.0f};
  KEAny stored;
  if (config.GetValue(KE_SETTING("Renderer/ViewportScale"), stored) && stored.GetType() == KETYPE_Vec2f)
    scale = stored.As<Vec2f>();
  if (!std::isfinite(scale.x) || !std::isfinite(scale.y)) {
    // Stored by a script or an edited file: refused once, and the setting repaired.
    scale = FiniteSetting(scale, Vec2f{1.0f, 1.0f}, "Renderer/ViewportScale", "Studio::PreUpdate");
    config.Set("Renderer/ViewportScale", scale, KETYPE_Vec2f);
  }
  if (config.Get<bool>(KE_SETTING("Renderer/ViewportScaleAuto"), false)) {
    const Vec2f automatic = ComputeAutoViewportScale(static_cast<int32_t>(context.mScreenSize.x),
                                                     static_cast<int32_t>(context.mScreenSize.y));
    if (automatic.x != scale.x || automatic.y != scale.y) {
      config.Set("Renderer/ViewportScale", automatic, KETYPE_Vec2f);
      scale = automatic;
    }
  }
  scale.x = std::clamp(scale.x, 0.25f, 4.0f);
  scale.y = std::clamp(scale.y, 0.25f, 4.0f);
  context.mPixelScale = scale;

  if (mVoxelWorld) mVoxelWorld->PreUpdate();
  if (mBackend) UpdateDevRenderSettings();
  PublishFrameValues();
  if (Time::Get().mAppFrame == 15 && mServer && mCommandLine->HasOption("run-voxel-server-benchmark"))
    mServer->StartVoxelServerBenchmark();

  ChangedFileList changed;
  if (context.mAppDataWatcher) {
    for (FileSystemWatcher::FileChange& change : context.mAppDataWatcher->GetChangedFiles())
      changed.push_back({std::move(change.path), context.mAppDataPath, change.kind, std::move(change.oldPath)});
  }
  if (mServer)
    for (ChangedFile& file : mServer->GetChangedFiles()) changed.push_back(std::move(file));
  if (mClient)
    for (ChangedFile& file : mClient->GetChangedFiles()) changed.push_back(std::move(file));
  // Each changed file updates its asset first, so the sides read the new text. A
  // rename reaches here without its old name and registers as an added file. The asset
  // database finds the source by the file's own path; a file outside every source has no
  // asset to update, whatever its watcher's root.
  for (const ChangedFile& file : changed) {
    const std::string path = file.path.ToString();
    if (IsIgnoredAssetPath(path)) continue;
    const uint32_t action = file.kind == FileSystemWatcher::ChangeKind::Renamed ? 1u : static_cast<uint32_t>(file.kind);
    Assets::Get().UpdateAssetAtPath(path, action, std::string(), Guid(), false);
  }
  // Both sides get the whole list every frame, ignored paths included: the server runs
  // its change timer on it, changes or not.
  if (mServer) mServer->HandleChangedFiles(changed);
  if (mClient) mClient->HandleChangedFiles(changed);
  KELog::ScopeEndAccumulate("SUFi/Update Frame - PreUpdate");
}

void Studio::UpdateLoadingResults()
{
  Context& context = GetContext();
  KELog::ScopeBegin("SUFi/Update Loading and Streaming Results");
  context.mLoadingResultsDispatcher->RunQueueOnThisThread();
  KELog::ScopeEnd("SUFi/Update Loading and Streaming Results");
  if (mAutoExitDeadline != 0.0 && GetAppTime() >= mAutoExitDeadline) {
    mAutoExitDeadline = 0.0;
    context.RequestExitApp("auto-exit-after elapsed during update");
  }
  if (mVoxelWorld && mServer) mServer->EarlyUpdate();
  if (ClientRuns()) mClient->EarlyUpdate();
  if (mVoxelWorld) mVoxelWorld->EarlyUpdate();
}

void Studio::UpdateScenes()
{
  Context& context = GetContext();
  if (mVoxelWorld && mServer) mServer->Update();
  if (ClientRuns()) mClient->Update();
  if (mClient && Context::IsClientApp() && !Context::IsServerApp() && !mClient->HasVRDevice()) {
    if (context.mRenderModeCapture) {
      context.mSceneRendering.mViewCamera.SetPosition(context.mCaptureCameraPos);
      context.mSceneRendering.mViewCamera.SetEulerAngles(context.mCaptureCameraAngles);
    }
    SelectViewCamera();
  }
  if (mVoxelWorld) {
    // The voxel object's render size and scale, and whether a capture is on its way (it
    // then renders every frame).
    const float scale = std::isfinite(context.mRenderScale) && context.mRenderScale > 0.0f ? context.mRenderScale : 1.0f;
    mVoxelWorld->SetAuxRenderSize(uint32_t(std::max<float>(1.0f, float(context.mScreenSize.x) * scale)),
                                  uint32_t(std::max<float>(1.0f, float(context.mScreenSize.y) * scale)), scale, scale);
    mVoxelWorld->SetScreenshotInProgress(mCaptures.IsCapturing() || mThumbnailMode);
    mVoxelWorld->SetThumbnailEntity(mThumbnailMode ? context.mObjectThumbnail.entityId : -1);
    mVoxelWorld->Update();
  }
  if (!mPortsFileWritten && context.mUseServerPortsFile && Context::IsServerApp() && mServer &&
      mServer->IsVoxelStreamListening() && mServer->IsUIStreamListening()) {
    mPortsFileWritten = context.WriteServerPorts(mServer->GetVoxelStreamPort(), mServer->GetUIStreamPort());
  }
}

void Studio::CopyRenderSettings()
{
  const Context& context = GetContext();
  const bool overrideCamera = context.mCaptureNow && !context.mCaptureKeepsClientCamera;
  if (mClient) mClient->SetCaptureView(overrideCamera, context.mCaptureCameraPos, context.mCaptureCameraAngles);
  if (mServer) mServer->SetCaptureView(overrideCamera, context.mCaptureCameraPos, context.mCaptureCameraAngles);
}

// ---------------------------------------------------------------------------------------
// Voxel world creation

void Studio::WarnUnreadOptionsOnce(bool atExit)
{
  if (mUnreadOptionsWarned) return;
  // The program's own names are declared; a script's are known once it has asked, which
  // start-up scripts have done by the end of the start-up (one that never ends, with no
  // server to join, gets a bound).
  constexpr double kStartupBoundSeconds = 10.0;
  if (!atExit && !GetAppStartupProfiler().IsFinished() && GetAppTime() < kStartupBoundSeconds) return;
  mUnreadOptionsWarned = true;
  DeclareStudioOptions(*mCommandLine);
  for (std::string name : mCommandLine->UnreadOptions()) {
    std::replace(name.begin(), name.end(), '_', '-');
    KE_LOG_WARN("Unknown option -{}: no part of the program reads it", name);
  }
}

void Studio::CreateVoxelSceneIfReady()
{
  WarnUnreadOptionsOnce();
  if (mServer && !mVoxelWorld && Time::Get().mAppFrame >= 1) CreateVoxelSceneNow();
  // Without a client side there is no first screen: the start-up ends with the first
  // frame once the world (when a maker makes one) exists.
  if (!mClient && (!GetFirstSceneMaker() || mVoxelWorld) && Time::Get().mAppFrame >= 1)
    GetAppStartupProfiler().Finish();
  if (!mClient) return;
  if (mClient->IsConnected()) {
    CreateVoxelSceneNow();
    return;
  }
  if (mServer) return;
  const CommandLine& cmd = *mCommandLine;
  const bool onRequest =
    (!cmd.HasOption("server-ip") && !cmd.HasOption("plexa-url")) || cmd.HasOption("connect-by-url");
  if (onRequest) {
    mStartupConnect = false;
    if (mClient->TakePendingPlexaUrl()) mClient->ConnectToPendingPlexaUrl();
  } else if (mStartupConnect) {
    mStartupConnect = false;
    mClient->ConnectToPendingPlexaUrl();
  }
}

void Studio::CreateVoxelSceneNow()
{
  Context& context = GetContext();
  Dispatcher::PhaseScope phase(*context.mLoadingResultsDispatcher);
  if (mVoxelWorld) return;
  // Without the voxel world driver there is nothing to create.
  if (!GetFirstSceneMaker()) return;
  AppStartupProfiler& profiler = GetAppStartupProfiler();
  profiler.AddPhase("Create FirstScene");
  KE_LOG_INFO("Creating FirstScene");
  mVoxelWorld = GetFirstSceneMaker()(!Context::IsServerApp(), mIBLSupport != 0);
  if (!mVoxelWorld) return;
  KE_LOG_INFO("FirstScene created");
  KE_LOG_INFO("CommonDB Initialized: '{}'", mVoxelWorld->IsCommonDBInitialized());
  if (mServer) {
    profiler.AddPhase("Create Server Scene");
    KE_LOG_INFO("Creating Server Scene");
    mServer->CreateScene(*mVoxelWorld);
    mServer->ScheduleLoadPlexa();
    // What the world shows: the plexa's stream files, and its volume as the terrain.
    if (IVoxelContext* voxels = mVoxelWorld->GetVoxelContext()) BindPlexaVoxelWorld(*voxels, mServer->GetVoxelFolder());
  }
  if (mClient) {
    profiler.AddPhase("Create Client Scene");
    mClient->SetFirstScene(mVoxelWorld.get());
    if (mServer) mClient->ConnectToPendingPlexaUrl();
  }
  KE_LOG_INFO("CreateServer; message sent to infra");
  // The infrastructure logger, when one is set up, gets "CreateServer;" and
  // "ClientCountChanged: 0" here.
  profiler.AddPhase("Create Done");
  if (!mClient) profiler.Finish();
}

} // namespace ke::studio
