// ke::Time: the process-wide frame clock that scripts read through the `Time` table.
// The frame loop steps it once per frame (BeginFrame, the fixed-step loop, EndFrame);
// the Lua state reads it in PushTime and writes only the time scale (PushTime,
// SyncTimeScale); the sides reset its scene-relative part when they reload. Frame
// thread only (or the render-update worker while the frame thread waits for it).
#pragma once

#include "km_t/KmTime.h"

#include <cstdint>

namespace ke {

// Seconds since the process time origin: the single time source of the frame clock,
// the frame step, throttling and the watchdog.
inline double GetAppTime() noexcept
{
  return static_cast<double>(KmSteadyClockNs() - gProcessTimeOrigin) / 1e9;
}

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
  double mLastFrameTime = 0.0;  // GetAppTime() at the last BeginFrame
  bool mFirstFrame = true;
  double mRealSceneTime = 0.0;  // real seconds since the last reset
  double mFixedRemainder = 0.0; // 0 while a step is due, else the scene time past the last step

  // A longer frame counts as this much scene time.
  static constexpr double kMaxFrameDelta = 0.1;

  // The one clock of the process.
  static Time& Get() noexcept
  {
    static Time clock;
    return clock;
  }

  void BeginFrame() noexcept { BeginFrameAt(GetAppTime()); }
  // BeginFrame with a given clock reading (tests).
  void BeginFrameAt(double now) noexcept
  {
    if (mFirstFrame) {
      mFirstFrame = false;
      mRealDeltaTime = 0.01;
    } else {
      mRealDeltaTime = now - mLastFrameTime;
    }
    mLastFrameTime = now;
    if (mRealDeltaTime < 0.0) mRealDeltaTime = 0.01; // the counter went back
    mUnscaledDeltaTime = mRealDeltaTime < kMaxFrameDelta ? mRealDeltaTime : kMaxFrameDelta;
    mDeltaTime = mUnscaledDeltaTime * mTimeScale;
    mFixedUpdatesThisFrame = 0;
  }

  // Whether another whole fixed step fits before the end of this frame.
  bool FixedStepDue() noexcept
  {
    const double next = mFixedTime + mFixedDeltaTime;
    const double end = mTime + mDeltaTime;
    if (end >= next) {
      mFixedRemainder = 0.0;
      return true;
    }
    mFixedRemainder = end - mFixedTime;
    return false;
  }

  void AdvanceFixedStep() noexcept
  {
    mFixedTime += mFixedDeltaTime;
    ++mFixedFrame;
    ++mFixedUpdatesThisFrame;
  }

  // Gives up the fixed steps still due in this frame (the frame loop's cap was reached):
  // the fixed time moves to the last step boundary before the frame's end without
  // running or counting those steps, so a huge time scale cannot build a backlog.
  void DropFixedBacklog() noexcept
  {
    const double end = mTime + mDeltaTime;
    if (mFixedDeltaTime <= 0.0 || end < mFixedTime + mFixedDeltaTime) return;
    const double steps = static_cast<double>(static_cast<uint64_t>((end - mFixedTime) / mFixedDeltaTime));
    mFixedTime += steps * mFixedDeltaTime;
    if (mFixedTime > end) mFixedTime = end;
    mFixedRemainder = end - mFixedTime;
  }

  void EndFrame() noexcept
  {
    mTime += mDeltaTime;
    ++mAppFrame;
    ++mFrame;
    mRealSceneTime += mRealDeltaTime;
    mAppTime += mRealDeltaTime;
  }

  // Restarts the scene-relative counters; app time, app frame, time scale and the
  // fixed step keep their values.
  void Reset() noexcept
  {
    mTime = 0.0;
    mRealSceneTime = 0.0;
    mFixedTime = 0.0;
    mFixedRemainder = 0.0;
    mFrame = 0;
    mFixedFrame = 0;
  }
};

} // namespace ke
