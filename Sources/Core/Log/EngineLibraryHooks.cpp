/*
 * Two routes bring the engine library's output to the logger. Its log calls go through a constant
 * sink of two functions. Its text stream arrives in pieces, which WriteStreamText joins into lines
 * under a mutex, gives a level by their opening word and hands to vlog. While GetLogger returns
 * nothing, a line goes to standard output instead and to the end of the last log file, if there is
 * one.
 */
#include "EngineLibraryHooks.h"

#include "Log.h"
#include "LogFiles.h"
#include "Logger.h"
#include "LoggerImpl.h"
#include "km_t/KmLogSink.h"
#include "km_t/TLogStream.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <string>
#include <vector>

namespace ke {
namespace {

// Levels cross between the two enums as plain numbers, with no table in between, so a renumbering
// has to stop the build.
static_assert(static_cast<uint32_t>(KmLogLevel::Critical) == static_cast<uint32_t>(CoreMessageLevel::Critical) &&
                  static_cast<uint32_t>(KmLogLevel::Warn) == static_cast<uint32_t>(CoreMessageLevel::Warn) &&
                  static_cast<uint32_t>(KmLogLevel::Trace) == static_cast<uint32_t>(CoreMessageLevel::Trace),
              "the engine library's levels are the logger's by number");

// The text is an argument to "{}" and not the format itself, so braces in a library message come
// out as they stand.
void WriteToLogger(const char* file, int line, const char* func, uint32_t level, std::string_view text) noexcept
{
  vlog(file, line, func, level, "{}", fmt::make_format_args(text));
}

constexpr KmLogSink kLoggerSink{&LogLevelEnabled, &WriteToLogger};

// word must be in lower case, as only text is folded. This is a prefix test: "warn" matches
// "WARNING: x" as well. The cast is needed because tolower is undefined for negative char values.
bool StartsWithWord(std::string_view text, std::string_view word)
{
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// The text stream's pieces, gathered into whole lines for the logger. Never destroyed:
// allocators report at static destruction, after the logger has gone.
struct StreamLines {
  std::mutex mutex;
  std::string pending;
};
StreamLines& Lines()
{
  static StreamLines* lines = new StreamLines();
  return *lines;
}

// Before the logger starts the terminal is all there is. After it has shut down (the
// allocators' reports at static destruction) the line also goes to the end of the run's
// log file, in the logger's layout, so that the file holds all the run said.
void WriteWithoutLogger(uint32_t level, std::string_view line)
{
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  const std::vector<std::string> files = GetLogFiles();
  if (files.empty()) return;
  // Indexed by the CoreMessageLevel number; a level of 6 or above takes entry 3, info.
  static const spdlog::level::level_enum kLevels[] = {spdlog::level::critical, spdlog::level::err,
                                                      spdlog::level::warn,     spdlog::level::info,
                                                      spdlog::level::debug,    spdlog::level::trace};
  const std::string name = GetLoggerName();
  const spdlog::details::log_msg msg(name, kLevels[level < 6 ? level : 3], spdlog::string_view_t(line.data(), line.size()));
  spdlog::pattern_formatter formatter;
  spdlog::memory_buf_t buffer;
  formatter.format(msg, buffer);
  if (FILE* file = std::fopen(files.back().c_str(), "ab")) {
    std::fwrite(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
  }
}

// Pieces "Err" and "or: x\nnext" give the line "Error: x" and leave "next" pending until its
// newline comes. The mutex is held while lines are written and is not recursive, so nothing called
// from here may write to the stream on the same thread.
void WriteStreamText(const char* text)
{
  StreamLines& lines = Lines();
  std::lock_guard lock(lines.mutex);
  lines.pending += text;
  size_t start = 0;
  for (size_t end = lines.pending.find('\n'); end != std::string::npos; end = lines.pending.find('\n', start)) {
    // This view points into pending, so finished text is erased only once, after the loop.
    std::string_view line(lines.pending.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const uint32_t level = static_cast<uint32_t>(EngineLibraryLineLevel(line));
    if (!GetLogger()) {
      WriteWithoutLogger(level, line);
      continue;
    }
    if (LogLevelEnabled(level)) vlog(nullptr, 0, nullptr, level, "{}", fmt::make_format_args(line));
  }
  lines.pending.erase(0, start);
}

} // namespace

// Only the opening counts: "  Error: x" is an error, "2 errors found" is info.
CoreMessageLevel EngineLibraryLineLevel(std::string_view line)
{
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return CoreMessageLevel::Info;
  line.remove_prefix(first);
  if (StartsWithWord(line, "fatal") || StartsWithWord(line, "critical")) return CoreMessageLevel::Critical;
  if (StartsWithWord(line, "error")) return CoreMessageLevel::Error;
  if (StartsWithWord(line, "warn")) return CoreMessageLevel::Warn;
  return CoreMessageLevel::Info;
}

void InstallEngineLibraryHooks() { KmSetLogSink(&kLoggerSink); }

void RouteEngineLibraryTextStream()
{
  gLog.mConsoleWriter = &WriteStreamText;
  KmSetTextStreamLogged(true);
}

} // namespace ke
