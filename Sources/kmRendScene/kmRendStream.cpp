// Mark sets, index maps, per-client stream records and the action queueing
// of the streaming member.
#include "kmRendStream.h"

#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendVScene.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace KERendVolume {

using namespace detail;

// ---- mark sets

RASTHashTable::HTElm* RASTHashTable::FindOrAdd(const _RAtomPos& key)
{
  // A key already present returns before the growth check, so looking it up never rehashes the
  // table.
  if (HTElm* e = Find(key)) return e;
  if (autoResize && count + 1 >= growThreshold) {
    const uint32_t n = std::max(minBuckets, bucketCount * 2);
    // A failed Resize is tolerated while an older bucket array exists: the key still goes in and
    // the chains just get longer. Only a table with no buckets at all gives null here.
    if (n > bucketCount && Resize(n) < 0 && !buckets) return nullptr;
  }
  return InsertHead(key);
}

// Unlinks and frees the element of the key. Gives 0 when it was removed and -1 when the key is
// absent or the table has no buckets.
int32_t RASTHashTable::Remove(const _RAtomPos& key)
{
  if (!buckets) return -1;
  // The mask replaces a modulo, so bucketCount must be a power of two. link points at the pointer
  // that leads to e, which lets the bucket head and a later element be unlinked by the same
  // assignment.
  HTElm** link = &buckets[Hash(key) & (bucketCount - 1)];
  for (HTElm* e = *link; e; link = &e->next, e = e->next) {
    if (!SameKey(e->value, key)) continue;
    *link = e->next;
    // Cut the element off first, so that FreeChain gets a chain of one and the rest of the bucket
    // survives.
    e->next = nullptr;
    HTElm::FreeChain(e);
    --count;
    // The table may be rehashed or released here, and e is already freed, so the loop must end
    // with the return below and not step on.
    if (autoResize && int32_t(count) < shrinkThreshold) {
      if (count == 0 && freeWhenEmpty)
        Release();
      else
        Resize(std::max(minBuckets, bucketCount / 2));
    }
    return 0;
  }
  return -1;
}

// ---- index maps

int32_t ServerClientTranslationMap::GetClientIdx(int32_t serverIdx) const
{
  // Gives -1 both for an index outside the array and for a gap that was filled with -1 when the
  // array grew.
  return serverIdx < 0 || size_t(serverIdx) >= serverToClient.size() ? -1 : serverToClient[size_t(serverIdx)];
}

int32_t ServerClientTranslationMap::GetServerIdx(int32_t clientIdx) const
{
  return clientIdx < 0 || size_t(clientIdx) >= clientToServer.size() ? -1 : clientToServer[size_t(clientIdx)];
}

// Records a pair in both directions. With one index negative, the other side's entry is set to
// that negative value if it exists, and nothing grows. Example: Set(5, 2) on empty maps makes
// serverToClient six long with entry 5 = 2 and the rest -1, and clientToServer three long with
// entry 2 = 5; Set(5, -1) then resets entry 5 only and leaves the reverse entry as it was.
void ServerClientTranslationMap::Set(int32_t serverIdx, int32_t clientIdx, int64_t nowMs)
{
  if (serverIdx < 0) {
    // At most one message per ten seconds; a negative lastErrorMs means none was logged yet, which
    // is why the stored time is clamped to zero. The call goes on after the message, so a valid
    // client index still gets its entry overwritten.
    if (lastErrorMs < 0 || nowMs - lastErrorMs >= 10000) {
      lastErrorMs = std::max<int64_t>(nowMs, 0);
      KM_REND_LOG(Error, "_KEVVRenderer::_Streaming::ServerClientTranslationMap::Set: invalid serverSideIdx={}",
                  serverIdx);
    }
  }
  // Indices come from peers: a pair with either index past the bound is not
  // stored, so neither array grows past it and no index past it is handed out.
  if (serverIdx > maxIdx || clientIdx > maxIdx) {
    KM_REND_LOG(Warn, "_KEVVRenderer::_Streaming::ServerClientTranslationMap::Set: index pair ({}, {}) past the bound {}",
                serverIdx, clientIdx, maxIdx);
    return;
  }
  if (serverIdx >= 0) {
    if (clientIdx >= 0 && size_t(serverIdx) >= serverToClient.size()) serverToClient.resize(size_t(serverIdx) + 1, -1);
    if (size_t(serverIdx) < serverToClient.size()) serverToClient[size_t(serverIdx)] = clientIdx;
  }
  if (clientIdx >= 0) {
    if (serverIdx >= 0 && size_t(clientIdx) >= clientToServer.size()) clientToServer.resize(size_t(clientIdx) + 1, -1);
    if (size_t(clientIdx) < clientToServer.size()) clientToServer[size_t(clientIdx)] = serverIdx;
  }
}

// ---- occluder bytes

void EncodeLightOccluder(const float occluder[8], uint8_t out[20])
{
  // Clear all 20 bytes first, so that those the packing does not write have a fixed value in the
  // sent record.
  std::memset(out, 0, 20);
  PackLightOccluder(occluder, out);
}

// Unpacks a capsule-like record: bytes 0 to 11 are three little-endian signed centre coordinates,
// 12 to 14 a signed axis, 15 the radius and 16 the length. The output holds the start point, the
// unit axis, the length and the radius, in that order.
void DecodeLightOccluder(const uint8_t p[20], float out[8])
{
  float centre[3], axis[3];
  for (int i = 0; i < 3; ++i) {
    uint32_t c = 0;
    for (int k = 0; k < 4; ++k) c |= uint32_t(p[4 * i + k]) << (8 * k);
    centre[i] = float(int32_t(c));
    axis[i] = float(int8_t(p[12 + i]));
  }
  // The tiny addend keeps an all-zero axis from dividing by zero; the axis then stays zero. It is
  // far too small to alter any other axis, whose length is at least 1.
  const float len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + 1e-18f;
  for (float& a : axis) a /= len;
  // One step is 819.2 units, so a length byte of 10 gives 8192. The length is read unsigned, the
  // radius as a signed byte.
  const float length = float(p[16]) * 8192.0f / 10.0f;
  const float radius = float(int8_t(p[15])) * 8192.0f / 10.0f;
  for (int i = 0; i < 3; ++i) {
    // The record stores the middle and the output wants the start, so step back half the length:
    // centre 0, axis (1, 0, 0) and length 8192 give a start x of -4096.
    out[i] = centre[i] - axis[i] * length * 0.5f;
    out[3 + i] = axis[i];
  }
  out[6] = length;
  out[7] = radius;
}

// ---- client stream records

_ClientStreamRec::~_ClientStreamRec()
{
  std::free(spare.items);
  std::free(actions.items);
}

// Sets up a record for a new client, with 40 and 10000 as budgets when none are passed. It does
// not empty the action arrays, so a reused record needs Reset first, as AddClients does.
void _ClientStreamRec::Init(uint64_t newGid, const Budgets* budgets)
{
  gid = newGid;
  emptyMarks.ResetParams();
  noSurfaceMarks.ResetParams();
  minRAtomsPerFrame = budgets ? budgets->minRAtoms : 40;
  maxRAtomsPerFrame = budgets ? budgets->maxRAtoms : 10000;
  throttlingState = 0;
  rateFactor = 1.0f;
  byteBudgetPerFrame = 0;
}

// Frees the slot for reuse but keeps both array allocations, so the next client in it starts with
// their capacity. Clear is the variant that gives the memory back.
void _ClientStreamRec::Reset()
{
  gid = kFree;
  spare.count = actions.count = 0;
  emptyMarks.ResetParams();
  noSurfaceMarks.ResetParams();
  throttlingState = 0;
  rateFactor = 1.0f;
  byteBudgetPerFrame = 0;
}

void _ClientStreamRec::Clear()
{
  gid = kFree;
  reserved = 0;
  std::free(spare.items);
  std::free(actions.items);
  // Zeroing the array records drops the freed pointers, so a further Clear or the destructor does
  // not free them twice.
  spare = {};
  actions = {};
  emptyMarks.ResetParams();
  noSurfaceMarks.ResetParams();
  throttlingState = 0;
  rateFactor = 1.0f;
}

void _ClientStreamRec::SetThrottling(uint32_t state, float rate, uint64_t byteBudget)
{
  // 3 is the highest state, and the one AllClientsThrottled looks for; larger values are taken as
  // 3.
  throttlingState = std::min<uint32_t>(state, 3);
  rateFactor = std::isfinite(rate) ? rate : 1.0f;
  byteBudgetPerFrame = byteBudget;
}

// Moves the actions to a larger array. On failure, or when the new capacity would pass maxActions,
// it gives -1 and leaves the old array and its contents in use.
int32_t _ClientStreamRec::GrowActions()
{
  const int64_t n = KmRoundUpCapacity(int64_t(std::max<uint32_t>(actions.capacity, 2)) + 1);
  if (n <= int64_t(actions.capacity) || n > int64_t(maxActions)) return -1;
  auto* fresh = static_cast<StreamAction*>(std::calloc(size_t(n), sizeof(StreamAction)));
  if (!fresh) return -1;
  if (actions.count) std::memcpy(fresh, actions.items, size_t(actions.count) * sizeof(StreamAction));
  std::free(actions.items);
  actions.items = fresh;
  actions.capacity = uint32_t(n);
  return 0;
}

// Adds a zeroed action of the given kind and returns it for the caller to fill, or null when the
// queue cannot grow. The pointer holds only until the next Append on the same client, since
// growing moves the array; anything that must be queued earlier has to be queued before this call.
StreamAction* _ClientStreamRec::Append(uint32_t kind)
{
  if (actions.count >= actions.capacity && GrowActions() < 0) return nullptr;
  StreamAction* a = &actions.items[actions.count++];
  // Slots are reused after the count was lowered, so an old payload could still be here.
  std::memset(static_cast<void*>(a), 0, sizeof *a);
  a->kind = kind;
  return a;
}

// ---- sources

void _Source::ResetInfo()
{
  std::memset(&sourceInfo, 0, sizeof sourceInfo);
  sourceInfo.frameDurationUs = -1;
  // The time and mSdp ranges start inverted, with the lower end above the upper, which marks them
  // as empty.
  sourceInfo.timeFrom = INT_MAX;
  sourceInfo.timeTo = 0;
  sourceInfo.mSdpMin = INT_MAX;
  sourceInfo.mSdpMax = INT_MIN;
  const KmAabbI empty = KmAabbI::Empty();
  std::memcpy(sourceInfo.aabb, &empty, sizeof empty);
  // All bits set: each client is owed the info of this source, including those that join later.
  infoPendingMask = ~uint64_t(0);
}

// ---- the streaming member

_Streaming::_Streaming(_KEVVRenderer& renderer) : mR(renderer)
{
  for (_ClientStreamRec& c : clients) c.Clear();
}

void _Streaming::Reset()
{
  forceMarks = forcePriority2 = 0;
  afterForceSwitches = 1;
  dynamicsSync = ClientDynamicsRecordSync();
  frameClock = _FrameClock();
  frameClock.watch.Restart();
  for (_ClientStreamRec& c : clients) c.Clear();
  defaultMinRAtoms = 40;
  defaultMaxRAtoms = 10000;
}

bool _Streaming::ClientLive(uint32_t c) const { return c < kMaxClients && clients[c].IsLive(); }

const _ClientView* _Streaming::ClientRenderStateAt(uint32_t k) const
{
  // Null past the four kept frames. ClientRecAt passes a null frame on as null, so the two calls
  // can be chained with one check at the end.
  return k < 4 ? mR.clientViewHistory[k] : nullptr;
}

const _ClientView* _Streaming::ClientRecAt(const _ClientView* frame, uint32_t c) const
{
  return frame && c < kMaxClients ? &frame[c] : nullptr;
}

// True when no live client in the mask is below state 3. Slots that are not live are passed over,
// so an empty mask also gives true.
bool _Streaming::AllClientsThrottled(uint64_t mask) const
{
  // Each round drops the lowest set bit, so a mask of binary 1010 visits slots 1 and 3. The loop
  // condition also keeps zero away from the bit count, whose result would be undefined.
  for (uint64_t m = mask; m; m &= m - 1) {
    const _ClientStreamRec& rec = clients[__builtin_ctzll(m)];
    if (rec.IsLive() && rec.throttlingState != 3) return false;
  }
  return true;
}

int32_t _Streaming::FindFirstLiveClient() const
{
  for (uint32_t c = 0; c < kMaxClients; ++c)
    if (clients[c].IsLive()) return int32_t(c);
  return -1;
}

// Returns the motion record of an entity, growing the array up to its index on first use, or null
// for an index out of range. Growing can move the records, so the pointer should not be kept
// across a call for another entity.
EntityMotion* _Streaming::Motion(int32_t entityId)
{
  if (entityId < 0 || entityId > _KEVVRenderer::kMaxEntityId) return nullptr;
  if (size_t(entityId) >= mMotion.size()) {
    const size_t old = mMotion.size();
    mMotion.resize(size_t(entityId) + 1);
    for (size_t i = old; i < mMotion.size(); ++i) mMotion[i].Reset();
  }
  return &mMotion[size_t(entityId)];
}

void _Streaming::ForgetMotion(int32_t entityId)
{
  if (entityId >= 0 && size_t(entityId) < mMotion.size()) mMotion[size_t(entityId)].Reset();
}

// Tells clients that a position gained or lost a mark, and keeps a per-client mirror of what they
// were told. A mark the mirror already agrees with is not queued again unless force is set. A null
// clientMask means all active clients.
void _Streaming::QueueMark(bool empty, const _RAtomPos& key, bool mark, bool force, const uint64_t* clientMask)
{
  static uint64_t sCapHits = 0;
  const uint64_t mask = clientMask ? *clientMask : mR.activeClientMask;
  const uint32_t kindOn = empty ? MARK_EMPTY : MARK_NOSURF, kindOff = empty ? UNMARK_EMPTY : UNMARK_NOSURF;
  for (uint64_t m = mask; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (!ClientLive(c)) continue;
    _ClientStreamRec& rec = clients[c];
    RASTHashTable& mirror = empty ? rec.emptyMarks : rec.noSurfaceMarks;
    const bool inMirror = mirror.Contains(key);
    const bool changed = mark != inMirror;
    if (!changed && !force) continue;
    // Must come before the Append: it may queue the entity's info, which has to precede an action
    // that names the entity.
    EnsureEntityInfoSent(c, int32_t(key.GetEntityId()));
    if (StreamAction* a = rec.Append(mark ? kindOn : kindOff)) a->ra.pos = key;
    if (mark && changed) {
      // At the cap the action is already queued but the mirror does not learn of it, so a repeat
      // of the same mark counts as a change and is queued again.
      if (mirror.count >= maxMarksPerClient) {
        // Logs the first hit and then each thousandth; the counter is static and so shared by all
        // clients and both kinds of mark.
        if (sCapHits++ % 1000 == 0)
          KM_REND_LOG(Warn, "_Streaming::QueueMark: client #{} holds {} marks, the cap - mark not recorded ({})", c,
                      mirror.count, sCapHits);
      } else {
        mirror.FindOrAdd(key);
      }
    } else if (!mark && inMirror) {
      mirror.Remove(key);
    }
  }
}

void _Streaming::QueueEmptyMark(const _RAtomPos& key, bool mark, bool force, const uint64_t* clientMask)
{
  QueueMark(true, key, mark, force, clientMask);
}

void _Streaming::QueueNosurfMark(const _RAtomPos& key, bool mark, bool force, const uint64_t* clientMask)
{
  QueueMark(false, key, mark, force, clientMask);
}

// Takes a position away from the active clients. Those with a bit in streamedToMask get an
// RA_REMOVE and lose the bit, which changes the caller's mask; the others get unmark actions for
// marks in their mirrors. force queues the unmarks even where the mirror has no mark, but not
// after an RA_REMOVE.
void _Streaming::QueueRAtomRemove(const _RAtomPos& key, uint64_t& streamedToMask, bool force)
{
  for (uint64_t m = mR.activeClientMask; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (!ClientLive(c)) continue;
    _ClientStreamRec& rec = clients[c];
    bool removed = false;
    if ((streamedToMask >> c) & 1u) {
      EnsureEntityInfoSent(c, int32_t(key.GetEntityId()));
      if (StreamAction* a = rec.Append(RA_REMOVE)) a->ra.pos = key;
      streamedToMask &= ~(uint64_t(1) << c);
      removed = true;
    }
    // After an RA_REMOVE the client drops the marks itself; only the mirror goes.
    const auto unmark = [&](RASTHashTable& mirror, uint32_t kind) {
      const bool present = mirror.Contains(key);
      if (!present && !force) return;
      if (!removed)
        if (StreamAction* a = rec.Append(kind)) a->ra.pos = key;
      if (present) mirror.Remove(key);
    };
    unmark(rec.emptyMarks, UNMARK_EMPTY);
    unmark(rec.noSurfaceMarks, UNMARK_NOSURF);
  }
}

// Queues the drawing of a position and brings both mark mirrors in line with the codes of its
// eight children. The codes travel in the action, so no mark actions are queued for the children.
// Gives -1 for a bad slot or when the action cannot be appended.
int32_t _Streaming::QueueRAtomRender(uint32_t c, int32_t x, int32_t y, int32_t z, int32_t level, uint32_t entity,
                                     uint64_t user, uint16_t codes)
{
  if (c >= kMaxClients) return -1;
  EnsureEntityInfoSent(c, int32_t(entity));
  _ClientStreamRec& rec = clients[c];
  for (int i = 0; i < 8; ++i) {
    _RAtomPos child;
    // A child sits one level lower at doubled coordinates, with bits 0, 1 and 2 of i as its x, y
    // and z offsets: child 5 is (2x + 1, 2y, 2z + 1).
    child.x = 2 * x + (i & 1);
    child.y = 2 * y + ((i >> 1) & 1);
    child.z = 2 * z + ((i >> 2) & 1);
    child.level = int8_t(level - 1);
    child.SetEntityId(entity);
    child.user = user;
    // Two bits per child, child 0 lowest. Codes of 9, binary 1001, put child 0 in the empty set
    // (1) and child 1 in the no-surface set (2); the other six have code 0 and leave both sets, as
    // code 3 would.
    const uint32_t code = (codes >> (2 * i)) & 3u;
    // One lookup per child and set: adding finds a present key, removing an absent one fails.
    const auto sync = [&](RASTHashTable& mirror, bool want) {
      if (want)
        mirror.FindOrAdd(child);
      else if (mirror.count)
        mirror.Remove(child);
    };
    sync(rec.emptyMarks, code == 1);
    sync(rec.noSurfaceMarks, code == 2);
  }
  StreamAction* a = rec.Append(RA_RENDER);
  if (!a) return -1;
  a->ra.pos.x = x, a->ra.pos.y = y, a->ra.pos.z = z;
  a->ra.pos.level = int8_t(level);
  a->ra.pos.SetEntityId(entity);
  a->ra.pos.user = user;
  a->ra.childCodes = codes;
  return 0;
}

// Plain append with no side work: unlike the other RAtom calls it neither queues the entity info
// nor touches the mark mirrors.
int32_t _Streaming::QueueRAtomAction(uint32_t c, uint32_t kind, const _RAtomPos& pos)
{
  if (c >= kMaxClients) return -1;
  StreamAction* a = clients[c].Append(kind);
  if (!a) return -1;
  a->ra.pos = pos;
  return 0;
}

// ---- entity and source actions

int32_t _Streaming::QueueSourceInfo(uint32_t c, int32_t sourceIdx, const _Source& source, bool info)
{
  if (c >= kMaxClients) return -1;
  StreamAction* a = clients[c].Append(info ? SOURCE_INFO : SOURCE_REMOVE);
  if (!a) return -1;
  SourceInfoPayload& p = a->source;
  if (info) {
    p.sdpOffset = 13;
    // The limits are cut to their low byte; the empty range from ResetInfo becomes 255 for the
    // minimum and 0 for the maximum.
    p.mSdpMin = uint8_t(source.sourceInfo.mSdpMin);
    p.mSdpMax = uint8_t(source.sourceInfo.mSdpMax);
    std::memcpy(&p.aabb, source.sourceInfo.aabb, sizeof p.aabb);
  } else {
    // A removal carries only the source index; the other three bytes are filled with 255, as in
    // BroadcastSourceRemoval.
    p.sdpOffset = p.mSdpMin = p.mSdpMax = 255;
  }
  p.sourceIdx = uint32_t(sourceIdx);
  return 0;
}

int32_t _Streaming::QueueEntityInfo(uint32_t c, int32_t entityIdx, const _Entity& e, bool info)
{
  if (c >= kMaxClients) return -1;
  StreamAction* a = clients[c].Append(info ? ENTITY_INFO : ENTITY_REMOVE);
  if (!a) return -1;
  if (!info) {
    a->entityIdx = uint32_t(entityIdx);
    return 0;
  }
  EntityInfoRecord& r = a->entity;
  const float pl = e.mPredictionCf * 16.0f;
  // The level gets four bits, so it is held to 0 to 15. Written as a negated comparison so that
  // NaN also ends up as 0.
  const int32_t level = !(pl > 0.0f) ? 0 : pl >= 15.0f ? 15 : int32_t(pl);
  // Bit 0 is bit 2 of the render flags, bit 1 is set for collection_id 0, and bits 2 to 5 hold the
  // level. A prediction of 0.5 gives level 8, which adds 32.
  r.flags = uint8_t(((e.mRenderFlags >> 2) & 1u) | (e.mTransformRec.collection_id == 0 ? 2u : 0u) |
                    (uint32_t(level) << 2));
  r.sdpOffset = 13;
  r.rootSdp = e.mRootSdp;
  const float d = e.mDetailDelta * 20.0f;
  // Stored in steps of 1/20: 0.5 becomes 10, and values from 6.35 up saturate at 127. The clamp
  // comes before the cast because converting an out-of-range float is undefined.
  r.detail = int8_t(std::isfinite(d) ? std::clamp(d, -128.0f, 127.0f) : 0.0f);
  r.globalColorTint = e.mGlobalColorTint;
  // Stored relative to 13, the value sent as sdpOffset in the same record.
  r.nodeSdpMin = int8_t(e.mNodeSdpMin - 13);
  r.nodeSdpMax = int8_t(e.mNodeSdpMax - 13);
  r.aabb = e.mBounds.aabb;
  EncodeLightOccluder(e.mLightOccluder, r.lightOccluder);
  r.sourceIdx = uint32_t(e.mSourceId);
  r.entityIdx = uint32_t(entityIdx);
  return 0;
}

int32_t _Streaming::QueueEntityTransform(uint32_t c, int32_t entityIdx, const _Entity& e, bool pt)
{
  if (c >= kMaxClients) return -1;
  StreamAction* a = clients[c].Append(pt ? ENTITY_TRANSF_PT : ENTITY_TRANSF);
  if (!a) return -1;
  a->transform.entityIdx = uint32_t(entityIdx);
  a->transform.transform.SetIdentity();
  a->transform.transform = e.mTransformRec.xf;
  return 0;
}

int32_t _Streaming::QueueEntityDynamics(uint32_t c, int32_t entityIdx, const _Entity&, bool pt)
{
  if (c >= kMaxClients) return -1;
  StreamAction* a = clients[c].Append(pt ? ENTITY_DYNAMICS_PT : ENTITY_DYNAMICS);
  if (!a) return -1;
  a->dynamics.entityIdx = uint32_t(entityIdx);
  // With an index that has no motion record the payload stays zeroed, as Append left it.
  if (EntityMotion* m = Motion(entityIdx)) a->dynamics.record = m->latest;
  return 0;
}

// Queues the source's info if this client is still owed it, then clears the pending bit, so
// repeated calls cost one test.
void _Streaming::EnsureSourceInfoSent(uint32_t c, int32_t sourceIdx)
{
  _Source* s = mR.GetSource(sourceIdx);
  if (!s || c >= kMaxClients || !((s->infoPendingMask >> c) & 1u)) return;
  QueueSourceInfo(c, sourceIdx, *s, true);
  s->infoPendingMask &= ~(uint64_t(1) << c);
}

void _Streaming::EnsureEntityInfoSent(uint32_t c, int32_t entityIdx)
{
  _Entity* e = mR.GetEntity(entityIdx);
  if (!e || c >= kMaxClients || !((e->mInfoPendingMask >> c) & 1u)) return;
  // Source first: the entity record refers to it by index.
  EnsureSourceInfoSent(c, e->mSourceId);
  QueueEntityInfo(c, entityIdx, *e, true);
  e->SetInfoPending(int32_t(c), true);
}

void _Streaming::BroadcastEntityRemoval(int32_t entityIdx)
{
  // The entity may already be pending removal: its slot still holds the record.
  _Entity* e = mR.EntityMan().slots.IsValid(entityIdx) ? mR.EntitySlotAt(entityIdx) : nullptr;
  for (uint64_t m = mR.activeClientMask; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (!ClientLive(c)) continue;
    // Queued without checking whether the client ever had the entity's info.
    if (StreamAction* a = clients[c].Append(ENTITY_REMOVE)) a->entityIdx = uint32_t(entityIdx);
    if (e) e->SetInfoPending(int32_t(c), true);
  }
}

void _Streaming::BroadcastSourceRemoval(int32_t sourceIdx)
{
  _Source* s = mR.GetSource(sourceIdx);
  for (uint64_t m = mR.activeClientMask; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    if (!ClientLive(c)) continue;
    StreamAction* a = clients[c].Append(SOURCE_REMOVE);
    if (a) {
      a->source.sdpOffset = a->source.mSdpMin = a->source.mSdpMax = 255;
      a->source.sourceIdx = uint32_t(sourceIdx);
    }
    if (s) s->infoPendingMask &= ~(uint64_t(1) << c);
  }
}

void _Streaming::FlushSourceInfos()
{
  if (!mR.serverStreaming) return;
  const KmSlotTable& table = mR.SourceTable();
  for (uint32_t id = 0; id < table.highWater; ++id) {
    _Source* s = mR.GetSource(int32_t(id));
    if (!s) continue;
    // Only clients that are both active and owed the info are visited. One that is not live is
    // skipped with its bit left set.
    for (uint64_t m = mR.activeClientMask & s->infoPendingMask; m; m &= m - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(m));
      if (!ClientLive(c)) continue;
      QueueSourceInfo(c, int32_t(id), *s, true);
      s->infoPendingMask &= ~(uint64_t(1) << c);
    }
  }
}

void _Streaming::FlushEntityInfos()
{
  if (!mR.serverStreaming) return;
  for (uint32_t id = 0; id < mR.EntityMan().slots.highWater; ++id) {
    _Entity* e = mR.GetEntity(int32_t(id));
    if (!e) continue;
    for (uint64_t m = mR.activeClientMask & e->mInfoPendingMask; m; m &= m - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(m));
      if (!ClientLive(c)) continue;
      EnsureSourceInfoSent(c, e->mSourceId);
      QueueEntityInfo(c, int32_t(id), *e, true);
      e->SetInfoPending(int32_t(c), true);
    }
  }
}

// Queues pending transforms in one of two passes. The pt pass serves only clients whose info bit
// is clear and leaves the transform pending, so the normal pass still sends it. With skip set,
// clients that also have dynamics pending are left out and keep their transform bit for a later
// call.
void _Streaming::FlushEntityTransforms(bool pt, bool skip)
{
  if (!mR.serverStreaming) return;
  for (uint32_t id = 0; id < mR.EntityMan().slots.highWater; ++id) {
    _Entity* e = mR.GetEntity(int32_t(id));
    if (!e) continue;
    for (uint64_t m = mR.activeClientMask & e->mTransformPendingMask; m; m &= m - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(m));
      const uint64_t bit = uint64_t(1) << c;
      if (!ClientLive(c) || (skip && (e->mDynamicsPendingMask & bit))) continue;
      if (pt && !(e->mInfoPendingMask & bit)) {
        QueueEntityTransform(c, int32_t(id), *e, true);
        continue;
      }
      // Punch-through may overtake the info it would need.
      if (pt) continue;
      // The client needs the entity before its transform, so any owed info goes into the queue
      // first.
      EnsureEntityInfoSent(c, int32_t(id));
      QueueEntityTransform(c, int32_t(id), *e, false);
      e->mTransformPendingMask &= ~bit;
    }
  }
}

// The counterpart of FlushEntityTransforms for motion records, with the same rule: the pt pass
// leaves the pending bit set, and only the normal pass clears it.
void _Streaming::FlushEntityDynamics(bool pt)
{
  if (!mR.serverStreaming) return;
  for (uint32_t id = 0; id < mR.EntityMan().slots.highWater; ++id) {
    _Entity* e = mR.GetEntity(int32_t(id));
    if (!e) continue;
    for (uint64_t m = mR.activeClientMask & e->mDynamicsPendingMask; m; m &= m - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(m));
      const uint64_t bit = uint64_t(1) << c;
      if (!ClientLive(c)) continue;
      if (pt && !(e->mInfoPendingMask & bit)) {
        QueueEntityDynamics(c, int32_t(id), *e, true);
        continue;
      }
      // The punch-through pass never reaches a client without the info.
      if (pt) continue;
      // Same order as in EnsureEntityInfoSent: source, then entity, then the dynamics that refer
      // to it.
      if (e->mInfoPendingMask & bit) {
        EnsureSourceInfoSent(c, e->mSourceId);
        QueueEntityInfo(c, int32_t(id), *e, true);
        e->SetInfoPending(int32_t(c), true);
      }
      QueueEntityDynamics(c, int32_t(id), *e, false);
      e->mDynamicsPendingMask &= ~bit;
    }
  }
}

// Runs the flushes once. knownOnly sends just the pt forms and clears no pending bits; the full
// pass goes from sources to entities to transforms to dynamics, so each action follows those it
// refers to.
void _KEVVRenderer::MarkClientEntityChanges(bool knownOnly)
{
  if (!serverStreaming) return;
  if (knownOnly) {
    streaming.FlushEntityTransforms(true, false);
    streaming.FlushEntityDynamics(true);
    return;
  }
  streaming.FlushSourceInfos();
  streaming.FlushEntityInfos();
  streaming.FlushEntityTransforms(false, true);
  streaming.FlushEntityDynamics(false);
}

// ---- clients

ClientCameraBlock _Streaming::DefaultCameraBlock(const _KmRendVScene& context)
{
  ClientCameraBlock b{};
  b.camera.row[0] = {1, 0, 0, 0};
  b.camera.row[1] = {0, 1, 0, 0};
  b.camera.row[2] = {0, 0, 1, 0};
  b.camera.row[3] = {0, 0, 0, 1};
  // If either side is below 1, both fall back to 320 by 200, which keeps a zero extent out of the
  // view set-up.
  const bool sized = context.viewportWidth >= 1 && context.viewportHeight >= 1;
  b.extent[0] = sized ? context.viewportWidth : 320;
  b.extent[1] = sized ? context.viewportHeight : 200;
  // Degrees to radians, so a field of 90 becomes about 1.571.
  constexpr float kRadians = 0.017453292f;
  b.fov[0] = context.fovH * kRadians;
  b.fov[1] = context.fovV * kRadians;
  // The context's clip pair has no place in the block: views clip at their own
  // fixed distances.
  float scale = 1.0f;
  switch (context.scaleCode) {
  case 0x00312E35u: scale = 1.5f; break;
  case 0x00327832u: scale = 2.0f; break;
  case 0x00337833u: scale = 3.0f; break;
  case 0x00347834u: scale = 4.0f; break;
  default: scale = 1.0f; break; // 0, '1x1b' and unknown codes
  }
  b.divisor[0] = b.divisor[1] = std::max(scale, 0.125f);
  b.lodFactor = 1.0f;
  b.foveated = context.foveated.mode < 4 ? 1 : 0;
  b.valid = 1;
  return b;
}

// Puts clients into the given slots, all with the same camera, or with one made from the scene
// when camera is null. slots and gids run in parallel, and a slot out of range is skipped together
// with its gid.
void _Streaming::AddClients(const uint32_t* slots, const uint64_t* gids, uint32_t n, const ClientCameraBlock* camera)
{
  ClientCameraBlock block = camera ? *camera : DefaultCameraBlock(mR.Scene());
  block.valid = 1;
  const _ClientStreamRec::Budgets budgets{defaultMinRAtoms, defaultMaxRAtoms};
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = slots[i];
    if (c >= kMaxClients) continue;
    _ClientStreamRec& rec = clients[c];
    // Reset before Init: it empties actions left by the slot's former client, which Init would
    // keep.
    rec.Reset();
    rec.Init(gids[i], &budgets);
    ClientCameraBlock b = block;
    // The ids -2 and -3 stand for the server's own camera and the local one; CountClientCameras
    // leaves both out unless asked for all.
    b.serverCamera = gids[i] == uint64_t(-2) ? 1 : 0;
    b.localCamera = gids[i] == uint64_t(-3) ? 1 : 0;
    mR.clientCameras[c] = b;
    mR.clientIds[c] = int64_t(gids[i]);
    mR.activeClientMask |= uint64_t(1) << c;
    mR.newClientMask |= uint64_t(1) << c;
    // Build the view at once, so the newest history frame does not hold an empty one for this
    // client.
    mR._SetupClientView(mR.clientCameras[c], mR.clientViewHistory[0][c]);
  }
}

// Takes clients out in two stages: entities and sources first forget the removed slots, then the
// slots themselves are emptied. Duplicate slots collapse in the mask, and slots out of range are
// ignored.
void _Streaming::RemoveClients(const uint32_t* slots, uint32_t n)
{
  uint64_t removed = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (slots[i] < kMaxClients) removed |= uint64_t(1) << slots[i];
  const uint64_t keep = mR.activeClientMask & ~removed;
  _EntityMan& em = mR.EntityMan();
  for (uint32_t id = 0; id < em.slots.highWater; ++id) {
    _Entity* e = mR.GetEntity(int32_t(id));
    // Entities that are pending, or whose prepared bounds are empty, skip the node work and only
    // get their pending bits set.
    if (!e || em.IsPending(int32_t(id)) || e->mPreparedAabb.IsEmpty()) {
      if (e) e->mInfoPendingMask |= removed, e->mTransformPendingMask |= removed, e->mDynamicsPendingMask |= removed;
      continue;
    }
    // Limit each root's node to the cameras that remain, so that a later client in the slot does
    // not inherit this one's.
    for (_RootSlot& slot : e->mRoots)
      if (slot.node) mR._RestrictNodeCameras(static_cast<_RendKEVVGraphNode*>(slot.node), keep);
    for (uint64_t m = removed; m; m &= m - 1) std::memset(e->mClientBlocks[__builtin_ctzll(m)], 0, 200);
    // Setting the bits makes the entity owe everything anew to whoever takes the slot next.
    e->mInfoPendingMask |= removed;
    e->mTransformPendingMask |= removed;
    e->mDynamicsPendingMask |= removed;
  }
  const KmSlotTable& sources = mR.SourceTable();
  for (uint32_t id = 0; id < sources.highWater; ++id)
    if (_Source* s = mR.GetSource(int32_t(id))) s->infoPendingMask |= removed;
  for (uint64_t m = removed; m; m &= m - 1) {
    const uint32_t c = uint32_t(__builtin_ctzll(m));
    clients[c].Reset();
    mR.clientCameras[c] = ClientCameraBlock{};
    mR.clientIds[c] = _KEVVRenderer::kFreeClientId;
    // Clear the slot in all history frames, not just the newest, since ClientRenderStateAt can
    // hand out older ones.
    for (auto& frame : mR.clientViewHistory) frame[c] = _ClientView{};
    std::memset(static_cast<void*>(&mR.lodBubbles[c]), 0, sizeof(PlayerBubble));
    mR.activeClientMask &= ~(uint64_t(1) << c);
    mR.newClientMask &= ~(uint64_t(1) << c);
  }
}

void _Streaming::ClearAllActions()
{
  for (_ClientStreamRec& c : clients)
    if (int32_t(c.actions.count) > 0) c.actions.count = 0;
}

// Drops the first n actions and moves the rest to the front in their order; n above the count
// empties the queue. With 5 queued and 2 sent, items 2 to 4 become 0 to 2.
void _Streaming::DropSentActions(uint32_t c, uint32_t n)
{
  if (c >= kMaxClients) return;
  _ClientStreamRec::ActionArray& a = clients[c].actions;
  n = std::min(n, a.count);
  if (n == 0) return;
  // The two ranges can overlap, so this must be memmove and not memcpy.
  std::memmove(static_cast<void*>(a.items), a.items + n, size_t(a.count - n) * sizeof(StreamAction));
  a.count -= n;
}

uint32_t _Streaming::CountClientCameras(bool all) const
{
  uint32_t n = 0;
  for (const ClientCameraBlock& b : mR.clientCameras)
    if (b.valid && (all || (!b.serverCamera && !b.localCamera))) ++n;
  return n;
}

} // namespace KERendVolume
