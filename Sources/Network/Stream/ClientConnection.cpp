#include "ClientConnection.h"

#include "PlexaManager.h"
#include "SdlNetwork.h"

#include "Core/Log/Log.h"
#include "Core/Log/ProgrammerError.h"
#include "Core/Script/FrameTime.h"

#include <algorithm>
#include <utility>

namespace ke::network {

namespace {
constexpr int32_t kReadStep = 16384;
// What a message queued for the sender costs beyond its bytes (the task, its shared
// payload, the done function): counted with them, so that a flood of tiny frames a peer
// does not read is held to the send backlog cap by what it really takes.
constexpr uint64_t kQueuedMessageOverhead = 256;
} // namespace

ClientConnection::ClientConnection(NET_StreamSocket* socket, IAmConnectionOwner& server, uint64_t connectionNumber,
                                   std::string serverName, uint32_t version, bool noConnectionTicket,
                                   bool isExtraConnection)
    : ProtocolServer(std::move(serverName), version, noConnectionTicket, isExtraConnection, 0), mSocket(socket),
      mServer(server), mConnectionNumber(connectionNumber), mAcceptTime(GetAppTime()), mLastReceiveTime(mAcceptTime),
      mExtra(isExtraConnection)
{
  // A connection accepted only to be told "server is full" sends one small status: it
  // needs no thread of its own.
  if (!mExtra) {
    mSender = std::make_unique<Dispatcher>("connection " + std::to_string(connectionNumber) + " sender", false,
                                           true, Dispatcher::Kind::Queue);
    mSender->RunThread(nullptr, nullptr, nullptr);
  }
  Start();
}

ClientConnection::~ClientConnection()
{
  StopSending();
  if (mSender) {
    mSender->Stop(false);
    mSender->JoinThread();
    mSender.reset();
  }
  NET_DestroyStreamSocket(mSocket);
}

void ClientConnection::StopSending()
{
  {
    std::lock_guard lock(mOutboxMutex);
    mStopping = true;
  }
  mOutboxCondition.notify_all();
}

void ClientConnection::QueueMsg(NetMsgType type, MessagePriority priority, XFile payload, std::function<void()> done)
{
  const double callerTime = GetAppTime();
  // One echo waits for the sender at a time; framed, it is held by the outbox's limit.
  if (type == NetMsgType::PingResponse && mEchoWaiting.exchange(true, std::memory_order_acq_rel)) return;
  if (!mSender) {
    Frame(type, callerTime, payload, done, false);
    return;
  }
  // On the receiving thread (answers from its slots, the protocol's own replies), with
  // nothing queued before it and room in the outbox, the message is framed here: this
  // pass's flush writes it, sparing two thread hand-overs.
  if (mServer.IsOwnerThread()) {
    std::unique_lock framing(mFramingMutex, std::try_to_lock);
    bool here = framing.owns_lock() && mUnframedBytes.load(std::memory_order_acquire) == 0;
    if (here) {
      std::lock_guard lock(mOutboxMutex);
      here = mPendingBytes < kOutboxLimit;
    }
    if (here) {
      Frame(type, callerTime, payload, done, false);
      return;
    }
  }
  auto shared = std::make_shared<XFile>(std::move(payload));
  const uint32_t order = type == NetMsgType::PingRequest ? 0u : static_cast<uint32_t>(priority);
  const uint64_t estimate = shared->data.size() + MessageHeader::kSize + kQueuedMessageOverhead;
  mUnframedBytes.fetch_add(estimate, std::memory_order_acq_rel);
  mSender->Post("ClientConnection::QueueMsg", order,
                [this, type, callerTime, shared, estimate, done = std::move(done)]() mutable {
                  {
                    std::lock_guard framing(mFramingMutex);
                    Frame(type, callerTime, *shared, done, false);
                  }
                  HoldBack();
                  mUnframedBytes.fetch_sub(estimate, std::memory_order_acq_rel);
                });
  if (mHeldBack.load(std::memory_order_relaxed)) mServer.OnSendBacklog(*this);
}

void ClientConnection::Frame(NetMsgType type, double callerTime, XFile& payload, std::function<void()>& done,
                             bool holdBack)
{
  if (type == NetMsgType::PingResponse) mEchoWaiting.store(false, std::memory_order_release);
  if (!mConnected.load(std::memory_order_acquire)) {
    KE_LOG_WARN("Server '{}': trying to send a message to disconnected client {}", mStreamName, GetClientId());
    return;
  }
  Protocol::StampPingRequest(type, payload);
  OutboxEntry entry;
  if (!WriteHeader(type, callerTime, payload, GetCrcKey(), entry.header.data())) return;
  entry.payload = std::move(payload.data);
  entry.done = std::move(done);
  {
    std::lock_guard lock(mOutboxMutex);
    mPendingBytes += entry.Size();
    mOutbox.push_back(std::move(entry));
  }
  if (mServer.IsOwnerThread()) mServer.FlushDue(*this);
  else mServer.WakeUp();
  if (holdBack) HoldBack();
}

void ClientConnection::HoldBack()
{
  std::unique_lock lock(mOutboxMutex);
  mHeldBack.store(true, std::memory_order_relaxed);
  mOutboxCondition.wait(lock, [this] { return mStopping || mPendingBytes < kOutboxLimit; });
  mHeldBack.store(false, std::memory_order_relaxed);
}

bool ClientConnection::FlushOutbox()
{
  if (!mConnected.load(std::memory_order_acquire)) return false;
  // Frames go out while fewer than kUnsentLimit bytes are still unsent on the socket;
  // the rest waits for it to drain (the server's wait watches a socket that keeps bytes).
  int64_t unsent = NET_GetStreamSocketPendingWrites(mSocket);
  bool took = false;
  // Frames leave in batches, one call to the kernel each: small messages do not cost a
  // call apiece. A batch takes a frame only while what is unsent plus the batch so far is
  // below the limit, as writing them one by one would: the socket never holds more than
  // the limit and one frame.
  constexpr size_t kBatchFrames = 64;
  while (unsent >= 0 && uint64_t(unsent) < kUnsentLimit) {
    mFlushBatch.clear();
    {
      std::lock_guard lock(mOutboxMutex);
      uint64_t bytes = 0;
      while (!mOutbox.empty() && mFlushBatch.size() < kBatchFrames && uint64_t(unsent) + bytes < kUnsentLimit) {
        bytes += mOutbox.front().Size();
        mPendingBytes -= mOutbox.front().Size();
        mFlushBatch.push_back(std::move(mOutbox.front()));
        mOutbox.pop_front();
      }
    }
    if (mFlushBatch.empty()) break;
    took = true;
    NET_Buffer buffers[2 * kBatchFrames];
    int count = 0;
    for (const OutboxEntry& entry : mFlushBatch) {
      buffers[count++] = {entry.header.data(), entry.header.size()};
      if (!entry.payload.empty()) buffers[count++] = {entry.payload.data(), entry.payload.size()};
    }
    if (!NET_WriteBuffersToStreamSocket(mSocket, buffers, count)) {
      unsent = -1;
      break;
    }
    for (auto& entry : mFlushBatch)
      if (entry.done) mDoneCallbacks.push_back(std::move(entry.done));
    unsent = NET_GetStreamSocketKeptBytes(mSocket);
  }
  mFlushBatch.clear();
  if (took) mOutboxCondition.notify_all();
  if (unsent < 0) {
    FailSending();
    return false;
  }
  mSocketPendingBytes.store(static_cast<uint64_t>(unsent), std::memory_order_relaxed);
  if (unsent == 0 && !mDoneCallbacks.empty()) {
    auto callbacks = std::move(mDoneCallbacks);
    mDoneCallbacks.clear();
    for (auto& done : callbacks) done();
  }
  std::lock_guard lock(mOutboxMutex);
  return !mOutbox.empty() || !mDoneCallbacks.empty();
}

void ClientConnection::FailSending()
{
  KE_LOG_WARN("Server '{}': failed to send a message to client {}: {}", mStreamName, GetClientId(), NET_GetError());
  mConnected.store(false, std::memory_order_release);
  mDoneCallbacks.clear();
  StopSending();
}

bool ClientConnection::Receive()
{
  // A ticket check decides the handshake: nothing after it is read until it has.
  if (IsInputHeld()) return false;
  // Reads land in the receiving thread's own step buffer: an idle connection keeps no
  // read room of its own, and a read zeroes nothing before the kernel fills it.
  thread_local std::unique_ptr<uint8_t[]> tStep(new uint8_t[kReadStep]);
  const int32_t n = NET_ReadFromStreamSocket(mSocket, tStep.get(), kReadStep);
  if (n < 0) {
    ConnectionLost();
    return false;
  }
  if (n == 0) return false;
  mLastReceiveTime = GetAppTime();
  if (!mReceiveBuffer.empty()) {
    Buffer(tStep.get(), size_t(n));
    const size_t before = mReceiveBuffer.size();
    const bool ok = ConsumeReceived(mReceiveBuffer);
    // What is left after a message was taken is the next one's start, begun in this read.
    if (mReceiveBuffer.size() < before) mPartialSince = mLastReceiveTime;
    // A large message is done: its room goes with it.
    if (mReceiveBuffer.empty() && mReceiveBuffer.capacity() > static_cast<size_t>(kReadStep))
      std::vector<uint8_t>().swap(mReceiveBuffer);
    return ok;
  }
  // Nothing buffered: the messages are taken from the thread's inbox, and only a
  // message's unfinished part stays with the connection. Taken out while in use, so a
  // slot reaching another connection's receive would find its own.
  thread_local std::vector<uint8_t> tInbox;
  std::vector<uint8_t> inbox = std::move(tInbox);
  inbox.assign(tStep.get(), tStep.get() + n);
  const bool ok = ConsumeReceived(inbox);
  if (!inbox.empty()) {
    mReceiveBuffer.assign(inbox.begin(), inbox.end());
    mPartialSince = mLastReceiveTime;
  }
  inbox.clear();
  tInbox = std::move(inbox);
  return ok;
}

void ClientConnection::Buffer(const uint8_t* bytes, size_t n)
{
  const size_t need = mReceiveBuffer.size() + n;
  if (need > mReceiveBuffer.capacity()) {
    // Doubling, but never past the message the header announces (the header was checked
    // against the limit when it came in): a message just under the limit holds its size,
    // not twice it.
    size_t room = std::max(need, 2 * mReceiveBuffer.capacity());
    if (const uint64_t total = GetPartialMessageBytes(); total >= need) room = std::min<size_t>(room, total);
    mReceiveBuffer.reserve(room);
  }
  mReceiveBuffer.insert(mReceiveBuffer.end(), bytes, bytes + n);
}

uint64_t ClientConnection::GetPartialMessageBytes() const
{
  MessageHeader header;
  if (mReceiveBuffer.size() < MessageHeader::kSize || !MessageHeader::Parse(mReceiveBuffer.data(), header)) return 0;
  return MessageHeader::kSize + uint64_t(header.payloadSize);
}

bool ClientConnection::ConsumeReceived()
{
  return ConsumeReceived(mReceiveBuffer);
}

bool ClientConnection::ConsumeReceived(std::vector<uint8_t>& inbox)
{
  uint16_t status = 0;
  if (ConsumeMessages(status, GetCrcKey(), inbox, GetClientId())) return true;
  std::string text = TakeErrorText();
  if (text.empty()) text = GetStatusText(status);
  // Nothing after a malformed message can be framed again: drop it and read no more.
  inbox.clear();
  mReceiveBuffer.clear();
  GoToPhase(Phase::Failed);
  OnError(text, status);
  return false;
}

void ClientConnection::OnError(const std::string& text, uint16_t code)
{
  if (text.empty()) {
    mServer.OnClientError(*this, text);
    return;
  }
  KE_LOG_INFO("Sending error status message to client {} : '{}'", GetClientId(), text);
  if (!IsToBeRemoved()) SetToBeRemoved();
  XFile status;
  status.WriteU8(0);
  status.WriteU16(code);
  status.WriteString(text);
  // The client is removed once it has its status, so it learns why.
  auto removal = std::make_shared<Removal>();
  removal->requestedAt = GetAppTime();
  removal->run = [this, text] { mServer.OnClientError(*this, text); };
  SetRemoval(removal);
  QueueMsg(NetMsgType::Status, MessagePriority::Protocol, std::move(status), [removal] { removal->Run(); });
}

void ClientConnection::SetRemoval(std::shared_ptr<Removal> removal)
{
  std::lock_guard lock(mRemovalMutex);
  mRemoval = std::move(removal);
}

std::shared_ptr<ClientConnection::Removal> ClientConnection::GetRemoval() const
{
  std::lock_guard lock(mRemovalMutex);
  return mRemoval;
}

void ClientConnection::SetClientId(uint64_t id)
{
  if (mClientId.load(std::memory_order_acquire) != kNoClientId) KE_PROGRAMMER_ERROR("client id assigned twice");
  mClientId.store(id, std::memory_order_release);
}

void ClientConnection::SetToBeRemoved()
{
  if (mToBeRemoved.exchange(true, std::memory_order_acq_rel)) KE_LOG_ERROR("unexpected");
}

uint64_t ClientConnection::GetSendQueueSize()
{
  size_t frames;
  {
    std::lock_guard lock(mOutboxMutex);
    frames = mOutbox.size();
  }
  return frames + (mSender ? mSender->GetSize() : 0);
}

uint64_t ClientConnection::GetSendQueueBytes() const
{
  uint64_t outbox;
  {
    std::lock_guard lock(mOutboxMutex);
    outbox = mPendingBytes;
  }
  return outbox + mUnframedBytes.load(std::memory_order_relaxed) +
         mSocketPendingBytes.load(std::memory_order_relaxed);
}

bool ClientConnection::ConfirmHandshake()
{
  return mServer.OnClientHandshake(*this);
}

void IAmConnectionOwner::OnTicketCheck(ClientConnection& connection, const std::string& ticket)
{
  connection.CompleteTicketCheck(PlexaManager::Instance().VerifyClientByTicket(ticket));
}

void ClientConnection::CheckTicket(const std::string& ticket)
{
  mTicketCheckSince = GetAppTime();
  mCheckingInline = true;
  mServer.OnTicketCheck(*this, ticket);
  mCheckingInline = false;
}

void ClientConnection::CompleteTicketCheck(bool valid)
{
  if (!IsInputHeld()) return;
  FinishTicketCheck(valid);
  // What arrived meanwhile (a pipelined acknowledgment) is read now.
  if (!mCheckingInline && !IsInputHeld() && !mReceiveBuffer.empty()) ConsumeReceived();
}

bool ClientConnection::IsServerFull()
{
  return !mServer.HasRoomForHandshake(*this);
}

void ClientConnection::OnWaitingForAcknowledgment()
{
  mAcknowledgmentSince = GetAppTime();
  mServer.OnWaitingForClientAcknowledgment(GetClientId(), GetConnectionTicket());
}

void ClientConnection::OnConnected()
{
  mServer.OnClientConnect(*this);
}

void ClientConnection::OnAppMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload)
{
  mServer.OnMessage(GetClientId(), type, timestamps, payload);
}

void ClientConnection::OnConnectionLost()
{
  mServer.OnConnectionLost(*this);
}

} // namespace ke::network
