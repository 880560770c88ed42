// Debugging aids the world driver calls: how many voxels and cubic metres a
// voxel object's layers and material masks hold and how full its blocks are,
// and the renderer's report of sources that lost their voxel object.
#pragma once

#include <cstdint>

struct KmPlotterHeadSet;

namespace ke::database {
class ILayerManager;
}
namespace KERendVolume {
class _KEVVRenderer;
}

// Voxel counts and the volume of one voxel (m^3) per level of detail.
struct _KmVoxelStats
{
  uint64_t count[16] = {};
  float volume[16] = {};

  // out = a, then b's counts added and the larger voxel volume of each pair.
  static void Add(const _KmVoxelStats& a, _KmVoxelStats& out, const _KmVoxelStats& b);
  double Volume() const;
};

// The levels of detail a statistics pass covers (LOD indices, finest 0).
struct KmVoxelStatsContext
{
  KmPlotterHeadSet* world = nullptr;
  uint32_t firstLod = 0;
  uint32_t lastLod = 15;
};

// One layer's statistics of voxel object objectIdx; the record stays empty
// when the layer does not exist. Writes the label's line to the legacy log.
void KmGenerateLayerVoxelStats(const KmVoxelStatsContext& context, _KmVoxelStats& out, const char* layerName,
                               int32_t objectIdx, const char* label);
// The same over a layer manager directly.
void KmGenerateLayerVoxelStats(const ke::database::ILayerManager& manager, uint32_t firstLod, uint32_t lastLod,
                               _KmVoxelStats& out, const char* layerName, const char* label);
// The object's layer and the seven material masks, and the block fullness of its first four level pairs.
void KmGenerateVoxelMatterStats(KmPlotterHeadSet& world, int32_t objectIdx, int32_t unused);
// One coarse block's children at the finer LOD: counters 1 to 4 (all full
// templates; all full templates or full; all equal to the parent upsampled;
// children that are not templates but equal the parent upsampled).
void KmCountChildBlockFill(uint64_t counters[4], const ke::database::ILayerManager& manager, int32_t layerId,
                           uint32_t fineLod, const uint8_t parentMask[64], int32_t bx, int32_t by, int32_t bz);
// Reports, at most every 10 s, each live source without a voxel object or
// R-atom stream; the number of such sources. It leaves the graph scan itself
// to the renderer's scan phase.
int32_t KmScanGraphsReport(KERendVolume::_KEVVRenderer& renderer);
