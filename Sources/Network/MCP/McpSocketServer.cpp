/*
 * Runs a TCP server on one background thread and hands the raw bytes of its clients to callbacks.
 * Start opens the listening socket and launches ReceiveLoop, which waits on that socket and the
 * clients together, accepts, reads and reports. The client map is shared with callers of Send and
 * Disconnect on other threads, so mMutex guards it. When those two drop a client they just shut
 * its socket down; the loop then sees the stream end, reports it and closes the descriptor. Stop
 * ends the thread before it closes what is left.
 */
#include "McpSocketServer.h"

#include "Network/Stream/SdlNetwork.h"

#include "Core/Log/Log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ke::network {

namespace {
constexpr int kReadSize = 4096;
constexpr int kWaitMs = 50;

// The owner of a loopback peer's socket, from the kernel's table of TCP sockets: the entry
// whose local end is the peer's address and whose remote end is ours. -1 when not found.
long long PeerUid(int fd)
{
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 || self.sin_family != AF_INET) return -1;
  n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 || peer.sin_family != AF_INET) return -1;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", self.sin_addr.s_addr, ntohs(self.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l == local && r == remote) return uid;
  }
  // -1 equals no user id, so the caller refuses the connection when the lookup fails.
  return -1;
}

} // namespace

McpSocketServer::~McpSocketServer()
{
  Stop();
}

bool McpSocketServer::Start(uint16_t port, int32_t maxClientCount, bool localOnly)
{
  if (mRunning.load()) {
    KE_LOG_ERROR("McpSocketServer::Start: already running ({})", port);
    return false;
  }
  mMaxClients = maxClientCount > 0 ? maxClientCount : 1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KE_LOG_ERROR("McpSocketServer: socket() failed ({})", errno);
    return false;
  }
  // A restarted studio binds again while its old connections linger in TIME_WAIT; a
  // live listener on the port still makes the bind fail.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    KE_LOG_ERROR("McpSocketServer: bind() on port {} failed ({}) - is a stale mcp_bridge.py still holding it?", port,
                 errno);
    ::close(fd);
    return false;
  }
  if (::listen(fd, mMaxClients) != 0) {
    KE_LOG_ERROR("McpSocketServer: listen() on port {} failed", port);
    ::close(fd);
    return false;
  }
  // Both values must be set before the thread starts: the loop reads them at once and would exit
  // if mRunning were still false.
  mListenSocket = fd;
  mRunning.store(true);
  mThread = std::make_unique<Thread>("McpSocketServer", [this] { ReceiveLoop(); });
  KE_LOG_INFO("McpSocketServer: listening on {}:{}, max clients: {}", localOnly ? "127.0.0.1" : "0.0.0.0", port,
              mMaxClients);
  return true;
}

void McpSocketServer::ReceiveLoop()
{
  std::vector<NET_Waitable> entries;
  std::vector<std::pair<uint64_t, int>> copy;
  char buffer[kReadSize];
  while (mRunning.load()) {
    copy.clear();
    {
      // The loop works from a snapshot, so the lock is not held during the wait or the callbacks.
      std::lock_guard lock(mMutex);
      for (const auto& [id, fd] : mClients) copy.emplace_back(id, fd);
    }
    // Entry 0 is the listening socket and entry 1 + i belongs to copy[i]. A client accepted in
    // this round is first read in the next.
    entries.assign(1 + copy.size(), NET_Waitable{});
    entries[0].handle = mListenSocket;
    for (size_t i = 0; i < copy.size(); ++i) entries[1 + i].handle = copy[i].second;
    if (NET_WaitUntilInputAvailable(entries.data(), static_cast<int>(entries.size()), kWaitMs) <= 0) continue;

    if (entries[0].ready) {
      const int fd = ::accept4(mListenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        size_t count;
        {
          std::lock_guard lock(mMutex);
          count = mClients.size();
        }
        const long long uid = PeerUid(fd);
        if (uid != static_cast<long long>(::geteuid())) {
          // Any local program can reach the port: only this user's may speak to the studio.
          static std::atomic<bool> said{false};
          if (!said.exchange(true))
            KE_LOG_WARN("McpSocketServer: refusing a connection of another user (uid {})", uid);
          ::close(fd);
        } else if (count < static_cast<size_t>(mMaxClients)) {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Ids count up while the system reuses descriptor numbers, so a late call with an old id
          // cannot hit a newer client.
          const uint64_t id = mNextClientId++;
          {
            std::lock_guard lock(mMutex);
            mClients[id] = fd;
          }
          KE_LOG_INFO("McpSocketServer: client {} connected", id);
          if (onConnect) onConnect(id);
        } else {
          KE_LOG_WARN("McpSocketServer: max clients reached, rejecting connection");
          ::close(fd);
        }
      }
    }
    for (size_t i = 0; i < copy.size(); ++i) {
      if (!entries[1 + i].ready) continue;
      const auto [id, fd] = copy[i];
      ssize_t n;
      do n = ::recv(fd, buffer, sizeof buffer, 0);
      while (n < 0 && errno == EINTR);
      if (n > 0) {
        // Chunks do not follow message bounds: 10000 bytes take at least three calls. The next
        // read overwrites the buffer, so the callback must copy what it keeps.
        if (onData) onData(id, buffer, static_cast<int32_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      KE_LOG_INFO("McpSocketServer: client {} disconnected", id);
      if (onDisconnect) onDisconnect(id);
      CloseClient(id);
    }
  }
}

void McpSocketServer::CloseClient(uint64_t clientId)
{
  // Closing under the lock keeps the descriptor number from being reused while Send is still
  // writing to it.
  std::lock_guard lock(mMutex);
  const auto it = mClients.find(clientId);
  if (it == mClients.end()) return;
  ::close(it->second);
  mClients.erase(it);
}

void McpSocketServer::Send(const char* data, int32_t count)
{
  if (!data || count <= 0) return;
  // Holding the lock for the whole send keeps data from two callers from mixing on a connection.
  std::lock_guard lock(mMutex);
  for (const auto& [id, fd] : mClients) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendBoundMs);
    int32_t done = 0;
    while (done < count) {
      const ssize_t n = ::send(fd, data + done, static_cast<size_t>(count - done), MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<int32_t>(n);
        // Progress restarts the deadline, so it limits silence, not total time; a slow client that
        // keeps reading is kept.
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendBoundMs);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left > 0) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, static_cast<int>(left));
          continue;
        }
        KE_LOG_WARN("McpSocketServer::Send: client {} took no bytes for {} ms, closing it ({} of {} bytes unsent)", id,
                    kSendBoundMs, count - done, count);
      }
      // Failed or timed out: the rest of the line is lost, so the connection goes.
      ::shutdown(fd, SHUT_RDWR);
      // This leaves just the current client's loop, so the rest still get the data. The entry
      // stays in the map for ReceiveLoop to remove.
      break;
    }
  }
}

void McpSocketServer::Disconnect(uint64_t clientId)
{
  std::lock_guard lock(mMutex);
  const auto it = mClients.find(clientId);
  if (it != mClients.end()) ::shutdown(it->second, SHUT_RDWR);
}

void McpSocketServer::Stop()
{
  // The order matters: clear the flag, join, then close, so that the loop does not wait on closed
  // descriptors. An idle loop notices the flag within about kWaitMs. Do not call this from a
  // callback, which runs on the very thread being joined.
  mRunning.store(false);
  if (mThread) {
    if (mThread->Joinable()) mThread->Join();
    mThread.reset();
  }
  {
    std::lock_guard lock(mMutex);
    for (const auto& [id, fd] : mClients) ::close(fd);
    mClients.clear();
  }
  if (mListenSocket >= 0) {
    ::close(mListenSocket);
    mListenSocket = -1;
  }
}

} // namespace ke::network
