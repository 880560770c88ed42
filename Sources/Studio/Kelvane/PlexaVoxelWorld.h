// The plexa's voxel world at start-up: the server side of the shell hands its voxel
// folder to the world once the world exists. Every KEVV stream file there is opened and
// bound as an entity of its own source (this is what a world shows), and the first ".km"
// volume is loaded into the common collection and bound as the terrain (a database
// source: such volumes get no render data in this system).
#pragma once

#include "Core/File/FilePath.h"

#include <cstdint>

namespace ke::studio {

class IVoxelContext;

struct PlexaVoxelWorldResult
{
  int32_t streams = 0; // stream files bound
  int32_t volumes = 0; // ".km" volumes loaded and bound
  int32_t failures = 0;
};

// Files are taken in name order; a file that fails is logged and skipped. Only regular
// files that resolve inside the folder are read.
PlexaVoxelWorldResult BindPlexaVoxelWorld(IVoxelContext& world, const FilePath& voxelFolder);

} // namespace ke::studio
