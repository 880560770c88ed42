// VmScene: the one legacy scene. It owns the legacy objects and everything they
// name by index (meshes, collision volume records), the cell tree that sorts
// the objects for collision queries, the four voxel collections of the world
// driver (0 common, 1 impex, 2 async-impex, 3 atlas), and a few record sets
// other folders read (light sets, camera paths, the material list).
//
// Built during static initialisation and installed as the engine library's
// scene (KmSetLegacyScene); reached through KmGetVmScene. Nothing here creates
// the root cell or sets the grid and the minimum cell level: until someone
// does, placement and cell queries answer "outside" and "empty". Frame thread
// only; the table locks exist for their owners but nothing here takes them.
//
// The object operations themselves are _VmObj2_'s and SceneCell's
// (km_t/KmLegacyScene.h), defined in this folder; transform records and meshes
// are in VmJoint.h.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Math/Vector.h"
#include "LegacyGraphics/LegacyBitmap.h"
#include "LegacyGraphics/KmCamState.h"
#include "km_t/KmLegacyScene.h"
#include "km_t/KmSlotTable.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace ke::database {
class LayerManager;
}
struct VmMaterialRecTable;
struct _KmCDVolumeStruc;
struct _VmMesh_;

// A light record: up to 16 maps of 16-bit pixels and a chain of points.
struct VmLightRec
{
  static constexpr int32_t kMaxMaps = 16;

  struct MapEntry
  {
    Bitmap<uint16_t> bitmap;
    uint32_t id = 0;
  };

  int32_t mapCount = 0;
  MapEntry maps[kMaxMaps];
  _TSimpleChain_<TVector3<float>>* points = nullptr;

  // Empties every map and returns the points to their pool.
  void Clear();
};

struct VmLightSet
{
  int32_t count = 0;
  VmLightRec* records = nullptr; // new[]-allocated by whoever fills the set

  void Clear();
};

namespace KEEntityPath {
// A camera path's element is a camera state; the path record is the game
// core's key path (its operations live there).
using _CamPathElm = _KmProjBatchParam::_CamState;
} // namespace KEEntityPath
using VmCamPath = _KmKeyPath;

class VmScene final : public KmLegacyScene
{
public:
  static constexpr int32_t kCollectionCount = 4;
  static constexpr int32_t kLightSetCount = 4;

  VmScene();
  ~VmScene() override;
  VmScene(const VmScene&) = delete;
  VmScene& operator=(const VmScene&) = delete;

  // Empties the scene: lights, cell tree, materials, objects, meshes, the
  // legacy textures, camera paths, volumes and, with releaseCollections, the
  // collections. The grid and the minimum cell level stay.
  void Reset(bool releaseCollections);
  void Cleanup(bool full) { Reset(full); }
  // Runs at the start of every Reset, before anything is freed: the physics
  // world takes its objects out of the simulation there, since the indices of
  // the freed objects are reused. One hook; null removes it.
  using PreResetHook = void (*)(VmScene& scene, void* user);
  void SetPreResetHook(PreResetHook hook, void* user)
  {
    mPreResetHook = hook;
    mPreResetUser = user;
  }
  PreResetHook GetPreResetHook() const { return mPreResetHook; }
  void* PreResetUser() const { return mPreResetUser; }
  // The object table alone: every object released from the top slot down,
  // then the table's arrays.
  void ReleaseObjects();

  // ---- collections: a new manager replaces the slot's only once it exists,
  // so a failed creation keeps the old one. Slots 0 to 3.
  bool LoadCollection(int32_t slot, const ke::FilePath& path, uint64_t loadLimit);
  bool CreateTemporaryCollection(int32_t slot, uint64_t loadLimit, const ke::FilePath& swapFolder);
  bool CreateMemoryCollection(int32_t slot, uint32_t storageVersion);
  bool LoadCollectionFile(int32_t slot, const ke::FilePath& path, uint64_t loadLimit)
  {
    return LoadCollection(slot, path, loadLimit);
  }
  bool SetCollectionPagedStorage(int32_t slot, uint64_t loadLimit, const ke::FilePath& swapFolder)
  {
    return CreateTemporaryCollection(slot, loadLimit, swapFolder);
  }
  bool SetCollectionMemStorage(int32_t slot, uint32_t storageVersion)
  {
    return CreateMemoryCollection(slot, storageVersion);
  }
  // A manager made elsewhere replaces the slot's; false (slot kept) for a bad
  // slot or no manager.
  bool AdoptCollection(int32_t slot, std::unique_ptr<ke::database::LayerManager> manager);
  void DestroyCollection(int32_t slot);
  // Null for an empty slot or one outside 0..3.
  ke::database::LayerManager* GetCollection(int32_t slot) const;

  // ---- objects and their records, by the live-index rule
  int32_t GetObjectCount() const { return int32_t(objects.count); }
  _VmObj2_* GetObject(int32_t oidx) const
  {
    return objects.IsValid(oidx) ? static_cast<_VmObj2_*>(objects.At(oidx)) : nullptr;
  }
  _KmCDVolumeStruc* GetVolume(int32_t idx) const
  {
    return volumes.IsUsed(idx) ? static_cast<_KmCDVolumeStruc*>(volumes.At(idx)) : nullptr;
  }
  _VmMesh_* GetMesh(int32_t idx) const
  {
    return meshes.IsValid(idx) ? static_cast<_VmMesh_*>(meshes.At(idx)) : nullptr;
  }
  // The tables' slot releases: each acts only on an occupied slot. An object
  // leaves its cells before its record goes back.
  void FreeObjectSlot(int32_t oidx);
  void FreeMeshSlot(int32_t idx);
  void FreeVolumeSlot(int32_t idx);

  // ---- cell lists of the whole scene; null when empty, when there is no
  // root or when no node could be had.
  _TSimpleChain_<SceneCell*>* CellsInSphere(const int32_t sphere[4]) const;
  _TSimpleChain_<SceneCell*>* CellsInSphereF(const float sphere[4]) const;
  _TSimpleChain_<SceneCell*>* CellsAlongRay(const float origin[3], const float dir[3], float length) const;
  _TSimpleChain_<SceneCell*>* GatherAlongCapsule(const float origin[3], const float dir[3], float radius,
                                                 float length) override;

  SceneCell* root = nullptr;
  VmLightSet lightSets[kLightSetCount];
  std::unique_ptr<VmMaterialRecTable> materials;
  KmSlotTable objects; // _VmObj2_*
  KmSlotTable meshes;  // _VmMesh_*
  std::mutex meshLock;
  KmSlotTable camPaths; // VmCamPath*
  std::mutex camPathLock;
  KmSlotTable volumes; // _KmCDVolumeStruc*
  std::mutex volumeLock;
  std::unique_ptr<ke::database::LayerManager> collections[kCollectionCount];
  int32_t gridMin[3] = {};
  int32_t gridMax[3] = {};
  int8_t minCellLevel = 0;

private:
  bool Store(int32_t slot, std::unique_ptr<ke::database::LayerManager> manager);

  PreResetHook mPreResetHook = nullptr;
  void* mPreResetUser = nullptr;
};

using _VmScene_ = VmScene;
using _KmLegacyScene = VmScene;

// The one scene.
VmScene& KmGetVmScene();

// For tests of the shortage paths: while set, a record of this folder's pools
// is refused whenever refuse(pool) is true, as when a pool cannot grow. Null
// restores the pools.
using KmScenePoolRefusal = bool (*)(const TCont* pool);
void KmSceneSetPoolRefusal(KmScenePoolRefusal refuse);
