/*
 * Approximates boxes as capsules and uses them to darken a 3x3x3 grid of grey samples over a cubic
 * node; separately, it tracks the box nearest to a query point. For shading, a cheap sphere test
 * over the capsule list decides whether a node is sampled at all, and both steps share one
 * point-to-segment distance helper. The probe keeps its running best between calls, so candidates
 * can arrive one by one, and it stores the winner's box as a transformed corner plus edges.
 */
#include "kmRendLightOccluders.h"

#include "LegacyGraphics/KmTransform.h"

#include <algorithm>
#include <cmath>

namespace KERendVolume {

LightOccluderCapsule _LightOccluders::MakeCapsuleFromAabb(const int32_t box[6]) const
{
  int64_t e[3];
  for (int k = 0; k < 3; ++k) e[k] = int64_t(box[3 + k]) - int64_t(box[k]);
  // Ties fall to the later axis: with equal x and y extents above z, y is chosen.
  const int a = (e[0] > e[1] && e[0] > e[2]) ? 0 : (e[1] > e[2] ? 1 : 2);
  // Only x and z set the radius. Extents 1000, 4000, 1200 give radius 500, length 3000 and ends
  // 1500 either side of the centre in y.
  const int64_t r = std::min(e[2], e[0]) / 2;
  // The floor keeps the two ends apart, so a cube still yields a usable direction.
  const int64_t length = std::max<int64_t>(e[a] - 2 * r, 409);
  const int64_t half = length >> 1;
  double start[3], end[3];
  for (int k = 0; k < 3; ++k)
  {
    const int64_t c = (int64_t(box[k]) + int64_t(box[3 + k])) >> 1;
    start[k] = double(float(c - (k == a ? half : 0)));
    end[k] = double(float(c + (k == a ? half : 0)));
  }
  LightOccluderCapsule cap;
  const double d[3] = {end[0] - start[0], end[1] - start[1], end[2] - start[2]};
  const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  for (int k = 0; k < 3; ++k)
  {
    cap.start[k] = float(start[k]);
    cap.direction[k] = float(d[k] / (len + 1e-18));
  }
  cap.length = float(length);
  cap.radius = float(r) * radiusScale + radiusBias;
  return cap;
}

namespace {

// Squared distance from m to the capsule's segment, and the projection
// parameter before clamping.
float SegmentDist2(const LightOccluderCapsule& c, const float m[3], float& t)
{
  const float v[3] = {m[0] - c.start[0], m[1] - c.start[1], m[2] - c.start[2]};
  t = v[0] * c.direction[0] + v[1] * c.direction[1] + v[2] * c.direction[2];
  const float tc = std::clamp(t, 0.0f, c.length);
  float d2 = 0;
  for (int k = 0; k < 3; ++k)
  {
    const float q = c.start[k] + c.direction[k] * tc - m[k];
    d2 += q * q;
  }
  return d2;
}

} // namespace

// Cheapest rejection first: distance to the infinite line, then the range along the axis, then the
// exact segment distance. The cross product equals that line distance only because the direction
// has unit length.
bool _LightOccluders::AnyCapsuleNearSphere(const float m[3], float s) const
{
  for (const LightOccluderCapsule& c : capsules)
  {
    const float R = std::trunc(c.radius) + s;
    const float v[3] = {m[0] - c.start[0], m[1] - c.start[1], m[2] - c.start[2]};
    const float* d = c.direction;
    const float x[3] = {v[1] * d[2] - v[2] * d[1], v[2] * d[0] - v[0] * d[2], v[0] * d[1] - v[1] * d[0]};
    if (x[0] * x[0] + x[1] * x[1] + x[2] * x[2] > R * R) continue;
    float t;
    const float d2 = SegmentDist2(c, m, t);
    if (t < -R || t > c.length + R) continue;
    if (d2 <= R * R) return true;
  }
  return false;
}

// Returns 0 and leaves out untouched when no capsule is near; otherwise fills all 27 entries, x
// fastest, and returns 1.
uint32_t _LightOccluders::ComputeNodeOcclusion(const int32_t p[3], int32_t size, uint32_t out[27],
                                               const _KmTransform* transform) const
{
  const int32_t half = size >> 1;
  TVector3<float> centre{float(int64_t(p[0]) + half), float(int64_t(p[1]) + half), float(int64_t(p[2]) + half)};
  if (transform && transform->kind != _KmTransform::kIdentity)
  {
    TVector3<float> local;
    transform->InverseTransformPoint(local, centre, TVector3<int>{0, 0, 0});
    centre = local;
  }
  const float c[3] = {centre.x, centre.y, centre.z};
  if (!AnyCapsuleNearSphere(c, float(size) * std::sqrt(3.0f) * 0.5f)) return 0;
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i)
      {
        const float pt[3] = {float(int64_t(p[0]) + int64_t(i) * half), float(int64_t(p[1]) + int64_t(j) * half),
                             float(int64_t(p[2]) + int64_t(k) * half)};
        float occ = 0;
        for (const LightOccluderCapsule& cap : capsules)
        {
          float t;
          const float d = std::sqrt(SegmentDist2(cap, pt, t));
          const float denom = falloffScale * cap.radius + falloffBias;
          if (denom <= 0) continue;
          // The strongest capsule wins; contributions don't add up. Radius 100, distance 75 and
          // denom 50 give 0.5, and beyond the radius the value is negative and drops out.
          occ = std::max(occ, std::min(1.0f, (cap.radius - d) / denom));
        }
        occ = std::min(occ, maxDarkening);
        // Occlusion 0.5 gives grey 128, and full occlusion gives 1 rather than 0.
        const uint32_t grey = uint32_t(std::clamp(255.0f - occ * 254.0f, 0.0f, 255.0f));
        out[9 * k + 3 * j + i] = 0xFF000000u | grey * 0x010101u;
      }
  return 1;
}

void _NearestNodeProbe::Consider(uint32_t entityId, bool entityFlag, const _KmTransform& transform,
                                 _RendKEVVGraphNode* node, uint32_t level, const int32_t box[6])
{
  KmAabbI nodeBox;
  std::copy(box, box + 3, nodeBox.min);
  std::copy(box + 3, box + 6, nodeBox.max);
  if (!KmSphereOverlapsAabbI(sphere[0], sphere[1], sphere[2], sphere[3], nodeBox)) return;
  float q[3], d2 = 0;
  for (int k = 0; k < 3; ++k)
  {
    // A point inside the box clamps to itself, giving distance zero.
    q[k] = std::clamp(float(point[k]), float(box[k]), float(box[3 + k]));
    const float dq = float(point[k]) - q[k];
    d2 += dq * dq;
  }
  // Id 0xFFFFFFFF means no candidate yet. On equal distance the earlier one stays.
  if (bestEntity != 0xFFFFFFFFu && d2 >= bestDistance * bestDistance) return;
  bestEntity = entityId;
  bestDistance = std::sqrt(d2);
  bestLevel = level;
  bestFlag = entityFlag;
  transform.GetMatrix(bestTransform);
  std::copy(box, box + 6, bestBox);
  bestNode = node;
  const TMatrix4<float>& m = bestTransform;
  // Row-vector convention, with translation in row 3. The matrix aliases bestTransform, so it must
  // be filled first.
  for (int c = 0; c < 3; ++c) bestPoint[c] = q[0] * m(0, c) + q[1] * m(1, c) + q[2] * m(2, c) + m(3, c);
  KmTransformIntPoint(bestWorldBox, box, m);
}

// out[0] is the transformed minimum corner; out[1] to out[3] are the box edges as vectors, without
// translation. Adding all four gives the opposite corner.
void KmTransformIntPoint(float out[4][3], const int32_t box[6], const TMatrix4<float>& m)
{
  auto map = [&](const float v[3], float outp[3], bool point) {
    for (int c = 0; c < 3; ++c)
      outp[c] = v[0] * m(0, c) + v[1] * m(1, c) + v[2] * m(2, c) + (point ? m(3, c) : 0.0f);
  };
  const float lo[3] = {float(box[0]), float(box[1]), float(box[2])};
  map(lo, out[0], true);
  for (int a = 0; a < 3; ++a)
  {
    float e[3] = {0, 0, 0};
    // Widened to 64 bits because the difference of two int32 values can overflow.
    e[a] = float(int64_t(box[3 + a]) - int64_t(box[a]));
    map(e, out[1 + a], false);
  }
}

} // namespace KERendVolume
