// ke::scene::VoxelDataResource: the voxel content of one non-static VoxelData. The voxels
// live in the voxel world's atlas collection; the resource records where, and keeps the
// counters and flags its VoxelData reads.
#pragma once

#include <cstdint>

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

  bool IsEditable() const { return mReadOnly == 0; }
  bool IsSaved() const { return mSaved != 0; }
  float GetLoadLodScale() const;
  float GetVoxelSize() const;
  void RebuildLighting() { mLightingRebuildRequested = 1; }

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
