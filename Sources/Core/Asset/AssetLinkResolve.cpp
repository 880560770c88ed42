// Resolving ke::AssetLink through the asset database; the link's stored forms live with
// the type system (Core/AssetLink.cpp).
#include "Core/AssetLink.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"

namespace ke {

AssetLink::AssetLink(std::shared_ptr<Asset> asset)
{
  if (!asset) return;
  mId = asset->mId;
  mType = asset->mType;
  // Moved last, because the id and type are read through this pointer first.
  mAsset = std::move(asset);
}

std::shared_ptr<Asset> AssetLink::GetAssetShared()
{
  if (mAsset && !mAsset->IsDeleted()) return mAsset;
  // Dropped before the lookup, so a link with an empty id gives null and not the deleted asset.
  mAsset.reset();
  if (!mId.IsEmpty()) mAsset = Assets::Get().FindAssetById(mId);
  return mAsset;
}

Asset* AssetLink::GetAsset()
{
  // The temporary shared_ptr dies here; mAsset keeps the asset alive until the link drops or
  // replaces it.
  return GetAssetShared().get();
}

AssetLink& AssetLink::Resolve()
{
  GetAssetShared();
  return *this;
}

AssetLink& AssetLink::Resolve(bool serverSide)
{
  if (mAsset) {
    const AssetSource* source = mAsset->GetSource();
    const bool onSide = source && (serverSide ? source->mServerSide : source->mClientSide);
    // An asset without a source counts as on neither side, so it is looked up again by id.
    if (!onSide || mAsset->IsDeleted()) mAsset.reset();
  }
  if (!mAsset && !mId.IsEmpty()) mAsset = Assets::Get().FindAssetByIdOnSide(mId, serverSide);
  return *this;
}

Asset* AssetLink::GetAsset(bool serverSide)
{
  return Resolve(serverSide).mAsset.get();
}

bool AssetLink::IsBroken()
{
  // An empty id is unset, not broken; otherwise asking may refresh mAsset.
  return !mId.IsEmpty() && !GetAssetShared();
}

std::string AssetLink::GetName()
{
  const std::shared_ptr<Asset> asset = GetAssetShared();
  return asset ? asset->mName : std::string();
}

} // namespace ke
