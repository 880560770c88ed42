// The server's client connections and its message receive and send.
#include "Server.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Network/Stream/PlexaManager.h"
#include "Network/Stream/RepeatedLines.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace ke::studio {

namespace {

// Departures older than this are dropped by the sweep in RemoveClient, so the age is checked when
// some client leaves, not on a timer.
constexpr double kDepartureKeepSeconds = 120.0;
// ReceiveSyncMessage reads this one record type. A record starts with its type and carries no
// length, so an unknown type gives no way to skip to the next record.
constexpr uint16_t kScriptRpcRecord = 5;

// A steady clock does not jump when the system time is set. It times the steps of the new-client
// log line, while Now() may be replaced through mNow.
double SteadySeconds()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ticket verification only feeds the analytics records; it is on when both values are set.
bool PresenceVerificationOn()
{
  // The environment is read on the first call and the answer kept, so a later change to either
  // variable has no effect. Initialization of a function-local static is thread-safe.
  static const bool on = [] {
    const char* url = std::getenv("NB_PLATFORM_ANALYTICS_URL");
    const char* key = std::getenv("NB_PLATFORM_INTERNAL_API_KEY");
    return url && *url && key && *key;
  }();
  return on;
}

} // namespace

// Stall times, departure times and the bad-message log all take their time from here, so they stay
// comparable when mNow supplies the clock.
double Server::Now() const { return mNow ? mNow() : GetAppTime(); }

void Server::PostNbPlatformHeartbeat(network::IAmServer* end)
{
  // From the stream's receiving thread the count comes from the end that reports; the
  // heartbeat claims its in-flight flag atomically, so either thread may start it.
  network::IAmServer* stream = end ? end : mUIStream.get();
  if (!mHeartbeat || !stream) return;
  mHeartbeat->Post(stream->GetClientCount());
}

// ---------------------------------------------------------------------------------------
// Receiving thread

void Server::OnServerStateChanged(const network::IAmServer::ServerState& state, network::IAmServer* end)
{
  using network::ServerStateSignal;
  network::TicketVerification verification;
  const bool handshake = state.signal == ServerStateSignal::WaitingForClientAcknowledgment;
  // The stream's own ticket check answered off the receiving thread; only a stream that
  // checks no tickets leaves a blocking web call (with its own short time-outs) here.
  if (handshake && PresenceVerificationOn() && !state.ticket.empty()) {
    // An answer the stream already holds is used first. The web call runs when no end was given or
    // the end has no answer for this client.
    if (!end || !end->TakeTicketVerification(state.clientId, verification))
      network::PlexaManager::Instance().VerifyClientByTicketEx(verification, state.ticket);
  }

  // This runs on the receiving thread, so events go into mInbox and client contexts are left
  // alone. ProcessConnections turns the events into contexts later, on the frame thread.
  switch (state.signal) {
  case ServerStateSignal::ClientConnectionRefused:
    // One per refused connection: a flood of them writes the line now and then.
    network::InfoRepeatedLine(
      fmt::format("StateSignal::ClientConnectionRefused - Client connection refused, id: {}", state.clientId));
    break;
  case ServerStateSignal::ClientConnectionLost:
    KE_LOG_INFO("StateSignal::ClientConnectionLost - Client disconnected, id: {}", state.clientId);
    mInbox.AddLost(state.clientId);
    PostNbPlatformHeartbeat(end);
    break;
  case ServerStateSignal::WaitingForClientAcknowledgment:
    // A client whose ticket was not verified is recorded with an empty id. UploadQuotaKey then
    // falls back to the client's address.
    mInbox.SetHandshakePresence(state.clientId, verification.ok ? verification.presenceId : std::string());
    if (verification.ok && verification.voxelBudgetMB >= 1)
      KE_LOG_INFO("Client {} is '{}' with a {} MB voxel budget - streaming should stay within it", state.clientId,
                  verification.platform, verification.voxelBudgetMB);
    break;
  case ServerStateSignal::ClientConnected:
    KE_LOG_INFO("StateSignal::ClientConnected - Client connected, id: {}", state.clientId);
    mInbox.AddConnected(state.clientId);
    PostNbPlatformHeartbeat(end);
    break;
  }
}

void Server::OnServerMessage(uint64_t clientId, NetMsgType type, const NetMsgTimestamps& header, XFile& payload)
{
  // Messages are filtered here and parsed later on the frame thread. The payload is moved into the
  // record, so the caller's XFile no longer holds the data afterwards.
  const size_t n = payload.data.size();
  // Acknowledgments and empty payloads skip the marker test and are queued as they are. The first
  // byte of an acknowledgment is read later as the VR flag.
  if (n > 0 && type != NetMsgType::Acknowledgment) {
    // A data message needs its four marker bytes and at least one more. This test also keeps the
    // memcpy below within the payload.
    if (n < 5) {
      KE_LOG_ERROR("phantom message from client {}", clientId);
      return;
    }
    KELog::AddFrameValue("UIStream/Server/Data Size Recv per Sec", static_cast<float>(n));
    uint32_t marker = 0;
    std::memcpy(&marker, payload.data.data(), 4);
    if (marker == kSyncMessageMarker) {
      KELog::AddFrameValue("UIStream/Server/SyncData/Data Size Recv per Sec", static_cast<float>(n));
    } else {
      KELog::AddFrameValue("UIStream/Server/UIData/Data Size Recv per Sec", static_cast<float>(n));
      // A payload with an unknown marker has been counted in the UI statistics by now, but it does
      // not reach the inbox.
      if (marker != kUIMessageMarker) return;
    }
  }
  ReceivedMessage record;
  record.clientId = clientId;
  record.payload.data = std::move(payload.data);
  record.type = static_cast<int32_t>(type);
  record.header = header;
  mInbox.AddMessage(std::move(record));
}

// ---------------------------------------------------------------------------------------
// Frame thread: connections

std::string Server::UploadQuotaKey(uint64_t clientId, const std::string& presenceId, const std::string& address)
{
  // The most lasting identity wins: presence id, then address, then connection id. Two unverified
  // clients at one address therefore share a quota. The word in front keeps the kinds apart, so
  // user 7 and client 7 get different keys.
  if (!presenceId.empty()) return "user " + presenceId;
  if (!address.empty()) return "address " + address;
  return "client " + std::to_string(clientId);
}

namespace {

bool IsLoopbackAddress(const std::string& address)
{
  // The three forms are the IPv4 loopback range, the IPv6 loopback and IPv4 loopback mapped into
  // IPv6, as a dual-stack socket reports it.
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

} // namespace

bool Server::IsOwnClientConnection(uint64_t clientId) const
{
  // An empty own session must not match, or a client that also has an empty session id would count
  // as the user's own. Both the session id and a loopback address are required below.
  if (!mUIStream || mOwnClientSession.IsEmpty()) return false;
  return mUIStream->GetClientSessionId(clientId) == mOwnClientSession &&
         IsLoopbackAddress(mUIStream->GetClientAddress(clientId));
}

std::shared_ptr<AssetSync::UploadQuota> Server::GetUploadQuota(const std::string& key)
{
  // The reference points into the map, so assigning to quota also stores it there. Later calls
  // with the same key get the same object, and bytes stored over one connection still count after
  // a reconnect.
  std::shared_ptr<AssetSync::UploadQuota>& quota = mUploadQuotas[key];
  if (quota) return quota;
  quota = std::make_shared<AssetSync::UploadQuota>();
  // The bound is against other peers: the user's own client edits the user's own world.
  if (key == kOwnClientQuotaKey) {
    quota->mStoredBytesLimit = UINT64_MAX;
    return quota;
  }
  constexpr uint64_t kDefaultMiB = 1024;
  uint64_t mib = kDefaultMiB;
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  if (const std::string* text = cmd ? cmd->FindOption("client-upload-quota-mb") : nullptr) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), mib);
    // The whole text has to be a number: for 12x the parse stops at the x and end falls short.
    // Values above UINT64_MAX >> 20 are refused because the shift to bytes below would overflow.
    if (error != std::errc() || end != text->data() + text->size() || mib > (UINT64_MAX >> 20)) {
      KE_LOG_WARN("Server::GetUploadQuota: client-upload-quota-mb '{}' is not a number of MiB, using {}", *text,
                  kDefaultMiB);
      mib = kDefaultMiB;
    }
  }
  // MiB become bytes here: the default 1024 << 20 is 1073741824. An option value of 0 is accepted
  // and gives a limit of zero bytes.
  quota->mStoredBytesLimit = mib << 20;
  return quota;
}

int32_t Server::VoxelClientPermission(uint64_t clientId) const
{
  // The result is -1 when the client has no context, and otherwise the permission's numeric value.
  const auto it = mClientContexts.find(clientId);
  if (it == mClientContexts.end() || !it->second) return -1;
  return static_cast<int32_t>(it->second->GetPermission());
}

std::shared_ptr<ClientContext> Server::CreateClientContext(uint64_t clientId, const std::string& permission,
                                                           const std::string& quotaKey)
{
  auto it = mClientContexts.find(clientId);
  // Null tells the caller that the client already has a context, which is left as it is and not
  // initialized again.
  if (it != mClientContexts.end() && it->second) return nullptr;
  auto context = std::make_shared<ClientContext>(clientId);
  // Without a quota key the client gets one made from its connection id, so it shares its quota
  // with no other connection.
  context->SetUploadQuota(GetUploadQuota(quotaKey.empty() ? UploadQuotaKey(clientId, {}, {}) : quotaKey));
  // The context enters the map and the id list before Init runs, so code that Init reaches through
  // the server pointer can look it up by id.
  mClientContexts[clientId] = context;
  mClientIdList.push_back(static_cast<int64_t>(clientId));
  context->Init(ParseClientPermission(permission), mPlexaFolder, this);
  if (mLua && mLua->IsOpen()) mLua->AddClientRecord(static_cast<int64_t>(clientId));
  return context;
}

std::shared_ptr<ClientContext> Server::GetClientContext(uint64_t clientId) const
{
  auto it = mClientContexts.find(clientId);
  return it == mClientContexts.end() ? nullptr : it->second;
}

void Server::ProcessConnections()
{
  // The order below matters: new connections first, then losses, then flagged clients, and last
  // the test for an empty server.
  if (!mUIStream) return;
  ConnectionInbox::Handover handover = mInbox.Take(mMessagesToProcess);
  std::vector<uint64_t>& lost = handover.lost;
  const std::vector<uint64_t>& connected = handover.connected;
  const std::unordered_map<uint64_t, std::string>& presence = handover.presence;
  for (uint64_t id : handover.overflowed) {
    KE_LOG_ERROR("Server::ProcessConnections: client {} sent more than {} messages or {} bytes in one frame ({})",
                 id, kMaxQueuedMessages, kMaxQueuedBytes, "flagged to disconnect");
    FlagClientToDisconnect(id);
  }

  std::vector<uint64_t> current;
  // The stream's current ids serve to find contexts whose connection ended without a lost event.
  mUIStream->GetClientIds(current);

  // The option's text is passed on as the permission of new clients, with Edit as the default.
  // CreateClientContext parses it.
  const std::string layout = [] {
    const CommandLine* cmd = GetShellServices().GetCommandLine();
    const std::string* value = cmd ? cmd->FindOption("force-ui-layout") : nullptr;
    return value ? *value : std::string("Edit");
  }();
  for (uint64_t id : connected) {
    // A repeated connect event for a client that has a context is ignored. An id that is both in
    // connected and in lost gets a context here and loses it again below, so no context stays
    // behind for a short-lived connection.
    if (GetClientContext(id)) continue;
    const double t0 = SteadySeconds();
    auto p = presence.find(id);
    const std::string presenceId = p != presence.end() ? p->second : std::string();
    const bool own = IsOwnClientConnection(id);
    std::shared_ptr<ClientContext> context = CreateClientContext(
      id, layout, own ? std::string(kOwnClientQuotaKey) : UploadQuotaKey(id, presenceId, mUIStream->GetClientAddress(id)));
    if (!context) continue;
    // CreateClientContext has already run Init by now, so Init does not see these two values.
    context->mPresenceId = presenceId;
    context->mOwnClient = own;
    const double t1 = SteadySeconds();
    // The UI message goes out before the scene sync. Both take their index from the same counter
    // of this client, so their order is fixed for the receiver.
    SendClientMessage(*context);
    const double t2 = SteadySeconds();
    ResyncClient(id);
    // Flushing here sends the new client's scene at once instead of at the end of the frame, and
    // makes t3 include the sending.
    FlushSyncMessages();
    const double t3 = SteadySeconds();
    KE_LOG_INFO("New client {}: context {:.3f} s, UI + scripts {:.3f} s, scene sync {:.3f} s, total {:.3f} s", id,
                t1 - t0, t2 - t1, t3 - t2, t3 - t0);
    // This total is not lowered when clients leave. The auto-close below needs it to tell a server
    // that has emptied from one still waiting for its first client.
    ++mTotalConnections;
  }

  // The ids are collected first because RemoveClient erases from mClientContexts, which must not
  // happen while the loop walks over it.
  std::vector<uint64_t> vanished;
  for (const auto& [id, context] : mClientContexts) {
    if (std::find(current.begin(), current.end(), id) == current.end() &&
        std::find(lost.begin(), lost.end(), id) == lost.end())
      vanished.push_back(id);
  }
  lost.insert(lost.end(), vanished.begin(), vanished.end());
  for (uint64_t id : lost) RemoveClient(id, "disconnections");

  std::vector<uint64_t> flagged;
  // The list is swapped out before the loop, so a client flagged during a removal lands in the new
  // list and waits for the next call instead of changing the one being walked.
  flagged.swap(mClientsToDisconnect);
  for (uint64_t id : flagged) RemoveClient(id, "flagged to disconnect");

  ShellServices& shell = GetShellServices();
  // With three connections so far and no context left, a standalone server asks to exit. With zero
  // connections it keeps waiting. mExitRequested makes the request happen once.
  if (shell.IsStandaloneServer() && !HasOptionKeepOpen() && mClientContexts.empty() && mTotalConnections > 0 &&
      !mExitRequested) {
    mExitRequested = true;
    shell.RequestExitApp(fmt::format(
      "standalone server auto-close: no clients connected anymore ({} connections total)", mTotalConnections));
  }
}

bool Server::HasOptionKeepOpen() const
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  return cmd && cmd->HasOption("keep-server-open");
}

void Server::RemoveClient(uint64_t clientId, const std::string& reason)
{
  // The bridge is told while the context still exists. An id without a context skips this step,
  // but the rest of the removal still runs for it.
  if (mClientContexts.count(clientId)) OnBridgeClientGone(clientId);
  // What the leaving client owned goes back to the server, so nothing is left steered by
  // a peer that is gone.
  if (mScene && mScene->GetRootObject()) {
    std::vector<scene::Object*> objects = mScene->GetRootObject()->GetDescendantsRaw();
    // The root is appended to the list of its descendants so that its owner is reset as well.
    objects.push_back(mScene->GetRootObject().get());
    for (scene::Object* object : objects)
      if (object->mOwner == clientId) object->SetOwner(0);
  }
  if (mUIStream) mUIStream->DisconnectClient(clientId, reason);
  const double now = Now();
  // The presence id is copied into the departure record before the context is erased further down.
  // The iterator stays valid until then, since the sweep in between works on another map.
  auto it = mClientContexts.find(clientId);
  if (it != mClientContexts.end() && it->second && !it->second->mPresenceId.empty())
    mRecentlyDeparted[clientId] = Departure{it->second->mPresenceId, now};
  for (auto d = mRecentlyDeparted.begin(); d != mRecentlyDeparted.end();) {
    // With now at 500, entries older than 380 are erased and one from exactly 380 stays.
    if (d->second.time < now - kDepartureKeepSeconds) d = mRecentlyDeparted.erase(d);
    else ++d;
  }
  if (it != mClientContexts.end()) mClientContexts.erase(it);
  std::erase(mClientIdList, static_cast<int64_t>(clientId));
  // ReceiveUIandSyncMessages handles data records by walking the client contexts, so records of a
  // removed client would otherwise stay in the queue.
  std::erase_if(mMessagesToProcess, [clientId](const ReceivedMessage& m) { return m.clientId == clientId; });
}

// ---------------------------------------------------------------------------------------
// Frame thread: receiving

void Server::ReceiveUIandSyncMessages()
{
  // Each client's data messages are handled strictly by index. A missing index holds back that
  // client's later messages until it arrives or kGapResyncSeconds have passed, and other clients
  // are not held up.
  if (mScene) mScene->SetProcessState("Receive Network Messages");
  // First pass: acknowledgments and prefixes; per client, its data records as (index,
  // queue position), with its share of the queue. Sorted, they give each next index
  // without a rescan (queue order among equal indices).
  struct ClientRecords {
    std::vector<std::pair<uint32_t, size_t>> byIndex;
    size_t count = 0;
    uint64_t bytes = 0;
  };
  std::unordered_map<uint64_t, ClientRecords> perClient;
  for (size_t i = 0; i < mMessagesToProcess.size(); ++i) {
    ReceivedMessage& m = mMessagesToProcess[i];
    if (m.processed) continue;
    if (m.type == static_cast<int32_t>(NetMsgType::Acknowledgment)) {
      // The first byte of an acknowledgment becomes the client's VR flag. One from an unknown
      // client, or without payload, is just discarded.
      if (auto context = GetClientContext(m.clientId); context && !m.payload.data.empty())
        context->mVRFlag = static_cast<uint8_t>(m.payload.data[0]);
      m.processed = true;
      continue;
    }
    if (m.type != static_cast<int32_t>(NetMsgType::Binary)) continue;
    // The index is kept in the record, so a message that waits over several frames has its prefix
    // read once in this pass.
    if (!m.indexRead) {
      MessagePrefix prefix;
      if (!ReadMessagePrefix(m.payload, prefix)) {
        KE_LOG_ERROR("Server::ReceiveUIandSyncMessages: dropped a {}-byte message from client {} ({})",
                     m.payload.data.size(), m.clientId, "shorter than its prefix");
        m.processed = true;
        continue;
      }
      m.index = prefix.index;
      m.indexRead = true;
    }
    ClientRecords& records = perClient[m.clientId];
    records.byIndex.emplace_back(m.index, i);
    ++records.count;
    records.bytes += m.payload.data.size();
  }

  // Second pass, per client in the map's order.
  const double now = Now();
  for (auto& [id, context] : mClientContexts) {
    auto found = perClient.find(id);
    if (found == perClient.end()) {
      // A client with nothing waiting has no gap, so its stall timer is cleared.
      context->mStallStartTime = 0.0;
      continue;
    }
    ClientRecords& records = found->second;
    // These limits apply to everything the client has waiting, including messages held back from
    // earlier frames.
    if (records.count > kMaxQueuedMessages || records.bytes > kMaxQueuedBytes) {
      // A client that keeps a gap open while it floods would grow the queue without end.
      KE_LOG_ERROR("Server::ReceiveUIandSyncMessages: client {} has {} messages ({} bytes) waiting ({})", id,
                   records.count, records.bytes, "flagged to disconnect");
      // Marking the records as processed makes the erase at the end of the method drop the
      // client's backlog.
      for (auto& [index, at] : records.byIndex) mMessagesToProcess[at].processed = true;
      FlagClientToDisconnect(id);
      continue;
    }
    auto& byIndex = records.byIndex;
    // Messages usually arrive in order, so the linear check often saves the sort. Pairs compare by
    // index first and by queue position second.
    if (!std::is_sorted(byIndex.begin(), byIndex.end())) std::sort(byIndex.begin(), byIndex.end());
    bool processedAny = false;
    // Position zero is the smallest possible, so the search lands on the earliest queued record
    // with the expected index.
    auto next = std::lower_bound(byIndex.begin(), byIndex.end(), std::make_pair(context->mExpectedIndex, size_t{0}));
    // With indices 7, 7, 8, 10 and 7 expected, the first 7 is taken and the expectation becomes 8.
    // The second 7 is stepped over, 8 is taken, and the loop ends because 9 is missing while 10
    // waits.
    while (next != byIndex.end() && next->first == context->mExpectedIndex) {
      ReceivedMessage& m = mMessagesToProcess[next->second];
      processedAny = true;
      if (!ProcessMessage(m)) break;
      // Later records of an index already taken stay queued, as before.
      while (next != byIndex.end() && next->first < context->mExpectedIndex) ++next;
    }
    if (processedAny) {
      context->mStallStartTime = 0.0;
      continue;
    }
    if (byIndex.empty() || byIndex.front().first <= context->mExpectedIndex) {
      context->mStallStartTime = 0.0;
      continue;
    }
    const uint32_t smallest = byIndex.front().first;
    // Zero means that no stall is being timed. The first pass that sees the gap starts the timer,
    // and later passes compare against it.
    if (context->mStallStartTime == 0.0) {
      context->mStallStartTime = now;
    } else if (now - context->mStallStartTime > kGapResyncSeconds) {
      KE_LOG_CRITICAL("client {}: scene message {} never arrived, resyncing to {} to unfreeze the stream", id,
                      context->mExpectedIndex, smallest);
      // With 12 expected and 15 the smallest waiting, messages 12 to 14 are given up. Message 15
      // is taken on the next call, since this pass is done with the client.
      context->mExpectedIndex = smallest;
      context->mStallStartTime = 0.0;
    }
  }
  // The erase has to come after both passes, because byIndex holds positions in this vector and an
  // earlier erase would shift them.
  std::erase_if(mMessagesToProcess, [](const ReceivedMessage& m) { return m.processed; });
}

bool Server::ProcessMessage(ReceivedMessage& message)
{
  MessagePrefix prefix;
  if (!ReadMessagePrefix(message.payload, prefix)) return true;
  std::shared_ptr<ClientContext> context = GetClientContext(message.clientId);
  // False means there is no context to deliver to; the record stays unprocessed and the caller
  // stops with this client. True lets the caller go on to the next index, even if the content was
  // bad.
  if (!context) return false;
  // ReceiveUIandSyncMessages passes records whose index already matches. On a mismatch the
  // expectation follows the message.
  if (prefix.index != context->mExpectedIndex) {
    KE_LOG_CRITICAL("Network message queue desynchronized for client {}! received id:{}, expected id:{}",
                    message.clientId, prefix.index, context->mExpectedIndex);
    context->mExpectedIndex = prefix.index;
  }
  // The record is marked and the index advanced before the content is read, so a bad payload
  // cannot block the stream or be handled twice.
  message.processed = true;
  ++context->mExpectedIndex;
  context->mPing = network::ClampHeaderPing(message.header.roundTripTime);

  if (prefix.IsUI()) {
    if (mScene) mScene->SetProcessState("Receive UI Messages");
    // This value appears in the log when reading fails before a chunk is known.
    uint16_t chunk = 0xFFFF;
    // An exception while reading ends this message alone. It is logged, and the client's next
    // index can still be handled.
    try {
      bool changed = false;
      // The refusal line names no peer: the client and chunk go to the bad-message log.
      if (!context->ReceiveMessage(message.payload, chunk, changed))
        mBadMessages.Log(Now(), message.clientId, chunk, "an unrecognized chunk");
      if (changed) mClientChangedPlexaFiles = true;
    } catch (const std::exception& e) {
      mBadMessages.Log(Now(), message.clientId, chunk, e.what());
    }
    return true;
  }
  if (mScene) mScene->SetProcessState("Receive Sync Messages");
  ReceiveSyncMessage(message.payload, message.clientId);
  return true;
}

void Server::ReceiveSyncMessage(XFile& message, uint64_t clientId)
{
  // The profiling scope is closed by a destructor because the method has several early returns.
  struct Scope {
    Scope() { KELog::ScopeBegin("Server::ReceiveSyncMessage"); }
    ~Scope() { KELog::ScopeEnd("Server::ReceiveSyncMessage"); }
  } scope;
  if (message.Remaining() < 4) return;
  const uint32_t generation = message.ReadU32();
  // Calls queued before a Lua reset must not reach the new scripts.
  if (generation != mLuaGeneration || message.Remaining() == 0 || !mScene) return;
  // A message holds any number of records back to back. A bad record ends the reading, since the
  // start of the next one is unknown, but calls read before it have already run.
  while (message.Remaining() > 0) {
    if (message.Remaining() < 2) {
      mBadMessages.Log(Now(), clientId, 0xFFFF, "a sync record shorter than its type");
      return;
    }
    const uint16_t type = message.ReadU16();
    if (type != kScriptRpcRecord) {
      KE_LOG_ERROR("ReceiveSyncMessage - wrong message type");
      return;
    }
    // ReceiveRPC reads the call's fields from the message, and that is what moves the loop
    // forward.
    if (!scene::Script::ReceiveRPC(*mScene, message, static_cast<int64_t>(clientId))) {
      mBadMessages.Log(Now(), clientId, 0xFFFF, "a remote call shorter than its fields");
      return;
    }
  }
}

bool Server::IsVRClient(uint64_t clientId) const
{
  // The answer is false for an unknown client. Otherwise it follows the last acknowledgment that
  // carried a payload.
  auto context = GetClientContext(clientId);
  return context && context->mVRFlag != 0;
}

// ---------------------------------------------------------------------------------------
// Frame thread: sending

uint32_t Server::SendMessage(uint64_t clientId, XFile message, bool sync)
{
  if (!mUIStream) return 0;
  // The size is taken now because the message is moved away in the call to SendMsg.
  const float size = static_cast<float>(message.data.size());
  KELog::AddFrameValue("UIStream/Server/Data Size Sent per Sec", size);
  KELog::AddFrameValue(sync ? "UIStream/Server/SyncData/Data Size Sent per Sec"
                            : "UIStream/Server/UIData/Data Size Sent per Sec",
                       size);
  if (message.data.empty()) KE_LOG_WARN("Server sends null message.");
  // UI and sync messages share one running index per client, so the receiver can order them
  // together. A message to an id without a context goes out unstamped.
  if (auto context = GetClientContext(clientId)) StampMessageIndex(message, context->mOutgoingIndex++);
  return mUIStream->SendMsg(clientId, NetMsgType::Binary, network::MessagePriority::Sync, std::move(message)) ? 1u
                                                                                                             : 0u;
}

uint32_t Server::SendMessageUI(uint64_t clientId, XFile message) { return SendMessage(clientId, std::move(message), false); }

uint32_t Server::SendMessageSync(uint64_t clientId, XFile message)
{
  return SendMessage(clientId, std::move(message), true);
}

void Server::SendClientMessage(ClientContext& context)
{
  XFile message;
  // Nothing is sent when the context reports no message, so idle clients use up no index.
  if (context.GetMessageToSend(message)) SendMessageUI(context.GetClientId(), std::move(message));
}

void Server::FlushSyncMessages()
{
  if (!mLua || !mLua->IsOpen()) return;
  // The finished records are sent first and then reset with the current Lua generation.
  // ReceiveSyncMessage compares the generation in incoming messages with the same member.
  for (auto& [id, record] : mLua->FinishFrameRecords()) SendMessageSync(static_cast<uint64_t>(id), std::move(record));
  mLua->ResetFrameRecords(mLuaGeneration);
}

void Server::ResyncAllClients()
{
  // One flush after the loop sends what was recorded for all clients together.
  for (auto& [id, context] : mClientContexts) ResyncClient(id);
  FlushSyncMessages();
}

void Server::SendMessages()
{
  KELog::ScopeBegin("SUFi/Server Send Messages");
  // UI messages go first. Point lights and particles are synced before the flush so that what they
  // record leaves in this frame.
  for (auto& [id, context] : mClientContexts) SendClientMessage(*context);
  SyncPointLights(0);
  SyncParticles(0);
  FlushSyncMessages();
  KELog::ScopeEnd("SUFi/Server Send Messages");
}

} // namespace ke::studio
