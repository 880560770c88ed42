// Primitives and bounding hierarchies against voxel volume segments.
//
// A segment collides through the voxels the database holds for it: a fixed
// descent from its cells (BTs of LOD L + 1) through the BTs of LOD L, their
// mask words and bytes down to single voxels, each level pruned by a bounding
// sphere and visited nearest first. Occupied voxels become integer spheres
// handed to the primitive-versus-sphere contact routines, which record into
// the caller's VmCDRec. The caller builds the _KmVSegmLookup (and releases
// it); the walks move its handles and may clear cells of the segment's mask
// that the coarser level shows empty. Frame thread only, like VmCDResult.
#pragma once

#include "KmVSegm.h"
#include "VmCDPrimitives.h"

#include <cstdint>

// The primitive walks; each returns 0 and leaves what it found in the record.
int VmVolumeCDIsect(const Capsulef& caps, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvSphi32& s, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvSphf32& s, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmCDRay& ray, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const Vec3f& p, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmCDOBBm4& box, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);

// Voxel-sphere kernels: 1 when a contact was offered to the record.
int VmVolumeCDIsect(const Capsulef& caps, const VmvSphi32& s, VmCDRec& rec, int orie);
int VmVolumeCDIsect(const VmvSphf32& sph, const VmvSphi32& s, VmCDRec& rec, int orie);
// The capsule as a cylinder whose ends are extended by the grown radius.
int VmVolumeCDTest(const Capsulef& caps, const VmvSphi32& s, int swell);

// The state of one hierarchy-against-segment query.
struct _KmVSegmHieWalk
{
  _KmVSegmLookup* lookup;
  int32_t origin[3];
  int32_t sphere[4]; // the segment's bounding sphere
  uint32_t counts[3];
  uint32_t cellIndex[3];
  int32_t cellCorner[3];
  int32_t voxelRadius; // circumscribed: trunc(sqrt(3) * v / 2)
  int32_t voxelRadiusExcess;
  int32_t voxelShift;
  int32_t voxelEdge;
  int32_t halfVoxelEdge;

  int32_t CellRadius() const { return 16 * voxelRadius; }

  static void Init(_KmVSegmHieWalk& walk, const _KmVSegmLookup& lookup);
  // 0 at the end of the list, or mCount once it reached mCountLimit.
  static int64_t WalkSegment(_KmVSegmHieWalk& walk, const VmvHierarchyElm* first, VmCDRec& rec, int orie);
  static int64_t WalkCell(_KmVSegmHieWalk& walk, const VmvHierarchyElm* first, const int32_t cellCentre[3],
                          VmCDRec& rec, int orie);
};

// The per-element cell descent of the hierarchy walk.
struct _VmVolumeCDHieVSegmElmHelper
{
  // The element's size (integer radius) when its primitive overlaps the
  // sphere, else 0; centre gets the element's centre as integers. Faces
  // give 0.
  static int32_t TestHiePrimVPrim(const VmvHierarchyElm& elm, const int32_t sphere[4], int swell, int32_t centre[3]);

  static int64_t SphereVsBts(_KmVSegmHieWalk& walk, const VmvHierarchyElm& elm, int octant, VmCDRec& rec, int orie);
  static int64_t CapsVsBts(_KmVSegmHieWalk& walk, const VmvHierarchyElm& elm, int octant, VmCDRec& rec, int orie);
  static int64_t SphereVsWords(_KmVSegmHieWalk& walk, const VmvHierarchyElm& elm, const uint64_t words[8], int octant,
                               const int32_t corner[3], VmCDRec& rec, int orie);
  static int64_t CapsVsWords(_KmVSegmHieWalk& walk, const VmvHierarchyElm& elm, const uint64_t words[8], int octant,
                             const int32_t corner[3], VmCDRec& rec, int orie);
  static int64_t SphereVsBytes(_KmVSegmHieWalk& walk, const VmvHierarchyElm& elm, const uint8_t bytes[8], int octant,
                               const int32_t corner[3], VmCDRec& rec, int orie);
  static int64_t CapsVsBytes(_KmVSegmHieWalk& walk, const VmvHierarchyElm& elm, const uint8_t bytes[8], int octant,
                             const int32_t corner[3], VmCDRec& rec, int orie);
  static int64_t SphereVsVoxels(_KmVSegmHieWalk& walk, const VmvSphf32& prim, uint8_t byte, const int32_t corner[3],
                                VmCDRec& rec, int orie);
  static int64_t CapsVsVoxels(_KmVSegmHieWalk& walk, const Capsulef& prim, uint8_t byte, const int32_t corner[3],
                              VmCDRec& rec, int orie);
};

// A hierarchy against a segment: the count the walk stopped at (clamped to
// INT32_MAX), or 0. Adds the lookup's database counters to the record.
int32_t VmVolumeCDIsect(const VmvHierarchyElm* first, _KmVSegmLookup& lookup, VmCDRec& rec, int orie);

// The fixed order of a mask byte's voxels.
extern const uint8_t kVmCDVoxelBitOrder[8];

// For tests: while set, every voxel sphere a primitive walk acts on or the
// hierarchy walk hands to a kernel is passed to the trace first. Null stops.
using KmVSegmVoxelTrace = void (*)(const VmvSphi32& voxel, void* user);
void KmVSegmSetVoxelTrace(KmVSegmVoxelTrace trace, void* user);
