// The voxel data resource over a generated atlas collection: statistics and their cache.
#include "VoxelTestSupport.h"

#include "Scene/VoxelDataResource.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace ke::scene::test {
namespace {

// The atlas collection of the project core.
struct AtlasCollection : InstalledCollection
{
  AtlasCollection() : InstalledCollection(3, "atlas") {}
};

void SetBox(VoxelDataResource::Box3& b, int x0, int y0, int z0, int x1, int y1, int z1)
{
  b.min[0] = x0, b.min[1] = y0, b.min[2] = z0, b.max[0] = x1, b.max[1] = y1, b.max[2] = z1;
}

void ExpectBox(const VoxelDataResource::Box3& b, int x0, int y0, int z0, int x1, int y1, int z1)
{
  EXPECT_EQ(std::vector<int>(b.min, b.min + 3), (std::vector<int>{x0, y0, z0}));
  EXPECT_EQ(std::vector<int>(b.max, b.max + 3), (std::vector<int>{x1, y1, z1}));
}

TEST(VoxelDataResourceStatistics, WithoutAtlasReadsZeroAndStaysStale)
{
  VoxelDataResource r;
  r.mCapacity = 1000;
  EXPECT_EQ(r.GetVolume(), 0u);
  EXPECT_FALSE(r.HasAnyVoxels());
  EXPECT_EQ(r.GetVolumePercent(), 0.0);
  EXPECT_EQ(r.mStatisticsValid, 0);
}

TEST(VoxelDataResourceStatistics, CountsTheScannedLevelOverContentAndModifiedRegion)
{
  AtlasCollection atlas;
  // Level 3 voxels span 8 level-0 voxels; two in one block, one in a distant block.
  atlas.Set(3, 16, 24, 32);
  atlas.Set(3, 24, 24, 32);
  atlas.Set(3, 1024, 0, 0);
  atlas.Set(0, 5, 5, 5); // finer than the scanned level: not counted
  VoxelDataResource r;
  r.mTerminalVoxelLod = 1; // scans level 3, never finer
  r.mCapacity = 300;
  SetBox(r.mContentBounds, 16, 24, 32, 17, 25, 33);
  SetBox(r.mModifiedRegion, 1024, 0, 0, 1025, 1, 1);
  EXPECT_EQ(r.GetVolume(), 3u);
  EXPECT_EQ(r.mStatisticsValid, 1);
  EXPECT_DOUBLE_EQ(r.GetVolumePercent(), 1.0);
  ExpectBox(r.mContentBounds, 16, 0, 0, 1032, 32, 40);
  ExpectBox(r.mModifiedRegion, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN);
  ExpectBox(r.mLocalBounds, -1032, -32, -40, 1032, 32, 40);

  // Cached until an edit marks the region and clears the flag.
  atlas.Set(3, 2048, 0, 0);
  EXPECT_EQ(r.GetVolume(), 3u);
  SetBox(r.mModifiedRegion, 2048, 0, 0, 2056, 8, 8);
  r.mStatisticsValid = 0;
  EXPECT_EQ(r.GetVolume(), 4u);
  ExpectBox(r.mContentBounds, 16, 0, 0, 2056, 32, 40);
}

TEST(VoxelDataResourceStatistics, EmptyContentCentresOnTheAtlasPosition)
{
  AtlasCollection atlas;
  VoxelDataResource r;
  r.mAtlasPosition[0] = 100, r.mAtlasPosition[1] = -50, r.mAtlasPosition[2] = 7;
  EXPECT_FALSE(r.HasAnyVoxels());
  EXPECT_EQ(r.mStatisticsValid, 1);
  ExpectBox(r.mContentBounds, 100 - 4096, -50 - 4096, 7 - 4096, 100 + 4096, -50 + 4096, 7 + 4096);
  ExpectBox(r.mLocalBounds, 100 - 4096, -50 - 4096, 7 - 4096, 100 + 4096, -50 + 4096, 7 + 4096);
}

} // namespace
} // namespace ke::scene::test
