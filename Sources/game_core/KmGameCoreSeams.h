// The game core's calls into folders that build after it: the voxel-volume
// renderer's legacy render scene and the raytracer's remote processing (entity
// removal, render-data invalidation, the R-atom file slots, debug markers and
// the legacy scene are called directly). Each is one small interface with a null
// default (no installed object: the call does nothing); the folders that build
// the real calls install themselves here, or replace the call site outright.
// Installed objects are borrowed, not owned; frame thread only.
#pragma once

#include "km_t/KmBase.h"
#include "Core/Math/Vector.h"

#include <cstdint>

namespace ke::gamecore {

class IVolumeRenderer
{
public:
  virtual ~IVolumeRenderer() = default;
  virtual void ResetLegacyRenderScene() = 0;
  // The legacy scene record the game core keeps beside the project core.
  virtual void ReleaseRenderSceneRecord() = 0;
};

class IRaytraceRemote
{
public:
  virtual ~IRaytraceRemote() = default;
  virtual void ReleaseRemoteProcessing() = 0;
};

struct Seams
{
  IVolumeRenderer* renderer = nullptr;
  IRaytraceRemote* raytrace = nullptr;
};

// The installed seams; all null until their folders install them.
Seams& GetSeams();

} // namespace ke::gamecore
