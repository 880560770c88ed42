// Counts the BTs, voxels and surface voxels (set voxels with an empty face
// neighbour) of a range of a layer's LODs; the voxel world driver prints the
// result as a collection's voxel statistics.
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>

namespace ke::database {
class ILayerManager;
}

// Set bits of a byte array.
uint64_t KmCountSetBits(const uint8_t* bytes, uint32_t count);

namespace _VmVolumeSurfaceUtil {

struct SurfStatsResult
{
  uint64_t btsVisited;
  uint64_t surfaceBts;
  uint64_t surfaceVoxels;
  uint64_t voxels;
};

SurfStatsResult _SurfStats(ke::database::ILayerManager* manager, uint32_t layerId, const Box3<int>* box,
                           int32_t firstLod, int32_t lastLod, bool consultCoarserLod, bool verbose);

} // namespace _VmVolumeSurfaceUtil
