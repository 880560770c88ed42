// Quaternion functions of the VR devices, on plain float arrays: a quaternion
// is x, y, z, w (w the scalar part), a vector x, y, z, a 4x4 matrix sixteen
// floats in row order, row-vector convention. They turn runtime poses into
// engine poses; KmQuatRotate is also the vector rotation of ke::TQuaternion
// (Core/Math), which is why this header needs no library and is all inline.
#pragma once

#include <cmath>

// out = v rotated by q: v + 2 * (q.xyz x c + w * c), c = q.xyz x v. q is used
// as given (not normalised); out may be v itself.
inline float* KmQuatRotate(float* out, const float* q, const float* v) noexcept
{
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float vx = v[0], vy = v[1], vz = v[2];
  const float cx = y * vz - z * vy, cy = z * vx - x * vz, cz = x * vy - y * vx;
  const float dx = (y * cz - z * cy) + w * cx;
  const float dy = (z * cx - x * cz) + w * cy;
  const float dz = (x * cy - y * cx) + w * cz;
  out[0] = vx + 2.0f * dx;
  out[1] = vy + 2.0f * dy;
  out[2] = vz + 2.0f * dz;
  return out;
}

// out = a * b (b applied first, then a); out may be a or b.
inline float* KmQuatMultiply(float* out, const float* a, const float* b) noexcept
{
  const float ax = a[0], ay = a[1], az = a[2], aw = a[3];
  const float bx = b[0], by = b[1], bz = b[2], bw = b[3];
  out[0] = aw * bx + ax * bw + ay * bz - az * by;
  out[1] = aw * by - ax * bz + ay * bw + az * bx;
  out[2] = aw * bz + ax * by - ay * bx + az * bw;
  out[3] = aw * bw - ax * bx - ay * by - az * bz;
  return out;
}

namespace ke::Quat {

// out = the rotation of the matrix's upper-left 3x3 (rows and columns 0-2 are
// read; a translation row changes nothing), by the largest of the trace and the
// three diagonal differences; ties keep the earlier candidate. Not normalised.
inline float* FromMatrix(float* out, const float* m) noexcept
{
  const float m00 = m[0], m01 = m[1], m02 = m[2];
  const float m10 = m[4], m11 = m[5], m12 = m[6];
  const float m20 = m[8], m21 = m[9], m22 = m[10];
  const float t[4] = {m00 + m11 + m22, m00 - m11 - m22, m11 - m00 - m22, m22 - m00 - m11};
  int pick = 0;
  for (int i = 1; i < 4; ++i)
    if (t[i] > t[pick]) pick = i;
  const float s = 0.5f * std::sqrt(t[pick] + 1.0f);
  const float f = 0.25f / s;
  float& x = out[0];
  float& y = out[1];
  float& z = out[2];
  float& w = out[3];
  switch (pick) {
  case 0:
    w = s; x = (m12 - m21) * f; y = (m20 - m02) * f; z = (m01 - m10) * f;
    break;
  case 1:
    x = s; y = (m10 + m01) * f; z = (m20 + m02) * f; w = (m12 - m21) * f;
    break;
  case 2:
    y = s; x = (m10 + m01) * f; z = (m21 + m12) * f; w = (m20 - m02) * f;
    break;
  default:
    z = s; x = (m20 + m02) * f; y = (m21 + m12) * f; w = (m01 - m10) * f;
    break;
  }
  return out;
}

} // namespace ke::Quat
