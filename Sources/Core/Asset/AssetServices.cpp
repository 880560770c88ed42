/*
 * Connects the asset database to the type registry and to the Lua layer. One entry point sets the
 * registrars that later fill the registry records of assets and asset lists; the other hands over
 * the script argument functions, the default script source and the script classes. The script
 * source looks files up in the shared Assets database and wraps each asset it returns in a file
 * object. That object holds a strong reference, so a file kept by the loader keeps its asset
 * record alive too.
 */
#include "Core/Asset/AssetServices.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetScript.h"
#include "Core/Asset/TextureDescription.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <algorithm>

namespace ke {
void InstallAssetRegistrars();

namespace {

// A script asset as the Lua loader sees it.
class AssetScriptFile : public LuaScriptFile
{
public:
  // The asset must not be null, because the methods below dereference it without a test; the code
  // that creates these objects checks first.
  explicit AssetScriptFile(AssetPtr asset) : mAsset(std::move(asset)) {}

  std::string GetName() const override { return mAsset->mName; }
  std::string GetRelativePath() const override { return mAsset->mRelPath; }
  std::string GetFullPath() const override { return mAsset->mFilePath; }
  bool IsDeleted() const override { return mAsset->IsDeleted(); }
  bool LoadTextContent() override { return mAsset->LoadTextContent(); }
  const std::string& GetTextContent() const override { return mAsset->mContent; }

private:
  AssetPtr mAsset;
};

class AssetScriptSource : public LuaScriptSource
{
public:
  std::shared_ptr<LuaScriptFile> FindAssetByPath(const std::string& fullPath) override
  {
    AssetPtr asset = Assets::Get().GetAssetByPath(fullPath);
    return asset ? std::make_shared<AssetScriptFile>(std::move(asset)) : nullptr;
  }

  bool ReadText(const std::string& path, std::string& out) override
  {
    // A path a script names is read from disk only inside one of the sources' roots.
    Assets& assets = Assets::Get();
    // A path the database knows skips the root test. An unknown one must lie inside at least one
    // source's root, so with no sources it is refused.
    if (!assets.GetAssetByPath(path)) {
      bool inside = false;
      for (const auto& source : assets.mSources)
        inside = inside || IsPathInsideRoot(path, source->mRootFolder);
      if (!inside) return false;
    }
    return assets.ReadText(path, out);
  }

  std::vector<std::shared_ptr<LuaScriptFile>> GetAssetsInFolder(const std::string& folder,
                                                                const std::string& extension) override
  {
    std::vector<AssetPtr> assets = Assets::Get().GetAssetsUnderWithExtension(folder, extension);
    // The id table's order is the hash map's; sort so that runs are repeatable.
    std::sort(assets.begin(), assets.end(), [](const AssetPtr& a, const AssetPtr& b) { return a->mRelPath < b->mRelPath; });
    std::vector<std::shared_ptr<LuaScriptFile>> out;
    // The pointers are moved out of the local list, which is not used again. Records marked
    // deleted can still be in the database's tables, so they are filtered out here.
    for (AssetPtr& asset : assets)
      if (!asset->IsDeleted()) out.push_back(std::make_shared<AssetScriptFile>(std::move(asset)));
    return out;
  }
};

std::shared_ptr<Asset> AssetOfValue(lua_State* L, int index)
{
  // Anything but a full userdata holding an asset gives null, so the typed Get below runs only on
  // a value already known to match.
  if (lua_type(L, index) != LUA_TUSERDATA || !lb::Is<std::shared_ptr<Asset>>(L, index)) return nullptr;
  return lb::Arg<std::shared_ptr<Asset>>::Get(L, index);
}

std::shared_ptr<Asset> ResolveLink(const AssetLink& link)
{
  // Resolving works on a copy, so whatever the call may store in the link goes away with it and
  // the caller's link stays as it was.
  AssetLink copy = link;
  return copy.GetAssetShared();
}

bool IsAssetDeleted(const Asset& asset)
{
  return asset.IsDeleted();
}

uint16_t TypeOfAsset(const Asset& asset)
{
  return asset.mType;
}

// The asset's references: its own collection, the links in its script metadata and in
// its resource (made first when it is not in memory).
struct AssetOps : types::TMemberOps<Asset>
{
  static void CollectAssetLinks(const Asset& asset, KEAssetLinkSet& links)
  {
    // The handler passes a const asset, but collecting can create its resource, hence the cast.
    // Callers must not count on the asset staying unchanged.
    const_cast<Asset&>(asset).CollectReferencedAssetIds(links);
  }
};

void RegisterAsset(uint16_t id)
{
  using H = types::TSharedHandlers<Asset, AssetOps>;
  KETypeInfo& info = H::RegisterNoFileForm(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  // Asset values cross to scripts as the "Asset" class (AssetScript.cpp).
  types::FillLuaSharedSlots<Asset>(info);
}

void RegisterAssetList(uint16_t id)
{
  types::FillLuaSharedSlots<AssetList>(types::TSharedHandlers<AssetList>::RegisterNodeOnly(id));
}

} // namespace

void InstallAssetRegistrars()
{
  KETypeSetRegistrar(KETYPE_Asset, &RegisterAsset);
  KETypeSetRegistrar(KETYPE_AssetList, &RegisterAssetList);
  InstallAssetResourceRegistrars();
  render::InstallTextureDescriptionRegistrar();
}

std::shared_ptr<LuaScriptFile> MakeAssetScriptFile(std::shared_ptr<Asset> asset)
{
  return asset ? std::make_shared<AssetScriptFile>(std::move(asset)) : nullptr;
}

std::shared_ptr<LuaScriptSource> MakeAssetScriptSource()
{
  return std::make_shared<AssetScriptSource>();
}

void InstallAssetServices()
{
  Lua::AssetArgServices services;
  services.assetOf = &AssetOfValue;
  services.resolveLink = &ResolveLink;
  services.isDeleted = &IsAssetDeleted;
  services.typeOf = &TypeOfAsset;
  Lua::SetAssetArgServices(services);
  // AssetScriptSource has no fields, so a repeated call just replaces one stateless object with
  // another.
  SetDefaultLuaScriptSource(MakeAssetScriptSource());
  InstallAssetScriptClasses();
}

} // namespace ke

void KETypeInstallAssetRegistrars()
{
  ke::InstallAssetRegistrars();
}
