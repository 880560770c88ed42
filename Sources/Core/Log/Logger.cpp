#include "Logger.h"

#include "CrashReportForwarding.h"
#include "KELog.h"
#include "Log.h"
#include "LogGate.h"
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
std::atomic<LogLineGate> gGate{nullptr};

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

} // namespace

namespace detail {
constinit thread_local void* tLogGateOwner = nullptr;
constinit thread_local int tLogGateBypass = 0;
} // namespace detail

void SetLogLineGate(LogLineGate gate) noexcept { gGate.store(gate, std::memory_order_release); }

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
    RedactSecrets(text);
    if (detail::tLogGateOwner && detail::tLogGateBypass == 0) {
      const LogLineGate gate = gGate.load(std::memory_order_acquire);
      if (gate && !gate(detail::tLogGateOwner, level, text)) return;
    }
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
