/*
 * Creates, re-statuses and tears down the octree nodes of an entity, and files one record per node
 * and camera in hash tables and priority lists. Nodes enter through _AllocNode and leave through
 * _CleanupNode, which first gives up stream data, then sets the status, which in turn cleans up
 * the children, and last drops the camera records and unlinks the node. A node's belongsToCamMask
 * and its records in nodeMan describe the same thing and must change together. On a streaming
 * server, status changes also queue marks and removals for clients, keyed by position and time
 * range, so that key must be taken before the stream state is reset.
 */
#include "kmRendKEVV.h"
#include "kmRendVScene.h"

#include "kmRendLog.h"

#include "Database/Private/LayerManager.h"
#include "km_t/TCont.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KERendVolume {

using namespace detail;

// The result is not clamped: at sdp 12 with a LOD 0 of level 2 it is 12 - 6 - 2 = 4, but at sdp 6
// it is -2, so callers must allow for negative values.
int32_t NodeLayerLod(const _RendKEVVGraphNode& node, const ke::database::ILayer& layer)
{
  const ke::database::LayerLod* lod0 = layer.GetLod(0);
  return node.Sdp() - 6 - (lod0 ? int32_t(lod0->GetLevel()) : 0);
}

namespace {

// Bits 14 to 29 all set, which makes both the effective and the raw priority 255, meaning none.
constexpr uint32_t kAllPrio = 0x3FFFC000u;

// Changes the node count kept inside mFlags and leaves the entity's other flag bits alone. The
// delta is added unshifted, so the count has to sit in the lowest bits.
void AddNodeCount(_Entity& e, int32_t delta)
{
  // A delta of -1 becomes 0xFFFFFFFF and relies on unsigned wrap-around: a count of 5 gives 4, and
  // whatever spills above the count is cut off by the mask.
  const uint32_t n = (e.mFlags + uint32_t(delta)) & _Entity::kNodeCountMask;
  e.mFlags = (e.mFlags & ~_Entity::kNodeCountMask) | n;
}

// The fields of a node that left the tree, before it goes back to the pool.
void ResetDisposed(_RendKEVVGraphNode* n)
{
  // Masks, child pointers and the flag bits other than the status keep their old values;
  // _AllocNode zeroes the whole node before it is used again.
  n->entityId = -1;
  n->SetStatusBits(NODE_STATUS_NEW);
  n->index = -1;
  n->stateBegin = n->stateEnd = -1;
  n->vramResource = n->timelineIdx = n->stateIdx = -2;
}

// Gives null for a missing stream, a negative index such as the -2 of a fresh node, an unused
// timeline slot or a state index past the end, so callers can pass a node's cached indices
// unchecked.
_RAtomStateRec* StateOf(_StreamRec* stream, int32_t timelineIdx, int32_t stateIdx)
{
  if (!stream || timelineIdx < 0 || !stream->timelines.IsUsed(uint32_t(timelineIdx))) return nullptr;
  _RAtomTimeline& t = stream->timelines.slots[timelineIdx];
  return stateIdx >= 0 && uint32_t(stateIdx) < t.count ? &t.states[stateIdx] : nullptr;
}

// Looks the timeline up by the node's position rather than by its cached timelineIdx, so it still
// works after _ReleaseStreamResource has reset that index. Returns -1 without a stream.
int32_t FindTimeline(_StreamRec* stream, const _RendKEVVGraphNode* n)
{
  if (!stream) return -1;
  const int32_t s = n->Sdp();
  // Coordinates are turned into cell numbers at the node's own size: at sdp 8, x = 768 becomes
  // cell 3, looked up at level 8 - 13 = -5.
  return stream->timelines.hash.Find(n->x >> s, n->y >> s, n->z >> s, s - 13);
}

// Either kind of decoded data is enough.
bool HoldsData(const _RAtomStateRec& st) { return st.tsegm.data != nullptr || st.geom.data != nullptr; }

} // namespace

const char* NodeStatusName(uint32_t status, bool shortName)
{
  // Both tables are indexed by the status value, so their order must follow the NODE_STATUS enum.
  static const char* const kLong[] = {"NODE_STATUS_NEW",       "NODE_STATUS_INVALIDATED", "NODE_STATUS_FREED",
                                      "NODE_STATUS_EMPTY",     "NODE_STATUS_SUPERNODE",   "NODE_STATUS_STANDBY",
                                      "NODE_STATUS_TERM_DATA", "NODE_STATUS_NON_TERM_DATA", "NODE_STATUS_DATA"};
  static const char* const kShort[] = {"NEW",     "INV",    "FREED",      "EMPTY", "SUPER",
                                       "STANDBY", "TERMDT", "NON-TERMDT", "DATA"};
  // The status field has four bits and can hold 9 to 15, which would index past the tables.
  if (status > NODE_STATUS_DATA) return "unknown";
  return shortName ? kShort[status] : kLong[status];
}

// ---- node manager

_NodeMan::~_NodeMan() { Clear(); }

// Takes the record first, then the hash entry, and links the record into its list only once both
// exist. Nothing here looks for an existing record of the same node and camera, so callers must
// know there is none.
int32_t _NodeMan::AddNodeCameraRecord(_RendKEVVGraphNode* node, uint32_t camera, uint32_t priority,
                                      uint32_t rawPriority)
{
  if (priority >= kLists) return -1;
  auto* pool = TCont::Instance<NodeCameraRecord>();
  NodeCameraRecord* rec = nullptr;
  try {
    rec = pool ? pool->Alloc() : nullptr;
  } catch (const std::bad_alloc&) {
    rec = nullptr;
  }
  if (!rec) return -1;
  NodeCameraRecordHashTable& t = tables[camera & 63];
  // Grows before inserting. An empty table starts at minBuckets; a table of 64 buckets is asked to
  // go to 128, provided minBuckets is not larger.
  if (t.count + 1 >= t.growThreshold) t.Resize(std::max(t.minBuckets, 2 * t.bucketCount));
  NodeCameraRecordHashTable::Node* e = nullptr;
  try {
    e = t.InsertHead({node, rec});
  } catch (const std::bad_alloc&) {
    e = nullptr;
  }
  if (!e) {
    // Without a table entry the record could not be found again, so it goes straight back to the
    // pool.
    pool->Free(rec);
    return -1;
  }
  rec->node = node;
  rec->Pack(camera, priority, rawPriority);
  rec->prev = nullptr;
  _TDoublyLinkedList<NodeCameraRecord>& l = lists[priority];
  // Puts the record at the head. In an empty list there is no old head whose prev needs setting,
  // so the tail is set instead.
  rec->next = l.head;
  (l.head ? l.head->prev : l.tail) = rec;
  l.head = rec;
  ++l.count;
  return 0;
}

// Unlinks the record from the list named in its packed word, then links it at the head of the new
// one. The packed list number must therefore match the list the record is really in, or the wrong
// head, tail and count would change.
void _NodeMan::MoveToList(NodeCameraRecord* rec, uint32_t priority)
{
  const uint32_t old = rec->List();
  if (old != kNoList) {
    _TDoublyLinkedList<NodeCameraRecord>& l = lists[old];
    (rec->prev ? rec->prev->next : l.head) = rec->next;
    (rec->next ? rec->next->prev : l.tail) = rec->prev;
    --l.count;
  }
  rec->prev = rec->next = nullptr;
  // Camera and raw priority are carried over; a priority of 255 or more is stored as kNoList, and
  // the record stays in its hash table without being in a list.
  rec->Pack(rec->Camera(), priority < kLists ? priority : kNoList, rec->RawPriority());
  if (priority >= kLists) return;
  _TDoublyLinkedList<NodeCameraRecord>& l = lists[priority];
  rec->next = l.head;
  (l.head ? l.head->prev : l.tail) = rec;
  l.head = rec;
  ++l.count;
}

// Takes the record out of its table and its list and frees it. Null is accepted, so the result of
// GetNodeCameraRecord can be passed on directly.
void _NodeMan::RemoveNodeCameraRecord(NodeCameraRecord* rec)
{
  if (!rec) return;
  NodeCameraRecordHashTable& t = tables[rec->Camera()];
  if (t.buckets) {
    using Node = NodeCameraRecordHashTable::Node;
    // Walks the addresses of the links rather than the entries, so that a bucket's first entry is
    // unlinked in the same way as a later one. The bucket mask needs a power-of-two bucket count.
    Node** link = &t.buckets[NodeCameraRecordHashTraits::Hash({rec->node, nullptr}) & (t.bucketCount - 1)];
    while (*link && (*link)->value.record != rec) link = &(*link)->next;
    if (Node* e = *link) {
      *link = e->next;
      --t.count;
      if (auto* pool = TCont::Instance<Node>()) pool->Free(e);
      // Shrinks by half but not below minBuckets: with 64 buckets and a minimum of 16 it asks for
      // 32. A table that became empty asks for 0.
      if (int32_t(t.count) < t.shrinkThreshold) t.Resize(t.count == 0 ? 0 : std::max(t.minBuckets, t.bucketCount / 2));
    }
  }
  // Must come before the free, because unlinking reads the record's neighbours and packed word.
  MoveToList(rec, kNoList);
  if (auto* pool = TCont::Instance<NodeCameraRecord>()) pool->Free(rec);
}

// Each camera has its own table, so the node pointer alone is the key. Returns null when the node
// has no record for this camera.
NodeCameraRecord* _NodeMan::GetNodeCameraRecord(const _RendKEVVGraphNode* node, uint32_t camera) const
{
  const NodeCameraRecordHashTable& t = tables[camera & 63];
  const auto* e = t.Find(NodeCameraRecordHashTraits::Hash({node, nullptr}),
                         [node](const NodeCameraRecordHashEntry& v) { return v.node == node; });
  return e ? static_cast<NodeCameraRecord*>(e->value.record) : nullptr;
}

// Frees records through the tables, which also hold the ones that are in no list. Nodes still in a
// tree are not freed and keep their masks; only nodes waiting in freedNodes are returned.
void _NodeMan::Clear()
{
  for (NodeCameraRecordHashTable& t : tables) {
    if (!t.buckets) continue;
    for (uint32_t b = 0; b < t.bucketCount; ++b)
      for (auto* e = t.buckets[b]; e; e = e->next)
        if (auto* pool = TCont::Instance<NodeCameraRecord>()) pool->Free(static_cast<NodeCameraRecord*>(e->value.record));
    t.Release();
  }
  // The records are already back in the pool, so the lists are just emptied and not walked.
  for (auto& l : lists) l.head = l.tail = nullptr, l.count = 0;
  if (auto* pool = TCont::Instance<_RendKEVVGraphNode>())
    for (_RendKEVVGraphNode* n : freedNodes) pool->Free(n);
  freedNodes.clear();
}

// ---- node life

_Entity* _KEVVRenderer::NodeEntity(const _RendKEVVGraphNode* node) const
{
  return node && node->entityId >= 0 ? mEntityMan.At(node->entityId) : nullptr;
}

// Returns null, and counts the failure, when the node limit is reached or the pool gives nothing.
// The new node belongs to no entity and has no camera records yet.
_RendKEVVGraphNode* _KEVVRenderer::_AllocNode()
{
  _RendKEVVGraphNode* n = nullptr;
  // With a limit of 3, the fourth live node is refused; a negative limit means none.
  if (nodeMan.nodeLimit < 0 || nodeMan.liveNodes < nodeMan.nodeLimit) {
    try {
      auto* pool = TCont::Instance<_RendKEVVGraphNode>();
      n = pool ? pool->Alloc() : nullptr;
    } catch (const std::bad_alloc&) {
      n = nullptr;
    }
  }
  if (!n) {
    ++stats.nodesAllocFailed;
    return nullptr;
  }
  // Parent and child pointers, camera masks, childFlags and the position rely on this zeroing, as
  // only the fields with other start values are set below.
  std::memset(static_cast<void*>(n), 0, sizeof *n);
  n->entityId = -1;
  n->vramResource = n->timelineIdx = n->stateIdx = -2;
  n->stateBegin = n->stateEnd = n->index = -1;
  n->flags = kAllPrio | NODE_STATUS_NEW;
  n->id = nodeMan.nextNodeId++;
  ++nodeMan.liveNodes;
  ++stats.nodesAllocated;
  return n;
}

// Leaves the root's position at 0 and files it at priority 0 for every active client whose record
// can be added. On failure the entity and its slot are unchanged.
_RendKEVVGraphNode* _KEVVRenderer::_AllocRootNode(_Entity& entity, int32_t rootSlot)
{
  _RendKEVVGraphNode* n = _AllocNode();
  if (!n) return nullptr;
  AddNodeCount(entity, 1);
  entity.mRoots[rootSlot].node = n;
  n->entityId = entity.mId;
  n->SetDepth(0);
  n->SetSdp(entity.mRootSdp);
  n->SetStatusBits(NODE_STATUS_SUPERNODE);
  _SyncNodeCameraMask(n);
  return n;
}

// Returns -1 with the parent untouched when no node can be had. Index i and position must agree,
// because cleanup finds the parent's slot through IndexInParent: a child of sdp 9 at (512, 0, 512)
// must be given as i = 5.
int32_t _KEVVRenderer::_CreateChildNode(_Entity& entity, _Source* source, _RendKEVVGraphNode* parent, int32_t i,
                                        const int32_t position[3], int32_t timelineIdx, int32_t stateIdx,
                                        const int32_t stateRange[2], uint64_t cameraMask, uint8_t emptyGrandchildMask)
{
  _RendKEVVGraphNode* n = _AllocNode();
  if (!n) return -1;
  parent->child[i] = n;
  AddNodeCount(entity, 1);
  n->entityId = parent->entityId;
  n->SetDepth(parent->Depth() + 1);
  n->parent = parent;
  const int32_t sdp = parent->Sdp() - 1;
  n->SetSdp(sdp);
  n->x = position[0], n->y = position[1], n->z = position[2];
  n->timelineIdx = timelineIdx;
  n->stateIdx = stateIdx;
  n->stateBegin = stateRange[0];
  n->stateEnd = stateRange[1];
  n->vramResource = -1;
  // A child can belong only to cameras its parent has. Just the mask is set here;
  // _SetNodeCameraRequest files the record when it finds none.
  n->belongsToCamMask = parent->belongsToCamMask & cameraMask;

  _StreamRec* stream = source ? source->rAtomStream : nullptr;
  uint32_t status = NODE_STATUS_INVALIDATED;
  // Nodes above mNodeSdpMax stay SUPERNODE whatever the source says.
  if (sdp > entity.mNodeSdpMax) {
    status = NODE_STATUS_SUPERNODE;
  } else if (serverStreaming) {
    // On a streaming server, a timeline that has states while none is chosen for this node puts it
    // on standby.
    if (timelineIdx >= 0 && stream && stream->timelines.IsUsed(uint32_t(timelineIdx)) && stateIdx < 0 &&
        stream->timelines.slots[timelineIdx].count > 0)
      status = NODE_STATUS_STANDBY;
  } else if (source) {
    const _RAtomPos key(uint32_t(entity.mId), n->x, n->y, n->z, uint8_t(sdp), kDbUserWord);
    // A no-surface mark at this exact position gives the node a data status from the start: DATA
    // above mNodeSdpMin, TERM_DATA at or below it.
    if (source->noSurfaceMarks.Find(RASTHashTraits::Hash(key), [&](const _RAtomPos& k) { return k.Equals(key); }))
      status = sdp > entity.mNodeSdpMin ? NODE_STATUS_DATA : NODE_STATUS_TERM_DATA;
  }
  n->SetStatusBits(status);

  // At the finest level all eight children count as empty.
  if (sdp <= entity.mNodeSdpMin) {
    n->childFlags |= 255u;
    return 0;
  }
  if (sdp > entity.mNodeSdpMax || stream) return 0;
  const uint8_t mask = n->EmptyChildMask();
  // Only bits that differ are passed on, so that no needless marks are queued: a current mask of 0
  // and an emptyGrandchildMask of 0x05 set children 0 and 2 and clear none.
  if (const uint8_t clear = uint8_t(mask & ~emptyGrandchildMask)) _SetChildEmptyBits(n, clear, false, true, kDbUserWord);
  if (const uint8_t set = uint8_t(emptyGrandchildMask & ~mask)) _SetChildEmptyBits(n, set, true, true, kDbUserWord);
  return 0;
}

void _KEVVRenderer::_SetChildEmptyBits(_RendKEVVGraphNode* node, uint32_t bits, bool set, bool notify,
                                       uint64_t userWord)
{
  const int32_t sdp = node->Sdp();
  for (int i = 0; i < 8; ++i) {
    if (!((bits >> i) & 1u)) continue;
    // A streaming server tells its clients of the change in the child's empty mark.
    if (notify && serverStreaming && sdp >= 1) {
      // The key is the child's corner and sdp: for a node at (256, 0, 0) with sdp 8, child 3 lies
      // at (384, 128, 0) with sdp 7. A node of sdp 0 has no smaller cell to name, so only its bit
      // changes.
      const int32_t half = 1 << (sdp - 1);
      const _RAtomPos key(uint32_t(node->entityId), node->x + (i & 1) * half, node->y + ((i >> 1) & 1) * half,
                          node->z + ((i >> 2) & 1) * half, uint8_t(sdp - 1), userWord);
      streaming.QueueEmptyMark(key, set, streaming.forceMarks != 0, nullptr);
    }
    if (set)
      node->childFlags |= 1u << i;
    else
      node->childFlags &= ~(1u << i);
  }
}

// A range from 10 to 20 gives 0x140000000A, begin in the low half and end in the high half. Call
// this before _ReleaseStreamResource, which resets the range and would turn the result into
// kDbUserWord.
uint64_t _KEVVRenderer::_SentUserWord(const _RendKEVVGraphNode* node)
{
  // A timeline node's R-atom goes out under its state's time range.
  return node->stateIdx >= 0 && node->stateEnd >= 0
             ? uint64_t(uint32_t(node->stateBegin)) | uint64_t(uint32_t(node->stateEnd)) << 32
             : kDbUserWord;
}

// Sets the status and, on a streaming server, queues what clients must hear about it. The reason
// picks the message: 9 removes the R-atom, 11 and 12 set and clear the empty mark, 13 and 14 the
// no-surface mark; a negative one adds none. With recurse the whole subtree below is cleaned up
// and freed, but the node itself stays.
void _KEVVRenderer::_SetNodeStatus(_RendKEVVGraphNode* node, uint32_t status, int32_t reason, bool releaseVram,
                                   bool recurse, uint64_t userWord, bool disposeChildren)
{
  const int32_t sdp = node->Sdp();
  const _RAtomPos key(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(sdp), userWord);
  const bool server = serverStreaming != 0;
  const bool force = streaming.forceMarks != 0;
  // Callers check for sdp of at least 1, since sdp - 1 would otherwise wrap to 255 in the key.
  const auto childKey = [&](int32_t i) {
    const int32_t half = sdp >= 1 ? 1 << (sdp - 1) : 0;
    return _RAtomPos(uint32_t(node->entityId), node->x + (i & 1) * half, node->y + ((i >> 1) & 1) * half,
                     node->z + ((i >> 2) & 1) * half, uint8_t(sdp - 1), userWord);
  };
  const auto clearBoth = [&](const _RAtomPos& k) {
    streaming.QueueEmptyMark(k, false, force, nullptr);
    streaming.QueueNosurfMark(k, false, force, nullptr);
  };

  // Tested against 0 because -1 and -2 both mean that no slot is held.
  if (releaseVram && node->vramResource >= 0) {
    Scene().FreeExtendedInfoSlot(uint32_t(node->vramResource));
    node->vramResource = -1;
  }
  const uint32_t old = node->Status();
  if (server && old == NODE_STATUS_EMPTY && status != NODE_STATUS_EMPTY) streaming.QueueEmptyMark(key, false, force, nullptr);
  if (status == NODE_STATUS_EMPTY && old != NODE_STATUS_EMPTY) {
    if (server) streaming.QueueEmptyMark(key, true, force, nullptr);
    node->SetStatusBits(NODE_STATUS_EMPTY);
    // The parent keeps its own empty bit for this child, which outlives the child node.
    if (node->parent) node->parent->childFlags |= 1u << node->IndexInParent();
  } else {
    node->SetStatusBits(status);
  }
  if (server && (reason == 9 || status == NODE_STATUS_INVALIDATED)) {
    clearBoth(key);
    const _Entity* e = NodeEntity(node);
    if (reason == 9 && e && sdp <= e->mNodeSdpMin && recurse && sdp >= 1)
      for (int32_t i = 0; i < 8; ++i)
        if (!node->child[i]) clearBoth(childKey(i));
  }
  if (server && reason >= 0) {
    switch (reason) {
    // Passes streamedToMask along, so it must not be cleared before this point.
    case 9: streaming.QueueRAtomRemove(key, node->streamedToMask, force); break;
    case 11: streaming.QueueEmptyMark(key, true, force, nullptr); break;
    case 12: streaming.QueueEmptyMark(key, false, force, nullptr); break;
    case 13: streaming.QueueNosurfMark(key, true, force, nullptr); break;
    case 14: streaming.QueueNosurfMark(key, false, force, nullptr); break;
    default: break;
    }
  }
  if (!recurse) return;
  for (int32_t i = 0; i < 8; ++i) {
    // Cleaning up a child clears its slot here and recurses through this method, so descendants
    // are gone before their parent. Slots without a node may still carry marks on clients, which
    // are cleared by key.
    if (_RendKEVVGraphNode* c = node->child[i])
      _CleanupNode(c, true, disposeChildren, -1);
    else if (server && sdp >= 1)
      clearBoth(childKey(i));
  }
}

// With free unset the node stays in the tree, children included, as INVALIDATED and without
// cameras. With free set its subtree goes too. rootSlot names the entity's root slot to reset and
// is -1 for children.
void _KEVVRenderer::_CleanupNode(_RendKEVVGraphNode* node, bool free, bool disposeNow, int32_t rootSlot)
{
  static KmOnceSwitch sNote;
  static uint64_t sMismatches = 0;
  static bool sWarned = false;
  static int64_t sWarnMs = 0;

  // The key the node's R-atom went out with, before the state cache goes.
  const uint64_t sentUser = _SentUserWord(node);
  // Both releases reach the source through entityId and find timelines by position, so they must
  // run while the node still has both.
  _ReleaseStreamResource(node, false);
  _ReleaseOutStreamResource(node);
  _SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, free, sentUser, disposeNow);

  if (sNote.First())
    Note("NOTE: _KEVVRenderer::_CleanupNode: remove this whole debugging piece of code once the bug is not happening "
         "anymore\n");
  // Compares mask and table for all 64 cameras before the mask is cleared. The mismatch count is
  // shared by all nodes.
  for (uint32_t c = 0; c < 64; ++c) {
    NodeCameraRecord* rec = nodeMan.GetNodeCameraRecord(node, c);
    const bool found = rec != nullptr;
    const bool inMask = ((node->belongsToCamMask >> c) & 1u) != 0;
    if (found == inMask) continue;
    // A record outside the mask would outlive the node: it goes as well.
    if (found) nodeMan.RemoveNodeCameraRecord(rec);
    ++sMismatches;
    const int64_t now = ClockMs();
    // The warning appears at most once in 3000 ms, while the logger line below is written for each
    // mismatch.
    if (!sWarned || now - sWarnMs >= 3000) {
      sWarned = true;
      sWarnMs = now;
      Warning("\nWarning: _KEVVRenderer::_CleanupNode: discrepancy between node_man.GetNodeCameraRecord and "
              "node.belongsToCamMask (" +
              std::to_string(sMismatches) + " occurences so far)\n\n");
    }
    KM_REND_LOG(Warn,
                "_KEVVRenderer::_CleanupNode: discrepancy between node_man.GetNodeCameraRecord ({}) and "
                "node.belongsToCamMask ({}) - {} occurences so far",
                found, inMask, sMismatches);
  }
  // Each step clears the lowest set bit: a mask of 0b1010 visits cameras 1 and 3. A camera without
  // a record yields null, which the removal ignores.
  for (uint64_t m = node->belongsToCamMask; m; m &= m - 1)
    nodeMan.RemoveNodeCameraRecord(nodeMan.GetNodeCameraRecord(node, uint32_t(__builtin_ctzll(m))));
  node->belongsToCamMask = 0;
  ++stats.nodesCleanedUp;
  if (!free) return;

  if (_Entity* e = NodeEntity(node)) {
    AddNodeCount(*e, -1);
    if (node->parent)
      node->parent->child[node->IndexInParent()] = nullptr;
    else if (rootSlot >= 0)
      _ResetRootSlot(*e, rootSlot);
  } else if (node->parent) {
    node->parent->child[node->IndexInParent()] = nullptr;
  }
  // Counted as gone even if the memory is returned later, so a deferred node no longer uses up
  // nodeLimit.
  --nodeMan.liveNodes;
  if (disposeNow) {
    ResetDisposed(node);
    if (auto* pool = TCont::Instance<_RendKEVVGraphNode>()) pool->Free(node);
  } else {
    // Pointers held elsewhere stay readable and show FREED until FreeFreedNodes runs.
    node->SetStatusBits(NODE_STATUS_FREED);
    node->parent = nullptr;
    nodeMan.freedNodes.push_back(node);
  }
  ++stats.nodesFreed;
}

// Ends the deferral begun by _CleanupNode without disposeNow; after this, pointers to those nodes
// must no longer be used.
void _KEVVRenderer::FreeFreedNodes()
{
  auto* pool = TCont::Instance<_RendKEVVGraphNode>();
  for (_RendKEVVGraphNode* n : nodeMan.freedNodes) {
    ResetDisposed(n);
    if (pool) pool->Free(n);
  }
  nodeMan.freedNodes.clear();
}

// Invalidates a node that has data and frees its subtree at once, yet keeps the node in the tree
// with its camera records. Nodes in any other status are left as they are.
void _KEVVRenderer::_HandleCleanupAction(_RendKEVVGraphNode* node)
{
  static KmOnceSwitch sWarn;
  if (sWarn.First())
    Warning("Warn: _KEVVRenderer::_HandleCleanupAction: The following \"NODE_STATUS_**_DATA\" test is not sufficient "
            "because some node could have KEVV data in a coder loaded while still not uploaded to VRAM - such coder "
            "data may need to be invalidated as well if invalidation is triggered!\n");
  if (!node->HasDataStatus()) return;
  const uint64_t sentUser = _SentUserWord(node);
  // A streaming client keeps its state indices and time range here.
  if (!clientStreaming) _ReleaseStreamResource(node, false);
  _ReleaseOutStreamResource(node);
  _SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, true, sentUser, true);
}

// Only forgets the pointer; the node must already have been cleaned up.
void _KEVVRenderer::_ResetRootSlot(_Entity& entity, int32_t slot)
{
  entity.mRoots[slot].box = KmAabbI::Empty();
  entity.mRoots[slot].node = nullptr;
}

// Frees the trees in all 512 root slots and resets the root data, so the roots must be prepared
// again. rootsKilled goes up once per call that found a root, not once per root.
void _KEVVRenderer::_ReleaseEntityRoots(_Entity& entity)
{
  bool any = false;
  for (int32_t i = 0; i < 512; ++i) {
    if (auto* root = static_cast<_RendKEVVGraphNode*>(entity.mRoots[i].node)) {
      _CleanupNode(root, true, true, i);
      any = true;
    }
    _ResetRootSlot(entity, i);
  }
  entity.mPreparedAabb = KmAabbI::Empty();
  entity.mRootSdp = 0;
  entity.mRootPrepared = 0;
  if (any) ++stats.rootsKilled;
}

// Marks the node's state as not loaded and forgets which state it showed. With force, a state is
// looked up even if the node has no valid index.
void _KEVVRenderer::_ReleaseStreamResource(_RendKEVVGraphNode* node, bool force)
{
  static KmOnceSwitch sNote;
  const _Entity* e = NodeEntity(node);
  const _Source* s = e ? GetSource(e->mSourceId) : nullptr;
  _StreamRec* stream = s ? s->rAtomStream : nullptr;
  if (stream && s->releaseStreamResources && (node->stateIdx >= 0 || force)) {
    const int32_t t = FindTimeline(stream, node);
    _RAtomStateRec* st = StateOf(stream, t, node->stateIdx);
    // The cached index may no longer name the same state, so its begin and end are compared with
    // the node's copy; on a difference the state is searched again by begin time.
    if (t >= 0 && (!st || st->begin != node->stateBegin || st->end != node->stateEnd)) {
      node->stateIdx = FindStateAtTime(stream->timelines.slots[t], node->stateBegin);
      st = StateOf(stream, t, node->stateIdx);
      node->stateBegin = st ? st->begin : -1;
      node->stateEnd = st ? st->end : -1;
    }
    // The decoded data is not freed here, only no longer counted as loaded: a client's states
    // came over the network and nothing would load them again, so freeing them here (from the
    // load, eviction and invalidation paths) would lose them; the state storage frees the data
    // when the state is next loaded or released.
    if (st && HoldsData(*st)) {
      if (sNote.First())
        Note("Note: _KEVVRenderer::_ReleaseStreamResource: Needs to remove data from client memory if it wasn't "
             "removed automatically when copied to local memory.\n");
      st->loaded = 0;
    }
  }
  // Done even without a stream or entity, so the cached state is gone after every call.
  node->stateBegin = node->stateEnd = -1;
  node->stateIdx = node->timelineIdx = -2;
}

// Does for the outgoing stream what _ReleaseStreamResource does for the incoming one, but takes
// the state at time 0 and leaves the node's fields alone.
void _KEVVRenderer::_ReleaseOutStreamResource(_RendKEVVGraphNode* node)
{
  static KmOnceSwitch sNote;
  const _Entity* e = NodeEntity(node);
  const _Source* s = e ? GetSource(e->mSourceId) : nullptr;
  _StreamRec* out = s ? s->outStream : nullptr;
  if (!out) return;
  const int32_t t = FindTimeline(out, node);
  if (t < 0 || !out->timelines.IsUsed(uint32_t(t))) return;
  _RAtomStateRec* st = StateOf(out, t, FindStateAtTime(out->timelines.slots[t], 0));
  if (sNote.First())
    Note("Note: _KEVVRenderer::_ReleaseOutStreamResource: Needs to remove data from client memory if it wasn't "
         "removed automatically when copied to local memory.\n");
  // The re-encoded copy is kept for the same reason: it is what later clients are sent.
  if (st) st->loaded = 0;
}

// ---- camera verdicts

void _KEVVRenderer::_SetNodeCameraRequest(_RendKEVVGraphNode* node, uint32_t c, int32_t action, uint32_t priority,
                                          uint32_t rawPriority)
{
  const uint64_t bit = uint64_t(1) << c;
  // Action 2 drops the camera, and so does a parent that does not belong to it, which keeps a
  // child's mask within its parent's. Parents must thus be judged before their children.
  if ((node->parent && !(node->parent->belongsToCamMask & bit)) || action == 2) {
    if (node->belongsToCamMask & bit) {
      node->belongsToCamMask &= ~bit;
      nodeMan.RemoveNodeCameraRecord(nodeMan.GetNodeCameraRecord(node, c));
    }
    return;
  }
  node->belongsToCamMask |= bit;
  NodeCameraRecord* rec = nodeMan.GetNodeCameraRecord(node, c);
  // Adding also fails for a priority of 255 or more, so such a camera is not taken on, while a
  // record that already exists is kept without a list.
  if (!rec) {
    // The mask must not claim a record the manager could not file.
    if (nodeMan.AddNodeCameraRecord(node, c, priority, rawPriority) != 0) node->belongsToCamMask &= ~bit;
    return;
  }
  // The record of a root stays in the list it was first filed in.
  if (!node->parent) return;
  // Everything from 255 up is treated as kNoList first, so a record without a list does not count
  // as changed.
  if (rec->List() != (priority < _NodeMan::kLists ? priority : _NodeMan::kNoList)) {
    ++stats.priorityChanges;
    nodeMan.MoveToList(rec, priority);
  }
  // The raw priority can change while the list stays the same, and MoveToList carries over the old
  // one.
  rec->Pack(rec->Camera(), rec->List(), rawPriority);
}

// With active clients 0b0110 and a node mask of 0b0010, only camera 2 gets a new record. If that
// fails its bit is taken back, so the mask claims no record that was not filed.
void _KEVVRenderer::_SyncNodeCameraMask(_RendKEVVGraphNode* node)
{
  const uint64_t added = activeClientMask & ~node->belongsToCamMask;
  node->belongsToCamMask = activeClientMask;
  for (uint64_t m = added; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (nodeMan.AddNodeCameraRecord(node, c, 0, 0) != 0) node->belongsToCamMask &= ~(uint64_t(1) << c);
  }
}

// Narrows a whole subtree to the given cameras, dropping the records of the others.
void _KEVVRenderer::_RestrictNodeCameras(_RendKEVVGraphNode* node, uint64_t mask)
{
  if (!node) return;
  // Must be worked out before the mask is narrowed, or the records to remove would be unknown.
  const uint64_t dropped = node->belongsToCamMask & ~mask;
  node->streamedToMask &= mask;
  node->refineMask &= mask;
  node->coarseMask &= mask;
  node->outsideMask &= mask;
  node->belongsToCamMask &= mask;
  for (uint64_t m = dropped; m; m &= m - 1)
    nodeMan.RemoveNodeCameraRecord(nodeMan.GetNodeCameraRecord(node, uint32_t(__builtin_ctzll(m))));
  // The summary bits follow the new mask: refine needs one camera, coarse and outside need all.
  // For mask 0b0011, a refineMask of 0b0001 sets refine, but a coarseMask of 0b0001 does not set
  // coarse. With an empty mask coarse and outside are both set.
  uint32_t v = node->visitFlags & ~(_RendKEVVGraphNode::kVisitRefine | _RendKEVVGraphNode::kVisitCoarse |
                                    _RendKEVVGraphNode::kVisitOutside);
  if (node->refineMask) v |= _RendKEVVGraphNode::kVisitRefine;
  if (node->coarseMask == mask) v |= _RendKEVVGraphNode::kVisitCoarse;
  if (node->outsideMask == mask) v |= _RendKEVVGraphNode::kVisitOutside;
  node->visitFlags = v;
  for (_RendKEVVGraphNode* c : node->child) _RestrictNodeCameras(c, mask);
}

} // namespace KERendVolume
