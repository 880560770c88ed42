// The end of every frame (throttling, the frame clock, the frame scopes and the two
// long-running render self-tests) and the frame statistics published at frame start and
// in every pre-update.
#include "Studio.h"

#include "Context.h"
#include "FpsThrottle.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/Thread.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Server/ServerSide.h"
#include "km_t/TLogStream.h"

#include <cmath>
#include <string>
#include <string_view>
#include <mutex>

namespace ke::studio {

namespace {
constexpr std::string_view kFramePrefix = "SUFi/";
} // namespace

void Studio::FrameEnd()
{
  // The wait comes first, while the SUFi/Frame scope is still open and before the clock's
  // EndFrame, so the time slept is counted inside the frame's scope.
  ThrottleFps();
  if (mVoxelWorld && mSurface.state == kSurfaceRunning) mVoxelWorld->EndFrame();
  Time::Get().EndFrame();
  // The render path's frame number without a client side: one per frame.
  if (!mClient) ++mStudioFrameCounter;
  KELog::ScopeEnd("SUFi/Frame");
  // This scope stays open across the return. RollFrameStatistics closes it and opens SUFi/Frame
  // again, so the two functions have to alternate for the scopes to pair up.
  KELog::ScopeBegin("SUFi/Out of Frame");
  RenderTimingFrameEnd();
  NativeSoakFrameEnd();
}

void Studio::RenderTimingFrameEnd()
{
  // Frames that are minimized, suspended or without a drawable area are left out of the
  // measurement, and so are all frames of a run without a client side.
  if (!mRenderTiming.IsActive() || !mClient || mSurface.state != kSurfaceRunning || mWindowMinimized ||
      mSurface.width < 1 || mSurface.height < 1 || mRenderingSuspended)
    return;
  if (!mRenderTiming.EndFrame(GetAppTime())) return;
  const Context& context = GetContext();
  mRenderTiming.ReportWindow(
    !mWorkerRunning ? "synchronous" : mWorkerMode == kWorkerOverlap ? "overlap" : "sequential-worker",
    GetOwnerRequestsServiced(), context.mScreenSize.x, context.mScreenSize.y);
  if (mCommandLine->HasOption("render-timing-exit")) {
    mRenderTiming.Complete();
    GetContext().RequestExitApp("render timing completed");
  }
}

void Studio::NativeSoakFrameEnd()
{
  if (!mCommandLine->HasOption("render-native-soak-test") || mSoakTestStep != 3 || Time::Get().mAppTime < 135.0)
    return;
  // Leaving step 3 before the verdict makes this a single check: later frames fail the test above
  // and cannot request the exit again.
  mSoakTestStep = 4;
  bool ordered = false;
  {
    // Both counters are read under the worker's mutex so that they belong to the same moment.
    // Equal values mean that no requested update is still outstanding.
    std::lock_guard lock(mWorker.mutex);
    ordered = mWorker.requested == mWorker.completed;
  }
  if (!mRenderingSuspended && mOverlapped.GetConsumed() >= 1200 && ordered) {
    KE_LOG_INFO("RenderNativeSoakTest: PASSED (three Lua reset requests, {} completed retained frames, ordered update "
                "completion)",
                mOverlapped.GetConsumed());
    GetContext().RequestExitApp("native renderer soak completed");
  } else {
    KE_LOG_ERROR("RenderNativeSoakTest: FAILED");
    // The exit code stays 0; the closing reason carries the verdict for a harness.
    GetContext().RequestExitApp("RenderNativeSoakTest: FAILED");
  }
}

// Holds the loop to the chosen limit by sleeping off what the frame's own work left over. The
// static locals are shared by the whole process and set on the first call, so the limits from the
// command line are read once and later changes to the options have no effect here.
void Studio::ThrottleFps()
{
  static ScopeTimeGuard::Throttle guardThrottle;
  ScopeTimeGuard guard;
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = 0.1;
  guard.initialReportInterval = 5.0;
  guard.throttle = &guardThrottle;
  guard.legacyLog = true;
  guard.line = __LINE__;
  guard.function = "ThrottleFps";
  guard.file = __FILE__;

  static const FpsLimits limits = FpsLimits::FromOptions(*mCommandLine);
  static double lastThrottle = GetAppTime();
  // Far enough in the past that the 20-second test below passes on the first call that has a limit
  // to report.
  static double lastClampNotice = -1.0e9;
  static bool delayNotePending = true;

  const uint64_t clients = mServer ? mServer->GetClientCount() : 0;
  const bool nullBackend = !HasRealBackend();
  // Beside the options' limit, the display's rate when vsync was asked for and the driver
  // refused it: presenting then returns at once and the loop would spin a core.
  const int32_t limit = ThrottleLimit(
    limits, ChooseFpsLimit(limits, Context::IsServerApp(), Context::IsClientApp(), nullBackend, clients),
    mDisplayPaceFps);

  const double now = GetAppTime();
  // Runs from the end of the previous call's sleep, or from that call's own reading of the clock
  // when it did not sleep. On the very first call it is close to zero.
  const double elapsed = now - lastThrottle;
  lastThrottle = now;

  KELog::ScopeBegin("NEW/VPuzzleObject::Sleep");
  double remaining = 0.0;
  const double sleep = ThrottleSleepSeconds(limit, elapsed, &remaining);
  // A limit of zero or less means no throttling. The test also keeps the division for the target
  // below valid: a limit of 50 gives 0.02 s, logged as a 20 ms frame.
  if (limit > 0 && remaining > 0.0) {
    Thread::PreciseSleep(sleep);
    // Oversleeping is charged to the next frame.
    lastThrottle = GetAppTime();
    if (delayNotePending) {
      delayNotePending = false;
      const double target = 1.0 / limit;
      gLog << "\nNOTE: Added delay in PuzzleObject::Update (now " << static_cast<int64_t>(remaining * 1000.0)
           << "ms to have a " << static_cast<int64_t>(target * 1000.0)
           << " ms frame, but will change based on circumstances)\n";
      KE_LOG_INFO("Added dynamic delay (FPS throttling) in PuzzleObject::RenderEnd (now {} ms to have a {} ms frame, "
                  "but will change based on circumstances)",
                  remaining * 1000.0, target * 1000.0);
    }
  }
  KELog::ScopeEnd("NEW/VPuzzleObject::Sleep");

  // Repeated at most every 20 seconds, on a server with a limit in force, whether or not this
  // frame had to sleep.
  if (mServer && limit >= 1 && now - lastClampNotice >= 20.0) {
    lastClampNotice = now;
    if (clients > 0) gLog << clients << " clients connected - clamping FPS to " << limit << "\n";
    else gLog << "No client connected - clamping FPS to " << limit << "\n";
  }
}

void Studio::RollFrameStatistics()
{
  KELog::ScopeEnd("SUFi/Out of Frame");
  KELog::ScopeBegin("SUFi/Frame");
  // Moves the finished frame's scopes to the names that readers see: "SUFi/Platform Service" is
  // copied to "SUF/Platform Service" and its source is then removed.
  for (const std::string& name : KELog::CollectByPrefix(kFramePrefix)) {
    const std::string rest = name.substr(kFramePrefix.size());
    KELog::CopyScope(name, "SUF/" + rest);
    // These two sources must stay, because SUFi/Frame was opened just above and is still running,
    // and FrameEnd opens and closes both by name.
    if (rest != "Frame" && rest != "Out of Frame") KELog::RemoveScope(name);
  }
  KELog::SetValue("Raycasts", 0.0f);
  KELog::SetValue("VV-Raycasts", 0.0f);
  KELog::SetValue("GetOverlaps", 0.0f);
  KELog::SetValue("CapsuleOverlaps", 0.0f);
}

void Studio::PublishFrameValues()
{
  const Time& clock = Time::Get();
  KELog::SetValue("Frames/Current Frame", static_cast<float>(clock.mAppFrame));
  // A zero delta, as before any time has passed, shows 0 instead of dividing by zero. A delta of
  // 0.017 s gives 58.8, shown as 59.
  KELog::SetValue("Frames/FPS",
                  clock.mRealDeltaTime == 0.0 ? 0.0f : static_cast<float>(std::lround(1.0 / clock.mRealDeltaTime)));
  mRealTimeAccumulator += clock.mRealDeltaTime;
  // Rates are published over the time that really passed, not over a fixed 0.1 s: with frames of
  // 0.04 s the third one reaches 0.12 and that is the span handed on. The sum then restarts at
  // zero.
  if (mRealTimeAccumulator >= 0.1) {
    KELog::PublishRates(mRealTimeAccumulator);
    mRealTimeAccumulator = 0.0;
  }
}

} // namespace ke::studio
