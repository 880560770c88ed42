// The plotter head against plain passes over the same data, each pair in one
// binary so that ratios hold on a loaded machine:
// - LOD rebuild (occupancy logical sum of LOD 1 from LOD 0) in parent BTs per
//   second, at 1..8 frame-pool threads, against one read-only ReadBtIterator
//   sweep of the same child BTs that computes the same octant words;
// - hidden voxel removal of a 32-bit layer in voxels per second against one
//   6-neighbour pass over a dense bit array of the same volume;
// - the worst N16 round-trip angle over a dense sweep of directions (a
//   reported figure, not a speed).
//   build/release/bench/bench_game_volume --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true   (one line)
#include "KmBoxI.h"
#include "kmVolumePlotterHead.h"

#include "Core/Thread/ThreadPool.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/Direction15.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace ke::database;

namespace {

struct Pools : ke::FramePool
{
  explicit Pools(int64_t n) : ke::FramePool(false), frame(n, "BenchFrame", true) {}
  ke::ThreadPool& GetPool(bool longPool) override { return longPool ? ke::FramePool::GetPool(true) : frame; }
  ke::ThreadPool frame;
};

// Rolling terrain: voxel (x, y, z) is set below a smooth height field.
constexpr int kSide = 512, kHeight = 64;
int HeightAt(int x, int z)
{
  return 20 + int(10.0 * std::sin(x * 0.05) + 8.0 * std::cos(z * 0.07) + 4.0 * std::sin((x + z) * 0.13));
}

struct Scene
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  int32_t occupancy = -1, colour = -1;
  uint64_t setVoxels = 0;

  explicit Scene(int side)
  {
    head->Init(0, nullptr, manager.get(), "bench");
    // Five LODs, so the whole-LOD rebuild finds coarse pieces for its tasks.
    occupancy = head->CreateLayer("volume", 0, 5, 1, 4, 1);
    head->mSlots[0] = occupancy;
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    const LayerLod& lod = *manager->GetLayerSafe(occupancy)->GetLod(0);
    for (int z = 0; z < side; ++z)
      for (int x = 0; x < side; ++x)
        for (int y = 0, h = HeightAt(x, z); y < h; ++y) {
          VoxelWriter::SetVoxel(lod, x, y, z);
          ++setVoxels;
        }
    head->RebuildLodsInAabb(occupancy, 0, 4, true, nullptr, false, 0);
  }
  ILayer* Occupancy() const { return manager->GetLayerSafe(occupancy); }
  void MakeColour()
  {
    // Two LODs, so the removal can split the layer into pieces of LOD 1.
    head->PrepareLayer(6, "rend/color32", 0, 2, 15, 4, 1, -1);
    colour = head->GetSlotLayerId(6);
    FillColour();
  }
  void FillColour()
  {
    const LayerLod& lod = *manager->GetLayerSafe(colour)->GetLod(0);
    for (int z = 0; z < kSide; ++z)
      for (int x = 0; x < kSide; ++x)
        for (int y = 0, h = HeightAt(x, z); y < h; ++y) KmWriteVoxel32(lod, {x, y, z}, 0x100 + uint32_t(x));
  }
};

Scene& SharedScene()
{
  static Scene scene(kSide);
  return scene;
}

uint64_t OctantWord(const uint8_t* m)
{
  uint64_t w = 0;
  for (int b = 0; b < 64; ++b) w |= uint64_t(m[b] != 0) << b;
  return w;
}

struct KeyLess
{
  bool operator()(const BtKey& a, const BtKey& b) const
  {
    return a.z != b.z ? a.z < b.z : a.y != b.y ? a.y < b.y : a.x < b.x;
  }
};
using Parents = std::map<BtKey, std::array<uint64_t, 8>, KeyLess>;

// The peer: one read-only sweep of the child BTs computing the parents' octant words.
Parents SweepChildren(ILayer* layer)
{
  Parents parents;
  ReadBtIterator it;
  layer->ReadBtIterator(it, 0, false);
  for (; it.IsValid(); it.Next()) {
    const BtKey k = it.GetBtPosition();
    auto& words = parents[{k.x >> 1, k.y >> 1, k.z >> 1}];
    words[(k.x & 1) + 2 * (k.y & 1) + 4 * (k.z & 1)] = it.HasNoMaskData() ? 0 : OctantWord(it.GetMask());
  }
  return parents;
}

Parents ReadParents(ILayer* layer)
{
  Parents parents;
  ReadBtIterator it;
  layer->ReadBtIterator(it, 1, false);
  for (; it.IsValid(); it.Next()) {
    auto& words = parents[it.GetBtPosition()];
    std::memcpy(words.data(), it.GetMask(), 64);
  }
  return parents;
}

void BM_LodRebuild(benchmark::State& state)
{
  Scene& s = SharedScene();
  Pools pools(state.range(0));
  ke::SetAppFramePool(&pools);
  ILayer* occ = s.Occupancy();
  for (auto _ : state) _KmVPlotterHead::_CalcLodLogicalSum(occ, 1, false, nullptr, 0);
  ke::SetAppFramePool(nullptr);
  const Parents built = ReadParents(occ);
  if (built != SweepChildren(occ)) state.SkipWithError("rebuilt parents differ from the sweep's");
  state.counters["parentBTs/s"] =
    benchmark::Counter(double(built.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["childBTs"] = double(occ->GetBtCount(0));
}
BENCHMARK(BM_LodRebuild)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LodRebuildPeerReadSweep(benchmark::State& state)
{
  Scene& s = SharedScene();
  ILayer* occ = s.Occupancy();
  // Each child's octant word goes to a flat array, as the rebuild's go to their parents.
  std::vector<std::pair<BtKey, uint64_t>> words;
  words.reserve(occ->GetBtCount(0));
  for (auto _ : state) {
    words.clear();
    ReadBtIterator it;
    occ->ReadBtIterator(it, 0, false);
    for (; it.IsValid(); it.Next())
      words.emplace_back(it.GetBtPosition(), it.HasNoMaskData() ? 0 : OctantWord(it.GetMask()));
    benchmark::DoNotOptimize(words.data());
  }
  if (SweepChildren(occ) != ReadParents(occ)) state.SkipWithError("the sweep's parents differ");
  state.counters["parentBTs/s"] = benchmark::Counter(double(SweepChildren(occ).size()) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LodRebuildPeerReadSweep)->UseRealTime()->Unit(benchmark::kMillisecond);

// Dense peer: one 6-neighbour pass over a bit array of the volume, clearing
// the values of voxels without an empty face neighbour.
struct Dense
{
  std::vector<uint64_t> bits;
  std::vector<uint32_t> values;
  static size_t Index(int x, int y, int z) { return (size_t(z) * kHeight + size_t(y)) * kSide + size_t(x); }
  bool Get(int x, int y, int z) const
  {
    if (x < 0 || y < 0 || z < 0 || x >= kSide || y >= kHeight || z >= kSide) return false;
    const size_t i = Index(x, y, z);
    return (bits[i >> 6] >> (i & 63)) & 1;
  }
  Dense() : bits(size_t(kSide) * kSide * kHeight / 64), values(size_t(kSide) * kSide * kHeight) {}
  void Fill()
  {
    for (int z = 0; z < kSide; ++z)
      for (int x = 0; x < kSide; ++x)
        for (int y = 0, h = HeightAt(x, z); y < h; ++y) {
          const size_t i = Index(x, y, z);
          bits[i >> 6] |= uint64_t(1) << (i & 63);
          values[i] = 0x100 + uint32_t(x);
        }
  }
  int64_t Kept() const
  {
    int64_t n = 0;
    for (uint32_t v : values) n += v != 0;
    return n;
  }
  int64_t Pass()
  {
    int64_t cleared = 0;
    for (int z = 0; z < kSide; ++z)
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kSide; ++x) {
          const size_t i = Index(x, y, z);
          if (!values[i]) continue;
          const bool surface = !Get(x, y, z) || !Get(x - 1, y, z) || !Get(x + 1, y, z) || !Get(x, y - 1, z) ||
                               !Get(x, y + 1, z) || !Get(x, y, z - 1) || !Get(x, y, z + 1);
          if (!surface) {
            values[i] = 0;
            ++cleared;
          }
        }
    return cleared;
  }
};

int64_t DenseKept()
{
  static const int64_t n = [] {
    Dense d;
    d.Fill();
    d.Pass();
    return d.Kept();
  }();
  return n;
}

int64_t LayerKept(ILayer* layer)
{
  int64_t n = 0;
  ReadBtIterator it;
  layer->ReadBtIterator(it, 0, false);
  for (; it.IsValid(); it.Next()) {
    uint32_t v[16];
    std::memcpy(v, it.GetMask(), 64);
    for (uint32_t w : v) n += w != 0;
  }
  return n;
}

void BM_HiddenVoxels(benchmark::State& state)
{
  Scene& s = SharedScene();
  if (s.colour < 0) s.MakeColour();
  Pools pools(state.range(0));
  ke::SetAppFramePool(&pools);
  int64_t cleared = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.FillColour();
    state.ResumeTiming();
    cleared = s.head->RemoveHiddenVoxels({0, 0}, s.colour, false, nullptr, true, 1).x;
  }
  ke::SetAppFramePool(nullptr);
  // The removal counts a wholly hidden BT once, so the kept voxels are compared.
  if (LayerKept(s.manager->GetLayerSafe(s.colour)) != DenseKept())
    state.SkipWithError("kept voxels differ from the dense pass");
  state.counters["voxels/s"] = benchmark::Counter(double(kSide) * kSide * kHeight * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["cleared"] = double(cleared);
  state.counters["kept"] = double(LayerKept(s.manager->GetLayerSafe(s.colour)));
}
BENCHMARK(BM_HiddenVoxels)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HiddenVoxelsPeerDense(benchmark::State& state)
{
  Dense d;
  d.Fill();
  const std::vector<uint32_t> fresh = d.values;
  int64_t cleared = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.values = fresh;
    state.ResumeTiming();
    cleared = d.Pass();
  }
  state.counters["voxels/s"] = benchmark::Counter(double(kSide) * kSide * kHeight * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["cleared"] = double(cleared);
  state.counters["kept"] = double(d.Kept());
}
BENCHMARK(BM_HiddenVoxelsPeerDense)->UseRealTime()->Unit(benchmark::kMillisecond);

// Worst angle between a unit direction and its N16 round trip, over a dense
// sweep of the sphere (reported, the time is not the point).
void BM_N16WorstRoundTripAngle(benchmark::State& state)
{
  constexpr int kTheta = 1024, kPhi = 2048;
  double worst = 0.0;
  for (auto _ : state) {
    worst = 0.0;
    for (int i = 0; i <= kTheta; ++i) {
      const double theta = M_PI * i / kTheta;
      for (int j = 0; j < kPhi; ++j) {
        const double phi = 2.0 * M_PI * j / kPhi;
        const float x = float(std::sin(theta) * std::cos(phi)), y = float(std::cos(theta)),
                    z = float(std::sin(theta) * std::sin(phi));
        const ke::math::Direction3f d = ke::math::UnpackDirection15(ke::math::PackDirection15(x, y, z));
        const double len = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
        const double dot = (double(d.x) * x + double(d.y) * y + double(d.z) * z) / len;
        worst = std::max(worst, std::acos(std::min(1.0, dot)) * 180.0 / M_PI);
      }
    }
  }
  state.counters["worstDegrees"] = worst;
}
BENCHMARK(BM_N16WorstRoundTripAngle)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
