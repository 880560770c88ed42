#include "Core/Asset/AssetPathCheck.h"

#include "Core/Asset/AssetSource.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaScriptSource.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace ke {

bool IsPlainAssetRelPath(std::string_view relPath)
{
  if (relPath.empty() || relPath.front() == '/') return false;
  for (unsigned char c : relPath)
    if (c < 0x20 || c == 0x7F || c == ':' || c == '\\') return false;
  if (IsIgnoredAssetPath(relPath)) return false;
  size_t start = 0;
  while (true) {
    const size_t end = relPath.find('/', start);
    const std::string_view part = relPath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    const bool isFolder = end != std::string_view::npos;
    if (isFolder && part.front() == '.' && part != ".ke-thumbnails" && part != ".dropped-assets") return false;
    if (!isFolder) break;
    start = end + 1;
  }
  return true;
}

bool IsPathInsideRoot(const std::string& fullPath, const std::string& root)
{
  if (root.empty() || fullPath.empty()) return false;
  return IsInsideCanonical(FilePath(fullPath), FilePath(root));
}

namespace {

namespace fs = std::filesystem;

// A folder's path without a trailing separator, whose empty last element would compare.
fs::path FolderPath(const std::string& text)
{
  fs::path p = fs::path(text).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The elements of fullPath below root, or empty when it is not lexically below root.
fs::path RelativeBelow(const std::string& fullPath, const std::string& root)
{
  const fs::path rel = FolderPath(fullPath).lexically_relative(FolderPath(root));
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return {};
  return rel;
}

} // namespace

bool IsUnlinkedPathInsideRoot(const std::string& fullPath, const std::string& root)
{
  if (root.empty() || fullPath.empty()) return false;
  const fs::path rel = RelativeBelow(fullPath, root);
  if (rel.empty()) return false;
  fs::path at = FolderPath(root);
  for (const fs::path& part : rel) {
    at /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) break; // the rest is made by the writer
    if (ec || status.type() == fs::file_type::symlink) return false;
  }
  return IsPathInsideRoot(fullPath, root);
}

bool CreateFoldersInsideRoot(const std::string& folder, const std::string& root)
{
  if (root.empty() || folder.empty()) return false;
  const fs::path rel = RelativeBelow(folder, root);
  if (rel.empty()) return FolderPath(folder) == FolderPath(root);
  fs::path at = FolderPath(root);
  for (const fs::path& part : rel) {
    at /= part;
    std::error_code ec;
    fs::file_status status = fs::symlink_status(at, ec);
    if (status.type() == fs::file_type::not_found) {
      fs::create_directory(at, ec);
      status = fs::symlink_status(at, ec);
    }
    if (ec || status.type() != fs::file_type::directory) return false;
    if (!IsInsideCanonical(FilePath(at), FilePath(root))) return false;
  }
  return true;
}

bool IsSafeAssetRelPath(std::string_view relPath, const std::string& root)
{
  if (!IsPlainAssetRelPath(relPath)) return false;
  std::string full = root;
  if (!full.empty() && full.back() != '/') full.push_back('/');
  full.append(relPath);
  // A source with an empty root takes paths as they are; there is no folder to stay in.
  if (root.empty()) return true;
  return IsPathInsideRoot(full, root);
}

bool IsUnderReservedName(std::string_view relPath, const std::vector<std::string>& names)
{
  const std::string_view first = relPath.substr(0, relPath.find('/'));
  for (const std::string& name : names) {
    if (name.size() != first.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(first[i]));
    if (same) return true;
  }
  return false;
}

void DropExecBits(const std::string& fullPath)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(fs::path(fullPath), ec);
  if (ec || status.type() != fs::file_type::regular) return;
  constexpr fs::perms run = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & run) != fs::perms::none) fs::permissions(fs::path(fullPath), run, fs::perm_options::remove, ec);
}

} // namespace ke
