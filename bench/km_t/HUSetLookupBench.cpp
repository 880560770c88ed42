// Closest-direction lookups in the HU set through the per-level cell hash
// against a brute-force search over the same subset, at levels 10, 13 and 16.
#include "KmRandTable.h"
#include "tSampleAttrImpl.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace {

using KE_SAMPLE_ATTR::_HUSet;
using KE_SAMPLE_ATTR::HUSetState;

// The table is declared before the state that holds its pointer, so at exit the state is destroyed
// first and its storage outlives it.
HUSetState& LoadedSet()
{
  static std::unique_ptr<uint32_t[]> table(new uint32_t[_HUSet::kWordCount]);
  static HUSetState state(table.get());
  // The static initialiser loads the file once, so both benchmarks and their three levels share
  // one load.
  static const bool ready = [] {
    const std::string path = std::string(KE_SOURCE_ROOT) + "/Data/Materials/Data/hu_set64k.dat";
    return state.Init(path.c_str(), 0) == 0;
  }();
  (void)ready;
  return state;
}

template <bool kBruteForce>
void BM_FindClosest(benchmark::State& state)
{
  HUSetState& set = LoadedSet();
  const int32_t level = static_cast<int32_t>(state.range(0));
  uint32_t i = 0;
  for (auto _ : state) {
    // The index starts at 0 in each run, so both searches are given the same sequence of
    // directions.
    const _KmRandTable::Dir& d = _KmRandTable::GetDir(i++);
    const float dir[3] = {d.x, d.y, d.z};
    // The choice is made at compile time and adds no branch to the timed loop.
    if constexpr (kBruteForce)
      benchmark::DoNotOptimize(set.FindClosestSampleBruteForce(dir, level));
    else
      benchmark::DoNotOptimize(set.FindClosestSample(dir, level, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HUSet_FindClosestSample(benchmark::State& state) { BM_FindClosest<false>(state); }
void BM_HUSet_BruteForce(benchmark::State& state) { BM_FindClosest<true>(state); }

} // namespace

BENCHMARK(BM_HUSet_FindClosestSample)->Arg(10)->Arg(13)->Arg(16);
BENCHMARK(BM_HUSet_BruteForce)->Arg(10)->Arg(13)->Arg(16);
