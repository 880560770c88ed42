/*
 * Tests the quaternion functions that work on plain float arrays in x, y, z, w order, using known
 * half turns and the TQuaternion results as references. The functions return their output pointer,
 * which lets a call sit directly inside a comparison.
 */
#include "Core/Math/KmQuatMath.h"

#include "Core/Math/Quaternion.h"

#include <gtest/gtest.h>

namespace {

void ExpectNear(const float* a, const float* b, int n, float tol = 1e-6f)
{
  for (int i = 0; i < n; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

TEST(KmQuatMath, RotateAndMultiply)
{
  const float identity[4] = {0, 0, 0, 1}, halfTurnY[4] = {0, 1, 0, 0};
  float v[3] = {1, 2, 3}, out[3];
  ExpectNear(KmQuatRotate(out, identity, v), v, 3);
  const float x[3] = {1, 0, 0}, minusX[3] = {-1, 0, 0};
  ExpectNear(KmQuatRotate(out, halfTurnY, x), minusX, 3);
  // In place: out may be v itself.
  float w[3] = {1, 0, 0};
  KmQuatRotate(w, halfTurnY, w);
  ExpectNear(w, minusX, 3);
  // Not normalised: a scaled quaternion scales by its squared length.
  const float twice[4] = {0, 0, 0, 2};
  EXPECT_FLOAT_EQ(KmQuatRotate(out, twice, x)[0], 1.0f);

  const auto a = ke::TQuaternion<float>::Euler(10, 20, 30), b = ke::TQuaternion<float>::Euler(-40, 5, 60);
  const float qa[4] = {a.x, a.y, a.z, a.w}, qb[4] = {b.x, b.y, b.z, b.w};
  float ab[4];
  KmQuatMultiply(ab, qa, qb);
  const auto ref = a * b;  // b first, then a
  const float r[4] = {ref.x, ref.y, ref.z, ref.w};
  ExpectNear(ab, r, 4);
  ExpectNear(KmQuatMultiply(ab, identity, qa), qa, 4);
  ExpectNear(KmQuatMultiply(ab, qa, identity), qa, 4);
  float inPlace[4] = {qa[0], qa[1], qa[2], qa[3]};
  // The output is also the first factor, so the inputs must be read before the first component is
  // stored.
  KmQuatMultiply(inPlace, inPlace, qb);
  ExpectNear(inPlace, r, 4);
}

TEST(KmQuatMath, FromMatrix4x4)
{
  struct Case { float m[16]; float q[4]; };
  // One matrix for each component that can be the largest. In the half turns w is 0, so dividing
  // by it would fail and the conversion must pick x, y or z.
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0, 1}},   // t0
      {{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, {0, 1, 0, 0}}, // t2
      {{1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 5, 6, 7, 1}, {1, 0, 0, 0}}, // t1; translation ignored
      {{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 1, 0}}, // t3
  };
  for (const Case& c : cases) {
    float q[4];
    ExpectNear(ke::Quat::FromMatrix(q, c.m), c.q, 4);
  }
  // Agrees with the 3x3 form on a general rotation.
  const TMatrix4<float> m(ke::TQuaternion<float>::Euler(33, -71, 140));
  float q[4];
  ke::Quat::FromMatrix(q, &m.row[0].x);
  const auto q3 = ke::Quat::FromMatrix(TMatrix3<float>(m));
  const float r[4] = {q3.x, q3.y, q3.z, q3.w};
  // Zero tolerance: both forms have to produce equal floats, not merely close ones.
  ExpectNear(q, r, 4, 0.0f);
}

} // namespace
