// The instant-edit cache on the game core's crater (removal, then the scorched
// paint), timed over layout, Begin, LoadMask, the sphere kernel and the flush;
// the LOD refresh runs but is not timed:
// - a radius-32 crater on the sample terrain against an OpenVDB peer that
//   clears and recolours the same voxels through a value accessor (built with
//   -DKE_BENCH_OPENVDB=ON; OpenVdbCrater.cpp). Before timing, both results
//   are compared voxel by voxel around the crater;
// - a radius-200 crater in a generated 512-voxel terrain (hundreds of cells)
//   on 1, 2, 4 and 8 workers. Every run must leave the one-worker run's
//   removed count and LOD 0 content, and the voxel count down by that count; the cells' phase and the whole edit are
//   reported, and an allocation count (not timed) of the cells' work once the
//   caches' blocks exist.
//   build/rel/bench/bench_instant_edit --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true   (one line)
// Ratios are printed at exit.
#include "CraterScene.h"

#include "Database/Private/SurfaceStats.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace iebench {

// Best (smallest) seconds per iteration by name, for the ratios at exit.
std::map<std::string, double>& Best()
{
  // Kept to the end: the ratios are printed from a static's destructor.
  static auto* best = new std::map<std::string, double>;
  return *best;
}
void Record(const std::string& name, double seconds)
{
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  auto [it, fresh] = Best().try_emplace(name, seconds);
  if (!fresh && seconds < it->second) it->second = seconds;
}

} // namespace iebench

using namespace iebench;

namespace {

void BM_SampleCrater(benchmark::State& state)
{
  // A cache keeps its last cell's database handles until its next Begin:
  // every scene outlives the pool.
  std::vector<std::unique_ptr<World>> keep;
  CachePool pool;
  ke::ThreadPool workers(1, "IEBench", true);
  workers.Start();
  int64_t removed = 0, cells = 0;
  double best = 1e30;
  for (auto _ : state) {
    World* w = keep.emplace_back(LoadWorld(SampleTerrainPath())).get();
    const uint64_t before = removed ? 0 : VoxelCount(*w);
    const Crater c(*w, 32.0f, 1.4f);
    const CraterRun run = RunCrater(*w, c, pool, workers);
    const double seconds = double(run.cellNs + run.flushNs) * 1e-9;
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
    if (!removed && (run.merged.removed <= 0 || VoxelCount(*w) + uint64_t(run.merged.removed) != before)) {
      state.SkipWithError("the voxel count is not down by the removed count");
      break;
    }
    Refresh(*w, pool, run.merged);
    removed = run.merged.removed, cells = run.cells;
  }
  Record("sample", best);
  workers.Stop(false);
  state.counters["removed"] = double(removed);
  state.counters["cells"] = double(cells);
}

struct Generated
{
  std::unique_ptr<World> world;
  uint64_t voxels = 0;
  int64_t removed = -1; // the one-worker run's
  uint64_t hash = 0;     // and its LOD 0 content around the crater
};
Generated& Reference()
{
  static Generated g = [] {
    Generated r;
    r.world = LoadWorld(GeneratedTerrainPath());
    r.voxels = VoxelCount(*r.world);
    return r;
  }();
  return g;
}

void BM_LargeCrater(benchmark::State& state)
{
  const int threads = int(state.range(0));
  Generated& ref = Reference();
  std::vector<std::unique_ptr<World>> keep; // outlives the pool, as above
  CachePool pool;
  ke::ThreadPool workers(threads, "IEBench", true);
  workers.Start();
  double cellsPhase = 0.0, flushPhase = 0.0, best = 1e30, bestCells = 1e30;
  int64_t cells = 0;
  uint64_t allocs = 0;
  bool checked = false;
  for (auto _ : state) {
    World* w = keep.emplace_back(LoadWorld(GeneratedTerrainPath())).get();
    const Crater c(*w, 200.0f, 1.1f);
    const CraterRun run = RunCrater(*w, c, pool, workers);
    state.SetIterationTime(double(run.cellNs + run.flushNs) * 1e-9);
    cellsPhase += double(run.cellNs) * 1e-9;
    flushPhase += double(run.flushNs) * 1e-9;
    best = std::min(best, double(run.cellNs + run.flushNs) * 1e-9);
    bestCells = std::min(bestCells, double(run.cellNs) * 1e-9);
    cells = run.cells;
    if (!checked) {
      const uint64_t hash = ContentHash(*w, c.Region());
      if (ref.removed < 0 && threads == 1) ref.removed = run.merged.removed, ref.hash = hash;
      const uint64_t after = VoxelCount(*w);
      if ((ref.removed >= 0 && (run.merged.removed != ref.removed || hash != ref.hash)) || run.merged.removed <= 0 ||
          after + uint64_t(run.merged.removed) != ref.voxels) {
        state.SkipWithError("the crater differs from the one-worker run's, or the voxel count is not down by it");
        break;
      }
      // A second crater beside the first, in the same scene, with the caches'
      // blocks and layer bindings in place: the cells' work must not allocate.
      // Moved by one cell (64 voxels), so that the grid and its caches are the same.
      Crater beside(*w, 200.0f, 1.1f);
      for (float* sphere : {beside.inner, beside.outer}) sphere[0] += 64.0f, sphere[2] += 64.0f;
      ResetCountedAllocations();
      const CraterRun again = RunCrater(*w, beside, pool, workers, true);
      Refresh(*w, pool, again.merged);
      allocs = CountedAllocations();
      if (again.cells != run.cells) {
        state.SkipWithError("the second crater's grid differs");
        break;
      }
      checked = true;
    }
    Refresh(*w, pool, run.merged);
  }
  workers.Stop(false);
  const double n = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["cells"] = double(cells);
  state.counters["cellsPhase_ms"] = cellsPhase / n * 1e3;
  state.counters["flush_ms"] = flushPhase / n * 1e3;
  state.counters["allocsInCells"] = double(allocs); // over all cells of the second crater
  Record(fmt::format("large/{}", threads), best);
  Record(fmt::format("largeCells/{}", threads), bestCells);
}

} // namespace

BENCHMARK(BM_SampleCrater)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LargeCrater)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

struct PrintRatios
{
  ~PrintRatios()
  {
    auto& b = Best();
    auto ratio = [&b](const std::string& a, const std::string& c) {
      if (b.count(a) && b.count(c) && b[c] > 0) std::printf("  %-28s %6.2fx\n", (a + " / " + c).c_str(), b[a] / b[c]);
    };
    std::printf("ratios (best run, smaller side first where a goal is set):\n");
    ratio("sample", "sample/openvdb");
    for (int t : {2, 4, 8}) {
      ratio("large/1", fmt::format("large/{}", t));
      ratio("largeCells/1", fmt::format("largeCells/{}", t));
    }
  }
} sPrint;

} // namespace
