/*
 * Drives the two ends of a stream connection in memory, with no sockets: bytes wait in an outbox,
 * are moved to the other end's inbox by Pump or by hand, and are parsed by Consume. The first
 * tests fix the header bytes, the CRC and the status payloads, and the later ones run whole
 * connections through handshake, acknowledgment, pings and application messages. A table of
 * refusals runs each row on a fresh Link and compares reported errors, final phases and log lines.
 * Sequence numbers count per direction, so a message injected with RawMessage must carry the
 * number its receiver expects next.
 */
#include "StreamTestPeers.h"

#include "KmCrc32.h"
#include "PlexaManager.h"

#include "Core/KEType.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

using namespace streamtest;

namespace {

// The handshake log names the platform from the registry's enum tables.
const bool kPlatformEnums = [] {
  // Runs during static initialization, so the enum tables are filled before a test here can log a
  // handshake. The returned bool only gives the constant something to hold.
  KETypeRegisterPlatformEnums();
  return true;
}();

using Phase = Protocol::Phase;

std::string StatusPayload(uint8_t state, uint16_t code, std::string_view text)
{
  // The fixed part is three bytes, the state and a 16-bit code, followed by the text. A payload
  // shorter than that cannot be read as a status.
  XFile f;
  f.WriteU8(state);
  f.WriteU16(code);
  f.WriteString(text);
  return f.data;
}

TEST(StreamMessageTest, HeaderBytesCrcAndSequence)
{
  Link link;
  XFile payload = Bytes("abc");
  std::vector<uint8_t> empty, first, second;
  ASSERT_TRUE(link.client.WriteMessage(NetMsgType::Binary, 1.5, XFile(), 0, empty));
  ASSERT_EQ(empty.size(), 96u);
  MessageHeader h;
  ASSERT_TRUE(MessageHeader::Parse(empty.data(), h));
  EXPECT_EQ(h.payloadSize, 0u);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.queuedTime, 1.5);
  // With key 0 the CRC field at offsets 8 to 15 stays zero.
  for (int i = 8; i < 16; ++i) EXPECT_EQ(empty[i], 0) << i;
  // Six doubles from offset 32 to 79 read -1 here, the value these tests also see for a time not
  // yet measured. They are copied out with memcpy because the byte buffer promises no alignment
  // for double.
  for (int i = 0; i < 6; ++i) {
    double v;
    std::memcpy(&v, empty.data() + 32 + 8 * i, 8);
    EXPECT_EQ(v, -1.0);
  }

  // A key gives the CRC of its 8 bytes and the payload, most significant byte first.
  const uint64_t key = 0x0102030405060708ull;
  ASSERT_TRUE(link.client.WriteMessage(NetMsgType::Binary, 0, payload, key, first));
  ASSERT_TRUE(MessageHeader::Parse(first.data(), h));
  EXPECT_EQ(h.sequence, 1u);
  uint32_t state;
  KmCrc32Init(state);
  // The key enters the CRC as it lies in memory, so on a little-endian machine the byte 08 goes
  // first.
  KmCrc32Update(state, &key, 8);
  KmCrc32Update(state, "abc", 3);
  uint8_t want[4];
  KmCrc32Final(state, want);
  EXPECT_EQ(0, std::memcmp(first.data() + 8, want, 4));
  // The CRC takes four of the field's eight bytes and the rest stay zero.
  EXPECT_EQ(0u, first[12] | first[13] | first[14] | first[15]);
  // The key is unchanged and the sequence number is no part of the CRC, so a different CRC can
  // come only from the changed payload byte.
  payload.data[1] = 'x';
  ASSERT_TRUE(link.client.WriteMessage(NetMsgType::Binary, 0, payload, key, second));
  EXPECT_NE(0, std::memcmp(first.data() + 8, second.data() + 8, 4));
}

TEST(StreamMessageTest, Crc32MatchesTheStandardCheckValue)
{
  // The check value of the ISO-HDLC CRC-32, and chained updates give the same as one.
  uint32_t whole, chained;
  KmCrc32Init(whole);
  KmCrc32Update(whole, "123456789", 9);
  // The running state is compared directly, without KmCrc32Final, so it must equal the finished
  // CRC after each update. Chaining relies on the same property.
  EXPECT_EQ(whole, 0xCBF43926u);
  KmCrc32Init(chained);
  KmCrc32Update(chained, "1234", 4);
  KmCrc32Update(chained, "56789", 5);
  EXPECT_EQ(chained, whole);
  std::string big(1000, '\0');
  // Multiplying by 7 and cutting to a byte walks through all 256 byte values before repeating, so
  // 1000 bytes cover each one. One long update must then match 1000 updates of one byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  uint32_t a, b;
  KmCrc32Init(a);
  KmCrc32Update(a, big.data(), big.size());
  KmCrc32Init(b);
  for (char c : big) KmCrc32Update(b, &c, 1);
  EXPECT_EQ(a, b);
}

TEST(StreamMessageTest, StatusTextsAndStatusPayloads)
{
  EXPECT_EQ(Protocol::GetStatusText(10), "invalid connection ticket");
  // Codes 12 and 14 share a fallback text. A status that arrives with its own text keeps that
  // text, as "closing" with code 12 shows below.
  EXPECT_EQ(Protocol::GetStatusText(12), "unrecognized status message");
  EXPECT_EQ(Protocol::GetStatusText(14), "unrecognized status message");

  MessageHeader status;
  status.type = uint32_t(NetMsgType::Status);
  // Two bytes cannot hold the state and the 16-bit code. The caller still gets a message, with
  // code 5 and received 0, and not an empty result.
  XFile shortPayload = Bytes("\x01\x02");
  const auto bad = Protocol::GetClientStatusMessage(status, shortPayload);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code, 5);
  EXPECT_EQ(bad->received, 0);
  EXPECT_EQ(bad->text, "invalid status message");

  kmtest::ProcessLogCapture log;
  // The two bytes after the text do not spoil the status: they are dropped and their count is
  // logged.
  XFile good = Bytes(StatusPayload(1, 12, "closing") + "xy");
  const auto parsed = Protocol::GetClientStatusMessage(status, good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->state, 1);
  EXPECT_EQ(parsed->received, 1);
  EXPECT_EQ(parsed->code, 12);
  EXPECT_EQ(parsed->text, "closing");
  EXPECT_TRUE(log.Contains("discarding unexpected status message data (2 bytes)"));

  MessageHeader binary;
  binary.type = uint32_t(NetMsgType::Binary);
  // An empty result means the header is not of type Status, which keeps it apart from a malformed
  // status.
  EXPECT_FALSE(Protocol::GetClientStatusMessage(binary, good));
}

TEST(ConnectionProtocolTest, HandshakeAcknowledgmentPingsAndAppMessages)
{
  Link link(97, 97, "T", Guid(1, 2), true, false, 0x55AA55AA55AA55AAull);
  // Set before Start, because the client learns both values from the handshake reply.
  link.server.SetServerParams(3, 4);
  link.Start();
  ASSERT_EQ(link.client.GetPhase(), Phase::Connected);
  ASSERT_EQ(link.server.GetPhase(), Phase::Connected);
  EXPECT_EQ(link.client.GetCrcKey(), 0x55AA55AA55AA55AAull);
  EXPECT_EQ(link.client.GetServerParam(0), 3u);
  EXPECT_EQ(link.client.GetServerParam(1), 4u);
  EXPECT_EQ(link.client.GetClientId(), 1u);
  // Each of these counters must stand at exactly one, so a notification repeated during the
  // handshake would show up here.
  EXPECT_EQ(link.client.readyToSend, 1);
  EXPECT_EQ(link.server.waiting, 1);
  EXPECT_EQ(link.server.connected, 1);
  EXPECT_EQ(link.server.GetClientStreamName(), "scene-stream");
  EXPECT_EQ(link.server.GetConnectionTicket(), "T");
  EXPECT_EQ(link.server.GetSessionId(), Guid(1, 2));

  // Before any ping the timestamps carry no round trip.
  link.server.Send(NetMsgType::Binary, "one");
  link.Pump();
  ASSERT_EQ(link.client.stamps.size(), 1u);
  EXPECT_EQ(link.client.stamps[0].roundTripTime, -1.0);
  EXPECT_EQ(link.client.GetRoundTripTime(), -1.0);

  // The echo is the request's payload, byte for byte.
  link.client.Send(NetMsgType::PingRequest, "ignored");
  const std::vector<Frame> request = SplitFrames(link.client.outbox);
  // This step bypasses Pump so that the server's answer can be inspected before the client
  // consumes it. The bytes are therefore added to the recorded client-to-server stream by hand.
  link.clientToServer.insert(link.clientToServer.end(), link.client.outbox.begin(), link.client.outbox.end());
  link.server.inbox = std::move(link.client.outbox);
  // A moved-from vector has no promised content, so it is cleared to keep the request from being
  // delivered again by the later Pump.
  link.client.outbox.clear();
  link.server.Consume();
  const std::vector<Frame> response = SplitFrames(link.server.outbox);
  ASSERT_EQ(request.size(), 1u);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0].header.type, uint32_t(NetMsgType::PingResponse));
  EXPECT_EQ(response[0].payload, request[0].payload);
  EXPECT_EQ(request[0].payload.size(), 8u);
  link.Pump();
  EXPECT_GE(link.client.GetRoundTripTime(), 0.0);

  link.server.Send(NetMsgType::Binary, "two");
  link.client.Send(NetMsgType::Text, "up");
  link.Pump();
  // Pings and their answers are handled inside the protocol: only "one" and "two" reached the
  // application.
  ASSERT_EQ(link.client.app.size(), 2u);
  EXPECT_EQ(link.client.app[1].second, "two");
  EXPECT_GE(link.client.stamps[1].roundTripTime, 0.0);
  // The ping gave the second stamp a round trip but left the queued time offset as it was.
  EXPECT_EQ(link.client.stamps[1].queuedTimeOffset, link.client.stamps[0].queuedTimeOffset);
  ASSERT_EQ(link.server.app.size(), 1u);
  EXPECT_EQ(link.server.app[0], std::make_pair(NetMsgType::Text, std::string("up")));
  EXPECT_TRUE(link.client.statuses.empty());
  EXPECT_TRUE(link.server.errors.empty());
}

TEST(ConnectionProtocolTest, MessagesSplitOrJoinedAcrossReads)
{
  Link link;
  link.Start();
  link.server.Send(NetMsgType::Binary, "first");
  link.server.Send(NetMsgType::Binary, "second");
  std::vector<uint8_t> bytes = std::move(link.server.outbox);
  link.server.outbox.clear();
  // The frames take 96 + 5 and 96 + 6 bytes, 203 together, so the cut falls at 200. The first read
  // yields "first" and leaves 99 bytes, three short of the second frame.
  const size_t cut = bytes.size() - 3;
  link.client.inbox.assign(bytes.begin(), bytes.begin() + cut);
  link.client.Consume();
  ASSERT_EQ(link.client.app.size(), 1u);
  EXPECT_EQ(link.client.inbox.size(), cut - (96 + 5));
  // The rest is appended behind the kept bytes. Replacing the inbox would lose the start of the
  // second frame.
  link.client.inbox.insert(link.client.inbox.end(), bytes.begin() + cut, bytes.end());
  link.client.Consume();
  ASSERT_EQ(link.client.app.size(), 2u);
  EXPECT_EQ(link.client.app[1].second, "second");
  EXPECT_TRUE(link.client.inbox.empty());
}

TEST(ConnectionProtocolTest, OwnerAcknowledgmentReachesTheServer)
{
  Link link;
  // Must be set before Start: otherwise the client acknowledges by itself and never stops in the
  // Acknowledgment phase.
  link.client.autoAck = false;
  link.Start();
  ASSERT_EQ(link.client.GetPhase(), Phase::Acknowledgment);
  EXPECT_EQ(link.client.readyToAck, 1);
  link.client.Send(NetMsgType::Acknowledgment, "owner bytes");
  link.Pump();
  EXPECT_EQ(link.client.GetPhase(), Phase::Connected);
  // The owner's acknowledgment completes the connection and is also handed to the server's
  // application with its payload.
  ASSERT_EQ(link.server.app.size(), 1u);
  EXPECT_EQ(link.server.app[0], std::make_pair(NetMsgType::Acknowledgment, std::string("owner bytes")));
}

// Every refusal and protocol error: what the affected end is told, and where each end
// is left.
struct RefusalCase
{
  // Also selects the Link setup in RefusalTable, which compares it with "version", "extra
  // connection", "reserved test ticket" and "corrupted payload". Renaming one of those rows loses
  // its setup.
  const char* name;
  std::function<void(Link&)> act; // after Link construction; starts the link itself
  bool serverSide;                // the code and text are the server's error, else the client's status
  // Code 0 with an empty text means that nothing may be reported. Code 0 with a text still expects
  // one report.
  uint16_t code;
  std::string text;
  Phase clientPhase;
  Phase serverPhase;
  std::string logLine; // empty: no line checked
};

// Leaves the client having taken sequences 0 and 1 while connecting and 2 and 3 here, so it
// expects 4 next.
void ConnectAndSendTwo(Link& l)
{
  l.Start();
  l.server.Send(NetMsgType::Binary, "a");
  l.server.Send(NetMsgType::Binary, "b");
  l.Pump();
}

// The server is never started, so rows using this expect it to stay in Initial. The reply carries
// sequence 0 as the first message the client receives.
void ReplyToHandshake(Link& l, std::string_view reply)
{
  l.client.Start(); // handshake queued, waiting for the reply
  l.client.inbox = RawMessage(0, uint32_t(NetMsgType::Handshake), reply);
  l.client.Consume();
}

std::string ReplyBytes(uint16_t version, bool withParams, bool withId)
{
  XFile f;
  // The key comes first and takes 8 bytes. A reply may stop right after it, but a reply of version
  // 2 must go on with both 32-bit parameters: the 10 bytes of ReplyBytes(2, false, false) fail,
  // while the same length with version 1 passes.
  f.WriteU64(0);
  f.WriteU16(version);
  if (withParams) {
    f.WriteU32(7);
    f.WriteU32(8);
  }
  if (withId) f.WriteU64(9);
  return f.data;
}

const RefusalCase kRefusals[] = {
  {"garbage", [](Link& l) {
     l.server.Start();
     // 120 bytes are more than a 96-byte header, so the header is judged at once and not held back
     // as incomplete. The server reports the error but stays in New.
     l.server.inbox.assign(120, 'g');
     l.server.Consume();
     EXPECT_EQ(l.server.inbox.size(), 120u); // nothing removed
   }, true, 1, "non Kelvane message header", Phase::Initial, Phase::New, ""},
  {"version", [](Link& l) { l.Start(); }, false, 4, "Streaming version mismatch: client(41) vs server(97)",
   Phase::Failed, Phase::Failed, ""},
  {"out of order", [](Link& l) {
     ConnectAndSendTwo(l);
     // Skips number 4. The message is consumed although it is refused, and the connection stays
     // up.
     l.client.inbox = RawMessage(5, uint32_t(NetMsgType::Binary), "x");
     l.client.Consume();
     EXPECT_TRUE(l.client.inbox.empty()); // already removed
   }, false, 3, "client 18446744073709551615, out of order message, expected 4, received 5",
   Phase::Connected, Phase::Connected, "out of order message"},
  {"out of order on the server of client 7", [](Link& l) {
     l.Start();
     // Changes the id shown in the error text, which otherwise prints as 2^64 - 1 in the row
     // above.
     l.server.printedClientId = 7;
     l.server.inbox = RawMessage(3, uint32_t(NetMsgType::Binary), "x");
     l.server.Consume();
   }, true, 3, "client 7, out of order message, expected 2, received 3", Phase::Connected, Phase::Connected, ""},
  {"second acknowledgment", [](Link& l) {
     l.Start();
     // The client has already acknowledged by itself, so this is a second one. The server logs and
     // discards it without raising an error.
     l.client.Send(NetMsgType::Acknowledgment, "");
     l.Pump();
   }, true, 0, "", Phase::Connected, Phase::Connected,
   "Server: unexpected Acknowledgment message type, discarded, did you send Acknowledgment message from auto "
   "acknowledgment client?"},
  {"reply version 1 without parameters", [](Link& l) { ReplyToHandshake(l, ReplyBytes(1, false, false)); },
   false, 0, "", Phase::Acknowledgment, Phase::Initial, ""},
  {"reply version 2 without parameters", [](Link& l) { ReplyToHandshake(l, ReplyBytes(2, false, false)); },
   false, 7, "invalid handshake data", Phase::Failed, Phase::Initial, "network data exception: XFile: File data load failed."},
  {"reply of the key alone", [](Link& l) { ReplyToHandshake(l, std::string(8, '\0')); },
   false, 0, "", Phase::Acknowledgment, Phase::Initial, ""},
  {"reply shorter than the key", [](Link& l) { ReplyToHandshake(l, "1234"); },
   false, 7, "invalid handshake data", Phase::Failed, Phase::Initial, ""},
  {"information status lets the handshake go on", [](Link& l) {
     l.client.Start();
     // State 1 moves the waiting client on to Acknowledgment and not to Failed. The code is 0 but
     // the text is not empty, so the table still expects one report.
     l.client.inbox = RawMessage(0, uint32_t(NetMsgType::Status), StatusPayload(1, 0, "queued"));
     l.client.Consume();
   }, false, 0, "queued", Phase::Acknowledgment, Phase::Initial, ""},
  {"oversize before connected", [](Link& l) {
     l.server.Start();
     // Only the header is present and it announces 65537 bytes, one over the limit. The refusal
     // must come from the announced size, without waiting for a payload, and the header stays in
     // the inbox.
     l.server.inbox = RawMessage(0, uint32_t(NetMsgType::Handshake), "", 65537);
     l.server.Consume();
     EXPECT_EQ(l.server.inbox.size(), 96u);
   }, true, 1, "message of 65537 bytes exceeds this stream's limit of 65536 bytes", Phase::Initial, Phase::New, ""},
  {"oversize when connected", [](Link& l) {
     l.Start();
     l.client.SetMessageLimit(1000);
     // Sequence 2 is the number the client expects, so the size, one byte over the new limit, is
     // the only thing wrong.
     l.client.inbox = RawMessage(2, uint32_t(NetMsgType::Binary), "", 1001);
     l.client.Consume();
   }, false, 1, "message of 1001 bytes exceeds this stream's limit of 1000 bytes", Phase::Connected,
   Phase::Connected, ""},
  {"extra connection", [](Link& l) { l.Start(); }, false, 11, "server is full", Phase::Failed, Phase::Failed, ""},
  {"no handshake first", [](Link& l) {
     l.server.Start();
     l.server.inbox = RawMessage(0, uint32_t(NetMsgType::Binary), "hi");
     l.server.Consume();
   }, true, 6, "unexpected message type during handshake", Phase::Initial, Phase::Failed, ""},
  {"bytes after a refused handshake", [](Link& l) {
     l.server.Start();
     l.server.inbox = RawMessage(0, uint32_t(NetMsgType::Binary), "hi");
     // Enough bytes for a full header, which would raise error code 1 if parsed. An end that has
     // failed empties its inbox unparsed.
     l.server.inbox.insert(l.server.inbox.end(), 120, 'g');
     l.server.Consume(); // the garbage raises no second error
     EXPECT_TRUE(l.server.inbox.empty());
   }, true, 6, "unexpected message type during handshake", Phase::Initial, Phase::Failed, ""},
  {"truncated handshake", [](Link& l) {
     l.server.Start();
     // The explicit length 12 keeps the zero bytes, where a plain C string would end after \x61,
     // which is version 97. The data stops three characters after the 5.
     l.server.inbox = RawMessage(0, uint32_t(NetMsgType::Handshake), std::string("\x61\0\0\0\0\0\0\0\x05sce", 12));
     l.server.Consume();
   }, true, 7, "invalid handshake data", Phase::Initial, Phase::Failed, ""},
  {"session bound twice on one stream", [](Link& l) {
     // Binds the session in the link's own registry before the handshake asks for it. The logged
     // session is 00000000 because only the first eight digits are shown, and the table's Guid(0,
     // 0x2222) has zeros there.
     l.registry.Acquire(l.client.GetSessionId(), "scene-stream", "T");
     l.Start();
   }, false, 13, "client session already bound on this stream", Phase::Failed, Phase::Failed,
   "ClientIdRegistry: stream 'scene-stream' is already bound to session 00000000 (client 1), refusing"},
  {"status while waiting for the acknowledgment", [](Link& l) {
     // Holds the client between handshake and connection. A status is accepted before and after
     // that stage, but during it the same message type fails the client.
     l.client.autoAck = false;
     l.Start();
     l.server.Send(NetMsgType::Status, StatusPayload(0, 12, "bye"));
     l.Pump();
   }, false, 8, "unexpected message type during acknowledgment", Phase::Failed, Phase::Acknowledgment, ""},
  {"status when connected is reported", [](Link& l) {
     l.Start();
     l.server.Send(NetMsgType::Status, StatusPayload(0, 12, "maintenance"));
     l.Pump();
   }, false, 12, "maintenance", Phase::Connected, Phase::Connected, ""},
  {"handshake when connected, at the client", [](Link& l) {
     l.Start();
     // Only the end that receives the late handshake fails. The sender stays Connected, as the
     // mirrored row for the server also shows.
     l.server.Send(NetMsgType::Handshake, "");
     l.Pump();
   }, false, 9, "unexpected message type", Phase::Failed, Phase::Connected, ""},
  {"handshake when connected, at the server", [](Link& l) {
     l.Start();
     l.client.Send(NetMsgType::Handshake, "");
     l.Pump();
   }, true, 9, "unexpected message type", Phase::Connected, Phase::Failed, ""},
  {"corrupted payload", [](Link& l) {
     l.Start();
     l.client.Send(NetMsgType::Binary, "payload");
     // Flips the lowest bit of the last payload byte after the CRC was computed, turning 'd' into
     // 'e'. RefusalTable gives this row a nonzero key, since key 0 leaves the CRC field empty.
     l.client.outbox.back() ^= 1;
     l.Pump();
   }, true, 2, "data hash mismatch", Phase::Connected, Phase::Connected, ""},
  {"malformed ping response", [](Link& l) {
     l.Start();
     // Four bytes cannot hold the 8-byte time, so the response is logged and ignored, and the
     // connection goes on.
     l.server.Send(NetMsgType::PingResponse, "1234");
     l.Pump();
   }, false, 0, "", Phase::Connected, Phase::Connected, "Client 'scene-stream': malformed PingResponse, ignored"},
  {"reserved test ticket", [](Link& l) { l.Start(); }, false, 10, "invalid connection ticket", Phase::Failed,
   Phase::Failed, ""},
};

TEST(ConnectionProtocolTest, RefusalTable)
{
  PlexaEndpoints endpoints = PlexaManager::Instance().GetEndpoints();
  PlexaEndpoints withTestTicket = endpoints;
  withTestTicket.testTicket = "TEST";
  // The manager is a single shared instance, so this makes "TEST" the reserved ticket for each
  // row. The other rows connect with "T" and are not affected.
  PlexaManager::Instance().SetEndpoints(withTestTicket);
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const uint32_t clientVersion = name == "version" ? 41 : 97;
    const bool extra = name == "extra connection";
    const bool ticketCheck = name == "reserved test ticket";
    const uint64_t key = name == "corrupted payload" ? 0xC0FFEEull : 0;
    // Created before the Link so that lines logged during its construction are captured too, and
    // anew for each row so that one row cannot match another's lines.
    kmtest::ProcessLogCapture log;
    Link link(clientVersion, 97, ticketCheck ? "TEST" : "T", Guid(0, 0x2222), !ticketCheck, extra, key);
    c.act(link);
    if (c.serverSide) {
      if (c.code == 0 && c.text.empty()) {
        EXPECT_TRUE(link.server.errors.empty());
      } else {
        // Exactly one report is required, so a refusal that raised a follow-up error would fail
        // here.
        ASSERT_EQ(link.server.errors.size(), 1u);
        EXPECT_EQ(link.server.errors[0].second, c.code);
        EXPECT_EQ(link.server.errors[0].first, c.text);
      }
    } else if (c.code == 0 && c.text.empty()) {
      EXPECT_TRUE(link.client.statuses.empty());
    } else {
      ASSERT_EQ(link.client.statuses.size(), 1u);
      EXPECT_EQ(link.client.statuses[0].code, c.code);
      EXPECT_EQ(link.client.statuses[0].text, c.text);
    }
    EXPECT_EQ(link.client.GetPhase(), c.clientPhase);
    EXPECT_EQ(link.server.GetPhase(), c.serverPhase);
    EXPECT_EQ(link.client.lateReports + link.server.lateReports, 0);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.Contains(c.logLine)) << c.logLine;
    }
  }
  // Puts the saved endpoints back after the last row, so that "TEST" does not stay reserved for
  // tests that run later.
  PlexaManager::Instance().SetEndpoints(endpoints);
}

TEST(ConnectionProtocolTest, ConnectionLostTwiceFails)
{
  Link link;
  link.Start();
  kmtest::ProcessLogCapture log;
  link.server.ConnectionLost();
  EXPECT_EQ(link.server.GetPhase(), Phase::Disconnected);
  // Losing the connection once is an ordinary end. A second loss finds the phase already at
  // Disconnected, which is logged and turns it to Failed.
  link.server.ConnectionLost();
  EXPECT_EQ(link.server.GetPhase(), Phase::Failed);
  EXPECT_TRUE(log.Contains("Protocol 'scene-stream': lost connection when already in the disconnected state"));
}

TEST(ConnectionProtocolTest, SessionIdsInLogsShowEightDigits)
{
  kmtest::ProcessLogCapture log;
  Link link(97, 97, "T", Guid(0x0123456789abcdefull, 0xfedcba9876543210ull));
  link.Start();
  ASSERT_EQ(link.server.GetPhase(), Phase::Connected);
  // The session shows as 01234567, the top eight digits of the first half. The line also names
  // Linux and X86_64, so it holds only on that platform.
  EXPECT_TRUE(log.Contains("handshake with client: 'scene-stream', OS: Linux, CPU: X86_64, session: 01234567"));
  // Looks through each captured line, because the full 16 digits must not appear in some other
  // message either.
  for (const auto& e : log.Entries()) EXPECT_EQ(e.text.find("0123456789abcdef"), std::string::npos) << e.text;
}

// Writes a captured connection for the outside decoder (decode_messages.py).
TEST(ConnectionProtocolTest, WritesCaptureForTheOutsideDecoder)
{
  const char* folder = std::getenv("KE_WRITE_STREAM_CAPTURE");
  if (!folder) GTEST_SKIP() << "KE_WRITE_STREAM_CAPTURE not set";
  // A nonzero key fills the CRC fields, so the capture holds checksums as well as frames.
  Link link(97, 97, "ticket-1", Guid(0x0123456789abcdefull, 0x1122334455667788ull), true, false,
            0x0102030405060708ull);
  link.server.SetServerParams(5, 6);
  link.Start();
  link.server.Send(NetMsgType::Binary, "hello");
  link.client.Send(NetMsgType::Binary, std::string(300, 'z'));
  link.client.Send(NetMsgType::PingRequest, "");
  link.Pump();
  ASSERT_EQ(link.client.GetPhase(), Phase::Connected);
  // The stream creates the file but not its folder, which must exist already. Binary mode keeps
  // the bytes unchanged.
  std::ofstream(std::string(folder) + "/c2s.bin", std::ios::binary)
    .write(reinterpret_cast<const char*>(link.clientToServer.data()), std::streamsize(link.clientToServer.size()));
  std::ofstream(std::string(folder) + "/s2c.bin", std::ios::binary)
    .write(reinterpret_cast<const char*>(link.serverToClient.data()), std::streamsize(link.serverToClient.size()));
}

} // namespace

namespace {

// Both ends answer a ping with its 8-byte send time and never more, whatever a peer sends.
TEST(ConnectionProtocolTest, PingEchoCarriesAtMostTheEightByteTime)
{
  // One mebibyte is far over the 65536-byte limit that holds before a connection is up, so the
  // links below must be connected before such a ping is delivered.
  const std::string big(1 << 20, 'p');
  struct Case
  {
    const char* name;
    std::string payload;
    std::string echo;
  };
  const Case cases[] = {
    {"empty", "", ""},
    {"send time", "12345678", "12345678"},
    {"oversized", "abcdefgh" + big, "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh link for each case starts the numbering again, which lets the injected pings carry
    // the same sequence each time.
    Link link;
    link.Start();
    ASSERT_EQ(link.server.GetPhase(), Phase::Connected);
    ASSERT_EQ(link.client.GetPhase(), Phase::Connected);
    // Both ends have taken two messages (handshake and acknowledgment): the next is 2.
    link.server.inbox = RawMessage(2, uint32_t(NetMsgType::PingRequest), c.payload);
    link.server.Consume();
    link.client.inbox = RawMessage(2, uint32_t(NetMsgType::PingRequest), c.payload);
    link.client.Consume();
    // Nothing is pumped after Consume, so each answer is still in the outbox of the end that wrote
    // it.
    for (const auto* out : {&link.server.outbox, &link.client.outbox}) {
      const std::vector<Frame> frames = SplitFrames(*out);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].header.type, uint32_t(NetMsgType::PingResponse));
      EXPECT_EQ(frames[0].payload, c.echo);
    }
  }
}

TEST(ConnectionProtocolTest, HeaderPingIsClamped)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values that are not finite or lie below zero become -1, the mark for no measurement, while
  // zero counts as a real one. Large values stop at 60, so 1e9 gives 60 and 0.05 passes unchanged.
  const std::vector<std::pair<double, double>> cases = {
    {nan, -1.0}, {inf, -1.0}, {-inf, -1.0}, {-0.5, -1.0}, {0.0, 0.0}, {0.05, 0.05}, {60.0, 60.0}, {1e9, 60.0}};
  // No expected value is NaN, so plain equality works even for the NaN input.
  for (const auto& [in, out] : cases) EXPECT_EQ(ke::network::ClampHeaderPing(in), out) << in;
}

} // namespace
