// The client's report of GPU shader compiles, a part the client owns: one log line per
// burst of compiles, half a second after its last compile. Frame thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace ke::studio {

class CompileStats {
public:
  // Tests: the compile statistics source {variant count, total seconds}; without one the
  // renderer's own counters are read.
  using Source = std::function<std::pair<uint64_t, double>()>;
  void SetSource(Source source) { mSource = std::move(source); }

  // The frame's step at app time now.
  void ReportSettled(double now);

private:
  Source mSource;
  uint64_t mLastCompileCount = 0;
  double mLastCompileSeconds = 0.0;
  uint64_t mReportedCompileCount = 0;
  double mReportedCompileSeconds = 0.0;
  double mCompileSettleTime = 0.0;
};

} // namespace ke::studio
