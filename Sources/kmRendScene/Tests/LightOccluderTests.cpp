#include "kmRendScene/kmRendLightOccluders.h"

#include "LegacyGraphics/KmTransform.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace KERendVolume;

TEST(LightOccluders, CapsuleFromBox)
{
  struct Case
  {
    int32_t box[6];
    float start[3], direction[3], length, radius;
  } cases[] = {
    // A cube: no strict winner, so z; segment 0 becomes the minimum 409.
    {{0, 0, 0, 1000, 1000, 1000}, {500, 500, 296}, {0, 0, 1}, 409, 750},
    {{0, 0, 0, 4000, 100, 100}, {50, 50, 50}, {1, 0, 0}, 3900, 75},
    {{-100, 0, 0, 100, 3000, 50}, {0, 25, 25}, {0, 1, 0}, 2950, 37.5f},
  };
  _LightOccluders o;
  for (const Case& c : cases)
  {
    const LightOccluderCapsule cap = o.MakeCapsuleFromAabb(c.box);
    for (int k = 0; k < 3; ++k)
    {
      EXPECT_FLOAT_EQ(cap.start[k], c.start[k]) << c.box[3] << " " << k;
      EXPECT_NEAR(cap.direction[k], c.direction[k], 1e-6) << c.box[3] << " " << k;
    }
    EXPECT_FLOAT_EQ(cap.length, c.length) << c.box[3];
    EXPECT_FLOAT_EQ(cap.radius, c.radius) << c.box[3];
  }
  o.radiusScale = 1;
  o.radiusBias = 10;
  const int32_t box[6] = {0, 0, 0, 4000, 100, 100};
  EXPECT_FLOAT_EQ(o.MakeCapsuleFromAabb(box).radius, 60);
}

TEST(LightOccluders, NodeOcclusionGreysNearTheAxis)
{
  _LightOccluders o;
  // Along x through the node's lower edge row, radius 8192.
  o.capsules.push_back({{-10000, 0, 0}, {1, 0, 0}, 40000, 8192});
  uint32_t out[27] = {};
  const int32_t p[3] = {0, 0, 0};
  ASSERT_EQ(o.ComputeNodeOcclusion(p, 16384, out, nullptr), 1u);
  // On the axis: radius / (0.5 radius + 4096) = 1, capped at 0.8: grey 51.
  EXPECT_EQ(out[0], 0xFF000000u | 51u * 0x010101u);
  EXPECT_EQ(out[2], out[0]);
  // At distance 8192 (j = 1) or beyond: no darkening.
  EXPECT_EQ(out[3], 0xFFFFFFFFu);
  EXPECT_EQ(out[9 * 2 + 3 * 2 + 2], 0xFFFFFFFFu);
  // Half the radius away (size 8192, j = 1 lies at 4096): (8192-4096)/8192
  // = 0.5, grey 128.
  ASSERT_EQ(o.ComputeNodeOcclusion(p, 8192, out, nullptr), 1u);
  EXPECT_EQ(out[3], 0xFF000000u | 128u * 0x010101u);

  // Far away: nothing written.
  uint32_t untouched[27];
  std::fill(std::begin(untouched), std::end(untouched), 7u);
  const int32_t far[3] = {1000000, 1000000, 0};
  EXPECT_EQ(o.ComputeNodeOcclusion(far, 1024, untouched, nullptr), 0u);
  EXPECT_EQ(untouched[13], 7u);

  // The sphere test's centre goes through the transform's inverse.
  _KmTransform t;
  t.SetTranslation(1, TVector3<int>{1000000, 1000000, 0});
  EXPECT_EQ(o.ComputeNodeOcclusion(far, 1024, untouched, &t), 1u);
}

TEST(LightOccluders, SphereNearCapsuleCases)
{
  _LightOccluders o;
  o.capsules.push_back({{0, 0, 0}, {0, 0, 1}, 1000, 100.7f}); // radius truncated to 100
  struct Case
  {
    float m[3], s;
    bool near;
  } cases[] = {
    {{150, 0, 500}, 50, true},    // exactly R from the axis
    {{151, 0, 500}, 50, false},   // just past it
    {{0, 0, -140}, 50, true},     // below the start, within reach
    {{0, 0, -160}, 50, false},    // past the start by more than R
    {{100, 100, 1100}, 50, false} // beyond the end cap diagonally
  };
  for (const Case& c : cases) EXPECT_EQ(o.AnyCapsuleNearSphere(c.m, c.s), c.near) << c.m[0] << " " << c.m[2];
  o.capsules.clear();
  const float m[3] = {0, 0, 0};
  EXPECT_FALSE(o.AnyCapsuleNearSphere(m, 1e9f));
}

TEST(NearestNodeProbe, KeepsTheStrictlyNearestNodeInsideTheSphere)
{
  _NearestNodeProbe probe;
  probe.point[0] = 0, probe.point[1] = 0, probe.point[2] = 0;
  probe.sphere[3] = 5000;
  _KmTransform t;
  t.SetTranslation(3, TVector3<int>{0, 0, 0});
  TMatrix4<float> m;
  m(3, 0) = 100; // world = entity + (100, 0, 0)
  t.SetMatrix(3, m);
  int dummy[3];
  auto* n = reinterpret_cast<_RendKEVVGraphNode*>(dummy);

  const int32_t outside[6] = {6000, 0, 0, 7000, 10, 10};
  probe.Consider(1, false, t, n, 5, outside);
  EXPECT_EQ(probe.bestEntity, 0xFFFFFFFFu);

  const int32_t a[6] = {300, -10, -10, 400, 10, 10};
  probe.Consider(2, true, t, n, 6, a);
  EXPECT_EQ(probe.bestEntity, 2u);
  EXPECT_FLOAT_EQ(probe.bestDistance, 300);
  EXPECT_FLOAT_EQ(probe.bestPoint[0], 400);
  EXPECT_FLOAT_EQ(probe.bestWorldBox[0][0], 400);
  EXPECT_FLOAT_EQ(probe.bestWorldBox[1][0], 100);
  EXPECT_TRUE(probe.bestFlag);
  EXPECT_EQ(probe.bestLevel, 6u);

  const int32_t tie[6] = {-10, 300, -10, 10, 400, 10};
  probe.Consider(3, false, t, n, 7, tie);
  EXPECT_EQ(probe.bestEntity, 2u); // the first at equal distance stays

  const int32_t nearer[6] = {-10, -10, 100, 10, 10, 200};
  probe.Consider(4, false, t, n, 8, nearer);
  EXPECT_EQ(probe.bestEntity, 4u);
  EXPECT_FLOAT_EQ(probe.bestDistance, 100);
  EXPECT_EQ(probe.bestBox[2], 100);
}
