// ke::studio::IVoxelContext: how the scene, the client, the server and the scripts reach
// the voxel world without touching the renderer: collection set-up, loading and binding,
// and checked operations on the renderer's entities by id. The voxel world driver's
// scene (VoxelFirstScene) implements it; the scene keeps it as its voxel context.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "game_core/KmAtlasInputSpec.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <cstdint>
#include <vector>

struct KmObb;

namespace KERendVolume {
struct _Entity;
}

namespace ke::studio {

using GeometrySpec = _DemoDynAtlasAgent::InputGeometrySpec;

struct EntityBoxResult
{
  KmAabbI box = KmAabbI::Empty();
  bool valid = false;
};

struct EntityMatrixResult
{
  TMatrix4<float> matrix;
  bool valid = false;
};

class IVoxelContext
{
public:
  virtual ~IVoxelContext() = default;

  virtual void ClearCollection(int32_t collectionId) = 0;
  virtual bool SetIntersectionTint(float r, float g, float b, float a) = 0;
  virtual bool SetIntersectionBox(const Vec3f& centre, const Vec4f& rotation, const Vec3f& size) = 0;
  virtual bool SetIntersectionSphere(float x, float y, float z, float radius) = 0;
  virtual int32_t SetupCollection(int32_t collectionId, int32_t extraLevels, bool initLayers,
                                  const FilePath& path) = 0;
  virtual int32_t SetupCommonCollection(int32_t extraLevels, bool initLayers, const FilePath& path) = 0;
  virtual int32_t SetupAtlasCollection(int32_t extraLevels, const FilePath& path) = 0;
  virtual int32_t SetupImpexCollection(int32_t extraLevels, bool initLayers, const FilePath& path) = 0;
  virtual int32_t SetupAsyncImpexCollection(int32_t extraLevels, bool initLayers, const FilePath& path) = 0;
  virtual Vec3i ValidateAndFixLodsInVoxelDB(int32_t collectionId, bool fix) = 0;
  virtual bool LoadVoxelDBFromDisk(const FilePath& path, int32_t collectionId, KmAabbI* contentBox) = 0;
  virtual bool LoadVoxelDBFromDisk(const FilePath& path, int32_t collectionId, std::vector<GeometrySpec>& specs,
                                   KmAabbI* contentBox, Vec3i* counts) = 0;
  virtual int32_t BindVoxelDBGeometrySource(const GeometrySpec& spec, int32_t* entityId) = 0;
  virtual int32_t RemoveEntity(int32_t id) = 0;
  virtual int32_t SetEntityFlagBit1(int32_t id, bool value) = 0;
  virtual int32_t SetEntityFlagBit2(int32_t id, bool value) = 0;
  virtual int32_t GetClientEntityIndex(uint32_t serverIndex) = 0;
  virtual void ListCommonCollectionEntities(std::vector<uint32_t>& out) = 0;
  virtual void ListKEVVStreamEntities(std::vector<uint32_t>& out) = 0;
  virtual EntityBoxResult GetEntitySourceAabb(uint32_t id) = 0;
  virtual EntityMatrixResult GetEntityMatrix(uint32_t id) = 0;
  virtual int32_t SetEntityTransformAtAabbCentre(uint32_t id, const TMatrix4<float>& matrix) = 0;
  virtual int32_t SetEntityParam(uint32_t id, float value) = 0;
  virtual int32_t SetEntityLevelParam(uint32_t id, float value) = 0;
  virtual int32_t InvalidateEntityTransform(uint32_t id) = 0;
  virtual KmAabbI GetEntityAabb(uint32_t id) = 0;
  virtual int32_t SetEntityAabb(uint32_t id, const KmAabbI& box) = 0;
  virtual KERendVolume::_Entity* GetEntity(uint32_t id) = 0;
  virtual KERendVolume::_Entity* GetEntityOfServerIndex(int32_t serverIndex) = 0;
  virtual int32_t LoadKEVVFromDisk(const GeometrySpec& request, std::vector<GeometrySpec>& specs) = 0;
  virtual int32_t BindKEVVGeometrySource(const GeometrySpec& spec, int32_t* entityId) = 0;
  virtual int32_t BindDefaultTerrainGeometry() = 0;
  // The entity the latest bind of the common collection (the terrain) made; -1 while none
  // is bound. A rebind replaces it, so whoever holds the id reads it again after one.
  virtual int32_t GetTerrainEntity() { return -1; }

  // An entity's box in world renderer units (a corner, unit edge directions and edge
  // lengths); false when the index is negative or no entity exists.
  virtual bool GetEntityWorldBox(int32_t /*index*/, KmObb& /*out*/) { return false; }
  // The voxel world's local frame in renderer units: its origin and three axes; false
  // when the world reports none.
  virtual bool GetLocalFrame(Vec3f& /*origin*/, Vec3f (& /*axes*/)[3]) { return false; }
  // The renderer entity of an object's voxel object index; null when the index is
  // negative or no entity exists.
  virtual KERendVolume::_Entity* GetObjectRenderEntity(int32_t index)
  {
    return index < 0 ? nullptr : GetEntity(uint32_t(index));
  }
  // What the client scene sets on an entity each frame: visibility, outline, owner and
  // the follows-server switch (owned elsewhere: not this client's object). The entity
  // is opaque here, so its driver applies the fields.
  struct ClientEntityState
  {
    bool visible = false;
    bool outline = false;
    uint32_t owner = 0;
    bool followsServer = true;
    bool ownedElsewhere = true;
  };
  virtual void ApplyClientEntityState(KERendVolume::_Entity*, const ClientEntityState&) {}
};

} // namespace ke::studio
