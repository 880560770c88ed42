/*
 * Runs TcpClient and ClientStream over loopback sockets, either against a real server or against a
 * raw listener whose accepted peer answers only while the test pumps it. With the raw listener the
 * order is fixed: listen, open the client, then construct ScriptedServer, which accepts the
 * waiting connection. Signals and state changes are copied under a mutex into record objects,
 * which the test thread polls with WaitFor. Records are declared before the clients that report to
 * them, because the callbacks keep a pointer to the record. Many checks also read the captured
 * process log, since a refused send or a lost connection is explained there.
 */
#include "TcpTestSupport.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace tcptest;
using State = ClientStream::ClientState;
using Signal = IAmClient::StateSignal;

namespace {

// A plain listener on 127.0.0.1 whose accepted peer the test drives by hand.
struct RawListener
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;

  RawListener()
  {
    // The port stays zero, so the kernel picks a free one. getsockname reads it back below, and
    // tests running side by side do not compete for a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~RawListener() { ::close(fd); }
  // Blocks until a client has connected, so the client must be opened first. The returned peer
  // owns its own descriptor, separate from the listening one.
  std::unique_ptr<RawPeer> Accept() { return std::make_unique<RawPeer>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
};

// The server side of the protocol over an accepted raw socket.
struct ScriptedServer
{
  // Declared before protocol, which keeps a reference to it and may release its id into it on
  // destruction.
  ClientIdRegistry registry;
  streamtest::TestServer protocol{registry, "scene-stream", 97};
  std::unique_ptr<RawPeer> peer;
  // How many bytes of peer->Received() the protocol has been given. The peer keeps everything it
  // received, so Frames can still list messages consumed long ago.
  size_t consumed = 0;

  // Accepts the connection and starts the protocol, but answers nothing yet: bytes are read and
  // written only inside Pump.
  explicit ScriptedServer(RawListener& listener) : peer(listener.Accept()) { protocol.Start(); }
  // Feeds what arrived to the protocol and writes its answers, until `until` holds.
  bool Pump(const std::function<bool()>& until)
  {
    return WaitFor([&] {
      peer->ReadSome(0.005);
      const auto& got = peer->Received();
      if (got.size() > consumed) {
        protocol.inbox.insert(protocol.inbox.end(), got.begin() + consumed, got.end());
        consumed = got.size();
        protocol.Consume();
      }
      // Answers are written before until is tested, so when Pump returns true nothing the protocol
      // produced is left in its outbox. After that the server is silent until the next Pump.
      if (!protocol.outbox.empty()) {
        peer->Send(protocol.outbox);
        protocol.outbox.clear();
      }
      return until();
    });
  }
  std::vector<streamtest::Frame> Frames() const { return peer->Frames(); }
};

// What a client end raised, readable from the test thread.
struct ClientRecord
{
  // Guards states and messages, which the signal slots fill while the test thread reads them.
  // onState is not covered and has to be set before the client is opened.
  std::mutex mutex;
  std::vector<std::pair<Signal, std::optional<StatusMessage>>> states;
  std::vector<std::string> messages;
  std::function<void(Signal)> onState; // runs on the incoming thread

  // The slots capture this record, so it must outlive the client.
  TcpClient::SetupFunction Setup()
  {
    return [this](IAmClient&, IAmClient::StateSignals& state, IAmClient::MessageSignals& message) {
      state.Connect([this](Signal s, const StatusMessage* status) {
        {
          std::lock_guard lock(mutex);
          // The status pointer is null for changes that carry none. The status is copied so that
          // the entry does not depend on the caller's object after the slot returns.
          states.emplace_back(s, status ? std::optional<StatusMessage>(*status) : std::nullopt);
        }
        // Called after the lock is released, so a slot may send, or call Count and Order, without
        // locking the same mutex twice.
        if (onState) onState(s);
      });
      message.Connect([this](NetMsgType, const NetMsgTimestamps&, XFile& payload) {
        std::lock_guard lock(mutex);
        messages.push_back(payload.data);
      });
    };
  }
  size_t Count(Signal s)
  {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& [state, status] : states) n += state == s;
    return n;
  }
  std::vector<Signal> Order()
  {
    std::lock_guard lock(mutex);
    std::vector<Signal> out;
    for (auto& [state, status] : states) out.push_back(state);
    return out;
  }
};

// Gives a null pointer when the connection cannot be made. All clients opened here share one
// session guid, so tests that need another call TcpClient::Create themselves.
std::unique_ptr<TcpClient> Open(uint16_t port, ClientRecord& record, bool autoAcknowledge = true)
{
  return TcpClient::Create("scene-stream", 97, "T", Guid(5, 5), autoAcknowledge,
                           IAmClient::CreateAddress("127.0.0.1", port), record.Setup());
}

uint16_t ClosedPort()
{
  // Lets the system choose a free port, then closes the listener again, so that a connection
  // attempt to the port is refused.
  NET_Server* probe = NET_CreateServer("127.0.0.1", 0);
  const uint16_t port = NET_GetServerPort(probe);
  NET_DestroyServer(probe);
  return port;
}

// One number of /proc/self/status, read with format ("Threads: %zu").
size_t ProcessStatus(const char* format)
{
  // Stays 0 if the file cannot be opened or no line fits the format. The space in the format also
  // matches the tab that follows the colon in that file.
  size_t n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, format, &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

size_t ThreadCount() { return ProcessStatus("Threads: %zu"); }
size_t ResidentKiB() { return ProcessStatus("VmRSS: %zu"); }

} // namespace

TEST(TcpClientTest, AddressesAndClosedPort)
{
  kmtest::ProcessLogCapture capture;
  // An address given as a URL yields a null address and a log line, not an address that fails
  // later.
  EXPECT_FALSE(IAmClient::CreateAddress(std::string("http://example.invalid/stream")));
  EXPECT_TRUE(capture.Contains("Can't specify server by URL on native client"));
  EXPECT_EQ(IAmClient::CreateAddress("127.0.0.1", 57575)->ToString(), "127.0.0.1:57575");

  ClientRecord record;
  // Counted before the attempt, so that the comparison afterwards shows that a failed Create
  // leaves no thread behind.
  const size_t threads = ThreadCount();
  EXPECT_FALSE(Open(ClosedPort(), record));
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_TRUE(capture.Contains("TcpClient: Failed to connect to the server"));
}

TEST(TcpClientTest, EarlySendsAreDroppedAndAPingCarriesOnlyItsTime)
{
  kmtest::ProcessLogCapture capture;
  RawListener listener;
  ClientRecord record;
  auto client = Open(listener.port, record, false);
  ASSERT_TRUE(client);
  // Only accepts the connection. No handshake reply leaves before the first Pump, which is what
  // makes the next sends reliably early.
  ScriptedServer server(listener);
  // Before the handshake reply: a message is refused with a warning, a ping is not.
  EXPECT_FALSE(client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("early")));
  EXPECT_TRUE(capture.Contains("attempt to send a message to disconnected server; message dropped"));
  EXPECT_TRUE(client->SendMsg(NetMsgType::PingRequest, MessagePriority::Sync, XFile()));

  // Without auto acknowledgment: ReadyToAcknowledge, then Connected after Acknowledge.
  ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::ReadyToAcknowledge) == 1; }));
  EXPECT_EQ(record.Count(Signal::Connected), 0u);
  EXPECT_TRUE(client->Acknowledge(XFile()));
  ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::Connected) == 1; }));
  EXPECT_EQ(record.Order(), (std::vector<Signal>{Signal::ReadyToAcknowledge, Signal::Connected}));
  // The registry belongs to this scripted server and is new, so the first id it hands out is 1.
  EXPECT_EQ(client->GetClientId(), 1u);

  EXPECT_TRUE(client->SendMsg(NetMsgType::PingRequest, MessagePriority::Streaming, streamtest::Bytes("not sent")));
  // SendMsg only queues the ping. The server's received frames are searched until it has really
  // crossed the wire.
  ASSERT_TRUE(server.Pump([&] {
    for (const auto& f : server.Frames())
      if (f.header.type == uint32_t(NetMsgType::PingRequest)) return true;
    return false;
  }));
  for (const auto& f : server.Frames())
    if (f.header.type == uint32_t(NetMsgType::PingRequest)) {
      EXPECT_EQ(f.payload.size(), 8u);
    }
  EXPECT_TRUE(capture.Contains("unexpected PingRequest data, discarded"));

  // After the owner's own disconnect a send is refused and leaves nothing in the queue.
  client->Disconnect();
  EXPECT_FALSE(client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("late")));
  EXPECT_EQ(client->GetSendQueueSize(), 0u);
}

TEST(TcpClientTest, AutoAcknowledgeShowsOnlyConnectedAndASlotMaySendFromIt)
{
  RawListener listener;
  ClientRecord record;
  IAmClient* end = nullptr;
  // Atomic because the slot writes it on the incoming thread while the test thread reads it in the
  // Pump condition.
  std::atomic<bool> sentFromSlot{false};
  // Sending from the Connected slot once deadlocked: it was raised under the send lock.
  record.onState = [&](Signal s) {
    if (s == Signal::Connected)
      sentFromSlot = end->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("from the slot"));
  };
  auto setup = record.Setup();
  auto client = TcpClient::Create("scene-stream", 97, "T", Guid(6, 6), true,
                                  IAmClient::CreateAddress("127.0.0.1", listener.port),
                                  [&](IAmClient& c, IAmClient::StateSignals& s, IAmClient::MessageSignals& m) {
                                    // The slot needs the client, but the variable client is not
                                    // assigned until Create returns, so the pointer is taken here.
                                    // Connected cannot be raised before that, as the server does
                                    // not answer until it is pumped.
                                    end = &c;
                                    setup(c, s, m);
                                  });
  ASSERT_TRUE(client);
  ScriptedServer server(listener);
  // The message can arrive before the slot's SendMsg has returned and stored its result.
  ASSERT_TRUE(server.Pump([&] {
    return !server.protocol.app.empty() && server.protocol.app[0].second == "from the slot" && sentFromSlot.load();
  }));
  // With auto acknowledgment the owner is not told of ReadyToAcknowledge at all; Connected is the
  // sole signal.
  EXPECT_EQ(record.Order(), std::vector<Signal>{Signal::Connected});
}

TEST(TcpClientTest, ReceivedErrorStatusIsReportedButALocalErrorEndsReadingOnce)
{
  kmtest::ProcessLogCapture capture;
  RawListener listener;
  ClientRecord record;
  auto client = Open(listener.port, record);
  ASSERT_TRUE(client);
  ScriptedServer server(listener);
  ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::Connected) == 1; }));

  // A status from the server reports but does not disconnect.
  XFile status;
  // Same layout as TestServer::OnError writes: a zero byte, the code, then the text.
  status.WriteU8(0);
  status.WriteU16(12);
  status.WriteString("just saying");
  server.protocol.Send(NetMsgType::Status, status.data);
  ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::StatusMessage) == 1; }));
  EXPECT_TRUE(client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("still connected")));

  // Garbage, three times: one status, one loss, no repeats, and sends stop.
  for (int i = 0; i < 3; ++i) {
    // 200 equal bytes cannot start with the header's magic. The pause lets the pieces arrive as
    // separate reads, which would expose a client that reports each one anew.
    server.peer->Send(std::vector<uint8_t>(200, 'g'));
    SDL_Delay(30);
  }
  ASSERT_TRUE(WaitFor([&] { return record.Count(Signal::ConnectionLost) == 1; }));
  // Leaves time for a wrongly repeated status or loss to show up before the exact counts are
  // checked.
  SDL_Delay(200);
  // One is the server's "just saying", the other the client's own complaint about the garbage.
  EXPECT_EQ(record.Count(Signal::StatusMessage), 2u);
  EXPECT_EQ(record.Count(Signal::ConnectionLost), 1u);
  {
    std::lock_guard lock(record.mutex);
    // The local error comes right before the loss. The expected entries are Connected,
    // StatusMessage, StatusMessage, ConnectionLost, so with size 4 this picks index 2.
    const auto& local = record.states[record.states.size() - 2];
    ASSERT_TRUE(local.second);
    EXPECT_EQ(local.second->code, StatusCode::NonKelvaneHeader);
    // Tells a status raised locally from one that came over the wire.
    EXPECT_EQ(local.second->received, 0);
  }
  EXPECT_FALSE(client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("after")));
}

// Whoever closes, the disconnect warns that the connection to the server is lost.
TEST(TcpClientTest, EveryDisconnectWarnsTheConnectionIsLost)
{
  kmtest::ProcessLogCapture capture;
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    // Compares whole lines, so a longer message that contains the text does not count.
    for (const auto& e : capture.Entries()) n += e.text == text;
    return n;
  };
  for (const bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses ? "the server closes" : "the client closes");
    // The capture spans both passes, so each one measures from what is already there and waits for
    // exactly one line more.
    const size_t lost = count("TcpClient: Connection to server lost");
    RawListener listener;
    ClientRecord record;
    auto client = Open(listener.port, record);
    ASSERT_TRUE(client);
    ScriptedServer server(listener);
    ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::Connected) == 1; }));
    if (serverCloses)
      server.peer->Close();
    else
      client->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return count("TcpClient: Connection to server lost") == lost + 1; }));
    EXPECT_EQ(count("TcpClient: Connection to server closed"), 0u);
  }
}

// --- the client stream ----------------------------------------------------------------

namespace {

struct StreamRecord
{
  // Guards changes, which the callback writes and the test thread reads.
  std::mutex mutex;
  std::vector<std::pair<State, std::optional<StatusMessage>>> changes;
  ClientStream::StateCallback Callback()
  {
    return [this](State s, const StatusMessage* status) {
      std::lock_guard lock(mutex);
      changes.emplace_back(s, status ? std::optional<StatusMessage>(*status) : std::nullopt);
    };
  }
  std::vector<State> States()
  {
    std::lock_guard lock(mutex);
    std::vector<State> out;
    for (auto& c : changes) out.push_back(c.first);
    return out;
  }
  // Works on the copy made by States, which locks the mutex itself. It must not be called by a
  // thread that already holds the lock, as std::mutex is not recursive.
  bool Has(State s)
  {
    auto all = States();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
};

} // namespace

TEST(ClientStreamTest, StatesSendsAndHandlersThroughARealServer)
{
  kmtest::ProcessLogCapture capture;
  ServerLog log;
  TcpServer* raw = nullptr;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  raw = server.get();

  ClientStream stream("scene-stream", LoopbackClient(server->GetPort(), false));
  // The serial is followed through the whole test: 0 at first, still 0 after a Disconnect without
  // a client, 1 after Connect, 2 after the next Disconnect, 3 after Close.
  EXPECT_EQ(stream.GetConnectionSerial(), 0u);
  stream.Disconnect(); // without a client end: serial unchanged
  EXPECT_EQ(stream.GetConnectionSerial(), 0u);
  EXPECT_FALSE(stream.SendMsg(NetMsgType::Binary, MessagePriority::Sync, XFile()));
  EXPECT_TRUE(capture.Contains("attempt to send a message with non existing Client"));

  StreamRecord record;
  stream.SetSessionId(Guid(21, 21));
  stream.Connect();
  EXPECT_EQ(stream.GetConnectionSerial(), 1u);
  ASSERT_TRUE(WaitFor([&] { return stream.GetState() == State::ReadyToAcknowledge; }));
  // A client now exists but is not acknowledged yet, so the refusal is logged with different words
  // from the one before Connect.
  EXPECT_FALSE(stream.SendMsg(NetMsgType::Binary, MessagePriority::Sync, XFile()));
  EXPECT_TRUE(capture.Contains("attempt to send a message but the Client is not yet connected"));
  // Changes made before any callback wait for one, then arrive in order. The state can be
  // visible a moment before its change is queued, which the connection thread then
  // delivers itself: wait for it rather than expect it at once.
  stream.SetStateCallback(record.Callback());
  EXPECT_TRUE(WaitFor([&] { return !record.States().empty(); }));
  EXPECT_EQ(record.States(), (std::vector<State>{State::ReadyToAcknowledge}));

  std::atomic<int> handled{0};
  // The message handler is handed over with the acknowledgment, so it is in place before the
  // stream becomes Connected and messages can arrive.
  ASSERT_TRUE(stream.Acknowledge(XFile(), [&](NetMsgType, const NetMsgTimestamps&, XFile&) { ++handled; }));
  ASSERT_TRUE(WaitFor([&] { return stream.GetState() == State::Connected; }));
  // As above, the new state shows before the connection thread has delivered its change.
  EXPECT_TRUE(WaitFor([&] { return record.States().size() >= 2; }));
  EXPECT_EQ(record.States(), (std::vector<State>{State::ReadyToAcknowledge, State::Connected}));
  EXPECT_NE(stream.GetClientId(), 0u);
  const uint64_t id = stream.GetClientId();
  raw->SendMsg(id, NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("to the handler"));
  EXPECT_TRUE(WaitFor([&] { return handled.load() == 1; }));

  // A status leaves the state as it is and reaches the callback with its text.
  raw->DisconnectClient(id, "bye");
  // Waiting for the last change is enough: changes are recorded in order, so the status with the
  // text has to be in the list by then.
  ASSERT_TRUE(WaitFor([&] { return record.Has(State::Disconnected); }));
  {
    std::lock_guard lock(record.mutex);
    bool seen = false;
    for (auto& [s, status] : record.changes)
      if (s == State::StatusMessage) {
        seen = true;
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text, "bye");
      }
    EXPECT_TRUE(seen);
  }

  stream.Disconnect();
  // Disconnect returns the stream to Unknown with client id 0, unlike Close, which leaves the
  // second stream below in Disconnected.
  EXPECT_EQ(stream.GetState(), State::Unknown);
  EXPECT_EQ(stream.GetClientId(), 0u);
  EXPECT_EQ(stream.GetConnectionSerial(), 2u);
  stream.Close();
  EXPECT_EQ(stream.GetConnectionSerial(), 3u);

  // Auto acknowledged, without a handler: the message is dropped with an error line.
  ClientStream automatic("scene-stream", LoopbackClient(server->GetPort(), true));
  automatic.SetSessionId(Guid(22, 22));
  automatic.Connect();
  ASSERT_TRUE(WaitFor([&] { return automatic.GetState() == State::Connected; }));
  raw->SendMsg(automatic.GetClientId(), NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("nobody"));
  EXPECT_TRUE(WaitFor([&] { return capture.Contains("No message handler on client"); }));
  automatic.Close();
  EXPECT_EQ(automatic.GetState(), State::Disconnected);
}

TEST(ClientStreamTest, ConnectFailuresAndAnEarlyAcknowledge)
{
  kmtest::ProcessLogCapture capture;
  StreamRecord record;
  ClientStream closed("scene-stream", LoopbackClient(ClosedPort()));
  closed.SetStateCallback(record.Callback());
  closed.Connect();
  // Checked without waiting: a refused connection is reported through the callback before Connect
  // returns, and no client end is kept.
  EXPECT_EQ(record.States(), std::vector<State>{State::FailedToConnect});
  EXPECT_FALSE(closed.GetClient());
  EXPECT_TRUE(capture.Contains("connecting without a session guid"));

  StreamRecord urlRecord;
  ClientStream byUrl("scene-stream", LoopbackClient(1));
  // The native client cannot make an address from a URL, so this must end in the same
  // FailedToConnect as a refused connection.
  byUrl.SetUseUrl(true);
  byUrl.SetStateCallback(urlRecord.Callback());
  byUrl.Connect();
  EXPECT_EQ(urlRecord.States(), std::vector<State>{State::FailedToConnect});

  // A server that never answers keeps the stream Connecting; Acknowledge still asks.
  RawListener silent;
  // Nobody accepts on this listener, yet the connect succeeds because the kernel completes it from
  // the listen backlog. The stream is then left waiting for a handshake reply.
  ClientStream waiting("scene-stream", LoopbackClient(silent.port, false));
  waiting.Connect();
  EXPECT_EQ(waiting.GetState(), State::Connecting);
  // Two log lines are expected from this one call: the stream complains about its state, and the
  // client end it passes the call to refuses to send.
  EXPECT_FALSE(waiting.Acknowledge(XFile(), nullptr));
  EXPECT_TRUE(capture.Contains("do not ask for client before it's in State::ReadyToAcknowledge state"));
  EXPECT_TRUE(capture.Contains("attempt to send a message to disconnected server"));
}

TEST(ClientStreamTest, TheVoxelStreamRefusesAMessageOverItsLargestFrame)
{
  RawListener listener;
  StreamRecord record;
  // The size limit goes with this stream name on the client's side. The scripted server calls
  // itself "scene-stream" and the handshake still completes.
  ClientStream stream("voxel-stream", LoopbackClient(listener.port, true));
  stream.SetSessionId(Guid(22, 22));
  stream.SetStateCallback(record.Callback());
  stream.Connect();
  ScriptedServer server(listener);
  ASSERT_TRUE(server.Pump([&] { return stream.GetState() == State::Connected; }));
  // The server's third message (after the handshake reply and acknowledgment) only
  // announces its size: the client must refuse it from the header alone.
  server.peer->Send(streamtest::RawMessage(2, uint32_t(NetMsgType::Binary), "", uint32_t(kVoxelStreamMessageLimit + 1)));
  // Has locks the record's mutex itself, so the wait has to finish before the lock below is taken.
  ASSERT_TRUE(WaitFor([&] { return record.Has(State::Disconnected); }));
  std::lock_guard lock(record.mutex);
  bool refused = false;
  for (auto& [state, status] : record.changes)
    if (status && status->text.find("exceeds this stream's limit of " + std::to_string(kVoxelStreamMessageLimit)) !=
                    std::string::npos)
      refused = true;
  EXPECT_TRUE(refused);
}

TEST(ClientStreamTest, TaggedInboxTakesInSequenceCapsEachTagAndResetsOnConnect)
{
  kmtest::ProcessLogCapture capture;
  ClientStream stream("scene-stream", LoopbackClient(ClosedPort()));
  auto record = [](const std::string& text) {
    ClientStream::TaggedRecord r;
    r.payload = streamtest::Bytes(text);
    return r;
  };
  const uint32_t tag = 0xC7C7C703u;
  ClientStream::TaggedRecord out;
  EXPECT_FALSE(stream.TakeTaggedMessage(tag, out));
  // Sequence 1 is left out on purpose. After r0 the next take fails although 2 and 3 are parked;
  // once 1 arrives, r1, r2 and r3 come out in a row.
  for (uint32_t s : {0u, 2u, 3u}) stream.PutTaggedMessage(record("r" + std::to_string(s)), tag, s);
  ASSERT_TRUE(stream.TakeTaggedMessage(tag, out));
  EXPECT_EQ(out.payload.data, "r0");
  EXPECT_FALSE(stream.TakeTaggedMessage(tag, out));
  stream.PutTaggedMessage(record("r1"), tag, 1);
  for (const char* want : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(stream.TakeTaggedMessage(tag, out));
    EXPECT_EQ(out.payload.data, want);
  }

  // A sender far ahead of the taker: the tag parks its limit, then refuses with one error.
  for (uint32_t s = 5; s < 5 + ClientStream::kTaggedQueueLimit; ++s) ASSERT_TRUE(stream.PutTaggedMessage({}, tag, s));
  EXPECT_FALSE(stream.PutTaggedMessage({}, tag, 900000));
  EXPECT_FALSE(stream.PutTaggedMessage({}, tag, 900001));
  // Two puts were refused, but only the first may log, so that a sender running far ahead does not
  // flood the log.
  size_t errors = 0;
  for (const auto& e : capture.Entries()) errors += e.text.find("refusing more") != std::string::npos;
  EXPECT_EQ(errors, 1u);
  // Sequence 6 is already parked, so the full tag accepts it: the record count does not change.
  EXPECT_TRUE(stream.PutTaggedMessage(record("again"), tag, 6)); // replacing is not growing

  // A new connection numbers its tunnel from 0 again.
  stream.Connect();
  stream.PutTaggedMessage(record("fresh"), tag, 0);
  ASSERT_TRUE(stream.TakeTaggedMessage(tag, out));
  EXPECT_EQ(out.payload.data, "fresh");
}

TEST(ClientStreamTest, CreateServerStreamServesAtLeastTwo)
{
  ServerLog log;
  auto settings = LoopbackSettings();
  // One connection and no extra ones are asked for, yet both clients below must connect:
  // CreateServerStream raises the limit to at least two.
  settings.maxConnections = 1;
  settings.extraConnections = 0;
  uint16_t port = 0;
  auto server = CreateServerStream(settings, {7, 8}, log.Setup(), &port, "127.0.0.1");
  ASSERT_TRUE(server);
  EXPECT_EQ(port, server->GetPort());
  ClientStream a("scene-stream", LoopbackClient(port)), b("scene-stream", LoopbackClient(port));
  // The session guids differ so that the server sees two separate clients.
  a.SetSessionId(Guid(31, 1));
  b.SetSessionId(Guid(32, 1));
  a.Connect();
  b.Connect();
  ASSERT_TRUE(WaitFor([&] { return a.GetState() == State::Connected && b.GetState() == State::Connected; }));
  // The two numbers given to CreateServerStream reach the client with the handshake, in the same
  // order.
  const uint32_t* params = a.GetClient()->GetHandshakeData();
  EXPECT_EQ(params[0], 7u);
  EXPECT_EQ(params[1], 8u);
  EXPECT_EQ(server->GetClientCount(), 2u);
}

// A server that stops answering mid-handshake ends in the lost connection the client
// reports, after the deadline, instead of a wait without end.
TEST(TcpClientTest, AServerThatNeverAnswersTheHandshakeIsALostConnection)
{
  // The first pass never pumps the server, so not even the handshake reply is sent. The second
  // pumps until ReadyToAcknowledge and then stops, which leaves the acknowledgment unanswered.
  for (const bool answerHandshake : {false, true}) {
    SCOPED_TRACE(answerHandshake ? "no acknowledgment" : "no handshake reply");
    kmtest::ProcessLogCapture capture;
    RawListener listener;
    ClientRecord record;
    auto setup = record.Setup();
    auto client = TcpClient::Create("scene-stream", 97, "T", Guid(5, 5), false,
                                    IAmClient::CreateAddress("127.0.0.1", listener.port),
                                    [&](IAmClient& end, IAmClient::StateSignals& state, IAmClient::MessageSignals& m) {
                                      // Set inside the setup function so that the short deadline
                                      // is in place before Create returns and the test can no
                                      // longer be sure of being first.
                                      static_cast<TcpClient&>(end).SetHandshakeDeadline(0.3);
                                      setup(end, state, m);
                                    });
    ASSERT_TRUE(client);
    ScriptedServer server(listener);
    if (answerHandshake) {
      ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::ReadyToAcknowledge) == 1; }));
      // Before our acknowledgment the wait is the owner's: no deadline runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The 500 ms pause is longer than the 0.3 s deadline, so a deadline running during the
      // owner's wait would have shown as a loss here.
      EXPECT_EQ(record.Count(Signal::ConnectionLost), 0u);
      ASSERT_TRUE(client->Acknowledge(XFile()));
    }
    ASSERT_TRUE(WaitFor([&] { return record.Count(Signal::ConnectionLost) == 1; }, 10.0));
    EXPECT_TRUE(capture.Contains(answerHandshake ? "did not answer the acknowledgment within"
                                                 : "did not answer the handshake within"));
    EXPECT_TRUE(capture.Contains("TcpClient: Connection to server lost"));
    EXPECT_EQ(record.Count(Signal::Connected), 0u);
  }
}

// Many client ends of one process join one server at once, from their own threads:
// every one reaches ReadyToAcknowledge, then Connected once acknowledged.
TEST(ClientStreamTest, ManyConcurrentConnectsAllBecomeReadyToAcknowledge)
{
  ServerLog log;
  constexpr size_t kClients = 48;
  auto server = MakeServer(log, {}, {kClients + 4, 4});
  ASSERT_TRUE(server);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<ClientStream>> streams;
    for (size_t i = 0; i < kClients; ++i) {
      streams.push_back(std::make_unique<ClientStream>("scene-stream", LoopbackClient(server->GetPort(), false)));
      // The guid differs for each client and each round, for example (102, 1) for the first client
      // of the third round, so no session is shared or reused.
      streams.back()->SetSessionId(Guid(100 + round, i + 1));
    }
    std::vector<std::thread> threads;
    // Each thread holds a reference to an element of streams. This is valid because the vector no
    // longer grows and the threads are joined before it goes away.
    for (auto& s : streams) threads.emplace_back([&s] { s->Connect(); });
    for (auto& t : threads) t.join();
    size_t ready = 0;
    // The result of the wait is ignored on purpose: ready keeps the last count, so on a timeout
    // the assertion below prints how many clients made it.
    WaitFor(
      [&] {
        ready = 0;
        for (auto& s : streams) ready += s->GetState() == State::ReadyToAcknowledge;
        return ready == kClients;
      },
      20.0);
    ASSERT_EQ(ready, kClients) << "round " << round;
    for (auto& s : streams) ASSERT_TRUE(s->Acknowledge(XFile(), [](NetMsgType, const NetMsgTimestamps&, XFile&) {}));
    ASSERT_TRUE(WaitFor([&] {
      for (auto& s : streams)
        if (s->GetState() != State::Connected) return false;
      return true;
    }, 20.0)) << "round " << round;
    for (auto& s : streams) s->Close();
    // The server must have let go of all clients before the next round, or their places would
    // still be taken when 48 new ones connect.
    ASSERT_TRUE(WaitFor([&] { return server->GetClientCount() == 0; }, 20.0));
  }
}

// A server that sends ping requests at full speed and never reads what the client sends:
// one answer waits at a time instead of one per request, and the client's end does not
// wait for the server to read.
TEST(TcpClientTest, AServerThatPingsAndNeverReadsHasOneAnswerWaiting)
{
  RawListener listener;
  ClientRecord record;
  auto client = Open(listener.port, record);
  ASSERT_TRUE(client);
  ScriptedServer server(listener);
  ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::Connected) == 1; }));
  // Makes the kernel take only a little of what the client sends, so unread answers pile up at the
  // client early.
  server.peer->SetSmallReceiveBuffer();
  const size_t before = ResidentKiB();
  constexpr int kBatches = 100, kPerBatch = 1000;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int i = 0; i < kPerBatch; ++i) server.protocol.Send(NetMsgType::PingRequest, "");
    // Pings are written in batches of 1000. This send goes on succeeding only while the client
    // keeps reading, even though its own answers are stuck.
    ASSERT_TRUE(server.peer->Send(server.protocol.outbox));
    server.protocol.outbox.clear();
  }
  // TCP keeps the order, so once this message arrives the client has read all 100,000 pings and
  // the queue can be measured.
  server.protocol.Send(NetMsgType::Binary, "after the pings");
  ASSERT_TRUE(server.peer->Send(server.protocol.outbox));
  ASSERT_TRUE(WaitFor(
    [&] {
      std::lock_guard lock(record.mutex);
      return !record.messages.empty();
    },
    60.0));
  // The answers that the kernel took, and one waiting behind them.
  const uint64_t queued = client->GetSendQueueBytes();
  // A header alone is at least 96 bytes, so one queued answer per ping could reach 9.6 million
  // bytes. The bound leaves room for a single waiting answer, not for a growing queue.
  EXPECT_LT(queued, 4096u);
  // The memory figures are only printed, not checked, as they depend on the whole process.
  const size_t after = ResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  // Destroys the client while an answer may still be waiting. It must finish without the server
  // ever reading.
  client.reset();
  const double endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d pings not read: %llu bytes queued, resident %zu KiB -> %zu KiB, the client's end took %.3f s\n",
              kBatches * kPerBatch, static_cast<unsigned long long>(queued), before, after, endSeconds);
  EXPECT_LT(endSeconds, 5.0);
}

// Past its send backlog cap the client drops a server that does not read, with a line
// saying why; nothing more is queued meanwhile.
TEST(TcpClientTest, ASendBacklogPastItsCapDropsTheServerWithALine)
{
  kmtest::ProcessLogCapture capture;
  RawListener listener;
  ClientRecord record;
  auto setup = record.Setup();
  constexpr uint64_t kCap = 1u << 20;
  auto client = TcpClient::Create("scene-stream", 97, "T", Guid(5, 5), true,
                                  IAmClient::CreateAddress("127.0.0.1", listener.port),
                                  [&](IAmClient& end, IAmClient::StateSignals& state, IAmClient::MessageSignals& m) {
                                    // Lowers the cap to 1 MiB before any message is queued, so
                                    // that the test reaches it with little data.
                                    static_cast<TcpClient&>(end).SetSendBacklogCap(kCap);
                                    setup(end, state, m);
                                  });
  ASSERT_TRUE(client);
  ScriptedServer server(listener);
  ASSERT_TRUE(server.Pump([&] { return record.Count(Signal::Connected) == 1; }));
  server.peer->SetSmallReceiveBuffer();
  const std::string block(64u << 10, 'x');
  // Up to 400 blocks of 64 KiB make 25 MiB, well past the 1 MiB cap plus what the socket buffers
  // absorb. The loop ends early once the loss is seen.
  for (int sent = 0; sent < 400 && record.Count(Signal::ConnectionLost) == 0; ++sent) {
    client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes(block));
    // The queue may pass the cap by at most one message: 1,048,576 bytes plus one block of 65,536
    // and its header.
    EXPECT_LE(client->GetSendQueueBytes(), kCap + block.size() + MessageHeader::kSize);
  }
  ASSERT_TRUE(WaitFor([&] { return record.Count(Signal::ConnectionLost) == 1; }));
  EXPECT_TRUE(capture.Contains("bytes wait to be sent and the server does not read them, dropping the connection"));
  EXPECT_FALSE(client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("late")));
}
