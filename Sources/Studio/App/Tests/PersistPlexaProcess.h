// What the executable tests share: loopback port helpers, a bounded wait, and the fixture
// of a temporary persist folder holding a copy of the sample plexa with a free port pair.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio::test {

// A socket bound to 127.0.0.1:port (0: any free one) and listening; -1 when the port is taken.
inline int BindLoopback(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Inserts lua into a copied script before the last occurrence of marker (its final
// "return ..."); false when the script has none.
inline bool InsertBeforeLast(const std::filesystem::path& script, const std::string& marker, const std::string& lua)
{
  std::stringstream text;
  text << std::ifstream(script).rdbuf();
  std::string s = text.str();
  const size_t end = s.rfind(marker);
  if (end == std::string::npos) return false;
  s.insert(end, lua);
  std::ofstream(script, std::ios::trunc) << s;
  return true;
}

// Inserts lua before the final "return Sample" of a plexa copy's client script; false when
// the script has none.
inline bool AddToClientScript(const std::filesystem::path& plexa, const std::string& lua)
{
  return InsertBeforeLast(plexa / "Scripts/Client/ClientMain.lua", "return Sample", lua);
}

// A socket bound to 127.0.0.1:port that does not listen: connections to it are refused
// and no other process can take the port while it is held; -1 when the port is taken.
inline int HoldLoopbackPort(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A base port P with P and P + 1 free (the voxel and the UI stream). It is drawn below the
// kernel's ephemeral range: a port the kernel hands out for a bind to port 0 or an outgoing
// connection elsewhere in a parallel run could otherwise become a stranger's listener on
// the port a test's client joins.
inline uint16_t FreePortPair()
{
  static std::mt19937 pick(std::random_device{}() ^ static_cast<uint32_t>(::getpid()));
  std::uniform_int_distribution<int> base(20000, 32700);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto p = static_cast<uint16_t>(base(pick));
    bool free = true;
    for (uint16_t q = p; q < p + 2 && free; ++q) {
      const int fd = BindLoopback(q);
      free = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) return p;
  }
  return 0;
}

// The resident set of a process in KiB; 0 when it cannot be read.
inline uint64_t ResidentKiB(int pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

template <typename F>
bool WaitFor(F condition, double seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PersistPlexaProcess : public ::testing::Test {
protected:
  void SetUp() override
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_exe_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDir = pattern;
    std::filesystem::create_directories(mDir / "persist");
    std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa", mDir / "persist/Plexa",
                          std::filesystem::copy_options::recursive);
    mBase = FreePortPair();
    ASSERT_NE(mBase, 0);
  }
  void TearDown() override
  {
    std::error_code ec;
    std::filesystem::remove_all(mDir, ec);
  }
  // Windowless on the persist folder and the port pair, then the extra options.
  std::vector<std::string> Args(std::vector<std::string> extra) const
  {
    std::vector<std::string> args = {"-windowless", "-force-stdout-logsink", "-use-persist-folder",
                                     (mDir / "persist").string(), "-server-port", std::to_string(mBase)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  bool AddToClientMain(const std::string& lua) const { return AddToClientScript(mDir / "persist/Plexa", lua); }

  std::filesystem::path mDir;
  uint16_t mBase = 0;
};

} // namespace ke::studio::test
