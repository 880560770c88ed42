#include "Core/Asset/AssetPathCheck.h"

#include "Core/Asset/AssetSource.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaScriptSource.h"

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

} // namespace ke
