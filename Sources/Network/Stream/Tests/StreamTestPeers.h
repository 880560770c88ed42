// Both ends of a stream joined through byte buffers: a client and a server protocol
// whose owners record what the protocol tells them and carry out the owners' part of
// the contract (a failed ConsumeMessages becomes one status; the server queues its
// errors for the client as status messages).
#pragma once

#include "ClientIdRegistry.h"
#include "Protocol.h"

#include "Core/Script/FrameTime.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace streamtest {

using namespace ke;
using namespace ke::network;

struct Frame
{
  MessageHeader header;
  std::string payload;
};

// Splits a buffer of whole messages.
inline std::vector<Frame> SplitFrames(const std::vector<uint8_t>& bytes)
{
  // Stops without an error at the first header that does not parse or the first message cut short,
  // so the result holds just the whole frames before that point.
  std::vector<Frame> out;
  size_t at = 0;
  // The subtraction cannot wrap below zero, because at only moves to an end already checked
  // against bytes.size().
  while (bytes.size() - at >= MessageHeader::kSize) {
    Frame f;
    if (!MessageHeader::Parse(bytes.data() + at, f.header)) break;
    const size_t end = at + MessageHeader::kSize + f.header.payloadSize;
    if (end > bytes.size()) break;
    f.payload.assign(reinterpret_cast<const char*>(bytes.data()) + at + MessageHeader::kSize, f.header.payloadSize);
    out.push_back(std::move(f));
    at = end;
  }
  return out;
}

inline XFile Bytes(std::string_view s)
{
  XFile f;
  f.data.assign(s);
  return f;
}

class TestClient final : public ProtocolClient
{
public:
  using ProtocolClient::ProtocolClient;

  std::vector<uint8_t> inbox, outbox;
  std::vector<StatusMessage> statuses;
  std::vector<std::pair<NetMsgType, std::string>> app;
  std::vector<NetMsgTimestamps> stamps;
  bool autoAck = true;
  bool stopped = false;
  int lateReports = 0; // reports after the connection had already failed: one too many
  int readyToAck = 0;
  int readyToSend = 0;

  // Goes straight to QueueMsg with no check of the phase, so a test can send at moments when a
  // real owner would refuse. The priority has no effect here, since outbox keeps the order of the
  // calls.
  void Send(NetMsgType type, std::string_view bytes) { QueueMsg(type, MessagePriority::Sync, Bytes(bytes)); }
  void Consume()
  {
    // After a failure, bytes that still arrive stay unread in inbox, so one failure gives one
    // status however often Consume is called.
    if (stopped) return;
    uint16_t status = 0;
    if (ConsumeMessages(status, GetCrcKey(), inbox, ~uint64_t(0))) return;
    std::string text = TakeErrorText();
    // The protocol's own error text comes first. The general text for the code stands in only when
    // there is none.
    if (text.empty()) text = GetStatusText(status);
    // A local failure goes through the same override as a status sent by the server, so both kinds
    // end up in statuses in the order they happened.
    OnStatusMessage({0, 0, status, text});
    stopped = true;
  }

protected:
  void OnStatusMessage(const StatusMessage& status) override
  {
    if (GetPhase() == Protocol::Phase::Failed) ++lateReports;
    statuses.push_back(status);
  }
  void OnReadyToAcknowledge() override { ++readyToAck; }
  void OnReadyToSend() override { ++readyToSend; }
  void OnAppMessage(NetMsgType type, const NetMsgTimestamps& t, XFile& payload) override
  {
    app.emplace_back(type, payload.data);
    stamps.push_back(t);
  }
  void QueueMsg(NetMsgType type, MessagePriority, XFile payload) override
  {
    if (type == NetMsgType::PingRequest) { // the sending end writes its own time
      // Whatever payload the caller gave is dropped. The ping carries just the 8 raw bytes of the
      // current app time.
      payload.Clear();
      const double now = GetAppTime();
      payload.WriteRaw8(now);
    }
    std::vector<uint8_t> msg;
    WriteMessage(type, GetAppTime(), payload, GetCrcKey(), msg);
    outbox.insert(outbox.end(), msg.begin(), msg.end());
  }
  bool IsAutoAcknowledge() override { return autoAck; }
};

class TestServer final : public ProtocolServer
{
public:
  TestServer(ClientIdRegistry& registry, std::string name, uint32_t version, bool noConnectionTicket = true,
             bool isExtraConnection = false, uint64_t crcKey = 0)
      : ProtocolServer(std::move(name), version, noConnectionTicket, isExtraConnection, crcKey), mRegistry(registry)
  {
  }
  ~TestServer() override
  {
    // The id is given back only if ConfirmHandshake obtained one. The registry is held by
    // reference and must outlive this object.
    if (clientId != ClientIdRegistry::kFailed) mRegistry.Release(GetSessionId(), GetStreamName());
  }

  std::vector<uint8_t> inbox, outbox;
  std::vector<std::pair<std::string, uint16_t>> errors;
  std::vector<std::pair<NetMsgType, std::string>> app;
  // kFailed doubles as "no id held", both before the handshake is confirmed and after Acquire
  // refuses.
  uint64_t clientId = ClientIdRegistry::kFailed;
  uint64_t printedClientId = ~uint64_t(0);
  bool stopped = false;
  int lateReports = 0; // errors after the connection had already failed: one too many
  int waiting = 0;
  int connected = 0;

  void Send(NetMsgType type, std::string_view bytes) { QueueMsg(type, MessagePriority::Sync, Bytes(bytes), nullptr); }
  void Consume()
  {
    if (stopped) return;
    uint16_t status = 0;
    if (ConsumeMessages(status, GetCrcKey(), inbox, printedClientId)) return;
    std::string text = TakeErrorText();
    if (text.empty()) text = GetStatusText(status);
    OnError(text, status);
    stopped = true;
  }

protected:
  void OnError(const std::string& text, uint16_t code) override
  {
    if (GetPhase() == Protocol::Phase::Failed) ++lateReports;
    errors.emplace_back(text, code);
    // An error without text is recorded in errors but not sent to the client.
    if (text.empty()) return;
    XFile status;
    // Payload of a status message: one zero byte, the 16-bit code, then the text. Tests that write
    // a status by hand must keep this order.
    status.WriteU8(0);
    status.WriteU16(code);
    status.WriteString(text);
    QueueMsg(NetMsgType::Status, MessagePriority::Protocol, std::move(status), nullptr);
  }
  void OnWaitingForAcknowledgment() override { ++waiting; }
  void OnConnected() override { ++connected; }
  void OnAppMessage(NetMsgType type, const NetMsgTimestamps&, XFile& payload) override
  {
    app.emplace_back(type, payload.data);
  }
  void QueueMsg(NetMsgType type, MessagePriority, XFile payload, std::function<void()> done) override
  {
    if (type == NetMsgType::PingRequest) {
      payload.Clear();
      const double now = GetAppTime();
      payload.WriteRaw8(now);
    }
    std::vector<uint8_t> msg;
    WriteMessage(type, GetAppTime(), payload, GetCrcKey(), msg);
    outbox.insert(outbox.end(), msg.begin(), msg.end());
    // No socket is involved, so a message counts as sent once its bytes are in outbox, and done
    // runs before QueueMsg returns.
    if (done) done();
  }
  bool ConfirmHandshake() override
  {
    // The result is stored even when it is kFailed. The destructor then sees that there is nothing
    // to release.
    clientId = mRegistry.Acquire(GetSessionId(), GetStreamName(), GetConnectionTicket());
    return clientId != ClientIdRegistry::kFailed;
  }
  uint64_t GetClientId() override { return clientId; }

private:
  ClientIdRegistry& mRegistry;
};

// The two ends and the wire between them.
struct Link
{
  // Must stay declared before server: the server takes a reference to it when constructed and may
  // call Release on it when destroyed, and members are destroyed in reverse order.
  ClientIdRegistry registry;
  TestClient client;
  TestServer server;
  std::vector<uint8_t> clientToServer, serverToClient; // everything that crossed, in order

  // Different version arguments set up a version mismatch. crcKey is handed to the server alone;
  // the client's constructor gets none.
  Link(uint32_t clientVersion = 97, uint32_t serverVersion = 97, std::string ticket = "T",
       Guid session = Guid(0x1111, 0x2222), bool noConnectionTicket = true, bool extra = false, uint64_t crcKey = 0)
      : client("scene-stream", clientVersion, std::move(ticket), session),
        server(registry, "scene-stream", serverVersion, noConnectionTicket, extra, crcKey)
  {
  }

  void Start()
  {
    // Both ends are started before any byte moves, so neither receives input ahead of its own
    // Start.
    server.Start();
    client.Start();
    Pump();
  }

  void Pump()
  {
    // Ends as soon as a round finds both outboxes empty. The limit of 64 keeps two ends that
    // answer each other without end from hanging the test, and reaching it is not reported. The
    // client's bytes go first, so a request and the server's answer to it can cross in the same
    // round.
    for (int round = 0; round < 64; ++round) {
      bool moved = false;
      if (!client.outbox.empty()) {
        clientToServer.insert(clientToServer.end(), client.outbox.begin(), client.outbox.end());
        server.inbox.insert(server.inbox.end(), client.outbox.begin(), client.outbox.end());
        client.outbox.clear();
        server.Consume();
        moved = true;
      }
      if (!server.outbox.empty()) {
        serverToClient.insert(serverToClient.end(), server.outbox.begin(), server.outbox.end());
        client.inbox.insert(client.inbox.end(), server.outbox.begin(), server.outbox.end());
        server.outbox.clear();
        client.Consume();
        moved = true;
      }
      if (!moved) return;
    }
  }
};

// One message with every header field chosen by the caller, for faults a well-behaved
// end never writes.
inline std::vector<uint8_t> RawMessage(uint64_t sequence, uint32_t type, std::string_view payload,
                                       uint32_t declaredSize = ~uint32_t(0))
{
  // Header bytes not written below stay zero.
  std::vector<uint8_t> out(MessageHeader::kSize + payload.size(), 0);
  std::memcpy(out.data(), MessageHeader::kMagic, 8);
  // The all-ones default means "use the real payload length". Any other value is written as given:
  // an empty payload with a declared size of 1000 yields a bare header that announces 1000 bytes
  // which never follow.
  const uint32_t size = declaredSize == ~uint32_t(0) ? static_cast<uint32_t>(payload.size()) : declaredSize;
  // The offsets 80, 88 and 92 are the places of the sequence, type and payload size in the header
  // and must match what MessageHeader::Parse reads.
  std::memcpy(out.data() + 80, &sequence, 8);
  std::memcpy(out.data() + 88, &type, 4);
  std::memcpy(out.data() + 92, &size, 4);
  std::copy(payload.begin(), payload.end(), out.begin() + MessageHeader::kSize);
  return out;
}

} // namespace streamtest
