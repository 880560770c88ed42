// Collision volume records of legacy scene objects and the bounding
// hierarchies they hold. An object with a shape finer than its bounding sphere
// has two _KmCDVolumeStruc records, one in its own coordinates and one in
// world coordinates; each holds at most one simple primitive and at most one
// complex volume (a hierarchy of VmvHierarchyElm or a voxel segment).
//
// Every record comes from the TCont pool of its type. The game core builds
// hierarchies with VmvHierarchyElm::Create, copies them with CloneTree and
// attaches the copies with SetComplexVolume; the scene objects and the game
// core free records with _KmCDVolumeStruc::Release. No locks: the records are
// used from the frame thread, and the pools only report overlapping use.
#pragma once

#include "KmBoundsF.h"
#include "LegacyGraphics/KmGeometry.h"
#include "km_t/TContLabel.h"

#include <cstdint>

class TCont;
template <typename T>
struct TMatrix3;
template <typename T>
struct TMatrix4;

template <typename T>
struct Sphere
{
  T x, y, z;
  T r;
};
using VmvSphf32 = Sphere<float>;
using VmvSphi32 = Sphere<int32_t>;
using VmvCapsf32 = Capsulef;
template <>
struct TContLabel<VmvSphf32>
{
  static constexpr const char* kName = "VmvSphf32";
};
template <>
struct TContLabel<VmvSphi32>
{
  static constexpr const char* kName = "VmvSphi32";
};
template <>
struct TContLabel<VmvCapsf32>
{
  static constexpr const char* kName = "VmvCapsf32";
};

// A planar triangle or quad of a hierarchy.
struct VmvFacef32
{
  static constexpr uint32_t kVertexContactBits = 0x0f000000; // bits 24-27: vertices 0-3
  static constexpr uint32_t kEdgeContactBits = 0xf0000000;   // bits 28-31: edges 0-3

  float normal[3];
  uint32_t features;
  float vertex[4][3];
  float edgeDir[4][3]; // edge i runs from vertex i to the next one
  uint32_t quad;       // 0: a triangle of vertices 0-2
};

// An oriented box: centre, half extents and the box's axes in the rotation's
// first three groups of floats; a null rotation is an axis-aligned box.
template <typename TRotation>
struct VmCDOBB
{
  float c[3];
  float e[3];
  const TRotation* rot;
};
using VmCDOBBm4 = VmCDOBB<TMatrix4<float>>;
using VmOBBm4 = VmCDOBBm4;

// A block of up to 4 x 4 x 4 cells of one voxel layer, the complex volume of kind 2.
struct _KmVSegm
{
  uint16_t database;
  uint16_t layer;
  uint32_t flags; // bits 8-11 level of detail, 12-16 cell shift - 4, 17-22 cell counts - 1
  uint32_t xy;    // bits 0-16 x, 17-31 y, in cells, two's complement
  uint32_t z;     // bits 0-16 z
  uint64_t cellMask;
};

// One node of a bounding hierarchy: a list of siblings, each owning its
// primitive and the list of its children.
struct VmvHierarchyElm
{
  enum : uint32_t {
    kGroup = 0,  // no primitive
    kSphf = 1,   // VmvSphf32
    kSphi = 2,   // VmvSphi32
    kCaps = 3,   // VmvCapsf32
    kFace = 4,   // VmvFacef32
    kKindMask = 0x1f,
  };

  uint32_t kind;
  void* prim;
  VmvHierarchyElm* firstChild;
  VmvHierarchyElm* next;

  uint32_t Kind() const { return kind & kKindMask; }

  // A new element with the given links; the primitive is copied from contents
  // when given. Null when a pool cannot supply a record or the kind is unknown.
  static VmvHierarchyElm* Create(uint32_t kind, VmvHierarchyElm* next, VmvHierarchyElm* firstChild,
                                 const void* contents);
  // A copy of one element with its own primitive and no links, or null.
  static VmvHierarchyElm* Clone(const VmvHierarchyElm* elm);
  // A deep copy of elm, the rest of its list and all their descendants; null
  // (with nothing left taken) when any record cannot be had.
  static VmvHierarchyElm* CloneTree(const VmvHierarchyElm* elm);
  // Returns elm, the rest of its list and all descendants to their pools.
  static void ReleaseTree(VmvHierarchyElm* elm);

  // ---- geometry (VmvHierarchyGeom.cpp)
  // Writes the image of src under m (4 x 4, by columns) into dst, which has
  // src's shape (a CloneTree copy). sphere (centre, radius), when given,
  // grows around the leaves without moving its centre.
  static void TransformToWC(const VmvHierarchyElm* src, VmvHierarchyElm* dst, const float m[16], float sphere[4]);
  // The box of the list in its own coordinates; empty for a list without
  // primitives. leavesOnly skips the primitives of inner elements.
  static KmAabbF GetAABB(const VmvHierarchyElm* list, bool leavesOnly);
  static KmAabbF GetElmAABB(const VmvHierarchyElm* elm);
  // The first element in depth-first order whose primitive the sphere
  // touches under the margin, or null.
  static const VmvHierarchyElm* FindSphereHit(const VmvSphf32& q, const VmvHierarchyElm* list, bool leavesOnly,
                                              float margin);
  static bool SphereHitsElm(const VmvSphf32& q, const VmvHierarchyElm* elm, float margin);
};

struct _KmCDVolumeStruc
{
  enum : uint32_t {
    kSimpleMask = 0x7,  // bits 0-2
    kComplexMask = 0x18, // bits 3-4
    kComplexShift = 3,
  };
  // Simple kinds: 1 VmvSphi32, 2 VmvSphf32, 3 and 6 VmvCapsf32,
  // 4 VmCDOBB<TMatrix3<float>>, 5 VmCDOBBm4. Complex kinds: 1 hierarchy, 2 _KmVSegm.

  uint32_t kind;
  void* simple;
  void* complex;

  uint32_t SimpleKind() const { return kind & kSimpleMask; }
  uint32_t ComplexKind() const { return (kind & kComplexMask) >> kComplexShift; }

  // 0, or -1 for a kind of 3 or more (the record unchanged). A volume set
  // before is not released: callers release it first.
  int32_t SetComplexVolume(uint32_t complexKind, void* volume);
  void ReleaseSimpleVolume();
  void ReleaseComplexVolume();
  void Release();
};

// The record pools' names in their hazard and leak lines, whatever the compiler calls
// the types.
template <>
struct TContLabel<VmvFacef32>
{
  static constexpr const char* kName = "VmvFacef32";
};
template <>
struct TContLabel<_KmVSegm>
{
  static constexpr const char* kName = "_KmVSegm";
};
template <>
struct TContLabel<VmvHierarchyElm>
{
  static constexpr const char* kName = "VmvHierarchyElm";
};
template <>
struct TContLabel<_KmCDVolumeStruc>
{
  static constexpr const char* kName = "_KmCDVolumeStruc";
};

// For tests of the failure paths: while set, a record is refused whenever
// refuse(pool) is true, as when the pool cannot grow. Null restores the pools.
using KmCDPoolRefusal = bool (*)(const TCont* pool);
void KmCDSetPoolRefusal(KmCDPoolRefusal refuse);
