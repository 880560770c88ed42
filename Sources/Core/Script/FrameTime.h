// ke::Time: the process-wide frame clock that scripts read through the `Time` table.
// The window subsystem owns and steps it once per frame (real and scaled delta, scene
// and fixed-step counters); the Lua state reads it in PushTime and writes only the time
// scale (PushTime, SyncTimeScale). Until that stepping exists the clock keeps its start
// values. Frame thread only.
#pragma once

#include <cstdint>

namespace ke {

struct Time
{
  double mRealDeltaTime = 0.0;     // seconds since the last frame, neither scaled nor clamped
  double mAppTime = 0.0;           // real seconds since start
  uint64_t mAppFrame = 0;          // frames since start
  double mTimeScale = 1.0;         // read and written by scripts
  double mDeltaTime = 0.0;         // clamped and scaled
  double mTime = 0.0;              // scene time: the sum of delta times
  double mUnscaledDeltaTime = 0.0; // clamped, not scaled
  uint64_t mFrame = 0;             // frames since scene start
  double mFixedDeltaTime = 1.0 / 60.0;
  double mFixedFrequency = 60.0;
  double mFixedTime = 0.0;
  uint64_t mFixedFrame = 0;
  uint64_t mFixedUpdatesThisFrame = 0;

  // The one clock of the process.
  static Time& Get() noexcept
  {
    static Time clock;
    return clock;
  }
};

} // namespace ke
