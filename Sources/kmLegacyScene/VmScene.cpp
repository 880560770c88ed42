/*
 * Sets up, empties and tears down the one legacy scene and installs it during static
 * initialisation. Teardown has a fixed order: the pre-reset hook sees the scene intact, then
 * dependants go before what they refer to, and the collections go last and only on request. Table
 * slots are given up after their records have been released. Collection loaders funnel into one
 * store step that replaces a slot only when a new manager exists. Cell queries start at the root
 * and answer null without one.
 */
#include "VmScene.h"

#include "ScenePools.h"
#include "VmJoint.h"

#include "Database/Private/LayerManager.h"
#include "LegacyGraphics/KmTextureTable.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/VmMaterialRecTable.h"

#include <cstdlib>

using ke::database::LayerManager;

namespace {

KmScenePoolRefusal gRefusal = nullptr;

// Every slot of a table from the top down whose record is set, then the arrays.
template <typename TRelease>
void ReleaseTable(KmSlotTable& table, const TRelease& release)
{
  // Starts at highWater - 1: a highWater of 3 visits slots 2, 1 and 0, and a highWater of 0 visits
  // nothing.
  for (int32_t i = int32_t(table.highWater) - 1; i >= 0; --i)
    if (table.IsValid(i)) {
      release(table.At(i));
      // The slot names the record until its release is done, then is nulled so that later releases
      // in this walk cannot reach a returned record through the table.
      table.Set(i, nullptr);
    }
  table.Clear();
}

void ReleaseVolumeRecord(_KmCDVolumeStruc* volume)
{
  // Release drops what the volume holds while the record is still ours; after Give the pool may
  // hand it out again.
  volume->Release();
  kmscene::Give(volume);
}

} // namespace

bool kmscene::Refused(const TCont* pool) { return gRefusal && gRefusal(pool); }

void KmSceneSetPoolRefusal(KmScenePoolRefusal refuse) { gRefusal = refuse; }

// ---- light sets

void VmLightRec::Clear()
{
  // Goes over the whole array and not just the first mapCount entries, so a stale count leaves no
  // pixels behind.
  for (MapEntry& map : maps) {
    map.bitmap.Create(0, 0, true, nullptr);
    map.id = 0;
  }
  mapCount = 0;
  _TSimpleChain_<TVector3<float>>::FreeChain(points);
  // A second Clear would otherwise return the same nodes to the pool twice.
  points = nullptr;
}

void VmLightSet::Clear()
{
  // points is a bare pointer that delete[] does not follow, so each record must return its chain
  // before the array goes.
  for (int32_t i = count - 1; i >= 0; --i) records[i].Clear();
  delete[] records;
  records = nullptr;
  count = 0;
}

// ---- the scene

VmScene::VmScene() : materials(std::make_unique<VmMaterialRecTable>())
{
  // The pools exist before the scene, so they outlive it at exit and the
  // scene's last reset can still give its records back.
  TCont::Instance<_VmObj2_>();
  TCont::Instance<VmJointf>();
  TCont::Instance<VmMeshObject>();
  TCont::Instance<SceneCell>();
  TCont::Instance<VmCamPath>();
  TCont::Instance<_TSimpleChain_<VmObj2*>>();
  TCont::Instance<_TSimpleChain_<SceneCell*>>();
  TCont::Instance<_TSimpleChain_<VmMesh*>>();
  TCont::Instance<_TSimpleChain_<VmMeshObject*>>();
  TCont::Instance<_TSimpleChain_<TVector3<float>>>();
  TCont::Instance<_TSimpleChain_<_VmObjSpecialProps_>>();
  TCont::Instance<_VmMesh_, true>();
  TCont::Instance<_KmCDVolumeStruc>();
  materials->Init();
}

VmScene::~VmScene()
{
  if (KmGetLegacyScene() == this) KmSetLegacyScene(nullptr);
  Reset(true);
}

void VmScene::Reset(bool releaseCollections)
{
  if (mPreResetHook) mPreResetHook(*this, mPreResetUser);
  for (VmLightSet& set : lightSets) set.Clear();
  if (root) {
    SceneCell::Release(root);
    root = nullptr;
  }
  materials->Clear();
  // Objects go before the meshes and volumes they name by index, so those indices still resolve
  // while an object is released.
  ReleaseObjects();
  ReleaseTable(meshes, [](void* p) { _VmMesh_::Release(static_cast<_VmMesh_*>(p), true); });
  KmGetTextureTable().ReleaseAll();
  ReleaseTable(camPaths, [](void* p) {
    auto* path = static_cast<VmCamPath*>(p);
    // The record goes back to a pool, so its key array and names are released by hand. The keys
    // are freed with free, so whoever fills a path must allocate them from the C heap.
    std::free(path->mKeys);
    path->mKeys = nullptr;
    path->mCount = 0;
    path->mCapacity = 0;
    path->mName.Release();
    path->mName2.Release();
    kmscene::Give(path);
  });
  ReleaseTable(volumes, [](void* p) { ReleaseVolumeRecord(static_cast<_KmCDVolumeStruc*>(p)); });
  // Last collection first, the reverse of their set-up.
  if (releaseCollections)
    for (int32_t slot = kCollectionCount - 1; slot >= 0; --slot) collections[slot].reset();
}

void VmScene::ReleaseObjects()
{
  ReleaseTable(objects, [](void* p) { _VmObj2_::Release(static_cast<_VmObj2_*>(p)); });
}

void VmScene::FreeObjectSlot(int32_t oidx)
{
  if (!objects.IsUsed(oidx)) return;
  _VmObj2_::Release(static_cast<_VmObj2_*>(objects.At(oidx)));
  objects.Free(oidx);
}

void VmScene::FreeMeshSlot(int32_t idx)
{
  if (!meshes.IsUsed(idx)) return;
  _VmMesh_::Release(static_cast<_VmMesh_*>(meshes.At(idx)), true);
  meshes.Free(idx);
}

void VmScene::FreeVolumeSlot(int32_t idx)
{
  if (!volumes.IsUsed(idx)) return;
  // A used slot can hold a null record; its index is freed all the same.
  if (auto* volume = static_cast<_KmCDVolumeStruc*>(volumes.At(idx))) ReleaseVolumeRecord(volume);
  volumes.Free(idx);
}

// ---- collections

LayerManager* VmScene::GetCollection(int32_t slot) const
{
  return slot >= 0 && slot < kCollectionCount ? collections[slot].get() : nullptr;
}

bool VmScene::Store(int32_t slot, std::unique_ptr<LayerManager> manager)
{
  if (slot < 0 || slot >= kCollectionCount || !manager) return false;
  // The assignment destroys the manager the slot held, so pointers obtained earlier from
  // GetCollection dangle.
  collections[slot] = std::move(manager);
  return true;
}

bool VmScene::LoadCollection(int32_t slot, const ke::FilePath& path, uint64_t loadLimit)
{
  // Store repeats this check, but testing here spares the file load for a bad slot.
  if (slot < 0 || slot >= kCollectionCount) return false;
  // The database's loader checks the file; a refused one leaves the slot as it was.
  return Store(slot, LayerManager::LoadFromFile(path, loadLimit));
}

bool VmScene::CreateTemporaryCollection(int32_t slot, uint64_t loadLimit, const ke::FilePath& swapFolder)
{
  if (slot < 0 || slot >= kCollectionCount) return false;
  return Store(slot, LayerManager::CreateTemporary(loadLimit, swapFolder));
}

bool VmScene::CreateMemoryCollection(int32_t slot, uint32_t storageVersion)
{
  if (slot < 0 || slot >= kCollectionCount) return false;
  return Store(slot, LayerManager::CreateInMemory(storageVersion));
}

bool VmScene::AdoptCollection(int32_t slot, std::unique_ptr<LayerManager> manager)
{
  // The manager is passed by value, so one refused for a bad slot is destroyed and not handed back
  // to the caller.
  return Store(slot, std::move(manager));
}

void VmScene::DestroyCollection(int32_t slot)
{
  if (slot >= 0 && slot < kCollectionCount) collections[slot].reset();
}

// ---- cell lists

_TSimpleChain_<SceneCell*>* VmScene::CellsInSphere(const int32_t sphere[4]) const
{
  kmscene::CellChain* list = nullptr;
  if (root) SceneCell::CollectInSphere(root, sphere, list);
  return list;
}

_TSimpleChain_<SceneCell*>* VmScene::CellsInSphereF(const float sphere[4]) const
{
  kmscene::CellChain* list = nullptr;
  if (root) SceneCell::CollectInSphereF(root, sphere, list);
  return list;
}

_TSimpleChain_<SceneCell*>* VmScene::CellsAlongRay(const float origin[3], const float dir[3], float length) const
{
  return root ? SceneCell::CellsAlongRay(root, origin, dir, length) : nullptr;
}

_TSimpleChain_<SceneCell*>* VmScene::GatherAlongCapsule(const float origin[3], const float dir[3], float radius,
                                                        float length)
{
  return root ? SceneCell::CellsAlongSweptSphere(root, origin, dir, radius, length) : nullptr;
}

VmScene& KmGetVmScene()
{
  // Built on the first call, so a static initialiser in another source file that calls this early
  // still gets a constructed scene.
  static VmScene sScene;
  return sScene;
}

namespace {

// The one scene exists from static initialisation on and is the engine
// library's scene.
const bool gSceneInstalled = [] {
  // The constant matters only for this side effect of its initialiser.
  KmSetLegacyScene(&KmGetVmScene());
  return true;
}();

} // namespace
