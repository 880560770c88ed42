// Server end to client stream throughput at 2 KiB and 64 KiB messages, against a plain
// TCP socket pair carrying the same framed bytes (96-byte header and payload, blocking
// send and recv), both on loopback in this binary. Nothing is hashed while timing: each
// side keeps what arrived in its last batch and checks it against what was sent after
// the timed loop.
#include "NetworkStreams.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ke;
using namespace ke::network;

constexpr size_t kBatchBytes = 4u << 20; // per iteration

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Waits until the client reaches `state` (or, with `orConnected`, is past it). A
// client refused or lost on the way ends the run with what it reached: a loop on the
// state alone spun for ever.
void AwaitClientState(const ClientStream& client, ClientStream::ClientState state, bool orConnected = false)
{
  using State = ClientStream::ClientState;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const State now = client.GetState();
    if (now == state || (orConnected && now == State::Connected)) return;
    if (now == State::Disconnected || now == State::FailedToConnect ||
        std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      std::fprintf(stderr, "bench: the client stream stopped at %s on its way to %s\n", ClientStream::GetStateName(now),
                   ClientStream::GetStateName(state));
      std::abort();
    }
    std::this_thread::yield();
  }
}

// Message i of a batch: distinct bytes, so a lost, doubled or reordered one shows.
std::string Message(size_t size, size_t i)
{
  std::string s(size, '\0');
  uint32_t x = 2166136261u ^ uint32_t(i * 16777619u);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return s;
}

struct Pair
{
  std::mutex mutex;
  std::condition_variable arrived;
  size_t received = 0;
  std::vector<std::string> lastBatch;
  std::unique_ptr<IAmServer> server;
  std::unique_ptr<ClientStream> client;
  uint64_t id = 0;
  size_t batch = 1;

  Pair()
  {
    TcpServer::Options options;
    options.bindAddress = "127.0.0.1";
    server = TcpServer::Create("bench-stream", 97, 0, true, {4, 0}, nullptr, false, nullptr, options);
    Require(server != nullptr, "no server");
    studio::ClientConnectSettings c;
    c.port = server->GetPort();
    c.streamingVersion = 97;
    c.clientFlag = true;
    client = std::make_unique<ClientStream>("bench-stream", c);
    client->SetSessionId(Guid(0xC, 2));
    client->Connect();
    AwaitClientState(*client, ClientStream::ClientState::ReadyToAcknowledge, true);
    client->Acknowledge(XFile(), [this](NetMsgType, const NetMsgTimestamps&, XFile& payload) {
      std::lock_guard lock(mutex);
      lastBatch[received % batch] = std::move(payload.data);
      ++received;
      arrived.notify_all();
    });
    AwaitClientState(*client, ClientStream::ClientState::Connected);
    id = client->GetClientId();
  }
};

void BM_Throughput_TcpServerToClientStream(benchmark::State& state)
{
  const size_t size = size_t(state.range(0));
  Pair pair;
  pair.batch = kBatchBytes / size;
  pair.lastBatch.resize(pair.batch);
  std::vector<std::string> messages;
  for (size_t i = 0; i < pair.batch; ++i) messages.push_back(Message(size, i));
  size_t target = 0;
  for (auto _ : state) {
    target += pair.batch;
    for (const std::string& m : messages) {
      XFile message;
      message.data = m;
      pair.server->SendMsg(pair.id, NetMsgType::Binary, MessagePriority::Streaming, std::move(message));
    }
    std::unique_lock lock(pair.mutex);
    pair.arrived.wait(lock, [&] { return pair.received >= target; });
  }
  std::lock_guard lock(pair.mutex);
  Require(pair.received == target && pair.lastBatch == messages, "stream: what arrived differs from what was sent");
  state.SetBytesProcessed(int64_t(target * size));
}

void BM_Throughput_PlainSocketPair(benchmark::State& state)
{
  const size_t size = size_t(state.range(0));
  const size_t batch = kBatchBytes / size;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int a = ::socket(AF_INET, SOCK_STREAM, 0);
  Require(::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "plain connect");
  const int b = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // The same frames as the stream's: a 96-byte header (size in its last 4 bytes) and the payload.
  std::vector<std::string> frames;
  for (size_t i = 0; i < batch; ++i) {
    std::string f(96, '\0');
    const uint32_t n = uint32_t(size);
    std::memcpy(f.data() + 92, &n, 4);
    frames.push_back(f + Message(size, i));
  }
  std::vector<std::string> lastBatch(batch);
  std::string header(96, '\0');
  auto recvAll = [](int fd, char* p, size_t n) {
    while (n) {
      const ssize_t k = ::recv(fd, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  };
  size_t total = 0;
  for (auto _ : state) {
    std::thread writer([&] {
      for (const std::string& f : frames) {
        const char* p = f.data();
        size_t n = f.size();
        while (n) {
          const ssize_t k = ::send(a, p, n, MSG_NOSIGNAL);
          if (k <= 0) return;
          p += k;
          n -= size_t(k);
        }
      }
    });
    for (size_t i = 0; i < batch; ++i) {
      Require(recvAll(b, header.data(), header.size()), "plain recv");
      uint32_t n = 0;
      std::memcpy(&n, header.data() + 92, 4);
      std::string payload(n, '\0');
      Require(recvAll(b, payload.data(), n), "plain recv");
      lastBatch[i] = std::move(payload);
    }
    writer.join();
    total += batch;
  }
  for (size_t i = 0; i < batch; ++i)
    Require(lastBatch[i] == frames[i].substr(96), "plain: what arrived differs from what was sent");
  ::close(a);
  ::close(b);
  ::close(listener);
  state.SetBytesProcessed(int64_t(total * size));
}

} // namespace

BENCHMARK(BM_Throughput_TcpServerToClientStream)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput_PlainSocketPair)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();
