/*
 * Builds rotations by multiplying z, x and y turns in that order and recovers the angles with
 * arctangents. Degrees become radians on the way in and wrapped degrees on the way out.
 */
#include "Core/Math/EulerAngles.h"

#include "Core/Math/MathScalar.h"

#include <cmath>

void KmMat4FromEulerAngles(TMatrix4<float>& matrix, float a, float b, float c) noexcept
{
  matrix = matrix * TMatrix4<float>::RotationZ(c) * TMatrix4<float>::RotationX(b) * TMatrix4<float>::RotationY(a);
}

namespace ke {

TMatrix4<float> MakeRotationFromEulerDeg(const TVector3<float>& angles) noexcept
{
  // KmMat4FromEulerAngles multiplies onto what the matrix already holds, so m has to start as the
  // identity.
  TMatrix4<float> m;
  KmMat4FromEulerAngles(m, angles.x * math::kDegToRad, angles.y * math::kDegToRad, angles.z * math::kDegToRad);
  return m;
}

TMatrix4<float> MakeTransformFromEulerDeg(const EulerPose& pose) noexcept
{
  TMatrix4<float> m = MakeRotationFromEulerDeg(pose.angles);
  m.row[3] = {pose.position.x, pose.position.y, pose.position.z, 1.0f};
  return m;
}

TVector3<float> GetEulerDegFromMatrix(const TMatrix4<float>& m) noexcept
{
  const float a0 = std::atan2(m(2, 0), m(2, 2));
  // The root is never negative, which keeps a1 in -90..90: a built a1 of 100 comes back as 80,
  // with a0 and a2 each turned by 180.
  const float a1 = std::atan2(-m(2, 1), std::sqrt(m(0, 1) * m(0, 1) + m(1, 1) * m(1, 1)));
  const float s = std::sin(a0);
  const float c = std::cos(a0);
  // Turns rows 0 and 1 back by a0, so that only the turn about z is left to measure.
  const float a2 = std::atan2(s * m(1, 2) - c * m(1, 0), c * m(0, 0) - s * m(0, 2));
  TVector3<float> deg(a0 * math::kRadToDeg, a1 * math::kRadToDeg, a2 * math::kRadToDeg);
  WrapAngleDeg(deg.x);
  WrapAngleDeg(deg.y);
  WrapAngleDeg(deg.z);
  return deg;
}

EulerPose GetEulerDegAndPosFromMatrix(const TMatrix4<float>& m) noexcept
{
  return {GetEulerDegFromMatrix(m), {m(3, 0), m(3, 1), m(3, 2)}};
}

void WrapAngleDeg(float& angle) noexcept
{
  if (angle > 180.0f) angle -= 360.0f;
  if (angle < -180.0f) angle += 360.0f;
}

} // namespace ke
