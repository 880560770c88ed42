#include "LegacyGraphics/KmGeometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <random>

namespace {

using V3 = TVector3<float>;
using V3d = TVector3<double>;

V3d D(const V3& v) { return {v.x, v.y, v.z}; }
V3d Lerp(const V3d& a, const V3d& b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t}; }
double Dist(const V3d& a, const V3d& b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)); }

// Minimum of a convex function on the unit cube of n parameters by sampling a
// grid and shrinking it around the best sample.
double BruteMinimum(int n, const std::function<double(const double*)>& f, double* best = nullptr)
{
  double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1}, at[3] = {0, 0, 0}, x[3] = {0, 0, 0};
  const int steps = n == 1 ? 64 : (n == 2 ? 16 : 8);
  double bestValue = 1e300;
  for (int round = 0; round < 24; ++round) {
    const int total = n == 1 ? steps + 1 : (n == 2 ? (steps + 1) * (steps + 1) : (steps + 1) * (steps + 1) * (steps + 1));
    for (int i = 0; i < total; ++i) {
      int rest = i;
      for (int k = 0; k < n; ++k) {
        x[k] = lo[k] + (hi[k] - lo[k]) * (rest % (steps + 1)) / steps;
        rest /= steps + 1;
      }
      const double v = f(x);
      if (v < bestValue) {
        bestValue = v;
        for (int k = 0; k < n; ++k) at[k] = x[k];
      }
    }
    for (int k = 0; k < n; ++k) {
      const double span = (hi[k] - lo[k]) / steps * 2;
      lo[k] = std::max(0.0, at[k] - span);
      hi[k] = std::min(1.0, at[k] + span);
    }
  }
  if (best)
    for (int k = 0; k < n; ++k) best[k] = at[k];
  return bestValue;
}

V3 RandomVec(std::mt19937& rng, float range)
{
  std::uniform_real_distribution<float> u(-range, range);
  return {u(rng), u(rng), u(rng)};
}

V3 Unit(V3 v)
{
  KmVec3Normalize(v);
  return v;
}

TEST(KmGeometry, FrustumFromCameraDefaults)
{
  _KmFrustum f;
  V3 fov;
  f.SetFromCamera(fov, {1, 2, 3}, TMatrix3<float>(), 0.5f, 100.0f, 0, 0, 0);
  EXPECT_FLOAT_EQ(fov.y, 0.5235988f);
  EXPECT_FLOAT_EQ(fov.z, 1.7777778f);
  EXPECT_FLOAT_EQ(fov.x, 2.0f * std::atan(std::tan(0.5235988f / 2.0f) * 1.7777778f));

  KmFrustumCounts counts;
  V3 corners[8];
  uint64_t edges[12], mask = 0;
  f.ComputeEdges(counts, corners, edges, &mask);
  EXPECT_EQ(counts.corners, 8);
  EXPECT_EQ(counts.edges, 12);
  for (int e = 0; e < counts.edges; ++e) {
    const uint32_t a = uint32_t(edges[e]), b = uint32_t(edges[e] >> 32);
    EXPECT_LT(a, b);
    EXPECT_EQ(std::popcount((mask >> (8 * a)) & (mask >> (8 * b)) & 0xFF), 2);
  }
  EXPECT_FALSE(f.HasParallelSides(1e-4f));

  // Every corner agrees with GetCorner and lies on the inner side of all planes.
  V3 nearTopRight;
  ASSERT_EQ(f.GetCorner(true, true, true, nearTopRight), 0);
  EXPECT_NEAR(nearTopRight.z, 3 - 0.5f, 1e-4f);
  EXPECT_GT(nearTopRight.x, 1);
  EXPECT_GT(nearTopRight.y, 2);
  bool found = false;
  for (const V3& c : corners) {
    for (const KmPlane& p : f.planes) EXPECT_GE(p.n.Dot(c) + p.d, -1e-3f);
    found = found || (c - nearTopRight).Length() < 1e-3f;
  }
  EXPECT_TRUE(found);

  // The view ray at the image centre looks down -Z, at (0, 1) toward the far top-left corner.
  V3 dir, farTopLeft;
  f.GetRayDirection(dir, 0.5f, 0.5f, false);
  EXPECT_NEAR(dir.z, -1.0f, 1e-5f);
  ASSERT_EQ(f.GetCorner(false, true, false, farTopLeft), 0);
  const V3 expected = Unit(farTopLeft - V3(1, 2, 3));
  f.GetRayDirection(dir, 0, 1, false);
  EXPECT_NEAR((dir - expected).Length(), 0, 1e-4f);
  f.GetRayDirection(dir, 0, 0, true);
  EXPECT_NEAR((dir - expected).Length(), 0, 1e-4f);

  // A box-shaped frustum has parallel sides.
  _KmFrustum box;
  const V3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int i = 0; i < 6; ++i) box.planes[i] = {normals[i], 1};
  EXPECT_TRUE(box.HasParallelSides(1e-6f));
  EXPECT_EQ(box.ComputeCorners(corners, nullptr), 8);

  // Scaling about a point multiplies its signed distances.
  _KmFrustum scaled;
  const V3 p = {4, -1, -20};
  f.ScaleAboutPoint(scaled, p, 3.0f);
  for (int i = 0; i < 6; ++i)
    EXPECT_NEAR(scaled.planes[i].n.Dot(p) + scaled.planes[i].d, 3 * (f.planes[i].n.Dot(p) + f.planes[i].d), 1e-3f);
}

TEST(KmGeometry, PlanesAndLines)
{
  KmLine line;
  line.flag = 5;
  EXPECT_EQ(KmPlanesIntersect({{0, 0, 1}, 1}, {{0, 0, -1}, 4}, line), -1);
  EXPECT_EQ(line.point, V3(0, 0, 0));
  EXPECT_EQ(line.dir, V3(0, 1, 0));
  EXPECT_EQ(line.flag, -1);
  ASSERT_EQ(KmPlanesIntersect({{1, 0, 0}, -2}, {{0, 1, 0}, -3}, line), 0);
  EXPECT_NEAR(line.point.x, 2, 1e-6f);
  EXPECT_NEAR(line.point.y, 3, 1e-6f);
  EXPECT_NEAR(std::abs(line.dir.z), 1, 1e-6f);
  EXPECT_EQ(line.flag, 0);

  V3 point(9, 9, 9);
  float t = 9;
  EXPECT_EQ(KmLinePlaneIntersect({0, 0, 1}, -1, {0, 0, 5}, {0, 0, -1}, &point, &t), 1);
  EXPECT_EQ(point, V3(0, 0, 1));
  EXPECT_EQ(t, 4);
  EXPECT_EQ(KmLinePlaneIntersect({0, 0, 1}, -1, {3, 4, 1}, {1, 0, 0}, &point, &t), 2);
  EXPECT_EQ(point, V3(3, 4, 1));
  EXPECT_EQ(t, 0);
  point = {9, 9, 9};
  EXPECT_EQ(KmLinePlaneIntersect({0, 0, 1}, -1, {3, 4, 2}, {1, 0, 0}, &point, &t), 0);
  EXPECT_EQ(point, V3(9, 9, 9));

  double td, dist;
  V3d pd;
  EXPECT_EQ(KmLinePlaneIntersectD({0, 0, 1}, {0, 0, 1}, {0, 0, 3}, {0, 0, 2}, &td, &pd, 1e-9, &dist), 1);
  EXPECT_EQ(td, -1);
  EXPECT_EQ(dist, 0);
  EXPECT_EQ(KmLinePlaneIntersectD({0, 0, 1}, {0, 0, 1}, {0, 0, 3}, {1, 0, 0}, &td, &pd, 1e-9, &dist), 0);
  EXPECT_EQ(dist, 2);
  EXPECT_EQ(KmLinePlaneIntersectD({0, 0, 1}, {0, 0, 1}, {5, 0, 1}, {1, 0, 0}, nullptr, nullptr, 1e-9, &dist), 2);

  KmPlane plane;
  KmPlaneFromPoints(plane, {0, 0, 2}, {1, 0, 2}, {0, 1, 2});
  EXPECT_EQ(plane.n, V3(0, 0, 1));
  EXPECT_EQ(plane.d, -2);
  KmPlaneFromNormalPoint(plane, {0, 3, 0}, {7, 2, 7});
  EXPECT_EQ(plane.n, V3(0, 1, 0));
  EXPECT_EQ(plane.d, -2);
}

TEST(KmGeometry, OrthonormalizeAndBits)
{
  const TMatrix3<float> rotation(TMatrix4<float>::RotationXYZ(0.4f, 1.2f, -0.3f));
  for (int k : {0, 1, 2, 7}) {
    TMatrix3<float> m = rotation;
    KmMat3Orthonormalize(m, k);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(m(r, c), rotation(r, c), 1e-6f) << k;
  }
  // A rotation that has drifted by about 1e-3 comes back to orthonormal rows
  // up to second order, and the third row is the cross product of the others.
  TMatrix3<float> drifted = rotation;
  drifted(0, 1) += 1e-3f;
  drifted(1, 2) -= 2e-3f;
  drifted(2, 0) += 1e-3f;
  for (int k : {0, 1, 2}) {
    TMatrix3<float> m = drifted;
    KmMat3Orthonormalize(m, k);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(m.row[r].Dot(m.row[c]), r == c ? 1.0f : 0.0f, 2e-5f) << k;
    const int a = k, b = (k + 1) % 3, third = (k + 2) % 3;
    EXPECT_LT((m.row[third] - m.row[a].Cross(m.row[b])).Length(), 1e-6f) << k;
  }

  const struct { uint32_t low, high; int32_t bit; } bits[] = {
      {1, 0, 0}, {0, 1u << 8, 40}, {0, 0, 64}, {0xFFFFFFFFu, 0, 31}, {0, 0x80000000u, 63}, {5, 1, 32}};
  for (const auto& b : bits) EXPECT_EQ(KmHighestBit64(b.low, b.high), b.bit) << b.low << " " << b.high;

  EXPECT_STREQ(KmCapsuleToString({{1, 2, 3}, {0, 0, 1}, 2, 0.5f}, 2.0f),
               "o(2.00,4.00,6.00),d(0.00,0.00,1.00),L4.000000,r1.000000");
}

TEST(KmGeometry, ClosestPointsAgainstSampling)
{
  V3 out;
  const V3 a(0, 0, 0), b(2, 0, 0);
  KmClosestPointOnSegment(out, a, b, {5, 1, 0});
  EXPECT_EQ(out, b);
  KmClosestPointOnSegment(out, a, b, {-5, 1, 0});
  EXPECT_EQ(out, a);
  KmClosestPointOnSegment(out, a, a, {3, 3, 3});
  EXPECT_EQ(out, a);
  KmClosestPointOnSegment(out, a, b, {0.5f, 1, 0});
  EXPECT_EQ(out, V3(0.5f, 0, 0));

  std::mt19937 rng(24);
  std::uniform_real_distribution<float> length(0.01f, 6.0f);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const V3 p0 = RandomVec(rng, 5), p1 = RandomVec(rng, 5), q = RandomVec(rng, 8);
    KmClosestPointOnSegment(out, p0, p1, q);
    const double sampled =
        BruteMinimum(1, [&](const double* s) { return Dist(Lerp(D(p0), D(p1), s[0]), D(q)); });
    EXPECT_NEAR(Dist(D(out), D(q)), sampled, 1e-4);

    // Segment pairs, as origin + unit direction + length and by their ends.
    const V3 u = Unit(RandomVec(rng, 1)), w = Unit(RandomVec(rng, 1));
    const float lu = length(rng), lw = length(rng);
    const V3 a0 = RandomVec(rng, 4), b0 = RandomVec(rng, 4);
    const V3d a1 = D(a0 + u * lu), b1 = D(b0 + w * lw);
    const double best = BruteMinimum(2, [&](const double* s) {
      return Dist(Lerp(D(a0), a1, s[0]), Lerp(D(b0), b1, s[1]));
    });
    V3 onA, onB;
    const float squared = KmSegmentClosestPoints(a0, u, lu, b0, w, lw, onA, onB);
    EXPECT_NEAR(std::sqrt(squared), best, 1e-3);
    EXPECT_NEAR(squared, (onA - onB).SqrLength(), 1e-4f);
    V3d dA, dB;
    KmSegmentClosestPointsD(dA, D(a0), a1, D(b0), b1, &dB);
    EXPECT_NEAR(Dist(dA, dB), best, 1e-6);
  }
  // Parallel segments: s = 0 is taken first; the second point's parameter is clamped.
  V3d dA, dB;
  KmSegmentClosestPointsD(dA, {0, 0, 0}, {4, 0, 0}, {1, 1, 0}, {3, 1, 0}, &dB);
  EXPECT_EQ(dB.x, 1); // t clamped to the start of the second segment
  EXPECT_EQ(dA.x, 1); // and s found again from it
  KmSegmentClosestPointsD(dA, {0, 0, 0}, {0, 0, 0}, {-1, 2, 0}, {1, 2, 0}, nullptr);
  EXPECT_EQ(dA.x, 0);
}

TEST(KmGeometry, SphereBoxAndPointInQuad)
{
  EXPECT_TRUE(KmSphereAabbOverlap({0, 0, 0}, {1, 1, 1}, {3, 0.5f, 0.5f}, 2)); // touching a face
  EXPECT_FALSE(KmSphereAabbOverlap({0, 0, 0}, {1, 1, 1}, {3, 0.5f, 0.5f}, 1.999f));
  EXPECT_TRUE(KmSphereAabbOverlap({0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, 0));
  EXPECT_FALSE(KmSphereAabbOverlap({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, 1.7f)); // the corner is sqrt(3) away

  const V3d p0(0, 0, 0), p1(1, 0, 0), p2(0, 1, 0), p3(1, 1, 0);
  EXPECT_TRUE(KmPointInQuad(p0, p1, p2, p3, {0.5, 0.5, 0}));
  EXPECT_TRUE(KmPointInQuad(p0, p1, p2, p3, {1, 0.5, 3})); // boundary counts; height is not looked at
  EXPECT_FALSE(KmPointInQuad(p0, p1, p2, p3, {1.01, 0.5, 0}));
  EXPECT_FALSE(KmPointInQuad(p0, p1, p2, p3, {0.5, -0.01, 0}));
}

KmQuad SquareAtZ0(double half)
{
  return {{{-half, -half, 0}, {half, -half, 0}, {-half, half, 0}, {half, half, 0}}};
}

TEST(KmGeometry, CapsuleQuadNamedCases)
{
  const KmQuad quad = SquareAtZ0(2);
  KmCapsuleContact contact;

  // The axis pierces the centre, far from every edge: depth R from the face,
  // the contact built from the touching rule (pushed out along the axis).
  const Capsulef piercing = {{0, 0, -1}, {0, 0, 1}, 3, 0.5f};
  ASSERT_EQ(KmCapsuleQuadContact(piercing, quad, 0, false, contact), 1);
  EXPECT_EQ(contact.point, V3(0, 0, 0));
  EXPECT_NEAR(contact.depth, 1.5f, 1e-6f); // e = 1 back to the origin, + R
  EXPECT_NEAR(contact.normal.z, -1.0f, 1e-6f);
  EXPECT_EQ(KmCapsuleQuadOverlap(piercing, quad, 0, false), 1);

  // Hovering over the face: the contact point is the foot on the face.
  const Capsulef hovering = {{-0.5f, 0.25f, 0.3f}, {1, 0, 0}, 1, 0.5f};
  ASSERT_EQ(KmCapsuleQuadContact(hovering, quad, 0, false, contact), 1);
  EXPECT_NEAR(contact.depth, 0.2f, 1e-6f);
  EXPECT_NEAR(contact.point.z, 0.0f, 1e-6f);
  EXPECT_NEAR(contact.normal.z, -1.0f, 1e-6f);
  // swell grows the radius.
  const Capsulef high = {{-0.5f, 0.25f, 1.3f}, {1, 0, 0}, 1, 0.5f};
  EXPECT_EQ(KmCapsuleQuadOverlap(high, quad, 0, false), 0);
  EXPECT_EQ(KmCapsuleQuadOverlap(high, quad, 1, false), 1);
  ASSERT_EQ(KmCapsuleQuadContact(high, quad, 1, false, contact), 1);
  EXPECT_NEAR(contact.depth, 0.2f, 1e-5f);

  // Beside an edge.
  const Capsulef beside = {{2.3f, -1, 0}, {0, 1, 0}, 2, 0.5f};
  ASSERT_EQ(KmCapsuleQuadContact(beside, quad, 0, false, contact), 1);
  EXPECT_NEAR(contact.depth, 0.2f, 1e-6f);
  EXPECT_NEAR(contact.point.x, 2.0f, 1e-6f);
  EXPECT_NEAR(contact.normal.x, -1.0f, 1e-6f);

  // Far away: the prefilter answers before the plane is looked at, even for a
  // quad whose plane is degenerate.
  const KmQuad degenerate = {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
  const Capsulef far = {{100, 100, 100}, {0, 0, 1}, 1, 1};
  EXPECT_EQ(KmCapsuleQuadContact(far, degenerate, 0, true, contact), 0);
  EXPECT_EQ(KmCapsuleQuadOverlap(far, degenerate, 0, true), 0);
  EXPECT_EQ(KmCapsuleQuadContact(far, quad, 0, true, contact), 0);
  // Parallel and apart by more than R.
  EXPECT_EQ(KmCapsuleQuadOverlap({{-1, 0, 0.6f}, {1, 0, 0}, 2, 0.5f}, quad, 0, false), 0);
  // Wholly behind the face, within its outline, farther than R: no overlap,
  // with or without the prefilter, as the contact test says.
  const Capsulef behind = {{0, 0, -3}, {0, 0, -1}, 1, 0.5f};
  EXPECT_EQ(KmCapsuleQuadOverlap(behind, quad, 0, false), 0);
  EXPECT_EQ(KmCapsuleQuadOverlap(behind, quad, 0, true), 0);
  EXPECT_EQ(KmCapsuleQuadContact(behind, quad, 0, false, contact), 0);
  EXPECT_EQ(KmCapsuleQuadOverlap({{0, 0, -0.4f}, {0, 0, -1}, 1, 0.5f}, quad, 0, false), 1);
  // Parallel, in the plane.
  EXPECT_EQ(KmCapsuleQuadOverlap({{-1, 0, 0}, {1, 0, 0}, 2, 0.1f}, quad, 0, false), 1);
}

TEST(KmGeometry, CapsuleQuadAgainstSampling)
{
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> unit(0, 1);
  int overlaps = 0, checked = 0;
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    // A parallelogram quad; every other one a rectangle, tested with the prefilter.
    const bool rectangle = i % 2 == 0;
    const V3 p0 = RandomVec(rng, 2), e1 = RandomVec(rng, 2);
    V3 e2 = RandomVec(rng, 2);
    if (rectangle) e2 = Unit(e1.Cross(e2).Cross(e1)) * (0.5f + 2 * unit(rng));
    if (e1.Cross(e2).Length() < 0.2f * e1.Length() * e2.Length() || e1.Length() < 0.3f) continue;
    const KmQuad quad = {{D(p0), D(p0 + e1), D(p0 + e2), D(p0 + e1 + e2)}};
    const Capsulef cap = {RandomVec(rng, 3), Unit(RandomVec(rng, 1)), 3 * unit(rng), 0.1f + 1.4f * unit(rng)};
    const V3d o = D(cap.origin), end = D(cap.origin + cap.dir * cap.length);
    const double R = cap.radius;
    double at[3];
    const double nearest = BruteMinimum(3, [&](const double* s) {
      const V3d onAxis = Lerp(o, end, s[0]);
      const V3d onQuad = {quad.p[0].x + e1.x * s[1] + e2.x * s[2], quad.p[0].y + e1.y * s[1] + e2.y * s[2],
                          quad.p[0].z + e1.z * s[1] + e2.z * s[2]};
      return Dist(onAxis, onQuad);
    }, at);
    if (std::abs(nearest - R) < 1e-3) continue; // too close to call in float
    const bool expected = nearest <= R;
    overlaps += expected;
    ++checked;

    KmCapsuleContact contact;
    EXPECT_EQ(KmCapsuleQuadContact(cap, quad, 0, rectangle, contact), expected ? 1 : 0) << nearest << " " << R;
    if (expected && nearest > 0.01 * R) {
      EXPECT_NEAR(contact.depth, R - nearest, 2e-3);
      EXPECT_NEAR(contact.normal.Length(), 1.0f, 1e-5f);
    }

    EXPECT_EQ(KmCapsuleQuadOverlap(cap, quad, 0, rectangle), expected ? 1 : 0) << nearest << " " << R;
    if (rectangle) { // the prefilter never changes the answer
      EXPECT_EQ(KmCapsuleQuadOverlap(cap, quad, 0, false), expected ? 1 : 0) << "without prefilter";
      EXPECT_EQ(KmCapsuleQuadContact(cap, quad, 0, false, contact), expected ? 1 : 0) << "without prefilter";
    }
  }
  // The sweep meets both answers often enough to mean something.
  EXPECT_GT(checked, 300);
  EXPECT_GT(overlaps, 25);
  EXPECT_LT(overlaps, checked - 25);
}

} // namespace
