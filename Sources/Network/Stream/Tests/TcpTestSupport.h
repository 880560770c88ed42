// Helpers of the TCP tests: waiting on conditions with generous deadlines (the machine
// may be loaded), raw loopback peers that write whatever bytes a test wants, and a
// recorder of a server's signals.
#pragma once

#include "StreamTestPeers.h"

#include "NetworkStreams.h"
#include "SdlNetwork.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tcptest {

using namespace ke;
using namespace ke::network;

inline constexpr double kDeadline = 60.0; // seconds: far beyond any healthy run

inline bool WaitFor(const std::function<bool()>& condition, double seconds = kDeadline)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A plain blocking socket on 127.0.0.1.
class RawPeer
{
public:
  explicit RawPeer(uint16_t port)
  {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  explicit RawPeer(int fd) : mFd(fd), mConnected(fd >= 0) {}
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connected() const { return mConnected; }
  int Fd() const { return mFd; }
  void Close()
  {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
  }
  // Shrinks the receive buffer so that a peer that does not read fills up soon.
  void SetSmallReceiveBuffer()
  {
    const int size = 4096;
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
  bool Send(const void* data, size_t size)
  {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size) {
      const ssize_t n = ::send(mFd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Reads what arrives until `until` holds on the bytes, the peer closes, or the time runs out.
  // Returns true when the peer closed.
  bool ReadUntil(const std::function<bool(const std::vector<uint8_t>&)>& until, double seconds = kDeadline)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!until(mReceived)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{mFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) <= 0) continue;
      uint8_t buffer[65536];
      const ssize_t n = ::recv(mFd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        mClosed = true;
        return true;
      }
      mReceived.insert(mReceived.end(), buffer, buffer + n);
    }
    return false;
  }
  // Reads one more chunk if one arrives in time.
  void ReadSome(double seconds)
  {
    const size_t before = mReceived.size();
    ReadUntil([before](const std::vector<uint8_t>& b) { return b.size() > before; }, seconds);
  }
  bool ReadUntilClosed(double seconds = kDeadline)
  {
    return ReadUntil([](const std::vector<uint8_t>&) { return false; }, seconds);
  }
  std::vector<streamtest::Frame> Frames() const { return streamtest::SplitFrames(mReceived); }
  const std::vector<uint8_t>& Received() const { return mReceived; }
  bool Closed() const { return mClosed; }

private:
  int mFd = -1;
  bool mConnected = false;
  bool mClosed = false;
  std::vector<uint8_t> mReceived;
};

// The frames of a well-formed client, written by the landed client protocol.
class ScriptedClient
{
public:
  explicit ScriptedClient(Guid session = Guid(), std::string name = "scene-stream", uint32_t version = 97,
                          std::string ticket = "T")
      : mProtocol(std::move(name), version, std::move(ticket), session)
  {
    mProtocol.autoAck = true;
  }
  // The handshake request (sequence 0).
  std::vector<uint8_t> Handshake()
  {
    mProtocol.Start();
    return Take();
  }
  // Feeds what the server sent; returns what the protocol answers (the acknowledgment).
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& fromServer)
  {
    mProtocol.inbox.insert(mProtocol.inbox.end(), fromServer.begin(), fromServer.end());
    mProtocol.Consume();
    return Take();
  }
  std::vector<uint8_t> Message(NetMsgType type, std::string_view payload)
  {
    mProtocol.Send(type, payload);
    return Take();
  }
  streamtest::TestClient& Protocol() { return mProtocol; }

private:
  std::vector<uint8_t> Take()
  {
    std::vector<uint8_t> out;
    out.swap(mProtocol.outbox);
    return out;
  }
  streamtest::TestClient mProtocol;
};

// What a server's signals reported, safe to read from the test thread.
struct ServerLog
{
  std::mutex mutex;
  std::vector<IAmServer::ServerState> states;
  std::vector<std::tuple<uint64_t, NetMsgType, std::string>> messages;
  std::function<void(uint64_t, NetMsgType, const std::string&)> onMessage; // runs on the receiving thread
  std::map<uint64_t, std::string> presence; // what the ticket checks found, by client id

  TcpServer::SetupFunction Setup()
  {
    return [this](IAmServer& end, IAmServer::StateSignal& state, IAmServer::MessageSignal& message) {
      state.Connect([this, &end](const IAmServer::ServerState& s) {
        TicketVerification found;
        const bool checked = s.signal == ServerStateSignal::WaitingForClientAcknowledgment &&
                             end.TakeTicketVerification(s.clientId, found);
        std::lock_guard lock(mutex);
        states.push_back(s);
        if (checked) presence[s.clientId] = found.presenceId;
      });
      message.Connect([this](uint64_t id, NetMsgType type, const NetMsgTimestamps&, XFile& payload) {
        {
          std::lock_guard lock(mutex);
          messages.emplace_back(id, type, payload.data);
        }
        if (onMessage) onMessage(id, type, payload.data);
      });
    };
  }
  size_t Count(ServerStateSignal signal, uint64_t id = 0, bool anyId = true)
  {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& s : states)
      if (s.signal == signal && (anyId || s.clientId == id)) ++n;
    return n;
  }
  std::vector<IAmServer::ServerState> States()
  {
    std::lock_guard lock(mutex);
    return states;
  }
  std::string PresenceOf(uint64_t id)
  {
    std::lock_guard lock(mutex);
    const auto it = presence.find(id);
    return it == presence.end() ? "(not checked)" : it->second;
  }
  size_t MessageCount()
  {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

// Settings for a server on 127.0.0.1 with an OS-chosen port.
inline studio::StreamSettings LoopbackSettings()
{
  studio::StreamSettings s{studio::StreamSettings::NoOptions{}};
  s.port = 0;
  s.noConnectionTicket = true;
  return s;
}

inline std::unique_ptr<TcpServer> MakeServer(ServerLog& log, TcpServer::Options options = {},
                                             TcpServer::Limits limits = {8, 2}, const std::string& name = "scene-stream")
{
  options.bindAddress = "127.0.0.1";
  return TcpServer::Create(name, 97, 0, true, limits, log.Setup(), false, nullptr, options);
}

inline studio::ClientConnectSettings LoopbackClient(uint16_t port, bool autoAcknowledge = true)
{
  studio::ClientConnectSettings c;
  c.host = "127.0.0.1";
  c.port = port;
  c.streamingVersion = 97;
  c.clientFlag = autoAcknowledge;
  return c;
}

} // namespace tcptest
