// The process entry of the studio executable (in place of the Windows GUI entry): the
// executable's path from /proc/self/exe, the arguments joined into the command-line text
// the option store parses, and SIGINT/SIGTERM turned into the exit request that SDL's
// quit event makes (SDL would raise that event for them; here they are blocked, so the
// reason carries the signal's name), and SIGXFSZ ignored. Returns 1 when start-up failed,
// else 0.
#include "Context.h"
#include "Studio.h"
#include "StudioText.h"

#include "Core/Text/CommandLine.h"
#include "km_t/TLogStream.h"

#include <atomic>
#include <cerrno>
#include <csignal>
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
  void Run()
  {
    const timespec wait{0, 100 * 1000 * 1000};
    while (!mStop) {
      const int sig = sigtimedwait(&mSet, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM)
        ke::studio::GetContext().RequestExitApp(sig == SIGINT ? "SDL quit event (SIGINT)" : "SDL quit event (SIGTERM)");
    }
  }

  sigset_t mSet;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

} // namespace

int main(int argc, char** argv)
{
  gLog.mConsoleWriter = &WriteConsole;
  // Past a file-size limit a write then fails with EFBIG and is reported where it was
  // made, instead of the signal ending the process (and every client's session with it).
  std::signal(SIGXFSZ, SIG_IGN);
  SignalWatcher signals;
  ke::CommandLine commandLine(ke::studio::JoinCommandLine(argc, argv), ExecutablePath(argc > 0 ? argv[0] : nullptr));
  const bool initFailed = ke::studio::Studio::Run(commandLine);
  return initFailed ? 1 : 0;
}
