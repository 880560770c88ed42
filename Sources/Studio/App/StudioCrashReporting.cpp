// The studio's one call into crash reporting at start-up: what reports carry and where
// the report database lies. The endpoint is a build setting (KE_CRASH_ENDPOINT); none is
// built in, so reports stay in the database until a build names one.
#include "Studio.h"

#include "Context.h"
#include "StudioText.h"

#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/Log.h"
#include "Core/Log/LogFiles.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Text/CommandLine.h"

#include <fmt/format.h>

#ifndef KE_CRASH_ENDPOINT
#define KE_CRASH_ENDPOINT ""
#endif

namespace ke::studio {

void Studio::InitCrastReporting(const FilePath& executableFolder)
{
  const CommandLine& cmd = *mCommandLine;
  const bool debug = cmd.HasOption("sentry-debug");
  const FilePath handler = cmd.GetPathOption("sentry-crashpad", executableFolder.Join("crashpad_handler"));
  const std::string version = fmt::format("{}.{}.{}", 77, 0, 1641);
  const std::string config = fmt::format("{}/Linux x64/{}", mSideName, KE_BUILD_CONFIG);
  if (!crashrpt::Init(KE_CRASH_ENDPOINT, version, KE_GIT_BRANCH, KE_GIT_HASH, config, GetLogFiles(),
                      GetContext().mUserDataPath, handler, debug))
    KE_LOG_WARN("Failed to initialize crash reporting subsystem");
  crashrpt::SetKeyValue("flavour-run", mSideName.c_str());
  crashrpt::SetKeyValue("flavour-build", mSideName.c_str());
  crashrpt::SetKeyValue("Build Time", KE_BUILD_TIME);
  // Reports leave the machine: the URLs go without their queries (tickets, sessions).
  const std::string plexaUrl = RedactUrlQueries(cmd.GetOption("plexa-url", ""));
  if (!plexaUrl.empty()) crashrpt::SetKeyValue("Plexa URL", plexaUrl.c_str());
  const std::string framingUrl = RedactUrlQueries(cmd.GetOption("framing-url", ""));
  if (!framingUrl.empty()) crashrpt::SetKeyValue("Framing URL", framingUrl.c_str());
}

} // namespace ke::studio
