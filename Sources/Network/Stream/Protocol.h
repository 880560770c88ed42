// Network streams: the framed message of every stream (a 96-byte header and its
// payload, optionally checksummed) and the connection protocol that both ends of a
// stream run over it (handshake, acknowledgment, pings, status messages).
//
// ke::network::Protocol owns no socket and no thread: its owner (the TCP client end, or
// a server's per-client connection) feeds it the bytes it received, writes out what it
// queues and implements its notifications. ProtocolClient runs inside the connecting
// end, ProtocolServer inside each accepted connection. Everything a peer sends is
// outside data: a short, oversized or malformed message ends the connection with a
// status code, never with an exception out of here.
#pragma once

#include "Core/Guid.h"
#include "Core/XFile.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ke {

// The u32 type of a stream message.
enum class NetMsgType : uint32_t {
  Text = 1,
  Binary = 2,
  Handshake = 3,
  Acknowledgment = 4,
  PingRequest = 5,
  Status = 6,
  PingResponse = 7,
};

// Built by the receiver for every message it hands to its application.
struct NetMsgTimestamps
{
  double queuedTime = 0.0;
  double sentTime = 0.0;
  double receivedTime = 0.0;
  double queuedTimeOffset = 0.0;
  double sentTimeOffset = 0.0;
  double queuedDelay = 0.0;
  double sentDelay = 0.0;
  double roundTripTime = -1.0;
};

} // namespace ke

namespace ke::network {

// A received message's round trip time (its header's last timing value), made safe to hand
// on: unknown (-1) when not finite or negative, else at most kMaxPingSeconds.
inline constexpr double kMaxPingSeconds = 60.0;
double ClampHeaderPing(double seconds);

// Travels with every queued message into the sending end's outbox, never onto the wire.
enum class MessagePriority : uint8_t {
  Protocol = 0,  // the protocol's own messages and the client's periodic ping
  Sync = 1,      // client UI and sync messages
  Streaming = 2, // voxel streaming frames
};

// Status codes of refusals and protocol errors.
namespace StatusCode {
inline constexpr uint16_t Unknown = 0;
inline constexpr uint16_t NonKelvaneHeader = 1;
inline constexpr uint16_t DataHashMismatch = 2;
inline constexpr uint16_t OutOfOrder = 3;
inline constexpr uint16_t IncompatibleVersions = 4;
inline constexpr uint16_t InvalidStatus = 5;
inline constexpr uint16_t UnexpectedDuringHandshake = 6;
inline constexpr uint16_t InvalidHandshake = 7;
inline constexpr uint16_t UnexpectedDuringAcknowledgment = 8;
inline constexpr uint16_t UnexpectedType = 9;
inline constexpr uint16_t InvalidTicket = 10;
inline constexpr uint16_t ServerFull = 11;
inline constexpr uint16_t DisconnectedByOwner = 12; // the text carries the owner's reason
inline constexpr uint16_t SessionAlreadyBound = 13;
} // namespace StatusCode

// What a status becomes on either side.
struct StatusMessage
{
  uint8_t state = 0;    // the wire's first byte: 0 error, 1 information
  uint8_t received = 0; // 1 when parsed from a peer's status payload
  uint16_t code = 0;
  std::string text;
};

// The 96 bytes in front of every payload. Numbers are little-endian; the CRC bytes are
// most significant first and all zero when the sender's CRC key is 0.
struct MessageHeader
{
  static constexpr size_t kSize = 96;
  static constexpr char kMagic[8] = {'k', 'e', 'l', 'v', 'w', 'i', 'r', 'e'};

  std::array<uint8_t, 4> crc{};
  uint32_t reserved = 0;
  double queuedTime = 0.0;
  double sentTime = 0.0;
  uint64_t sequence = 0;
  uint32_t type = 0;
  uint32_t payloadSize = 0;
  bool hasCrcBytes = false; // any of bytes 8 to 15 non-zero

  // Decodes 96 bytes; false when the magic is not there.
  static bool Parse(const uint8_t* bytes, MessageHeader& out);
};

// The session id as the logs show it: a pairing secret, so only its first 8 hex digits.
std::string SessionIdForLog(const Guid& sessionId);

class Protocol
{
public:
  enum class Phase : uint32_t {
    Initial = 0,
    Disconnected = 1,
    New = 2,
    Handshaking = 3,
    Acknowledgment = 4,
    Connected = 5,
    Failed = 6,
  };

  // Largest payload accepted before the connection is connected: the handshake and its
  // reply are small, so an unauthenticated peer cannot make us buffer more.
  static constexpr uint64_t kUnconnectedMessageLimit = 65536;
  static constexpr uint64_t kDefaultMessageLimit = 256ull << 20;

  virtual ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  void Start();

  // Parses and removes every complete message at the front of inbox. True when it
  // stopped for want of bytes; false on an error, with status set to its code (and
  // TakeErrorText holding a detailed text for some). clientId is only printed.
  bool ConsumeMessages(uint16_t& status, uint64_t crcKey, std::vector<uint8_t>& inbox, uint64_t clientId);
  std::string TakeErrorText();
  // The owner reports that the socket is gone.
  void ConnectionLost();
  NetMsgTimestamps MakeTimestamps(const MessageHeader& header);

  // Sets out to one framed message and advances the outgoing sequence. False (out
  // emptied, sequence kept) for a payload too large for the u32 size field.
  bool WriteMessage(NetMsgType type, double queuedTime, const XFile& payload, uint64_t crcKey,
                    std::vector<uint8_t>& out);
  // The same message's 96 header bytes alone, for a sender that writes the payload
  // from where it is.
  bool WriteHeader(NetMsgType type, double queuedTime, const XFile& payload, uint64_t crcKey, uint8_t* out);
  // A ping request carries only its send time: any payload the caller gave is
  // dropped with a warning, then the time is written. Other types pass untouched.
  static void StampPingRequest(NetMsgType type, XFile& payload);
  // The answer to a ping request: its first 8 bytes (the send time), never more.
  static constexpr size_t kPingPayloadBytes = 8;
  static XFile PingEcho(XFile& request);

  static const std::string& GetStatusText(uint16_t code);
  // The status of a message of type Status; nothing for any other type.
  static std::optional<StatusMessage> GetClientStatusMessage(const MessageHeader& header, XFile& payload);

  Phase GetPhase() const { return mPhase; }
  uint64_t GetCrcKey() const { return mCrcKey; }
  double GetRoundTripTime() const { return mRoundTripTime; }
  const std::string& GetStreamName() const { return mStreamName; }
  uint32_t GetStreamingVersion() const { return mStreamingVersion; }
  const std::string& GetConnectionTicket() const { return mConnectionTicket; }
  const Guid& GetSessionId() const { return mSessionId; }
  uint32_t GetServerParam(int index) const { return mServerParams[index & 1]; }
  void SetServerParams(uint32_t p0, uint32_t p1) { mServerParams = {p0, p1}; }
  // The payload limit once connected (a per-stream setting).
  void SetMessageLimit(uint64_t bytes) { mMessageLimit = bytes; }
  uint64_t GetMessageLimit() const { return mPhase == Phase::Connected ? mMessageLimit : kUnconnectedMessageLimit; }
  // True while a received message is being decided elsewhere (a ticket check): later
  // bytes stay in the inbox, unread, until it is.
  bool IsInputHeld() const { return mInputHeld; }

protected:
  Protocol(std::string streamName, uint32_t version, std::string ticket, Guid sessionId, uint64_t crcKey);

  // The phase loop: every phase change goes through here.
  void GoToPhase(Phase phase);
  virtual Phase EnterPhase(Phase phase) = 0;
  virtual void OnMessage(const MessageHeader& header, XFile& payload) = 0;
  virtual void OnConnectionLost() {}

  void ReadPingResponse(XFile& payload, const char* kind);
  std::string mStreamName;
  uint32_t mStreamingVersion = 0;
  std::string mConnectionTicket;
  Guid mSessionId;
  uint64_t mCrcKey = 0;
  bool mInputHeld = false;

private:
  uint64_t mOutgoingSequence = 0;
  uint64_t mExpectedSequence = 0;
  std::string mLastErrorText;
  Phase mPhase = Phase::Initial;
  std::array<uint32_t, 2> mServerParams{0xFFFFFFFFu, 0xFFFFFFFFu};
  std::optional<double> mQueuedTimeOffset;
  std::optional<double> mSentTimeOffset;
  double mRoundTripTime = -1.0;
  uint64_t mMessageLimit = kDefaultMessageLimit;
};

class ProtocolClient : public Protocol
{
public:
  ProtocolClient(std::string streamName, uint32_t version, std::string ticket, Guid sessionId);

  // Read by the stream object from other threads.
  uint64_t GetClientId() const { return mClientId.load(std::memory_order_acquire); }

protected:
  virtual void OnStatusMessage(const StatusMessage& status) = 0;
  virtual void OnReadyToAcknowledge() = 0;
  virtual void OnReadyToSend() = 0;
  virtual void OnAppMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) = 0;
  virtual void QueueMsg(NetMsgType type, MessagePriority priority, XFile payload) = 0;
  virtual bool IsAutoAcknowledge() = 0;

  Phase EnterPhase(Phase phase) override;
  void OnMessage(const MessageHeader& header, XFile& payload) override;

private:
  void OnHandshakeMessage(const MessageHeader& header, XFile& payload);
  void OnAcknowledgmentMessage(const MessageHeader& header, XFile& payload);
  void OnConnectedMessage(const MessageHeader& header, XFile& payload);

  std::atomic<uint64_t> mClientId{0};
};

class ProtocolServer : public Protocol
{
public:
  ProtocolServer(std::string streamName, uint32_t version, bool noConnectionTicket, bool isExtraConnection,
                 uint64_t crcKey);

  const std::string& GetClientStreamName() const { return mClientStreamName; }
  // Ends the connection with a status that tells the client why; what it sends after is
  // dropped unread.
  void Refuse(uint16_t code);

protected:
  // An empty text sends no status message.
  virtual void OnError(const std::string& text, uint16_t code) = 0;
  virtual void OnWaitingForAcknowledgment() = 0;
  virtual void OnConnected() = 0;
  virtual void OnAppMessage(NetMsgType type, const NetMsgTimestamps& timestamps, XFile& payload) = 0;
  virtual void QueueMsg(NetMsgType type, MessagePriority priority, XFile payload, std::function<void()> done) = 0;
  virtual bool ConfirmHandshake() = 0;
  virtual uint64_t GetClientId() = 0;
  // Decides the presented ticket and then calls FinishTicketCheck, here at once; an
  // owner may decide it off its receiving thread and finish later on it. Input is held
  // meanwhile.
  virtual void CheckTicket(const std::string& ticket);
  // Asked once the ticket is good, before the handshake is answered: a full server
  // refuses it with "server is full".
  virtual bool IsServerFull() { return false; }
  void FinishTicketCheck(bool valid);

  Phase EnterPhase(Phase phase) override;
  void OnMessage(const MessageHeader& header, XFile& payload) override;

private:
  void OnHandshakeMessage(const MessageHeader& header, XFile& payload);
  void OnAcknowledgmentMessage(const MessageHeader& header, XFile& payload);
  void OnConnectedMessage(const MessageHeader& header, XFile& payload);
  void Fail(XFile& payload, const std::string& text, uint16_t code);

  bool mNoConnectionTicket = false;
  bool mIsExtraConnection = false;
  std::string mClientStreamName;
  uint64_t mDiscardedHandshakeBytes = 0; // trailing handshake bytes, reported on success
};

} // namespace ke::network
