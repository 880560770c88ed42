// Clients joining the server executable over loopback (handshake answered, acknowledged,
// the first message with the Hello and the scripts bundle received), 10 and 100 at once,
// against a plain epoll server (peer/JoinReplayPeer.cpp, a program of its own) that plays
// the server's side of a recorded join. Before anything is timed, one client stream joins
// the executable through a recording relay; the joining clients of both sides then play
// that client's turns from plain sockets on one thread (each with a session id of its
// own in its handshake), so neither side's figures carry the test clients' threads.
//
// The server flavour of the executable runs windowless on a copy of the sample plexa with its own data folder,
// once at its own pacing (10 frames a second while nobody is connected, 30 after) and
// once unthrottled. Per join: the server process's CPU time (/proc, 10 ms ticks, summed
// over the iterations); per connected client: its resident memory added by the 100.
// KE_BENCH_STUDIO_EXE names another executable (an older build) to measure instead.
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// P and P + 1 free, below the ephemeral range so no outgoing connection takes them meanwhile.
uint16_t FreePortPair()
{
  static std::mt19937 pick(std::random_device{}() ^ static_cast<uint32_t>(::getpid()));
  std::uniform_int_distribution<int> base(20000, 32700);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto p = static_cast<uint16_t>(base(pick));
    if (PortFree(p) && PortFree(static_cast<uint16_t>(p + 1))) return p;
  }
  return 0;
}

// A child process with its output in a file, ended (SIGTERM, then SIGKILL) with this.
struct Process
{
  pid_t pid = -1;
  fs::path log;

  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& logFile)
  {
    log = logFile;
    pid = ::fork();
    Require(pid >= 0, "fork");
    if (pid == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
  }
  bool WaitForLog(const std::string& text, double seconds) const
  {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      if (ReadAll(log).find(text) != std::string::npos) return true;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // utime + stime in seconds, the threads that ended included.
  double CpuSeconds() const
  {
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i < stat.size(); ++i) {
      if (stat[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += stat[i];
      }
    }
    Require(fields.size() > 13, "process stat");
    // utime and stime are fields 14 and 15, counted from the pid.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  double ResidentBytes() const
  {
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    std::smatch m;
    Require(std::regex_search(status, m, std::regex("VmRSS:\\s+([0-9]+) kB")), "process status");
    return std::stod(m[1]) * 1024.0;
  }
  ~Process()
  {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

struct TempDir
{
  fs::path path;
  TempDir()
  {
    std::string pattern = (fs::temp_directory_path() / "ke_bench_exejoin_XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    path = pattern;
  }
  ~TempDir()
  {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct ServerExecutable
{
  TempDir dir;
  Process process;
  uint16_t uiPort = 0;

  explicit ServerExecutable(bool unthrottled)
  {
    const char* other = std::getenv("KE_BENCH_STUDIO_EXE");
    const std::string exe = other && *other ? other : KE_BENCH_STUDIO_EXE;
    fs::create_directories(dir.path / "persist");
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa", dir.path / "persist/Plexa", fs::copy_options::recursive);
    const uint16_t base = FreePortPair();
    Require(base != 0, "a free port pair");
    std::vector<std::string> args = {exe, "-windowless", "-force-stdout-logsink", "-use-persist-folder",
                                     (dir.path / "persist").string(), "-server-port", std::to_string(base),
                                     "-max-connections", "128", "-no-connection-ticket"};
    if (unthrottled)
      for (const char* a : {"-max-nullrenderer-server-fps", "0", "-idle-nullrenderer-server-fps", "0"}) args.push_back(a);
    process.Start(args, {"XDG_DATA_HOME=" + (dir.path / "data").string()}, dir.path / "server.log");
    Require(process.WaitForLog("Creating FirstScene", 120.0), "the server executable starts");
    const std::string xml = ReadAll(dir.path / "data/Kelvane/Kelvane Studio/UserData/server.xml");
    std::smatch m;
    Require(std::regex_search(xml, m, std::regex("<ui_port>([0-9]+)<")), "the server's ports file");
    uiPort = static_cast<uint16_t>(std::stoi(m[1]));
  }
};

uint64_t gSession = 0;
constexpr uint64_t kRecordedSession = 0x5EC0DED5E5510000ull;
constexpr uint64_t kSessionHigh = 0xE0E;

// The client side of a recorded join: its handshake (with where its session id sits) and
// its acknowledgment.
struct ClientTurns
{
  std::string handshake;
  size_t sessionAt = 0;
  std::string acknowledgment;
};

// n clients join at once from plain sockets; the payload size of each one's first
// application message. joined runs once all have it, before they leave.
std::vector<size_t> RawJoin(uint16_t port, size_t n, const ClientTurns& turns, const std::function<void()>& joined)
{
  struct Raw
  {
    int fd = -1;
    std::string in;
    bool answered = false;
    size_t first = 0;
  };
  std::vector<Raw> clients(n);
  std::vector<pollfd> fds(n);
  for (size_t i = 0; i < n; ++i) {
    Raw& c = clients[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "a plain client connects");
    std::string handshake = turns.handshake;
    const uint64_t session = kRecordedSession + ++gSession;
    handshake.replace(turns.sessionAt, 8, reinterpret_cast<const char*>(&session), 8);
    Require(::send(c.fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) == ssize_t(handshake.size()),
            "a plain client sends its handshake");
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    fds[i] = {c.fd, POLLIN, 0};
  }
  size_t done = 0;
  std::vector<char> buffer(1 << 16);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (done < n) {
    Require(Clock::now() < deadline, "every client joins within 60 s");
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      Raw& c = clients[i];
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (;;) {
        const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Require(got > 0, "the server keeps a joining client");
        c.in.append(buffer.data(), static_cast<size_t>(got));
      }
      // Whole messages: 96-byte header, type at 88, payload size at 92.
      while (c.first == 0 && c.in.size() >= 96) {
        uint32_t type = 0, size = 0;
        std::memcpy(&type, c.in.data() + 88, 4);
        std::memcpy(&size, c.in.data() + 92, 4);
        if (c.in.size() < 96 + size_t(size)) break;
        c.in.erase(0, 96 + size_t(size));
        Require(type != uint32_t(NetMsgType::Status), "the server accepts the join");
        if (type == uint32_t(NetMsgType::Handshake) && !c.answered) {
          c.answered = true;
          Require(::send(c.fd, turns.acknowledgment.data(), turns.acknowledgment.size(), MSG_NOSIGNAL) ==
                    ssize_t(turns.acknowledgment.size()),
                  "a plain client acknowledges");
        } else if (type == uint32_t(NetMsgType::Binary) && c.answered) {
          c.first = size;
          ++done;
          fds[i].events = 0;
        }
      }
    }
  }
  joined();
  std::vector<size_t> first;
  for (Raw& c : clients) {
    first.push_back(c.first);
    ::close(c.fd);
  }
  return first;
}

// Relays one join between a client and the server, keeping the bytes turn by turn.
struct Recorder
{
  struct Turn
  {
    bool toClient;
    std::string bytes;
  };
  std::vector<Turn> turns;
  std::atomic<bool> stop{false};
  int listener = -1;
  uint16_t port = 0;
  std::thread relay;

  explicit Recorder(uint16_t serverPort)
  {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    Require(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0,
            "the recording relay listens");
    port = ntohs(a.sin_port);
    relay = std::thread([this, serverPort] { Run(serverPort); });
  }
  ~Recorder()
  {
    Finish();
    ::close(listener);
  }
  void Finish()
  {
    stop = true;
    if (relay.joinable()) relay.join();
  }
  void Run(uint16_t serverPort)
  {
    const int client = ::accept(listener, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(serverPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "the relay connects");
    std::vector<char> buffer(1 << 16);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop) {
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n <= 0) {
          stop = true;
          break;
        }
        const bool toClient = i == 1;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(fds[1 - i].fd, buffer.data() + sent, static_cast<size_t>(n - sent));
          if (w <= 0) break;
          sent += w;
        }
        if (turns.empty() || turns.back().toClient != toClient) turns.push_back({toClient, std::string()});
        turns.back().bytes.append(buffer.data(), static_cast<size_t>(n));
      }
    }
    ::close(client);
    ::close(server);
  }
  void Write(const fs::path& path) const
  {
    std::ofstream out(path, std::ios::binary);
    const uint32_t count = static_cast<uint32_t>(turns.size());
    out.write(reinterpret_cast<const char*>(&count), 4);
    for (const Turn& t : turns) {
      const uint8_t direction = t.toClient ? 1 : 0;
      const uint32_t length = static_cast<uint32_t>(t.bytes.size());
      out.write(reinterpret_cast<const char*>(&direction), 1);
      out.write(reinterpret_cast<const char*>(&length), 4);
      out.write(t.bytes.data(), length);
    }
  }
};

struct ReplayPeer
{
  TempDir dir;
  Process process;
  uint16_t port = 0;
  size_t firstMessageBytes = 0;

  explicit ReplayPeer(ServerExecutable& server)
  {
    {
      Recorder recorder(server.uiPort);
      studio::ClientConnectSettings settings;
      settings.host = "127.0.0.1";
      settings.port = recorder.port;
      network::ClientStream stream("scene-stream", settings);
      stream.SetSessionId(Guid(kSessionHigh, kRecordedSession));
      stream.Connect();
      std::atomic<size_t> first{0};
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (stream.GetState() != network::ClientStream::ClientState::ReadyToAcknowledge) {
        if (Clock::now() >= deadline) std::fprintf(stderr, "%s\n", ReadAll(server.dir.path / "server.log").c_str());
        Require(Clock::now() < deadline, "the recorded client is answered");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stream.Acknowledge(XFile(), [&first](NetMsgType type, const NetMsgTimestamps&, XFile& m) {
        if (type == NetMsgType::Binary && first == 0) first = m.data.size();
      });
      while (first == 0) {
        Require(Clock::now() < deadline, "the recorded client gets its first message");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      firstMessageBytes = first;
      // Whatever the server sends right after the first message is part of the join too.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stream.Close();
      recorder.Finish();
      Require(recorder.turns.size() >= 4 && !recorder.turns[0].toClient && !recorder.turns[2].toClient,
              "a recorded join of at least four turns");
      turns.handshake = recorder.turns[0].bytes;
      turns.acknowledgment = recorder.turns[2].bytes;
      uint8_t session[16];
      std::memcpy(session, &kRecordedSession, 8);
      std::memcpy(session + 8, &kSessionHigh, 8);
      turns.sessionAt = turns.handshake.find(std::string(reinterpret_cast<const char*>(session), 16));
      Require(turns.sessionAt != std::string::npos, "the session id in the recorded handshake");
      recorder.Write(dir.path / "turns.bin");
    }
    process.Start({KE_BENCH_JOIN_PEER, (dir.path / "turns.bin").string(), (dir.path / "port").string()}, {},
                  dir.path / "peer.log");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(dir.path / "port")) {
      Require(Clock::now() < deadline, "the peer writes its port");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    port = static_cast<uint16_t>(std::stoi(ReadAll(dir.path / "port")));
  }
  ClientTurns turns;
};

ServerExecutable& Paced()
{
  static ServerExecutable server(false);
  return server;
}
ServerExecutable& Unthrottled()
{
  static ServerExecutable server(true);
  return server;
}
ReplayPeer& Peer()
{
  static ReplayPeer peer(Paced());
  return peer;
}

void Measure(benchmark::State& state, const Process& process, uint16_t port)
{
  ReplayPeer& peer = Peer();
  const size_t n = static_cast<size_t>(state.range(0));
  double cpu = 0.0, rss = 0.0;
  for (auto _ : state) {
    // A join starts from rest: the server has settled after the previous leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = process.CpuSeconds(), rss0 = process.ResidentBytes();
    const auto t0 = Clock::now();
    const std::vector<size_t> first = RawJoin(port, n, peer.turns, [&] {
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
      cpu += process.CpuSeconds() - cpu0;
      rss = std::max(rss, process.ResidentBytes() - rss0);
    });
    for (size_t bytes : first)
      Require(bytes == peer.firstMessageBytes, "the first message of the recorded join, on both sides");
  }
  const double joins = static_cast<double>(state.iterations() * n);
  state.counters["cpu_ms_per_join"] = cpu * 1000.0 / joins;
  state.counters["rss_per_client"] = rss / static_cast<double>(n);
  state.counters["first_message_bytes"] = static_cast<double>(peer.firstMessageBytes);
}

void BM_ExecutableJoin(benchmark::State& state)
{
  Measure(state, Paced().process, Paced().uiPort);
}
void BM_ExecutableJoinUnthrottled(benchmark::State& state)
{
  Measure(state, Unthrottled().process, Unthrottled().uiPort);
}
void BM_ReplayPeerJoin(benchmark::State& state)
{
  Measure(state, Peer().process, Peer().port);
}

} // namespace

BENCHMARK(BM_ExecutableJoin)->Arg(10)->Arg(100)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecutableJoinUnthrottled)->Arg(10)->Arg(100)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayPeerJoin)->Arg(10)->Arg(100)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
