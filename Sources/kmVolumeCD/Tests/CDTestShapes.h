// Small shape builders for the collision tests.
#pragma once

#include "kmVolumeCD/VmCDPrimitives.h"

#include <cmath>
#include <cstring>

namespace cdtest {

// The direction need not be unit length: it is divided by its own length n, so (0, 0, 5) and (0,
// 0, 1) build the same capsule. Only length sets the extent. A zero direction divides by zero and
// must not be passed.
inline Capsulef Caps(float x, float y, float z, float dx, float dy, float dz, float length, float radius)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  Capsulef c;
  c.origin = TVector3<float>(x, y, z);
  c.dir = TVector3<float>(dx / n, dy / n, dz / n);
  c.length = length;
  c.radius = radius;
  return c;
}

inline VmCDRay Ray(float x, float y, float z, float dx, float dy, float dz, float length)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  VmCDRay r;
  r.origin = TVector3<float>(x, y, z);
  r.dir = TVector3<float>(dx / n, dy / n, dz / n);
  r.length = length;
  return r;
}

inline VmCDOBBm4 Box(float x, float y, float z, float ex, float ey, float ez, const TMatrix4<float>* rot = nullptr)
{
  return VmCDOBBm4{{x, y, z}, {ex, ey, ez}, rot};
}

// Rotation about z by angle radians, the box's axes in the first three rows.
inline TMatrix4<float> RotZ(float angle)
{
  // Only the x and y axes are written; the other two rows keep what the default constructor gives.
  // For a quarter turn row 0 is (0, 1, 0), the box's x axis along world y.
  const float c = std::cos(angle), s = std::sin(angle);
  TMatrix4<float> m;
  m.row[0] = TVector4<float>(c, s, 0, 0);
  m.row[1] = TVector4<float>(-s, c, 0, 0);
  return m;
}

// A face from 3 or 4 vertices in clockwise order seen from its front; every
// vertex and edge allowed unless features says otherwise.
inline VmvFacef32 Face(std::initializer_list<TVector3<float>> vertices, uint32_t features = 0xff000000u)
{
  VmvFacef32 f;
  // Clearing first leaves the fourth vertex and edge of a triangle at zero.
  std::memset(&f, 0, sizeof f);
  int n = 0;
  for (const auto& v : vertices) {
    f.vertex[n][0] = v.x;
    f.vertex[n][1] = v.y;
    f.vertex[n][2] = v.z;
    ++n;
  }
  f.quad = n == 4;
  for (int i = 0; i < n; ++i) {
    const float* a = f.vertex[i];
    // The modulo closes the outline: a triangle's edge 2 runs from vertex 2 back to vertex 0.
    // Repeated neighbouring vertices would give a zero length to divide by.
    const float* b = f.vertex[(i + 1) % n];
    const float d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int k = 0; k < 3; ++k) f.edgeDir[i][k] = d[k] / len;
  }
  const float* v0 = f.vertex[0];
  // The normal is (v2 - v0) x (v1 - v0), which points to the viewer for clockwise order: (0,0,0),
  // (0,10,0), (10,0,0) gives (0, 0, 100), so +z. A quad's fourth vertex is not consulted and has
  // to lie in the same plane.
  const float u[3] = {f.vertex[2][0] - v0[0], f.vertex[2][1] - v0[1], f.vertex[2][2] - v0[2]};
  const float w[3] = {f.vertex[1][0] - v0[0], f.vertex[1][1] - v0[1], f.vertex[1][2] - v0[2]};
  float nn[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
  const float len = std::sqrt(nn[0] * nn[0] + nn[1] * nn[1] + nn[2] * nn[2]);
  for (int k = 0; k < 3; ++k) f.normal[k] = nn[k] / len;
  f.features = features;
  return f;
}

inline VmCDRec Cleared(float swell = 0, float floor = 0)
{
  VmCDRec rec;
  VmCDRec::Clear(rec, swell, floor);
  return rec;
}

} // namespace cdtest
