// Server side of render-node streaming: the per-frame step that turns the
// load phase's stream candidates into RA_RENDER actions within each client's
// budgets, the size estimates of database and timeline nodes, and the mark
// sync that gives a newly connected client an older client's marks.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendQuadBuffer.h"
#include "kmRendStateData.h"
#include "kmRendVScene.h"

#include <algorithm>
#include <cstdio>

namespace KERendVolume {

using namespace detail;

namespace {

// Multiplier applied to a state's raw byte count to estimate its streamed size. A raw size of
// 10000 gives 2500 for format 0, 1300 for format 1 and 4300 for any other code.
double FormatFactor(uint32_t format) { return format == 0 ? 0.25 : format == 1 ? 0.13 : 0.43; }

struct StateSize
{
  uint64_t gchunks, gelms, tsegms, raw;
};

StateSize SizeOf(const _RAtomStateRec& s)
{
  const uint64_t gelms = GeomHeader::GElmCount(s.geom.header), tsegms = TSegmHeader::Count(s.tsegm.header);
  // The raw size adds up the gelm and tsegm payloads only. Chunks are counted but contribute no
  // bytes.
  return {GeomHeader::ChunkCount(s.geom.header), gelms, tsegms,
          gelms * GeomHeader::GElmSize(s.geom.header) + tsegms * TSegmHeader::ElmBytes(s.tsegm.header)};
}

std::string OneDecimal(double v)
{
  char b[48];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

} // namespace

// The packed word carries the client in its low six bits and the priority in the eight bits above,
// the layout StreamNodes unpacks. Storage starts at 64 entries and doubles when full. The live
// length is the separate count, so entries past it are leftovers and must not be read.
void _KEVVRenderer::QueueStreamCandidate(_RendKEVVGraphNode* node, uint32_t packed)
{
  auto& q = streamCandidates;
  if (size_t(q.count) >= q.items.size()) q.items.resize(std::max<size_t>(64, q.items.size() * 2));
  q.items[size_t(q.count++)] = {node, packed, 0};
  q.capacity = uint32_t(q.items.size());
}

// Walks the queued candidates in order, so earlier ones get first claim on a client's budget. The
// two Prepare methods decide whether a node is rendered and what it costs, and _StreamNodeToClient
// then applies the budgets.
void _KEVVRenderer::StreamNodes()
{
  if (!serverStreaming) return;
  // Tallies for this call alone, one per client. The client number is masked to six bits, so 64
  // entries cover every index.
  uint64_t bytes[64] = {};
  uint32_t count[64] = {};
  for (int32_t i = 0; i < streamCandidates.count; ++i) {
    const StreamCandidate& cand = streamCandidates.items[size_t(i)];
    auto* node = static_cast<_RendKEVVGraphNode*>(cand.node);
    // A packed value of 131 is client 3 (131 & 63) with priority 2 (131 >> 6).
    const uint32_t c = cand.packed & 63u, p = (cand.packed >> 6) & 255u;
    if (!node->HasDataStatus()) continue;
    _Entity* e = NodeEntity(node);
    _Source* s = e ? GetSource(e->mSourceId) : nullptr;
    if (!s) continue;
    _RAtomPos pos;
    uint64_t size = 0;
    // A false result means the node has no surface to draw and a mark was queued instead, so
    // nothing is charged to the client's budget.
    const bool go = s->rAtomStream ? PrepareToStreamKEVVNode(c, node, pos, size) : PrepareToStreamDBNode(c, node, pos, size);
    if (go) _StreamNodeToClient(c, node, p, pos, size, bytes[c], count[c]);
  }
  if (printFrameNodePrepStats) {
    std::string line;
    for (uint32_t c = 0; c < 64; ++c) {
      const _ClientStreamRec& rec = streaming.clients[c];
      if (!rec.IsLive() || count[c] == 0) continue;
      line += "((cl#" + std::to_string(c) + " -> " + OneDecimal(double(bytes[c]) / 1000.0) + "KB / " +
              Grouped(count[c]) + " RASTS of " + std::to_string(rec.minRAtomsPerFrame) + ")) ";
    }
    if (!line.empty()) {
      line += "\n";
      Plain(line);
      KM_REND_LOG(Info, "{}", line);
    }
  }
  // Only the count is reset. The item storage stays allocated for the next frame's candidates.
  streamCandidates.count = 0;

  const int64_t now = ClockMs();
  const bool changed = streamStats[0][0] != streamStatsPrinted[0] || streamStats[1][0] != streamStatsPrinted[1];
  // Totals go out every 30 seconds while either state count has moved since the last print, and
  // every 10 minutes otherwise. A negative print time forces the first one.
  const int64_t interval = changed ? 30000 : 600000;
  if (streamStatsPrintMs < 0 || now - streamStatsPrintMs >= interval) {
    streamStatsPrintMs = now;
    streamStatsPrinted[0] = streamStats[0][0];
    streamStatsPrinted[1] = streamStats[1][0];
    std::string t;
    for (int g = 0; g < 2; ++g) {
      const int64_t* v = streamStats[g];
      // Guards the averages below against dividing by zero before any state has been counted.
      const int64_t ra = std::max<int64_t>(v[0], 1);
      t += g == 0 ? "DB RAs: " : "  VV RAs: ";
      t += Grouped(v[0]) + " RAs, " + Grouped(v[2] / ra) + " ge/RA " + Grouped(v[1]) + " gch, (" +
           OneDecimal(double(v[1]) / double(ra)) + "/RA) " + Grouped(v[3]) + " ts, (" +
           OneDecimal(double(v[3]) / double(ra)) + (g == 0 ? "/RA)" : "/RA), ");
    }
    char b[64];
    // Share of deprioritised nodes in the sum of both counters: 1 deprioritised beside 3 others
    // prints 25.00.
    std::snprintf(b, sizeof b, "%.2f",
                  double(loadNodesDeprioritised) * 100.0 /
                      double(std::max<int64_t>(loadNodesAll + loadNodesDeprioritised, 1)));
    t += "Node Deprio/all:";
    t += b;
    KM_REND_LOG(Debug, "{}", t);
  }
}

// Returns true with a byte estimate when the node has gelms to render. Otherwise it queues a
// no-surface mark, records the node as streamed to the client and returns false. The estimate
// comes from the matching timeline in the source's outStream, taken at time 0.
bool _KEVVRenderer::PrepareToStreamDBNode(uint32_t c, _RendKEVVGraphNode* node, _RAtomPos& pos, uint64_t& size)
{
  static bool sWarned = false;
  static int64_t sWarnMs = 0;
  pos = _RAtomPos(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(node->Sdp()), kDbUserWord);
  const _RAtomExtendedInfo* info = Scene().ExtendedInfo(node->vramResource);
  // The cast makes a count of 0xFFFF read as -1, so such values take the no-surface path just as
  // zero does.
  if (info && int16_t(info->gelmCount) > 0) {
    const _Entity* e = NodeEntity(node);
    const _Source* s = e ? GetSource(e->mSourceId) : nullptr;
    const _StreamRec* out = s ? s->outStream : nullptr;
    int64_t estimate = -1;
    if (out) {
      const int32_t sdp = node->Sdp();
      // Timelines are hashed by cell index and level, not by raw coordinates. With x = 40960 and
      // an sdp of 13 the cell is 5 and the level 0.
      const int32_t t = out->timelines.hash.Find(node->x >> sdp, node->y >> sdp, node->z >> sdp, sdp - 13);
      if (t >= 0 && out->timelines.IsUsed(uint32_t(t))) {
        const _RAtomTimeline& tl = out->timelines.slots[t];
        const int32_t k = FindStateAtTime(tl, 0);
        if (k >= 0) {
          const StateSize z = SizeOf(tl.states[k]);
          // Header entry 5 selects the factor, so 40000 raw bytes in format 0 are estimated at
          // 10000.
          estimate = int64_t(double(z.raw) * FormatFactor(tl.states[k].tsegm.header[5]));
          // States without chunks stay out of the statistics, yet their estimate is still
          // returned.
          if (z.gchunks > 0) {
            int64_t* v = streamStats[0];
            v[0] += 1, v[1] += int64_t(z.gchunks), v[2] += int64_t(z.gelms), v[3] += int64_t(z.tsegms);
            v[4] += int64_t(z.raw), v[5] += estimate;
          }
          if (estimate >= 0) {
            size = uint64_t(estimate);
            return true;
          }
        }
      }
    }
    // When no state was found the estimate is still -1, and the node is charged 9999 bytes. It is
    // streamed all the same, because a missing estimate must not hold back its geometry.
    size = estimate < 0 && estimate != -1 ? uint64_t(estimate + 10000) : 9999;
    const int64_t now = ClockMs();
    // The statics are shared by all renderer instances, so the warning appears at most once per 30
    // seconds however many nodes lack an estimate.
    if (!sWarned || now - sWarnMs >= 30000) {
      sWarned = true;
      sWarnMs = now;
      Warning("Warning: _KEVVRenderer::PrepareToStreamDBNode(): cannot calculate RAST size - the RAST doesn't seem to "
              "be in the out_stream_encoder - using a default of 10KB which is highly inaccurate!\n");
      KM_REND_LOG(Warn, "_KEVVRenderer::PrepareToStreamDBNode(): cannot calculate RAST size - the RAST doesn't seem "
                        "to be in the out_stream_encoder - using a default of 10KB which is highly inaccurate!");
    }
    return true;
  }
  streaming.QueueNosurfMark(pos, true, streaming.forceMarks != 0, nullptr);
  node->streamedToMask |= uint64_t(1) << (c & 63);
  return false;
}

// Timeline counterpart of PrepareToStreamDBNode, working at the entity's current playback time.
// The timeline and state found are cached in the node and checked again on each call, because both
// the slot table and the time can change in between.
bool _KEVVRenderer::PrepareToStreamKEVVNode(uint32_t c, _RendKEVVGraphNode* node, _RAtomPos& pos, uint64_t& size)
{
  const _Entity* e = NodeEntity(node);
  const _Source* s = e ? GetSource(e->mSourceId) : nullptr;
  _StreamRec* stream = s ? s->rAtomStream : nullptr;
  const int32_t t = e ? e->mPlayback.currentTime : 0;
  const int32_t sdp = node->Sdp();
  const _RAtomStateRec* state = nullptr;
  if (stream) {
    _RAtomTimelineMan& tls = stream->timelines;
    // A used slot may by now belong to another timeline, so the cell coordinates are compared as
    // well before the cached index is trusted.
    const auto liveAt = [&](int32_t k) {
      if (k < 0 || !tls.IsUsed(uint32_t(k))) return false;
      const _RAtomTimeline& tl = tls.slots[k];
      return tl.x == (node->x >> sdp) && tl.y == (node->y >> sdp) && tl.z == (node->z >> sdp);
    };
    if (!liveAt(node->timelineIdx)) {
      // Drops the cached state along with the timeline, since a state index means nothing in
      // another timeline. If the lookup below fails, the index stays negative and the next call
      // searches again.
      node->timelineIdx = node->stateIdx = -2;
      node->stateBegin = node->stateEnd = -1;
      const int32_t k = tls.hash.Find(node->x >> sdp, node->y >> sdp, node->z >> sdp, sdp - 13);
      if (k >= 0 && tls.IsUsed(uint32_t(k))) node->timelineIdx = k;
    }
    if (node->timelineIdx >= 0) {
      const _RAtomTimeline& tl = tls.slots[node->timelineIdx];
      // State intervals are half open. A state running from 100 to 200 is kept at time 199, while
      // time 200 triggers a new search.
      const bool keep = node->stateIdx >= 0 && uint32_t(node->stateIdx) < tl.count &&
                        t >= tl.states[node->stateIdx].begin && t < tl.states[node->stateIdx].end;
      if (!keep) {
        node->stateIdx = FindStateAtTime(tl, t);
        node->stateBegin = node->stateIdx >= 0 ? tl.states[node->stateIdx].begin : -1;
        node->stateEnd = node->stateIdx >= 0 ? tl.states[node->stateIdx].end : -1;
      }
      if (node->stateIdx >= 0) state = &tl.states[node->stateIdx];
    }
  }
  // The state's interval becomes part of the position key, begin in the low 32 bits and end in the
  // high 32, so states of one cell have distinct keys. Begin 1 and end 2 give 0x200000001. Casting
  // through uint32_t keeps a negative begin from spilling into the upper half.
  const uint64_t user = state ? (uint64_t(uint32_t(state->begin)) | uint64_t(uint32_t(state->end)) << 32) : kDbUserWord;
  pos = _RAtomPos(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(sdp), user);
  if (state) {
    const StateSize z = SizeOf(*state);
    if (z.gchunks > 0) {
      size = uint64_t(double(z.raw) * FormatFactor(state->tsegm.header[5]));
      int64_t* v = streamStats[1];
      v[0] += 1, v[1] += int64_t(z.gchunks), v[2] += int64_t(z.gelms), v[3] += int64_t(z.tsegms);
      v[4] += int64_t(z.raw), v[5] += int64_t(size);
      return true;
    }
  }
  // Reached both without a state at this time, where the key carries kDbUserWord, and with a state
  // that has no chunks, where the key carries its interval.
  streaming.QueueNosurfMark(pos, true, streaming.forceMarks != 0, nullptr);
  node->streamedToMask |= uint64_t(1) << (c & 63);
  return false;
}

// Charges one node to the client's frame budget and queues its render action, or leaves it out
// when the budget is spent. Tallies and the streamed bit change only for nodes that are really
// queued.
void _KEVVRenderer::_StreamNodeToClient(uint32_t c, _RendKEVVGraphNode* node, uint32_t p, const _RAtomPos& pos,
                                        uint64_t size, uint64_t& bytes, uint32_t& count)
{
  _ClientStreamRec& rec = streaming.clients[c & 63];
  const bool forced = p == 1 || (streaming.forcePriority2 && p == 2);
  // Up to the minimum count nodes pass whatever their size. After that either limit stops unforced
  // ones. Bytes are tested before this node is added, so with a budget of 50000 a node arriving at
  // 49000 still goes out in full and the next is refused.
  if (int64_t(count) >= rec.minRAtomsPerFrame && !forced &&
      (bytes >= rec.byteBudgetPerFrame || int64_t(count) >= rec.maxRAtomsPerFrame))
    return;
  bytes += size;
  count += 1;
  const uint8_t empty = node->EmptyChildMask();
  uint8_t noSurface = 0, surface = 0;
  for (int i = 0; i < 8; ++i) {
    const _RendKEVVGraphNode* ch = node->child[i];
    // A child that is not marked empty and has no node or no data yet lands in none of the three
    // masks, which keeps it apart from a child known to have no surface.
    if (((empty >> i) & 1u) || !ch || !ch->HasDataStatus()) continue;
    const _RAtomExtendedInfo* info = Scene().ExtendedInfo(ch->vramResource);
    if (info && int16_t(info->gelmCount) > 0)
      surface |= uint8_t(1u << i);
    else
      noSurface |= uint8_t(1u << i);
  }
  uint16_t codes = 0;
  KmPackChildCodes(codes, empty, noSurface, surface);
  streaming.QueueRAtomRender(c, pos.x, pos.y, pos.z, pos.level, pos.GetEntityId(), pos.user, codes);
  node->streamedToMask |= uint64_t(1) << (c & 63);
}

// Queues a FRAME_COMPLETED action for each active client that is not throttled. The position is
// zeroed because the action concerns no particular node.
void _KEVVRenderer::_QueueFrameCompleted(bool enabled)
{
  if (!serverStreaming || !enabled) return;
  if (streaming.AllClientsThrottled(activeClientMask)) return;
  _RAtomPos zero;
  zero.x = zero.y = zero.z = 0;
  zero.level = 0;
  zero.entityId = 0;
  // Clearing the lowest set bit visits only active clients: mask 0b1010 yields 1, then 3. The loop
  // condition also keeps zero away from __builtin_ctzll, whose result would be undefined.
  for (uint64_t m = activeClientMask; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (!streaming.AllClientsThrottled(uint64_t(1) << c)) streaming.QueueRAtomAction(c, FRAME_COMPLETED, zero);
  }
}

// ---- mark sync to new clients

namespace {

// Replays the older client's marks to all clients in newMask during a single tree walk. It holds
// references, so it must not outlive the streaming state.
struct MarkSync
{
  _Streaming& s;
  const _ClientStreamRec& older;
  uint64_t newMask;

  // Returns the marks queued for this key, 0 to 2, regardless of how many clients receive them.
  int64_t _SyncPosMarks(const _RAtomPos& key)
  {
    int64_t n = 0;
    if (older.emptyMarks.Contains(key)) s.QueueEmptyMark(key, true, false, &newMask), ++n;
    if (older.noSurfaceMarks.Contains(key)) s.QueueNosurfMark(key, true, false, &newMask), ++n;
    return n;
  }
  // Existing children are visited recursively. For an absent child the key is computed from the
  // parent, since the older client may hold a mark for a cell that has no node.
  int64_t _SyncNodeMarks(const _RendKEVVGraphNode* node)
  {
    const int32_t sdp = node->Sdp();
    int64_t n = _SyncPosMarks(_RAtomPos(uint32_t(node->entityId), node->x, node->y, node->z, uint8_t(sdp),
                              _KEVVRenderer::kDbUserWord));
    for (int i = 0; i < 8; ++i) {
      if (const _RendKEVVGraphNode* ch = node->child[i]) {
        n += _SyncNodeMarks(ch);
        continue;
      }
      // At an sdp of 0 there is no finer level to derive a child key for.
      if (sdp < 1) continue;
      _RAtomPos key;
      // Each child halves the cell, and the bits of i choose the side along x, y and z. For parent
      // cell x = 3, child 5 (binary 101) gets x = 7, the lower y half and the upper z half.
      key.x = (node->x >> sdp) * 2 + (i & 1);
      key.y = (node->y >> sdp) * 2 + ((i >> 1) & 1);
      key.z = (node->z >> sdp) * 2 + ((i >> 2) & 1);
      key.level = int8_t(sdp - 1 - 13);
      key.SetEntityId(uint32_t(node->entityId));
      key.user = _KEVVRenderer::kDbUserWord;
      n += _SyncPosMarks(key);
    }
    return n;
  }
};

} // namespace

void _KEVVRenderer::ReviewClientsMarksSyncing()
{
  const int64_t t0 = ClockUs();
  uint64_t fresh = newClientMask;
  uint32_t live = 0;
  for (uint64_t m = fresh; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    // Clients that are not live are removed from the local copy only. If none remain, the early
    // return leaves newClientMask set, so a later call can try again.
    if (streaming.clients[c].IsLive())
      ++live;
    else
      fresh &= ~(uint64_t(1) << c);
  }
  if (!fresh || !live) return;
  int32_t older = -1;
  // Picks the lowest-numbered live client that is not itself new, as a new one has no history to
  // copy.
  for (uint32_t c = 0; c < 64 && older < 0; ++c)
    if (((activeClientMask >> c) & 1u) && streaming.clients[c].IsLive() && !((fresh >> c) & 1u)) older = int32_t(c);
  int64_t marks = 0;
  if (older >= 0) {
    const _ClientStreamRec& o = streaming.clients[older];
    for (uint64_t m = fresh; m; m &= m - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(m));
      const uint64_t g = streaming.clients[c].gid;
      Plain("ReviewClientsMarksSyncing: Syncing marks to client #" + std::to_string(c) + " (GID=" + std::to_string(g) +
            ") from older client #" + std::to_string(older) + " (GID=" + std::to_string(o.gid) + ")\n");
      KM_REND_LOG(Info, "ReviewClientsMarksSyncing: Syncing marks to client #{} (GID={}) from older client #{} (GID={})",
                  c, g, older, o.gid);
    }
    MarkSync sync{streaming, o, fresh};
    for (uint32_t id = 0; id < EntityMan().slots.highWater; ++id) {
      const _Entity* e = GetEntity(int32_t(id));
      if (!e || EntityMan().IsPending(int32_t(id))) continue;
      for (const _RootSlot& slot : e->mRoots)
        if (slot.node) marks += sync._SyncNodeMarks(static_cast<const _RendKEVVGraphNode*>(slot.node));
    }
  } else {
    Note("Note: _KEVVRenderer::ReviewClientsMarksSyncing: Not updating new clients with an older client's marks "
         "because there's no such older client - geometry (LODs) should have been reset when the new client(s) "
         "connected, otherwise the new clients will have a broken experience.\n");
    KM_REND_LOG(Info, "_KEVVRenderer::ReviewClientsMarksSyncing: Not updating new clients with an older client's marks "
                      "because there's no such older client - geometry (LODs) should have been reset when the new "
                      "client(s) connected, otherwise the new clients will have a broken experience.");
  }
  // Cleared with or without an older client, so the sync is not repeated for the same connections.
  newClientMask = 0;
  const double t = double(ClockUs() - t0) / 1e6;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.2f", t);
  // A sync longer than a tenth of a second is shown in yellow and logged as a warning.
  Line(t > 0.1 ? KM_ATTR_YELLOW : KM_ATTR_GREY, "ReviewClientsMarksSyncing: Updating " + std::to_string(live) +
                                                    " new client(s) with (total) " + Grouped(marks) + " marks took " +
                                                    secs + "s\n");
  if (t < 0.1)
    KM_REND_LOG(Info, "_KEVVRenderer::ReviewClientsMarksSyncing: Updating {} new client(s) with (total) {} marks took {}s",
                live, marks, secs);
  else
    KM_REND_LOG(Warn, "_KEVVRenderer::ReviewClientsMarksSyncing: Updating {} new client(s) with (total) {} marks took {}s",
                live, marks, secs);
}

} // namespace KERendVolume
