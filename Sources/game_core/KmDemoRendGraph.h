// The demo render graph: the one process-wide render graph of the older voxel
// renderer generation. Entities show voxel collections through a 4 x 4 x 4 grid
// of root nodes over an octree of render nodes; two layer sets (one per source
// collection slot) carry a volume pyramid and large per-set tables. After every
// voxel edit the edit code runs the invalidation sweep over the changed box.
// No operation of this system adds entities, so in practice the sweep resets
// the pyramids; the per-set tables (about 36 MB of empty node images) are
// therefore made on first use, not with the graph.
//
// The graph lives in the game core's statics owner (KmGameCoreStatics.h).
// Frame thread only; the sweep takes no lock and never allocates.
#pragma once

#include "game_core/Query/KmVolumePyramid.h"

#include "LegacyGraphics/KmTransform.h"
#include "km_t/KmBitmap.h"
#include "km_t/TObjRef.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace KE_SAMPLE_ATTR {
// The sample format of the demo render graph's node images.
struct _RGBA8888
{
};
} // namespace KE_SAMPLE_ATTR

template <typename TSample>
struct _VRendGraphNode;

template <>
struct _VRendGraphNode<KE_SAMPLE_ATTR::_RGBA8888>
{
  struct _VSegm
  {
    uint64_t data[4];
  };
  static constexpr uint32_t kStateMask = 0xF;
  static constexpr uint32_t kLevelShiftBit = 9, kLevelShiftMask = 0x1F << kLevelShiftBit;
  static constexpr uint32_t kListBit = 14, kListMask = 0x3FFu << kListBit, kNotListed = 0x3FF;
  static constexpr uint8_t kNoKind = 255;

  int32_t pos[3];
  uint32_t stateLevel; // bits 0-3 state, 9-13 level shift, 14-23 level-list index (0x3FF: not listed)
  uint32_t kindSlot;   // bits 0-7 kind (255 none), 8 and up the slot in that kind's table
  _VRendGraphNode* parent;
  _VRendGraphNode* child[8];
  _VSegm* segm;
  _VRendGraphNode* prev;
  _VRendGraphNode* next;

  uint32_t State() const { return stateLevel & kStateMask; }
  uint32_t LevelShift() const { return (stateLevel & kLevelShiftMask) >> kLevelShiftBit; }
  uint32_t ListIndex() const { return (stateLevel & kListMask) >> kListBit; }
  uint8_t Kind() const { return uint8_t(kindSlot & 0xFF); }
  uint32_t Slot() const { return kindSlot >> 8; }
};

template <typename TSample>
class _VRendGraph;

template <>
class _VRendGraph<KE_SAMPLE_ATTR::_RGBA8888>
{
public:
  using Node = _VRendGraphNode<KE_SAMPLE_ATTR::_RGBA8888>;
  static constexpr uint32_t kEntitySlots = 24;
  static constexpr uint32_t kNodeImages = 65536;
  static constexpr uint32_t kTableBytes = 262144;
  static constexpr uint32_t kMaterials = 65536;
  static constexpr int kLevelLists = 31;
  static constexpr int kNodeKinds = 8;

  struct IntBox
  {
    TVector3<int> min{INT32_MAX, INT32_MAX, INT32_MAX};
    TVector3<int> max{INT32_MIN, INT32_MIN, INT32_MIN};
  };

  struct _Entity
  {
    static constexpr uint32_t kNoSource = 0xFFFFFFFFu;
    struct Root
    {
      IntBox box;
      Node* node = nullptr;
    };
    uint32_t source = kNoSource; // 0 or 1: that layer set
    uint32_t filter = 0xFFFFFFFFu; // below 65535 turns the root filter on
    _KmTransform transform;
    IntBox filterBox;
    IntBox contentBox;
    uint32_t levelShift = 0; // roots step 2^levelShift
    Root roots[64];          // slot x + 4 * (y + 4 * z)
  };

  struct NodeImage
  {
    _KmBitmap images[10];
  };
  struct Material
  {
    float v[8];
  };

  struct LayerSet
  {
    uint32_t collection = 0;
    _KmVolumePyramid pyramid;
    void* pointers[16] = {};
    // Made on first use (NodeImages, Table, Materials); read by no operation of this system.
    std::unique_ptr<NodeImage[]> nodeImages;
    std::unique_ptr<uint8_t[]> table;
    uint32_t tableCount = 0;
    std::unique_ptr<Material[]> materials;

    NodeImage* NodeImages();
    uint8_t* Table();
    Material* Materials();
    bool TablesMade() const { return nodeImages || table || materials; }
  };

  struct LevelList
  {
    Node* head = nullptr;
    uint32_t count = 0;
  };

  // The free list of one node kind's slots: a free slot holds the next free slot.
  struct KindTable
  {
    std::vector<uint32_t> slots;
    uint32_t freeHead = 0xFFFFFFFFu;
    uint32_t freeCount = 0;
  };

  _VRendGraph();
  ~_VRendGraph();
  _VRendGraph(const _VRendGraph&) = delete;
  _VRendGraph& operator=(const _VRendGraph&) = delete;

  // Resets the pyramids of the layer sets whose collection bit is in mask and
  // invalidates the render nodes the box meets. mode is passed by callers (3)
  // and not read.
  void InvalidateBox(const TVector3<int>& min, const TVector3<int>& max, uint64_t collectionMask, int32_t mode);
  // Removes every entity and node, clears both layer sets and the material.
  void Release();
  // Zeroes counters, lists and layer sets without releasing elements.
  void Clear();

  // The entity table. Entities come from their pool; the graph takes the one
  // given and gives it back on Release. false when the slot is out of range or used.
  bool SetEntity(uint32_t slot, _Entity* entity);
  static _Entity* AllocEntity();
  static Node* AllocNode();
  static Node::_VSegm* AllocSegment();

  static bool _BoxTouchesSphere(const IntBox& box, const TVector3<int>& centre, int64_t radius);

  uint32_t mEntityCount = 0;
  _Entity* mEntities[kEntitySlots] = {};
  uint32_t mEntityUsed = 0; // bit i: slot i used
  std::recursive_mutex mEntityMutex;
  LayerSet mSets[2];
  LevelList mLevelLists[kLevelLists];
  KindTable mKinds[kNodeKinds];
  uint64_t mNodesVisited = 0;
  uint64_t mNodesReleased = 0;
  uint64_t mEntitiesReleased = 0;
  int32_t mMaterialSlot = -1;
  std::vector<uint8_t> mMaterialBuffers;
  TObjRef mHandle;

private:
  void SweepEntity(_Entity& e, const IntBox& box);
  void VisitNode(Node* n, const IntBox& nodeBox, const IntBox& box, const TMatrix4<float>* m);
  bool Reaches(const IntBox& grown, const IntBox& box, const TMatrix4<float>* m) const;
  void GiveKindSlotBack(Node* n);
  void ReleaseTree(Node* n, bool detach);
  void ReleaseRoots(_Entity& e);
};

using _VRendGraphRGBA8888 = _VRendGraph<KE_SAMPLE_ATTR::_RGBA8888>;
