// The engine library's line to the program's logger. km_t sits below the
// logger (Core/Log), so the logger hands itself in through a sink that the
// platform layer installs at start-up (ke::InstallEngineLibraryHooks). Until
// one is installed, and in programs that never install one (the direction-set
// generator), these lines are dropped, just as the logger drops every line
// before it is set up. The older layers' own text log is TLogStream.h.
#pragma once

#include <cstdint>
#include <fmt/core.h>
#include <string_view>

// The program's message levels, by number (Core/Log's CoreMessageLevel).
enum class KmLogLevel : uint32_t { Critical = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct KmLogSink
{
  // True when a line at this level would be written; asked before formatting.
  bool (*enabled)(uint32_t level) noexcept;
  // One formatted line; file, line and func form its source location.
  void (*write)(const char* file, int line, const char* func, uint32_t level, std::string_view text) noexcept;
};

// Installs the sink (it must outlive every later log call); null drops lines.
void KmSetLogSink(const KmLogSink* sink) noexcept;
const KmLogSink* KmGetLogSink() noexcept;

// Whether the text stream gLog itself writes to the program's logger (the executable
// routed it there). A message said both into the stream and through KmLog would then be
// logged twice; such a message asks this and says it once.
void KmSetTextStreamLogged(bool on) noexcept;
bool KmIsTextStreamLogged() noexcept;

void KmVLog(const KmLogSink& sink, const char* file, int line, const char* func, uint32_t level,
            fmt::string_view format, fmt::format_args args) noexcept;

template <typename... TArgs>
inline void KmLog(const char* file, int line, const char* func, KmLogLevel level, fmt::format_string<TArgs...> format,
                  TArgs&&... args) noexcept
{
  const KmLogSink* sink = KmGetLogSink();
  const uint32_t n = static_cast<uint32_t>(level);
  if (!sink || !sink->enabled(n)) return;
  KmVLog(*sink, file, line, func, n, format, fmt::make_format_args(args...));
}
