// Test helper: test sinks join the process logger through one hub sink per logger.
// spdlog's logger walks its sink vector without a lock, so pushing to it or erasing from
// it while a network or worker thread logs can crash; the hub's own list is locked.
#pragma once

#include "Core/Log/Logger.h"

#include <memory>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace ke::test {

inline std::shared_ptr<spdlog::sinks::dist_sink_mt> TestSinkHub()
{
  static std::mutex mutex;
  static std::weak_ptr<spdlog::logger> owner;
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> hub;
  std::lock_guard lock(mutex);
  std::shared_ptr<spdlog::logger> logger = GetLogger();
  if (!logger) return nullptr;
  if (owner.lock() != logger || !hub) {
    // Pushed once per logger, normally before any test thread runs.
    hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    logger->sinks().push_back(hub);
    owner = logger;
  }
  return hub;
}

inline void AttachTestSink(const spdlog::sink_ptr& sink)
{
  if (auto hub = TestSinkHub()) hub->add_sink(sink);
}

inline void DetachTestSink(const spdlog::sink_ptr& sink)
{
  if (auto hub = TestSinkHub()) hub->remove_sink(sink);
}

} // namespace ke::test
