// The process entry of the studio executable (in place of the Windows GUI entry): the
// executable's path from /proc/self/exe, the arguments joined into the command-line text
// the option store parses, and SIGINT/SIGTERM turned into the exit request that SDL's
// quit event makes (SDL would raise that event for them; here they are blocked, so the
// reason carries the signal's name), and SIGXFSZ ignored. A frame thread stuck in one
// place (a script loop) never takes that request: when it has not moved for
// kStuckExitSeconds after the signal, or a second signal comes, the process ends with the
// reason logged. The CPU Vulkan driver the install script fetched is named to the Vulkan
// loader when the user names none. Returns 1 when start-up failed, else 0.
#include "Context.h"
#include "Studio.h"
#include "StudioText.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Text/CommandLine.h"
#include "Render/Backend/WebGPU/WgpuTable.h"
#include "km_t/TLogStream.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string ExecutablePath(const char* argv0)
{
  // The link's target has no length limit: grow the buffer until it fits.
  std::vector<char> buffer(512);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return argv0 ? argv0 : "";
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

void WriteConsole(const char* text)
{
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Waits for SIGINT and SIGTERM (blocked in every other thread) and requests the exit.
class SignalWatcher {
public:
  SignalWatcher()
  {
    sigemptyset(&mSet);
    sigaddset(&mSet, SIGINT);
    sigaddset(&mSet, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mSet, nullptr); // inherited by every thread made after this
    mThread = std::thread([this] { Run(); });
  }
  ~SignalWatcher()
  {
    mStop = true;
    mThread.join();
  }

private:
  static constexpr double kStuckExitSeconds = 10.0;

  void Run()
  {
    const timespec wait{0, 100 * 1000 * 1000};
    double signalled = -1.0;
    const char* name = "";
    while (!mStop) {
      const int sig = sigtimedwait(&mSet, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) {
        name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        if (signalled >= 0.0) End(name, "a second signal while the exit is pending");
        signalled = ke::KELog::Now();
        ke::studio::GetContext().RequestExitApp(std::string("SDL quit event (") + name + ")");
      }
      if (signalled < 0.0) continue;
      // The frame thread enters or leaves a timed scope many times a frame; one that has
      // done neither since the signal is not going to take the exit request.
      const auto [scope, since] = ke::KELog::GetMainThreadScope();
      if (since <= signalled && ke::KELog::Now() - signalled >= kStuckExitSeconds)
        End(name, "the frame thread is stuck on '" + scope + "'");
    }
  }

  [[noreturn]] static void End(const char* signal, const std::string& why)
  {
    KE_LOG_CRITICAL("Ending the process after {}: {} (exit code 3)", signal, why);
    ke::FlushLogger();
    std::_Exit(3);
  }

  sigset_t mSet;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

} // namespace

int main(int argc, char** argv)
{
  gLog.mConsoleWriter = &WriteConsole;
  // Before any thread starts: the WebGPU device's Vulkan loader reads the environment.
  ke::render::UseInstalledVulkanDriver();
  // Past a file-size limit a write then fails with EFBIG and is reported where it was
  // made, instead of the signal ending the process (and every client's session with it).
  std::signal(SIGXFSZ, SIG_IGN);
  SignalWatcher signals;
  ke::CommandLine commandLine(ke::studio::JoinCommandLine(argc, argv), ExecutablePath(argc > 0 ? argv[0] : nullptr));
  const bool initFailed = ke::studio::Studio::Run(commandLine);
  return initFailed ? 1 : 0;
}
