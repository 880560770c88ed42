// The program's log calls. Cheap to include: only <fmt/core.h>; the logger
// itself (spdlog, sinks, duplicate filter) lives in the .cpp files of this folder.
//
//   KE_LOG_ERROR("FileStream::Write: cannot open {} ({})", path, err);
//
// Messages below the process logger's level are dropped before formatting;
// before ke::InitLogger and after ke::ShutdownLogger every call does nothing.
#pragma once

#include <cstdint>
#include <fmt/core.h>

namespace ke {

// The program's message levels; 6 and above mean off.
enum class CoreMessageLevel : int32_t { Critical = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// True when a message at this level would be written.
bool LogLevelEnabled(uint32_t level) noexcept;

// Type-erased delivery to the process logger; file, line and func form the
// source location.
void vlog(const char* file, int line, const char* func, uint32_t level, fmt::string_view format,
          fmt::format_args args) noexcept;

template <typename... TArgs>
inline void Log(const char* file, int line, const char* func, uint32_t level, fmt::format_string<TArgs...> format,
                TArgs&&... args) noexcept
{
  if (!LogLevelEnabled(level)) return;
  vlog(file, line, func, level, format, fmt::make_format_args(args...));
}

} // namespace ke

#define KE_LOG_AT(level, ...) ::ke::Log(__FILE__, __LINE__, __FUNCTION__, static_cast<uint32_t>(level), __VA_ARGS__)
#define KE_LOG_CRITICAL(...) KE_LOG_AT(::ke::CoreMessageLevel::Critical, __VA_ARGS__)
#define KE_LOG_ERROR(...) KE_LOG_AT(::ke::CoreMessageLevel::Error, __VA_ARGS__)
#define KE_LOG_WARN(...) KE_LOG_AT(::ke::CoreMessageLevel::Warn, __VA_ARGS__)
#define KE_LOG_INFO(...) KE_LOG_AT(::ke::CoreMessageLevel::Info, __VA_ARGS__)
#define KE_LOG_DEBUG(...) KE_LOG_AT(::ke::CoreMessageLevel::Debug, __VA_ARGS__)
#define KE_LOG_TRACE(...) KE_LOG_AT(::ke::CoreMessageLevel::Trace, __VA_ARGS__)
