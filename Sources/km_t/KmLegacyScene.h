// The legacy scene's records and the object queries that live in the engine
// library: the distinct objects of a chain of scene cells, and the swept-sphere
// query the game core's interaction code uses to find the objects an
// interaction primitive reaches. The scene itself (its tables, the cell tree
// and its walks, the object operations declared below) is built in
// kmLegacyScene, which installs its scene through KmSetLegacyScene; link
// ke_legacy_scene to call those operations.
//
// Chains are _TSimpleChain_ nodes from their TCont pools; the caller returns
// the nodes of a result chain when done. One query at a time: the queries use
// single-threaded pools and a mark bit on the objects.
#pragma once

#include "TCont.h"
#include "TObjRef.h"

#include <cstdint>

struct _VmObj2_;
using VmObj2 = _VmObj2_;
struct SceneCell;
struct VmJointf;
struct _KmPhysKineticProps;
class VmScene;

// The scene the engine library's queries search, as they see it.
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

// One cell of the scene's octree: a cube of edge 2^level, min <= p < max.
struct SceneCell
{
  static constexpr uint32_t kDepthMask = 0x1F;
  static constexpr uint32_t kLevelShift = 5;  // bits 5-9
  static constexpr uint32_t kOctantShift = 10; // bits 10-12
  enum : int32_t { kNegX, kPosX, kNegY, kPosY, kNegZ, kPosZ };

  uint32_t info = 0;
  int32_t min[3] = {};
  int32_t max[3] = {};
  float centre[3] = {};
  float radius = 0.0f; // of the bounding sphere
  SceneCell* children[8] = {}; // octant o: bit 0 upper x, bit 1 upper y, bit 2 upper z
  SceneCell* neighbours[6] = {}; // -x, +x, -y, +y, -z, +z
  SceneCell* parent = nullptr;
  _TSimpleChain_<VmObj2*>* objects = nullptr; // the objects stored in the cell

  int32_t Level() const { return int32_t((info >> kLevelShift) & 0x1F); }
  int32_t Depth() const { return int32_t(info & kDepthMask); }
  int32_t Octant() const { return int32_t((info >> kOctantShift) & 7); }
  bool IsLeaf() const { return children[0] == nullptr; }

  static _TSimpleChain_<SceneCell*>* GatherAlongCapsule(KmLegacyScene* scene, const float origin[3],
                                                        const float dir[3], float radius, float length);

  // ---- the tree (kmLegacyScene)
  static int32_t Insert(SceneCell* cell, VmObj2* obj, bool checkOverlap);
  static int32_t AddObject(SceneCell* cell, VmObj2* obj);
  static int32_t RemoveObject(SceneCell* cell, VmObj2* obj);
  static SceneCell* FindCell(SceneCell* cell, const int32_t p[3], int32_t level);
  static SceneCell* Descend(SceneCell* cell, const int32_t p[3], int32_t level);
  static int32_t Subdivide(SceneCell* cell);
  static int32_t CreateChild(SceneCell* cell, int32_t octant);
  static void Release(SceneCell* cell);

  // ---- the queries (kmLegacyScene): 0, or -1 with an empty list when no
  // chain node could be had.
  static int32_t CollectInSphere(SceneCell* root, const int32_t sphere[4], _TSimpleChain_<SceneCell*>*& list);
  static int32_t CollectInSphereF(SceneCell* root, const float sphere[4], _TSimpleChain_<SceneCell*>*& list);
  static int32_t CollectAlongRay(SceneCell* root, const float origin[3], const float dir[3], float length,
                                 _TSimpleChain_<SceneCell*>*& list);
  static int32_t CollectAlongSweptSphere(SceneCell* root, const float origin[3], const float dir[3], float radius,
                                         float length, _TSimpleChain_<SceneCell*>*& list);
  static _TSimpleChain_<SceneCell*>* CellsAlongRay(SceneCell* root, const float origin[3], const float dir[3],
                                                   float length);
  static _TSimpleChain_<SceneCell*>* CellsAlongSweptSphere(SceneCell* root, const float origin[3],
                                                           const float dir[3], float radius, float length);
  static bool RayHitsBSphere(const SceneCell* cell, const float origin[3], const float dir[3], float margin,
                             float maxDistance);
  static bool OverlapsSphere(const SceneCell* cell, const int32_t sphere[4]);
  static bool OverlapsSphereF(const SceneCell* cell, const float sphere[4]);

  // The walks under the queries' general and fast paths.
  static int32_t CollectInSphereAll(SceneCell* root, const int32_t sphere[4], _TSimpleChain_<SceneCell*>*& list);
  static int32_t CollectAlongRayAll(SceneCell* root, const float origin[3], const float dir[3], float margin,
                                    float maxDistance, _TSimpleChain_<SceneCell*>*& list);
  static int32_t CollectPath(SceneCell* cell, const int32_t p[3], _TSimpleChain_<SceneCell*>*& list);
  static int32_t CollectRayCells(SceneCell* root, const float origin[3], const float dir[3], float margin,
                                 float maxDistance, _TSimpleChain_<SceneCell*>*& list)
  {
    return CollectAlongRayAll(root, origin, dir, margin, maxDistance, list);
  }
  static int32_t CollectPointCells(SceneCell* cell, const int32_t p[3], _TSimpleChain_<SceneCell*>*& list)
  {
    return CollectPath(cell, p, list);
  }
  static int32_t CollectSphereCells(SceneCell* root, const int32_t sphere[4], _TSimpleChain_<SceneCell*>*& list)
  {
    return CollectInSphereAll(root, sphere, list);
  }
};

using _SceneCell_ = SceneCell;

// A moving sphere: from origin along the unit direction over length.
struct VmSweepQuery
{
  float origin[3];
  float dir[3];
  float length;
  float radius;
};

// An entry of an object's special-property chain; release, when set, is
// called with the entry before the object's chain goes back to its pool.
struct _VmObjSpecialProps_
{
  uint32_t tag;
  uint32_t id;
  void* data;
  void (*release)(_VmObjSpecialProps_& props);
};

// A component record hung on an object (the voxel volume body: tag 0x0076786D).
struct _KmLegacyObjExtension
{
  static constexpr uint32_t kVoxelVolumeTag = 0x0076786D;

  uint32_t tag;
  void* data;
  _KmLegacyObjExtension* next;
};

// The simple collision types (flags bits 4-5) and complex ones (bits 6-8).
enum : uint32_t { V_SCENE_SPHERE = 0, V_BSPHERE_COMBI = 1, V_BCAPS_COMBI = 2, V_BBOX = 3 };
enum : uint32_t {
  V_COMPLEX_NONE = 0,
  V_COMPLEX_HO = 1,
  V_COMPLEX_HOCOMBI = 2,
  V_COMPLEX_WC_AA = 3,
  V_COMPLEX_WC_O = 4,
  V_COMPLEX_COMBI = 5,
};

// A legacy scene object, kept in the scene's object table under oidx.
struct _VmObj2_
{
  static constexpr uint32_t kOnChainFlag = 0x800;    // bit 11: already on the chain being built
  static constexpr uint32_t kVoxelVolumeFlag = 0x400; // bit 10: carries a voxel volume
  static constexpr uint32_t kNetMovedFlag = 0x4000;   // bit 14
  static constexpr uint32_t kSimulatedFlag = 0x8000;  // bit 15
  static constexpr uint32_t kVolumeTypeMask = 0x1F0;  // bits 4-8
  static constexpr uint32_t kNoDynProps = 0xFFFFFFFFu;

  struct Collidee
  {
    uint64_t stamp; // frame of the last contact
    uint32_t id;
  };

  // The free-list link of the pool lies over flags and oidx.
  uint32_t flags = 0;
  int32_t oidx = 0;
  TObjRef name;
  TObjRef path;
  int32_t meshIdx = 0;
  VmJointf* joint = nullptr;
  uint32_t cellInfo = 0; // bits 0-2 placement kind, 3-7 storage level, 8-12 subdivision level
  union {
    int32_t bsphere[4] = {}; // the object's own bounding sphere
    struct
    {
      int32_t pos[3];
      int32_t radius;
    };
  };
  int32_t cdVolOC = 0;
  int32_t cdVolWC = 0;
  int32_t physClass = 0;
  _KmPhysKineticProps* kinetic = nullptr;
  uint32_t dynPropsIdx = 0;
  _TSimpleChain_<_VmObjSpecialProps_>* specialProps = nullptr;

  // Read by the world driver, the scene objects and the game core.
  // The owning scene object's 128-bit uid: its first word, then its second.
  uint64_t ownerUid[2] = {};
  int32_t box[6] = {}; // integer bounds: min x, y, z, max x, y, z
  uint32_t materialId = 0;
  _KmLegacyObjExtension* extensions = nullptr;
  Collidee collidees[4] = {};

  // The cells the object was entered into, so that it leaves exactly those
  // even when the tree was subdivided in between.
  _TSimpleChain_<SceneCell*>* placedCells = nullptr;

  uint32_t SimpleType() const { return (flags >> 4) & 3; }
  uint32_t ComplexType() const { return (flags >> 6) & 7; }
  uint32_t PlacementKind() const { return cellInfo & 7; }
  uint32_t StorageLevel() const { return (cellInfo >> 3) & 0x1F; }
  uint32_t SubdivisionLevel() const { return (cellInfo >> 8) & 0x1F; }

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
  static bool SphereTouchesCapsule(const float origin[3], const float dir[3], float length, const int32_t bsphere[4],
                                   int32_t margin)
  {
    return CapsuleTouchesBSphere(origin, dir, length, bsphere, margin) != 0;
  }

  // ---- the record (kmLegacyScene)
  static _VmObj2_* Alloc(bool clear);
  static void Release(_VmObj2_* obj);
  static void SetOidx(_VmObj2_* obj, int32_t oidx) { obj->oidx = oidx; }
  static int32_t SetCDVolumes(_VmObj2_* obj, int32_t idxOC, int32_t idxWC);
  static void ReleaseCDVolumes(_VmObj2_* obj, bool freeRecords);
  static void ClearCDVolumes(_VmObj2_* obj, bool release) { ReleaseCDVolumes(obj, release); }

  // ---- transform and meshes (kmLegacyScene)
  static int32_t CreateJointf(_VmObj2_* obj, const float m[16], bool withMesh);
  static int32_t AttachJointf(_VmObj2_* obj, const float m[16], bool recalc);
  static void SetPosition(_VmObj2_* obj, const float pos[3], bool recalc, bool setIntPos);
  static int32_t AddMesh(_VmObj2_* obj, int32_t meshIdx);
  static void RecalcWCVolumes(_VmObj2_* obj, const float m[16], float sphere[4]);
  static void RecalcWCVolumes(_VmObj2_* obj, float sphere[4]);
  // The object's box in its own coordinates (min xyz, max xyz): its bounding
  // sphere's cube, or with useComplex its hierarchy's box; returns box.
  static float* GetABBBOcFromCDVolume(const _VmObj2_* obj, float box[6], bool useComplex, bool leavesOnly);

  // ---- the cell tree (kmLegacyScene)
  static int32_t UpdateCell(SceneCell* root, _VmObj2_* obj, bool noBoundsCheck);
  static int32_t RemoveFromCells(SceneCell* root, _VmObj2_* obj, const int32_t pos[3], bool descendOnly);
  static bool OverlapsCellBox(const _VmObj2_* obj, const int32_t box[6]);

  // ---- special properties (kmPhys)
  // Pushes {tag, value, no release} at the head of the chain, so the newest
  // entry of a tag is found first: 0, or -1 when no node can be had.
  static int32_t AddSpecialProps(_VmObj2_* obj, uint32_t tag, uint32_t value);
  // The nth entry (from the head) carrying the tag, null when there is none.
  static _VmObjSpecialProps_* FindSpecialProps(_VmObj2_* obj, uint32_t tag, int32_t nth = 0);
};
template <>
struct TContLabel<_VmObj2_>
{
  static constexpr const char* kName = "VmObj2";
};
template <>
struct TContLabel<SceneCell>
{
  static constexpr const char* kName = "SceneCell";
};

template <>
struct _TSimpleChain_<VmObj2*>
{
  VmObj2* value;
  _TSimpleChain_* next;

  static void FreeChain(_TSimpleChain_*& head)
  {
    auto* pool = TCont::Instance<_TSimpleChain_>();
    if (!pool) return;
    while (head) {
      _TSimpleChain_* next = head->next;
      pool->Free(head);
      head = next;
    }
  }
  // 0, or -1 when no node can be had (the chain unchanged); no duplicate test.
  static int32_t Add(_TSimpleChain_*& head, VmObj2* obj);
  // Unlinks the first node holding obj: 0, or -1 when none does.
  static int32_t Remove(_TSimpleChain_*& head, VmObj2* obj);
};
