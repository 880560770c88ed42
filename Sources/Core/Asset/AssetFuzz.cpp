#include "Core/Asset/AssetFuzz.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetList.h"
#include "Core/Asset/AssetPathCheck.h"

#include <string>
#include <vector>

namespace ke {

void FuzzAssetReaders(const uint8_t* data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  AssetSidecar sidecar;
  sidecar.ReadData(std::string(bytes));
  std::vector<AssetListEntry> entries;
  AssetList::ParseListText(bytes, entries);
  for (const AssetListEntry& e : entries) {
    IsPlainAssetRelPath(e.relPath);
    if (e.hasSidecar && !e.sidecarBytes.empty()) AssetSidecar().ReadData(std::string(e.sidecarBytes));
  }
}

} // namespace ke
