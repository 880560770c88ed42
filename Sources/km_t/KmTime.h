// Clocks of the engine library: the process time origin and the monotonic
// clocks counted from it. The stopwatch record _KmTimer (KmTimer.h) and the
// statistics and scope-timing code of the platform layer read them.
//
// The performance counter is clock_gettime(CLOCK_MONOTONIC) in nanoseconds.
#pragma once

#include <cstdint>

// The process time origin, steady-clock nanoseconds. Taken by a priority-101
// constructor (KmTime.cpp), which runs before every ordinary static
// initialiser of the program whatever the link order, so no initialiser
// elsewhere can read it unset; written once, never changed afterwards.
extern int64_t gProcessTimeOrigin;

// The platform performance counter and its frequency (ticks per second).
int64_t KmQueryPerfCounter() noexcept;
int64_t KmQueryPerfFrequency() noexcept;

// Steady-clock nanoseconds from the performance counter.
int64_t KmSteadyClockNs() noexcept;

// Nanoseconds since the origin (through a double number of seconds).
uint64_t TimeNowNs() noexcept;
// Microseconds since the origin; sets up gKmTimerClock first.
int64_t TimeNowUs() noexcept;
// Milliseconds since the origin.
int32_t TimeSinceStartMs() noexcept;

// The stopwatch clock settings; set up once, by the first TimeNowUs or the
// first stopwatch reading, to one-nanosecond ticks.
struct KmTimerClock
{
  bool ready = false;
  bool highResolution = false;
  int64_t ticksPerSecond = 0;
  double secondsPerTick = 1.0;
};
extern KmTimerClock gKmTimerClock;

// Sets up gKmTimerClock when it is not ready. Not synchronised: every thread
// that runs it writes the same values.
void KmTimerClockSetup() noexcept;
