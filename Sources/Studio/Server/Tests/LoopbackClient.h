// A client of a server's real UI stream end on loopback, for the server's tests: it joins
// with a session id and collects the binary messages the server sends.
#pragma once

#include "Core/Guid.h"
#include "Core/XFile.h"
#include "Network/Stream/NetworkStreams.h"
#include "Network/Stream/ConnectionSettings.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio {

// A client of the real UI stream end: collects what the server sends.
struct LoopbackClient {
  network::ClientStream stream;
  std::mutex lock;
  std::vector<std::string> received;
  explicit LoopbackClient(uint16_t port, std::string ticket = std::string())
    : stream("scene-stream", Settings(port, std::move(ticket)))
  {
  }
  static ClientConnectSettings Settings(uint16_t port, std::string ticket)
  {
    ClientConnectSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.connectionTicket = std::move(ticket);
    return s;
  }
  bool Join(uint64_t sessionId)
  {
    stream.SetSessionId(Guid(0x73, sessionId));
    stream.Connect();
    if (!WaitFor([&] { return stream.GetState() == network::ClientStream::ClientState::ReadyToAcknowledge; }))
      return false;
    return stream.Acknowledge(XFile(), [this](NetMsgType type, const NetMsgTimestamps&, XFile& payload) {
      if (type != NetMsgType::Binary) return;
      std::lock_guard guard(lock);
      received.push_back(payload.data);
    });
  }
  size_t Count()
  {
    std::lock_guard guard(lock);
    return received.size();
  }
  template <typename F>
  static bool WaitFor(F done)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
};

} // namespace ke::studio
