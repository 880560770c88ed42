// Paged record file (".kedb", ke::database::RecordFile) and the voxel collection in it:
// the input is the whole file. Opening either refuses it with its text or yields a record
// table; every record is then read to its end, and no chain, count or length in the file
// may make the reader loop, read outside the file or size anything from it. The file is
// then loaded as a collection under a small load limit (the manager header, the layer
// records, the storage indexes and, as the BTs are visited, the page records); what loads
// must hold only BTs whose masks can be read.
#include "FuzzCommon.h"

#include "Core/File/FilePath.h"
#include "Database/Private/BtStorage/RecordFile.h"
#include "Database/Private/LayerManager.h"

#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke::database;
  FileAccess& fa = FileAccess::Get();
  const std::string path = fa.MakeTempPath("");
  if (path.empty()) return 0;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    auto file = RecordFile::Open(path, fa);
    if (file) {
      std::vector<uint8_t> buffer(4096);
      for (uint64_t id : (*file)->ListRecords()) {
        auto reader = (*file)->OpenReader(id);
        // A record can be no longer than the file's payloads.
        for (uint64_t read = 0; reader->Read(buffer.data(), buffer.size()); read += buffer.size())
          ke::fuzz::Require(read <= size, "a record reads no more than the file holds");
      }
    }
  }
  if (auto m = LayerManager::LoadFromFile(ke::FilePath(path), 64 * 1024)) {
    for (uint64_t id = 0; id < m->GetLayerSlotCount(); ++id) {
      ILayer* layer = m->GetLayerSafe(int32_t(id));
      ke::fuzz::Require(layer != nullptr, "loaded layers fill their slots");
      for (uint32_t lod = 0; lod < kStorageLodCount; ++lod) {
        ReadBtIterator it;
        layer->ReadBtIterator(it, lod, true);
        for (uint32_t n = 0; it.IsValid() && n < 100000; it.Next(), ++n)
          if (it.Exists()) ke::fuzz::Require(it.GetMask() != nullptr, "a stored BT has a mask");
      }
    }
  }
  fa.Remove(path);
  return 0;
}
