// The carve-operation filter: at most mMaxEditsToExecPerInterval edits, the
// strongest impulses first, once per mIntervalBetweenEditsS, each moved below
// the surface by a depth that grows with the object's size and the impulse.
#include "KmPhysWorld.h"

#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <string>

namespace {

// The filter's time guard reports through the process logger.
struct FilterGuard
{
  // Shared by all guards of this filter, so the report throttling carries over from call to call.
  static inline ke::ScopeTimeGuard::Throttle sThrottle;
  ke::ScopeTimeGuard guard;

  FilterGuard()
  {
    guard.start = ke::ScopeTimeGuard::Now();
    guard.maxTime = 0.001;
    guard.initialReportInterval = 5.0;
    guard.backoffFactor = 1.0;
    guard.throttle = &sThrottle;
    guard.function = "FilterInteractionsForCarveOps";
    guard.file = __FILE__;
    guard.line = __LINE__;
  }
  ~FilterGuard()
  {
    const double now = ke::ScopeTimeGuard::Now();
    if (guard.Finish(now)) KE_LOG_INFO("{}", guard.FormatReport(now - guard.start));
    guard.maxTime = std::numeric_limits<double>::infinity(); // the member's own end reports nothing more
  }
};

// Covers the values that the sort and the depth formula read from the record.
bool Finite(const KmPhysInteractionRec& r)
{
  return std::isfinite(r.impulse) && std::isfinite(r.normal[0]) && std::isfinite(r.normal[1]) &&
         std::isfinite(r.normal[2]);
}

// The count is that of the current call; drops during the 5 s silence are not added to the next
// warning.
void ReportNonFinite(size_t dropped)
{
  static double sLast = -1.0e9;
  const double now = KmPhysNowS();
  if (now - sLast < 5.0) return;
  sLast = now;
  const std::string text = fmt::format(
      "FilterInteractionsForCarveOps: dropped {} edit(s) with a non-finite impulse or normal", dropped);
  gLog.SetAttr(KM_ATTR_YELLOW);
  gLog << "Warning: " << text.c_str() << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
  KE_LOG_WARN("{}", text);
}

void ReportCanExec(const KmPhysExecuteStep::Interactions& I)
{
  if (I.debugPrints) gLog << "->mCanExecEdits=" << int32_t(I.mCanExecEdits) << "\n";
  if (I.debugLogs) KE_LOG_INFO("->mCanExecEdits={}", int32_t(I.mCanExecEdits));
}

} // namespace

// Whole microseconds, cut off: 1.5 s gives 1500000. The limits are tested before the cast, as
// converting a double outside the range of uint64_t is undefined.
uint64_t KmPhysStampUs(double seconds)
{
  const double us = seconds * 1e6;
  if (!(us > 0.0)) return 0; // negative and NaN
  if (us >= 18446744073709551615.0) return ~uint64_t(0);
  return uint64_t(us);
}

// While the interval is closed the edits stay queued and mCanExecEdits goes to 0. Once it is open
// they are pruned, sorted, cut to the limit and moved in place, and the stamp starts the next
// interval.
void KmPhysExecuteStep::Interactions::FilterInteractionsForCarveOps(double timeS)
{
  FilterGuard guard;
  const uint64_t nowUs = KmPhysStampUs(timeS);
  // The stamps are subtracted as integers first; a float holds 24 significant bits and would blur
  // two large stamps.
  const float elapsed = float(nowUs - lastEditStampUs) / 1e6f;
  const bool canExec = elapsed >= mIntervalBetweenEditsS;
  // Kept for the debug line, which shows the flag as it was before this call; ReportCanExec prints
  // the new one.
  const uint8_t couldExec = mCanExecEdits;
  std::vector<KmPhysInteractionRec>& edits = mEditOpInteractionArray;

  // Done outside the interval test, so a limit of 0 empties the queue on every call.
  if (mMaxEditsToExecPerInterval == 0) edits.clear();

  if (canExec) {
    // Dead objects' edits go; so do records a NaN would keep the sort from ordering.
    const VmScene& scene = KmGetVmScene();
    size_t nonFinite = 0;
    for (size_t i = 0; i < edits.size();) {
      const bool finite = Finite(edits[i]);
      if (finite && scene.GetObject(edits[i].partA.oidx)) {
        ++i;
        continue;
      }
      // Only non-finite records are counted for the warning; edits of dead objects go silently.
      nonFinite += finite ? 0 : 1;
      // The last record fills the gap and i stays, so the moved record is tested next. The lost
      // order does not matter, as the sort follows.
      if (i + 1 != edits.size()) edits[i] = edits.back();
      edits.pop_back();
    }
    if (nonFinite) ReportNonFinite(nonFinite);
    std::sort(edits.begin(), edits.end(),
              [](const KmPhysInteractionRec& a, const KmPhysInteractionRec& b) { return a.impulse > b.impulse; });
    // A limit of -1 would become 4294967295 here and cut nothing.
    const size_t keep = size_t(uint32_t(mMaxEditsToExecPerInterval));
    if (edits.size() > keep) edits.resize(keep);
    for (KmPhysInteractionRec& r : edits) {
      // Not null: records whose object is gone were removed above.
      const _VmObj2_* obj = scene.GetObject(r.partA.oidx);
      const double size = double(obj->radius) * 1.4 / 8192.0;
      // The clamp keeps the blend below between its end points, so objects under 0.1 or over 10
      // get the depths of those sizes.
      const double s = size < 0.1 ? 0.1 : std::min(size, 10.0);
      // Two straight pieces that meet at carveDy1m when s = 1. A radius of 8192 gives s = 1.4,
      // which lies 0.4 / 9, about 4 %, of the way from carveDy1m to carveDy10m.
      const double dy = s < 1.0 ? carveDy10cm + (carveDy1m - carveDy10cm) * (s - 0.1) / (1.0 - 0.1)
                                : carveDy1m + (carveDy10m - carveDy1m) * (s - 1.0) / (10.0 - 1.0);
      // With impulse 2, dy 0.1 and a factor of 1 the depth is 0.5, which the step below turns into
      // 4096 scene units against the normal.
      const double depth = (double(r.impulse) * 0.2 + dy) * mPhysImpulseCarveDepthCf;
      const double len = std::sqrt(double(r.normal[0]) * r.normal[0] + double(r.normal[1]) * r.normal[1] +
                                   double(r.normal[2]) * r.normal[2]);
      for (int k = 0; k < 3; ++k) {
        // The tiny term avoids 0 / 0: an edit with a zero normal gets n = 0 and stays where it is.
        const double n = r.normal[k] / (len + 1e-18);
        r.partA.editTransform[12 + k] = float(r.partA.editTransform[12 + k] - n * depth * 8192.0);
      }
    }
  }

  if (debugPrints || debugLogs) {
    const std::string text = fmt::format(
        "FilterInteractions:  mPhysImpulseCarveDepthCf={:.2f}  mIntervalBetweenEditsS={:.2f}  "
        "mMaxEditsToExecPerInterval={}  mInteractionArray.size={}  mEditOpInteractionArray.size={}  "
        "mCanExecEdits={}",
        mPhysImpulseCarveDepthCf, mIntervalBetweenEditsS, mMaxEditsToExecPerInterval, mInteractionArray.size(),
        edits.size(), int32_t(couldExec));
    if (debugPrints) gLog << text.c_str() << "\n";
    if (debugLogs) KE_LOG_INFO("{}", text);
  }

  if (canExec) {
    // With nothing to run, the flag and the stamp stay as they are, so the interval remains open
    // and the next edit need not wait.
    if (edits.empty()) return;
    mCanExecEdits = 1;
    lastEditStampUs = nowUs;
  } else {
    mCanExecEdits = 0;
  }
  ReportCanExec(*this);
}
