// Forwarding of tags, breadcrumbs and message events to the crash reporter.
// The logger's breadcrumb sink calls these from the first log line on; they do
// nothing until crash reporting has started and installed its target, and
// again from the start of its close. It sits here, below the crash reporter,
// so that the logger can call it; the reporter (Core/Misc) fills the target.
// Messages and tag values pass through the log redaction first.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace ke::crashrpt {

// The reporter's entry points, installed by crash reporting when it starts.
struct ForwardingTarget {
  // A tag on every later report.
  bool (*setTag)(std::string_view key, std::string_view value) = nullptr;
  // A breadcrumb with its level name ("debug" ... "fatal").
  bool (*addBreadcrumb)(std::string_view message, std::string_view levelName) = nullptr;
  // A message event with the calling thread's stack trace; returns the event
  // id, empty (or the nil id) when the event was not recorded.
  std::string (*captureMessage)(int level, std::string_view message, bool attachStacktrace) = nullptr;
};

// Non-null turns reporting on (crash reporting's Init, after the reporter has
// started); null turns it off (first thing in its Close). The target must
// outlive the time it is installed.
void SetForwardingTarget(const ForwardingTarget* target);
bool IsReportingOn();

// The reporter's level name: -1 "debug", 0 "info", 1 "warning", 2 "error",
// 3 "fatal", "info" for anything else.
const char* LevelName(int level);

// A fault that a layer above answers for itself (a thread it parks, a call it leaves) is
// no crash: the crash handler asks it first, from the signal handler, before it writes a
// report. The claim returns only when the fault is not its own; it must be
// async-signal-safe. Null: none.
using FaultClaim = void (*)(int sig, siginfo_t* info, void* context);
void SetFaultClaim(FaultClaim claim);
FaultClaim GetFaultClaim();

bool SetKeyValue(const char* key, const char* value);
bool AddBreadcrumb(int level, std::string_view message);
bool AddLevelMessage(int level, std::string_view message);

} // namespace ke::crashrpt
