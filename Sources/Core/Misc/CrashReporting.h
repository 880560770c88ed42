// Crash reporting: the application shell starts the crash reporter
// (CrashReporter.h) once during start-up with the build's identity and the log
// files, and closes it at the end of the run. While it runs, the crash-report
// forwarding hands it tags, breadcrumbs and message events, and fatal signals
// and escaped exceptions leave a report in "<data folder>/.sentry-native".
// Reports are uploaded only to the endpoint the settings name.
#pragma once

#include "Core/Log/CrashReportForwarding.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace ke {
class FilePath;
}

namespace ke::crashrpt {

// Starts the reporter; true when it runs (reporting is on). The endpoint may
// be empty: reports then stay local. The handler path is accepted for the
// shell's option and unused here (the handlers run in-process).
// The attachments are UTF-8 paths, as ke::GetLogFiles gives them.
bool Init(const std::string& endpoint, const std::string& version, const std::string& branch,
          const std::string& commit, const std::string& config, const std::vector<std::string>& attachments,
          const FilePath& dataFolder, const FilePath& handlerPath, bool debug);

// Turns reporting off, then closes the reporter.
void Close();

// Whether reporting is on: ke::crashrpt::IsReportingOn (CrashReportForwarding.h).

// The reporter's diagnostics into the program's log as "[Sentry] ...".
void SentryLoggerFunc(int level, const char* format, va_list args, void* userData);

// Test operations for the whole reporting chain.
void TriggerCrash();         // writes through an invalid pointer: the process ends
void TriggerException();     // an exception escapes a thread: the process ends
void TriggerCriticalError(); // a critical log message: a breadcrumb and an event

// For an end that would end the process itself (with exit code 0, say) while a crash is
// being reported on another thread: the crash wins. Returns at once when no crash is being
// reported, and a later fault then ends the process by its signal, unreported; otherwise
// waits for the crash to end the process by its signal and, should it not within a bound,
// ends it with exit code 3.
void YieldTheEndToACrashInProgress();

// The crash tests' hook: from the call on, SIGUSR2 sent to a thread overflows that thread's
// stack (its handler runs on the thread's own stack and recurses into the guard region).
void ArmStackOverflowOnSignalForTests();

} // namespace ke::crashrpt
