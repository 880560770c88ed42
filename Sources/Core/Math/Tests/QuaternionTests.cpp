#include "Core/Math/Quaternion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Q = ke::TQuaternion<float>;
using V3 = TVector3<float>;
using M4 = TMatrix4<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kHalfSqrt2 = 0.70710677f;

void ExpectNear(const Q& a, const Q& b, float tol = 1e-6f)
{
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
  EXPECT_NEAR(a.w, b.w, tol);
}

void ExpectNear(const V3& a, const V3& b, float tol = 1e-6f)
{
  EXPECT_NEAR(a.x, b.x, tol);
  EXPECT_NEAR(a.y, b.y, tol);
  EXPECT_NEAR(a.z, b.z, tol);
}

// q and -q are the same rotation; the matrix conversion may pick either.
void ExpectSameRotation(const Q& a, const Q& b, float tol = 1e-6f) { ExpectNear(a.Dot(b) < 0 ? -a : a, b, tol); }

V3 RowTimes(const V3& v, const M4& m)  // direction times the upper 3x3
{
  return V3(v.x * m(0, 0) + v.y * m(1, 0) + v.z * m(2, 0), v.x * m(0, 1) + v.y * m(1, 1) + v.z * m(2, 1),
            v.x * m(0, 2) + v.y * m(1, 2) + v.z * m(2, 2));
}

TEST(Quaternion, ConstructionEulerAndAngleAxis)
{
  static_assert(sizeof(Q) == 16);
  EXPECT_EQ(Q(), Q(0, 0, 0, 1));
  Q s;
  s.Set(4, 1, 2, 3);  // w first
  EXPECT_EQ(s, Q(1, 2, 3, 4));

  const Q e = Q::Euler(90, 0, 0);
  ExpectNear(e, Q(kHalfSqrt2, 0, 0, kHalfSqrt2));
  ExpectNear(e * V3(0, 1, 0), V3(0, 0, 1));
  ExpectNear(Q::AngleAxis(90, {0, 0, 2}), Q(0, 0, 1.4142135f, kHalfSqrt2));  // axis length kept

  // Euler (p, y, r) turns like RotationX(p) * RotationY(y) * RotationZ(r), not like RotationXYZ.
  const float p = 30, y = -50, r = 70;
  const M4 ref = M4::RotationX(p * ke::math::kDegToRad) * M4::RotationY(y * ke::math::kDegToRad) *
                 M4::RotationZ(r * ke::math::kDegToRad);
  const V3 v(0.3f, -0.5f, 0.8f);
  ExpectNear(Q::Euler(p, y, r) * v, RowTimes(v, ref), 1e-5f);
  ExpectNear(Q::Euler(V3(p, y, r)) * v, RowTimes(v, ref), 1e-5f);
  const V3 xyz = RowTimes(v, M4::RotationXYZ(p * ke::math::kDegToRad, y * ke::math::kDegToRad, r * ke::math::kDegToRad));
  EXPECT_GT(std::abs(xyz.x - (Q::Euler(p, y, r) * v).x) + std::abs(xyz.y - (Q::Euler(p, y, r) * v).y), 1e-3f);

  // The matrix of q: rows are the rotated axes and v*M(q) equals q*v.
  const M4 mq(Q::Euler(p, y, r));
  ExpectNear(RowTimes(v, mq), Q::Euler(p, y, r) * v, 1e-5f);
  EXPECT_EQ(mq.row[3], TVector4<float>(0, 0, 0, 1));
  ExpectSameRotation(Q(mq), Q::Euler(p, y, r));
  ExpectSameRotation(Q(TMatrix3<float>(Q::Euler(-170, 20, 100))), Q::Euler(-170, 20, 100));
}

TEST(Quaternion, ProductOrderAndVectorRotation)
{
  const Q q1 = Q::AngleAxis(90, {0, 0, 1}), q2 = Q::AngleAxis(90, {1, 0, 0});
  ExpectNear((q1 * q2) * V3(0, 1, 0), V3(0, 0, 1));
  ExpectNear((q2 * q1) * V3(0, 1, 0), V3(-1, 0, 0));
  Q a = q1;
  a *= q2;
  EXPECT_EQ(a, q1 * q2);
  const TVector4<float> r4 = q1 * TVector4<float>(1, 0, 0, 7);
  ExpectNear(V3(r4.x, r4.y, r4.z), V3(0, 1, 0));
  EXPECT_EQ(r4.w, 7.0f);
  // Not normalised: a scaled quaternion scales as well as rotates.
  ExpectNear((Q(0, 0, 0, 2)) * V3(1, 0, 0), V3(1, 0, 0));
  ExpectNear((Q(0, 1, 0, 0)) * V3(1, 0, 0), V3(-1, 0, 0));
}

TEST(Quaternion, MeasuresAndEuler)
{
  EXPECT_EQ(Q().GetAxis(), V3(0, 0, 1));
  EXPECT_EQ(Q().GetAngle(), 0.0f);
  EXPECT_TRUE(std::isnan(Q(0, 0, 0, 1.0000001f).GetAngle()));
  EXPECT_NEAR(Q::AngleAxis(60, {0, 1, 0}).GetAngle(), 60.0f, 1e-4f);
  ExpectNear(Q::AngleAxis(60, {0, 1, 0}).GetAxis(), V3(0, 1, 0), 1e-5f);

  const V3 gimbal = Q(0.5f, 0.5f, -0.5f, 0.5f).GetEuler();  // Euler(90, 90, 0)
  ExpectNear(gimbal, V3(90, 90, 0), 1e-3f);
  ExpectNear(Q::Euler(90, 90, 0), Q(0.5f, 0.5f, -0.5f, 0.5f));
  ExpectNear(Q::Euler(20, -35, 140).GetEuler(), V3(20, -35, 140), 1e-3f);
  EXPECT_NEAR(Q::Euler(20, -35, 140).GetPitchRad(), 20 * ke::math::kDegToRad, 1e-5f);

  EXPECT_TRUE(Q(0, -0.0f, 0, 0).IsZero());
  EXPECT_FALSE(Q(kNaN, 0, 0, 1) == Q(kNaN, 0, 0, 1));
  EXPECT_TRUE(Q(0, 0, 0, 1) == Q(-0.0f, 0, 0, 1));
  EXPECT_EQ(Q(1, 2, 3, 4).Dot(Q(1, 1, 1, 1)), 10.0f);
}

TEST(Quaternion, NormalizeInvertAndRotate)
{
  Q z(0, 0, 0, 0);
  z.Normalize();
  EXPECT_EQ(z, Q(0, 0, 0, 0));  // stays zero, does not become the identity
  EXPECT_EQ(Q(0, 0, 0, 2).GetNormalized(), Q());
  EXPECT_EQ(Q(1, 2, 3, 4).GetConjugate(), Q(-1, -2, -3, 4));
  const Q inv = Q(0, 0, 0, 0).GetInversed();
  EXPECT_TRUE(std::isnan(inv.x) && std::isnan(inv.w));
  ExpectNear(Q(1, 2, 3, 4) * Q(1, 2, 3, 4).GetInversed(), Q());

  Q r;
  r.Rotate(90, {0, 0, 2});
  ExpectNear(r, Q(0, 0, kHalfSqrt2, kHalfSqrt2));
  ExpectNear(Q().GetRotated(90, {0, 0, 1.0005f}), Q(0, 0, 1.0005f * kHalfSqrt2, kHalfSqrt2));  // within 0.001: unscaled
  ExpectNear(Q().GetRotated(90, {0, 0, 3}), Q(0, 0, kHalfSqrt2, kHalfSqrt2));

  // Rotate applies the new turn before self, RotateByEuler after.
  Q before = Q::Euler(90, 0, 0), after = before;
  before.Rotate(90, {0, 0, 1});
  after.RotateByEuler(0, 0, 90);
  const V3 v(1, 0, 0);
  ExpectNear(before * v, Q::Euler(90, 0, 0) * (Q::AngleAxis(90, {0, 0, 1}) * v));
  ExpectNear(after * v, Q::AngleAxis(90, {0, 0, 1}) * (Q::Euler(90, 0, 0) * v));
}

TEST(Quaternion, AxesAndLookAt)
{
  struct Case { V3 u, v; Q want; };
  const Case cases[] = {
      {{1, 0, 0}, {-1, 0, 0}, Q(-0.0f, 1, 0, 0)},  // opposite: half-turn about Y
      {{0, 0, 1}, {0, 0, -1}, Q(0, -1, 0, 0)},
      {{1, 0, 0}, {0, 1, 0}, Q(0, 0, kHalfSqrt2, kHalfSqrt2)},
      {{2, 0, 0}, {0, 0, 5}, Q(0, -kHalfSqrt2, 0, kHalfSqrt2)},
  };
  for (const Case& c : cases) {
    const Q q = Q::Axes(c.u, c.v);
    ExpectNear(q, c.want);
    ExpectNear(q * c.u.GetNormalized(), c.v.GetNormalized());
  }
  EXPECT_TRUE(std::signbit(Q::Axes({1, 0, 0}, {-1, 0, 0}).x));
  EXPECT_TRUE(std::isnan(Q::Axes({0, 0, 0}, {1, 0, 0}).w));

  EXPECT_EQ(Q::LookAt({0, 0, -1}), Q());
  EXPECT_EQ(Q::LookAt({0, 0, 0}), Q());
  const Q up = Q::LookAt({0, 1, 0});  // parallel to the default up: up becomes +X
  ExpectNear(up * V3(0, 0, -1), V3(0, 1, 0));
  ExpectNear(up * V3(0, 1, 0), V3(1, 0, 0));
  const Q l = Q::LookAt({3, 0, 0});
  ExpectNear(l * V3(0, 0, -1), V3(1, 0, 0));
  ExpectNear(l * V3(0, 1, 0), V3(0, 1, 0));
}

TEST(Quaternion, PowAndInterpolation)
{
  const Q q60 = Q::AngleAxis(60, {0, 1, 0});
  EXPECT_EQ(Q::Pow(q60, 0), Q());
  EXPECT_EQ(Q::Pow(Q(), 3), Q());
  ExpectNear(Q::Pow(q60, 2), Q::AngleAxis(120, {0, 1, 0}));
  ExpectNear(Q::Pow(q60, 0.5f), Q::AngleAxis(30, {0, 1, 0}));

  const Q a = Q::AngleAxis(10, {0, 0, 1}), b = Q::AngleAxis(70, {0, 0, 1});
  ExpectNear(Q::Slerp(a, b, 0.5f), Q::AngleAxis(40, {0, 0, 1}));
  ExpectNear(Q::Slerp(a, -b, 0.5f), Q::AngleAxis(40, {0, 0, 1}));  // the shorter arc
  ExpectNear(Q::Slerp(a, a, 0.3f), a);
  EXPECT_EQ(Q::Lerp(Q(0, 0, 0, 1), Q(2, 0, 0, 1), 2), Q(4, 0, 0, 1));  // unclamped

  const Q y90 = Q::AngleAxis(90, {0, 1, 0});
  ExpectNear(Q::Sterp(Q(), y90, 0.5f), Q::AngleAxis(45, {0, 1, 0}));                 // pure twist
  ExpectNear(Q::Sterp(Q(), y90, 0.5f, {1, 0, 0}), Q::AngleAxis(45, {0, 1, 0}));      // through the swing
  const Q c = Q::Euler(20, 40, -30), d = Q::Euler(-60, 10, 80);
  ExpectNear(Q::Sterp(c, d, 0.0f), c);
  ExpectNear(Q::Sterp(c, d, 1.0f), d, 2e-6f);
  ExpectNear(Q::Sterp(c, c, 1.0f), c);  // equal rotations: the general steps, no division by zero
  EXPECT_FALSE(Q::Sterp(c, c, 0.5f).IsZero());
}

// Slerp takes sin θ from the cosine, not a third sine, and works four lanes at
// a time, so its bits are its own; it stays within a few ulp of the same steps
// in double (the shorter arc by negation, the linear blend above the cut, t
// unclamped, nothing normalised).
TEST(Quaternion, SlerpMatchesTheStepsInDouble)
{
  struct D { double v[4], scale; };
  const auto reference = [](const Q& a, const Q& bIn, float t) {
    const double qa[4] = {a.x, a.y, a.z, a.w};
    double qb[4] = {bIn.x, bIn.y, bIn.z, bIn.w};
    double c = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    if (c < 0) {
      for (double& v : qb) v = -v;
      c = -c;
    }
    D r{{}, 0};
    double wa = 1.0 - t, wb = t, s = 1;
    if (!(c > ke::math::kOneMinusEpsilon)) {
      const double theta = std::acos(c);
      s = std::sin(theta), wa = std::sin((1.0 - t) * theta), wb = std::sin(t * theta);
    }
    for (int k = 0; k < 4; ++k) {
      r.v[k] = (qa[k] * wa + qb[k] * wb) / s;
      r.scale = std::max(r.scale, (std::fabs(qa[k] * wa) + std::fabs(qb[k] * wb)) / s);
    }
    return r;
  };
  // Near-identical (each with itself: the linear blend; with Q(): a cosine two
  // ulp under the cut; 20 and 20.001: on it; half a degree apart), opposite
  // hemispheres, non-unit, signed zeros.
  const Q q[] = {Q(),
                 Q::AngleAxis(0.08f, {0, 0, 1}),
                 Q::Euler(20, 40, -30),
                 Q::Euler(20.001f, 40, -30),
                 Q::Euler(20.5f, 40, -30),
                 Q::Euler(-60, 10, 80),
                 -Q::Euler(-60, 10, 80),
                 Q::Euler(170, -5, 90),
                 Q::Euler(-60, 10, 80) * 0.5f,
                 Q(0.3f, -0.0f, 1e-20f, 2.5f),
                 Q(-1e30f, 2, 0, -0.0f),
                 Q(0, 0, -0.0f, -1)};
  const float ts[] = {0.0f, 0.25f, 0.5f, 1.0f, -0.5f, 1.75f};
  for (const Q& a : q)
    for (const Q& b : q)
      for (float t : ts) {
        const Q got = Q::Slerp(a, b, t);
        const D want = reference(a, b, t);
        const float g[4] = {got.x, got.y, got.z, got.w};
        // In ulps of the blend's largest term: a component the blend cancels
        // keeps the absolute error of the terms it came from.
        const float big = static_cast<float>(want.scale);
        const double ulp = std::nextafter(big, std::numeric_limits<float>::infinity()) - big;
        // Outside [0, 1] the float t*theta is rounded at a coarser step than
        // the sine it feeds: up to about 4 ulp there before any other step.
        const double bound = t < 0 || t > 1 ? 6.0 : 4.0;
        for (int k = 0; k < 4; ++k) {
          const double err = std::fabs(g[k] - want.v[k]) / ulp;
          EXPECT_LE(err, bound) << "q[" << &a - q << "], q[" << &b - q << "], t " << t << ", component " << k;
        }
      }
}

TEST(Quaternion, SwingTwistRecomposes)
{
  const V3 axes[] = {{0, 1, 0}, {1, 0, 0}, {0.3f, 2, -1}};
  const Q rotations[] = {Q::Euler(30, 60, 10), Q(), Q(0, 0, 0, -1), Q::AngleAxis(80, {0, 1, 0})};
  for (const V3& axis : axes)
    for (const Q& q : rotations) {
      Q swing, twist;
      Q::SwingTwist(q, axis, swing, twist);
      ExpectNear(swing * twist, q, 2e-6f);
      // The twist turns about the axis itself.
      const V3 n = axis.GetNormalized();
      const V3 tv(twist.x, twist.y, twist.z);
      ExpectNear(tv - n * tv.Dot(n), V3(0, 0, 0), 1e-6f);
    }
  // A half-turn about an axis perpendicular to the twist axis has no twist: NaN, as documented.
  Q swing, twist;
  Q::SwingTwist(Q(1, 0, 0, 0), {0, 1, 0}, swing, twist);
  EXPECT_TRUE(std::isnan(twist.w));
}

TEST(Quaternion, FromMatrixPicksTheLargestCandidate)
{
  struct Case { TMatrix3<float> m; Q want; };
  const Case cases[] = {
      {TMatrix3<float>(), Q()},
      {TMatrix3<float>(1, 0, 0, 0, -1, 0, 0, 0, -1), Q(1, 0, 0, 0)},  // 180 degrees about x
      {TMatrix3<float>(-1, 0, 0, 0, 1, 0, 0, 0, -1), Q(0, 1, 0, 0)},
      {TMatrix3<float>(-1, 0, 0, 0, -1, 0, 0, 0, 1), Q(0, 0, 1, 0)},
      {TMatrix3<float>(Q::AngleAxis(90, {0, 0, 1})), Q(0, 0, kHalfSqrt2, kHalfSqrt2)},
  };
  for (const Case& c : cases) ExpectNear(ke::Quat::FromMatrix(c.m), c.want);
}

} // namespace
