#include "Scene/VoxelDataResource.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Database/Private/BtIterator.h"
#include "Database/Private/BtMaskGeometry.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmEditRefresh.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "Scene/Scene.h"

#include <algorithm>
#include <bit>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ke::scene {

namespace {

constexpr int32_t kImpexCollection = 1;
constexpr int32_t kAtlasCollection = 3;

_KmVPlotterHead* CollectionHead(int32_t id)
{
  _KmProjCore* core = KmGetProjCore();
  if (!core || id < 0 || id >= core->mHeads.mCount) return nullptr;
  return core->mHeads.mHeads[id];
}

::Box3<int> ToBox(const VoxelDataResource::Box3& b)
{
  ::Box3<int> out;
  out.min = {b.min[0], b.min[1], b.min[2]};
  out.max = {b.max[0], b.max[1], b.max[2]};
  return out;
}

VoxelDataResource::Box3 FromBox(const ::Box3<int>& b)
{
  VoxelDataResource::Box3 out;
  out.min[0] = b.min.x, out.min[1] = b.min.y, out.min[2] = b.min.z;
  out.max[0] = b.max.x, out.max[1] = b.max.y, out.max[2] = b.max.z;
  return out;
}

bool HasVolume(const VoxelDataResource::Box3& b)
{
  return b.min[0] < b.max[0] && b.min[1] < b.max[1] && b.min[2] < b.max[2];
}

int32_t AlignDown(int32_t v, uint32_t s) { return static_cast<int32_t>((static_cast<int64_t>(v) >> s) << s); }
int32_t AlignUp(int32_t v, uint32_t s)
{
  const int64_t up = ((static_cast<int64_t>(v) + (int64_t(1) << s) - 1) >> s) << s;
  return static_cast<int32_t>(std::min<int64_t>(up, INT32_MAX));
}

// The occupancy LOD the statistics scan: the atlas head's volume slot at max(terminal, 3).
ke::database::LayerLod* ScannedLod(int32_t terminalLod)
{
  _KmVPlotterHead* atlas = CollectionHead(kAtlasCollection);
  const int32_t level = std::max(terminalLod, 3);
  if (!atlas || level >= atlas->GetRecordCount()) return nullptr;
  return atlas->GetLodRecord(level).slots[_KmVPlotterHead::kSlotVolume].lod;
}

} // namespace

void VoxelDataResource::RefreshStatistics()
{
  if (mStatisticsValid) return;
  ke::database::LayerLod* lod = ScannedLod(mTerminalVoxelLod);
  if (!lod) {
    mVoxelCount = 0;
    return;
  }
  if (HasVolume(mModifiedRegion)) {
    ::Box3<int> content = ToBox(mContentBounds);
    KmBoxIUnion(content, ToBox(mModifiedRegion), true);
    mContentBounds = FromBox(content);
    mModifiedRegion = Box3();
  }
  const uint32_t s = lod->GetBtEdgeExponent();
  Box3 scan;
  for (int a = 0; a < 3; ++a) {
    scan.min[a] = AlignDown(mContentBounds.min[a], s);
    scan.max[a] = AlignUp(mContentBounds.max[a], s);
  }
  ::Box3<int> content(true);
  uint64_t total = 0;
  if (HasVolume(scan)) {
    const ::Box3<int> box = ToBox(scan);
    ke::database::ReadBtIterator it;
    lod->ReadBtIteratorAabb(it, &box, false);
    for (; it.IsValid(); it.Next()) {
      if (!it.Exists()) continue;
      const uint8_t* mask = it.GetMask();
      if (!mask) continue;
      uint64_t count = 0;
      for (int w = 0; w < 8; ++w) {
        uint64_t word;
        std::memcpy(&word, mask + 8 * w, 8);
        count += static_cast<uint64_t>(std::popcount(word));
      }
      if (count == 0) continue;
      const ke::database::BtKey key = it.GetBtPosition();
      const int32_t corner[3] = {int32_t(uint32_t(key.x) << s), int32_t(uint32_t(key.y) << s), int32_t(uint32_t(key.z) << s)};
      ::Box3<int> bounds(true);
      ke::database::GetBtMaskBounds(bounds, mask, corner, s);
      KmBoxIUnion(content, bounds, true);
      total += count;
    }
  }
  mContentBounds = FromBox(content);
  mVoxelCount = total;
  mStatisticsValid = 1;
  const int32_t* p = mAtlasPosition;
  if (mContentBounds.min[0] > mContentBounds.max[0]) {
    for (int a = 0; a < 3; ++a) {
      mContentBounds.min[a] = p[a] - 4096;
      mContentBounds.max[a] = p[a] + 4096;
    }
  }
  int64_t extent[3];
  for (int a = 0; a < 3; ++a)
    extent[a] = std::max(std::llabs(int64_t(mContentBounds.min[a]) - p[a]), std::llabs(int64_t(mContentBounds.max[a]) - p[a]));
  if (std::min({extent[0], extent[1], extent[2]}) == 0) extent[0] = extent[1] = extent[2] = int64_t(1) << s;
  for (int a = 0; a < 3; ++a) {
    mLocalBounds.min[a] = static_cast<int32_t>(std::max<int64_t>(p[a] - extent[a], INT32_MIN));
    mLocalBounds.max[a] = static_cast<int32_t>(std::min<int64_t>(p[a] + extent[a], INT32_MAX));
  }
}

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
