// Encoded voxel scene file (".km", ke::database::ImportSceneFile): the input is the whole
// file, read through the block reader (raw, LZMA and zstd blocks decoded on a pool of two
// threads) into an in-memory layer manager. No count, index, length or block size in the
// file may make the reader crash or size anything beyond its caps; what loads is exported
// and must load again to the same BTs.
#include "FuzzCommon.h"

#include "Core/Thread/ThreadPool.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ke::database;

// Every BT of every layer, in iteration order.
std::vector<uint8_t> Digest(LayerManager& m)
{
  std::vector<uint8_t> d;
  for (uint64_t id = 0; id < m.GetLayerSlotCount(); ++id) {
    ILayer* l = m.GetLayerSafe(int32_t(id));
    if (!l || l->GetLodMethodB() != 4) continue;
    d.insert(d.end(), l->GetName().begin(), l->GetName().end());
    for (uint32_t lod = 0; lod < l->GetLodCount(); ++lod) {
      ReadBtIterator it;
      l->ReadBtIterator(it, lod, false);
      for (; it.IsValid(); it.Next()) {
        if (!it.Exists()) continue;
        const BtKey k = it.GetBtPosition();
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&k);
        d.insert(d.end(), p, p + sizeof k);
        d.insert(d.end(), it.GetMask(), it.GetMask() + 64);
      }
    }
  }
  return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static ke::ThreadPool pool(2, "FuzzKm", true);
  char folder[] = "/tmp/fuzz_km_XXXXXX";
  if (!::mkdtemp(folder)) return 0;
  const std::string in = std::string(folder) + "/in.km", out = std::string(folder) + "/out.km";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    auto first = LayerManager::CreateInMemory(LayerManager::kMemoryStorageVersion);
    if (ImportSceneFile(*first, in.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool)) {
      KmExportSettings s;
      s.format = size % 3 == 0 ? 0 : size % 3 == 1 ? 2 : 3;
      ke::fuzz::Require(ExportSceneFile(*first, out.c_str(), &s, nullptr), "a loaded collection exports");
      auto second = LayerManager::CreateInMemory(LayerManager::kMemoryStorageVersion);
      ke::fuzz::Require(
        ImportSceneFile(*second, out.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool),
        "what we wrote loads");
      ke::fuzz::Require(Digest(*first) == Digest(*second), "what we wrote loads to the same BTs");
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(folder);
  return 0;
}
