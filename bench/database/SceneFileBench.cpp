// The ".km" scene file against libzstd on the same record stream: export MB/s
// (zstd blocks of 1 MiB at quality 87 = level 7) against ZSTD_compressCCtx at level 7
// over the plain export's stream in the same 1 MiB pieces, written to a file and
// synced like ours; import MB/s against ZSTD_decompressDCtx of the same blocks; and
// the import with 1, 2, 4 and 8 long-task threads (the import builds the collection,
// the peer only decodes; the block reader alone is measured too). MB are of the
// record stream.
// Both sides are checked to carry the same stream before anything is timed, and
// the import to rebuild the source collection's BTs.
//   build/release/bench/bench_database --benchmark_filter=Km --benchmark_min_time=0.5
#include "BenchScenes.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "BtStorage/BtMaskStore.h"
#include "LayerManager.h"
#include "VoxelAccess.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ke::database;

namespace {

constexpr size_t kBlock = 1048576;
constexpr int kLevel = 87 * 9 / 100;

std::vector<uint8_t> ReadAll(const std::string& path)
{
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
  }
  return bytes;
}

struct Fixture
{
  std::string folder;
  std::unique_ptr<LayerManager> manager;
  std::vector<uint8_t> stream; // the plain file: the record stream
  std::vector<uint8_t> zstdFile;

  Fixture()
  {
    char name[] = "/tmp/km_bench_XXXXXX";
    folder = ::mkdtemp(name);
    // The sphere shell with a 32-bit colour per voxel, plus a dense terrain-like slab.
    manager = LayerManager::CreateInMemory(13);
    ILayer* occ = manager->GetLayer(int32_t(manager->AddLayer()));
    occ->SetName("volume");
    occ->SetLodMethods(1, 4);
    occ->AddLod(3, 0);
    ILayer* col = manager->GetLayer(int32_t(manager->AddLayer()));
    col->SetName("rend/color32");
    col->SetAttribBitExponent(5);
    col->SetLodMethods(0, 4);
    col->AddLod(3, 0);
    for (const kebench::Voxel& v : kebench::GetScene(kebench::Scene::SphereShell)) {
      VoxelWriter::SetVoxel(*occ->GetLod(0), v.x, v.y, v.z);
      const VoxelAddress a = LocateVoxel(v.x, v.y, v.z, 0, 3, 5);
      std::memcpy(VoxelWriter::GetCachedBt(*col->GetLod(0), a.bt).GetMaskForWrite() + 4 * a.element, &v.colour, 4);
    }
    uint8_t full[64];
    std::memset(full, 0xFF, 64);
    for (int x = -40; x < 40; ++x)
      for (int z = -40; z < 40; ++z)
        for (int y = -40; y < -34 + ((x * 7 + z * 3) & 3); ++y) {
          BtHandle h;
          occ->GetBtForWrite(h, 0, {x, y, z});
          std::memcpy(h.GetMaskForWrite(), full, 64);
        }
    manager->RebuildBtDictionary();

    KmExportSettings plain;
    plain.format = 0;
    if (!ExportSceneFile(*manager, Path("plain.km").c_str(), &plain, nullptr)) std::abort();
    stream = ReadAll(Path("plain.km"));
    if (!ExportSceneFile(*manager, Path("zstd.km").c_str(), nullptr, nullptr)) std::abort();
    zstdFile = ReadAll(Path("zstd.km"));
    if (Decode(zstdFile) != stream) {
      std::fprintf(stderr, "the .km file's blocks do not decode to the plain stream\n");
      std::abort();
    }
  }
  ~Fixture() { std::system(("rm -rf " + folder).c_str()); }
  std::string Path(const char* name) const { return folder + "/" + name; }

  // The record stream of a file of zstd or raw blocks, decoded with libzstd.
  static std::vector<uint8_t> Decode(const std::vector<uint8_t>& f)
  {
    std::vector<uint8_t> out(f.begin(), f.begin() + 16);
    ZSTD_DCtx* d = ZSTD_createDCtx();
    for (size_t pos = 16; pos + 4 <= f.size();) {
      uint32_t tag;
      std::memcpy(&tag, f.data() + pos, 4);
      uint64_t n, size;
      if (tag == kKmBlockZstd) {
        std::memcpy(&size, f.data() + pos + 4, 8);
        std::memcpy(&n, f.data() + pos + 12, 8);
        const size_t at = out.size();
        out.resize(at + size);
        ZSTD_decompressDCtx(d, out.data() + at, size, f.data() + pos + 20, n);
        pos += 20 + n;
      } else if (tag == kKmBlockRaw) {
        std::memcpy(&n, f.data() + pos + 4, 8);
        out.insert(out.end(), f.begin() + ptrdiff_t(pos + 12), f.begin() + ptrdiff_t(pos + 12 + n));
        pos += 12 + n;
      } else {
        out.insert(out.end(), f.begin() + ptrdiff_t(pos), f.begin() + ptrdiff_t(pos + 4));
        pos += 4;
      }
    }
    ZSTD_freeDCtx(d);
    return out;
  }
};

Fixture& Get()
{
  static Fixture f;
  return f;
}

void ReportMBs(benchmark::State& state, uint64_t bytes)
{
  state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));
  state.counters["stream_MB"] = double(bytes) / 1e6;
}

void BM_Km_Export_Ours(benchmark::State& state)
{
  Fixture& f = Get();
  const std::string path = f.Path("out.km");
  for (auto _ : state)
    if (!ExportSceneFile(*f.manager, path.c_str(), nullptr, nullptr)) state.SkipWithError("export failed");
  ReportMBs(state, f.stream.size());
  state.counters["file_MB"] = double(ReadAll(path).size()) / 1e6;
}

// The same stream in the same 1 MiB pieces through ZSTD_compressCCtx, written and synced.
void BM_Km_Export_Zstd(benchmark::State& state)
{
  Fixture& f = Get();
  const std::string path = f.Path("peer.zst");
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::vector<uint8_t> dst(ZSTD_compressBound(kBlock));
  uint64_t written = 0;
  for (auto _ : state) {
    FILE* out = std::fopen(path.c_str(), "wb");
    written = 0;
    for (size_t pos = 16; pos < f.stream.size(); pos += kBlock) {
      const size_t n = std::min(kBlock, f.stream.size() - pos);
      const size_t e = ZSTD_compressCCtx(c, dst.data(), dst.size(), f.stream.data() + pos, n, kLevel);
      std::fwrite(dst.data(), 1, e, out);
      written += e;
    }
    std::fflush(out);
    ::fsync(fileno(out));
    std::fclose(out);
  }
  ZSTD_freeCCtx(c);
  ReportMBs(state, f.stream.size());
  state.counters["file_MB"] = double(written) / 1e6;
}

// Every BT of every layer with its mask, flags and sharing, in slot order.
std::vector<uint8_t> Digest(LayerManager& m)
{
  std::vector<uint8_t> d;
  for (uint64_t id = 0; id < m.GetLayerSlotCount(); ++id) {
    ILayer* l = m.GetLayerSafe(int32_t(id));
    if (!l) continue;
    for (uint32_t lod = 0; lod < l->GetLodCount(); ++lod) {
      ReadBtIterator it;
      l->ReadBtIterator(it, lod, false);
      for (; it.IsValid(); it.Next()) {
        if (!it.Exists()) continue;
        const BtKey k = it.GetBtPosition();
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&k);
        d.insert(d.end(), p, p + sizeof k);
        d.insert(d.end(), it.GetMask(), it.GetMask() + 64);
        d.push_back(it.GetFlags());
        d.push_back(it.IsMaskShared());
      }
    }
  }
  return d;
}

void BM_Km_Import_Ours(benchmark::State& state)
{
  Fixture& f = Get();
  ke::ThreadPool pool(state.range(0), "KmBench", true);
  const std::string path = f.Path("zstd.km");
  {
    // The import must rebuild the source collection before its time counts.
    auto m = LayerManager::CreateInMemory(13);
    if (!ImportSceneFile(*m, path.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool) ||
        Digest(*m) != Digest(*f.manager)) {
      state.SkipWithError("the import did not rebuild the source collection");
      return;
    }
  }
  for (auto _ : state) {
    auto m = LayerManager::CreateInMemory(13);
    if (!ImportSceneFile(*m, path.c_str(), static_cast<const KmImportOptions*>(nullptr), nullptr, &pool))
      state.SkipWithError("import failed");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  ReportMBs(state, f.stream.size());
}

// The floor under the import: the same BTs copied straight from the source
// collection into a new one (masks, or the same dictionary entry for shared ones).
void BM_Km_CopyBts_Direct(benchmark::State& state)
{
  Fixture& f = Get();
  uint64_t bts = 0;
  for (auto _ : state) {
    auto m = LayerManager::CreateInMemory(13);
    m->ReplaceBtDictionary([&] {
      std::vector<BtMask> masks(f.manager->GetBtDictionary().GetDictionaryCount());
      for (size_t i = 0; i < masks.size(); ++i)
        std::memcpy(masks[i].data(), f.manager->GetBtDictionary().GetMask(uint32_t(i)), 64);
      return masks;
    }());
    bts = 0;
    for (uint64_t id = 0; id < f.manager->GetLayerSlotCount(); ++id) {
      ILayer* from = f.manager->GetLayerSafe(int32_t(id));
      ILayer* to = m->GetLayer(int32_t(m->AddLayer()));
      to->SetAttribBitExponent(from->GetAttribBitExponent());
      to->AddLod(3, 0);
      ReadBtIterator it;
      from->ReadBtIterator(it, 0, false);
      BtHandle h;
      to->GetBtForWrite(h, 0, {0, 0, 0});
      for (; it.IsValid(); it.Next()) {
        if (!it.Exists()) continue;
        h.MoveTo(it.GetBtPosition());
        if (from->GetLodMethodA() && it.IsMaskShared()) {
          bool created;
          h.SetSharedMask(it.GetStateWord(), true, created);
        } else {
          std::memcpy(h.GetMaskForWrite(), it.GetMask(), 64);
        }
        ++bts;
      }
    }
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  ReportMBs(state, f.stream.size());
  state.counters["BTs"] = double(bts);
}

// The block reader alone: the file's record stream served by Read in 64 KiB pieces,
// blocks decoded ahead on the pool, checked against the plain stream.
void BM_Km_ReadStream_Ours(benchmark::State& state)
{
  Fixture& f = Get();
  ke::ThreadPool pool(state.range(0), "KmBench", true);
  const std::string path = f.Path("zstd.km");
  std::vector<uint8_t> out(f.stream.size());
  for (auto _ : state) {
    FILE* file = std::fopen(path.c_str(), "rb");
    KmEncImporter reader(&pool);
    reader.SetFile(file);
    uint32_t tag = 0;
    bool ok = reader.Read(out.data(), 16) == 0 && reader.Read(&tag, 4) == 0 && reader.NextBlock(tag) == 0;
    for (size_t pos = 16; ok && pos < out.size(); pos += 65536)
      ok = reader.Read(out.data() + pos, std::min<size_t>(65536, out.size() - pos)) == 0;
    std::fclose(file);
    if (!ok) state.SkipWithError("read failed");
  }
  if (out != f.stream) state.SkipWithError("the reader served another stream");
  ReportMBs(state, f.stream.size());
}

// Reads the file and decompresses its blocks with one context, as the peer of the import.
void BM_Km_Import_Zstd(benchmark::State& state)
{
  Fixture& f = Get();
  const std::string path = f.Path("zstd.km");
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::vector<uint8_t> out(kBlock);
  for (auto _ : state) {
    const std::vector<uint8_t> file = ReadAll(path);
    uint64_t decoded = 16;
    for (size_t pos = 16; pos + 4 <= file.size();) {
      uint32_t tag;
      std::memcpy(&tag, file.data() + pos, 4);
      uint64_t n, size;
      if (tag == kKmBlockZstd) {
        std::memcpy(&size, file.data() + pos + 4, 8);
        std::memcpy(&n, file.data() + pos + 12, 8);
        if (out.size() < size) out.resize(size);
        decoded += ZSTD_decompressDCtx(d, out.data(), size, file.data() + pos + 20, n);
        pos += 20 + n;
      } else if (tag == kKmBlockRaw) {
        std::memcpy(&n, file.data() + pos + 4, 8);
        decoded += n;
        pos += 12 + n;
      } else {
        decoded += 4;
        pos += 4;
      }
    }
    if (decoded != f.stream.size()) state.SkipWithError("the peer decoded another stream size");
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(d);
  ReportMBs(state, f.stream.size());
}

BENCHMARK(BM_Km_Export_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Km_Export_Zstd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Km_Import_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Km_CopyBts_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Km_ReadStream_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Km_Import_Zstd)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
