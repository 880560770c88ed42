// Minimal process logger: a standard-output logger when asked for. The full
// sink chain (debugger output, statistics entries, crash breadcrumbs,
// duplicate filter, log files) replaces the body of InitLogger.
#include "Logger.h"
#include "Log.h"

#include <atomic>
#include <mutex>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ke {
namespace {

std::mutex gLoggerMutex;
std::shared_ptr<spdlog::logger> gLogger;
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

} // namespace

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
    fmt::memory_buffer buf;
    fmt::vformat_to(std::back_inserter(buf), format, args);
    logger->log(spdlog::source_loc{file, line, func}, ToSpd(level), spdlog::string_view_t(buf.data(), buf.size()));
  } catch (...) {
    // A log call never throws into its caller.
  }
}

bool InitLogger(const std::string& name, uint32_t level, bool addStdoutSink, uint32_t flushLevel)
{
  std::vector<spdlog::sink_ptr> sinks;
  if (addStdoutSink) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_level(ToSpd(level));
  logger->flush_on(ToSpd(flushLevel));
  std::lock_guard lock(gLoggerMutex);
  gLogger = std::move(logger);
  gLevel.store(level, std::memory_order_relaxed);
  return true;
}

void SetLogLevel(uint32_t level)
{
  std::lock_guard lock(gLoggerMutex);
  if (!gLogger) return;
  gLogger->set_level(ToSpd(level));
  gLevel.store(level, std::memory_order_relaxed);
}

std::shared_ptr<spdlog::logger> GetLogger()
{
  std::lock_guard lock(gLoggerMutex);
  return gLogger;
}

void FlushLogger()
{
  if (auto logger = GetLogger()) logger->flush();
}

void ShutdownLogger()
{
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(gLoggerMutex);
    logger = std::move(gLogger);
    gLevel.store(6, std::memory_order_relaxed);
  }
  if (logger) logger->flush();
}

} // namespace ke
