#include "Scene/VoxelDataResource.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Scene/Scene.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace ke::scene {

float VoxelDataResource::GetLoadLodScale() const { return std::ldexp(1.0f, mLoadLod); }

float VoxelDataResource::GetVoxelSize() const { return 1.0f / std::ldexp(1.0f, 7 - mLoadLod); }

bool VoxelDataResource::Save(const std::string& fullPath, bool quick)
{
  KE_LOG_INFO("VoxelDataResource::Save: saving to file {}, quick={}", fullPath, quick);
  if (mReadOnly) {
    KE_LOG_INFO("VoxelDataResource::Save: only atlas objects can be saved");
    return false;
  }
  // The copy out of the atlas collection and the file export come with the volume
  // processing hookup; until then nothing is written.
  KE_LOG_INFO("VoxelDataResource::Save: unable to save file {}", fullPath);
  return false;
}

std::string VoxelDataResource::ResolveVoxelFilePath(const Scene& scene, const std::string& relative)
{
  std::string path = scene.GetPlexaFolderText() + "Voxels/" + relative;
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  std::string extension;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != "km") path += ".km";
  return path;
}

namespace {

// realpath of the deepest existing folder of path, with the rest appended.
bool RealPathOfExistingParent(const std::filesystem::path& path, std::filesystem::path& out)
{
  std::filesystem::path existing = path;
  std::filesystem::path rest;
  std::error_code ec;
  while (!existing.empty() && !std::filesystem::exists(existing, ec)) {
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  if (existing.empty()) return false;
  char resolved[PATH_MAX];
  if (!::realpath(existing.c_str(), resolved)) return false;
  out = rest.empty() ? std::filesystem::path(resolved) : std::filesystem::path(resolved) / rest;
  return true;
}

} // namespace

bool VoxelDataResource::ResolveScriptPath(const Scene& scene, const std::string& relative, std::string& fullPath)
{
  if (relative.empty() || relative.front() == '/' || relative.find('\\') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = relative.find('/', start);
    const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string resolved = ResolveVoxelFilePath(scene, relative);
  std::filesystem::path real;
  std::filesystem::path folder;
  if (!RealPathOfExistingParent(resolved, real)) return false;
  if (!RealPathOfExistingParent(scene.GetVoxelsFolder().ToString(), folder)) return false;
  std::string below;
  if (!str::IsPathUnder(real.string(), folder.string(), below) || below.empty() || below == "/") return false;
  fullPath = real.string();
  return true;
}

std::shared_ptr<Asset> VoxelDataResource::SaveAsAsset(const std::string& relative, bool overwrite, std::string* error)
{
  auto fail = [&](const char* text) {
    if (error) *error = text;
    return std::shared_ptr<Asset>();
  };
  if (!mScene || !mScene->IsServer()) return fail("Not a server scene");
  std::string resolved;
  if (!ResolveScriptPath(*mScene, relative, resolved)) return fail("Path is outside the Voxels folder");
  FilePath path(resolved);
  path.Normalize();
  const std::string full = path.ToString();
  std::error_code ec;
  if (overwrite) {
    if (std::filesystem::is_directory(full, ec)) return fail("Path is a directory");
  } else if (std::filesystem::exists(full, ec)) {
    return fail("File already exists");
  }
  if (!Save(full, false)) return fail("Failed to save voxel data resource");
  return Assets::Get().UpdateAssetAtPath(full, 0, std::string(), Guid(), false);
}

} // namespace ke::scene
