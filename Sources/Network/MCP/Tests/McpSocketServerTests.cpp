/*
 * Runs McpSocketServer against real loopback sockets and checks its behaviour from both ends.
 * Prober plays the client with plain blocking calls, while Events records the server's callbacks
 * as text lines under a mutex, since they arrive on the server's thread. The tests poll that log
 * through WaitFor, because a connect or send returns before the server has reacted to it. In each
 * test Events is declared before the server that calls into it, so it is destroyed after it.
 */
#include "McpSocketServer.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ke::network::McpSocketServer;

namespace {

// Polls the condition every 2 ms and returns as soon as it holds. It is tested before the clock,
// so it runs at least once; false means the time ran out.
bool WaitFor(const std::function<bool()>& condition, double seconds = 60.0)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fixed-port probe: a loopback port that is free now.
uint16_t FreePort()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the zero initialisation, so bind lets the kernel choose a free one,
  // which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A raw prober on 127.0.0.1.
struct Prober
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string received;

  explicit Prober(uint16_t port)
  {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Prober() { Close(); }
  void Close()
  {
    if (fd >= 0) ::close(fd);
    // Makes a second Close do nothing: a test may close early and the destructor calls it again,
    // when the old number could already belong to another socket.
    fd = -1;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  void Send(const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until `want` bytes arrived; false when the server closed first or time ran out.
  bool ReadAtLeast(size_t want)
  {
    return WaitFor([&] {
      pollfd p{fd, POLLIN, 0};
      // Waits at most 10 ms per round, so the recv below does not block and WaitFor gets to check
      // its deadline.
      if (::poll(&p, 1, 10) <= 0) return received.size() >= want;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // True here only ends the waiting; the size check after WaitFor decides the result, so a
      // close after 2 of 3 wanted bytes gives false.
      if (n <= 0) return true;
      received.append(buffer, static_cast<size_t>(n));
      return received.size() >= want;
    }) && received.size() >= want;
  }
  bool ClosedByServer()
  {
    bool closed = false;
    WaitFor([&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Bytes that arrive before the close are kept, so a test can also assert that the server
      // sent nothing.
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
      // An orderly end (0) and a reset (-1) both count as closed.
      closed = n <= 0;
      return closed;
    });
    return closed;
  }
};

// What the callbacks saw; they run on the server's thread.
struct Events
{
  std::mutex mutex;
  std::vector<std::string> log; // "connect 1", "data 1 abc", "disconnect 1"

  void Attach(McpSocketServer& server)
  {
    server.onConnect = [this](uint64_t id) { Add("connect " + std::to_string(id)); };
    server.onDisconnect = [this](uint64_t id) { Add("disconnect " + std::to_string(id)); };
    server.onData = [this](uint64_t id, const char* data, int32_t count) {
      Add("data " + std::to_string(id) + " " + std::string(data, static_cast<size_t>(count)));
    };
  }
  void Add(std::string line)
  {
    std::lock_guard lock(mutex);
    log.push_back(std::move(line));
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so callers search it while the server's thread goes on
    // adding lines.
    return log;
  }
  bool Has(const std::string& line)
  {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

} // namespace

TEST(McpSocketServerTest, OneClientServedASecondRejectedAndIdsNeverReused)
{
  kmtest::ProcessLogCapture capture;
  Events events; // outlives the server, whose thread calls into it
  McpSocketServer server;
  events.Attach(server);
  const uint16_t port = FreePort();
  ASSERT_TRUE(server.Start(port, 1, true));
  EXPECT_TRUE(capture.Contains("McpSocketServer: listening on 127.0.0.1:" + std::to_string(port) + ", max clients: 1"));
  server.Send("nobody listens", 14); // no client: nothing happens

  Prober first(port);
  ASSERT_TRUE(WaitFor([&] { return events.Has("connect 1"); }));
  first.Send("abc");
  ASSERT_TRUE(WaitFor([&] { return events.Has("data 1 abc"); }));

  // The kernel completes the TCP connect before the server accepts, so the constructor's check
  // passes even for a refused client; the refusal shows only as a close.
  Prober second(port);
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_TRUE(second.received.empty());
  EXPECT_TRUE(capture.Contains("McpSocketServer: max clients reached, rejecting connection"));

  server.Send("xyz", 3);
  ASSERT_TRUE(first.ReadAtLeast(3));
  EXPECT_EQ(first.received, "xyz");

  // Connect and close without a byte: connect then disconnect with one id; the next gets the next.
  first.Close();
  // With a limit of one client, the next prober must not connect until the server has dropped this
  // one, or it would be rejected.
  ASSERT_TRUE(WaitFor([&] { return events.Has("disconnect 1"); }));
  {
    Prober quiet(port);
    ASSERT_TRUE(WaitFor([&] { return events.Has("connect 2"); }));
  }
  ASSERT_TRUE(WaitFor([&] { return events.Has("disconnect 2"); }));
  Prober third(port);
  EXPECT_TRUE(WaitFor([&] { return events.Has("connect 3"); }));
  // The rejected second prober leaves no line and uses up no id: the client after it is 2, not 3.
  EXPECT_EQ(events.Lines(), (std::vector<std::string>{"connect 1", "data 1 abc", "disconnect 1", "connect 2",
                                                       "disconnect 2", "connect 3"}));
}

TEST(McpSocketServerTest, BusyPortFailsStopSkipsOnDisconnectAndARestartBinds)
{
  kmtest::ProcessLogCapture capture;
  const uint16_t port = FreePort();
  McpSocketServer holder;
  ASSERT_TRUE(holder.Start(port, 1, true));
  Events events; // outlives the server, whose thread calls into it
  McpSocketServer server;
  events.Attach(server);
  EXPECT_FALSE(server.Start(port, 1, true));
  EXPECT_TRUE(capture.Contains("McpSocketServer: bind() on port " + std::to_string(port) + " failed (" +
                               std::to_string(EADDRINUSE) + ") - is a stale mcp_bridge.py still holding it?"));
  holder.Stop();

  ASSERT_TRUE(server.Start(port, 0, true)); // 0 clients means 1
  Prober client(port);
  ASSERT_TRUE(WaitFor([&] { return events.Has("connect 1"); }));
  server.Stop();
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_FALSE(events.Has("disconnect 1"));

  // The closed connection lingers on the port; starting again still binds.
  ASSERT_TRUE(server.Start(port, 1, true));
  // Ids run on across Stop and Start of the same server: the first client after the restart is 2.
  Prober next(port);
  EXPECT_TRUE(WaitFor([&] { return events.Has("connect 2"); }));
}

// The rest of a cut line would be glued to the next answer: the client goes instead.
TEST(McpSocketServerTest, SendToAClientThatStoppedReadingGivesUpAndClosesIt)
{
  kmtest::ProcessLogCapture capture;
  Events events; // outlives the server, whose thread calls into it
  McpSocketServer server;
  events.Attach(server);
  const uint16_t port = FreePort();
  ASSERT_TRUE(server.Start(port, 1, true));
  Prober stuck(port);
  // A small receive buffer limits how much the kernel takes in for a client that never reads, so
  // the server's send stalls sooner.
  const int small = 4096;
  ::setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(WaitFor([&] { return events.Has("connect 1"); }));
  // Far more than the kernel holds for a peer that never reads: Send returns anyway.
  const std::string big(32 << 20, 'b');
  server.Send(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_TRUE(capture.Contains("took no bytes for 2000 ms, closing it"));
  // The close is reported by the receive thread, not by Send, so it has to be waited for.
  EXPECT_TRUE(WaitFor([&] { return events.Has("disconnect 1"); }));
  // The port serves the next client.
  Prober next(port);
  EXPECT_TRUE(WaitFor([&] { return events.Has("connect 2"); }));
}

// Any local program can reach the port; only this user's are served.
TEST(McpSocketServerTest, ConnectionsOfAnotherUserAreRefused)
{
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  kmtest::ProcessLogCapture capture;
  Events events;
  McpSocketServer server;
  events.Attach(server);
  const uint16_t port = FreePort();
  ASSERT_TRUE(server.Start(port, 1, true));
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once setuid has given up root, setgid would no longer be permitted.
    // Exit code 2 marks a failed switch, 1 a connection that was not closed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Prober prober(port);
    // Closed by the server without a byte: the read ends at once.
    ::_exit(prober.ClosedByServer() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(capture.Contains("McpSocketServer: refusing a connection of another user (uid 65534)"));
  EXPECT_FALSE(events.Has("connect 1"));
  Prober own(port);
  // The refused connection took neither the single client slot nor an id, so this one is served as
  // 1.
  EXPECT_TRUE(WaitFor([&] { return events.Has("connect 1"); }));
}

// select() handles only descriptors below FD_SETSIZE, 1024 on Linux. The test fills the low
// numbers so that the sockets on both ends land above that.
TEST(McpSocketServerTest, DescriptorsPastTheSelectLimitAreServed)
{
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1200) {
    // A process may raise its soft limit up to the hard one without privileges; if that still
    // gives under 1200, the test is skipped.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
  std::vector<int> fillers;
  while (fillers.size() < 1100) fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  {
    Events events;
    McpSocketServer server;
    events.Attach(server);
    const uint16_t port = FreePort();
    ASSERT_TRUE(server.Start(port, 1, true));
    Prober client(port);
    // Confirms the setup: open and socket hand out the lowest free number, so with 1100 fillers
    // held, new sockets come after them.
    ASSERT_GT(client.fd, 1024);
    ASSERT_TRUE(WaitFor([&] { return events.Has("connect 1"); }));
    client.Send("high");
    EXPECT_TRUE(WaitFor([&] { return events.Has("data 1 high"); }));
  }
  for (int fd : fillers) ::close(fd);
}
