// The game core's calls into folders that build after it: the voxel-volume
// renderer's legacy render scene, the legacy scene tables and the raytracer's
// remote processing (entity removal, render-data invalidation, the R-atom file
// slots and debug markers are called directly). Each is one small interface with a null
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

class ILegacySceneTables
{
public:
  virtual ~ILegacySceneTables() = default;
  virtual void ClearScene() = 0;
  virtual void ReleaseSceneRecord() = 0;
  // Every used object slot from the highest down, then the arrays.
  virtual void EmptyObjectSlotTable() = 0;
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
  ILegacySceneTables* legacyScene = nullptr;
  IRaytraceRemote* raytrace = nullptr;
};

// The installed seams; all null until their folders install them.
Seams& GetSeams();

} // namespace ke::gamecore
