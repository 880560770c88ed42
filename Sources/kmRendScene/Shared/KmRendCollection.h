// _RendCollection: the ordered list of a plotter head's layers that the voxel
// renderer reads for one database source, grouped by role. It lives inside the
// renderer's source record; the render collection loader agent (game_volume)
// fills it and the renderer's scan reads it.
#pragma once

#include <cstdint>

namespace ke::database {
class ILayer;
class ILayerManager;
} // namespace ke::database

struct _RendCollection
{
  static constexpr int kGroupCount = 14;
  static constexpr uint32_t kMaxEntries = 128;

  // Group positions in the record.
  enum : int {
    GROUP_BASE = 0,
    GROUP_COLOUR = 1,
    GROUP_AO = 2,
    GROUP_NORMALS = 3,
    GROUP_PRECEDENCE = 4,
    GROUP_METALLICITY = 5,
    GROUP_ROUGHNESS = 6,
    GROUP_FOG = 7,
    GROUP_SHINE = 8,
    GROUP_SHADE_DYN = 9,
    GROUP_II_DYN = 10,
    GROUP_PROBES = 11,
  };

  // The entries in first .. first + span - 1 whose bit (index mod 32) is set.
  struct Group
  {
    int16_t first;
    int16_t span;
    uint32_t mask;
  };

  struct Entry
  {
    // Bits 18-24 the base material id, 25-31 the same id clamped at 0.
    uint32_t word;
    uint32_t layerIndex;
    ke::database::ILayer* layer;
    uint64_t zero;
  };

  ke::database::ILayerManager* layerManager;
  void* atlasGraph;
  int32_t currentLevel;
  int32_t minusOne;
  int32_t callerValue[2];
  int32_t callerSum;
  Group groups[kGroupCount];
  uint32_t entryCount;
  Entry entries[kMaxEntries];

  // Every field 0 and every group empty.
  void Reset();
  // The entry index, or -1 when the collection is full or, with require, the
  // manager has no such layer.
  int32_t AddEntry(uint32_t layerIndex, bool require, uint32_t material, uint32_t materialClamped);
  void ExtendGroup(int group, int32_t entryIndex);
  int32_t AddColourEntry(uint32_t layerIndex, bool require);
  int32_t AddNormalsEntry(uint32_t layerIndex, bool require);
  int32_t AddProbeEntry(uint32_t layerIndex, bool require);
};
