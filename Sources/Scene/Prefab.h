// ke::scene::Prefab: a stored object subtree (the resource of a ".kePrefab" asset) with a
// binary copy of it, from which new trees are made and existing objects refilled. The
// subtree's objects are bare: no scene, no self references.
#pragma once

#include "Core/XFile.h"
#include "Scene/SceneTypes.h"

#include <cstdint>
#include <memory>

namespace ke {
class XNode;
} // namespace ke

namespace ke::scene {

class Object;

class Prefab
{
public:
  static constexpr uint16_t kType = 617;

  Prefab() = default;
  explicit Prefab(std::shared_ptr<Object> root) : mRoot(std::move(root)) {}
  ~Prefab();
  Prefab(const Prefab&) = delete;
  Prefab& operator=(const Prefab&) = delete;

  void RebuildCache();
  // A new bare tree with the stored ids (the caller binds it with fresh ones); empty
  // without a root. Raises the object reader's errors.
  std::shared_ptr<Object> Instantiate();
  void LoadInto(const std::shared_ptr<Object>& target);
  void CollectAssetIds(AssetIdSet& ids) const;
  uint64_t GetMemoryFootprint() const;
  // The root's tree form under "Obj"; reading replaces the root and rebuilds the cache.
  void XSer(XNode& node);

  std::shared_ptr<Object> mRoot;
  XFile mCache;
};

} // namespace ke::scene
