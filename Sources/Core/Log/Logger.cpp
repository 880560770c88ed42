#include "Logger.h"

#include "CrashReportForwarding.h"
#include "KELog.h"
#include "Log.h"
#include "LogRedaction.h"
#include "LoggerImpl.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

// The compiled spdlog library instantiates its base sink for std::mutex only;
// the duplicate filter and the breadcrumb sink need the recursive form.
template class spdlog::sinks::base_sink<std::recursive_mutex>;

namespace ke {
namespace {

// Never destroyed: threads and objects with static lifetime may still log
// while the program's statics are torn down at exit.
struct LoggerState {
  std::mutex mutex;
  std::string name;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<LogSinkSet> sinkSet;
};
LoggerState& State()
{
  static LoggerState* state = new LoggerState();
  return *state;
}
std::atomic<uint32_t> gLevel{6};

spdlog::level::level_enum ToSpd(uint32_t level)
{
  switch (level) {
    case 0: return spdlog::level::critical;
    case 1: return spdlog::level::err;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::debug;
    case 5: return spdlog::level::trace;
    default: return spdlog::level::off;
  }
}

std::string FormatLine(spdlog::formatter& formatter, const spdlog::details::log_msg& msg)
{
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

bool DebuggerAttached()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
  return false;
}

// The engine libraries often say one event twice, side by side: once into their text stream
// (which reaches vlog without a source file, one line at a time) and once through a log
// call (one text, maybe of several lines). The second saying of such an event on one
// thread is dropped, whichever way came first; repeats along one way stay (the duplicate
// filter counts those).
constexpr size_t kKeySize = 48;
constexpr size_t kEventLines = 8;
struct LineKeyText {
  char text[kKeySize];
  size_t size = 0;
  std::string_view View() const { return std::string_view(text, size); }
  void Set(std::string_view key)
  {
    size = key.size(); // at most kKeySize: LineKey's cut
    std::memcpy(text, key.data(), size);
  }
};
// Trivially destructible: static destructors that log run after this thread's thread_local
// objects are gone.
struct LastEvent {
  // The stream's lines since the last log call (the latest kEventLines of them).
  LineKeyText streamLines[kEventLines];
  size_t streamCount = 0;
  // The lines of the last log call the stream has not yet repeated.
  LineKeyText callLines[kEventLines];
  size_t callCount = 0;
  size_t callNext = 0;
  std::chrono::steady_clock::time_point at;
};
thread_local LastEvent tLastEvent;

// The part of a line both ways share: without the stream's level word and the blanks and
// punctuation around it, its first 48 characters.
std::string_view LineKey(std::string_view text)
{
  const auto trim = [&] {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  };
  trim();
  for (std::string_view word : {"Warning:", "Warn:", "Error:", "Note:", "Critical:", "Fatal:"})
    if (text.starts_with(word)) {
      text.remove_prefix(word.size());
      trim();
      break;
    }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.' || text.back() == '!'))
    text.remove_suffix(1);
  return text.substr(0, kKeySize);
}

// True when this text repeats the event just logged the other way; else it is noted.
bool RepeatsTheOtherWay(std::string_view text, bool fromStream)
{
  const auto now = std::chrono::steady_clock::now();
  LastEvent& last = tLastEvent;
  const bool recent = now - last.at < std::chrono::seconds(1);
  last.at = now;
  if (fromStream) {
    const std::string_view key = LineKey(text);
    if (key.empty()) return false;
    if (recent && last.callNext < last.callCount && last.callLines[last.callNext].View() == key) {
      ++last.callNext;
      return true;
    }
    last.callCount = last.callNext = 0;
    if (last.streamCount == kEventLines) {
      std::memmove(last.streamLines, last.streamLines + 1, sizeof(LineKeyText) * (kEventLines - 1));
      --last.streamCount;
    }
    last.streamLines[last.streamCount++].Set(key);
    return false;
  }
  // A call's lines, each keyed as the stream would key it.
  LineKeyText lines[kEventLines];
  size_t count = 0;
  bool fits = true;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view key = LineKey(text.substr(start, end - start));
    start = end + 1;
    if (key.empty()) continue;
    if (count == kEventLines) {
      fits = false;
      break;
    }
    lines[count++].Set(key);
  }
  bool repeats = recent && fits && count > 0 && count <= last.streamCount;
  for (size_t i = 0; repeats && i < count; ++i)
    repeats = lines[i].View() == last.streamLines[last.streamCount - count + i].View();
  last.streamCount = 0;
  last.callCount = last.callNext = 0;
  if (repeats) return true;
  if (fits) {
    std::memcpy(last.callLines, lines, sizeof(LineKeyText) * count);
    last.callCount = count;
  }
  return false;
}

} // namespace

DebugOutputSink::DebugOutputSink() : mAttached(DebuggerAttached()) {}

void DebugOutputSink::sink_it_(const spdlog::details::log_msg& msg)
{
  if (!mAttached) return;
  const std::string line = FormatLine(*formatter_, msg);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogEntrySink::sink_it_(const spdlog::details::log_msg& msg)
{
  std::string line = FormatLine(*formatter_, msg);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (msg.level >= spdlog::level::err && msg.level != spdlog::level::off)
    KELog::AddErrorEntry(line);
  else
    KELog::AddEntry(line);
}

void CrashBreadcrumbSink::sink_it_(const spdlog::details::log_msg& msg)
{
  if (mForwarding) return;
  mForwarding = true;
  const std::string line = FormatLine(*formatter_, msg);
  int level = 0;
  switch (msg.level) {
    case spdlog::level::trace:
    case spdlog::level::debug: level = -1; break;
    case spdlog::level::info: level = 0; break;
    case spdlog::level::warn: level = 1; break;
    case spdlog::level::err: level = 2; break;
    case spdlog::level::critical: level = 3; break;
    default: break;
  }
  crashrpt::AddBreadcrumb(level, line);
  if (msg.level == spdlog::level::critical) crashrpt::AddLevelMessage(3, line);
  mForwarding = false;
}

LogSinkSet::LogSinkSet() : dup_filter_sink(std::chrono::seconds(5)) {}

std::shared_ptr<LogSinkSet> GetLogSinkSet()
{
  LoggerState& s = State();
  std::lock_guard lock(s.mutex);
  return s.sinkSet;
}

bool LogLevelEnabled(uint32_t level) noexcept
{
  const uint32_t current = gLevel.load(std::memory_order_relaxed);
  return current < 6 && level <= current;
}

void vlog(const char* file, int line, const char* func, uint32_t level, fmt::string_view format,
          fmt::format_args args) noexcept
{
  std::shared_ptr<spdlog::logger> logger = GetLogger();
  if (!logger) return;
  try {
    std::string text = fmt::vformat(format, args);
    if (logger->should_log(ToSpd(level)) && RepeatsTheOtherWay(text, file == nullptr)) return;
    RedactSecrets(text);
    logger->log(spdlog::source_loc{file, line, func}, ToSpd(level), spdlog::string_view_t(text));
  } catch (...) {
    // A log call never throws into its caller (a bad format, no memory).
  }
}

bool InitLogger(const std::string& name, uint32_t level, bool addStdoutSink, uint32_t flushLevel)
{
  std::vector<spdlog::sink_ptr> sinks;
  if (addStdoutSink) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  sinks.push_back(std::make_shared<DebugOutputSink>());
  sinks.push_back(std::make_shared<LogEntrySink>());
  sinks.push_back(std::make_shared<CrashBreadcrumbSink>());
  auto sinkSet = std::make_shared<LogSinkSet>();
  sinkSet->set_sinks(std::move(sinks));

  auto logger = std::make_shared<spdlog::logger>(name, sinkSet);
  logger->set_level(ToSpd(level));
  logger->flush_on(ToSpd(flushLevel));
  // Registered so that the library's flusher writes buffered lines out once a second:
  // a killed process keeps all but its last second of log.
  spdlog::drop(name);
  spdlog::register_logger(logger);
  spdlog::flush_every(std::chrono::seconds(1));

  LoggerState& s = State();
  std::lock_guard lock(s.mutex);
  s.name = name;
  s.logger = std::move(logger);
  s.sinkSet = std::move(sinkSet);
  gLevel.store(level, std::memory_order_relaxed);
  return true;
}

void SetLogLevel(uint32_t level)
{
  LoggerState& s = State();
  std::lock_guard lock(s.mutex);
  if (!s.logger) return;
  s.logger->set_level(ToSpd(level));
  gLevel.store(level, std::memory_order_relaxed);
}

std::string GetLoggerName()
{
  LoggerState& s = State();
  std::lock_guard lock(s.mutex);
  return s.name;
}

std::shared_ptr<spdlog::logger> GetLogger()
{
  LoggerState& s = State();
  std::lock_guard lock(s.mutex);
  return s.logger;
}

void FlushLogger()
{
  if (auto logger = GetLogger()) logger->flush();
}

void ShutdownLogger()
{
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<LogSinkSet> sinkSet;
  std::string name;
  {
    LoggerState& s = State();
    std::lock_guard lock(s.mutex);
    logger = std::move(s.logger);
    sinkSet = std::move(s.sinkSet);
    name = s.name;
    gLevel.store(6, std::memory_order_relaxed);
  }
  if (!logger) return;
  logger->flush();
  spdlog::drop(name);
}

} // namespace ke
