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
// forever: a handshake that does not arrive in time, a send backlog over its cap, a
// removal whose status message never leaves.
#pragma once

#include "ClientConnection.h"
#include "Protocol.h"
#include "StreamEnums.h"

#include "Core/TSignal.h"
#include "Core/Thread/Dispatcher.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
  virtual uint64_t GetSendQueueSize(uint64_t clientId) = 0;
  virtual uint16_t GetPort() = 0;
  // Framed, queued and unsent bytes for the client; 0 when unknown.
  virtual uint64_t GetSendQueueBytes(uint64_t clientId) = 0;
  virtual void DisconnectAllClients(const std::string& reason) = 0;
};

// Where it listens and what it does against peers that hold on to it.
// Where a server listens and what it does against peers that hold on to it.
struct TcpServerOptions
{
  double handshakeDeadline = 10.0;            // seconds until the handshake is answered; 0: none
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
  uint64_t GetSendQueueSize(uint64_t clientId) override;
  uint64_t GetSendQueueBytes(uint64_t clientId) override;
  uint16_t GetPort() override { return mPort; }

  std::shared_ptr<ClientConnection> GetClientConnection(uint64_t clientId);
  // Receiving thread; called elsewhere it is logged and handed to that thread.
  void RemoveClient(ClientConnection& connection, const std::string& reason);
  void RemoveClient(uint64_t clientId, const std::string& reason);
  void WakeUp() override;

private:
  TcpServer(std::string name, uint32_t version, bool noConnectionTicket, Limits limits, const Options& options,
            const SetupFunction& setup);

  bool StartReceiving();
  void Receive();
  void AcceptNewClients();
  void ConsumeWakeup();
  void EndStalledConnections(double now);
  bool IsReceivingThread() const;
  void RemoveOnReceivingThread(ClientConnection& connection, const std::string& reason);
  int32_t WaitTimeout(double now) const;

  bool OnClientHandshake(ClientConnection& connection) override;
  void OnWaitingForClientAcknowledgment(uint64_t clientId, const std::string& ticket) override;
  void OnClientConnect(ClientConnection& connection) override;
  void OnConnectionLost(ClientConnection& connection) override;
  void OnClientError(ClientConnection& connection, const std::string& text) override;
  void OnMessage(uint64_t clientId, NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) override;

  std::string mName;
  uint32_t mVersion;
  bool mNoConnectionTicket;
  std::array<uint32_t, 2> mServerParams{0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t mMaxConnections;
  int32_t mExtraConnections;
  Options mOptions;
  StateSignal mStateSignal;
  MessageSignal mMessageSignal;
  std::mutex mClientsLock;
  std::unordered_map<uint64_t, std::shared_ptr<ClientConnection>> mClients;
  std::unordered_map<ClientConnection*, std::shared_ptr<ClientConnection>> mPending; // receiving thread only
  std::unique_ptr<Dispatcher> mReceiving;
  std::vector<std::shared_ptr<ClientConnection>> mScratch;
  bool mPendingOutput = false;
  NET_Server* mListener = nullptr;
  NET_WakeUp* mWakeUp = nullptr;
  std::mutex mWakeUpLock;
  bool mWakeUpAllowed = true;
  uint64_t mNextConnectionNumber = 1;
  uint16_t mPort = 0;
};

} // namespace ke::network
