// The game core against the plain calls it is built on, each pair in one
// binary so that ratios hold on a loaded machine:
// - the post-edit refresh of a 1 m and a 4 m edit (removed and plotted boxes
//   overlapping by half) on generated terrain, against RebuildLodsInAabb of
//   the same boxes one after the other; both leave the same LODs, and both
//   report the BTs rebuilt per BT edited;
// - the colour lookup through a volume pyramid against reading the same
//   voxels through the per-thread voxel reader (a 4-tap walk along x, as a
//   filter reads neighbours); both sum the same quantised colours;
// - the resident size of the demo render graph as built, and with its
//   per-set tables made (what building them with the graph costs).
//   build/release/bench/bench_game_core --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true   (one line)
#include "KmDemoRendGraph.h"
#include "game_core/Query/KmEditRefresh.h"
#include "game_core/Query/KmVolumePyramid.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace ke::database;

namespace {

constexpr int kLevel = 6;               // 64 finest-level voxels a side: 128 voxels to the metre
constexpr int kVoxel = 1 << kLevel;
constexpr int kMetre = 8192;
constexpr int kSide = 4 * kMetre / kVoxel; // 4 m of terrain
constexpr int kLods = 5;

int HeightAt(int x, int z)
{
  return 24 + int(10.0 * std::sin(x * 0.05) + 8.0 * std::cos(z * 0.07) + 4.0 * std::sin((x + z) * 0.13));
}

struct Terrain
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  int32_t occupancy = -1;
  uint64_t baseline = 0;

  Terrain()
  {
    head->Init(0, nullptr, manager.get(), "bench");
    occupancy = head->CreateLayer("volume", kLevel, kLods, 1, 4, 1);
    head->mSlots[0] = occupancy;
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    const LayerLod& lod = *Occupancy()->GetLod(0);
    for (int z = 0; z < kSide; ++z)
      for (int x = 0; x < kSide; ++x)
        for (int y = 0, h = HeightAt(x, z); y < h; ++y) VoxelWriter::SetVoxel(lod, x * kVoxel, y * kVoxel, z * kVoxel);
    head->RebuildLodsInAabb(occupancy, 0, kLods - 1, true, nullptr, false, 0);
    baseline = Hash();
  }
  ILayer* Occupancy() const { return manager->GetLayerSafe(occupancy); }

  // Every coarse LOD's BT keys and masks.
  uint64_t Hash() const
  {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t l = 1; l < kLods; ++l) {
      ReadBtIterator it;
      Occupancy()->ReadBtIterator(it, l, false);
      for (; it.IsValid(); it.Next()) {
        const BtKey k = it.GetBtPosition();
        const uint8_t* m = it.GetMask();
        auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        mix(uint64_t(uint32_t(k.x)) | uint64_t(uint32_t(k.y)) << 32), mix(uint32_t(k.z)), mix(l);
        for (int i = 0; i < 64; ++i) mix(m[i]);
      }
    }
    return h;
  }

  uint64_t CountBts(uint32_t lod, const Box3<int>& box) const
  {
    ReadBtIterator it;
    Occupancy()->ReadBtIteratorAabb(it, lod, &box, false);
    uint64_t n = 0;
    for (; it.IsValid(); it.Next()) ++n;
    return n;
  }
  uint64_t CountRebuilt(const Box3<int>& box) const
  {
    uint64_t n = 0;
    for (uint32_t l = 1; l < kLods; ++l) n += CountBts(l, box);
    return n;
  }
};

Terrain& SharedTerrain()
{
  static Terrain t;
  return t;
}

// The removed box: an edge-metre cube on the surface at the centre; the
// plotted box: the same moved by half along x.
DemoEditNotice Edit(int metres)
{
  DemoEditNotice n;
  n.mCollection = 0;
  n.mRemoveHidden = 0;
  const int half = metres * kMetre / 2, cx = kSide * kVoxel / 2, cy = HeightAt(kSide / 2, kSide / 2) * kVoxel;
  n.mBox3 = KmBoxIMake(cx - half, cy - half, cx - half, cx + half, cy + half, cx + half);
  n.mBox2 = n.mBox3;
  n.mBox2.min.x += half;
  n.mBox2.max.x += half;
  return n;
}

void Counters(benchmark::State& state, const Terrain& t, const DemoEditNotice& n, uint64_t rebuilt)
{
  Box3<int> u = n.mBox3;
  KmBoxIUnion(u, n.mBox2, false);
  state.counters["BTsRebuilt/BTEdited"] = double(rebuilt) / double(std::max<uint64_t>(t.CountBts(0, u), 1));
  if (t.Hash() != t.baseline) state.SkipWithError("the LODs differ from the full rebuild's");
}

void BM_PostEditRefresh(benchmark::State& state)
{
  Terrain& t = SharedTerrain();
  const DemoEditNotice n = Edit(int(state.range(0)));
  for (auto _ : state) DemoRefreshAfterEdit(nullptr, n, *t.head, -1);
  Box3<int> u = n.mBox3;
  KmBoxIUnion(u, n.mBox2, false);
  Counters(state, t, n, t.CountRebuilt(u));
}
BENCHMARK(BM_PostEditRefresh)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PostEditRefreshPeerRebuildEachBox(benchmark::State& state)
{
  Terrain& t = SharedTerrain();
  const DemoEditNotice n = Edit(int(state.range(0)));
  for (auto _ : state) {
    t.head->RebuildLodsInAabb(t.occupancy, 0, kLods - 1, true, &n.mBox3, false, 0);
    t.head->RebuildLodsInAabb(t.occupancy, 0, kLods - 1, true, &n.mBox2, false, 0);
  }
  Counters(state, t, n, t.CountRebuilt(n.mBox3) + t.CountRebuilt(n.mBox2));
}
BENCHMARK(BM_PostEditRefreshPeerRebuildEachBox)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- colour lookup

constexpr int kColourSide = 64;

struct Colours
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  const LayerLod* lod = nullptr;

  Colours()
  {
    head->Init(0, nullptr, manager.get(), "bench");
    head->mSlots[0] = head->CreateLayer("volume", kLevel, 1, 1, 4, 1);
    head->PrepareLayer(_KmVPlotterHead::kSlotColor32, "rend/color32", kLevel, 1, 15, 4, 1, -1);
    for (int j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    lod = head->GetLodRecord(0).slots[_KmVPlotterHead::kSlotColor32].lod;
    for (int z = 0; z < kColourSide; ++z)
      for (int y = 0; y < kColourSide; ++y)
        for (int x = 0; x < kColourSide; ++x)
          KmWriteVoxel32(*lod, {x * kVoxel, y * kVoxel, z * kVoxel},
                         KmPackColorC32({x / 64.0f, y / 64.0f, z / 64.0f}));
  }
};

Colours& SharedColours()
{
  static Colours c;
  return c;
}

float Quantised(float v)
{
  const float s = v * 256.0f;
  return float(s <= 0.0f ? 0 : s >= 255.0f ? 255 : int(s)) / 255.0f;
}

template <typename TRead>
double Walk(TRead&& read)
{
  double sum = 0.0;
  for (int z = 0; z < kColourSide; ++z)
    for (int y = 0; y < kColourSide; ++y)
      for (int x = 3; x < kColourSide; ++x)
        for (int tap = 0; tap < 4; ++tap) sum += read({(x - tap) * kVoxel, y * kVoxel, z * kVoxel});
  return sum;
}

void BM_ColourLookupPyramid(benchmark::State& state)
{
  Colours& c = SharedColours();
  KmPlotterHeadColourSource source(*c.head);
  _KmVolumePyramid p;
  p.InitRegion(&source, 0, 0, 0, 0, 0, 0, 0, 0);
  double sum = 0.0;
  for (auto _ : state) {
    sum = Walk([&p](const TVector3<int>& v) {
      int32_t lod;
      const _KmVolumePyramid::ColourRec r = p.LookupColor(&lod, 32, v, 0, 0, 0);
      return double(r.rgba[0]) + r.rgba[1] + r.rgba[2];
    });
    benchmark::DoNotOptimize(sum);
    p.MarkUnresolved(); // every pass starts cold, as after an edit
  }
  const double peer = Walk([&c](const TVector3<int>& v) {
    float rgba[4];
    KERendVolume::DecodeR11G11B10Unorm(VoxelReader::GetAttrib32(*c.lod, v.x, v.y, v.z, 0), rgba);
    return double(Quantised(rgba[0])) + Quantised(rgba[1]) + Quantised(rgba[2]);
  });
  if (std::fabs(sum - peer) > 1e-6 * std::fabs(peer)) state.SkipWithError("the pyramid's colours differ");
  state.counters["lookups/s"] =
    benchmark::Counter(4.0 * kColourSide * kColourSide * (kColourSide - 3) * double(state.iterations()),
                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ColourLookupPyramid)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ColourLookupPeerVoxelReader(benchmark::State& state)
{
  Colours& c = SharedColours();
  double sum = 0.0;
  for (auto _ : state) {
    sum = Walk([&c](const TVector3<int>& v) {
      float rgba[4];
      KERendVolume::DecodeR11G11B10Unorm(VoxelReader::GetAttrib32(*c.lod, v.x, v.y, v.z, 0), rgba);
      return double(Quantised(rgba[0])) + Quantised(rgba[1]) + Quantised(rgba[2]);
    });
    benchmark::DoNotOptimize(sum);
  }
  state.counters["lookups/s"] =
    benchmark::Counter(4.0 * kColourSide * kColourSide * (kColourSide - 3) * double(state.iterations()),
                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ColourLookupPeerVoxelReader)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- render graph memory

double ResidentBytes()
{
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE));
}

void BM_RendGraphResident(benchmark::State& state)
{
  const bool withTables = state.range(0) != 0;
  double grown = 0.0;
  for (auto _ : state) {
    const double before = ResidentBytes();
    auto graph = std::make_unique<_VRendGraphRGBA8888>();
    if (withTables)
      for (_VRendGraphRGBA8888::LayerSet& s : graph->mSets) {
        benchmark::DoNotOptimize(s.NodeImages());
        benchmark::DoNotOptimize(s.Table());
        benchmark::DoNotOptimize(s.Materials());
      }
    grown = ResidentBytes() - before;
    graph->InvalidateBox({0, 0, 0}, {8, 8, 8}, 3, 3);
  }
  state.counters["residentMB"] = grown / (1024.0 * 1024.0);
}
BENCHMARK(BM_RendGraphResident)->ArgName("tables")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
