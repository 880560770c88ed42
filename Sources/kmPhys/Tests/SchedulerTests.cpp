/*
 * Checks the step scheduler, which cuts elapsed time into frames and each frame into steps of
 * several domains, a domain's step being twice as long as that of the one below. The calls nest in
 * a fixed order: BeginFrame, then NextDomainStep and EndDomainStep until no step is left, then
 * EndFrame; a return of 0 means there is work to do. Params sets up a domain range, and RunFrames
 * drives that loop and records the steps for comparison with expected lists.
 */
#include "kmPhys/KmPhysSimParams.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct StepSeen
{
  int32_t domain;
  int64_t start, end;
  uint32_t units;
};

// The range must be set before ChangeDomainStep, which gives lengths only to the domains from lo
// to hi.
_KmPhysSimParams Params(int32_t lo, int32_t hi, int32_t ref, int64_t base)
{
  _KmPhysSimParams sp;
  sp.lo = lo;
  sp.hi = hi;
  sp.refDomain = ref;
  sp.nextDomain = lo;
  sp.ChangeDomainStep(base);
  return sp;
}

// Runs frames up to the stamp and records every step handed out.
std::vector<StepSeen> RunFrames(_KmPhysSimParams& sp, int64_t stamp)
{
  std::vector<StepSeen> seen;
  while (sp.BeginFrame(stamp) == 0) {
    while (sp.NextDomainStep(7, 0) == 0) {
      const _KmPhysStepRec& s = sp.Step();
      seen.push_back({s.domain, s.startUs, s.endUs, s.units});
      sp.EndDomainStep();
    }
    sp.EndFrame();
  }
  return seen;
}

} // namespace

TEST(StepScheduler, BinaryCounterInterleave)
{
  kmtest::GLogCapture log;
  _KmPhysSimParams sp = Params(1, 3, 2, 1000);
  const std::vector<StepSeen> seen = RunFrames(sp, 4000);
  // Lengths are 1000, 2000 and 4000, and a frame is as long as the reference domain's step, 2000.
  // A domain steps once the finer ones have covered its interval, so domain 3 comes only at the
  // end of the second frame.
  const StepSeen want[] = {{1, 0, 1000, 1},    {1, 1000, 2000, 2}, {2, 0, 2000, 2},    {1, 2000, 3000, 3},
                           {1, 3000, 4000, 4}, {2, 2000, 4000, 4}, {3, 0, 4000, 4}};
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].domain, want[i].domain);
    EXPECT_EQ(seen[i].start, want[i].start);
    EXPECT_EQ(seen[i].end, want[i].end);
    EXPECT_EQ(seen[i].units, want[i].units);
  }
  EXPECT_EQ(sp.physTimeUs, 4000);
  EXPECT_EQ(sp.frameCounter, 2u);
  EXPECT_EQ(sp.unitsDone, 4u);
  EXPECT_EQ(sp.nextDomain, 1);
  EXPECT_EQ(sp.BeginFrame(4000), 1);
}

TEST(StepScheduler, DomainRanges)
{
  kmtest::GLogCapture log;
  // lo = hi = ref: one step per frame.
  _KmPhysSimParams single = Params(2, 2, 2, 500);
  // The base length goes to lo whatever its number, so domain 2 steps by 500 here and 3000 gives
  // six steps.
  const auto one = RunFrames(single, 3000);
  ASSERT_EQ(one.size(), 6u);
  for (const StepSeen& s : one) EXPECT_EQ(s.domain, 2);

  // ref = lo, hi = lo + 1: the coarser domain steps every second frame right
  // after that frame's base step, over the last two base steps.
  _KmPhysSimParams pair = Params(1, 2, 1, 1000);
  const auto seen = RunFrames(pair, 4000);
  const StepSeen want[] = {{1, 0, 1000, 1}, {1, 1000, 2000, 2}, {2, 0, 2000, 2}, {1, 2000, 3000, 3},
                           {1, 3000, 4000, 4}, {2, 2000, 4000, 4}};
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].domain, want[i].domain) << i;
    EXPECT_EQ(seen[i].start, want[i].start) << i;
  }
}

TEST(StepScheduler, StepLengthsAndCatchUp)
{
  kmtest::GLogCapture log;
  // 16667 needs four parts to stay within 5000, and 16667 / 4 rounds down to 4166.
  EXPECT_EQ(KmPhysSplitStepLength(16667, 5000), 4166);
  EXPECT_EQ(KmPhysSplitStepLength(5000, 5000), 5000);
  EXPECT_EQ(KmCeilDiv(10001, 5000), 3);

  _KmPhysSimParams zero = Params(1, 2, 1, 0);
  EXPECT_EQ(zero.domains[0].invStepS, 1000.0f);
  _KmPhysSimParams sp = Params(1, 4, 2, 2500);
  // Index 3 is domain 4, three doublings above lo: 2500 * 8 = 20000.
  EXPECT_EQ(sp.domains[3].stepUs, 20000);
  EXPECT_FLOAT_EQ(sp.domains[3].stepS, 0.02f);
  EXPECT_FLOAT_EQ(sp.domains[3].invStepS, 50.0f);
  EXPECT_EQ(sp.domains[3].units, 8u);
  EXPECT_EQ(sp.domains[4].stepUs, 0); // above hi

  sp.catchUpLimitUs = 500000;
  ASSERT_EQ(sp.BeginFrame(2000000), 0);
  // The jump of 2000000 exceeds the limit, so time moves to 2000000 - 500000 and the skipped part
  // is not simulated; the frame then lasts 2500 * 2 = 5000.
  EXPECT_EQ(sp.physTimeUs, 1500000);
  EXPECT_EQ(sp.Frame().startUs, 1500000);
  EXPECT_EQ(sp.Frame().endUs, 1505000);

  // lo > hi changes nothing.
  _KmPhysSimParams bad;
  bad.lo = 3;
  bad.hi = 2;
  bad.ChangeDomainStep(1000);
  for (const _KmPhysStepDomain& d : bad.domains) EXPECT_EQ(d.stepUs, 0);
}

TEST(StepScheduler, ChangeDomainStepLogsChangesOnly)
{
  _KmPhysSimParams sp = Params(1, 3, 1, 1000);
  kmtest::GLogCapture log;
  sp.ChangeDomainStep(1000);
  EXPECT_EQ(log.Count("ChangeDomainStep"), 0u);
  sp.ChangeDomainStep(2000);
  EXPECT_EQ(log.Count("_KmPhysSimParams::ChangeDomainStep: Changing phys step domain #"), 3u);
  EXPECT_NE(log.Text().find("domain #3 step length from 4.00ms to 8.00ms\n"), std::string::npos) << log.Text();
}

TEST(StepScheduler, StepRecordsCarryTheStats)
{
  kmtest::GLogCapture log;
  _KmPhysSimParams sp = Params(1, 1, 1, 1000);
  ASSERT_EQ(sp.BeginFrame(1000), 0);
  EXPECT_EQ(sp.Frame().lastOfCall, 1);
  ASSERT_EQ(sp.NextDomainStep(3, 99), 0);
  // The global counter must move between NextDomainStep and EndDomainStep, as the record keeps the
  // difference over the step.
  VmCDStats[0] += 5;
  sp.EndDomainStep();
  const _KmPhysStepRec& s = sp.Frame().steps[0];
  EXPECT_EQ(s.counters[0], 5u);
  EXPECT_EQ(s.aux, 99u);
  EXPECT_EQ(s.frameId, 3);
  EXPECT_EQ(s.lastOfCall, 1);
  EXPECT_EQ(sp.NextDomainStep(3, 99), 1);
  sp.EndFrame();
  EXPECT_EQ(sp.frames[0].counters[0], 5u);
}
