// The server's frame-thread logic over a stand-in UI stream and a test clock: client
// contexts, the ordered receive pass with its gap rule and safe forms, stamped sends,
// pings, removal and the standalone auto-close.
#include "Studio/Server/Server.h"

#include "Core/Tests/LogCapture.h"
#include "Network/Stream/NetworkStreams.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

// Test time in seconds, moved by hand. It is a global because SetClock takes the address of the
// plain function TestClock, which cannot carry state. SetUp puts it back to 100 so that one test's
// advances do not reach the next.
double gNow = 100.0;
double TestClock() { return gNow; }

// One record per SendMsg call. The payload bytes are copied, so a test can parse the message again
// after the server has let go of its own.
struct Sent {
  uint64_t clientId;
  NetMsgType type;
  std::string payload;
};

// Keeps no state of its own: the three pointers lead to vectors of the fixture, so a test can
// still read them after the server has taken ownership of the stream. They are null until SetUp
// fills them and are dereferenced unchecked.
class StandInStream final : public network::IAmServer {
public:
  std::vector<Sent>* sent = nullptr;
  std::vector<uint64_t>* clients = nullptr;
  std::vector<std::pair<uint64_t, std::string>>* disconnected = nullptr;

  void SetServerParams(const std::array<uint32_t, 2>&) override {}
  bool SendMsg(uint64_t clientId, NetMsgType type, network::MessagePriority, XFile payload) override
  {
    sent->push_back({clientId, type, payload.data});
    // Each send is reported as accepted, so the tests here do not cover a stream that refuses one.
    return true;
  }
  void DisconnectClient(uint64_t clientId, const std::string& reason, DoneFunction) override
  {
    disconnected->emplace_back(clientId, reason);
    // The id leaves the list at once, so the next GetClientIds no longer reports the client.
    // Erasing an id that is already gone does nothing, which the removal test relies on for client
    // 8. The completion callback is not called.
    std::erase(*clients, clientId);
  }
  uint32_t GetClientCount() override { return static_cast<uint32_t>(clients->size()); }
  void GetClientIds(std::vector<uint64_t>& ids) override { ids = *clients; }
  std::string GetClientName(uint64_t) override { return {}; }
  uint64_t GetSendQueueSize(uint64_t) override { return 0; }
  uint16_t GetPort() override { return 0; }
  uint64_t GetSendQueueBytes(uint64_t) override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
};

class TestShell final : public ShellServices {
public:
  CommandLine commandLine{"", "KelvaneStudio"};
  bool standaloneServer = false;
  std::vector<std::string> exitReasons;
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  // Only records the reason. The process goes on, so a test can check both that an exit was
  // requested and how many times.
  void RequestExitApp(const std::string& reason) override { exitReasons.push_back(reason); }
  bool IsStandaloneServer() const override { return standaloneServer; }
};

class ServerTest : public ::testing::Test {
protected:
  // The server member is already constructed when this runs. The shell, clock and stream are
  // therefore put in place after its constructor but before any call that a test makes on it.
  void SetUp() override
  {
    gNow = 100.0;
    SetShellServices(&shell);
    server.SetClock(&TestClock);
    auto stream = std::make_unique<StandInStream>();
    // The pointers have to be set before the move below, after which the fixture holds no handle
    // to the stream.
    stream->sent = &sent;
    stream->clients = &clients;
    stream->disconnected = &disconnected;
    server.SetUIStream(std::move(stream));
  }
  // Clears the global pointer before the shell goes away. The fixture's members are destroyed
  // after this, so the server's destructor runs with no shell installed.
  void TearDown() override { SetShellServices(nullptr); }

  // A client the stream reports connected and the server has taken on.
  void Join(uint64_t id)
  {
    // The id must be in the stream's list before ProcessConnections runs, because the server drops
    // a context whose client the stream no longer lists. The connected signal alone is not enough.
    clients.push_back(id);
    server.OnServerStateChanged({id, "", network::ServerStateSignal::ClientConnected, ""});
    server.ProcessConnections();
  }

  // Builds a UI message with the given index stamped over the one BeginUIMessage wrote. The
  // default body has an explicit length of 2 because it contains a zero byte, at which a plain C
  // string would end.
  static XFile UIMessage(uint32_t index, const std::string& chunks = std::string("\x01\x00", 2))
  {
    XFile m;
    BeginUIMessage(m);
    StampMessageIndex(m, index);
    m.data += chunks;
    return m;
  }

  // Hands the message over as the stream would. It has no effect on a context until
  // ProcessConnections and then ReceiveUIandSyncMessages run, so tests call those two in that
  // order. The round-trip time becomes the client's ping.
  void Queue(uint64_t id, XFile payload, NetMsgType type = NetMsgType::Binary, double rtt = 0.02)
  {
    NetMsgTimestamps header;
    header.roundTripTime = rtt;
    server.OnServerMessage(id, type, header, payload);
  }

  std::vector<std::string> ErrorsAndCriticals() const
  {
    std::vector<std::string> out;
    for (const test::LogLine& l : log.Lines())
      if (l.level >= spdlog::level::err) out.push_back(l.text);
    return out;
  }

  TestShell shell;
  std::vector<Sent> sent;
  std::vector<uint64_t> clients;
  std::vector<std::pair<uint64_t, std::string>> disconnected;
  test::LogCapture log;
  // Declared last and so destroyed first: the stream it owns points into the vectors above, which
  // have to outlive it.
  Server server;
};

TEST_F(ServerTest, ContextsArePerClientAndPermissionsExact)
{
  Join(7);
  ASSERT_TRUE(server.GetClientContext(7));
  EXPECT_EQ(server.GetClientContext(7)->GetPermission(), ClientPermission::Edit); // "force-ui-layout" default
  // -1 stands until a first round-trip time arrives.
  EXPECT_EQ(server.GetClientContext(7)->GetPing(), -1.0);
  // A second connected state for a live context makes no second one.
  server.OnServerStateChanged({7, "", network::ServerStateSignal::ClientConnected, ""});
  server.ProcessConnections();
  // Asking directly for a context that exists gives null, and the permission text passed along
  // does not replace the live one.
  EXPECT_EQ(server.CreateClientContext(7, "View"), nullptr);
  EXPECT_EQ(server.GetClientCount(), 1u);
  EXPECT_EQ(server.GetClientIdList(), std::vector<int64_t>{7});
  // Counts contexts made, not signals received: two connected states for client 7 still give 1.
  EXPECT_EQ(server.GetTotalConnections(), 1u);
  const std::vector<std::string> texts = log.Texts();
  // rfind with position 0 is a prefix test, so the rest of the line, which follows the word
  // context, may vary.
  const auto news = std::count_if(texts.begin(), texts.end(),
                                  [](const std::string& t) { return t.rfind("New client 7: context ", 0) == 0; });
  EXPECT_EQ(news, 1);

  // Only View, Edit and DevDebug in this exact spelling are known, and other text falls back to
  // View. "EDIT" shows this best: it gives View and not Edit, so case matters.
  const std::vector<std::pair<const char*, ClientPermission>> permissions = {
    {"View", ClientPermission::View}, {"Edit", ClientPermission::Edit}, {"DevDebug", ClientPermission::DevDebug},
    {"view", ClientPermission::View}, {"EDIT", ClientPermission::View}, {"", ClientPermission::View}};
  for (const auto& [text, permission] : permissions) EXPECT_EQ(ParseClientPermission(text), permission) << text;
}

TEST_F(ServerTest, MessagesAreProcessedInIndexOrderWithinOneFrame)
{
  Join(7);
  // Index 2 arrives before 1. One receive pass still takes 0, 1 and 2 in turn, which leaves 3 as
  // the next expected index and nothing queued.
  for (uint32_t index : {0u, 2u, 1u}) Queue(7, UIMessage(index));
  server.ProcessConnections();
  server.ReceiveUIandSyncMessages();
  EXPECT_EQ(server.GetClientContext(7)->mExpectedIndex, 3u);
  EXPECT_TRUE(server.GetMessagesToProcess().empty());
  EXPECT_TRUE(ErrorsAndCriticals().empty()); // no desynchronisation was seen
  // The first sample replaces the initial -1 instead of being averaged with it, otherwise the
  // result would lie below 0.02.
  EXPECT_DOUBLE_EQ(server.GetClientContext(7)->GetPing(), 0.02);
}

TEST_F(ServerTest, AGapIsWaitedForFiveSecondsThenSkipped)
{
  Join(7);
  Queue(7, UIMessage(0));
  // Index 1 is left out on purpose. The first pass takes 0 and then expects 1, so 2 stays queued
  // behind the gap.
  Queue(7, UIMessage(2));
  server.ProcessConnections();
  server.ReceiveUIandSyncMessages();
  auto context = server.GetClientContext(7);
  EXPECT_EQ(context->mExpectedIndex, 1u);
  server.ReceiveUIandSyncMessages(); // the stall starts
  // The clock goes from 100 to 105. Both values are exact in a double, so the elapsed time is
  // exactly 5 and the check tells "more than 5" from "at least 5".
  gNow += 5.0;
  server.ReceiveUIandSyncMessages(); // exactly 5 s: still waiting
  EXPECT_EQ(context->mExpectedIndex, 1u);
  gNow += 0.01;
  server.ReceiveUIandSyncMessages();
  // The pass that gives up on the gap only moves the expected index from 1 to 2. Message 2 is
  // still queued and is taken by the next pass, which brings the index to 3.
  EXPECT_EQ(context->mExpectedIndex, 2u);
  EXPECT_EQ(server.GetMessagesToProcess().size(), 1u); // processed from the next frame on
  const auto errors = ErrorsAndCriticals();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "client 7: scene message 1 never arrived, resyncing to 2 to unfreeze the stream");
  server.ReceiveUIandSyncMessages();
  EXPECT_EQ(context->mExpectedIndex, 3u);
  EXPECT_TRUE(server.GetMessagesToProcess().empty());
}

TEST_F(ServerTest, PhantomShortAndMalformedMessagesAreDroppedWithALine)
{
  Join(7);
  // The length is passed because the data starts with a zero byte. This 3-byte binary payload
  // gives the "phantom message" line, while the 5-byte one below gets the line about its prefix.
  XFile phantom("\x00\xc7\xc7", 3);
  Queue(7, phantom);
  XFile ackShort("\x01\x02\x03", 3); // an acknowledgment of 3 bytes is queued
  // As short as the phantom, but its type exempts it from that check: no error line is expected
  // for it.
  Queue(7, ackShort, NetMsgType::Acknowledgment);
  XFile prefixOnly("\x00\xc7\xc7\xc7\x00", 5);
  Queue(7, prefixOnly);
  XFile foreign("\x05\x06\x07\x08\x00\x00\x00\x00", 8); // unknown marker: dropped silently
  Queue(7, foreign);
  // A short body (chunk 7 without its request id), then a well-formed message.
  std::string shortBody("\x07\x00\x01x", 4);
  Queue(7, UIMessage(0, shortBody));
  Queue(7, UIMessage(1));
  server.ProcessConnections();
  server.ReceiveUIandSyncMessages();
  auto context = server.GetClientContext(7);
  // Message 0 was unreadable but still used up its index. If it did not, message 1 would wait
  // behind it and the client would stall for the whole gap time.
  EXPECT_EQ(context->mExpectedIndex, 2u);
  EXPECT_EQ(context->mVRFlag, 1u);
  EXPECT_TRUE(server.GetMessagesToProcess().empty());
  // Three lines for five queued items that could have caused one: the acknowledgment, the foreign
  // marker and the good message 1 leave none.
  const std::vector<std::string> expected = {
    "phantom message from client 7",
    "Server::ReceiveUIandSyncMessages: dropped a 5-byte message from client 7 (shorter than its prefix)",
    "Server::ProcessMessage: message from client 7 ends in chunk RunLuaOverNetwork (XFile: File data load failed.)",
  };
  EXPECT_EQ(ErrorsAndCriticals(), expected);

  // An empty acknowledgment changes nothing; unreadable messages are logged at a bounded rate.
  log.Reset();
  Queue(7, XFile(), NetMsgType::Acknowledgment);
  // Indices 2 to 21, all unreadable. Each is consumed, so the expected index ends at 22 even
  // though most of them leave no line. Resetting the capture above did not reset the server's own
  // count for this window.
  for (uint32_t i = 0; i < 20; ++i) Queue(7, UIMessage(2 + i, shortBody));
  server.ProcessConnections();
  server.ReceiveUIandSyncMessages();
  EXPECT_EQ(context->mVRFlag, 1u);
  EXPECT_EQ(context->mExpectedIndex, 22u);
  EXPECT_EQ(ErrorsAndCriticals().size(), 7u); // the window's 8 lines, one used above
  // One full second is enough to open a new window. The first unreadable message in it brings out
  // the count held back before: 20 messages less 7 logged is 13.
  gNow += 1.0;
  Queue(7, UIMessage(22, shortBody));
  server.ProcessConnections();
  server.ReceiveUIandSyncMessages();
  // Entry 7 is the eighth line since the reset: seven came from the earlier window, and the
  // summary follows them.
  EXPECT_EQ(ErrorsAndCriticals().at(7), "Server::ProcessMessage: 13 more unreadable messages in the last second (not logged)");
}

TEST_F(ServerTest, AFloodingClientIsFlaggedAndDroppedWhileAnotherKeepsGoing)
{
  Join(7);
  Join(8);
  // Past the count: within one frame's hand-over.
  for (size_t i = 0; i <= Server::kMaxQueuedMessages; ++i) Queue(7, UIMessage(static_cast<uint32_t>(i)));
  Queue(8, UIMessage(0));
  // Client 7 has queued one message more than kMaxQueuedMessages. This single call flags it,
  // disconnects it and removes its context, without waiting for a receive pass.
  server.ProcessConnections();
  EXPECT_EQ(server.GetClientContext(7), nullptr);
  EXPECT_EQ(disconnected.back(), std::make_pair(uint64_t{7}, std::string("flagged to disconnect")));
  server.ReceiveUIandSyncMessages();
  // Client 8 is served in the same frame, so the flood costs other clients neither their messages
  // nor their place in the order.
  EXPECT_EQ(server.GetClientContext(8)->mExpectedIndex, 1u);
  EXPECT_TRUE(server.GetMessagesToProcess().empty()); // the flooder's records went with it

  // Past the count across frames: a client that holds a gap open while it keeps sending.
  Join(9);
  // Each batch is half the limit plus one, which passes alone, but two together exceed it: a limit
  // of 10 would give 6 and then 12. Index 0 is not sent, so nothing can be consumed, and the clock
  // stands still, so the gap is not skipped. The second batch repeats the same indices, and the
  // repeats count too.
  for (size_t frame = 0; frame < 2; ++frame) {
    for (size_t i = 0; i < Server::kMaxQueuedMessages / 2 + 1; ++i) Queue(9, UIMessage(1 + static_cast<uint32_t>(i)));
    server.ProcessConnections();
    server.ReceiveUIandSyncMessages();
  }
  // Here the client is flagged but still has its context. The next ProcessConnections is what
  // disconnects it.
  EXPECT_EQ(server.GetClientsToDisconnect(), std::vector<uint64_t>{9});
  server.ProcessConnections();
  EXPECT_EQ(server.GetClientContext(9), nullptr);
}

TEST_F(ServerTest, SendsShareOneIndexAndPingsComeEverySecond)
{
  Join(7);
  ASSERT_EQ(sent.size(), 1u); // the Hello message took index 0
  sent.clear();
  XFile sync;
  BeginSyncMessage(sync);
  sync.WriteU8(1);
  // The message goes in with a placeholder index, and the server stamps the real one as it sends.
  // UI and sync messages draw from the same counter, so the three sends carry 1, 2 and 3.
  EXPECT_EQ(server.SendMessageUI(7, UIMessage(kUnsentMessageIndex)), 1u);
  EXPECT_EQ(server.SendMessageSync(7, sync), 1u);
  EXPECT_EQ(server.SendMessageUI(7, UIMessage(kUnsentMessageIndex)), 1u);
  ASSERT_EQ(sent.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    XFile m(sent[i].payload.data(), sent[i].payload.size());
    MessagePrefix prefix;
    ASSERT_TRUE(ReadMessagePrefix(m, prefix));
    // Offset by one because the Hello message used index 0.
    EXPECT_EQ(prefix.index, i + 1);
    EXPECT_EQ(sent[i].type, NetMsgType::Binary);
  }

  sent.clear();
  // 36 updates from 0 to 3.5 s, with pings due at 0, 1, 2 and 3 s. Repeated adding of 0.1 is not
  // exact, but even if each ping slipped by one frame, to 0, 1.1, 2.2 and 3.3 s, the count would
  // still be 4.
  for (int frame = 0; frame <= 35; ++frame) { // 3.5 s in 0.1 s frames
    server.LateUpdate();
    gNow += 0.1;
  }
  // Filtered by type, so other messages sent by LateUpdate would not disturb the count.
  const auto pings = std::count_if(sent.begin(), sent.end(), [](const Sent& s) { return s.type == NetMsgType::PingRequest; });
  EXPECT_EQ(pings, 4);
}

TEST_F(ServerTest, RemovalDropsQueuedMessagesAndTheStandaloneServerClosesAfterItsLastClient)
{
  shell.standaloneServer = true;
  // An empty server must not close before its first client: auto-close needs at least one earlier
  // connection.
  server.ProcessConnections();
  EXPECT_TRUE(shell.exitReasons.empty()); // never had a client

  Join(7);
  Join(8);
  // Left unprocessable on purpose, so that a record is still queued for client 7 when it is
  // removed. Records that outlived their context would otherwise stay in the queue.
  Queue(7, UIMessage(1)); // waits for 0
  server.ProcessConnections();
  server.ReceiveUIandSyncMessages();
  ASSERT_EQ(server.GetMessagesToProcess().size(), 1u);
  server.OnServerStateChanged({7, "", network::ServerStateSignal::ClientConnectionLost, ""});
  std::erase(clients, 7u);
  server.ProcessConnections();
  EXPECT_TRUE(server.GetMessagesToProcess().empty());
  EXPECT_EQ(server.GetClientIdList(), std::vector<int64_t>{8});
  EXPECT_TRUE(shell.exitReasons.empty());

  std::erase(clients, 8u); // vanished from the stream without a lost state
  server.ProcessConnections();
  server.ProcessConnections();
  // The server also tells the stream to disconnect a client that the stream has already lost, with
  // a reason different from the one for a flagged client.
  EXPECT_EQ(disconnected.back(), std::make_pair(uint64_t{8}, std::string("disconnections")));
  // Two passes with no clients leave exactly one exit request. The total of 2 counts clients 7 and
  // 8 over the whole run, not those connected now.
  EXPECT_EQ(shell.exitReasons,
            std::vector<std::string>{"standalone server auto-close: no clients connected anymore (2 connections total)"});
}

TEST_F(ServerTest, KeepServerOpenHoldsAStandaloneServer)
{
  // Assigned in place after SetUp has installed the shell. GetCommandLine returns the address of
  // this member, so the server sees the new options on its next read.
  shell.commandLine = CommandLine("-keep-server-open", "KelvaneStudio");
  shell.standaloneServer = true;
  Join(7);
  std::erase(clients, 7u);
  server.ProcessConnections();
  EXPECT_EQ(server.GetClientCount(), 0u);
  EXPECT_TRUE(shell.exitReasons.empty());
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// Real server ends on loopback: a ticket the platform does not verify is refused with
// code 10 by an end that checks tickets; an end that skips the check takes it.
class TicketShell final : public ShellServices {
public:
  bool skipCheck = false;
  StreamSettings GetUIStreamSettings() const override
  {
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = 0; // any free port
    s.noConnectionTicket = skipCheck;
    return s;
  }
  StreamSettings GetVoxelStreamSettings() const override
  {
    StreamSettings s = MakeVoxelStreamSettings(GetUIStreamSettings(), nullptr);
    // Set again after the derivation, so the voxel end gets a free port of its own whatever the
    // helper chose.
    s.port = 0;
    return s;
  }
};

TEST(ServerStreams, AnUnverifiedTicketIsRefusedUnlessTheCheckIsOff)
{
  // Each round has its own shell and server. The inner block destroys the server before the shell
  // pointer is cleared, so the server can use the shell to its end.
  for (bool skipCheck : {false, true}) {
    SCOPED_TRACE(skipCheck);
    TicketShell shell;
    shell.skipCheck = skipCheck;
    SetShellServices(&shell);
    {
      Server server;
      server.Init();
      ASSERT_TRUE(server.IsUIStreamListening());
      ASSERT_TRUE(server.IsVoxelStreamListening());
      {
        test::LogCapture log;
        server.InitNetwork(); // both ends exist: nothing happens
        EXPECT_TRUE(log.Texts().empty());
      }
      ClientConnectSettings settings;
      settings.host = "127.0.0.1";
      // The settings asked for port 0, so the real port is known only from the listening server.
      settings.port = server.GetUIStreamPort();
      network::ClientStream client("scene-stream", settings);
      client.SetSessionId(Guid(0x71C, skipCheck ? 2 : 1));
      client.SetTicket("not-a-platform-ticket");
      std::mutex lock;
      // -1 means that no status has arrived yet. The wait below takes any value from 0 up as the
      // server's answer.
      int code = -1;
      // Runs on a thread of the stream, so code is written and read under the lock. A state change
      // without a status leaves the last code as it was.
      client.SetStateCallback([&](network::ClientStream::ClientState, const network::StatusMessage* status) {
        std::lock_guard guard(lock);
        if (status) code = status->code;
      });
      client.Connect();
      using State = network::ClientStream::ClientState;
      // Bounds the wait. After 30 seconds the loop ends and the expectation below fails, instead
      // of the test hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // The state is read before the lock is taken, so the client is not called while its callback
      // may be waiting for the same lock. An accepted ticket shows as a state, a refused one as a
      // status code, hence the two conditions.
      auto done = [&] {
        const State s = client.GetState();
        std::lock_guard guard(lock);
        return skipCheck ? s == State::ReadyToAcknowledge : code >= 0;
      };
      while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      {
        // Not held across Close: the stream's incoming thread reports the close through the
        // callback, which takes the same lock.
        std::lock_guard guard(lock);
        if (skipCheck) {
          EXPECT_EQ(client.GetState(), State::ReadyToAcknowledge);
        } else {
          EXPECT_EQ(code, network::StatusCode::InvalidTicket);
        }
      }
      // lock and code are declared after client, so they are destroyed before it. The callback
      // uses both when the close is reported, so the close has to happen while they still exist.
      client.Close();
    }
    SetShellServices(nullptr);
  }
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// Start-up on a persist folder: the plexa moves there and "kmfile" is copied into its
// voxels by the option's rules.
class PersistShell final : public ShellServices {
public:
  std::filesystem::path persist;
  std::filesystem::path common;
  CommandLine commandLine{"", "KelvaneStudio"};
  FilePath GetPersistFolder() const override { return FilePath(persist); }
  FilePath GetCommonAssetsFolder() const override { return FilePath(common); }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  StreamSettings GetUIStreamSettings() const override
  {
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = 0;
    s.noConnectionTicket = true;
    return s;
  }
  // Equal settings do not clash, because port 0 gives each end its own free port.
  StreamSettings GetVoxelStreamSettings() const override { return GetUIStreamSettings(); }
};

// A file that cannot be opened reads as an empty string, so a test that expects absence must check
// for it separately.
std::string ReadAll(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ServerStartUp, KmFileIsCopiedIntoThePlexaVoxelsByItsOptions)
{
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "ke_serverinit_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
  // the real folder name only after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directories(dir / "common");
  // The temporary stream closes at the end of the statement, so the content is on disk before any
  // server looks for it.
  std::ofstream(dir / "scene.km") << "new";
  std::ofstream(dir / "common" / "shared.km") << "common";

  struct Case {
    std::string options;
    const char* existing; // the target's content before, null when absent
    const char* file;     // the target's file name
    const char* content;  // its content after, null when absent
    const char* line;     // the one line logged, null when none
  };
  const std::string src = (dir / "scene.km").string();
  // An existing target is kept silently unless -reset-kmfile is given. A bare name is found in the
  // common folder: shared.km yields "common". A missing source leaves no target behind. The
  // trailing spaces in the lines are part of the match.
  const std::vector<Case> cases = {
    {"-kmfile " + src, nullptr, "scene.km", "new", "Used km file from CLI"},
    {"-kmfile " + src, "old", "scene.km", "old", nullptr},
    {"-kmfile " + src + " -reset-kmfile", "old", "scene.km", "new", "Used km file from CLI, forced reset. "},
    {"-kmfile shared.km", nullptr, "shared.km", "common", "Used km file from CLI"},
    {"-kmfile missing.km", nullptr, "missing.km", nullptr, "Failed to copy km file. "},
    {"-kmfile missing.km -reset-kmfile", nullptr, "missing.km", nullptr, "Failed to reset km file. "},
    {"", nullptr, "scene.km", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove_all(dir / "persist");
    // The folder is made up front so that the old target can be written before the server starts.
    fs::create_directories(dir / "persist" / "Plexa" / "Voxels");
    const fs::path target = dir / "persist" / "Plexa" / "Voxels" / c.file;
    if (c.existing) std::ofstream(target) << c.existing;
    PersistShell shell;
    shell.persist = dir / "persist";
    shell.common = dir / "common";
    shell.commandLine = CommandLine(c.options, "KelvaneStudio");
    SetShellServices(&shell);
    test::LogCapture log;
    {
      Server server;
      server.Init();
      EXPECT_EQ(server.GetPlexaFolder().ToString(), (dir / "persist" / "Plexa").string());
    }
    SetShellServices(nullptr);
    if (c.content) {
      EXPECT_EQ(ReadAll(target), c.content);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    std::vector<std::string> km;
    for (const std::string& t : log.Texts())
      if (t.find("km file") != std::string::npos) km.push_back(t);
    // Compares the whole list, so a second line about the km file fails the case just as a missing
    // one does.
    EXPECT_EQ(km, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
  fs::remove_all(dir);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST(ServerStartUp, LegacySceneFilesMoveIntoTheScenesFolder)
{
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "ke_servermigrate_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before; // plexa-relative file, content
    // Must be listed in sorted path order, because the files found are sorted before the
    // comparison.
    std::vector<std::pair<std::string, std::string>> after;  // every file afterwards
  };
  // A plain "Scene" first becomes InitScene.keScene, unless one exists, and then moves like any
  // other root scene. When Scenes already has the same scene, the root copy is deleted together
  // with its sidecar. When only the sidecar is already there, the scene moves and the root sidecar
  // stays where it was.
  const std::vector<Case> cases = {
    {"Scene is renamed, then moved",
     {{"Scene", "legacy"}},
     {{"Scenes/InitScene.keScene", "legacy"}}},
    {"Scene stays beside an InitScene",
     {{"Scene", "legacy"}, {"InitScene.keScene", "init"}},
     {{"Scene", "legacy"}, {"Scenes/InitScene.keScene", "init"}}},
    {"a root scene and its sidecar move",
     {{"PlayScene.keScene", "play"}, {"PlayScene.keScene.qva", "side"}},
     {{"Scenes/PlayScene.keScene", "play"}, {"Scenes/PlayScene.keScene.qva", "side"}}},
    {"a stale root copy and its sidecar go",
     {{"PlayScene.keScene", "old"}, {"PlayScene.keScene.qva", "oldside"}, {"Scenes/PlayScene.keScene", "new"}},
     {{"Scenes/PlayScene.keScene", "new"}}},
    {"a moved sidecar does not replace one already there",
     {{"AutoSave.keScene", "auto"}, {"AutoSave.keScene.qva", "root"}, {"Scenes/AutoSave.keScene.qva", "kept"}},
     {{"AutoSave.keScene.qva", "root"}, {"Scenes/AutoSave.keScene", "auto"}, {"Scenes/AutoSave.keScene.qva", "kept"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "persist");
    const fs::path plexa = dir / "persist" / "Plexa";
    for (const auto& [file, content] : c.before) {
      fs::create_directories((plexa / file).parent_path());
      std::ofstream(plexa / file) << content;
    }
    PersistShell shell;
    shell.persist = dir / "persist";
    SetShellServices(&shell);
    {
      Server server;
      server.Init();
    }
    SetShellServices(nullptr);
    std::vector<std::pair<std::string, std::string>> files;
    // Folders are left out, so empty ones made at start-up do not matter, but any extra file would
    // fail the comparison.
    for (const auto& entry : fs::recursive_directory_iterator(plexa))
      if (entry.is_regular_file()) files.emplace_back(fs::relative(entry.path(), plexa).string(), ReadAll(entry.path()));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.after);
  }
  fs::remove_all(dir);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST(ServerStartUp, LoadSceneTriesItsCandidatesInOrder)
{
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "ke_serverscene_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string p = (dir / "persist" / "Plexa").string();
  // The extension is added only when it is absent, so the first two options try the same paths. A
  // bare name is tried in the plexa root and then in Scenes, while a name with a folder is tried
  // only as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"Level1", p + "/Level1.keScene, " + p + "/Scenes/Level1.keScene"},
    {"Level1.keScene", p + "/Level1.keScene, " + p + "/Scenes/Level1.keScene"},
    {"Sub/Level1", p + "/Sub/Level1.keScene"},
    {"", ""},
  };
  for (const auto& [option, tried] : cases) {
    SCOPED_TRACE(option);
    fs::create_directories(dir / "persist");
    PersistShell shell;
    shell.persist = dir / "persist";
    // With no scene the option itself is left out, so the last case tests start-up without it, not
    // with an empty value.
    shell.commandLine = CommandLine(option.empty() ? "" : "-load-scene " + option, "KelvaneStudio");
    SetShellServices(&shell);
    test::LogCapture log;
    {
      Server server;
      server.Init();
    }
    SetShellServices(nullptr);
    std::vector<std::string> lines;
    for (const std::string& t : log.Texts())
      if (t.find("--load-scene") != std::string::npos) lines.push_back(t);
    if (tried.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"Server::Init - --load-scene: scene not found in plexa, tried: " + tried});
    }
  }
  fs::remove_all(dir);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

TEST(ServerStartUp, BackupCopiesThePlexaBesideItWithoutItsBulkFolders)
{
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "ke_serverbackup_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // Asking to clear the persist folder suppresses the backup, even when both options are given.
  const std::vector<std::pair<std::string, bool>> cases = {
    {"-backup-plexa", true},
    {"-backup-plexa -clear-persist-folder", false},
    {"", false},
  };
  for (const auto& [options, backedUp] : cases) {
    SCOPED_TRACE(options);
    fs::remove_all(dir / "persist");
    const fs::path plexa = dir / "persist" / "Plexa";
    // The last name differs from "Assets" only in case, so this test needs a file system that
    // tells the two apart.
    for (const char* folder : {"Scripts/Lib", "Voxels", "Assets", "Backups", "!FileBox", "!FileSync", "assets"})
      fs::create_directories(plexa / folder);
    std::ofstream(plexa / "Scripts" / "Lib" / "a.lua") << "return 1";
    std::ofstream(plexa / "Voxels" / "t.km") << "km";
    std::ofstream(plexa / "plexa.xml") << "<plexa/>";
    PersistShell shell;
    shell.persist = dir / "persist";
    shell.commandLine = CommandLine(options, "KelvaneStudio");
    SetShellServices(&shell);
    {
      Server server;
      server.Init();
    }
    SetShellServices(nullptr);
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(dir / "persist"))
      if (entry.path().filename().string().rfind("Plexa Backup ", 0) == 0) backups.push_back(entry.path());
    // Has to stop the test on a mismatch, since the lines below read the first entry.
    ASSERT_EQ(backups.size(), backedUp ? 1u : 0u);
    if (!backedUp) continue;
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(),
                                 std::regex(R"(Plexa Backup \d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)")));
    std::vector<std::string> copied;
    for (const auto& entry : fs::recursive_directory_iterator(backups[0]))
      copied.push_back(fs::relative(entry.path(), backups[0]).string());
    std::sort(copied.begin(), copied.end());
    // Names are matched exactly: "assets" is not "Assets".
    EXPECT_EQ(copied, (std::vector<std::string>{"Scripts", "Scripts/Lib", "Scripts/Lib/a.lua", "assets", "plexa.xml"}));
  }
  fs::remove_all(dir);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// An empty persist plexa stays the user's own: nothing of the sample is copied in, and
// "backup-plexa" backs it up. A busy port is told each time the stream is tried.
class BusyPortShell final : public ShellServices {
public:
  std::filesystem::path persist;
  std::filesystem::path appData;
  uint16_t port = 0;
  CommandLine commandLine{"-backup-plexa", "KelvaneStudio"};
  FilePath GetPersistFolder() const override { return FilePath(persist); }
  FilePath GetAppDataFolder() const override { return FilePath(appData); }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  StreamSettings GetUIStreamSettings() const override
  {
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = port;
    s.noConnectionTicket = true;
    // The same address the test's own listener binds to, so the two really compete for the port.
    s.bindAddress = "127.0.0.1";
    return s;
  }
  StreamSettings GetVoxelStreamSettings() const override
  {
    StreamSettings s = GetUIStreamSettings();
    // Keeps the voxel end off the busy port, so that only the UI end fails.
    s.port = 0;
    return s;
  }
};

TEST(ServerStartUp, AnEmptyPersistPlexaIsNotSeededAndABusyPortIsToldEachTry)
{
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "ke_serverseed_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // Sample content where the server could find it. Without it, the check that nothing was copied
  // would prove nothing.
  fs::create_directories(dir / "app" / "Sdk" / "Plexa" / "Scripts");
  std::ofstream(dir / "app" / "Sdk" / "Plexa" / "Scripts" / "Sample.lua") << "return 1";
  fs::create_directories(dir / "persist" / "Plexa");

  // A listener of our own holds the UI port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // Zeroed, so the port is 0 and the system picks a free one. getsockname then reads the choice
  // back in network byte order, hence the ntohs further down.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

  BusyPortShell shell;
  shell.persist = dir / "persist";
  shell.appData = dir / "app";
  shell.port = ntohs(address.sin_port);
  SetShellServices(&shell);
  test::LogCapture log;
  {
    Server server;
    server.Init();
    // A second try, which runs because the UI end does not exist. With both ends listening the
    // same call does nothing.
    server.InitNetwork();
    EXPECT_FALSE(fs::exists(dir / "persist" / "Plexa" / "Scripts" / "Sample.lua"));
    size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(dir / "persist"))
      backups += entry.path().filename().string().rfind("Plexa Backup ", 0) == 0;
    // The plexa is empty, yet it is backed up, and the second InitNetwork does not make another
    // copy.
    EXPECT_EQ(backups, 1u);
    size_t failed = 0, filling = 0;
    for (const std::string& t : log.Texts()) {
      failed += t == "UI Server Init failed.";
      filling += t == "Server::InitNetwork: Filling PBR mode=0 and RA grouping mode=0";
    }
    // One failure from Init and one from the explicit InitNetwork. The holder socket stays open
    // until the server is gone, so neither try can get the port.
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(filling, 2u);
  }
  SetShellServices(nullptr);
  ::close(holder);
  fs::remove_all(dir);
}

} // namespace
} // namespace ke::studio
