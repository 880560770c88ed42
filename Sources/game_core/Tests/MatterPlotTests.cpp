/*
 * These tests plot spheres of matter into the fixture's terrain and read occupancy, colour,
 * normals and a material mask back voxel by voxel. The plotting tests start from a World without
 * slab or sphere, so what they find set was put there by DemoPlotMatter. Expected bits are
 * computed independently by InSphere, while expected colours go through the TintBytes and
 * ExpandBytes helpers, which ColourBytes pins down with literal values.
 */
#include "MatterFixture.h"

#include "km_t/Direction15.h"

namespace {

using namespace mtest;

// A voxel belongs to the sphere when its centre does, hence the + 4 on the minimum corner of an
// 8-unit voxel; a centre exactly on the radius counts as inside.
bool InSphere(const float sp[4], const TVector3<int>& p)
{
  const double dx = p.x + 4.0 - sp[0], dy = p.y + 4.0 - sp[1], dz = p.z + 4.0 - sp[2];
  return dx * dx + dy * dy + dz * dz <= double(sp[3]) * sp[3];
}

_DemoMatterParams Keep()
{
  _DemoMatterParams p;
  p.keep = 1.0f; // no lookup: grey 0.3
  return p;
}

TEST(MatterPlotting, VoxelsMatchABruteForceSphereAndStopAtTheGround)
{
  World w(false, false);
  // Radius 40 voxel edges: whole BTs, whole cells and single voxels all take part.
  const float sp[4] = {260.0f, 100.0f, 250.0f, 320.0f};
  Box3<int> occ(true), col(true);
  DemoPlotMatter(w.core.get(), nullptr, 0, sp, Keep(), nullptr, &occ, &col);
  int set = 0, coloured = 0;
  // The scan overshoots the sphere on all sides (x spans -60 to 580, y -220 to 420), so stray
  // voxels outside it fail too.
  for (int z = -80; z < 600; z += kEdge)
    for (int y = -240; y < 440; y += kEdge)
      for (int x = -80; x < 600; x += kEdge) {
        const TVector3<int> p = V(x, y, z);
        const bool want = y >= 0 && InSphere(sp, p);
        ASSERT_EQ(IsSet(w.T(), p), want) << x << "," << y << "," << z;
        set += want;
        // Zero can stand for "no colour" because even black packs to 1.
        if (C32(w.T(), p)) ++coloured;
      }
  EXPECT_GT(set, 10000);
  // Only a shell is coloured, never the inside.
  EXPECT_GT(coloured, 0);
  EXPECT_LT(coloured, set / 4);
  EXPECT_EQ(C32(w.T(), V(256, 96, 248)), 0u) << "the centre gets occupancy only";
  // The voxel at x = -64 has its centre 320 away on x and 2 on z, just outside, so the first one
  // set starts at -56; likewise the last starts at 568 and ends at 576.
  EXPECT_LE(occ.min.x, -56);
  EXPECT_GE(occ.max.x, 576);
  EXPECT_EQ(occ.min.y, -8) << "the box grows by one voxel past the ground";
  EXPECT_LE(col.min.x, occ.max.x);
}

TEST(MatterPlotting, NearSurfaceColourAndRadialNormals)
{
  World w(false, false);
  const float sp[4] = {256.0f, 256.0f, 256.0f, 80.0f};
  Box3<int> occ(true), col(true);
  DemoPlotMatter(w.core.get(), nullptr, 0, sp, Keep(), nullptr, &occ, &col);
  // (328, 252, 252): centre 76 from the sphere's centre on x, within 1.5 * 1.74 edges of the surface.
  const TVector3<int> p = V(328, 248, 248);
  ASSERT_TRUE(IsSet(w.T(), p));
  // 0.3 * 255 = 76.5, truncated to 76.
  const uint8_t grey[3] = {76, 76, 76};
  EXPECT_EQ(C32(w.T(), p), _DemoPlot::ExpandBytes(grey));
  const float d[3] = {332 - 256.0f, 252 - 256.0f, 252 - 256.0f};
  const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  EXPECT_EQ(N16(w.T(), p), ke::math::PackDirection15(d[0] / l, d[1] / l, d[2] / l));

  // Existing matter keeps its bits; a tint on a second plot rewrites the shell's colour.
  _DemoMatterParams tint = Keep();
  tint.alpha = 1.0f;
  tint.colour[0] = 1.0f;
  Box3<int> occ2(true), col2(true);
  DemoPlotMatter(w.core.get(), nullptr, 0, sp, tint, nullptr, &occ2, &col2);
  uint8_t want[3];
  const float s[3] = {0.3f, 0.3f, 0.3f};
  _DemoPlot::TintBytes(s, tint, want);
  EXPECT_EQ(want[1], 0);
  EXPECT_EQ(C32(w.T(), p), _DemoPlot::ExpandBytes(want));
  EXPECT_TRUE(IsSet(w.T(), V(256, 256, 256)));
}

TEST(MatterPlotting, ColourBytes)
{
  struct Case
  {
    float s[3];
    float alpha, tint;
    uint8_t want;
  };
  // At alpha 1 the expected byte is s * tint * 1.9 * 255, clamped and truncated: 0.5 * 0.5 * 1.9 *
  // 255 = 121.1 gives 121.
  const Case cases[] = {
    {{1, 1, 1}, 0, 0, 255},     {{0.3f, 0.3f, 0.3f}, 0, 0, 76}, {{1, 1, 1}, 1, 1, 255}, // 1.9 * 255 clamps
    {{0.5f, 0.5f, 0.5f}, 1, 0.5f, 121},                           {{2, -1, 0}, 0, 0, 255}};
  for (const Case& c : cases) {
    _DemoMatterParams p;
    p.alpha = c.alpha;
    p.colour[0] = p.colour[1] = p.colour[2] = c.tint;
    uint8_t b[3];
    _DemoPlot::TintBytes(c.s, p, b);
    EXPECT_EQ(b[0], c.want) << c.s[0] << " alpha " << c.alpha;
  }
  const uint8_t white[3] = {255, 255, 255}, black[3] = {0, 0, 0};
  // The packing is 11, 11 and 10 bits from the low end, so white sets all 32.
  EXPECT_EQ(_DemoPlot::ExpandBytes(white), 2047u | 2047u << 11 | 1023u << 22);
  EXPECT_EQ(_DemoPlot::ExpandBytes(black), 1u);
}

TEST(MatterPlotting, MaterialMarksAndRefusedSpheres)
{
  World w(false, false);
  const LayerLod* sand = w.AddMask("sand mask");
  _DemoMatterParams p = Keep();
  p.material = _DemoInteract::kSand;
  const float sp[4] = {256.0f, 256.0f, 256.0f, 100.0f};
  Box3<int> occ(true), col(true);
  const _DemoEditResult r = DemoPlotMatter(w.core.get(), nullptr, 0, sp, p, nullptr, &occ, &col);
  EXPECT_GE(r.materialLayerId, 0);
  // The centre, a point 52 out and one 92 out of 100: unlike colour, the mask must fill the inside
  // as well as the shell.
  for (const TVector3<int>& v : {V(256, 256, 256), V(200, 256, 256), V(344, 256, 256)}) {
    EXPECT_TRUE(IsSet(w.T(), v));
    EXPECT_TRUE(ke::database::VoxelReader::IsVoxelSet(*sand, v.x, v.y, v.z));
  }
  // A radius of 0 plots nothing but still names the material layer.
  const float none[4] = {1000.0f, 1000.0f, 1000.0f, 0.0f};
  EXPECT_EQ(DemoPlotMatter(w.core.get(), nullptr, 0, none, p, nullptr, &occ, &col).materialLayerId, r.materialLayerId);

  const float nan = std::nanf("");
  // In turn: a NaN centre, a negative radius, a radius and then a centre too large for a 32-bit
  // int.
  const float bad[][4] = {{nan, 0, 0, 10}, {0, 0, 0, -1}, {0, 0, 0, 1e30f}, {3e9f, 0, 0, 10}};
  const uint64_t before = Vol(w.T()).GetBtCount();
  for (const auto& b : bad) {
    Box3<int> o(true), c(true);
    DemoPlotMatter(w.core.get(), nullptr, 0, b, p, nullptr, &o, &c);
    // The box starts inverted, and staying so shows that nothing was reported as touched.
    EXPECT_GT(o.min.x, o.max.x);
  }
  EXPECT_EQ(Vol(w.T()).GetBtCount(), before);
}

} // namespace
