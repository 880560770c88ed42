// Ingestion: once per streaming frame the stored frames are listed, fed to
// the flow control, ordered by the senders' indices and handed to their
// readers; render data waits until the server frame that made it is complete.
// Tunnelled frames from the main stream are applied before, at once.
#include "kmStreaming.h"
#include "kmStreamingReports.h"
#include "kmStreamingText.h"

#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "LegacyGraphics/KmCapacity.h"
#include "Network/Stream/NetworkStreams.h"
#include "km_t/KmTime.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kmstreaming {

using namespace report;

namespace {

// Tells which types must wait for a FRAME_COMPLETED. The range tests depend on the order of the
// message type values, so a type inserted into a range becomes bound too.
bool FrameBound(uint32_t type, bool isServer)
{
  if ((type >= RA_UNCOMPR_DATA && type <= RA_UNMARK_NOSURF_COMPR_LIST) ||
      (type >= RA_ACTION_LIST && type <= REND_ENTITY_INFO_COMPR) || type == REND_ENTITY_DYNAMICS ||
      type == REND_ENTITY_DYNAMICS_COMPR)
    return true;
  // Entity transforms wait only on the client; the server applies them as they come.
  return !isServer && (type == REND_ENTITY_TRANSF || type == REND_ENTITY_TRANSF_COMPR);
}

// The process run's maxima of the transport times, with their growing report gaps.
struct TimingMaxima
{
  double value[4] = {0, 0, 0, 0};
  // Lets the first new maximum be logged at once. Later lines need a gap of 0.01 * n seconds,
  // which starts at 0.1 s and grows by 0.01 s with each line.
  double lastLine = -1e300;
  int64_t n = 10;
};

} // namespace

// Builds the ordering list anew on each call. Frames left waiting in the loader are therefore
// listed again, while their accounted flag keeps them from being fed to the flow control twice.
void _KmStreaming::CollectMessagesForIngestion(bool isServer, int64_t now)
{
  MessageLoader& loader = Loader();
  OrderingArray& list = msg_ordering_arr;
  list.count = 0;
  const uint32_t high = loader.RecordHighWater();
  for (uint32_t i = 0; i < high; ++i) {
    MessageLoader::Record* rec = loader.GetRecord(int32_t(i));
    if (!rec) continue;
    MsgHeader h;
    if (!loader.PeekHeader(int32_t(i), &h, sizeof(h))) {
      KE_LOG_ERROR("_KmStreaming::CollectMessagesForIngestion: stored record {} holds no frame header ({}B)", i,
                   rec->payloadSize);
      // Without a header the record can be neither ordered nor consumed, so it would hold its slot
      // for good.
      loader.Release(int32_t(i));
      continue;
    }
    if (list.count == list.capacity) {
      // Asks for at least one entry more than the present capacity. The result is used only if it
      // really grew and still fits the 32-bit capacity.
      const int64_t grown = KmRoundUpCapacity(int64_t(std::max<uint32_t>(list.capacity, 2)) + 1);
      OrderingEntry* fresh = grown > int64_t(list.capacity) && grown <= int64_t(UINT32_MAX)
                                 ? new (std::nothrow) OrderingEntry[size_t(grown)]
                                 : nullptr;
      if (!fresh) {
        // The frame cannot be ordered: it goes rather than waiting unseen.
        KE_LOG_ERROR("_KmStreaming::CollectMessagesForIngestion: ordering list cannot grow past {} entries ({})",
                     list.capacity, GetMsgTypeName(h.msg_type));
        loader.Release(int32_t(i));
        continue;
      }
      if (list.count) std::copy(list.entries.get(), list.entries.get() + list.count, fresh);
      if (list.entries) std::memset(static_cast<void*>(list.entries.get()), 0, sizeof(OrderingEntry) * list.capacity);
      list.entries.reset(fresh);
      list.capacity = uint32_t(grown);
    }
    list.entries[list.count++] = OrderingEntry{h, i};
    if (rec->accounted) continue;
    rec->accounted = 1;
    auto feed = [&](FlowControl::ConnectionRecord& r) {
      // The header carries the queue delay in milliseconds while the flow control counts in
      // microseconds.
      r.OnPeerMessage(flowControl.mRenderingFrameIdx, int64_t(rec->arrival), h.sender_time_us,
                      int64_t(h.send_queue_delay_ms) * 1000, h.fc_status_word, int64_t(rec->arrivalTime), now,
                      rec->payloadSize, uint32_t(uint16_t(h.msg_type)));
    };
    // A client has a single peer, the server, so its frames go to its own record with no lookup.
    if (!isServer) {
      feed(flowControl.mOwn);
      continue;
    }
    const int32_t ctx = mClientLists.FindConnectedClientCtx(uint64_t(rec->senderId));
    // A frame from a sender with no client context stays in the ordering list but feeds no record.
    if (ctx < 0 || ctx >= int32_t(kMaxClients)) continue;
    feed(mClients[ctx].record);
    if (rec->loadArg == SenderMsgIdxConsistencyTest::BAD_FIRST_INDEX ||
        rec->loadArg == SenderMsgIdxConsistencyTest::BAD_LATER_INDEX) {
      mClients[ctx].markedForDisconnection = 1;
      mClients[ctx].msgIdxStatus = rec->loadArg;
    }
  }
  if (list.count)
    std::stable_sort(list.entries.get(), list.entries.get() + list.count,
                     [](const OrderingEntry& a, const OrderingEntry& b) {
                       // Frames of all senders are sorted together by index; the stable sort keeps
                       // slot order where indices are equal.
                       return a.header.sender_msg_idx < b.header.sender_msg_idx;
                     });
  mDataStats.sortLastMsgs = int64_t(high);
  mDataStats.sortMaxMsgs = std::max(mDataStats.sortMaxMsgs, int64_t(high));
  mDataStats.sortLastOps = 0;
  ++mDataStats.sortCalls;
}

// Returns how many end markers are listed, with -1 for a position that does not exist. Markers at
// positions 3, 7 and 9 give latest 9, secondLatest 7 and a count of 3.
int32_t _KmStreaming::FindFrameCompletedEntries(int32_t& latest, int32_t& secondLatest) const
{
  latest = secondLatest = -1;
  int32_t n = 0;
  for (uint32_t i = 0; i < msg_ordering_arr.count; ++i) {
    if (msg_ordering_arr.entries[i].header.msg_type != FRAME_COMPLETED) continue;
    ++n;
    // The list is sorted: a later position never has a smaller index.
    secondLatest = latest;
    latest = int32_t(i);
  }
  return n;
}

// Walks the sorted list once. With L as the latest end marker and S as the one before it, bound
// frames are used only before L, and nothing after L is touched until a later call. With no marker
// at all, unbound frames are still handled and bound ones wait.
void _KmStreaming::IngestAccumulatedMessages(bool isServer, int64_t now)
{
  std::lock_guard<std::recursive_mutex> lock(mLock);
  MessageLoader& loader = Loader();
  if (loader.RecordsInUse() == 0) return;
  CollectMessagesForIngestion(isServer, now);
  mServerRecords.clear();
  int32_t L = -1, S = -1;
  FindFrameCompletedEntries(L, S);
  // The old render lists are dropped only when a completed server frame is at hand; otherwise they
  // stay in place.
  if (L >= 0)
    for (RAtomPosList& l : rast_to_render_arr) l.Clear();
  static TimingMaxima sMax;
  const double nowSec = double(KmSteadyClockNs() - gProcessTimeOrigin) / 1e9;
  for (uint32_t pos = 0; pos < msg_ordering_arr.count; ++pos) {
    const int32_t i = int32_t(pos);
    if (L >= 0 && i > L) break;
    OrderingEntry& e = msg_ordering_arr.entries[pos];
    const MessageLoader::Record* rec = e.record == ~uint32_t(0) ? nullptr : loader.GetRecord(int32_t(e.record));
    if (!rec) continue;
    // Going through 16 bits turns a negative type into a large number, -1 into 65535, so the check
    // against 41 catches it too.
    const uint32_t type = uint16_t(e.header.msg_type);
    if (type > 41) {
      gLog.SetAttr(KM_ATTR_RED) << "BUG: Bad message type\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    const bool bound = type <= 41 && FrameBound(type, isServer);
    // Waits for a later frame; its transport times are measured when it is consumed, wait included.
    if (bound && (L < 0 || i >= L)) continue;
    if (loader.upsz_buff.Upsize(rec->payloadSize, true, __FILE__, __LINE__, kStreamBufferWarnBytes) != 0 ||
        !loader.upsz_buff.data) {
      KE_LOG_ERROR("_KmStreaming::IngestAccumulatedMessages: read buffer cannot grow to {}B", rec->payloadSize);
      // Released so that a frame that cannot be read is not tried again on every call.
      loader.Release(int32_t(e.record));
      continue;
    }
    {
      // Transport times (seconds on the receiver's clock): the maxima of the run.
      const double* t = rec->times;
      const int64_t who = isServer ? rec->senderId : 0;
      // queuedTime, sentTime, receivedTime, two offsets, queuedDelay, sentDelay, round trip.
      const double values[4] = {t[2] > 0 ? nowSec - t[2] : 0.0, t[5], t[6], t[1] - t[0]};
      static const char* const kLines[4] = {"New max vx message time to process: {}, client: {}",
                                            "New max vx message dilatation: {}, client: {}",
                                            "New max vx message dilatation OS: {}, client: {}",
                                            "New max vx message sending time: {}, client: {}"};
      for (int k = 0; k < 4; ++k) {
        if (!(values[k] > sMax.value[k])) continue;
        // The maximum is kept even when the gap suppresses its line, so a later line appears only
        // for a still higher value.
        sMax.value[k] = values[k];
        if (nowSec - sMax.lastLine >= 0.01 * double(sMax.n)) {
          sMax.lastLine = nowSec;
          ++sMax.n;
          KE_LOG_DEBUG(fmt::runtime(kLines[k]), std::to_string(int64_t(values[k] * 1000.0)) + " ms", who);
        }
      }
    }
    // A render list that lies before S belongs to a frame that a newer completed one has replaced,
    // so its payload is not read. With S at 7 and L at 9, a list at position 5 is dropped and one
    // at 8 is used. Other bound types before S are still applied, and UseKEVVMessage is told so by
    // its last argument.
    const bool release = !(bound && (type == RA_RENDER_LIST || type == RA_RENDER_COMPR_LIST) && i < S);
    int64_t sender = -1;
    const int32_t recordIdx = int32_t(e.record);
    if (!release) {
      loader.Release(recordIdx);
    } else {
      loader.ReadPayload(recordIdx, loader.upsz_buff.data, true, &sender);
    }
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(loader.upsz_buff.data);
    bool consumed = true;
    if (!release) {
      // an old render list: released unread
    } else if (bound) {
      UseKEVVMessage(sender, frame, i < S);
    } else {
      switch (type) {
      case PING:
      case FRAME_COMPLETED: ++mReceivedMessages; break;
      case CAMERA_INFO: UseCameraInfoMessage(now, sender, frame); break;
      case REND_ENTITY_TRANSF:
      case REND_ENTITY_TRANSF_COMPR: UseKEVVMessage(sender, frame, false); break;
      case INTERACTION_COMMANDS:
      case INTERACTION_COMMANDS_TWIN: UseClientInteracionEventsMessage(sender, frame); break;
      case CLIENT_COMMANDS: UseClientCommandsMessage(sender, frame); break;
      case PLAYER_LOD_PRIORITY_BUBBLE:
      case PLAYER_LOD_PRIORITY_BUBBLE_COMPR: UsePlayerPriorityBubbleMessage(sender, frame); break;
      case INITIAL_SERVER_INFO: {
        const FrameRef f = FrameRef::Of(frame);
        AccumulateRecvStats(f.header);
        UseInitialServerInfoMessage(f.data, f.header.data_size);
        break;
      }
      case REND_ENTITY_TRANSF_PT:
      case REND_ENTITY_TRANSF_PT_COMPR:
      case REND_ENTITY_DYNAMICS_PT:
      case REND_ENTITY_DYNAMICS_PT_COMPR:
        UseKEVVMessage(sender, frame, false);
        // The entry keeps its header and record index after use; the next collection starts the
        // list over.
        consumed = false;
        break;
      default:
        if (EveryNth(kUnhandled, 100)) {
          gLog.SetAttr(KM_ATTR_YELLOW) << "This (recently added?) message of type "
                                       << GetMsgTypeName(type > 41 ? 1000 : int32_t(type))
                                       << " won't be handled - no branch takes care of it.\n";
          gLog.SetAttr(KM_ATTR_GREY);
        }
        break;
      }
    }
    if (consumed) {
      MsgHeader cleared;
      InitMessageWord(cleared.fc_status_word);
      e.header = cleared;
      // Marks the entry as used, which is the value the record lookup at the top of the loop
      // skips.
      e.record = ~uint32_t(0);
    }
  }
}

void _KmStreaming::IngestSyncStreamKEVVMessages(int64_t now)
{
  (void)now;
  // Nothing is taken from the queue unless the client stream is connected.
  if (!mTunnelQueue || !mClientStream || mClientStream->GetState() != ke::network::ClientConnectionState::Connected)
    return;
  ke::XFile message;
  while (mTunnelQueue(message)) {
    IngestTunnelMessage(message);
    // Each round starts with a fresh file, so no data or read position carries over from the
    // message before.
    message = ke::XFile();
  }
}

// Unpacks one tunnelled frame and applies it at once, without the ordering list. Returns false for
// an empty, rejected or unreadable message; exceptions derived from std::exception end here, so
// one bad message does not stop the caller from draining the queue.
bool _KmStreaming::IngestTunnelMessage(ke::XFile& message)
{
  try {
    // The fields must be read in this order even where the value is not used, since each read
    // moves on to the next one.
    const uint32_t marker = message.ReadU32();
    const uint32_t counter = message.ReadU32();
    const uint64_t clock = message.ReadU64();
    int32_t logicalType;
    message.Read(logicalType);
    const uint32_t frameSize = message.ReadU32();
    (void)marker;
    (void)counter;
    (void)clock;
    if (frameSize == 0) return false;
    // The size must fit the message before the buffer grows.
    if (frameSize > message.Remaining()) throw std::runtime_error("XFile: File data load failed.");
    if (mTunnelBuff.Upsize(frameSize, true, __FILE__, __LINE__, kStreamBufferWarnBytes) != 0 ||
        !mTunnelBuff.data)
      throw std::runtime_error("tunnel buffer cannot grow");
    message.ReadRaw(mTunnelBuff.data, frameSize);
    // The frame is checked before UseKEVVMessage reads it through a raw pointer.
    if (!CheckArrivedFrame(mTunnelBuff.data, frameSize)) return false;
    ++mTunnelFramesApplied;
    // Tunnelled frames pass -2 as the sender, distinct from the -1 that stored frames start with.
    UseKEVVMessage(-2, reinterpret_cast<const uint8_t*>(mTunnelBuff.data), false);
    return true;
  } catch (const std::exception& ex) {
    KE_LOG_ERROR("_KmStreaming::IngestSyncStreamKEVVMessages: tunnelled message dropped ({})", ex.what());
    return false;
  }
}

} // namespace kmstreaming
