#include "PlexaManager.h"
#include "StreamTestPeers.h"

#include "Core/Misc/Tests/TestHttpServer.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace ke::network;
using Reply = TestHttpServer::Reply;

namespace {

std::string RequestLine(const std::string& request)
{
  return request.substr(0, request.find("\r\n"));
}

bool HasHeader(const std::string& request, const std::string& line)
{
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

bool HasAuthorization(const std::string& request)
{
  return request.find("\r\nAuthorization:") != std::string::npos;
}

// The platform stands on a local server: the known domain "nimbic.com" maps to its
// "/api/", the default base to its "/default/" (so a request sent there would show),
// the manager URL to its "/mgr/".
class PlexaManagerTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mSaved = PlexaManager::Instance().GetEndpoints();
    mServer = std::make_unique<TestHttpServer>([this](const std::string& request) { return Answer(request); });
    PlexaEndpoints e;
    e.knownDomains = {{"nimbic.com", mServer->Url("/api/")}, {"nimbic.gg", mServer->Url("/gg/")}};
    e.defaultApiBase = mServer->Url("/default/");
    e.managerUrl = mServer->Url("/mgr/");
    e.testTicket = "TEST";
    e.ticketTotalTimeoutMs = 300;
    mManager.SetEndpoints(e);
    PlexaManager::Instance().SetEndpoints(e);
  }
  void TearDown() override
  {
    PlexaManager::Instance().SetEndpoints(mSaved);
    mServer.reset();
  }

  Reply Answer(const std::string& request)
  {
    const std::string line = RequestLine(request);
    Reply r;
    if (line.find("get-device-ticket") != std::string::npos) r.body = R"({"result":1,"deviceTicket":"dt x"})";
    if (line.find("get-plexa-connection") != std::string::npos)
      r.body = R"({"status":"ready","ip":"10.0.0.5","port":70000,"portUI":57575,"isServerReady":true,)"
               R"("connectionTicket":"ct","engineBranch":"main",)"
               R"("plexa":{"name":"W","uid":"u1","managerURL":"m","ownerHandle":"o"}})";
    if (line.find("pending-handoff") != std::string::npos) r.body = mHandoffReply;
    if (line.find("verify-client-by-ticket") != std::string::npos) {
      r.body = mVerifyReply;
      r.stallMs = mVerifyStallMs;
    }
    return r;
  }

  PlexaManager mManager;
  PlexaEndpoints mSaved;
  std::unique_ptr<TestHttpServer> mServer;
  std::string mHandoffReply = " \r\n\t{\"code\":\"c1\",\"url\":\"https://w\",\"framing_id\":\"f\",\"url_with_code\":\"u\"}";
  std::string mVerifyReply = R"({"result":1,"presenceId":"p-7","device":{"platform":"Windows","voxelBudgetMB":512}})";
  int mVerifyStallMs = 0;
};

TEST_F(PlexaManagerTest, RequestsCarryPathsQueriesAndHeaders)
{
  mManager.SetAccessToken("tok");
  kmtest::ProcessLogCapture log;

  PlexaServerInfo info;
  ASSERT_TRUE(mManager.GetPlexaServer(info, "https://Play.Nimbic.com/w?secret=1"));
  EXPECT_EQ(info.status, "ready");
  EXPECT_EQ(info.ip, "10.0.0.5");
  EXPECT_EQ(info.port, 0); // 70000 is no port
  EXPECT_TRUE(log.Contains("reply member 'port' is no port, read as 0 (70000)"));
  EXPECT_EQ(info.portUI, 57575);
  EXPECT_TRUE(info.isServerReady);
  EXPECT_EQ(info.connectionTicket, "ct");
  EXPECT_EQ(info.engineBranch, "main");
  EXPECT_EQ(info.name, "W");
  EXPECT_EQ(info.ownerHandle, "o");
  EXPECT_TRUE(log.Contains("GetPlexaServer(https://Play.Nimbic.com/w?<redacted>)"));

  PendingHandoffV1 handoff;
  ASSERT_TRUE(mManager.GetPendingHandoff(mServer->Url("/api/"), "tok", handoff));
  EXPECT_EQ(handoff.code, "c1");
  EXPECT_EQ(handoff.url, "https://w");
  EXPECT_EQ(handoff.framing_id, "f");
  EXPECT_EQ(handoff.url_with_code, "u");
  EXPECT_TRUE(mManager.RedeemHandoff("nimbic.com", "h 1"));
  EXPECT_TRUE(log.Contains("handoff h 1 redeemed"));
  TicketVerification v;
  mManager.VerifyClientByTicketEx(v, "a b&c");
  EXPECT_TRUE(v.ok);

  const auto requests = mServer->Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(RequestLine(requests[0]), "GET /api/v1/client/get-device-ticket?deviceToken=Linux HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[1]), "GET /api/v1/client/get-plexa-connection?deviceTicket=dt%20x&url=https%3A%2F%2F"
                                      "Play.Nimbic.com%2Fw%3Fsecret%3D1 HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[2]), "GET /api/v1/me/pending-handoff HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[3]), "POST /api/v1/native-clients/handoffs/h%201/redeem HTTP/1.1");
  EXPECT_EQ(RequestLine(requests[4]), "GET /mgr/v1/server/verify-client-by-ticket?connectionTicket=a%20b%26c HTTP/1.1");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(HasHeader(requests[i], "Authorization: Bearer tok")) << i;
  for (int i : {2, 3}) EXPECT_TRUE(HasHeader(requests[i], "Accept: application/json")) << i;
  EXPECT_FALSE(HasAuthorization(requests[4])); // never to the ticket check
}

TEST_F(PlexaManagerTest, NoTokenOutsideKnownDomainsAndNoRequestForLocalAddresses)
{
  mManager.SetAccessToken("tok");
  PlexaServerInfo info;
  mManager.GetPlexaServer(info, "world.example.org");
  auto requests = mServer->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(RequestLine(requests[0]).rfind("GET /default/v1/client/get-device-ticket?", 0), 0u);
  for (const auto& r : requests) EXPECT_FALSE(HasAuthorization(r));

  struct Local
  {
    const char* address;
    const char* ip;
    uint16_t port, portUI;
  };
  for (const Local& c : {Local{"localhost", "localhost", 57313, 57575}, Local{"localhost:6000", "localhost", 6000, 57575},
                         Local{"1.2.3.4:7000", "1.2.3.4", 7000, 7000}}) {
    SCOPED_TRACE(c.address);
    PlexaServerInfo local;
    ASSERT_TRUE(mManager.GetPlexaServer(local, c.address));
    EXPECT_EQ(local.ip, c.ip);
    EXPECT_EQ(local.port, c.port);
    EXPECT_EQ(local.portUI, c.portUI);
    EXPECT_EQ(local.status, "ready");
  }
  // A port out of range raises like a number too large, not cut to 16 bits.
  EXPECT_THROW(mManager.GetPlexaServer(info, "localhost:70000"), std::out_of_range);
  EXPECT_THROW(mManager.GetPlexaServer(info, "1.2.3.4:65536"), std::out_of_range);
  EXPECT_THROW(mManager.GetPlexaServer(info, "1.2.3.4:99999999999"), std::out_of_range);
  EXPECT_THROW(mManager.GetPlexaServer(info, "1.2.3.4:port"), std::invalid_argument);

  PendingHandoffV1 handoff;
  EXPECT_FALSE(mManager.GetPendingHandoff(mServer->Url("/default/"), "tok", handoff));
  EXPECT_FALSE(mManager.GetPendingHandoff(mServer->Url("/api/"), "", handoff));
  EXPECT_FALSE(mManager.RedeemHandoff("world.example.org", "h1"));
  EXPECT_FALSE(mManager.RedeemHandoff("nimbic.com", ""));
  EXPECT_EQ(mServer->Requests().size(), 2u);
}

TEST_F(PlexaManagerTest, ApiBaseOfAnAddress)
{
  const std::pair<const char*, std::string> cases[] = {
    {"nimbic.com", mServer->Url("/api/")},
    {"https://PLAY.Nimbic.COM:8443/w/x?y#z", mServer->Url("/api/")},
    {"a.b.nimbic.gg/path", mServer->Url("/gg/")},
    {"notnimbic.com", mServer->Url("/default/")},
    {"nimbic.com.example.org", mServer->Url("/default/")},
    {"", mServer->Url("/default/")},
  };
  for (const auto& [address, base] : cases) EXPECT_EQ(mManager.BuildApiUrl(address), base) << address;
}

TEST_F(PlexaManagerTest, PendingHandoffReplies)
{
  const std::pair<std::string, bool> cases[] = {
    {R"({"code":"c","url":"u"})", true},
    {R"({"code":"c"})", false},
    {"", false},
    {"[1]", false},
    {"{broken", false},
  };
  for (const auto& [reply, ok] : cases) {
    mHandoffReply = reply;
    PendingHandoffV1 out;
    EXPECT_EQ(mManager.GetPendingHandoff(mServer->Url("/api/"), "tok", out), ok) << reply;
  }
}

TEST_F(PlexaManagerTest, TicketVerificationRepliesAndLogLines)
{
  struct Case
  {
    std::string reply;
    bool ok;
    const char* presence;
    int32_t budget;
    const char* line;
  };
  const Case cases[] = {
    {R"({"result":1,"presence_id":"p1","presenceId":"p2","device":{"platform":"Linux","voxelBudgetMB":64}})", true,
     "p1", 64, "ticket verified - client platform 'Linux', voxel budget 64 MB"},
    {R"({"result":1,"presence_id":"","presenceId":"p2"})", true, "p2", 0,
     "ticket verified - client platform '', no platform-imposed voxel budget"},
    {R"({"result":0,"error":"expired"})", false, "", 0, "ticket verification error: expired"},
    {"not json", false, "", 0, "ticket verification error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    mVerifyReply = c.reply;
    kmtest::ProcessLogCapture log;
    TicketVerification v;
    mManager.VerifyClientByTicketEx(v, "tk");
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.presenceId, c.presence);
    EXPECT_EQ(v.voxelBudgetMB, c.budget);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_TRUE(log.Contains("VerifyClientByTicket took "));
  }
  const size_t before = mServer->Requests().size();
  EXPECT_FALSE(mManager.VerifyClientByTicket("TEST")); // the reserved test ticket
  EXPECT_EQ(mServer->Requests().size(), before);
}

TEST_F(PlexaManagerTest, ATicketVerificationWithoutAReplyIsAVerificationError)
{
  std::string closed;
  {
    TestHttpServer gone([](const std::string&) { return Reply{}; });
    closed = gone.Url("/mgr/");
  }
  PlexaEndpoints e = mManager.GetEndpoints();
  e.managerUrl = closed;
  mManager.SetEndpoints(e);
  kmtest::ProcessLogCapture log;
  TicketVerification v;
  mManager.VerifyClientByTicketEx(v, "tk");
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(log.Contains("ticket verification error: "));
  EXPECT_FALSE(log.Contains("request failed"));
  EXPECT_TRUE(log.Contains("VerifyClientByTicket took "));
}

TEST_F(PlexaManagerTest, DeploymentDefaultsReserveATestTicket)
{
  PlexaEndpoints e = PlexaEndpoints::Defaults();
  ASSERT_EQ(e.testTicket.size(), 4u);
  // The default public API base: HTTPS at its host's root.
  EXPECT_EQ(e.defaultApiBase.rfind("https://", 0), 0u);
  EXPECT_EQ(e.defaultApiBase.find('/', 8), e.defaultApiBase.size() - 1) << e.defaultApiBase;
  e.managerUrl = mServer->Url("/mgr/");
  mManager.SetEndpoints(e);
  const size_t before = mServer->Requests().size();
  EXPECT_FALSE(mManager.VerifyClientByTicket(e.testTicket));
  EXPECT_EQ(mServer->Requests().size(), before);
  EXPECT_TRUE(mManager.VerifyClientByTicket("other"));
  EXPECT_EQ(mServer->Requests().size(), before + 1);
}

TEST_F(PlexaManagerTest, TokenWrittenWhileCallsReadIt)
{
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) mManager.SetAccessToken(i % 2 ? "a-long-token-that-does-not-fit-inline" : "");
  });
  PendingHandoffV1 out;
  for (int i = 0; i < 20; ++i) mManager.GetPendingHandoff(mServer->Url("/api/"), mManager.GetAccessToken(), out);
  PlexaServerInfo info;
  mManager.GetPlexaServer(info, "nimbic.com");
  mManager.RedeemHandoff("nimbic.com", "h");
  stop = true;
  writer.join();
}

// A server that requires tickets asks the platform during the handshake.
TEST_F(PlexaManagerTest, HandshakeWithTicketsAsksThePlatform)
{
  struct Case
  {
    const char* name;
    std::string reply;
    int stallMs;
    bool connected;
  };
  const Case cases[] = {
    {"refused", R"({"result":0,"error":"unknown"})", 0, false},
    {"accepted", R"({"result":1})", 0, true},
    // Last: the one-connection server stays with the stalled request after the limit.
    {"stalled", R"({"result":1})", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mVerifyReply = c.reply;
    mVerifyStallMs = c.stallMs;
    kmtest::ProcessLogCapture log;
    streamtest::Link link(97, 97, "ticket-9", ke::Guid(3, 4), /*noConnectionTicket*/ false);
    link.Start();
    if (c.connected) {
      EXPECT_EQ(link.client.GetPhase(), Protocol::Phase::Connected);
      EXPECT_TRUE(link.client.statuses.empty());
    } else {
      EXPECT_EQ(link.client.GetPhase(), Protocol::Phase::Failed);
      ASSERT_EQ(link.client.statuses.size(), 1u);
      EXPECT_EQ(link.client.statuses[0].code, 10);
      EXPECT_EQ(link.client.statuses[0].text, "invalid connection ticket");
    }
    if (c.stallMs) {
      EXPECT_TRUE(log.Contains("(res=28)")); // the time-out's error text is logged
    }
  }
}

} // namespace
