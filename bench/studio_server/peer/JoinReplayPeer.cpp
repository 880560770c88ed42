// The plain peer of the executable join benchmark: one epoll thread that plays the
// server's side of a recorded join to every connection. The turns file holds the bytes
// of a real join, turn by turn ("from client" turns are counted off as they arrive,
// "to client" turns are written back as they were recorded), so a client stream joining
// here gets the same bytes, in the same turns, as from the server executable.
//
//   bench_studio_server_join_peer <turns file> <port file>
//
// Listens on 127.0.0.1 (a port the kernel picks, written to the port file) until it is
// ended by a signal. Turns file: u32 count, then per turn u8 direction (0 from the
// client, 1 to it), u32 length and the bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Turn
{
  bool toClient = false;
  std::string bytes;
};

struct Connection
{
  int fd = -1;
  size_t turn = 0;
  size_t offset = 0; // into the current turn
};

bool ReadTurns(const char* path, std::vector<Turn>& turns)
{
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  auto take = [&](void* out, size_t n) {
    if (all.size() - at < n) return false;
    all.copy(static_cast<char*>(out), n, at);
    at += n;
    return true;
  };
  uint32_t count = 0;
  if (!take(&count, 4)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t direction = 0;
    uint32_t length = 0;
    if (!take(&direction, 1) || !take(&length, 4) || all.size() - at < length) return false;
    turns.push_back({direction != 0, all.substr(at, length)});
    at += length;
  }
  return !turns.empty();
}

epoll_event Event(uint32_t events, int fd)
{
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  return e;
}

// Writes what the connection's "to client" turns hold; false when the peer went away.
// Leaves the connection waiting for writability when the kernel is full.
bool Advance(const std::vector<Turn>& turns, Connection& c, int epoll)
{
  while (c.turn < turns.size() && turns[c.turn].toClient) {
    const std::string& bytes = turns[c.turn].bytes;
    const ssize_t n = ::send(c.fd, bytes.data() + c.offset, bytes.size() - c.offset, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      epoll_event e = Event(EPOLLIN | EPOLLOUT, c.fd);
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
      return true;
    }
    if (n <= 0) return false;
    c.offset += static_cast<size_t>(n);
    if (c.offset == bytes.size()) {
      ++c.turn;
      c.offset = 0;
    }
  }
  epoll_event e = Event(EPOLLIN, c.fd);
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <turns file> <port file>\n", argv[0]);
    return 2;
  }
  std::vector<Turn> turns;
  if (!ReadTurns(argv[1], turns)) {
    std::fprintf(stderr, "join peer: unreadable turns file %s\n", argv[1]);
    return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("join peer: listen");
    return 1;
  }
  {
    const std::string tmp = std::string(argv[2]) + ".tmp";
    std::ofstream(tmp) << ntohs(a.sin_port) << "\n";
    std::rename(tmp.c_str(), argv[2]);
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event le = Event(EPOLLIN, listener);
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &le);
  std::unordered_map<int, Connection> connections;
  std::vector<char> buffer(1 << 16);
  epoll_event events[256];
  auto drop = [&](int fd) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
  };
  for (;;) {
    const int ready = ::epoll_wait(epoll, events, 256, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 1;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          const int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event e = Event(EPOLLIN, c);
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &e);
          Connection& conn = connections[c];
          conn.fd = c;
          if (!Advance(turns, conn, epoll)) drop(c);
        }
        continue;
      }
      const auto it = connections.find(fd);
      if (it == connections.end()) continue;
      Connection& c = it->second;
      bool alive = true;
      if (events[i].events & EPOLLOUT) alive = Advance(turns, c, epoll);
      if (alive && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (n <= 0) {
            alive = false;
            break;
          }
          // The client's bytes count off its turns; what comes after the last is read and dropped.
          size_t left = static_cast<size_t>(n);
          while (left > 0 && c.turn < turns.size() && !turns[c.turn].toClient) {
            const size_t need = turns[c.turn].bytes.size() - c.offset;
            const size_t used = left < need ? left : need;
            c.offset += used;
            left -= used;
            if (c.offset == turns[c.turn].bytes.size()) {
              ++c.turn;
              c.offset = 0;
              if (!Advance(turns, c, epoll)) {
                alive = false;
                break;
              }
            }
          }
          if (!alive) break;
        }
      }
      if (!alive) drop(fd);
    }
  }
}
