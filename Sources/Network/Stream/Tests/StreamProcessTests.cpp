#include "TcpTestSupport.h"

#include "ClientIdRegistry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace tcptest;

namespace {

pid_t SpawnPeer(uint16_t port, int session)
{
  std::string portText = std::to_string(port), sessionText = std::to_string(session);
  char* argv[] = {const_cast<char*>(KE_STREAM_PEER), portText.data(), sessionText.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, KE_STREAM_PEER, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Threads of this process whose name starts with `prefix`.
size_t ThreadsNamed(const std::string& prefix)
{
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        char name[32] = {};
        if (std::fgets(name, sizeof name, f) && std::string(name).rfind(prefix, 0) == 0) ++n;
        std::fclose(f);
      }
    }
    ::closedir(dir);
  }
  return n;
}

bool GotFrom(ServerLog& log, uint64_t id, const std::string& text)
{
  std::lock_guard lock(log.mutex);
  for (const auto& [from, type, payload] : log.messages)
    if (from == id && payload == text) return true;
  return false;
}

double RoundTripOf(ServerLog& log, uint64_t id)
{
  std::lock_guard lock(log.mutex);
  double best = -1.0;
  for (const auto& [from, type, payload] : log.messages)
    if (from == id && payload.rfind("rtt:", 0) == 0) best = std::max(best, std::atof(payload.c_str() + 4));
  return best;
}

// Exit status of a child, waiting for it on a generous deadline; -1 when it did not end.
int Reap(pid_t pid)
{
  int status = 0;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(StreamProcessTest, PeersInOtherProcessesExchangeAndAKilledOneIsNoticed)
{
  ServerLog log;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  const pid_t first = SpawnPeer(server->GetPort(), 1), second = SpawnPeer(server->GetPort(), 2);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 2; }));
  const uint64_t ids[2] = {
    [&] {
      for (const auto& s : log.States())
        if (s.signal == ServerStateSignal::ClientConnected) return s.clientId;
      return uint64_t(0);
    }(),
    [&] {
      uint64_t last = 0;
      for (const auto& s : log.States())
        if (s.signal == ServerStateSignal::ClientConnected) last = s.clientId;
      return last;
    }()};
  EXPECT_EQ(ThreadsNamed("connection "), 2u);

  // Both ways on each, and their pings come back: the peers report a measured round trip.
  for (const uint64_t id : ids) {
    ASSERT_TRUE(server->SendMsg(id, NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("hello")));
    EXPECT_TRUE(WaitFor([&] { return GotFrom(log, id, "peer:hello"); }));
    EXPECT_TRUE(WaitFor([&] {
      server->SendMsg(id, NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("rtt?"));
      return RoundTripOf(log, id) >= 0.0;
    }));
  }
  // The peer's acknowledgment payload arrived as a type-4 message.
  {
    std::lock_guard lock(log.mutex);
    size_t acks = 0;
    for (const auto& [from, type, payload] : log.messages) acks += type == NetMsgType::Acknowledgment;
    EXPECT_EQ(acks, 2u);
  }

  // Which id is whose: the first peer answers for its session.
  const uint64_t firstId = GotFrom(log, ids[0], "peer 1") ? ids[0] : ids[1];
  const uint64_t secondId = firstId == ids[0] ? ids[1] : ids[0];
  ::kill(first, SIGKILL);
  EXPECT_EQ(Reap(first), 128 + SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, firstId, false) == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("connection ") == 1; }));
  const uint64_t again = ClientIdRegistry::Instance().Acquire(Guid(0xBEEF, 1), "scene-stream", "");
  EXPECT_NE(again, ClientIdRegistry::kFailed);
  ClientIdRegistry::Instance().Release(Guid(0xBEEF, 1), "scene-stream");

  ASSERT_TRUE(server->SendMsg(secondId, NetMsgType::Binary, MessagePriority::Sync, streamtest::Bytes("after")));
  EXPECT_TRUE(WaitFor([&] { return GotFrom(log, secondId, "peer:after"); }));

  // The server going away ends the other peer cleanly (its own sanitiser checks included).
  server.reset();
  EXPECT_EQ(Reap(second), 0);
}

namespace {

pid_t SpawnHostilePeer(uint16_t port, int session, std::vector<std::string> mode)
{
  std::vector<std::string> args = {KE_HOSTILE_PEER, std::to_string(port), std::to_string(session)};
  args.insert(args.end(), mode.begin(), mode.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, KE_HOSTILE_PEER, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

uint64_t FirstConnectedId(ServerLog& log)
{
  for (const auto& s : log.States())
    if (s.signal == ServerStateSignal::ClientConnected) return s.clientId;
  return 0;
}

} // namespace

// A message trickled a byte at a time never goes quiet: it is timed from its first byte
// and the peer is dropped at the deadline, not when it finally stops.
TEST(StreamProcessTest, ATrickledMessageIsTimedFromItsFirstByte)
{
  ServerLog log;
  TcpServer::Options options;
  options.partialMessageDeadline = 0.5;
  auto server = MakeServer(log, options);
  ASSERT_TRUE(server);
  const pid_t peer = SpawnHostilePeer(server->GetPort(), 1, {"trickle"});
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 1; }));
  const uint64_t id = FirstConnectedId(log);
  // The trickle alone would last 11 s before it went quiet.
  EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, id, false) == 1; }, 5.0));
  EXPECT_EQ(log.States().back().reason, "message not completed");
  EXPECT_FALSE(GotFrom(log, id, std::string(1000, 't')));
  EXPECT_EQ(Reap(peer), 0);
}

// A peer that sends pings and reads nothing gets one echo waiting for it, not one per
// ping: what the server holds for it stays small, and it is still served.
TEST(StreamProcessTest, UnreadPingEchoesDoNotPileUp)
{
  ServerLog log;
  auto server = MakeServer(log);
  ASSERT_TRUE(server);
  const pid_t peer = SpawnHostilePeer(server->GetPort(), 2, {"pings", "200000"});
  ASSERT_GT(peer, 0);
  ASSERT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnected) == 1; }));
  const uint64_t id = FirstConnectedId(log);
  ASSERT_TRUE(WaitFor([&] { return GotFrom(log, id, "flooded"); }));
  EXPECT_LT(server->GetSendQueueBytes(id), 1u << 20);
  EXPECT_EQ(log.Count(ServerStateSignal::ClientConnectionLost, id, false), 0u);
  // It reads nothing, so it would never see the server's close behind the echoes.
  ::kill(peer, SIGKILL);
  EXPECT_EQ(Reap(peer), 128 + SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return log.Count(ServerStateSignal::ClientConnectionLost, id, false) == 1; }));
}
