// ke::network::TcpClient: the client end of one named stream. It opens a TCP connection,
// runs the client side of the connection protocol, sends through an outgoing task queue
// with a thread of its own, receives on a second thread, and reports through a state
// signal and a message signal. The client stream (NetworkStreams.h) creates it and
// reaches it through IAmClient. Beside it: ke::network::Network (opening sockets, reads
// and writes under a per-socket lock, socket lists) and ke::network::Address.
#pragma once

#include "Protocol.h"

#include "Core/TSignal.h"
#include "Core/Thread/Dispatcher.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::network {

struct NET_StreamSocket;
struct NET_WakeUp;

struct Address
{
  std::string host;
  uint16_t port = 0;
  std::string ToString() const { return host + ":" + std::to_string(port); }
};

class IAmClient
{
public:
  enum class StateSignal : uint32_t { ConnectionLost = 0, StatusMessage = 1, ReadyToAcknowledge = 2, Connected = 3 };
  using StateSignals = TSignal<StateSignal, const StatusMessage*>;
  using MessageSignals = TSignal<NetMsgType, const NetMsgTimestamps&, XFile&>;

  // The desktop build cannot address a server by URL: always empty, with an error line.
  static std::shared_ptr<Address> CreateAddress(const std::string& url);
  static std::shared_ptr<Address> CreateAddress(const std::string& host, uint16_t port);

  virtual ~IAmClient() = default;
  virtual bool SendMsg(NetMsgType type, MessagePriority priority, XFile&& payload) = 0;
  virtual bool Acknowledge(XFile&& payload) = 0;
  virtual uint64_t GetSendQueueSize() = 0;
  virtual void Disconnect() = 0;
  // The two server parameters of the handshake reply; all bits set until it arrived.
  virtual const uint32_t* GetHandshakeData() = 0;
  virtual uint64_t GetClientId() = 0;
  // Queued and unsent bytes of framed messages.
  virtual uint64_t GetSendQueueBytes() = 0;
  // When the server's last whole message arrived (app time; the connect's time before any).
  virtual double GetLastReceiveTime() const = 0;
  // Why this end dropped the connection itself (a cap it reached), in words for the user;
  // empty when the server or the network ended it.
  virtual std::string GetOwnEndReason() const { return {}; }
};

using SocketSet = std::vector<NET_StreamSocket*>;

class Network
{
public:
  static Network& Instance();

  NET_StreamSocket* TcpOpen(const std::shared_ptr<Address>& address);
  int32_t Read(NET_StreamSocket* socket, void* buffer, int32_t length);
  // Returns once the kernel has taken every byte: the length, or -1 on a failure or when
  // `abort` is raised meanwhile (a peer that stopped reading must not hold the writer
  // past its owner's end).
  int32_t Write(NET_StreamSocket* socket, const void* data, int32_t length, const std::atomic<bool>* abort = nullptr);
  // The two halves of Write: hand every byte to the socket (what the kernel does not take
  // now is kept), then wait until nothing is kept.
  bool WriteKeeping(NET_StreamSocket* socket, const void* data, int32_t length);
  bool WaitWritten(NET_StreamSocket* socket, const std::atomic<bool>* abort = nullptr);
  std::shared_ptr<std::mutex> GetSocketMutex(NET_StreamSocket* socket);
  void DestroySocket(NET_StreamSocket* socket);

  SocketSet* CreateSocketSet(size_t capacity);
  void AddToSocketSet(SocketSet* set, NET_StreamSocket* socket);
  void RemoveFromSocketSet(SocketSet* set, NET_StreamSocket* socket);
  void DestroySocketSet(SocketSet* set);

private:
  Network() = default;
};

class TcpClient final : public IAmClient, public ProtocolClient
{
public:
  using SetupFunction = std::function<void(IAmClient&, StateSignals&, MessageSignals&)>;

  static std::unique_ptr<TcpClient> Create(const std::string& name, uint32_t version, const std::string& ticket,
                                           const Guid& session, bool autoAcknowledge,
                                           const std::shared_ptr<Address>& address, const SetupFunction& setup);
  ~TcpClient() override;

  bool SendMsg(NetMsgType type, MessagePriority priority, XFile&& payload) override;
  bool Acknowledge(XFile&& payload) override;
  uint64_t GetSendQueueSize() override;
  void Disconnect() override;
  const uint32_t* GetHandshakeData() override;
  uint64_t GetClientId() override { return ProtocolClient::GetClientId(); }
  uint64_t GetSendQueueBytes() override;
  // How long the server may take to answer our handshake, and our acknowledgment, before
  // the connection counts as lost. Set before the threads run (from the setup function).
  static constexpr double kHandshakeDeadline = 30.0;
  void SetHandshakeDeadline(double seconds) { mHandshakeDeadline = seconds; }
  // Bytes that may wait to be sent (queued, and kept by the socket) before a server that
  // does not read is dropped. Set before the threads run.
  static constexpr uint64_t kSendBacklogCap = 256ull << 20;
  void SetSendBacklogCap(uint64_t bytes) { mSendBacklogCap = bytes; }
  double GetLastReceiveTime() const override { return mLastReceiveTime.load(std::memory_order_relaxed); }
  std::string GetOwnEndReason() const override;

protected:
  void OnConnectionLost() override;
  void OnStatusMessage(const StatusMessage& status) override;
  void OnReadyToAcknowledge() override;
  void OnReadyToSend() override;
  void OnAppMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) override;
  void QueueMsg(NetMsgType type, MessagePriority priority, XFile payload) override;
  bool IsAutoAcknowledge() override { return mAutoAcknowledge; }

private:
  enum class SendingBehavior : uint32_t { Drop = 0, Queue = 1 };

  TcpClient(const std::string& name, uint32_t version, const std::string& ticket, const Guid& session,
            bool autoAcknowledge, const SetupFunction& setup);
  void StartSending();
  void StartReceiving();
  void Receive();
  // Incoming thread: reads until the socket is drained; false when reading ended or
  // tasks wait for the dispatcher.
  bool ReadAvailable();
  // Incoming thread: sleeps until the socket has bytes (withSocket) or a task's wake-up;
  // true when the wake-up (or a failed wait) ended it.
  bool WaitForInput(bool withSocket, int32_t timeoutMs = -1);
  // Incoming thread: milliseconds left until the server's answer is due (-1: none due);
  // 0 once the deadline passed.
  int32_t HandshakeWaitMs();
  void WakeIncoming();
  void Send(NetMsgType type, double callerTime, XFile& payload);
  // True (and the incoming thread told to drop the connection) when `adding` more bytes
  // would pass the send backlog cap.
  bool OverSendBacklog(uint64_t adding);
  // Under mFramingMutex: numbers the message and hands it to the socket.
  bool Frame(NetMsgType type, double callerTime, XFile& payload, std::vector<uint8_t>& frame);

  Network& mNetwork;
  bool mAutoAcknowledge;
  bool mConnectionLost = false; // incoming thread only; reading has ended for good
  SocketSet* mSocketSet = nullptr;
  NET_StreamSocket* mSocket = nullptr;
  std::shared_ptr<std::mutex> mSocketMutex; // the socket's, from Network
  NET_WakeUp* mWakeUp = nullptr; // ends the incoming thread's wait when a task is posted
  std::vector<uint8_t> mReceiveBuffer;
  std::vector<uint8_t> mSendBuffer;
  StateSignals mStateSignal;
  MessageSignals mMessageSignal;
  std::mutex mMutex;
  std::mutex mFramingMutex; // message numbers and the socket's byte order go together
  SendingBehavior mSendingBehavior = SendingBehavior::Drop;
  std::array<uint32_t, 2> mHandshakeData{0xFFFFFFFFu, 0xFFFFFFFFu};
  std::atomic<uint64_t> mQueuedBytes{0};
  std::atomic<bool> mStopping{false};
  uint64_t mSendBacklogCap = kSendBacklogCap;
  std::atomic<bool> mSendOverflow{false}; // the backlog passed its cap: the connection is dropped
  std::atomic<bool> mEchoWaiting{false};  // a ping answer waits to be framed
  std::atomic<double> mLastReceiveTime{0.0};
  double mHandshakeDeadline = kHandshakeDeadline;
  double mHandshakeSince = 0.0; // when the handshake left
  std::atomic<double> mAcknowledgedAt{0.0}; // when our acknowledgment was queued; 0 before
  std::unique_ptr<Dispatcher> mOutgoing;
  std::unique_ptr<Dispatcher> mIncoming;
};

} // namespace ke::network
