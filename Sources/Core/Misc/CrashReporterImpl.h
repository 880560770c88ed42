// Internals shared by the crash reporter's files: the run's state, the
// preformatted pieces the crash handler writes, JSON text helpers and the
// upload transport. Only CrashReporter*.cpp and CrashHandler.cpp include it.
#pragma once

#include "CrashReporter.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ke::crashrpt::detail {

// Reporter diagnostics; debug and info only when the options ask for them.
void Diag(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends text as a JSON string literal (quotes included); invalid UTF-8
// bytes become U+FFFD so that every report parses.
void AppendJsonString(std::string& out, std::string_view text);

// Whole file into out; false when it cannot be opened, and when it holds more than
// maxBytes (tooBig, when given, then says so).
bool ReadWholeFile(const std::string& path, std::string& out, uint64_t maxBytes = UINT64_MAX,
                   bool* tooBig = nullptr);

// A cut report is read at the next start up to this size: the crash handler writes its
// breadcrumb ring (at most 100 KiB), the executable mappings (some hundred KiB) and a few
// KiB besides. A file past it is no report of the handler's, and reading it held the start
// for seconds with its whole size in memory.
inline constexpr uint64_t kCutReportMaxBytes = 16ull * 1024 * 1024;

std::string NewEventId();            // 32 lower-case hex digits
std::string IsoTimestamp();          // "2024-05-01T12:00:00.123Z", UTC

inline constexpr size_t kBreadcrumbCount = 100;
inline constexpr size_t kBreadcrumbBytes = 1024;

// One slot of the breadcrumb ring. The writer makes seq odd while it copies,
// so the crash handler can take a slot without a lock and skip a torn one.
struct BreadcrumbSlot {
  std::atomic<uint32_t> seq{0};
  uint32_t length = 0;
  char json[kBreadcrumbBytes];
};

// What the crash handler writes, prepared in normal context.
struct CrashPlan {
  char reportTmpPath[4096];
  char reportPath[4096];
  char sessionPath[4096];
  char eventId[33];
  const char* crashedSession = nullptr; // session.json text with status "crashed"
  size_t crashedSessionLength = 0;
};

CrashPlan& Plan();
BreadcrumbSlot* Breadcrumbs();           // kBreadcrumbCount slots
std::atomic<uint64_t>& BreadcrumbNext(); // count of breadcrumbs ever added

// The scope fragment ("release":...,"tags":{...},"attachments":[...]) the
// handler copies into a crash report; replaced whole when a tag changes.
std::atomic<const std::string*>& ScopeFragment();

// Breadcrumbs as a JSON array, oldest first (normal context).
std::string BreadcrumbsJson();

// The crash tests' hook: an address the writer of the report's fixed fields writes to
// among them (null: none), to fault there as a text that is no text would.
std::atomic<void*>& FaultInTheFixedFieldsForTests();

// The crash tests' hook: the step of the writer's start to fault in (0: none; 1 the claim
// of the report, 2 the open of its file, 3 the read of the fault point).
std::atomic<int>& FaultAtTheWriterStartForTests();

// The crash tests' hook: milliseconds the writer waits once it has claimed the report, as
// a slow disk makes it (0: none).
std::atomic<int>& HoldTheWriterAfterItsClaimForTests();

// Crash handlers: fatal signals on an alternate stack, std::terminate.
void InstallCrashHandlers();
void RemoveCrashHandlers();

// Upload transport: a thread that sends queued report files to the endpoint
// and removes each one the endpoint accepted.
bool TransportAvailable();
// runAttachments: this run's own attachments, sent with the reports this run writes.
bool TransportStart(const std::string& endpoint, const std::string& threadName,
                    const std::vector<std::string>& runAttachments);
void TransportQueue(const std::string& reportPath, bool writtenThisRun);
bool TransportFlush(double timeoutSeconds);
void TransportStop();

} // namespace ke::crashrpt::detail
