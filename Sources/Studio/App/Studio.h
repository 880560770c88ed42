// ke::studio::Studio: the application object. One per process, on the stack of
// Studio::Run: its constructor runs the whole program on the frame dispatcher's thread
// (start-up in Init, one frame per call of the frame callback, shut-down in Deinit)
// while the process's first thread waits. It owns the command-line copy, the client
// and server sides, the voxel world, the window, the renderer and the watch-dog
// dispatcher; what many parts share lives in the global context (Context.h).
//
// Files: Studio.cpp (entry, dispatchers, callbacks, start-up), StudioPaths.cpp (folders
// and the user config file), StudioFrame.cpp (frame step, update body, voxel world
// creation), StudioFrameEnd.cpp (frame end, statistics, throttling), StudioPlatform.cpp
// (window, platform events and requests, world links), StudioWatchdog.cpp,
// StudioDeinit.cpp; the render path: StudioVideo.cpp, StudioRender.cpp, StudioWorker.cpp,
// StudioView.cpp, StudioShadows.cpp (records in StudioRender.h). Parts it owns, each in
// its own header: OverlappedFrames, ScreenCaptures, RenderTimingTest,
// PlatformLifecycleTest, FrameParticles.
#pragma once

#include "Core/AssetLink.h"
#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "Core/TSignal.h"
#include "Core/Thread/Dispatcher.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/PlatformQueue.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/WorldLink.h"
#include "Render/PreRender/Renderer.h"
#include "Studio/App/FrameParticles.h"
#include "Studio/App/OverlappedFrames.h"
#include "Studio/App/ParticleDrawing.h"
#include "Studio/App/PlatformLifecycleTest.h"
#include "Studio/App/RenderTimingTest.h"
#include "Studio/App/ScreenCaptures.h"
#include "Studio/Assistant/CaptureRequest.h"
#include "Studio/App/StudioRender.h"

#include <atomic>
#include <ctime>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ke {
class CommandLine;
}
namespace ke::render {
class BackendBase;
struct ReadbackResult;
class Renderer;
class ShaderTranslationService;
} // namespace ke::render

struct _VRGuiCanvas;

namespace ke::studio {

class ClientSide;
class FirstScene;
class RenderPixelCheck;
class ServerSide;
class VR;
class ChannelRendering;

// The surface record: state 0 before video start-up, 1 running, 2 suspended (in the
// background), 4 failed, 5 closing, 6 closed; the generation grows with every change.
using SurfaceState = ke::SurfaceState;

// Create and release the two shell dispatchers of the global context ("frame
// dispatcher" and "update loading results").
void InitDispatcher();
void CloseDispatcher();
// Makes CreateBackend build the Null and GL devices; once per process.
void InstallStudioRenderBackends();
// Whether DISPLAY or WAYLAND_DISPLAY names a display; without one the run is windowless.
bool HasDisplay();
// The display the environment names: the X one, else the Wayland one (empty: none).
std::string DisplayNameForMessages();
// A line for the user who started the process: the log reaches the terminal only when asked.
void TellOnStandardError(const std::string& line);

class Studio {
public:
  static constexpr uint32_t kSurfaceNone = 0;
  static constexpr uint32_t kSurfaceRunning = 1;
  static constexpr uint32_t kSurfaceSuspended = 2;
  static constexpr uint32_t kSurfaceFailed = 4;
  static constexpr uint32_t kSurfaceClosing = 5;
  static constexpr uint32_t kSurfaceClosed = 6;
  // More fixed steps than this in one frame are given up (a huge script time scale).
  static constexpr uint32_t kMaxFixedStepsPerFrame = 64;
  static constexpr double kConfigSaveInterval = 60.0;

  // Runs the application; returns true when start-up failed.
  static bool Run(CommandLine& commandLine);

  explicit Studio(CommandLine& commandLine);
  // Drives the studio from the calling thread instead of a frame dispatcher thread:
  // the constructor runs start-up only; the caller calls StepFrame and Shutdown.
  // Tests and benchmarks.
  struct CallerDriven {};
  Studio(CommandLine& commandLine, CallerDriven);
  virtual ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // Caller-driven mode: one frame callback; returns whether the loop would stop.
  bool StepFrame();
  // Caller-driven mode: the deinit callback and the constructor's tail.
  void Shutdown();

  bool Init();
  bool Init0();
  void Deinit();

  bool InitPaths(const FilePath& executableFolder);
  FilePath GetUserConfigPath() const;
  void SaveUserConfig();
  // What an end that skips the close still does: the ports file removed, the user's
  // settings and a joined world's pending settings written.
  void RemovePortsFileAndSaveSettings();
  // The shut-down after a thread parked in the GL driver: ends the process before the
  // render device is released, without returning.
  [[noreturn]] void EndWithTheGLDriverLeft();
  // The frame thread lost its display inside a window-library call that cannot go on:
  // what a close keeps (the closing line, the ports file, the user config, the log) and
  // the end of the process, without returning.
  [[noreturn]] void EndAfterDisplayLoss(const std::string& reason);
  bool mClosingLogged = false;

  void StepFrameTime();
  void UpdateFrame();
  void UpdateFrameBody();
  void PreUpdate();
  void UpdateLoadingResults();
  void UpdateScenes();
  void CopyRenderSettings();
  void CollectDispatcherTaskTimes();
  void RenderFrame();
  void FrameEnd();
  void ThrottleFps();
  void RollFrameStatistics();
  void PublishFrameValues();

  void CreateVoxelSceneIfReady();
  // atExit: a run that ends before its start-up did still names them.
  void WarnUnreadOptionsOnce(bool atExit = false);
  void CreateVoxelSceneNow();

  bool InitMainThreadWatchdog();
  bool InitWindow();
  void RefreshWindowMetrics();

  // Platform events (frame thread: ServicePlatform, PollEvents, HandleAppLifecycleEvent;
  // DispatchPlatformEvents in the update body).
  void ServicePlatform();
  void PollEvents();
  void DispatchPlatformEvents();
  void HandleAppLifecycleEvent(const Event& event);
  static void AppLifecycleEventWatch(void* studio, const Event& event);
  void DeliverWorldLink(const std::string& url);

  // Platform requests: applied on the frame thread only, while video is up. The low
  // byte of the result is 1 when every queued request succeeded.
  uint64_t SubmitPlatformRequest(const PlatformRequest& request);
  bool ApplyPlatformRequest(const PlatformRequest& request);
  static bool RequestPlatform(const PlatformRequest& request);
  static bool RequestToggleFullScreen();
  static bool RequestDisplayMode(uint32_t mode, uint32_t width, uint32_t height, float refreshRate);
  static bool RequestPlatformValue(uint32_t value);
  // The process-wide Studio (set by InitWindow, cleared by shut-down); null without one.
  static Studio* GetProcessStudio();
  // The runner of ke::RunOnMainThread: runs on the frame thread, refuses other threads.
  static bool RunOnFrameThread(void* studio, void (*invoke)(void*), void* callable);
  // The two runners of the Part's form: the low byte of the result is 1 when the callback
  // ran. The render owner runs work only while video is up.
  uint64_t RunOnFrameThread(const std::function<uint64_t(uint64_t)>& callback, uint64_t argument);
  uint64_t RunOnRenderOwner(const std::function<uint64_t(uint64_t)>& callback, uint64_t argument);
  // The backend's run-on-owner hook (installed at video start-up).
  static bool RenderOwnerHook(void* studio, void (*thunk)(void*), void* closure);

  // Video start-up and render targets.
  bool InitVideo();
  // The shader translation service of the process: made by the first video start-up
  // and handed to every renderer after it; null before.
  static const std::shared_ptr<render::ShaderTranslationService>& GetShaderTranslation();
  bool CanEnableIBL();
  // Sets the device's swap interval for a vsync mode (adaptive falls back to plain vsync;
  // Default asks for nothing when `leaveDefault`) and decides the display pace. The mode in
  // force, or none when the driver refused.
  std::optional<render::VSyncMode> ApplySwapInterval(render::VSyncMode mode, bool leaveDefault);
  static Vec2f ComputeAutoViewportScale(int32_t width, int32_t height);
  render::RenderTargetInfo CreateRenderTarget(uint32_t width, uint32_t height);
  std::vector<render::RenderTargetInfo> CreateChannelRenderTarget(uint32_t width, uint32_t height, uint32_t layers);
  void ReleaseVideo();

  // Frame rendering.
  bool PreRenderFrameNow(PreparedFrame& prepared);
  void RenderPreparedFrame(const PreparedFrame& prepared);
  bool BeginWorkerPreRenderFrame();
  void PrepareViewTargets(uint32_t width, uint32_t height);
  void OnFrameDropped();
  bool ConsumeOverlappedFrame(uint64_t expectedFrame, uint64_t expectedGeneration, bool presentAllowed);

  // Render-update worker.
  bool StartUpdateWorker();
  void RunUpdateWorker();
  bool WaitUpdateWorker();
  bool ServiceUpdateOwnerRequest();
  void StopUpdateWorker();
  bool RequestOwnerCall(const PlatformRequest* platformRequest, std::function<uint64_t(uint64_t)> callback,
                        uint64_t argument, bool needsVideo);

  // View camera and depth range.
  Frustum UpdateZRange() const;
  void SelectViewCamera();
  // A posed capture moves the view camera for its own frames only: the user's view is held
  // when the capture camera first takes its place and given back once no capture is on its
  // way (a capture mode that always draws from the capture camera holds nothing).
  void PlaceCaptureCamera();
  // A capture request that asked for the picture without the studio's UI is on its way.
  bool IsHiddenUiCapturePending() const;
  void RestoreUserView();
  bool IsUserViewHeld() const { return mUserViewHeld; }
  // The world matrix of the voxel world's camera block (rows: x axis, up, z axis, position
  // in 1/8192 units): a server-only studio draws from it while the voxel renderer has a view.
  static TMatrix4<float> LegacyCameraWorldMatrix(const float camera[16]);

  // Shadow maps and developer render settings.
  void ServiceShadowMaps();
  // This frame's shadow targets for the voxel world: the cascade map's layers, then the
  // point map's layer of each local view (null where a map is missing).
  std::vector<const render::RenderTargetInfo*> ShadowTargetsOfFrame() const;
  void ServicePointShadowMaps();
  // The frame's point lights (the client scene's and its particles') for the pre-render,
  // then the client scene's particles as studio object entries (StudioParticles.cpp).
  void UpdateParticleLights();
  void DrawClientParticles();
  void ApplyShadowQualitySetting();
  void UpdatePointShadows(uint32_t viewsUsed);
  void UpdateDevRenderSettings();
  void InitCrastReporting(const FilePath& executableFolder);
  // Screen captures and screenshots (StudioCapture.cpp). PrepareCaptureFrame runs in the
  // pre-render with whether the surface is up, shown and not empty; it returns whether the
  // frame draws a picture.
  bool PrepareCaptureFrame(bool surfaceShown);
  void ServiceScreenCaptures(bool requestNow);
  void DeliverCapture(uint32_t slot, const std::vector<uint8_t>& bytes, bool png);
  bool FrameCaptureTarget(const Guid& targetId, Vec3f& position, Vec3f& rotation, const Vec3f& fallbackPosition,
                          float hintRadius, bool useFallback, float distance, std::string& error);
  bool IsReadbackWaitActive(double& start);
  void SaveScreenshot(const std::string& bytes);
  // The camera that frames a sphere (distance 0 or less: computed from the radius).
  static bool ComputeCaptureFraming(const Vec3f& centre, float radius, float distance, Vec3f& position,
                                    Vec3f& rotation);
  // "scr <local time>.jpg", with " (N)" behind the time for counter 2 and above; empty
  // when the time cannot be formatted.
  static std::string ScreenshotFileName(const std::tm& localTime, uint32_t counter);
  // A picture read back from the device (rows bottom first, as images keep them) encoded as
  // a PNG or a JPEG file that reads top row first, shrunk to fit maxWidth x maxHeight (0: that
  // side unlimited). Every capture of the render path encodes through here. Empty out and
  // false when the result holds no whole picture or the encoder fails.
  static bool EncodeReadback(const render::ReadbackResult& result, bool png, uint32_t maxWidth, uint32_t maxHeight,
                             uint32_t quality, std::vector<uint8_t>& out);
  // The captures in flight (the tests set their countdown and flag).
  ScreenCaptures& Captures() { return mCaptures; }
  // Target framing after the side's scene answered: the voxel world's entity bounds
  // (checked against the hint, remembered per entity), the fallback, the object's own
  // voxel data bounds; false with the error text when nothing can be framed.
  bool ResolveCaptureTarget(const Guid& targetId, const CaptureTargetBounds& found, bool onClient,
                            const Vec3f& fallbackPosition, float hintRadius, bool useFallback, Vec3f& centre,
                            float& radius, std::string& error);

  // Object thumbnails (StudioThumbnail.cpp): the camera of the running request, once per
  // frame from the pre-update; the warm-up countdown after each presented frame, which
  // then reads the thumbnail back (true when the readback step ran).
  void UpdateObjectThumbnail();
  bool ThumbnailFrameCountdown();
  void CaptureObjectThumbnailNow();

  // A window event of the poll step that minimises, restores, hides or shows the window
  // (the context's hidden-app flag follows).
  void HandleWindowVisibility(uint32_t eventType);

  // The 3D viewport in drawable pixels and the UI's view area in UI pixels.
  Recti GetViewportRect() const;
  Recti GetClientUIRect() const;
  // The size a view of that on-screen size is rendered at (the viewport scale applied).
  static Vec2f RenderSizeOf(const Vec2f& viewSize);

  // Read by tests, the benchmark and the other threads' parts.
  bool GetInitFailed() const { return mInitFailed; }
  uint64_t GetStudioFrameCounter() const { return mStudioFrameCounter; }
  double GetNextConfigSaveTime() const { return mNextConfigSaveTime; }
  double GetAutoExitDeadline() const { return mAutoExitDeadline; }
  const SurfaceState& GetSurface() const { return mSurface; }
  const std::string& GetSideName() const { return mSideName; }
  CommandLine& GetCommandLine() { return *mCommandLine; }
  ClientSide* GetClient() { return mClient.get(); }
  // The VR interface panel, made with the VR device at video start-up; null without VR.
  const _VRGuiCanvas* GetVRGuiCanvas() const { return mVRGuiCanvas.get(); }
  ServerSide* GetServer() { return mServer.get(); }
  FirstScene* GetVoxelWorld() { return mVoxelWorld.get(); }
  // The render pixel self-check the frame drives until it finishes (studio rendering
  // starts one; null: none).
  void SetRenderPixelCheck(std::unique_ptr<RenderPixelCheck> check);
  // Creates the check for "render-pixel-check" on a GPU device.
  void StartRenderPixelCheck(const CommandLine& cmd);
  RenderPixelCheck* GetRenderPixelCheck() const { return mPixelCheck.get(); }
  render::BackendBase* GetBackend() const { return mBackend; }
  render::BackendType GetBackendType() const { return mBackendType; }
  bool HasRealBackend() const { return mBackend && mBackendType != render::BackendType::Null; }
  bool IsRecordingBackend() const { return mRecordingBackend; }
  const render::GraphicsOptions& GetGraphicsOptions() const { return mGraphicsOptions; }
  StudioRenderInputs& GetRenderInputs() { return mRender; }
  ShadowSettings& GetShadowSettings() { return mShadows; }
  std::vector<ShadowCaster>& GetShadowCasters() { return mShadowCasters; }
  const AssetLink& GetDefaultParticleTexture() const { return mDefaultParticleTexture; }
  uint8_t GetWorkerMode() const { return mWorkerMode; }
  bool IsWorkerRunning() const { return mWorkerRunning; }
  bool IsRenderingSuspended() const { return mRenderingSuspended; }
  // The overlapped frames and the tallies of replayed and dropped frames.
  const OverlappedFrames& Overlapped() const { return mOverlapped; }
  OverlappedFrames& Overlapped() { return mOverlapped; }
  uint64_t GetWorkerCompletions() const { return mWorkerCompletions; }
  uint64_t GetOwnerRequestsServiced();
  uint64_t GetPresentedFrames() const { return mPresentedFrames; }
  // The rate the frame loop paces itself to because the device's presents are not paced
  // (vsync asked for and refused); 0 when presenting paces or nothing was asked.
  int32_t GetDisplayPaceFps() const { return mDisplayPaceFps; }
  bool IsIBLSupported() const { return mIBLSupport != 0; }
  // Set by the script drawing hooks and the screen transition (the scene passes then bind
  // no materials).
  void SetVoxelRenderingDisabled(bool on);
  void SetScreenTransitionCovers(bool on) { mScreenTransitionCovers = on; }
  SystemWindow* GetAppWindow() { return mAppWindow.get(); }
  const ke::WindowMetrics& GetWindowMetrics() const { return mWindowMetrics; }
  BoundedQueue<PlatformEvent>& GetPlatformEventQueue() { return mPlatformEvents; }
  double GetWatchdogResumeTime() const { return mWatchdogResumeTime.load(std::memory_order_acquire); }
  void SetWatchdogResumeTime(double t) { mWatchdogResumeTime.store(t, std::memory_order_release); }

private:
  void Construct(CommandLine& commandLine);
  // The init callback: Init, and on failure the generic exit reason and the failed flag.
  bool RunInit();
  // The engine-wide registrations and hooks, in the one start-up order.
  void InstallEngineServices();
  // The sides' view of the shell (StudioShellServices.cpp).
  static void InstallShellServices();
  void LogStartupBanner(uint32_t level);
  void ApplyVoxelRenderOptions();
  bool ClientRuns() const;
  void RunFixedSteps();
  void RenderTimingFrameEnd();
  void NativeSoakFrameEnd();
  bool RunPlatformSelfTests();
  void RunPlatformWindowTest();
  bool PhoneResolutionToggle();
  void ClosePlatformQueues();
  void ShutdownWindow();
  bool OnFrameThread() const { return std::this_thread::get_id() == mFrameThread; }
  bool CreateRendererFor(render::BackendType type, void* nativeWindow, void* nativeInstance,
                         std::shared_ptr<const render::ShaderSourceSet> shaderSources);
  bool StartFrameOnOwner(uint64_t frameNumber);
  bool ServiceOneOwnerRequest();
  void EndOwnerFrame();
  bool OwnerFrameBegun() const;
  uint64_t CurrentFrameNumber() const;
  bool CanDeferFrame() const;
  // eyeTarget: a VR eye's swap-chain target, which receives the view instead of the
  // window (no window clear, blit or UI pass then).
  void RecordView(uint32_t view, const render::RenderTargetInfo* eyeTarget = nullptr);
  // One VR pass: the view drawn at the device's render size into its swap-chain target.
  void RecordVRPass(VR& vr, uint32_t pass);
  // The client's VR device, null without one.
  VR* CurrentVRDevice() const;
  void SetupCascadeViews(float intensity);

  // Frame-thread state.
  WorldLinkDelivery mWorldLinks;
  std::thread::id mFrameThread;
  std::unique_ptr<SystemWindow> mAppWindow;
  // Why the window could not be made for OpenGL (the display has none): empty when it was.
  std::string mWindowWithoutGL;
  bool mPlatformUp = false;
  BoundedQueue<PlatformEvent> mPlatformEvents{kPlatformEventQueueEntries, kPlatformEventQueueBytes};
  BoundedQueue<PlatformRequest> mPlatformRequests{kPlatformRequestQueueEntries, ~uint64_t{0}};
  bool mApplyingRequests = false;
  ke::WindowMetrics mWindowMetrics;
  TVector2<int> mPhoneSavedSize{0, 0};
  PlatformLifecycleTest mLifecycleTest;
  uint64_t mRunningServices = 0;
  std::string mSideName;
  std::unique_ptr<ClientSide> mClient;
  // Goes back to the canvas pool.
  struct VRGuiCanvasRelease
  {
    void operator()(_VRGuiCanvas* canvas) const;
  };
  std::unique_ptr<_VRGuiCanvas, VRGuiCanvasRelease> mVRGuiCanvas;
  bool mStartupConnect = true;
  bool mUnreadOptionsWarned = false;
  std::string mPlexaUrl;
  std::unique_ptr<ServerSide> mServer;
  bool mPortsFileWritten = false;
  std::unique_ptr<FirstScene> mVoxelWorld;
  std::unique_ptr<RenderPixelCheck> mPixelCheck;
  std::unique_ptr<CommandLine> mCommandLine;
  std::string mMakerId;
  double mNextConfigSaveTime = 0.0;
  bool mInitFailed = false;
  bool mRenderingSuspended = false;
  double mAutoExitDeadline = 0.0;
  SurfaceState mSurface;
  bool mWindowMinimized = false;
  bool mWindowHidden = false;
  bool mInBackground = false;
  void UpdateAppHidden();
  // Written by the frame thread, read by the watchdog thread.
  std::atomic<double> mWatchdogResumeTime{0.0};
  bool mUpdateRanOnWorker = false;
  RenderTimingTest mRenderTiming;
  double mRealTimeAccumulator = 0.0;
  uint32_t mSoakTestStep = 0;
  uint64_t mStudioFrameCounter = 1;
  int32_t mIBLSupport = 0;
  bool mCallerDriven = false;
  Vec2f mClientViewport{0.0f, 0.0f};
  ChannelRendering* mChannelRenderer = nullptr; // owned by the context's scene rendering
  bool mUserViewHeld = false;
  Vec3f mUserViewPosition{0.0f, 0.0f, 0.0f};
  TQuaternion<float> mUserViewRotation;
  double mFrozenTime = -1.0; // the render-frozen-time value, read once; < 0 until then
  Vec2f mClientUI{0.0f, 0.0f};
  Vec2f mClientRender{0.0f, 0.0f};
  uint64_t mConfigConnection = 0;

  // Video and frame rendering (frame thread unless noted).
  std::unique_ptr<render::Renderer> mRenderer;
  render::BackendBase* mBackend = nullptr;
  render::BackendType mBackendType = render::BackendType::Unknown;
  bool mRecordingBackend = false;
  render::GraphicsOptions mGraphicsOptions;
  int32_t mDisplayPaceFps = 0;
  StudioRenderInputs mRender;
  ShadowSettings mShadows;
  std::vector<ShadowCaster> mShadowCasters;
  std::unordered_map<uint64_t, uint32_t> mShadowSlots; // light id (folded) -> slot
  FrameParticles mParticles;
  // The texture untextured 'Stretched' particles are drawn with (set by the constructor).
  AssetLink mDefaultParticleTexture;
  uint64_t mFrameStartGeneration = 0;
  bool mFrameBegunForWorker = false;
  bool mOwnerFrameOpen = false;
  uint64_t mFrameBeginA = 0, mFrameBeginB = 0;
  render::ResourceHandle mProbeBuffer;
  bool mProbePassed = false;
  ScreenCaptures mCaptures;
  uint64_t mPresentedFrames = 0;
  bool mFirstScreenReported = false;
  bool mThumbnailMode = false;
  bool mScreenTransitionCovers = false;
  std::unique_ptr<render::BackendBaseDiagnostics> mDiagnostics;

  // Render-update worker. The worker writes its pre-render fields and update times
  // between a hand-off and its completion; the update times are atomics because the
  // overlapped replay reads them while an update is in flight.
  uint8_t mWorkerMode = kWorkerOff;
  bool mWorkerDecisionMade = false;
  bool mWorkerRunning = false;
  UpdateWorker mWorker;
  OwnerRequestChannel mChannel;
  uint64_t mWorkerCompletions = 0;
  bool mWorkerPreRenderRan = false;
  bool mWorkerPreRenderResult = false;
  PreparedFrame mWorkerPrepared;
  std::atomic<double> mUpdateStartTime{0.0};
  std::atomic<double> mUpdateEndTime{0.0};
  double mWorkerPreRenderTime = 0.0;

  OverlappedFrames mOverlapped;
  Dispatcher mWatchDogDispatcher;
};

} // namespace ke::studio
