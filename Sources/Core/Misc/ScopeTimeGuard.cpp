/*
 * Checks a scope's run time against its limit: the destructor hands the clock reading to Finish,
 * which compares, throttles and, with legacyLog set, logs what FormatReport builds. Guards can
 * share throttle state, so one mutex covers it, released before formatting.
 */
#include "ScopeTimeGuard.h"

#include "km_t/KmTime.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>
#include <mutex>

namespace ke {
namespace {

// Taken only when a limit was exceeded, so the normal path stays one clock
// read and one comparison.
std::mutex gThrottleMutex;

} // namespace

double ScopeTimeGuard::Now() noexcept
{
  return static_cast<double>(KmSteadyClockNs() - gProcessTimeOrigin) / 1e9;
}

ScopeTimeGuard::~ScopeTimeGuard() { Finish(Now()); }

bool ScopeTimeGuard::Finish(double now) noexcept
{
  const double elapsed = now - start;
  // Negated so that a NaN time or limit counts as not exceeded.
  if (!(elapsed > maxTime)) return false;
  if (throttle) {
    std::lock_guard lock(gThrottleMutex);
    // The first late guard's initial interval is adopted; later ones continue from the grown
    // value.
    if (throttle->interval < 0.0) throttle->interval = initialReportInterval;
    if (!(now - throttle->lastReportTime > throttle->interval)) return false;
    throttle->lastReportTime = now;
    // Changes only on a report: with initial 1 and factor 2, a first report at 10 s leaves 2, so
    // the next must come after 12 s.
    throttle->interval *= backoffFactor;
  }
  if (legacyLog) {
    try {
      const std::string report = FormatReport(elapsed);
      gLog.SetAttr(KM_ATTR_YELLOW);
      gLog << report.c_str() << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
    } catch (...) {
      // A guard never throws out of its scope's end.
    }
  }
  return true;
}

std::string ScopeTimeGuard::FormatReport(double elapsed) const
{
  const bool hasFrame = frame != kNoFrame;
  const bool hasInfo = info != nullptr || !infoText.empty();
  return fmt::format("Execution time anomaly{}{} of scope starting on line {} in func `{}`: time={:.{}f}s > "
                     "maxTime={:.{}f}s {}{}{} file:'{}' ",
                     hasFrame ? " in frame " : "", hasFrame ? fmt::to_string(frame) : std::string(), line,
                     function ? function : "", elapsed, 5, maxTime, 5, hasInfo ? "info: " : "", info ? info : "",
                     infoText, file ? file : "");
}

} // namespace ke
