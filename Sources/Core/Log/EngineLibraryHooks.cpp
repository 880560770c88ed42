#include "EngineLibraryHooks.h"

#include "Log.h"
#include "km_t/KmLogSink.h"

namespace ke {
namespace {

static_assert(static_cast<uint32_t>(KmLogLevel::Critical) == static_cast<uint32_t>(CoreMessageLevel::Critical) &&
                  static_cast<uint32_t>(KmLogLevel::Warn) == static_cast<uint32_t>(CoreMessageLevel::Warn) &&
                  static_cast<uint32_t>(KmLogLevel::Trace) == static_cast<uint32_t>(CoreMessageLevel::Trace),
              "the engine library's levels are the logger's by number");

void WriteToLogger(const char* file, int line, const char* func, uint32_t level, std::string_view text) noexcept
{
  vlog(file, line, func, level, "{}", fmt::make_format_args(text));
}

constexpr KmLogSink kLoggerSink{&LogLevelEnabled, &WriteToLogger};

} // namespace

void InstallEngineLibraryHooks() { KmSetLogSink(&kLoggerSink); }

} // namespace ke
