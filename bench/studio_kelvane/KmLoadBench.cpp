// Loading and binding a ".km" volume as the world's terrain (VoxelFirstScene::
// LoadVoxelDBFromDisk, the load-and-bind slot) against the import alone
// (ke::database::ImportSceneFile into a fresh in-memory layer manager, as the load itself
// imports), for the sample plexa's volume (generated:0) and a generated one of about ten
// times its file size (generated:1: the sample's kind of terrain in eleven tiles along x,
// each tile from its own noise seed). Each side drops the previous iteration's manager
// when it takes the next, and both are first checked to produce the same layers, block
// counts and content box. Bytes per second are of the file.
#include "Studio/Kelvane/VoxelFirstScene.h"
#include "kmLegacyScene/VmScene.h"

#include "Core/File/FilePath.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ke;
using namespace ke::database;

namespace {

// ---- the generated volume: the sample's rolling hills, repeated in tiles along x

struct Noise
{
  float grid[13][13];
  explicit Noise(uint32_t seed)
  {
    std::mt19937 rng(seed);
    for (auto& row : grid)
      for (float& v : row) v = float(rng() >> 8) / float(1 << 24);
  }
  float At(float x, float z) const
  {
    const int ix = int(x / 8), iz = int(z / 8);
    float fx = x / 8 - float(ix), fz = z / 8 - float(iz);
    fx = fx * fx * (3 - 2 * fx), fz = fz * fz * (3 - 2 * fz);
    const float a = grid[ix][iz] + (grid[ix + 1][iz] - grid[ix][iz]) * fx;
    const float b = grid[ix][iz + 1] + (grid[ix + 1][iz + 1] - grid[ix][iz + 1]) * fx;
    return a + (b - a) * fz;
  }
};

uint16_t PackN16(float x, float y, float z)
{
  auto enc = [](float v) { return std::copysign(std::acos(1 - 2 * std::fabs(v)) / 3.14159265f, v); };
  const float a = enc(std::clamp(y, -1.f, 1.f));
  const float xs = std::clamp(x / std::max(std::sqrt(std::max(1 - y * y, 0.f)), 0.001f), -1.f, 1.f);
  const uint32_t A = uint32_t(std::lround(a * 127 + 128)) & 0xFF, B = uint32_t(std::lround(enc(xs) * 63 + 64)) & 0x7F;
  const uint16_t w = uint16_t((z < 0 ? 0x8000 : 0) | A << 7 | B);
  return w ? w : 1;
}

void SetElement(ILayer& layer, int32_t x, int32_t y, int32_t z, uint64_t value)
{
  const uint32_t k = layer.GetAttribBitExponent();
  const VoxelAddress a = LocateVoxel(x, y, z, 0, 3, k);
  BtHandle h;
  layer.GetBtForWrite(h, 0, a.bt);
  uint8_t* mask = h.GetMaskForWrite();
  const uint32_t bits = 1u << k;
  if (bits >= 8) {
    std::memcpy(mask + a.element * (bits / 8), &value, bits / 8);
  } else {
    const uint32_t bit = a.element * bits;
    mask[bit / 8] = uint8_t((mask[bit / 8] & ~(((1u << bits) - 1) << (bit % 8))) | value << (bit % 8));
  }
}

std::string WriteTiledVolume(int tiles)
{
  auto m = LayerManager::CreateInMemory(LayerManager::kMemoryStorageVersion);
  auto add = [&](const char* name, uint32_t type, uint32_t exponent, uint32_t methodA) {
    ILayer* l = m->GetLayer(int32_t(m->AddLayer()));
    l->SetName(name);
    l->SetDataType(type, false);
    l->SetAttribBitExponent(exponent);
    l->SetLodMethods(methodA, 4);
    l->AddLod(3, 0);
    return l;
  };
  ILayer* volume = add("volume", 1, 0, 1);
  ILayer* colour = add("rend/color32", 15, 5, 0);
  ILayer* normal = add("rend/n16", 22, 4, 0);
  ILayer* material = add("matratio", 110, 2, 0);
  std::vector<Noise> hillsOf, detailOf;
  for (int t = 0; t < tiles; ++t) {
    hillsOf.emplace_back(uint32_t(20261227 + 2 * t));
    detailOf.emplace_back(uint32_t(20261228 + 2 * t));
  }
  for (int x = 0; x < 96 * tiles; ++x)
    for (int z = 0; z < 96; ++z) {
      const Noise& hills = hillsOf[size_t(x / 96)];
      const Noise& detail = detailOf[size_t(x / 96)];
      auto height = [&](int u, int w) {
        u = std::clamp(u, 0, 95), w = std::clamp(w, 0, 95);
        return int(8 + 20 * hills.At(float(u), float(w)) + 4 * detail.At(float((u * 3) % 96), float((w * 3) % 96)));
      };
      const int h = height(x % 96, z);
      const float dx = float(height(x % 96 + 1, z) - height(x % 96 - 1, z)) / 2;
      const float dz = float(height(x % 96, z + 1) - height(x % 96, z - 1)) / 2;
      const float len = std::sqrt(dx * dx + 1 + dz * dz);
      for (int y = 0; y < h; ++y) {
        VoxelWriter::SetVoxel(*volume->GetLod(0), x, y, z);
        if (h - 1 - y > 3) continue;
        SetElement(*colour, x, y, z, uint32_t(300 + (x * 7 + z * 13 + y * 5) % 9 * 10) | 1100u << 11 | 200u << 22);
        SetElement(*material, x, y, z, h - 1 - y == 0 ? 1 : 2);
        if (h - 1 - y == 0) SetElement(*normal, x, y, z, PackN16(-dx / len, 1 / len, -dz / len));
      }
    }
  m->RebuildBtDictionary();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ke-km-bench-" + std::to_string(::getpid()) + ".km")).string();
  KmExportSettings s = KmExportSettings::ExportDefaults();
  if (!ExportSceneFile(*m, path.c_str(), &s, nullptr)) return {};
  return path;
}

// ---- the two sides

std::string SamplePath()
{
  return std::string(KE_BENCH_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";
}

const std::string& LargePath()
{
  static const std::string path = WriteTiledVolume(11);
  static const struct Remove
  {
    ~Remove()
    {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } sRemove;
  return path;
}

const std::string& PathOf(int64_t which)
{
  static const std::string sample = SamplePath();
  return which ? LargePath() : sample;
}

// The world a load binds into, made by each benchmark and released when it ends: its
// destructor drops the plotter heads, the VM scene's volumes and the renderer's atoms,
// which the next benchmark's world would otherwise find and keep working on.
struct LoadWorld
{
  std::unique_ptr<studio::VoxelFirstScene> scene;
  LoadWorld()
  {
    KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
    while (heads.mCount < 4) {
      heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount);
      ++heads.mCount;
    }
    studio::VoxelWorldSetup setup;
    scene = std::make_unique<studio::VoxelFirstScene>(false, false, setup);
  }
};

bool Import(std::unique_ptr<LayerManager>& held, const std::string& path, Box3<int>& box)
{
  auto m = LayerManager::CreateInMemory(13);
  KmImportOptions options;
  options.targetLayer = 0;
  KmImportResult result;
  const bool ok = ImportSceneFile(*m, path.c_str(), &options, &result);
  box = result.contentBox;
  held = std::move(m);
  return ok;
}

uint64_t BlocksOfLod0(const ILayerManager& m, int32_t layer)
{
  const ILayer* l = m.GetLayerSafe(layer);
  return l && l->GetLodCount() ? l->GetLod(0)->GetBtCount() : 0;
}

// Same layer names, the same blocks at the finest level of each, the same content box.
bool SameResult(LoadWorld& world, int64_t which)
{
  const std::string& path = PathOf(which);
  KmAabbI loadedBox = KmAabbI::Empty();
  if (path.empty() || !world.scene->LoadVoxelDBFromDisk(FilePath(path), 0, &loadedBox)) return false;
  const LayerManager* loaded = KmGetVmScene().GetCollection(0);
  std::unique_ptr<LayerManager> peer;
  Box3<int> peerBox(true);
  if (!loaded || !Import(peer, path, peerBox)) return false;
  if (loadedBox.min[0] != peerBox.min.x || loadedBox.max[0] != peerBox.max.x || loadedBox.min[1] != peerBox.min.y ||
      loadedBox.max[2] != peerBox.max.z)
    return false;
  for (int32_t i = 0; i < int32_t(peer->GetLayerCount()); ++i) {
    const ILayer* a = loaded->GetLayerSafe(i);
    const ILayer* b = peer->GetLayerSafe(i);
    if (!a || !b || std::string(a->GetName()) != b->GetName() || BlocksOfLod0(*loaded, i) != BlocksOfLod0(*peer, i))
      return false;
  }
  return true;
}

void BM_KmLoadAndBindTerrain(benchmark::State& state)
{
  LoadWorld world;
  if (!SameResult(world, state.range(0))) {
    state.SkipWithError("the load and the import differ");
    return;
  }
  const std::string& path = PathOf(state.range(0));
  for (auto _ : state) {
    KmAabbI box = KmAabbI::Empty();
    benchmark::DoNotOptimize(world.scene->LoadVoxelDBFromDisk(FilePath(path), 0, &box));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
  state.counters["file_KiB"] = double(std::filesystem::file_size(path)) / 1024.0;
}
BENCHMARK(BM_KmLoadAndBindTerrain)->Arg(0)->Arg(1)->ArgName("generated")->Unit(benchmark::kMillisecond);

void BM_KmImportAlone(benchmark::State& state)
{
  {
    LoadWorld world;
    if (!SameResult(world, state.range(0))) {
      state.SkipWithError("the load and the import differ");
      return;
    }
  }
  const std::string& path = PathOf(state.range(0));
  std::unique_ptr<LayerManager> held;
  for (auto _ : state) {
    Box3<int> box(true);
    benchmark::DoNotOptimize(Import(held, path, box));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
  state.counters["file_KiB"] = double(std::filesystem::file_size(path)) / 1024.0;
}
BENCHMARK(BM_KmImportAlone)->Arg(0)->Arg(1)->ArgName("generated")->Unit(benchmark::kMillisecond);

} // namespace
