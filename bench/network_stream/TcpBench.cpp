// The TCP ends on loopback against plain sockets doing the same transfer, both in this
// binary:
// - framed throughput: a server end sends 64 KiB messages to a client stream, against a
//   plain TCP socket pair writing the same payload bytes (blocking send and recv);
// - round trip: a small message echoed by the server end back to the client stream,
//   against a plain TCP echo, one at a time, back to back ("loaded") and after 300 ms of
//   silence ("idle"), where the client end's receive polling has backed off to 20 ms.
// Each side checks that what arrived is what was sent before its numbers count; the
// throughput pairs keep each batch's bytes and compare them with the payload outside the
// timed region, so the check does not cap the rate it checks.
//
// Both throughput sides copy with memcpy (ours into and out of its messages, the plain side
// only in the kernel), and this machine's glibc picks a memcpy for large blocks that runs
// about 13x slower than its rep-movsb one. Run the pair under both settings and report both:
//   bench_network_stream --benchmark_filter=FramedThroughput
//   GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=4294967295 bench_network_stream --benchmark_filter=FramedThroughput
#include "NetworkStreams.h"
#include "SdlNetwork.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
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
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 64 * 1024;
constexpr int kBatch = 64; // 4 MiB per iteration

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

std::string Pattern(size_t n, uint32_t seed)
{
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return s;
}

const std::string& Payload()
{
  static const std::string p = Pattern(kMessage, 77);
  return p;
}

// --- our ends ---------------------------------------------------------------------------

struct StreamPair
{
  std::mutex mutex;
  std::condition_variable arrived;
  uint64_t bytes = 0, messages = 0;
  std::vector<std::string> batch = std::vector<std::string>(kBatch); // the batch in flight, checked after timing
  std::string lastEcho;
  std::unique_ptr<IAmServer> server;
  IAmServer* serverEnd = nullptr;
  std::unique_ptr<ClientStream> client;
  uint64_t id = 0;

  StreamPair()
  {
    TcpServer::Options options;
    options.bindAddress = "127.0.0.1";
    server = TcpServer::Create(
      "scene-stream", 97, 0, true, {4, 0},
      [this](IAmServer& s, IAmServer::StateSignal&, IAmServer::MessageSignal& message) {
        serverEnd = &s;
        message.Connect([this](uint64_t from, NetMsgType type, const NetMsgTimestamps&, XFile& payload) {
          if (type == NetMsgType::Binary)
            serverEnd->SendMsg(from, NetMsgType::Binary, MessagePriority::Sync, std::move(payload));
        });
      },
      false, nullptr, options);
    Require(server != nullptr, "no server");
    studio::ClientConnectSettings c;
    c.port = server->GetPort();
    c.streamingVersion = 97;
    c.clientFlag = false;
    client = std::make_unique<ClientStream>("scene-stream", c);
    client->SetSessionId(Guid(0xB, 1));
    client->Connect();
    AwaitClientState(*client, ClientStream::ClientState::ReadyToAcknowledge);
    client->Acknowledge(XFile(), [this](NetMsgType, const NetMsgTimestamps&, XFile& payload) {
      std::lock_guard lock(mutex);
      if (payload.data.size() == kMessage) {
        bytes += payload.data.size();
        // Into the slot of the previous batch's message, which goes as this one comes:
        // the plain side reuses one buffer, and a whole batch freed at once would make
        // this side take its 4 MiB back from the kernel page by page every batch.
        batch[messages % kBatch] = std::move(payload.data);
        ++messages;
      } else {
        lastEcho = payload.data;
      }
      arrived.notify_all();
    });
    AwaitClientState(*client, ClientStream::ClientState::Connected);
    id = client->GetClientId();
  }
};

// --- plain sockets ----------------------------------------------------------------------

struct PlainPair
{
  int listener = -1, a = -1, b = -1;
  PlainPair()
  {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    Require(::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "plain connect");
    b = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PlainPair()
  {
    ::close(a);
    ::close(b);
    ::close(listener);
  }
};

bool SendAll(int fd, const char* p, size_t n)
{
  while (n) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n)
{
  while (n) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// --- throughput ---------------------------------------------------------------------------

void BM_FramedThroughput_TcpServerToClientStream(benchmark::State& state)
{
  StreamPair pair;
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard lock(pair.mutex);
      target = pair.messages + kBatch;
    }
    for (int i = 0; i < kBatch; ++i) {
      XFile message;
      message.data = Payload();
      pair.server->SendMsg(pair.id, NetMsgType::Binary, MessagePriority::Streaming, std::move(message));
    }
    std::unique_lock lock(pair.mutex);
    pair.arrived.wait(lock, [&] { return pair.messages >= target; });
    state.PauseTiming();
    Require(pair.messages == target, "stream: a batch arrived with another message count");
    for (std::string& m : pair.batch) {
      Require(m == Payload(), "stream: the bytes that arrived differ from those sent");
      m.assign(1, '\0'); // a message that did not arrive next time shows
    }
    state.ResumeTiming();
  }
  std::lock_guard lock(pair.mutex);
  state.SetBytesProcessed(int64_t(pair.bytes));
}
BENCHMARK(BM_FramedThroughput_TcpServerToClientStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FramedThroughput_PlainSocketPair(benchmark::State& state)
{
  PlainPair pair;
  uint64_t bytes = 0;
  // The whole batch lands in one buffer, message after message, checked after timing.
  std::string buffer(kMessage * kBatch, '\0');
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kBatch; ++i) SendAll(pair.a, Payload().data(), Payload().size());
    });
    for (int i = 0; i < kBatch; ++i) {
      Require(RecvAll(pair.b, buffer.data() + size_t(i) * kMessage, kMessage), "plain recv");
      bytes += kMessage;
    }
    writer.join();
    state.PauseTiming();
    for (int i = 0; i < kBatch; ++i)
      Require(std::memcmp(buffer.data() + size_t(i) * kMessage, Payload().data(), kMessage) == 0,
              "plain: the bytes that arrived differ from those sent");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_FramedThroughput_PlainSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- round trips --------------------------------------------------------------------------

void Report(benchmark::State& state, std::vector<double>& us)
{
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void StreamRoundTrip(benchmark::State& state, int samples, std::chrono::milliseconds gap)
{
  StreamPair pair;
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(gap);
      const std::string text = "echo " + std::to_string(i);
      const auto start = Clock::now();
      XFile message;
      message.data = text;
      pair.client->SendMsg(NetMsgType::Binary, MessagePriority::Sync, std::move(message));
      std::unique_lock lock(pair.mutex);
      pair.arrived.wait(lock, [&] { return pair.lastEcho == text; });
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  Report(state, us);
}

void PlainRoundTrip(benchmark::State& state, int samples, std::chrono::milliseconds gap)
{
  PlainPair pair;
  std::thread echo([&] {
    char buffer[64];
    for (;;) {
      const ssize_t n = ::recv(pair.b, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendAll(pair.b, buffer, size_t(n))) return;
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(gap);
      char text[16] = {};
      std::snprintf(text, sizeof text, "echo %08d", i);
      char back[16] = {};
      const auto start = Clock::now();
      SendAll(pair.a, text, sizeof text);
      Require(RecvAll(pair.a, back, sizeof back), "plain echo");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      Require(std::memcmp(text, back, sizeof text) == 0, "plain echo differs");
    }
  }
  ::shutdown(pair.a, SHUT_RDWR);
  ::shutdown(pair.b, SHUT_RDWR);
  echo.join();
  Report(state, us);
}

void BM_RoundTripLoaded_Stream(benchmark::State& s) { StreamRoundTrip(s, 400, std::chrono::milliseconds(0)); }
void BM_RoundTripLoaded_PlainEcho(benchmark::State& s) { PlainRoundTrip(s, 400, std::chrono::milliseconds(0)); }
void BM_RoundTripIdle_Stream(benchmark::State& s) { StreamRoundTrip(s, 20, std::chrono::milliseconds(300)); }
void BM_RoundTripIdle_PlainEcho(benchmark::State& s) { PlainRoundTrip(s, 20, std::chrono::milliseconds(300)); }
BENCHMARK(BM_RoundTripLoaded_Stream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripLoaded_PlainEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripIdle_Stream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripIdle_PlainEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
