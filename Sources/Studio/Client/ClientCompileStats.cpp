// The settled shader compile report.
#include "ClientCompileStats.h"

#include "Core/Log/Log.h"
#include "Render/PreRender/Scene/Effect.h"

#include <tuple>

namespace ke::studio {

void CompileStats::ReportSettled(double now)
{
  uint64_t count = 0;
  double seconds = 0.0;
  if (mSource) {
    std::tie(count, seconds) = mSource();
  } else {
    const render::ShaderCompileStats stats = render::GetShaderCompileStats();
    count = stats.count;
    seconds = stats.seconds;
  }
  // A changed count restarts the wait: a compile seen at 10.0 sets the settle time to 10.5,
  // another seen at 10.3 moves it to 10.8.
  if (count != mLastCompileCount) {
    mLastCompileCount = count;
    mLastCompileSeconds = seconds;
    mCompileSettleTime = now + 0.5;
    return;
  }
  // 0.0 stands for no burst waiting, so idle frames leave here.
  if (mCompileSettleTime == 0.0 || now < mCompileSettleTime) return;
  mCompileSettleTime = 0.0;
  // The reported totals move only when a burst settles, so 40 reported and 55 now gives 15 new
  // variants.
  const uint64_t newCount = count - mReportedCompileCount;
  const double newSeconds = seconds - mReportedCompileSeconds;
  mReportedCompileCount = count;
  mReportedCompileSeconds = seconds;
  if (newCount != 0)
    KE_LOG_INFO("GPU shader compiles settled: {} variants in {:.3f} s (total {} in {:.3f} s)", newCount, newSeconds,
                count, seconds);
}


} // namespace ke::studio
