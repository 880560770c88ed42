// One-thread voxel access of the layer database, each beside its OpenVDB
// counterpart in OpenVdbPeer.cpp (same names with OpenVdb for Ours, same
// arguments): random writes through VoxelWriter::SetVoxel, random probes
// through VoxelReader::IsVoxelSet, BT iteration with a popcount per block,
// and a dense 256^3 fill per voxel and per block. Every write benchmark starts
// from a fresh manager; its destruction is not timed. Both sides keep their
// freed memory (the tunables below), so neither pays page faults the other
// does not. Ratios, medians of five interleaved repetitions:
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=4294967295:glibc.malloc.mmap_threshold=33554432
//   build/release/bench/bench_database --benchmark_filter='RandomWrite|RandomProbe|BlockCount|DenseFill'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_out=out.json   and then   bench/database/ratios.py out.json
#include "BenchScenes.h"
#include "LayerManager.h"
#include "VoxelAccess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

using namespace ke::database;

namespace {

struct Occupancy
{
  std::unique_ptr<LayerManager> manager;
  ILayer* layer = nullptr;
  const LayerLod* lod = nullptr;
};

Occupancy NewOccupancy()
{
  Occupancy o;
  o.manager = LayerManager::CreateInMemory(13);
  o.layer = o.manager->GetLayer(int32_t(o.manager->AddLayer()));
  o.layer->AddLod(3, 0);
  o.lod = o.layer->GetLod(0);
  return o;
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same word count as the peer's countOn uses in its default build (no
// SSE4.2): without a popcount instruction std::popcount is a libgcc call.
inline uint64_t CountOn(uint64_t v)
{
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  return (((v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full) * 0x0101010101010101ull) >> 56;
}

// Blocks and set voxels of LOD 0, by the iterator and a popcount per block.
std::pair<uint64_t, uint64_t> CountBlocks(ILayer& layer)
{
  uint64_t blocks = 0, voxels = 0;
  ReadBtIterator it;
  layer.ReadBtIterator(it, 0, false);
  for (; it.IsValid(); it.Next()) {
    const uint8_t* m = it.GetMask();
    uint64_t w[8];
    std::memcpy(w, m, 64);
    for (uint64_t x : w) voxels += CountOn(x);
    ++blocks;
  }
  return {blocks, voxels};
}

const std::vector<kebench::Voxel>& BlockScene(int64_t arg)
{
  return arg == 0 ? kebench::GetRandomBoxVoxels() : kebench::GetScene(kebench::Scene::DenseFull);
}

void BM_Ours_RandomWrite(benchmark::State& state)
{
  const auto& v = kebench::GetRandomBoxVoxels();
  bool checked = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Occupancy o = NewOccupancy();
    for (const auto& p : v) VoxelWriter::SetVoxel(*o.lod, p.x, p.y, p.z);
    state.SetIterationTime(Seconds(t0));
    if (!checked) {
      checked = true;
      if (CountBlocks(*o.layer).second != v.size()) {
        state.SkipWithError("the layer does not hold the voxels written");
        break;
      }
    }
  }
}

void BM_Ours_RandomProbe(benchmark::State& state)
{
  const auto& v = kebench::GetRandomBoxVoxels();
  const auto& probes = kebench::GetRandomBoxProbes();
  Occupancy o = NewOccupancy();
  for (const auto& p : v) VoxelWriter::SetVoxel(*o.lod, p.x, p.y, p.z);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t hits = 0;
    for (const auto& p : probes) hits += VoxelReader::IsVoxelSet(*o.lod, p.x, p.y, p.z);
    state.SetIterationTime(Seconds(t0));
    if (hits != kebench::GetRandomBoxProbeHits()) {
      state.SkipWithError("probe hits differ from the set");
      break;
    }
  }
  state.counters["hits"] = double(kebench::GetRandomBoxProbeHits());
}

void BM_Ours_BlockCount(benchmark::State& state)
{
  const auto& v = BlockScene(state.range(0));
  Occupancy o = NewOccupancy();
  for (const auto& p : v) VoxelWriter::SetVoxel(*o.lod, p.x, p.y, p.z);
  std::pair<uint64_t, uint64_t> got{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    got = CountBlocks(*o.layer);
    state.SetIterationTime(Seconds(t0));
    if (got.second != v.size()) {
      state.SkipWithError("iteration misses voxels");
      break;
    }
  }
  state.counters["blocks"] = double(got.first);
  state.SetLabel(state.range(0) == 0 ? "random_box" : "dense_full");
}

// Argument 0: SetVoxel per voxel, x fastest; 1: one handle, a full mask per block.
void BM_Ours_DenseFill(benchmark::State& state)
{
  const bool perBlock = state.range(0) == 1;
  bool checked = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Occupancy o = NewOccupancy();
    if (perBlock) {
      BtHandle h;
      o.lod->GetBtForWrite(h, {0, 0, 0});
      for (int32_t z = 0; z < 32; ++z)
        for (int32_t y = 0; y < 32; ++y)
          for (int32_t x = 0; x < 32; ++x) {
            h.MoveTo({x, y, z});
            std::memset(h.GetMaskForWrite(), 0xFF, 64);
          }
    } else {
      for (int32_t z = 0; z < 256; ++z)
        for (int32_t y = 0; y < 256; ++y)
          for (int32_t x = 0; x < 256; ++x) VoxelWriter::SetVoxel(*o.lod, x, y, z);
    }
    state.SetIterationTime(Seconds(t0));
    if (!checked) {
      checked = true;
      if (CountBlocks(*o.layer) != std::pair<uint64_t, uint64_t>{32768, 256u * 256u * 256u}) {
        state.SkipWithError("the layer does not hold the filled cube");
        break;
      }
    }
  }
  state.SetLabel(perBlock ? "per_block" : "per_voxel");
}

} // namespace

BENCHMARK(BM_Ours_RandomWrite)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_RandomProbe)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_BlockCount)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_DenseFill)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
