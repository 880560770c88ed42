#include "TcpServer.h"

#include "Core/Log/KELog.h"

#include "ClientIdRegistry.h"
#include "PlexaManager.h"
#include "RepeatedLines.h"
#include "SdlNetwork.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Log/ProgrammerError.h"
#include "Core/Script/FrameTime.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ke::network {

namespace {

constexpr int kReadRounds = 64;
constexpr double kWarnInterval = 15.0;

// One process-wide last time per warning: the first occurrence is written, then at
// most one every 15 s.
bool ThrottleAllows(std::atomic<double>& last)
{
  const double now = GetAppTime();
  double seen = last.load(std::memory_order_relaxed);
  if (now - seen < kWarnInterval) return false;
  return last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

std::atomic<double> gSendToRemovedWarned{-1e9};
std::atomic<double> gListRemovedWarned{-1e9};
std::atomic<double> gMessageFromRemovedWarned{-1e9};

// A warning that may come again and again (a listen retried every frame while its port
// stays taken, every refused connection of a flood): the same text at most once per 15 s.
template <typename... Args>
void WarnRepeated(fmt::format_string<Args...> format, Args&&... args)
{
  WarnRepeatedLine(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace

TcpServer::TcpServer(std::string name, uint32_t version, bool noConnectionTicket, Limits limits,
                     const Options& options, const SetupFunction& setup)
    : mName(std::move(name)), mVersion(version), mNoConnectionTicket(noConnectionTicket),
      mMaxConnections(limits.first), mExtraConnections(limits.second), mOptions(options)
{
  mTicketAnswers->server = this;
  if (setup) setup(*this, mStateSignal, mMessageSignal);
}

std::unique_ptr<TcpServer> TcpServer::Create(const std::string& name, uint32_t version, uint16_t port,
                                             bool noConnectionTicket, Limits limits, SetupFunction setup,
                                             bool tryNextPorts, uint16_t* outPort, const Options& options)
{
  if (limits.first == 0) limits.first = 1;
  if (limits.second < 0) limits.second = 16;
  std::unique_ptr<TcpServer> server(new TcpServer(name, version, noConnectionTicket, limits, options, setup));
  InfoRepeatedLine(fmt::format("Creating Server socket on port {}{} with max {} connections + {} extra", port,
                               tryNextPorts ? " (will try the next ports if it's taken)" : "", limits.first,
                               limits.second));
  NET_Init();

  const int attempts = tryNextPorts ? 100 : 1;
  const char* bindAddress = options.bindAddress.empty() ? nullptr : options.bindAddress.c_str();
  for (int i = 0; i < attempts && !server->mListener; ++i) {
    const uint16_t tryPort = static_cast<uint16_t>(port + 50 * i);
    server->mListener = NET_CreateServer(bindAddress, tryPort);
    if (!server->mListener)
      WarnRepeated("TcpServer: failed to bind the listening socket on port {}: {}", tryPort, NET_GetError());
  }
  if (!server->mListener) {
    WarnRepeated("TcpServer: failed to create the listening socket after {} attempt(s): {}", attempts,
                 NET_GetError());
    return nullptr;
  }
  server->mPort = NET_GetServerPort(server->mListener);
  if (outPort) *outPort = server->mPort;
  KE_LOG_INFO("TcpServer '{}' listening on port {}", name, server->mPort);

  server->mWakeUp = NET_CreateWakeUp();
  if (!server->mWakeUp) {
    KE_LOG_WARN("TcpServer: Failed to create a wakeup loopback connection: {}", NET_GetError());
    return nullptr;
  }
  if (!server->StartReceiving()) return nullptr;
  return server;
}

TcpServer::~TcpServer()
{
  if (mReceiving) {
    mEnding.store(true, std::memory_order_release);
    mReceiving->Stop(false);
    // Past the one-byte rule: the thread must see this even with a byte in flight.
    if (mWakeUp) NET_SignalWakeUp(mWakeUp);
    mReceiving->JoinThread();
  }
  // A check still running answers nobody: its request is aborted and its thread ends.
  {
    std::lock_guard lock(mTicketAnswers->mutex);
    mTicketAnswers->server = nullptr;
  }
  for (auto& t : mTicketThreads) t.cancel->store(true);
  for (auto& t : mTicketThreads) t.thread.join();
  mTicketThreads.clear();
  mScratch.clear();
  // The sessions of connections still held are freed as a removal frees them: the
  // registry outlives this server, and a session left bound there would have its next
  // connection to this stream, on a server made again in this process, refused.
  for (const auto& [ptr, c] : mPending)
    if (!c->IsRemoved() && c->GetClientId() != ClientConnection::kNoClientId)
      ClientIdRegistry::Instance().Release(c->GetSessionId(), mName);
  {
    std::lock_guard lock(mClientsLock);
    for (const auto& [id, c] : mClients)
      if (!c->IsRemoved()) ClientIdRegistry::Instance().Release(c->GetSessionId(), mName);
    mClients.clear();
  }
  mPending.clear();
  mReceiving.reset();
  NET_DestroyWakeUp(mWakeUp);
  NET_DestroyServer(mListener);
}

bool TcpServer::StartReceiving()
{
  mReceiving = std::make_unique<Dispatcher>("server", false, true, Dispatcher::Kind::Queue);
  return mReceiving->RunThread([] { return true; }, nullptr, [this](Dispatcher&) { ReceiveUntilTask(); });
}

void TcpServer::ReceiveUntilTask()
{
  // Passes follow one another here rather than through the dispatcher, which would take
  // its queue's lock and hand out its idle step between them.
  // A posted task ("remove client") or the end wakes the wait and is served at once.
  do Receive();
  while (!mEnding.load(std::memory_order_acquire) && mReceiving->GetSize() == 0);
}

bool TcpServer::IsReceivingThread() const
{
  return mReceiving && mReceiving->IsDispatcherThread();
}

int32_t TcpServer::WaitTimeout(double now) const
{
  // Output that waits for the kernel wakes the wait through the socket's writability,
  // new frames and ticket answers through the wake-up: only deadlines bound it.
  double next = HUGE_VAL;
  auto consider = [&](const ClientConnection& c) {
    if (c.IsInputHeld()) {
      if (mOptions.ticketCheckDeadline > 0) next = std::min(next, c.GetTicketCheckSince() + mOptions.ticketCheckDeadline);
    } else if (mOptions.handshakeDeadline > 0 && c.GetPhase() == Protocol::Phase::New) {
      next = std::min(next, c.GetAcceptTime() + mOptions.handshakeDeadline);
    }
    if (AcknowledgmentDue(c))
      next = std::min(next, std::max(c.GetAcknowledgmentSince(), mFrameHeldAt) + mOptions.acknowledgmentDeadline);
    if (mOptions.partialMessageDeadline > 0 && c.GetPhase() == Protocol::Phase::Connected && c.HasPartialMessage())
      next = std::min({next, c.GetLastReceiveTime() + mOptions.partialMessageDeadline, PartialMessageEnd(c)});
    if (auto removal = c.GetRemoval(); removal && !removal->ran)
      next = std::min(next, removal->requestedAt + mOptions.removalBound);
  };
  for (const auto& c : mScratch) consider(*c);
  if (next == HUGE_VAL) return -1;
  const double ms = std::ceil((next - now) * 1000.0) + 1.0;
  return static_cast<int32_t>(std::clamp(ms, 1.0, 60000.0));
}

double TcpServer::PartialMessageEnd(const ClientConnection& c) const
{
  const double rate = mOptions.partialMessageRate > 0 ? mOptions.partialMessageRate : HUGE_VAL;
  return c.GetPartialMessageSince() + mOptions.partialMessageDeadline + double(c.GetPartialMessageBytes()) / rate;
}

void TcpServer::Receive()
{
  mScratch.clear();
  {
    std::lock_guard lock(mClientsLock);
    for (auto& [id, c] : mClients) mScratch.push_back(c);
  }
  for (auto& [ptr, c] : mPending) mScratch.push_back(c);
  // Frames these connections get on this thread before the pass's flush leave with it.
  ++mPass;
  for (auto& c : mScratch) c->SetFlushPass(mPass);
  mFlushAhead = true;

  std::vector<NET_Waitable> entries(2 + mScratch.size());
  entries[0].server = mListener;
  entries[1].wakeUp = mWakeUp;
  // A connection whose input is held (its ticket is being checked) is not read: its
  // socket is left out of the wait, which would otherwise return at once.
  for (size_t i = 0; i < mScratch.size(); ++i)
    if (!mScratch[i]->IsInputHeld()) entries[2 + i].socket = mScratch[i]->GetSocket();
  const int rc = NET_WaitUntilInputAvailable(entries.data(), static_cast<int>(entries.size()),
                                             WaitTimeout(GetAppTime()));
  if (rc < 0) {
    KE_LOG_WARN("TcpServer: NET_WaitUntilInputAvailable failed: {}", NET_GetError());
    mFlushAhead = false;
    return;
  }

  for (int round = 0; round < kReadRounds; ++round) {
    bool any = false;
    for (auto& c : mScratch)
      if (!c->IsRemoved() && c->Receive()) any = true;
    if (!any) break;
  }
  // The wake-up is taken before the ticket answers are: an answer that comes between
  // the two signals a wake-up of its own. Taken after them, that signal would be
  // swallowed, and the answer would wait for the check's deadline.
  ConsumeWakeup();
  TakeTicketResults();
  AcceptNewClients();
  EndStalledConnections(GetAppTime());
  StartTicketChecks();

  bool pending = false;
  mFlushAhead = false;
  for (auto& c : mScratch)
    if (!c->IsRemoved() && c->FlushOutbox()) pending = true;
  mPendingOutput = pending;
}

void TcpServer::SpareFromAcknowledgmentDeadline(const Guid& session)
{
  std::lock_guard<std::mutex> lock(mSparedLock);
  mSparedSession = session;
}

bool TcpServer::AcknowledgmentDue(const ClientConnection& c) const
{
  if (mOptions.acknowledgmentDeadline <= 0 || c.GetPhase() != Protocol::Phase::Acknowledgment) return false;
  std::lock_guard<std::mutex> lock(mSparedLock);
  return mSparedSession.IsEmpty() || c.GetSessionId() != mSparedSession;
}

void TcpServer::EndStalledConnections(double now)
{
  // A client acknowledges from its frame thread. While this process's frame thread is held
  // in one long frame (a slow load, a long self-check), the studio's own client cannot, and
  // no client is closed for that time: the acknowledgment deadlines run from its end.
  if (mOptions.acknowledgmentDeadline > 0) {
    const double moved = KELog::GetMainThreadLastMove();
    const double held = std::min(1.0, mOptions.acknowledgmentDeadline / 3);
    if (moved >= 0 && KELog::Now() - moved > held) mFrameHeldAt = now;
  }
  for (auto& c : mScratch) {
    if (c->IsRemoved()) continue;
    if (auto removal = c->GetRemoval(); removal && !removal->ran && now - removal->requestedAt > mOptions.removalBound) {
      KE_LOG_WARN("TcpServer '{}': connection #{} did not take its status within {}s, probably broken connection",
                  mName, c->GetConnectionNumber(), mOptions.removalBound);
      removal->Run();
      continue;
    }
    if (c->IsInputHeld()) {
      if (mOptions.ticketCheckDeadline > 0 && now - c->GetTicketCheckSince() > mOptions.ticketCheckDeadline) {
        KE_LOG_WARN("TcpServer '{}': the ticket check of connection #{} took over {}s, refusing it", mName,
                    c->GetConnectionNumber(), mOptions.ticketCheckDeadline);
        for (auto& t : mTicketThreads)
          if (t.connectionNumber == c->GetConnectionNumber()) t.cancel->store(true);
        c->CompleteTicketCheck(false);
      }
      continue;
    }
    if (AcknowledgmentDue(*c) &&
        now - std::max(c->GetAcknowledgmentSince(), mFrameHeldAt) > mOptions.acknowledgmentDeadline) {
      KE_LOG_WARN("TcpServer '{}': connection #{} sent no acknowledgment within {}s, closing it", mName,
                  c->GetConnectionNumber(), mOptions.acknowledgmentDeadline);
      RemoveClient(*c, "no acknowledgment");
      continue;
    }
    if (mOptions.partialMessageDeadline > 0 && c->GetPhase() == Protocol::Phase::Connected &&
        c->HasPartialMessage()) {
      // A message trickled a byte at a time never goes quiet: it is also timed from its
      // first byte.
      const bool quiet = now - c->GetLastReceiveTime() > mOptions.partialMessageDeadline;
      if (quiet || now > PartialMessageEnd(*c)) {
        if (quiet)
          KE_LOG_WARN("TcpServer '{}': client {} left a message unfinished for {}s, disconnecting it", mName,
                      c->GetClientId(), mOptions.partialMessageDeadline);
        else
          KE_LOG_WARN("TcpServer '{}': client {} took over {:.0f}s for a message of {} bytes, disconnecting it",
                      mName, c->GetClientId(), now - c->GetPartialMessageSince(), c->GetPartialMessageBytes());
        RemoveClient(*c, "message not completed");
        continue;
      }
    }
    if (mOptions.handshakeDeadline > 0 && c->GetPhase() == Protocol::Phase::New &&
        now - c->GetAcceptTime() > mOptions.handshakeDeadline) {
      KE_LOG_WARN("TcpServer '{}': connection #{} sent no handshake within {}s, closing it", mName,
                  c->GetConnectionNumber(), mOptions.handshakeDeadline);
      RemoveClient(*c, "no handshake");
      continue;
    }
    if (!c->IsToBeRemoved() && c->GetSendQueueBytes() > mOptions.sendBacklogCap) {
      const std::string text = fmt::format("send backlog over {} bytes", mOptions.sendBacklogCap);
      KE_LOG_WARN("TcpServer '{}': client {} has a {}, disconnecting it", mName, c->GetClientId(), text);
      c->SetToBeRemoved();
      XFile status;
      status.WriteU8(0);
      status.WriteU16(StatusCode::DisconnectedByOwner);
      status.WriteString(text);
      // Best effort: a client this far behind is removed without waiting for it.
      c->QueueMsg(NetMsgType::Status, MessagePriority::Protocol, std::move(status));
      RemoveClient(*c, text);
    }
  }
}

void TcpServer::FlushDue(ClientConnection& connection)
{
  // Answers made while this pass reads go out with its flush; a frame made anywhere else
  // on this thread (a task, a done function, a connection accepted in this pass) wakes
  // the next pass as other threads' frames do.
  if (mFlushAhead && connection.GetFlushPass() == mPass) return;
  WakeUp();
}

void TcpServer::WakeUp()
{
  std::lock_guard lock(mWakeUpLock);
  if (!mWakeUpAllowed) return;
  if (NET_SignalWakeUp(mWakeUp)) mWakeUpAllowed = false;
  else KE_LOG_WARN("TcpServer: wakeup loopback write failed: {}", NET_GetError());
}

void TcpServer::ConsumeWakeup()
{
  bool failed = false;
  if (NET_ConsumeWakeUp(mWakeUp, failed)) {
    std::lock_guard lock(mWakeUpLock);
    mWakeUpAllowed = true;
  } else if (failed) {
    KE_LOG_WARN("TcpServer: wakeup loopback read failed: {}", NET_GetError());
  }
}

void TcpServer::AcceptNewClients()
{
  const uint32_t clientCount = GetClientCount();
  const uint64_t halfOpenLimit = mOptions.halfOpenLimit
                                   ? mOptions.halfOpenLimit
                                   : static_cast<uint64_t>(mMaxConnections) + static_cast<uint32_t>(mExtraConnections);
  // Connections accepted from here on have not been read yet: none of them makes way.
  mAcceptPass = mNextConnectionNumber;
  for (;;) {
    NET_StreamSocket* socket = nullptr;
    if (!NET_AcceptClient(mListener, &socket)) {
      KE_LOG_WARN("TcpServer: accept failed: {}", NET_GetError());
      return;
    }
    if (!socket) return;
    // Served clients and half-open connections are counted apart: sockets that never
    // finish joining cannot fill the room of served ones.
    // Those told to go (their status on its way) no longer hold a place.
    uint64_t halfOpen = 0, extras = 0;
    for (const auto& [ptr, c] : mPending)
      if (!c->IsToBeRemoved()) (c->IsExtraConnection() ? extras : halfOpen) += 1;
    bool extra = clientCount >= mMaxConnections;
    bool refuse = false;
    if (extra) refuse = extras >= static_cast<uint32_t>(mExtraConnections);
    else if (halfOpen >= halfOpenLimit && !EvictHalfOpen(false, nullptr, "room for a new connection")) {
      // No place to make: the extra room, whose connections hear "server is full" at their
      // handshake, takes it while it lasts.
      extra = true;
      refuse = extras >= static_cast<uint32_t>(mExtraConnections);
    }
    if (refuse) {
      NET_DestroyStreamSocket(socket);
      // At most now and then: a peer that keeps connecting must not fill the log.
      WarnRepeatedLine("TcpServer: silently rejecting a connection attempt: too many clients");
      mStateSignal.Emit({0, std::string(), ServerStateSignal::ClientConnectionRefused, std::string()});
      continue;
    }
    const uint64_t number = mNextConnectionNumber++;
    KE_LOG_INFO("TcpServer '{}': connection #{} attempting to connect, the client id is assigned on handshake",
                mName, number);
    auto connection = std::make_shared<ClientConnection>(socket, *this, number, mName, mVersion,
                                                         mNoConnectionTicket, extra);
    connection->SetServerParams(mServerParams[0], mServerParams[1]);
    connection->SetMessageLimit(mOptions.messageLimit);
    mPending.emplace(connection.get(), connection);
  }
}

bool TcpServer::EvictHalfOpen(bool acknowledgingOnly, const ClientConnection* keep, const char* why)
{
  ClientConnection* silent = nullptr;
  ClientConnection* waiting = nullptr;
  for (const auto& [ptr, c] : mPending) {
    if (c.get() == keep || c->IsExtraConnection() || c->IsRemoved() || c->IsToBeRemoved() ||
        c->GetConnectionNumber() >= mAcceptPass)
      continue;
    if (c->GetPhase() == Protocol::Phase::New && !c->IsInputHeld()) {
      if (!silent || c->GetAcceptTime() < silent->GetAcceptTime()) silent = c.get();
    } else if (c->GetPhase() == Protocol::Phase::Acknowledgment) {
      if (!waiting || c->GetAcknowledgmentSince() < waiting->GetAcknowledgmentSince()) waiting = c.get();
    }
  }
  ClientConnection* victim = acknowledgingOnly ? waiting : (silent ? silent : waiting);
  if (!victim) return false;
  KE_LOG_WARN("TcpServer '{}': closing half-open connection #{} to make {}", mName, victim->GetConnectionNumber(), why);
  // Told why before it goes: an honest client that was only slow learns the server is full
  // instead of seeing its join cut off. The removal bound still ends one that never reads.
  victim->Refuse(StatusCode::ServerFull);
  return true;
}

bool TcpServer::HasRoomForHandshake(ClientConnection& connection)
{
  // Served clients and those already answered count against the maximum; the stalest
  // answered one that has not acknowledged makes way for a new handshake.
  uint64_t answered = 0;
  for (const auto& [ptr, c] : mPending)
    if (c.get() != &connection && !c->IsRemoved() && !c->IsToBeRemoved() &&
        c->GetPhase() == Protocol::Phase::Acknowledgment)
      ++answered;
  if (GetClientCount() + answered < mMaxConnections) return true;
  return EvictHalfOpen(true, &connection, "room for a new handshake");
}

ClientConnection* TcpServer::FindPending(uint64_t connectionNumber)
{
  for (const auto& [ptr, c] : mPending)
    if (c->GetConnectionNumber() == connectionNumber && !c->IsRemoved()) return c.get();
  return nullptr;
}

void TcpServer::OnTicketCheck(ClientConnection& connection, const std::string& ticket)
{
  mTicketQueue.push_back({connection.GetConnectionNumber(), ticket});
  StartTicketChecks();
}

void TcpServer::StartTicketChecks()
{
  for (auto it = mTicketThreads.begin(); it != mTicketThreads.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = mTicketThreads.erase(it);
    } else {
      ++it;
    }
  }
  while (!mTicketQueue.empty() && mTicketThreads.size() < kMaxTicketChecks) {
    TicketCheck check = std::move(mTicketQueue.front());
    mTicketQueue.pop_front();
    ClientConnection* c = FindPending(check.connectionNumber);
    if (!c || !c->IsInputHeld()) continue; // decided or gone while it waited
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const uint64_t number = check.connectionNumber;
    std::thread thread([check = std::move(check), finished, cancel, answers = mTicketAnswers] {
      TicketVerification verification;
      PlexaManager::Instance().VerifyClientByTicketEx(verification, check.ticket, cancel);
      {
        std::lock_guard lock(answers->mutex);
        if (answers->server) {
          answers->answers.emplace_back(check.connectionNumber, std::move(verification));
          answers->server->WakeUp();
        }
      }
      finished->store(true, std::memory_order_release);
    });
    mTicketThreads.push_back({number, std::move(thread), std::move(finished), std::move(cancel)});
  }
}

void TcpServer::TakeTicketResults()
{
  std::vector<std::pair<uint64_t, TicketVerification>> answers;
  {
    std::lock_guard lock(mTicketAnswers->mutex);
    answers.swap(mTicketAnswers->answers);
  }
  for (auto& [number, verification] : answers)
    if (ClientConnection* c = FindPending(number)) {
      const bool valid = verification.ok;
      mVerifications[number] = std::move(verification);
      c->CompleteTicketCheck(valid);
    }
}

bool TcpServer::OnClientHandshake(ClientConnection& connection)
{
  if (!mPending.count(&connection)) KE_LOG_ERROR("handshake from an unknown connection");
  if (connection.GetSessionId().IsEmpty())
    KE_LOG_WARN("TcpServer '{}': client '{}' presented no session guid - its id will not match the id of its other "
                "stream",
                mName, connection.GetClientStreamName());
  const uint64_t id =
    ClientIdRegistry::Instance().Acquire(connection.GetSessionId(), mName, connection.GetConnectionTicket());
  if (id == ClientIdRegistry::kFailed) {
    KE_LOG_WARN("TcpServer '{}': refusing connection with session {}, this stream is already bound to it", mName,
                SessionIdForLog(connection.GetSessionId()));
    return false;
  }
  connection.SetClientId(id);
  KE_LOG_INFO("TcpServer '{}': client session {} is client id {}", mName, SessionIdForLog(connection.GetSessionId()),
              id);
  return true;
}

void TcpServer::OnWaitingForClientAcknowledgment(uint64_t clientId, const std::string& ticket)
{
  KE_LOG_INFO("TcpServer: connection to client {} established, waiting for acknowledgment to consider it connected",
              clientId);
  // The owner may take what the ticket check found rather than ask the platform again.
  for (const auto& [ptr, c] : mPending)
    if (c->GetClientId() == clientId && !c->IsRemoved()) {
      if (const auto it = mVerifications.find(c->GetConnectionNumber()); it != mVerifications.end()) {
        std::lock_guard lock(mReportedLock);
        mReported[clientId] = std::move(it->second);
        mVerifications.erase(it);
      }
      break;
    }
  mStateSignal.Emit({clientId, ticket, ServerStateSignal::WaitingForClientAcknowledgment, std::string()});
  std::lock_guard lock(mReportedLock);
  mReported.erase(clientId); // not taken by any slot
}

bool TcpServer::TakeTicketVerification(uint64_t clientId, TicketVerification& out)
{
  std::lock_guard lock(mReportedLock);
  const auto it = mReported.find(clientId);
  if (it == mReported.end()) return false;
  out = std::move(it->second);
  mReported.erase(it);
  return true;
}

void TcpServer::OnClientConnect(ClientConnection& connection)
{
  const uint64_t id = connection.GetClientId();
  if (id == ClientConnection::kNoClientId) KE_LOG_ERROR("a connection without a client id can't be connected");
  KE_LOG_INFO("TcpServer '{}': client {} successfully connected", mName, id);
  const auto it = mPending.find(&connection);
  if (it == mPending.end()) {
    KE_LOG_ERROR("TcpServer '{}': client {} connected from an unknown connection", mName, id);
    return;
  }
  {
    std::lock_guard lock(mClientsLock);
    mClients[id] = it->second;
  }
  mPending.erase(it);
  mStateSignal.Emit({id, connection.GetConnectionTicket(), ServerStateSignal::ClientConnected, std::string()});
}

void TcpServer::OnMessage(uint64_t clientId, NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload)
{
  {
    std::lock_guard lock(mClientsLock);
    const auto it = mClients.find(clientId);
    if (it != mClients.end() && it->second->IsToBeRemoved()) {
      if (ThrottleAllows(gMessageFromRemovedWarned))
        KE_LOG_WARN("Server '{}': receiving a message from client={} which is going to be removed, discarding", mName,
                    clientId);
      return;
    }
  }
  mMessageSignal.Emit(clientId, type, timestamps, payload);
}

void TcpServer::OnConnectionLost(ClientConnection& connection)
{
  RemoveClient(connection, "connection lost");
}

void TcpServer::OnClientError(ClientConnection& connection, const std::string& text)
{
  RemoveClient(connection, text);
}

void TcpServer::RemoveClient(ClientConnection& connection, const std::string& reason)
{
  if (!IsReceivingThread()) {
    KE_PROGRAMMER_ERROR("must be called on receiving thread");
    // The tables belong to the receiving thread: the removal runs there.
    ClientConnection* target = &connection;
    mReceiving->Post("remove client", [this, target, reason] {
      if (const auto it = mPending.find(target); it != mPending.end()) {
        RemoveOnReceivingThread(*it->second, reason);
        return;
      }
      std::shared_ptr<ClientConnection> found;
      {
        std::lock_guard lock(mClientsLock);
        for (auto& [id, c] : mClients)
          if (c.get() == target) found = c;
      }
      if (found) RemoveOnReceivingThread(*found, reason);
    });
    WakeUp();
    return;
  }
  RemoveOnReceivingThread(connection, reason);
}

void TcpServer::RemoveOnReceivingThread(ClientConnection& connection, const std::string& reason)
{
  const uint64_t id = connection.GetClientId();
  const auto pending = mPending.find(&connection);
  if (pending != mPending.end()) {
    connection.MarkRemoved();
    if (id != ClientConnection::kNoClientId) ClientIdRegistry::Instance().Release(connection.GetSessionId(), mName);
    const std::string ticket = connection.GetConnectionTicket();
    mVerifications.erase(connection.GetConnectionNumber());
    auto keep = pending->second; // the signal's slots may look at the connection's server
    mPending.erase(pending);
    mStateSignal.Emit({id, ticket, ServerStateSignal::ClientConnectionRefused, std::string()});
    return;
  }
  if (id == ClientConnection::kNoClientId) {
    if (connection.MarkRemoved()) KE_LOG_ERROR("TcpServer '{}': removing an unknown connection", mName);
    return;
  }
  std::shared_ptr<ClientConnection> removed;
  {
    std::lock_guard lock(mClientsLock);
    const auto it = mClients.find(id);
    if (it == mClients.end() || it->second.get() != &connection) return; // removed already
    removed = it->second;
    ClientIdRegistry::Instance().Release(connection.GetSessionId(), mName);
    mClients.erase(it);
  }
  connection.MarkRemoved();
  mStateSignal.Emit({id, connection.GetConnectionTicket(), ServerStateSignal::ClientConnectionLost, reason});
}

void TcpServer::RemoveClient(uint64_t clientId, const std::string& reason)
{
  if (!IsReceivingThread()) {
    KE_PROGRAMMER_ERROR("must be called on receiving thread");
    mReceiving->Post("remove client", [this, clientId, reason] { RemoveClient(clientId, reason); });
    WakeUp();
    return;
  }
  std::shared_ptr<ClientConnection> connection;
  {
    std::lock_guard lock(mClientsLock);
    const auto it = mClients.find(clientId);
    if (it != mClients.end()) connection = it->second;
  }
  if (connection) RemoveOnReceivingThread(*connection, reason);
}

void TcpServer::DisconnectClient(uint64_t clientId, const std::string& reason, DoneFunction done)
{
  if (IsReceivingThread()) KE_PROGRAMMER_ERROR("can't be called on receiving thread");
  const double start = GetAppTime();
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  if (it == mClients.end() || it->second->IsToBeRemoved()) return;
  ClientConnection& connection = *it->second;
  connection.SetToBeRemoved();
  XFile status;
  status.WriteU8(0);
  status.WriteU16(StatusCode::DisconnectedByOwner);
  status.WriteString(reason.empty() ? "reason not provided" : reason);
  // Removed once the status has left, or after the bound for a peer that stopped reading.
  auto removal = std::make_shared<ClientConnection::Removal>();
  removal->requestedAt = start;
  removal->run = [this, clientId, reason, done = std::move(done), start] {
    mReceiving->Post("remove client", [this, clientId, reason, done, start] {
      RemoveClient(clientId, reason);
      const double elapsed = GetAppTime() - start;
      if (elapsed > mOptions.removalBound)
        KE_LOG_WARN("it took {}s to disconnect client {}, probably broken connection", elapsed, clientId);
      else
        KE_LOG_INFO("it took {}s to disconnect client {}", elapsed, clientId);
      if (done) done(*this, clientId);
    });
    WakeUp();
  };
  connection.SetRemoval(removal);
  connection.QueueMsg(NetMsgType::Status, MessagePriority::Protocol, std::move(status),
                      [removal] { removal->Run(); });
}

void TcpServer::DisconnectAllClients(const std::string& reason)
{
  std::vector<uint64_t> ids;
  GetClientIds(ids);
  for (const uint64_t id : ids) DisconnectClient(id, reason);
}

void TcpServer::SetServerParams(const std::array<uint32_t, 2>& params)
{
  mServerParams = params;
}

std::shared_ptr<ClientConnection> TcpServer::GetClientConnection(uint64_t clientId)
{
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  if (it == mClients.end()) return nullptr;
  if (it->second->IsToBeRemoved()) {
    if (ThrottleAllows(gSendToRemovedWarned))
      KE_LOG_WARN("Server '{}': sending a message to client={} which is going to be removed, discarding", mName,
                  clientId);
    return nullptr;
  }
  return it->second;
}

bool TcpServer::SendMsg(uint64_t clientId, NetMsgType type, MessagePriority priority, XFile payload)
{
  const auto connection = GetClientConnection(clientId);
  if (!connection) return false;
  connection->QueueMsg(type, priority, std::move(payload));
  return true;
}

uint32_t TcpServer::GetClientCount()
{
  std::lock_guard lock(mClientsLock);
  return static_cast<uint32_t>(mClients.size());
}

void TcpServer::GetClientIds(std::vector<uint64_t>& ids)
{
  std::lock_guard lock(mClientsLock);
  for (const auto& [id, c] : mClients) {
    if (c->IsToBeRemoved()) {
      if (ThrottleAllows(gListRemovedWarned)) KE_LOG_WARN("client {} ignored as it's going to be removed", id);
      continue;
    }
    ids.push_back(id);
  }
}

std::string TcpServer::GetClientName(uint64_t clientId)
{
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  return it == mClients.end() ? std::string() : it->second->GetClientStreamName();
}

std::string TcpServer::GetClientAddress(uint64_t clientId)
{
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  return it == mClients.end() ? std::string() : NET_GetStreamSocketPeer(it->second->GetSocket());
}

Guid TcpServer::GetClientSessionId(uint64_t clientId)
{
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  return it == mClients.end() ? Guid() : it->second->GetSessionId();
}

uint64_t TcpServer::GetSendQueueSize(uint64_t clientId)
{
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  return it == mClients.end() ? 0 : it->second->GetSendQueueSize();
}

uint64_t TcpServer::GetSendQueueBytes(uint64_t clientId)
{
  std::lock_guard lock(mClientsLock);
  const auto it = mClients.find(clientId);
  return it == mClients.end() ? 0 : it->second->GetSendQueueBytes();
}

} // namespace ke::network
