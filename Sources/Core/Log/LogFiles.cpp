#include "LogFiles.h"

#include "Log.h"
#include "LoggerImpl.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <spdlog/sinks/rotating_file_sink.h>
#include <system_error>

namespace ke {
namespace {

std::mutex gFilesMutex;
std::vector<std::string> gLogFiles;

} // namespace

bool AddLogFileSink(const std::filesystem::path& path)
{
  std::shared_ptr<LogSinkSet> sinkSet = GetLogSinkSet();
  if (!sinkSet) return false;

  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
      ec.clear();
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        KE_LOG_INFO("FilePath::CreateDirectory() '{}' failed with message : {}", folder.string(), ec.message());
        return false;
      }
    }
  }

  spdlog::sink_ptr sink;
  try {
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kLogFileMaxSize, 1, true);
  } catch (const std::exception&) {
    return false;
  }
  sinkSet->InsertBefore<CrashBreadcrumbSink>(std::move(sink));

  std::string text = path.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  std::lock_guard lock(gFilesMutex);
  gLogFiles.push_back(std::move(text));
  return true;
}

size_t PruneOldestFiles(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches,
                        size_t keepFiles, uint64_t keepBytes)
{
  namespace fs = std::filesystem;
  struct Entry
  {
    fs::path path;
    fs::file_time_type changed;
    uint64_t size = 0;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (!it->is_regular_file(entryError) || it->is_symlink(entryError)) continue;
    if (!matches(it->path().filename().string())) continue;
    Entry entry{it->path(), it->last_write_time(entryError), it->file_size(entryError)};
    if (!entryError) files.push_back(std::move(entry));
  }
  // Newest first; equal times by name (a log's name holds its session's start).
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.changed != b.changed ? a.changed > b.changed : a.path.filename() > b.path.filename();
  });
  uint64_t kept = 0;
  size_t removed = 0;
  bool full = false; // from the first file past a bound on, every older one goes
  for (size_t i = 0; i < files.size(); ++i) {
    full = full || i >= keepFiles || kept + files[i].size > keepBytes;
    if (!full) {
      kept += files[i].size;
      continue;
    }
    std::error_code removeError;
    if (fs::remove(files[i].path, removeError)) ++removed;
  }
  return removed;
}

size_t PruneSessionLogs(const std::filesystem::path& folder, const std::string& kind)
{
  const std::string prefix = kind + " ";
  const auto ofKind = [&prefix](std::string_view name) {
    return name.size() > prefix.size() + 4 && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - 4) == ".log";
  };
  return PruneOldestFiles(folder, ofKind, kLogFilesKeptPerKind - 1, kLogFolderMaxBytes - 2 * kLogFileMaxSize);
}

std::vector<std::string> GetLogFiles()
{
  std::lock_guard lock(gFilesMutex);
  return gLogFiles;
}

} // namespace ke
