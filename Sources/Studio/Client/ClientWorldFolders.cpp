#include "ClientWorldFolders.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/StoreCharge.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/types.h>
#include <unistd.h>

namespace ke::studio::WorldFolders {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxNamesPerId = 1000;
constexpr std::string_view kFolderPrefix = "Plexa-Client-";

// Set for the run once the list was found and could not be read.
std::atomic<bool> gListUnreadable{false};

enum class ListRead { Missing, Read, Unreadable };

ListRead ReadRegistry(const FilePath& file, std::vector<ListedWorld>& entries)
{
  entries.clear();
  std::string text;
  if (!FileStream::ReadBinaryFile(file, text)) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(fs::path(file.GetNativePath()), ec);
    if (!ec && status.type() == fs::file_type::not_found) return ListRead::Missing;
    if (ec && ec == std::errc::no_such_file_or_directory) return ListRead::Missing;
    if (!gListUnreadable.exchange(true))
      KE_LOG_ERROR("WorldFolders: the world list '{}' exists but cannot be read; no world's folder or settings are "
                   "removed and the list is not rewritten in this run",
                   file.ToString());
    return ListRead::Unreadable;
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    // A line that is not ours is skipped, not taken as a world.
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    ListedWorld entry{line.substr(0, tab), line.substr(tab + 1), {}};
    // A third column (the site an older client kept) is dropped: the site is worked out below.
    if (const size_t site = entry.world.find('\t'); site != std::string::npos) entry.world.erase(site);
    if (entry.world.empty()) continue;
    // The site is the host's as the user typed it, which the world's text holds: a line an
    // older client keyed by the address its name resolved to then (a name whose address
    // changes was a new site at each join) is its name's site again.
    entry.site = SiteOf(HostOf(entry.world));
    entries.push_back(std::move(entry));
  }
  return ListRead::Read;
}

bool WriteRegistry(const FilePath& file, const std::vector<ListedWorld>& entries)
{
  if (gListUnreadable) return false;
  std::string body;
  for (const ListedWorld& e : entries) body += e.folder + "\t" + e.world + "\t" + e.site + "\n";
  return FileStream::WriteBinaryFileAtomic(file, body);
}

// A name FolderFor hands out: the prefix, then the id's text and a number, no separator.
bool IsWorldFolderName(const std::string& name)
{
  return name.size() > kFolderPrefix.size() && name.compare(0, kFolderPrefix.size(), kFolderPrefix) == 0 &&
         name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

// Removes path and everything below it, going on past what cannot be removed (remove_all
// stops at the first failure and would leave the rest for good).
void RemoveEverything(const fs::path& path)
{
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec || !fs::exists(fs::symlink_status(path, ec))) return;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(*it, ec);
  fs::remove(path, ec);
}

// The worker that removes what went to the trash (counting first what a start found
// there), and what this run knows of the listed folders' bytes. It touches nothing but the
// paths it is handed and its own state (kept alive by the thread itself), so a process
// that exits while it runs leaves the rest in the trash for the next start, nothing half
// read.
struct Worker
{
  struct Job
  {
    fs::path path;
    // A start's leftover is counted (in trashBytes) until it is gone; what this run moves
    // there is on its way out and counts as gone: counted, a removal could never make the
    // room it is made for in time.
    bool count = false;
    uint64_t bytes = 0;
  };
  std::mutex lock;
  std::deque<Job> jobs;
  bool running = false;
  uint64_t trashBytes = 0;                      // under lock
  std::map<std::string, uint64_t> folderBytes; // under lock: what this run knows of listed folders (frame)
  uint64_t walks = 0;                           // under lock: folders the callers counted themselves
};

const std::shared_ptr<Worker>& TheWorker()
{
  static const std::shared_ptr<Worker> worker = std::make_shared<Worker>();
  return worker;
}

void RunJobs(const std::shared_ptr<Worker>& w)
{
  std::unique_lock hold(w->lock);
  while (!w->jobs.empty()) {
    Worker::Job job = std::move(w->jobs.front());
    w->jobs.pop_front();
    hold.unlock();
    uint64_t counted = 0;
    if (job.count) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(job.path, ec))) {
        const uint64_t size = fs::file_size(job.path, ec);
        counted = ec ? 0 : StoredFileCharge(size);
      } else {
        counted = FolderBytes(FilePath(job.path.string()));
      }
      hold.lock();
      w->trashBytes += counted;
      hold.unlock();
      job.bytes = counted;
    }
    RemoveEverything(job.path);
    hold.lock();
    w->trashBytes -= std::min(w->trashBytes, job.bytes);
  }
  w->running = false;
}

void Queue(Worker::Job job)
{
  const std::shared_ptr<Worker>& w = TheWorker();
  std::lock_guard guard(w->lock);
  w->jobs.push_back(std::move(job));
  if (w->running) return;
  w->running = true;
  std::thread([w] { RunJobs(w); }).detach();
}

std::string FolderKey(const FilePath& userData, const std::string& folder) { return userData.Join(folder).ToString(); }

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

std::string Lower(std::string text)
{
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The site of an IPv4 address.
std::string SiteOfIPv4(const in_addr& v4)
{
  if ((ntohl(v4.s_addr) >> 24) == 127) return "loopback";
  char out[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, out, sizeof out);
  return out;
}

// The site of a numeric address; empty when text is none.
std::string SiteOfAddress(std::string text)
{
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (const size_t zone = text.find('%'); zone != std::string::npos) text.erase(zone);
  in_addr v4{};
  // The resolver takes IPv4's short forms too ("127.1", "0x7f000001"): each is the address
  // it names, not a name of its own.
  if (!text.empty() && text.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos &&
      ::inet_aton(text.c_str(), &v4) != 0)
    return SiteOfIPv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "loopback";
  // An IPv4 address inside: mapped, or NAT64's 64:ff9b::/96, whose one prefix serves
  // every IPv4 host (as a /64 it made every server reached through it one site).
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (IN6_IS_ADDR_V4MAPPED(&v6) || std::equal(std::begin(kNat64), std::end(kNat64), v6.s6_addr)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return SiteOfIPv4(v4);
  }
  for (int i = 8; i < 16; ++i) v6.s6_addr[i] = 0;
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

} // namespace

std::string HostOf(const std::string& world)
{
  const size_t slash = world.rfind('/');
  const std::string server = slash == std::string::npos ? world : world.substr(0, slash);
  const size_t colon = server.rfind(':');
  return colon == std::string::npos ? server : server.substr(0, colon);
}

std::string SiteOf(const std::string& host)
{
  if (std::string site = SiteOfAddress(host); !site.empty()) return site;
  std::string name = Lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  constexpr std::string_view kLocal = ".localhost";
  if (name == "localhost" ||
      (name.size() > kLocal.size() && name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0))
    return "loopback";
  return name;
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

bool ListUnreadable() { return gListUnreadable; }

std::string FolderFor(const FilePath& userData, const std::string& world, const std::string& site,
                      const std::string& idText, std::string& problem, const std::string& formerWorld)
{
  const FilePath file = userData.Join(kRegistryFile);
  std::vector<ListedWorld> entries;
  // Read as empty, an unreadable list would make every world new: their folders would go.
  if (ReadRegistry(file, entries) == ListRead::Unreadable || gListUnreadable) {
    problem = "the world list '" + file.ToString() + "' exists but cannot be read";
    return {};
  }
  auto known = std::find_if(entries.begin(), entries.end(), [&](const ListedWorld& e) { return e.world == world; });
  if (known == entries.end() && !formerWorld.empty() && formerWorld != world)
    known = std::find_if(entries.begin(), entries.end(), [&](const ListedWorld& e) { return e.world == formerWorld; });
  if (known != entries.end()) {
    const bool renamed = known->world != world || known->site != site;
    known->world = world;
    known->site = site;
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
  entries.push_back({folder, world, site});
  if (!WriteRegistry(file, entries)) {
    problem = "the world list '" + file.ToString() + "' could not be written";
    return {};
  }
  RecordFolderBytes(userData, folder, 0);
  if (folder != base)
    KE_LOG_WARN("InitPlexaClient: plexa id {} is another world's; this world's files go to '{}'", idText, folder);
  return folder;
}

std::vector<ListedWorld> ListedWorlds(const FilePath& userData)
{
  std::vector<ListedWorld> worlds;
  ReadRegistry(userData.Join(kRegistryFile), worlds);
  worlds.erase(std::remove_if(worlds.begin(), worlds.end(), [](const ListedWorld& e) { return !IsWorldFolderName(e.folder); }),
               worlds.end());
  return worlds;
}

bool Forget(const FilePath& userData, const std::string& folder)
{
  const FilePath file = userData.Join(kRegistryFile);
  std::vector<ListedWorld> entries;
  if (ReadRegistry(file, entries) != ListRead::Read || gListUnreadable) return false;
  const auto listed = [&](const ListedWorld& e) { return e.folder == folder; };
  if (!IsWorldFolderName(folder) || std::none_of(entries.begin(), entries.end(), listed)) return false;
  if (!Discard(userData, folder)) return false;
  RecordFolderBytes(userData, folder, -1);
  if (!Discard(userData, folder + ".keConfig"))
    KE_LOG_WARN("WorldFolders::Forget: the settings file '{}.keConfig' could not be moved away", folder);
  entries.erase(std::remove_if(entries.begin(), entries.end(), listed), entries.end());
  if (!WriteRegistry(file, entries))
    KE_LOG_WARN("WorldFolders::Forget: the world list '{}' could not be written; it still lists '{}', whose files "
                "are gone",
                file.ToString(), folder);
  return true;
}

bool RemoveFiles(const FilePath& userData, const std::string& folder)
{
  std::vector<ListedWorld> entries;
  if (ReadRegistry(userData.Join(kRegistryFile), entries) != ListRead::Read || gListUnreadable) return false;
  if (!IsWorldFolderName(folder) ||
      std::none_of(entries.begin(), entries.end(), [&](const ListedWorld& e) { return e.folder == folder; }))
    return false;
  if (!Discard(userData, folder)) return false;
  RecordFolderBytes(userData, folder, 0);
  return true;
}

bool Discard(const FilePath& userData, const std::string& name)
{
  const fs::path from(userData.Join(name).GetNativePath());
  // What its world's scripts saved and the writer still holds goes with it.
  GatheredSidecars::Get().DropBelow(userData.Join(name).ToString());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return true;
  const fs::path trash(userData.Join(kTrashFolder).GetNativePath());
  fs::create_directories(trash, ec);
  static std::atomic<uint64_t> sCounter{0};
  // A name no leftover of an earlier run with the same process id holds.
  const auto freeName = [&](const fs::path& in, const std::string& prefix) {
    fs::path to;
    std::error_code existsError;
    do {
      to = in / (prefix + name + "." + std::to_string(::getpid()) + "-" + std::to_string(sCounter++));
    } while (fs::exists(fs::symlink_status(to, existsError)));
    return to;
  };
  fs::path to = freeName(trash, "");
  fs::rename(from, to, ec);
  if (ec) {
    // The trash on another file system (or not writable): the name beside it, in the same
    // folder, is always on the same one; it is removed there, never read half removed.
    std::error_code besideError;
    to = freeName(from.parent_path(), std::string(kTrashFolder) + "-");
    fs::rename(from, to, besideError);
    if (besideError) {
      KE_LOG_WARN("WorldFolders: '{}' could not be moved into '{}' ({}) nor aside ({})", from.string(), trash.string(),
                  ec.message(), besideError.message());
      return false;
    }
  }
  Queue({to, false});
  return true;
}

uint64_t TrashBytes()
{
  const std::shared_ptr<Worker>& w = TheWorker();
  std::lock_guard guard(w->lock);
  return w->trashBytes;
}

bool TrashBusy()
{
  const std::shared_ptr<Worker>& w = TheWorker();
  std::lock_guard guard(w->lock);
  return w->running || !w->jobs.empty();
}

void SweepLeftovers(const FilePath& userData)
{
  // A run begins here: a list unreadable in an earlier run is read again, and what an
  // earlier run knew of the folders is counted again.
  gListUnreadable = false;
  {
    const std::shared_ptr<Worker>& w = TheWorker();
    std::lock_guard guard(w->lock);
    w->folderBytes.clear();
  }
  std::error_code ec;
  const fs::path trash(userData.Join(kTrashFolder).GetNativePath());
  for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec))
    Queue({it->path(), true});
  // What was removed aside, where the trash could not take it.
  const std::string aside = std::string(kTrashFolder) + "-";
  for (fs::directory_iterator it(fs::path(userData.GetNativePath()), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(aside, 0) == 0) Queue({it->path(), true});
  const std::vector<ListedWorld> listed = ListedWorlds(userData);
  for (const ListedWorld& world : listed) RemoveStaleTransfers(userData.Join(world.folder));
  RemoveStaleTransfers(userData.Join("Common Assets"));
}

uint64_t StoredFileCharge(uint64_t size) { return StoreFileCharge(size); }

uint64_t FolderBytes(const FilePath& folder)
{
  uint64_t total = 0;
  std::error_code ec;
  const fs::path root(folder.GetNativePath());
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_symlink(sizeError)) continue;
    if (it->is_regular_file(sizeError)) {
      const uint64_t size = it->file_size(sizeError);
      if (!sizeError) total += StoredFileCharge(size);
    } else if (it->is_directory(sizeError)) {
      // As the store charges the folders a world's files make.
      total += kStoreFolderCharge;
    }
  }
  return total;
}

uint64_t ListedFolderBytes(const FilePath& userData, const std::string& folder)
{
  const std::shared_ptr<Worker>& w = TheWorker();
  const std::string key = FolderKey(userData, folder);
  {
    std::lock_guard guard(w->lock);
    if (auto it = w->folderBytes.find(key); it != w->folderBytes.end()) return it->second;
    ++w->walks;
  }
  const uint64_t bytes = FolderBytes(userData.Join(folder));
  std::lock_guard guard(w->lock);
  return w->folderBytes.emplace(key, bytes).first->second;
}

void RecordFolderBytes(const FilePath& userData, const std::string& folder, int64_t bytes)
{
  const std::shared_ptr<Worker>& w = TheWorker();
  std::lock_guard guard(w->lock);
  if (bytes < 0) w->folderBytes.erase(FolderKey(userData, folder));
  else w->folderBytes[FolderKey(userData, folder)] = static_cast<uint64_t>(bytes);
}

uint64_t FolderWalks()
{
  const std::shared_ptr<Worker>& w = TheWorker();
  std::lock_guard guard(w->lock);
  return w->walks;
}

} // namespace ke::studio::WorldFolders
