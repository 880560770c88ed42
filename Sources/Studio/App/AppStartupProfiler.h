// ke::AppStartupProfiler: how long the application takes from process start to its
// first presented screen. Start-up code records named phases as it passes them; when
// the first client screen has been presented (or, without a client side, once the voxel
// world exists) the profiler logs one line per phase with its duration and the running
// total, marks the slowest, logs the total and stops recording. One global instance
// (GetAppStartupProfiler), built during static initialisation with the phase "Start".
// Frame thread only (the two first phases come from the process's first thread before
// the frame thread exists); no lock, but for the time of the last mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ke {

// (now - timestamp) / 1e9 for a steady-clock nanosecond timestamp.
double SecondsSince(uint64_t timestamp);

class AppStartupProfiler {
public:
  struct Phase {
    std::string name;
    double duration = 0.0;
  };

  AppStartupProfiler();

  void AddPhase(std::string name);
  // Seconds since the last mark; moves the mark to now.
  double Now();
  void Finish();
  void OnInitialClientUIRendered();
  void OnInitialClientScreenPresented();

  // The report lines Finish logs (without the total line); empty for fewer than two
  // phases.
  static std::vector<std::string> FormatReport(const std::vector<Phase>& phases, double timeOffset);

  // Called on the recording thread after each phase recorded (the start-up's checkpoints).
  void SetPhaseListener(void (*listener)()) { mPhaseListener = listener; }

  const std::vector<Phase>& GetPhases() const { return mPhases; }
  // Any thread: seconds since the last phase was recorded (or since the last mark).
  double SecondsSinceLastPhase() const { return SecondsSince(mLastMarkShared.load(std::memory_order_relaxed)); }
  bool IsFinished() const { return mFinished; }

private:
  std::vector<Phase> mPhases;
  uint64_t mLastMark;
  std::atomic<uint64_t> mLastMarkShared;
  uint64_t mStart;
  double mTimeOffset = 0.0;
  bool mInitialUIRendered = false;
  bool mFinished = false;
  void (*mPhaseListener)() = nullptr;
};

AppStartupProfiler& GetAppStartupProfiler();

} // namespace ke
