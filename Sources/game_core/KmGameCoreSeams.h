// The game core's calls into folders that build after it: the voxel-volume
// renderer's render-data invalidation and legacy render scene,
// the legacy scene tables and the raytracer's remote processing (entity removal,
// the R-atom file slots and debug markers are called directly). Each is one small interface with a null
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
  // Rebuild the render data of the collections in mask (two u64 words) inside box.
  virtual void InvalidateEntityData(const Box3<int>& box, int32_t mode, const uint64_t mask[2], int32_t a,
                                    int32_t b) = 0;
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
