// TStopwatch: the renderer's clock. Elapsed microseconds on the steady clock
// since the stopwatch started (the first reading starts it), frozen while
// paused.
#pragma once

#include <chrono>
#include <cstdint>

class TStopwatch
{
public:
  int64_t GetElapsedUs()
  {
    if (mPaused) return mPausedUs;
    const int64_t now = NowUs();
    if (mStartUs < 0) mStartUs = now;
    return now - mStartUs;
  }
  void Restart()
  {
    mStartUs = NowUs();
    mPaused = false;
  }
  void Pause()
  {
    mPausedUs = GetElapsedUs();
    mPaused = true;
  }
  bool IsPaused() const { return mPaused; }
  void Resume()
  {
    if (!mPaused) return;
    mPaused = false;
    mStartUs = NowUs() - mPausedUs;
  }

private:
  static int64_t NowUs()
  {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  int64_t mStartUs = -1;
  int64_t mPausedUs = 0;
  bool mPaused = false;
};
