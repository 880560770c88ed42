// ke::AssetLink: a persistent reference to an asset: the loaded asset (may be empty), the
// asset's id and the engine type it is expected to have. Copies share the loaded asset.
// Record form: u16 136, u16 version 2, the id, the expected type as u16; tree form:
// children "id" and "type". The asset database (which resolves links to assets) sits
// above this library; here the link is only carried, saved and loaded.
#pragma once

#include "Core/Guid.h"

#include <cstdint>
#include <memory>

namespace ke {

class Asset;
class XFile;
class XNode;

class AssetLink
{
public:
  static constexpr uint16_t kRecordType = 136;
  static constexpr uint16_t kRecordVersion = 2;

  std::shared_ptr<Asset> asset;
  Guid id;
  uint16_t type = 0;

  void Save(XFile& file) const;
  // Throws the XFile texts on short or mismatching data; a record older than version 2
  // carries a name after the header, which is read and dropped. The loaded asset is reset.
  void Load(XFile& file);
  void ReadXNode(XNode& node);
};

struct AssetLinkIdLess
{
  bool operator()(const AssetLink& a, const AssetLink& b) const { return a.id < b.id; }
};

} // namespace ke
