// An X server of the test's own for the real-window tests: Xvfb on a display it picks
// itself (so parallel tests never collide), with openbox as the window manager when it is
// installed (minimise, maximise and frames need one). Header-only, shared by the window
// layer's tests and the studio executable's.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ke::test {

inline bool OnPath(const char* tool)
{
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string p = path;
  size_t start = 0;
  for (;;) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

inline pid_t Spawn(const std::vector<std::string>& args)
{
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The tool's exit code, -1 when it could not be started or did not exit normally.
inline int RunTool(const std::vector<std::string>& args)
{
  const pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void Stop(pid_t& pid)
{
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Runs an xdotool command line (fixed text and numbers only) and returns its output.
inline std::string Xdo(const std::string& arguments)
{
  std::string out;
  FILE* pipe = ::popen(("xdotool " + arguments + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

struct XServerSession
{
  pid_t server = -1;
  pid_t windowManager = -1;
  std::string display; // empty when no server could be had
  // Further Xvfb options (an extension turned off: "-extension", "GLX").
  std::vector<std::string> serverOptions;

  // Needs Xvfb and xdotool; sets DISPLAY for this process and its children until StopAll.
  void Start()
  {
    if (!OnPath("Xvfb") || !OnPath("xdotool")) return;
    if (!savedEnvironment) {
      for (SavedVariable& v : saved) {
        const char* value = std::getenv(v.name);
        v.set = value != nullptr;
        v.value = value ? value : "";
      }
      savedEnvironment = true;
    }
    // Test processes start their servers at the same moment; one at a time, so no two
    // servers race for a display number and every session checks it owns the one it got.
    const int lock = ::open("/tmp/ke-test-xserver.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) StartServer();
    if (lock >= 0) ::close(lock);
    if (display.empty()) return;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    if (OnPath("openbox")) {
      // Under a heavy load openbox sometimes gives up on a display that just came up; it
      // is started again rather than leaving the session without a window manager.
      for (int attempt = 0; attempt < 3; ++attempt) {
        windowManager = Spawn({"openbox", "--sm-disable"});
        if (WindowManagerAnswers()) break;
        Stop(windowManager);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  // openbox owns the screen once it answers for the root window's manager; false only when
  // it exited (a slow one is kept, as it may still come up).
  bool WindowManagerAnswers()
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (windowManager <= 0 || ::waitpid(windowManager, &status, WNOHANG) == windowManager) {
        windowManager = -1;
        return false;
      }
      if (!Xdo("getactivewindow").empty() || !Xdo("search --class openbox").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  // One Xvfb on a display it picks (it writes the number to the pipe when it is ready).
  void StartServer()
  {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24",
                                     "-nolisten", "tcp"};
    args.insert(args.end(), serverOptions.begin(), serverOptions.end());
    server = Spawn(args);
    ::close(fds[1]);
    std::string number;
    char c;
    while (server > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) {
      // Kept only while this server still runs and the display answers as the screen
      // it was asked for.
      int status = 0;
      ::setenv("DISPLAY", (":" + number).c_str(), 1);
      if (::waitpid(server, &status, WNOHANG) == 0 && Xdo("getdisplaygeometry").rfind("1280 720", 0) == 0) {
        display = ":" + number;
        return;
      }
    }
    Stop(server);
  }
  // Stops both and puts the display variables back: a process that goes on without the
  // server (windowless tests after these) must not find DISPLAY naming a stopped one.
  void StopAll()
  {
    Stop(windowManager);
    Stop(server);
    display.clear();
    if (!savedEnvironment) return;
    for (const SavedVariable& v : saved) {
      if (v.set) ::setenv(v.name, v.value.c_str(), 1);
      else ::unsetenv(v.name);
    }
    savedEnvironment = false;
  }

private:
  struct SavedVariable {
    const char* name;
    bool set = false;
    std::string value;
  };
  SavedVariable saved[2] = {{"DISPLAY", false, {}}, {"WAYLAND_DISPLAY", false, {}}};
  bool savedEnvironment = false;
};

} // namespace ke::test
