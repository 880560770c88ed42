// ke::network::McpSocketServer: the small local TCP server through which the assistant
// bridge process talks to the studio. It accepts a limited number of connections, hands
// every received chunk of bytes to a data callback, reports connects and disconnects,
// and writes outgoing bytes to every connected client. It knows nothing of what it
// carries: the messages and their framing belong to the assistant bridge, which starts
// it on port 56789 with one client on the loopback address.
//
// Sockets are POSIX here (they stand in for the Windows sockets of the desktop build);
// the receive loop waits through the streams' poll layer (Network/Stream/SdlNetwork.h),
// which has no descriptor limit.
#pragma once

#include "Core/Thread/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ke::network {

class McpSocketServer
{
public:
  // A send to one client that takes no byte for this long is given up, and that client is
  // closed: a client that stopped reading must not hold the owner, and what follows must
  // not be glued to half a line.
  static constexpr int kSendBoundMs = 2000;

  McpSocketServer() = default;
  ~McpSocketServer();
  McpSocketServer(const McpSocketServer&) = delete;
  McpSocketServer& operator=(const McpSocketServer&) = delete;

  // The owner sets these before Start and leaves them while the server runs.
  std::function<void(uint64_t clientId, const char* data, int32_t count)> onData;
  std::function<void(uint64_t clientId)> onConnect;
  std::function<void(uint64_t clientId)> onDisconnect;

  bool Start(uint16_t port, int32_t maxClients, bool localOnly);
  // Writes the bytes to every connected client.
  void Send(const char* data, int32_t count);
  // Ends a client's connection; the receive thread reports it as a disconnect.
  void Disconnect(uint64_t clientId);
  // Closes everything without onDisconnect; the server can be started again.
  void Stop();
  bool IsRunning() const { return mRunning.load(); }

private:
  void ReceiveLoop();
  void CloseClient(uint64_t clientId);

  std::atomic<bool> mRunning{false};
  int32_t mMaxClients = 1;
  std::unique_ptr<Thread> mThread;
  uint64_t mNextClientId = 1;
  int mListenSocket = -1;
  std::unordered_map<uint64_t, int> mClients; // guarded by mMutex
  std::mutex mMutex;
};

} // namespace ke::network
