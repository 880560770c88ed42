// The load phase: picks the nodes whose render data may be prepared this
// frame, reserves tsegm cells and quad-buffer chunks for them (evicting less
// urgent nodes when room is short), loads their tsegm samples and uploads
// their geometry through the framework uploader.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendScan.h"
#include "kmRendStateData.h"
#include "kmRendTimelineFile.h"
#include "kmRendVScene.h"

#include "kmRendScene/Shared/KmRendShared.h"
#include "Core/Log/KELog.h"
#include "km_t/TCont.h"
#include "km_t/TSizedAllocator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace KERendVolume {

using detail::Error;
using detail::Note;
using detail::Warning;

namespace {

// The 64-bit gelm attribute of the geometry buffers (mask bit 9).
constexpr uint32_t kGElmAttribute = 9;

// The pick step and the load step both look up a source's empty and no-surface marks with this
// key, so both must build it here or a mark seen by one would be missed by the other.
_RAtomPos LoadKey(const _RendKEVVGraphNode* n)
{
  return _RAtomPos(uint32_t(n->entityId), n->x, n->y, n->z, uint8_t(n->Sdp()), _KEVVRenderer::kDbUserWord);
}

// The share of a database node's cube inside the entity's box, as the cost
// of preparing it (an empty box makes every node cost 1).
float DbNodeCost(const _RendKEVVGraphNode* n, const KmAabbI& box)
{
  // Only the x axis is tested, so an empty box has to be marked by an inverted x range. The sums
  // below are 64-bit so that adding the edge to a large coordinate cannot overflow.
  if (box.min[0] > box.max[0]) return 1.0f;
  const int64_t edge = int64_t(1) << n->Sdp();
  const int64_t lo[3] = {n->x, n->y, n->z};
  int64_t ext[3];
  for (int a = 0; a < 3; ++a) {
    const int64_t mn = std::max<int64_t>(lo[a], box.min[a]), mx = std::min<int64_t>(lo[a] + edge, box.max[a]);
    // One axis without overlap means the cube misses the box. The node still costs the floor
    // value, so that a long run of such nodes uses up budget in the end.
    if (mn >= mx) return 0.05f;
    ext[a] = mx - mn;
  }
  // After the ascending sort the last two entries are the largest extents, so the cost is an area
  // share and not a volume share. With an edge of 8192 and an overlap of 100 x 4096 x 8192, the
  // cost is 8192 * 4096 / 8192² = 0.5, however thin the third side is.
  std::sort(ext, ext + 3);
  const double v = double(ext[2]) * double(ext[1]) / (double(edge) * double(edge));
  return float(std::max(0.05, v));
}

// Translates a tsegm sample format into the uploader's format code; 1 and 2 trade places and 5
// becomes 3. An unsupported format also returns 0, which is the proper code for format 0, so
// callers must test ok and not the result.
uint32_t LoaderFormat(uint32_t sampleFormat, bool& ok)
{
  ok = true;
  switch (sampleFormat) {
  case 0: return 0;
  case 1: return 2;
  case 2: return 1;
  case 5: return 3;
  default: ok = false; return 0;
  }
}

// Reads a monotonic clock, so only the difference between two calls means anything; it is not a
// time of day.
int64_t NowUs()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// A renderer with its own render context uses that one; otherwise it falls back to the one
// RenderContext() returns.
_KmRendVScene& _KEVVRenderer::Scene() const { return mRenderContext ? *mRenderContext : RenderContext(); }

// Holds the frame mutex for the whole phase. Records are first sorted and turned into load entries
// against the budgets, then the stream entries are loaded, then the totals go to the scene's prep
// statistics. It returns 0 whatever happened to single nodes, because their outcome is kept in the
// node status.
int32_t _KEVVRenderer::LoadRenderData(Uploader* uploader)
{
  std::lock_guard lock(mFrameMutex);
  // Ends the log scope on every way out. It is declared after the lock, so it is destroyed first
  // and the scope closes while the mutex is still held.
  struct ScopeCloser
  {
    ~ScopeCloser() { ke::KELog::ScopeEnd("NEW/KEVVRenderer - Load Phase"); }
  };
  ke::KELog::ScopeBegin("NEW/KEVVRenderer - Load Phase");
  ScopeCloser closer;
  static ke::ScopeTimeGuard::Throttle sUpdateThrottle, sLoadThrottle;
  ke::ScopeTimeGuard updateTimer;
  detail::StartSlowScope(updateTimer, sUpdateThrottle, 0.07, "Update", frameInfo.rendFrameIdx, __FILE__, __LINE__);
  _KmRendVScene& scene = Scene();
  // _PrepareNodeLoad compares its budgets with these running totals, so they must start at zero
  // before the first node is picked.
  prep = {};
  mEntityMan.nowMs = int32_t(ClockMs());
  mEntityMan.nowFrame = int32_t(uint32_t(frameInfo.rendFrameIdx));
  mEntityMan.FreeDue();

  // List 2 in raw-priority order.
  {
    // The pointers are copied out first because the loop below rewrites the links that this walk
    // follows.
    std::vector<NodeCameraRecord*> records;
    auto& list = nodeMan.lists[2];
    for (NodeCameraRecord* r = list.head; r; r = r->next) records.push_back(r);
    // A stable sort keeps records of equal priority in their previous order.
    std::stable_sort(records.begin(), records.end(),
                     [](const NodeCameraRecord* a, const NodeCameraRecord* b) { return a->RawPriority() < b->RawPriority(); });
    NodeCameraRecord* prev = nullptr;
    // Rebuilds both link directions from the sorted copy. The first record has no predecessor and
    // so becomes the list head.
    for (NodeCameraRecord* r : records) {
      r->prev = prev;
      r->next = nullptr;
      (prev ? prev->next : list.head) = r;
      prev = r;
    }
    // For an empty list prev is still null here, which leaves head and tail both null.
    list.tail = prev;
  }
  for (auto& list : loadLists) list.clear();
  streamCandidates.count = 0;

  // Lists are visited from the most urgent upwards, starting at 1, so urgent nodes claim the
  // budget first. Records in list 0 are not considered.
  for (uint32_t p = 1; p < _NodeMan::kLists; ++p)
    for (NodeCameraRecord* r = nodeMan.lists[p].head; r; r = r->next) {
      _RendKEVVGraphNode* n = r->node;
      const uint32_t status = n->Status();
      if (status == NODE_STATUS_NEW || status == NODE_STATUS_INVALIDATED) {
        _PrepareNodeLoad(*r, p);
      } else if (serverStreaming && n->HasDataStatus()) {
        const uint32_t c = r->Camera();
        const _ClientStreamRec& client = streaming.clients[c];
        const bool forced = p == 1 || (p == 2 && enforceLoadEntryNodes);
        // A node that already has data is only queued for clients that have not received it, one
        // bit of streamedToMask per camera. Throttling state 3 holds back everything except forced
        // nodes.
        if (!((n->streamedToMask >> c) & 1u) && client.IsLive() && (client.throttlingState != 3 || forced))
          QueueStreamCandidate(n, r->packed & 0x3FFFu);
      }
      // Set after the node's first record is handled, so a further record of the same node, for
      // example from another camera, cannot add a second load entry.
      n->childFlags |= _RendKEVVGraphNode::kLoadTaken;
    }

  {
    ke::ScopeTimeGuard loadTimer;
    detail::StartSlowScope(loadTimer, sLoadThrottle, 0.06, "LoadRenderData", frameInfo.rendFrameIdx, __FILE__,
                           __LINE__);
    const int64_t start = NowUs();
    // The cursor is shared by all entries of this phase. It begins at the largest int so that the
    // first eviction search starts at list 254, and it drops as lists are searched through without
    // success.
    int32_t cursor = 2147483647;
    for (LoadEntry& entry : loadLists[0]) _LoadNodeKEVVRenderData(entry, cursor, uploader);
    prep.loadTimeUs = uint64_t(std::max<int64_t>(0, NowUs() - start));
  }

  // Kind 0 is database work and kind 1 is stream work, the same numbering _PrepareNodeLoad uses
  // when it asks for the budgets.
  RAtomPrepStats& ps = scene.prepStats;
  ps.SetKindCount(0, prep.dbRequired, prep.dbWeight);
  ps.SetKindCount(1, prep.streamRequired, prep.streamWeight);
  ps.RecordKind(0, int32_t(prep.dbWithinLimit), double(prep.dbTime[0] + prep.dbTime[1]), prep.dbBytes);
  ps.RecordKind(1, int32_t(prep.streamWithinLimit), double(prep.loadTimeUs), prep.streamBytes);
  ps.PushCamera(scene.cameraMatrix);
  StreamNodes();
  // The load entries hold raw node pointers, so deferred nodes may only be released once the load
  // loop has finished with them.
  _FreeDeferredNodes();

  // Threshold for the message below, kept between frames. At the resting value of 1.05, 100
  // required nodes are reported when their cost is 79 (1.05 * 1.2 * 79 = 99.5) but not when it is
  // 80. The threshold then jumps to the reported ratio, 1.27, so the next report needs a ratio of
  // about 1.52.
  static double sRatio = 1.05;
  if (prep.dbRequired > 10 && prep.dbRequired > sRatio * prep.dbRequiredCost * 1.2) {
    char text[160];
    std::snprintf(text, sizeof text, "Interesting RA compile cost ratio: required_prep=%u:%.2f .. actually_prep=%u:%.2f\n",
                  prep.dbRequired, double(prep.dbRequiredCost), prep.dbWithinLimit, double(prep.dbWithinLimitCost));
    Note(text);
    sRatio = std::min(prep.dbRequired / std::max(1.0, double(prep.dbRequiredCost)), 10.0);
  }
  // Pulls the threshold back by one percent of the distance each frame; it settles at 0.0105 /
  // 0.01 = 1.05. After a while an unchanged ratio is therefore reported again.
  sRatio = sRatio * 0.99 + 0.0105;
  // The frame's reports are in: next frame's budgets come from them.
  ps.Tick();
  return 0;
}

// Decides for one camera record whether its node gets a load entry this frame, and adds the node
// to the demand totals. A node over budget is still entered, marked as deferred, so that the
// totals show the full demand and the load step can settle its status.
void _KEVVRenderer::_PrepareNodeLoad(NodeCameraRecord& record, uint32_t p)
{
  _RendKEVVGraphNode* n = record.node;
  // Forced nodes skip both the scan's visit tests and the budget. Without force, a node is taken
  // only if the scan refined its parent.
  const bool forced = p == 1 || (p == 2 && enforceLoadEntryNodes);
  if (!forced) {
    if (n->parent && !(n->parent->visitFlags & _RendKEVVGraphNode::kVisitRefine)) return;
    // A supernode holds no data of its own: under one there is nothing coarser to draw
    // instead, so a coarse child still loads (the scan never collapses it either).
    const bool parentSuper = n->parent && n->parent->Status() == NODE_STATUS_SUPERNODE;
    if ((n->visitFlags & _RendKEVVGraphNode::kVisitCoarse) && !parentSuper) return;
  }
  _Entity* e = NodeEntity(n);
  _Source* source = e ? GetSource(e->mSourceId) : nullptr;
  if (!e || !source) return;
  const bool stream = source->rAtomStream != nullptr;
  const RAtomPrepStats& ps = Scene().prepStats;
  // Stream work is limited by node count, database work by summed cost. The test comes before this
  // node is added, so with a budget of 2 and nodes costing 0.5 each, four pass and the fifth finds
  // 2.0 and is over.
  const bool over = !forced && (stream ? prep.streamRequired >= ps.GetKindBudget(1)
                                       : prep.dbRequiredCost >= float(ps.GetKindBudget(0)));
  // Done before the kLoadTaken return, because every camera's client needs its own stream
  // candidate even when the node itself is already entered for loading.
  if (serverStreaming && !over) {
    const _ClientStreamRec& client = streaming.clients[record.Camera()];
    if (client.IsLive() && client.throttlingState != 3) QueueStreamCandidate(n, record.packed & 0x3FFFu);
  }
  if (n->childFlags & _RendKEVVGraphNode::kLoadTaken) return;

  bool marked = false, noState = false;
  if (stream && !clientStreaming) {
    ++prep.streamRequired;
    if (!over) ++prep.streamWithinLimit;
  } else if (stream) {
    const _RAtomPos key = LoadKey(n);
    // A marked node has nothing to load and is not counted as demand. It still gets an entry,
    // since the load step is what gives it its final status.
    if (_KEVVRenderer::Marked(source->emptyMarks, key) || _KEVVRenderer::Marked(source->noSurfaceMarks, key)) {
      marked = true;
    } else {
      _StreamRec& s = *source->rAtomStream;
      const int32_t sdp = n->Sdp();
      // Timelines are found by cell coordinates at the node's own level, with levels counted from
      // sdp 13. A node at x = 49152 with sdp 14 is looked up as cell 3 on level 1.
      const int32_t t = s.timelines.hash.Find(n->x >> sdp, n->y >> sdp, n->z >> sdp, sdp - 13);
      // Asks for the state at time 0 because that is the time a client's load entry is given
      // below. Without such a state there is nothing to prepare, so the node does not count
      // against the budget.
      if (t < 0 || !s.timelines.IsUsed(uint32_t(t)) || FindStateAtTime(s.timelines.slots[t], 0) < 0) {
        noState = true;
      } else {
        ++prep.streamRequired;
        if (!over) ++prep.streamWithinLimit;
      }
    }
  } else {
    const float cost = DbNodeCost(n, e->mBounds.aabb);
    ++prep.dbRequired;
    prep.dbRequiredCost += cost;
    if (!over) {
      ++prep.dbWithinLimit;
      prep.dbWithinLimitCost += cost;
    }
  }
  // Scales the list number into a weight that falls with urgency: list 1 adds 1019, list 100 adds
  // 620 and list 254 adds 0. Nodes over budget add their weight too.
  const uint64_t w = uint64_t((254.0 - double(p)) * 4.031496);
  (stream ? prep.streamWeight : prep.dbWeight) += w;

  LoadEntry entry{n, e, source, &clientViewHistory[0], clientStreaming ? 0u : uint32_t(e->mPlayback.currentTime), 0, -1};
  // For a client's stream, a node without a state is deferred and a marked one is not, since that
  // only needs a status change; everything else follows the budget. List 0 takes stream entries,
  // list 1 database entries over budget and list 2 those within it.
  entry.defer = uint8_t(clientStreaming && stream ? (noState ? 1 : (marked ? 0 : over)) : over);
  // Database entries reserve no extended info: nothing here loads them, so a
  // reservation would never come back.
  loadLists[stream ? 0 : (over ? 1 : 2)].push_back(entry);
}

// Brings one node to the state valid at the entry's time: gives back what it held, finds its
// timeline and state, reads the samples if needed, then reserves and fills extended info, cells
// and chunks in that order. Returns 0 when the node is settled and -1 when it is not.
// LoadRenderData ignores the result, so whatever must last has to go into the node status.
int32_t _KEVVRenderer::_LoadNodeKEVVRenderData(LoadEntry& entry, int32_t& cursor, Uploader* uploader)
{
  static KmOnceSwitch sTooSmall, sTooMany, sBugMarked, sBugClient;
  _RendKEVVGraphNode* n = entry.node;
  if (n->Status() == NODE_STATUS_FREED) return 0;
  _KmRendVScene& scene = Scene();
  // The old slot must go back before _AddRAtomExtInfo overwrites vramResource, or its index would
  // be lost.
  if (n->vramResource >= 0) {
    scene.FreeExtendedInfoSlot(uint32_t(n->vramResource));
    n->vramResource = -1;
  }
  const int32_t time = int32_t(entry.time);
  // State ranges are half-open: a state with begin 100 and end 200 serves time 199 but not 200.
  // Inside the range the stream resource is kept.
  if (time < n->stateBegin || time >= n->stateEnd) _ReleaseStreamResource(n, false);
  _ReleaseOutStreamResource(n);

  _Entity& e = *entry.entity;
  _StreamRec* stream = entry.source->rAtomStream;
  if (!stream) return 0;
  const int32_t sdp = n->Sdp();
  // Nodes above the entity's smallest level can still be refined and get the plain data status; at
  // that level the node is terminal.
  const bool deeper = sdp > e.mNodeSdpMin;
  const uint32_t dataStatus = deeper ? NODE_STATUS_DATA : NODE_STATUS_TERM_DATA;
  _RAtomTimelineMan& tls = stream->timelines;
  // A timeline slot may have been given to another cell since the index was stored, so being in
  // use is not enough; its coordinates must match the node's too.
  const auto liveAt = [&](int32_t t) {
    if (t < 0 || !tls.IsUsed(uint32_t(t))) return false;
    const _RAtomTimeline& tl = tls.slots[t];
    return tl.x == (n->x >> sdp) && tl.y == (n->y >> sdp) && tl.z == (n->z >> sdp);
  };
  if (!liveAt(n->timelineIdx)) {
    // Forgets the cached state along with the timeline. The negative state index makes the keep
    // test below fail, and the equal begin and end form a range that contains no time.
    n->timelineIdx = n->stateIdx = -2;
    n->stateBegin = n->stateEnd = -1;
    const int32_t t = tls.hash.Find(n->x >> sdp, n->y >> sdp, n->z >> sdp, sdp - 13);
    if (t >= 0 && tls.IsUsed(uint32_t(t))) n->timelineIdx = t;
  }
  _RAtomTimeline* tl = n->timelineIdx >= 0 ? &tls.slots[n->timelineIdx] : nullptr;
  _RAtomStateRec* state = nullptr;
  if (tl) {
    // The index is checked against the current state count before it is used, then the time
    // against that state's own range. Only if both hold is the search skipped.
    const bool keep = n->stateIdx >= 0 && uint32_t(n->stateIdx) < tl->count && time >= tl->states[n->stateIdx].begin &&
                      time < tl->states[n->stateIdx].end;
    if (!keep) {
      n->stateIdx = FindStateAtTime(*tl, time);
      n->stateBegin = n->stateIdx >= 0 ? tl->states[n->stateIdx].begin : -1;
      n->stateEnd = n->stateIdx >= 0 ? tl->states[n->stateIdx].end : -1;
    }
    if (n->stateIdx >= 0) state = &tl->states[n->stateIdx];
  }
  const _RAtomPos key = LoadKey(n);
  if (!state) {
    // Without client streaming a missing state is final for this time: a timeline with no state
    // now means standby, no timeline at all means empty.
    if (!clientStreaming) {
      _SetNodeStatus(n, tl ? NODE_STATUS_STANDBY : NODE_STATUS_EMPTY, 11, false, false, kDbUserWord, false);
      return -1;
    }
    // On a client a missing state may simply not have arrived. Only a mark settles the node;
    // without one its status stays as it is.
    if (_KEVVRenderer::Marked(entry.source->emptyMarks, key)) {
      _SetNodeStatus(n, NODE_STATUS_EMPTY, -1, false, false, kDbUserWord, false);
      return 0;
    }
    if (_KEVVRenderer::Marked(entry.source->noSurfaceMarks, key)) {
      _SetNodeStatus(n, dataStatus, -1, false, false, kDbUserWord, false);
      return 0;
    }
    return -1;
  }
  // The state exists but holds neither samples nor geometry. The node counts as having data, so it
  // takes no cells or chunks.
  if (TSegmHeader::DecodedSize(state->tsegm.header) == 0 && state->geom.decodedSize == 0) {
    if (clientStreaming) {
      if (_KEVVRenderer::Marked(entry.source->noSurfaceMarks, key)) {
        if (sBugMarked.First())
          Error("BUG: _KEVVRenderer::_LoadNodeKEVVRenderData: No renderable data RAST in node with NOSURF mark - why "
                "is it processed here instead of in the scan-phase?\n");
      } else if (sBugClient.First()) {
        Error("BUG: _KEVVRenderer::_LoadNodeKEVVRenderData: Client should not receive any no-rend-data RASTs - these "
              "should be all covered with MARK_NOSURF marks/messages received from Server!\n");
      }
      _SetNodeStatus(n, dataStatus, -1, false, false, kDbUserWord, false);
    } else {
      _SetNodeStatus(n, dataStatus, 13, false, false, kDbUserWord, false);
    }
    return 0;
  }
  const uint32_t tsegms = TSegmHeader::Count(state->tsegm.header);
  if (tsegms >= 1) {
    // Cell size is checked against material 0 only, and having no material at all fails as well.
    // Each message is printed once, but every such node is turned away.
    const _RAtomTSegmMan::_Mat* m0 = scene.tsegmMan.Mat(0);
    const int32_t sw = int32_t(TSegmHeader::Width(state->tsegm.header)), sh = int32_t(TSegmHeader::Height(state->tsegm.header));
    if (!m0 || m0->cellWidth < sw || m0->cellHeight < sh) {
      if (sTooSmall.First())
        Error("Error: _KEVVRenderer::_LoadNodeKEVVRenderData: Renderer's RAtom tsegms too small with " +
              std::to_string(m0 ? m0->cellWidth : 0) + "x" + std::to_string(m0 ? m0->cellHeight : 0) +
              " samples while the stream's tsegm are " + std::to_string(sw) + "x" + std::to_string(sh) + " samples.\n");
      return -1;
    }
    // The geometry upload has origins for this many tsegms only; more would
    // draw the extra gelms with another tsegm's texels.
    if (tsegms > kMaxStateTSegms) {
      if (sTooMany.First())
        Error("Error: _KEVVRenderer::_LoadNodeKEVVRenderData: There are too many tsegms in the streamed RAtom state: " +
              std::to_string(tsegms) + " required, 6144 provided by the renderer (hard-coded, can be fixed trivially).\n");
      return -1;
    }
  }
  const int32_t serverReason = clientStreaming ? -1 : 9;
  // Deferred entries do not read samples from the stream. They and failed reads become
  // INVALIDATED, one of the two statuses LoadRenderData picks up again in a later frame.
  if (!state->IsLoaded()) {
    if (entry.defer ||
        _SeekAndLoadRAtomStateData(*stream, state->fileIndex, n->timelineIdx, n->stateIdx, false,
                                   clientStreaming ? uint32_t(renderMode) : 0u) < 0) {
      _SetNodeStatus(n, NODE_STATUS_INVALIDATED, 9, true, true, _SentUserWord(n), false);
      return -1;
    }
  }
  // Set ahead of the reservations; each failure path from here on puts the node back to
  // INVALIDATED.
  n->SetStatusBits(dataStatus);
  int64_t gelms = GeomHeader::GElmCount(state->geom.header);
  // Grouping can split one gelm into several, so the count for the grouped form is needed to
  // reserve enough chunks. It must agree exactly with what the encoder later produces, or the
  // upload is refused. Form 4 is uploaded ungrouped and keeps its header count.
  if (renderMode >= 1 && GeomHeader::Form(state->geom.header) != 4)
    gelms = CountRAtomSiblingIdxGElms(*stream, n->timelineIdx, n->stateIdx, renderMode);
  const int32_t chunks = gelms > 0 ? scene.quadBuffers.GetChunkCount(int32_t(std::min<int64_t>(gelms, INT32_MAX))) : 0;
  bool sorted = false;
  if (tsegms >= 1 || chunks >= 1) {
    const auto fail = [&] {
      _SetNodeStatus(n, NODE_STATUS_INVALIDATED, serverReason, true, false, _SentUserWord(n), false);
      return -1;
    };
    // Reached when the samples are already in memory but the node is over budget: it takes no VRAM
    // and waits for a later frame.
    if (entry.defer) {
      _SetNodeStatus(n, NODE_STATUS_INVALIDATED, serverReason, false, false, _SentUserWord(n), false);
      return -1;
    }
    // Comes first because cells and chunks are booked under this index as their owner.
    const int32_t ei = _AddRAtomExtInfo(n, e, *entry.source);
    if (ei < 0) return fail();
    VramAlloc alloc;
    // Adding one to the node's own priority means that only nodes in strictly less urgent lists
    // can be evicted for it.
    _AllocVRAMResource(alloc, n, int32_t(n->Priority()) + 1, cursor, chunks, int32_t(tsegms));
      if ((tsegms >= 1 && alloc.material < 0) || (chunks >= 1 && alloc.buffer < 0)) return fail();
    // Must run before the geometry upload: it stores each tsegm's texel origin in the state, and
    // the gelms are deserialised against those origins.
    if (tsegms >= 1 && _LoadTSegms(n, *stream, *state, ei, sdp - e.mNodeSdpMin, alloc, entry.entity ? uint32_t(time) : 0,
                                   uploader) < 0)
      return fail();
    if (chunks >= 1) {
      if (gelmSortMode != 0)
        if (TSizedElmMan* man = GChunkElmMan(*stream, state->geom)) {
          SortGElmsByOcclusion(state->geom, *man, uint8_t(gelmSortMode == 1));
          sorted = true;
        }
      const int32_t up = _UploadKEVVRAtomGChunks(n, *stream, *state, ei, alloc, int32_t(gelms), uploader);
          if (up < 0) return fail();
    }
    // Uses the gelm count of the stream's header, so gelms split by grouping do not inflate the
    // byte total.
    prep.streamBytes += uint64_t(GeomHeader::GElmCount(state->geom.header)) * GeomHeader::GElmSize(state->geom.header) +
                        uint64_t(tsegms) * TSegmHeader::ElmBytes(state->tsegm.header);
  }
  // A server streams the state's gelms on: they go out sorted also when no
  // chunk was uploaded here. The sort is stable, so gelms sorted for the upload
  // are not sorted again.
  if (serverStreaming && gelmSortMode != 0 && !sorted)
    if (TSizedElmMan* man = GChunkElmMan(*stream, state->geom))
      SortGElmsByOcclusion(state->geom, *man, uint8_t(gelmSortMode == 1));
  ++loadedNodes;
  return 0;
}

// Reserves an extended info slot and links it with the node both ways: the node keeps the index,
// and the slot keeps a pointer into the node's flags. The node must therefore stay in memory for
// as long as the slot refers to it. Returns -1 with the node unchanged when no slot is free.
int32_t _KEVVRenderer::_AddRAtomExtInfo(_RendKEVVGraphNode* n, _Entity& e, _Source& source)
{
  _KmRendVScene& scene = Scene();
  const int32_t ei = scene.AddExtendedInfo();
  if (ei < 0) {
    Error("Error: _KEVVRenderer::_AddRAtomExtInfo: Failed to allocate new ei!\n");
    return -1;
  }
  _RAtomExtendedInfo& info = *scene.ExtendedInfo(ei);
  n->vramResource = ei;
  // The newest cell is stored as its index plus one, so 0 means that the slot owns no cells yet.
  info.newestTSegm = 0;
  info.content &= ~(63u << 23);
  info.ResetNeighbourLinks();
  info.x = n->x;
  info.y = n->y;
  info.z = n->z;
  const int32_t mSdpMin = source.sourceInfo.mSdpMin;
  // Content holds the level relative to the source's smallest one, while level holds the absolute
  // sdp. For sdp 16 and an mSdpMin of 1 they are 2 and 16. Both fields are five bits wide.
  info.content = (info.content & ~31u) | (uint32_t(n->Sdp() - 13 - mSdpMin) & 31u);
  info.level = (info.level & ~31u) | (uint32_t(n->Sdp()) & 31u);
  // The status is the low nibble of the first byte of the node's flags.
  info.ownerNodeStatus = reinterpret_cast<uint8_t*>(&n->flags);
  // A transformed entity's R-atoms carry their own copy of its matrix for the draw.
  if (!IsIdentityTransform(e.mTransformRec.xf)) {
    // The matrix record stays with the slot, so it is allocated only when the slot has none yet.
    // If the pool runs out of memory, the pointer stays null and the copy is skipped.
    if (!info.transform)
      if (auto* pool = TCont::Instance<_RAtomTransfRec>()) try {
          info.transform = new (pool->Alloc()) _RAtomTransfRec();
        } catch (const std::bad_alloc&) {
          info.transform = nullptr;
        }
    if (info.transform) {
      TMatrix4<float> m;
      e.mTransformRec.xf.GetMatrix(m);
      std::memcpy(info.transform->matrix, &m(0, 0), sizeof info.transform->matrix);
    }
  }
  return ei;
}

// Looks for room without reserving any; the cells and chunks are taken later by the upload steps.
// A value of -1 in r means not found. When the material is short of cells, the search ends before
// a buffer is looked for.
void _KEVVRenderer::_PickVRAMResource(VramAlloc& r, int32_t material, int32_t tsegms, int32_t chunks)
{
  _KmRendVScene& scene = Scene();
  r = {-1, 0, -1, 0};
  if (tsegms > 0) {
    const _RAtomTSegmMan::_Mat* m = scene.tsegmMan.Mat(material);
    if (!m || m->FreeCount() < uint32_t(tsegms)) return;
    r.material = material;
    r.materialFree = int32_t(m->FreeCount());
  }
  if (chunks > 0) {
    const auto freeChunks = [](const _CompiledQuadBuffer& b) { return int32_t(b.cache.freeCount); };
    const _RAtomTSegmMan::_Mat* m = scene.tsegmMan.Mat(material);
    if (m) {
      // Tries the buffer this material's last geometry went to first, which keeps a material's
      // nodes together in one buffer.
      const _CompiledQuadBuffer* b = scene.quadBuffers.At(m->lastQuadBufferIdx);
      if (b && b->IsAllocated() && freeChunks(*b) >= chunks) {
        r.buffer = int32_t(m->lastQuadBufferIdx);
        r.bufferFree = freeChunks(*b);
        return;
      }
    }
    // Otherwise the first allocated buffer with enough free chunks wins, in slot order.
    for (uint32_t s = 0; s < scene.quadBuffers.highWater; ++s) {
      const _CompiledQuadBuffer* b = scene.quadBuffers.At(s);
      if (b && b->IsAllocated() && freeChunks(*b) >= chunks) {
        r.buffer = int32_t(s);
        r.bufferFree = freeChunks(*b);
        return;
      }
    }
  }
}

// Counts which materials and buffers the node's siblings already use, so that a group can be
// placed together. The node itself is among the children visited, but its fresh slot has no cells
// and is passed over. The result counts all nodes that matched, including those that found no room
// in the hint table.
int32_t _KEVVRenderer::_CollectNeighbourVRAMHints(const _RendKEVVGraphNode* node, VramHints& hints, bool sort)
{
  _KmRendVScene& scene = Scene();
  hints.count = 0;
  const _RendKEVVGraphNode* parent = node ? node->parent : nullptr;
  if (!parent) return 0;
  const _RendKEVVGraphNode* sources[2] = {parent, nullptr};
  // Grouping mode 2 also looks at the children of the parent's partner. Flipping the lowest index
  // bit pairs child 0 with 1 and child 6 with 7.
  if (renderMode == 2)
    if (const _RendKEVVGraphNode* grand = parent->parent)
      for (int i = 0; i < 8; ++i)
        if (grand->child[i] == parent) sources[1] = grand->child[i ^ 1];
  int32_t counted = 0;
  for (const _RendKEVVGraphNode* from : sources) {
    if (!from) continue;
    for (const _RendKEVVGraphNode* c : from->child) {
      const _RAtomExtendedInfo* info = c ? scene.ExtendedInfo(c->vramResource) : nullptr;
      const _RAtomTSegm* newest = info ? scene.tsegmMan.TSegm(int64_t(info->newestTSegm) - 1) : nullptr;
      if (!newest || !info->chunks) continue;
      const int32_t material = int32_t(newest->material), buffer = int32_t(info->chunks->BufferSlot());
      ++counted;
      VramHint* hit = nullptr;
      // Sharing either the material or the buffer is enough to join an entry, which keeps the pair
      // it was created with.
      for (uint32_t i = 0; i < hints.count && !hit; ++i)
        if (hints.entries[i].material == material || hints.entries[i].buffer == buffer) hit = &hints.entries[i];
      if (hit)
        ++hit->count;
      else if (hints.count < kMaxVramHints)
        hints.entries[hints.count++] = {material, buffer, 1};
    }
  }
  // Insertion sort, highest count first; equal counts keep the order in which they were found.
  if (sort)
    for (uint32_t i = 1; i < hints.count; ++i)
      for (uint32_t j = i; j > 0 && hints.entries[j - 1].count < hints.entries[j].count; --j)
        std::swap(hints.entries[j - 1], hints.entries[j]);
  return counted;
}

// Finds a material and a buffer with enough room, first among what is free and then by evicting
// less urgent nodes. On failure both come back as -1. Evicted nodes stay evicted even if the
// search fails in the end.
void _KEVVRenderer::_AllocVRAMResource(VramAlloc& r, _RendKEVVGraphNode* node, int32_t minPriority, int32_t& cursor,
                                       int32_t chunks, int32_t tsegms)
{
  static KmOnceSwitch sPickFail, sEvictFail;
  _KmRendVScene& scene = Scene();
  r = {-1, 0, -1, 0};
  const uint32_t wanted = uint32_t(std::max(tsegms, 0));
  int32_t material = -1;
  if (renderMode < 1) {
    material = scene.tsegmMan.FindMatWithFreeTSegms(wanted);
  } else {
    // Siblings drawn as one group should share a material.
    VramHints hints;
    _CollectNeighbourVRAMHints(node, hints, true);
    for (uint32_t i = 0; i < hints.count && material < 0; ++i)
      if (scene.tsegmMan.MatHasFreeTSegms(hints.entries[i].material, wanted)) material = hints.entries[i].material;
    // The material with the most free cells may still have too few, in which case the pick below
    // finds nothing and eviction begins.
    if (material < 0) material = scene.tsegmMan.FindMatWithMostFreeTSegms();
  }
  if (material >= 0) {
    _PickVRAMResource(r, material, tsegms, chunks);
    if (tsegms > 0 && r.material < 0 && sPickFail.First()) {
      const _RAtomTSegmMan::_Mat* m = scene.tsegmMan.Mat(material);
      Error("Error: Failed to alloc " + std::to_string(tsegms) + " TSegms in a presumably material #" +
            std::to_string(material) + " that has " + std::to_string(m ? m->FreeCount() : 0) + " avail TSegms.\n");
    }
    // Without tsegms no material is recorded, so a found buffer alone is
    // enough: read literally, a chunk-only node would evict others while a
    // buffer has room for it.
    if ((tsegms <= 0 || r.material >= 0) && (chunks <= 0 || r.buffer >= 0)) return;
  }
  // Evict less urgent nodes, from the least urgent list up to this node's.
  for (int32_t q = std::min(cursor - 1, 254); q >= minPriority; --q) {
    for (NodeCameraRecord* rec = nodeMan.lists[q].head; rec;) {
      // Read before the victim's status changes, so the walk does not depend on this record
      // staying in its list.
      NodeCameraRecord* next = rec->next;
      _RendKEVVGraphNode* victim = rec->node;
      ++stats.vresourceSearches;
      _RAtomExtendedInfo* info = scene.ExtendedInfo(victim->vramResource);
      // Passes over the node being served, nodes whose own priority is more urgent than this list,
      // nodes that hold neither chunks nor cells, and nodes without a parent.
      if (victim == node || rec->List() > victim->Priority() || !info || (!info->chunks && info->newestTSegm == 0) ||
          !victim->parent) {
        rec = next;
        continue;
      }
      const _RAtomTSegm* newest = scene.tsegmMan.TSegm(int64_t(info->newestTSegm) - 1);
      // The victim's material and sent user word are fetched before the release, which may take
      // away the data they are read from.
      const int32_t victimMat = newest ? int32_t(newest->material) : -1;
      const uint64_t sentUser = _SentUserWord(victim);
      _ReleaseStreamResource(victim, false);
      _ReleaseOutStreamResource(victim);
      _SetNodeStatus(victim, NODE_STATUS_INVALIDATED, 9, true, false, sentUser, false);
      if (tsegms > 0) {
        // Room adds up over several victims. If 12 cells are needed in a full material and each
        // victim there frees 5, the first two leave 5 and then 10 free, and only the third makes
        // it enough.
        const _RAtomTSegmMan::_Mat* m = scene.tsegmMan.Mat(victimMat);
        if (!m || m->FreeCount() < uint32_t(tsegms)) {
          rec = next;
          continue;
        }
        r.material = victimMat;
        r.materialFree = int32_t(m->FreeCount());
      }
      if (chunks > 0) {
        VramAlloc b;
        // Asks for chunks only, since the cells are already settled. The buffer may be any with
        // enough room, not just the victim's.
        _PickVRAMResource(b, r.material >= 0 ? r.material : victimMat, 0, chunks);
        r.buffer = b.buffer;
        r.bufferFree = b.bufferFree;
      }
      if ((tsegms < 1 || r.material >= 0) && (chunks < 1 || r.buffer >= 0)) return;
      rec = next;
    }
    // This list has been searched to its end, so the next entry starts one list lower. A search
    // that succeeds returns earlier and leaves the list open for the next entry.
    cursor = std::min(cursor, q);
  }
  ++stats.vresourceAllocFails;
  if (sEvictFail.First())
    Warning("Warning: _KEVVRenderer::_AllocVRAMResource: Failed to allocate VRAM resources (no nodes have relatively "
            "low priority?).\n");
  // Clears a half-found result, so the caller never sees a material without the buffer it also
  // asked for.
  r = {-1, 0, -1, 0};
}

// Records the material in use and, if it changed, the level delta it was last loaded for. A
// negative delta leaves the recorded one alone.
void _KEVVRenderer::_LoadTSegmMaterial(int32_t material, int32_t levelDelta)
{
  static KmOnceSwitch sNote;
  if (sNote.First())
    detail::Plain("_KEVVRenderer::_LoadTSegmMaterial: This code can be speed up by removing most of it (simple binding should "
          "be good enough here).\n");
  _RAtomTSegmMan& man = Scene().tsegmMan;
  if (man.currentMat != material) {
    man.currentMat = material;
    if (levelDelta >= 0)
      if (_RAtomTSegmMan::_Mat* m = man.Mat(material)) m->lastLoadedLevelDelta = levelDelta;
  }
}

// Takes one cell per tsegm of the state, uploads its samples and writes the cell's texel origin
// back into the list element for the geometry upload. The cells are chained to the extended info
// so that the owner can find them again. Returns -1 for an unsupported format or when cells run
// out.
int32_t _KEVVRenderer::_LoadTSegms(_RendKEVVGraphNode*, _StreamRec& stream, _RAtomStateRec& state, int32_t ei,
                                   int32_t levelDelta, const VramAlloc& alloc, uint32_t time, Uploader* uploader)
{
  static KmOnceSwitch sFormat;
  static uint64_t sOut = 0, sReuse = 0;
  _KmRendVScene& scene = Scene();
  _RAtomTSegmMan& man = scene.tsegmMan;
  _LoadTSegmMaterial(alloc.material, levelDelta);
  _RAtomTSegmMan::_Mat* mat = man.Mat(alloc.material);
  _RAtomExtendedInfo* info = scene.ExtendedInfo(ei);
  if (!mat || !info) return -1;
  bool ok = false;
  const uint32_t sampleFormat = state.tsegm.header[5];
  const uint32_t format = LoaderFormat(sampleFormat, ok);
  if (!ok) {
    if (sFormat.First())
      Warning("Warning: _KEVVRenderer::_LoadTSegms: RAST format "
              "_PrecompiledRAtomManag::_RAtomStateRec::_TSegmData::SampleFormat::" +
              std::to_string(sampleFormat) +
              " not compatible with framework's data-loader or target format "
              "_RAtomTSegmMan::Mat::FrameworkTextureFormat::" +
              std::to_string(mat->format) + "\n");
    return -1;
  }
  TSizedElmMan* elms = TSegmElmMan(stream, state.tsegm);
  const int32_t w = int32_t(TSegmHeader::Width(state.tsegm.header)), h = int32_t(TSegmHeader::Height(state.tsegm.header));
  int32_t prev = -1;
  uint32_t count = 0;
  for (auto* t = static_cast<_TSegmListElm*>(TSegmHeader::Form(state.tsegm.header) ? nullptr : state.tsegm.data); t;
       t = t->next) {
    const int32_t cell = man.TakeTSegm(alloc.material, -1, false);
    _RAtomTSegm* c = man.TSegm(cell);
    if (!c) {
      if (sOut++ % 100 == 0) Error("Out of tsegms - this should never happen (should exit earlier)\n");
      // Links the cells taken so far to their owner, so they remain reachable through the extended
      // info after this failure.
      info->newestTSegm = uint32_t(prev + 1);
      return -1;
    }
    if (c->stamp >= int32_t(time) && sReuse++ % 100 == 0) Warning("Currently active tsegm reuse! \n");
    man.TouchTSegm(uint32_t(cell), int32_t(time));
    // Builds a chain from the newest cell back to the oldest. Taking cell 7 and then 9 gives 9 ->
    // 7 -> -1, and newestTSegm becomes 10.
    c->owner = ei;
    c->prevOfOwner = prev;
    prev = cell;
    ++count;
    const void* samples = nullptr;
    if (elms) {
      std::lock_guard lock(elms->mutex);
      samples = elms->GetElm(t->handle);
    }
    // Without an uploader the samples are not copied, but all the bookkeeping is still done.
    if (uploader)
      uploader->UploadTSegm(uint32_t(mat->texture), c->TexelX(), c->TexelY(), w, h, format, samples);
    // Origins are kept in 16 bits, so texel positions must stay below 65536.
    t->u = uint16_t(c->TexelX());
    t->v = uint16_t(c->TexelY());
  }
  info->newestTSegm = uint32_t(prev + 1);
  info->tsegmCount = uint16_t(std::min<uint32_t>(count, 0xFFFF));
  info->content |= _RAtomExtendedInfo::kTSegmsLoaded;
  info->SetFadeIn(2);
  return 0;
}

// Gets the chunks for a node's geometry, collects the texel origins of its tsegms and passes both
// to the staging step below. The origins are those stored by _LoadTSegms, so that must have run
// before for a state with tsegms.
int32_t _KEVVRenderer::_UploadKEVVRAtomGChunks(_RendKEVVGraphNode*, _StreamRec& stream, _RAtomStateRec& state, int32_t ei,
                                               const VramAlloc& alloc, int32_t gelms, Uploader* uploader)
{
  static uint64_t sGrantFails = 0;
  _KmRendVScene& scene = Scene();
  _RAtomExtendedInfo* info = scene.ExtendedInfo(ei);
  if (!info) return -1;
  info->content |= _RAtomExtendedInfo::kGChunksUploaded;
  // _LoadTSegms has already set 2 for a node with tsegms; only a node without any starts at 1.
  if (info->FadeIn() == 0) info->SetFadeIn(1);
  info->level &= ~(3u << 27);
  if (gelms > 0) {
    _CompiledQuadBuffer* b = alloc.buffer >= 0 ? scene.quadBuffers.At(uint32_t(alloc.buffer)) : nullptr;
    // Rounds up to whole chunks of 1024 gelms: 1024 gelms need one chunk, 1025 need two.
    if (!b || _CompiledQuadBuffer::GrantChunks(*b, scene.extInfos, ei, (gelms + 1023) / 1024) < 0) {
      if (sGrantFails++ % 10000 == 0)
        Warning("Warning: _KEVVRenderer::_UploadKEVVRAtomGChunks: Failed to allocate recently used buff geom chunks.\n");
      return -1;
    }
  }
  // The buffer is taken from the chunks the node now owns and not from the request, and it must
  // carry a gelm attribute with storage behind it.
  _CompiledQuadBuffer* buffer = info->chunks ? scene.quadBuffers.At(info->chunks->BufferSlot()) : nullptr;
  if (!buffer || !(buffer->flags & _CompiledQuadBuffer::FLAG_STORAGE) || buffer->attributes[kGElmAttribute].totalBytes == 0) {
    Error("Error: _KEVVRenderer::_UploadKEVVRAtomGChunks: geometry buffer is invalid - can't manage gelms.\n");
    return -1;
  }
  // This is what makes _PickVRAMResource try the same buffer first for the material's next node.
  if (_RAtomTSegmMan::_Mat* m = scene.tsegmMan.Mat(alloc.material)) m->lastQuadBufferIdx = buffer->slot;
  // One origin per tsegm in list order, u in the low and v in the high 32 bits. The order matters
  // because the deserialiser receives this only as a plain array.
  std::vector<uint64_t> base;
  for (auto* t = static_cast<_TSegmListElm*>(TSegmHeader::Form(state.tsegm.header) ? nullptr : state.tsegm.data);
       t && base.size() < kMaxStateTSegms; t = t->next)
    base.push_back(uint64_t(t->u) | uint64_t(t->v) << 32);
  const uint32_t sibIdx = RAtomSiblingIdx(info->x, info->y, info->z, uint32_t(info->Sdp()), renderMode);
  const int32_t result = _UploadKEVVRAtomGChunksToGL(*buffer, info->chunks, stream, state, sibIdx, base.data(),
                                                     uint32_t(base.size()), gelms, uploader);
  info->gelmCount = uint16_t(std::min(gelms, 0xFFFF));
  // A count mismatch or a refused upload leaves stale chunks: the node must
  // not become "data" over them.
  return result < 0 ? -1 : 0;
}

// Deserialises all gelms into a staging array, checks their number and then uploads them chunk by
// chunk. Returns -1 on failure, otherwise the number of defect gelms, which are reported but do
// not fail the upload.
int32_t _KEVVRenderer::_UploadKEVVRAtomGChunksToGL(_CompiledQuadBuffer& buffer, _CompiledQuadChunk* first,
                                                   _StreamRec& stream, _RAtomStateRec& state, uint32_t sibIdx,
                                                   const uint64_t* base, uint32_t baseCount, int32_t gelms,
                                                   Uploader* uploader)
{
  static KmOnceSwitch sDefects;
  const uint8_t* gh = state.geom.header;
  const uint32_t perChunk = GeomHeader::PerChunk(gh), size = GeomHeader::GElmSize(gh);
  if (stagingGElms.capacity() < size_t(gelms) + 2048) stagingGElms.reserve(size_t(gelms) + 2048);
  stagingGElms.clear();
  // The scratch array used for grouping holds 4096 gelms, so a source chunk may not contain more.
  if (perChunk >= 4097) {
    Error("Small gelms deserialization buffer too small - did CHUNK_POINT_VTX_C get smaller recently?\n");
    return -1;
  }
  int64_t remaining = GeomHeader::GElmCount(gh);
  int64_t defects = 0;
  TSizedElmMan* man = GChunkElmMan(stream, state.geom);
  // Only forms 0 and 4 store a chunk list. For another form nothing is staged, and the count check
  // below then fails unless zero gelms were expected.
  const bool listForm = GeomHeader::Form(gh) == 0 || GeomHeader::Form(gh) == 4;
  for (auto* c = static_cast<_GChunkListElm*>(listForm ? state.geom.data : nullptr); c && remaining > 0 && man;
       c = c->next) {
    // The last source chunk may be partly filled: 2500 gelms at 1024 per chunk are read as 1024,
    // 1024 and 452.
    const uint32_t n = uint32_t(std::min<int64_t>(perChunk, remaining));
    const void* data = man->GetElmLocked(c->handle);
    if (renderMode < 1 || GeomHeader::Form(gh) == 4) {
      const size_t at = stagingGElms.size();
      stagingGElms.resize(at + n, 0);
      const int32_t d = DeserializeGelmsForState(state.tsegm.header, gh,
                                                 reinterpret_cast<uint8_t*>(stagingGElms.data() + at),
                                                 static_cast<const uint8_t*>(data), uint64_t(n) * size, base, baseCount);
      if (d > 0) defects += d;
    } else {
      // Sibling grouping: deserialise into the scratch buffer, then let the
      // encoder append the grouped gelms (a gelm may split into several).
      uint64_t scratch[4096] = {};
      const int32_t d = DeserializeGelmsForState(state.tsegm.header, gh, reinterpret_cast<uint8_t*>(scratch),
                                                 static_cast<const uint8_t*>(data), uint64_t(n) * size, base, baseCount);
      if (d > 0) defects += d;
      // The scratch is a member shared between calls, so it is emptied for each chunk; otherwise
      // gelms from earlier chunks would be inserted again.
      groupedScratch.used = 0;
      if (_PtRendVertex::EncodeSibIdx(scratch, int32_t(n), uint32_t(renderMode), sibIdx, &groupedScratch,
                                      EncodingSibIdxMode::ENCODE_AND_ADD_ALL) < 0)
        return -1;
      stagingGElms.insert(stagingGElms.end(), groupedScratch.data, groupedScratch.data + groupedScratch.used);
    }
    remaining -= n;
  }
  // The chunks were reserved for exactly this many gelms, so a different number is refused before
  // anything is uploaded.
  if (int64_t(stagingGElms.size()) != int64_t(gelms)) return -1;
  _CompiledQuadChunk* chunk = first;
  // The low 20 bits of a chunk's index give its place in the buffer: chunk 3 starts at gelm 3072.
  for (int64_t offset = 0; offset < gelms && chunk; offset += 1024, chunk = chunk->next) {
    const uint32_t count = uint32_t(std::min<int64_t>(gelms - offset, 1024));
    if (uploader && uploader->UploadGElms(buffer.slot, (chunk->index & 0xFFFFFu) * 1024u, count,
                                          stagingGElms.data() + offset, nullptr, 0) < 0)
      return -1;
    // The fill count sits in the top 11 bits, as a full chunk's 1024 does not fit in 10. It is
    // written only after the chunk's upload was accepted.
    chunk->word = (chunk->word & ~(0x7FFu << 21)) | (count & 0x7FFu) << 21;
  }
  if (defects > 0 && sDefects.First()) {
    Error("Error: _KmRendVScene::_UploadKEVVRAtomGChunksToGL: Found " + std::to_string(defects) + " defect gelms out of " +
          std::to_string(GeomHeader::GElmCount(gh)) + " RAtom gelms.\n");
    KM_REND_LOG(Error, "_KmRendVScene::_UploadKEVVRAtomGChunksToGL: Found {} defect gelms out of {} RAtom gelms.",
                defects, GeomHeader::GElmCount(gh));
  }
  // Capped so that a huge defect count cannot turn negative and be taken for a failure.
  return int32_t(std::min<int64_t>(defects, INT32_MAX));
}

} // namespace KERendVolume
