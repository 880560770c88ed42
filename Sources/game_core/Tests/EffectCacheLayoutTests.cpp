/*
 * Checks how an effect region is cut into cache cells, and the arithmetic and printed form of the
 * phase timings. A layout is built from a LOD, a region and a margin. Each axis then holds its
 * cells in BTs, and GetCellBox turns a cell coordinate back into load, effect and requested boxes.
 * A refused layout shows itself by a cell count of -1 on an axis or by Accepts returning false, so
 * those are checked before cells are walked.
 */
#include "game_core/Effects/KmEffectCache.h"

#include "game_volume/KmBoxI.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

// Uses one margin for all three axes. A refused layout is returned like any other, so a caller
// must look at cellCount or Accepts before reading cells.
EffectCacheLayout Make(int32_t lod, const Box3<int>& region, int32_t margin)
{
  const int32_t m[3] = {margin, margin, margin};
  EffectCacheLayout l;
  EffectCacheLayout::Create(l, lod, region, m, 0);
  return l;
}

} // namespace

TEST(EffectCacheLayout, OneCellRegion)
{
  const EffectCacheLayout l = Make(0, KmBoxIMake(0, 0, 0, 20, 20, 20), 0);
  ASSERT_TRUE(l.Accepts(512));
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(l.mAxis[a].cellCount, 1);
    EXPECT_EQ(l.mAxis[a].cells[0].firstBt, 0);
  }
  const EffectCacheCell c = l.GetCellBox(TVector3<int>(0, 0, 0));
  // The effect box is rounded out to whole BTs while the requested box keeps the region's own
  // edge: 20 voxels need three BTs of 8, hence 24.
  EXPECT_TRUE(c.effect == KmBoxIMake(0, 0, 0, 24, 24, 24));
  EXPECT_TRUE(c.requested == KmBoxIMake(0, 0, 0, 20, 20, 20));
  EXPECT_TRUE(c.load == c.effect);
}

// Cells overlap by twice the margin and their inner ranges tile the region.
TEST(EffectCacheLayout, OverlapAndTiling)
{
  struct Case
  {
    int32_t lod, lo, hi, margin;
  };
  const Case cases[] = {{0, 0, 500, 3}, {0, -37, 260, 8}, {1, 16, 900, 2}, {2, -1000, -10, 0}};
  for (const Case& k : cases) {
    const EffectCacheLayout l = Make(k.lod, KmBoxIMake(k.lo, 0, 0, k.hi, 8, 8), k.margin);
    SCOPED_TRACE(testing::Message() << k.lo << ".." << k.hi << " margin " << k.margin);
    const EffectCacheLayout::Axis& x = l.mAxis[0];
    ASSERT_GT(x.cellCount, 1);
    // The margin in whole BTs, rounded up: 3 voxels at LOD 0 give (3 + 7) / 8 = 1, so neighbouring
    // cells share 2 BTs.
    const int32_t m = (k.margin * l.mVoxelSize + l.mBtSize - 1) / l.mBtSize;
    int32_t next = l.mRegionBt.min.x;
    for (int i = 0; i < x.cellCount; ++i) {
      const EffectCacheCell c = l.GetCellBox(TVector3<int>(i, 0, 0));
      if (i > 0) {
        EXPECT_EQ(x.cells[i].firstBt, x.cells[i - 1].firstBt + x.cells[i - 1].btCount - 2 * m);
      }
      EXPECT_EQ(c.effect.min.x, next * l.mBtSize) << "cell " << i;
      // The effect box ends on a BT edge, so the division is exact for negative coordinates too.
      // The next cell's effect must start right here, with no gap and no overlap.
      next = c.effect.max.x / l.mBtSize;
      EXPECT_LE(c.load.min.x, c.effect.min.x);
      EXPECT_GE(c.load.max.x, c.effect.max.x);
    }
    EXPECT_EQ(next, l.mRegionBt.max.x);
  }
}

TEST(EffectCacheLayout, CellSizeIndexAndFailures)
{
  // The cell grows from 32 to 64 voxels when the extent reaches 96. At LOD 1 an extent of 191
  // still gives 32, so the limit scales with the voxel size.
  EXPECT_EQ(Make(0, KmBoxIMake(0, 0, 0, 95, 10, 10), 0).mCellVoxels[0], 32);
  EXPECT_EQ(Make(0, KmBoxIMake(0, 0, 0, 96, 10, 10), 0).mCellVoxels[0], 64);
  EXPECT_EQ(Make(1, KmBoxIMake(0, 0, 0, 191, 10, 10), 0).mCellVoxels[0], 32);

  const EffectCacheLayout l = Make(0, KmBoxIMake(0, 0, 0, 200, 120, 300), 2);
  const int32_t cx = l.mAxis[0].cellCount, cy = l.mAxis[1].cellCount, cz = l.mAxis[2].cellCount;
  ASSERT_TRUE(cx > 0 && cy > 0 && cz > 0);
  // One past the last index. x runs fastest and z slowest, so the index carries into z and gives
  // (0, 0, cz), whose box must be empty.
  const TVector3<int> beyond = l.CellFromIndex(cx * cy * cz);
  EXPECT_EQ(beyond.x, 0);
  EXPECT_EQ(beyond.y, 0);
  EXPECT_EQ(beyond.z, cz);
  EXPECT_TRUE(KmBoxIIsEmpty(l.GetCellBox(beyond).load)) << "outside the grid";

  // Twice the margin fills a 4-BT cell: the cells do not advance.
  const EffectCacheLayout stuck = Make(0, KmBoxIMake(0, 0, 0, 80, 8, 8), 16);
  // 16 voxels are 2 BTs on each side, and 4 - 2 * 2 leaves a step of 0.
  EXPECT_EQ(stuck.mAxis[0].cellCount, -1);
  EXPECT_FALSE(stuck.Accepts(512));

  EffectCacheLayout many;
  Box3<int> region = KmBoxIMake(0, 0, 0, 8, 8, 8);
  const EffectCacheMargin records[5];
  const int32_t sizes[3] = {32, 32, 32};
  EXPECT_EQ(many.Compute(sizes, 0, region, records, 5), -1);
  EXPECT_EQ(many.mAxis[0].cellCount, -1);

  // Extents beyond 2^30 voxels are refused, computed in 64 bits.
  const EffectCacheLayout wide = Make(0, KmBoxIMake(INT_MIN, 0, 0, INT_MAX, 8, 8), 0);
  EXPECT_EQ(wide.mAxis[0].cellCount, -1);
  EXPECT_FALSE(wide.Accepts(512));
}

TEST(EffectCacheLayout, MakeLayoutIsCreate)
{
  const Box3<int> region = KmBoxIMake(-40, 3, 0, 170, 60, 90);
  const int32_t margins[3] = {1, 2, 3};
  EffectCacheLayout made;
  EffectCacheLayout::Create(made, 1, region, margins, 1);
  const EffectCacheLayout l = EffectCache<64>::MakeLayout(1, region, TVector3<int>(1, 2, 3), true);
  ASSERT_TRUE(l.Accepts(512));
  ASSERT_EQ(l.CellCount(), made.CellCount());
  EXPECT_EQ(l.mCellVoxels[0], made.mCellVoxels[0]);
  for (int32_t i = 0; i < l.CellCount(); ++i) {
    const EffectCacheCell a = EffectCache<64>::GetCellBox(l, EffectCache<64>::CellFromIndex(l, i));
    const EffectCacheCell b = made.GetCellBox(made.CellFromIndex(i));
    // Compares the raw integers, so even empty boxes must match exactly.
    auto same = [](const Box3<int>& p, const Box3<int>& q) { return std::memcmp(&p, &q, sizeof p) == 0; };
    EXPECT_TRUE(same(a.load, b.load) && same(a.effect, b.effect) && same(a.requested, b.requested)) << "cell " << i;
  }
  // A LOD that would turn negative as a signed value is refused, not wrapped.
  EXPECT_FALSE(EffectCache<64>::MakeLayout(0x80000000u, region, TVector3<int>(0, 0, 0), false).Accepts(512));
}

TEST(EffectCacheTiming, ArithmeticAndPrint)
{
  EffectCacheTiming a{1000, 2000, 3000, 4000, 0}, sum;
  EffectCacheTiming::Accumulate(sum, a);
  EffectCacheTiming::Accumulate(sum, a);
  EXPECT_EQ(EffectCacheTiming::Total(sum), 20000);
  // The average truncates: 2000 / 3 gives 666 and 8000 / 3 gives 2666.
  const EffectCacheTiming avg = EffectCacheTiming::Average(sum, 3);
  EXPECT_EQ(avg.init, 666);
  EXPECT_EQ(avg.flushModif, 2666);

  kmtest::GLogCapture log;
  // A zero total must print 0.0% for each phase and not divide by zero. In the second call 1000 of
  // 10000 is 10.0% and prints as 1.00ms.
  EffectCache<64>::PrintTimings(EffectCacheTiming{});
  EffectCache<64>::PrintTimings(a);
  EXPECT_EQ(log.Text(), "init=0.00ms=0.0% load=0.00ms=0.0% effect=0.00ms=0.0% flushModif=0.00ms=0.0% "
                        "flushDb=0.00ms=0.0% sum=0.00ms\n"
                        "init=1.00ms=10.0% load=2.00ms=20.0% effect=3.00ms=30.0% flushModif=4.00ms=40.0% "
                        "flushDb=0.00ms=0.0% sum=10.00ms\n");
}
