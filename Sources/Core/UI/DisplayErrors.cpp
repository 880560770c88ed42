#include "Core/UI/DisplayErrors.h"

#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Thread/Thread.h"

#include <SDL.h>
#include <SDL_syswm.h>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace ke::platform {

namespace {

std::mutex gHooksMutex;
DisplayLossHooks gHooks;
std::atomic<bool> gLost{false};
std::atomic<bool> gOpening{false};
std::atomic<bool> gLeftOpen{false};
std::atomic<bool> gStartUp{false};
// A thread that faulted in the display's or the GL driver's code is parked.
std::atomic<bool> gParked{false};
thread_local int tCannotReturn = 0;

// How often the start-up's watcher checks the display's connection.
constexpr double kStartUpProbeSeconds = 0.05;

std::mutex gStartUpMutex;
// Never destroyed: a process that ends without the shut-down must not find it joinable.
std::thread& StartUpWatcher()
{
  static auto* watcher = new std::thread;
  return *watcher;
}

[[noreturn]] void EndNow(const std::string& reason)
{
  std::function<void(const std::string&)> endNow;
  {
    std::lock_guard lock(gHooksMutex);
    endNow = gHooks.endNow;
  }
  if (endNow) endNow(reason);
  FlushLogger();
  std::_Exit(3);
}

void RequestExit(const std::string& reason)
{
  std::function<void(const std::string&)> request;
  {
    std::lock_guard lock(gHooksMutex);
    request = gHooks.requestExit;
  }
  if (request) request(reason);
}

std::string DisplayName()
{
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

std::string LossReason() { return "the X display '" + DisplayName() + "' was lost"; }

#if defined(SDL_VIDEO_DRIVER_X11)

std::atomic<Display*> gDisplay{nullptr};
// The start-up's own connection, until the first frame (or for good once the display is lost).
std::atomic<Display*> gProbe{nullptr};
// The connection the fault handler checks: the window's, else the start-up's own; -1: none.
std::atomic<int> gWatchedFd{-1};
thread_local sigjmp_buf* tFaultJump = nullptr;
struct sigaction gPreviousSegv;
struct sigaction gPreviousBus;
// How long the fault handler waits for the connection's hang-up: a server that ends closes
// its clients' sockets one after another, and the driver may read its end first.
constexpr int kFaultHangUpWaitMs = 200;
std::atomic<unsigned long> gWindow{0};
std::atomic<bool> gWindowGone{false};
std::atomic<uint32_t> gErrorsLogged{0};
// A window gone makes every later request on it fail: the first ones are enough to say why.
constexpr uint32_t kLoggedErrors = 10;

// The executable mappings of the display's and the GL driver's libraries, read outside the
// fault handler (when the display's connection is watched, at the first frame, when the
// display is lost) so that the handler only compares addresses. Two tables: a reread
// fills the one the handler does not read.
struct CodeRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};
constexpr size_t kMaxCodeRanges = 512;
struct CodeRanges {
  size_t count = 0;
  CodeRange ranges[kMaxCodeRanges];
};
CodeRanges gCodeRanges[2];
std::atomic<const CodeRanges*> gCurrentRanges{nullptr};
std::mutex gCodeRangesMutex;

bool IsDisplayLibrary(std::string_view path)
{
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  static constexpr std::string_view kPrefixes[] = {
    "libX",      "libxcb",   "libxshmfence", "libGL",      "libEGL",        "libgbm",
    "libglapi",  "libdrm",   "libgallium",   "libLLVM",    "libvulkan_lvp", "libnvidia-",
  };
  for (std::string_view prefix : kPrefixes)
    if (name.substr(0, prefix.size()) == prefix) return true;
  return name.find("_dri.so") != std::string_view::npos;
}

void NoteDisplayLibraries()
{
  std::lock_guard lock(gCodeRangesMutex);
  const CodeRanges* current = gCurrentRanges.load();
  CodeRanges& next = current == &gCodeRanges[0] ? gCodeRanges[1] : gCodeRanges[0];
  next.count = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line) && next.count < kMaxCodeRanges) {
    // "begin-end perms offset dev inode path"
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    const size_t path = line.find('/');
    if (dash == std::string::npos || space == std::string::npos || path == std::string::npos || space + 3 >= line.size() ||
        line[space + 3] != 'x' || !IsDisplayLibrary(std::string_view(line).substr(path)))
      continue;
    next.ranges[next.count++] = {static_cast<uintptr_t>(std::stoull(line.substr(0, dash), nullptr, 16)),
                                 static_cast<uintptr_t>(std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16))};
  }
  gCurrentRanges.store(&next);
}

// Async-signal-safe.
bool InDisplayCode(uintptr_t pc)
{
  const CodeRanges* ranges = gCurrentRanges.load();
  if (!ranges || pc == 0) return false;
  for (size_t i = 0; i < ranges->count; ++i)
    if (pc >= ranges->ranges[i].begin && pc < ranges->ranges[i].end) return true;
  return false;
}

bool WatchedConnectionGone();
uintptr_t FaultingPc(void* context);
bool MarkLost();

// The test's queued SIGSEGV (FaultAThreadInTheDisplaysCodeAtTheLossForTests).
constexpr int kFaultTestValue = 0x4b454654;
std::atomic<bool> gFaultTestArmed{false};

// The parked end: woken through a pipe by the park (in a signal handler, where no thread
// can be started), it ends a process whose frame thread may never come back.
int gParkWake[2] = {-1, -1};
std::atomic<pid_t> gParkedTid{0};
// Within the parked end's own bound, with room for a write that syncs on a busy disk.
constexpr double kParkedWriteEndSeconds = 5.0;

bool WriteEnd(double seconds)
{
  std::function<bool(double)> writeEnd;
  {
    std::lock_guard lock(gHooksMutex);
    writeEnd = gHooks.writeEnd;
  }
  return !writeEnd || writeEnd(seconds);
}

void YieldToACrash()
{
  std::function<void()> yield;
  {
    std::lock_guard lock(gHooksMutex);
    yield = gHooks.yieldToACrash;
  }
  if (yield) yield();
}

std::string ThreadNameOf(pid_t tid)
{
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

[[noreturn]] void RunParkedEnd()
{
  char byte = 0;
  while (::read(gParkWake[0], &byte, 1) != 1) {
    if (errno != EINTR) for (;;) ::pause(); // no park can wake it: the close ends the process
  }
  const auto parked = std::chrono::steady_clock::now();
  const pid_t tid = gParkedTid.load();
  KE_LOG_WARN("A thread ('{}', {}) faulted in the display's or the GL driver's code on the lost display and is "
              "parked: the process ends within {} s, the user's files written first",
              ThreadNameOf(tid), tid, kParkedEndSeconds);
  // A park meets the loss before any probe may: the exit is requested here.
  MarkLost();
  const bool written = WriteEnd(kParkedWriteEndSeconds);
  if (!written)
    KE_LOG_ERROR("The user config and the ports file were not written within {} s", kParkedWriteEndSeconds);
  // A frame thread that is not waiting for the parked thread ends the process from its
  // close meanwhile (exit code 0 too).
  std::this_thread::sleep_until(parked + std::chrono::duration<double>(kParkedEndSeconds));
  // A crash meanwhile (a fault in the end's own writer among them) ends the process by its
  // signal after its report: ended here, it ended with exit code 0 as a clean end.
  YieldToACrash();
  if (!written) {
    KE_LOG_ERROR("The close has not ended {} s after a thread was parked (the frame thread waits for it inside the GL "
                 "driver): ending the process without the user's files written (exit code 3)",
                 kParkedEndSeconds);
    FlushLogger();
    std::fflush(stdout);
    std::_Exit(3);
  }
  KE_LOG_WARN("The close has not ended {} s after a thread was parked (the frame thread waits for it inside the GL "
              "driver): ending the process with the user's files written (exit code 0)",
              kParkedEndSeconds);
  FlushLogger();
  std::fflush(stdout);
  std::_Exit(0);
}

// Async-signal-safe: the thread that faulted in the display's code on the lost display
// stays here; the parked end is woken once.
[[noreturn]] void Park()
{
  gParkedTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  if (!gParked.exchange(true) && gParkWake[1] >= 0) {
    const char byte = 1;
    while (::write(gParkWake[1], &byte, 1) < 0 && errno == EINTR) {}
  }
  for (;;) ::pause();
}

// Returns only when the fault is not the lost display's (the crash handler's claim, and
// the first step of this layer's own fault handler).
void ClaimDisplayFault(int sig, siginfo_t* info, void* context)
{
  if (sig != SIGSEGV && sig != SIGBUS) return;
  if (gFaultTestArmed.load() && sig == SIGSEGV && info && info->si_code == SI_QUEUE &&
      info->si_value.sival_int == kFaultTestValue) {
    // The test's own fault, in the X client library, met as the driver's is: this
    // handler's signal is let through for it.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    FaultInTheDisplaysCodeForTests();
    return;
  }
  // A sent signal is no fault of the display's: the kill ends the process as it would
  // without this handler.
  if (!info || info->si_code <= 0) return;
  // Only the window's making is left on a lost display whatever faults in it; elsewhere
  // only the display's and the GL driver's own code is theirs: a fault of the engine's
  // own after the loss was parked with no report.
  const bool leave = tFaultJump != nullptr;
  if (!leave && !InDisplayCode(FaultingPc(context))) return;
  if (!gLost.load() && !WatchedConnectionGone()) return;
  if (leave) siglongjmp(*tFaultJump, 1);
  // The frame thread is needed for the shut-down: its fault there is a crash.
  if (Thread::IsMainThread()) return;
  // The frame thread finds the display lost and ends the process, without calling into
  // the GL driver from here on (this thread may hold the driver's locks); the parked end
  // ends it when the frame thread does not come back (it waits for this one in the driver).
  Park();
}

// A call into the window library that waits for an answer from a lost display waits for
// ever; the shut-down after a loss is bounded instead.
constexpr double kShutDownAfterLossSeconds = 30.0;

// Marks the display lost once, logs the loss and requests the exit; false when it was
// lost already.
bool MarkLost()
{
  if (gLost.exchange(true)) return false;
  NoteDisplayLibraries();
  // An error, not a critical line: a lost display is the desktop's doing, and a critical
  // line leaves a crash report of a crash that did not happen.
  KE_LOG_ERROR("Lost the connection to the X display '{}' (the X server ended or the connection broke)",
               DisplayName());
  RequestExit(LossReason());
  std::thread([] {
    Thread::SleepFor(kShutDownAfterLossSeconds);
    KE_LOG_CRITICAL("The shut-down after the loss of the X display did not end within {} s: ending the process "
                    "(exit code 3)",
                    kShutDownAfterLossSeconds);
    // Ended so before, the user's settings were not written and the ports file stayed.
    if (!WriteEnd(kParkedWriteEndSeconds))
      KE_LOG_ERROR("The user config and the ports file were not written within {} s", kParkedWriteEndSeconds);
    YieldToACrash();
    FlushLogger();
    std::_Exit(3);
  }).detach();
  return true;
}

int OnIOError(Display* display)
{
  const bool first = MarkLost();
  // On the watched display Xlib then calls its exit handler, which returns too, and the
  // call in progress goes on with the connection dead (the shut-down skips the calls that
  // would wait). No call of the start-up can go on so.
  if (!gStartUp.load() && display == gDisplay.load() && (tCannotReturn == 0 || !first)) return 0;
  const std::string reason = LossReason();
  if (!Thread::IsMainThread()) {
    // The frame thread shuts down (it finds the display lost and the exit requested);
    // the process then ends without its static destructors, so nothing this thread
    // holds is destroyed under it.
    for (;;) Thread::SleepFor(3600.0);
  }
  EndNow(reason);
}

void OnIOErrorExit(Display*, void*) {}

int OnProtocolError(Display* display, XErrorEvent* error)
{
  const unsigned long window = gWindow.load();
  // A window another X program destroyed fails every request on it; on our window that
  // ends the run as a close does.
  const bool ours = window != 0 && error->resourceid == window;
  const bool gone = ours && (error->error_code == BadWindow || error->error_code == BadDrawable ||
                             error->error_code >= 128); // an extension's drawable error (GLX) names it too
  if (const uint32_t n = gErrorsLogged.fetch_add(1); n < kLoggedErrors) {
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    KE_LOG_ERROR("X error: {} (error {}, request {}.{}, resource {:#x}){}", text, int(error->error_code),
                 int(error->request_code), int(error->minor_code), error->resourceid,
                 n + 1 == kLoggedErrors ? "; further X errors are not logged" : "");
  }
  if (gone && !gWindowGone.exchange(true)) {
    KE_LOG_WARN("The application window is gone (destroyed by another X program)");
    RequestExit("the window was destroyed by another X program");
  }
  return 0;
}

// Async-signal-safe: whether the watched connection hangs up within the wait.
bool WatchedConnectionGone()
{
  const int fd = gWatchedFd.load();
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, kFaultHangUpWaitMs) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

uintptr_t FaultingPc(void* context)
{
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void OnFault(int sig, siginfo_t* info, void* context)
{
  ClaimDisplayFault(sig, info, context);
  const struct sigaction& previous = sig == SIGBUS ? gPreviousBus : gPreviousSegv;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;
  if (sent && (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) return;
  ::signal(sig, SIG_DFL);
  // A fault comes again when the instruction runs again, now with the default action; a
  // sent signal does not: returning alone ran the process on after a kill. Sent again,
  // it is delivered with the default action once this handler returns.
  if (sent) ::raise(sig);
}

void InstallFaultHandlers()
{
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::pipe2(gParkWake, O_CLOEXEC) == 0) std::thread(&RunParkedEnd).detach();
    ::sigaction(SIGSEGV, &action, &gPreviousSegv);
    ::sigaction(SIGBUS, &action, &gPreviousBus);
    // The crash reporter, installed later, runs first: it asks before it reports.
    crashrpt::SetFaultClaim(&ClaimDisplayFault);
  });
}

// The window's DestroyNotify, seen as the window library reads it: a window destroyed by
// another X program may never fail a request of ours.
int WatchDestroy(void*, SDL_Event* event)
{
  if (event->type != SDL_SYSWMEVENT || !event->syswm.msg || event->syswm.msg->subsystem != SDL_SYSWM_X11) return 1;
  const XEvent& x = event->syswm.msg->msg.x11.event;
  const unsigned long window = gWindow.load();
  if (x.type == DestroyNotify && window != 0 && x.xdestroywindow.window == window && !gWindowGone.exchange(true)) {
    KE_LOG_WARN("The application window was destroyed by another X program");
    RequestExit("the window was destroyed by another X program");
  }
  return 1;
}

#endif

} // namespace

void InstallDisplayErrorHandlers(DisplayLossHooks hooks)
{
  {
    std::lock_guard lock(gHooksMutex);
    gHooks = std::move(hooks);
  }
#if defined(SDL_VIDEO_DRIVER_X11)
  static std::once_flag once;
  std::call_once(once, [] {
    XSetIOErrorHandler(&OnIOError);
    XSetErrorHandler(&OnProtocolError);
  });
#endif
}

void WatchWindowDisplay(void* sdlWindow)
{
#if defined(SDL_VIDEO_DRIVER_X11)
  auto* window = static_cast<SDL_Window*>(sdlWindow);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    Display* probe = gProbe.load();
    gWatchedFd = probe ? ConnectionNumber(probe) : -1;
    gWindow = 0;
    gDisplay = nullptr;
    SDL_DelEventWatch(&WatchDestroy, nullptr);
    return;
  }
  XSetIOErrorExitHandler(info.info.x11.display, &OnIOErrorExit, nullptr);
  gDisplay = info.info.x11.display;
  gWatchedFd = ConnectionNumber(info.info.x11.display);
  gWindow = info.info.x11.window;
  gWindowGone = false;
  NoteDisplayLibraries();
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  SDL_DelEventWatch(&WatchDestroy, nullptr);
  SDL_AddEventWatch(&WatchDestroy, nullptr);
#else
  (void)sdlWindow;
#endif
}

bool IsDisplayLost() { return gLost.load(std::memory_order_acquire); }

bool IsWindowGone()
{
#if defined(SDL_VIDEO_DRIVER_X11)
  return gWindowGone.load();
#else
  return false;
#endif
}

bool IsWindowLibraryLeftOpen() { return gLeftOpen.load() || gParked.load(); }

void SetWindowLibraryLeftOpen() { gLeftOpen = true; }

bool IsDriverThreadParked() { return gParked.load(); }

void FaultInTheDisplaysCodeForTests()
{
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* volatile invalid = reinterpret_cast<Display*>(16);
  XFlush(invalid);
#endif
}

void FaultAThreadInTheDisplaysCodeAtTheLossForTests(const std::string& threadName)
{
#if defined(SDL_VIDEO_DRIVER_X11)
  const pid_t caller = static_cast<pid_t>(::syscall(SYS_gettid));
  gFaultTestArmed = true;
  std::thread([threadName, caller] {
    // The hang-up as the X server ends, before the process may have met the loss.
    for (;;) {
      const int fd = gWatchedFd.load();
      pollfd p{fd, POLLRDHUP, 0};
      if (fd >= 0 && ::poll(&p, 1, 20) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) break;
      if (gLost.load()) break;
      if (fd < 0) Thread::SleepFor(0.02);
    }
    pid_t target = threadName.empty() ? caller : 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
      while (const dirent* entry = target == 0 ? ::readdir(tasks) : nullptr) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0 && ThreadNameOf(tid) == threadName) target = tid;
      }
      ::closedir(tasks);
    }
    if (target == 0) {
      KE_LOG_ERROR("display-loss-fault-test: no thread named '{}'", threadName);
      return;
    }
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = kFaultTestValue;
    ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), target, SIGSEGV, &info);
  }).detach();
#else
  (void)threadName;
#endif
}

bool ProbeDisplay()
{
  if (gLost.load(std::memory_order_acquire)) return false;
#if defined(SDL_VIDEO_DRIVER_X11)
  Display* display = gDisplay.load();
  if (!display) display = gProbe.load();
  if (!display) return true;
  // A peer that closed shows as a hang-up even with unread bytes before it.
  pollfd fd{ConnectionNumber(display), POLLRDHUP, 0};
  if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
    MarkLost();
    return false;
  }
#endif
  return true;
}

std::string DisplayBeingOpened() { return gOpening.load() ? DisplayName() : std::string(); }

void SetDisplayBeingOpened(bool opening) { gOpening = opening; }

void BeginDisplayStartUp()
{
  std::lock_guard lock(gStartUpMutex);
  if (gStartUp.exchange(true)) return;
#if defined(SDL_VIDEO_DRIVER_X11)
  StartUpWatcher() = std::thread([] {
    while (gStartUp.load()) {
      if (!ProbeDisplay()) return;
      Thread::SleepFor(kStartUpProbeSeconds);
    }
  });
#endif
}

void EndDisplayStartUp()
{
  std::thread watcher;
  {
    std::lock_guard lock(gStartUpMutex);
    if (!gStartUp.exchange(false)) return;
    watcher = std::move(StartUpWatcher());
  }
  if (watcher.joinable()) watcher.join();
#if defined(SDL_VIDEO_DRIVER_X11)
  // The GL driver's libraries are all loaded by the first frame.
  NoteDisplayLibraries();
  // Closing talks to the display: on a lost one the connection is left.
  std::lock_guard lock(gStartUpMutex);
  if (Display* probe = gProbe.load(); probe && !gLost.load()) {
    Display* window = gDisplay.load();
    gWatchedFd = window ? ConnectionNumber(window) : -1;
    gProbe = nullptr;
    XCloseDisplay(probe);
  }
#endif
}

bool InDisplayStartUp() { return gStartUp.load(); }

void EndStartUpIfDisplayLost()
{
  if (!gStartUp.load() || !IsDisplayLost() || !Thread::IsMainThread()) return;
  EndNow(LossReason());
}

void WatchDisplayOfTheStartUp()
{
#if defined(SDL_VIDEO_DRIVER_X11)
  std::lock_guard lock(gStartUpMutex);
  if (!gStartUp.load() || gProbe.load()) return;
  InstallFaultHandlers();
  // Without it the loss is seen once the window exists, as before.
  Display* probe = XOpenDisplay(nullptr);
  if (!probe) return;
  gProbe = probe;
  if (!gDisplay.load()) gWatchedFd = ConnectionNumber(probe);
  NoteDisplayLibraries();
#endif
}

void CallWhereALostDisplayFaults(void (*call)(void*), void* arg)
{
#if defined(SDL_VIDEO_DRIVER_X11)
  sigjmp_buf jump;
  sigjmp_buf* const outer = tFaultJump;
  if (sigsetjmp(jump, 1) != 0) {
    tFaultJump = outer;
    MarkLost();
    KE_LOG_WARN("The GL driver crashed on the lost display while the window was made; the call was left");
    if (!Thread::IsMainThread())
      for (;;) Thread::SleepFor(3600.0);
    EndNow(LossReason());
  }
  tFaultJump = &jump;
  call(arg);
  tFaultJump = outer;
#else
  call(arg);
#endif
}

DisplayLossCannotReturnHere::DisplayLossCannotReturnHere() { ++tCannotReturn; }
DisplayLossCannotReturnHere::~DisplayLossCannotReturnHere() { --tCannotReturn; }

} // namespace ke::platform
