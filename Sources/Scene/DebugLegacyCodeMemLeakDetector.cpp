/*
 * Samples the footprint of the engine's TCont pools and a few other memory holders on a schedule,
 * and warns when allocated counts grow faster than an allowed hourly rate. Update drives it: it
 * reads the clock, takes two one-off snapshots, and once a period refreshes the current state and
 * compares it with a copy of the one before. Records are paired by index, and EvaluateChange
 * judges each pair, giving 0 or 1 to be summed. Figures from outside the pools come through the
 * callbacks given to SetSources, so these must be in place before a measurement that is to contain
 * them. Results go to both gLog and the log.
 */
#include "Scene/DebugLegacyCodeMemLeakDetector.h"

#include "Core/Log/Log.h"
#include "km_t/TCont.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <fmt/format.h>

namespace ke::scene {

namespace {

using ClassRec = DebugLegacyCodeMemLeakDetector::Measurement::ClassRec;

// Puts a comma wherever the digits still to come are a multiple of three: 1234567 has seven, so
// commas fall before i = 1 and i = 4, giving 1,234,567. The test on i keeps a six-digit number
// from starting with one.
std::string Grouped(uint64_t v)
{
  std::string digits = std::to_string(v);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string RecordLine(const char* lead, const ClassRec& r)
{
  return fmt::format("{}name={}   objSize={} bytes   usedC={} ({} bytes)   allC={} ({} bytes)", lead, r.name,
                     r.objSize, Grouped(r.usedC), Grouped(r.objSize * r.usedC), Grouped(r.allC),
                     Grouped(r.objSize * r.allC));
}

} // namespace

void ClassRec::PrintToLog(const std::string& prefix) const
{
  KE_LOG_INFO("{}name={}   objSize={} bytes   usedC={} ({} bytes)   allC={} ({} bytes)  {}", prefix, name, objSize,
              Grouped(usedC), Grouped(objSize * usedC), Grouped(allC), Grouped(objSize * allC), "-> =");
}

// Leaves the stream's attribute at 7 whatever it was on entry, so a caller printing in another
// colour has to set it again afterwards.
void ClassRec::PrintToStream(const std::string& prefix, bool newline) const
{
  const uint64_t alloc = objSize * allC;
  gLog << prefix.c_str() << "name=" << name.c_str() << " objSize=" << objSize << " bytes  usedC=" << Grouped(usedC).c_str()
       << " (" << Grouped(objSize * usedC).c_str() << " bytes)  allC=" << Grouped(allC).c_str() << " (";
  // The colour follows the allocated bytes, not the used ones, and the bounds are inclusive:
  // 1,000,000 bytes still prints in 7, 1,000,001 in 15.
  const uint16_t colour = alloc <= 1000000 ? 7 : alloc <= 10000000 ? 15 : alloc <= 100000000 ? 14 : 12;
  gLog.SetAttr(colour);
  gLog << Grouped(alloc).c_str() << " bytes)";
  gLog.SetAttr(7);
  gLog << "  -> =";
  if (newline) gLog << "\n";
}

// Refills the records in place, so a caller that needs the old figures must copy them first, as
// Update does. The pool and misc lists are rebuilt, while the geometry records keep their number
// and are only reset.
void DebugLegacyCodeMemLeakDetector::Measurement::MeasureCoderMan(double time)
{
  mMeasurementTimestampS = -1.0;
  mTContClasses.clear();
  mMiscClasses.clear();
  for (ClassRec& g : mGeomClasses) g = ClassRec{};
  mMeasurementTimestampS = time;
  for (TCont* pool : TCont::GetPools())
    mTContClasses.push_back({pool->mName, pool->mElemSize, pool->mTotalCount, pool->GetNumUsed()});
  // The geometry coder manager does not exist in this engine: its records keep their
  // names with zero counts.
  mGeomClasses[0].name = "CoderMan::Coder";
  mGeomClasses[1].name = "CoderMan::Coder::TSizedAllocator::PageAllocator::PageRec";
  const Sources& sources = GetSources();
  if (sources.streamingBuffers) sources.streamingBuffers(mMiscClasses);
  // A byte total is stored as one object of that size, so objSize x allC gives the total back.
  // Without a callback the record is still added, with size 0.
  mMiscClasses.push_back({"kevv_rend", sources.rendererBytes ? sources.rendererBytes() : 0, 1, 1});
}

namespace {
// One process-wide slot, built on first use. GetSources hands out a reference to it, so a later
// SetSources shows through references already held.
DebugLegacyCodeMemLeakDetector::Sources& SourcesSlot()
{
  static DebugLegacyCodeMemLeakDetector::Sources sources;
  return sources;
}
} // namespace

void DebugLegacyCodeMemLeakDetector::SetSources(Sources sources) { SourcesSlot() = std::move(sources); }
const DebugLegacyCodeMemLeakDetector::Sources& DebugLegacyCodeMemLeakDetector::GetSources() { return SourcesSlot(); }

// Counts allocated capacity, used or not: a pool of 1000 objects of 64 bytes with 10 in use adds
// 64,000.
uint64_t DebugLegacyCodeMemLeakDetector::Measurement::GetTotal() const
{
  uint64_t total = 0;
  for (const auto& r : mTContClasses) total += r.objSize * r.allC;
  for (const auto& r : mGeomClasses) total += r.objSize * r.allC;
  for (const auto& r : mMiscClasses) total += r.objSize * r.allC;
  return total;
}

void DebugLegacyCodeMemLeakDetector::Measurement::PrintState(const char* title) const
{
  if (title) {
    gLog << title << "\n";
    KE_LOG_INFO("{}", title);
  }
  auto print = [](const char* tag, size_t i, const ClassRec& r) {
    r.PrintToStream(fmt::format("  {}[{}]: ", tag, i), true);
    r.PrintToLog(fmt::format("    {}[{}]: ", tag, i));
  };
  for (size_t i = 0; i < mTContClasses.size(); ++i) print("rec", i, mTContClasses[i]);
  for (size_t i = 0; i < mGeomClasses.size(); ++i) print("grec", i, mGeomClasses[i]);
  for (size_t i = 0; i < mMiscClasses.size(); ++i) print("misc", i, mMiscClasses[i]);
}

DebugLegacyCodeMemLeakDetector::DebugLegacyCodeMemLeakDetector(double allowedGrowthPerHourPct, double timeUnit)
    : mAllowedGrowthPerHourPct(allowedGrowthPerHourPct)
{
  mStopwatch.Restart();
  // The clock counts seconds from construction and reads this object's own stopwatch through the
  // captured pointer.
  mClock = [this] { return double(mStopwatch.GetElapsedUs()) * 1e-6; };
  // Set first because SetTimeUnit returns without touching anything when the unit is not finite or
  // not positive.
  mTimeUnit = 1.0;
  SetTimeUnit(timeUnit);
}

void DebugLegacyCodeMemLeakDetector::SetTimeUnit(double unit)
{
  if (!std::isfinite(unit) || unit <= 0) return;
  mTimeUnit = unit;
  mEarlyState.mTriggerTimestampS = 30 * unit;
  mLateState.mTriggerTimestampS = 600 * unit;
  mCurrentMeasurementPeriodS = 1800 * unit;
}

void DebugLegacyCodeMemLeakDetector::Update()
{
  const double now = mClock();
  // Each of these is taken once, at the first call past its trigger; a negative trigger turns it
  // off. They are not part of the comparison below.
  for (Measurement* m : {&mEarlyState, &mLateState})
    if (m->mTriggerTimestampS >= 0 && !m->IsMeasured() && m->mTriggerTimestampS <= now) m->MeasureCoderMan(now);
  // The next measurement is counted from the last actual one, not from a fixed grid: with a period
  // of 1800 s, one taken at 1810 s makes the next due after 3610 s.
  const double due = mCurrentState.IsMeasured() ? mCurrentState.mMeasurementTimestampS + mCurrentMeasurementPeriodS
                                                : mCurrentMeasurementPeriodS;
  if (!(now > due)) return;
  // Copied before the next line overwrites the state in place; otherwise it would be compared with
  // itself.
  const Measurement previous = mCurrentState;
  mCurrentState.MeasureCoderMan(now);
  if (mPrintCurrentState) mCurrentState.PrintState("DebugLegacyCodeMemLeakDetector: Current state:");
  if (previous.IsMeasured()) {
    EvaluateChangeInTContObjects(previous, mCurrentState);
    EvaluateChangeInGeometryClasses(previous, mCurrentState);
  } else {
    static const char* kFirst =
        "DebugLegacyCodeMemLeakDetector::Update: This is the first update - nothing to compare the current state with";
    gLog << kFirst << "\n";
    KE_LOG_INFO("{}", kFirst);
  }
}

// Judges allC only, so a pool filling up within its capacity is not reported. Returns 1 for a
// reported growth, else 0.
int DebugLegacyCodeMemLeakDetector::EvaluateChange(size_t index, const ClassRec& current, const ClassRec& previous,
                                                   double dt) const
{
  // current > previous x (1 + growth% x dt / 1 h), scaled by 360000 so that whole counts
  // at the limit compare exactly (1000 -> 1005 at 1 %/h over 30 min is within it).
  const double limit = double(previous.allC) * (360000.0 + mAllowedGrowthPerHourPct * dt);
  if (!(double(current.allC) * 360000.0 > limit)) return 0;
  // The divisor is at least 1 because a class that had nothing allocated has a limit of 0 and is
  // reported at its first object: 0 -> 5 reads as 400 percent.
  const double percent = double(current.allC) * 100.0 / double(std::max<uint64_t>(previous.allC, 1)) - 100.0;
  KE_LOG_WARN("Possible anomaly detected - class #{} has grown by {:.1f} percent in the past {:.1f} seconds:", index,
              percent, dt);
  KE_LOG_INFO("{}", RecordLine("    prev state:  ", previous));
  KE_LOG_INFO("{}", RecordLine("    curr state:  ", current));
  gLog.SetAttr(14);
  gLog << "Possible anomaly detected - TCont class #" << uint64_t(index) << " has grown by "
       << fmt::format("{:.1f}", percent).c_str() << " percent in the past " << fmt::format("{:.1f}", dt).c_str()
       << " seconds:\n"
       << "  prev state: ";
  previous.PrintToStream("", false);
  gLog << "\n  curr state: ";
  current.PrintToStream("", false);
  gLog << "\n";
  gLog.SetAttr(7);
  return 1;
}

namespace {

void Summary(const char* fn, int count)
{
  if (count) {
    gLog.SetAttr(14);
    gLog << "DebugLegacyCodeMemLeakDetector::" << fn << ": " << int32_t(count) << " anomalies were detected!\n";
    gLog.SetAttr(7);
    KE_LOG_WARN("DebugLegacyCodeMemLeakDetector::{}: {} anomalies were detected!", fn, count);
  } else {
    gLog << "DebugLegacyCodeMemLeakDetector::" << fn << ": no anomalies were detected\n";
    KE_LOG_INFO("DebugLegacyCodeMemLeakDetector::{}: no anomalies were detected", fn);
  }
}

} // namespace

int DebugLegacyCodeMemLeakDetector::EvaluateChangeInTContObjects(const Measurement& previous,
                                                                 const Measurement& current) const
{
  const double dt = current.mMeasurementTimestampS - previous.mMeasurementTimestampS;
  int count = 0;
  // Pools are matched by position, then checked by name. Records that cannot be paired are
  // reported but not counted as anomalies, and pools added past the previous list's end are first
  // compared at the next measurement.
  for (size_t i = 0; i < previous.mTContClasses.size(); ++i) {
    const ClassRec& prev = previous.mTContClasses[i];
    if (i >= current.mTContClasses.size()) {
      KE_LOG_WARN("Cannot compare the footprint of objects of the class #{} - current state doesn't contain such "
                  "class: ",
                  i);
      KE_LOG_INFO("{}", RecordLine("  ", prev));
      gLog.SetAttr(12);
      gLog << "Cannot compare the footprint of objects of the class #" << uint64_t(i)
           << " - current state doesn't contain such class: " << "  prev state: ";
      prev.PrintToStream("", false);
      gLog << "\n";
      gLog.SetAttr(7);
      continue;
    }
    const ClassRec& curr = current.mTContClasses[i];
    // A pool added or removed in the middle shifts those after it; comparing counts of different
    // classes would give false growth.
    if (curr.name != prev.name) {
      KE_LOG_WARN("Cannot compare the footprint of objects of the class #{} - class names do not match: ", i);
      KE_LOG_INFO("{}", RecordLine("    prev state:  ", prev));
      KE_LOG_INFO("{}", RecordLine("    curr state:  ", curr));
      gLog.SetAttr(12);
      gLog << "Cannot compare the footprint of objects of the class #" << uint64_t(i)
           << " - class names do not match: " << "  prev state: ";
      prev.PrintToStream("", false);
      gLog << "\n  curr state: ";
      curr.PrintToStream("", false);
      gLog << "\n";
      gLog.SetAttr(7);
      continue;
    }
    count += EvaluateChange(i, curr, prev, dt);
  }
  Summary("EvaluateChangeInTContObjects", count);
  return count;
}

int DebugLegacyCodeMemLeakDetector::EvaluateChangeInGeometryClasses(const Measurement& previous,
                                                                    const Measurement& current) const
{
  const double dt = current.mMeasurementTimestampS - previous.mMeasurementTimestampS;
  int count = 0;
  // With both counts at zero the limit is zero too, and the strict comparison in EvaluateChange
  // reports nothing.
  for (size_t i = 0; i < current.mGeomClasses.size(); ++i)
    count += EvaluateChange(i, current.mGeomClasses[i], previous.mGeomClasses[i], dt);
  Summary("EvaluateChangeInGeometryClasses", count);
  return count;
}

} // namespace ke::scene
