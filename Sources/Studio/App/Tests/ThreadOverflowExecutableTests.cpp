// A stack overflow on a named thread of the running studio (a test hook recurses on the
// thread the test signals): it ends as every crash does, with one report naming the thread,
// the user's settings written and the ports file removed. The sanitiser's own alternate
// stacks are turned off, so that the sanitised build shows what a release build does.
#include "PersistPlexaProcess.h"
#include "StudioProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

namespace ke::studio::test {
namespace {

constexpr const char* kStarted = "Client: fully started, connected and running";

// The thread of a process by its name (as the kernel keeps it, cut to 15 bytes); 0: none.
pid_t ThreadNamed(int pid, const std::string& name)
{
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

std::vector<std::string> ReportsOf(const StudioProcess& process)
{
  std::vector<std::string> reports;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(process.UserData() / ".sentry-native" / "reports", ec)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    reports.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return reports;
}

struct OverflowRun {
  std::string thread;
  std::filesystem::path dir;
  uint16_t base = 0;
  StudioProcess process;
  ~OverflowRun()
  {
    if (process.Running()) {
      process.Signal(SIGKILL);
      process.Wait(30.0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

TEST(ThreadOverflowExecutable, AStackOverflowOnANamedThreadLeavesOneReportAndTheUsersFiles)
{
  // "crash end 1": a thread of the crash's own end writer, which then cannot write.
  const char* const threads[] = {"FramePool_0", "LongPool_0", "server", "voxel-stream in", "crash end 1"};
  // One studio per thread, started together.
  std::vector<std::unique_ptr<OverflowRun>> runs;
  for (const char* thread : threads) {
    auto run = std::make_unique<OverflowRun>();
    run->thread = thread;
    std::string pattern = (std::filesystem::temp_directory_path() / "ke_overflow_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    run->dir = pattern;
    std::filesystem::create_directories(run->dir / "persist");
    std::filesystem::copy(std::filesystem::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa", run->dir / "persist/Plexa",
                          std::filesystem::copy_options::recursive);
    run->base = FreePortPair();
    ASSERT_NE(run->base, 0);
    run->process.env = {"ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:use_sigaltstack=0"};
    ASSERT_TRUE(run->process.Start({"-windowless", "-force-stdout-logsink", "-use-persist-folder",
                                    (run->dir / "persist").string(), "-server-port", std::to_string(run->base),
                                    "-auto-exit-after", "200", "-stack-overflow-test"}));
    runs.push_back(std::move(run));
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run->thread);
    StudioProcess& process = run->process;
    ASSERT_TRUE(process.WaitForOutput(kStarted, 180.0)) << process.Output();
    const std::filesystem::path config = process.UserData() / "StudioCfg.keConfig";
    const std::filesystem::path ports = process.UserData() / "server.xml";
    ASSERT_TRUE(std::filesystem::exists(ports)) << process.Output();
    // What the end writes, it writes anew.
    std::filesystem::remove(config);
    const pid_t tid = ThreadNamed(process.Pid(), run->thread);
    ASSERT_NE(tid, 0) << "no thread named " << run->thread;
    ASSERT_EQ(::syscall(SYS_tgkill, process.Pid(), tid, SIGUSR2), 0);
    ASSERT_TRUE(process.Wait(90.0)) << process.Output();
    const std::string out = process.Output();
    EXPECT_EQ(process.ExitCode(), 128 + SIGSEGV) << out;
    const std::vector<std::string> reports = ReportsOf(process);
    ASSERT_EQ(reports.size(), 1u) << out;
    EXPECT_NE(reports[0].find("\"type\":\"SIGSEGV\""), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("\"thread_name\":\"" + run->thread + "\""), std::string::npos) << reports[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(config)) << out;
    EXPECT_FALSE(std::filesystem::exists(ports)) << out;
  }
}

} // namespace
} // namespace ke::studio::test
