// The legacy scene's object queries that live in the engine library: the
// distinct objects of a chain of grid cells, and the swept-sphere query the
// game core's interaction code uses to find the objects an interaction
// primitive reaches. The scene itself (its grid, the cell traversal, object
// internals) belongs to the legacy physics layer, which installs its scene
// through KmSetLegacyScene; only the fields read here are declared.
//
// Chains are _TSimpleChain_ nodes from their TCont pools; the caller returns
// the nodes of a result chain when done. One query at a time: the queries use
// single-threaded pools and a mark bit on the objects.
#pragma once

#include "TCont.h"

#include <cstdint>

struct _VmObj2_;
using VmObj2 = _VmObj2_;
struct SceneCell;

// The physics layer's scene grid, as the queries see it.
class KmLegacyScene
{
public:
  virtual ~KmLegacyScene() = default;
  // The cells the sphere of the given radius passes through while it moves
  // from origin along the unit direction over length; null when none.
  virtual _TSimpleChain_<SceneCell*>* GatherAlongCapsule(const float origin[3], const float dir[3], float radius,
                                                         float length) = 0;
};

// Installs the scene the sweep query searches (null: none).
void KmSetLegacyScene(KmLegacyScene* scene);
KmLegacyScene* KmGetLegacyScene();

struct SceneCell
{
  _TSimpleChain_<VmObj2*>* objects = nullptr; // the objects overlapping the cell

  static _TSimpleChain_<SceneCell*>* GatherAlongCapsule(KmLegacyScene* scene, const float origin[3],
                                                        const float dir[3], float radius, float length);
};

// A moving sphere: from origin along the unit direction over length.
struct VmSweepQuery
{
  float origin[3];
  float dir[3];
  float length;
  float radius;
};

struct _VmObj2_
{
  static constexpr uint32_t kOnChainFlag = 0x800; // already on the chain being built

  uint32_t flags = 0;
  int32_t bsphere[4] = {}; // bounding sphere: centre x, y, z, radius

  // Consumes the cell chain; returns a new chain of the distinct objects of
  // those cells in reverse order of discovery, null when empty or when no
  // chain node can be had. With clearMarks false the objects stay marked.
  static _TSimpleChain_<VmObj2*>* CollectFromCells(_TSimpleChain_<SceneCell*>* cells, bool clearMarks);

  // The objects of the installed scene whose bounding spheres the query's
  // sphere touches; cellCount, when given, receives the cells visited.
  static _TSimpleChain_<VmObj2*>* SweepQuery(const VmSweepQuery& query, int32_t* cellCount);

  // 1 when the segment passes within (sphere radius + margin) of the centre.
  static int32_t CapsuleTouchesBSphere(const float origin[3], const float dir[3], float length,
                                       const int32_t bsphere[4], int32_t margin);
};
