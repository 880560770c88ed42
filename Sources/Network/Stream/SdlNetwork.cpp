/*
 * Wraps Linux TCP sockets, name lookup and an eventfd in plain functions on heap objects that the
 * caller destroys. When the kernel takes only part of a write, the rest stays in the socket's own
 * buffer, and later writes and pending-write queries push that rest first, so bytes leave in
 * order. Failures leave a text in a per-thread string; a failed send or connect also marks the
 * socket, and later reads and writes refuse it. Nothing here locks: a socket's buffer and flags
 * are plain fields, so threads that share one must serialise the calls that touch them.
 */
#include "SdlNetwork.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ke::network {

// NET_ResolveHostname returns one even when the lookup fails, with resolved left false, so the
// caller releases it in both cases.
struct NET_Address
{
  sockaddr_storage addr{};
  socklen_t length = 0;
  bool resolved = false;
  std::string text;
};

struct NET_StreamSocket
{
  int fd = -1;
  // Set while a connect is under way and cleared only when NET_WaitUntilConnected sees it succeed;
  // until then new bytes go to kept.
  bool connecting = false;
  // Never cleared once set: the socket can then only be destroyed.
  bool failed = false;
  std::vector<uint8_t> kept; // bytes the kernel has not taken yet, from keptAt
  // Sent bytes stay at the front until PushKept clears or compacts the buffer, so the unsent count
  // is kept.size() - keptAt: 1000 kept with 300 sent leaves 700.
  size_t keptAt = 0;
};

struct NET_Server
{
  int fd = -1;
  // In host byte order, as read back after the bind.
  uint16_t port = 0;
};

struct NET_WakeUp
{
  int fd = -1;
};

namespace {

// NET_GetError hands out a pointer into this string, so a later failure on the same thread can
// invalidate it.
thread_local std::string tError;

void SetError(const std::string& what, int err)
{
  tError = what + ": " + std::strerror(err);
}

void SetError(const std::string& what)
{
  tError = what;
}

std::string AddressText(const sockaddr* sa)
{
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// Pushes kept bytes; false when the socket failed.
bool PushKept(NET_StreamSocket* s)
{
  while (s->keptAt < s->kept.size()) {
    const ssize_t n = ::send(s->fd, s->kept.data() + s->keptAt, s->kept.size() - s->keptAt, MSG_NOSIGNAL);
    if (n > 0) {
      s->keptAt += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full kernel buffer or a connection not yet made is no failure: the bytes stay for the next
    // push.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
    // A send that returns 0 sets no errno, so EPIPE is reported for it.
    SetError("send failed", n < 0 ? errno : EPIPE);
    s->failed = true;
    return false;
  }
  if (s->keptAt == s->kept.size()) {
    s->kept.clear();
    s->keptAt = 0;
  } else if (s->keptAt > (1u << 20) && s->keptAt * 2 > s->kept.size()) {
    // Compacts only when over 1 MiB has been sent and that is more than half: of 3 MiB with 2 MiB
    // sent, 1 MiB moves to the front. Each move copies fewer bytes than it drops, so a slow drain
    // does not shift the whole buffer on every call.
    s->kept.erase(s->kept.begin(), s->kept.begin() + static_cast<std::ptrdiff_t>(s->keptAt));
    s->keptAt = 0;
  }
  return true;
}

} // namespace

bool NET_Init()
{
  return true;
}

void NET_Quit() {}

const char* NET_GetError()
{
  return tError.c_str();
}

void SDL_Delay(uint32_t ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

NET_Address* NET_ResolveHostname(const char* host)
{
  auto* address = new NET_Address;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host ? host : "", nullptr, &hints, &list);
  if (rc != 0 || !list) {
    SetError(std::string("could not resolve '") + (host ? host : "") + "': " + ::gai_strerror(rc));
    return address;
  }
  // IPv4 first: the servers listen on IPv4 addresses.
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  // Copied because freeaddrinfo releases the list together with its addresses. The port is filled
  // in by NET_CreateClient.
  std::memcpy(&address->addr, pick->ai_addr, pick->ai_addrlen);
  address->length = pick->ai_addrlen;
  address->resolved = true;
  address->text = AddressText(pick->ai_addr);
  ::freeaddrinfo(list);
  return address;
}

int NET_WaitUntilResolved(NET_Address* address, int32_t)
{
  return address && address->resolved ? 1 : -1;
}

void NET_UnrefAddress(NET_Address* address)
{
  delete address;
}

const char* NET_GetAddressString(const NET_Address* address)
{
  return address ? address->text.c_str() : "";
}

NET_Server* NET_CreateServer(const char* bindAddress, uint16_t port)
{
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Null keeps the INADDR_ANY set above. A host name or an IPv6 text is refused here, before a
  // socket exists.
  if (bindAddress && ::inet_pton(AF_INET, bindAddress, &addr.sin_addr) != 1) {
    SetError(std::string("not an IPv4 address: '") + bindAddress + "'");
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError("socket failed", errno);
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The text is made before close, which may overwrite errno.
    SetError("bind failed", errno);
    ::close(fd);
    return nullptr;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    SetError("listen failed", errno);
    ::close(fd);
    return nullptr;
  }
  // With port 0 the kernel picks a free one, so the bound address is read back to learn it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return new NET_Server{fd, ntohs(addr.sin_port)};
}

// Takes at most one connection per call. A connection aborted in the queue also gives true with a
// null client, even if others wait behind it; the next poll reports those again.
bool NET_AcceptClient(NET_Server* server, NET_StreamSocket** client)
{
  *client = nullptr;
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    const int fd = ::accept4(server->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      *client = new NET_StreamSocket;
      (*client)->fd = fd;
      return true;
    }
    if (errno == EINTR) continue;
    // A peer that went away while queued is not the listener's failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) return true;
    SetError("accept failed", errno);
    return false;
  }
}

void NET_DestroyServer(NET_Server* server)
{
  if (!server) return;
  ::close(server->fd);
  delete server;
}

uint16_t NET_GetServerPort(const NET_Server* server)
{
  return server ? server->port : 0;
}

NET_StreamSocket* NET_CreateClient(NET_Address* address, uint16_t port)
{
  if (!address || !address->resolved) {
    SetError("address not resolved");
    return nullptr;
  }
  // The port goes into a copy, so one address can serve connects to several ports.
  sockaddr_storage addr = address->addr;
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  else reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError("socket failed", errno);
    return nullptr;
  }
  // Turns off Nagle's algorithm, which would hold small writes back until earlier data is
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto* s = new NET_StreamSocket;
  s->fd = fd;
  // A connect can finish at once; connecting then stays false and NET_WaitUntilConnected returns 1
  // without a poll.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), address->length) == 0) return s;
  if (errno == EINPROGRESS) {
    s->connecting = true;
    return s;
  }
  SetError("connect failed", errno);
  s->failed = true;
  return s; // the wait reports the failure
}

int NET_WaitUntilConnected(NET_StreamSocket* socket, int32_t timeoutMs)
{
  if (!socket) return -1;
  if (socket->failed) return -1;
  if (!socket->connecting) return 1;
  pollfd p{socket->fd, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  while (rc < 0 && errno == EINTR);
  // connecting stays set, so the caller may wait again on the same socket.
  if (rc == 0) {
    SetError("connect timed out");
    return 0;
  }
  if (rc < 0) {
    SetError("poll failed", errno);
    return -1;
  }
  // Writable only says that the connect has ended. SO_ERROR tells how: 0 for success, otherwise a
  // code such as ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    SetError("connect failed", err);
    socket->failed = true;
    return -1;
  }
  socket->connecting = false;
  return 1;
}

std::string NET_GetStreamSocketPeer(const NET_StreamSocket* socket)
{
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (!socket || ::getpeername(socket->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::string();
  return AddressText(reinterpret_cast<sockaddr*>(&addr));
}

bool NET_WriteToStreamSocket(NET_StreamSocket* socket, const void* data, int32_t length)
{
  if (!socket || socket->failed) {
    SetError("write on a failed socket");
    return false;
  }
  if (length <= 0) return true;
  if (!PushKept(socket)) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // New bytes go straight to the kernel only when none are kept; otherwise they would overtake the
  // older ones.
  if (socket->kept.empty() && !socket->connecting) {
    while (done < static_cast<size_t>(length)) {
      const ssize_t n = ::send(socket->fd, bytes + done, static_cast<size_t>(length) - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      SetError("send failed", n < 0 ? errno : EPIPE);
      socket->failed = true;
      return false;
    }
  }
  // If the kernel took 600 of 1000 bytes, the last 400 are kept; if older bytes still wait, done
  // is 0 and all 1000 go behind them. The copy lets the caller reuse its data after the return.
  socket->kept.insert(socket->kept.end(), bytes + done, bytes + length);
  return true;
}

bool NET_WriteBuffersToStreamSocket(NET_StreamSocket* socket, const NET_Buffer* buffers, int count)
{
  if (!socket || socket->failed) {
    SetError("write on a failed socket");
    return false;
  }
  if (!PushKept(socket)) return false;
  int first = 0;
  size_t offset = 0; // into buffers[first]
  if (socket->kept.empty() && !socket->connecting) {
    while (first < count) {
      // One sendmsg carries up to 128 buffers; the outer loop sends further ones in later calls.
      iovec iov[128];
      int n = 0;
      for (int i = first; i < count && n < 128; ++i, ++n) {
        // Only the first buffer of a round can be partly sent already.
        const size_t skip = i == first ? offset : 0;
        iov[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(buffers[i].data) + skip);
        iov[n].iov_len = buffers[i].length - skip;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      const ssize_t sent = ::sendmsg(socket->fd, &msg, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent <= 0) {
        SetError("send failed", sent < 0 ? errno : EPIPE);
        socket->failed = true;
        return false;
      }
      size_t left = static_cast<size_t>(sent);
      // Steps over the buffers sent whole. With 100, 50 and 200 bytes and 120 sent, first becomes
      // 1 and offset 20; if 40 more are sent, 30 finish that buffer and offset becomes 10 in the
      // third.
      while (first < count && left >= buffers[first].length - offset) {
        left -= buffers[first].length - offset;
        ++first;
        offset = 0;
      }
      // Added rather than assigned, because one large buffer may be partly sent several times in a
      // row.
      offset += left;
    }
  }
  for (int i = first; i < count; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(buffers[i].data);
    socket->kept.insert(socket->kept.end(), bytes + (i == first ? offset : 0), bytes + buffers[i].length);
  }
  return true;
}

int64_t NET_GetStreamSocketPendingWrites(NET_StreamSocket* socket)
{
  if (!socket || socket->failed) return -1;
  if (!PushKept(socket)) return -1;
  return static_cast<int64_t>(socket->kept.size() - socket->keptAt);
}

int64_t NET_GetStreamSocketKeptBytes(const NET_StreamSocket* socket)
{
  if (!socket || socket->failed) return -1;
  return static_cast<int64_t>(socket->kept.size() - socket->keptAt);
}

int32_t NET_ReadFromStreamSocket(NET_StreamSocket* socket, void* buffer, int32_t length)
{
  if (!socket || socket->failed) return -1;
  if (length <= 0) return 0;
  for (;;) {
    const ssize_t n = ::recv(socket->fd, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int32_t>(n);
    // Since length is above 0 here, 0 from recv means the peer has ended its stream. It becomes -1
    // because 0 tells the caller that nothing is waiting. failed stays unset, so writes are still
    // tried.
    if (n == 0) {
      SetError("end of stream");
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SetError("recv failed", errno);
    return -1;
  }
}

// Bytes still kept are dropped unsent; a caller that needs them delivered first waits until
// NET_GetStreamSocketPendingWrites returns 0.
void NET_DestroyStreamSocket(NET_StreamSocket* socket)
{
  if (!socket) return;
  ::close(socket->fd);
  delete socket;
}

NET_WakeUp* NET_CreateWakeUp()
{
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    SetError("eventfd failed", errno);
    return nullptr;
  }
  return new NET_WakeUp{fd};
}

bool NET_SignalWakeUp(NET_WakeUp* wakeUp)
{
  const uint64_t one = 1;
  for (;;) {
    if (::write(wakeUp->fd, &one, sizeof one) == sizeof one) return true;
    if (errno == EINTR) continue;
    SetError("eventfd write failed", errno);
    return false;
  }
}

bool NET_ConsumeWakeUp(NET_WakeUp* wakeUp, bool& failed)
{
  failed = false;
  uint64_t value = 0;
  for (;;) {
    // A read returns the eventfd's whole counter and resets it, so three signals before one call
    // give a single true, and the next call gives false.
    if (::read(wakeUp->fd, &value, sizeof value) == sizeof value) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    SetError("eventfd read failed", errno);
    failed = true;
    return false;
  }
}

void NET_DestroyWakeUp(NET_WakeUp* wakeUp)
{
  if (!wakeUp) return;
  ::close(wakeUp->fd);
  delete wakeUp;
}

int NET_WaitUntilInputAvailable(NET_Waitable* entries, int count, int32_t timeoutMs)
{
  // Reused by later waits on the same thread to save an allocation. resize keeps old entries, so
  // the loop sets every field again.
  thread_local std::vector<pollfd> fds;
  fds.resize(static_cast<size_t>(count));
  bool anyReady = false;
  for (int i = 0; i < count; ++i) {
    NET_Waitable& e = entries[i];
    e.ready = false;
    pollfd& p = fds[static_cast<size_t>(i)];
    p.events = POLLIN;
    p.revents = 0;
    if (e.server) p.fd = e.server->fd;
    else if (e.wakeUp) p.fd = e.wakeUp->fd;
    else if (e.socket) {
      // poll skips a negative descriptor and leaves its revents 0, so a failed socket is reported
      // through ready alone.
      p.fd = e.socket->failed ? -1 : e.socket->fd;
      // Asked for only while bytes are kept: an idle socket is usually writable and would end the
      // wait at once. The wait does not push these bytes; the caller has to.
      if (e.socket->keptAt < e.socket->kept.size()) p.events |= POLLOUT;
      if (e.socket->failed) e.ready = anyReady = true;
    } else p.fd = e.handle;
  }
  int rc;
  // A socket that already failed is ready now: its reader sees the failure.
  const int timeout = anyReady ? 0 : (timeoutMs < 0 ? -1 : timeoutMs);
  do rc = ::poll(fds.data(), static_cast<nfds_t>(count), timeout);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    SetError("poll failed", errno);
    return -1;
  }
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    // Any event counts, including POLLERR and POLLHUP, which poll reports unasked, so ready does
    // not promise that bytes can be read.
    if (fds[static_cast<size_t>(i)].revents) entries[i].ready = true;
    ready += entries[i].ready ? 1 : 0;
  }
  return ready;
}

int NET_WaitForStreamSocket(NET_StreamSocket* socket, bool forWrite, NET_WakeUp* wakeUp, int32_t timeoutMs,
                            bool* woken)
{
  if (woken) *woken = false;
  pollfd fds[2] = {};
  nfds_t count = 0;
  if (socket) fds[count++] = pollfd{socket->fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  if (wakeUp) fds[count++] = pollfd{wakeUp->fd, POLLIN, 0};
  int rc;
  do rc = ::poll(fds, count, timeoutMs < 0 ? -1 : timeoutMs);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    SetError("poll failed", errno);
    return -1;
  }
  // The wake-up is added last, so its slot is count - 1: index 1 after a socket, index 0 without
  // one.
  if (woken && wakeUp && fds[count - 1].revents) *woken = true;
  // Also 1 when only the wake-up fired; a caller that must tell them apart passes woken.
  return rc > 0 ? 1 : 0;
}

int NET_GetStreamSocketHandle(const NET_StreamSocket* socket)
{
  return socket ? socket->fd : -1;
}

} // namespace ke::network
