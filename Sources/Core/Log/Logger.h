// The process logger: set-up, level, flush and shut-down. Only the
// application shell and tests call these; everything else logs through Log.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog { class logger; }

namespace ke {

bool InitLogger(const std::string& name, uint32_t level, bool addStdoutSink, uint32_t flushLevel);
void SetLogLevel(uint32_t level);
std::shared_ptr<spdlog::logger> GetLogger();
void FlushLogger();
void ShutdownLogger();

} // namespace ke
