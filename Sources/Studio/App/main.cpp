// The process entry of the studio executable (in place of the Windows GUI entry): the
// executable's path from /proc/self/exe, the arguments joined into the command-line text
// the option store parses, and SIGINT/SIGTERM/SIGHUP turned into the exit request that
// SDL's quit event makes (SDL would raise that event for the first two; here they are
// blocked, so the reason carries the signal's name), and SIGXFSZ ignored. An exit that has
// not finished kStuckExitSeconds after the signal (a frame thread stuck in a script loop
// that never takes the request, or an exit held in the world's code, wherever it began),
// or a second signal, ends the process with the reason logged, without waiting for the
// frame thread, once the user's settings are written and the ports file removed. A
// start-up that has not reached its frame loop and has not moved for
// kStuckStartUpSeconds after the signal (one waiting on a display that does not answer)
// ends the same way. The CPU Vulkan driver the install script fetched is named to the
// Vulkan loader when the user names none. Returns 1 when start-up failed, else 0; a run
// whose display or window was lost ends without its static destructors (DisplayErrors.h).
#include "AppStartupProfiler.h"
#include "Context.h"
#include "Studio.h"
#include "StudioText.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/DisplayErrors.h"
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

const char* SignalName(int sig)
{
  switch (sig) {
  case SIGINT: return "SIGINT";
  case SIGTERM: return "SIGTERM";
  case SIGHUP: return "SIGHUP";
  default: return "";
  }
}

// Waits for SIGINT, SIGTERM and SIGHUP (blocked in every other thread) and requests the exit.
class SignalWatcher {
public:
  SignalWatcher()
  {
    sigemptyset(&mSet);
    sigaddset(&mSet, SIGINT);
    sigaddset(&mSet, SIGTERM);
    // A closed terminal ends the run as SIGTERM does.
    sigaddset(&mSet, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &mSet, nullptr); // inherited by every thread made after this
    mThread = std::thread([this] { Run(); });
  }
  ~SignalWatcher()
  {
    mStop = true;
    mThread.join();
  }

private:
#if defined(__SANITIZE_ADDRESS__)
  // The sanitised build runs the close several times slower, the world's close budget
  // among it (its script clocks scale the same way).
  static constexpr double kStuckExitSeconds = 20.0;
#else
  static constexpr double kStuckExitSeconds = 10.0;
#endif
  static constexpr double kStuckStartUpSeconds = 5.0;

  void Run()
  {
    const timespec wait{0, 100 * 1000 * 1000};
    double signalled = -1.0;
    double exitBegan = -1.0;
    const char* name = "";
    while (!mStop) {
      const int sig = sigtimedwait(&mSet, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
        name = SignalName(sig);
        if (signalled >= 0.0) End(name, "a second signal while the exit is pending");
        signalled = ke::KELog::Now();
        ke::studio::GetContext().RequestExitApp(std::string("SDL quit event (") + name + ")");
      }
      if (signalled < 0.0) continue;
      // Before the frame loop the frame thread enters no timed scope: a start-up that has
      // passed no phase since the signal for a while is waiting on something that does not
      // come (a display that does not answer), and would never take the request.
      if (!ke::studio::GetContext().mFrameLoopReached.load() && ke::KELog::Now() - signalled >= kStuckStartUpSeconds &&
          ke::GetAppStartupProfiler().SecondsSinceLastPhase() >= kStuckStartUpSeconds) {
        const std::string display = ke::platform::DisplayBeingOpened();
        End(name, display.empty()
                    ? "the start-up has not moved for " + std::to_string(int(kStuckStartUpSeconds)) +
                        " s and has not reached its frame loop"
                    : "the start-up waits on the display '" + display + "', which does not answer");
      }
      // A desktop that sends one signal expects the process gone within seconds, whatever
      // holds it: a frame thread that has not moved since the signal (it never took the
      // request), or an exit that began and hangs (the world's code run at the close). The
      // exit begins at the signal, or when the start-up it interrupted reaches the frame
      // loop, which takes the request at once.
      if (exitBegan < 0.0 && ke::studio::GetContext().mFrameLoopReached.load()) exitBegan = ke::KELog::Now();
      if (exitBegan < 0.0 || ke::KELog::Now() - exitBegan < kStuckExitSeconds) continue;
      const auto [scope, since] = ke::KELog::GetMainThreadScope();
      if (since <= signalled) End(name, "the frame thread is stuck on '" + scope + "'");
      End(name, "the exit has not finished within " + std::to_string(int(kStuckExitSeconds)) + " s" +
                  (scope.empty() ? std::string() : " (the frame thread is on '" + scope + "')"));
    }
  }

  // The settings and the ports file take a moment to write; a store that the stuck thread
  // holds does not hold the end longer than this.
  static constexpr double kEndWriterSeconds = 3.0;

  [[noreturn]] static void End(const char* signal, const std::string& why)
  {
    // An error, not a critical line: the user's signals are no crash, and a critical line
    // leaves a crash report.
    KE_LOG_ERROR("Ending the process after {}: {} (exit code 3)", signal, why);
    if (!ke::studio::GetContext().RunEndWriter(kEndWriterSeconds))
      KE_LOG_ERROR("Ending the process: the user config and the ports file were not written within {} s",
                   kEndWriterSeconds);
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
  // After a lost display or window the window library keeps what it could not close (the
  // GL driver's threads among it), and a thread that met the loss may be parked: no static
  // destructor may run under them. The log is shut down already.
  if (ke::platform::IsDisplayLost() || ke::platform::IsWindowLibraryLeftOpen()) {
    std::fflush(stdout);
    std::_Exit(initFailed ? 1 : 0);
  }
  return initFailed ? 1 : 0;
}
