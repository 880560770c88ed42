/*
 * Runs the client end of a stream on top of one TcpClient at a time and builds the server end from
 * its settings. Connect creates the client and hooks up its signals; state changes then pass
 * through a queue to the state callback, and messages go to the handler given to Acknowledge.
 * Tagged messages are parked by tag and sequence number until a reader takes them in order. mLock
 * guards the callback, the handler and the queued changes, mInboxLock the map of tags, and each
 * tagged queue has a mutex of its own.
 */
#include "NetworkStreams.h"

#include "Core/Log/Log.h"
#include "RepeatedLines.h"

#include <algorithm>
#include <utility>

namespace ke::network {

ClientStream::ClientStream(std::string name, const studio::ClientConnectSettings& settings)
    : mName(std::move(name)), mHost(settings.host), mPort(settings.port), mVersion(settings.streamingVersion),
      mTicket(settings.connectionTicket), mAutoAcknowledge(settings.clientFlag)
{
}

ClientStream::~ClientStream()
{
  // The slots made in Connect capture this, so they are released before the client is destroyed.
  ReleaseSlots();
  mClient.reset();
}

const char* ClientStream::GetStateName(ClientState state)
{
  switch (state) {
  case ClientState::Unknown: return "Unknown";
  case ClientState::Connecting: return "Connecting";
  case ClientState::FailedToConnect: return "FailedToConnect";
  case ClientState::StatusMessage: return "StatusMessage";
  case ClientState::ReadyToAcknowledge: return "ReadyToAcknowledge";
  case ClientState::Connected: return "Connected";
  case ClientState::Disconnected: return "Disconnected";
  }
  return "InvalidState";
}

void ClientStream::SetTicket(const std::string& ticket)
{
  // An empty ticket keeps the present one. A new one takes effect at the next Connect, which
  // passes it to the client.
  if (!ticket.empty()) mTicket = ticket;
}

void ClientStream::ResetTaggedInbox()
{
  std::lock_guard lock(mInboxLock);
  // The queues are emptied but not erased, because other methods go on using a queue's pointer
  // after they have let go of mInboxLock. This is the one place that holds both locks, the map's
  // first and then the queue's.
  for (auto& [tag, queue] : mTaggedInbox) {
    std::lock_guard queueLock(queue->mutex);
    queue->records.clear();
    queue->bytes = 0;
    queue->nextSequence = 0;
    queue->refusedLogged = false;
  }
}

void ClientStream::Connect(SetupFunction setup)
{
  ++mConnectionSerial;
  KE_LOG_INFO("Connecting stream '{}'", mName);
  // The server numbers each connection's tunnel from 0 again: what an earlier connection
  // left parked would hold the queue at a number that never comes.
  ResetTaggedInbox();
  std::shared_ptr<Address> address;
  if (mUseUrl) {
    address = IAmClient::CreateAddress(mHost);
    KE_LOG_INFO("Network stream '{}' url '{}', version: {}", mName, mHost, mVersion);
  } else {
    address = IAmClient::CreateAddress(mHost, mPort);
    KE_LOG_INFO("Network stream '{}' to address {}:{}, version: {}", mName, mHost, mPort, mVersion);
  }
  // Set directly rather than through ChangeState, so Connecting is stored and logged but not
  // reported to the state callback.
  SetClientState(ClientState::Connecting);
  if (mSessionId.IsEmpty())
    KE_LOG_WARN("Network stream '{}' connecting without a session guid - the server can't pair it with this client's "
                "other stream",
                mName);
  // A listener that reacts to ReadyToAcknowledge needs GetClient(): hold the connection
  // thread's state changes until the client is stored.
  {
    std::lock_guard lock(mLock);
    mHoldDeliveries = true;
  }
  std::unique_ptr<TcpClient> client;
  if (address) {
    // The lambda holds setup by reference, so it may only run before Connect returns.
    client = TcpClient::Create(
      mName, mVersion, mTicket, mSessionId, mAutoAcknowledge, address,
      [this, &setup](IAmClient& end, IAmClient::StateSignals& state, IAmClient::MessageSignals& message) {
        // Remembered because Connected can be signalled before mClient is stored; OnClientState
        // reads the client id through this pointer.
        mSettingUp = &end;
        // Before any thread runs: the limit is read by the incoming thread.
        static_cast<TcpClient&>(end).SetMessageLimit(StreamMessageLimit(mName));
        if (setup) setup(end, state, message);
        ConnectSlot(
          state, [this](IAmClient::StateSignal s, const StatusMessage* status) { OnClientState(s, status); });
        ConnectSlot(
          message, [this](NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
            OnMessageClient(type, t, payload);
          });
      });
  }
  bool deliver = false;
  {
    std::lock_guard lock(mLock);
    mClient = std::move(client);
    mHoldDeliveries = false;
    // Changes that arrived during the hold are delivered now, by this thread. Setting mDelivering
    // under the lock claims that work, so no other thread delivers at the same time and the order
    // is kept.
    deliver = !mPendingChanges.empty() && !mDelivering && mStateCallback;
    if (deliver) mDelivering = true;
  }
  if (deliver) DeliverStateChanges();
  // Comes after the parked changes, so the listener first hears what the attempt itself reported.
  // A missing address ends here too.
  if (!mClient) ChangeState(ClientState::FailedToConnect, nullptr);
}

void ClientStream::OnClientState(IAmClient::StateSignal signal, const StatusMessage* status)
{
  switch (signal) {
  case IAmClient::StateSignal::ConnectionLost: ChangeState(ClientState::Disconnected, status); break;
  case IAmClient::StateSignal::StatusMessage: ChangeState(ClientState::StatusMessage, status); break;
  case IAmClient::StateSignal::ReadyToAcknowledge: ChangeState(ClientState::ReadyToAcknowledge, status); break;
  case IAmClient::StateSignal::Connected:
    // Stored before the change is announced, so a listener told of Connected can already read the
    // id.
    mClientId.store(mSettingUp ? mSettingUp->GetClientId() : 0);
    ChangeState(ClientState::Connected, status);
    break;
  default: ChangeState(ClientState::Unknown, status); break;
  }
}

// Called from the client's signals and from Connect. A StatusMessage is passed to the listener but
// does not become the stream's state.
void ClientStream::ChangeState(ClientState state, const StatusMessage* status)
{
  if (state != ClientState::StatusMessage) SetClientState(state);
  else if (status) KE_LOG_INFO("Status message: {}", status->text);
  {
    std::lock_guard lock(mLock);
    // The status is copied because the change may be delivered long after the signal's own object
    // is gone.
    mPendingChanges.push_back({state, status ? std::optional<StatusMessage>(*status) : std::nullopt});
    // Nothing is lost by returning: the change stays queued for the thread that is delivering, for
    // the end of the hold in Connect, or for SetStateCallback. A change made from inside the
    // callback also leaves here, so delivery does not recurse.
    if (!mStateCallback || mDelivering || mHoldDeliveries) return;
    mDelivering = true;
  }
  DeliverStateChanges();
}

// Runs only in the thread that set mDelivering. It takes the queue in batches and calls back
// without mLock, so the callback may use the stream. If Connected is queued while
// ReadyToAcknowledge is being delivered, the next round picks it up.
void ClientStream::DeliverStateChanges()
{
  for (;;) {
    StateCallback callback;
    std::vector<PendingChange> changes;
    {
      std::lock_guard lock(mLock);
      if (mPendingChanges.empty() || !mStateCallback || mHoldDeliveries) {
        // Cleared under the same lock as the check for an empty queue; otherwise a change queued
        // in between would find a deliverer that is already leaving.
        mDelivering = false;
        return;
      }
      callback = mStateCallback;
      changes.swap(mPendingChanges);
    }
    for (const auto& change : changes) callback(change.state, change.status ? &*change.status : nullptr);
  }
}

// Changes queued before a callback existed are delivered on the calling thread before this
// returns, unless Connect holds them or another thread is delivering.
void ClientStream::SetStateCallback(StateCallback callback)
{
  {
    std::lock_guard lock(mLock);
    mStateCallback = std::move(callback);
    if (mPendingChanges.empty() || mDelivering || mHoldDeliveries || !mStateCallback) return;
    mDelivering = true;
  }
  DeliverStateChanges();
}

void ClientStream::SetClientState(ClientState state)
{
  // A client id is kept only while connected; 0 stands for none.
  if (state != ClientState::Connected) mClientId.store(0);
  mState.store(static_cast<uint32_t>(state));
  KE_LOG_INFO("Stream '{}' client state changed to {}", mName, GetStateName(state));
}

bool ClientStream::Acknowledge(XFile payload, MessageHandler handler)
{
  // The comparison relies on the order of the ClientState enumerators.
  if (GetState() < ClientState::ReadyToAcknowledge)
    KE_LOG_ERROR("do not ask for client before it's in State::ReadyToAcknowledge state");
  {
    std::lock_guard lock(mLock);
    // Stored before the acknowledgement goes out, so messages that follow it find their handler.
    mMessageHandler = std::move(handler);
  }
  return mClient ? mClient->Acknowledge(std::move(payload)) : false;
}

void ClientStream::OnMessageClient(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload)
{
  MessageHandler handler;
  {
    std::lock_guard lock(mLock);
    // Copied so that it runs without mLock: the handler may take its time or call Acknowledge
    // itself, which needs the same lock.
    handler = mMessageHandler;
  }
  if (!handler) {
    KE_LOG_ERROR("No message handler on client");
    return;
  }
  handler(type, timestamps, payload);
}

// The payload is taken by value, so after a false return it is gone; a caller that wants to try
// again needs a copy.
bool ClientStream::SendMsg(NetMsgType type, MessagePriority priority, XFile payload)
{
  if (mClient && GetState() == ClientState::Connected) return mClient->SendMsg(type, priority, std::move(payload));
  if (mClient) KE_LOG_WARN("ClientStream::SendMsg: attempt to send a message but the Client is not yet connected");
  else KE_LOG_WARN("ClientStream::SendMsg: attempt to send a message with non existing Client");
  return false;
}

void ClientStream::DropClient()
{
  if (mClient) {
    mClient->Disconnect();
    mClient.reset();
    // Points to the client just destroyed, so it must not outlive it.
    mSettingUp = nullptr;
    SetClientState(ClientState::Disconnected);
  }
  // What the connection left parked can never come due now.
  ResetTaggedInbox();
  std::lock_guard lock(mLock);
  // Changes not yet delivered are discarded with the connection. The state callback stays for the
  // next one, but the message handler has to be given again through Acknowledge.
  mPendingChanges.clear();
  mMessageHandler = nullptr;
}

// Cleans up and counts the serial even without a client, in which case the state stays as it was.
void ClientStream::Close()
{
  ++mConnectionSerial;
  DropClient();
}

// Unlike Close, ends in Unknown instead of Disconnected, and clears the queues only when there was
// a client.
void ClientStream::Disconnect()
{
  if (mClient) {
    ++mConnectionSerial;
    DropClient();
  }
  SetClientState(ClientState::Unknown);
}

// Parks a record under its sequence number, in any order of arrival. A second record with the same
// number replaces the first. False means that a limit was reached and the record was not kept.
bool ClientStream::PutTaggedMessage(TaggedRecord record, uint32_t tag, uint32_t sequence)
{
  TaggedQueue* queue;
  {
    std::lock_guard lock(mInboxLock);
    auto& slot = mTaggedInbox[tag];
    if (!slot) {
      slot = std::make_unique<TaggedQueue>();
      slot->tag = tag;
    }
    queue = slot.get(); // queues are never erased while the stream lives
  }
  std::lock_guard lock(queue->mutex);
  // Read now because the record is moved from before the method ends.
  const uint64_t size = record.payload.data.size();
  const auto it = queue->records.find(sequence);
  const uint64_t replaced = it == queue->records.end() ? 0 : it->second.payload.data.size();
  // A replacement adds no entry, so it passes even when the queue is full. For the byte limit the
  // old size is taken off first: with 90 bytes parked, swapping a record of 40 for one of 45
  // counts as 95.
  const bool tooMany = it == queue->records.end() && queue->records.size() >= kTaggedQueueLimit;
  // A message waiting for an earlier number holds its bytes until that number comes: a
  // sender whose numbers never come due would fill memory without this bound.
  const bool tooLarge = queue->bytes - replaced + size > kTaggedQueueBytes;
  if (tooMany || tooLarge) {
    // One log line per queue; further refusals stay silent until ResetTaggedInbox clears the flag.
    if (!queue->refusedLogged) {
      queue->refusedLogged = true;
      if (tooMany)
        KE_LOG_ERROR("ClientStream::PutTaggedMessage: tag {:#x} of stream '{}' already parks {} records, refusing "
                     "more (next taken {}, refused {})",
                     tag, mName, kTaggedQueueLimit, queue->nextSequence, sequence);
      else
        KE_LOG_ERROR("ClientStream::PutTaggedMessage: tag {:#x} of stream '{}' would park more than {} MiB ({} "
                     "records waiting for number {}, refused {} of {} bytes)",
                     tag, mName, kTaggedQueueBytes >> 20, queue->records.size(), queue->nextSequence, sequence, size);
    }
    return false;
  }
  queue->bytes = queue->bytes - replaced + size;
  if (it != queue->records.end()) it->second = std::move(record);
  else queue->records.emplace(sequence, std::move(record));
  return true;
}

uint64_t ClientStream::GetTaggedBytes(uint32_t tag)
{
  TaggedQueue* queue;
  {
    std::lock_guard lock(mInboxLock);
    const auto it = mTaggedInbox.find(tag);
    if (it == mTaggedInbox.end()) return 0;
    queue = it->second.get();
  }
  std::lock_guard lock(queue->mutex);
  return queue->bytes;
}

// Gives out only the next number due. With 1 and 2 parked and 0 missing it returns false; once 0
// arrives, three calls return 0, 1 and 2.
bool ClientStream::TakeTaggedMessage(uint32_t tag, TaggedRecord& record)
{
  TaggedQueue* queue;
  {
    std::lock_guard lock(mInboxLock);
    const auto it = mTaggedInbox.find(tag);
    if (it == mTaggedInbox.end()) return false;
    queue = it->second.get();
  }
  std::lock_guard lock(queue->mutex);
  const auto it = queue->records.find(queue->nextSequence);
  if (it == queue->records.end()) return false;
  record = std::move(it->second);
  // The payload has already moved into record, so its size is read there.
  queue->bytes -= record.payload.data.size();
  queue->records.erase(it);
  ++queue->nextSequence;
  return true;
}

// Used for both ends, in Connect and in CreateServerStream, so a client and a server with the same
// stream name apply the same limit.
uint64_t StreamMessageLimit(const std::string& streamName)
{
  if (streamName == "scene-stream") return kSceneStreamMessageLimit;
  if (streamName == "voxel-stream") return kVoxelStreamMessageLimit;
  return Protocol::kDefaultMessageLimit;
}

// Returns null when the server cannot be created, and then leaves outPort untouched.
std::unique_ptr<IAmServer> CreateServerStream(const studio::StreamSettings& settings,
                                              const std::array<uint32_t, 2>& serverParams,
                                              const TcpServer::SetupFunction& setup, uint16_t* outPort,
                                              const std::string& bindAddress)
{
  KE_LOG_INFO("Creating stream '{}'", settings.name);
  KE_LOG_INFO("Streaming version '{}'", settings.streamingVersion);
  TcpServerOptions options;
  options.handshakeDeadline = settings.handshakeDeadline;
  options.sendBacklogCap = settings.sendBacklogCap;
  options.bindAddress = bindAddress;
  options.messageLimit = StreamMessageLimit(settings.name);
  uint16_t port = 0;
  // Create reports the port through the local variable, which can differ from settings.port when
  // the next ports may be tried. The minimum of 2 is applied again here because settings changed
  // by hand do not pass through ReadOptions.
  auto server = TcpServer::Create(settings.name, settings.streamingVersion, settings.port, settings.noConnectionTicket,
                                  {std::max<uint32_t>(settings.maxConnections, 2), settings.extraConnections}, setup,
                                  settings.tryNextPorts, &port, options);
  if (!server) return nullptr;
  server->SetServerParams(serverParams);
  if (outPort) *outPort = port;
  return server;
}

// Only builds the object; nothing is connected until Connect is called.
std::unique_ptr<ClientStream> CreateClientStream(const std::string& name,
                                                 const studio::ClientConnectSettings& settings,
                                                 Dispatcher* dispatcher)
{
  auto stream = std::make_unique<ClientStream>(name, settings);
  stream->SetDispatcher(dispatcher);
  return stream;
}

} // namespace ke::network
