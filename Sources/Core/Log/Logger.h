// The process logger: set-up, level, flush and shut-down. The application
// shell and tests call these; everything else logs through Log.h. The sink
// chain, in order: standard output (when asked for), debugger output, the
// statistics registry's entries, the log file (LogFiles.h), crash breadcrumbs;
// all behind a duplicate filter that writes identical lines within 5 s once.
// Every line is redacted (LogRedaction.h) before any sink sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace spdlog { class logger; }

namespace ke {

// Levels are CoreMessageLevel numbers (Log.h); 6 and above mean off. Besides every
// line at flushLevel or above, the sinks are flushed once a second.
bool InitLogger(const std::string& name, uint32_t level, bool addStdoutSink, uint32_t flushLevel);
void SetLogLevel(uint32_t level);
std::shared_ptr<spdlog::logger> GetLogger();
void FlushLogger();
void ShutdownLogger();

} // namespace ke
