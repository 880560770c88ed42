#include "CrashReporting.h"

#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "CrashReporter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <csignal>
#include <thread>

namespace ke::crashrpt {
namespace {

// What the forwarding calls while reporting is on.
const ForwardingTarget kReporterTarget{ReporterSetTag, ReporterAddBreadcrumb, ReporterCaptureMessage};

bool FlushBeforeSend(std::string&, void*)
{
  ke::FlushLogger();
  return true;
}

} // namespace

bool Init(const std::string& endpoint, const std::string& version, const std::string& branch,
          const std::string& commit, const std::string& config, const std::vector<std::string>& attachments,
          const FilePath& dataFolder, const FilePath& handlerPath, bool debug)
{
  KE_LOG_INFO("Sentry crash reporting is enabled in this build");
  ReporterOptions options;
  options.endpoint = endpoint;
  if (!handlerPath.IsEmpty()) options.handlerPath = handlerPath.ToString();
  options.databasePath = dataFolder.Join(".sentry-native").ToString();
  options.attachments = attachments;
  options.release = commit;
  options.environment = "development";
  options.transportThreadName = "Sentry event transport thread";
  options.debug = debug;
  options.logger = SentryLoggerFunc;
  options.loggerData = nullptr;
  options.autoSessionTracking = true;
  options.beforeSend = FlushBeforeSend;

  if (!ReporterInit(options)) {
    KE_LOG_ERROR("Failed to initialize Sentry crash reporting");
    return false;
  }
  ReporterSetTag("version", version);
  ReporterSetTag("branch", branch);
  ReporterSetTag("commit", commit);
  ReporterSetTag("config", config);
  SetForwardingTarget(&kReporterTarget);
  return true;
}

void Close()
{
  SetForwardingTarget(nullptr);
  if (!ReporterClose()) KE_LOG_WARN("Failed to close Sentry crash reporting");
}

void SentryLoggerFunc(int level, const char* format, va_list args, void* /*userData*/)
{
  char buffer[2048];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (needed < 0) buffer[0] = '\0';
  if (needed >= static_cast<int>(sizeof buffer)) KE_LOG_WARN("Insufficient buffer space to log Sentry message fully.");
  switch (level) {
    case -1: KE_LOG_DEBUG("[Sentry] {}", buffer); break;
    case 0: KE_LOG_INFO("[Sentry] {}", buffer); break;
    case 1: KE_LOG_WARN("[Sentry] {}", buffer); break;
    case 2: KE_LOG_ERROR("[Sentry] {}", buffer); break;
    case 3: KE_LOG_CRITICAL("[Sentry] {}", buffer); break;
    default: KE_LOG_TRACE("[Sentry] {}", buffer); break;
  }
}

namespace {

// Deep enough to run off any thread's stack; the volatile frame keeps the compiler from
// turning it into a loop.
int OverflowDeeper(int depth)
{
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return frame[0]; // never: depth only grows
  return OverflowDeeper(depth + 1) + frame[0];
}

void OverflowOnSignal(int) { OverflowDeeper(0); }

} // namespace

void YieldTheEndToACrashInProgress()
{
  // Claimed, not looked at: a fault whose handler began after a look ended the process as
  // a close, with exit code 0 and its report cut.
  if (ReporterClaimTheEnd()) return;
  // The crash's report and end writer take at most some seconds (the end writer's bound).
  constexpr double kCrashEndSeconds = 15.0;
  KE_LOG_ERROR("A crash is being reported: the crash ends the process");
  FlushLogger();
  std::this_thread::sleep_for(std::chrono::duration<double>(kCrashEndSeconds));
  KE_LOG_ERROR("The crash being reported has not ended the process within {} s: ending it (exit code 3)",
               kCrashEndSeconds);
  FlushLogger();
  std::_Exit(3);
}

void ArmStackOverflowOnSignalForTests()
{
  struct sigaction action {};
  action.sa_handler = &OverflowOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0; // not SA_ONSTACK: the overflow is the thread's own stack's
  sigaction(SIGUSR2, &action, nullptr);
}

void TriggerCrash()
{
  KE_LOG_INFO("{}", "void __cdecl ke::crashrpt::TriggerCrash(void)");
  // volatile: the compiler must not reason the write away.
  char* volatile invalid = reinterpret_cast<char*>(1);
  for (int i = 0; i < 100; ++i) invalid[i] = 1;
}

void TriggerException()
{
  KE_LOG_INFO("{}", "void __cdecl ke::crashrpt::TriggerException(void)");
  std::thread thread([] { throw std::runtime_error("WTH an exception leaked out"); });
  thread.join();
}

void TriggerCriticalError()
{
  KE_LOG_INFO("{}", "void __cdecl ke::crashrpt::TriggerCriticalError(void)");
  KE_LOG_CRITICAL("Something very bad happened. Error id {}", std::rand() % 1000);
}

} // namespace ke::crashrpt
