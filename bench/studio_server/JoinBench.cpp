// Clients joining the server over loopback (stream connected and acknowledged, context
// made, the first message with the Hello and the scripts bundle received) at 1, 10 and 100
// clients, against a plain accept-and-echo TCP server in this binary whose clients each
// send the same number of bytes and take them back. Before anything is timed, both sides
// are checked to give every client the same byte count: the size of the server's first
// message on a copy of the sample plexa. Memory: heap bytes in use per connected client
// (the process's allocator, so the test clients' own state is counted on both sides) and,
// for the server, the share its contexts and first messages add.
#include "Studio/Server/Server.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Scene/SceneTypeRegistration.h"
#include "Studio/Client/Common/ShellServices.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

double HeapInUse() { return static_cast<double>(mallinfo2().uordblks); }

class JoinShell final : public ShellServices {
public:
  FilePath appData;
  FilePath GetAppDataFolder() const override { return appData; }
  StreamSettings GetUIStreamSettings() const override
  {
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = 0;
    s.noConnectionTicket = true;
    s.maxConnections = 128; // the default 32 would refuse the hundredth client
    return s;
  }
  StreamSettings GetVoxelStreamSettings() const override
  {
    StreamSettings s = MakeVoxelStreamSettings(GetUIStreamSettings(), nullptr);
    s.port = 0;
    return s;
  }
};

struct JoinClient {
  network::ClientStream stream;
  std::atomic<size_t> firstMessageBytes{0};
  bool acknowledged = false;
  explicit JoinClient(uint16_t port) : stream("scene-stream", Settings(port)) {}
  static ClientConnectSettings Settings(uint16_t port)
  {
    ClientConnectSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
  }
};

struct ServedPlexa {
  std::string root;
  JoinShell shell;
  std::unique_ptr<Server> server;
  uint64_t session = 0;
  size_t firstMessageBytes = 0;

  ServedPlexa()
  {
    if (KETypeGetIdByName("LuaFile") != KETYPE_LuaFile) {
      KETypeInstallMathRegistrars();
      KETypeInstallAssetRegistrars();
      KETypeInstallSceneRegistrars();
      KETypeRegisterAll();
      InstallAssetServices();
    }
    std::string tmpl = (fs::temp_directory_path() / "ke-bench-join-XXXXXX").string();
    Require(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa", root + "/Plexa", fs::copy_options::recursive);
    shell.appData = FilePath(root);
    SetShellServices(&shell);
    Require(Assets::Get().AddSource(root + "/Plexa", "Plexa-Server", false, true, true, false) != nullptr, "source");
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(root + "/Plexa"), FilePath(root + "/ScriptSys"));
    server->InitNetwork();
    Require(server->IsUIStreamListening(), "the UI stream listens");
  }
  ~ServedPlexa()
  {
    server.reset();
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void Frame()
  {
    server->EarlyUpdate();
    server->LateUpdate();
  }

  // Connects n clients and runs frames until each holds its first message; the heap bytes
  // added before the server made any context and after all got their message.
  std::vector<std::unique_ptr<JoinClient>> Join(size_t n, double& streamsHeap, double& servedHeap)
  {
    SetShellServices(&shell);
    const double before = HeapInUse();
    std::vector<std::unique_ptr<JoinClient>> clients;
    for (size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<JoinClient>(server->GetUIStreamPort()));
      clients.back()->stream.SetSessionId(Guid(0xB0, ++session));
      clients.back()->stream.Connect();
    }
    size_t acknowledged = 0;
    double beforeContexts = -1.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (auto& c : clients) {
        if (c->acknowledged || c->stream.GetState() != network::ClientStream::ClientState::ReadyToAcknowledge)
          continue;
        JoinClient* raw = c.get();
        c->acknowledged = c->stream.Acknowledge(XFile(), [raw](NetMsgType type, const NetMsgTimestamps&, XFile& m) {
          if (type == NetMsgType::Binary && raw->firstMessageBytes == 0) raw->firstMessageBytes = m.data.size();
        });
        acknowledged += c->acknowledged;
      }
      if (acknowledged == n && beforeContexts < 0.0) beforeContexts = HeapInUse();
      Frame();
      size_t served = 0;
      for (auto& c : clients) served += c->firstMessageBytes != 0;
      if (served == n) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        std::map<int, int> states;
        for (auto& c : clients) ++states[static_cast<int>(c->stream.GetState())];
        for (auto& [st, count] : states) std::fprintf(stderr, "state %d: %d clients\n", st, count);
        std::fprintf(stderr, "acknowledged %zu, server clients %llu\n", acknowledged,
                     static_cast<unsigned long long>(server->GetClientCount()));
        Require(false, "every client joins within 60 s");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double after = HeapInUse();
    if (beforeContexts < 0.0) beforeContexts = after;
    streamsHeap = after - before;
    servedHeap = after - beforeContexts;
    return clients;
  }

  void Leave(std::vector<std::unique_ptr<JoinClient>>& clients)
  {
    for (auto& c : clients) c->stream.Close();
    clients.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->GetClientCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Require(server->GetClientCount() == 0, "every client leaves");
  }
};

ServedPlexa& Served()
{
  static std::unique_ptr<ServedPlexa> plexa;
  if (!plexa) {
    plexa = std::make_unique<ServedPlexa>();
    double a = 0.0, b = 0.0;
    auto one = plexa->Join(1, a, b);
    plexa->firstMessageBytes = one[0]->firstMessageBytes;
    plexa->Leave(one);
    Require(plexa->firstMessageBytes > 0, "a first message");
  }
  return *plexa;
}

// The peer: one thread accepts and echoes until it has sent back `expected` bytes.
class EchoPeer {
public:
  EchoPeer()
  {
    mListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::bind(mListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(mListen, 512) == 0,
            "the echo peer listens");
    socklen_t len = sizeof a;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&a), &len);
    mPort = ntohs(a.sin_port);
  }
  ~EchoPeer() { ::close(mListen); }
  uint16_t Port() const { return mPort; }

  std::thread Serve(size_t expected)
  {
    return std::thread([this, expected] {
      std::vector<pollfd> fds{{mListen, POLLIN, 0}};
      std::vector<char> buffer(1 << 16);
      size_t echoed = 0;
      while (echoed < expected) {
        ::poll(fds.data(), fds.size(), 1000);
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          if (i == 0) {
            const int c = ::accept(mListen, nullptr, nullptr);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
            continue;
          }
          const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
          if (got <= 0) continue;
          for (ssize_t sent = 0; sent < got;) {
            const ssize_t w = ::write(fds[i].fd, buffer.data() + sent, static_cast<size_t>(got - sent));
            if (w <= 0) break;
            sent += w;
          }
          echoed += static_cast<size_t>(got);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    });
  }

private:
  int mListen = -1;
  uint16_t mPort = 0;
};

// n plain clients connect, send `bytes` and read them back; the bytes each got back.
std::vector<size_t> EchoJoin(EchoPeer& peer, size_t n, size_t bytes, double& heap)
{
  const double before = HeapInUse();
  std::thread server = peer.Serve(n * bytes);
  std::vector<int> fds;
  const std::string payload(bytes, 'h');
  for (size_t i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "a plain client connects");
    for (size_t sent = 0; sent < bytes;) {
      const ssize_t w = ::write(fd, payload.data() + sent, bytes - sent);
      Require(w > 0, "a plain client sends");
      sent += static_cast<size_t>(w);
    }
    fds.push_back(fd);
  }
  std::vector<size_t> got(n, 0);
  std::vector<char> buffer(1 << 16);
  for (size_t i = 0; i < n; ++i)
    while (got[i] < bytes) {
      const ssize_t r = ::read(fds[i], buffer.data(), buffer.size());
      Require(r > 0, "a plain client reads its echo");
      got[i] += static_cast<size_t>(r);
    }
  heap = HeapInUse() - before;
  server.join();
  for (int fd : fds) ::close(fd);
  return got;
}

void BM_ServerJoin(benchmark::State& state)
{
  ServedPlexa& p = Served();
  const size_t n = static_cast<size_t>(state.range(0));
  double streams = 0.0, served = 0.0, streamsSum = 0.0, servedSum = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto clients = p.Join(n, streams, served);
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& c : clients) Require(c->firstMessageBytes == p.firstMessageBytes, "the same first message");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    streamsSum += streams;
    servedSum += served;
    state.PauseTiming();
    p.Leave(clients);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["joins_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["heap_per_client"] = streamsSum / iterations / static_cast<double>(n);
  state.counters["served_heap_per_client"] = servedSum / iterations / static_cast<double>(n);
  state.counters["first_message_bytes"] = static_cast<double>(p.firstMessageBytes);
}

void BM_EchoPeerJoin(benchmark::State& state)
{
  const size_t bytes = Served().firstMessageBytes;
  EchoPeer peer;
  const size_t n = static_cast<size_t>(state.range(0));
  double heap = 0.0, heapSum = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<size_t> got = EchoJoin(peer, n, bytes, heap);
    const auto t1 = std::chrono::steady_clock::now();
    for (size_t g : got) Require(g == bytes, "the same byte count per client");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    heapSum += heap;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["joins_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["heap_per_client"] = heapSum / iterations / static_cast<double>(n);
  state.counters["first_message_bytes"] = static_cast<double>(bytes);
}

} // namespace

BENCHMARK(BM_ServerJoin)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoPeerJoin)->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
