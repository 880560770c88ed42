#include "TcpClient.h"

#include "SdlNetwork.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>

namespace ke::network {

namespace {

constexpr int32_t kReadStep = 16384;
// Reads of one receive step before the incoming thread serves its tasks again.
constexpr int kReadsPerStep = 64;
constexpr int32_t kAbortCheckMs = 20;
// A connect the server's host never answers fails instead of holding its caller.
constexpr int32_t kConnectTimeoutMs = 30000;
// Receive room kept between messages; a buffer grown past it for a large one is released.
constexpr size_t kKeptReceiveRoom = 1u << 20;

std::mutex gSocketMapMutex;
std::map<NET_StreamSocket*, std::shared_ptr<std::mutex>> gSocketMutexes;

} // namespace

std::shared_ptr<Address> IAmClient::CreateAddress(const std::string&)
{
  KE_LOG_ERROR("Can't specify server by URL on native client");
  return nullptr;
}

std::shared_ptr<Address> IAmClient::CreateAddress(const std::string& host, uint16_t port)
{
  auto address = std::make_shared<Address>();
  address->host = host;
  address->port = port;
  return address;
}

// --- Network ------------------------------------------------------------------------

Network& Network::Instance()
{
  static Network* network = [] {
    NET_Init();
    std::atexit(NET_Quit);
    return new Network;
  }();
  return *network;
}

NET_StreamSocket* Network::TcpOpen(const std::shared_ptr<Address>& address)
{
  NET_Address* resolved = NET_ResolveHostname(address->host.c_str());
  if (NET_WaitUntilResolved(resolved, -1) != 1) {
    KE_LOG_WARN("Failed to resolve host: {}", NET_GetError());
    NET_UnrefAddress(resolved);
    return nullptr;
  }
  NET_StreamSocket* socket = NET_CreateClient(resolved, address->port);
  NET_UnrefAddress(resolved);
  if (!socket) {
    KE_LOG_WARN("Failed to open a Tcp socket: {}", NET_GetError());
    return nullptr;
  }
  if (NET_WaitUntilConnected(socket, kConnectTimeoutMs) != 1) {
    KE_LOG_WARN("Failed to connect to {}: {}", address->ToString(), NET_GetError());
    NET_DestroyStreamSocket(socket);
    return nullptr;
  }
  return socket;
}

std::shared_ptr<std::mutex> Network::GetSocketMutex(NET_StreamSocket* socket)
{
  std::lock_guard lock(gSocketMapMutex);
  auto& entry = gSocketMutexes[socket];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

int32_t Network::Read(NET_StreamSocket* socket, void* buffer, int32_t length)
{
  const auto mutex = GetSocketMutex(socket);
  std::lock_guard lock(*mutex);
  return NET_ReadFromStreamSocket(socket, buffer, length);
}

int32_t Network::Write(NET_StreamSocket* socket, const void* data, int32_t length, const std::atomic<bool>* abort)
{
  if (!WriteKeeping(socket, data, length)) return -1;
  return WaitWritten(socket, abort) ? length : -1;
}

bool Network::WriteKeeping(NET_StreamSocket* socket, const void* data, int32_t length)
{
  const auto mutex = GetSocketMutex(socket);
  std::lock_guard lock(*mutex);
  return NET_WriteToStreamSocket(socket, data, length);
}

bool Network::WaitWritten(NET_StreamSocket* socket, const std::atomic<bool>* abort)
{
  const auto mutex = GetSocketMutex(socket);
  for (;;) {
    int64_t pending;
    {
      std::lock_guard lock(*mutex);
      pending = NET_GetStreamSocketPendingWrites(socket);
    }
    if (pending < 0) return false;
    if (pending == 0) return true;
    if (abort && abort->load(std::memory_order_acquire)) return false;
    // The kernel is full: wait until it takes more. The bound only lets an abort be seen.
    if (NET_WaitForStreamSocket(socket, true, nullptr, kAbortCheckMs) < 0) return false;
  }
}

void Network::DestroySocket(NET_StreamSocket* socket)
{
  if (!socket) return;
  {
    std::lock_guard lock(gSocketMapMutex);
    gSocketMutexes.erase(socket);
  }
  NET_DestroyStreamSocket(socket);
}

SocketSet* Network::CreateSocketSet(size_t capacity)
{
  auto* set = new SocketSet;
  set->reserve(capacity);
  return set;
}

void Network::AddToSocketSet(SocketSet* set, NET_StreamSocket* socket)
{
  set->push_back(socket);
}

void Network::RemoveFromSocketSet(SocketSet* set, NET_StreamSocket* socket)
{
  set->erase(std::remove(set->begin(), set->end(), socket), set->end());
}

void Network::DestroySocketSet(SocketSet* set)
{
  delete set;
}

// --- TcpClient ----------------------------------------------------------------------

TcpClient::TcpClient(const std::string& name, uint32_t version, const std::string& ticket, const Guid& session,
                     bool autoAcknowledge, const SetupFunction& setup)
    : ProtocolClient(name, version, ticket, session), mNetwork(Network::Instance()), mAutoAcknowledge(autoAcknowledge)
{
  if (setup) setup(*this, mStateSignal, mMessageSignal);
}

std::unique_ptr<TcpClient> TcpClient::Create(const std::string& name, uint32_t version, const std::string& ticket,
                                             const Guid& session, bool autoAcknowledge,
                                             const std::shared_ptr<Address>& address, const SetupFunction& setup)
{
  KE_LOG_DEBUG("TcpClient::Create; '{}'", name);
  std::unique_ptr<TcpClient> client(new TcpClient(name, version, ticket, session, autoAcknowledge, setup));
  if (address) client->mSocket = client->mNetwork.TcpOpen(address);
  if (!client->mSocket) {
    KE_LOG_WARN("TcpClient: Failed to connect to the server");
    return nullptr;
  }
  // Looked up once: every read and write takes it, and the table's own lock would be
  // met by both threads on every message.
  client->mSocketMutex = client->mNetwork.GetSocketMutex(client->mSocket);
  client->mWakeUp = NET_CreateWakeUp();
  if (!client->mWakeUp) {
    KE_LOG_WARN("TcpClient: Failed to connect to the server");
    return nullptr;
  }
  client->mSocketSet = client->mNetwork.CreateSocketSet(1);
  client->mNetwork.AddToSocketSet(client->mSocketSet, client->mSocket);
  client->StartSending();
  client->mHandshakeSince = GetAppTime();
  client->mLastReceiveTime.store(client->mHandshakeSince, std::memory_order_relaxed);
  client->Start();
  client->StartReceiving();
  return client;
}

TcpClient::~TcpClient()
{
  mStopping.store(true, std::memory_order_release);
  if (mIncoming) {
    mIncoming->Stop(false);
    WakeIncoming();
    mIncoming->JoinThread();
  }
  if (mOutgoing) {
    // What still waits is dropped unsent: a server that does not read must not hold the
    // end of the connection (each message would be framed only to be abandoned).
    mOutgoing->Stop(true);
    mOutgoing->JoinThread();
  }
  mIncoming.reset();
  mOutgoing.reset();
  mNetwork.DestroySocket(mSocket);
  mNetwork.DestroySocketSet(mSocketSet);
  NET_DestroyWakeUp(mWakeUp);
}

void TcpClient::WakeIncoming()
{
  if (mWakeUp && !NET_SignalWakeUp(mWakeUp)) KE_LOG_WARN("TcpClient: wakeup write failed: {}", NET_GetError());
}

bool TcpClient::WaitForInput(bool withSocket, int32_t timeoutMs)
{
  bool woken = false;
  if (NET_WaitForStreamSocket(withSocket ? mSocket : nullptr, false, mWakeUp, timeoutMs, &woken) < 0) {
    // Not expected; a short pause keeps a broken wait from spinning.
    KE_LOG_WARN("TcpClient: waiting for the socket failed: {}", NET_GetError());
    SDL_Delay(20);
    return true;
  }
  bool failed = false;
  if (woken) NET_ConsumeWakeUp(mWakeUp, failed);
  return woken;
}

void TcpClient::StartSending()
{
  mOutgoing = std::make_unique<Dispatcher>(mStreamName + " outgoing", false, true, Dispatcher::Kind::Queue);
  mOutgoing->RunThread(nullptr, nullptr, nullptr);
  KE_LOG_INFO("Sending dispatcher is running for connection={}", mStreamName);
}

void TcpClient::StartReceiving()
{
  mIncoming = std::make_unique<Dispatcher>(mStreamName + " incoming", false, true, Dispatcher::Kind::Queue);
  mIncoming->RunThread(nullptr, nullptr, [this](Dispatcher&) { Receive(); });
}

void TcpClient::Receive()
{
  // Reads and waits follow one another here rather than through the dispatcher, which
  // would take its queue's lock and hand out its idle step between them. A posted task or the end signals the wake-up, which returns to the
  // dispatcher to serve it.
  while (!mStopping.load(std::memory_order_acquire)) {
    // Once reading has ended (lost, or the stream could not be framed any more), or
    // after a Disconnect, this thread only serves its tasks: it waits for their wake-up.
    if (mConnectionLost || mSocketSet->empty()) {
      WaitForInput(false);
      return;
    }
    if (mSendOverflow.load(std::memory_order_acquire)) {
      KE_LOG_WARN("TcpClient: '{}': more than {} bytes wait to be sent and the server does not read them, dropping "
                  "the connection",
                  mStreamName, mSendBacklogCap);
      ConnectionLost();
      continue;
    }
    if (!ReadAvailable()) return;
    // Drained: sleep in the kernel until bytes arrive or a task is posted, and while the
    // server owes an answer to the handshake no longer than it has left.
    const int32_t waitMs = HandshakeWaitMs();
    if (waitMs == 0) {
      KE_LOG_WARN("TcpClient: '{}': the server did not answer the {} within {}s", mStreamName,
                  GetPhase() == Phase::Handshaking ? "handshake" : "acknowledgment", mHandshakeDeadline);
      ConnectionLost();
      continue;
    }
    if (WaitForInput(true, waitMs)) return;
  }
}

int32_t TcpClient::HandshakeWaitMs()
{
  double since = 0.0;
  const Phase phase = GetPhase();
  if (phase == Phase::Handshaking) since = mHandshakeSince;
  else if (phase == Phase::Acknowledgment) since = mAcknowledgedAt.load(std::memory_order_acquire);
  // Before our acknowledgment the wait is the owner's, which the server bounds.
  if (since <= 0.0) return -1;
  const double left = since + mHandshakeDeadline - GetAppTime();
  if (left <= 0.0) return 0;
  return static_cast<int32_t>(std::min(left * 1000.0 + 1.0, 2.0e9));
}

bool TcpClient::ReadAvailable()
{
  // Reads land in the incoming thread's step buffer, so no read zeroes room the kernel
  // then fills; the stream's buffer grows by what arrived.
  thread_local std::unique_ptr<uint8_t[]> tStep(new uint8_t[kReadStep]);
  for (int step = 0; step < kReadsPerStep; ++step) {
    int32_t n;
    {
      std::lock_guard lock(*mSocketMutex);
      n = NET_ReadFromStreamSocket(mSocket, tStep.get(), kReadStep);
    }
    if (n < 0) {
      ConnectionLost();
      return false;
    }
    if (n == 0) {
      // A large message is done: its room goes with it.
      if (mReceiveBuffer.empty() && mReceiveBuffer.capacity() > kKeptReceiveRoom)
        std::vector<uint8_t>().swap(mReceiveBuffer);
      return true;
    }
    mReceiveBuffer.insert(mReceiveBuffer.end(), tStep.get(), tStep.get() + n);
    // A begun message that is larger than what is here gets its whole room at once,
    // rather than a copy at every doubling.
    if (mReceiveBuffer.size() >= MessageHeader::kSize) {
      MessageHeader header;
      if (MessageHeader::Parse(mReceiveBuffer.data(), header) && header.payloadSize <= GetMessageLimit()) {
        const size_t total = MessageHeader::kSize + static_cast<size_t>(header.payloadSize);
        if (total > mReceiveBuffer.capacity()) mReceiveBuffer.reserve(total);
      }
    }
    uint16_t code = 0;
    const size_t buffered = mReceiveBuffer.size();
    if (ConsumeMessages(code, GetCrcKey(), mReceiveBuffer, ~uint64_t(0))) {
      // Only a whole message counts as the server heard: bytes that drip in and never
      // complete one leave the world as frozen as no bytes do.
      if (mReceiveBuffer.size() < buffered) mLastReceiveTime.store(GetAppTime(), std::memory_order_relaxed);
      // A slot may have disconnected meanwhile.
      if (mConnectionLost || mSocketSet->empty()) return false;
      continue;
    }
    StatusMessage status;
    status.code = code;
    status.text = TakeErrorText();
    if (status.text.empty()) status.text = GetStatusText(code);
    // The first failure ends reading: what follows a message that could not be framed
    // cannot be framed either, and repeating the status would repeat the disconnect.
    mReceiveBuffer.clear();
    std::vector<uint8_t>().swap(mReceiveBuffer);
    OnStatusMessage(status);
    // The status alone leaves the stream's owner with a connection it still counts as
    // up while nothing is read or sent on it: the stream is reported lost as well.
    ConnectionLost();
    return false;
  }
  // A long burst: back to the dispatcher now and then, so tasks are never starved.
  return mIncoming->GetSize() == 0;
}

std::string TcpClient::GetOwnEndReason() const
{
  if (!mSendOverflow.load(std::memory_order_acquire)) return {};
  return fmt::format("the server left more than {} MiB unread in the send queue", mSendBacklogCap >> 20);
}

bool TcpClient::SendMsg(NetMsgType type, MessagePriority priority, XFile&& payload)
{
  std::lock_guard lock(mMutex);
  switch (mSendingBehavior) {
  case SendingBehavior::Queue: QueueMsg(type, priority, std::move(payload)); return true;
  case SendingBehavior::Drop:
    if (type == NetMsgType::PingRequest) return true;
    KE_LOG_WARN("TcpClient::SendMsg: attempt to send a message to disconnected server; message dropped");
    return false;
  }
  KE_LOG_ERROR("unknown sending behavior");
  return false;
}

bool TcpClient::Acknowledge(XFile&& payload)
{
  return SendMsg(NetMsgType::Acknowledgment, MessagePriority::Protocol, std::move(payload));
}

bool TcpClient::OverSendBacklog(uint64_t adding)
{
  if (mSendOverflow.load(std::memory_order_acquire)) return true;
  int64_t kept;
  {
    std::lock_guard lock(*mSocketMutex);
    kept = NET_GetStreamSocketKeptBytes(mSocket);
  }
  const uint64_t waiting =
    mQueuedBytes.load(std::memory_order_acquire) + static_cast<uint64_t>(std::max<int64_t>(kept, 0));
  if (waiting + adding <= mSendBacklogCap) return false;
  // Told to the incoming thread, which ends the connection as for any loss.
  mSendOverflow.store(true, std::memory_order_release);
  WakeIncoming();
  return true;
}

void TcpClient::QueueMsg(NetMsgType type, MessagePriority priority, XFile payload)
{
  const double callerTime = GetAppTime();
  // One answer to the server's pings waits at a time: a server that pings at full speed
  // and never reads would otherwise queue an answer for each.
  if (type == NetMsgType::PingResponse && mEchoWaiting.exchange(true, std::memory_order_acq_rel)) return;
  if (OverSendBacklog(payload.data.size() + MessageHeader::kSize)) {
    if (type == NetMsgType::PingResponse) mEchoWaiting.store(false, std::memory_order_release);
    return;
  }
  if (type == NetMsgType::Acknowledgment) {
    // The server's answer is due from now; the incoming thread's wait learns the deadline.
    mAcknowledgedAt.store(callerTime, std::memory_order_release);
    WakeIncoming();
  }
  // Nothing queued or still leaving: the caller frames and writes it itself, without
  // the outgoing thread's hand-over. What the kernel does not take at once stays with
  // the socket, and the outgoing thread waits for it to leave before later messages.
  {
    std::unique_lock framing(mFramingMutex, std::try_to_lock);
    if (framing.owns_lock() && mQueuedBytes.load(std::memory_order_acquire) == 0) {
      std::vector<uint8_t> frame;
      const bool written = Frame(type, callerTime, payload, frame);
      framing.unlock();
      if (!written) return;
      int64_t pending;
      {
        std::lock_guard lock(*mSocketMutex);
        pending = NET_GetStreamSocketKeptBytes(mSocket);
      }
      if (pending <= 0) return;
      mQueuedBytes.fetch_add(1, std::memory_order_acq_rel);
      mOutgoing->Post("TcpClient::QueueMsg", 0, [this] {
        if (!mNetwork.WaitWritten(mSocket, &mStopping))
          KE_LOG_WARN("TcpClient::SendMsg: failed to send a message to server");
        mQueuedBytes.fetch_sub(1, std::memory_order_acq_rel);
      });
      return;
    }
  }
  auto shared = std::make_shared<XFile>(std::move(payload));
  const uint32_t order = type == NetMsgType::PingRequest ? 0u : static_cast<uint32_t>(priority);
  const uint64_t estimate = shared->data.size() + MessageHeader::kSize;
  mQueuedBytes.fetch_add(estimate, std::memory_order_acq_rel);
  mOutgoing->Post("TcpClient::QueueMsg", order, [this, type, callerTime, shared, estimate] {
    if (!mStopping.load(std::memory_order_acquire)) Send(type, callerTime, *shared);
    mQueuedBytes.fetch_sub(estimate, std::memory_order_acq_rel);
  });
}

bool TcpClient::Frame(NetMsgType type, double callerTime, XFile& payload, std::vector<uint8_t>& frame)
{
  if (type == NetMsgType::PingResponse) mEchoWaiting.store(false, std::memory_order_release);
  Protocol::StampPingRequest(type, payload);
  if (!WriteMessage(type, callerTime, payload, GetCrcKey(), frame)) return false;
  // Numbered and handed to the socket in one step: frames reach the wire in sequence.
  bool written;
  {
    std::lock_guard lock(*mSocketMutex);
    written = NET_WriteToStreamSocket(mSocket, frame.data(), static_cast<int32_t>(frame.size()));
  }
  if (written) return true;
  KE_LOG_WARN("TcpClient::SendMsg: failed to send a message to server");
  return false;
}

void TcpClient::Send(NetMsgType type, double callerTime, XFile& payload)
{
  {
    std::lock_guard framing(mFramingMutex);
    if (!Frame(type, callerTime, payload, mSendBuffer)) return;
  }
  if (!mNetwork.WaitWritten(mSocket, &mStopping)) KE_LOG_WARN("TcpClient::SendMsg: failed to send a message to server");
}

uint64_t TcpClient::GetSendQueueSize()
{
  std::lock_guard lock(mMutex);
  switch (mSendingBehavior) {
  case SendingBehavior::Queue: return mOutgoing->GetSize();
  case SendingBehavior::Drop: return 0;
  }
  KE_LOG_ERROR("unknown sending behavior");
  return 0;
}

uint64_t TcpClient::GetSendQueueBytes()
{
  return mQueuedBytes.load(std::memory_order_relaxed);
}

const uint32_t* TcpClient::GetHandshakeData()
{
  std::lock_guard lock(mMutex);
  return mHandshakeData.data();
}

void TcpClient::Disconnect()
{
  auto task = [this] {
    KE_LOG_WARN("TcpClient: Connection to server lost");
    mNetwork.RemoveFromSocketSet(mSocketSet, mSocket);
    std::lock_guard lock(mMutex);
    mSendingBehavior = SendingBehavior::Drop;
  };
  if (mIncoming->IsDispatcherThread()) {
    task();
    return;
  }
  // The incoming thread sleeps in its socket wait: post, then wake it, then wait. The
  // promise is kept when the task is dropped unrun too, so the caller never hangs.
  struct Done
  {
    std::promise<void> promise;
    ~Done() { promise.set_value(); }
  };
  auto done = std::make_shared<Done>();
  std::future<void> finished = done->promise.get_future();
  mIncoming->Post("disconnect", 0, [task, done = std::move(done)]() mutable {
    task();
    done.reset();
  });
  WakeIncoming();
  finished.wait();
}

void TcpClient::OnConnectionLost()
{
  mConnectionLost = true;
  if (!mSocketSet->empty()) Disconnect();
  mStateSignal.Emit(StateSignal::ConnectionLost, nullptr);
}

void TcpClient::OnStatusMessage(const StatusMessage& status)
{
  if (status.state >= 2) KE_LOG_ERROR("unknown state");
  mStateSignal.Emit(StateSignal::StatusMessage, &status);
  if (status.state == 0 && status.received == 0) Disconnect();
}

void TcpClient::OnReadyToAcknowledge()
{
  {
    std::lock_guard lock(mMutex);
    mHandshakeData = {GetServerParam(0), GetServerParam(1)};
    mSendingBehavior = SendingBehavior::Queue;
  }
  mStateSignal.Emit(StateSignal::ReadyToAcknowledge, nullptr);
}

void TcpClient::OnReadyToSend()
{
  KE_LOG_INFO("TcpClient: {} successfully connected", mStreamName);
  {
    std::lock_guard lock(mMutex);
    mHandshakeData = {GetServerParam(0), GetServerParam(1)};
    mSendingBehavior = SendingBehavior::Queue;
  }
  // Raised after unlocking: a slot that sends takes the same lock.
  mStateSignal.Emit(StateSignal::Connected, nullptr);
}

void TcpClient::OnAppMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload)
{
  mMessageSignal.Emit(type, timestamps, payload);
}

} // namespace ke::network
