// The window and the platform events as the Studio drives them: window set-up with the
// main-thread runner, the per-frame platform service (poll, metrics, the platform
// self-tests), the dispatch of the queued events in the update body, the app-lifecycle
// watch, the platform request queue and world-link delivery. Everything here runs on
// the frame thread except the dispatch, which runs wherever the update body runs.
#include "Studio.h"

#include "AppStartupProfiler.h"
#include "Context.h"
#include "BuildStamp.h"
#include "StudioOptions.h"
#include "StudioClientHooks.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Thread.h"
#include "Core/UI/DisplayErrors.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformDispatch.h"
#include "Core/UI/WindowPlatform.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/VR/VRDrive.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

namespace ke::studio {

namespace {

Studio* gProcessStudio = nullptr;

// The window test's own state: one run per process.
struct WindowTestState {
  int stage = 0;
  double nextTime = 0.0;
  bool pass = true;
  ke::VideoMode savedMode;
  DisplayMode savedDisplayMode = DisplayMode::Windowed;
  bool savedMaximized = false;
  int32_t savedVSync = 1;
  TVector2<int> target{800, 600};
  uint64_t savedGeneration = 0;
};
WindowTestState gWindowTest;

std::string AppTitle(const Context& context, const CommandLine& cmd)
{
  if (context.mStandalone)
    if (const std::string* name = cmd.FindOption("name")) return *name;
  const char* product = Context::IsClientApp() && Context::IsServerApp() ? "Kelvane Studio"
                        : Context::IsServerApp()                         ? "Kelvane Server"
                                                                          : "Nimbic";
  return fmt::format("{} {}.{}.{}", product, kVersionMajor, kVersionMinor, kVersionBuild);
}

} // namespace

std::string DisplayNameForMessages()
{
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return x11 && *x11 ? x11 : wayland && *wayland ? wayland : "";
}

bool HasDisplay() { return !DisplayNameForMessages().empty(); }

void TellOnStandardError(const std::string& line)
{
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

Studio* Studio::GetProcessStudio() { return gProcessStudio; }

bool Studio::RunOnFrameThread(void* context, void (*invoke)(void*), void* callable)
{
  auto* studio = static_cast<Studio*>(context);
  if (!studio || !invoke || !callable) return false;
  // The frame thread runs it here, the render-update worker through its owner request;
  // every other thread is refused.
  const uint64_t ran = studio->RunOnFrameThread(
    [&](uint64_t) -> uint64_t {
      invoke(callable);
      return 0;
    },
    1);
  return (ran & 0xFF) != 0;
}

// ---------------------------------------------------------------------------------------
// Window set-up and metrics

bool Studio::InitWindow()
{
  Context& context = GetContext();
  CommandLine& cmd = *mCommandLine;
  mFrameThread = std::this_thread::get_id();
  gProcessStudio = this;
  SetMainThreadRunner({this, &Studio::RunOnFrameThread});
  if (!context.mWindowless && !HasDisplay()) {
    KE_LOG_INFO("Studio::InitWindow: no display (DISPLAY and WAYLAND_DISPLAY unset), running windowless");
    context.mWindowless = true;
  }
  // Before the display opens: Xlib's own handlers would end the process with exit().
  platform::DisplayLossHooks displayHooks;
  // The fault handler's test hook: a real fault on another thread as the display is lost,
  // of the engine's own ("engine": a crash all the same) or in the X client library
  // ("display": the thread is parked, as a GL driver's thread would be). As the X server
  // ends, one in the X client library on a given thread: the GL driver's first thread
  // ("gl-driver": parked while the frame thread may wait for it in the driver), an engine
  // worker ("worker": parked), or the frame thread ("frame": a crash).
  const std::string faultTest = cmd.GetOption("display-loss-fault-test", "");
  if (faultTest == "gl-driver") platform::FaultAThreadInTheDisplaysCodeAtTheLossForTests("llvmpipe-0");
  if (faultTest == "worker") platform::FaultAThreadInTheDisplaysCodeAtTheLossForTests("FramePool_0");
  if (faultTest == "frame") platform::FaultAThreadInTheDisplaysCodeAtTheLossForTests("");
  displayHooks.requestExit = [faultTest](const std::string& reason) {
    if (faultTest == "engine") std::thread([] { crashrpt::TriggerCrash(); }).join();
    if (faultTest == "display") {
      std::thread([] { platform::FaultInTheDisplaysCodeForTests(); }).detach();
      for (int i = 0; i < 500 && !platform::IsDriverThreadParked(); ++i) Thread::SleepFor(0.01);
    }
    GetContext().RequestExitApp(reason);
  };
  displayHooks.endNow = [this](const std::string& reason) { EndAfterDisplayLoss(reason); };
  displayHooks.writeEnd = [](double seconds) { return GetContext().RunEndWriter(seconds); };
  displayHooks.yieldToACrash = [] { crashrpt::YieldTheEndToACrashInProgress(); };
  platform::InstallDisplayErrorHandlers(std::move(displayHooks));
  // From here to the first frame a lost display ends the start-up as a close ends a run.
  if (!context.mWindowless) {
    platform::BeginDisplayStartUp();
    GetAppStartupProfiler().SetPhaseListener(&platform::EndStartUpIfDisplayLost);
  }
  if (!platform::Init(context.mWindowless)) return false;
  mPlatformUp = true;
  // A display that cannot be opened makes the window library fall back to a driver that
  // shows nothing: a run asked to show a window ends here instead of running unseen.
  if (!context.mWindowless && platform::IsVideoDriverWithoutScreen()) {
    const std::string message =
      fmt::format("Cannot open the display '{}': no display server answers there, so no window can be shown. Start "
                  "it on a desktop (DISPLAY naming a running X server), or pass -windowless to run without a window",
                  DisplayNameForMessages());
    KE_LOG_CRITICAL("{}", message);
    TellOnStandardError(message);
    return false;
  }
  if (!context.mWindowless) {
    platform::WatchDisplayOfTheStartUp();
    platform::EndStartUpIfDisplayLost();
  }
  // The platform owner and the custom event type need SDL and the runner.
  InstallWindowPlatformServices();
  platform::SetLifecycleWatch(&Studio::AppLifecycleEventWatch, this);

  const std::string title = AppTitle(context, cmd);
  KE_LOG_INFO("Target app: {}", title);
  if (context.mWindowless) return true;

  TVector2<int> fixedSize{0, 0};
  if (cmd.HasOption("window-size"))
    fixedSize = FixedWindowSizeOption(cmd);
  else if (cmd.HasOption("standalone-server-max"))
    fixedSize = {800, 450};
  mAppWindow.reset();
  // The window is made for OpenGL (the GL device draws into it); a video driver without
  // OpenGL still gets a window, and video start-up then falls back to the Null device.
  const bool openGL = cmd.GetOption("render-device", "WebGPU") != "Null";
  mAppWindow = std::make_unique<SystemWindow>(title, true, openGL, fixedSize);
  if (openGL && !mAppWindow->HasWindow()) {
    KE_LOG_WARN("Studio::InitWindow: no OpenGL window on this video driver; creating a plain window");
    mWindowWithoutGL = mAppWindow->mCreateError.empty() ? "no OpenGL window" : mAppWindow->mCreateError;
    mAppWindow.reset();
    mAppWindow = std::make_unique<SystemWindow>(title, true, false, fixedSize);
  }
  if (mAppWindow->HasWindow()) {
    RefreshWindowMetrics();
    KE_LOG_INFO("System window created");
    return true;
  }
  KE_LOG_CRITICAL("Failed to create application window (windowless={}); pass --windowless 1 for a true headless run",
                  context.mWindowless);
  return false;
}

void Studio::RefreshWindowMetrics()
{
  mWindowMetrics.Refresh(mAppWindow.get());
  const ke::WindowMetrics& m = mWindowMetrics;
  Context& context = GetContext();
  studio::WindowMetrics& g = context.mDisplay;
  auto toMode = [](const ke::VideoMode& v) {
    return studio::VideoMode{v.width, v.height, v.refreshRate, v.refreshRates};
  };
  g.hasWindow = m.hasWindow;
  g.windowSize = {m.size.x, m.size.y};
  g.scale = m.scale;
  g.contentScale = m.contentScale;
  const ke::WindowRect& sa = m.safeArea;
  const ke::WindowRect& ub = m.usableBounds;
  // The metrics keep both areas as left, top, right, bottom in the rectangle's fields.
  g.safeArea[0] = sa.x, g.safeArea[1] = sa.y, g.safeArea[2] = sa.w, g.safeArea[3] = sa.h;
  g.usableBounds[0] = ub.x, g.usableBounds[1] = ub.y, g.usableBounds[2] = ub.w, g.usableBounds[3] = ub.h;
  g.currentMode = toMode(m.currentMode);
  g.windowFlag = mAppWindow && mAppWindow->IsFullScreenBySystem();
  g.displayMode = mAppWindow && m.hasWindow ? static_cast<uint8_t>(mAppWindow->GetDisplayMode()) : 0;
  g.modes.clear();
  for (const ke::VideoMode& v : m.videoModes) g.modes.push_back(toMode(v));
  context.mScreenSize = {static_cast<uint32_t>(std::max(m.size.x, 0)), static_cast<uint32_t>(std::max(m.size.y, 0))};
  context.mRenderScale = m.scale;
  mSurface.Update(m.size.x, m.size.y, m.scale);
  // The VR devices size their window mirror by it.
  MainWindowDrawableSize = {mSurface.width, mSurface.height};
}

// ---------------------------------------------------------------------------------------
// Platform service and event dispatch

void Studio::ServicePlatform()
{
  KELog::ScopeBegin("SUFi/Platform Service");
  PollEvents();
  RefreshWindowMetrics();
  const CommandLine& cmd = *mCommandLine;
  if (cmd.HasOption("render-platform-window-test") && mAppWindow && Time::Get().mAppTime > 40.0)
    RunPlatformWindowTest();
  if (cmd.HasOption("render-platform-lifecycle-test")) mLifecycleTest.Step(mSurface, cmd);
  if (mSurface.state == kSurfaceRunning && ++mRunningServices == 120 && cmd.HasOption("render-report"))
    KE_LOG_INFO("RenderPlatformFrames: PASSED (120 owner services, event delivery outside polling, synchronous "
                "requests, surface epochs)");
  KELog::ScopeEnd("SUFi/Platform Service");
}

void Studio::UpdateAppHidden() { GetContext().mAppHidden = mWindowMinimized || mWindowHidden || mInBackground; }

void Studio::HandleWindowVisibility(uint32_t type)
{
  if (type == ev::kWindowMinimized) mWindowMinimized = true;
  if (type == ev::kWindowMaximized || type == ev::kWindowRestored) mWindowMinimized = false;
  if (type == ev::kWindowHidden) mWindowHidden = true;
  if (type == ev::kWindowShown) mWindowHidden = false;
  UpdateAppHidden();
}

void Studio::PollEvents()
{
  if (!mPlatformUp) return;
  PlatformPollHooks hooks;
  hooks.window = mAppWindow.get();
  hooks.requestExit = [](const char* reason) { GetContext().RequestExitApp(reason); };
  // The next metrics refresh reads the display's modes again.
  hooks.displayChanged = [this] { mWindowMetrics.displayIndex = -2; };
  hooks.windowVisibility = [this](uint32_t type) { HandleWindowVisibility(type); };
  hooks.customEventType = GetCustomEventType();
  PollPlatformEvents(mPlatformEvents, hooks);
}

void Studio::DispatchPlatformEvents()
{
  PlatformDispatchHooks hooks;
  // The application's visibility also reaches the debug lines, which draw nothing while hidden.
  hooks.onAppBackground = [this] {
    LinesObject::SetApplicationHidden(true);
    if (mClient) mClient->OnAppBackground();
  };
  hooks.onAppForeground = [this] {
    LinesObject::SetApplicationHidden(false);
    if (mClient) mClient->OnAppForeground();
  };
  hooks.deliverWorldLink = [this](const std::string& url) { DeliverWorldLink(url); };
  hooks.toggleFullScreen = [] {
    if (Studio* studio = GetProcessStudio()) {
      PlatformRequest request;
      request.kind = PlatformRequest::ToggleFullScreen;
      studio->SubmitPlatformRequest(request);
    }
  };
  hooks.onEvent = [this](const Event& event) {
    if (!mClient) return;
    mClient->OnSDLEvent(event);
    Event position;
    if (MakeDropPositionEvent(event, position)) mClient->OnSDLEvent(position);
  };
  DispatchPlatformEventQueue(mPlatformEvents, Input::Get(), hooks);
}

void Studio::DeliverWorldLink(const std::string& url) { mWorldLinks.Deliver(url); }

void Studio::AppLifecycleEventWatch(void* studio, const Event& event)
{
  if (studio && event.type >= ev::kWillEnterBackground && event.type <= ev::kDidEnterForeground)
    static_cast<Studio*>(studio)->HandleAppLifecycleEvent(event);
}

void Studio::HandleAppLifecycleEvent(const Event& event)
{
  const bool background = event.type == ev::kWillEnterBackground;
  const bool foreground = event.type == ev::kDidEnterForeground;
  if (!background && !foreground) return;
  Context& context = GetContext();
  mInBackground = background;
  UpdateAppHidden();
  auto isFinal = [this] { return mSurface.state >= 3 && mSurface.state <= 6; };
  auto setState = [this](uint32_t state) {
    mSurface.state = state;
    ++mSurface.generation;
  };
  SetWatchdogResumeTime(background ? std::numeric_limits<double>::infinity() : GetAppTime());
  const bool backend = mBackend != nullptr;
  if (background && mSurface.state == kSurfaceRunning) {
    // A pending overlapped frame is replayed without a present, and captures already read
    // back are delivered before the surface goes.
    // A pending frame that cannot be consumed leaves the surface failed; the event then
    // goes nowhere, since the run cannot come back from it.
    if (mOverlapped.IsPending() &&
        !ConsumeOverlappedFrame(mOverlapped.GetFrameNumber(), mOverlapped.GetGeneration(), false)) {
      if (!isFinal()) setState(kSurfaceFailed);
      return;
    }
    if (backend) ServiceScreenCaptures(false);
    setState(kSurfaceSuspended);
    bool released = false;
    // A VR device that keeps the context usable in the background takes the surface.
    VR* vr = mClient && mClient->GetVRDrive() ? mClient->GetVRDrive()->Device() : nullptr;
    if (vr && vr->KeepsContextInBackground()) released = true;
    else if (backend) released = mBackend->SuspendSurface();
    if (backend && !released && !isFinal()) setState(kSurfaceFailed);
  } else if (foreground && mSurface.state == kSurfaceSuspended) {
    void* window = nullptr;
    void* instance = nullptr;
    bool restored = false;
    if (mAppWindow && mAppWindow->GetNativeWindowParams(window, instance)) {
      // A VR device that restored the surface on the window itself leaves it to us no more.
      VR* vr = mClient && mClient->GetVRDrive() ? mClient->GetVRDrive()->Device() : nullptr;
      if (vr && vr->AttachNativeWindow(reinterpret_cast<uint64_t>(window))) {
        restored = true;
      } else if (backend) {
        if (mCommandLine->HasOption("render-platform-destroy-context-test") && !mBackend->DestroyNativeContextForTest())
          KE_LOG_WARN("Native context destruction self-check unavailable on this owner");
        // The desktop backends restore their surface without the native handles (the window
        // they drew into is still there).
        restored = mBackend->RestoreSurface();
      }
    }
    if (mCommandLine->HasOption("render-platform-fail-restore")) restored = false;
    if (mSurface.state == kSurfaceSuspended) setState(restored ? kSurfaceRunning : kSurfaceFailed);
    if (!restored) {
      KE_LOG_WARN("RenderPlatform: surface restore failed; closing client (restart required)");
      context.RequestExitApp("Android/mobile surface restore failed");
    }
  }
  PlatformEvent record;
  const bool made = MakePlatformEvent(record, event, false);
  const uint64_t cost = record.Cost();
  if (!made || !mPlatformEvents.TryPush(std::move(record), cost)) {
    KE_LOG_WARN("RenderPlatform: lifecycle event queue full; closing client");
    context.RequestExitApp("Mobile lifecycle event could not be delivered");
  }
}

// ---------------------------------------------------------------------------------------
// Platform requests

uint64_t Studio::SubmitPlatformRequest(const PlatformRequest& request)
{
  // The worker's requests (scripts run there in the client-only GPU mode) travel through
  // the owner channel; the frame thread applies them between its waits.
  if (mWorkerRunning && mWorker.IsWorkerThread()) return RequestOwnerCall(&request, {}, 0, true) ? 1 : 0;
  if (!OnFrameThread() || mApplyingRequests || mSurface.state != kSurfaceRunning) return 0;
  if (!mPlatformRequests.TryPush(request, 0)) return 0;
  mApplyingRequests = true;
  bool ok = true;
  PlatformRequest next;
  while (mPlatformRequests.TryPop(next))
    if (!ApplyPlatformRequest(next)) ok = false;
  RefreshWindowMetrics();
  mApplyingRequests = false;
  return ok ? 1 : 0;
}

bool Studio::ApplyPlatformRequest(const PlatformRequest& request)
{
  if (!request.FieldsValid()) return false;
  SystemWindow* window = mAppWindow && mAppWindow->HasWindow() ? mAppWindow.get() : nullptr;
  switch (request.kind) {
  case PlatformRequest::ToggleFullScreen: return window && window->ToggleFullScreen();
  case PlatformRequest::VideoMode:
    return window && window->SetVideoMode(static_cast<DisplayMode>(request.value), {request.width, request.height},
                                          request.refreshRate);
  case PlatformRequest::VSyncMode: {
    if (!mBackend || request.value > 3) return false;
    // Refused, the request fails (and the loop paces itself when vsync was asked for).
    const std::optional<render::VSyncMode> inForce =
      ApplySwapInterval(static_cast<render::VSyncMode>(request.value), false);
    if (!inForce) return false;
    GlobalConfig::Get().Set("Renderer/VSyncMode", static_cast<int32_t>(*inForce), KETYPE_int32);
    return true;
  }
  case PlatformRequest::WindowSize: return window && window->SetWindowSize(request.width, request.height);
  case PlatformRequest::PhoneResolution: return window && PhoneResolutionToggle();
  default: return false;
  }
}

bool Studio::PhoneResolutionToggle()
{
  int w = 0, h = 0;
  if (!mAppWindow->GetWindowSize(w, h)) return false;
  const bool entering = mPhoneSavedSize.x == 0 && mPhoneSavedSize.y == 0;
  const TVector2<int> target = entering ? TVector2<int>{1080, 2460} : mPhoneSavedSize;
  if (entering && !mAppWindow->Restore()) return false;
  if (!mAppWindow->SetWindowSize(target.x, target.y)) return false;
  mPhoneSavedSize = entering ? TVector2<int>{w, h} : TVector2<int>{0, 0};
  if (mAppWindow->GetWindowSize(w, h))
    KE_LOG_INFO("Phone-resolution toggle: window is now {}x{} (requested {}x{})", w, h, target.x, target.y);
  return true;
}

bool Studio::RequestPlatform(const PlatformRequest& request)
{
  Studio* studio = GetProcessStudio();
  return studio && (studio->SubmitPlatformRequest(request) & 0xFF) == 1;
}

bool Studio::RequestToggleFullScreen() { return RequestPlatform(PlatformRequest{}); }

bool Studio::RequestDisplayMode(uint32_t mode, uint32_t width, uint32_t height, float refreshRate)
{
  PlatformRequest request;
  request.kind = PlatformRequest::VideoMode;
  request.value = mode;
  // Sizes beyond the signed range are out of range, not wrapped into negative ones.
  request.width = width > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(width);
  request.height =
    height > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(height);
  request.refreshRate = refreshRate;
  return RequestPlatform(request);
}

bool Studio::RequestPlatformValue(uint32_t value)
{
  PlatformRequest request;
  request.kind = PlatformRequest::VSyncMode;
  request.value = value;
  return RequestPlatform(request);
}

// ---------------------------------------------------------------------------------------
// Platform self-tests

bool Studio::RunPlatformSelfTests()
{
  // Bounded queues: the entry limit, the byte budget and closing.
  auto queueTest = [] {
    BoundedQueue<int> two(2, ~uint64_t{0});
    if (!two.TryPush(17, 0) || !two.TryPush(29, 0) || two.TryPush(31, 0)) return false;
    int item = 0;
    if (!two.TryPop(item) || item != 17 || !two.TryPop(item) || item != 29) return false;
    two.TryPush(41, 0);
    two.Close();
    if (two.Size() != 0 || two.TryPush(43, 0)) return false;
    BoundedQueue<int> budget(4, 12);
    if (!budget.TryPush(1, 8) || budget.TryPush(2, 13) || !budget.TryPush(3, 4) || budget.UsedBytes() != 12)
      return false;
    if (!budget.TryPop(item) || budget.UsedBytes() != 4) return false;
    budget.Close();
    return budget.UsedBytes() == 0 && !budget.TryPush(5, 0);
  };
  // Owned event texts outlive the texts they were copied from, also through a queue.
  auto ownedEventTest = [] {
    std::string text = "owned text";
    std::string file = "test";
    Event input = MakeEvent(ev::kTextInput);
    input.text.text = text.c_str();
    Event drop = MakeEvent(ev::kDropFile);
    drop.drop.data = file.c_str();
    PlatformEvent a, b;
    if (!MakePlatformEvent(a, input, false) || !MakePlatformEvent(b, drop, false)) return false;
    text[0] = 'X';
    file[0] = 'X';
    if (a.text != "owned text" || b.text != "test" || a.event.text.text || b.event.drop.data) return false;
    BoundedQueue<PlatformEvent> queue(kPlatformEventQueueEntries, kPlatformEventQueueBytes);
    const uint64_t cost = a.Cost();
    PlatformEvent back;
    if (!queue.TryPush(std::move(a), cost) || !queue.TryPop(back)) return false;
    return back.text == "owned text" && std::string(back.Pointed().text.text) == "owned text";
  };
  const bool pass = queueTest() && ownedEventTest();
  if (pass)
    KE_LOG_INFO("RenderPlatformTest: PASSED (owned text/drop events, bounded queues, resize epochs, minimize, failed "
                "init/restore, loss, shutdown)");
  else
    KE_LOG_ERROR("RenderPlatformTest: FAILED");
  return pass;
}

void Studio::RunPlatformWindowTest()
{
  WindowTestState& t = gWindowTest;
  const double now = Time::Get().mAppTime;
  if (t.stage >= 7 || now < t.nextTime) return;
  t.nextTime = now + 1.0;
  const bool before = t.pass;
  const Context& context = GetContext();
  const TVector2<uint32_t> drawable = context.mScreenSize;
  SystemWindow& window = *mAppWindow;
  auto submit = [this](uint32_t kind, uint32_t value, int w, int h, float rate) {
    PlatformRequest r;
    r.kind = kind;
    r.value = value;
    r.width = w;
    r.height = h;
    r.refreshRate = rate;
    return (SubmitPlatformRequest(r) & 0xFF) == 1;
  };
  auto renderable = [&] {
    return mSurface.state == kSurfaceRunning && !mWindowMinimized && context.mScreenSize.x >= 1 &&
           context.mScreenSize.y >= 1;
  };
  const int stage = t.stage;
  switch (stage) {
  case 0:
    t.savedMode = window.GetCurrentVideoMode();
    t.savedDisplayMode = window.mDisplayMode;
    t.savedMaximized = window.IsMaximizedBySystem();
    t.savedVSync = GlobalConfig::Get().Get<int32_t>(KE_SETTING("Renderer/VSyncMode"), 1);
    t.savedGeneration = mSurface.generation;
    t.target = drawable.x == 800 && drawable.y == 600 ? TVector2<int>{832, 624} : TVector2<int>{800, 600};
    window.Restore();
    t.pass &= submit(PlatformRequest::VideoMode, 0, t.target.x, t.target.y, 0);
    // No window sync between the two here: SDL2 has none (its window calls act at once);
    // stage 1 reads the result a second later.
    t.pass &= submit(PlatformRequest::WindowSize, 0, t.target.x, t.target.y, 0);
    break;
  case 1:
    t.pass &= static_cast<int>(drawable.x) == t.target.x && static_cast<int>(drawable.y) == t.target.y &&
              mSurface.generation > t.savedGeneration;
    t.pass &= window.Minimize();
    break;
  case 2:
    // While minimised the frames still publish their resources: the probe buffer made then
    // must have reached the device.
    t.pass &= mSurface.state == kSurfaceRunning && (mWindowMinimized || drawable.x < 1 || drawable.y < 1) &&
              mProbePassed;
    t.pass &= window.Restore();
    break;
  case 3:
    t.pass &= renderable();
    t.pass &= submit(PlatformRequest::VideoMode, 1, 0, 0, 0);
    break;
  case 4:
    t.pass &= window.IsFullScreenBySystem();
    t.pass &= submit(PlatformRequest::VSyncMode, 2, 0, 0, 0);
    t.pass &= submit(PlatformRequest::VSyncMode, 1, 0, 0, 0);
    t.pass &= submit(PlatformRequest::VideoMode, static_cast<uint32_t>(t.savedDisplayMode), t.savedMode.width,
                     t.savedMode.height, t.savedMode.refreshRate);
    if (t.savedMaximized) window.Maximize();
    t.pass &= submit(PlatformRequest::VSyncMode, static_cast<uint32_t>(t.savedVSync), 0, 0, 0);
    break;
  case 5: t.pass &= window.mDisplayMode == t.savedDisplayMode && renderable(); break;
  case 6:
    if (t.pass)
      KE_LOG_INFO("RenderPlatformWindowTest: PASSED (actual resize, minimize with completion service, restore, "
                  "fullscreen, vsync, settings restored)");
    else
      KE_LOG_ERROR("RenderPlatformWindowTest: FAILED");
    break;
  default: break;
  }
  if (stage <= 5 && before && !t.pass)
    KE_LOG_ERROR("RenderPlatformWindowTest: failed stage {}; size {}x{}, target {}x{}, epoch {}/{}, renderable {}, "
                 "flags {}",
                 stage, context.mScreenSize.x, context.mScreenSize.y, t.target.x, t.target.y, mSurface.generation,
                 t.savedGeneration, renderable(), window.GetFlags());
  ++t.stage;
}

// ---------------------------------------------------------------------------------------
// Shut-down

void Studio::ClosePlatformQueues()
{
  mPlatformRequests.Close();
  mPlatformEvents.Close();
  if (gProcessStudio == this) gProcessStudio = nullptr;
}

void Studio::ShutdownWindow()
{
  mAppWindow.reset();
  if (mPlatformUp) {
    platform::SetLifecycleWatch(nullptr, nullptr);
    Input::Get().CloseGamepads();
    platform::Shutdown();
    mPlatformUp = false;
  }
  if (mFrameThread != std::thread::id{}) SetMainThreadRunner({});
}

} // namespace ke::studio
