#include "ClientWorldFolders.h"

#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/File/FileStream.h"

#include <cstdio>
#include <sstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ke::studio::WorldFolders {

namespace {

constexpr int kMaxNamesPerId = 1000;

struct Entry
{
  std::string folder;
  std::string world;
};

std::vector<Entry> ReadRegistry(const FilePath& file)
{
  std::vector<Entry> entries;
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

std::string FolderFor(const FilePath& userData, const std::string& world, const std::string& idText)
{
  const FilePath file = userData.Join(kRegistryFile);
  std::vector<Entry> entries = ReadRegistry(file);
  std::set<std::string> taken;
  for (const Entry& e : entries) {
    if (e.world == world) return e.folder;
    taken.insert(e.folder);
  }
  const std::string base = "Plexa-Client-" + idText;
  std::string folder;
  // The id's own name, also when a folder of that name is there from before the registry.
  if (!taken.count(base)) folder = base;
  for (int n = 2; folder.empty() && n <= kMaxNamesPerId; ++n) {
    const std::string name = base + "-" + std::to_string(n);
    if (!taken.count(name) && !userData.Join(name).Exists()) folder = name;
  }
  if (folder.empty()) {
    KE_LOG_ERROR("WorldFolders::FolderFor: no folder name is free for plexa {}", idText);
    return {};
  }
  std::string body;
  for (const Entry& e : entries) body += e.folder + "\t" + e.world + "\n";
  body += folder + "\t" + world + "\n";
  if (!FileStream::WriteBinaryFileAtomic(file, body)) {
    KE_LOG_ERROR("WorldFolders::FolderFor: the world list '{}' could not be written", file.ToString());
    return {};
  }
  if (folder != base)
    KE_LOG_WARN("InitPlexaClient: plexa id {} is another world's; this world's files go to '{}'", idText, folder);
  return folder;
}

} // namespace ke::studio::WorldFolders
