// The carve-operation filter.
#include "PhysicsFixture.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace phystest;

namespace {

// A clean filter state over the world's interactions, restored afterwards.
struct FilterFixture : PhysicsFixture
{
  // Refers to the world's own state, not a copy, so what a test sets here is what the filter
  // reads.
  KmPhysExecuteStep::Interactions& I = world.interactions;

  FilterFixture() { I = KmPhysExecuteStep::Interactions{}; }
  ~FilterFixture() { I = KmPhysExecuteStep::Interactions{}; }

  // An object whose bounding radius gives sizeM metres for the filter's rule.
  int32_t Object(double sizeM)
  {
    // Inverts size = radius * 1.4 / 8192: for 1 m the radius is 8192 / 1.4 = 5851.4, rounded to
    // 5851.
    const int32_t sphere[4] = {100, 100, 100, int32_t(std::lround(sizeM * 8192.0 / 1.4))};
    return AddObject(sphere)->oidx;
  }
  // Queues one edit record; the reference returned holds only until the array next grows or is
  // filtered.
  KmPhysInteractionRec& Edit(int32_t oidx, float impulse, float nx = 0, float ny = 1, float nz = 0)
  {
    KmPhysInteractionRec r;
    r.partA.oidx = oidx;
    r.impulse = impulse;
    r.normal[0] = nx;
    r.normal[1] = ny;
    r.normal[2] = nz;
    I.mEditOpInteractionArray.push_back(r);
    return I.mEditOpInteractionArray.back();
  }
};

} // namespace

TEST(CarveFilter, KeepsTheStrongestEditOncePerInterval)
{
  FilterFixture f;
  EXPECT_FLOAT_EQ(f.I.mIntervalBetweenEditsS, 0.1f);
  EXPECT_EQ(f.I.mMaxEditsToExecPerInterval, 1);
  const int32_t o = f.Object(1.0);
  f.Edit(o, 2);
  f.Edit(o, 5);
  f.Edit(o, 3);
  f.I.FilterInteractionsForCarveOps(1.0);
  ASSERT_EQ(f.I.mEditOpInteractionArray.size(), 1u);
  EXPECT_EQ(f.I.mEditOpInteractionArray[0].impulse, 5.0f);
  EXPECT_EQ(f.I.mCanExecEdits, 1);
  EXPECT_EQ(f.I.lastEditStampUs, 1000000u);

  // 1.05 s is 50000 us after the stamp, short of the 100000 us interval, so the 5 already kept and
  // this 7 both stay queued.
  f.Edit(o, 7);
  f.I.FilterInteractionsForCarveOps(1.05);
  EXPECT_EQ(f.I.mCanExecEdits, 0);
  EXPECT_EQ(f.I.mEditOpInteractionArray.size(), 2u) << "inside the interval nothing is touched";
  EXPECT_EQ(f.I.lastEditStampUs, 1000000u);
}

TEST(CarveFilter, NoEditsAllowed)
{
  FilterFixture f;
  const int32_t o = f.Object(1.0);
  // A limit of 0 empties the queue on either side of the interval; the flag tells the two paths
  // apart, cleared inside it and left at 1 after it.
  f.I.mMaxEditsToExecPerInterval = 0;
  f.I.mCanExecEdits = 1;
  f.I.lastEditStampUs = 1000000;
  f.Edit(o, 4);
  f.I.FilterInteractionsForCarveOps(1.05); // inside the interval
  EXPECT_TRUE(f.I.mEditOpInteractionArray.empty());
  EXPECT_EQ(f.I.mCanExecEdits, 0);

  f.I.mCanExecEdits = 1;
  f.Edit(o, 4);
  f.I.FilterInteractionsForCarveOps(2.0); // after it: an early return
  EXPECT_TRUE(f.I.mEditOpInteractionArray.empty());
  EXPECT_EQ(f.I.mCanExecEdits, 1);
  EXPECT_EQ(f.I.lastEditStampUs, 1000000u);
}

TEST(CarveFilter, DepthFollowsTheObjectsSizeAndImpulse)
{
  const struct
  {
    // Sizes between the anchors are interpolated, those outside are clamped: 0.55 m is halfway
    // from 0.1 to 1, giving 0.01 + 0.5 * 0.09 = 0.055, while 20 m stays at 1.
    double sizeM;
    float expectedDy; // with 0.1 m -> 0.01, 1 m -> 0.1, 10 m -> 1
  } cases[] = {{0.05, 0.01f}, {0.55, 0.055f}, {1.0, 0.1f}, {20.0, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizeM);
    // A new fixture for each case clears the stamp; otherwise the second call at 1.0 s would fall
    // inside the interval and filter nothing.
    FilterFixture f;
    f.I.carveDy10cm = 0.01f;
    f.I.carveDy1m = 0.1f;
    f.I.carveDy10m = 1.0f;
    f.I.mPhysImpulseCarveDepthCf = 2.0f;
    f.Edit(f.Object(c.sizeM), 0.5f, 0, 0, -3); // a normal of length 3 along -z
    f.I.FilterInteractionsForCarveOps(1.0);
    ASSERT_EQ(f.I.mEditOpInteractionArray.size(), 1u);
    const float* t = f.I.mEditOpInteractionArray[0].partA.editTransform + 12;
    // The impulse adds 0.2 m per unit before the coefficient scales the sum: for 1 m, (0.1 + 0.1)
    // * 2 = 0.4 m, or 3276.8 units along +z. The normal's length of 3 must not count.
    const double depth = (0.5 * 0.2 + c.expectedDy) * 2.0;
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_EQ(t[1], 0.0f);
    EXPECT_NEAR(t[2], depth * 8192.0, 0.5) << "moved by -n * depth * 8192";
  }
}

TEST(CarveFilter, ZeroNormalDeadObjectsAndNonFiniteRecords)
{
  kmtest::GLogCapture log;
  FilterFixture f;
  // With no limit on the count, the one record left at the end shows what was rejected, not what
  // lost on impulse.
  f.I.mMaxEditsToExecPerInterval = -1; // keep all
  // A nonzero depth, so that a zero move can only come from the zero normal.
  f.I.carveDy1m = 0.5f;
  const int32_t live = f.Object(1.0);
  const int32_t dead = f.Object(1.0);
  f.Edit(live, 1.0f, 0, 0, 0);
  f.Edit(dead, 100.0f);
  f.Edit(live, std::numeric_limits<float>::quiet_NaN());
  f.Edit(live, 2.0f, std::numeric_limits<float>::infinity(), 0, 0);
  // Release needs the pointer from the slot, so the slot is freed after it; from then on the
  // edit's oidx names no live object.
  _VmObj2_::Release(static_cast<_VmObj2_*>(f.scene.objects.At(dead)));
  f.scene.objects.Free(dead);
  f.I.FilterInteractionsForCarveOps(1.0);
  ASSERT_EQ(f.I.mEditOpInteractionArray.size(), 1u);
  const KmPhysInteractionRec& r = f.I.mEditOpInteractionArray[0];
  EXPECT_EQ(r.partA.oidx, live);
  for (int k = 12; k < 15; ++k) EXPECT_EQ(r.partA.editTransform[k], 0.0f);
  // The NaN impulse and the infinite normal are two bad records, yet the message appears once.
  EXPECT_EQ(log.Count("non-finite"), 1u);
}

TEST(CarveFilter, StampsOfNegativeAndNaNSecondsAreZero)
{
  EXPECT_EQ(KmPhysStampUs(-1.0), 0u);
  EXPECT_EQ(KmPhysStampUs(std::nan("")), 0u);
  EXPECT_EQ(KmPhysStampUs(1e30), ~uint64_t(0));
  EXPECT_EQ(KmPhysStampUs(2.5), 2500000u);
}

TEST(CarveFilter, DebugTextThroughEitherSwitch)
{
  // Two edits are queued but the text says size 1 and flag 0: the state is written after the queue
  // is cut down and before the flag is set.
  const char* const kState =
      "FilterInteractions:  mPhysImpulseCarveDepthCf=1.00  mIntervalBetweenEditsS=0.10  "
      "mMaxEditsToExecPerInterval=1  mInteractionArray.size=2  mEditOpInteractionArray.size=1  mCanExecEdits=0";
  for (int sw = 0; sw < 2; ++sw) {
    SCOPED_TRACE(sw);
    kmtest::GLogCapture log;
    kmtest::ProcessLogCapture logger;
    FilterFixture f;
    (sw == 0 ? f.I.debugPrints : f.I.debugLogs) = 1;
    f.I.mInteractionArray.resize(2);
    const int32_t o = f.Object(1.0);
    f.Edit(o, 1);
    f.Edit(o, 2);
    f.I.FilterInteractionsForCarveOps(1.0);
    f.I.FilterInteractionsForCarveOps(1.01);
    if (sw == 0) {
      EXPECT_NE(log.Text().find(std::string(kState) + "\n->mCanExecEdits=1\n"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find("mCanExecEdits=1\n->mCanExecEdits=0\n"), std::string::npos) << log.Text();
      EXPECT_FALSE(logger.Contains("FilterInteractions:"));
    } else {
      EXPECT_TRUE(logger.Contains(kState));
      EXPECT_TRUE(logger.Contains("->mCanExecEdits=0"));
      EXPECT_EQ(log.Count("FilterInteractions:"), 0u);
    }
  }
}
