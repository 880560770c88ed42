#include "ClientWorldFolders.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

} // namespace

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
  // The id's own name, also when a folder of that name is there from before the registry.
  if (!taken.count(base)) folder = base;
  for (int n = 2; folder.empty() && n <= kMaxNamesPerId; ++n) {
    const std::string name = base + "-" + std::to_string(n);
    if (!taken.count(name) && !userData.Join(name).Exists()) folder = name;
  }
  if (folder.empty()) {
    problem = "no folder name is free for it";
    return {};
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
  const FilePath path = userData.Join(folder);
  if (!FileSystem::Remove(path) || path.Exists()) return false;
  FileSystem::Remove(userData.Join(folder + ".keConfig"));
  entries.erase(std::remove_if(entries.begin(), entries.end(), listed), entries.end());
  if (!WriteRegistry(file, entries))
    KE_LOG_WARN("WorldFolders::Forget: the world list '{}' could not be written; it still lists '{}', whose files "
                "are gone",
                file.ToString(), folder);
  return true;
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
