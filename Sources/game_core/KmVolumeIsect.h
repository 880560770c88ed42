// Small geometric tests of the demo tools' primitives against voxel volumes,
// in finest-level voxel units: the ray (origin, unit direction, length) and
// the capsule around it, integer cubes and spheres, the LOD interval of a
// search; and the small physics helpers (box and sphere union, capsule from a
// segment). The ray queries and the tool execution call them.
#pragma once

#include "km_t/KmBase.h"
#include "kmVolumeCD/KmBoundsF.h"

#include "Core/Math/Vector.h"

#include <cstdint>
#include <string>

class _KmVPlotterHead;
struct _KmTransform;

// Origin x, y, z; unit direction x, y, z; length; radius. A sphere has length 0.
struct Capsulef
{
  float o[3];
  float d[3];
  float length;
  float radius;
};

struct KmRayf
{
  float o[3];
  float d[3];
  float length;
};

// The integer box of the segment origin .. origin + length * direction: minima
// floored and maxima ceiled, so the box holds every point of the segment.
Box3<int> KmSegmentAabbI(const KmRayf& ray);
// The integer box of the capsule: the segment's box grown by the radius.
Box3<int> KmCapsuleAabbI(const Capsulef& capsule);
bool KmCapsuleHasPoint(const Capsulef& capsule, const float p[3]);

// The ray in the transform's local frame, with the integer offset added.
KmRayf KmRayToLocal(const _KmTransform& transform, const KmRayf& ray, const TVector3<int>& offset);
// "o(x,y,z),d(x,y,z),L" with the origin and length scaled.
std::string KmRayText(const KmRayf& ray, float scale);
// Log lines that show a box print nothing after their label.
inline const char* KmBoxIText(const Box3<int>&) { return ""; }

struct _PrimVolumeIsectAgent
{
  struct _IsectParam
  {
    const _KmVPlotterHead* head = nullptr;
    uint64_t pen_lo_hi = 0; // low pen in the lower half, high pen in the upper
  };
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;
  static uint64_t PackLevels(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }

  float mDistanceScale = 1.0f;

  bool IsBoxNearPoint(const float p[3], const TVector3<int>& cubeOrigin, int32_t edge, float factor) const;
  bool RayHitsCube(const KmRayf& ray, const TVector3<int>& centre, int32_t halfEdge, int32_t margin) const;
  // Shortens the ray to where it enters the sphere; true when it reaches it.
  bool ClipRayToSphere(KmRayf& ray, const int32_t sphere[4], int32_t margin) const;
  // 0 when the interval was stored in param.pen_lo_hi, 1 when it is refused.
  static int32_t ClipLodInterval(_IsectParam& param, uint64_t requested, uint64_t available, bool allowAbove,
                                 bool allowBelow);
};

// Grows the float box (min x, y, z, max x, y, z) by the sphere's bounding cube
// (KmAabbF::AddSphere).
void KmAabbfAddSphere(float box[6], const float sphere[4]);
// Grows the sphere (centre, radius) to hold s (KmSphereF::AddSphere).
inline void KmSphereGrow(float sphere[4], const float s[4], bool recentre)
{
  KmSphereF::AddSphere(sphere, s, recentre);
}

struct KmSegmentSpec
{
  float start[3];
  float dir[3];
  float length;
  float radius;
};
// The capsule of the segment scaled by s; a zero-length segment gets a zero direction.
Capsulef& KmCapsuleFromSegment(Capsulef& out, const KmSegmentSpec& spec, float s);
