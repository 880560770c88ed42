// The side's log file: one rotating file (16 MiB, one rotated copy kept,
// rotated when opened) added to the process logger's chain before the crash
// breadcrumbs, and the list of log files that crash reporting attaches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ke {

inline constexpr uint64_t kLogFileMaxSize = 16ull * 1024 * 1024;

// Creates the file's folder (with parents) when needed and adds the sink.
// False when no logger exists, or the folder or the file cannot be created.
bool AddLogFileSink(const std::filesystem::path& path);

// The same for a ke::FilePath (or any path type offering GetNativePath), so
// that callers hand their path as it is without this folder depending on
// the file folder, which logs through it.
template <typename TPath>
  requires requires(const TPath& p) { p.GetNativePath(); }
bool AddLogFileSink(const TPath& path)
{
  return AddLogFileSink(std::filesystem::path(path.GetNativePath()));
}

// The log files added so far, in order, as UTF-8 paths with '/' separators.
std::vector<std::string> GetLogFiles();

} // namespace ke
