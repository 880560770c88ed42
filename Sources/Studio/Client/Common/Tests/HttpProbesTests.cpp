#include "HttpLuaTestFixture.h"
#include "HttpProbes.h"

namespace signin_test {
namespace {

using ke::studio::HttpResetProbe;
using spdlog::level::err;
using spdlog::level::info;

// The client as the probes see it: a script reload resets the HTTP requests and starts
// a new script generation, as the rebuilt script state does.
struct FakeClient : ke::studio::HttpProbeOwner
{
  HttpLua& http;
  ke::FilePath dataFolder;
  bool ready = false;
  uint32_t generation = 1;
  int reloads = 0;
  std::vector<std::string> switches;

  FakeClient(HttpLua& h, ke::FilePath folder) : http(h), dataFolder(std::move(folder)) {}
  bool IsReady() const override { return ready; }
  HttpLua& GetHttpLua() override { return http; }
  uint32_t GetScriptGeneration() const override { return generation; }
  ke::FilePath GetUserDataFolder() const override { return dataFolder; }
  void RequestScriptReload() override
  {
    ++reloads;
    http.Reset();
    ++generation;
  }
  void SwitchPlexa(const std::string& url) override { switches.push_back(url); }
};

class HttpProbesTest : public HttpLuaTest {};

TEST_F(HttpProbesTest, PortOptions)
{
  const std::pair<int64_t, uint16_t> cases[] = {{0, 0}, {-1, 0}, {1, 1}, {65535, 65535}, {65536, 0}, {1LL << 40, 0}};
  for (const auto& [option, port] : cases) EXPECT_EQ(ke::studio::ProbePort(option), port) << option;
  FakeClient client(mHttp, ke::FilePath(mDir.string()));
  client.ready = true;
  HttpResetProbe none(0, 70000);
  none.Step(client, 10.0);
  EXPECT_FALSE(none.IsActive());
  ke::studio::StartShutdownProbeIfAsked(mHttp, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(mLog->Contains("HttpShutdownProbe"));
  EXPECT_EQ(mHttp.GetPendingCount(), 0u);
}

TEST_F(HttpProbesTest, ResetProbePassesAgainstAHeldAnswerAndFailsAgainstAnImmediateOne)
{
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "immediate");
    mLog->Clear();
    HttpLua http;
    TestHttpServer server;
    server.Route("/slow-reset", Reply{200, {}, "png bytes", 0, held});
    const std::filesystem::path data = mDir / (held ? "held" : "immediate");
    FakeClient client(http, ke::FilePath(data.string()));
    HttpResetProbe probe(server.Port(), 0);
    probe.Step(client, 0.0);
    EXPECT_EQ(probe.GetStep(), 0); // waits for the client to be ready
    client.ready = true;
    probe.Step(client, 0.5);
    EXPECT_EQ(probe.GetStep(), 1);
    EXPECT_TRUE(mLog->Has(info, "HttpResetProbe: admitted delayed download"));
    ASSERT_TRUE(server.WaitForRequests(1));
    if (!held) {
      WaitAnswered(server, 1);
      http.GetFinishedRequests(client.generation); // the late update writes the answer
    }
    probe.Step(client, 2.4);
    EXPECT_EQ(client.reloads, 0);
    probe.Step(client, 2.5);
    EXPECT_EQ(client.reloads, 1);
    EXPECT_TRUE(mLog->Has(info, "HttpResetProbe: requested Lua reset during download"));
    server.Release();
    WaitAnswered(server, 1);
    http.GetFinishedRequests(client.generation);
    probe.Step(client, 7.5);
    EXPECT_EQ(probe.GetStep(), 3);
    EXPECT_EQ(probe.GetPath().ToString(), (data / "HttpLifetimeProbe/stale-reset.png").string());
    EXPECT_EQ(std::filesystem::exists(data / "HttpLifetimeProbe/stale-reset.png"), !held);
    if (held)
      EXPECT_TRUE(mLog->Has(info, "HttpResetProbe: PASSED (Lua rebuilt, stale download left no file)"));
    else
      EXPECT_TRUE(mLog->Has(err, "HttpResetProbe: stale download wrote a file"));
    probe.Step(client, 100.0);
    EXPECT_EQ(client.reloads, 1); // once per run
  }
}

TEST_F(HttpProbesTest, WorldSwitchProbeWinsOverTheResetProbe)
{
  mServer.Route("/slow-reset", Reply{200, {}, "png", 0, true});
  FakeClient client(mHttp, ke::FilePath(mDir.string()));
  client.ready = true;
  HttpResetProbe probe(1, mServer.Port(), "kvn://other-world");
  probe.Step(client, 0.0);
  ASSERT_TRUE(mServer.WaitForRequests(1));
  EXPECT_EQ(TestHttpServer::Target(mServer.Requests()[0]), "/slow-reset");
  probe.Step(client, 2.0);
  EXPECT_EQ(client.switches, std::vector<std::string>{"kvn://other-world"});
  EXPECT_EQ(client.reloads, 0);
  EXPECT_EQ(probe.GetStep(), 3);
  EXPECT_EQ(probe.GetPath().ToString(), (mDir / "HttpLifetimeProbe/stale-world-switch.png").string());
  EXPECT_TRUE(mLog->Has(info, "HttpWorldSwitchProbe: switching during pending download"));
  mServer.Release();
}

bool WaitForLine(CaptureSink& sink, const std::string& part)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!sink.Contains(part) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return sink.Contains(part);
}

TEST_F(HttpProbesTest, ShutdownProbeIsCancelledByClose)
{
  mServer.Route("/shutdown-probe", Reply{200, {}, "never", 0, true});
  {
    HttpLua http;
    ke::studio::StartShutdownProbeIfAsked(http, mServer.Port());
    ASSERT_TRUE(mServer.WaitForRequests(1));
    EXPECT_TRUE(mLog->Has(info, "HttpShutdownProbe: starting loopback request"));
    http.Close();
    ASSERT_TRUE(WaitForLine(*mLog, "HttpShutdownProbe: finished;"));
    EXPECT_TRUE(mLog->Contains("HttpShutdownProbe: finished; cancelled true, success false, error "));
    EXPECT_EQ(http.GetPendingCount(), 0u);
  }
  mLog->Clear();
  int port = 0;
  {
    TestHttpServer gone;
    port = gone.Port();
  }
  HttpLua http;
  http.StartShutdownProbe(static_cast<uint16_t>(port));
  ASSERT_TRUE(WaitForLine(*mLog, "HttpShutdownProbe: finished;"));
  EXPECT_TRUE(mLog->Contains("HttpShutdownProbe: finished; cancelled false, success false, error "));
  EXPECT_TRUE(mLog->Contains("(res=7)"));
  mServer.Release();
}

} // namespace
} // namespace signin_test
