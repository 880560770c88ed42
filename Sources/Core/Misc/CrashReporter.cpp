// The crash reporter's run state: start and close, tags, breadcrumbs, message
// events and the session file. See CrashReporter.h for the folder layout.
#include "CrashReporterImpl.h"
#include "Core/Log/CrashReportForwarding.h"
#include "Core/Log/LogFiles.h"
#include "km_t/KmUtf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ke::crashrpt {
namespace detail {
namespace {

// A report's file in the reports folder: "<id>.json".
bool IsReportName(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

// gPlan, gScope and the breadcrumb ring are changed under this same mutex, but are laid out so
// that the crash handler can read them without taking it.
struct ReporterState {
  std::mutex mutex;
  // Set last in ReporterInit, once the plan, the session and the scope are ready; tags,
  // breadcrumbs and message events are refused until then.
  bool started = false;
  ReporterOptions options;
  std::string reportsDir;
  std::map<std::string, std::string> tags;
  std::string sessionId;
  std::string sessionStarted;
  // Every scope fragment and crashed-session text the handler may still be
  // reading stays alive until the handlers are removed.
  std::vector<std::unique_ptr<std::string>> retired;
};

ReporterState& State()
{
  static ReporterState* state = new ReporterState; // outlives every thread that may still log
  return *state;
}

// Static storage filled in ReporterInit before the handlers go in, so a crash needs no allocation
// to learn its paths and id.
CrashPlan gPlan;
BreadcrumbSlot gBreadcrumbs[kBreadcrumbCount];
// Counts breadcrumbs added since the start and does not wrap at the ring's size; the slot is the
// count modulo kBreadcrumbCount, so entry 250 lands in slot 50.
std::atomic<uint64_t> gBreadcrumbNext{0};
// Points at a string owned by ReporterState::retired, and is null while no run is active.
std::atomic<const std::string*> gScope{nullptr};

// Makes one level only: the parent must exist. EEXIST is also what a plain file of that name
// gives, hence the stat that insists on a folder.
bool MakeDir(const std::string& path)
{
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

// Writes through a temporary file beside the target so a reader never sees half a file.
bool WriteFileAtomic(const std::string& path, std::string_view data)
{
  // The temporary name follows from the target, so two writes to one target must not overlap. The
  // scope and session files are written under the state mutex, and a message event has a file name
  // of its own.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from what was accepted.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface at close, so the target is replaced only after close
  // succeeds. On failure the old target stays as it was.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// cap counts the terminator and must be at least 1, since cap - 1 would wrap at 0. Longer text is
// cut: a 33-byte buffer takes the 32 digits of an event id and its terminator.
void CopyToFixed(char* dst, size_t cap, const std::string& src)
{
  const size_t n = std::min(cap - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Caller holds the state mutex.
void PublishScope(ReporterState& s)
{
  // The fragment is a run of members without outer braces, so it can be spliced into a larger
  // object; scope.json gets its braces added below.
  std::string json = "\"release\":";
  AppendJsonString(json, s.options.release);
  json += ",\"environment\":";
  AppendJsonString(json, s.options.environment);
  json += ",\"tags\":{";
  bool first = true;
  for (const auto& [key, value] : s.tags) {
    if (!first) json += ',';
    first = false;
    AppendJsonString(json, key);
    json += ':';
    AppendJsonString(json, value);
  }
  json += "},\"attachments\":[";
  for (size_t i = 0; i < s.options.attachments.size(); ++i) {
    if (i) json += ',';
    AppendJsonString(json, s.options.attachments[i]);
  }
  json += ']';
  // Must come before the move below, which takes the text out of json.
  WriteFileAtomic(s.options.databasePath + "/scope.json", "{" + json + "}\n");
  auto owned = std::make_unique<std::string>(std::move(json));
  // The release store pairs with an acquire load, so a reader that sees the new pointer also sees
  // the finished text.
  gScope.store(owned.get(), std::memory_order_release);
  // The previous fragment is kept because the handler may be reading it. Each publish therefore
  // adds one string that lives until ReporterClose.
  s.retired.push_back(std::move(owned));
}

// Builds the \"ok\", \"crashed\" and \"exited\" texts alike, with the same id and start time.
// FinaliseLastSession searches for the status member byte for byte, so a change of spacing here
// must be made there too.
std::string SessionJson(const ReporterState& s, std::string_view status)
{
  std::string json = "{\"sid\":";
  AppendJsonString(json, s.sessionId);
  json += ",\"status\":";
  AppendJsonString(json, status);
  json += ",\"started\":";
  AppendJsonString(json, s.sessionStarted);
  json += ",\"release\":";
  AppendJsonString(json, s.options.release);
  json += ",\"environment\":";
  AppendJsonString(json, s.options.environment);
  json += "}\n";
  return json;
}

// The previous run left its session open when it ended without closing and
// without a crash report: it ended abnormally.
void FinaliseLastSession(ReporterState& s)
{
  const std::string path = s.options.databasePath + "/session.json";
  std::string text;
  // With no readable session.json there is nothing to finalise, and an existing last_session.json
  // stays.
  if (!detail::ReadWholeFile(path, text)) return;
  const std::string open = "\"status\":\"ok\"";
  // A status of \"exited\" or \"crashed\" does not match and is carried over unchanged.
  if (const size_t at = text.find(open); at != std::string::npos)
    text.replace(at, open.size(), "\"status\":\"abnormal\"");
  WriteFileAtomic(s.options.databasePath + "/last_session.json", text);
  unlink(path.c_str());
}

// Needs gPlan.sessionPath filled in first. Caller holds the state mutex.
void StartSession(ReporterState& s)
{
  s.sessionId = NewEventId();
  s.sessionStarted = IsoTimestamp();
  WriteFileAtomic(gPlan.sessionPath, SessionJson(s, "ok"));
  // The crashed text is prepared now so that the handler has only bytes to write. The plan's
  // pointer survives the move into retired because the string object itself stays where it is on
  // the heap.
  auto crashed = std::make_unique<std::string>(SessionJson(s, "crashed"));
  gPlan.crashedSession = crashed->c_str();
  gPlan.crashedSessionLength = crashed->size();
  s.retired.push_back(std::move(crashed));
}

// Sorting gives a fixed order by file name; the ids are random, so it is not an order by age. The
// false marks these as reports of earlier runs, which must not be sent with this run's
// attachments.
void QueuePendingReports(const ReporterState& s)
{
  std::vector<std::string> names;
  if (DIR* dir = opendir(s.reportsDir.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string_view name = e->d_name;
      // The name is copied into a string because readdir may reuse its entry on the next call.
      // Unfinished \".json.tmp\" files do not match.
      if (IsReportName(name)) names.emplace_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) TransportQueue(s.reportsDir + "/" + name, false);
}

} // namespace

bool ReadWholeFile(const std::string& path, std::string& out, uint64_t maxBytes, bool* tooBig)
{
  if (tooBig) *tooBig = false;
  // Only a regular file is read, and never waited for: a FIFO or a device named like a
  // report held the start (or the upload) until a signal ended it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // The check is made on the open descriptor, so it concerns the very file that is read even if
  // the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // Refuses an oversized file before any of it is read; a file of exactly maxBytes is accepted.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    if (tooBig) *tooBig = true;
    return false;
  }
  char buf[4096];
  out.clear();
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // out may hold part of the file here, so callers must go by the return value.
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is held to the bound too.
    if (out.size() > maxBytes) {
      close(fd);
      out.clear();
      if (tooBig) *tooBig = true;
      return false;
    }
  }
  close(fd);
  return true;
}

CrashPlan& Plan() { return gPlan; }
BreadcrumbSlot* Breadcrumbs() { return gBreadcrumbs; }
std::atomic<uint64_t>& BreadcrumbNext() { return gBreadcrumbNext; }
std::atomic<const std::string*>& ScopeFragment() { return gScope; }

// Copies the callback under the mutex and calls it after release, so a logger may add breadcrumbs
// without blocking on itself. Diag must not be called with the state mutex held, as it is not
// recursive.
void Diag(int level, const char* format, ...)
{
  ReporterLoggerFunc logger;
  void* data;
  bool debug;
  {
    ReporterState& s = State();
    std::lock_guard lock(s.mutex);
    logger = s.options.logger;
    data = s.options.loggerData;
    debug = s.options.debug;
  }
  // Levels -1 and 0 pass only with debug set; warnings and above pass whenever there is a logger.
  if (!logger || (!debug && level < 1)) return;
  va_list args;
  va_start(args, format);
  logger(level, format, args, data);
  va_end(args);
}

void AppendJsonString(std::string& out, std::string_view text)
{
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Keep a well-formed UTF-8 sequence whole; anything else is replaced.
    const size_t start = i;
    char32_t cp;
    // On success the decoder has moved i past the sequence, so the bytes from start to i are
    // copied as they stand.
    if (str::DecodeUtf8(text, i, cp)) {
      out.append(text.data() + start, i - start);
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

// Two 64-bit numbers, zero-padded to 16 digits each, give 32 digits plus the terminator. The
// engine has a mutex of its own, so this can be called with or without the state mutex.
std::string NewEventId()
{
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                static_cast<unsigned long long>(engine()));
  return buf;
}

std::string IsoTimestamp()
{
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps the milliseconds within the current second: 1500 ms since the epoch gives
  // 500.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// Caller holds the state mutex, which keeps ReporterAddBreadcrumb out, so the slots' seq need not
// be checked here.
std::string BreadcrumbsJson()
{
  std::string json = "[";
  const uint64_t next = gBreadcrumbNext.load(std::memory_order_acquire);
  // With 250 added, entries 150 to 249 are listed, starting at slot 50; with 30 added, entries 0
  // to 29.
  const uint64_t first = next > kBreadcrumbCount ? next - kBreadcrumbCount : 0;
  bool any = false;
  for (uint64_t i = first; i < next; ++i) {
    const BreadcrumbSlot& slot = gBreadcrumbs[i % kBreadcrumbCount];
    if (any) json += ',';
    json.append(slot.json, slot.length);
    any = true;
  }
  json += ']';
  return json;
}

} // namespace detail

using namespace detail;

namespace {

bool IsStringArray(const rapidjson::Value& v)
{
  if (!v.IsArray()) return false;
  for (const auto& e : v.GetArray())
    if (!e.IsString()) return false;
  return true;
}

// The exception's fields as WriteCrashReport writes them.
bool IsWrittenException(const rapidjson::Value& v)
{
  // \"type\" is the one required member; the others may be missing, but a name not listed below
  // rejects the exception.
  if (!v.IsObject() || !v.HasMember("type") || !v["type"].IsString()) return false;
  for (const auto& m : v.GetObject()) {
    const std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const bool ok = name == "type" || name == "value" || name == "address" || name == "pc" || name == "thread_name"
                      ? m.value.IsString()
                    : name == "signal" || name == "code" || name == "thread" ? m.value.IsInt64()
                                                                             : false;
    if (!ok) return false;
  }
  return true;
}

// A completed report holds the members the crash handler writes, each of the kind it
// writes: a cut report with other bytes after a plausible first line was completed into a
// file that did not parse, and sent as a report.
bool IsWrittenReport(const std::string& text)
{
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("event_id") || !doc.HasMember("exception"))
    return false;
  for (const auto& m : doc.GetObject()) {
    const std::string_view name(m.name.GetString(), m.name.GetStringLength());
    const rapidjson::Value& v = m.value;
    // Stays false for a name no branch knows. A member added to the handler's report must be added
    // here as well, or cut reports that hold it are removed instead of sent.
    bool ok = false;
    if (name == "event_id" || name == "level" || name == "platform" || name == "release" || name == "environment") {
      ok = v.IsString();
    } else if (name == "timestamp") {
      ok = v.IsInt64();
    } else if (name == "exception") {
      ok = IsWrittenException(v);
    } else if (name == "tags") {
      ok = v.IsObject();
      if (ok)
        for (const auto& tag : v.GetObject()) ok = ok && tag.value.IsString();
    } else if (name == "attachments" || name == "modules" || name == "writer_faults") {
      ok = IsStringArray(v);
    } else if (name == "stacktrace") {
      ok = v.IsObject() && v.MemberCount() == 1 && v.HasMember("frames") && IsStringArray(v["frames"]);
    } else if (name == "breadcrumbs") {
      ok = v.IsArray();
      if (ok)
        for (const auto& crumb : v.GetArray()) ok = ok && crumb.IsObject();
    } else if (name == "cut") {
      // Added by CompleteCutReports itself when it closes a cut report.
      ok = v.IsBool();
    }
    if (!ok) return false;
  }
  return true;
}

} // namespace

// A crash report the handler left cut ("<id>.json.tmp": a fault or a kill inside the
// writer) holds whole members, each ending with a line break, after its fixed fields:
// completed from them it is sent as any report; one without them, or whose completion is
// not a report as the handler writes it, is removed, and an empty one (the handler ended
// before its first write) too. Only regular files are read.
void CompleteCutReports(const std::string& folder)
{
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  // Names are gathered first because the loop below renames and removes files in the folder being
  // listed.
  std::vector<std::string> cut;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 9 && name.ends_with(".json.tmp")) cut.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : cut) {
    const std::string path = folder + "/" + name;
    // Drops the four characters of \".tmp\": \"ab.json.tmp\" becomes \"ab.json\".
    const std::string target = path.substr(0, path.size() - 4);
    std::string text;
    bool tooBig = false;
    if (!ReadWholeFile(path, text, kCutReportMaxBytes, &tooBig)) {
      if (tooBig) {
        struct stat st{};
        // The size is only for the message, and is 0 when it cannot be had.
        const unsigned long long bytes = lstat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
        unlink(path.c_str());
        Diag(1, "removed %s, a cut crash report larger than any the handler writes (%llu bytes, at most %llu)",
             path.c_str(), bytes, static_cast<unsigned long long>(kCutReportMaxBytes));
        continue;
      }
      Diag(1, "left %s alone: not a regular file that can be read", path.c_str());
      continue;
    }
    // Whatever follows the last line break is a member cut midway. An empty file has no line break
    // and is removed below, and so is a message event left as a temporary file, as it has no
    // exception member. A failed find gives npos, which is never less than lastLine.
    const size_t lastLine = text.rfind('\n');
    static constexpr std::string_view kStart = "{\"event_id\":";
    const bool whole = lastLine != std::string::npos && text.compare(0, kStart.size(), kStart) == 0 &&
                       text.find("\"exception\":{") < lastLine;
    if (whole) {
      text.resize(lastLine + 1);
      // A whole report ends with its closing brace on a line of its own.
      if (!text.ends_with("\n}\n")) text += ",\"cut\":true}\n";
      // The closing text starts with a comma, so it fits only after a complete member; a mismatch
      // shows up here as a parse error.
      if (!IsWrittenReport(text)) {
        unlink(path.c_str());
        Diag(1, "removed %s, a cut crash report whose completion is not a report as the handler writes it",
             path.c_str());
        continue;
      }
      // WriteFileAtomic's temporary name for this target is the cut file itself. It is rewritten
      // from the text in memory and renamed, so the unlink after success normally finds nothing
      // left.
      if (WriteFileAtomic(target, text)) {
        unlink(path.c_str());
        Diag(1, "completed the crash report %s that its writer left cut", target.c_str());
        continue;
      }
    }
    unlink(path.c_str());
    Diag(1, "removed %s, a crash report cut before its first whole part", path.c_str());
  }
}

// Works in steps and lets go of the state mutex between them, because CompleteCutReports and Diag
// take it themselves.
bool ReporterInit(const ReporterOptions& options)
{
  ReporterState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return false;
    // Stored before anything can fail, so that Diag already has the logger.
    s.options = options;
  }
  if (options.databasePath.empty() || !MakeDir(options.databasePath) ||
      !MakeDir(options.databasePath + "/reports")) {
    // Must precede the reset of the options, which would take the logger away.
    Diag(2, "failed to create the database folder %s", options.databasePath.c_str());
    std::lock_guard lock(s.mutex);
    s.options = {};
    return false;
  }
  // Runs before the pruning and the queueing, so completed reports count towards the limits and
  // are sent with the rest.
  CompleteCutReports(options.databasePath + "/reports");
  // Reports no endpoint took stay: without a bound, earlier runs' reports would fill the disk
  // and all be queued for upload below.
  if (const size_t pruned = PruneOldestFiles(options.databasePath + "/reports", IsReportName, kReportsKeptAtStart,
                                             kReportsMaxBytesAtStart))
    Diag(1, "removed the %zu oldest reports from %s/reports (the newest %zu, at most %llu MiB, are kept)", pruned,
         options.databasePath.c_str(), kReportsKeptAtStart,
         static_cast<unsigned long long>(kReportsMaxBytesAtStart >> 20));
  {
    std::lock_guard lock(s.mutex);
    s.reportsDir = options.databasePath + "/reports";
    s.tags.clear();
    // The slots keep their old text, but readers go by the count, so the ring is empty again.
    gBreadcrumbNext.store(0, std::memory_order_relaxed);
    // The id and file names of a possible crash report are settled now, so the handler need not
    // build them.
    const std::string eventId = NewEventId();
    CopyToFixed(gPlan.eventId, sizeof gPlan.eventId, eventId);
    CopyToFixed(gPlan.reportPath, sizeof gPlan.reportPath, s.reportsDir + "/" + eventId + ".json");
    CopyToFixed(gPlan.reportTmpPath, sizeof gPlan.reportTmpPath, s.reportsDir + "/" + eventId + ".json.tmp");
    CopyToFixed(gPlan.sessionPath, sizeof gPlan.sessionPath, options.databasePath + "/session.json");
    // Without session tracking this stays null and the plan offers no crashed session text.
    gPlan.crashedSession = nullptr;
    gPlan.crashedSessionLength = 0;
    // Must come before StartSession, which overwrites the same session.json.
    FinaliseLastSession(s);
    if (options.autoSessionTracking) StartSession(s);
    PublishScope(s);
    s.started = true;
  }
  // backtrace() loads the unwinder on first use, which must not happen inside a signal handler.
  void* warm[4];
  backtrace(warm, 4);
  // Comes after the plan, the session text and the scope are in place, since a signal may arrive
  // at once.
  InstallCrashHandlers();
  // Also what links the thread starts (ThreadStarts.cpp) into every program that reports
  // crashes: their objects sit in this static library and are linked only when referenced.
  ReporterPrepareThread();

  if (!options.endpoint.empty()) {
    if (TransportStart(options.endpoint, options.transportThreadName, options.attachments)) {
      QueuePendingReports(s);
    } else {
      Diag(2, "reports stay in %s: no upload transport for this endpoint", options.databasePath.c_str());
    }
  } else {
    // Level 0, so it is seen only with debug on.
    Diag(0, "no endpoint configured: reports stay in %s", options.databasePath.c_str());
  }
  return true;
}

bool ReporterClose()
{
  ReporterState& s = State();
  {
    std::lock_guard lock(s.mutex);
    if (!s.started) return false;
  }
  // Stopping the transport and the handlers happens outside the state mutex, which any Diag call
  // made meanwhile would need.
  TransportStop();
  RemoveCrashHandlers();
  std::lock_guard lock(s.mutex);
  WriteFileAtomic(s.options.databasePath + "/breadcrumbs.json", BreadcrumbsJson() + "\n");
  // \"exited\" replaces \"ok\", so the next start does not take this run for an abnormal end.
  if (s.options.autoSessionTracking) WriteFileAtomic(gPlan.sessionPath, SessionJson(s, "exited"));
  // Both pointers into retired are cleared before the strings are freed, and the handlers are
  // already removed by then.
  gScope.store(nullptr, std::memory_order_release);
  gPlan.crashedSession = nullptr;
  s.retired.clear();
  s.tags.clear();
  s.started = false;
  s.options = {};
  return true;
}

bool ReporterIsStarted()
{
  ReporterState& s = State();
  std::lock_guard lock(s.mutex);
  return s.started;
}

// A repeated key replaces its value. Each accepted call rebuilds the whole fragment and rewrites
// scope.json, even when the value is the same.
bool ReporterSetTag(std::string_view key, std::string_view value)
{
  if (key.empty()) return false;
  ReporterState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.started) return false;
  s.tags[std::string(key)] = std::string(value);
  PublishScope(s);
  return true;
}

bool ReporterAddBreadcrumb(std::string_view message, std::string_view levelName)
{
  ReporterState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.started) return false;
  std::string json = "{\"timestamp\":";
  AppendJsonString(json, IsoTimestamp());
  json += ",\"level\":";
  AppendJsonString(json, levelName);
  json += ",\"message\":";
  // Long messages are cut so the entry fits its slot; the cut never splits a UTF-8 sequence.
  constexpr size_t kRoom = kBreadcrumbBytes - 128;
  std::string_view text = message;
  // kRoom is 1024 - 128 = 896, and a sixth of it is 149. Up to 149 bytes need no check: 149 * 6 +
  // 2 quotes is 896 at worst. Of the 128 bytes held back, the keys, the timestamp and the closing
  // brace take 60, which leaves 68 for the quoted level name.
  if (text.size() > kRoom / 6) {
    std::string escaped;
    AppendJsonString(escaped, text);
    size_t keep = text.size();
    while (escaped.size() > kRoom && keep > 0) {
      // Scales the cut by how far the escaped text overshoots; keep - 1 guarantees progress and
      // keeps text[keep] in range. 3000 plain letters escape to 3002, so keep becomes 895, then
      // 894, whose 896 characters fit.
      keep = std::min(keep - 1, keep * kRoom / escaped.size());
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
      escaped.clear();
      AppendJsonString(escaped, text.substr(0, keep));
    }
    json += escaped;
  } else {
    AppendJsonString(json, text);
  }
  json += '}';

  // Relaxed is enough because writers hold the state mutex.
  const uint64_t index = gBreadcrumbNext.load(std::memory_order_relaxed);
  BreadcrumbSlot& slot = gBreadcrumbs[index % kBreadcrumbCount];
  const uint32_t seq = slot.seq.load(std::memory_order_relaxed);
  // Going from 4 to 5 marks the slot as being written, and the 6 stored after the copy marks it
  // whole. The fence keeps the odd mark ahead of the copied bytes.
  slot.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(slot.json, json.data(), json.size());
  slot.length = static_cast<uint32_t>(json.size());
  slot.seq.store(seq + 2, std::memory_order_release);
  // Advanced last, so a reader that goes by the count does not reach an entry before it is
  // complete.
  gBreadcrumbNext.store(index + 1, std::memory_order_release);
  return true;
}

std::string ReporterCaptureMessage(int level, std::string_view message, bool attachStacktrace)
{
  std::string frames;
  // The stack is taken and named before the state mutex is locked, so this slow work holds up no
  // other thread.
  if (attachStacktrace) {
    void* addrs[64];
    const int n = backtrace(addrs, 64);
    char** symbols = backtrace_symbols(addrs, n);
    frames.push_back('[');
    for (int i = 0; i < n; ++i) {
      if (i) frames += ',';
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", addrs[i]);
      frames += "{\"instruction_addr\":";
      AppendJsonString(frames, addr);
      // backtrace_symbols gives null when it cannot allocate; the frames then carry addresses
      // alone. Its result is one block, so a single free releases all the names.
      if (symbols) {
        frames += ",\"symbol\":";
        AppendJsonString(frames, symbols[i]);
      }
      frames += '}';
    }
    frames += ']';
    std::free(symbols);
  }

  ReporterBeforeSendFunc beforeSend;
  void* beforeSendData;
  std::string eventId = NewEventId();
  std::string json;
  std::string path;
  {
    ReporterState& s = State();
    std::lock_guard lock(s.mutex);
    if (!s.started) return {};
    // Copied while locked, so the hook and the file write below can go on after the mutex is
    // released.
    beforeSend = s.options.beforeSend;
    beforeSendData = s.options.beforeSendData;
    path = s.reportsDir + "/" + eventId + ".json";
    json = "{\"event_id\":";
    AppendJsonString(json, eventId);
    json += ",\"timestamp\":";
    AppendJsonString(json, IsoTimestamp());
    json += ",\"level\":";
    AppendJsonString(json, LevelName(level));
    json += ",\"platform\":\"native\",";
    // The fragment has no trailing comma, so one is added; without a fragment the comma after
    // \"native\" already leads on to the message.
    if (const std::string* scope = gScope.load(std::memory_order_acquire)) json += *scope + ",";
    json += "\"message\":{\"formatted\":";
    AppendJsonString(json, message);
    json += '}';
    if (attachStacktrace) {
      char tid[32];
      std::snprintf(tid, sizeof tid, "%ld", static_cast<long>(gettid()));
      json += ",\"threads\":{\"values\":[{\"id\":";
      json += tid;
      json += ",\"current\":true,\"stacktrace\":{\"frames\":" + frames + "}}]}";
    }
    json += ",\"breadcrumbs\":" + BreadcrumbsJson() + "}\n";
  }
  // The hook runs without the reporter's lock: it may log, and logging may add breadcrumbs.
  if (beforeSend && !beforeSend(json, beforeSendData)) return {};
  // Writes the text as the hook left it, since the hook may edit it in place.
  if (!WriteFileAtomic(path, json)) {
    Diag(2, "failed to write the event %s", path.c_str());
    return {};
  }
  // Queued only once the file is complete under its final name; true marks it as written by this
  // run, so this run's attachments go with it.
  TransportQueue(path, true);
  return eventId;
}

std::string ReporterDatabasePath()
{
  ReporterState& s = State();
  std::lock_guard lock(s.mutex);
  return s.started ? s.options.databasePath : std::string();
}

bool ReporterFlush(double timeoutSeconds) { return TransportFlush(timeoutSeconds); }

} // namespace ke::crashrpt
