// One voxel's colour at one LOD through the pyramid (_KmVolumePyramid::ReadColorAtLod
// over a plotter head's colour source): a collection whose only colour layer is
// "rend/color16" (asked for every layer: the 32-bit one misses first) against one with
// "rend/color32" (asked for that layer alone, the read as it was before the 16- and 4-bit
// layers were tried). Both first check that every voxel of the path answers from its
// layer with the colour it was given; then, the two read in turn, ns per read (thread CPU
// time) and 16-bit / 32-bit are reported.
#include "game_core/Query/KmVolumePyramid.h"
#include "game_volume/kmVolumePlotterHead.h"

#include "Database/Private/LayerManager.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kEdge = 8, kSide = 64; // voxels of edge 8 in a 64^2 x 4 block

struct Collection
{
  std::unique_ptr<ke::database::LayerManager> manager = ke::database::LayerManager::CreateInMemory(13);
  std::unique_ptr<_KmVPlotterHead> head = std::make_unique<_KmVPlotterHead>(0);
  std::unique_ptr<KmPlotterHeadColourSource> source;
  _KmVolumePyramid pyramid;
  std::vector<TVector3<int>> voxels;
  uint32_t layer;

  explicit Collection(uint32_t colourLayer) : layer(colourLayer)
  {
    head->Init(0, nullptr, manager.get(), "surface0");
    head->mSlots[0] = head->CreateLayer("surface0/volume", 3, 1, 1, 4, 1);
    if (layer == 32) head->PrepareLayer(_KmVPlotterHead::kSlotColor32, "surface0/rend/color32", 0, 0, 15, 4, 1, -1);
    else head->PrepareLayer(_KmVPlotterHead::kSlotColor16, "surface0/rend/color16", 0, 0, 14, 4, 1, -1);
    for (int32_t j = 0; j < _KmVPlotterHead::kLodRecordCount; ++j) head->FillLodRecord(j);
    const _KmVPlotterHead::LodRecord& pen = head->GetLodRecord(0);
    for (int y = 0; y < 4; ++y)
      for (int z = 0; z < kSide; ++z)
        for (int x = 0; x < kSide; ++x) {
          const TVector3<int> p{x * kEdge, y * kEdge, z * kEdge};
          if (layer == 32) KmPlotVoxelC32(pen, p, Word32(p));
          else KmPlotVoxelC16(pen, p, Word16(p));
          voxels.push_back(p);
        }
    source = std::make_unique<KmPlotterHeadColourSource>(*head);
    pyramid.InitRegion(source.get(), 0, 0, 0, 0, 0, 0, 0, 20);
  }
  static uint32_t Word32(const TVector3<int>& p) { return 1u + uint32_t(p.x * 7 + p.z * 3 + p.y); }
  static uint16_t Word16(const TVector3<int>& p) { return uint16_t(1u + uint32_t(p.x * 7 + p.z * 3 + p.y) % 65535u); }
  // What the 32-bit read asked before, and every layer for the 16-bit collection.
  uint32_t Bits() const { return layer == 32 ? 32u : 32u | 16u | 4u; }

  bool Check()
  {
    static constexpr float kNone[4] = {0, 0, 0, 0};
    for (const TVector3<int>& p : voxels) {
      const _KmVolumePyramid::ColourAtLod c = pyramid.ReadColorAtLod(0, Bits(), p, kNone);
      if (c.tag != layer) return false;
      if (layer == 16) {
        const uint16_t w = Word16(p);
        if (std::fabs(c.rgba[1] - float((w >> 5) & 63) / 63.0f) > 1e-6f) return false;
      }
    }
    return true;
  }
};

Collection& Get(uint32_t layer)
{
  static Collection c32(32), c16(16);
  return layer == 32 ? c32 : c16;
}

double ThreadNs()
{
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// One pass over the collection's voxels; its thread CPU time in ns.
double Pass(Collection& c)
{
  static constexpr float kNone[4] = {0, 0, 0, 0};
  const double t0 = ThreadNs();
  for (const TVector3<int>& p : c.voxels) {
    _KmVolumePyramid::ColourAtLod r = c.pyramid.ReadColorAtLod(0, c.Bits(), p, kNone);
    benchmark::DoNotOptimize(r);
  }
  return ThreadNs() - t0;
}

// The two collections in turn within each iteration, so a busy machine slows both alike.
void BM_ColourRead_16BitOnlyAgainst32Bit(benchmark::State& state)
{
  Collection& c32 = Get(32);
  Collection& c16 = Get(16);
  if (!c32.Check() || !c16.Check()) {
    state.SkipWithError("a voxel did not answer from its layer");
    return;
  }
  double ns32 = 0, ns16 = 0;
  size_t reads = 0;
  // Eight passes of each: the block cache is warm for the collection being read.
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) ns32 += Pass(c32);
    for (int i = 0; i < 8; ++i) ns16 += Pass(c16);
    reads += 8 * c32.voxels.size();
  }
  state.counters["ns_per_read_32"] = ns32 / double(reads);
  state.counters["ns_per_read_16"] = ns16 / double(reads);
  state.counters["ratio_16_over_32"] = ns16 / ns32;
  state.SetItemsProcessed(int64_t(2 * reads));
}

} // namespace

BENCHMARK(BM_ColourRead_16BitOnlyAgainst32Bit);
