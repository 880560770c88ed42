// ke::studio::Context: the process-wide state of the studio that many parts share
// without owning each other: the folders of the run, the two shell dispatchers, the
// surface size and scale, the scene rendering (with the post-process switches, the
// background colour and the main view camera), the capture view, the client and server
// sides, the exit request with its reason, the app status, the loading-task statistics
// and the "server.xml" ports file through which a local standalone server tells a client
// on the same machine where it listens.
// One global instance (GetContext), built before the process entry runs.
//
// The build switches IsClientApp and IsServerApp come from the build flavour
// (KE_CLIENT_APP, KE_SERVER_APP; the default build hosts both sides).
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Math/Color.h"
#include "Core/Math/Frustum.h"
#include "Core/Math/Vector.h"
#include "Studio/Assistant/MCP.h"
#include "ObjectThumbnail.h"
#include "Studio/Render/SceneRendering.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef KE_CLIENT_APP
#define KE_CLIENT_APP 1
#endif
#ifndef KE_SERVER_APP
#define KE_SERVER_APP 1
#endif

namespace ke {
class AsyncCallScheduler;
class CommandLine;
class Dispatcher;
class FileSystemWatcher;
} // namespace ke

namespace ke::studio {

class ClientSide;
class KE;
class ServerSide;
struct CaptureRequest;
struct MemoryStatsRecord;


// The window and display metrics, written by the window metrics refresh once per frame
// on the frame thread and read by the script table of the engine (its published video
// state).
struct VideoMode {
  int32_t width = 0;
  int32_t height = 0;
  float refreshRate = 0.0f;
  std::vector<float> values; // the refresh rates, highest first
};
struct WindowMetrics {
  bool hasWindow = false;
  TVector2<int32_t> windowSize{1600, 900}; // also kept in mScreenSize
  float scale = 1.0f;                      // also kept in mRenderScale
  float contentScale = 1.0f;               // the window's DPI / 96
  int32_t safeArea[4] = {0, 0, 0, 0};      // left, top, right, bottom
  int32_t usableBounds[4] = {0, 0, 0, 0};
  VideoMode currentMode;
  bool windowFlag = false;
  uint8_t displayMode = 0;      // a DisplayMode: Windowed 0, Borderless 1, Fullscreen 2
  std::vector<VideoMode> modes; // of the current display, one per resolution, largest first
};
using PublishedVideoState = WindowMetrics;
using VideoModeRow = VideoMode;

class Context {
public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  static constexpr bool IsClientApp() { return KE_CLIENT_APP != 0; }
  static constexpr bool IsServerApp() { return KE_SERVER_APP != 0; }

  // Logs every request; the first reason is kept and sets the exit flag, later
  // requests change nothing. Any thread.
  void RequestExitApp(const std::string& reason);
  // The stored reason (empty when none), read under the exit mutex.
  std::string GetExitReason() const;
  bool IsExitRequested() const { return mExitRequested.load(std::memory_order_acquire); }
  // Set when the frame thread enters its first frame; read by the signal watcher.
  std::atomic<bool> mFrameLoopReached{false};
  // What an end that waits for nothing (a second signal, an exit past its bound) still
  // does first, since it takes a moment: write the user's settings and remove the ports
  // file. Set once the settings are loaded; cleared (waiting for a run in progress) once
  // the close has done both. Run on any thread for at most `seconds`; false when it did
  // not finish in time.
  void SetEndWriter(std::function<void()> writer);
  bool RunEndWriter(double seconds);

  void SetStatus(const std::string& text);
  std::string GetStatus() const;
  // Why the server of this process runs without its scene file (empty: it loaded).
  void SetSceneLoadProblem(const std::string& text);
  // A joined server's silence ("no whole message has come from the server for N s"),
  // empty when it sends.
  void SetServerSilence(const std::string& text);
  std::string GetSceneLoadProblem() const;
  // The first standing script failure of each side ("<file>:<line>: <message>"; empty:
  // its scripts loaded). While one stands the status says so in place of "running".
  void SetScriptLoadProblem(bool serverSide, const std::string& text);
  // The client's failure, then the server's, joined by "; " (empty when none stands).
  std::string GetScriptLoadProblem() const;
  // Why the joined world's files could not be stored (empty: none stands). While one
  // stands the status says so, after any script failure.
  void SetWorldFilesProblem(const std::string& text);

  // The ports file: mUserDataPath joined with "server.xml". The writer records its
  // process id beside the ports and replaces the file atomically, so two servers of one
  // user never see half a file; a server deletes the file only while it names this
  // process (or a process that no longer runs). A file another live process wrote is
  // neither replaced nor deleted (WriteServerPorts says so once and returns true).
  FilePath GetServerPortsFilePath() const;
  bool WriteServerPorts(uint16_t voxelPort, uint16_t uiPort);
  bool ReadServerPorts(uint16_t& voxelPort, uint16_t& uiPort);
  void DeleteServerPortsFile();

  // The background colour of the rendered view, kept as four bytes: each channel times
  // 255, truncated; channels outside 0..1 (or not a number) are held at the nearest end.
  void SetBGColor(const Colorf& colour);
  Colorf GetBGColor() const;

  // The desktop app that runs its own local server, or a variant of it.
  bool IsStandaloneApp() const { return mStandalone || mStandaloneVariant; }

  // Starts the assistant bridge for one side, once: a second call changes nothing.
  bool InitMCP(bool serverSide);

  // Fills the statistics record from empty (frame thread; ContextStats.cpp).
  void ShowStatsPanel(MemoryStatsRecord& out);
  // One line per collected shader error, " (xN)" behind repeated ones; logs nothing.
  std::vector<std::string> LogShaderErrors();

  // First member: the studio's render objects and the switches, background colour and
  // view camera they read.
  SceneRendering mSceneRendering;
  bool mRenderModeCapture = false;
  bool mCaptureNow = false;
  uint8_t mCaptureSettleFrames = 5;
  uint8_t mCaptureFramesLeft = 0;
  Vec3f mCaptureCameraPos{0.0f, 150.0f, 0.0f};
  Vec3f mCaptureCameraAngles{0.0f, -90.0f, 0.0f};
  bool mCaptureKeepsClientCamera = false;
  double mCaptureReadbackWaitStart = 0.0;
  // The running object thumbnail (inactive when none) and the requests waiting after it.
  ObjectThumbnailRequest mObjectThumbnail;
  std::vector<ObjectThumbnailRequest> mThumbnailQueue;
  FilePath mAppDataPath;
  FilePath mUserDataPath;
  FilePath mPersistPath;
  FilePath mCommonAssetsPath;
  // Only a build with cloud storage takes common assets from it; this build has none.
  bool mUseS3ForCommonAssets = false;
  std::unique_ptr<FileSystemWatcher> mAppDataWatcher;
  std::shared_ptr<Dispatcher> mFrameDispatcher;
  std::shared_ptr<Dispatcher> mLoadingResultsDispatcher;
  TVector2<uint32_t> mScreenSize{0, 0};
  WindowMetrics mDisplay;
  Vec2f mPixelScale{1.0f, 1.0f};
  float mRenderScale = 1.0f;
  bool mWindowless = false;
  uint64_t mNativeWindowHandle = 0; // the application window's native handle, 0 without one
  bool mUseClientViewport = true;
  // The app cannot be seen: its window is minimised or hidden, or the app is in the
  // background. Written on the frame thread by the platform event steps.
  bool mAppHidden = false;
  // Client scripts, sync messages and the shader reload wait for the initial asset sync.
  // Made off; nothing in this build turns it on.
  bool mHoldScriptsForInitialSync = false;
  bool mClientInputFlag = true;
  bool mClientRenderFlag = false;
  CommandLine* mCommandLine = nullptr;
  std::unique_ptr<AsyncCallScheduler> mAsyncCallScheduler;
  bool mMaterialBindingLock = false;
  // Set under the exit mutex by any thread and read without it by the frame callback.
  std::atomic<bool> mExitRequested{false};
  ClientSide* mClient = nullptr;
  ServerSide* mServer = nullptr;
  // The process's one engine script object, which the sides publish as the global `KE`.
  KE* mKE = nullptr;
  bool mStandalone = false;
  bool mStandaloneVariant = false;
  bool mUseServerPortsFile = false;
  // Seconds spent per task name in the last frame's loading results.
  std::unordered_map<std::string, double> mLoadingTaskStats;
  std::unique_ptr<MCP> mMCP;

private:
  struct EndWriter;
  // Shared with the thread that runs it, which an end may leave behind.
  std::shared_ptr<EndWriter> mEndWriter;
  mutable std::mutex mExitMutex;
  std::string mExitReason;
  mutable std::mutex mStatusMutex;
  std::string mSceneLoadProblem; // under mStatusMutex
  std::string mServerSilence;    // under mStatusMutex
  std::string mClientScriptProblem, mServerScriptProblem; // under mStatusMutex
  std::string mWorldFilesProblem; // under mStatusMutex
  std::string mStatus = "Loading";
};

// The one context of the process.
Context& GetContext();

// Drops the cached shader files, re-expands every effect and logs the summary line
// (StudioShaders.cpp); returns that line.
std::string ReloadShaders();

} // namespace ke::studio
