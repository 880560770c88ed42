/*
 * Answers small geometric questions about rays, capsules, cubes and spheres for the voxel search,
 * and brings rays and LOD ranges into the searched volume's terms. The box functions round
 * outward, so a box may be larger than its shape. The agent's tests leave the agent itself
 * unchanged and hand results back through their arguments: ClipRayToSphere shortens the ray,
 * ClipLodInterval fills in the pen range.
 */
#include "KmVolumeIsect.h"

#include "LegacyGraphics/KmTransform.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <cmath>

namespace {

// Floor and ceiling into the 32-bit range; a NaN widens the box to the range's end.
// Truncation toward zero would cut a fractional end in negative coordinates out of the
// box, so the voxels there would be left out of the query or edit.
int32_t FloorI(double v)
{
  if (std::isnan(v)) return INT32_MIN;
  const double f = std::floor(v);
  // Both limits are exact as doubles, so infinities and out-of-range values are caught before the
  // cast, which is undefined for them.
  return f <= double(INT32_MIN) ? INT32_MIN : f >= double(INT32_MAX) ? INT32_MAX : int32_t(f);
}

int32_t CeilI(double v)
{
  if (std::isnan(v)) return INT32_MAX;
  const double c = std::ceil(v);
  return c <= double(INT32_MIN) ? INT32_MIN : c >= double(INT32_MAX) ? INT32_MAX : int32_t(c);
}

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

} // namespace

Box3<int> KmSegmentAabbI(const KmRayf& r)
{
  Box3<int> b;
  int32_t lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    // Middle and half extent make the direction's sign irrelevant. Origin -1.5, direction -1,
    // length 2: h = -1, c = -2.5, so the axis spans floor(-3.5) = -4 to ceil(-1.5) = -1.
    const float h = r.d[a] * r.length * 0.5f;
    const float c = r.o[a] + h;
    lo[a] = FloorI(double(c) - std::fabs(h));
    hi[a] = CeilI(double(c) + std::fabs(h));
  }
  b.min = {lo[0], lo[1], lo[2]};
  b.max = {hi[0], hi[1], hi[2]};
  return b;
}

Box3<int> KmCapsuleAabbI(const Capsulef& c)
{
  int32_t lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    const double e0 = c.origin[a], e1 = double(c.origin[a]) + double(c.length) * c.dir[a];
    lo[a] = FloorI(std::min(e0, e1) - c.radius);
    hi[a] = CeilI(std::max(e0, e1) + c.radius);
  }
  Box3<int> b;
  b.min = {lo[0], lo[1], lo[2]};
  b.max = {hi[0], hi[1], hi[2]};
  return b;
}

bool KmCapsuleHasPoint(const Capsulef& c, const float p[3])
{
  const float v[3] = {p[0] - c.origin.x, p[1] - c.origin.y, p[2] - c.origin.z};
  const float dir[3] = {c.dir.x, c.dir.y, c.dir.z};
  // Finds the nearest axis point, which needs a unit direction and a length not below zero. A zero
  // direction gives t = 0, a sphere test around the origin.
  const float t = std::clamp(Dot(v, dir), 0.0f, c.length);
  const float q[3] = {p[0] - (c.origin.x + c.dir.x * t), p[1] - (c.origin.y + c.dir.y * t),
                      p[2] - (c.origin.z + c.dir.z * t)};
  return Dot(q, q) <= c.radius * c.radius;
}

// Compares squares, with distance 0 inside the cube. Edge 8, factor 2 and scale 1 accept a cube
// less than 16 units away; at scale 0 the distance no longer counts.
bool _PrimVolumeIsectAgent::IsBoxNearPoint(const float p[3], const TVector3<int>& origin, int32_t edge,
                                           float factor) const
{
  const float lo[3] = {float(origin.x), float(origin.y), float(origin.z)};
  float d2 = 0.0f;
  for (int a = 0; a < 3; ++a) {
    const float hi = lo[a] + float(edge);
    const float d = p[a] < lo[a] ? lo[a] - p[a] : p[a] > hi ? p[a] - hi : 0.0f;
    d2 += d * d;
  }
  const float reach = float(edge) * factor;
  return reach * reach > d2 * mDistanceScale * mDistanceScale;
}

// Separating-axis test: first the three cube axes, then their cross products with the ray. The
// margin widens the cube, touching counts as a hit, and a zero-length ray becomes a point-in-cube
// test.
bool _PrimVolumeIsectAgent::RayHitsCube(const KmRayf& r, const TVector3<int>& centre, int32_t halfEdge,
                                        int32_t margin) const
{
  const float h[3] = {r.d[0] * r.length * 0.5f, r.d[1] * r.length * 0.5f, r.d[2] * r.length * 0.5f};
  const float c[3] = {r.o[0] + h[0] - float(centre.x), r.o[1] + h[1] - float(centre.y),
                      r.o[2] + h[2] - float(centre.z)};
  const float e = float(int64_t(halfEdge) + margin);
  const float ah[3] = {std::fabs(h[0]), std::fabs(h[1]), std::fabs(h[2])};
  if (std::fabs(c[0]) > ah[0] + e || std::fabs(c[1]) > ah[1] + e || std::fabs(c[2]) > ah[2] + e) return false;
  if (std::fabs(c[1] * h[2] - c[2] * h[1]) > e * (ah[1] + ah[2])) return false;
  if (std::fabs(c[2] * h[0] - c[0] * h[2]) > e * (ah[0] + ah[2])) return false;
  if (std::fabs(c[0] * h[1] - c[1] * h[0]) > e * (ah[0] + ah[1])) return false;
  return true;
}

bool _PrimVolumeIsectAgent::ClipRayToSphere(KmRayf& r, const int32_t s[4], int32_t margin) const
{
  const float P[3] = {float(s[0]), float(s[1]), float(s[2])};
  const float R = float(s[3]), m = float(margin);
  const float toP[3] = {P[0] - r.o[0], P[1] - r.o[1], P[2] - r.o[2]};
  const float D2 = Dot(toP, toP);
  if (D2 <= R * R) {
    r.length = 0.0f;
    return true;
  }
  const float t0 = Dot(r.d, toP);
  const float Q[3] = {r.o[0] + r.d[0] * t0, r.o[1] + r.d[1] * t0, r.o[2] + r.d[2] * t0};
  const float QP[3] = {Q[0] - P[0], Q[1] - P[1], Q[2] - P[2]};
  const float p2 = Dot(QP, QP);
  const float reach = r.length + R + m;
  // Rejects a sphere out of reach, behind the origin, or passed by more than the margin. The
  // negated form also rejects NaN.
  if (!(D2 <= reach * reach && t0 >= -R && p2 <= (R + m) * (R + m))) return false;
  const float p = std::sqrt(p2);
  const float mm = std::min(m, p);
  const float inv = 1.0f / std::max(p, 1e-30f);
  const float n[3] = {QP[0] * inv, QP[1] * inv, QP[2] * inv};
  const float w[3] = {r.o[0] + n[0] * mm - P[0], r.o[1] + n[1] * mm - P[1], r.o[2] + n[2] * mm - P[2]};
  if (Dot(w, w) <= R * R) {
    r.length = 0.0f;
    return true;
  }
  if (t0 < 0.0f) return false;
  // The margin brings the line nearer to the centre, at most onto it. R = 5, m = 2, p = 6 leave an
  // offset of 4, so the entry lies sqrt(25 - 16) = 3 before the closest approach.
  const float h2 = std::max(R * R - (p - mm) * (p - mm), 0.0f);
  const float t = t0 - std::sqrt(h2);
  if (!(t < r.length)) return false;
  r.length = t > 0.0f ? t : 0.0f;
  return true;
}

int32_t _PrimVolumeIsectAgent::ClipLodInterval(_IsectParam& param, uint64_t requested, uint64_t available,
                                               bool allowAbove, bool allowBelow)
{
  const uint32_t reqLo = uint32_t(requested), reqHi = uint32_t(requested >> 32);
  const int32_t availLo = int32_t(uint32_t(available)), availHi = int32_t(uint32_t(available >> 32));
  const int32_t lo = reqLo == kUnset ? availLo : int32_t(reqLo);
  const int32_t hi = reqHi == kUnset ? availHi : int32_t(reqHi);
  if ((!allowAbove && lo > availHi) || (!allowBelow && hi < availLo)) return 1;
  // The inner max keeps the clamp's bounds in order when the available interval is empty.
  const int32_t lo2 = std::clamp(lo, availLo, std::max(availLo, availHi));
  const int32_t hi2 = hi < availLo ? availLo : std::min(hi, availHi);
  const int32_t base =
    param.head && param.head->GetRecordCount() > 0 ? int32_t(param.head->GetLodRecord(0).VoxelShift()) : 0;
  param.pen_lo_hi = PackLevels(uint32_t(lo2 - base), uint32_t(hi2 - base));
  return 0;
}

KmRayf KmRayToLocal(const _KmTransform& t, const KmRayf& in, const TVector3<int>& offset)
{
  KmRayf out;
  TVector3<float> o;
  t.InverseTransformPoint(o, {in.o[0], in.o[1], in.o[2]}, offset);
  TVector3<float> d;
  t.InverseRotateVector(d, {in.d[0], in.d[1], in.d[2]});
  out.o[0] = o.x, out.o[1] = o.y, out.o[2] = o.z;
  out.d[0] = d.x, out.d[1] = d.y, out.d[2] = d.z;
  // The length is carried over as it is, so distances match between the two frames only for a
  // transform without scale.
  out.length = in.length;
  return out;
}

std::string KmRayText(const KmRayf& r, float scale)
{
  auto f2 = [](float v) { return std::string(TmpStrFloatPrec(v, 2, false)); };
  std::string s = "o(" + f2(r.o[0] * scale) + "," + f2(r.o[1] * scale) + "," + f2(r.o[2] * scale) + ")";
  s += ",d(" + f2(r.d[0]) + "," + f2(r.d[1]) + "," + f2(r.d[2]) + ")";
  s += ",L" + std::string(TmpStrFloatPrec(r.length * scale, 6, false));
  return s;
}

void KmAabbfAddSphere(float box[6], const float s[4])
{
  KmAabbF::AddSphere(box, s);
}

Capsulef& KmCapsuleFromSegment(Capsulef& out, const KmSegmentSpec& spec, float s)
{
  float v[3];
  for (int a = 0; a < 3; ++a) {
    out.origin[a] = spec.start[a] * s;
    // Length and direction come from the scaled end points, so spec.dir need not be a unit vector:
    // direction 2, length 3 and s = 10 give length 60 and direction 1.
    v[a] = (spec.start[a] + spec.dir[a] * spec.length) * s - out.origin[a];
  }
  out.length = std::sqrt(Dot(v, v));
  for (int a = 0; a < 3; ++a) out.dir[a] = out.length > 0.0f ? v[a] / out.length : 0.0f;
  out.radius = spec.radius * s;
  return out;
}
