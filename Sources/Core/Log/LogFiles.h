// The side's log file: one rotating file (16 MiB, one rotated copy kept,
// rotated when opened) added to the process logger's chain before the crash
// breadcrumbs, the older sessions' files pruned, and the list of log files that crash
// reporting attaches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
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

// The sessions' log files a Logs folder keeps of one kind (the name's first word: "Studio",
// "Client", "Server"), the new session's included, and the most their older files may
// take together: every session adds one (and one rotated copy once full), and none removes
// the others.
inline constexpr size_t kLogFilesKeptPerKind = 20;
inline constexpr uint64_t kLogFolderMaxBytes = 256ull * 1024 * 1024;

// Keeps the newest of the regular files in folder whose name matches (by change time, then
// name) while they are fewer than keepFiles and take at most keepBytes together; from the
// first file past either bound on, that file and every older one are removed. Other files
// are left alone. Returns how many were removed.
size_t PruneOldestFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches,
                        size_t keepFiles, uint64_t keepBytes);

// Before a session of kind opens its file in folder: removes the oldest "<kind> *.log"
// files there until kLogFilesKeptPerKind - 1 remain and they take at most
// kLogFolderMaxBytes - 2 * kLogFileMaxSize (room for the new session's file and its
// copy). Other files are left alone. Returns how many were removed.
size_t PruneSessionLogs(const std::filesystem::path& folder, const std::string& kind);

// The log files added so far, in order, as UTF-8 paths with '/' separators.
std::vector<std::string> GetLogFiles();

} // namespace ke
