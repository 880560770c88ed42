// Encoded voxel scene file (".km") into paged storage: the input is read by
// ke::database::ImportSceneFile (blocks decoded on two threads) into a
// collection over a kept ".kedb" file with a small load limit, so pages are
// written out and read back while the import runs. Whatever the import left in
// the collection, loaded or not, is saved, and the saved file must load again
// with the same dictionary, layers, BTs, masks and flags. The same file
// imported into memory (where whole groups of new BTs are written at once)
// must hold the same.
#include "FuzzCommon.h"

#include "Core/File/FilePath.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/BtStorage/BtMaskStore.h"
#include "Database/Private/BtStorage/FileAccess.h"
#include "Database/Private/BtStorage/RecordFile.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace ke::database;

constexpr uint64_t kLoadLimit = 256 * 1024;

template<typename T>
void Put(std::vector<uint8_t>& d, const T& v)
{
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  d.insert(d.end(), p, p + sizeof v);
}

// The dictionary, then every layer in slot order: name, settings and each
// LOD's BTs with position, mask, flags and the dictionary entry of shared ones.
std::vector<uint8_t> Digest(LayerManager& m)
{
  std::vector<uint8_t> d;
  BtMaskStore& dictionary = m.GetBtDictionary();
  Put(d, dictionary.GetDictionaryCount());
  for (uint32_t i = 0; i < dictionary.GetDictionaryCount(); ++i)
    d.insert(d.end(), dictionary.GetMaskUnchecked(i), dictionary.GetMaskUnchecked(i) + 64);
  for (uint64_t id = 0; id < m.GetLayerSlotCount(); ++id) {
    ILayer* l = m.GetLayerSafe(int32_t(id));
    if (!l) continue;
    d.insert(d.end(), l->GetName().begin(), l->GetName().end());
    Put(d, l->GetDataType());
    Put(d, l->GetLodMethodA());
    Put(d, l->GetLodMethodB());
    Put(d, l->GetAttribBitExponent());
    // A layer without LODs is saved with the usual first LOD, empty, at level 0.
    if (l->GetLodCount() == 0) {
      Put(d, 1u), Put(d, 0u), Put(d, uint64_t(0)), Put(d, uint64_t(0));
      continue;
    }
    Put(d, l->GetLodCount());
    for (uint32_t lod = 0; lod < l->GetLodCount(); ++lod) {
      Put(d, l->GetLod(lod)->GetLevel());
      Put(d, l->GetBtCount(lod));
      Put(d, l->GetSharedBtCount(lod));
      ReadBtIterator it;
      l->ReadBtIterator(it, lod, false);
      for (; it.IsValid(); it.Next()) {
        if (!it.Exists()) continue;
        Put(d, it.GetBtPosition());
        d.insert(d.end(), it.GetMask(), it.GetMask() + 64);
        Put(d, it.GetFlags());
        Put(d, it.IsMaskShared() ? it.GetStateWord() : kNoBt);
      }
    }
  }
  return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static ke::ThreadPool pool(2, "FuzzKmPaged", true);
  char folder[] = "/tmp/fuzz_km_paged_XXXXXX";
  if (!::mkdtemp(folder)) return 0;
  const std::string in = std::string(folder) + "/in.km", kedb = std::string(folder) + "/saved.kedb";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::vector<uint8_t> before;
  {
    auto file = RecordFile::Create(kedb, false, FileAccess::Get());
    ke::fuzz::Require(bool(file), "a new .kedb file can be made");
    auto first = LayerManager::CreateOnRecordStorage(std::move(*file), kLoadLimit, true);
    (void)ImportSceneFile(*first, in.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool);
    before = Digest(*first);
  }
  {
    // In memory the import writes whole groups at once: the same BTs must come of it.
    auto memory = LayerManager::CreateInMemory(LayerManager::kMemoryStorageVersion);
    (void)ImportSceneFile(*memory, in.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool);
    ke::fuzz::Require(Digest(*memory) == before, "an import into memory holds what one into paged storage holds");
  }
  {
    auto second = LayerManager::LoadFromFile(ke::FilePath(kedb), kLoadLimit);
    ke::fuzz::Require(second != nullptr, "the collection saved from an import loads");
    ke::fuzz::Require(Digest(*second) == before, "the saved collection loads with the same BTs and masks");
  }
  std::remove(in.c_str());
  std::remove(kedb.c_str());
  ::rmdir(folder);
  return 0;
}
