// ke::ScopeTimeGuard: reports an "Execution time anomaly" when a scope runs
// longer than its limit. The creating code fills the record at the start of
// the scope (start = ke::ScopeTimeGuard::Now()); the destructor measures and,
// when the limit was exceeded, writes the report to the engine library's
// default log stream (gLog). One static Throttle per reporting place thins
// repeated reports out with a growing interval. Used by the voxel world
// driver, the frame loop, the client, the streaming protocol, the voxel
// renderer, physics and the game code.
#pragma once

#include <cstdint>
#include <string>

namespace ke {

struct ScopeTimeGuard {
  // Shared by every guard of one place; lives for the whole run.
  struct Throttle {
    double lastReportTime = -1000000.0;
    double interval = -1.0; // negative: not yet taken over from a guard
  };

  static constexpr uint64_t kNoFrame = ~uint64_t(0);

  // Seconds since the process time origin.
  static double Now() noexcept;

  double start = 0.0;
  double maxTime = 0.0;
  double initialReportInterval = 0.0;
  double backoffFactor = 1.0;
  Throttle* throttle = nullptr;
  const char* info = nullptr;
  std::string infoText;
  bool legacyLog = false;
  uint64_t frame = kNoFrame;
  int32_t line = 0;
  const char* file = nullptr;
  const char* function = nullptr;

  ~ScopeTimeGuard();

  // The end-of-scope step with a given clock reading; the destructor calls it
  // with Now(). Returns whether a report was made (written or not).
  bool Finish(double now) noexcept;
  // The report text for the given elapsed time.
  std::string FormatReport(double elapsed) const;
};

} // namespace ke
