// The logger's own sinks and the duplicate filter that holds the sink chain.
// Internal to this folder: it pulls in spdlog.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dup_filter_sink.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace ke {

// The name the last logger was made with (kept after its shut-down), empty before.
std::string GetLoggerName();

// Stands in for the debugger output channel: on this platform a debugger
// shows the process's standard error, so lines go there while one is attached
// (looked up once, when the sink is made).
class DebugOutputSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  DebugOutputSink();

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  bool mAttached = false;
};

// Feeds the statistics registry's entry and recent-error lists.
class LogEntrySink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
};

// Hands each line to the crash reporter as a breadcrumb (and a fatal event for
// critical lines). Lines the reporter logs while it handles one are dropped
// through the forwarding flag; the recursive lock lets them re-enter.
class CrashBreadcrumbSink final : public spdlog::sinks::base_sink<std::recursive_mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  bool mForwarding = false;
};

// The duplicate filter (5 s window) that is the logger's only sink; the log
// file is inserted into its chain later, before the breadcrumb sink.
class LogSinkSet final : public spdlog::sinks::dup_filter_sink<std::recursive_mutex> {
public:
  LogSinkSet();
  // Inserts sink before the first sink of type TBefore (at the end when none).
  template <typename TBefore>
  void InsertBefore(spdlog::sink_ptr sink)
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = sinks_.begin();
    while (it != sinks_.end() && !dynamic_cast<TBefore*>(it->get())) ++it;
    sinks_.insert(it, std::move(sink));
  }
  size_t SinkCount()
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sinks_.size();
  }
};

// The current sink set, or null outside InitLogger..ShutdownLogger.
std::shared_ptr<LogSinkSet> GetLogSinkSet();

} // namespace ke
