#include "Core/Asset/AssetFuzz.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetList.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSync.h"
#include "Core/XFile.h"

#include <algorithm>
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

void FuzzAssetSyncReader(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  const uint8_t access = (data[0] & 1) ? 2 : 1;
  AssetSync client(true), server(false);
  // Let acknowledgements up to a few sequences pass the check, as after real traffic.
  client.mLastSentSequence = server.mLastSentSequence = 4;
  size_t at = 1;
  std::string answer;
  for (int message = 0; message < 32 && at + 2 <= size; ++message) {
    const size_t length = std::min<size_t>(size - at - 2, size_t(data[at]) | (size_t(data[at + 1]) << 8));
    at += 2;
    for (AssetSync* sync : {&client, &server}) {
      XFile reader(data + at, length);
      sync->ReceiveSyncMessage(reader, access);
      sync->WriteSyncMessage(answer, 0, 0.001);
    }
    at += length;
  }
}

} // namespace ke
