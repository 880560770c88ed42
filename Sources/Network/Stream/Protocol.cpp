/*
 * Frames outgoing messages, cuts received bytes back into messages and runs the connection's
 * phases for both ends of a stream. Received bytes go through ConsumeMessages, which checks size,
 * sequence and checksum and hands each message to OnMessage. That picks a handler by phase, and
 * the handlers queue replies and change phase through GoToPhase. Start has to run before the first
 * bytes are consumed, since neither end accepts a message in the Initial phase. Sequence numbers
 * are given out when a header is written, so messages must reach the wire in the order their
 * headers were made.
 */
#include "Protocol.h"

#include "KmCrc32.h"
#include "PlatformInfo.h"
#include "PlexaManager.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <unordered_map>
#include <utility>

namespace ke::network {

namespace {

void StoreLe(uint8_t* at, const void* value, size_t size)
{
  std::memcpy(at, value, size); // the build is little-endian (XFile asserts it)
}

// Copies instead of casting the pointer, so the offset needs no alignment. The caller must
// guarantee sizeof(T) readable bytes.
template <typename T>
T LoadLe(const uint8_t* at)
{
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// The key is hashed ahead of the payload, so both ends need the same key to get the same four
// bytes. Header fields are not covered.
void ComputeCrc(uint64_t crcKey, const std::string& payload, uint8_t out[4])
{
  uint32_t state;
  KmCrc32Init(state);
  KmCrc32Update(state, &crcKey, sizeof crcKey);
  KmCrc32Update(state, payload.data(), payload.size());
  KmCrc32Final(state, out);
}

XFile EmptyPayload()
{
  return XFile();
}

} // namespace

double ClampHeaderPing(double seconds)
{
  // The finite test also catches NaN, which would pass a plain range comparison. For example, 75
  // becomes 60, -0.5 becomes -1, and 0 stays 0.
  if (!std::isfinite(seconds) || seconds < 0.0) return -1.0;
  return std::min(seconds, kMaxPingSeconds);
}

// Checks nothing but the magic, so the caller must supply 96 readable bytes and bound payloadSize
// itself. On false, out is untouched. The six timing values in bytes 32 to 79 are not decoded.
bool MessageHeader::Parse(const uint8_t* bytes, MessageHeader& out)
{
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  std::memcpy(out.crc.data(), bytes + 8, 4);
  out.reserved = LoadLe<uint32_t>(bytes + 12);
  // Tests the checksum and the reserved word together, so a non-zero reserved word alone also sets
  // the flag. When all eight bytes are zero, ConsumeMessages skips the comparison.
  out.hasCrcBytes = LoadLe<uint64_t>(bytes + 8) != 0;
  out.queuedTime = LoadLe<double>(bytes + 16);
  out.sentTime = LoadLe<double>(bytes + 24);
  out.sequence = LoadLe<uint64_t>(bytes + 80);
  out.type = LoadLe<uint32_t>(bytes + 88);
  out.payloadSize = LoadLe<uint32_t>(bytes + 92);
  return true;
}

std::string SessionIdForLog(const Guid& sessionId)
{
  return sessionId.ToString().substr(0, 8);
}

// --- Protocol -------------------------------------------------------------------------

Protocol::Protocol(std::string streamName, uint32_t version, std::string ticket, Guid sessionId, uint64_t crcKey)
    : mStreamName(std::move(streamName)), mStreamingVersion(version), mConnectionTicket(std::move(ticket)),
      mSessionId(sessionId), mCrcKey(crcKey)
{
}

Protocol::~Protocol() = default;

void Protocol::Start()
{
  // On the client this queues the handshake and ends in Handshaking. The server has nothing to do
  // on entering New and waits there for the client's handshake.
  GoToPhase(Phase::New);
}

// EnterPhase returns the phase to go to next, and returning its own argument ends the loop. The
// client's New returns Handshaking, which returns itself, so one call makes two steps. Asking for
// the current phase does nothing.
void Protocol::GoToPhase(Phase phase)
{
  while (phase != mPhase) {
    // Set before EnterPhase, so the notifications called from it already see the new phase. An
    // override must ask for a further phase by its return value: the loop compares that value with
    // mPhase and would undo a nested change.
    mPhase = phase;
    phase = EnterPhase(phase);
  }
}

const std::string& Protocol::GetStatusText(uint16_t code)
{
  // Built once on first use, so the returned references stay valid after the call. Code 12 has no
  // entry because its text comes from the owner; looked up here, it yields the unrecognized text.
  static const std::unordered_map<uint16_t, std::string> texts = {
    {0, "unknown status message"},
    {1, "non Kelvane message header"},
    {2, "data hash mismatch"},
    {3, "out of order message"},
    {4, "incompatible versions"},
    {5, "invalid status message"},
    {6, "unexpected message type during handshake"},
    {7, "invalid handshake data"},
    {8, "unexpected message type during acknowledgment"},
    {9, "unexpected message type"},
    {10, "invalid connection ticket"},
    {11, "server is full"},
    {13, "client session already bound on this stream"},
  };
  static const std::string unrecognized = "unrecognized status message";
  const auto it = texts.find(code);
  return it != texts.end() ? it->second : unrecognized;
}

std::optional<StatusMessage> Protocol::GetClientStatusMessage(const MessageHeader& header, XFile& payload)
{
  if (header.type != static_cast<uint32_t>(NetMsgType::Status)) return std::nullopt;
  StatusMessage status;
  try {
    // Parsing starts from the first byte even if something has already read from the payload.
    payload.readPos = 0;
    status.state = payload.ReadU8();
    status.code = payload.ReadU16();
    payload.ReadString(status.text);
  } catch (const std::exception&) {
    // A truncated status becomes an error of our own: state 0 makes the handshake handler fail the
    // connection, and received 0 tells it apart from a status the peer really sent.
    return StatusMessage{0, 0, StatusCode::InvalidStatus, GetStatusText(StatusCode::InvalidStatus)};
  }
  if (const uint64_t rest = payload.Remaining()) {
    KE_LOG_WARN("discarding unexpected status message data ({} bytes)", rest);
    payload.readPos = payload.data.size();
  }
  status.received = 1;
  return status;
}

void Protocol::StampPingRequest(NetMsgType type, XFile& payload)
{
  if (type != NetMsgType::PingRequest) return;
  if (!payload.data.empty()) {
    KE_LOG_WARN("unexpected PingRequest data, discarded");
    payload.Clear();
    std::string().swap(payload.data);
  }
  // This is the sender's own clock. The peer echoes it unchanged and ReadPingResponse subtracts
  // it, so the two clocks need not agree.
  payload.WriteRaw8(GetAppTime());
}

XFile Protocol::PingEcho(XFile& request)
{
  // A request carries its 8-byte send time, and the other side reads no more: a peer
  // that sends more must not make us send it back.
  XFile echo;
  // A 20-byte request is answered with its first 8 bytes. A 3-byte one is answered with 3, which
  // ReadPingResponse ignores as malformed.
  echo.data.assign(request.data, 0, std::min<size_t>(request.data.size(), kPingPayloadBytes));
  return echo;
}

bool Protocol::WriteMessage(NetMsgType type, double queuedTime, const XFile& payload, uint64_t crcKey,
                            std::vector<uint8_t>& out)
{
  uint8_t h[MessageHeader::kSize];
  // The header comes first because it can refuse the payload; out is then left empty, so no
  // partial message can be sent.
  if (!WriteHeader(type, queuedTime, payload, crcKey, h)) {
    out.clear();
    return false;
  }
  // Filled by appending: a resize would first zero every payload byte that the copy
  // then overwrites.
  const size_t size = payload.data.size();
  out.clear();
  out.reserve(MessageHeader::kSize + size);
  out.insert(out.end(), h, h + MessageHeader::kSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data.data());
  out.insert(out.end(), bytes, bytes + size);
  return true;
}

// The buffer h must hold MessageHeader::kSize bytes. Each successful call uses up a sequence
// number, so a header that is made but never sent leaves a gap that the receiver reports as out of
// order.
bool Protocol::WriteHeader(NetMsgType type, double queuedTime, const XFile& payload, uint64_t crcKey,
                           uint8_t* h)
{
  const size_t size = payload.data.size();
  // Checked before the sequence is advanced, so a refused payload leaves no gap in the numbering.
  if (size > std::numeric_limits<uint32_t>::max()) {
    KE_LOG_ERROR("Protocol::WriteMessage: payload of {} bytes does not fit a message ({})", size, mStreamName);
    return false;
  }
  const uint64_t sequence = mOutgoingSequence++;
  std::memcpy(h, MessageHeader::kMagic, 8);
  // Clears the checksum and the reserved word. With key 0 they stay zero, which the receiver reads
  // as no checksum.
  std::memset(h + 8, 0, 8);
  if (crcKey != 0) ComputeCrc(crcKey, payload.data, h + 8);
  StoreLe(h + 16, &queuedTime, 8);
  // Taken while the header is written, whereas queuedTime comes from the caller, so the receiver
  // can tell time spent in the outbox from time on the wire.
  const double sentTime = GetAppTime();
  StoreLe(h + 24, &sentTime, 8);
  const double unset = -1.0;
  // Fills offsets 32, 40, 48, 56, 64 and 72, ending right where the sequence starts at 80.
  for (int i = 0; i < 6; ++i) StoreLe(h + 32 + 8 * i, &unset, 8);
  StoreLe(h + 80, &sequence, 8);
  const uint32_t typeValue = static_cast<uint32_t>(type);
  StoreLe(h + 88, &typeValue, 4);
  const uint32_t size32 = static_cast<uint32_t>(size);
  StoreLe(h + 92, &size32, 4);
  return true;
}

// Incomplete messages stay in the inbox for the next call. With 250 bytes holding two messages of
// 10-byte payloads, at moves to 106 and then 212; the remaining 38 bytes are less than a header,
// so they are kept and the result is true.
bool Protocol::ConsumeMessages(uint16_t& status, uint64_t crcKey, std::vector<uint8_t>& inbox, uint64_t clientId)
{
  // Consumed messages leave the inbox in one step on every way out, not one shift each.
  size_t at = 0;
  // Refers to at instead of copying it, so the destructor erases up to its final value, also when
  // a handler throws. It must be declared after at.
  struct Drop
  {
    std::vector<uint8_t>& inbox;
    size_t& at;
    ~Drop() { inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(at)); }
  } drop{inbox, at};
  while (inbox.size() - at >= MessageHeader::kSize) {
    // A connection that failed has had its one status: what follows is dropped unread,
    // so bytes after a refused handshake cannot raise a second error.
    if (mPhase == Phase::Failed) {
      at = inbox.size();
      return true;
    }
    // Bytes that follow a message still being decided wait until it is.
    if (mInputHeld) return true;
    MessageHeader header;
    if (!MessageHeader::Parse(inbox.data() + at, header)) {
      status = StatusCode::NonKelvaneHeader;
      return false;
    }
    // Refused before buffering: the size field alone must not make us hold a peer's
    // gigabytes.
    const uint64_t limit = GetMessageLimit();
    if (header.payloadSize > limit) {
      mLastErrorText = fmt::format("message of {} bytes exceeds this stream's limit of {} bytes",
                                   header.payloadSize, limit);
      KE_LOG_ERROR("Protocol::ConsumeMessages: {} ({})", mLastErrorText, mStreamName);
      status = StatusCode::NonKelvaneHeader;
      return false;
    }
    const size_t total = MessageHeader::kSize + header.payloadSize;
    // The offset has not moved yet, so the same header is parsed again once more bytes have
    // arrived.
    if (inbox.size() - at < total) return true;
    XFile payload(inbox.data() + at + MessageHeader::kSize, header.payloadSize);
    // Advanced before the checks below, so a message that fails them is removed from the inbox as
    // well.
    at += total;

    // Both ends count from 0 and the numbers must be consecutive, so a lost, repeated or reordered
    // message ends the connection.
    if (header.sequence != mExpectedSequence) {
      mLastErrorText = fmt::format("client {}, out of order message, expected {}, received {}", clientId,
                                   mExpectedSequence, header.sequence);
      KE_LOG_CRITICAL("{}", mLastErrorText);
      status = StatusCode::OutOfOrder;
      return false;
    }
    ++mExpectedSequence;
    // The key is the caller's value for the whole call. A key learned from a handshake reply in
    // this batch therefore applies from the next call on.
    if (crcKey != 0 && header.hasCrcBytes) {
      uint8_t crc[4];
      ComputeCrc(crcKey, payload.data, crc);
      if (std::memcmp(crc, header.crc.data(), 4) != 0) {
        status = StatusCode::DataHashMismatch;
        return false;
      }
    }
    // The handler may fail the connection or hold the input; the tests at the top of the loop act
    // on that before the next message is read.
    OnMessage(header, payload);
  }
  return true;
}

std::string Protocol::TakeErrorText()
{
  // Leaves the stored text empty, so the detail of one error is not reported again with a later
  // one.
  return std::exchange(mLastErrorText, std::string());
}

void Protocol::ConnectionLost()
{
  if (mPhase == Phase::Disconnected) {
    KE_LOG_ERROR("Protocol '{}': lost connection when already in the disconnected state", mStreamName);
    GoToPhase(Phase::Failed);
    return;
  }
  // Runs before the phase changes, so the owner can still see in which phase the connection was
  // lost.
  OnConnectionLost();
  GoToPhase(Phase::Disconnected);
}

// The first message sets the baseline between the two clocks, and later delays are relative to it.
// If the first was queued at 100 and received at 500, the offset is 400; one queued at 110 and
// received at 512 then has a delay of 2. A message faster than the first gets a negative delay.
NetMsgTimestamps Protocol::MakeTimestamps(const MessageHeader& header)
{
  NetMsgTimestamps t;
  t.queuedTime = header.queuedTime;
  t.sentTime = header.sentTime;
  t.receivedTime = GetAppTime();
  // Both offsets are set together, so testing one is enough.
  if (!mQueuedTimeOffset) {
    mQueuedTimeOffset = t.receivedTime - t.queuedTime;
    mSentTimeOffset = t.receivedTime - t.sentTime;
  }
  t.queuedTimeOffset = *mQueuedTimeOffset;
  t.sentTimeOffset = *mSentTimeOffset;
  t.queuedDelay = (t.receivedTime - t.queuedTime) - t.queuedTimeOffset;
  t.sentDelay = (t.receivedTime - t.sentTime) - t.sentTimeOffset;
  t.roundTripTime = mRoundTripTime;
  return t;
}

void Protocol::ReadPingResponse(XFile& payload, const char* kind)
{
  double sent = 0.0;
  // A short response keeps the last measured round trip time.
  if (payload.Remaining() < sizeof sent) {
    KE_LOG_WARN("{} '{}': malformed PingResponse, ignored", kind, mStreamName);
    return;
  }
  payload.ReadRaw8(sent);
  mRoundTripTime = GetAppTime() - sent;
}

// --- ProtocolClient -------------------------------------------------------------------

ProtocolClient::ProtocolClient(std::string streamName, uint32_t version, std::string ticket, Guid sessionId)
    : Protocol(std::move(streamName), version, std::move(ticket), sessionId, 0)
{
}

Protocol::Phase ProtocolClient::EnterPhase(Phase phase)
{
  switch (phase) {
  case Phase::New: {
    KE_LOG_DEBUG("Client '{}': enter New", mStreamName);
    mClientId.store(0, std::memory_order_release);
    XFile request;
    // The order and widths of these fields must match what ProtocolServer::OnHandshakeMessage
    // reads. The server reads the second word, always 0 here, and drops it.
    request.WriteU32(mStreamingVersion);
    request.WriteU32(0);
    request.WriteString(mStreamName);
    request.WriteString(mConnectionTicket);
    request.WriteU16(static_cast<uint16_t>(kRunningSystem));
    request.WriteU16(static_cast<uint16_t>(kRunningCpuArch));
    mSessionId.Save(request);
    QueueMsg(NetMsgType::Handshake, MessagePriority::Protocol, std::move(request));
    return Phase::Handshaking;
  }
  case Phase::Acknowledgment:
    KE_LOG_INFO("Client '{}': enter Acknowledgment", mStreamName);
    // Without auto acknowledgment the owner must queue the Acknowledgment message itself. Either
    // way the client stays in this phase until the server's own acknowledgment arrives.
    if (IsAutoAcknowledge())
      QueueMsg(NetMsgType::Acknowledgment, MessagePriority::Protocol, EmptyPayload());
    else
      OnReadyToAcknowledge();
    return phase;
  case Phase::Connected:
    KE_LOG_INFO("Client '{}': enter Connected", mStreamName);
    OnReadyToSend();
    return phase;
  default:
    return phase;
  }
}

void ProtocolClient::OnMessage(const MessageHeader& header, XFile& payload)
{
  switch (GetPhase()) {
  case Phase::Handshaking: OnHandshakeMessage(header, payload); break;
  case Phase::Acknowledgment: OnAcknowledgmentMessage(header, payload); break;
  case Phase::Connected: OnConnectedMessage(header, payload); break;
  case Phase::Failed: break;
  // Covers Initial, Disconnected and New. The client does not rest in New, since entering it leads
  // straight on to Handshaking.
  default:
    OnStatusMessage({0, 0, StatusCode::Unknown, "default state error"});
    GoToPhase(Phase::Failed);
    break;
  }
}

void ProtocolClient::OnHandshakeMessage(const MessageHeader& header, XFile& payload)
{
  KE_LOG_DEBUG("Client '{}': handshake message", mStreamName);
  const auto type = static_cast<NetMsgType>(header.type);
  if (type == NetMsgType::Handshake) {
    try {
      uint64_t crcKey = 0;
      payload.ReadRaw8(crcKey);
      // Start from the current values, so a reply that holds only the key leaves the parameters as
      // they were.
      uint32_t params[2] = {GetServerParam(0), GetServerParam(1)};
      uint64_t clientId = 0;
      bool haveClientId = false;
      if (payload.Remaining()) {
        const uint16_t replyVersion = payload.ReadU16();
        if (replyVersion >= 1) {
          try {
            params[0] = payload.ReadU32();
            params[1] = payload.ReadU32();
            if (replyVersion >= 2) {
              clientId = payload.ReadU64();
              haveClientId = true;
            }
          } catch (const std::exception&) {
            // The first parameter may already have been read when the second is missing, so both
            // are put back below.
            if (replyVersion >= 2) throw; // a version-1 reply may stop short
            params[0] = GetServerParam(0);
            params[1] = GetServerParam(1);
          }
        }
      }
      // Stored only after the whole reply has been read, so a malformed one changes neither the
      // key, the parameters nor the client id.
      mCrcKey = crcKey;
      SetServerParams(params[0], params[1]);
      if (haveClientId) mClientId.store(clientId, std::memory_order_release);
    } catch (const std::exception& e) {
      KE_LOG_ERROR("network data exception: {}", e.what());
      OnStatusMessage({0, 0, StatusCode::InvalidHandshake, GetStatusText(StatusCode::InvalidHandshake)});
      payload.Clear();
      GoToPhase(Phase::Failed);
      return;
    } catch (...) {
      KE_LOG_ERROR("unknown network data exception");
      OnStatusMessage({0, 0, StatusCode::InvalidHandshake, GetStatusText(StatusCode::InvalidHandshake)});
      payload.Clear();
      GoToPhase(Phase::Failed);
      return;
    }
    GoToPhase(Phase::Acknowledgment);
    return;
  }
  if (type == NetMsgType::Status) {
    // Dereferenced without a test because the type is known to be Status here, and for that type a
    // value is always returned.
    const StatusMessage status = *GetClientStatusMessage(header, payload);
    OnStatusMessage(status);
    // An information status (state 1) counts as a go-ahead in place of a handshake reply; any
    // other state ends the connection.
    GoToPhase(status.state == 1 ? Phase::Acknowledgment : Phase::Failed);
    return;
  }
  OnStatusMessage({0, 0, StatusCode::UnexpectedDuringHandshake, GetStatusText(StatusCode::UnexpectedDuringHandshake)});
  GoToPhase(Phase::Failed);
}

void ProtocolClient::OnAcknowledgmentMessage(const MessageHeader& header, XFile& payload)
{
  KE_LOG_INFO("Client '{}': acknowledgment message", mStreamName);
  if (static_cast<NetMsgType>(header.type) == NetMsgType::Acknowledgment) {
    if (!payload.data.empty()) KE_LOG_WARN("Client: received unexpected acknowledgment data, discarded");
    GoToPhase(Phase::Connected);
    return;
  }
  OnStatusMessage({0, 0, StatusCode::UnexpectedDuringAcknowledgment,
                   GetStatusText(StatusCode::UnexpectedDuringAcknowledgment)});
  GoToPhase(Phase::Failed);
}

void ProtocolClient::OnConnectedMessage(const MessageHeader& header, XFile& payload)
{
  const auto type = static_cast<NetMsgType>(header.type);
  // Type numbers outside the enum are legal values here and reach the application through the
  // default case.
  switch (type) {
  case NetMsgType::Handshake:
  case NetMsgType::Acknowledgment:
    OnStatusMessage({0, 0, StatusCode::UnexpectedType, GetStatusText(StatusCode::UnexpectedType)});
    GoToPhase(Phase::Failed);
    break;
  // A status in this phase is only reported; the connection stays up unless the owner ends it.
  case NetMsgType::Status: OnStatusMessage(*GetClientStatusMessage(header, payload)); break;
  case NetMsgType::PingRequest: QueueMsg(NetMsgType::PingResponse, MessagePriority::Protocol, PingEcho(payload)); break;
  case NetMsgType::PingResponse: ReadPingResponse(payload, "Client"); break;
  default: OnAppMessage(type, MakeTimestamps(header), payload); break;
  }
}

// --- ProtocolServer -------------------------------------------------------------------

ProtocolServer::ProtocolServer(std::string streamName, uint32_t version, bool noConnectionTicket,
                               bool isExtraConnection, uint64_t crcKey)
    : Protocol(std::move(streamName), version, std::string(), Guid(), crcKey),
      mNoConnectionTicket(noConnectionTicket), mIsExtraConnection(isExtraConnection)
{
}

Protocol::Phase ProtocolServer::EnterPhase(Phase phase)
{
  switch (phase) {
  // A phase the server only passes through: it queues the reply and moves on to Acknowledgment at
  // once. The client reads the fields in this order, and the 2 tells it that two parameters and a
  // client id follow the version.
  case Phase::Handshaking: {
    KE_LOG_DEBUG("Server '{}': enter Handshaking", mStreamName);
    XFile reply;
    reply.WriteU64(mCrcKey);
    reply.WriteU16(2);
    reply.WriteU32(GetServerParam(0));
    reply.WriteU32(GetServerParam(1));
    reply.WriteU64(GetClientId());
    QueueMsg(NetMsgType::Handshake, MessagePriority::Protocol, std::move(reply), nullptr);
    return Phase::Acknowledgment;
  }
  case Phase::Acknowledgment:
    KE_LOG_INFO("Server '{}': enter Acknowledgment", mStreamName);
    OnWaitingForAcknowledgment();
    return phase;
  case Phase::Connected:
    KE_LOG_INFO("Server '{}': enter Connected", mStreamName);
    OnConnected();
    return phase;
  default:
    return phase;
  }
}

void ProtocolServer::OnMessage(const MessageHeader& header, XFile& payload)
{
  switch (GetPhase()) {
  case Phase::New: OnHandshakeMessage(header, payload); break;
  case Phase::Acknowledgment: OnAcknowledgmentMessage(header, payload); break;
  case Phase::Connected: OnConnectedMessage(header, payload); break;
  case Phase::Failed: break;
  default:
    // The empty text means that no status goes to the client.
    OnError(std::string(), StatusCode::Unknown);
    GoToPhase(Phase::Failed);
    break;
  }
}

void ProtocolServer::Refuse(uint16_t code)
{
  XFile none;
  Fail(none, GetStatusText(code), code);
}

void ProtocolServer::Fail(XFile& payload, const std::string& text, uint16_t code)
{
  payload.Clear();
  // The error is reported before the phase becomes Failed, so the owner handles it while the old
  // phase is still set. Once in Failed, ConsumeMessages drops whatever else arrives.
  OnError(text, code);
  GoToPhase(Phase::Failed);
}

void ProtocolServer::OnHandshakeMessage(const MessageHeader& header, XFile& payload)
{
  KE_LOG_DEBUG("Server '{}': handshake message", mStreamName);
  if (static_cast<NetMsgType>(header.type) != NetMsgType::Handshake)
    return Fail(payload, GetStatusText(StatusCode::UnexpectedDuringHandshake), StatusCode::UnexpectedDuringHandshake);
  // An extra connection is refused before any of its payload is parsed and without a ticket check.
  if (mIsExtraConnection) return Fail(payload, GetStatusText(StatusCode::ServerFull), StatusCode::ServerFull);
  try {
    const uint32_t version = payload.ReadU32();
    (void)payload.ReadU32();
    // Compared before the remaining fields are read, so a client of another version gets the
    // mismatch text even if the rest of its handshake is laid out differently.
    if (version != mStreamingVersion) {
      const std::string text =
        fmt::format("Streaming version mismatch: client({}) vs server({})", version, mStreamingVersion);
      return Fail(payload, text, StatusCode::IncompatibleVersions);
    }
    payload.ReadString(mClientStreamName);
    payload.ReadString(mConnectionTicket);
    const uint16_t system = payload.ReadU16();
    const uint16_t cpu = payload.ReadU16();
    mSessionId.Load(payload);
    KE_LOG_INFO("handshake with client: '{}', OS: {}, CPU: {}, session: {}", mClientStreamName,
                EnumItemName(kSystemEnumType, system), EnumItemName(kCpuArchEnumType, cpu),
                SessionIdForLog(mSessionId));
  } catch (const std::exception&) {
    return Fail(payload, GetStatusText(StatusCode::InvalidHandshake), StatusCode::InvalidHandshake);
  }
  // Trailing bytes are reported only once the ticket and the session are accepted.
  mDiscardedHandshakeBytes = payload.Remaining();
  if (mDiscardedHandshakeBytes) payload.Clear();
  if (mNoConnectionTicket) return FinishTicketCheck(true);
  // Must be set before CheckTicket: the default finishes inside that call and clears the flag, and
  // setting it afterwards would hold the input for good.
  mInputHeld = true;
  CheckTicket(mConnectionTicket);
}

void ProtocolServer::CheckTicket(const std::string& ticket)
{
  // Blocks the calling thread until the request is answered. An override that decides elsewhere
  // must still end in exactly this kind of FinishTicketCheck call, or the input stays held.
  FinishTicketCheck(PlexaManager::Instance().VerifyClientByTicket(ticket));
}

// When this runs later than CheckTicket, the bytes held meanwhile are still in the inbox, and the
// owner must call ConsumeMessages again to have them read.
void ProtocolServer::FinishTicketCheck(bool valid)
{
  mInputHeld = false;
  if (GetPhase() != Phase::New) return; // failed or ended meanwhile
  XFile none;
  if (!valid) return Fail(none, GetStatusText(StatusCode::InvalidTicket), StatusCode::InvalidTicket);
  if (IsServerFull()) return Fail(none, GetStatusText(StatusCode::ServerFull), StatusCode::ServerFull);
  // Asked last, so the owner is not asked to confirm a client with a bad ticket or one that meets
  // a full server.
  if (!ConfirmHandshake())
    return Fail(none, GetStatusText(StatusCode::SessionAlreadyBound), StatusCode::SessionAlreadyBound);
  if (mDiscardedHandshakeBytes)
    KE_LOG_WARN("discarding unexpected handshake data ({} bytes)", mDiscardedHandshakeBytes);
  mDiscardedHandshakeBytes = 0;
  GoToPhase(Phase::Handshaking);
}

void ProtocolServer::OnAcknowledgmentMessage(const MessageHeader& header, XFile& payload)
{
  KE_LOG_INFO("Server '{}': acknowledgment message", mStreamName);
  if (static_cast<NetMsgType>(header.type) != NetMsgType::Acknowledgment)
    return Fail(payload, GetStatusText(StatusCode::UnexpectedDuringAcknowledgment),
                StatusCode::UnexpectedDuringAcknowledgment);
  // Data sent along with the acknowledgment reaches the application before OnConnected is called.
  if (!payload.data.empty()) OnAppMessage(NetMsgType::Acknowledgment, MakeTimestamps(header), payload);
  // Queued before the phase change, so it precedes anything OnConnected queues at the same
  // priority. A client still in Acknowledgment fails on any other message type.
  QueueMsg(NetMsgType::Acknowledgment, MessagePriority::Protocol, EmptyPayload(), nullptr);
  GoToPhase(Phase::Connected);
}

void ProtocolServer::OnConnectedMessage(const MessageHeader& header, XFile& payload)
{
  const auto type = static_cast<NetMsgType>(header.type);
  switch (type) {
  case NetMsgType::Handshake:
    OnError(GetStatusText(StatusCode::UnexpectedType), StatusCode::UnexpectedType);
    GoToPhase(Phase::Failed);
    break;
  // Tolerated, unlike a repeated handshake, because a client can send its own acknowledgment on
  // top of the automatic one.
  case NetMsgType::Acknowledgment:
    KE_LOG_WARN("Server: unexpected Acknowledgment message type, discarded, did you send Acknowledgment message "
                "from auto acknowledgment client?");
    break;
  case NetMsgType::PingRequest:
    QueueMsg(NetMsgType::PingResponse, MessagePriority::Protocol, PingEcho(payload), nullptr);
    break;
  case NetMsgType::PingResponse: ReadPingResponse(payload, "Server"); break;
  default: OnAppMessage(type, MakeTimestamps(header), payload); break;
  }
}

} // namespace ke::network
