// _VmScene_: the legacy voxel scene's collection slots, one owning layer manager per
// collection id (0 common, 1 impex, 2 async-impex, 3 atlas). Setting a slot up replaces
// its manager only when the new one was made, so a failed set-up keeps the old one.
// Process-wide (KmGetVmScene); the voxel world drives it on the frame thread. The rest
// of the legacy scene (physics, vehicles) is not here.
#pragma once

#include "Core/File/FilePath.h"

#include <cstdint>
#include <memory>

namespace ke::database {
class LayerManager;
}

struct _VmScene_
{
  static constexpr int32_t kCollectionCount = 4;

  _VmScene_();
  ~_VmScene_();

  // The slot's manager, null for an empty slot or an id outside 0..3.
  ke::database::LayerManager* GetCollection(int32_t id) const;
  // Paged storage on a new temporary file in swapFolder; false (slot kept) on failure.
  bool SetCollectionPagedStorage(int32_t id, uint64_t loadLimit, const ke::FilePath& swapFolder);
  // In-memory storage of the given version; false (slot kept) on failure.
  bool SetCollectionMemStorage(int32_t id, uint32_t version);
  // A manager over a ".kedb" file; false (slot kept) on failure.
  bool LoadCollectionFile(int32_t id, const ke::FilePath& path, uint64_t loadLimit);
  // A manager made elsewhere (a loaded file) replaces the slot's; false (slot kept) for a
  // bad id or no manager.
  bool AdoptCollection(int32_t id, std::unique_ptr<ke::database::LayerManager> manager);
  // Destroys the slot's manager and leaves the slot empty.
  void DestroyCollection(int32_t id);
  // Every slot emptied; `full` also drops what the legacy layer keeps beside them.
  void Cleanup(bool full);

private:
  bool Store(int32_t id, std::unique_ptr<ke::database::LayerManager> manager);
  std::unique_ptr<ke::database::LayerManager> mCollections[kCollectionCount];
};

_VmScene_& KmGetVmScene();
