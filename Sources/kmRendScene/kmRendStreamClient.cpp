// Client side of render-node streaming: received marks and child codes, the
// client entities that mirror the server's, and received transforms (which
// also run on the server for the transforms of entities clients own).
// Every index here is a peer's and goes through the translation maps and the
// renderer's own tables before it is used.
#include "kmRendKEVV.h"
#include "kmRendLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KERendVolume {

using namespace detail;

namespace {

// Highest sdp a peer may give: shifts of 1 << sdp stay in 32 bits.
constexpr int32_t kMaxPeerSdp = 28;

std::string Frame(const _KEVVRenderer& r) { return std::to_string(int64_t(r.frameInfo.rendFrameIdx)); }

std::string BoxText(const KmAabbI& b) { return KmAabbI::ToText(b); }
std::string BoxMetres(const KmAabbI& b, int decimals) { return KmAabbI::ToTextMetres(b, decimals); }
bool ContainsAabb(const KmAabbI& outer, const KmAabbI& inner) { return KmAabbI::ContainsAabb(outer, inner); }

// Every Nth occurrence, the first included.
bool EveryNth(uint64_t& counter, uint64_t n) { return counter++ % n == 0; }

// An interval in tenths (or hundredths) that grows by a fifth each time it passes.
struct GrowingInterval
{
  // Growth is integer arithmetic, so n must start at 5 or more to grow at all. The first call
  // passes and already lengthens the wait: with n = 10 and a unit of 100000 us, the gaps asked for
  // are 1.2 s, 1.4 s, 1.6 s, then 1.9 s. Nothing caps or resets it.
  int64_t n;
  int64_t unitUs;
  int64_t lastUs = -1;
  bool Passed(int64_t nowUs)
  {
    if (lastUs >= 0 && nowUs - lastUs < n * unitUs) return false;
    lastUs = nowUs;
    n += n / 5;
    return true;
  }
};

} // namespace

// ---- marks

void _KEVVRenderer::ChangeClientEmptyNodeMark(const _RAtomPos& key, bool mark)
{
  // Static counters are shared by all entities and renderers in the process, so the one-in-100
  // thinning applies to the total of failures and not to a single bad index.
  static uint64_t sUnmapped = 0, sNoEntity = 0, sNoSource = 0, sDuplicate = 0;
  const int32_t server = int32_t(key.GetEntityId());
  const int32_t c = streaming.entityMap.GetClientIdx(server);
  if (c < 0) {
    if (EveryNth(sUnmapped, 100))
      Warning(std::string("Warning: _KmStreaming::ChangeClientEmptyNodeMark(.., ") + (mark ? "true" : "false") +
              "): Server-side entity #" + std::to_string(server) + " doesn't map to any Client-side one!\n");
    return;
  }
  _Entity* e = GetEntity(c);
  if (!e) {
    if (EveryNth(sNoEntity, 100))
      Warning("Warning: _KmStreaming::ChangeClientEmptyNodeMark: Client-side entity #" + std::to_string(c) +
              " doesn't seem to exist!\n");
    return;
  }
  // Marks live in the source and not in the entity, which is why the lookup goes from server index
  // to client entity to source. Entities that share a source share its mark sets, and the entity
  // index in the key keeps them apart.
  _Source* s = GetSource(e->mSourceId);
  if (!s) {
    if (EveryNth(sNoSource, 100))
      Warning("Warning: _KmStreaming::ChangeClientEmptyNodeMark: Source #" + std::to_string(e->mSourceId) +
              " doesn't seem to exist!\n");
    return;
  }
  // The peer's key carries the server's entity index. It must be rewritten to the client index
  // before the set is touched, since the index takes part in both the hash and the comparison.
  _RAtomPos k = key;
  k.SetEntityId(uint32_t(c));
  // Unmarking comes before the duplicate test, and removing an absent key is harmless: Remove
  // returns -1, which is ignored here.
  if (!mark) {
    s->emptyMarks.Remove(k);
    return;
  }
  // Testing for a duplicate first also keeps a mark that is already held from being reported as
  // dropped when the set is full, because AddClientMark checks the cap before it looks at the key.
  if (s->emptyMarks.Contains(k)) {
    if (EveryNth(sDuplicate, 2000))
      Warning("Warning: _KmStreaming::ChangeClientEmptyNodeMark: Client-side empty mark e" + std::to_string(c) + "m" +
              std::to_string(k.level) + "i(" + std::to_string(k.x) + "," + std::to_string(k.y) + "," +
              std::to_string(k.z) + ")t(" + std::to_string(uint32_t(k.user)) + "," +
              std::to_string(uint32_t(k.user >> 32)) + ") already exists - won't add it!\n");
    return;
  }
  AddClientMark(*s, s->emptyMarks, k);
}

// Takes the same path as the empty marks, but into noSurfaceMarks and with louder reports. It also
// leaves debugEntityIdx at the client index of the last mark handled, or -1 when the server index
// was unmapped. The two sets are independent here: setting a no-surface mark does not remove an
// empty mark for the same key.
void _KEVVRenderer::ChangeClientNosurfNodeMark(const _RAtomPos& key, bool mark)
{
  static uint64_t sUnmapped = 0, sNoEntity = 0, sNoSource = 0, sDuplicate = 0;
  const int32_t server = int32_t(key.GetEntityId());
  const int32_t c = streaming.entityMap.GetClientIdx(server);
  if (c < 0) {
    debugEntityIdx = -1;
    if (EveryNth(sUnmapped, 100))
      Error(std::string("Error: _KmStreaming::ChangeClientNosurfNodeMark(.., ") + (mark ? "true" : "false") +
            "): Server-side entity #" + std::to_string(server) + " doesn't map to any Client-side one!\n");
    KM_REND_LOG(Critical,
                "Error: _KmStreaming::ChangeClientNosurfNodeMark: Server-side kevv_rend entity #{} doesn't map to any "
                "Client-side one!",
                server);
    return;
  }
  debugEntityIdx = c;
  _Entity* e = GetEntity(c);
  if (!e) {
    if (EveryNth(sNoEntity, 100))
      Error("Error: _KmStreaming::ChangeClientNosurfNodeMark: Client-side entity #" + std::to_string(c) +
            " doesn't seem to exist!\n");
    KM_REND_LOG(Critical, "Error: _KmStreaming::ChangeClientNosurfNodeMark: Client-side entity #{} doesn't seem to exist!",
                c);
    return;
  }
  _Source* s = GetSource(e->mSourceId);
  if (!s) {
    if (EveryNth(sNoSource, 100))
      Error("Error: _KmStreaming::ChangeClientNosurfNodeMark: Source #" + std::to_string(e->mSourceId) +
            " doesn't seem to exist!\n");
    KM_REND_LOG(Critical, "Error: _KmStreaming::ChangeClientNosurfNodeMark: Source #{} doesn't seem to exist!",
                e->mSourceId);
    return;
  }
  _RAtomPos k = key;
  k.SetEntityId(uint32_t(c));
  if (!mark) {
    s->noSurfaceMarks.Remove(k);
    return;
  }
  if (s->noSurfaceMarks.Contains(k)) {
    if (EveryNth(sDuplicate, 2000))
      Warning("Warning: _KmStreaming::ChangeClientNosurfNodeMark: Client-side nosurf mark e" + std::to_string(c) + "m" +
              std::to_string(k.level) + "i(" + std::to_string(k.x) + "," + std::to_string(k.y) + "," +
              std::to_string(k.z) + ")t(" + std::to_string(uint32_t(k.user)) + "," +
              std::to_string(uint32_t(k.user >> 32)) + ") already exists - won't add it!\n");
    return;
  }
  AddClientMark(*s, s->noSurfaceMarks, k);
}

// Both mark handlers and the child codes add through this method, so the cap holds for whatever a
// peer sends. The set never shrinks its bucket array, which makes the cap the bound on its memory.
// Callers test Contains first; the key must already carry the client entity index.
void _KEVVRenderer::AddClientMark(_Source& source, RASTHashTable& set, const _RAtomPos& key)
{
  static uint64_t sCapHits = 0;
  if (set.count >= streaming.maxMarksPerSource) {
    if (EveryNth(sCapHits, 1000))
      KM_REND_LOG(Warn, "_KEVVRenderer::AddClientMark: a mark set of source {} holds {} marks, the cap - mark dropped ({})",
                  source.name ? *source.name : std::string(), set.count, sCapHits);
    return;
  }
  // The result is ignored: if no element can be had, the mark is simply not recorded.
  set.FindOrAdd(key);
}

// Turns one R-atom's 16-bit code word into marks for its eight children, two bits per child with
// child 0 lowest. Code 1 means empty, 2 means no surface, and 0 or 3 clears both marks. For codes
// = 0x0009, child 0 gets code 1 and becomes empty, child 1 gets code 2 and becomes no-surface, and
// children 2 to 7 lose any mark they had.
void _KEVVRenderer::ApplyReceivedChildCodes(const _RAtomPos& key, uint16_t codes)
{
  const int32_t c = streaming.entityMap.GetClientIdx(int32_t(key.GetEntityId()));
  _Entity* e = c >= 0 ? GetEntity(c) : nullptr;
  _Source* s = e ? GetSource(e->mSourceId) : nullptr;
  if (!s) return;
  for (int i = 0; i < 8; ++i) {
    _RAtomPos child;
    // Bits 0, 1 and 2 of the child number pick the upper half in x, y and z. A key at (3, -2, 5)
    // has child 5 at (7, -4, 11). The doubling is done unsigned because the coordinates are a
    // peer's and a signed product could overflow; the doubled value is even, so adding 1 cannot
    // overflow either.
    child.x = int32_t(uint32_t(key.x) * 2u) + (i & 1);
    child.y = int32_t(uint32_t(key.y) * 2u) + ((i >> 1) & 1);
    child.z = int32_t(uint32_t(key.z) * 2u) + ((i >> 2) & 1);
    child.level = int8_t(key.level - 1);
    child.SetEntityId(uint32_t(c));
    child.user = key.user;
    const uint32_t code = (codes >> (2 * i)) & 3u;
    // Brings one set into line with the code and touches it only on a difference, so receiving the
    // same codes again changes nothing. When a child goes from code 1 to 2, the first call removes
    // its empty mark and the second adds the no-surface one.
    const auto sync = [&](RASTHashTable& set, bool want) {
      if (set.Contains(child) == want) return;
      if (want)
        AddClientMark(*s, set, child);
      else
        set.Remove(child);
    };
    sync(s->emptyMarks, code == 1);
    sync(s->noSurfaceMarks, code == 2);
  }
}

// ---- forgetting cached node state

_RendKEVVGraphNode* _KEVVRenderer::FindNodeAtLevel(int32_t c, int32_t x, int32_t y, int32_t z, int32_t sdp,
                                                   _RendKEVVGraphNode*& deepest, _RendKEVVGraphNode*& parent)
{
  // Both outputs are cleared first so that callers can test them after an early return. On the way
  // down, deepest receives the root that covers the point, and parent receives the last node whose
  // child was looked up.
  deepest = parent = nullptr;
  _Entity* e = GetEntity(c);
  if (!e || sdp < 0 || sdp > kMaxPeerSdp) return nullptr;
  const int32_t rs = e->mRootSdp;
  // The 512 root slots form an 8 x 8 x 8 table indexed by the low three bits of each root cell
  // coordinate. With rs = 10, the point (9000, 1024, 2048) has cells 8, 1, 2, which wrap to 0, 1,
  // 2 and give slot 2 * 64 + 1 * 8 + 0 = 136. Points eight cells apart share a slot, so the box
  // test below is needed to tell whether the root really covers the point.
  const int32_t slot = ((z >> rs) & 7) << 6 | ((y >> rs) & 7) << 3 | ((x >> rs) & 7);
  const _RootSlot& rootSlot = e->mRoots[slot];
  auto* root = static_cast<_RendKEVVGraphNode*>(rootSlot.node);
  const KmAabbI& b = rootSlot.box;
  if (!root || x < b.min[0] || x >= b.max[0] || y < b.min[1] || y >= b.max[1] || z < b.min[2] || z >= b.max[2])
    return nullptr;
  deepest = root;
  // A root finer than the wanted level cannot contain such a node. The caller still sees the root
  // through deepest.
  if (root->Sdp() < sdp) return nullptr;
  if (root->Sdp() == sdp) return root;
  _RendKEVVGraphNode* n = root;
  while (n->Sdp() > sdp) {
    // A child is 1 << h wide, so each shifted offset is 0 or 1 for a point inside the node. For n
    // at x = 1024 with sdp 10, h is 9 and x = 1700 gives 676 >> 9 = 1, the upper half.
    const int32_t h = n->Sdp() - 1;
    const int32_t i = ((x - n->x) >> h) + 2 * ((y - n->y) >> h) + 4 * ((z - n->z) >> h);
    if (i < 0 || i > 7) return nullptr;
    _RendKEVVGraphNode* child = n->child[i];
    // Set before the null test, so when a child is missing the caller learns where the descent
    // stopped. If parent is exactly one level above sdp, the wanted node itself is missing; if it
    // is coarser, an ancestor is.
    parent = n;
    if (!child) return nullptr;
    if (child->Sdp() == sdp) return child;
    n = child;
  }
  return nullptr;
}

// Each flag switches one step on by itself. The recurse flag goes only to _SetNodeStatus, so the
// timeline and state indices are reset on this node alone. Both calls in ForgetNodeCachedStatus
// pass false for clearParentBit, because that method adjusts the parent itself.
void _KEVVRenderer::_ResetNodeCachedStatus(_RendKEVVGraphNode* node, bool clearParentBit, bool resetCoder,
                                           bool invalidate, bool releaseStream, bool releaseOutStream, bool recurse)
{
  if (clearParentBit && node->parent) node->parent->childFlags &= ~(1u << node->IndexInParent());
  if (resetCoder) {
    node->timelineIdx = node->stateIdx = -2;
    node->stateBegin = node->stateEnd = -1;
  }
  if (releaseStream) _ReleaseStreamResource(node, false);
  if (releaseOutStream) _ReleaseOutStreamResource(node);
  if (invalidate) _SetNodeStatus(node, NODE_STATUS_INVALIDATED, 9, true, recurse, kDbUserWord, false);
}

int32_t _KEVVRenderer::ForgetNodeCachedStatus(int32_t c, int32_t x, int32_t y, int32_t z, int32_t sdp, uint64_t user,
                                              bool adjustParent, bool resetCoder, bool invalidate, bool releaseStream,
                                              bool releaseOutStream, bool recurse)
{
  // Results: -1 for a missing or pending entity, an empty prepared box or an sdp out of range; -2
  // for a point outside the box; -4 when no root covers it; 0 otherwise, even if no node exists at
  // that level.
  _Entity* e = GetEntity(c);
  // The sdp comes from a peer: it becomes a shift count below.
  if (!e || EntityMan().IsPending(c) || e->mPreparedAabb.IsEmpty() || sdp < 0 || sdp > kMaxPeerSdp) return -1;
  const _RAtomPos key(uint32_t(c), x, y, z, uint8_t(sdp), user);
  // Marks can exist without a node, so they are dropped before the box and node tests and are gone
  // even when the result is -2 or -4.
  if (_Source* s = GetSource(e->mSourceId)) {
    s->emptyMarks.Remove(key);
    s->noSurfaceMarks.Remove(key);
  }
  const KmAabbI& b = e->mPreparedAabb;
  if (x < b.min[0] || x >= b.max[0] || y < b.min[1] || y >= b.max[1] || z < b.min[2] || z >= b.max[2]) return -2;
  _RendKEVVGraphNode *root = nullptr, *parent = nullptr;
  _RendKEVVGraphNode* node = FindNodeAtLevel(c, x, y, z, sdp, root, parent);
  if (!root) return -4;
  if (root->Sdp() != sdp) {
    // This runs whether or not the child node exists, since the parent's flag bit can outlive it
    // or be set without it.
    if (parent && parent->Sdp() - 1 == sdp && adjustParent) {
      const int32_t h = sdp;
      const int32_t i = ((x - parent->x) >> h) + 2 * ((y - parent->y) >> h) + 4 * ((z - parent->z) >> h);
      const uint32_t bit = 1u << (i & 7);
      // The old bit selects the status change, so it has to be read before it is cleared below.
      // With the bit clear, NON_TERM_DATA becomes DATA; with it set, TERM_DATA becomes DATA and
      // EMPTY becomes INVALIDATED. Other statuses stay as they are.
      if (!(parent->childFlags & bit)) {
        if (parent->Status() == NODE_STATUS_NON_TERM_DATA) parent->SetStatusBits(NODE_STATUS_DATA);
      } else if (parent->Status() == NODE_STATUS_TERM_DATA) {
        parent->SetStatusBits(NODE_STATUS_DATA);
      } else if (parent->Status() == NODE_STATUS_EMPTY) {
        parent->SetStatusBits(NODE_STATUS_INVALIDATED);
      }
      parent->childFlags &= ~bit;
    }
    if (node) _ResetNodeCachedStatus(node, false, resetCoder, invalidate, releaseStream, releaseOutStream, recurse);
    return 0;
  }
  _ResetNodeCachedStatus(root, false, resetCoder, invalidate, releaseStream, releaseOutStream, recurse);
  return 0;
}

// ---- entities

int32_t _KEVVRenderer::ReceiveEntity(int32_t hint, const EntityInfoRecord& info)
{
  // An index past the map's bound could never be mapped: the entity would be
  // made again for every such record.
  if (info.entityIdx > uint32_t(streaming.entityMap.maxIdx)) {
    // The comparison is unsigned, so an index with its top bit set is refused as well and the
    // casts to int32_t further down cannot turn negative.
    KM_REND_LOG(Warn, "_KEVVRenderer::ReceiveEntity: server entity index {} is past the bound {}", info.entityIdx,
                streaming.entityMap.maxIdx);
    return -1;
  }
  // An entity can't exist without its source, so the source's info must have been received and
  // mapped before the entity's record arrives.
  if (streaming.sourceMap.GetClientIdx(int32_t(info.sourceIdx)) < 0) {
    Error("\nError: _KEVVRenderer::ReceiveEntity: Failed to fetch in-stream source for Server's source #" +
          std::to_string(int32_t(info.sourceIdx)) + ".\n\n");
    return -1;
  }
  const int32_t e = streaming.entityMap.GetClientIdx(int32_t(info.entityIdx));
  if (e >= 0) return UpdateReceivedEntity(e, info);
  // A server index without a mapping creates an entity only when hint is negative, which is what
  // ReceiveStreamAction passes.
  return hint < 0 ? CreateReceivedEntity(info) : -1;
}

namespace {

// Clamps instead of refusing: a wire value of 20 plus the offset 13 is 33 and becomes 28, and -20
// plus 13 is -7 and becomes 0.
int32_t PeerSdp(int32_t v) { return std::clamp(v, 0, kMaxPeerSdp); }

// Only warns and changes nothing; the entity keeps the box it was given. A box with min above max
// on x counts as invalid, and a source box in that state is not compared.
void CheckBoxes(const _KEVVRenderer& r, const _Entity& e, const _Source* s, const EntityInfoRecord& info,
                const char* who, bool metres)
{
  const std::string head = "Warn: f" + Frame(r) + ": _KEVVRenderer::" + who + ": Entity (s: " +
                           std::to_string(int32_t(info.entityIdx)) + " c:" + std::to_string(e.mId) + ")";
  const KmAabbI& box = e.mBounds.aabb;
  if (box.min[0] > box.max[0]) {
    Warning(head + " DB AABB is not valid!\n");
    return;
  }
  if (!s) return;
  KmAabbI sb;
  std::memcpy(&sb, s->sourceInfo.aabb, sizeof sb);
  if (sb.min[0] <= sb.max[0] && !ContainsAabb(sb, box))
    Warning(head + " DB AABB=" + (metres ? BoxMetres(box, 3) : BoxText(box)) + "[m] not inside the source's AABB=" +
            (metres ? BoxMetres(sb, 3) : BoxText(sb)) + "[m].\n");
}

} // namespace

int32_t _KEVVRenderer::CreateReceivedEntity(const EntityInfoRecord& info)
{
  const int32_t s = streaming.sourceMap.GetClientIdx(int32_t(info.sourceIdx));
  Plain("_KEVVRenderer::CreateReceivedEntity:\n");
  // The mapping may name a source that is gone, so the source is looked up before an entity is
  // made for it. A failure leaves -1, which the null test on E then catches.
  const int32_t e = GetSource(s) ? CreateEntity(s, PeerSdp(info.rootSdp)) : -1;
  _Entity* E = GetEntity(e);
  if (!E) {
    Error("Error: f" + Frame(*this) + ": _KEVVRenderer::CreateReceivedEntity: Failed to add new entity for the "
          "server's entity #" + std::to_string(int32_t(info.entityIdx)) + ".\n");
    return -1;
  }
  E->mPlayback.mode = 0;
  E->SetAabb(info.aabb);
  // The wire holds the range as signed bytes relative to 13. A reversed range collapses onto its
  // upper end: min 5 and max 2 give 18 and 15, and the entity gets 15 and 15.
  const int32_t lo = PeerSdp(info.nodeSdpMin + 13), hi = PeerSdp(info.nodeSdpMax + 13);
  E->SetByteParamPair(uint8_t(std::min(lo, hi)), uint8_t(hi));
  E->SetByteParam(0);
  E->SetGlobalColorTint(info.globalColorTint);
  E->SetFlagBit2(info.flags & 1u);
  E->SetFlagBit0(info.flags & 2u);
  DecodeLightOccluder(info.lightOccluder, E->mLightOccluder);
  // From here on, records for this server index go to UpdateReceivedEntity. Motion samples are
  // kept by client index, so those of an earlier entity with the same index are dropped.
  streaming.entityMap.Set(int32_t(info.entityIdx), e, ClockMs());
  streaming.ForgetMotion(e);
  CheckBoxes(*this, *E, GetSource(s), info, "CreateReceivedEntity", true);
  return e;
}

// Compares each field with what the entity holds and acts only on differences, so a repeated
// record does not release roots or write notes again.
int32_t _KEVVRenderer::UpdateReceivedEntity(int32_t e, const EntityInfoRecord& info)
{
  static int64_t sTintNoteMs = -1;
  _Entity* E = GetEntity(e);
  if (!E) return e;
  const std::string head = "Note: f" + Frame(*this) + ": _KEVVRenderer::UpdateReceivedEntity: Entity (s: " +
                           std::to_string(int32_t(info.entityIdx)) + " c:" + std::to_string(e);
  const int32_t lo = PeerSdp(info.nodeSdpMin + 13), hi = PeerSdp(info.nodeSdpMax + 13);
  const int32_t newLo = std::min(lo, hi);
  // The comparison uses the clamped and ordered values. Comparing the raw ones would report a
  // change for each record whose range had to be corrected.
  if (newLo != E->mNodeSdpMin || hi != E->mNodeSdpMax) {
    Note(head + ") SDP range changed (" + std::to_string(E->mNodeSdpMin - 13) + "," +
         std::to_string(E->mNodeSdpMax - 13) + ")->(" + std::to_string(newLo - 13) + "," + std::to_string(hi - 13) +
         ")\n");
    E->SetByteParamPair(uint8_t(newLo), uint8_t(hi));
  }
  const int32_t root = PeerSdp(info.rootSdp);
  if (root != E->mRootSdp) {
    Note(head + ") root node SDP changed " + std::to_string(E->mRootSdp) + "->" + std::to_string(root) + "\n");
    // A root's slot and extent follow from the root sdp, so roots of the old size have to go
    // before one of the new size is prepared.
    _ReleaseEntityRoots(*E);
    const int32_t origin[3] = {0, 0, 0};
    _PrepareRoot(*E, origin, uint32_t(root));
  }
  if (!(info.aabb == E->mBounds.aabb)) {
    Note(head + ") AABB changed\n      " + BoxText(E->mBounds.aabb) + " ->\n      " + BoxText(info.aabb) + "\n");
    E->SetAabb(info.aabb);
    CheckBoxes(*this, *E, GetSource(E->mSourceId), info, "UpdateReceivedEntity", false);
  }
  if (info.globalColorTint != E->mGlobalColorTint) {
    E->SetGlobalColorTint(info.globalColorTint);
    const int64_t now = ClockMs();
    // Limits the note to one in 100 ms over all entities; the tint itself has already been set.
    if (sTintNoteMs < 0 || now - sTintNoteMs >= 100) {
      sTintNoteMs = now;
      Note(head + ") global color tint changed\n");
    }
  }
  // The bit positions differ between the wire and the entity: wire bit 0 is render flag 4 and wire
  // bit 1 is render flag 1. Both sides are reduced to bool because the masked values would never
  // match.
  if (bool(info.flags & 1u) != bool(E->mRenderFlags & 4u)) {
    E->SetFlagBit2(info.flags & 1u);
    Note(head + ") global visibility changed\n");
  }
  if (bool(info.flags & 2u) != bool(E->mRenderFlags & 1u)) {
    E->SetFlagBit0(info.flags & 2u);
    Note(head + ") static geometry flag changed\n");
  }
  float occ[8];
  DecodeLightOccluder(info.lightOccluder, occ);
  // A bytewise comparison treats a NaN as equal to itself, so such a value is not seen as a change
  // each time. The field is written directly, without a setter, and the pending mask is therefore
  // raised by hand.
  if (std::memcmp(occ, E->mLightOccluder, sizeof occ) != 0) {
    std::memcpy(E->mLightOccluder, occ, sizeof occ);
    E->mInfoPendingMask = _Entity::kAllClients;
    Note(head + ") light occluder changed\n");
  }
  // The signed byte counts steps of 0.05, so 10 means 0.5 and the range is -6.4 to 6.35.
  const float detail = float(info.detail) / 20.0f;
  if (detail != E->mDetailDelta) {
    E->SetIntParam(detail);
    Note(head + ") detail delta changed\n");
  }
  // Four bits map to 0 through 1 in fifteenths: flags 0x1C holds level 7, which gives about 0.47.
  const float cf = float((info.flags >> 2) & 15u) / 15.0f;
  if (cf != E->mPredictionCf) {
    E->SetLevelParam(cf);
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", double(cf));
    Note(head + ") prediction cf changed to " + t + "\n");
  }
  return e;
}

int32_t _KEVVRenderer::ReceiveEntityTransform(uint32_t sender, uint32_t idx, const _KmTransform& transform, bool pt)
{
  static GrowingInterval sPt{10, 100000}, sRegular{10, 10000};
  static uint64_t sRegularLogged = 0;
  static int64_t sNoObjectUs = -1, sNoObjectN = 5;
  // A client receives the server's index and must translate it; on a server the index is already
  // its own.
  const int32_t c = clientStreaming ? streaming.entityMap.GetClientIdx(int32_t(idx)) : int32_t(idx);
  const int64_t now = ClockUs();
  if (c < 0) {
    if (pt) {
      if (sPt.Passed(now))
        Note("Note: _KEVVRenderer::ReceiveEntityTransform (punch-through): Server-side kevv_rend entity #" +
             std::to_string(int32_t(idx)) +
             " not mapped to any client-side entity - can't update property (this is okay if it happens rarely - "
             "it's a result of punch-through message prioritization)!\n");
    } else if (sRegular.Passed(now)) {
      KM_REND_LOG(Critical,
                  "Error: _KEVVRenderer::ReceiveEntityTransform: Server-side kevv_rend entity #{} not mapped to any "
                  "client-side entity - can't update property!",
                  int32_t(idx));
      if (EveryNth(sRegularLogged, 10))
        Error("Error: _KEVVRenderer::ReceiveEntityTransform: Server-side kevv_rend entity #" +
              std::to_string(int32_t(idx)) + " not mapped to any client-side entity - can't update property!\n");
    }
    return -1;
  }
  _Entity* E = GetEntity(c);
  // A missing entity is tolerated on the server and for punch-through messages, which can overtake
  // the record that creates or removes it. For a regular transform on the client it is a failure.
  if (!E) return serverStreaming || pt ? 0 : -1;
  // A matrix from a peer must be finite before it places anything.
  if (transform.kind == _KmTransform::kMatrix) {
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k)
        if (!std::isfinite(transform.m(r, k))) {
          KM_REND_LOG(Warn, "_KEVVRenderer::ReceiveEntityTransform: refused a non-finite matrix for entity #{} ({})",
                      c, sender);
          return -1;
        }
  } else if (transform.kind != _KmTransform::kIdentity && transform.kind != _KmTransform::kTranslation) {
    return -1;
  }
  // The client stores the received transform even when it is not applied below.
  if (clientStreaming) E->SetExternalTransform(transform);
  bool apply;
  // With owner 7, the server accepts the transform from sender 7 only, and an entity without an
  // owner accepts none. On the client, render flag 8 must be set, and client 7 skips transforms of
  // its own entity so that the server's echo does not overwrite its local state.
  if (serverStreaming)
    // The sender is the connection's bound client id, never a field of the message.
    apply = E->mOwnerId != 0 && sender == E->mOwnerId;
  else
    apply = (E->mRenderFlags & 8u) && (E->mOwnerId == 0 || E->mOwnerId != localClientId);
  if (!apply) return 0;
  E->SetTransform(transform, serverStreaming != 0);
  // The rest moves the physics object behind the entity, which is done on the server only.
  if (!serverStreaming) return 0;
  const uint32_t object = transform.id;
  if (mLegacyObjects && mLegacyObjects->Exists(object)) {
    if (mLegacyObjects->IsExternallyDriven(object)) return 0;
    float m[16];
    TMatrix4<float> full;
    transform.GetMatrix(full);
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) m[4 * r + k] = full(r, k);
    const KmAabbI& b = E->mBounds.aabb;
    // Elements 12 to 14 are the translation row, from which the centre of the entity's box is
    // taken off. The sum is made in 64 bits because two int32 bounds may overflow; bounds 100 and
    // 301 give 200.
    for (int a = 0; a < 3; ++a) m[12 + a] -= float((int64_t(b.min[a]) + int64_t(b.max[a])) / 2);
    mLegacyObjects->KmLegacyObjectSetTransform(object, m, 0, false);
    mLegacyObjects->SetObjectFlags(object, 0x4000);
    return 0;
  }
  // The first miss is logged at once, then after at least 1.2 s, 1.4 s and so on, 200 ms longer
  // each time. The entity has already moved, so the result is still 0.
  if (sNoObjectUs < 0 || now - sNoObjectUs >= sNoObjectN * 200000) {
    sNoObjectUs = now;
    ++sNoObjectN;
    KM_REND_LOG(Error,
                "_KEVVRenderer::ReceiveEntityTransform: received entity #{} transform from client, but its legacy "
                "object doesn't exist",
                c);
  }
  return 0;
}

// ---- in-process pairing

int32_t _KEVVRenderer::ReceiveStreamAction(const StreamAction& a, uint32_t sender)
{
  // Actions depend on their order: a source must be known before its entities, and an entity
  // before its transforms, codes and marks. The mark kinds return 0 even when their index is
  // unmapped; that case shows up only in the reports.
  switch (a.kind) {
  case SA_DELETED: return 0;
  case RA_RENDER:
    ApplyReceivedChildCodes(a.ra.pos, a.ra.childCodes);
    // ApplyReceivedChildCodes returns nothing, so the mapping is looked up again to give a result.
    return streaming.entityMap.GetClientIdx(int32_t(a.ra.pos.GetEntityId())) >= 0 ? 0 : -1;
  case SOURCE_INFO: {
    const int32_t server = int32_t(a.source.sourceIdx);
    if (server < 0 || server > streaming.sourceMap.maxIdx || a.source.sdpOffset != 13) {
      KM_REND_LOG(Warn, "_KEVVRenderer::ReceiveStreamAction: refused source info for server source {}", a.source.sourceIdx);
      return -1;
    }
    int32_t c = streaming.sourceMap.GetClientIdx(server);
    // This covers both an unmapped index and a mapping whose source is gone; in either case a new
    // source is allocated and the mapping replaced. For a known source, the record just updates
    // its range and box.
    if (!GetSource(c)) {
      c = AllocSource();
      if (c < 0) return -1;
      GetSource(c)->clientCreated = 1;
      streaming.sourceMap.Set(server, c, ClockMs());
    }
    _Source* s = GetSource(c);
    // The minimum goes in the low 32 bits and the maximum in the high ones. Each byte is
    // sign-extended to 32 bits and then made unsigned, so a negative minimum does not spill into
    // the upper half: -2 and 5 give 0x00000005FFFFFFFE.
    s->SetSourceSdpRange(uint64_t(uint32_t(int32_t(int8_t(a.source.mSdpMin)))) |
                         uint64_t(uint32_t(int32_t(int8_t(a.source.mSdpMax)))) << 32);
    s->SetSourceAabb(a.source.aabb);
    return 0;
  }
  case SOURCE_REMOVE: {
    const int32_t c = streaming.sourceMap.GetClientIdx(int32_t(a.source.sourceIdx));
    if (c < 0) return -1;
    // The mapping goes first, so the server index never points at a released source or at another
    // one that later takes the same slot.
    streaming.sourceMap.Set(int32_t(a.source.sourceIdx), -1, ClockMs());
    ReleaseSource(c);
    return 0;
  }
  case ENTITY_INFO: return ReceiveEntity(-1, a.entity) >= 0 ? 0 : -1;
  case ENTITY_REMOVE: {
    const int32_t c = streaming.entityMap.GetClientIdx(int32_t(a.entityIdx));
    if (c < 0) return -1;
    // Mapping and motion are keyed by indices that may be used again, so both are cleared along
    // with the entity.
    streaming.entityMap.Set(int32_t(a.entityIdx), -1, ClockMs());
    streaming.ForgetMotion(c);
    RemoveEntity(c);
    return 0;
  }
  case ENTITY_TRANSF:
  case ENTITY_TRANSF_PT:
    return ReceiveEntityTransform(sender, a.transform.entityIdx, a.transform.transform, a.kind == ENTITY_TRANSF_PT);
  case ENTITY_DYNAMICS:
  case ENTITY_DYNAMICS_PT:
    return ReceiveEntityDynamics(sender, a.dynamics.entityIdx, a.dynamics.record, 0, a.kind == ENTITY_DYNAMICS_PT);
  case RA_REMOVE: {
    // The client drops what it holds for the R-atom, its marks included.
    const int32_t c = streaming.entityMap.GetClientIdx(int32_t(a.ra.pos.GetEntityId()));
    _Entity* e = c >= 0 ? GetEntity(c) : nullptr;
    _Source* s = e ? GetSource(e->mSourceId) : nullptr;
    if (!s) return -1;
    _RAtomPos k = a.ra.pos;
    k.SetEntityId(uint32_t(c));
    s->emptyMarks.Remove(k);
    s->noSurfaceMarks.Remove(k);
    return 0;
  }
  case MARK_EMPTY:
  case UNMARK_EMPTY: ChangeClientEmptyNodeMark(a.ra.pos, a.kind == MARK_EMPTY); return 0;
  case MARK_NOSURF:
  case UNMARK_NOSURF: ChangeClientNosurfNodeMark(a.ra.pos, a.kind == MARK_NOSURF); return 0;
  case FRAME_COMPLETED: return 0;
  default:
    KM_REND_LOG(Warn, "_KEVVRenderer::ReceiveStreamAction: unknown action kind {}", a.kind);
    return -1;
  }
}

} // namespace KERendVolume
