/*
 * Reads the monotonic clock and reports time relative to an origin captured during start-up.
 * Nanosecond and millisecond readings subtract that origin directly; the microsecond reading
 * scales the nanosecond one by the timer clock's tick length.
 */
#include "KmTime.h"

#include <time.h>

// Constant initialisation matters here: a run-time initialiser could run after the early
// constructor and wipe the origin it stored.
constinit int64_t gProcessTimeOrigin = 0;
constinit KmTimerClock gKmTimerClock;

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

__attribute__((constructor(101))) void KmTakeProcessTimeOrigin()
{
  gProcessTimeOrigin = KmSteadyClockNs();
}

} // namespace

int64_t KmQueryPerfCounter() noexcept
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int64_t KmQueryPerfFrequency() noexcept { return kNsPerSecond; }

int64_t KmSteadyClockNs() noexcept
{
  const int64_t counter = KmQueryPerfCounter();
  const int64_t frequency = KmQueryPerfFrequency();
  if (frequency == 10000000) return counter * 100;
  if (frequency == kNsPerSecond) return counter;
  // Splitting off whole seconds first keeps the multiplication small; counter * kNsPerSecond would
  // overflow for large counters.
  return (counter / frequency) * kNsPerSecond + ((counter % frequency) * kNsPerSecond) / frequency;
}

uint64_t TimeNowNs() noexcept
{
  const double seconds = static_cast<double>(KmSteadyClockNs() - gProcessTimeOrigin) / 1e9;
  return static_cast<uint64_t>(seconds * 1e9);
}

void KmTimerClockSetup() noexcept
{
  if (gKmTimerClock.ready) return;
  gKmTimerClock.highResolution = true;
  gKmTimerClock.ticksPerSecond = kNsPerSecond;
  const double tps = static_cast<double>(gKmTimerClock.ticksPerSecond);
  gKmTimerClock.secondsPerTick = 1.0 / (tps > 1.0 ? tps : 1.0);
  // Set last, after the fields it vouches for.
  gKmTimerClock.ready = true;
}

int64_t TimeNowUs() noexcept
{
  KmTimerClockSetup();
  return static_cast<int64_t>(static_cast<double>(TimeNowNs()) * gKmTimerClock.secondsPerTick * 1e6);
}

int32_t TimeSinceStartMs() noexcept
{
  return static_cast<int32_t>((KmSteadyClockNs() - gProcessTimeOrigin) / 1000000);
}
