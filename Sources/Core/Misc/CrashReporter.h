// The crash reporter: our own small stand-in for a native crash-report
// library. ke::crashrpt::Init (CrashReporting.h) configures and starts it; the
// crash-report forwarding (tags, breadcrumbs, message events) calls the
// Reporter* functions below while reporting is on.
//
// Everything lives in the database folder (".sentry-native" in the user data
// folder):
//   scope.json            release, environment, tags and attachments of this run
//   session.json          this run's session ("ok", then "exited" or "crashed")
//   last_session.json     the previous run's session, finalised at start-up
//   breadcrumbs.json      the breadcrumb ring, written at close
//   reports/<id>.json.tmp a crash report being written; one a crash left cut (a fault
//                         or a kill inside the writer) is completed at the next start
//                         from its whole members and sent, one with none removed, and
//                         one larger than any the handler writes removed unread
//   reports/<id>.json     reports waiting for upload: message events and crashes;
//                         at start the newest kReportsKeptAtStart are kept, at most
//                         kReportsMaxBytesAtStart together, and older ones removed
//
// Fatal signals (on an alternate stack) and escaped exceptions write a crash
// report with async-signal-safe calls only. Reports are uploaded, with their
// attachments, only when the options name an http(s) endpoint; otherwise they
// stay in the folder. A report of this run sends this run's attachments; one left in
// the folder by an earlier run sends only the files it names inside the reports folder. Depends on nothing but the C++ and POSIX libraries, the
// log folder's forwarding and file pruning (libcurl for the upload, when linked).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ke::crashrpt {

// The reporter's diagnostic callback: level -1 debug, 0 info, 1 warning,
// 2 error, 3 fatal; a printf format and its arguments.
using ReporterLoggerFunc = void (*)(int level, const char* format, va_list args, void* userData);

// Runs before each message event is stored and sent; false drops the event.
using ReporterBeforeSendFunc = bool (*)(std::string& eventJson, void* userData);

// The reports folder at start: a run adds a few reports (its crash, critical lines, a
// world's script errors), each at most some hundred KiB with its breadcrumbs.
inline constexpr size_t kReportsKeptAtStart = 50;
inline constexpr uint64_t kReportsMaxBytesAtStart = 32ull * 1024 * 1024;

struct ReporterOptions {
  std::string endpoint;                 // http(s) URL; empty keeps reports local
  std::string handlerPath;              // no out-of-process handler on this platform: kept, unused
  std::string databasePath;             // the ".sentry-native" folder
  std::vector<std::string> attachments; // files sent with every report
  std::string release;
  std::string environment;
  std::string transportThreadName;
  bool debug = false;                   // debug and info diagnostics to the logger callback
  ReporterLoggerFunc logger = nullptr;
  void* loggerData = nullptr;
  bool autoSessionTracking = true;
  ReporterBeforeSendFunc beforeSend = nullptr;
  void* beforeSendData = nullptr;
};

// Starts the reporter: creates the database folder, prunes the reports
// folder, finalises the previous session, installs the crash handlers and
// queues the pending reports for upload.
// False when already started or the folder cannot be made.
bool ReporterInit(const ReporterOptions& options);

// Ends the session, removes the crash handlers and stops the transport
// thread (an upload in progress finishes first). False when not started.
bool ReporterClose();

bool ReporterIsStarted();

// A tag on every later report; false for an empty key or when not started.
bool ReporterSetTag(std::string_view key, std::string_view value);

// Adds a breadcrumb to the ring (the oldest is dropped past 100); the level
// is the name the breadcrumb carries ("debug", "info", ... "fatal").
bool ReporterAddBreadcrumb(std::string_view message, std::string_view levelName);

// Stores a message event with the calling thread's stack trace when asked,
// queues it for upload and returns its id; empty (the nil id) when the
// reporter is not started, the hook dropped it or it could not be written.
std::string ReporterCaptureMessage(int level, std::string_view message, bool attachStacktrace);

// The database folder of the running reporter; empty when not started.
std::string ReporterDatabasePath();

// Gives the calling thread its own alternate signal stack so that a stack
// overflow on it is still reported. Every thread the process starts, its
// libraries' included, gets one before its code runs (ThreadStarts.cpp), the
// first thread at the process's start; a second call does nothing.
void ReporterPrepareThread();

// What a crash still writes before the process ends by its signal (the shell's user
// files): run on a thread of its own that the crash handler wakes after the report,
// which waits for it at most `seconds` (two threads wait, "crash end 1" and "crash end
// 2", so that a fault on one still has the other write). A writer that has not finished
// within the bound leaves a line on the standard error. An empty writer sets none;
// closing the reporter clears it.
void SetCrashEndWriter(std::function<void()> writer, double seconds);

// Whether a crash is being reported (or was): its handler then ends the process by its
// signal once the report and the crash's end writer are done.
bool ReporterCrashInProgress();

// For an end that ends the process itself: claims the end with the exchange the crash
// handler makes, so that exactly one of them decides. True: no crash is being reported,
// and a fault from now on is passed on to end the process by its signal, unreported;
// false: a crash is being reported and ends the process.
bool ReporterClaimTheEnd();

// Blocks until the transport thread has no queued upload (or the timeout in
// seconds has passed); true when the queue is empty.
bool ReporterFlush(double timeoutSeconds);

} // namespace ke::crashrpt
