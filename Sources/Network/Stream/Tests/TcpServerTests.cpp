#include "TcpTestSupport.h"

#include "ClientIdRegistry.h"
#include "PlexaManager.h"

#include "Core/Log/KELog.h"
#include "Core/Log/ProgrammerError.h"
#include "Core/Log/ThreadIdentity.h"
#include "Core/Misc/Tests/TestHttpServer.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <thread>

using namespace tcptest;
using streamtest::RawMessage;

namespace {

// A connected client stream whose messages the test can wait for.
struct GoodClient
{
  std::unique_ptr<ClientStream> stream;
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::pair<ClientStream::ClientState, std::optional<StatusMessage>>> states;
  std::atomic<double> roundTrip{-1.0};

  GoodClient(uint16_t port, Guid session, bool autoAcknowledge = false)
  {
    stream = std::make_unique<ClientStream>("scene-stream", LoopbackClient(port, autoAcknowledge));
    stream->SetSessionId(session);
    stream->SetStateCallback([this](ClientStream::ClientState s, const StatusMessage* status) {
      std::lock_guard lock(mutex);
      states.emplace_back(s, status ? std::optional<StatusMessage>(*status) : std::nullopt);
    });
    stream->Connect();
  }
  // The stream's threads end before the records their callbacks fill: a state is stored
  // before its callback runs, so a test may be done while the callback still writes.
  ~GoodClient() { stream.reset(); }
  ClientStream::MessageHandler Handler()
  {
    return [this](NetMsgType, const NetMsgTimestamps& t, XFile& payload) {
      roundTrip.store(t.roundTripTime);
      std::lock_guard lock(mutex);
      received.push_back(payload.data);
    };
  }
  bool AcknowledgeWhenReady(const std::string& payload = std::string())
  {
    if (!WaitFor([&] { return stream->GetState() == ClientStream::ClientState::ReadyToAcknowledge; })) return false;
    return stream->Acknowledge(streamtest::Bytes(payload), Handler());
  }
  // The server counts the client connected once it has the acknowledgment; the client
  // learns it, and takes its id, only when the server's answer arrives.
  bool WaitConnected()
  {
    return WaitFor([&] { return stream->GetState() == ClientStream::ClientState::Connected; });
  }
  bool Has(const std::string& text)
  {
    std::lock_guard lock(mutex);
    return std::find(received.begin(), received.end(), text) != received.end();
  }
  bool HasState(ClientStream::ClientState s)
  {
    std::lock_guard lock(mutex);
    for (auto& [state, status] : states)
      if (state == s) return true;
    return false;
  }
  // A round trip through the server's echo.
  bool Served(const std::string& text)
  {
    return stream->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes(text)) &&
           WaitFor([&] { return Has("echo:" + text); });
  }
};

// Echoes every binary message back to its sender with "echo:" in front.
void EchoOn(ServerLog& log, TcpServer*& server)
{
  log.onMessage = [&server](uint64_t id, NetMsgType type, const std::string& payload) {
    if (type == NetMsgType::Binary)
      server->SendMsg(id, NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("echo:" + payload));
  };
}

uint64_t ConnectedId(ServerLog& log, size_t index)
{
  size_t seen = 0;
  for (const auto& s : log.States())
    if (s.signal == ServerStateSignal::ClientConnected && seen++ == index) return s.clientId;
  return 0;
}

// A raw peer that went through handshake and acknowledgment like a real client.
std::unique_ptr<RawPeer> ConnectRaw(uint16_t port, ServerLog& log, Guid session, bool smallBuffer = false)
{
  auto peer = std::make_unique<RawPeer>(port);
  if (smallBuffer) peer->SetSmallReceiveBuffer();
  ScriptedClient script(session);
  const size_t before = log.Count(ServerStateSignal::ClientConnected);
  peer->Send(script.Handshake());
  peer->ReadUntil([](const std::vector<uint8_t>& b) { return streamtest::SplitFrames(b).size() >= 1; });
  peer->Send(script.Answer(peer->Received()));
  EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) > before; }));
  return peer;
}

bool HasStatus(const RawPeer& peer, uint16_t code, const std::string& textPart)
{
  for (const auto& f : peer.Frames()) {
    if (f.header.type != uint32_t(NetMsgType::Status)) continue;
    XFile payload = streamtest::Bytes(f.payload);
    const auto status = Protocol::GetClientStatusMessage(f.header, payload);
    if (status && status->code == code && status->text.find(textPart) != std::string::npos) return true;
  }
  return false;
}

std::string ThreadNames()
{
  std::string names;
  for (int tid : [] {
         std::vector<int> ids;
         if (auto* dir = ::opendir("/proc/self/task")) {
           while (auto* e = ::readdir(dir))
             if (e->d_name[0] != '.') ids.push_back(std::atoi(e->d_name));
           ::closedir(dir);
         }
         return ids;
       }()) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
    if (FILE* f = std::fopen(path, "r")) {
      char name[32] = {};
      if (std::fgets(name, sizeof name, f)) names += name;
      std::fclose(f);
    }
  }
  return names;
}

} // namespace

TEST(TcpServerTest, ClientsConnectExchangePingAndLossIsNoticedWhileAnotherIsServed)
{
  ServerLog log;
  TcpServer* raw = nullptr;
  EchoOn(log, raw);
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  raw = server.get();
  const uint16_t port = server->GetPort();
  ASSERT_NE(port, 0);

  GoodClient a(port, Guid(1, 65)), b(port, Guid(2, 65));
  ASSERT_TRUE(a.AcknowledgeWhenReady("hello a"));
  ASSERT_TRUE(b.AcknowledgeWhenReady());
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 2; }));
  ASSERT_TRUE(a.WaitConnected());
  ASSERT_TRUE(b.WaitConnected());
  EXPECT_EQ(server->GetClientCount(), 2u);
  EXPECT_NE(a.stream->GetClientId(), 0u);
  EXPECT_NE(a.stream->GetClientId(), b.stream->GetClientId());
  EXPECT_EQ(server->GetClientName(a.stream->GetClientId()), "scene-stream");

  // The acknowledgment's payload reaches the message signal before ClientConnected.
  {
    std::lock_guard lock(log.mutex);
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(std::get<1>(log.messages[0]), NetMsgType::Acknowledgment);
    EXPECT_EQ(std::get<2>(log.messages[0]), "hello a");
    size_t ackAt = 0, connectedAt = 0, i = 0;
    for (const auto& s : log.states) {
      if (s.signal == ServerStateSignal::WaitingForClientAcknowledgment && s.clientId == a.stream->GetClientId()) ackAt = i;
      if (s.signal == ServerStateSignal::ClientConnected && s.clientId == a.stream->GetClientId()) connectedAt = i;
      ++i;
    }
    EXPECT_LT(ackAt, connectedAt);
  }

  // Both ways, and a ping measures the round trip that later messages carry.
  ASSERT_TRUE(a.Served("one"));
  ASSERT_TRUE(b.Served("two"));
  ASSERT_TRUE(a.stream->SendMsg(NetMsgType::PingRequest, MessagePriority::Protocol, XFile()));
  ASSERT_TRUE(WaitFor([&] { return a.Served("after ping") && a.roundTrip.load() >= 0.0; }));
  EXPECT_TRUE(server->SendMsg(b.stream->GetClientId(), NetMsgType::Binary, MessagePriority::Sync,
                              streamtest::Bytes("from server")));
  EXPECT_TRUE(WaitFor([&] { return b.Has("from server"); }));
  EXPECT_FALSE(server->SendMsg(999999, NetMsgType::Binary, MessagePriority::Sync, XFile()));

  // Losing a: reported with its reason, its session free again, its sender thread gone.
  const uint64_t idA = a.stream->GetClientId();
  a.stream->Close();
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, idA, false) == 1; }));
  for (const auto& s : log.States())
    if (s.signal == ServerStateSignal::ClientConnectionLost) {
      EXPECT_EQ(s.reason, "connection lost");
    }
  EXPECT_TRUE(WaitFor([&] { return server->GetClientCount() == 1; }));
  EXPECT_TRUE(b.Served("still here"));
  GoodClient again(port, Guid(1, 65));
  ASSERT_TRUE(again.AcknowledgeWhenReady());
  EXPECT_TRUE(again.WaitConnected());
  EXPECT_TRUE(again.Served("back"));
}

// Messages that fit one read, span many, and end mid-read arrive whole and in order both
// ways: the server reassembles what the client sent, and its echo of each (header and
// payload written apart) is reassembled by the client.
TEST(TcpServerTest, SmallAndLargeMessagesKeepTheirBytesAndOrderBothWays)
{
  ServerLog log;
  TcpServer* raw = nullptr;
  EchoOn(log, raw);
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  raw = server.get();
  GoodClient client(server->GetPort(), Guid(3, 65));
  ASSERT_TRUE(client.AcknowledgeWhenReady());
  ASSERT_TRUE(client.WaitConnected());

  std::vector<std::string> sent;
  uint32_t x = 12345;
  for (const size_t size : {size_t(5), size_t(200000), size_t(7), size_t(16384 - 96), size_t(1) << 20, size_t(0)}) {
    std::string m(size, '\0');
    for (char& c : m) c = char((x = x * 1103515245u + 12345u) >> 16);
    sent.push_back(m);
  }
  for (const std::string& m : sent)
    ASSERT_TRUE(client.stream->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes(m)));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(client.mutex);
    return client.received.size() >= sent.size();
  }));
  std::lock_guard lock(client.mutex);
  ASSERT_EQ(client.received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(client.received[i] == "echo:" + sent[i]) << "message " << i;
}

TEST(TcpServerTest, FullServerRefusesTheExtraAndClosesBeyondIt)
{
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  auto server = MakeServer(log, {}, {2, 1});
  ASSERT_TRUE(server);
  // Served clients fill the maximum; the next socket is an extra one.
  auto one = ConnectRaw(server->GetPort(), log, Guid(1, 3));
  auto two = ConnectRaw(server->GetPort(), log, Guid(2, 3));
  RawPeer third(server->GetPort());
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("connection #3 attempting to connect"); }));
  // Beyond maximum + extra: closed at once, reported refused with id 0.
  RawPeer fourth(server->GetPort());
  EXPECT_TRUE(fourth.ReadUntilClosed());
  EXPECT_TRUE(fourth.Received().empty());
  EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionRefused, 0, false) == 1; }));

  // The extra connection is told at its handshake, and has no sender thread of its own.
  EXPECT_EQ(ThreadNames().find("connection 3"), std::string::npos);
  ScriptedClient script(Guid(3, 3));
  third.Send(script.Handshake());
  EXPECT_TRUE(third.ReadUntilClosed());
  EXPECT_TRUE(HasStatus(third, StatusCode::ServerFull, "server is full"));
  EXPECT_TRUE(capture.Contains("TcpServer: silently rejecting a connection attempt: too many clients"));
}

TEST(TcpServerTest, BusyPortTriesFiftyFurther)
{
  // A fixed-port probe: a port the OS picks now, held busy, whose +50 is free too.
  NET_Server* busy = nullptr;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && !busy; ++attempt) {
    NET_Server* probe = NET_CreateServer("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    port = NET_GetServerPort(probe);
    NET_Server* next = port < 65000 ? NET_CreateServer("127.0.0.1", uint16_t(port + 50)) : nullptr;
    if (next) {
      NET_DestroyServer(next);
      busy = probe;
    } else {
      NET_DestroyServer(probe);
    }
  }
  ASSERT_TRUE(busy);
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  TcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  uint16_t bound = 0;
  auto server = TcpServer::Create("scene-stream", 97, port, true, {4, 0}, log.Setup(), true, &bound, options);
  ASSERT_TRUE(server);
  EXPECT_EQ(bound, port + 50);
  EXPECT_EQ(server->GetPort(), port + 50);
  EXPECT_TRUE(capture.Contains("failed to bind the listening socket on port " + std::to_string(port)));

  EXPECT_FALSE(TcpServer::Create("scene-stream", 97, port, true, {4, 0}, log.Setup(), false, nullptr, options));
  EXPECT_TRUE(capture.Contains("failed to create the listening socket after 1 attempt(s)"));
  // Retried as a server does every frame while the port stays taken: each line once.
  for (int retry = 0; retry < 50; ++retry)
    EXPECT_FALSE(TcpServer::Create("scene-stream", 97, port, true, {4, 0}, log.Setup(), false, nullptr, options));
  const auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (const auto& e : capture.Entries()) n += e.text.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("failed to bind the listening socket on port " + std::to_string(port) + ":"), 1u);
  EXPECT_EQ(count("failed to create the listening socket after 1 attempt(s)"), 1u);
  EXPECT_EQ(count("Creating Server socket on port " + std::to_string(port) + " with"), 1u);
  NET_DestroyServer(busy);
}

TEST(TcpServerTest, DisconnectClientSendsTheReasonThenReportsTheLoss)
{
  ServerLog log;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  GoodClient client(server->GetPort(), Guid(7, 7));
  ASSERT_TRUE(client.AcknowledgeWhenReady());
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 1; }));
  ASSERT_TRUE(client.WaitConnected());
  const uint64_t id = client.stream->GetClientId();

  std::atomic<int> done{0}, neverDone{0};
  server->DisconnectClient(424242, "nobody", [&](IAmServer&, uint64_t) { ++neverDone; });
  server->DisconnectClient(id, "", [&](IAmServer&, uint64_t doneId) {
    EXPECT_EQ(doneId, id);
    ++done;
  });
  ASSERT_TRUE(WaitFor([&] { return done.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return client.HasState(ClientStream::ClientState::Disconnected); }));
  {
    std::lock_guard lock(client.mutex);
    bool sawStatus = false;
    for (auto& [state, status] : client.states)
      if (state == ClientStream::ClientState::StatusMessage && status && status->code == 12) {
        EXPECT_EQ(status->text, "reason not provided");
        sawStatus = true;
      }
    EXPECT_TRUE(sawStatus);
  }
  auto states = log.States();
  ASSERT_EQ(log.Count(ServerStateSignal::ClientConnectionLost, id, false), 1u);
  for (const auto& s : states)
    if (s.signal == ServerStateSignal::ClientConnectionLost) {
      EXPECT_EQ(s.reason, "");
    }
  EXPECT_EQ(neverDone.load(), 0);
  EXPECT_EQ(done.load(), 1);
}

TEST(TcpServerTest, HostilePeersAreDroppedWhileAnotherClientIsServed)
{
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  TcpServer* raw = nullptr;
  EchoOn(log, raw);
  TcpServer::Options options;
  options.handshakeDeadline = 1.0;
  options.sendBacklogCap = 1u << 20;
  auto server = MakeServer(log, options, {16, 2});
  ASSERT_TRUE(server);
  raw = server.get();
  const uint16_t port = server->GetPort();
  GoodClient good(port, Guid(9, 9));
  ASSERT_TRUE(good.AcknowledgeWhenReady());
  ASSERT_TRUE(good.WaitConnected());

  ScriptedClient script(Guid(10, 10));
  std::vector<uint8_t> handshake = script.Handshake();
  std::vector<uint8_t> outOfOrder = handshake;
  outOfOrder[80] = 7; // sequence 7 where 0 is due
  std::vector<uint8_t> truncated(handshake.begin(), handshake.begin() + 40);

  struct Case
  {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t code;        // status the peer must get, 0: none expected
    const char* evidence; // the status text part, or the log line
  };
  const Case cases[] = {
    {"truncated header", truncated, 0, "sent no handshake within 1s"},
    {"size over the limit", RawMessage(0, 3, "", 1u << 30), StatusCode::NonKelvaneHeader,
     "message of 1073741824 bytes exceeds this stream's limit of 65536 bytes"},
    {"garbage", std::vector<uint8_t>(300, 'x'), StatusCode::NonKelvaneHeader, "non Kelvane message header"},
    {"handshake out of order", outOfOrder, StatusCode::OutOfOrder, "out of order message, expected 0, received 7"},
    {"unknown type", RawMessage(0, 99, "??"), StatusCode::UnexpectedDuringHandshake,
     "unexpected message type during handshake"},
    {"no handshake", {}, 0, "sent no handshake within 1s"},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(port);
    ASSERT_TRUE(peer.Connected());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(peer.Send(c.bytes));
    }
    EXPECT_TRUE(peer.ReadUntilClosed());
    if (c.code) {
      EXPECT_TRUE(HasStatus(peer, c.code, c.evidence));
    } else {
      EXPECT_TRUE(capture.Contains(c.evidence));
    }
    EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionRefused) == refused + 1; }));
    refused = log.Count(ServerStateSignal::ClientConnectionRefused);
    EXPECT_TRUE(good.Served(c.name));
  }

  // Connected peers that never read: one the server keeps writing to, one that floods pings.
  {
    SCOPED_TRACE("no reads");
    auto peer = ConnectRaw(port, log, Guid(11, 11), true);
    const uint64_t id = ConnectedId(log, 1);
    const std::string chunk(65536, 'z');
    ASSERT_TRUE(WaitFor([&] {
      server->SendMsg(id, NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes(chunk));
      return log.Count(ServerStateSignal::ClientConnectionLost, id, false) == 1;
    }));
    EXPECT_TRUE(capture.Contains("send backlog over 1048576 bytes"));
    EXPECT_TRUE(good.Served("after no reads"));
  }
  {
    SCOPED_TRACE("ping flood");
    auto peer = std::make_unique<RawPeer>(port);
    peer->SetSmallReceiveBuffer();
    ScriptedClient flooder(Guid(12, 12));
    peer->Send(flooder.Handshake());
    peer->ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); });
    peer->Send(flooder.Answer(peer->Received()));
    ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 3; }));
    const uint64_t id = ConnectedId(log, 2);
    for (int batch = 0; batch < 200; ++batch) {
      std::vector<uint8_t> pings;
      for (int i = 0; i < 1000; ++i) {
        auto one = flooder.Message(NetMsgType::PingRequest, "");
        pings.insert(pings.end(), one.begin(), one.end());
      }
      ASSERT_TRUE(peer->Send(pings));
    }
    ASSERT_TRUE(peer->Send(flooder.Message(NetMsgType::Binary, "flooded")));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(log.mutex);
      for (const auto& [from, type, payload] : log.messages)
        if (from == id && payload == "flooded") return true;
      return false;
    }));
    // Echoes do not pile up for a peer that reads none: one waits, and it costs the
    // server too little to be dropped for.
    EXPECT_TRUE(good.Served("after ping flood"));
    EXPECT_LT(server->GetSendQueueBytes(id), 1u << 20);
    EXPECT_EQ(log.Count(ServerStateSignal::ClientConnectionLost, id, false), 0u);
    peer.reset();
    EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, id, false) == 1; }));
  }
  EXPECT_EQ(good.stream->GetState(), ClientStream::ClientState::Connected);
}

TEST(TcpServerTest, AnsweredHandshakeWaitsForItsAcknowledgmentPastTheDeadline)
{
  ServerLog log;
  TcpServer::Options options;
  options.handshakeDeadline = 0.5;
  auto server = MakeServer(log, options);
  ASSERT_TRUE(server);
  RawPeer peer(server->GetPort());
  ScriptedClient script(Guid(13, 13));
  peer.Send(script.Handshake());
  ASSERT_FALSE(peer.ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::WaitingForClientAcknowledgment) == 1; }));
  // Six deadlines later it is still bound, then acknowledges and is connected.
  EXPECT_FALSE(peer.ReadUntilClosed(3.0));
  EXPECT_EQ(log.Count(ServerStateSignal::ClientConnectionRefused), 0u);
  peer.Send(script.Answer(peer.Received()));
  EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 1; }));
}

TEST(TcpServerTest, DisconnectOfAPeerThatStoppedReadingEndsAfterTheBound)
{
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  auto peer = ConnectRaw(server->GetPort(), log, Guid(14, 14), true);
  const uint64_t id = ConnectedId(log, 0);
  // Far more than the kernel takes: the socket keeps bytes unsent, so the status never leaves.
  const std::string chunk(65536, 'q');
  for (int i = 0; i < 256; ++i)
    server->SendMsg(id, NetMsgType::Binary, MessagePriority::Streaming, streamtest::Bytes(chunk));
  ASSERT_TRUE(WaitFor([&] { return server->GetSendQueueBytes(id) > 0 && server->GetSendQueueSize(id) > 0; }));
  std::atomic<int> done{0};
  server->DisconnectClient(id, "going", [&](IAmServer&, uint64_t) { ++done; });
  ASSERT_TRUE(WaitFor([&] { return done.load() == 1; }));
  EXPECT_EQ(log.Count(ServerStateSignal::ClientConnectionLost, id, false), 1u);
  EXPECT_TRUE(capture.Contains("probably broken connection"));
  EXPECT_EQ(server->GetClientCount(), 0u);
}

TEST(TcpServerTest, RemoveClientOffTheReceivingThreadRunsThere)
{
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  auto peer = ConnectRaw(server->GetPort(), log, Guid(15, 15));
  const uint64_t id = ConnectedId(log, 0);
  // The misuse is fatal in the test configuration; here the recovery is under test.
  const ke::ScopedProgrammerErrorsLogged loggedOnly;
  server->RemoveClient(id, "removed by the owner");
  EXPECT_TRUE(capture.Contains("must be called on receiving thread"));
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, id, false) == 1; }));
  EXPECT_EQ(log.States().back().reason, "removed by the owner");
  EXPECT_TRUE(peer->ReadUntilClosed());
  // Its session is free again for this stream.
  const uint64_t again = ClientIdRegistry::Instance().Acquire(Guid(15, 15), "scene-stream", "T");
  EXPECT_NE(again, ClientIdRegistry::kFailed);
  ClientIdRegistry::Instance().Release(Guid(15, 15), "scene-stream");
}

TEST(TcpServerTest, DestroyingTheServerStopsAnIdleReceivingThread)
{
  ServerLog log;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  auto peer = ConnectRaw(server->GetPort(), log, Guid(16, 16));
  server.reset();
  EXPECT_TRUE(peer->ReadUntilClosed());
  EXPECT_EQ(ThreadNames().find("connection"), std::string::npos);
  EXPECT_EQ(ThreadNames().find("server\n"), std::string::npos);
}

// A server destroyed while its clients are still joined or joining frees their sessions:
// the same clients reach the next server of this stream made in this process, as a
// studio that restarts its server is joined again by the same session.
TEST(TcpServerTest, AServerMadeAgainTakesTheSessionsItsPredecessorHeld)
{
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged);
    const Guid session(18, acknowledged ? 1 : 2);
    ServerLog firstLog, log;
    auto first = MakeServer(firstLog);
    ASSERT_TRUE(first);
    GoodClient held(first->GetPort(), session);
    if (acknowledged) {
      ASSERT_TRUE(held.AcknowledgeWhenReady());
      ASSERT_TRUE(held.WaitConnected());
    } else {
      ASSERT_TRUE(WaitFor([&] { return held.stream->GetState() == ClientStream::ClientState::ReadyToAcknowledge; }));
    }
    first.reset(); // before its receiving thread could see the client leave
    auto server = MakeServer(log);
    ASSERT_TRUE(server);
    GoodClient again(server->GetPort(), session);
    ASSERT_TRUE(WaitFor([&] {
      return again.stream->GetState() == ClientStream::ClientState::ReadyToAcknowledge ||
             again.HasState(ClientStream::ClientState::Disconnected);
    }));
    ASSERT_FALSE(again.HasState(ClientStream::ClientState::StatusMessage)); // "already bound"
    ASSERT_TRUE(again.AcknowledgeWhenReady());
    EXPECT_TRUE(again.WaitConnected());
  }
}

namespace {

// The platform's ticket check on a local HTTP server: "forged" tickets are answered
// only after a long stall, every other ticket at once.
struct SlowTicketPlatform
{
  PlexaEndpoints saved = PlexaManager::Instance().GetEndpoints();
  std::unique_ptr<TestHttpServer> http;

  explicit SlowTicketPlatform(int forgedStallMs)
  {
    http = std::make_unique<TestHttpServer>([forgedStallMs](const std::string& request) {
      TestHttpServer::Reply r;
      const bool forged = request.find("connectionTicket=forged") != std::string::npos;
      r.body = forged ? R"({"result":0,"error":"forged"})" : R"({"result":1,"presenceId":"p-1"})";
      if (forged) r.stallMs = forgedStallMs;
      return r;
    });
    PlexaEndpoints e;
    e.managerUrl = http->Url("/mgr/");
    e.ticketTotalTimeoutMs = 120000;
    PlexaManager::Instance().SetEndpoints(e);
  }
  ~SlowTicketPlatform()
  {
    http.reset(); // ends the stalled answers, so the checks' threads end
    PlexaManager::Instance().SetEndpoints(saved);
  }
  size_t ForgedRequests()
  {
    size_t n = 0;
    for (const auto& r : http->Requests()) n += r.find("connectionTicket=forged") != std::string::npos;
    return n;
  }
};

std::unique_ptr<TcpServer> MakeTicketServer(ServerLog& log, TcpServer::Options options, TcpServer::Limits limits)
{
  options.bindAddress = "127.0.0.1";
  return TcpServer::Create("scene-stream", 97, 0, false, limits, log.Setup(), false, nullptr, options);
}

// A raw peer whose handshake the server answered; it never acknowledges.
std::unique_ptr<RawPeer> AnsweredPeer(uint16_t port, Guid session)
{
  auto peer = std::make_unique<RawPeer>(port);
  ScriptedClient script(session, "scene-stream", 97, "T");
  peer->Send(script.Handshake());
  peer->ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); });
  return peer;
}

} // namespace

// A connection closed to make room is told why first, at whatever step of its join it
// stands: a slow honest client reads "server is full" rather than a cut-off join.
TEST(TcpServerTest, AConnectionClosedToMakeRoomGetsTheServerFullStatus)
{
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  auto server = MakeServer(log, {}, {2, 0});
  ASSERT_TRUE(server);
  const uint16_t port = server->GetPort();
  RawPeer silent(port);
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("connection #1 attempting to connect"); }));
  RawPeer second(port);
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("connection #2 attempting to connect"); }));
  // Connections of the accept pass in progress make no way (none has been read yet): the
  // answer to the second's handshake shows the server has read both. The oldest silent
  // one is still the one to go.
  ScriptedClient secondScript(Guid(4, 4));
  ASSERT_TRUE(second.Send(secondScript.Handshake()));
  second.ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); });
  ASSERT_FALSE(second.Received().empty());
  // The half-open room (2 + 0) is full: the oldest silent one makes way for the next.
  RawPeer third(port);
  EXPECT_TRUE(silent.ReadUntilClosed());
  EXPECT_TRUE(HasStatus(silent, StatusCode::ServerFull, "server is full")) << silent.Received().size();
  EXPECT_TRUE(capture.Contains("closing half-open connection #1"));
  // The others stay and are served.
  ScriptedClient script(Guid(5, 5));
  ASSERT_TRUE(third.Send(script.Handshake()));
  third.ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); });
  EXPECT_FALSE(third.Closed());
  EXPECT_FALSE(HasStatus(third, StatusCode::ServerFull, ""));
}

TEST(TcpServerTest, AClientJoinsWhileHalfOpenSocketsStallAndForgedTicketsWait)
{
  kmtest::ProcessLogCapture capture;
  SlowTicketPlatform platform(60000);
  ServerLog log;
  TcpServer* raw = nullptr;
  EchoOn(log, raw);
  // The stream settings' own limits: 32 served and 16 extra.
  auto server = MakeTicketServer(log, {}, {32, 16});
  ASSERT_TRUE(server);
  raw = server.get();
  const uint16_t port = server->GetPort();

  // 32 answered handshakes that never acknowledge, 16 sockets that never speak.
  std::vector<std::unique_ptr<RawPeer>> hostile;
  for (uint64_t i = 0; i < 32; ++i) {
    hostile.push_back(AnsweredPeer(port, Guid(100 + i, 1)));
    ASSERT_FALSE(hostile.back()->Received().empty()) << i;
  }
  // The silent ones are opened again as soon as the server drops one.
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread reopener([&] {
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<RawPeer>(port));
    while (!stop.load()) {
      for (auto& peer : silent) {
        pollfd p{peer->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          peer = std::make_unique<RawPeer>(port);
          ++reopened;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Join
  {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join()
    {
      stop = true;
      thread.join();
    }
  } join{stop, reopener};
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("connection #48 attempting to connect"); }));
  // Four handshakes with forged tickets whose checks hang at the platform.
  std::vector<std::unique_ptr<RawPeer>> forged;
  for (uint64_t i = 0; i < 4; ++i) {
    forged.push_back(std::make_unique<RawPeer>(port));
    ScriptedClient script(Guid(200 + i, 2), "scene-stream", 97, "forged");
    forged.back()->Send(script.Handshake());
  }
  ASSERT_TRUE(WaitFor([&] { return platform.ForgedRequests() == 4; }));

  // A real client still joins and is served, while the forged checks wait.
  GoodClient good(port, Guid(9, 99));
  ASSERT_TRUE(good.AcknowledgeWhenReady());
  ASSERT_TRUE(good.WaitConnected());
  EXPECT_TRUE(good.Served("through the crowd"));
  for (auto& f : forged) {
    f->ReadSome(0.01);
    EXPECT_TRUE(f->Received().empty());
  }
  EXPECT_TRUE(capture.Contains("closing half-open connection"));
  EXPECT_GT(reopened.load(), 0);
  EXPECT_EQ(server->GetClientCount(), 1u);
  // The owner could take what the check found, so it need not ask the platform again.
  EXPECT_EQ(log.PresenceOf(good.stream->GetClientId()), "p-1");
}

// A client acknowledges from its frame thread: while this process's frame thread is held
// in one long frame, the studio's own client cannot, and nobody is closed for it; once the
// frame thread moves on, the deadline runs again from there. In a process of its own: the
// recorded frame thread stays recorded.
TEST(TcpServerTest, ALongFrameOfThisProcessHoldsTheAcknowledgmentDeadline)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
    {
      kmtest::ProcessLogCapture capture;
      SlowTicketPlatform platform(60000);
      ServerLog log;
      TcpServer::Options options;
      options.acknowledgmentDeadline = 0.3;
      auto server = MakeTicketServer(log, options, {8, 2});
      if (!server) std::_Exit(2);
      ke::RecordMainThread(); // this thread stands for the frame thread
      ke::KELog::ScopeBegin("a long frame");
      auto peer = AnsweredPeer(server->GetPort(), Guid(41, 1));
      peer->ReadSome(1.5); // five deadlines long
      const bool keptThrough = !peer->Closed() && !capture.Contains("sent no acknowledgment");
      ke::KELog::ScopeEnd("a long frame");
      // The frame thread moves on in short frames, as a running studio's does.
      bool closed = false;
      for (int frame = 0; frame < 500 && !closed; ++frame) {
        ke::KELog::ScopeBegin("a short frame");
        closed = peer->ReadUntilClosed(0.02);
        ke::KELog::ScopeEnd("a short frame");
      }
      const bool closedAfter = closed && capture.Contains("sent no acknowledgment within 0.3s");
      std::fprintf(stderr, "kept through the frame: %d, closed after it: %d\n", int(keptThrough), int(closedAfter));
      server.reset();
      std::_Exit(keptThrough && closedAfter ? 0 : 1);
    },
    ::testing::ExitedWithCode(0), "");
}

// The process's own client (a studio hosting both sides) leaves its voxel stream at the
// acknowledgment for good: its session alone is spared the deadline, which still closes
// a peer of any other session.
TEST(TcpServerTest, OnlyTheSparedSessionOutlastsTheAcknowledgmentDeadline)
{
  kmtest::ProcessLogCapture capture;
  SlowTicketPlatform platform(60000);
  ServerLog log;
  TcpServer::Options options;
  options.acknowledgmentDeadline = 0.3;
  auto server = MakeTicketServer(log, options, {8, 2});
  ASSERT_TRUE(server);
  server->SpareFromAcknowledgmentDeadline(Guid(51, 1));
  auto own = AnsweredPeer(server->GetPort(), Guid(51, 1));
  auto other = AnsweredPeer(server->GetPort(), Guid(52, 1));
  EXPECT_TRUE(other->ReadUntilClosed());
  EXPECT_TRUE(capture.Contains("sent no acknowledgment within 0.3s"));
  own->ReadSome(1.5); // five deadlines long
  EXPECT_FALSE(own->Closed());
}

TEST(TcpServerTest, UnfinishedJoinsAndMessagesMeetTheirDeadlines)
{
  kmtest::ProcessLogCapture capture;
  SlowTicketPlatform platform(60000);
  ServerLog log;
  TcpServer::Options options;
  options.acknowledgmentDeadline = 0.3;
  options.partialMessageDeadline = 0.3;
  options.ticketCheckDeadline = 0.3;
  auto server = MakeTicketServer(log, options, {8, 2});
  ASSERT_TRUE(server);
  const uint16_t port = server->GetPort();

  {
    SCOPED_TRACE("no acknowledgment");
    auto peer = AnsweredPeer(port, Guid(31, 1));
    EXPECT_TRUE(peer->ReadUntilClosed());
    EXPECT_TRUE(capture.Contains("sent no acknowledgment within 0.3s"));
    EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionRefused) == 1; }));
  }
  {
    SCOPED_TRACE("ticket check too slow");
    RawPeer peer(port);
    ScriptedClient script(Guid(32, 1), "scene-stream", 97, "forged");
    peer.Send(script.Handshake());
    EXPECT_TRUE(peer.ReadUntilClosed());
    EXPECT_TRUE(HasStatus(peer, StatusCode::InvalidTicket, "invalid connection ticket"));
    EXPECT_TRUE(capture.Contains("took over 0.3s, refusing it"));
  }
  {
    SCOPED_TRACE("half a message");
    auto peer = ConnectRaw(port, log, Guid(33, 1));
    const uint64_t id = ConnectedId(log, 0);
    std::vector<uint8_t> half = RawMessage(2, uint32_t(NetMsgType::Binary), std::string(1000, 'h'));
    half.resize(half.size() / 2);
    peer->Send(half);
    EXPECT_TRUE(peer->ReadUntilClosed());
    ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, id, false) == 1; }));
    EXPECT_EQ(log.States().back().reason, "message not completed");
  }
}

TEST(TcpServerTest, EachStreamTakesMessagesUpToItsOwnLimit)
{
  struct Case
  {
    const char* name;
    uint64_t limit;
  };
  const Case cases[] = {{"scene-stream", 64ull << 20}, {"voxel-stream", (16ull << 20) + 64}, {"other", 256ull << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamMessageLimit(c.name), c.limit);
    ServerLog log;
    studio::StreamSettings settings = LoopbackSettings();
    settings.name = c.name;
    auto server = CreateServerStream(settings, {1, 2}, log.Setup(), nullptr, "127.0.0.1");
    ASSERT_TRUE(server);
    auto peer = std::make_unique<RawPeer>(server->GetPort());
    ScriptedClient script(Guid(41, 1), c.name);
    peer->Send(script.Handshake());
    peer->ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); });
    peer->Send(script.Answer(peer->Received()));
    ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 1; }));
    peer->Send(RawMessage(2, uint32_t(NetMsgType::Binary), "", uint32_t(c.limit + 1)));
    EXPECT_TRUE(peer->ReadUntilClosed());
    EXPECT_TRUE(HasStatus(*peer, StatusCode::NonKelvaneHeader,
                          "exceeds this stream's limit of " + std::to_string(c.limit) + " bytes"));
  }
}
