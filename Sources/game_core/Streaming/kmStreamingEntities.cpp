// Render sources, entities, transforms and dynamics: the server batches them
// out of each client's action queue (transforms and dynamics also ahead of
// the drain, punch-through), a client sends the transforms of the entities it
// owns, and the client's readers apply them. Server indices reach the client
// renderer only through its translation maps.
#include "kmStreaming.h"
#include "kmStreamingReports.h"
#include "kmStreamingText.h"
#include "KmStreamRecords.h"

#include "Core/Log/Log.h"
#include "Network/Stream/NetworkStreams.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStream.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kmstreaming {

using namespace report;
using KERendVolume::StreamAction;

// Carries render sources, entities, transforms and dynamics between a server's per-client action
// queue and a client's renderer, as fixed-size records packed into messages. Each batching sender
// takes a run of matching actions starting at a given index and returns how many it took, so the
// caller can advance by that count. Transform and dynamics senders also mark their actions
// deleted, which lets a punch-through pass send them early without the later drain repeating them.
// Readers step through the body record by record and go through the server-to-client index maps.
// Field offsets are written out by hand on both sides and must be changed together.
static_assert(kSlotCount <= 40);

namespace {

// Copies bytes because the offsets need not suit the alignment of T. The caller must already have
// resized the buffer to hold at + sizeof(T), and T has to be trivially copyable.
template <typename T>
void Put(std::vector<uint8_t>& out, size_t at, const T& v)
{
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// Counterpart of Put for unaligned reads from a frame; the caller keeps the pointer far enough
// from the end of the body.
template <typename T>
T Get(const uint8_t* p)
{
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Takes the value through a scale of 20 and back, for example 7 to 0.35 to 7. The sender rounds
// the result and the reader truncates it; the clamp keeps the cast to int8_t in range.
int8_t Twentieths(int8_t v, bool round)
{
  const float f = float(v) / 20.0f * 20.0f;
  const float r = round ? std::round(f) : std::trunc(f);
  return int8_t(std::clamp(r, -128.0f, 127.0f));
}

} // namespace

// Packs source additions and removals into one message for client c. Both kinds share a message so
// that their queue order is kept. A return of 0 means that the action at first is of another kind
// or that the queue ends there.
uint32_t _KmStreaming::SendRendSourceInfos(uint32_t c, uint32_t first, SendVolume* volume)
{
  std::vector<uint8_t> data;
  uint32_t n = 0;
  for (uint32_t j = first; j < mRenderer->streaming.ClientActionCount(c) && n < kSourcesPerMsg; ++j, ++n) {
    const StreamAction& a = *mRenderer->streaming.ClientActionAt(c, j);
    if (a.kind != KERendVolume::SOURCE_INFO && a.kind != KERendVolume::SOURCE_REMOVE) break;
    const size_t at = data.size();
    // New bytes are zeroed, so offsets that no field fills go out with a defined value.
    data.resize(at + kSourceRecordBytes, 0);
    // Byte 0 tells the reader what the record is: 1 for an addition or change, 0 for a removal.
    data[at] = a.kind == KERendVolume::SOURCE_INFO ? 1 : 0;
    data[at + 1] = a.source.sdpOffset;
    data[at + 2] = a.source.mSdpMin;
    data[at + 3] = a.source.mSdpMax;
    Put(data, at + 4, a.source.aabb);
    Put(data, at + 28, a.source.sourceIdx);
  }
  if (n) {
    // The send call takes a list of client indices, so a single receiver is passed as a list of
    // one.
    const int32_t one = int32_t(c);
    SendMessageTo(&one, 1, REND_SOURCE_INFO, REND_SOURCE_INFO_COMPR, data.data(), uint32_t(data.size()), volume, false);
  }
  return n;
}

// Batches like the source version, with additions and removals in one message in queue order.
uint32_t _KmStreaming::SendRendEntityInfos(uint32_t c, uint32_t first, SendVolume* volume)
{
  std::vector<uint8_t> data;
  uint32_t n = 0;
  for (uint32_t j = first; j < mRenderer->streaming.ClientActionCount(c) && n < kEntitiesPerMsg; ++j, ++n) {
    const StreamAction& a = *mRenderer->streaming.ClientActionAt(c, j);
    if (a.kind != KERendVolume::ENTITY_INFO && a.kind != KERendVolume::ENTITY_REMOVE) break;
    const size_t at = data.size();
    data.resize(at + kEntityRecordBytes, 0);
    if (a.kind == KERendVolume::ENTITY_REMOVE) {
      // A removal needs only the entity index. Byte 0 stays zero from the resize, and that zero is
      // what marks the removal. The continue still advances both j and n, so the action counts as
      // taken.
      Put(data, at + 60, a.entityIdx);
      continue;
    }
    const KERendVolume::EntityInfoRecord& e = a.entity;
    const uint32_t level = (e.flags >> 2) & 15u;
    // Rescales the level from fifteenths to sixteenths: 7 gives 7.47 and is cut to 7, while 15
    // gives 16 and is capped at 15 so that it fits four bits.
    const uint32_t scaled = std::min(uint32_t(float(level) / 15.0f * 16.0f), 15u);
    // Bit 0 marks a live record, bits 1 and 2 hold the two low flags, and bits 3 to 6 hold the
    // level. With flags 2 and level 5 the byte is 1 + 4 + 40 = 45.
    data[at] = uint8_t(1u | (e.flags & 3u) << 1 | scaled << 3);
    data[at + 1] = e.sdpOffset;
    data[at + 2] = e.rootSdp;
    data[at + 3] = uint8_t(Twentieths(e.detail, true));
    data[at + 4] = uint8_t(e.nodeSdpMin);
    data[at + 5] = uint8_t(e.nodeSdpMax);
    Put(data, at + 8, e.aabb);
    Put(data, at + 32, e.globalColorTint);
    std::memcpy(data.data() + at + 36, e.lightOccluder, 20);
    Put(data, at + 56, e.sourceIdx);
    Put(data, at + 60, e.entityIdx);
  }
  if (n) {
    const int32_t one = int32_t(c);
    SendMessageTo(&one, 1, REND_ENTITY_INFO, REND_ENTITY_INFO_COMPR, data.data(), uint32_t(data.size()), volume, false);
  }
  return n;
}

// Sends a run of transforms of exactly the given kind, so ordinary and punch-through ones never
// share a message; the kind also selects the message type pair.
uint32_t _KmStreaming::SendRendEntityTransforms(uint32_t c, uint32_t first, uint32_t kind, SendVolume* volume,
                                                bool tunnel)
{
  KERendVolume::_ClientStreamRec& rec = mRenderer->streaming.ClientStreamRecAt(c);
  std::vector<uint8_t> data;
  uint32_t n = 0;
  for (uint32_t j = first; j < rec.actions.count && n < kTransformsPerMsg; ++j, ++n) {
    StreamAction& a = rec.actions.items[j];
    if (a.kind != kind) break;
    const size_t at = data.size();
    data.resize(at + kTransformRecordBytes, 0);
    Put(data, at, a.transform.entityIdx);
    // The whole transform: its kind says how the matrix is read.
    Put(data, at + 4, a.transform.transform);
    // Marks the action as consumed in the queue itself, so a later walk no longer sees it as a
    // transform.
    a.kind = KERendVolume::SA_DELETED;
  }
  if (n) {
    const bool pt = kind == KERendVolume::ENTITY_TRANSF_PT;
    const int32_t one = int32_t(c);
    SendMessageTo(&one, 1, pt ? REND_ENTITY_TRANSF_PT : REND_ENTITY_TRANSF,
                  pt ? REND_ENTITY_TRANSF_PT_COMPR : REND_ENTITY_TRANSF_COMPR, data.data(), uint32_t(data.size()),
                  volume, tunnel);
  }
  return n;
}

// Sends a run of dynamics records, adding per-receiver flags and filling in records that carry no
// valid sample. Like the transforms, the actions taken are marked deleted.
uint32_t _KmStreaming::SendRendEntityDynamics(uint32_t c, uint32_t first, uint32_t kind, SendVolume* volume,
                                              bool tunnel)
{
  using KERendVolume::EntityDynamicsRecord;
  KERendVolume::_ClientStreamRec& rec = mRenderer->streaming.ClientStreamRecAt(c);
  const bool pt = kind == KERendVolume::ENTITY_DYNAMICS_PT;
  const ClientCtx& ctx = mClients[c];
  const FlowControl::FrameTimeline& timeline = flowControl.mTimeline;
  std::vector<uint8_t> data;
  uint32_t n = 0;
  for (uint32_t j = first; j < rec.actions.count && n < kDynamicsPerMsg; ++j, ++n) {
    StreamAction& a = rec.actions.items[j];
    if (a.kind != kind) break;
    const uint32_t id = a.dynamics.entityIdx;
    // Works on a copy, since the flags and replacement values below are meant for the message and
    // not for the queue.
    EntityDynamicsRecord d = a.dynamics.record;
    // The entity may be gone by the time its action is sent, so a null result is handled below.
    const KERendVolume::_Entity* e = mRenderer->GetEntity(int32_t(id));
    // Clears the bits that are set afresh here: the counter in bits 5 to 14, the punch-through
    // mark in bit 4 and the player mark in bit 1. The other flags pass through.
    uint32_t flags = d.flags & ~(uint32_t(1023) << 5 | 1u << 4 | 1u << 1);
    // The counter wraps at 1024 and is shared by all receivers, so one client can see gaps in the
    // numbers it gets.
    flags |= (mDynamicsCounter++ & 1023u) << 5;
    if (pt) flags |= 1u << 4;
    // Marks the record when the entity is the one named in this client's player state; the same
    // entity therefore goes to other clients without the mark.
    if (ctx.playerState[0] != 0 && uint32_t(ctx.playerState[3]) == id) flags |= 1u << 1;
    if (!e || !(d.flags & EntityDynamicsRecord::kValid)) {
      // No usable sample exists, so the time comes from the last timeline mark, or from the driver
      // start while there are no marks. The pose is then the entity's current matrix, and the
      // predicted flag is dropped.
      d.sampleTime = int64_t(timeline.marks.empty() ? timeline.driverStart : timeline.marks.back().driverEnd);
      d.serverA = int64_t(timeline.count);
      d.serverB = int64_t(timeline.start);
      d.weight = e ? 0.0f : 1.0f;
      d.carried = 1.0f;
      flags &= ~EntityDynamicsRecord::kPredicted;
      if (e) {
        for (int r = 0; r < 4; ++r)
          for (int k = 0; k < 4; ++k) d.pose[4 * r + k] = e->mTransformRec.xf.m(r, k);
      } else {
        // With no entity to read from, the identity keeps the pose a usable matrix.
        static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(d.pose, kIdentity, sizeof(d.pose));
      }
    }
    d.flags = flags;
    const size_t at = data.size();
    data.resize(at + kDynamicsRecordBytes, 0);
    Put(data, at, id);
    // The record starts at offset 8, leaving the four bytes after the index zero; the reader uses
    // the same offset.
    Put(data, at + 8, d);
    a.kind = KERendVolume::SA_DELETED;
  }
  if (n) {
    const int32_t one = int32_t(c);
    SendMessageTo(&one, 1, pt ? REND_ENTITY_DYNAMICS_PT : REND_ENTITY_DYNAMICS,
                  pt ? REND_ENTITY_DYNAMICS_PT_COMPR : REND_ENTITY_DYNAMICS_COMPR, data.data(), uint32_t(data.size()),
                  volume, tunnel);
  }
  return n;
}

// Sends the punch-through transforms and dynamics of one client ahead of the normal drain. Other
// actions are stepped over and stay in the queue untouched.
void _KmStreaming::SendPunchThroughPass(uint32_t c, bool tunnel)
{
  if (!mRenderer || c >= kMaxClients) return;
  const KERendVolume::_ClientStreamRec& rec = mRenderer->streaming.ClientStreamRecAt(c);
  uint32_t j = 0;
  while (j < rec.actions.count) {
    // The kind is copied because the senders overwrite it in the queue with the deleted mark.
    const uint32_t kind = rec.actions.items[j].kind;
    uint32_t taken = 1;
    if (kind == KERendVolume::ENTITY_TRANSF_PT)
      taken = SendRendEntityTransforms(c, j, kind, nullptr, tunnel);
    else if (kind == KERendVolume::ENTITY_DYNAMICS_PT)
      taken = SendRendEntityDynamics(c, j, kind, nullptr, tunnel);
    // Skips the whole run just sent. The fallback to 1 guarantees progress, so the loop ends even
    // if a sender takes nothing.
    j += taken ? taken : 1;
  }
}

void _KmStreaming::SendPunchThroughEntityProps(int64_t now, bool tunnel)
{
  (void)now;
  if (!mServer) return;
  // A gid with all bits set marks a free client slot.
  for (uint32_t i = 0; i < kMaxClients; ++i)
    if (mClients[i].gid != ~uint64_t(0)) SendPunchThroughPass(i, tunnel);
}

// Client side: gathers the pending transforms of the entities this client owns into one message,
// addressed by server index. Returns the result of the send, or 0 when there was nothing to do or
// it is too early.
int32_t _KmStreaming::SendClientObjsTransforms()
{
  if (!mRenderer) return 0;
  const int64_t now = Now();
  // Paces sending by the size of the last message: at 100000 bytes per second, a message of 20000
  // bytes blocks the next for 0.2 s. A rate of 0 turns pacing off, and INT64_MIN means nothing was
  // sent yet and is tested before the subtraction.
  if (mTransformByteRate > 0.0 && mLastTransformsSent != INT64_MIN &&
      double(now - mLastTransformsSent) * 1e-6 * mTransformByteRate < double(mLastTransformsBytes))
    return 0;
  const uint32_t own = mClientStream ? uint32_t(mClientStream->GetClientId()) : mRenderer->localClientId;
  std::vector<uint8_t> data;
  const uint32_t high = mRenderer->EntityMan().slots.highWater;
  for (uint32_t id = 0; id < high; ++id) {
    KERendVolume::_Entity* e = mRenderer->GetEntity(int32_t(id));
    if (!e || e->mOwnerId != own || !e->mTransformPendingMask) continue;
    const int32_t server = mRenderer->streaming.entityMap.GetServerIdx(int32_t(id));
    if (server < 0) {
      // The first report at once, then no sooner than n + 1 s after the n-th.
      const uint64_t n = mReportCounts[kUnmappedOwn];
      if (n == 0 || now - mReportTimes[kUnmappedOwn] >= int64_t(n + 1) * 1000000) {
        mReportTimes[kUnmappedOwn] = now;
        ++mReportCounts[kUnmappedOwn];
        KE_LOG_ERROR("_KEVVRenderer::StreamClientEntitiesTransf: Failed to map client entity #{} to server entity", id);
      }
      // The pending mask is left set, so the transform is tried again on a later call, once the
      // entity may have been mapped.
      continue;
    }
    const size_t at = data.size();
    data.resize(at + kTransformRecordBytes, 0);
    Put(data, at, uint32_t(server));
    Put(data, at + 4, e->mTransformRec.xf);
    // Cleared once the transform is in the buffer; otherwise the same transform would be sent
    // again on the next call.
    e->mTransformPendingMask = 0;
  }
  // Leaves the pacing values alone, so an idle call does not delay the next real one.
  if (data.empty()) return 0;
  const int32_t r = SendMessageTo(nullptr, 0, REND_ENTITY_TRANSF, REND_ENTITY_TRANSF_COMPR, data.data(),
                                  uint32_t(data.size()), nullptr, false);
  mLastTransformsSent = now;
  // The size counted is that of the packed records before any compression.
  mLastTransformsBytes = data.size();
  return r;
}

// ---- readers

void _KmStreaming::UseRendSourceInfoMessage(const uint8_t* frame)
{
  uint64_t size = 0;
  const uint8_t* body = MessageBody(
      frame, REND_SOURCE_INFO_COMPR,
      "Warning: _KmStreaming::UseRendGeometrySourceMessage: Invalid message uncompressed size hint.\n", size);
  if (!body) return;
  // The bound is tested on the whole record, so leftover bytes at the end that do not fill one are
  // ignored.
  for (uint64_t k = 0; k + kSourceRecordBytes <= size; k += kSourceRecordBytes) {
    const uint8_t* r = body + k;
    const int32_t server = Get<int32_t>(r + 28);
    if (!(r[0] & 1u)) {
      RemoveClientKEVVRendSource(server);
      continue;
    }
    // Packs the signed limits into one value, minimum in the low half and maximum in the high
    // half. The step through uint32_t keeps the sign of the minimum out of the upper half: -2 and
    // 3 give 0x00000003FFFFFFFE.
    const uint64_t range = uint64_t(uint32_t(int32_t(int8_t(r[2])))) | uint64_t(uint32_t(int32_t(int8_t(r[3])))) << 32;
    // The -1 lets the callee reuse the mapped source or allocate a new one.
    InitGPUClientSource(server, Get<KmAabbI>(r + 4), range, -1);
  }
}

void _KmStreaming::UseRendEntityInfoMessage(const uint8_t* frame)
{
  uint64_t size = 0;
  const uint8_t* body = MessageBody(
      frame, REND_ENTITY_INFO_COMPR,
      "Warning: _KmStreaming::UseRendEntityInfoMessage: Invalid message uncompressed size hint.\n", size);
  if (!body) return;
  for (uint64_t k = 0; k + kEntityRecordBytes <= size; k += kEntityRecordBytes) {
    const uint8_t* r = body + k;
    // Removals come before the renderer test because the removal does that test itself.
    if (!(r[0] & 1u)) {
      RemoveClientKEVVRendEntity(Get<int32_t>(r + 60));
      continue;
    }
    if (!mRenderer) continue;
    KERendVolume::EntityInfoRecord info{};
    info.flags = uint8_t((r[0] >> 1) & 3u);
    info.sdpOffset = r[1];
    info.rootSdp = r[2];
    info.detail = Twentieths(int8_t(r[3]), false);
    info.nodeSdpMin = int8_t(r[4]);
    info.nodeSdpMax = int8_t(r[5]);
    info.aabb = Get<KmAabbI>(r + 8);
    info.globalColorTint = Get<uint32_t>(r + 32);
    // The occluder bytes pass whole, so the client decodes what the server encoded.
    std::memcpy(info.lightOccluder, r + 36, 20);
    info.sourceIdx = Get<uint32_t>(r + 56);
    info.entityIdx = Get<uint32_t>(r + 60);
    mRenderer->ReceiveEntity(-1, info);
  }
}

// Reads both transforms and dynamics, ordinary and punch-through; the message type in the header
// decides the record size and the renderer call.
void _KmStreaming::UseRendEntityPropMessage(int64_t senderId, const uint8_t* frame, int32_t compressedType)
{
  const FrameRef f = FrameRef::Of(frame);
  const int32_t type = f.header.msg_type;
  // Reported here because the body lookup below gets no warning text of its own.
  if (type == compressedType && f.header.uncompr_data_size_hint == 0) {
    gLog.SetAttr(KM_ATTR_RED) << "Warning: _KmStreaming::UseRendEntityPropMessage: Invalid message uncompressed size "
                                 "hint.\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return;
  }
  uint64_t size = 0;
  const uint8_t* body = MessageBody(frame, compressedType, nullptr, size);
  if (!body || !mRenderer) return;
  // The range tests rely on the four transform types being consecutive in the enumeration, and
  // likewise the four dynamics types.
  const bool transform = type >= REND_ENTITY_TRANSF && type <= REND_ENTITY_TRANSF_PT_COMPR;
  const bool pt = type == REND_ENTITY_TRANSF_PT || type == REND_ENTITY_TRANSF_PT_COMPR ||
                  type == REND_ENTITY_DYNAMICS_PT || type == REND_ENTITY_DYNAMICS_PT_COMPR;
  const uint64_t recordBytes = transform ? kTransformRecordBytes : kDynamicsRecordBytes;
  // Narrowed to the renderer's 32-bit id: the server's -2 becomes 4294967294.
  const uint32_t sender = uint32_t(senderId);
  for (uint64_t k = 0; k + recordBytes <= size; k += recordBytes) {
    const uint8_t* r = body + k;
    const uint32_t idx = Get<uint32_t>(r);
    int32_t result = -1;
    if (type >= REND_ENTITY_TRANSF && type <= REND_ENTITY_TRANSF_PT_COMPR)
      result = mRenderer->ReceiveEntityTransform(sender, idx, Get<_KmTransform>(r + 4), pt);
    else if (type >= REND_ENTITY_DYNAMICS && type <= REND_ENTITY_DYNAMICS_PT_COMPR)
      result = mRenderer->ReceiveEntityDynamics(sender, idx, Get<KERendVolume::EntityDynamicsRecord>(r + 8),
                                                uint64_t(f.header.sender_time_us), pt);
    // The order matters: only failures of ordinary messages reach the counter that thins the
    // reports, while punch-through failures stay silent.
    if (result < 0 && !pt && EveryNth(kPropFailed, 1000)) {
      gLog.SetAttr(KM_ATTR_RED) << "Error: UseRendEntityPropMessage: Failed to update renderer's entity property with "
                                   "server-side entity #"
                                << idx << " (message type: " << GetMsgTypeName(type) << ")!\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
  }
}

// Gives a server source its client counterpart, creating it with its own stream coder when needed,
// and returns the client index or -1. Repeated records for a mapped source only update its range
// and box.
int32_t _KmStreaming::InitGPUClientSource(int32_t serverSource, const KmAabbI& box, uint64_t sdpRange,
                                          int32_t clientSource)
{
  using namespace KERendVolume;
  if (!mRenderer) return -1;
  ServerClientTranslationMap& map = mRenderer->streaming.sourceMap;
  // maxIdx itself is a valid index, hence the strict comparison.
  if (serverSource < 0 || serverSource > map.maxIdx) {
    KE_LOG_ERROR("_KmStreaming::InitGPUClientSource: server source index out of range ({})", serverSource);
    return -1;
  }
  const int32_t mapped = map.GetClientIdx(serverSource);
  // A mapped source takes the record's values: the server sends a record on every change.
  if (mapped >= 0 && mRenderer->GetSource(mapped)) {
    _Source* s = mRenderer->GetSource(mapped);
    s->SetSourceSdpRange(sdpRange);
    s->SetSourceAabb(box);
    return mapped;
  }
  // Also reached when a mapping exists but its source is gone; a new source then replaces the old
  // mapping at the end.
  int32_t c = clientSource;
  if (c < 0) c = mRenderer->AllocSource();
  if (c < 0 || !mRenderer->GetSource(c)) {
    gLog.SetAttr(KM_ATTR_RED) << "InitGPUClientSource: Failed to allocate a Client's side 'source' for a Server's one "
                                 "with idx="
                              << serverSource << ".\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return -1;
  }
  _PrecompiledRAtomManag& manager = RAtomManager();
  const int32_t coderId = manager.AllocFileRec();
  KmStreamGeomRec geometry;
  KmStreamGeomRecord(geometry, coderId, this, 0);
  // The record is used only if the allocation gave a valid id.
  _StreamRec* coder = coderId >= 0 ? geometry.file : nullptr;
  if (!coder) {
    // The legacy code slept 5 s here on the frame thread; the source is refused instead.
    gLog.SetAttr(KM_ATTR_RED) << "InitGPUClientSource: Failed to fetch in-stream coder #" << coderId << ".\n";
    gLog.SetAttr(KM_ATTR_GREY);
    // Only a source allocated in this call is given back; one passed in still belongs to the
    // caller.
    if (clientSource < 0) mRenderer->ReleaseSource(c);
    return -1;
  }
  // A failed link is logged but does not stop the set-up: the source is still created and mapped,
  // only without the timing set below.
  const int32_t link = OpenLink(*coder, "dummy", STREAM_LINK, OPEN_FULL_TIME_RANGES, 255);
  if (link < 0) {
    gLog.SetAttr(KM_ATTR_RED) << "Failed to start KEVV streaming with \"dummy\".\n";
    gLog.SetAttr(KM_ATTR_GREY);
  } else {
    _FileRec& f = coder->files[link];
    f.SetTiming(TIMING_BY_CHANGE, 40000);
    mRenderer->streamTiming = {f.timingMode, f.frameDurationUs};
  }
  mRenderer->SetSource(c, coder, coderId, 0, 1);
  _Source* s = mRenderer->GetSource(c);
  s->clientCreated = 1;
  s->ownsRAtomStream = 1;
  s->SetSourceSdpRange(sdpRange);
  s->SetSourceAabb(box);
  // Mapped last, so the early returns above leave no mapping to a half-built source.
  map.Set(serverSource, c, mRenderer->ClockMs());
  return c;
}

// Undoes the mapping, the motion state and the entity, in that order. A second removal of the same
// index finds no mapping, warns and returns -1.
int32_t _KmStreaming::RemoveClientKEVVRendEntity(int32_t serverEntity)
{
  if (!mRenderer) return -1;
  KERendVolume::ServerClientTranslationMap& map = mRenderer->streaming.entityMap;
  const int32_t c = map.GetClientIdx(serverEntity);
  if (c < 0) {
    gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: RemoveClientKEVVRendEntity: _KEVVRenderer server entity #" << serverEntity
                                 << " doesn't seem to have a client-side counterpart!\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return -1;
  }
  // The client index was read before this, since the map no longer gives it afterwards.
  map.Set(serverEntity, -1, mRenderer->ClockMs());
  mRenderer->streaming.ForgetMotion(c);
  mRenderer->RemoveEntity(c);
  gLog.SetAttr(KM_ATTR_BLUE) << "Note: f" << int64_t(mRenderer->frameInfo.rendFrameIdx)
                             << ": _KEVVRenderer::UpdateReceivedEntity: Entity (s: " << serverEntity << " c:" << c
                             << ") removed\n";
  gLog.SetAttr(KM_ATTR_GREY);
  return 0;
}

int32_t _KmStreaming::RemoveClientKEVVRendSource(int32_t serverSource)
{
  if (!mRenderer) return -1;
  KERendVolume::ServerClientTranslationMap& map = mRenderer->streaming.sourceMap;
  const int32_t c = map.GetClientIdx(serverSource);
  if (c < 0) {
    gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: RemoveClientKEVVRendSource: _KEVVRenderer server source #" << serverSource
                                 << " doesn't seem to have a client-side counterpart!\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return -1;
  }
  // With the mapping gone, a later record for the same server index allocates a new client source
  // instead of updating this one.
  map.Set(serverSource, -1, mRenderer->ClockMs());
  mRenderer->ReleaseSource(c);
  return 0;
}

} // namespace kmstreaming
