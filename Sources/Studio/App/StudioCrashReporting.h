// Where crash reports go: the endpoint comes from the run's settings, never from the build.
#pragma once

#include <string>

namespace ke {
class CommandLine;
}

namespace ke::studio {

// The option `crash-report-endpoint`, else the environment's KE_CRASH_REPORT_ENDPOINT
// (environmentValue, null when unset), else empty: reports then stay in the local
// database. No endpoint is built in.
std::string ChooseCrashReportEndpoint(const CommandLine& commandLine, const char* environmentValue);

} // namespace ke::studio
