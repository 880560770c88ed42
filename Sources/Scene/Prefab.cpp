/*
 * Keeps an object tree together with its serialised bytes and makes copies by reading those bytes
 * back. The cache is filled on first need and then reused, so a later change to mRoot shows in
 * copies only after RebuildCache. InstantiatePrefab takes the prefab out of a loaded asset and
 * places a copy in the scene.
 */
#include "Scene/Prefab.h"

#include "Core/Asset/Asset.h"
#include "Core/Script/FrameTime.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"

namespace ke::scene {

Prefab::~Prefab()
{
  // A root handed over bound still holds itself; a bare tree holds nothing.
  if (mRoot && mRoot->mSelf) mRoot->OnDestroy();
}

void Prefab::RebuildCache()
{
  // Swapping in a fresh XFile drops the read position along with the bytes. Without a root the
  // cache stays empty.
  XFile empty;
  std::swap(mCache, empty);
  if (mRoot) mRoot->XSave(mCache, false);
}

std::shared_ptr<Object> Prefab::Instantiate()
{
  if (!mRoot) return nullptr;
  if (mCache.data.empty()) RebuildCache();
  // An earlier read has moved the position, so each copy must start again at the first byte.
  mCache.readPos = 0;
  return Object::CreateFromRecord(mCache);
}

void Prefab::LoadInto(const std::shared_ptr<Object>& target)
{
  if (!mRoot || !target) return;
  if (mCache.data.empty()) RebuildCache();
  mCache.readPos = 0;
  Object::LoadInto(mCache, target);
}

void Prefab::CollectAssetIds(AssetIdSet& ids) const
{
  if (mRoot) mRoot->CollectAssetIds(ids);
}

uint64_t Prefab::GetMemoryFootprint() const { return mCache.data.size() + (mRoot ? mRoot->GetMemoryFootprint() : 0); }

void Prefab::XSer(XNode& node)
{
  if (node.loading) mRoot = std::make_shared<Object>();
  if (mRoot) mRoot->XSer(node, "Obj");
  if (node.loading) RebuildCache();
}

std::shared_ptr<Object> Scene::InstantiatePrefab(const std::shared_ptr<Asset>& asset, const std::string& name, bool attach,
                                                 bool save, double* loadSeconds, double* attachSeconds)
{
  if (!asset || asset->mType != Prefab::kType) return nullptr;
  // The resource's own type is checked after loading because the cast of ValuePtr below checks
  // nothing.
  if (!asset->Load() || asset->mResource.GetType() != Prefab::kType) return nullptr;
  auto* holder = static_cast<std::shared_ptr<Prefab>*>(asset->mResource.ValuePtr());
  if (!holder || !*holder) return nullptr;
  const double t0 = GetAppTime();
  std::shared_ptr<Object> copy = (*holder)->Instantiate();
  if (!copy) return nullptr;
  copy->mPrefabId = asset->mId;
  if (mRoot) mRoot->AppendChild(copy);
  copy->AttachToScene(this, true);
  copy->SetName(name.empty() ? asset->mName : name);
  copy->SetSaveRecursive(save);
  const double t1 = GetAppTime();
  // Without attach the components are not announced here, and attachSeconds comes out near 0.
  if (attach) copy->NotifySceneOfComponents();
  const double t2 = GetAppTime();
  if (loadSeconds) *loadSeconds = t1 - t0;
  if (attachSeconds) *attachSeconds = t2 - t1;
  return copy;
}

} // namespace ke::scene
