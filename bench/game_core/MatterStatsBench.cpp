// The voxel matter statistics of one layer against a plain popcount over the
// same block masks: KmGenerateLayerVoxelStats over LOD 0 of a generated 2 m
// terrain (128 voxels to the metre), which walks every block and counts each
// octant word, against one iterator pass adding std::popcount of the 64 mask
// bytes. Both must count the same voxels; voxels per second are reported.
//   build/release/bench/bench_game_core --benchmark_filter='MatterStats'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "game_core/Edit/KmVoxelMatterStats.h"

#include "Database/Private/BtIterator.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TLogStream.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ke::database;

namespace {

struct StatsTerrain
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  int32_t layer = -1;

  StatsTerrain()
  {
    head->Init(0, nullptr, manager.get(), "bench");
    layer = head->CreateLayer("volume", 6, 1, 1, 4, 1);
    head->mSlots[0] = layer;
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    const LayerLod& lod = *manager->GetLayerSafe(layer)->GetLod(0);
    for (int z = 0; z < 256; ++z)
      for (int x = 0; x < 256; ++x) {
        const int h = 24 + int(10.0 * std::sin(x * 0.05) + 8.0 * std::cos(z * 0.07));
        for (int y = 0; y < h; ++y) VoxelWriter::SetVoxel(lod, x * 64, y * 64, z * 64);
      }
  }
};

StatsTerrain& Terrain()
{
  static StatsTerrain t;
  return t;
}

uint64_t PlainPopcount(const StatsTerrain& t)
{
  uint64_t n = 0;
  ReadBtIterator it;
  t.manager->GetLayerSafe(t.layer)->GetLod(0)->ReadBtIterator(it, false);
  for (; it.IsValid(); it.Next()) {
    const uint8_t* m = it.GetMask();
    if (!m) continue;
    for (int i = 0; i < 8; ++i) {
      uint64_t w;
      std::memcpy(&w, m + 8 * i, 8);
      n += uint64_t(std::popcount(w));
    }
  }
  return n;
}

uint64_t Stats(const StatsTerrain& t)
{
  _KmVoxelStats s;
  KmGenerateLayerVoxelStats(*t.manager, 0, 0, s, "volume", "bench");
  return s.count[0];
}

void Check()
{
  static const bool same = [] {
    const uint32_t flags = gLog.mFlags;
    gLog.mFlags = 0;
    const uint64_t a = Stats(Terrain()), b = PlainPopcount(Terrain());
    gLog.mFlags = flags;
    if (a != b || a == 0) {
      std::fprintf(stderr, "matter statistics and popcount differ: %llu vs %llu\n", (unsigned long long)a,
                   (unsigned long long)b);
      std::abort();
    }
    return true;
  }();
  (void)same;
}

void MatterStatsLayer(benchmark::State& state)
{
  Check();
  const uint32_t flags = gLog.mFlags;
  gLog.mFlags = 0; // the label line is not what is measured
  uint64_t voxels = 0;
  for (auto _ : state) voxels += Stats(Terrain());
  gLog.mFlags = flags;
  state.counters["voxels_per_s"] = benchmark::Counter(double(voxels), benchmark::Counter::kIsRate);
}

void MatterStatsPeerPopcount(benchmark::State& state)
{
  Check();
  uint64_t voxels = 0;
  for (auto _ : state) voxels += PlainPopcount(Terrain());
  state.counters["voxels_per_s"] = benchmark::Counter(double(voxels), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(MatterStatsLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(MatterStatsPeerPopcount)->Unit(benchmark::kMillisecond);
