// The voxel data resource against its plain peers: the statistics refresh against one
// popcount pass over the same 64-byte masks, and Save against ExportSceneFile of the
// layers Save leaves in the impex collection. Each pair checks equal results first.
//   build/release/bench/bench_scene --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include "../../Sources/Scene/Tests/VoxelTestSupport.h"

#include "Database/Private/BtIterator.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Scene/Scene.h"
#include "Scene/VoxelDataResource.h"

#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

namespace {

using ke::scene::VoxelDataResource;
using ke::scene::test::FakeVoxels;
using ke::scene::test::InstalledCollection;
using Mask = std::array<uint8_t, 64>;

// At level 3 a voxel spans 8 units and a block is 8 voxels wide, so block origins lie 64 apart.
// The world holds up to 24 * 24 * 24 = 13,824 blocks, and a block's 512 voxels fill one 64-byte
// mask.
constexpr int kEdge = 24; // blocks per axis at level 3 (64 level-0 voxels a block)

// An atlas with kEdge^3 level-3 blocks of random occupancy, a resource over all of it.
struct World
{
  InstalledCollection atlas{3, "atlas"};
  InstalledCollection impex{1, "impex"};
  FakeVoxels voxels;
  ke::scene::Scene scene{"ServerScene", nullptr, nullptr, true, nullptr};
  VoxelDataResource resource;
  std::vector<Mask> masks;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ke_bench_vdr_" + std::to_string(::getpid()));

  World()
  {
    std::mt19937_64 random(7);
    ke::database::LayerLod* lod = atlas.volume->GetLod(3);
    for (int z = 0; z < kEdge; ++z)
      for (int y = 0; y < kEdge; ++y)
        for (int x = 0; x < kEdge; ++x)
          for (int k = 0; k < 24; ++k) {
            // One random value picks the cell: bits 0-2 for x, 3-5 for y, 6-8 for z. A low part of
            // 139 (010 001 011) gives offsets 24, 8 and 16. Picks can repeat, so a block ends with
            // at most 24 set voxels, and the expected total must be counted, not computed.
            const uint64_t r = random();
            ke::database::VoxelWriter::SetVoxel(*lod, x * 64 + int(r & 7) * 8, y * 64 + int((r >> 3) & 7) * 8,
                                                z * 64 + int((r >> 6) & 7) * 8);
          }
    ke::database::ReadBtIterator it;
    lod->ReadBtIterator(it, false);
    // The masks are copied once, after all the voxels are written. A later change to the atlas
    // would not reach them, and the comparison with the refresh would fail.
    for (; it.IsValid(); it.Next())
      if (it.Exists() && it.GetMask()) std::memcpy(masks.emplace_back().data(), it.GetMask(), 64);
    // Only a setup request for collection 1 resets impex; other ids are ignored. The lambda keeps
    // this World's address, so the object must stay where it was built.
    voxels.onSetupCollection = [this](int32_t id, int32_t) {
      if (id == 1) impex.Reset("impex");
    };
    scene.SetVoxelContext(&voxels);
    resource.mScene = &scene;
    resource.mTerminalVoxelLod = 3;
    std::filesystem::create_directories(dir);
  }
  ~World()
  {
    // The scene drops its pointer to voxels here, before member destruction starts.
    scene.SetVoxelContext(nullptr);
    std::filesystem::remove_all(dir);
  }
  uint64_t Refresh()
  {
    // Clearing the flag makes GetVolume count again; otherwise later iterations would time a
    // stored result.
    resource.mStatisticsValid = 0;
    // The bounds are set anew on each call to cover the whole grid. The last voxel starts at 23 *
    // 64 + 7 * 8 = 1528 and ends at 1536, which is kEdge * 64.
    resource.mContentBounds.min[0] = resource.mContentBounds.min[1] = resource.mContentBounds.min[2] = 0;
    resource.mContentBounds.max[0] = resource.mContentBounds.max[1] = resource.mContentBounds.max[2] = kEdge * 64;
    return resource.GetVolume();
  }
};

World& TheWorld()
{
  // Built by whichever benchmark runs first, and before its timed loop, then shared by all four.
  static World world;
  return world;
}

uint64_t PopcountPass(const std::vector<Mask>& masks)
{
  uint64_t total = 0;
  for (const Mask& m : masks)
    for (int w = 0; w < 8; ++w) {
      uint64_t word;
      // A mask is a byte array with no promise of 8-byte alignment, so each word is copied out.
      // Byte order does not affect the count.
      std::memcpy(&word, m.data() + 8 * w, 8);
      total += uint64_t(std::popcount(word));
    }
  return total;
}

void BM_RefreshStatistics(benchmark::State& state)
{
  World& w = TheWorld();
  // Equality holds only if the volume is a count of set level-3 voxels, not scaled to level-0
  // units.
  if (w.Refresh() != PopcountPass(w.masks)) {
    state.SkipWithError("refresh and popcount pass disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(w.Refresh());
  // An item is one mask in both benchmarks of this pair, so their rates compare directly.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w.masks.size()));
}
BENCHMARK(BM_RefreshStatistics)->Unit(benchmark::kMillisecond);

void BM_PopcountPass(benchmark::State& state)
{
  World& w = TheWorld();
  if (w.Refresh() != PopcountPass(w.masks)) {
    state.SkipWithError("refresh and popcount pass disagree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PopcountPass(w.masks));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w.masks.size()));
}
BENCHMARK(BM_PopcountPass)->Unit(benchmark::kMillisecond);

std::string Bytes(const std::filesystem::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// These values have to match what Save exports with; if they drift apart, the byte comparison in
// SameFiles can fail and both benchmarks are skipped.
ke::database::KmExportSettings SaveSettings()
{
  ke::database::KmExportSettings s;
  s.encoding = 3;
  s.enc_block_max_size = 1048576;
  s.quality = 75;
  return s;
}

// Save and the bare export of what it exported write the same bytes.
bool SameFiles(World& w)
{
  // Save has to come first, since the export reads the layers it leaves in impex.
  const std::filesystem::path a = w.dir / "save.km", b = w.dir / "export.km";
  if (!w.resource.Save(a.string(), false)) return false;
  const ke::database::KmExportSettings s = SaveSettings();
  float seconds = 0;
  if (!ke::database::ExportSceneFile(*w.impex.manager, b.c_str(), &s, &seconds)) return false;
  // A file that cannot be opened reads as an empty string, so two missing files would compare
  // equal without the last test.
  return Bytes(a) == Bytes(b) && !Bytes(a).empty();
}

void BM_Save(benchmark::State& state)
{
  World& w = TheWorld();
  if (!SameFiles(w)) {
    state.SkipWithError("Save and ExportSceneFile wrote different files");
    return;
  }
  const std::string path = (w.dir / "save.km").string();
  for (auto _ : state) benchmark::DoNotOptimize(w.resource.Save(path, false));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportSceneFile(benchmark::State& state)
{
  World& w = TheWorld();
  // Besides checking, this call fills impex through Save. With random interleaving this benchmark
  // may run before BM_Save, so it cannot rely on that one.
  if (!SameFiles(w)) {
    state.SkipWithError("Save and ExportSceneFile wrote different files");
    return;
  }
  const std::string path = (w.dir / "export.km").string();
  const ke::database::KmExportSettings s = SaveSettings();
  float seconds = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(ke::database::ExportSceneFile(*w.impex.manager, path.c_str(), &s, &seconds));
}
BENCHMARK(BM_ExportSceneFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
