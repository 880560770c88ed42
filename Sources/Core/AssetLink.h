// ke::AssetLink: the persistent reference from one thing to an asset: the asset's id, the
// asset type the holder expects, and a cached shared pointer to the record once resolved.
// Because it refers by id, a link survives renames and moves, follows a record replaced
// under the same id and notices a deleted asset.
//
// Record form: u16 136, u16 version 2, the id, the expected type as u16 (versions 0 and 1
// carry a name after the type, read and dropped). Tree form: children "id" (32 hex digits)
// and "type" (the type's name); the attribute form ("id"/"type" attributes) is read too.
// Text form: "AssetLink(<type name>)".
//
// The stored forms live here with the type system. Resolving needs the asset database,
// which sits above this library: GetAsset, Resolve, GetAssetShared, IsBroken, GetName and
// the constructor from an asset are defined by the asset layer (Core/Asset), so code that
// calls them links ke_core_asset.
#pragma once

#include "Core/Guid.h"

#include <cstdint>
#include <memory>
#include <string>

struct lua_State;

namespace ke {

class Asset;
class XFile;
class XNode;

class AssetLink
{
public:
  static constexpr uint16_t kRecordType = 136;
  static constexpr uint16_t kRecordVersion = 2;

  std::shared_ptr<Asset> mAsset;
  Guid mId;
  uint16_t mType = 0;

  AssetLink() = default;
  // Shares the asset and takes its id and type; a null pointer gives an empty link.
  explicit AssetLink(std::shared_ptr<Asset> asset);
  // An empty link that expects the named type (0 for a name no type bears).
  explicit AssetLink(const char* typeName);
  AssetLink(const AssetLink&) = default;
  AssetLink& operator=(const AssetLink&) = default;
  AssetLink(AssetLink&& other) noexcept : mAsset(std::move(other.mAsset)), mId(other.mId), mType(other.mType) {}
  // Takes over the other link's pointer (leaving it empty) and copies its id and type.
  AssetLink& operator=(AssetLink&& other) noexcept
  {
    mAsset = std::move(other.mAsset);
    mId = other.mId;
    mType = other.mType;
    return *this;
  }

  void Reset();

  // Resolving: a cached live record answers at once; a cached deleted one is dropped and
  // the database is asked for the first live record with the id (priority order). The
  // found record's type is not compared with mType.
  Asset* GetAsset();
  AssetLink& Resolve();
  std::shared_ptr<Asset> GetAssetShared();
  // The same, restricted to the sources of one side.
  Asset* GetAsset(bool serverSide);
  AssetLink& Resolve(bool serverSide);
  // The link names an id that resolves to nothing (false for the zero id).
  bool IsBroken();
  // The resolved asset's name, or empty.
  std::string GetName();
  std::string GetTypeName() const;
  std::string ToString() const;

  void Save(XFile& file) const;
  // Throws the XFile texts on short or mismatching data. The cached record is dropped.
  void Load(XFile& file);
  // Both directions by the node's `loading`; a child that is absent leaves its field.
  void XSer(XNode& node);

  // The script class "AssetLink"; defined by the asset layer with the resolving calls.
  static void LuaReg(lua_State* L);
};

struct AssetLinkIdLess
{
  bool operator()(const AssetLink& a, const AssetLink& b) const { return a.mId < b.mId; }
};

} // namespace ke
