// Light-probe atlas slot traffic: one allocation and one return of a slot
// (the pair that probe reuse makes), and a whole default-probe preparation
// (returns the two previous defaults, takes two new ones), on the start-up
// layout of a 128 x 128 x 128 atlas.
#include "LegacyGraphics/LProbeTexture.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void SizeAtlas(_LProbeTexture& atlas)
{
  atlas.Reset();
  atlas.mWidth = atlas.mHeight = atlas.mDepth = 128;
  atlas.RebuildProbeList(3, 4800);
  atlas.RebuildProbeList(7, 4624);
}

void BM_LProbeAllocAndReturn(benchmark::State& state)
{
  _LProbeTexture atlas;
  SizeAtlas(atlas);
  uint32_t stamp = 0;
  for (auto _ : state) {
    const int32_t index = atlas.AllocProbe(3, 7, ++stamp);
    const int k = atlas.mRecords[index].ListIndex();
    atlas.UnlinkProbe(atlas.mUsed[k], index);
    atlas.PushProbe(atlas.mFree[k], index);
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LProbeAllocAndReturn);

// Fills the atlas one slot at a time until every slot is in use, then
// returns them all: allocations and returns per second over a whole cycle.
void BM_LProbeDrainAndRefill(benchmark::State& state)
{
  _LProbeTexture atlas;
  SizeAtlas(atlas);
  std::vector<int32_t> taken;
  taken.reserve(atlas.mCount);
  for (auto _ : state) {
    taken.clear();
    for (int32_t i; (i = atlas.AllocProbe(3, 7, 1)) >= 0;) taken.push_back(i);
    for (int32_t i : taken) {
      const int k = atlas.mRecords[i].ListIndex();
      atlas.UnlinkProbe(atlas.mUsed[k], i);
      atlas.PushProbe(atlas.mFree[k], i);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(atlas.mCount) * 2);
}
BENCHMARK(BM_LProbeDrainAndRefill);

void BM_AllocDefaultLProbes(benchmark::State& state)
{
  _LProbeTexture atlas;
  SizeAtlas(atlas);
  for (auto _ : state) benchmark::DoNotOptimize(_LProbeCompiler::AllocDefaultLProbes(atlas));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocDefaultLProbes);

} // namespace
