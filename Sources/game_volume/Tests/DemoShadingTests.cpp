#include "KmDemoShading.h"
#include "TestSupport.h"

#include "km_t/KmRandTable.h"

namespace {

const float* T = _KmRandTable::sFloats;

TVector3<float> Shade(const _KmVPlotterHead::LodRecord& r, const _DemoLightSet& set, KmDemoJitter& j, bool normal,
                      bool shadows, TVector3<float> albedo = {0.5f, 0.5f, 0.5f})
{
  TVector3<float> out{};
  KmDemoShadeVoxel(r, out, set, albedo, {0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 0}, j, normal, shadows, 0.0f);
  return out;
}

} // namespace

TEST(DemoShading, JitterDraws)
{
  struct Case
  {
    uint16_t c, p;
    float value;
    uint16_t c2, p2;
  } cases[] = {{0, 0, T[0], 1, 4007}, {1, 4007, T[1], 2, 4007}, {4006, 4007, T[4006], 4007, 4007},
               {4007, 4007, T[0], 1, 4007}, {5, 0, T[0], 1, 4007}};
  for (const Case& c : cases) {
    KmDemoJitter j{c.c, c.p};
    EXPECT_EQ(j.Draw(), c.value) << c.c;
    EXPECT_EQ(j.counter, c.c2) << c.c;
    EXPECT_EQ(j.period, c.p2) << c.c;
  }
}

TEST(DemoShading, VariantsLightsAndShadows)
{
  _KmVPlotterHead::LodRecord r;
  _DemoLightSet::Entry e[3];
  e[0].flags = 1;
  e[0].direction[0] = 0, e[0].direction[1] = -1, e[0].direction[2] = 0; // from above: lights the up normal
  e[0].ambient[0] = e[0].ambient[1] = e[0].ambient[2] = 0.2f;
  e[1].flags = 1 | 4;
  e[1].direction[1] = 1; // from below: faces away
  e[1].altColour[0] = e[1].altColour[1] = e[1].altColour[2] = 3.0f;
  _DemoLightSet set;
  set.count = 3; // entry 2 is not in use and ends the list
  set.entries = e;
  KmDemoJitter j;
  // Lambert: only the first light; the one facing away still takes two draws.
  TVector3<float> out = Shade(r, set, j, true, false);
  EXPECT_FLOAT_EQ(out.x, 0.2f * 0.5f + 0.5f);
  EXPECT_EQ(j.counter, 4);
  // Without the normal every light counts fully; the result is clamped to 1.
  out = Shade(r, set, j, false, false, {1, 1, 1});
  EXPECT_EQ(out.x, 1.0f);
  // The alternative set: lights without bit 2 are skipped entirely, no draws.
  r.altLight = 1;
  j = {};
  out = Shade(r, set, j, false, false, {0.1f, 0.1f, 0.1f});
  EXPECT_FLOAT_EQ(out.x, 0.2f * 0.1f + 0.1f * 3.0f) << "only the second light, in its alternative colour";
  EXPECT_EQ(j.counter, 2);
  r.altLight = 0;

  // Shadows: a point outside every map is lit; inside, behind the stored depth, it is dark.
  uint16_t depths[4] = {0, 0, 0, 0};
  _DemoShadowMap maps[2];
  maps[0].width = maps[0].height = 2; // no data: passed over
  maps[1].width = maps[1].height = 2;
  maps[1].depths = depths;
  maps[1].matrix[3] = 64, maps[1].matrix[7] = 64, maps[1].matrix[11] = 10; // depth 10 > 0: shadowed
  e[0].shadowMapCount = 2;
  e[0].shadowMaps = maps;
  set.count = 1;
  j = {};
  out = Shade(r, set, j, true, true);
  EXPECT_FLOAT_EQ(out.x, 0.2f * 0.5f);
  maps[1].matrix[3] = 4096; // far outside the map
  out = Shade(r, set, j, true, true);
  EXPECT_FLOAT_EQ(out.x, 0.6f);
}

TEST(DemoShading, FalloffAndCoverage)
{
  _DemoColorFalloff f;
  f.centre[0] = 10;
  f.inverseRadius[0] = f.inverseRadius[1] = f.inverseRadius[2] = 0.1f;
  f.strength = 1;
  TVector3<float> out;
  const TVector3<float> a{1, 0, 0}, b{0, 0, 1};
  EXPECT_EQ(_DemoColorFalloff::Blend(f, out, {10, 0, 0}, a, b).x, 1.0f) << "centre gives a";
  EXPECT_EQ(_DemoColorFalloff::Blend(f, out, {25, 0, 0}, a, b).z, 1.0f) << "outside gives b";
  EXPECT_FLOAT_EQ(_DemoColorFalloff::Blend(f, out, {15, 0, 0}, a, b).z, 0.25f) << "exponent 2: f = u";
  f.exponent = 0;
  f.strength = 0.5f;
  EXPECT_FLOAT_EQ(_DemoColorFalloff::Blend(f, out, {10, 0, 0}, a, b).z, 0.5f) << "exponent 0: f = strength";

  const int16_t h[9] = {5, 5, 5, 5, 5, 5, 5, 5, 5};
  _DemoHeightMap m;
  m.width = m.depth = m.rowStride = 3;
  m.heights = h;
  // Map x = voxel x, map y = voxel z, map z = voxel y.
  float t[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  std::copy(t, t + 16, m.transform);
  EXPECT_EQ(_DemoHeightMap::Coverage(m, {1, 5, 1}, 0, 0), 1.0f) << "at the height counts as below";
  EXPECT_EQ(_DemoHeightMap::Coverage(m, {1, 6, 1}, 0, 0), 0.0f);
  EXPECT_EQ(_DemoHeightMap::Coverage(m, {2, 5, 1}, 0, 0), -1.0f) << "map x of width - 1";
  EXPECT_EQ(_DemoHeightMap::Coverage(m, {-1, 5, 1}, 0, 0), -1.0f);
  EXPECT_FLOAT_EQ(_DemoHeightMap::Coverage(m, {1, 6, 1}, 0, 0.5f), 0.25f) << "soft edge: (1 - 0.5)^2";
}
