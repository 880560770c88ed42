// ke::network::ClientStream: the client side's handle on one named stream ("scene-stream",
// "voxel-stream"). It keeps the connection settings, owns at most one client end
// (TcpClient), follows its signals with a small state machine, hands state changes to
// one state callback and messages to one handler, and keeps a tagged inbox in which the
// owner parks messages that another part of the program takes in sequence order.
// CreateServerStream makes the server end of a stream; CreateClientStream a client
// stream for an owner that also keeps a dispatcher with it.
#pragma once

#include "SignalReceiver.h"
#include "StreamEnums.h"
#include "TcpClient.h"
#include "TcpServer.h"

#include "Core/Guid.h"
#include "ConnectionSettings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke {
class Dispatcher;
}

namespace ke::network {

class ClientStream : public SignalReceiver
{
public:
  using ClientState = ClientConnectionState;
  using SetupFunction = std::function<void(IAmClient&, IAmClient::StateSignals&, IAmClient::MessageSignals&)>;
  using MessageHandler = std::function<void(NetMsgType, const NetMsgTimestamps&, XFile&)>;
  using StateCallback = std::function<void(ClientState, const StatusMessage*)>;

  struct TaggedRecord
  {
    NetMsgType type = NetMsgType::Binary;
    NetMsgTimestamps timestamps;
    XFile payload;
  };
  // Records, and bytes of them, one tag may park; a sender that runs this far ahead is
  // refused (the bytes as the client's own receive table holds).
  static constexpr size_t kTaggedQueueLimit = 65536;
  static constexpr uint64_t kTaggedQueueBytes = 64ull << 20;

  ClientStream(std::string name, const studio::ClientConnectSettings& settings);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  static const char* GetStateName(ClientState state);

  // The owner sets these before Connect.
  void SetHost(std::string host) { mHost = std::move(host); }
  void SetPort(uint16_t port) { mPort = port; }
  void SetUseUrl(bool useUrl) { mUseUrl = useUrl; }
  void SetVersion(uint32_t version) { mVersion = version; }
  // An empty text keeps the old ticket.
  void SetTicket(const std::string& ticket);
  void SetSessionId(const Guid& sessionId) { mSessionId = sessionId; }
  const Guid& GetSessionId() const { return mSessionId; }
  void SetAutoAcknowledge(bool autoAcknowledge) { mAutoAcknowledge = autoAcknowledge; }

  void Connect(SetupFunction setup = nullptr);
  bool Acknowledge(XFile payload, MessageHandler handler);
  bool SendMsg(NetMsgType type, MessagePriority priority, XFile payload);
  void SetStateCallback(StateCallback callback);
  // Stores a new state and logs the change (the owner marks an attempt Connecting or
  // FailedToConnect before or instead of Connect).
  void SetClientState(ClientState state);
  void Disconnect();
  void Close();

  // False when the tag already parks its limit of records or of bytes: the owner drops
  // the peer that sent it.
  bool PutTaggedMessage(TaggedRecord record, uint32_t tag, uint32_t sequence);
  uint64_t GetTaggedBytes(uint32_t tag);
  bool TakeTaggedMessage(uint32_t tag, TaggedRecord& record);

  const std::string& GetName() const { return mName; }
  const std::string& GetHost() const { return mHost; }
  uint16_t GetPort() const { return mPort; }
  ClientState GetState() const { return static_cast<ClientState>(mState.load()); }
  uint64_t GetClientId() const { return mClientId.load(); }
  uint64_t GetConnectionSerial() const { return mConnectionSerial.load(); }
  IAmClient* GetClient() const { return mClient.get(); }
  uint64_t GetSendQueueSize() const { return mClient ? mClient->GetSendQueueSize() : 0; }
  uint64_t GetSendQueueBytes() const { return mClient ? mClient->GetSendQueueBytes() : 0; }
  // When the server's last whole message arrived on this stream (app time); 0 without a
  // connection.
  double GetLastReceiveTime() const { return mClient ? mClient->GetLastReceiveTime() : 0.0; }
  // Why this end dropped its connection itself (a cap it reached); empty else.
  std::string GetOwnEndReason() const { return mClient ? mClient->GetOwnEndReason() : std::string(); }
  // The dispatcher CreateClientStream was given, kept for the owner.
  Dispatcher* GetDispatcher() const { return mDispatcher; }
  void SetDispatcher(Dispatcher* dispatcher) { mDispatcher = dispatcher; }

private:
  struct TaggedQueue
  {
    uint32_t tag = 0;
    std::unordered_map<uint32_t, TaggedRecord> records;
    uint64_t bytes = 0;
    std::mutex mutex;
    uint32_t nextSequence = 0;
    bool refusedLogged = false;
  };
  struct PendingChange
  {
    ClientState state;
    std::optional<StatusMessage> status;
  };

  void ChangeState(ClientState state, const StatusMessage* status);
  void OnClientState(IAmClient::StateSignal signal, const StatusMessage* status);
  void OnMessageClient(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload);
  void DeliverStateChanges();
  void DropClient();
  void ResetTaggedInbox();

  std::mutex mInboxLock; // guards the tag table, not the queues in it
  std::map<uint32_t, std::unique_ptr<TaggedQueue>> mTaggedInbox;
  std::string mName;
  std::string mHost;
  uint16_t mPort;
  bool mUseUrl = false;
  uint32_t mVersion;
  std::string mTicket;
  Guid mSessionId;
  bool mAutoAcknowledge;
  std::atomic<uint32_t> mState{static_cast<uint32_t>(ClientState::Unknown)};
  std::atomic<uint64_t> mClientId{0};
  IAmClient* mSettingUp = nullptr;
  std::unique_ptr<IAmClient> mClient;
  MessageHandler mMessageHandler;
  StateCallback mStateCallback;
  std::mutex mLock;
  bool mDelivering = false;
  // Set while Connect makes the connection: its thread may signal before mClient is stored.
  bool mHoldDeliveries = false;
  std::atomic<uint64_t> mConnectionSerial{0};
  std::vector<PendingChange> mPendingChanges;
  Dispatcher* mDispatcher = nullptr;
};

// The payload limit of one message once a stream is connected, by the stream's name:
// the UI stream's own cap per message, the voxel stream's largest frame (a 16 MiB
// R-atom record with its frame), and the protocol's default for any other stream.
inline constexpr uint64_t kSceneStreamMessageLimit = 64ull << 20;
inline constexpr uint64_t kVoxelStreamMessageLimit = (16ull << 20) + 64;
uint64_t StreamMessageLimit(const std::string& streamName);

std::unique_ptr<IAmServer> CreateServerStream(const studio::StreamSettings& settings,
                                              const std::array<uint32_t, 2>& serverParams,
                                              const TcpServer::SetupFunction& setup, uint16_t* outPort,
                                              const std::string& bindAddress = std::string());

std::unique_ptr<ClientStream> CreateClientStream(const std::string& name,
                                                 const studio::ClientConnectSettings& settings,
                                                 Dispatcher* dispatcher);

} // namespace ke::network
