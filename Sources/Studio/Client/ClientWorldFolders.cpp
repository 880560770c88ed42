#include "ClientWorldFolders.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace ke::studio::WorldFolders {

namespace {

constexpr int kMaxNamesPerId = 1000;
constexpr std::string_view kFolderPrefix = "Plexa-Client-";

std::vector<ListedWorld> ReadRegistry(const FilePath& file)
{
  std::vector<ListedWorld> entries;
  std::string text;
  if (!FileStream::ReadBinaryFile(file, text)) return entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    // A line that is not ours is skipped, not taken as a world.
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return entries;
}

bool WriteRegistry(const FilePath& file, const std::vector<ListedWorld>& entries)
{
  std::string body;
  for (const ListedWorld& e : entries) body += e.folder + "\t" + e.world + "\n";
  return FileStream::WriteBinaryFileAtomic(file, body);
}

// A name FolderFor hands out: the prefix, then the id's text and a number, no separator.
bool IsWorldFolderName(const std::string& name)
{
  return name.size() > kFolderPrefix.size() && name.compare(0, kFolderPrefix.size(), kFolderPrefix) == 0 &&
         name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

// The worker that removes what went to the trash. It touches nothing but the paths it is
// handed and its own queue (kept alive by the thread itself), so a process that exits
// while it runs leaves the rest in the trash for the next start, nothing half read.
struct TrashQueue
{
  std::mutex lock;
  std::deque<std::filesystem::path> paths;
  bool running = false;
};

void RemoveOffTheFrame(std::filesystem::path path)
{
  static const std::shared_ptr<TrashQueue> queue = std::make_shared<TrashQueue>();
  std::lock_guard guard(queue->lock);
  queue->paths.push_back(std::move(path));
  if (queue->running) return;
  queue->running = true;
  std::thread([q = queue] {
    std::unique_lock hold(q->lock);
    while (!q->paths.empty()) {
      const std::filesystem::path next = std::move(q->paths.front());
      q->paths.pop_front();
      hold.unlock();
      std::error_code ec;
      std::filesystem::remove_all(next, ec);
      hold.lock();
    }
    q->running = false;
  }).detach();
}

// A process that may still run (one we may not signal is someone else's live one).
bool ProcessMayRun(uint64_t pid)
{
  if (pid == 0 || pid > uint64_t(std::numeric_limits<pid_t>::max())) return false;
  if (pid == uint64_t(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// The unfinished transfer files a killed run left at the top of folder.
void RemoveStaleTransfers(const FilePath& folder)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(folder.GetNativePath()), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    uint64_t pid = 0;
    std::error_code typeError;
    if (name.rfind(".incoming", 0) != 0 || !FileStream::IsTempName(name, &pid) || ProcessMayRun(pid) ||
        !it->is_regular_file(typeError) || it->is_symlink(typeError))
      continue;
    std::error_code removeError;
    if (fs::remove(it->path(), removeError))
      KE_LOG_INFO("Client: removed '{}', an unfinished transfer of a killed run", it->path().string());
  }
}

} // namespace

std::string ServerOf(const std::string& world)
{
  const size_t slash = world.rfind('/');
  return slash == std::string::npos ? world : world.substr(0, slash);
}

std::string WorldText(const std::string& host, uint16_t port, const std::string& idText)
{
  std::string text;
  for (const char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", u);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text + ":" + std::to_string(port) + "/" + idText;
}

std::string FolderFor(const FilePath& userData, const std::string& world, const std::string& idText,
                      std::string& problem, const std::string& formerWorld)
{
  const FilePath file = userData.Join(kRegistryFile);
  std::vector<ListedWorld> entries = ReadRegistry(file);
  auto known = std::find_if(entries.begin(), entries.end(), [&](const ListedWorld& e) { return e.world == world; });
  if (known == entries.end() && !formerWorld.empty() && formerWorld != world)
    known = std::find_if(entries.begin(), entries.end(), [&](const ListedWorld& e) { return e.world == formerWorld; });
  if (known != entries.end()) {
    const bool renamed = known->world != world;
    known->world = world;
    const ListedWorld joined = *known;
    if (known + 1 == entries.end() && !renamed) return joined.folder;
    entries.erase(known);
    entries.push_back(joined);
    if (!WriteRegistry(file, entries))
      KE_LOG_WARN("WorldFolders::FolderFor: the world list '{}' could not be written; '{}' keeps its files but not "
                  "its place as the last joined world",
                  file.ToString(), joined.folder);
    return joined.folder;
  }
  std::set<std::string> taken;
  for (const ListedWorld& e : entries) taken.insert(e.folder);
  const std::string base = std::string(kFolderPrefix) + idText;
  std::string folder;
  // The id's own name, also when an unlisted folder of that name stands there (it goes below).
  if (!taken.count(base)) folder = base;
  for (int n = 2; folder.empty() && n <= kMaxNamesPerId; ++n) {
    const std::string name = base + "-" + std::to_string(n);
    if (!taken.count(name) && !userData.Join(name).Exists()) folder = name;
  }
  if (folder.empty()) {
    problem = "no folder name is free for it";
    return {};
  }
  // A folder the list does not hold is no world's: handed on with its files and settings,
  // the new world would read, and count, what another world left there.
  for (const std::string& name : {folder, folder + ".keConfig"}) {
    const bool there = userData.Join(name).Exists();
    if (!Discard(userData, name)) {
      problem = "'" + userData.Join(name).ToString() + "', which no listed world holds, could not be moved away";
      return {};
    }
    if (there) KE_LOG_INFO("InitPlexaClient: '{}', which no listed world holds, is removed: a new world starts empty", name);
  }
  entries.push_back({folder, world});
  if (!WriteRegistry(file, entries)) {
    problem = "the world list '" + file.ToString() + "' could not be written";
    return {};
  }
  if (folder != base)
    KE_LOG_WARN("InitPlexaClient: plexa id {} is another world's; this world's files go to '{}'", idText, folder);
  return folder;
}

std::vector<ListedWorld> ListedWorlds(const FilePath& userData)
{
  std::vector<ListedWorld> worlds = ReadRegistry(userData.Join(kRegistryFile));
  worlds.erase(std::remove_if(worlds.begin(), worlds.end(), [](const ListedWorld& e) { return !IsWorldFolderName(e.folder); }),
               worlds.end());
  return worlds;
}

bool Forget(const FilePath& userData, const std::string& folder)
{
  const FilePath file = userData.Join(kRegistryFile);
  std::vector<ListedWorld> entries = ReadRegistry(file);
  const auto listed = [&](const ListedWorld& e) { return e.folder == folder; };
  if (!IsWorldFolderName(folder) || std::none_of(entries.begin(), entries.end(), listed)) return false;
  if (!Discard(userData, folder)) return false;
  if (!Discard(userData, folder + ".keConfig"))
    KE_LOG_WARN("WorldFolders::Forget: the settings file '{}.keConfig' could not be moved away", folder);
  entries.erase(std::remove_if(entries.begin(), entries.end(), listed), entries.end());
  if (!WriteRegistry(file, entries))
    KE_LOG_WARN("WorldFolders::Forget: the world list '{}' could not be written; it still lists '{}', whose files "
                "are gone",
                file.ToString(), folder);
  return true;
}

bool Discard(const FilePath& userData, const std::string& name)
{
  namespace fs = std::filesystem;
  const fs::path from(userData.Join(name).GetNativePath());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return true;
  const fs::path trash(userData.Join(kTrashFolder).GetNativePath());
  fs::create_directories(trash, ec);
  static std::atomic<uint64_t> sCounter{0};
  // A name no leftover of an earlier run with the same process id holds.
  fs::path to;
  do {
    to = trash / (name + "." + std::to_string(::getpid()) + "-" + std::to_string(sCounter++));
  } while (fs::exists(fs::symlink_status(to, ec)));
  fs::rename(from, to, ec);
  if (ec) {
    KE_LOG_WARN("WorldFolders: '{}' could not be moved into '{}' ({})", from.string(), trash.string(), ec.message());
    return false;
  }
  RemoveOffTheFrame(to);
  return true;
}

void SweepLeftovers(const FilePath& userData)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path trash(userData.Join(kTrashFolder).GetNativePath());
  for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) RemoveOffTheFrame(it->path());
  for (const ListedWorld& world : ListedWorlds(userData)) RemoveStaleTransfers(userData.Join(world.folder));
  RemoveStaleTransfers(userData.Join("Common Assets"));
}

uint64_t FolderBytes(const FilePath& folder)
{
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  const fs::path root(folder.GetNativePath());
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
      const uint64_t size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

} // namespace ke::studio::WorldFolders
