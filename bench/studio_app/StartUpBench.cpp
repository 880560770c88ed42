// The studio executable as a new user starts it, on the display the benchmark runs under
// (xvfb-run -a): the time from the process's start to the first window picture that is not
// the background colour (black), with the default options against the same start given the
// common assets folder (the peer: the shipped files found at once), and the resident memory
// of a studio after 30 s. Each run has its own XDG_DATA_HOME and a free port pair.
// KE_BENCH_STUDIO_EXE names another executable (an older build) to measure instead.
#include "BenchStudio.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string StudioExecutable()
{
  const char* other = std::getenv("KE_BENCH_STUDIO_EXE");
  return other && *other ? other : KE_BENCH_STUDIO_EXE;
}

int BindLoopback(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A port P with P and P + 1 free on 127.0.0.1 (the studio's UI and voxel streams); 0 if none.
uint16_t FreePortPair()
{
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int probe = BindLoopback(0);
    if (probe < 0) continue;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(probe);
    const uint16_t p = ntohs(a.sin_port);
    if (p > 65000) continue;
    const int next = BindLoopback(uint16_t(p + 1));
    if (next < 0) continue;
    ::close(next);
    return p;
  }
  return 0;
}

// One studio process with a data folder of its own, ended (SIGTERM, then SIGKILL) with it.
struct StudioRun {
  StudioRun(const std::vector<std::string>& extra)
  {
    std::string pattern = (fs::temp_directory_path() / "ke_bench_start_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    dir = pattern;
    const uint16_t port = FreePortPair();
    if (port == 0) return;
    std::vector<std::string> args = {StudioExecutable(), "-server-port", std::to_string(port),
                                     "-window-size", "640x360", "-auto-exit-after", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Everything the child needs is made before the fork: it only redirects and executes.
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir / "data").string()};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int log = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    start = Clock::now();
    pid = ::fork();
    if (pid == 0) {
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (log >= 0) ::close(log);
  }
  ~StudioRun()
  {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 300 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  bool Alive() const { return pid > 0 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }

  // Whether the studio's window shows any pixel that is not black.
  bool ShowsAPicture() const
  {
    // import without a window waits for a click: ask only once the window exists.
    std::string window;
    if (FILE* search = ::popen(("timeout 5 xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                " --name 'Kelvane Studio' 2>/dev/null | head -n 1")
                                   .c_str(),
                               "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, search)) window = line;
      ::pclose(search);
    }
    while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
    if (window.empty()) return false;
    const std::string command = "timeout 10 import -window " + window + " -depth 8 rgb:- 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    bool lit = false;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      for (size_t i = 0; i < n && !lit; ++i) lit = buffer[i] != 0;
    ::pclose(pipe);
    return lit;
  }
  double ResidentMiB() const
  {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
  }

  fs::path dir;
  pid_t pid = -1;
  Clock::time_point start;
};

bool Usable(benchmark::State& state)
{
  if (!ke::bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return false;
  }
  if (std::system("command -v import >/dev/null && command -v xdotool >/dev/null") != 0) {
    state.SkipWithError("ImageMagick's import and xdotool are needed to read the window");
    return false;
  }
  return true;
}

void StartToFirstPicture(benchmark::State& state, const std::vector<std::string>& extra)
{
  if (!Usable(state)) return;
  for (auto _ : state) {
    StudioRun run(extra);
    if (run.pid <= 0) {
      state.SkipWithError("the studio did not start");
      return;
    }
    double seconds = -1.0;
    while (run.Alive() && run.Seconds() < 120.0) {
      if (run.ShowsAPicture()) {
        seconds = run.Seconds();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (seconds < 0.0) {
      state.SkipWithError("no picture within 120 s");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_StudioStartToFirstPicture_Default(benchmark::State& state) { StartToFirstPicture(state, {}); }
void BM_StudioStartToFirstPicture_CommonAssetsGiven(benchmark::State& state)
{
  const std::string data = fs::path(StudioExecutable()).parent_path() / "Data";
  StartToFirstPicture(state, {"-common-assets-path", data});
}

void BM_StudioResidentMemoryAfter30s(benchmark::State& state)
{
  if (!Usable(state)) return;
  for (auto _ : state) {
    StudioRun run({});
    std::this_thread::sleep_for(std::chrono::seconds(30));
    if (!run.Alive()) {
      state.SkipWithError("the studio ended before 30 s");
      return;
    }
    state.counters["resident_MiB"] = run.ResidentMiB();
    state.SetIterationTime(run.Seconds());
  }
}

BENCHMARK(BM_StudioStartToFirstPicture_Default)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_StudioStartToFirstPicture_CommonAssetsGiven)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_StudioResidentMemoryAfter30s)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
