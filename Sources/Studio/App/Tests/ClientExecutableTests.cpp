// The client side in real processes, windowless, on a copy of the sample plexa in its own
// persist folder and a free loopback port pair: the default flavour's own client, and
// client-flavour processes against a server-flavour process.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace ke::studio::test {
namespace {

namespace fs = std::filesystem;


// The client id each server end bound to each session ("stream/session" -> id).
std::map<std::string, std::string> Bindings(const std::string& out)
{
  std::map<std::string, std::string> bound;
  const std::regex line("TcpServer '([a-z-]+)': client session ([0-9a-f]+) is client id ([0-9]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    bound[(*it)[1].str() + "/" + (*it)[2].str()] = (*it)[3].str();
  return bound;
}

// The session the client announced (the server logs its first 8 digits).
std::string Session(const std::string& out)
{
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Connecting streams as client session ([0-9a-f]{32})"))) return {};
  return m[1].str().substr(0, 8);
}

class ClientExecutable : public PersistPlexaProcess {};

TEST_F(ClientExecutable, TheDefaultFlavoursOwnClientConnectsBothStreamsUnderOneSession)
{
  StudioProcess studio;
  ASSERT_TRUE(studio.Start(Args({"-auto-exit-after", "20"})));
  ASSERT_TRUE(studio.WaitForOutput("client state changed to ReadyToAcknowledge", 60.0)) << studio.Output();
  ASSERT_TRUE(WaitFor([&] { return Bindings(studio.Output()).size() == 2; }, 30.0)) << studio.Output();
  const std::string out = studio.Output();
  const std::string session = Session(out);
  ASSERT_FALSE(session.empty()) << out;
  const auto bound = Bindings(out);
  ASSERT_EQ(bound.count("voxel-stream/" + session), 1u) << out;
  ASSERT_EQ(bound.count("scene-stream/" + session), 1u) << out;
  EXPECT_EQ(bound.at("voxel-stream/" + session), bound.at("scene-stream/" + session));
  // The in-process client takes the ports its own server listens on, and starts with an
  // empty generic plexa folder.
  EXPECT_NE(out.find("to address 127.0.0.1:" + std::to_string(mBase) + ","), std::string::npos) << out;
  EXPECT_NE(out.find("Creating FirstScene"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(studio.UserData() / "Plexa-Client"));
  EXPECT_EQ(out.find("QRS-WBZP-LOCALAX"), std::string::npos); // the development ticket is never logged
  ASSERT_TRUE(studio.Wait(60.0));
  EXPECT_EQ(studio.ExitCode(), 0) << studio.Output();
}

TEST_F(ClientExecutable, ClientProcessesJoinAServerProcessAsSeparateSessions)
{
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "40"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 60.0)) << server.Output();

  const std::vector<std::string> clientArgs = {"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1",
                                               "-server-port", std::to_string(mBase), "-auto-exit-after", "15"};
  std::set<std::string> ids;
  StudioProcess first, second;
  for (StudioProcess* client : {&first, &second}) {
    client->executable = KE_STUDIO_CLIENT_EXE;
    ASSERT_TRUE(client->Start(clientArgs));
    // Connected on both streams, the client creates its (empty) world.
    ASSERT_TRUE(client->WaitForOutput("Creating FirstScene", 60.0)) << client->Output();
    const std::string session = Session(client->Output());
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(WaitFor(
      [&] {
        const auto bound = Bindings(server.Output());
        return bound.count("voxel-stream/" + session) && bound.count("scene-stream/" + session);
      },
      30.0))
      << server.Output();
    const auto bound = Bindings(server.Output());
    EXPECT_EQ(bound.at("voxel-stream/" + session), bound.at("scene-stream/" + session));
    ids.insert(bound.at("scene-stream/" + session));
    EXPECT_EQ(client->Output().find("Create Server"), std::string::npos); // a client flavour hosts no server
  }
  EXPECT_EQ(ids.size(), 2u); // two sessions, two client ids
  for (StudioProcess* client : {&first, &second}) {
    ASSERT_TRUE(client->Wait(60.0));
    EXPECT_EQ(client->ExitCode(), 0) << client->Output();
  }
  ASSERT_TRUE(server.Wait(60.0));
}

// A server started without -no-connection-ticket checks tickets with a platform this
// build cannot reach: a local client is refused, and its log says why and what mends it.
TEST_F(ClientExecutable, ATicketRefusalReachesTheClientsLogAsAnErrorWithItsRemedy)
{
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-auto-exit-after", "40"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 60.0)) << server.Output();
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "30"}));
  EXPECT_TRUE(client.WaitForOutput("[error] [ClientSession.cpp", 60.0)) << client.Output();
  EXPECT_TRUE(client.WaitForOutput("Client: the server refused this client: invalid connection ticket (a server "
                                   "checks connection tickets unless it was started with -no-connection-ticket)",
                                   10.0))
    << client.Output();
  client.Signal(SIGTERM);
  server.Signal(SIGTERM);
  EXPECT_TRUE(client.Wait(60.0));
  EXPECT_TRUE(server.Wait(60.0));
}

TEST_F(ClientExecutable, TheVoxelWorldHandsTheVoxelStreamToTheStreamingCoreWhichAcknowledgesItOnce)
{
  StudioProcess server;
  server.executable = KE_STUDIO_SERVER_EXE;
  ASSERT_TRUE(server.Start(Args({"-no-connection-ticket", "-auto-exit-after", "120"})));
  ASSERT_TRUE(server.WaitForOutput("Wrote server ports", 60.0)) << server.Output();
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-server-ip", "127.0.0.1", "-server-port",
                            std::to_string(mBase), "-auto-exit-after", "120"}));
  // The state changes run on the client's frame thread: the stream gets to Connected
  // only through the core's acknowledgment, and the core applies the handshake.
  ASSERT_TRUE(client.WaitForOutput("_KmStreaming::CreateClient: Client connected to server voxel stream", 60.0))
    << client.Output();
  EXPECT_NE(client.Output().find("Stream 'voxel-stream' client state changed to Connected"), std::string::npos);
  EXPECT_NE(client.Output().find("Handshake Data - PBR: "), std::string::npos);
  client.Signal(SIGINT);
  ASSERT_TRUE(client.Wait(60.0));
  EXPECT_EQ(client.ExitCode(), 0) << client.Output();
  const std::string out = client.Output();
  for (const char* fault :
       {"Frame dispatcher rejected", "No message handler on client", "main dispatcher still referenced"})
    EXPECT_EQ(out.find(fault), std::string::npos) << fault;
  server.Signal(SIGINT);
  ASSERT_TRUE(server.Wait(60.0));
  const std::string served = server.Output();
  auto count = [&served](const std::string& what) {
    size_t n = 0;
    for (size_t at = served.find(what); at != std::string::npos; at = served.find(what, at + what.size())) ++n;
    return n;
  };
  EXPECT_EQ(count("Server 'voxel-stream': acknowledgment message"), 1u) << served;
  EXPECT_EQ(count("unexpected Acknowledgment"), 0u) << served;
}

// A server-flavour process started from this test's data folder, by its id: the one a
// standalone client launched (it ends by itself after its last client).
std::vector<int> ServersOfDataHome(const fs::path& dataHome)
{
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || exe.filename() != "KelvaneStudioServer") continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), {});
    if (env.find("XDG_DATA_HOME=" + dataHome.string() + std::string(1, '\0')) != std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// Whether nothing listens on the loopback TCP port (a bind succeeds).
bool LoopbackPortFree(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

TEST(StandaloneClientExecutable, WithoutOptionsOrAServerTheClientLaunchesItsLocalServerAndJoinsIt)
{
  // Without options the client looks on the default ports first: another process's server
  // there (a studio started in parallel) would be found instead of launching one.
  if (!LoopbackPortFree(57313) || !LoopbackPortFree(57575))
    GTEST_SKIP() << "the default server ports are in use by another process";
  StudioProcess client;
  client.executable = KE_STUDIO_CLIENT_EXE;
  ASSERT_TRUE(client.Start({"-windowless", "-force-stdout-logsink", "-auto-exit-after", "60"}));
  const std::string launch = std::string("LaunchProcess: ") +
                             (fs::path(KE_STUDIO_CLIENT_EXE).parent_path() / "KelvaneStudioServer").string() +
                             " --standalone-server";
  EXPECT_TRUE(client.WaitForOutput(launch, 30.0)) << client.Output();
  EXPECT_TRUE(client.WaitForOutput("Local server search: Waiting for server", 30.0)) << client.Output();
  EXPECT_TRUE(client.WaitForOutput("Local server search: Connected to local server; loading game there", 90.0))
    << client.Output();
  const std::string out = client.Output();
  EXPECT_LT(out.find("Local server search: Starting local server"), out.find(launch) + launch.size() + 200);
  client.Signal(SIGINT);
  EXPECT_TRUE(client.Wait(60.0));
  // The launched server closes after its last client; one that never got one is ended here.
  const bool serverEnded = WaitFor([&] { return ServersOfDataHome(client.DataHome()).empty(); }, 30.0);
  for (int pid : ServersOfDataHome(client.DataHome())) ::kill(pid, SIGKILL);
  EXPECT_TRUE(serverEnded);
}

} // namespace
} // namespace ke::studio::test
