// One ke_game_core_stream_peer process started by a test of the server side, and the
// lines it printed. Killed when it goes out of scope.
#pragma once

#include "Network/Stream/Tests/TcpTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of environ to the program. It goes to posix_spawn so that the child
// runs in the parent's environment.
extern char** environ;

namespace kmstreaming::test {

// Owns the child's pid and the read end of its output pipe. Copying is deleted because two owners
// would kill the same pid and close the same descriptor.
class VoxelStreamPeerProcess
{
public:
  VoxelStreamPeerProcess(const char* executable, uint16_t voxelPort, uint16_t uiPort, int session,
                         const char* mode = nullptr)
  {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = executable, a = std::to_string(voxelPort), b = std::to_string(uiPort),
                c = std::to_string(session), m = mode ? mode : "";
    // A null mode ends the list after the session, so the child gets no fifth argument rather than
    // an empty one.
    char* argv[] = {path.data(), a.data(), b.data(), c.data(), mode ? m.data() : nullptr, nullptr};
    // The pid is not specified after a failed spawn, so -1 keeps Kill() from signalling it.
    if (::posix_spawn(&mPid, executable, &actions, nullptr, argv, environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    mFd = fds[0];
    ::fcntl(mFd, F_SETFL, O_NONBLOCK);
  }
  ~VoxelStreamPeerProcess()
  {
    Kill();
    if (mFd >= 0) ::close(mFd);
  }
  VoxelStreamPeerProcess(const VoxelStreamPeerProcess&) = delete;
  VoxelStreamPeerProcess& operator=(const VoxelStreamPeerProcess&) = delete;

  void Kill()
  {
    // A pid of 0 or -1 would make kill() signal a whole group of processes. The waitpid reaps the
    // child, and the -1 turns a second call into nothing.
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
      mPid = -1;
    }
  }
  bool Valid() const { return mPid > 0; }
  // Whether a line starting with prefix came (the first such into out); does not wait.
  bool HasLine(const std::string& prefix, std::string* out = nullptr)
  {
    Read();
    for (const std::string& l : mLines)
      if (l.rfind(prefix, 0) == 0) {
        if (out) *out = l;
        return true;
      }
    return false;
  }
  // Polls HasLine, which never removes lines, so a line that came before the call also counts.
  bool WaitLine(const std::string& prefix, std::string* out = nullptr, double seconds = 20.0)
  {
    return tcptest::WaitFor([&] { return HasLine(prefix, out); }, seconds);
  }

private:
  void Read()
  {
    char buf[512];
    // The descriptor does not block: the loop ends at -1 when the pipe is empty for now and at 0
    // when its writers are gone.
    for (ssize_t n; (n = ::read(mFd, buf, sizeof buf)) > 0;) mPending.append(buf, size_t(n));
    // Moves only finished lines: "abc\nde" yields "abc" and keeps "de" until its newline arrives.
    for (size_t p; (p = mPending.find('\n')) != std::string::npos;) {
      mLines.push_back(mPending.substr(0, p));
      mPending.erase(0, p + 1);
    }
  }
  pid_t mPid = -1;
  int mFd = -1;
  std::string mPending;
  std::vector<std::string> mLines;
};

} // namespace kmstreaming::test
