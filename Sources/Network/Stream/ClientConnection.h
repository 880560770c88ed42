// ke::network::ClientConnection: a TCP server's record of one accepted socket. It runs
// the server side of the connection protocol for that client and owns its outbox:
// messages from any thread are framed on the connection's sender thread (or, with
// nothing queued before them, on the receiving thread itself) and queued as byte
// frames, which the server's receiving thread writes to the socket between reads until
// the kernel would block. A connection accepted only to be refused has no sender thread.
// IAmConnectionOwner is what a connection calls back into (the TCP server).
#pragma once

#include "Protocol.h"

#include "Core/Thread/Dispatcher.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ke::network {

struct NET_StreamSocket;
class ClientConnection;

class IAmConnectionOwner
{
public:
  virtual bool OnClientHandshake(ClientConnection& connection) = 0;
  virtual void OnWaitingForClientAcknowledgment(uint64_t clientId, const std::string& ticket) = 0;
  virtual void OnClientConnect(ClientConnection& connection) = 0;
  virtual void OnConnectionLost(ClientConnection& connection) = 0;
  virtual void OnClientError(ClientConnection& connection, const std::string& text) = 0;
  virtual void OnMessage(uint64_t clientId, NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) = 0;
  virtual void WakeUp() = 0;
  // The presented ticket is to be decided; the owner calls FinishTicketCheck later on
  // its receiving thread. By default it is decided here and now.
  virtual void OnTicketCheck(ClientConnection& connection, const std::string& ticket);
  // Messages are queued while the sender is held back by a full outbox: nothing else
  // wakes the owner, which watches the backlog against its cap.
  virtual void OnSendBacklog(ClientConnection&) {}
  // True on the owner's receiving thread.
  virtual bool IsOwnerThread() { return false; }
  // A frame was queued on the receiving thread itself. The owner may know that a flush
  // of this connection follows anyway; by default it is woken like for any other frame.
  virtual void FlushDue(ClientConnection&) { WakeUp(); }
  // Whether a new handshake may be answered; an owner may end a stale one to make room.
  virtual bool HasRoomForHandshake(ClientConnection&) { return true; }

protected:
  ~IAmConnectionOwner() = default;
};

class ClientConnection final : public ProtocolServer
{
public:
  static constexpr uint64_t kNoClientId = ~uint64_t(0);
  // Frames waiting in the outbox above which the framing side holds back. The flushing
  // side stops feeding the socket while this many bytes are still unsent there.
  static constexpr uint64_t kOutboxLimit = 0x20000;
  static constexpr uint64_t kUnsentLimit = 0x20000;

  ClientConnection(NET_StreamSocket* socket, IAmConnectionOwner& server, uint64_t connectionNumber,
                   std::string serverName, uint32_t version, bool noConnectionTicket, bool isExtraConnection);
  ~ClientConnection() override;

  // Any thread. done, when given, runs on the receiving thread once the frame has left the socket.
  void QueueMsg(NetMsgType type, MessagePriority priority, XFile payload, std::function<void()> done) override;
  void QueueMsg(NetMsgType type, MessagePriority priority, XFile payload) { QueueMsg(type, priority, std::move(payload), nullptr); }
  // Server receiving thread: true while frames or done functions remain.
  bool FlushOutbox();
  // Server receiving thread: true when complete messages were consumed.
  bool Receive();

  void SetClientId(uint64_t id);
  uint64_t GetClientId() override { return mClientId.load(std::memory_order_acquire); }
  void SetToBeRemoved();
  bool IsToBeRemoved() const { return mToBeRemoved.load(std::memory_order_acquire); }
  NET_StreamSocket* GetSocket() const { return mSocket; }
  // Queued messages: frames in the outbox and tasks the sender has not framed yet.
  uint64_t GetSendQueueSize();
  // The bytes this client still has to get: payloads not yet framed, frames in the
  // outbox and what the socket holds unsent.
  uint64_t GetSendQueueBytes() const;
  uint64_t GetConnectionNumber() const { return mConnectionNumber; }
  bool IsConnected() const { return mConnected.load(std::memory_order_acquire); }
  // When the connection was accepted (application time).
  double GetAcceptTime() const { return mAcceptTime; }
  // When the acknowledgment phase began (application time); 0 before.
  double GetAcknowledgmentSince() const { return mAcknowledgmentSince; }
  // Receiving thread: part of a message is buffered, when bytes last arrived, when the
  // buffered message's first byte did, and its whole size (header and payload) once its
  // header is in (0 before).
  bool HasPartialMessage() const { return !mReceiveBuffer.empty(); }
  double GetLastReceiveTime() const { return mLastReceiveTime; }
  double GetPartialMessageSince() const { return mPartialSince; }
  uint64_t GetPartialMessageBytes() const;
  // Receiving thread: ends a ticket check the owner ran, then reads what waited for it.
  void CompleteTicketCheck(bool valid);
  double GetTicketCheckSince() const { return mTicketCheckSince; }
  bool IsExtraConnection() const { return mExtra; }
  // Receiving thread: the owner's number of the pass that will flush this connection.
  uint64_t GetFlushPass() const { return mFlushPass; }
  void SetFlushPass(uint64_t pass) { mFlushPass = pass; }

  void OnError(const std::string& text, uint16_t code) override;

  // A removal that waits for its status message to leave the socket. The server ends
  // the wait after its bound, for a peer that no longer reads; Run acts once.
  struct Removal
  {
    double requestedAt = 0.0;
    std::function<void()> run;
    std::atomic<bool> ran{false};
    void Run()
    {
      if (!ran.exchange(true)) run();
    }
  };
  void SetRemoval(std::shared_ptr<Removal> removal);
  std::shared_ptr<Removal> GetRemoval() const;
  // Receiving thread: false when the server has removed this connection already.
  bool MarkRemoved() { return !mRemoved.exchange(true); }
  bool IsRemoved() const { return mRemoved.load(); }

protected:
  bool ConfirmHandshake() override;
  void CheckTicket(const std::string& ticket) override;
  bool IsServerFull() override;
  void OnWaitingForAcknowledgment() override;
  void OnConnected() override;
  void OnAppMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) override;
  void OnConnectionLost() override;

private:
  // One framed message: its header, and its payload as the caller gave it, written
  // after the header without being copied into one frame first.
  struct OutboxEntry
  {
    std::array<uint8_t, MessageHeader::kSize> header;
    std::string payload;
    std::function<void()> done;
    size_t Size() const { return header.size() + payload.size(); }
  };

  // holdBack: wait while the outbox is over its limit (the sender thread only).
  void Frame(NetMsgType type, double callerTime, XFile& payload, std::function<void()>& done, bool holdBack);
  bool ConsumeReceived();
  bool ConsumeReceived(std::vector<uint8_t>& inbox);
  // Sender thread: waits while the outbox is over its limit.
  void HoldBack();
  void FailSending();
  void StopSending();
  // Appends a read to the receive buffer, its room growing no further than the
  // buffered message needs.
  void Buffer(const uint8_t* bytes, size_t n);

  NET_StreamSocket* mSocket;
  IAmConnectionOwner& mServer;
  uint64_t mConnectionNumber;
  double mAcceptTime;
  double mAcknowledgmentSince = 0.0;
  double mLastReceiveTime;
  double mPartialSince = 0.0;
  double mTicketCheckSince = 0.0;
  bool mExtra;
  bool mCheckingInline = false; // inside the owner's OnTicketCheck call
  std::atomic<uint64_t> mClientId{kNoClientId};
  std::unique_ptr<Dispatcher> mSender; // none for an extra connection: it frames inline
  std::atomic<bool> mConnected{true};
  std::atomic<bool> mToBeRemoved{false};
  std::mutex mFramingMutex; // frames are numbered in order: sender tasks and inline framing
  mutable std::mutex mOutboxMutex;
  std::condition_variable mOutboxCondition;
  std::deque<OutboxEntry> mOutbox;
  uint64_t mPendingBytes = 0;
  bool mStopping = false;
  std::atomic<uint64_t> mUnframedBytes{0};
  // A ping echo waits to be framed: while it does, further pings get none, so a peer
  // that sends pings and reads nothing cannot pile echoes up in the sender's queue.
  std::atomic<bool> mEchoWaiting{false};
  std::atomic<bool> mHeldBack{false}; // the sender waits for the outbox to drain
  std::atomic<uint64_t> mSocketPendingBytes{0};
  std::vector<std::function<void()>> mDoneCallbacks;
  std::vector<OutboxEntry> mFlushBatch; // receiving thread only
  mutable std::mutex mRemovalMutex;
  std::shared_ptr<Removal> mRemoval;
  std::atomic<bool> mRemoved{false};
  std::vector<uint8_t> mReceiveBuffer;
  uint64_t mFlushPass = 0;
};

} // namespace ke::network
