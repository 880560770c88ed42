// R-atom streaming: the server drains each client's action queue into R-atom
// data records (compressed once per frame for all clients through the cache),
// action lists and frame-end markers; the client's readers apply them to its
// renderer. Every size and level that arrives is bounded before it indexes,
// shifts or sizes anything.
#include "kmStreaming.h"
#include "kmStreamingReports.h"
#include "kmStreamingText.h"
#include "KmStreamRecords.h"

#include "Core/Log/Log.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendSampleFormats.h"
#include "kmRendScene/kmRendStateData.h"
#include "kmRendScene/kmRendStream.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <zstd.h>

namespace kmstreaming {

using namespace report;

using KERendVolume::_RAtomPos;

namespace {

// The low half of user is the begin of the state's time range, the high half its end. The cast
// back to signed matters: callers treat a negative begin as "take the first state" and not as a
// time to search for.
int32_t Begin(const _RAtomPos& p) { return int32_t(uint32_t(p.user)); }

// The voxel shift of a level (coordinates x 2^(level + 13)); -1 when it is out of range.
int32_t VoxelShift(int32_t level) { return level + 13 >= 0 && level + 13 <= 30 ? level + 13 : -1; }

// Scales in 64 bits, since an int32 shifted by up to 30 still fits there, then refuses what int32
// cannot hold and leaves out untouched. With shift 13, v=3 gives 24576, while v=300000 gives
// 2457600000, past 2147483647, and returns false. The shift must already have passed VoxelShift,
// because a negative one would be undefined.
bool ToVoxels(int32_t v, int32_t shift, int32_t& out)
{
  const int64_t w = int64_t(v) * (int64_t(1) << shift);
  if (w < INT32_MIN || w > INT32_MAX) return false;
  out = int32_t(w);
  return true;
}

} // namespace

// ---- the drain (server)

void _KmStreaming::SendKEVVStuff(uint32_t c)
{
  if (!mRenderer || c >= kMaxClients) return;
  KERendVolume::_ClientStreamRec& rec = mRenderer->streaming.ClientStreamRecAt(c);
  // One volume serves the whole drain: every send adds its bytes to it and gets back the queue
  // delay that goes in its header. Time is in seconds (Now() counts microseconds), and a negative
  // limit is taken as 0.
  SendVolume volume;
  volume.time = double(Now()) * 1e-6;
  volume.rate = double(std::max<int64_t>(mClients[c].record.dataVolume.limit, 0));
  uint64_t counters[6] = {};
  uint32_t j = 0;
  while (j < mRenderer->streaming.ClientActionCount(c)) {
    const KERendVolume::StreamAction& a = *mRenderer->streaming.ClientActionAt(c, j);
    uint32_t taken = 1;
    switch (a.kind) {
    case KERendVolume::SA_DELETED: break;
    case KERendVolume::RA_RENDER: SendKEVVRASTData(c, a.ra.pos, mComprLevel, a.ra.childCodes, &volume); break;
    case KERendVolume::SOURCE_INFO:
    case KERendVolume::SOURCE_REMOVE: taken = SendRendSourceInfos(c, j, &volume); break;
    case KERendVolume::ENTITY_INFO:
    case KERendVolume::ENTITY_REMOVE: taken = SendRendEntityInfos(c, j, &volume); break;
    case KERendVolume::ENTITY_TRANSF:
    case KERendVolume::ENTITY_TRANSF_PT: taken = SendRendEntityTransforms(c, j, a.kind, &volume, false); break;
    case KERendVolume::ENTITY_DYNAMICS:
    case KERendVolume::ENTITY_DYNAMICS_PT: taken = SendRendEntityDynamics(c, j, a.kind, &volume, false); break;
    // Kinds 9 to 14 are the small R-atom actions that travel together in one list;
    // UseRASTActionMessage decodes the same numbers, so both sides must change together.
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: taken = SendRAActionList(c, j, counters, &volume); break;
    case KERendVolume::FRAME_COMPLETED: SendFrameCompleted(c, &volume); break;
    default:
      gLog << "Error: _KmStreaming::SendKEVVStuff: Unknown action to be done/sent to client.\n";
      KE_LOG_WARN("_KmStreaming::SendKEVVStuff: Unknown action to be processed/sent - this is a weird bug.");
      break;
    }
    // A batch sender that returns 0 would leave j where it is and loop forever, so at least one
    // action is stepped over.
    j += taken ? taken : 1;
  }
  // Actions are dropped in one go after the loop, because the senders above still read them from
  // the queue by index.
  mRenderer->streaming.DropSentActions(c, j);
  // The count grows only when something was left over, and the post-increment lets just the first
  // occurrence be logged.
  if (rec.actions.count && mReportCounts[kNotAllRemoved]++ == 0) {
    gLog << "\nWarning: _KmStreaming::SendKEVVStuff: Not all actions have been processed/removed - how come that?\n\n";
    KE_LOG_WARN("_KmStreaming::SendKEVVStuff: Not all actions have been processed/removed - how come that?");
  }
}

// Sends a 24-byte body that names no R-atom and serves as the end marker of a frame. Returns 0, or
// -1 when the message cannot be assembled. The caller has to have checked c, which indexes
// mClients directly.
int32_t _KmStreaming::SendFrameCompleted(uint32_t c, SendVolume* volume)
{
  MsgHeader h;
  h.sender_time_us = Now();
  h.sender_msg_idx = int64_t(mMsgCounter++);
  h.msg_type = FRAME_COMPLETED;
  h.data_size = 24;
  h.uncompr_data_size_hint = 0;
  PackFor(h, mClients[c].record);
  if (volume) h.send_queue_delay_ms = volume->Add(h.data_size, double(Now()) * 1e-6);
  // The body has the size of one position record: x, y and z come from a default-constructed
  // position, bytes 12, 14 and 15 are set to 0xFF, and the rest stays zero, so no stack contents
  // go out.
  uint8_t blank[24];
  std::memset(blank, 0, sizeof(blank));
  const _RAtomPos none;
  std::memcpy(blank, &none.x, 12);
  blank[12] = 0xFF;
  blank[14] = blank[15] = 0xFF;
  // The header must be complete by now, delay included, since it is assembled into the buffer
  // together with the body. The assembly buffer is a member that SendRAtomRecord also fills, so a
  // message has to be handed to SendMsg before the next one is built.
  const int64_t size = AssembleMessage(h, blank, msg_assembly_buff);
  if (size < 0) return -1;
  SendMsg(flowControl.mRenderingFrameIdx, int32_t(c), Now(), FRAME_COMPLETED, msg_assembly_buff.data, uint64_t(size));
  return 0;
}

// Packs the unbroken run of list actions that starts at first, up to kRAtomActionsPerMsg, and
// returns its length. Stopping at the first other kind keeps the queue's order: with three list
// actions followed by a render action, it returns 3 and the drain goes on at the render action. A
// longer run is continued by the next call.
uint32_t _KmStreaming::SendRAActionList(uint32_t c, uint32_t first, uint64_t counters[6], SendVolume* volume)
{
  std::vector<uint8_t> data;
  data.reserve(size_t(kRAtomActionsPerMsg) * kRAtomActionBytes);
  uint32_t n = 0;
  for (uint32_t j = first; j < mRenderer->streaming.ClientActionCount(c) && n < kRAtomActionsPerMsg; ++j, ++n) {
    const KERendVolume::StreamAction& a = *mRenderer->streaming.ClientActionAt(c, j);
    // Besides ending the run, this keeps kind - 9 within 0 to 5, the six slots of counters.
    if (a.kind < 9 || a.kind > 14) break;
    // An entry is the 24 bytes of the position followed by the kind as a u32 at offset 24.
    // Zero-initialising it gives any bytes beyond these a fixed value.
    uint8_t entry[kRAtomActionBytes] = {};
    std::memcpy(entry, &a.ra.pos, 24);
    std::memcpy(entry + 24, &a.kind, 4);
    data.insert(data.end(), entry, entry + sizeof(entry));
    ++counters[a.kind - 9];
  }
  if (n) {
    const int32_t one = int32_t(c);
    SendMessageTo(&one, 1, RA_ACTION_LIST, RA_ACTION_COMPR_LIST, data.data(), uint32_t(data.size()), volume, false);
  }
  return n;
}

// Lays out one R-atom record: position at 0, time range at 16, marks at 24, tsegm header at 28, T
// bytes of tsegm at 44, geometry header at 44+T, G at 60+T and geometry at 64+T. With T=100 and
// G=48 the geometry header starts at 144, G is at 160, the geometry fills 164 to 211 and the size
// is 212. UseRAGeometryDataMessage reads these same offsets. Returns the size, or -1 when it is
// over the limit or no buffer can be had.
int64_t _KmStreaming::BuildRAtomRecord(const _RAtomPos& pos, uint16_t marks, const uint8_t tsegmHeader[16],
                                       const void* tsegm, uint32_t tsegmBytes, const uint8_t geomHeader[16],
                                       const void* geom, uint32_t geomBytes, StreamBuffer& buffer)
{
  // The sum is made in 64 bits, so two large 32-bit sizes cannot wrap round and slip under the
  // limit.
  const uint64_t size = 64 + uint64_t(tsegmBytes) + geomBytes;
  if (size > mRADataLimit) return -1;
  if (buffer.Upsize(size, true, __FILE__, __LINE__, kStreamBufferWarnBytes) != 0 || !buffer.data) return -1;
  auto* out = reinterpret_cast<uint8_t*>(buffer.data);
  // Bytes 26 and 27 are not written by any copy below; clearing them keeps old buffer contents out
  // of the message.
  std::memset(out, 0, 64);
  std::memcpy(out, &pos, 16);
  // The range written is the constant 0 to 1, not the one in pos.user; the reader rebuilds user
  // from these two fields.
  const uint32_t zero = 0, one = 1;
  std::memcpy(out + 16, &zero, 4);
  std::memcpy(out + 20, &one, 4);
  std::memcpy(out + 24, &marks, 2);
  std::memcpy(out + 28, tsegmHeader, 16);
  std::memcpy(out + 40, &tsegmBytes, 4); // T is the header's u32 at 12
  if (tsegmBytes) std::memcpy(out + 44, tsegm, tsegmBytes);
  std::memcpy(out + 44 + tsegmBytes, geomHeader, 16);
  // Unlike T, which lies inside the tsegm header, G has its own field right behind the 16 header
  // bytes.
  std::memcpy(out + 60 + tsegmBytes, &geomBytes, 4);
  if (geomBytes) std::memcpy(out + 64 + tsegmBytes, geom, geomBytes);
  return int64_t(size);
}

namespace {

// The block encoding of the gelms' sibling indices: grouped while the renderer groups
// sibling R-atoms.
const char* BlockEncodingName()
{
  // Both 0 and 0xFFFFFFFF count as no grouping. The returned pointer is a literal that stays the
  // same between calls, which the change report in SendKEVVRASTData relies on when it compares
  // pointers.
  const uint32_t mode = KERendVolume::RenderContext().raGroupingMode.load();
  return mode != 0 && mode != 0xFFFFFFFFu ? "BlockEncoding::GELM_SIB_RA_GROUPING" : "BlockEncoding::ENCODING_NONE";
}

} // namespace

// Finds the stored state behind pos by going from entity to source, coder, timeline and time
// state, serialises its two parts into temporary buffers, joins them with BuildRAtomRecord and
// passes the record to SendRAtomRecord. Returns the size of the assembled message; a missing link
// or a failed step returns -1 and sends nothing.
int64_t _KmStreaming::SendKEVVRASTData(uint32_t c, const _RAtomPos& pos, int32_t level, uint16_t marks,
                                       SendVolume* volume)
{
  using namespace KERendVolume;
  if (!mRenderer) return -1;
  const uint32_t entityId = pos.GetEntityId();
  _Entity* e = mRenderer->GetEntity(int32_t(entityId));
  if (!e) {
    gLog << "Warning: KEVV entity #" << int64_t(int32_t(entityId)) << " not found in kevv_rend.\n";
    return -1;
  }
  _Source* s = mRenderer->GetSource(e->mSourceId);
  if (!s) {
    gLog << "Warning: KEVV source #" << e->mSourceId << " not found in kevv_rend.\n";
    return -1;
  }
  _StreamRec* coder = s->rAtomStream;
  if (!coder) {
    gLog << "Warning: KEVV source #" << e->mSourceId << " not associated with a coder.\n";
    return -1;
  }
  // The hash gives a slot index, or a negative number when the node is unknown. The slot's used
  // flag is tested as well before the timeline is touched.
  const int32_t tl = coder->timelines.hash.Find(pos.x, pos.y, pos.z, pos.level);
  if (tl < 0 || !coder->timelines.IsUsed(uint32_t(tl))) {
    gLog << "_KmStreaming::SendKEVVRASTData: Warning: KEVV RATL #" << tl << " in entity #" << int64_t(int32_t(entityId))
         << " coder not found.\n";
    return -1;
  }
  _RAtomTimeline& timeline = coder->timelines.slots[tl];
  // A negative begin picks state 0 if the timeline has one; otherwise the state is searched by
  // time. _UseRARemoveRASTData selects by the same rule.
  const int32_t st = Begin(pos) < 0 ? (timeline.count ? 0 : -1) : FindStateAtTime(timeline, Begin(pos));
  const std::string range = "(" + std::to_string(Begin(pos)) + "," + std::to_string(int32_t(pos.user >> 32)) + ")";
  if (st < 0 || uint32_t(st) >= timeline.count) {
    gLog << "Warning: _KmStreaming::SendKEVVRASTData: KEVV RAST #" << st << "/time_range=" << range.c_str()
         << " not found in RATL #" << tl << ".\n";
    return -1;
  }
  _RAtomStateRec& state = timeline.states[st];
  if (EveryNth(kTSegmFormat, 10000))
    gLog << "_KmStreaming::SendKEVVRASTData: RAST TSegm format is " << SampleFormatName(state.tsegm.header[5], false) << "\n";
  // This is only reported; the function goes on, and it is the serialisers' results below that
  // decide whether a record is sent.
  if (!state.IsLoaded() && EveryNth(kNotLoaded, 10000))
    gLog << "_KmStreaming::SendKEVVRASTData: Data seems to have been released, which doesn't seem to be fine on server "
            "when just being poked by the renderer logic a moment ago (in the Load rendering phase)\n";
  uint32_t T = 0;
  std::memcpy(&T, state.tsegm.header + 12, 4);
  // The serialiser writes whole gchunks.
  const uint32_t G = GeomHeader::ChunkCount(state.geom.header) * GeomHeader::ElmBytes(state.geom.header);
  // Checked before the vectors are allocated, so an oversized state costs no memory or serialising
  // work.
  if (64 + uint64_t(T) + G > mRADataLimit) return -1;
  std::vector<uint8_t> tsegm(T), geom(G);
  // An element manager is needed only for a part that has bytes; an empty part is valid and is
  // sent with size 0.
  TSizedElmMan* tm = T ? TSegmElmMan(*coder, state.tsegm) : nullptr;
  if (T && (!tm || SerializeTo(state.tsegm, *tm, tsegm.data(), nullptr) < 0)) {
    gLog << "Warning: KEVV RAST #" << st << "/time_range=" << range.c_str() << " tsegm data serialization failed.\n";
    return -1;
  }
  TSizedElmMan* gm = G ? GChunkElmMan(*coder, state.geom) : nullptr;
  if (G && (!gm || SerializeGeom(state.geom, *gm, geom.data(), state.tsegm.header[0], state.tsegm.header[1], nullptr,
                                 0) < 0)) {
    gLog << "Warning: KEVV RAST #" << st << "/time_range=" << range.c_str() << " geometry data serialization failed.\n";
    return -1;
  }
  // Must outlive the SendRAtomRecord call, which reads the record from this memory.
  StreamBuffer work;
  const int64_t bytes =
      BuildRAtomRecord(pos, marks, state.tsegm.header, tsegm.data(), T, state.geom.header, geom.data(), G, work);
  if (bytes < 0) return -1;
  {
    // A change of the outgoing encoding, at growing intervals (0.5 s, then a fifth longer
    // each time).
    static const char* sReported = nullptr;
    // The start value lets the first call report at once. The count goes 10, 12, 14, 16, 19 in
    // whole numbers, so the gaps are 0.5, 0.6, 0.7, 0.8 and 0.95 s. The statics are shared by all
    // clients.
    static double sLastReport = -1.0e9;
    static uint32_t sIntervalCount = 10;
    const char* encoding = BlockEncodingName();
    const double nowS = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) *
                        1e-6;
    // A change that falls inside the interval is not lost: sReported keeps the old value, so a
    // later call reports it if it still holds.
    if (encoding != sReported && nowS - sLastReport >= double(sIntervalCount) * 0.05) {
      sReported = encoding;
      sLastReport = nowS;
      sIntervalCount += sIntervalCount / 5;
      gLog << "_KmStreaming::SendKEVVRASTData: Outgoing RAST gelms sibIdx encoding: " << encoding << "\n";
      KE_LOG_INFO("_KmStreaming::SendKEVVRASTData: Outgoing RAST gelms sibIdx encoding: {}", encoding);
    }
  }
  return SendRAtomRecord(c, pos, work.data, uint32_t(bytes), level, volume);
}

// Sends a finished record from one of three places: a cache entry, the compression buffer or the
// record as given. The cache is used only with more than one client, where the first send of an
// R-atom fills an entry and later sends of it skip compression. The body is shared, but the header
// is made anew for each client. Returns the assembled size or -1.
int64_t _KmStreaming::SendRAtomRecord(uint32_t c, const _RAtomPos& pos, const void* record, uint32_t recordBytes,
                                      int32_t level, SendVolume* volume)
{
  if (c >= kMaxClients) return -1;
  const bool shared = GetClientCount() > 1;
  const int64_t now = Now();
  MsgHeader h;
  const void* body = record;
  CompressedRACache::Entry* hit = nullptr;
  if (shared)
    for (uint32_t i = 0; i < compressedRACache.count && !hit; ++i) {
      CompressedRACache::Entry& e = compressedRACache.entries[i];
      // The range in user has to match along with the position, so that another time state of the
      // same node is not sent in its place.
      if (e.used && e.pos.Equals(pos) && e.pos.user == pos.user) hit = &e;
    }
  if (hit) {
    h.msg_type = int16_t(hit->msgType);
    h.data_size = hit->dataSize;
    h.uncompr_data_size_hint = hit->uncomprDataSizeHint;
    body = hit->data.data;
  } else {
    // Plain data is the starting point; only a successful compression below changes type, size and
    // body. Every other outcome therefore sends the record as it is.
    h.msg_type = RA_UNCOMPR_DATA;
    h.data_size = recordBytes;
    h.uncompr_data_size_hint = 0;
    // Level 0 switches compression off, and records under 128 bytes are not tried.
    if (level != 0 && recordBytes >= 128 && mCCtx) {
      h.uncompr_data_size_hint = recordBytes;
      // Zstd is offered 90% of the input size as output room, so compression must save about a
      // tenth to be used. A 1000-byte record gets 900 bytes; if the result does not fit, zstd
      // returns an error and the plain record goes out.
      const uint32_t bound = uint32_t(float(recordBytes) * 0.9f);
      if (msgComprBuff.Upsize(uint64_t(bound) + 1024, true, __FILE__, __LINE__, kStreamBufferWarnBytes) == 0 &&
          msgComprBuff.data) {
        const auto t0 = std::chrono::steady_clock::now();
        const size_t got = ZSTD_compressCCtx(mCCtx, msgComprBuff.data, bound, record, recordBytes, level);
        mComprTimeUs[0] += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                               .count();
        ++mRACompressions;
        if (ZSTD_isError(got)) {
          if (EveryNth(kComprFailed, 1000))
            gLog << "Warning: _KmStreaming::SendKEVVRASTData: ZSTD compression failed with source data size="
                 << recordBytes << " and max compressed data size=" << bound << ".\n";
        } else if (got < 1 || got > bound) {
          if (EveryNth(kComprPoor, 1000))
            gLog << "_KmStreaming::SendKEVVRASTData: RAST compressed poorly from " << recordBytes << "B to "
                 << uint64_t(got) << "B (ratio=" << FixedText(double(got) * 100.0 / recordBytes, 1).c_str()
                 << "%) - sending non-compressed.\n";
        } else {
          h.msg_type = RA_COMPR_DATA;
          h.data_size = uint32_t(got);
          body = msgComprBuff.data;
          if (ReportDue(kComprNote, now / 1000 * 1000, 3000000))
            gLog << "_KmStreaming::SendKEVVRASTData: RAST compressed from " << recordBytes << "B to " << uint64_t(got)
                 << "B (ratio=" << FixedText(double(got) * 100.0 / recordBytes, 1).c_str() << "%).\n";
        }
      }
    }
    // On a miss the bytes chosen above go into the first unused entry, plain ones included, so a
    // record that compresses poorly is not tried again for the next client. With no free entry, or
    // no memory for one, the record is still sent but not cached.
    if (shared)
      for (uint32_t i = 0; i < compressedRACache.count; ++i) {
        CompressedRACache::Entry& e = compressedRACache.entries[i];
        if (e.used) continue;
        if (e.data.Upsize(uint64_t(h.data_size), true, __FILE__, __LINE__, kStreamBufferWarnBytes) != 0 ||
            !e.data.data)
          break;
        std::memcpy(e.data.data, body, h.data_size);
        // The entry is marked used only after its buffer has been sized and filled; a failed
        // Upsize leaves it free.
        e.used = 1;
        e.msgType = uint16_t(h.msg_type);
        e.dataSize = h.data_size;
        e.uncomprDataSizeHint = h.uncompr_data_size_hint;
        e.pos = pos;
        body = e.data.data;
        break;
      }
  }
  // Time and index are taken after the lookup and compression, so a cached body still goes out
  // with a current time and its own message number.
  h.sender_time_us = Now();
  h.sender_msg_idx = int64_t(mMsgCounter++);
  PackFor(h, mClients[c].record);
  // What counts against the rate is the size after compression, without the message header.
  if (volume) h.send_queue_delay_ms = volume->Add(h.data_size, double(Now()) * 1e-6);
  const int64_t size = AssembleMessage(h, body, msg_assembly_buff);
  if (size < 0) return -1;
  SendMsg(flowControl.mRenderingFrameIdx, int32_t(c), Now(), h.msg_type, msg_assembly_buff.data, uint64_t(size));
  if (shared) {
    // Slot 0 counts hits, 1 misses, 2 the bytes served from the cache and 3 all bytes. Three hits
    // and one miss are logged as 75.0%. The message total is at least 1 here because this line has
    // just added one; the byte total is clamped to 1 for the division.
    mRACacheStats[hit ? 0 : 1] += 1;
    if (hit) mRACacheStats[2] += h.data_size;
    mRACacheStats[3] += h.data_size;
    if (ReportDue(kCacheNote, now, 3000000)) {
      const double all = double(mRACacheStats[0] + mRACacheStats[1]);
      gLog << "SendKEVVRASTData: Cache hit ratio: messages=" << mRACacheStats[0] << " ("
           << FixedText(double(mRACacheStats[0]) * 100.0 / all, 1).c_str() << "%) data=" << mRACacheStats[2] << "B ("
           << FixedText(double(mRACacheStats[2]) * 100.0 / double(std::max<uint64_t>(mRACacheStats[3], 1)), 1).c_str()
           << "%)\n";
    }
  }
  return size;
}

// ---- the readers (client)

void _KmStreaming::UseKEVVMessage(int64_t senderId, const uint8_t* frame, bool alreadyRendered)
{
  const FrameRef f = FrameRef::Of(frame);
  AccumulateRecvStats(f.header);
  const int32_t type = f.header.msg_type;
  auto eachPos = [&](int32_t twin, auto&& apply) {
    uint64_t size = 0;
    const uint8_t* body = MessageBody(frame, twin, nullptr, size);
    if (!body) return;
    // Walks whole 24-byte positions and ignores an incomplete tail: a body of 50 bytes yields
    // entries at 0 and 24, and the last 2 bytes are skipped.
    for (uint64_t k = 0; k + 24 <= size; k += 24) {
      _RAtomPos p;
      std::memcpy(static_cast<void*>(&p), body + k, 24);
      apply(p);
    }
  };
  switch (type) {
  case RA_UNCOMPR_DATA:
  case RA_COMPR_DATA: UseRAGeometryDataMessage(frame); break;
  case RA_REMOVE_LIST:
  case RA_REMOVE_COMPR_LIST: eachPos(RA_REMOVE_COMPR_LIST, [&](const _RAtomPos& p) { _UseRARemoveRASTData(p); }); break;
  case RA_RENDER_LIST:
  case RA_RENDER_COMPR_LIST:
    // A render list matters only for a frame still to be rendered; for one already rendered the
    // body is not even unpacked.
    if (!alreadyRendered && mCollectRenderLists)
      eachPos(RA_RENDER_COMPR_LIST, [&](const _RAtomPos& p) { rast_to_render_arr[0].Append(p); });
    break;
  case RA_MARK_EMPTY_LIST:
  case RA_MARK_EMPTY_COMPR_LIST: UseRAMarkListMessage(frame, true, true); break;
  case RA_UNMARK_EMPTY_LIST:
  case RA_UNMARK_EMPTY_COMPR_LIST: UseRAMarkListMessage(frame, true, false); break;
  case RA_MARK_NOSURF_LIST:
  case RA_MARK_NOSURF_COMPR_LIST: UseRAMarkListMessage(frame, false, true); break;
  case RA_UNMARK_NOSURF_LIST:
  case RA_UNMARK_NOSURF_COMPR_LIST: UseRAMarkListMessage(frame, false, false); break;
  case RA_ACTION_LIST:
  case RA_ACTION_COMPR_LIST: UseRASTActionMessage(frame, alreadyRendered); break;
  case REND_SOURCE_INFO:
  case REND_SOURCE_INFO_COMPR: UseRendSourceInfoMessage(frame); break;
  case REND_ENTITY_INFO:
  case REND_ENTITY_INFO_COMPR: UseRendEntityInfoMessage(frame); break;
  case REND_ENTITY_TRANSF:
  case REND_ENTITY_TRANSF_COMPR: UseRendEntityPropMessage(senderId, frame, REND_ENTITY_TRANSF_COMPR); break;
  case REND_ENTITY_TRANSF_PT:
  case REND_ENTITY_TRANSF_PT_COMPR: UseRendEntityPropMessage(senderId, frame, REND_ENTITY_TRANSF_PT_COMPR); break;
  case REND_ENTITY_DYNAMICS:
  case REND_ENTITY_DYNAMICS_COMPR: UseRendEntityPropMessage(senderId, frame, REND_ENTITY_DYNAMICS_COMPR); break;
  case REND_ENTITY_DYNAMICS_PT:
  case REND_ENTITY_DYNAMICS_PT_COMPR: UseRendEntityPropMessage(senderId, frame, REND_ENTITY_DYNAMICS_PT_COMPR); break;
  default: gLog << "Warning: UseKEVVMessage: KEVV message has unrecognized type.\n"; break;
  }
}

void _KmStreaming::UseRAMarkListMessage(const uint8_t* frame, bool emptyMark, bool set)
{
  const FrameRef f = FrameRef::Of(frame);
  // Relies on the numbering of the mark types: a plain type is odd and its compressed twin is the
  // next even number, so 7 would give 8 and 8 stays 8. A new mark type has to keep to this.
  const int32_t twin = f.header.msg_type % 2 == 0 ? f.header.msg_type : f.header.msg_type + 1;
  uint64_t size = 0;
  const uint8_t* body = MessageBody(frame, twin, nullptr, size);
  if (!body || !mRenderer) return;
  for (uint64_t k = 0; k + 24 <= size; k += 24) {
    _RAtomPos p;
    std::memcpy(static_cast<void*>(&p), body + k, 24);
    if (emptyMark)
      mRenderer->ChangeClientEmptyNodeMark(p, set);
    else
      mRenderer->ChangeClientNosurfNodeMark(p, set);
  }
}

// The counterpart of SendRAActionList: entries are applied in the order they were queued. Kind 9
// removes data, 10 queues a render, 11 and 12 set and clear the empty mark, 13 and 14 set and
// clear the nosurf mark. An unknown kind skips that entry only.
void _KmStreaming::UseRASTActionMessage(const uint8_t* frame, bool alreadyRendered)
{
  uint64_t size = 0;
  const uint8_t* body = MessageBody(
      frame, RA_ACTION_COMPR_LIST, "Warning: _KmStreaming::UseRASTActionMessage: Invalid message uncompressed size hint.\n",
      size);
  if (!body) return;
  for (uint64_t k = 0; k + kRAtomActionBytes <= size; k += kRAtomActionBytes) {
    _RAtomPos p;
    std::memcpy(static_cast<void*>(&p), body + k, 24);
    uint32_t kind;
    std::memcpy(&kind, body + k + 24, 4);
    switch (kind) {
    case 9: _UseRARemoveRASTData(p); break;
    case 10:
      // Only the render request is dropped for a frame already rendered; removals and marks change
      // lasting state and are applied regardless.
      if (!alreadyRendered) rast_to_render_arr[0].Append(p);
      break;
    case 11:
    case 12:
      if (mRenderer) mRenderer->ChangeClientEmptyNodeMark(p, kind == 11);
      break;
    case 13:
    case 14:
      if (mRenderer) mRenderer->ChangeClientNosurfNodeMark(p, kind == 13);
      break;
    default:
      if (EveryNth(kActionInvalid, 1000))
        gLog << "Warning: _KmStreaming::UseRASTActionMessage: Invalid action in RASTAction rec.\n";
      break;
    }
  }
}

// Translates a server position to the client's entity and voxel coordinates and passes the six
// flags on unchanged. Returns the renderer's result, or -1 when the entity is not mapped or the
// position is out of range.
int32_t _KmStreaming::ForgetKEVVRendNodeCachedStatus(const _RAtomPos& pos, bool f0, bool f1, bool f2, bool f3, bool f4,
                                                     bool f5)
{
  if (!mRenderer) return -1;
  const int32_t server = int32_t(pos.GetEntityId());
  if (server < 0) {
    if (EveryNth(kForgetNegative, 100))
      gLog << "Warning: _KmStreaming::ForgetKEVVRendNodeCachedStatus: Server renderer entity index (#" << server
           << ") is invalid and cannot be mapped to a Client renderer entity!\n";
    return -1;
  }
  const int32_t client = mRenderer->streaming.entityMap.GetClientIdx(server);
  if (client < 0) {
    if (EveryNth(kForgetUnmapped, 10))
      gLog << "Warning: _KmStreaming::ForgetKEVVRendNodeCachedStatus: Server-side entity #" << server
           << " doesn't map to any Client-side one!\n";
    return -1;
  }
  const int32_t shift = VoxelShift(pos.level);
  int32_t v[3];
  // The shift is tested first, so ToVoxels never sees a negative one. Level 0 gives shift 13,
  // level 18 would give 31 and is refused. One coordinate that does not fit gives up the whole
  // call.
  if (shift < 0 || !ToVoxels(pos.x, shift, v[0]) || !ToVoxels(pos.y, shift, v[1]) || !ToVoxels(pos.z, shift, v[2]))
    return -1;
  const int32_t r = mRenderer->ForgetNodeCachedStatus(client, v[0], v[1], v[2], shift, pos.user, f0, f1, f2, f3, f4, f5);
  if (r < 0 && EveryNth(kForgetMissing, 100))
    gLog << "Warn: ForgetKEVVRendNodeCachedStatus: E#" << client << " node#(" << pos.x << "," << pos.y << "," << pos.z
         << ") @msdp" << int32_t(pos.level) << " doesn't exist!\n";
  return r;
}

// Releases the data of one state named by the server. It resolves the position as SendKEVVRASTData
// does, but maps the server's entity to the client's first. Returns 0, or -1 when there is nothing
// to release.
int32_t _KmStreaming::_UseRARemoveRASTData(const _RAtomPos& pos)
{
  using namespace KERendVolume;
  if (!mRenderer) return -1;
  const int32_t server = int32_t(pos.GetEntityId());
  const int32_t client = mRenderer->streaming.entityMap.GetClientIdx(server);
  if (client < 0) {
    if (EveryNth(kRemoveUnmapped, 1000))
      gLog << "Error: _KmStreaming::_UseRARemoveRASTData: Cannot match a server-side kevv_rend entity #" << server
           << " to a client-side one.\n";
    return -1;
  }
  _Entity* e = mRenderer->GetEntity(client);
  _Source* s = e ? mRenderer->GetSource(e->mSourceId) : nullptr;
  _StreamRec* coder = s ? s->rAtomStream : nullptr;
  if (!coder) {
    if (EveryNth(kRemoveNoCoder, 1000))
      gLog << "Error: _KmStreaming::_UseRARemoveRASTData: Failed to fetch the client-side coder mapped to from "
              "client-side entity #"
           << client << "  (server-side entity #" << server << ") - cannot store RA data.\n";
    return -1;
  }
  // Done before the timeline lookup, so the node's cached status is cleared even if no state is
  // stored for it. The result is ignored: a node unknown to the renderer does not stop the
  // removal.
  ForgetKEVVRendNodeCachedStatus(pos, true, true, true, false, false, false);
  const int32_t tl = coder->timelines.hash.Find(pos.x, pos.y, pos.z, pos.level);
  if (tl < 0 || !coder->timelines.IsUsed(uint32_t(tl))) {
    if (EveryNth(kRemoveNoTimeline, 5000))
      gLog << "Warning: _KmStreaming::_UseRARemoveRASTData: KEVV RATL #" << tl << " not found.\n";
    return -1;
  }
  _RAtomTimeline& timeline = coder->timelines.slots[tl];
  const int32_t st = Begin(pos) < 0 ? (timeline.count ? 0 : -1) : FindStateAtTime(timeline, Begin(pos));
  if (st < 0 || uint32_t(st) >= timeline.count) {
    if (EveryNth(kRemoveNoState, 5000))
      gLog << "Warning: _KmStreaming::_UseRARemoveRASTData: KEVV RAST #(" << Begin(pos) << ","
           << int32_t(pos.user >> 32) << ") not found in RATL #" << tl << "\n";
    return -1;
  }
  ReleaseStateData(*coder, timeline.states[st], true);
  return 0;
}

// Stores a received R-atom record in the client's coder. Sizes, entity, level and headers are all
// checked before a timeline or state is created or changed, so a record refused up to that point
// leaves the stored data as it was. Returns 0 once the state is filled and marked loaded,
// otherwise -1.
int32_t _KmStreaming::UseRAGeometryDataMessage(const uint8_t* frame)
{
  using namespace KERendVolume;
  uint64_t size = 0;
  const uint8_t* body = MessageBody(frame, RA_COMPR_DATA, nullptr, size);
  if (!body) return -1;
  // 64 + T + G must lie inside the data before anything is read from it.
  if (size < 64) {
    KE_LOG_ERROR("_KmStreaming::UseRAGeometryDataMessage: R-atom record too short ({}B)", size);
    return -1;
  }
  uint32_t T, G;
  std::memcpy(&T, body + 40, 4);
  // Must come before G is read, because G's place at 60+T depends on T. The 64-bit sum keeps a T
  // near 2^32 from wrapping. For a 200-byte body with T=100, G may be at most 36; surplus bytes at
  // the end are accepted.
  if (64 + uint64_t(T) > size) {
    KE_LOG_ERROR("_KmStreaming::UseRAGeometryDataMessage: tsegm size past the data (T={}B of {}B)", T, size);
    return -1;
  }
  std::memcpy(&G, body + 60 + T, 4);
  if (64 + uint64_t(T) + G > size) {
    KE_LOG_ERROR("_KmStreaming::UseRAGeometryDataMessage: geometry size past the data (T={}B G={}B of {}B)", T, G, size);
    return -1;
  }
  _RAtomPos pos;
  std::memcpy(static_cast<void*>(&pos), body, 16);
  int32_t range[2];
  std::memcpy(range, body + 16, 8);
  // Each half goes through uint32_t first; a negative begin would otherwise be sign-extended and
  // overwrite the end in the upper half.
  pos.user = uint64_t(uint32_t(range[0])) | uint64_t(uint32_t(range[1])) << 32;
  uint16_t marks;
  std::memcpy(&marks, body + 24, 2);
  if (!mRenderer) return -1;
  const int32_t server = int32_t(pos.GetEntityId());
  const int32_t client = mRenderer->streaming.entityMap.GetClientIdx(server);
  if (client < 0) {
    if (EveryNth(kGeomUnmapped, 1000))
      gLog << "Error: _KmStreaming::UseRAGeometryDataMessage: Cannot match a server-side kevv_rend entity #" << server
           << " to a client-side one.\n";
    return -1;
  }
  // Stops a bad level here, since it is used below as a timeline key after a cast to an unsigned
  // byte.
  if (VoxelShift(pos.level) < 0) {
    KE_LOG_ERROR("_KmStreaming::UseRAGeometryDataMessage: level {} out of range", int32_t(pos.level));
    return -1;
  }
  _Entity* e = mRenderer->GetEntity(client);
  _Source* s = e ? mRenderer->GetSource(e->mSourceId) : nullptr;
  _StreamRec* coder = s ? s->rAtomStream : nullptr;
  if (!coder) {
    if (EveryNth(kGeomNoCoder, 1000))
      gLog << "Error: _KmStreaming::UseRAGeometryDataMessage: Failed to fetch the client-side coder mapped to from "
              "client-side entity #"
           << client << "  (server-side entity #" << server << ") - cannot store RA data.\n";
    return -1;
  }
  ForgetKEVVRendNodeCachedStatus(pos, true, true, true, false, false, false);
  const uint8_t* tsegmHeader = body + 28;
  const uint8_t* geomHeader = body + 44 + T;
  // Worked out from a header not yet checked, so it is just a number until IsHeaderValid has
  // accepted the header together with it.
  const int32_t decodedGeom = int32_t(GeomHeader::GElmCount(geomHeader) * GeomHeader::GElmSize(geomHeader));
  // The sizes in the record must equal those the headers imply. The inserts below leave the counts
  // to the headers, so a mismatch would make the stored counts disagree with the bytes present.
  if (!_RAtomStateRec::_TSegmData::IsHeaderValid(tsegmHeader) || uint32_t(TSegmHeader::DecodedSize(tsegmHeader)) != T ||
      !_RAtomStateRec::_GeomData::IsHeaderValid(geomHeader, decodedGeom) ||
      G != GeomHeader::ChunkCount(geomHeader) * GeomHeader::ElmBytes(geomHeader)) {
    KE_LOG_ERROR("_KmStreaming::UseRAGeometryDataMessage: R-atom record headers refused (T={}B G={}B)", T, G);
    return -1;
  }
  const KmStreamGeomRec geometry{coder, this, pos.user};
  // The last argument asks for the timeline to be created if the node has none yet.
  const int32_t tl = KmStreamGeomTimeline(geometry, {pos.x, pos.y, pos.z}, uint32_t(uint8_t(pos.level)), true);
  if (tl < 0) {
    gLog << "Error: _KmStreaming::UseRAGeometryDataMessage: Failed to get or allocate RATL.\n";
    return -1;
  }
  _RAtomTimeline& timeline = coder->timelines.slots[tl];
  int32_t st = FindStateAtTime(timeline, range[0]);
  // A state already covering this begin time is reused: its old data is released before the new is
  // inserted. Otherwise a new state is added for the range.
  if (st >= 0) {
    static bool sNoted = false;
    if (!std::exchange(sNoted, true)) gLog << "Ignore the following Note (applies to server, not client): ";
    ReleaseStateData(*coder, timeline.states[st], true);
  } else {
    st = timeline.InsertAndGet(pos.user);
    if (st < 0) {
      gLog << "Error: _KmStreaming::UseRAGeometryDataMessage: Failed to add RAST to RATL.\n";
      return -1;
    }
    // The new state's gelms follow the renderer's grouping (the stored headers carry it).
    static bool sReported = false;
    if (!std::exchange(sReported, true)) {
      gLog << "_KmStreaming::UseRAGeometryDataMessage: RAST gelms sibIdx encoding: " << BlockEncodingName() << "\n";
      KE_LOG_INFO("_KmStreaming::UseRAGeometryDataMessage: RAST gelms sibIdx encoding: {}", BlockEncodingName());
    }
  }
  // Taken after InsertAndGet, which may change the array the reference points into.
  _RAtomStateRec& state = timeline.states[st];
  // The headers go in before the element managers are looked up, since those lookups and the
  // inserts work on the state they describe.
  std::memcpy(state.tsegm.header, tsegmHeader, 16);
  std::memcpy(state.geom.header, geomHeader, 16);
  state.geom.decodedSize = decodedGeom;
  // The headers carry the counts: the inserts leave them.
  TSizedElmMan* tm = T ? TSegmElmMan(*coder, state.tsegm) : nullptr;
  TSizedElmMan* gm = G ? GChunkElmMan(*coder, state.geom) : nullptr;
  if ((T && (!tm || InsertFromBuffer(state.tsegm, *tm, body + 44, int32_t(T), false) < 0)) ||
      (G && (!gm || InsertFromBuffer(state.geom, *gm, body + 64 + T, G, false) < 0))) {
    KE_LOG_ERROR("_KmStreaming::UseRAGeometryDataMessage: R-atom data refused by the coder (T={}B G={}B)", T, G);
    // One part may already be stored when the other fails, so the state is released as a whole and
    // not left half filled.
    ReleaseStateData(*coder, state, true);
    return -1;
  }
  // Set only when both parts are in. The child codes follow last, with pos still holding the
  // server's entity id.
  state.loaded = 1;
  mRenderer->ApplyReceivedChildCodes(pos, marks);
  if (EveryNth(kGeomFormat, 10000))
    gLog << "_KmStreaming::UseRAGeometryDataMessage: RAST TSegm format is " << SampleFormatName(tsegmHeader[5], false) << "\n";
  return 0;
}

} // namespace kmstreaming
