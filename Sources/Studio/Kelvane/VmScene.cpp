/*
 * Keeps four owning slots whose replacements pass through one gate, Store. A null manager or bad
 * id returns false there before the slot is touched, so the previous manager survives.
 */
#include "VmScene.h"

#include "Database/Private/LayerManager.h"

using ke::database::LayerManager;

_VmScene_::_VmScene_() = default;
// Defined here because destroying the unique_ptr slots needs the complete LayerManager, which the
// header only forward-declares.
_VmScene_::~_VmScene_() = default;

LayerManager* _VmScene_::GetCollection(int32_t id) const
{
  return id >= 0 && id < kCollectionCount ? mCollections[id].get() : nullptr;
}

bool _VmScene_::Store(int32_t id, std::unique_ptr<LayerManager> manager)
{
  if (id < 0 || id >= kCollectionCount || !manager) return false;
  // The old manager is destroyed here, so pointers obtained earlier from GetCollection for this id
  // dangle.
  mCollections[id] = std::move(manager);
  return true;
}

bool _VmScene_::SetCollectionPagedStorage(int32_t id, uint64_t loadLimit, const ke::FilePath& swapFolder)
{
  // Checked before Store repeats it, so that a bad id such as 4 creates no temporary storage.
  if (id < 0 || id >= kCollectionCount) return false;
  return Store(id, LayerManager::CreateTemporary(loadLimit, swapFolder));
}

bool _VmScene_::SetCollectionMemStorage(int32_t id, uint32_t version)
{
  if (id < 0 || id >= kCollectionCount) return false;
  return Store(id, LayerManager::CreateInMemory(version));
}

bool _VmScene_::LoadCollectionFile(int32_t id, const ke::FilePath& path, uint64_t loadLimit)
{
  if (id < 0 || id >= kCollectionCount) return false;
  return Store(id, LayerManager::LoadFromFile(path, loadLimit));
}

bool _VmScene_::AdoptCollection(int32_t id, std::unique_ptr<LayerManager> manager)
{
  return Store(id, std::move(manager));
}

void _VmScene_::DestroyCollection(int32_t id)
{
  if (id >= 0 && id < kCollectionCount) mCollections[id].reset();
}

void _VmScene_::Cleanup(bool)
{
  // Last collection first, as they were set up.
  for (int32_t id = kCollectionCount - 1; id >= 0; --id) mCollections[id].reset();
}

_VmScene_& KmGetVmScene()
{
  static _VmScene_ sScene;
  return sScene;
}
