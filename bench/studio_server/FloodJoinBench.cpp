// One client joining the server executable over loopback (handshake answered, acknowledged,
// the first message with the Hello and the scripts bundle received) while a flood runs
// against it from other connections, against the same join on the idle server:
//   tool_events    4 View clients' voxel streams sending Brush, Blob, Removal and
//                  Explosion events every 5 ms (the server's ceiling is View);
//   error_lines    one client sending 24 chunk-12 Lua error lines of 32 MiB nobody
//                  asked for, while the server runs the assistant bridge;
//   trickle        32 connections each holding a message open, a byte every 20 ms;
//   pings          8 connections each sending 200,000 pings and reading no echo.
// The attackers are the test peers, each a process of its own, started again whenever
// the server drops one, so the flood lasts through every timed join. Counters: idle_ms
// (mean of 5 idle joins before the flood), the iteration time and flood_ms the join during
// the flood, ratio = flood / idle (goal <= 2); quiet_ms and ratio_quiet the same against
// joins beside one connected client that sends nothing. The bridge's port is fixed: run
// it alone, e.g.
//   unshare -n sh -c 'ip link set lo up && build/release/bench/bench_studio_server --benchmark_filter=FloodJoin'
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#if defined(KE_BENCH_HOSTILE_PEER) && defined(KE_BENCH_VOXEL_PEER)

namespace {

using namespace ke;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

std::string ReadAll(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool PortFree(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Started with its output in log (or nowhere); a null log keeps nothing.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, const char* log)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log ? log : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings(extraEnv);
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void End(pid_t pid, int signal)
{
  if (pid <= 0) return;
  ::kill(pid, signal);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The server flavour, windowless, on a copy of the sample plexa with its own data folder,
// at its own pacing, with a View ceiling and the assistant bridge.
struct Server
{
  fs::path dir;
  pid_t pid = -1;
  uint16_t voxelPort = 0, uiPort = 0;
  fs::path errorLines; // a UI message holding one chunk-12 error line of 32 MiB

  Server()
  {
    std::string pattern = (fs::temp_directory_path() / "ke_bench_flood_XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    dir = pattern;
    fs::create_directories(dir / "persist");
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa", dir / "persist/Plexa", fs::copy_options::recursive);
    std::mt19937 pick(std::random_device{}() ^ static_cast<uint32_t>(::getpid()));
    uint16_t base = 0;
    for (int attempt = 0; attempt < 200 && base == 0; ++attempt) {
      const auto p = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32700)(pick));
      if (PortFree(p) && PortFree(static_cast<uint16_t>(p + 1))) base = p;
    }
    Require(base != 0, "a free port pair");
    const std::string log = (dir / "server.log").string();
    pid = Spawn({KE_BENCH_STUDIO_EXE, "-windowless", "-force-stdout-logsink", "-use-persist-folder",
                 (dir / "persist").string(), "-server-port", std::to_string(base), "-max-connections", "128",
                 "-no-connection-ticket", "-force-ui-layout", "View", "-mcp-with-ke-server"},
                {"XDG_DATA_HOME=" + (dir / "data").string()}, log.c_str());
    Require(pid > 0, "the server executable starts");
    const fs::path ports = dir / "data/Kelvane/Kelvane Studio/UserData/server.xml";
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::smatch v, u;
    std::string xml;
    while (ReadAll(log).find("Server::CheckLoadScene - Done") == std::string::npos ||
           !std::regex_search(xml = ReadAll(ports), v, std::regex("<voxel_port>([0-9]+)<")) ||
           !std::regex_search(xml, u, std::regex("<ui_port>([0-9]+)<"))) {
      Require(Clock::now() < deadline && ::waitpid(pid, nullptr, WNOHANG) == 0, "the server executable serves");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    voxelPort = static_cast<uint16_t>(std::stoi(v[1]));
    uiPort = static_cast<uint16_t>(std::stoi(u[1]));
    XFile m;
    studio::BeginUIMessage(m);
    m.WriteU16(studio::UIBufferChunk::GetLuaErrorsFromClientResult);
    m.SaveStringVector({std::string(32u << 20, 'e')});
    errorLines = dir / "error_lines.bin";
    std::ofstream(errorLines, std::ios::binary) << m.data;
  }
  ~Server()
  {
    End(pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Server& TheServer()
{
  static Server server;
  return server;
}

std::atomic<uint64_t> gSession{0};

network::ClientStream* NewClient(uint16_t port, uint64_t high)
{
  studio::ClientConnectSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  auto* stream = new network::ClientStream("scene-stream", settings);
  stream->SetSessionId(Guid(high, ++gSession));
  stream->Connect();
  return stream;
}

// Seconds for one client to join; firstBytes gets the size of its first message.
double Join(uint16_t port, size_t& firstBytes)
{
  const auto t0 = Clock::now();
  std::unique_ptr<network::ClientStream> stream(NewClient(port, 0xF100D));
  const auto deadline = t0 + std::chrono::seconds(60);
  while (stream->GetState() != network::ClientStream::ClientState::ReadyToAcknowledge) {
    Require(Clock::now() < deadline, "the joining client is answered within 60 s");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::atomic<size_t> first{0};
  stream->Acknowledge(XFile(), [&first](NetMsgType type, const NetMsgTimestamps&, XFile& m) {
    if (type == NetMsgType::Binary && first == 0) first = m.data.size();
  });
  while (first == 0) {
    Require(Clock::now() < deadline, "the joining client gets its first message within 60 s");
    Require(stream->GetState() != network::ClientStream::ClientState::Disconnected, "the server keeps the joining client");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  firstBytes = first;
  stream->Close();
  return seconds;
}

enum class Kind
{
  ToolEvents,
  ErrorLines,
  Trickle,
  Pings
};

// The attackers of one kind, each started again once it ends, until this goes.
struct Flood
{
  std::vector<pid_t> peers;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> restarts{0};
  std::thread keeper;

  Flood(Kind kind, const Server& server)
  {
    const size_t count = kind == Kind::ToolEvents ? 4 : kind == Kind::ErrorLines ? 1 : kind == Kind::Trickle ? 32 : 8;
    peers.assign(count, -1);
    keeper = std::thread([this, kind, &server] {
      while (!stop) {
        for (pid_t& p : peers) {
          if (p > 0 && ::waitpid(p, nullptr, WNOHANG) == 0) continue;
          if (p > 0) ++restarts;
          p = Start(kind, server);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Flood()
  {
    stop = true;
    keeper.join();
    for (pid_t p : peers) End(p, SIGKILL);
  }

  static pid_t Start(Kind kind, const Server& server)
  {
    const std::string session = std::to_string(++gSession);
    switch (kind) {
    case Kind::ToolEvents:
      return Spawn({KE_BENCH_VOXEL_PEER, std::to_string(server.voxelPort), std::to_string(server.uiPort), session,
                    "toolflood"},
                   {}, nullptr);
    case Kind::Trickle:
      return Spawn({KE_BENCH_HOSTILE_PEER, std::to_string(server.uiPort), session, "trickle"}, {}, nullptr);
    case Kind::Pings:
      return Spawn({KE_BENCH_HOSTILE_PEER, std::to_string(server.uiPort), session, "pings", "200000"}, {}, nullptr);
    case Kind::ErrorLines:
      return Spawn({KE_BENCH_HOSTILE_PEER, std::to_string(server.uiPort), session, "messages",
                    server.errorLines.string(), "24"},
                   {}, nullptr);
    }
    return -1;
  }

};

void BM_FloodJoin(benchmark::State& state, Kind kind)
{
  Server& server = TheServer();
  size_t idleBytes = 0, bytes = 0;
  double idle = 0.0;
  constexpr int kIdleJoins = 5;
  for (int i = 0; i < kIdleJoins; ++i) {
    // A join starts from rest: the server has settled after the previous leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle += Join(server.uiPort, idleBytes);
    Require(idleBytes > 0, "an idle join completes");
  }
  idle /= kIdleJoins;
  // With anyone connected the server paces at 30 frames a second instead of 10, as it does
  // during every flood: the same joins with one quiet client on, for a like-for-like ratio.
  double quiet = 0.0;
  {
    std::unique_ptr<network::ClientStream> client(NewClient(server.uiPort, 0x9E7));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (client->GetState() != network::ClientStream::ClientState::ReadyToAcknowledge) {
      Require(Clock::now() < deadline, "the quiet client is answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client->Acknowledge(XFile(), [](NetMsgType, const NetMsgTimestamps&, XFile&) {});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int i = 0; i < kIdleJoins; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      quiet += Join(server.uiPort, bytes);
      Require(bytes == idleBytes, "a join beside the quiet client gets the idle join's first message");
    }
    quiet /= kIdleJoins;
    Require(client->GetState() == network::ClientStream::ClientState::Connected, "the quiet client stays");
    client->Close();
  }
  double during = 0.0;
  uint64_t restarts = 0;
  {
    Flood flood(kind, server);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double seconds = Join(server.uiPort, bytes);
      Require(bytes == idleBytes, "the join during the flood gets the idle join's first message");
      state.SetIterationTime(seconds);
      during += seconds;
    }
    restarts = flood.restarts;
  }
  // The server drops what is left of the flood before the next one starts.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Require(::waitpid(server.pid, nullptr, WNOHANG) == 0, "the server survives the flood");
  during /= static_cast<double>(state.iterations());
  state.counters["idle_ms"] = idle * 1000.0;
  state.counters["flood_ms"] = during * 1000.0;
  state.counters["ratio"] = during / idle;
  state.counters["quiet_ms"] = quiet * 1000.0;
  state.counters["ratio_quiet"] = during / quiet;
  state.counters["peer_restarts"] = static_cast<double>(restarts);
  state.counters["first_message_bytes"] = static_cast<double>(idleBytes);
}

} // namespace

BENCHMARK_CAPTURE(BM_FloodJoin, tool_events, Kind::ToolEvents)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FloodJoin, error_lines, Kind::ErrorLines)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FloodJoin, trickle, Kind::Trickle)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FloodJoin, pings, Kind::Pings)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

#endif
