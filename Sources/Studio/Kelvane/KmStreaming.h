// The voxel world reaches the process's voxel streaming object through this
// header: the initial-server-info notification, whether this process streams
// to clients, and the buffer release of the world's destruction.
#pragma once

#include "game_core/kmStreaming.h"

#include <cstdint>

struct _KmProjCore;

namespace kmstreaming {

// The matter statistics of one collection (per-material voxel counts and volumes, block
// fullness) on the legacy log. They belong to the voxel stream's diagnostics, which
// install their routine here when they join; until then the call writes one note.
using MatterStatsRoutine = void (*)(_KmProjCore* core, int32_t collectionId, int32_t unused);
void SetMatterStatsRoutine(MatterStatsRoutine routine);
void KmGenerateVoxelMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused);
// The world driver's name for it.
inline void KmGenerateMatterStats(_KmProjCore* core, int32_t collectionId, int32_t unused)
{
  KmGenerateVoxelMatterStats(core, collectionId, unused);
}

} // namespace kmstreaming
