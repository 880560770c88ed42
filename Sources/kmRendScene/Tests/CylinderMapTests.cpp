#include "kmRendScene/kmRendCylinderMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Levels of 64 x 16, 32 x 8, 16 x 4 and 8 x 2, each with its two derived rows below.
struct Map
{
  std::vector<uint8_t> image = std::vector<uint8_t>(64 * 38, 0);
  KmCylRadiusMap m;

  Map()
  {
    m.stride = 64;
    m.bytes = image.data();
    m.levels[0] = {0, 0, 64, 16};
    m.levels[1] = {0, 18, 32, 8};
    m.levels[2] = {0, 28, 16, 4};
    m.levels[3] = {0, 34, 8, 2};
    m.cellSize = 2.0f;
    m.heightScale = 32.0f;
  }
  void Splat(int x, int y, int z, int level = 0)
  {
    const int32_t p[3] = {x, y, z}, c[3] = {0, 0, 0};
    m.Splat(p, c, level);
  }
};

} // namespace

TEST(CylinderMap, SplatCells)
{
  Map a;
  a.Splat(0, 0, 5); // on the axis
  EXPECT_EQ(std::count(a.image.begin(), a.image.end(), 0), long(a.image.size()));
  a.Splat(0, -20, 0); // azimuth pi: the last column; row (0 / 32 + 0.5) x 16 = 8; radius 10
  EXPECT_EQ(a.m.At(0, 63, 8), 10);
  a.Splat(0, -8, 0); // nearer: kept
  EXPECT_EQ(a.m.At(0, 63, 8), 10);
  a.Splat(0, -26, 1);
  EXPECT_EQ(a.m.At(0, 63, 8), 13);
  a.Splat(0, 1, 0); // half a cell: stored as 1; azimuth 0 maps to the middle column
  EXPECT_EQ(a.m.At(0, 32, 8), 1);
  a.Splat(30, 0, 100); // above the range: the top row; radius 15
  EXPECT_EQ(a.m.At(0, 48, 15), 15);
  a.Splat(2000, 0, -100); // bottom row, radius clamped to 255
  EXPECT_EQ(a.m.At(0, 48, 0), 255);
  // A grid of one point is the box centre alone; more points spread across the box.
  Map b;
  const int32_t c[3] = {0, 0, 0};
  b.m.SplatBoxGrid({{18, -2, -2}, {22, 2, 2}}, c, 1, 0);
  EXPECT_EQ(std::count_if(b.image.begin(), b.image.end(), [](uint8_t v) { return v != 0; }), 1);
  EXPECT_EQ(b.m.At(0, 48, 8), 10);
  std::vector<KmAabbI> marks;
  b.m.SplatBoxGridDebug({{10, -12, -12}, {34, 12, 12}}, c, 3, 0, marks);
  EXPECT_EQ(marks.size(), 9u);
  EXPECT_GT(std::count_if(b.image.begin(), b.image.end(), [](uint8_t v) { return v != 0; }), 3);
}

TEST(CylinderMap, WheelDownsampledSpreadAndDilated)
{
  Map a;
  // A wheel of radius 40 with a tread bump around one azimuth, 24 voxels wide.
  for (int z = -12; z < 12; ++z)
    for (int y = -44; y <= 44; ++y)
      for (int x = -44; x <= 44; ++x) {
        const double r = std::sqrt(double(x * x + y * y)), az = std::atan2(double(x), double(y));
        const double outer = 40.0 + (std::fabs(az - 1.0) < 0.2 ? 4.0 : 0.0);
        if (r <= outer && r > outer - 3.0) a.Splat(x, y, z);
      }
  // Rows 2..13 of level 0 hold the wheel's width (z -12..11 over a height scale of 32).
  const uint8_t rim = a.m.At(0, 10, 8);
  EXPECT_TRUE(rim == 19 || rim == 20) << int(rim);
  EXPECT_EQ(a.m.At(0, 10, 1), 0);
  const int32_t bump = int32_t((1.0 + M_PI) / (2.0 * M_PI) * 64);
  const uint8_t high = a.m.At(0, bump, 8);
  EXPECT_TRUE(high == 21 || high == 22) << int(high);
  for (int level = 1; level < 4; ++level) a.m.Downsample(level);
  const int32_t b1 = bump / 2;
  EXPECT_EQ(a.m.At(1, b1, 4), std::max({a.m.At(0, 2 * b1, 8), a.m.At(0, 2 * b1 + 1, 8), a.m.At(0, 2 * b1, 9),
                                        a.m.At(0, 2 * b1 + 1, 9)}));
  EXPECT_GE(a.m.At(3, bump / 8, 1), high);
  EXPECT_EQ(a.m.At(1, b1, 0), 0);
  for (int level = 0; level < 4; ++level) a.m.ColumnMax(level);
  EXPECT_GE(a.m.At(0, 10, 16), rim);
  EXPECT_GE(a.m.At(3, 0, 2), 19);
  a.m.AngularSpread(0, 4); // from level 3 (8 columns): q = 2
  const uint8_t spread = a.m.At(0, bump, 17);
  EXPECT_GE(spread, 15);
  EXPECT_LE(spread, 22);

  // Dilating a level changes that level only.
  const std::vector<uint8_t> before = a.image;
  const uint8_t level1 = a.m.At(1, b1, 4);
  a.m.Dilate(2, 1);
  for (size_t i = 0; i < a.image.size(); ++i)
    if (i / 64 < 18 || i / 64 >= 26 || i % 64 >= 32) { ASSERT_EQ(a.image[i], before[i]) << i; }
  EXPECT_GE(a.m.At(1, 5, 0), 19) << "the wheel's rows grow";
  EXPECT_GE(a.m.At(1, b1 + 2, 4), level1);
  a.m.Dilate(1, 0);
  EXPECT_GE(a.m.At(0, 10, 1), 19);
  EXPECT_EQ(a.m.At(0, 10, 16), before[16 * 64 + 10]) << "the column maxima below level 0 stay";
  EXPECT_EQ(a.m.At(0, 10, 17), before[17 * 64 + 10]);
  // Columns wrap: column 0 takes from column 63.
  Map w;
  w.m.At(0, 63, 3) = 9;
  w.m.Dilate(1, 0);
  EXPECT_EQ(w.m.At(0, 0, 2), 9);
  EXPECT_EQ(w.m.At(0, 1, 3), 0);
  // An empty column's maximum is 1.
  Map e;
  e.m.ColumnMax(2);
  EXPECT_EQ(e.m.At(2, 7, 4), 1);
}
