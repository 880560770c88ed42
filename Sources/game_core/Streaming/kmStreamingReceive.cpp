// The receiving side: the client binding to the voxel stream, the server's
// entry for frames from clients, and the sender-index test every framed
// message passes before the loader stores it.
#include "kmStreaming.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Thread/Dispatcher.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/TcpClient.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"

#include <cstring>

namespace kmstreaming {

namespace {

// Both message handlers copy this struct into a double[8] with memcpy; at another size the copy
// would read past it or lose values, so the build stops.
static_assert(sizeof(ke::NetMsgTimestamps) == 8 * sizeof(double));

void TypeLine(const MsgHeader& h)
{
  KE_LOG_INFO("    Message type={}  data size={}  uncompr data size hint={}", GetMsgTypeName(h.msg_type), h.data_size,
              h.uncompr_data_size_hint);
}

} // namespace

// Free slots hold the id -1, so a search for -1 would find a free slot instead of failing; a
// sender's id must differ from it.
int32_t _KmStreaming::SenderMsgIdxConsistencyTest::FindSender(int64_t senderId) const
{
  for (int32_t i = 0; i < 64; ++i)
    if (slots[i].senderId == senderId) return i;
  return -1;
}

// Compares the index with the sender's last one, or gives a new sender a slot: a free one first,
// else the longest silent one. A failed test changes the result code, but the sender's record is
// still updated.
int32_t _KmStreaming::SenderMsgIdxConsistencyTest::AckRecvMsg(int64_t senderId, const MsgHeader& header,
                                                              bool checkContinuity, bool checkFirstIndex)
{
  const int64_t idx = header.sender_msg_idx;
  int32_t result = ALL_OK;
  const int32_t found = FindSender(senderId);
  if (found >= 0) {
    Slot& s = slots[found];
    bool bad = false;
    // A repeated or late index. With checkContinuity it also fails the next test: after 7, an
    // incoming 5 is logged by both blocks, yet `bad` counts it as one failure.
    if (idx <= s.lastIdx) {
      bad = true;
      gLog << "Error: Anomaly found - sender message indexing fail (somehow the order of incoming messages isn't "
              "right)\n";
      KE_LOG_INFO("Error: Anomaly found - message coming from the sender id {} has index set on sender {} but "
                  "previous message had index {} - indexing error!",
                  senderId, idx, s.lastIdx);
      TypeLine(header);
      DebugDumpInfo(false);
      KE_LOG_CRITICAL("    Dump end - server should disconnect the client that has messed up message indices");
      result = BAD_LATER_INDEX;
    }
    // Only here does a gap count: after 7, an index of 9 passes without checkContinuity and fails
    // with it, because 8 was expected.
    if (checkContinuity && idx != s.lastIdx + 1) {
      bad = true;
      gLog << "Error: Anomaly found - sender message indexing fail (somehow current message's index (set on the "
              "sender) is too great - did some message(s) get lost?\n";
      KE_LOG_INFO("Error: Anomaly found - message coming from the sender id {} has index greater than expected - "
                  "previous message was #{}, this message is #{} - indexing error!",
                  senderId, s.lastIdx, idx);
      TypeLine(header);
      DebugDumpInfo(false);
      KE_LOG_CRITICAL("    Dump end - server should disconnect the client that has messed up message indices");
      result = BAD_LATER_INDEX;
    }
    if (bad)
      ++failed;
    else
      ++succeeded;
    // totalAcked serves as the clock for lastAck, which tells how long a slot has been silent when
    // a new sender needs one.
    ++totalAcked;
    s.lastAck = totalAcked;
    s.messages += 1;
    s.bytes += header.data_size;
    // The index is taken over even after a failure, so one gap is reported once: after 7, a 9
    // fails and the following 10 passes.
    s.lastIdx = idx;
    return result;
  }
  int32_t pick = -1;
  for (int32_t i = 0; i < 64 && pick < 0; ++i)
    if (slots[i].senderId == -1) pick = i;
  const bool fresh = pick >= 0;
  // With no free slot, the one with the smallest lastAck goes, provided it is more than 50
  // acknowledgements old: a lastAck of 100 qualifies at totalAcked 151, not at 150.
  if (!fresh)
    for (int32_t i = 0; i < 64; ++i)
      if (slots[i].lastAck + 50 < totalAcked && (pick < 0 || slots[i].lastAck < slots[pick].lastAck)) pick = i;
  if (pick < 0) return SKIPPED;
  // A sender placed in a reused slot skips this test, since it may have lost its own slot earlier
  // and be returning in the middle of its count.
  if (checkFirstIndex && fresh) {
    if (checkContinuity && idx != 0) {
      ++failed;
      gLog << "Error: Anomaly found - sender message indexing fail - the first message from the client has index "
              "different than 0 - did some message(s) get lost? See the log for more details.\n";
      KE_LOG_INFO("Error: Anomaly found - the first message coming from the client id {} has index {} which is not 0 "
                  "- indexing error!",
                  senderId, idx);
      TypeLine(header);
      DebugDumpInfo(false);
      KE_LOG_CRITICAL("    Dump end - server should not continue as something (clients' IDs?) are messed up");
      result = BAD_FIRST_INDEX;
    } else {
      ++succeeded;
    }
  }
  Slot& s = slots[pick];
  s.senderId = senderId;
  ++totalAcked;
  s.lastAck = totalAcked;
  s.lastIdx = idx;
  s.messages = 1;
  s.bytes = header.data_size;
  return result;
}

// AckRecvMsg passes false, so an indexing error puts the table in the KE_LOG output and only the
// error line in gLog.
void _KmStreaming::SenderMsgIdxConsistencyTest::DebugDumpInfo(bool legacyLog) const
{
  KE_LOG_INFO("SenderMsgIdxConsistencyTest::DebugDumpInfo: Dumping some info on clients here (may contain info about "
              "already disconnected clients):");
  if (legacyLog)
    gLog << "SenderMsgIdxConsistencyTest::DebugDumpInfo: Dumping some info on clients here (may containg info about "
            "already disconnected clients):\n";
  int64_t unused = 0;
  for (int32_t i = 0; i < 64; ++i) {
    const Slot& s = slots[i];
    if (s.senderId == -1) {
      ++unused;
      continue;
    }
    KE_LOG_INFO("    client ID={}  (debug rec idx #{}):  last sender msg idx={}  total last acked msg={}  total "
                "msgs={}  total size sum[B]={}",
                s.senderId, i, s.lastIdx, s.lastAck, s.messages, s.bytes);
    if (legacyLog)
      gLog << "client ID=" << s.senderId << " (debug rec idx #" << i << "):  last sender msg idx=" << s.lastIdx
           << "  total last acked msg=" << s.lastAck << "  total msgs=" << s.messages
           << "  total size sum[B]=" << s.bytes << "\n";
  }
  KE_LOG_INFO("    Total current last acked msg={}  succeeded tests={}  failed tests={}  unused records={}", totalAcked,
              succeeded, failed, unused);
  if (legacyLog)
    gLog << "  Total current last acked msg=" << totalAcked << "  succeeded tests=" << succeeded
         << "  failed tests=" << failed << "  unused records=" << unused << "\n";
}

// Binds to a stream, replacing an earlier binding. Callbacks hold a raw `this` next to a shared
// token; they lock the token and return if it is no longer alive, so work queued for the old
// binding does nothing. A null stream still cuts the old binding.
void _KmStreaming::CreateClient(ke::network::ClientStream* stream, std::shared_ptr<ke::Dispatcher> dispatcher)
{
  if (mToken) {
    // Waits for a callback running on another thread to finish. The lock must end before mToken is
    // replaced, or the last reference could destroy a locked mutex.
    std::lock_guard<std::recursive_mutex> lock(mToken->mutex);
    mToken->alive = false;
  }
  mToken = std::make_shared<Token>();
  mClientStream = stream;
  mDispatcher = dispatcher;
  if (!stream) {
    KE_LOG_ERROR("voxel stream client not provided");
    return;
  }
  std::shared_ptr<Token> token = mToken;
  // The serial travels with the state so that OnStreamState can recognise a change from an earlier
  // connection. Without a dispatcher the task runs at once on the calling thread.
  auto post = [this, dispatcher, token](ke::network::ClientConnectionState state, uint64_t serial) {
    auto task = [this, token, state, serial]() {
      std::lock_guard<std::recursive_mutex> lock(token->mutex);
      if (!token->alive) return;
      OnStreamState(uint32_t(state), serial);
    };
    if (dispatcher)
      dispatcher->Post("streaming connection state", std::move(task));
    else
      task();
  };
  stream->SetStateCallback([post, stream](ke::network::ClientConnectionState state, const ke::network::StatusMessage*) {
    post(state, stream->GetConnectionSerial());
  });
  // A connection that became ready before this binding may have handed its change to an
  // earlier one, whose work was dropped with it: nothing would ever acknowledge it.
  if (stream->GetState() == ke::network::ClientConnectionState::ReadyToAcknowledge)
    post(ke::network::ClientConnectionState::ReadyToAcknowledge, stream->GetConnectionSerial());
}

// Acts only when the posted state is also the stream's present one, so a task that ran late, after
// the connection moved on, has no effect.
void _KmStreaming::OnStreamState(uint32_t state, uint64_t serial)
{
  ke::network::ClientStream* stream = mClientStream;
  if (!stream || stream->GetConnectionSerial() != serial || !stream->GetClient()) return;
  const uint32_t now = uint32_t(stream->GetState());
  if (state == 4 && now == 4) {
    // The state callback and the direct post in CreateClient may both report the same connection;
    // the stored serial lets only the first acknowledge it.
    if (mAcknowledgedSerial == serial) return;
    mAcknowledgedSerial = serial;
    std::shared_ptr<Token> token = mToken;
    stream->Acknowledge(ke::XFile(), [this, token](ke::NetMsgType type, const ke::NetMsgTimestamps& timestamps,
                                                   ke::XFile& message) {
      // The token's mutex is taken before mLock, here and through OnClientBinMessage; taking them
      // the other way round elsewhere could deadlock.
      std::lock_guard<std::recursive_mutex> lock(token->mutex);
      if (!token->alive) return;
      if (type == ke::NetMsgType::Text) {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        ++mReceivedMessages;
        ++mDebugTexts;
        mLastDebugText = message.data;
      } else if (type == ke::NetMsgType::Binary) {
        OnClientBinMessage(message, timestamps);
      } else {
        KE_LOG_ERROR("unexpected message type {}", uint32_t(type));
      }
    });
  } else if (state == 5 && now == 5) {
    KE_LOG_INFO("_KmStreaming::CreateClient: Client connected to server voxel stream");
    const uint32_t* data = stream->GetClient()->GetHandshakeData();
    // Without handshake data both modes count as 0. They are stored below even when there is no
    // renderer to receive them.
    const uint32_t pbr = data ? data[0] : 0, grouping = data ? data[1] : 0;
    KE_LOG_INFO("_KmStreaming::CreateClient: Frame={} Handshake Data - PBR: {}, RA Sibling Grouping: {}",
                flowControl.mRenderingFrameIdx, pbr, grouping);
    if (mRenderer) mRenderer->UpdateRenderFlags(pbr, grouping, true, false, "_KmStreaming::CreateClient: ");
    mHandshakeModes[0] = pbr;
    mHandshakeModes[1] = grouping;
  }
}

// Counts the frame in the log values, checks it, then hands it to the loader. Refused frames
// therefore show up in those values but not in mReceivedMessages.
void _KmStreaming::OnClientBinMessage(const ke::XFile& message, const ke::NetMsgTimestamps& timestamps)
{
  const uint64_t size = message.data.size();
  ke::KELog::AddValue("KmClient/Messages Recv", 1);
  ke::KELog::AddValue("KmClient/Data Size Recv", float(size));
  ke::KELog::AddFrameValue("KmClient/Messages Recv per Sec", 1);
  ke::KELog::AddFrameValue("KmClient/Data Size Recv per Sec", float(size));
  ke::KELog::AddFrameValue("KmClient/Data Size Recv per Sec * 8", float(size * 8));
  ke::KELog::SetValue("KmClient/Recv Msg Size", float(size));
  std::lock_guard<std::recursive_mutex> lock(mLock);
  const int64_t now = Now();
  // A frame the peer cut or corrupted never reaches the loader.
  if (!CheckArrivedFrame(message.data.data(), size)) {
    // A refused frame uses up an arrival number too, so the numbers follow what arrived, not what
    // was loaded.
    ++mArrivalNumber;
    return;
  }
  MsgHeader header;
  std::memcpy(&header, message.data.data(), sizeof(header));
  // Files the server under the id -2 and tolerates gaps: the sender's counter advances for each
  // receiver's frame, so a single client sees jumps. The result is not used, and the frame is
  // loaded either way.
  mMsgIdxTest.AckRecvMsg(-2, header, false, false);
  ++mReceivedMessages;
  double times[8];
  std::memcpy(times, &timestamps, sizeof(times));
  if (Loader().LoadMessageFromNetLayer(mArrivalNumber, -2, message.data.data(), size, times, uint64_t(now), 0) < 0)
    KE_LOG_ERROR("_KmStreaming::OnClientBinMessage: Failed to load message of size {} received from server because "
                 "message loader is full (did you somehow pause the client?)",
                 size);
  ++mArrivalNumber;
}

void _KmStreaming::CreateServer(ke::network::IAmServer* server)
{
  std::lock_guard<std::recursive_mutex> lock(mLock);
  mServer = server;
}

// Checks a client's frame, tests its index and stores it in the loader, then queues the record
// number in mServerRecords. Records that did not fit are logged and never queued.
void _KmStreaming::OnServerBinMessage(uint64_t clientId, ke::NetMsgType type, const ke::NetMsgTimestamps& timestamps,
                                      const ke::XFile& message)
{
  std::lock_guard<std::recursive_mutex> lock(mLock);
  // Debug text is sent without a MsgHeader and without advancing the sender's counter, so it must
  // not reach the index test.
  if (type == ke::NetMsgType::Text) {
    ++mDebugTexts;
    return;
  }
  if (type != ke::NetMsgType::Binary) {
    KE_LOG_ERROR("_KmStreaming::OnServerBinMessage: unexpected message type ({})", uint32_t(type));
    return;
  }
  const uint64_t size = message.data.size();
  if (!CheckArrivedFrame(message.data.data(), size)) {
    // A refused frame is not acknowledged, so the client's next one shows a gap: after 4, with 5
    // refused, index 6 gives BAD_LATER_INDEX.
    ++mArrivalNumber;
    return;
  }
  MsgHeader header;
  std::memcpy(&header, message.data.data(), sizeof(header));
  // Each client frame advances the client's counter by one: both checks hold.
  const int32_t result = mMsgIdxTest.AckRecvMsg(int64_t(clientId), header, true, true);
  double times[8];
  std::memcpy(times, &timestamps, sizeof(times));
  // The server's loader is sized here, not by a client start: each client may hold one
  // share of it, and one share stays free for whoever sends next, so a client that
  // floods or stalls its frames never starves the others.
  MessageLoader& loader = Loader();
  // If the loader cannot grow, the frame is still offered to the chunks it already has.
  if (loader.ReserveChunks(kServerLoaderShareChunks) < 0)
    KE_LOG_ERROR("_KmStreaming::OnServerBinMessage: the message loader cannot grow ({} chunks)",
                 loader.CreatedChunks());
  // The index test's result goes along with the record; a bad index does not stop the frame here.
  const int32_t rec = loader.LoadSenderMessage(mArrivalNumber, int64_t(clientId), message.data.data(), size, times,
                                               uint64_t(Now()), uint32_t(result), kServerLoaderShareChunks);
  if (rec < 0)
    KE_LOG_ERROR("_KmStreaming::OnServerBinMessage: Failed to load message of size {} from client {} (loader full)",
                 size, clientId);
  else
    mServerRecords.push_back(rec);
  ++mArrivalNumber;
}

// Reads the two 32-bit modes that SendInitialServerInfo writes, in the same order, and ignores
// further bytes. The renderer is updated before the listeners and the signal, so they run with the
// new flags in place.
void _KmStreaming::UseInitialServerInfoMessage(const void* data, uint64_t size)
{
  if (!data || size < 8) {
    KE_LOG_ERROR("_KmStreaming::UseInitialServerInfoMessage: message too short ({}B)", size);
    return;
  }
  uint32_t v[2];
  std::memcpy(v, data, 8);
  KE_LOG_INFO("_KmStreaming::UseInitialServerInfoMessage: Frame={} received pbr={} raGrouping={}",
              flowControl.mRenderingFrameIdx, v[0], v[1]);
  if (mRenderer) mRenderer->UpdateRenderFlags(v[0], v[1], true, false, "_KmStreaming::UseInitialServerInfoMessage: ");
  for (const InitialServerInfoListener& l : mInfoListeners) l(v[0], v[1]);
  initialServerInfoReceived.Emit();
}

} // namespace kmstreaming
