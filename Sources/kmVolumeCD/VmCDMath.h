// Small float helpers of the collision tests. Written out by hand so that the
// order of every operation is fixed: the exact-boundary rules (touching
// spheres, "exactly at R") depend on it, and this folder builds without FMA
// contraction.
#pragma once

#include "LegacyGraphics/KmGeometry.h"
#include "VmCDRec.h"

#include <cmath>
#include <cstdint>

namespace kmcd {

struct V3
{
  float x, y, z;
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
};

inline V3 Make(const float* p) { return {p[0], p[1], p[2]}; }
inline V3 Make(const TVector3<float>& p) { return {p.x, p.y, p.z}; }
inline void Store(float* out, const V3& v)
{
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}
inline TVector3<float> ToVec(const V3& v) { return TVector3<float>(v.x, v.y, v.z); }
inline V3 operator+(const V3& a, const V3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator-(const V3& a) { return {-a.x, -a.y, -a.z}; }
inline V3 operator*(const V3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float Sq(const V3& a) { return Dot(a, a); }
inline V3 Cross(const V3& a, const V3& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline int32_t Trunc(float v) { return KmCDTrunc(v); }

} // namespace kmcd

// The deepest-style point contact shared by the point-sphere and face tests
// (VmCDIsect.cpp): p on the object pointOrie names, sphere (c, r) on the
// other; toPoint is the unit direction from c towards p, n the normal
// already oriented.
void KmCDRecordPointContact(VmCDRec& rec, const float p[3], const float c[3], float r, const float toPoint[3],
                            float depth, const float n[3], int pointOrie);
