// A client stream in a process of its own, for the two-process tests: it connects to
// 127.0.0.1:<port> with session (0xBEEF, <n>), acknowledges, answers every binary
// message with "peer:" and the message ("rtt?" with "rtt:" and its round trip), pings
// every 0.1 s, and exits 0 once the server is gone.
#include "NetworkStreams.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace ke;
using namespace ke::network;

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <session>\n", argv[0]);
    return 2;
  }
  studio::ClientConnectSettings settings;
  settings.host = "127.0.0.1";
  settings.port = static_cast<uint16_t>(std::atoi(argv[1]));
  settings.streamingVersion = 97;
  settings.clientFlag = false;
  ClientStream stream("scene-stream", settings);
  stream.SetSessionId(Guid(0xBEEF, std::strtoull(argv[2], nullptr, 10)));
  std::atomic<double> roundTrip{-1.0};
  stream.Connect();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  while (stream.GetState() != ClientStream::ClientState::ReadyToAcknowledge) {
    if (stream.GetState() == ClientStream::ClientState::FailedToConnect || elapsed() > std::chrono::seconds(60))
      return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XFile hello;
  hello.data = "peer " + std::string(argv[2]);
  stream.Acknowledge(std::move(hello), [&](NetMsgType type, const NetMsgTimestamps& t, XFile& payload) {
    if (type != NetMsgType::Binary) return;
    roundTrip.store(t.roundTripTime);
    XFile reply;
    reply.data = payload.data == "rtt?" ? "rtt:" + std::to_string(roundTrip.load()) : "peer:" + payload.data;
    stream.SendMsg(NetMsgType::Binary, MessagePriority::Sync, std::move(reply));
  });
  while (stream.GetState() != ClientStream::ClientState::Disconnected && elapsed() < std::chrono::seconds(120)) {
    if (stream.GetState() == ClientStream::ClientState::Connected)
      stream.SendMsg(NetMsgType::PingRequest, MessagePriority::Protocol, XFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stream.Close();
  return 0;
}
