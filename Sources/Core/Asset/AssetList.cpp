#include "Core/Asset/AssetList.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/AssetTime.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Core/XNode.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>

namespace ke {

namespace {

int HexDigit(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeHex(std::string_view text, std::string& out)
{
  if (text.size() % 2 != 0) return false;
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

FileSystem::OpCounters Difference(const FileSystem::OpCounters& a, const FileSystem::OpCounters& b)
{
  return {b.stat - a.stat, b.open - a.open, b.dir - a.dir};
}

std::string CountersText(const FileSystem::OpCounters& d)
{
  return FileSystem::FormatOpCounters(d.stat, d.open, d.dir);
}

} // namespace

void AssetList::ParseListText(const std::string& text, std::vector<AssetListEntry>& out)
{
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    AssetListEntry entry;
    const size_t tab = line.find('\t');
    entry.relPath.assign(line.substr(0, tab));
    str::ToForwardSlashes(entry.relPath);
    if (tab != std::string_view::npos) {
      const std::string_view field = line.substr(tab + 1);
      if (field == "-") {
        entry.hasSidecar = true;
      } else if (!field.empty() && DecodeHex(field, entry.sidecarBytes)) {
        entry.hasSidecar = true;
      } else {
        entry.sidecarBytes.clear();
      }
    }
    out.push_back(std::move(entry));
  }
}

bool AssetList::LoadAndBuild(const std::string& root, bool read, bool scan)
{
  mEntries.clear();
  mVerified = false;
  const std::string listPath = root.empty() ? std::string("assets.list") : root + "/assets.list";

  if (read) {
    std::string text;
    if (FileStream::ReadTextFile(FilePath(listPath), text) && !text.empty()) {
      std::vector<AssetListEntry> parsed;
      ParseListText(text, parsed);
      for (AssetListEntry& entry : parsed) {
        // The list travels with the folder: a line must not reach outside the root.
        if (!IsSafeAssetRelPath(entry.relPath, root)) {
          KE_LOG_WARN("AssetList::LoadAndBuild: refused entry '{}' of '{}'", entry.relPath, listPath);
          continue;
        }
        mEntries.push_back(std::move(entry));
      }
      mVerified = !mEntries.empty() && std::all_of(mEntries.begin(), mEntries.end(),
                                                    [](const AssetListEntry& e) { return e.hasSidecar; });
      KE_LOG_INFO("Loaded {} entries from asset list '{}'", mEntries.size(), listPath);
    }
  }
  if (!scan) return true;

  const uint64_t start = AssetClockNs();
  const FileSystem::OpCounters before = FileSystem::GetOpCounters();
  std::set<std::string> found;
  const FilePath rootPath(root);
  std::string rootText = rootPath.ToString();
  if (!rootText.empty() && rootText.back() != '/') rootText.push_back('/');
  // Folders reached through a link that leads out of the root, as "rel/".
  std::vector<std::string> outside;
  try {
    FileSystem::ListDirectoryFiltered(rootPath, [&](const FilePath& entry, uint32_t) {
      // One status query per entry, without following a final link: a plain file or
      // folder costs what a followed status would, and only links are looked at further.
      std::error_code ec;
      const std::filesystem::file_status status = std::filesystem::symlink_status(entry.GetNativePath(), ec);
      FileSystem::CountStatOp();
      if (ec) return true;
      std::string rel = entry.ToString();
      if (rel.compare(0, rootText.size(), rootText) == 0) rel.erase(0, rootText.size());
      else rel = entry.GetRelativePath(rootPath).ToString();
      str::ToForwardSlashes(rel);
      for (const std::string& prefix : outside)
        if (rel.compare(0, prefix.size(), prefix) == 0) return true;
      if (status.type() == std::filesystem::file_type::symlink) {
        // A plexa travels between machines: a link in it must not make a file from
        // elsewhere on this one an asset (and so something the server hands to clients).
        if (!IsPathInsideRoot(entry.ToString(), rootText)) {
          KE_LOG_WARN("AssetList::LoadAndBuild: '{}' leads out of '{}', skipped", rel, root);
          if (entry.IsDirectory()) outside.push_back(rel + "/");
          return true;
        }
        if (!entry.IsFile()) return true;
      } else if (status.type() != std::filesystem::file_type::regular) {
        return true;
      }
      // An atomic replace's temporary, finished or left by a killed writer, is no asset.
      if (GetFileName(rel) == ".gitignore" || IsIgnoredAssetPath(rel) || FileStream::IsTempName(rel)) return true;
      found.insert(std::move(rel));
      return true;
    });
  } catch (const std::exception& e) {
    // What was found before the failure still counts.
    KE_LOG_WARN("AssetList::LoadAndBuild: walking '{}' failed part-way ({})", root, e.what());
  }
  if (found.empty()) {
    KE_LOG_INFO("No files found in asset folder iterating it, skipping assets list update");
    return true;
  }
  KE_LOG_INFO("Iterated asset folder and found {} files on disk in {} seconds ({}), updating assets list", found.size(),
              AssetSecondsSince(start), CountersText(Difference(before, FileSystem::GetOpCounters())));

  const size_t before_size = mEntries.size();
  std::erase_if(mEntries, [&](const AssetListEntry& e) { return !found.count(e.relPath); });
  bool changed = mEntries.size() != before_size;
  std::unordered_set<std::string> listed;
  listed.reserve(mEntries.size());
  for (const AssetListEntry& e : mEntries) listed.insert(e.relPath);
  for (const std::string& path : found) {
    if (listed.count(path)) continue;
    AssetListEntry entry;
    entry.relPath = path;
    mEntries.push_back(std::move(entry));
    changed = true;
  }
  mVerified = true;
  if (changed)
    std::stable_sort(mEntries.begin(), mEntries.end(),
                     [](const AssetListEntry& a, const AssetListEntry& b) { return a.relPath < b.relPath; });
  KE_LOG_INFO("done updating assets list");
  return true;
}

void AssetList::XSer(XNode& node)
{
  if (node.loading) {
    mEntries.clear();
    XNode* assets = node.FindChild("assets");
    if (!assets) return;
    for (auto& child : assets->children) {
      XNode* path = child->FindChild("path");
      if (!path) continue;
      AssetListEntry entry;
      entry.relPath = XNode::EnsureParsed(path->value).text;
      // Besides an empty path, one that is no plain relative path (a "..", a leading '/', a
      // drive colon, control bytes) adds nothing: the tree comes from outside, and such an
      // entry would name a file outside the root.
      if (entry.relPath.empty() || !IsPlainAssetRelPath(entry.relPath)) continue;
      mEntries.push_back(std::move(entry));
    }
  } else {
    XNode& assets = node.AddChild("assets");
    for (const AssetListEntry& e : mEntries) assets.AddChild("v").AddChild("path").SetString(e.relPath);
  }
}

} // namespace ke
