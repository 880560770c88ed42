// The bounds of a world's paths and the folders a stored file makes (StoreCharge.h).
#include "Core/Asset/StoreCharge.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace ke {

namespace {

// The names of relPath, the file's last.
std::vector<std::string_view> Names(std::string_view relPath)
{
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= relPath.size()) {
    const size_t end = relPath.find_first_of("/\\", start);
    const size_t stop = end == std::string_view::npos ? relPath.size() : end;
    if (stop > start) names.push_back(relPath.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return names;
}

} // namespace

std::string StoredPathProblem(std::string_view relPath)
{
  if (relPath.size() > kMaxStoredPathBytes)
    return fmt::format("a world's path may take at most {} bytes (it takes {})", kMaxStoredPathBytes, relPath.size());
  const std::vector<std::string_view> names = Names(relPath);
  if (names.size() > kMaxStoredPathFolders + 1)
    return fmt::format("a world's path may nest at most {} folders (it nests {})", kMaxStoredPathFolders,
                       names.size() - 1);
  for (const std::string_view name : names)
    if (name.size() > kMaxStoredNameBytes)
      return fmt::format("a name in a world's path may take at most {} bytes (one takes {})", kMaxStoredNameBytes,
                         name.size());
  return {};
}

std::vector<std::string> FoldersToMake(const std::string& root, std::string_view relPath)
{
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  const std::vector<std::string_view> names = Names(relPath);
  fs::path folder(root);
  if (names.size() < 2) return folders;
  // Most files land in a folder that is there already: one look at the parent then.
  {
    std::error_code ec;
    fs::path parent(root);
    for (size_t i = 0; i + 1 < names.size(); ++i) parent /= fs::path(std::string(names[i]));
    if (fs::is_directory(fs::symlink_status(parent, ec))) return folders;
  }
  bool missing = false; // below a folder that is not there, none is
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    folder /= fs::path(std::string(names[i]));
    std::error_code ec;
    if (!missing) missing = !fs::exists(fs::symlink_status(folder, ec));
    if (missing) folders.push_back(folder.string());
  }
  return folders;
}

} // namespace ke
