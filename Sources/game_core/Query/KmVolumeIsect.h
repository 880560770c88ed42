// Small geometric tests of the demo tools' primitives against voxel volumes,
// in finest-level voxel units: the ray (origin, unit direction, length) and
// the capsule around it, integer cubes and spheres, the LOD interval of a
// search; and the small physics helpers (box and sphere union, capsule from a
// segment). The ray queries and the tool execution call them.
#pragma once

#include "km_t/KmBase.h"
#include "kmVolumeCD/KmBoundsF.h"

#include "Core/Math/Vector.h"
#include "LegacyGraphics/KmGeometry.h"

#include <cstdint>
#include <string>

#include "LegacyGraphics/KmTransform.h"

#include "game_volume/kmVolumePlotterHead.h"

struct _AtlasElmRef;
struct _KmProjCore;
struct _VmObj2_;
namespace ke::database {
class LayerLod;
}

// The largest tool radius and ray widening the edits accept: 10 m.
inline constexpr float kMaxToolRadius = 81920.0f;

struct KmRayf
{
  float o[3];
  float d[3];
  float length;
};
using Raysegf = KmRayf;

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

namespace KESceneIsect {
// The hit of a ray query: the position in the hit volume's frame, its
// collection and LOD (-1 none), the hit's size code, the volume-to-world
// transform, the hit legacy object (null for collections) and the world position.
struct _VolumeIsectInfo
{
  TVector3<int> position{0, 0, 0};
  int16_t collection_id = -1;
  int8_t lod_i = -1;
  uint8_t size = 0;
  _KmTransform transform;
  _VmObj2_* o = nullptr;
  TVector3<int> pos{-1, -1, -1};

  void Reset() { *this = _VolumeIsectInfo{}; }
};
} // namespace KESceneIsect

// The nearest hit of a search so far. For object hits the element record of
// the hit atlas element follows (its kind byte first, its box in the last 24
// bytes); KmIsectHitReset clears its first word and empties its box.
struct KmIsectHit
{
  TVector3<int> position{0, 0, 0};
  int8_t pen = -1;
  int8_t size = 0;
  uint32_t tag = 0;
  union {
    uint8_t segm[32];
    struct
    {
      uint32_t hit;
      uint32_t visits;
      Box3<int> box;
    } rec;
  };
  KmIsectHit() : rec{0, 0, Box3<int>(true)} {}
  // Position, LOD byte and tag.
  bool SameHit(const KmIsectHit& o) const
  {
    return position.x == o.position.x && position.y == o.position.y && position.z == o.position.z && pen == o.pen &&
           tag == o.tag && size == o.size;
  }
};
static_assert(sizeof(KmIsectHit::rec) == 32);
void KmIsectHitReset(KmIsectHit& hit);
// The collection of an object's volume record, and a copy of the atlas
// element it points to (false when there is none of kind 2).
int32_t KmAtlasRefCollection(const _AtlasElmRef& ref);
bool KmAtlasElmCopy(const _AtlasElmRef& ref, const _KmVPlotterHead& atlas, uint8_t out[32]);
// The head's pens: the leading LOD records that have an occupancy LOD.
int32_t KmPenCount(const _KmVPlotterHead& head);
// The edits and queries keep unlocked statics: debug builds check that they
// all run on the first caller's (the frame) thread.
void KmAssertFrameThread();

struct _PrimVolumeIsectAgent
{
  struct PenCursors;
  struct _IsectParam
  {
    int32_t margin = 0;
    int32_t collection = -1;
    const _KmVPlotterHead* head = nullptr;
    uint64_t pen_lo_hi = 0; // low pen in the lower half, high pen in the upper
    Box3<int> box{true};    // search region at the coarsest pen, in the volume's frame
    const _KmTransform* transform = nullptr;
    PenCursors* cursors = nullptr; // the descent's BT handles, one per pen
  };
  // The world segment, then the same segment in the searched volume's frame.
  struct Segments
  {
    KmRayf world;
    KmRayf volume;
  };
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;
  static uint64_t PackLevels(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }

  _PrimVolumeIsectAgent() = default;
  _PrimVolumeIsectAgent(const _KmProjCore* world, uint32_t collectionMask)
    : mWorld(world), mCollectionMask(collectionMask)
  {
  }

  const _KmProjCore* mWorld = nullptr;
  uint32_t mCollectionMask = 0xFFFFFFFFu;
  uint32_t mFlags = 3; // bit 0: clamp a range above a collection's, bit 1: one below
  int32_t mSdpSeenMin = 0x7fffffff, mSdpSeenMax = -1;
  // Coarse BTs, child BTs, cells, groups, voxels tested, node overlap tests.
  uint32_t mCounters[6] = {};
  float mDistanceScale = 0.0f;
  uint32_t mDebug = 0;
  // Set by a caller that only asks whether the ray meets matter: the descent
  // stops at the first hit it finds, which need not be the nearest.
  bool mAnyHit = false;
  bool mFound = false; // a hit was recorded since Query began (Query clears it)

  // ---- the query front: mode 0 static then dynamic, 1 dynamic then static,
  // 2 static only, 3 dynamic only; levels are voxel shifts (low half, high half,
  // 0xFFFFFFFF the collection's own bound).
  KESceneIsect::_VolumeIsectInfo Query(const KmRayf& ray, uint64_t levels, uint32_t widening, uint32_t mode);
  KESceneIsect::_VolumeIsectInfo QueryCollections(KmRayf& ray, uint64_t levels, uint32_t widening, KmIsectHit& state);
  int32_t QueryCollection(KmRayf& ray, int32_t index, uint64_t levels, uint32_t widening, KmIsectHit& state);

  // ---- the descent
  void IntersectCollectionLods(Segments& seg, _IsectParam& param, KmIsectHit& state);
  void _TraverseNode(Segments& seg, int32_t penIndex, const TVector3<int>& origin, _IsectParam& param,
                     KmIsectHit& state);
  void _IsectBtVoxels(Segments& seg, int32_t penIndex, const TVector3<int>& origin, const uint8_t mask[64],
                      _IsectParam& param, KmIsectHit& state);
  KESceneIsect::_VolumeIsectInfo& GetDynamicIsect(KESceneIsect::_VolumeIsectInfo& out, const KmRayf& ray,
                                                  uint64_t lodRange, uint32_t margin, KmIsectHit& state);
  // The same on a segment the hits shorten, for the combined modes.
  KESceneIsect::_VolumeIsectInfo& GetDynamicIsectOn(KESceneIsect::_VolumeIsectInfo& out, KmRayf& ray,
                                                    uint64_t lodRange, uint32_t margin, KmIsectHit& state);
  int32_t _GetIsect(KmRayf& worldSegment, const _AtlasElmRef& volume, _KmTransform& transform,
                    uint64_t lodRange, uint32_t margin, KmIsectHit& state);

  bool IsBoxNearPoint(const float p[3], const TVector3<int>& cubeOrigin, int32_t edge, float factor) const;
  bool RayHitsCube(const KmRayf& ray, const TVector3<int>& centre, int32_t halfEdge, int32_t margin) const;
  // Shortens the ray to where it enters the sphere; true when it reaches it.
  bool ClipRayToSphere(KmRayf& ray, const int32_t sphere[4], int32_t margin) const;
  // 0 when the interval was stored in param.pen_lo_hi, 1 when it is refused.
  static int32_t ClipLodInterval(_IsectParam& param, uint64_t requested, uint64_t available, bool allowAbove,
                                 bool allowBelow);
};

// The unit surface normal at a voxel of the pen from the Gaussian-smoothed
// occupancy around it, pointing into empty space; dir gets trunc(2 * normal).
TVector3<float> DemoEstimateSurfaceNormal(TVector3<float>& normal, const _KmVPlotterHead::LodRecord& pen,
                                          const TVector3<int>& p, TVector3<int>& dir);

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
