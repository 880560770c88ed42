/*
 * Measures start-up as a chain of marks on the steady clock. Each recorded phase takes the time
 * since the previous mark and moves the mark, so a phase's duration is the gap leading up to it.
 * The first client UI has to be reported before a presented screen can end the run, and finishing
 * logs the report and blocks further phases.
 */
#include "AppStartupProfiler.h"

#include "Core/Log/Log.h"
#include "km_t/KmTime.h"

#include <fmt/format.h>

namespace ke {

namespace {
uint64_t NowNs() { return static_cast<uint64_t>(KmSteadyClockNs()); }
} // namespace

double SecondsSince(uint64_t timestamp)
{
  // The unsigned difference is read as signed, so a timestamp 5 ns ahead of the clock gives -5e-9
  // instead of a huge number.
  return static_cast<double>(static_cast<int64_t>(NowNs() - timestamp)) / 1e9;
}

AppStartupProfiler::AppStartupProfiler()
  : mPhases{{"Start", 0.0}}, mLastMark(NowNs()), mLastMarkShared(mLastMark), mStart(mLastMark)
{
}

double AppStartupProfiler::Now()
{
  const uint64_t now = NowNs();
  const double seconds = static_cast<double>(static_cast<int64_t>(now - mLastMark)) / 1e9;
  mLastMark = now;
  mLastMarkShared.store(now, std::memory_order_relaxed);
  return seconds;
}

void AppStartupProfiler::AddPhase(std::string name)
{
  if (mFinished) return;
  // A direct call to Now() between two phases also moves the mark and shortens the next phase.
  const double duration = Now();
  mPhases.push_back({std::move(name), duration});
  if (mPhaseListener) mPhaseListener();
}

void AppStartupProfiler::OnInitialClientUIRendered()
{
  if (mFinished || mInitialUIRendered) return;
  mInitialUIRendered = true;
  AddPhase("Initial client UI rendered");
}

void AppStartupProfiler::OnInitialClientScreenPresented()
{
  // Loading screens presented before the client's first UI do not end the measurement.
  if (mFinished || !mInitialUIRendered) return;
  AddPhase("Initial client screen presented");
  Finish();
}

std::vector<std::string> AppStartupProfiler::FormatReport(const std::vector<Phase>& phases, double timeOffset)
{
  std::vector<std::string> lines;
  if (phases.size() < 2) return lines;
  size_t slowest = 1;
  // Entry 0 is only the starting point, so the search begins at 1; on a tie the earlier phase
  // stays marked.
  for (size_t i = 2; i < phases.size(); ++i)
    if (phases[i].duration > phases[slowest].duration) slowest = i;
  double t = timeOffset;
  for (size_t i = 1; i < phases.size(); ++i) {
    // With offset 0 and durations 0, 1.5 and 0.5, the lines show t=1.5 (marked slowest) and t=2.0.
    t += phases[i].duration;
    lines.push_back(fmt::format("AppStartupProfiler: {:8.3f}s  t={:8.3f}s  {} -> {}{}", phases[i].duration, t,
                                phases[i - 1].name, phases[i].name, i == slowest ? "   <== slowest" : ""));
  }
  return lines;
}

void AppStartupProfiler::Finish()
{
  if (mFinished) return;
  // Recorded before mFinished is set, because AddPhase ignores calls after that.
  AddPhase("Finish");
  for (const std::string& line : FormatReport(mPhases, mTimeOffset)) KE_LOG_INFO("{}", line);
  KE_LOG_INFO("AppStartupProfiler total: {}s", SecondsSince(mStart));
  mFinished = true;
}

AppStartupProfiler& GetAppStartupProfiler()
{
  static AppStartupProfiler profiler;
  return profiler;
}

namespace {
// Built during static initialisation so that "Start" is the moment the process began.
[[maybe_unused]] AppStartupProfiler& sProfilerAtStart = GetAppStartupProfiler();
} // namespace

} // namespace ke
