// Seeding the plexa's overridable copies (shader sources, UI window scripts) from the
// app's stock folders. The manifest ".seeded" remembers each copy's hash as written, so a
// copy equal to its entry is unedited and follows the stock file, while any other copy is
// the maker's and stays. Copies are replaced atomically: a copy torn by a crash would
// differ from its entry and be kept as an edit at every later start.
#include "ServerSceneFiles.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace ke::studio {

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint32_t kAssetAdded = 1;
constexpr uint32_t kAssetModified = 3;
constexpr size_t kKeptEditsNamed = 20;

std::string LowerExtension(const std::string& relative)
{
  const size_t slash = relative.find_last_of('/');
  const size_t dot = relative.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = relative.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Every regular file below folder, relative, sorted by byte order; empty on a walk error.
std::vector<std::string> ListFiles(const FilePath& folder, int32_t maxDepth)
{
  std::vector<std::string> out;
  try {
    for (const FilePath& relative : FileSystem::ListDirectory(folder, {}, maxDepth)) out.push_back(relative.ToString());
  } catch (const std::exception& e) {
    KE_LOG_WARN("SeedPlexaCopies: could not list '{}' ({})", folder.ToString(), e.what());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct SeedRun {
  const FilePath& stock;
  const FilePath& plexa;
  const std::string& label;
  SeedManifest manifest;
  bool manifestChanged = false;
  std::vector<std::string> written;
};

bool WriteSeedCopy(const std::string& label, const FilePath& path, std::string_view bytes)
{
  const bool existed = path.Exists();
  const FilePath folder = path.GetParent();
  if (!folder.IsDirectory()) FileSystem::CreateDir(folder);
  if (!FileStream::WriteBinaryFileAtomic(path, ByteRange(bytes.data(), bytes.size()))) {
    KE_LOG_WARN("Plexa {}: could not write '{}'", label, path.ToString());
    return false;
  }
  Assets::Get().UpdateAssetAtPath(path.ToString(), existed ? kAssetModified : kAssetAdded, std::string(), Guid(),
                                  false);
  return true;
}

bool CopyStockFile(SeedRun& run, const std::string& relative, std::string_view bytes, uint64_t hash)
{
  const FilePath stockPath = run.stock.Join(relative);
  const FilePath plexaPath = run.plexa.Join(relative);
  const FilePath stockSidecar(stockPath.ToString() + ".qva");
  std::string sidecar;
  const bool haveSidecar = stockSidecar.IsFile();
  if (haveSidecar && !FileStream::ReadBinaryFile(stockSidecar, sidecar)) {
    KE_LOG_WARN("Plexa {}: could not read '{}', '{}' left as it was", run.label, stockSidecar.ToString(),
                plexaPath.ToString());
    return false;
  }
  if (!WriteSeedCopy(run.label, plexaPath, bytes)) return false;
  if (haveSidecar && !WriteSeedCopy(run.label, FilePath(plexaPath.ToString() + ".qva"), sidecar)) return false;
  run.manifest[relative] = hash;
  run.manifestChanged = true;
  run.written.push_back(plexaPath.ToString());
  return true;
}

// The last-write second that at least two and at least half of the folder's files share
// (the largest such), -1 when none: the time an old build copied the whole folder.
int64_t LegacySeedTime(const FilePath& plexa)
{
  std::map<int64_t, uint64_t> counts;
  uint64_t total = 0;
  for (const std::string& relative : ListFiles(plexa, -1)) {
    const int64_t seconds = LastWriteSeconds(plexa.Join(relative));
    if (seconds == -1) continue;
    ++counts[seconds];
    ++total;
  }
  int64_t chosen = -1;
  for (const auto& [seconds, count] : counts)
    if (count >= 2 && 2 * count >= total) chosen = seconds;
  return chosen;
}

} // namespace

uint64_t SeedContentHash(std::string_view bytes)
{
  uint64_t hash = kSeedHashOffsetBasis;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

SeedManifest ParseSeedManifest(std::string_view text)
{
  SeedManifest manifest;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    std::string_view digits = line.substr(tab + 1);
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    uint64_t hash = 0;
    for (const char c : digits) {
      const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                     ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                     ? c - 'A' + 10
                                                                 : -1;
      if (v < 0) break;
      hash = (hash << 4) | static_cast<uint64_t>(v); // overlong values keep their last 16 digits
    }
    manifest[std::string(line.substr(0, tab))] = hash;
  }
  return manifest;
}

std::string FormatSeedManifest(const SeedManifest& manifest)
{
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto& [relative, hash] : manifest) {
    text += relative;
    text += '\t';
    for (int shift = 60; shift >= 0; shift -= 4) text += kHex[(hash >> shift) & 0xF];
    text += '\n';
  }
  return text;
}

int64_t LastWriteSeconds(const FilePath& path)
{
  struct stat st {};
  if (::stat(path.GetNativePath().c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

std::vector<std::string> SeedPlexaCopies(const FilePath& stockFolder, const FilePath& plexaFolder,
                                         const std::string& label, const std::string& extensionFilter)
{
  if (!stockFolder.IsDirectory()) return {};
  const bool firstSeed = !plexaFolder.IsDirectory();
  if (firstSeed && (!FileSystem::CreateDir(plexaFolder) || !plexaFolder.IsDirectory())) {
    KE_LOG_ERROR("Failed to create the plexa {} folder '{}'", label, plexaFolder.ToString());
    return {};
  }
  SeedRun run{stockFolder, plexaFolder, label, {}, false, {}};
  const FilePath manifestPath = plexaFolder.Join(kSeedManifestName);
  bool haveManifest = false;
  {
    std::string text;
    if (manifestPath.IsFile() && FileStream::ReadBinaryFile(manifestPath, text)) {
      run.manifest = ParseSeedManifest(text);
      haveManifest = true;
    }
  }
  run.manifestChanged = !haveManifest;
  const int64_t legacyTime = (!firstSeed && !haveManifest) ? LegacySeedTime(plexaFolder) : -1;

  uint64_t fresh = 0, refreshed = 0, inSync = 0, kept = 0;
  std::vector<std::string> keptEdits;
  for (const std::string& relative : ListFiles(stockFolder, -1)) {
    if (relative.size() >= 4 && relative.compare(relative.size() - 4, 4, ".qva") == 0) continue;
    if (!extensionFilter.empty() && LowerExtension(relative) != extensionFilter) continue;
    std::string stockBytes;
    if (!FileStream::ReadBinaryFile(stockFolder.Join(relative), stockBytes)) continue;
    const uint64_t hash = SeedContentHash(stockBytes);
    const FilePath copy = plexaFolder.Join(relative);
    if (!copy.IsFile()) {
      if (CopyStockFile(run, relative, stockBytes, hash)) ++fresh;
      continue;
    }
    std::string copyBytes;
    bool edited = true;
    if (FileStream::ReadBinaryFile(copy, copyBytes)) {
      // Equal bytes have the stock file's hash: the usual in-sync copy is not hashed.
      const bool same = copyBytes == stockBytes;
      const uint64_t copyHash = same ? hash : SeedContentHash(copyBytes);
      const auto entry = run.manifest.find(relative);
      if (copyHash == hash) {
        if (entry == run.manifest.end() || entry->second != hash) {
          run.manifest[relative] = hash;
          run.manifestChanged = true;
        }
        ++inSync;
        continue;
      }
      const bool unedited = entry != run.manifest.end() ? entry->second == copyHash
                                                        : legacyTime >= 0 && LastWriteSeconds(copy) == legacyTime;
      if (unedited && CopyStockFile(run, relative, stockBytes, hash)) {
        ++refreshed;
        edited = false;
      }
    }
    if (edited) {
      ++kept;
      keptEdits.push_back(relative);
    }
  }

  if (run.manifestChanged) {
    // A plain write: a torn manifest only makes the next run decide by content again.
    const std::string text = FormatSeedManifest(run.manifest);
    std::FILE* file = std::fopen(manifestPath.GetNativePath().c_str(), "wb");
    bool ok = file != nullptr;
    if (file) {
      ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      ok = (std::fclose(file) == 0) && ok;
    }
    if (!ok) KE_LOG_ERROR("Failed to write the plexa {} seed manifest '{}'", label, manifestPath.ToString());
  }

  if (firstSeed)
    KE_LOG_INFO("Seeded plexa {} into '{}' ({} files)", label, plexaFolder.ToString(), fresh);
  else if (fresh + refreshed > 0)
    KE_LOG_INFO("Plexa {} in '{}': {} new, {} unedited copies refreshed from stock, {} in sync, {} maker-edited kept",
                label, plexaFolder.ToString(), fresh, refreshed, inSync, kept);
  if (!keptEdits.empty()) {
    std::string list;
    for (size_t i = 0; i < keptEdits.size() && i < kKeptEditsNamed; ++i) list += (i ? ", " : "") + keptEdits[i];
    if (keptEdits.size() > kKeptEditsNamed) list += " and " + std::to_string(keptEdits.size() - kKeptEditsNamed) + " more";
    KE_LOG_WARN("Plexa {} in '{}' that differ from this build's, kept as edits ({}): {}. Each replaces the engine's "
                "file of its asset id; one written for an older build can misbehave (missing geometry, failed "
                "pipelines, broken windows). Delete a copy to get this build's file back.",
                label, plexaFolder.ToString(), keptEdits.size(), list);
  }
  return std::move(run.written);
}

} // namespace ke::studio
