// ke::network::TcpServer: the listening end of one named stream on the server side,
// made through CreateServerStream (NetworkStreams.h). It accepts connections up to a
// limit plus a margin that is only told "server is full", keeps one ClientConnection
// per accepted socket, binds each client's session to an id through the process-wide
// ClientIdRegistry, and reports arrivals and departures through its state signal and
// messages through its message signal. One receiving thread reads, accepts, flushes and
// removes; other threads send, query and disconnect through the locked client table and
// wake the receiving thread through an eventfd.
//
// The receiving thread also ends what a hostile or broken peer would otherwise hold
// forever: a handshake, an acknowledgment or a begun message that does not arrive in
// time, a send backlog over its cap, a removal whose status message never leaves.
// Connections that are not served yet (half-open) have room of their own: when it is
// full the stalest of them makes way for a newcomer, so silent or unacknowledged
// sockets cannot keep a real client out. Ticket checks run off the receiving thread.
#pragma once

#include "ClientConnection.h"
#include "PlexaManager.h"
#include "Protocol.h"
#include "StreamEnums.h"

#include "Core/TSignal.h"
#include "Core/Thread/Dispatcher.h"

#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ke::network {

struct NET_Server;
struct NET_WakeUp;

class IAmServer
{
public:
  struct ServerState
  {
    uint64_t clientId = 0; // 0: rejected for lack of room; all bits set: removed before it had an id
    std::string ticket;
    ServerStateSignal signal = ServerStateSignal::ClientConnectionRefused;
    std::string reason;
  };
  using StateSignal = TSignal<const ServerState&>;
  using MessageSignal = TSignal<uint64_t, NetMsgType, const NetMsgTimestamps&, XFile&>;
  using DoneFunction = std::function<void(IAmServer&, uint64_t)>;

  virtual ~IAmServer() = default;
  virtual void SetServerParams(const std::array<uint32_t, 2>& params) = 0;
  virtual bool SendMsg(uint64_t clientId, NetMsgType type, MessagePriority priority, XFile payload) = 0;
  virtual void DisconnectClient(uint64_t clientId, const std::string& reason, DoneFunction done = nullptr) = 0;
  virtual uint32_t GetClientCount() = 0;
  virtual void GetClientIds(std::vector<uint64_t>& ids) = 0;
  virtual std::string GetClientName(uint64_t clientId) = 0;
  // The client's address without its port ("127.0.0.1"); empty when unknown.
  virtual std::string GetClientAddress(uint64_t) { return {}; }
  // The session the client presented at its handshake; empty when unknown.
  virtual Guid GetClientSessionId(uint64_t) { return {}; }
  virtual uint64_t GetSendQueueSize(uint64_t clientId) = 0;
  virtual uint16_t GetPort() = 0;
  // Framed, queued and unsent bytes for the client; 0 when unknown.
  virtual uint64_t GetSendQueueBytes(uint64_t clientId) = 0;
  virtual void DisconnectAllClients(const std::string& reason) = 0;
  // From a state slot of WaitingForClientAcknowledgment: what the stream's own ticket
  // check found for the client (taken once), so the owner need not ask again.
  virtual bool TakeTicketVerification(uint64_t, TicketVerification&) { return false; }
  // A session of this process's own client, which leaves the stream at its acknowledgment
  // on purpose (a studio hosting both sides shows the server's world and never takes its
  // voxel stream): the acknowledgment deadline spares it. Session ids are random, so no
  // other peer can claim the exemption.
  virtual void SpareFromAcknowledgmentDeadline(const Guid&) {}
};

// Where a server listens and what it does against peers that hold on to it.
struct TcpServerOptions
{
  double handshakeDeadline = 10.0;            // seconds until the handshake is answered; 0: none
  // A client acknowledges from its frame thread, which a slow start (a debug build loading
  // its world) can hold for tens of seconds; stalled peers are evicted for room anyway.
  double acknowledgmentDeadline = 90.0;       // seconds from the handshake reply to the acknowledgment; 0: none
  // Seconds a begun message may go without new bytes, and, from its first byte, what it may
  // take beyond the time its size needs at partialMessageRate; 0: none.
  double partialMessageDeadline = 30.0;
  double partialMessageRate = 1 << 20;        // bytes per second a message's whole time allows for
  double ticketCheckDeadline = 15.0;          // seconds a ticket check may take before it counts as failed
  uint32_t halfOpenLimit = 0;                 // connections not yet served; 0: the maximum plus the extras
  uint64_t messageLimit = Protocol::kDefaultMessageLimit; // payload bytes of one message once connected
  uint64_t sendBacklogCap = 256ull << 20;     // bytes a client may have waiting
  std::string bindAddress;                    // empty: all addresses
  double removalBound = 5.0;                  // seconds a removal waits for its status to leave
};

class TcpServer final : public IAmServer, public IAmConnectionOwner
{
public:
  using SetupFunction = std::function<void(IAmServer&, StateSignal&, MessageSignal&)>;
  // Normal limit and the margin of connections accepted only to be refused.
  using Limits = std::pair<uint32_t, int32_t>;

  using Options = TcpServerOptions;

  static std::unique_ptr<TcpServer> Create(const std::string& name, uint32_t version, uint16_t port,
                                           bool noConnectionTicket, Limits limits, SetupFunction setup,
                                           bool tryNextPorts, uint16_t* outPort, const Options& options = Options());
  ~TcpServer() override;

  void SetServerParams(const std::array<uint32_t, 2>& params) override;
  bool SendMsg(uint64_t clientId, NetMsgType type, MessagePriority priority, XFile payload) override;
  void DisconnectClient(uint64_t clientId, const std::string& reason, DoneFunction done = nullptr) override;
  void DisconnectAllClients(const std::string& reason) override;
  uint32_t GetClientCount() override;
  void GetClientIds(std::vector<uint64_t>& ids) override;
  std::string GetClientName(uint64_t clientId) override;
  std::string GetClientAddress(uint64_t clientId) override;
  Guid GetClientSessionId(uint64_t clientId) override;
  uint64_t GetSendQueueSize(uint64_t clientId) override;
  uint64_t GetSendQueueBytes(uint64_t clientId) override;
  uint16_t GetPort() override { return mPort; }
  bool TakeTicketVerification(uint64_t clientId, TicketVerification& out) override;
  void SpareFromAcknowledgmentDeadline(const Guid& session) override;

  std::shared_ptr<ClientConnection> GetClientConnection(uint64_t clientId);
  // Receiving thread; called elsewhere it is a programmer error (fatal in the test
  // configuration), which a Release build logs and hands to that thread.
  void RemoveClient(ClientConnection& connection, const std::string& reason);
  void RemoveClient(uint64_t clientId, const std::string& reason);
  void WakeUp() override;

private:
  TcpServer(std::string name, uint32_t version, bool noConnectionTicket, Limits limits, const Options& options,
            const SetupFunction& setup);
  bool AcknowledgmentDue(const ClientConnection& c) const;

  mutable std::mutex mSparedLock;
  Guid mSparedSession;

  bool StartReceiving();
  void ReceiveUntilTask();
  void Receive();
  void AcceptNewClients();
  void ConsumeWakeup();
  void EndStalledConnections(double now);
  bool IsReceivingThread() const;
  void RemoveOnReceivingThread(ClientConnection& connection, const std::string& reason);
  int32_t WaitTimeout(double now) const;
  // When the connection's begun message must be complete, timed from its first byte.
  double PartialMessageEnd(const ClientConnection& c) const;
  // Ends the stalest half-open connection (one that sent nothing first, else one that
  // has not acknowledged) to make room for a newcomer; false when none may go.
  bool EvictHalfOpen(bool acknowledgingOnly, const ClientConnection* keep, const char* why);
  void StartTicketChecks();
  void TakeTicketResults();
  ClientConnection* FindPending(uint64_t connectionNumber);

  bool OnClientHandshake(ClientConnection& connection) override;
  void OnWaitingForClientAcknowledgment(uint64_t clientId, const std::string& ticket) override;
  void OnClientConnect(ClientConnection& connection) override;
  void OnConnectionLost(ClientConnection& connection) override;
  void OnClientError(ClientConnection& connection, const std::string& text) override;
  void OnMessage(uint64_t clientId, NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) override;
  void OnTicketCheck(ClientConnection& connection, const std::string& ticket) override;
  bool HasRoomForHandshake(ClientConnection& connection) override;
  void OnSendBacklog(ClientConnection&) override { WakeUp(); }
  bool IsOwnerThread() override { return IsReceivingThread(); }
  void FlushDue(ClientConnection& connection) override;

  // Ticket checks run on threads of their own (they are blocking HTTP requests); their
  // answers come back through this, which outlives the server for a check still running.
  struct TicketAnswers
  {
    std::mutex mutex;
    TcpServer* server = nullptr; // null once the server is gone
    std::vector<std::pair<uint64_t, TicketVerification>> answers; // by connection number
  };
  struct TicketCheck
  {
    uint64_t connectionNumber = 0;
    std::string ticket;
  };
  struct TicketThread
  {
    uint64_t connectionNumber = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::atomic<bool>> cancel; // aborts the request: past the deadline, or at the end
  };
  static constexpr size_t kMaxTicketChecks = 16;

  std::string mName;
  uint32_t mVersion;
  bool mNoConnectionTicket;
  std::array<uint32_t, 2> mServerParams{0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t mMaxConnections;
  int32_t mExtraConnections;
  Options mOptions;
  double mFrameHeldAt = -HUGE_VAL; // app time this process's frame thread was last seen held (receiving thread)
  StateSignal mStateSignal;
  MessageSignal mMessageSignal;
  std::mutex mClientsLock;
  std::unordered_map<uint64_t, std::shared_ptr<ClientConnection>> mClients;
  std::unordered_map<ClientConnection*, std::shared_ptr<ClientConnection>> mPending; // receiving thread only
  std::unique_ptr<Dispatcher> mReceiving;
  std::vector<std::shared_ptr<ClientConnection>> mScratch;
  bool mPendingOutput = false;
  uint64_t mPass = 0;       // receiving thread only: numbers the passes
  bool mFlushAhead = false; // this pass's flush is still to come
  std::atomic<bool> mEnding{false};
  NET_Server* mListener = nullptr;
  NET_WakeUp* mWakeUp = nullptr;
  std::mutex mWakeUpLock;
  bool mWakeUpAllowed = true;
  uint64_t mNextConnectionNumber = 1;
  uint64_t mAcceptPass = 0; // numbers accepted before this are not from the current pass
  uint16_t mPort = 0;
  std::shared_ptr<TicketAnswers> mTicketAnswers = std::make_shared<TicketAnswers>();
  std::deque<TicketCheck> mTicketQueue;   // receiving thread only
  std::vector<TicketThread> mTicketThreads; // receiving thread only
  std::unordered_map<uint64_t, TicketVerification> mVerifications; // by connection number, until answered
  std::mutex mReportedLock;
  std::unordered_map<uint64_t, TicketVerification> mReported; // by client id, until taken
};

} // namespace ke::network
