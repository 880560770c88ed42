// ke::scene::VoxelDataResource: the voxel content of one non-static VoxelData. The voxels
// live in the voxel world's atlas collection; the resource records where, and keeps the
// counters and flags its VoxelData reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct lua_State;

namespace ke {
class Asset;
}

namespace ke::scene {

class Scene;

class VoxelDataResource
{
public:
  static constexpr uint16_t kType = 713;

  struct Box3
  {
    int32_t min[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
    int32_t max[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  };

  // Brings the voxel count and the content and local bounds up to date from the atlas
  // collection's occupancy at max(terminal voxel LOD, 3); nothing while they are valid.
  // Without the atlas head or its layer at that level the count reads 0 and stays stale.
  void RefreshStatistics();
  uint64_t GetVolume()
  {
    RefreshStatistics();
    return mVoxelCount;
  }
  bool HasAnyVoxels() { return GetVolume() != 0; }
  double GetVolumePercent()
  {
    return mCapacity == 0 ? 0.0 : static_cast<double>(GetVolume()) / static_cast<double>(mCapacity) * 100.0;
  }
  bool IsEditable() const { return mReadOnly == 0; }
  bool IsSaved() const { return mSaved != 0; }
  float GetLoadLodScale() const;
  float GetVoxelSize() const;
  void RebuildLighting() { mLightingRebuildRequested = 1; }

  // Writes the content as a voxel file at fullPath; false when it could not.
  bool Save(const std::string& fullPath, bool quick);
  // The server-side save below the plexa's Voxels folder; empty on failure, with the
  // reason in error when given.
  std::shared_ptr<Asset> SaveAsAsset(const std::string& relative, bool overwrite, std::string* error);
  // "<plexa>/Voxels/<relative>", with ".km" appended unless the extension is "km" in any case.
  static std::string ResolveVoxelFilePath(const Scene& scene, const std::string& relative);
  // The resolved path of a script's relative path when it stays inside the Voxels folder
  // (relative, no empty, "." or ".." parts, the existing parent resolved through realpath);
  // false otherwise.
  static void LuaReg(lua_State* L);
  static bool ResolveScriptPath(const Scene& scene, const std::string& relative, std::string& fullPath);

  Box3 mContentBounds;
  Box3 mLocalBounds;
  uint8_t mReadOnly = 0;
  uint8_t mSaved = 0;
  int32_t mTerminalVoxelLod = 0;
  Scene* mScene = nullptr;
  uint8_t mStatisticsValid = 0;
  Box3 mModifiedRegion;
  uint64_t mVoxelCount = 0;
  uint64_t mContentVersion = 0;
  uint64_t mCapacity = 0;
  uint8_t mLightingRebuildRequested = 0;
  int32_t mAtlasPosition[3] = {0, 0, 0};
  int32_t mLoadLod = 0;
};

} // namespace ke::scene
