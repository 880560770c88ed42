// A hostile client in a process of its own, for the attacks the TCP tests make on the
// wire. It joins 127.0.0.1:<port> as session (0xBAD, <n>) like a real client, then:
//   trickle        sends half of a 1,000-byte message, then the rest one byte every 20 ms;
//   pings <count>  sends count pings and reads nothing (a small receive buffer), then a
//                  binary "flooded";
//   messages <file> <count>  sends the file's bytes count times as binary messages, a
//                  rising u32 at bytes 4-7 of each (a UI message's index), reading nothing.
// It exits 0 once the server closes the connection (a pings peer, reading nothing, may
// never see that), 3 when it cannot join, 4 after 120 s.
#include "../TcpTestSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <thread>

using namespace tcptest;

namespace {

// Whether the server closed the connection, reading nothing of what it sent.
bool ServerClosed(int fd, int waitMs)
{
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, waitMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

} // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc >= 4 ? argv[3] : "";
  const bool known =
    (mode == "trickle" && argc == 4) || (mode == "pings" && argc == 5) || (mode == "messages" && argc == 6);
  if (!known) {
    std::fprintf(stderr, "usage: %s <port> <session> trickle | pings <count> | messages <file> <count>\n", argv[0]);
    return 2;
  }
  RawPeer peer(static_cast<uint16_t>(std::atoi(argv[1])));
  if (!peer.Connected()) return 3;
  if (mode == "pings") peer.SetSmallReceiveBuffer();
  ScriptedClient script(Guid(0xBAD, std::strtoull(argv[2], nullptr, 10)));
  peer.Send(script.Handshake());
  peer.ReadUntil([](const std::vector<uint8_t>& b) { return !streamtest::SplitFrames(b).empty(); });
  if (streamtest::SplitFrames(peer.Received()).empty() || !peer.Send(script.Answer(peer.Received()))) return 3;

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  if (mode == "trickle") {
    const std::vector<uint8_t> message = script.Message(NetMsgType::Binary, std::string(1000, 't'));
    size_t sent = message.size() / 2;
    if (!peer.Send(message.data(), sent)) return 0;
    while (std::chrono::steady_clock::now() < end) {
      if (ServerClosed(peer.Fd(), 20)) return 0;
      // The last byte is never sent: the message stays open for as long as the server lets it.
      if (sent + 1 < message.size() && !peer.Send(message.data() + sent++, 1)) return 0;
    }
    return 4;
  }
  if (mode == "messages") {
    std::ifstream in(argv[4], std::ios::binary);
    std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (payload.size() < 8) return 2;
    for (uint32_t i = 0, count = uint32_t(std::atol(argv[5])); i < count; ++i) {
      std::memcpy(payload.data() + 4, &i, 4);
      if (!peer.Send(script.Message(NetMsgType::Binary, payload))) return 0;
    }
    while (std::chrono::steady_clock::now() < end)
      if (ServerClosed(peer.Fd(), 100)) return 0;
    return 4;
  }
  const long count = std::atol(argv[4]);
  std::vector<uint8_t> batch;
  for (long i = 0; i < count; ++i) {
    const std::vector<uint8_t> one = script.Message(NetMsgType::PingRequest, "");
    batch.insert(batch.end(), one.begin(), one.end());
    if (batch.size() >= (256u << 10) || i + 1 == count) {
      if (!peer.Send(batch)) return 0;
      batch.clear();
    }
  }
  if (!peer.Send(script.Message(NetMsgType::Binary, "flooded"))) return 0;
  while (std::chrono::steady_clock::now() < end)
    if (ServerClosed(peer.Fd(), 100)) return 0;
  return 4;
}
