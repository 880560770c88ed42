// The render node graph: the octree node of an entity's voxel space with its
// statuses, and the node manager that files one camera record per node and
// camera under a priority 0..254 (list 0 most urgent). The scan creates,
// judges and collapses nodes; the load phase fills them; streaming and
// invalidation re-status them. The node operations themselves are members of
// the renderer (kmRendKEVV.h), since they read its entities, sources and
// client mask; this header holds the records and the manager.
//
// Nodes, camera records and hash entries come from TCont pools in blocks of
// 256 and go back to them; nothing here is locked (frame thread only).
#pragma once

#include "TDoublyLinkedList.h"
#include "kmRendScene/Shared/KmChainHashTable.h"
#include "km_t/TContLabel.h"

#include <cstdint>
#include <vector>

namespace ke::database {
class ILayer;
}

namespace KERendVolume {

enum : uint32_t {
  NODE_STATUS_NEW = 0,
  NODE_STATUS_INVALIDATED = 1,
  NODE_STATUS_FREED = 2,
  NODE_STATUS_EMPTY = 3,
  NODE_STATUS_SUPERNODE = 4,
  NODE_STATUS_STANDBY = 5,
  NODE_STATUS_TERM_DATA = 6,
  NODE_STATUS_NON_TERM_DATA = 7,
  NODE_STATUS_DATA = 8,
};

// The long name, the short one when asked, "unknown" past DATA.
const char* NodeStatusName(uint32_t status, bool shortName);

struct _RendKEVVGraphNode
{
  // flags: bits 0-3 status, 4-8 depth, 9-13 sdp, 14-21 effective priority,
  // 22-29 raw priority (both the minimum over cameras, 255 none).
  static constexpr uint32_t kPrioBits = 0x3FFFC000u;
  // childFlags bit 28: taken by the load phase, cleared at every scan visit.
  static constexpr uint32_t kLoadTaken = 1u << 28;
  // visitFlags: bits 0-15 the drawn-pass mask; 29 refine, 30 coarse, 31 outside.
  static constexpr uint32_t kVisitRefine = 1u << 29;
  static constexpr uint32_t kVisitCoarse = 1u << 30;
  static constexpr uint32_t kVisitOutside = 1u << 31;

  uint32_t id;
  int32_t entityId;
  int32_t x, y, z;
  uint32_t flags;
  uint32_t childFlags;
  uint32_t visitFlags;
  int32_t vramResource; // -2 never had one, -1 released
  int32_t timelineIdx;
  int32_t stateIdx;
  int32_t stateBegin, stateEnd;
  uint64_t belongsToCamMask;
  uint64_t streamedToMask;
  uint64_t refineMask, coarseMask, outsideMask;
  int32_t index;
  _RendKEVVGraphNode* parent;
  _RendKEVVGraphNode* child[8];

  uint32_t Status() const { return flags & 15u; }
  void SetStatusBits(uint32_t s) { flags = (flags & ~15u) | (s & 15u); }
  uint32_t Depth() const { return (flags >> 4) & 31u; }
  void SetDepth(uint32_t d) { flags = (flags & ~(31u << 4)) | ((d & 31u) << 4); }
  int32_t Sdp() const { return int32_t((flags >> 9) & 31u); }
  void SetSdp(int32_t s) { flags = (flags & ~(31u << 9)) | ((uint32_t(s) & 31u) << 9); }
  uint32_t Priority() const { return (flags >> 14) & 255u; }
  uint32_t RawPriority() const { return (flags >> 22) & 255u; }
  void SetPriorities(uint32_t q, uint32_t p)
  {
    flags = (flags & ~kPrioBits) | ((q & 255u) << 14) | ((p & 255u) << 22);
  }
  uint8_t EmptyChildMask() const { return uint8_t(childFlags & 255u); }
  bool HasDataStatus() const { return Status() >= NODE_STATUS_TERM_DATA && Status() <= NODE_STATUS_DATA; }
  // The node's index under its parent, from its own position.
  int32_t IndexInParent() const
  {
    const int32_t s = Sdp();
    return ((x >> s) & 1) + 2 * ((y >> s) & 1) + 4 * ((z >> s) & 1);
  }
};

// The layer LOD whose voxels a node's 64-voxel brick holds: sdp - 6 - the
// level of the layer's LOD 0. A layer without LODs counts LOD 0 at level 0.
int32_t NodeLayerLod(const _RendKEVVGraphNode& node, const ke::database::ILayer& layer);

// One node's verdict for one camera, filed in a priority list.
struct NodeCameraRecord
{
  _RendKEVVGraphNode* node;
  uint32_t packed; // bits 0-5 camera, 6-13 priority list (255 none), 14-21 raw priority
  NodeCameraRecord* prev;
  NodeCameraRecord* next;

  uint32_t Camera() const { return packed & 63u; }
  uint32_t List() const { return (packed >> 6) & 255u; }
  uint32_t RawPriority() const { return (packed >> 14) & 255u; }
  void Pack(uint32_t camera, uint32_t list, uint32_t raw)
  {
    packed = (camera & 63u) | ((list & 255u) << 6) | ((raw & 255u) << 14);
  }
};

struct _NodeMan
{
  static constexpr uint32_t kLists = 255;
  static constexpr uint32_t kNoList = 255;

  uint32_t nextNodeId = 0;
  _TDoublyLinkedList<NodeCameraRecord> lists[kLists];
  NodeCameraRecordHashTable tables[64];
  std::vector<_RendKEVVGraphNode*> freedNodes;
  // Nodes in use; with a limit set (>= 0) allocation fails past it, so that
  // callers' exhaustion paths can be exercised.
  int64_t liveNodes = 0;
  int64_t nodeLimit = -1;

  _NodeMan() = default;
  _NodeMan(const _NodeMan&) = delete;
  _NodeMan& operator=(const _NodeMan&) = delete;
  ~_NodeMan();

  // 0, or -1 for a priority past 254 or when the pools give nothing (nothing
  // changes then).
  int32_t AddNodeCameraRecord(_RendKEVVGraphNode* node, uint32_t camera, uint32_t priority, uint32_t rawPriority);
  void RemoveNodeCameraRecord(NodeCameraRecord* record);
  NodeCameraRecord* GetNodeCameraRecord(const _RendKEVVGraphNode* node, uint32_t camera) const;
  // Moves the record to the head of list priority (no list for 255).
  void MoveToList(NodeCameraRecord* record, uint32_t priority);
  // Every record and table entry back to its pool.
  void Clear();
};

} // namespace KERendVolume

// The node pool's name in its hazard and leak lines.
template <>
struct TContLabel<KERendVolume::_RendKEVVGraphNode>
{
  static constexpr const char* kName = "RendKEVVGraphNode";
};
