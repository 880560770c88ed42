// The connect task's platform steps against a loopback stand-in of the platform: the
// wait while the server is queued, the address and ticket taken from the answer (seen
// by two loopback listeners), the hand-off redeem, the platform's error, the build
// check, and the pending hand-off poll.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Misc/Tests/TestHttpServer.h"
#include "Network/Stream/PlexaManager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;
using State = network::ClientConnectionState;
using Reply = TestHttpServer::Reply;

// A loopback listener on a free port.
class Listener {
public:
  // The socket already listens when the constructor returns, so a client may connect before
  // FirstBytes is called; the connection waits in the backlog until it is accepted.
  Listener()
  {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays zero from the initialiser, which lets the kernel choose a free port;
    // getsockname below reads the chosen one back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(mFd, 4);
    socklen_t n = sizeof a;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n);
    mPort = ntohs(a.sin_port);
  }
  ~Listener() { ::close(mFd); }
  uint16_t Port() const { return mPort; }
  // What the first connection sends within the time, empty when none came.
  std::string FirstBytes(int timeoutMs)
  {
    pollfd p{mFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    const int c = ::accept(mFd, nullptr, nullptr);
    std::string bytes;
    pollfd q{c, POLLIN, 0};
    char buffer[4096];
    // One read may return only part of what was sent, so bytes are gathered until there are at
    // least 64. Each poll gets the full timeout again: a peer that sends 20 bytes and stays open
    // holds the call for another timeoutMs before those 20 are returned.
    while (bytes.size() < 64 && ::poll(&q, 1, timeoutMs) == 1) {
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      // Zero means the peer closed and a negative value is an error; either way the bytes read so
      // far are returned.
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(c);
    return bytes;
  }

private:
  int mFd = -1;
  uint16_t mPort = 0;
};

class ClientPlatformTest : public ClientTest {
protected:
  void SetUp() override
  {
    ClientTest::SetUp();
    // The manager is a singleton that outlives the test, so its endpoints are kept here and put
    // back in TearDown.
    mSaved = network::PlexaManager::Instance().GetEndpoints();
    mServer = std::make_unique<TestHttpServer>([this](const std::string& request) { return Answer(request); });
    network::PlexaEndpoints e;
    e.knownDomains = {{"nimbic.com", mServer->Url("/api/")}};
    e.defaultApiBase = mServer->Url("/default/");
    network::PlexaManager::Instance().SetEndpoints(e);
  }
  void TearDown() override
  {
    // The endpoints are restored before the server goes, so the manager never points at a
    // destroyed server.
    network::PlexaManager::Instance().SetEndpoints(mSaved);
    mServer.reset();
    ClientTest::TearDown();
  }

  // Serves each request by matching text in its request line. A request that matches no branch,
  // such as the hand-off redeem, gets a default Reply but is still recorded for Requested.
  Reply Answer(const std::string& request)
  {
    const std::string line = request.substr(0, request.find("\r\n"));
    std::lock_guard<std::mutex> lock(mLock);
    mRequests.push_back(line);
    Reply r;
    if (line.find("get-device-ticket") != std::string::npos) r.body = R"({"result":1,"deviceTicket":"dt"})";
    // The count before the increment is compared: with mQueuedAnswers at 1, the first ask (0 < 1)
    // is queued and the second (1 < 1 is false) gets mFinalAnswer.
    if (line.find("get-plexa-connection") != std::string::npos)
      r.body = mConnectionAsks++ < mQueuedAnswers ? std::string(R"({"status":"queued"})") : mFinalAnswer;
    if (line.find("pending-handoff") != std::string::npos) {
      // The body is the same for every status, so a failure case differs from a success only in
      // its status code.
      r.status = mHandoffStatus;
      r.body = R"({"code":"c1","url":"https://nimbic.com/play/w2","url_with_code":"https://nimbic.com/play/w3"})";
    }
    return r;
  }
  bool Requested(const std::string& what)
  {
    std::lock_guard<std::mutex> lock(mLock);
    for (const std::string& line : mRequests)
      if (line.find(what) != std::string::npos) return true;
    return false;
  }
  // The connect task's own status message, empty when none was pushed.
  static std::string TaskMessage(Client& client)
  {
    Client::ConnectionEvent event;
    std::string text;
    // Popping consumes the events, so a second call sees only newer ones. When several carry the
    // task's code, the last text wins.
    while (client.GetConnectionEvents()->GetSize() > 0 && client.GetConnectionEvents()->Pop(event))
      if (event.status && event.status->code == ConnectTasks::kStatusCode) text = event.status->text;
    return text;
  }

  network::PlexaEndpoints mSaved;
  std::unique_ptr<TestHttpServer> mServer;
  std::mutex mLock;
  std::vector<std::string> mRequests;
  int mConnectionAsks = 0;
  int mQueuedAnswers = 0;
  // Answer reads this while a client connects, so a test sets it before calling Connect.
  std::string mFinalAnswer;
  int mHandoffStatus = 200;
};

TEST_F(ClientPlatformTest, AQueuedServerIsAwaitedAndItsAddressAndTicketAreUsed)
{
  Listener voxel, ui;
  mQueuedAnswers = 1;
  // The ports are known only at run time, so they are spliced into the JSON as bare numbers.
  mFinalAnswer = R"({"status":"ready","ip":"127.0.0.1","port":)" + std::to_string(voxel.Port()) +
                 R"(,"portUI":)" + std::to_string(ui.Port()) +
                 R"(,"connectionTicket":"TICKET-FROM-PLATFORM","plexa":{"name":"W","ownerHandle":"o"}})";
  Client client;
  // The h value is the hand-off code, which must turn up in the redeem path checked below.
  client.SetPlexaURL("https://nimbic.com/play/w1?x=1&h=ab-1_C");
  client.Connect();
  // While queued the stream is Connecting and the status says why.
  ASSERT_TRUE(WaitFor([&] { return client.GetConnectionStatusDetailed() == "Server waiting in queue to run."; }, 10.0))
    << client.GetConnectionStatusDetailed();
  // Both streams reach the answer's ports with its ticket.
  EXPECT_NE(voxel.FirstBytes(15000).find("TICKET-FROM-PLATFORM"), std::string::npos);
  // The UI stream may have connected while the voxel listener was being read; its bytes wait in
  // the socket until this call.
  EXPECT_NE(ui.FirstBytes(15000).find("TICKET-FROM-PLATFORM"), std::string::npos);
  // The task must have ended before its results and the ask count are checked.
  client.GetConnectTasks().Wait();
  EXPECT_EQ(client.GetPlatformStatus().GetPlexaDisplayName(), "W by o");
  EXPECT_TRUE(Requested("/api/v1/native-clients/handoffs/ab-1_C/redeem"));
  // One queued answer and one final answer make two asks.
  EXPECT_EQ(mConnectionAsks, 2);
}

TEST_F(ClientPlatformTest, ThePlatformsErrorAndAForeignBuildFailBothStreams)
{
  const std::string foreign(40, 'f');
  // Whether the foreign commit fits depends on the build running the test, so the same check picks
  // the expectation: a mismatch text and download address if it does not fit, empty strings if it
  // does.
  const bool foreignFits = CheckEngineBuild(foreign, "main", GetBuildCommit(), GetBuildBranch()).fits;
  struct Case {
    const char* name;
    std::string answer;
    std::string message;
    std::string download;
  } cases[] = {
    {"error", R"({"status":"error","message":"No such world"})", "No such world", ""},
    {"foreign build",
     R"({"status":"ready","ip":"127.0.0.1","port":1,"portUI":1,"engineBranch":"main","engineCommit":")" + foreign +
       R"(","engineManifestUrl":"https://dl.example/client"})",
     foreignFits ? "" : BuildMismatchText(foreign, "main", GetBuildCommit(), GetBuildBranch()),
     foreignFits ? "" : "https://dl.example/client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mFinalAnswer = c.answer;
    // A fresh client for each case starts with its own event queue, so no message from the
    // previous case is counted.
    Client client;
    client.SetPlexaURL("https://nimbic.com/play/w1");
    client.Connect();
    // The status message is read without waiting, so the task has to finish first.
    client.GetConnectTasks().Wait();
    EXPECT_EQ(TaskMessage(client), c.message);
    EXPECT_EQ(client.GetPlatformStatus().GetClientDownloadUrl(), c.download);
    // A build that fits connects (to a port where nothing listens) and fails there.
    ASSERT_TRUE(WaitFor([] { return GetSceneStreamSlot()->GetState() == State::FailedToConnect; }, 15.0));
    EXPECT_FALSE(client.IsConnected());
  }
}

// The poll delivers through a queue, and the test thread pops it in the place of the frame thread.
// The expected address ends in w3, not w2, which shows that url_with_code is preferred over url.
// With status 500 the same body arrives, yet the result must be not pending with both strings
// empty.
TEST_F(ClientPlatformTest, ThePendingHandoffPollHandsItsResultToTheFrameThread)
{
  struct Case {
    int status;
    bool pending;
    const char* url;
    const char* code;
  } cases[] = {
    {200, true, "https://nimbic.com/play/w3", "c1"},
    {500, false, "", ""},
  };
  for (const Case& c : cases) {
    mHandoffStatus = c.status;
    Client client;
    client.GetWorldLinks().PollPendingHandoff(mServer->Url("/api/"), "token");
    WorldLinks::HandoffResult result;
    // A failed poll must push a result too, otherwise the 500 case would time out here.
    ASSERT_TRUE(WaitFor([&] { return client.GetWorldLinks().GetHandoffResults()->GetSize() > 0; }, 10.0));
    ASSERT_TRUE(client.GetWorldLinks().GetHandoffResults()->Pop(result));
    EXPECT_EQ(result.pending, c.pending) << c.status;
    EXPECT_EQ(result.plexaUrl, c.url) << c.status;
    EXPECT_EQ(result.code, c.code) << c.status;
  }
}

} // namespace
} // namespace ke::studio
