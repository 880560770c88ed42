// ke::studio::Studio: the application object. One per process, on the stack of
// Studio::Run: its constructor runs the whole program on the frame dispatcher's thread
// (start-up in Init, one frame per call of the frame callback, shut-down in Deinit)
// while the process's first thread waits. It owns the command-line copy, the client
// and server sides, the voxel world, the window, the video layer and the watch-dog
// dispatcher; what many parts share lives in the global context (Context.h).
//
// Files: Studio.cpp (entry, dispatchers, callbacks, start-up), StudioPaths.cpp (folders
// and the user config file), StudioFrame.cpp (frame step, update body, voxel world
// creation), StudioFrameEnd.cpp (frame end, statistics, throttling), StudioPlatform.cpp
// (window, platform events and requests, world links), StudioWatchdog.cpp,
// StudioDeinit.cpp.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "Core/TSignal.h"
#include "Core/Thread/Dispatcher.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/PlatformQueue.h"
#include "Core/UI/SystemWindow.h"
#include "Core/UI/WorldLink.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ke {
class CommandLine;
}

namespace ke::studio {

class Client;
class FirstScene;
class Server;
class VideoLayer;

// The surface record: state 0 before video start-up, 1 running, 2 suspended (in the
// background), 4 failed, 5 closing, 6 closed; the generation grows with every change.
using SurfaceState = ke::SurfaceState;

// Create and release the two shell dispatchers of the global context ("frame
// dispatcher" and "update loading results").
void InitDispatcher();
void CloseDispatcher();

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
  bool InitVideo();
  bool CanEnableIBL();
  void InitCrastReporting(const FilePath& executableFolder);

  // The viewport and the client UI rectangle: the whole surface until the view camera
  // and viewport code refines them.
  Recti GetViewportRect() const;
  Recti GetClientUIRect() const;

  // Read by tests, the benchmark and the other threads' parts.
  bool GetInitFailed() const { return mInitFailed; }
  uint64_t GetStudioFrameCounter() const { return mStudioFrameCounter; }
  double GetNextConfigSaveTime() const { return mNextConfigSaveTime; }
  double GetAutoExitDeadline() const { return mAutoExitDeadline; }
  const SurfaceState& GetSurface() const { return mSurface; }
  const std::string& GetSideName() const { return mSideName; }
  CommandLine& GetCommandLine() { return *mCommandLine; }
  Client* GetClient() { return mClient.get(); }
  Server* GetServer() { return mServer.get(); }
  FirstScene* GetVoxelWorld() { return mVoxelWorld.get(); }
  VideoLayer* GetVideoLayer() { return mVideo.get(); }
  SystemWindow* GetAppWindow() { return mAppWindow.get(); }
  const ke::WindowMetrics& GetWindowMetrics() const { return mWindowMetrics; }
  BoundedQueue<PlatformEvent>& GetPlatformEventQueue() { return mPlatformEvents; }
  double GetWatchdogResumeTime() const { return mWatchdogResumeTime.load(std::memory_order_acquire); }
  void SetWatchdogResumeTime(double t) { mWatchdogResumeTime.store(t, std::memory_order_release); }

  // Render timing test record (frame start and the durations the frame fills in).
  struct TimingSample {
    double frame = 0.0, update = 0.0, render = 0.0, delayedReplay = 0.0, publishToPresent = 0.0;
  };

private:
  void Construct(CommandLine& commandLine);
  // The init callback: Init, and on failure the generic exit reason and the failed flag.
  bool RunInit();
  // The engine-wide registrations and hooks, in the one start-up order.
  void InstallEngineServices();
  void LogStartupBanner(uint32_t level);
  void ApplyVoxelRenderOptions();
  bool ClientRuns() const;
  void RunFixedSteps();
  void RenderTimingFrameEnd();
  void NativeSoakFrameEnd();
  bool RunPlatformSelfTests();
  void RunPlatformWindowTest();
  void RunPlatformLifecycleTest();
  bool PhoneResolutionToggle();
  void ClosePlatformQueues();
  void ShutdownWindow();
  bool OnFrameThread() const { return std::this_thread::get_id() == mFrameThread; }

  // Frame-thread state.
  WorldLinkDelivery mWorldLinks;
  std::thread::id mFrameThread;
  std::unique_ptr<SystemWindow> mAppWindow;
  bool mPlatformUp = false;
  BoundedQueue<PlatformEvent> mPlatformEvents{kPlatformEventQueueEntries, kPlatformEventQueueBytes};
  BoundedQueue<PlatformRequest> mPlatformRequests{kPlatformRequestQueueEntries, ~uint64_t{0}};
  bool mApplyingRequests = false;
  ke::WindowMetrics mWindowMetrics;
  TVector2<int> mPhoneSavedSize{0, 0};
  uint64_t mLifecycleTestFrames = 0;
  uint64_t mLifecycleTestGeneration = 0;
  bool mLifecycleTestSuspended = false;
  uint64_t mRunningServices = 0;
  std::string mSideName;
  std::unique_ptr<Client> mClient;
  bool mStartupConnect = true;
  std::string mPlexaUrl;
  std::unique_ptr<Server> mServer;
  bool mPortsFileWritten = false;
  std::unique_ptr<FirstScene> mVoxelWorld;
  std::unique_ptr<CommandLine> mCommandLine;
  std::string mMakerId;
  double mNextConfigSaveTime = 0.0;
  bool mInitFailed = false;
  bool mRenderingSuspended = false;
  double mAutoExitDeadline = 0.0;
  SurfaceState mSurface;
  bool mWindowMinimized = false;
  // Written by the frame thread, read by the watchdog thread.
  std::atomic<double> mWatchdogResumeTime{0.0};
  bool mUpdateRanOnWorker = false;
  bool mRenderTimingActive = false;
  bool mRenderTimingCompleted = false;
  TimingSample mTiming;
  double mTimingFrameStart = 0.0;
  uint64_t mOwnerRequestBase = 0;
  std::vector<TimingSample> mTimingSamples;
  double mRealTimeAccumulator = 0.0;
  uint32_t mSoakTestStep = 0;
  uint64_t mOverlappedConsumed = 0;
  uint64_t mStudioFrameCounter = 1;
  int32_t mIBLSupport = 0;
  bool mCallerDriven = false;
  bool mVideoStarted = false;
  TVector2<uint32_t> mClientViewSizeWindow{0, 0};
  Vec2f mClientViewport{0.0f, 0.0f};
  Vec2f mClientUI{0.0f, 0.0f};
  uint64_t mConfigConnection = 0;
  std::unique_ptr<VideoLayer> mVideo;
  Dispatcher mWatchDogDispatcher;
};

} // namespace ke::studio
