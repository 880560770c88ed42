// The main-thread watchdog: reports, once per stall, a frame thread that stays in one
// timed statistics scope longer than `main-thread-stuck-time`. It only observes.
#include "Studio.h"

#include "MainThreadWatch.h"
#include "StudioOptions.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/System/SystemServices.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Thread.h"

#include <algorithm>
#include <memory>

namespace ke::studio {

namespace {

// Polls the main thread's current statistics scope from a dispatcher thread and logs a critical
// message when MainThreadWatch reports a stall. The state is filled in before the thread starts
// and shared with its closure, so it outlives the method that creates it. It holds a plain pointer
// to the studio, which must stay alive while ticks run.
struct WatchState {
  Studio* studio = nullptr;
  double nextCheck = 0.0;
  MainThreadWatch watch;
};

void WatchTick(WatchState& state)
{
  Thread::SleepFor(0.25);
  const double now = GetAppTime();
  // Ticks are short but checks are at least one unit of app time apart.
  if (now < state.nextCheck) return;
  state.nextCheck = now + 1.0;
  // A thread halted at a breakpoint would look stuck, so nothing is checked while a debugger is
  // attached.
  if (system::IsDebuggerAttached()) return;
  const auto [scope, start] = KELog::GetMainThreadScope();
  const double stuck = state.watch.Check(now, start, state.studio->GetWatchdogResumeTime());
  if (stuck >= 0.0) KE_LOG_CRITICAL("Main thread is stuck on '{}' for at least {} s", scope, stuck);
}

} // namespace

bool Studio::InitMainThreadWatchdog()
{
  if (mCommandLine->HasOption("disable-main-thread-watchdog")) {
    KE_LOG_INFO("main thread watchdog NOT installed");
    return false;
  }
  auto state = std::make_shared<WatchState>();
  state->studio = this;
  state->watch.stuckLimit =
    FiniteOption(*mCommandLine, "main-thread-stuck-time", 40.0, "Studio::InitMainThreadWatchdog", " s");
  state->nextCheck = GetAppTime() + 1.0;
  mWatchDogDispatcher.RunThread([] { return true; }, [](bool) {}, [state](Dispatcher&) { WatchTick(*state); });
  KELog::SetMainThreadWatchFlag(true);
  // The flag is read back because the request may not take effect; the method returns true either
  // way.
  const bool on = KELog::IsMainThreadWatchEnabled();
  KE_LOG_INFO("main thread watchdog installed, it's {}, call {} to {} it", on ? "enabled" : "disabled",
              on ? "KE_LOG_TIME_STOP_MAIN_THREAD_WATCHING()" : "KE_LOG_TIME_START_MAIN_THREAD_WATCHING()",
              on ? "disable" : "enable");
  if (on) KE_LOG_INFO("main thread stuck time is set to {}", state->watch.stuckLimit);
  return true;
}

} // namespace ke::studio
