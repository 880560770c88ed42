// The texture index of the database (image id -> the Texture assets that draw it), the
// texture wrappers made for images, thumbnail look-ups and texture content requests.
#include "Core/Asset/Assets.h"

#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Text/StringUtils.h"
#include "Core/XNode.h"

#include <algorithm>

namespace ke {

namespace {

// Keeps two maps in step, image id to textures and texture to image ids, and answers from them
// which texture draws an image. A query takes mTextureIndexMutex, lets SyncChangedAssets bring the
// maps up to date and then picks by source order. When nothing is found, the Make methods write a
// small wrapper file beside the image and register it with the source that holds the image. The
// mutex is not recursive, so GetTextureForImage and the Make methods must not be called while it
// is held. Thumbnail look-ups and content requests do not use the index.
constexpr const char* kDefaultSamplerId = "c08029ec70ec16fd32fea1e427b6f7d0";

void AddChildText(XNode& node, const char* name, const std::string& text)
{
  node.AddChild(name).SetString(text);
}

} // namespace

// Removes what was indexed for this record before adding its present links, so it can be called
// again for the same texture without leaving duplicates or stale images behind. The reverse map
// names the lists to clean, which spares a search through the whole index.
void Assets::IndexTextureAsset(const AssetPtr& texture)
{
  if (!texture) return;
  auto indexed = mImagesByTexture.find(texture.get());
  if (indexed != mImagesByTexture.end()) {
    for (const Guid& id : indexed->second) {
      auto list = mTexturesByImage.find(id);
      // An id that occurs twice for one texture may find its list already erased by the first
      // round.
      if (list == mTexturesByImage.end()) continue;
      list->second.erase(std::remove(list->second.begin(), list->second.end(), texture), list->second.end());
      if (list->second.empty()) mTexturesByImage.erase(list);
    }
    mImagesByTexture.erase(indexed);
  }
  // Comes after the clean-up on purpose: a record that was deleted or is no longer a texture
  // leaves the index and is not added again.
  if (texture->mDeleted || texture->mType != KETYPE_Texture) return;
  KEAssetLinkSet links;
  texture->CollectReferencedAssetIds(links);
  std::vector<Guid> images;
  for (const AssetLink& link : links) {
    if (link.mType != KETYPE_Image || link.mId.IsEmpty()) continue;
    mTexturesByImage[link.mId].push_back(texture);
    images.push_back(link.mId);
  }
  // A texture without image links gets no reverse entry, as there would be nothing to remove
  // later.
  if (!images.empty()) mImagesByTexture[texture.get()] = std::move(images);
}

void Assets::SyncChangedAssets()
{
  bool full = !mTextureIndexBuilt;
  std::vector<AssetPtr> changed;
  if (!full) {
    // The loop empties the logs of all sources even once one of them asks for a full rebuild; the
    // changes taken so far are then dropped, since the rebuild reads the textures afresh.
    for (const auto& source : mSources) {
      std::lock_guard lock(source->mChangeMutex);
      full = full || source->mReloaded;
      source->mReloaded = false;
      for (auto& [raw, asset] : source->mChangedAssets) changed.push_back(std::move(asset));
      source->mChangedAssets.clear();
    }
  }
  if (!full) {
    for (const AssetPtr& asset : changed) IndexTextureAsset(asset);
  } else {
    mTexturesByImage.clear();
    mImagesByTexture.clear();
    // Tracking is switched on before the scan, so a change made during it is logged and handled by
    // the next call. Indexing such a texture a second time does no harm, because IndexTextureAsset
    // replaces its entries.
    for (const auto& source : mSources) {
      std::lock_guard lock(source->mChangeMutex);
      source->mTrackChanges = true;
    }
    for (const auto& source : mSources)
      for (const AssetPtr& asset : source->GetAssetsOfType(KETYPE_Texture))
        if (!asset->mDeleted) IndexTextureAsset(asset);
  }
  mTextureIndexBuilt = true;
}

AssetPtr Assets::GetTextureForImage(const AssetPtr& image)
{
  if (!image) return nullptr;
  std::lock_guard lock(mTextureIndexMutex);
  SyncChangedAssets();
  auto it = mTexturesByImage.find(image->mId);
  if (it == mTexturesByImage.end()) return nullptr;
  AssetPtr best;
  size_t bestRank = 0;
  for (const AssetPtr& texture : it->second) {
    if (!texture || texture->mDeleted) continue;
    // A texture whose source is not in mSources gets the rank after the last one. With textures at
    // ranks 2 and 0, the second replaces the first; at equal rank the one indexed earlier stays.
    size_t rank = mSources.size();
    for (size_t i = 0; i < mSources.size(); ++i)
      if (mSources[i].get() == texture->mSource) rank = i;
    if (!best || rank < bestRank) {
      best = texture;
      bestRank = rank;
    }
  }
  return best;
}

AssetPtr Assets::MakeTextureForImage(const AssetPtr& image)
{
  if (!image) return nullptr;
  if (AssetPtr texture = GetTextureForImage(image)) return texture;
  AssetPtr wrapper = CreateTextureForImage(image);
  if (wrapper) KE_LOG_INFO("Assets: created texture '{}' for image '{}'", wrapper->mRelPath, image->mName);
  return wrapper;
}

AssetPtr Assets::MakeTextureForImageFromScript(lua_State* L, const AssetPtr& image, const char* what)
{
  if (!image) return nullptr;
  // An image that already has a texture is answered before Take, so it costs the script nothing.
  if (AssetPtr texture = GetTextureForImage(image)) return texture;
  // Taken before the wrapper is made: when Take raises, no file has been written yet.
  ScriptObjectCaps::Charge charge = ScriptObjectCaps::Take(L, ScriptObjectCaps::Kind::Textures, 1, what);
  AssetPtr wrapper = MakeTextureForImage(image);
  // A record that already carries a charge keeps it.
  if (wrapper && wrapper->mScriptCharge.Empty()) wrapper->mScriptCharge = std::move(charge);
  return wrapper;
}

AssetPtr Assets::CreateTextureForImage(const AssetPtr& image)
{
  if (!image) return nullptr;
  AssetSource* source = FindSourceContainingPath(image->mFilePath);
  if (!source) return nullptr;
  const std::string wrapperPath = image->mFilePath + ".keTexture";
  std::string rel;
  if (!str::IsPathUnder(wrapperPath, source->mRootFolder, rel) || rel.empty()) return nullptr;
  // A record already at the wrapper's path is never overwritten: a deleted one gives null, a live
  // one is returned even if the index did not list it for this image.
  if (Asset* existing = source->FindAssetPtrByRelPath(rel)) {
    if (existing->mDeleted) return nullptr;
    return source->FindAssetById(existing->mId);
  }
  if (!WriteTextureWrapperFile(wrapperPath, image)) return nullptr;
  return source->UpdateAssetByFile(rel, added, std::string(), false, Guid(), true, false, nullptr);
}

bool Assets::WriteTextureWrapperFile(const std::string& wrapperPath, const AssetPtr& image)
{
  if (!image) return false;
  XNode tree;
  tree.Clear(true);
  tree.SetAttribute("type", "Texture");
  XNode& sampler = tree.AddChild("sampler");
  AddChildText(sampler, "id", kDefaultSamplerId);
  AddChildText(sampler, "type", "Sampler");
  XNode& imageNode = tree.AddChild("image");
  AddChildText(imageNode, "id", image->mId.ToString());
  AddChildText(imageNode, "type", "Image");
  AddChildText(tree, "usage", "Static");
  KEAny value;
  // The tree is read into a typed value, which then writes the file itself. A tree that yields no
  // value leaves the disk untouched.
  value.XSer(tree, AssetValueTypes());
  if (!value.HasValue()) return false;
  return value.SaveToFile(wrapperPath);
}

AssetPtr Assets::FindThumbnailForAsset(const Guid& id) const
{
  if (id.IsEmpty()) return nullptr;
  const std::string key = ".ke-thumbnails/" + id.ToString() + ".png.keTexture";
  for (const auto& source : mSources) {
    // Each source is locked only while its own map is searched, so no two of these locks are held
    // together.
    std::lock_guard lock(source->mAssetsMutex);
    auto it = source->mAssetsByPath.find(key);
    if (it != source->mAssetsByPath.end()) return it->second;
  }
  return nullptr;
}

bool Assets::RequestTextureContent(const AssetPtr& texture)
{
  if (!texture || !texture->mSource) return false;
  AssetSource* source = texture->mSource;
  const bool a = source->RequestContentByPath(texture->mRelPath);
  const std::string& rel = texture->mRelPath;
  constexpr std::string_view kSuffix = ".keTexture";
  if (rel.size() >= kSuffix.size() && rel.compare(rel.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    // Requested even when the first answer was false, so that both files are asked for in one
    // call. For "rock.png.keTexture", 18 characters less the suffix's 10 leave "rock.png".
    const bool b = source->RequestContentByPath(rel.substr(0, rel.size() - kSuffix.size()));
    return a && b;
  }
  return a;
}

} // namespace ke
