// The studio's one call into crash reporting at start-up: what reports carry and where
// the report database lies. None is built in: the endpoint comes from the option or the
// environment, and without one reports stay in the database. Tags pass through the log
// redaction (SetKeyValue); the attached log file was redacted as it was written.
#include "StudioCrashReporting.h"
#include "Studio.h"

#include "BuildStamp.h"
#include "Context.h"
#include "StudioText.h"

#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/Log.h"
#include "Core/Log/LogFiles.h"
#include "Core/Misc/CrashReporter.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Text/CommandLine.h"

#include <fmt/format.h>

#include <cstdlib>

// The host of the commit pages ("https://host"); empty leaves "Commit URL" unset.
#ifndef KE_COMMIT_PAGE_HOST
#define KE_COMMIT_PAGE_HOST ""
#endif

namespace ke::studio {

namespace {
// Room for a write that syncs on a busy disk (a loaded machine took more than 3 s), and
// still an end within 10 s of the crash.
constexpr double kCrashEndWriterSeconds = 6.0;
} // namespace

std::string ChooseCrashReportEndpoint(const CommandLine& commandLine, const char* environmentValue)
{
  std::string endpoint = commandLine.GetOption("crash-report-endpoint", "");
  if (endpoint.empty() && environmentValue) endpoint = environmentValue;
  return endpoint;
}

void Studio::InitCrastReporting(const FilePath& executableFolder)
{
  const CommandLine& cmd = *mCommandLine;
  const bool debug = cmd.HasOption("sentry-debug");
  const FilePath handler = cmd.GetPathOption("sentry-crashpad", executableFolder.Join("crashpad_handler"));
  const std::string version = fmt::format("{}.{}.{}", kVersionMajor, kVersionMinor, kVersionBuild);
  const std::string config = fmt::format("{}/Linux x64/{}", mSideName, kBuildConfig);
  // The endpoint carries the service's key: it is never logged here.
  const std::string endpoint = ChooseCrashReportEndpoint(cmd, std::getenv("KE_CRASH_REPORT_ENDPOINT"));
  if (!crashrpt::Init(endpoint, version, kBuildGitBranch, kBuildGitHash, config, GetLogFiles(),
                      GetContext().mUserDataPath, handler, debug))
    KE_LOG_WARN("Failed to initialize crash reporting subsystem");
  // A crash writes the user's files as a second signal's end does: ended by its signal
  // alone, it left the settings unwritten and the ports file behind.
  crashrpt::SetCrashEndWriter(
    [] {
      if (!GetContext().RunEndWriter(kCrashEndWriterSeconds))
        KE_LOG_ERROR("The user config and the ports file were not written within {} s of the crash",
                     kCrashEndWriterSeconds);
    },
    kCrashEndWriterSeconds + 0.5);
  // The crash tests' hook: a SIGUSR2 the test sends to a thread of its choice overflows
  // that thread's stack.
  if (cmd.HasOption("stack-overflow-test")) {
    crashrpt::ArmStackOverflowOnSignalForTests();
    KE_LOG_WARN("stack-overflow-test: a SIGUSR2 sent to a thread of this process overflows its stack");
  }
  crashrpt::SetKeyValue("flavour-run", mSideName.c_str());
  crashrpt::SetKeyValue("flavour-build", mSideName.c_str());
  if (*KE_COMMIT_PAGE_HOST) {
    const std::string commitUrl = fmt::format("{}/internal/kelvane/-/commit/{}", KE_COMMIT_PAGE_HOST, kBuildGitHash);
    crashrpt::SetKeyValue("Commit URL", commitUrl.c_str());
  }
  crashrpt::SetKeyValue("Build Time", kBuildTime);
  // Reports leave the machine: the URLs go without their queries (tickets, sessions).
  const std::string plexaUrl = RedactUrlQueries(cmd.GetOption("plexa-url", ""));
  if (!plexaUrl.empty()) crashrpt::SetKeyValue("Plexa URL", plexaUrl.c_str());
  const std::string framingUrl = RedactUrlQueries(cmd.GetOption("framing-url", ""));
  if (!framingUrl.empty()) crashrpt::SetKeyValue("Framing URL", framingUrl.c_str());
}

} // namespace ke::studio
