#include "kmRendScene/Shared/KmObb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// A box of sizes s rotated by angle a about a tilted axis, at origin o.
KmObb RotatedBox(float a, const float s[3], const float o[3])
{
  TMatrix4<float> m;
  const float c = std::cos(a), n = std::sin(a);
  // Rotation about z then about x by the same angle: rows of R = Rx Rz.
  const float rz[3][3] = {{c, n, 0}, {-n, c, 0}, {0, 0, 1}};
  const float rx[3][3] = {{1, 0, 0}, {0, c, n}, {0, -n, c}};
  float axes[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float v = 0;
      for (int k = 0; k < 3; ++k) v += rz[i][k] * rx[k][j];
      axes[3 * i + j] = v;
    }
  return KmObb::Make(o, axes, s);
}

// Box-frame coordinates of p relative to the centre.
void Local(const KmObb& b, const float p[3], float out[3])
{
  float c[3];
  b.Centre(c);
  for (int a = 0; a < 3; ++a) {
    out[a] = 0;
    for (int i = 0; i < 3; ++i) out[a] += (p[i] - c[i]) * b.axis[a][i];
  }
}

// Brute force: the Euclidean distance from p to the solid box.
float SampledOutsideDistance(const KmObb& b, const float p[3])
{
  float l[3], s = 0;
  Local(b, p, l);
  for (int a = 0; a < 3; ++a) {
    const float d = std::max(0.0f, std::fabs(l[a]) - b.size[a] / 2);
    s += d * d;
  }
  return std::sqrt(s);
}

// Brute force: the largest face excess of p (<= 0 inside), the grown-box test.
float Excess(const KmObb& b, const float p[3])
{
  float l[3], e = -1e30f;
  Local(b, p, l);
  for (int a = 0; a < 3; ++a) e = std::max(e, std::fabs(l[a]) - b.size[a] / 2);
  return e;
}

KmCapsule Capsule(const float p[3], const float q[3], float r)
{
  KmCapsule c;
  c.origin = {p[0], p[1], p[2]};
  const float d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
  c.length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  c.dir = {d[0] / c.length, d[1] / c.length, d[2] / c.length};
  c.radius = r;
  return c;
}

} // namespace

TEST(KmObbGeometry, PointDistancesMatchTheSolidBox)
{
  const float s[3] = {40, 10, 24}, o[3] = {5, -7, 3};
  const KmObb b = RotatedBox(0.6f, s, o);
  float c[3];
  b.Centre(c);
  EXPECT_FLOAT_EQ(KmObb::DistanceToPoint(b, c), -5.0f); // centre: minus the smallest half size

  // A point on the surface: the middle of the face along +axis 1.
  float u[3] = {0.5f, 1.0f, 0.5f}, face[3];
  KmMat34::TransformPoint(b, u, face);
  EXPECT_NEAR(KmObb::DistanceToPoint(b, face), 0.0f, 1e-4f);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-80, 80);
  for (int k = 0; k < 500; ++k) {
    const float p[3] = {c[0] + coord(rng), c[1] + coord(rng), c[2] + coord(rng)};
    SCOPED_TRACE(k);
    const float want = Excess(b, p) > 0 ? SampledOutsideDistance(b, p) : Excess(b, p);
    EXPECT_NEAR(KmObb::DistanceToPoint(b, p), want, 1e-3f);
    float far = 0;
    for (int bits = 0; bits < 8; ++bits) {
      float q[3];
      KmObb::Corner(b, bits, q);
      far = std::max(far, std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]));
    }
    EXPECT_NEAR(KmObb::FarCornerDistance(b, p), far, 1e-3f);
  }
}

TEST(KmObbGeometry, SegmentAndCapsuleOverlapsMatchSampling)
{
  const float s[3] = {30, 12, 20}, o[3] = {0, 0, 0};
  const KmObb b = RotatedBox(0.9f, s, o);
  float c[3];
  b.Centre(c);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coord(-60, 60), radius(0, 8), margin(0, 4);
  int hits = 0, misses = 0;
  for (int k = 0; k < 600; ++k) {
    const float p[3] = {c[0] + coord(rng), c[1] + coord(rng), c[2] + coord(rng)};
    const float q[3] = {c[0] + coord(rng), c[1] + coord(rng), c[2] + coord(rng)};
    const KmCapsule cap = Capsule(p, q, radius(rng));
    const float m = margin(rng);
    // The closest sampled approach in the face-excess sense, which is what
    // growing the half sizes (and the square-edged capsule box) measures.
    float best = 1e30f;
    for (int t = 0; t <= 1000; ++t) {
      const float f = float(t) / 1000.0f;
      const float x[3] = {p[0] + f * (q[0] - p[0]), p[1] + f * (q[1] - p[1]), p[2] + f * (q[2] - p[2])};
      best = std::min(best, Excess(b, x));
    }
    SCOPED_TRACE(k);
    if (best < m - 0.05f) {
      EXPECT_TRUE(KmObb::OverlapsSegment(cap, b, m));
    }
    if (best > m + 0.05f) {
      EXPECT_FALSE(KmObb::OverlapsSegment(cap, b, m));
    }
    if (best < cap.radius - 0.05f) {
      EXPECT_TRUE(KmObb::OverlapsCapsule(cap, b));
      ++hits;
    }
    if (best > cap.radius + 0.05f) {
      EXPECT_FALSE(KmObb::OverlapsCapsule(cap, b));
      ++misses;
    }
  }
  EXPECT_GT(hits, 100);
  EXPECT_GT(misses, 100);
}

TEST(KmObbGeometry, ChildrenTileANonCubicParentAndScaleKeepsTheCentre)
{
  const float s[3] = {32, 8, 16}, o[3] = {100, 50, -20};
  const KmObb b = RotatedBox(0.3f, s, o);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> unit(0.001f, 0.999f);
  for (int k = 0; k < 300; ++k) {
    const float u[3] = {unit(rng), unit(rng), unit(rng)};
    float p[3];
    KmMat34::TransformPoint(b, u, p);
    int inside = 0;
    for (int i = 0; i < 8; ++i) inside += Excess(KmObb::Child(b, i), p) < 0 ? 1 : 0;
    EXPECT_EQ(inside, 1) << k;
  }
  const KmObb c5 = KmObb::Child(b, 5);
  EXPECT_FLOAT_EQ(c5.size[0], 16);
  EXPECT_FLOAT_EQ(c5.size[1], 4);
  float want[3];
  const float u5[3] = {0.5f, 0, 0.5f};
  KmMat34::TransformPoint(b, u5, want);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c5.origin[i], want[i], 1e-4f);

  const float f[3] = {2, 0.5f, 3};
  const KmObb g = KmObb::Scale(b, f);
  float c0[3], c1[3];
  b.Centre(c0);
  g.Centre(c1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(c0[i], c1[i], 1e-3f);
  EXPECT_FLOAT_EQ(g.size[2], 48);
}

TEST(KmObbGeometry, TransformedBoxesAndCapsuleDistances)
{
  // Scale 2 along x, rotate 90 degrees about z, translate.
  TMatrix4<float> m;
  m.row[0] = {0, 2, 0, 0};
  m.row[1] = {-1, 0, 0, 0};
  m.row[2] = {0, 0, 1, 0};
  m.row[3] = {10, 20, 30, 1};
  const KmAabbI box{{0, 0, 0}, {4, 6, 8}};
  const KmObb b = KmObb::FromTransformedAabb(box, m);
  EXPECT_FLOAT_EQ(b.origin[0], 10);
  EXPECT_FLOAT_EQ(b.size[0], 8);
  EXPECT_FLOAT_EQ(b.size[1], 6);
  EXPECT_FLOAT_EQ(b.axis[0][1], 1); // rows, made unit
  EXPECT_FLOAT_EQ(b.axis[1][0], -1);
  const KmObb d = CDBoxFromMatrix(box, m);
  for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(d.size[a], b.size[a]);

  // Negative scale: the transformed box is still ordered and holds every corner.
  TMatrix4<float> n;
  n.row[0] = {-3, 0, 0, 0};
  n.row[1] = {0, -1, 0, 0};
  const KmAabbI t = KmAabbI::TransformBox(box, n);
  EXPECT_EQ(t, (KmAabbI{{-12, -6, 0}, {0, 0, 8}}));

  // A capsule passing the box at distance 5 from its +x face; the far corner
  // is measured from the same axis point.
  const KmObb unitBox = KmObb::FromTransformedAabb(KmAabbI{{0, 0, 0}, {10, 10, 10}}, TMatrix4<float>());
  const float p[3] = {15, -50, 5}, q[3] = {15, 50, 5};
  const KmCapsule cap = Capsule(p, q, 2);
  EXPECT_NEAR(KmObb::CapsuleDistance(unitBox, cap), 5.0f, 1e-4f);
  EXPECT_NEAR(KmObb::CapsuleFarCornerDistance(unitBox, cap), std::sqrt(225.0f + 25 + 25), 1e-3f);
  EXPECT_EQ(KmAabbI::FromCapsule(cap), (KmAabbI{{13, -52, 3}, {17, 52, 7}}));
}

TEST(KmObbGeometry, CapsuleToLocalAndTransformPair)
{
  TMatrix4<float> m;
  m.row[0] = {2, 0, 0, 0};
  m.row[1] = {0, 2, 0, 0};
  m.row[2] = {0, 0, 2, 0};
  m.row[3] = {100, 0, 0, 1};
  const float p[3] = {102, 0, 0}, q[3] = {102, 8, 0};
  const KmCapsule local = KmCapsule::ToLocal(Capsule(p, q, 4), m);
  EXPECT_FLOAT_EQ(local.origin.x, 1);
  EXPECT_FLOAT_EQ(local.length, 4);
  EXPECT_FLOAT_EQ(local.dir.y, 1);
  EXPECT_FLOAT_EQ(local.radius, 2);

  KmCapsule point;
  point.origin = {102, 0, 0};
  point.dir = {1, 0, 0};
  point.length = 0;
  point.radius = 3;
  const KmCapsule l0 = KmCapsule::ToLocal(point, m);
  EXPECT_TRUE(std::isfinite(l0.radius));
  EXPECT_TRUE(std::isfinite(l0.dir.x));
  EXPECT_FLOAT_EQ(l0.radius, 0);

  KmTransformPair pair;
  const double pos[3] = {1, 2, 3};
  pair.Set(pos, m);
  EXPECT_FLOAT_EQ(pair.inverse(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(pair.inverse(3, 0), -50);
}

TEST(KmObbGeometry, SphereTestsOfIntegerBoxes)
{
  // Box centred at (0, 0, 0) with radius 5 (3-4-0 half extents doubled).
  const KmAabbI box{{-3, -4, 0}, {3, 4, 0}};
  struct Case
  {
    float p[3], q[3], r;
    bool capsule, ray;
  };
  const Case cases[] = {
      {{-20, 6, 0}, {20, 6, 0}, 1.5f, true, false},   // passes 6 from the centre: capsule radius reaches
      {{-20, 6, 0}, {20, 6, 0}, 0.5f, false, false},  // too thin
      {{-20, 4, 0}, {20, 4, 0}, 0, true, true},       // crosses the sphere
      {{10, 0, 0}, {20, 0, 0}, 0, false, false},      // points away, centre 10 behind the start
      {{-20, 0, 0}, {-12, 0, 0}, 0, false, false},    // stops short
      {{-20, 0, 0}, {-5, 0, 0}, 0, false, true},      // ends on the sphere: the ray touches, capsule is strict
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p[0] + c.p[1] * 100 + c.q[0] * 1000 + c.r);
    const KmCapsule cap = Capsule(c.p, c.q, c.r);
    EXPECT_EQ(KmCapsule::OverlapsAabbSphere(cap, box), c.capsule);
    EXPECT_EQ(KmCapsule::RayOverlapsAabbSphere(cap, box), c.ray);
  }
  const uint64_t before = KmCapsule::sTestCount;
  KmCapsule::OverlapsAabbSphere(Capsule(cases[0].p, cases[0].q, 1), box);
  EXPECT_EQ(KmCapsule::sTestCount, before + 1);
  EXPECT_FLOAT_EQ(KmCapsule::sLastPoint[1], 6);

  // Sphere of radius 5 at x = 15 (identity map) against [20, 30] and [0, 10]
  // on x: touching the lower face counts, touching the upper face does not.
  KmAabbIXf a{{{20, -100, -100}, {30, 100, 100}}, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
  const KmAabbI sphere{{12, -4, 0}, {18, 4, 0}};
  EXPECT_TRUE(KmAabbI::OverlapsTransformedSphere(a, sphere));
  a.box.min[0] = 0, a.box.max[0] = 10;
  EXPECT_FALSE(KmAabbI::OverlapsTransformedSphere(a, sphere));
  a.box.max[0] = 11;
  EXPECT_TRUE(KmAabbI::OverlapsTransformedSphere(a, sphere));

  const KmAabbI cell{{0, 0, 0}, {16, 16, 16}};
  EXPECT_EQ(KmAabbI::Octant(cell, 0), (KmAabbI{{0, 0, 0}, {8, 8, 8}}));
  EXPECT_EQ(KmAabbI::Octant(cell, 6), (KmAabbI{{0, 8, 8}, {8, 16, 16}}));
}
