#include "LogFiles.h"

#include "Log.h"
#include "LoggerImpl.h"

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

std::vector<std::string> GetLogFiles()
{
  std::lock_guard lock(gFilesMutex);
  return gLogFiles;
}

} // namespace ke
