/*
 * Drives KmPhysRunStep on whole scenes and checks which objects it steps, what it logs and counts,
 * and how bodies move. PhysicsFixture supplies the world and a step operation that integrates a
 * body, uses up its influences and lets the activity of a resting body decay. KmPhysRunStep takes
 * an absolute time stamp, not a duration, so raising the stamp advances the simulation by the
 * difference. The headless tests compare the motion with formulas.
 */
#include "PhysicsFixture.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace phystest;

namespace {

double gFakeNow = 0;
double FakeNow()
{
  return gFakeNow;
}

} // namespace

TEST(StepDriver, StampsBehindAndEqual)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 1, 1, 1000);
  log.Clear();
  f.sp.physTimeUs = 3000000;
  EXPECT_EQ(KmPhysRunStep(1, 3000000, 0), 0); // equal: nothing
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(f.world.frameStepStats.count, 0u);
  EXPECT_EQ(f.sp.frameCounter, 0u);

  // A stamp behind the world's time runs nothing, and its error is rate-limited: 101 calls leave
  // two lines. Digit groups print without leading zeros, so 3000000 appears as 3,0,0.
  for (int call = 1; call <= 101; ++call) KmPhysRunStep(1, 1000000, 0);
  EXPECT_EQ(log.Count("Error: KmPhysRunStep: Something is wrong with the timer! Last stamp was 3,0,0 (3.000), new "
                      "stamp is 1,0,0 (1.000)\n"),
            2u);
  EXPECT_EQ(log.Count("Warning: KmPhysRunStep: New stamp and last stamp are the same!\n"), 1u);
  EXPECT_EQ(f.sp.physTimeUs, 3000000);
}

TEST(StepDriver, WhoIsSteppedAndCounted)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 1, 1, 1000);
  f.gravity = 0;
  const double p[3] = {1, 1, 1};
  _VmObj2_* stepped = f.AddBody(p, 1);
  _VmObj2_* disabled = f.AddBody(p, 1);
  disabled->kinetic->stepEnabled = 0;
  _VmObj2_* notDue = f.AddBody(p, 1);
  notDue->kinetic->unitsDone = 1000000;
  _VmObj2_* classless = f.AddBody(p, 1);
  classless->physClass = 0;
  // Each body that will not be stepped gets an influence, to show whether the driver drops it or
  // keeps it.
  for (_VmObj2_* o : {disabled, classless, notDue}) {
    KmPhysInfluenceNode* n = _KmPhysStepInfluenceRec::Push(o->kinetic);
    n->value.flags = _KmPhysStepInfluenceRec::kForce;
    n->value.strength = 1;
  }
  KmPhysRunStep(5, 1000, 0);
  ASSERT_EQ(f.world.frameStepStats.count, 1u);
  const auto& e = f.world.frameStepStats.entries[0];
  EXPECT_EQ(e.frameId, 5);
  EXPECT_EQ(e.objects, 2u); // the stepped one and the disabled one
  EXPECT_EQ(e.sleeping, 1u);
  EXPECT_EQ(f.stepped, 1);
  EXPECT_EQ(stepped->kinetic->unitsDone, 1);
  EXPECT_EQ(disabled->kinetic->influences, nullptr);
  EXPECT_EQ(classless->kinetic->influences, nullptr);
  EXPECT_NE(notDue->kinetic->influences, nullptr); // kept until it is due

  // The due test compares a difference: counters past 2^31 keep stepping.
  notDue->kinetic->stepEnabled = 0;
  // The 1000000 units of notDue are now behind this count, so disabling it keeps it out of
  // f.stepped. One more unit gives 0x80000000, negative as int32_t, yet its difference from
  // 0x7FFFFFFF is still 1.
  f.sp.unitsDone = 0x7FFFFFFFu;
  f.sp.physTimeUs = 1000000;
  stepped->kinetic->unitsDone = int32_t(0x7FFFFFFFu);
  f.world.frameStepStats.Empty();
  KmPhysRunStep(6, 1001000, 0);
  EXPECT_EQ(f.stepped, 2);
  EXPECT_EQ(uint32_t(stepped->kinetic->unitsDone), 0x80000000u);
}

TEST(StepDriver, ObjectWithoutKineticPropsIsReportedRateLimited)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 1, 1, 1000);
  const double p[3] = {1, 1, 1};
  _VmObj2_* obj = f.AddBody(p, 1);
  _KmPhysKineticProps* kin = obj->kinetic;
  obj->kinetic = nullptr; // still in its bucket
  KmPhysSetClock(&FakeNow);
  // The gap needed between reports grows by one each time: 2 from 100 to 102, 3 to 105, 4 to 109.
  // So 104.5, only 2.5 after the last report, stays silent.
  const struct
  {
    double now;
    bool reported;
  } calls[] = {{100, true}, {101, false}, {102, true}, {104.5, false}, {105, true}, {108.9, false}, {109, true}};
  int64_t stamp = 0;
  size_t want = 0;
  for (const auto& c : calls) {
    gFakeNow = c.now;
    stamp += 1000;
    KmPhysRunStep(1, stamp, 0);
    want += c.reported;
    EXPECT_EQ(log.Count("Warning: _KmPhysRunStep: simulated object oid=" + std::to_string(obj->oidx) +
                        " name='<invalid> path='<invalid>' does not have kinetic props\n"),
              want)
        << c.now;
  }
  // The fixture does not reset the clock, so later tests would otherwise keep the fake one.
  KmPhysSetClock(nullptr);
  EXPECT_EQ(f.world.frameStepStats.entries[0].objects, 0u);
  obj->kinetic = kin;
}

TEST(StepDriver, StatisticsAndTheirText)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 1, 1, 1000);
  KmPhysRunStep(9, 40000, 0); // 40 steps, 32 kept
  EXPECT_EQ(f.world.frameStepStats.count, 32u);

  KmPhysFrameStepStats stats;
  for (int i = 0; i < 7; ++i) stats.Append(12, 1500 + i, 3 + i, 1);
  std::string text;
  _KmPhysSimParams::PrintFrameSteps(stats, text);
  // Each entry prints objects minus sleeping, then sleeping, then milliseconds: 3 and 1 give 2+1,
  // and 1505 us rounds to 1.51. The line breaks after five entries.
  EXPECT_EQ(text, "Frame #12: steps[active+sleeping objs->ms]:\n2+1->1.50, 3+1->1.50, 4+1->1.50, 5+1->1.50, 6+1->1.50"
                  ",\n   7+1->1.51, 8+1->1.51");
  std::string none;
  _KmPhysSimParams::PrintFrameSteps(KmPhysFrameStepStats{}, none);
  EXPECT_EQ(none, "");

  const double p[3] = {1, 1, 1};
  f.AddBody(p, 1);
  _VmObj2_* quiet = f.AddBody(p, 1);
  // Too little activity to count as active; with the body that has no kinetic record, that leaves
  // one active of three.
  quiet->kinetic->activity = 0.1f;
  _VmObj2_* lost = f.AddBody(p, 1);
  _KmPhysKineticProps* kin = lost->kinetic;
  lost->kinetic = nullptr;
  std::string domains;
  f.sp.PrintDomains(domains);
  EXPECT_EQ(domains, "Dom[0]: id=1, step=1.000ms, units=1, o:all/act/err:3/1/1");
  lost->kinetic = kin;
}

// ---- headless step checks with the fixture class ----

TEST(HeadlessStep, FallsMatchTheClosedFormInEveryDomain)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 3, 3, 1000); // a frame is 4 ms: domains of 1, 2 and 4 ms
  const double x0[3] = {10, 10, 100};
  _VmObj2_* objs[3] = {f.AddBody(x0, 1), f.AddBody(x0, 2), f.AddBody(x0, 3)};
  KmPhysRunStep(1, 400000, 0); // 0.4 s
  for (int d = 0; d < 3; ++d) {
    SCOPED_TRACE(d + 1);
    const double h = 0.001 * (1 << d);
    const double n = std::round(0.4 / h);
    // Summing the speeds g h i over n steps gives a fall of g h h n (n + 1) / 2. For h = 1 ms and
    // n = 400 that is 0.7868 m, for 4 ms and n = 100 it is 0.7926 m, so stepping with another
    // domain's length would fail.
    const double want = 100 - 9.81 * h * h * n * (n + 1) / 2;
    EXPECT_NEAR(f.bodies[objs[d]->oidx].pos[2], want, 1e-4);
    EXPECT_NEAR(objs[d]->kinetic->linVel[2], -9.81 * h * n, 1e-4);
  }
}

TEST(HeadlessStep, SpringPairOscillatesWithTheDampedPeriod)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 1, 1, 1000);
  f.gravity = 0;
  const double pa[3] = {10, 10, 10}, pb[3] = {11.5, 10, 10};
  _VmObj2_* a = f.AddBody(pa, 1, 2.0f);
  _VmObj2_* b = f.AddBody(pb, 1, 2.0f);
  KmPhysics::_Spring* s = f.world.springs.AddSpring(a->oidx, b->oidx);
  s->restLen = 1.0f;
  s->stiffness = 200;
  s->damping = 2;
  // Relative motion: reduced mass 1 kg.
  const double mu = 1.0, k = 200, c = 2;
  const double w0 = std::sqrt(k / mu), zeta = c / (2 * std::sqrt(k * mu));
  // w0 is 14.14 and zeta 0.071, which makes the period about 0.4454 s.
  const double period = 2 * std::numbers::pi / (w0 * std::sqrt(1 - zeta * zeta));
  std::vector<double> crossings;
  double last = 0.5;
  for (int ms = 1; ms <= 2000; ++ms) {
    KmPhysRunStep(1, int64_t(ms) * 1000, 0);
    const double ext = f.bodies[b->oidx].pos[0] - f.bodies[a->oidx].pos[0] - 1.0;
    if ((last > 0) != (ext > 0)) crossings.push_back(ms * 1e-3);
    last = ext;
  }
  ASSERT_GE(crossings.size(), 6u);
  // Crossings come every half period, so the four intervals from index 1 to 5 make two periods.
  const double measured = (crossings[5] - crossings[1]) / 2;
  EXPECT_NEAR(measured, period, 1e-3); // within one step
}

TEST(HeadlessStep, RestingBodySleepsAndAnImpulseWakesIt)
{
  kmtest::GLogCapture log;
  PhysicsFixture f(1, 1, 1, 1000);
  f.gravity = 0;
  const double p[3] = {5, 5, 5};
  _VmObj2_* obj = f.AddBody(p, 1);
  // With no push the step operation halves the activity: seven steps take 1 to 0.0078, under 0.01,
  // and the eighth sets 0, well within these twenty.
  KmPhysRunStep(1, 20000, 0);
  EXPECT_EQ(obj->kinetic->activity, 0.0f);
  const int stepped = f.stepped;
  f.world.frameStepStats.Empty();
  KmPhysRunStep(2, 21000, 0);
  EXPECT_EQ(f.stepped, stepped); // asleep: not stepped
  EXPECT_EQ(f.world.frameStepStats.entries[0].sleeping, 1u);

  KmPhysInfluenceNode* n = _KmPhysStepInfluenceRec::Push(obj->kinetic);
  // The step operation reads all three vector components, so the whole value is reset before one
  // of them is set.
  n->value = _KmPhysStepInfluenceRec{};
  n->value.flags = _KmPhysStepInfluenceRec::kImpulse;
  n->value.vector[0] = 3; // 3 m/s on 1 kg
  n->value.strength = 1;
  KmPhysRunStep(3, 22000, 0);
  EXPECT_EQ(f.stepped, stepped + 1);
  EXPECT_FLOAT_EQ(obj->kinetic->linVel[0], 3.0f);
  EXPECT_EQ(obj->kinetic->activity, 1.0f);
  EXPECT_EQ(obj->kinetic->influences, nullptr);
}
