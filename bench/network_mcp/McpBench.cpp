// The assistant bridge on its loopback port against plain sockets doing the same bytes:
// a get_app_status round trip (answered on the socket thread) against a plain echo of
// the request line, and a 4096 x 4096 PNG capture answer (base64 and send) against a
// plain write of those bytes. Runs on the bridge's fixed port 56789, which must be free;
// the bridge script's launch is a stand-in.
#include "Studio/Assistant/MCP.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int Connect(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("cannot connect");
}

void SendAll(int fd, const char* p, size_t n)
{
  while (n) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) throw std::runtime_error("send");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Reads until `lines` line feeds arrived; returns the bytes read, kept in `kept` if given.
size_t ReadLines(int fd, int lines, std::vector<char>& buffer, std::string* kept = nullptr)
{
  size_t total = 0;
  while (lines > 0) {
    const ssize_t k = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (k <= 0) throw std::runtime_error("recv");
    total += static_cast<size_t>(k);
    if (kept) kept->append(buffer.data(), static_cast<size_t>(k));
    for (ssize_t i = 0; i < k; ++i) lines -= buffer[size_t(i)] == '\n';
  }
  return total;
}

// The answer line the bridge writes for a picture, as the plain peer sends it.
std::string ImageAnswerLine(const std::vector<uint8_t>& picture)
{
  return std::string(R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"image","mimeType":"image/png","data":")") +
         ke::studio::MCP::Base64Encode(picture) + "\"}]}}\n";
}

struct Bridge {
  ke::studio::MCP mcp;
  int client = -1;
  Bridge() : mcp(true, Host())
  {
    mcp.Start();
    client = Connect(ke::studio::MCP::kPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // accepted
  }
  ~Bridge()
  {
    ::close(client);
    mcp.Stop();
  }
  static ke::studio::MCPHost Host()
  {
    ke::studio::MCPHost host;
    host.status = [] { return std::string("Running"); };
    host.launch = [](const std::string&) { return true; };
    return host;
  }
};

// A plain echo server of whole reads on a free port.
struct Echo {
  int listener = -1, peer = -1, client = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  Echo()
  {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t n = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    client = Connect(ntohs(a.sin_port));
    peer = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t k = ::recv(peer, buffer, sizeof buffer, 0);
        if (k <= 0) return;
        SendAll(peer, buffer, static_cast<size_t>(k));
      }
    });
  }
  ~Echo()
  {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    thread.join();
    ::close(peer);
    ::close(listener);
  }
};

const std::string kStatusCall =
  R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_app_status","arguments":{}}})" "\n";

void BM_StatusRoundTrip(benchmark::State& state)
{
  Bridge bridge;
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    SendAll(bridge.client, kStatusCall.data(), kStatusCall.size());
    benchmark::DoNotOptimize(ReadLines(bridge.client, 1, buffer));
  }
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

void BM_PlainEchoRoundTrip(benchmark::State& state)
{
  Echo echo;
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    SendAll(echo.client, kStatusCall.data(), kStatusCall.size());
    benchmark::DoNotOptimize(ReadLines(echo.client, 1, buffer));
  }
}
BENCHMARK(BM_PlainEchoRoundTrip)->UseRealTime();

// A PNG-sized picture of 4096 x 4096: the bytes of an encoded capture (random, so as
// large as an unfriendly frame).
std::vector<uint8_t> CaptureBytes()
{
  std::vector<uint8_t> bytes(size_t(24) << 20);
  std::mt19937 random(5);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  const uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::memcpy(bytes.data(), png, sizeof png);
  return bytes;
}

void BM_CaptureAnswer(benchmark::State& state)
{
  Bridge bridge;
  const std::vector<uint8_t> picture = CaptureBytes();
  const std::string call =
    R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"capture_screenshot","arguments":{"camera_pos_x":1}}})" "\n";
  std::vector<char> buffer(1 << 20);
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    if (!checked) {
      // Both sides write the same line: the bridge's first answer is compared with it.
      checked = true;
      SendAll(bridge.client, call.data(), call.size());
      while (bridge.mcp.QueuedCount() == 0) std::this_thread::yield();
      bridge.mcp.CallTool(nullptr);
      std::string line;
      std::thread reader([&] { ReadLines(bridge.client, 1, buffer, &line); });
      bridge.mcp.OnLocalScreenshotResult(picture);
      reader.join();
      if (line != ImageAnswerLine(picture)) {
        state.SkipWithError("the bridge's answer differs from the plain peer's line");
        break;
      }
    }
    SendAll(bridge.client, call.data(), call.size());
    while (bridge.mcp.QueuedCount() == 0) std::this_thread::yield();
    bridge.mcp.CallTool(nullptr); // takes the slot
    state.ResumeTiming();
    std::thread reader([&] { ReadLines(bridge.client, 1, buffer); });
    bridge.mcp.OnLocalScreenshotResult(picture);
    reader.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.size()));
}
BENCHMARK(BM_CaptureAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainWriteOfTheAnswersBytes(benchmark::State& state)
{
  Echo echo; // only its sockets: the peer end is read here, the echo thread sends nothing back
  const std::vector<uint8_t> picture = CaptureBytes();
  // The same bytes the bridge sends: base64 of the picture in its JSON line.
  const std::string line = ImageAnswerLine(picture);
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::thread reader([&] { ReadLines(echo.client, 1, buffer); });
    SendAll(echo.peer, line.data(), line.size());
    reader.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.size()));
}
BENCHMARK(BM_PlainWriteOfTheAnswersBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The answer's encoding alone, without the socket.
void BM_CaptureBase64(benchmark::State& state)
{
  const std::vector<uint8_t> picture = CaptureBytes();
  for (auto _ : state) benchmark::DoNotOptimize(ke::studio::MCP::Base64Encode(picture));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.size()));
}
BENCHMARK(BM_CaptureBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
