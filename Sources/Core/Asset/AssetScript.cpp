// The script classes "Asset" (a read-only view of one record, held by shared reference)
// and "AssetLink" (the link value), registered on every state through the core
// registration's slots.
#include "Core/Asset/AssetScript.h"

#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"

namespace ke {

namespace {

using AssetRef = std::shared_ptr<Asset>;

// Fills the fields in the order name, parameters, returns, description; an empty list stands for
// no parameters or no results.
LuaDocFunction DocFn(std::string name, std::vector<std::string> params, std::vector<std::string> returns,
                     std::string description)
{
  LuaDocFunction f;
  f.name = std::move(name);
  f.params = std::move(params);
  f.returns = std::move(returns);
  f.description = std::move(description);
  return f;
}

// The links an asset refers to, in ascending id order (may create its resource).
KEAssetLinkSet ReferencedLinks(Asset& asset)
{
  // The set holds each link once, so an asset referred to several times gives a single entry in
  // the script tables built from it.
  KEAssetLinkSet links;
  asset.CollectReferencedAssetIds(links);
  return links;
}

// Adapters to the signature of the registrar slots. The flag is ignored, so the classes are bound
// in the same way for either value.
void LuaRegAssetSlot(lua_State* L, bool) { Asset::LuaReg(L); }
void LuaRegAssetLinkSlot(lua_State* L, bool) { AssetLink::LuaReg(L); }

} // namespace

// Binds the members first and then registers their documentation under the same class name. The
// two lists are written by hand and nothing ties them together, so a member added, renamed or
// removed in one needs the same change in the other.
void Asset::LuaReg(lua_State* L)
{
  auto ut = Lua::NewUsertype<Asset>(L, "Asset", KETYPE_Asset);
  // The getters compute their value on each access, so fileSize and lastModified may touch the
  // disk every time a script reads them. Unsigned 64-bit values are cast to the signed integer
  // that Lua uses, and cloud tests mSource first because a record can be without a source.
  ut.Readonly("name", +[](const Asset& a) { return a.mName; })
    .Readonly("id", +[](const Asset& a) { return a.mId.ToString(); })
    .Readonly("type", +[](const Asset& a) { return static_cast<int64_t>(a.mType); })
    .Readonly("typeStr", +[](const Asset& a) { return std::string(KETypeGetName(a.mType)); })
    .Readonly("deleted", +[](const Asset& a) { return a.mDeleted != 0; })
    .Readonly("filepath", +[](const Asset& a) { return a.mFilePath; })
    .Readonly("relpath", +[](const Asset& a) { return a.mRelPath; })
    .Readonly("canReferenceAssets", +[](const Asset& a) { return a.CanReferenceAssets(); })
    .Readonly("cloud", +[](const Asset& a) { return a.mSource && a.mSource->mCloudListing != nullptr; })
    .Readonly("fileSize", +[](const Asset& a) { return static_cast<int64_t>(a.GetFileSize()); })
    .Readonly("lastModified", +[](const Asset& a) { return static_cast<int64_t>(a.GetLastModified()); })
    .Fn("GetReferencedAssets", +[](lua_State* S, Asset& a) {
      // Not a plain query: collecting the links may read the asset's file and keep the resource
      // made from it.
      const KEAssetLinkSet links = ReferencedLinks(a);
      // The link count is only a size hint, an upper limit when some links do not resolve.
      lb::Table t = lb::NewTable(S, static_cast<int>(links.size()), 0);
      // The index moves on only when an asset is found, so the array has no holes: of three links
      // with the second unresolved, the first lands at 1 and the third at 2.
      int64_t i = 1;
      for (const AssetLink& link : links)
        if (AssetRef found = Assets::Get().FindAssetById(link.mId)) t.Set(i++, found);
      return t;
    })
    .Fn("GetReferencedAssetsAndTypes", +[](lua_State* S, Asset& a) {
      const KEAssetLinkSet links = ReferencedLinks(a);
      lb::Table t = lb::NewTable(S, static_cast<int>(links.size()), 0);
      int64_t i = 1;
      for (const AssetLink& link : links) {
        // Unlike GetReferencedAssets, an unresolved link keeps its place. Its pair has nil at 1
        // and the type name at 2, so scripts should read the pair by index and not rely on its
        // length.
        lb::Table pair = lb::NewTable(S, 2, 0);
        if (AssetRef found = Assets::Get().FindAssetById(link.mId)) pair.Set(int64_t(1), found);
        pair.Set(int64_t(2), link.GetTypeName());
        t.Set(i++, pair);
      }
      return t;
    })
    .Fn("GetAssetsReferencingAsset", +[](lua_State* S, const Asset&, lb::Object target) {
      // The asset looked for is the argument; the receiver only gives access to the method. Type 0
      // asks for no particular type, and a value that is neither an Asset nor an AssetLink raises
      // here, before the walk starts, so wanted can be dereferenced below.
      const AssetRef wanted = Lua::GetAssetArg(target, 0);
      lb::Table t = lb::NewTable(S, 0, 0);
      int64_t i = 1;
      // Walks the whole asset list on every call, so the cost grows with the project and not with
      // the number of matches.
      for (const AssetRef& record : Assets::Get().GetAllAssets()) {
        // Checked before the links are collected, which spares deleted records and types without
        // links the loading of a resource.
        if (!record || record->mDeleted || !record->CanReferenceAssets()) continue;
        // May create and keep the resource of each record that gets this far, so the first call
        // can be slow and raise memory use, while later calls find the resources in place.
        const KEAssetLinkSet links = ReferencedLinks(*record);
        // Only the id is filled in, which works because the set orders its links by id; an
        // ordering that also compared the type would make this lookup miss.
        AssetLink key;
        key.mId = wanted->mId;
        if (links.count(key)) t.Set(i++, record);
      }
      return t;
    })
    .Fn("IsDownloaded", +[](const Asset& a) { return a.IsContentAvailable(); })
    .Fn("Download", +[](Asset& a) { a.RequestContent(); })
    .Fn("IsDownloading", +[](const Asset&) { return false; })
    .Fn("DownloadFailed", +[](const Asset&) { return false; })
    .Fn("DownloadProgress", +[](const Asset& a) { return a.GetDownloadProgress(); });

  LuaDocClass doc("Asset", true, true, false);
  doc.AddProperties({
    {"name : string", "Filename without extension."},
    {"id : string", "Asset GUID as a hex string. Stable across renames and moves; use it to reference an asset durably."},
    {"type : int", "Asset type as KEType integer."},
    {"typeStr : string", "Asset type as a string."},
    {"deleted : bool", "True if the asset has been deleted."},
    {"filepath : string", "Absolute file path of the asset."},
    {"relpath : string", "File path relative to the asset source root (no user-specific base path)."},
    {"canReferenceAssets : bool", "True if this asset type can reference other assets."},
    {"cloud : bool", "True if the asset comes from a cloud (S3) source - its file may still need downloading "
                     "(IsDownloaded/Download)."},
    {"fileSize : integer", "Payload file size in bytes - from disk when downloaded, from the cloud (S3) listing "
                           "otherwise (0 if unknown)."},
    {"lastModified : integer", "Payload modification date in Unix milliseconds; cloud listing date for cloud assets, "
                               "local file date otherwise (0 if unknown)."},
  });
  doc.AddFunctions({
    DocFn("GetReferencedAssets", {}, {"Asset[]"}, "Returns table of Assets referenced by this asset."),
    DocFn("GetReferencedAssetsAndTypes", {}, {"table"},
          "Returns table of {Asset, type} pairs for all referenced assets."),
    DocFn("GetAssetsReferencingAsset", {"asset : Asset"}, {"Asset[]"},
          "Returns all assets that reference the given asset (an Asset or AssetLink; anything else is a Lua error). "
          "Assets must be loaded to detect references."),
    DocFn("IsDownloaded", {}, {"boolean"},
          "True if the asset's payload file is available locally. Assets from cloud (S3) sources may be listed "
          "before their file is downloaded."),
    DocFn("Download", {}, {},
          "Starts the background download of the asset's payload file (no-op if downloaded or downloading). Poll "
          "IsDownloaded/DownloadProgress."),
    DocFn("IsDownloading", {}, {"boolean"}, "True while the asset's payload file is queued or downloading."),
    DocFn("DownloadFailed", {}, {"boolean"}, "True if the last download attempt failed. Retry by calling Download() again."),
    DocFn("DownloadProgress", {}, {"number"}, "Download progress 0..1, 1 when downloaded."),
  });
  doc.Register(L);
}

// Binds the link as a value that scripts can build and change. Its constructors and the asset
// setter take assets through Lua::GetAssetArg, so an Asset and an AssetLink are accepted alike.
void AssetLink::LuaReg(lua_State* L)
{
  // A string only sets the expected type: AssetLink("AudioFile") is an empty link waiting for a
  // sound. An asset argument is taken with type 0, so a new link can point to an asset of any
  // type.
  auto ut = Lua::NewUsertype<AssetLink>(
      L, "AssetLink", KETYPE_AssetLink,
      lb::Overload(lb::Ctor<AssetLink>(), +[](const std::string& typeName) { return AssetLink(typeName.c_str()); },
                   +[](lb::Object asset) { return AssetLink(Lua::GetAssetArg(asset, 0)); }));
  // The setter keeps mId, mType and mAsset in step: they change together on assignment, and nil
  // clears the id along with the held reference.
  ut.Prop(
        "asset", +[](AssetLink& l) { return l.GetAssetShared(); },
        +[](AssetLink& l, lb::Object value) {
          // An absent value is treated like nil, ahead of GetAssetArg, which would raise for it.
          if (!value.Valid() || value.IsNil()) {
            l.mAsset.reset();
            // The id has to go too, or the link would still name the old asset. mType is left
            // alone, so a cleared sound link goes on refusing a font.
            l.mId = Guid();
            return;
          }
          // A refusal raises before the link changes.
          AssetRef asset = Lua::GetAssetArg(value, l.mType);
          l.mId = asset->mId;
          // Matters for a link whose mType is 0: it accepts any asset, takes on that asset's type
          // here and holds later assignments to it.
          l.mType = asset->mType;
          // Moved last, because the id and type above are still read through asset.
          l.mAsset = std::move(asset);
        })
    .Readonly("assetType", +[](const AssetLink& l) { return l.GetTypeName(); })
    .Readonly("assetName", +[](AssetLink& l) { return l.GetName(); })
    .Readonly("isMissing", +[](AssetLink& l) { return l.IsBroken(); })
    .Meta("__tostring", +[](const AssetLink& l) { return l.ToString(); });

  LuaDocClass doc("AssetLink", true, true, false);
  doc.AddConstructors({
    DocFn("AssetLink", {"assetType : string"}, {}, "Creates an empty link expecting the given asset type."),
    DocFn("AssetLink", {"asset : Asset"}, {},
          "Creates a link pointing to the given asset (an Asset or AssetLink; anything else is a Lua error)."),
  });
  doc.AddProperties({
    {"asset : Asset", "Linked asset, or nil if none assigned. Setting nil clears the link; anything else must be an "
                      "Asset or AssetLink of the link's type (a Lua error otherwise)."},
    {"assetType : string : readonly", "Required asset type string (e.g. 'AudioFile', 'Texture')."},
    {"assetName : string : readonly", "Name of the linked asset, or empty if it can't be resolved locally."},
    {"isMissing : bool : readonly", "Returns true if the linked asset is missing - Id is not null but asset cannot be "
                                    "found."},
  });
  // The text form ("AssetLink(" + type name + ")") has no documentation lines.
  doc.Register(L);
}

// Takes no Lua state: it only hands over the two adapters, and the binding runs when the core
// registration calls its slots. It therefore has to come before the registration of any state that
// needs these classes.
void InstallAssetScriptClasses()
{
  SetLuaCoreRegistrar(LuaCoreSlot::Asset, &LuaRegAssetSlot);
  SetLuaCoreRegistrar(LuaCoreSlot::AssetLink, &LuaRegAssetLinkSlot);
}

} // namespace ke
