// The OpenVDB side of the voxel database benchmark, on the same scenes and
// with the same checks: occupancy in a MaskGrid, the shell's colours in an
// Int32Grid, one grid per thread merged into the first (the merge is timed).
#ifdef KE_BENCH_OPENVDB

#include "BenchScenes.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Merge.h>

#include <chrono>
#include <malloc.h>
#include <random>
#include <thread>
#include <unordered_map>

using kebench::Scene;

namespace {

// Turns voxel lists from BenchScenes into OpenVDB grids and measures writing, iterating, probing
// and memory. The set, iterate, random-read and memory cases get their grids from BuildVdb, which
// fills one pair per worker and merges them. The random-box, block-count and cube cases fill a
// single grid on the calling thread and pass their own seconds to the library as manual time.
// Several cases compare the result with a known count or hash and skip the run on a mismatch.
// OpenVDB has to be initialised before any grid exists, so a static object does it before main.
struct VdbInit
{
  VdbInit() { openvdb::initialize(); }
};
const VdbInit sInit;

struct Grids
{
  openvdb::MaskGrid::Ptr mask;
  openvdb::Int32Grid::Ptr colour;
};

// Returns the raw tick count, which is nanoseconds where steady_clock ticks in nanoseconds, as in
// libstdc++.
double NsSince(std::chrono::steady_clock::time_point t0)
{
  return double((std::chrono::steady_clock::now() - t0).count());
}

// Starts one worker per part of the scene, so threads is a request and the number of parts
// decides. At least one part is needed, since local[0] is the result. With perBlock set the colour
// grid stays empty. The return copies two shared pointers, not the trees.
Grids BuildVdb(Scene s, int threads, bool perBlock)
{
  const auto& v = kebench::GetScene(s);
  const auto parts = kebench::SplitByBtSlabs(v, threads);
  // Sized before any worker starts, so the elements never move and each worker can write its own
  // without a lock.
  std::vector<Grids> local(parts.size());
  std::vector<std::thread> workers;
  // t is captured by value because the loop variable moves on while the workers run. The rest is
  // captured by reference and outlives them, as they are joined before the function returns.
  for (size_t t = 0; t < parts.size(); ++t)
    workers.emplace_back([&, t] {
      Grids& g = local[t];
      g.mask = openvdb::MaskGrid::create();
      g.colour = openvdb::Int32Grid::create(0);
      // An accessor caches the nodes it visited last, so neighbouring voxels skip the descent from
      // the root.
      auto acc = g.mask->getAccessor();
      auto col = g.colour->getAccessor();
      if (!perBlock) {
        for (size_t i = parts[t].first; i < parts[t].second; ++i) {
          const openvdb::Coord c(v[i].x, v[i].y, v[i].z);
          acc.setValueOn(c);
          // Colour 0 equals the grid's background, so such a voxel is left inactive here and
          // exists in the mask alone.
          if (v[i].colour) col.setValue(c, int32_t(v[i].colour));
        }
      } else {
        // One 8^3 leaf per block, filled and added whole.
        using Leaf = openvdb::MaskGrid::TreeType::LeafNodeType;
        std::unordered_map<uint64_t, Leaf*> leaves;
        // Packs the block coordinates into 21 bits per axis. Voxel (9, -1, 16) lies in block (1,
        // -1, 2), giving 1, 0x1FFFFF and 2 in the three fields. Blocks 2^21 apart on an axis would
        // share a key, so a scene must span less than 2^24 voxels per axis.
        auto key = [](int32_t x, int32_t y, int32_t z) {
          return uint64_t(uint32_t(x >> 3) & 0x1FFFFF) | uint64_t(uint32_t(y >> 3) & 0x1FFFFF) << 21 |
                 uint64_t(uint32_t(z >> 3) & 0x1FFFFF) << 42;
        };
        for (size_t i = parts[t].first; i < parts[t].second; ++i) {
          // A new key starts as a null pointer, and the reference lets the next line store the new
          // leaf straight into the map.
          Leaf*& leaf = leaves[key(v[i].x, v[i].y, v[i].z)];
          // Clearing the low three bits rounds down for negatives too: -3 becomes -8, the origin
          // of the block that holds it.
          if (!leaf) leaf = new Leaf(openvdb::Coord(v[i].x & ~7, v[i].y & ~7, v[i].z & ~7), false);
          leaf->setValueOn(openvdb::Coord(v[i].x, v[i].y, v[i].z));
        }
        // addLeaf passes ownership to the tree, so the leaves are not deleted here.
        for (auto& [k, leaf] : leaves) g.mask->tree().addLeaf(leaf);
      }
    });
  for (auto& w : workers) w.join();
  // merge takes nodes over from the source tree and leaves it emptied, so local[1] and later are
  // spent afterwards. All workers must have finished by now. With a single part there is nothing
  // to merge.
  for (size_t t = 1; t < local.size(); ++t) {
    local[0].mask->tree().merge(local[t].mask->tree());
    local[0].colour->tree().merge(local[t].colour->tree());
  }
  return local[0];
}

void BM_OpenVdb_SetPerVoxel(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  const size_t n = kebench::GetScene(s).size();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Grids g = BuildVdb(s, int(state.range(1)), false);
    total += NsSince(t0);
    // Freeing the grids is kept out of the library's own timing; total was already taken above.
    state.PauseTiming();
    g = {};
    state.ResumeTiming();
  }
  // Two iterations of 3 ms each over a million voxels come out as 3 ns.
  state.counters["ns_per_voxel"] = total / double(state.iterations()) / double(n);
  state.SetLabel(kebench::SceneName(s));
}

void BM_OpenVdb_SetPerBlock(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  const size_t n = kebench::GetScene(s).size();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // This path writes no colours, so the figure covers occupancy alone, unlike the per-voxel
    // case.
    Grids g = BuildVdb(s, int(state.range(1)), true);
    total += NsSince(t0);
    state.PauseTiming();
    g = {};
    state.ResumeTiming();
  }
  // Leaf filling happens inside the timed build here, where our side gets its masks ready-made.
  state.counters["ns_per_voxel"] = total / double(state.iterations()) / double(n);
  state.SetLabel(kebench::SceneName(s));
}

void BM_OpenVdb_Iterate(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  Grids g = BuildVdb(s, 4, false);
  uint64_t sum = 0;
  // The hashes are summed with wraparound, which makes the result independent of order: the tree
  // visits voxels leaf by leaf, not in scene order. The count matches only if the scene lists no
  // voxel twice.
  for (const auto& v : kebench::GetScene(s)) sum += kebench::VoxelHash(v.x, v.y, v.z);
  const std::pair<uint64_t, uint64_t> expected{kebench::GetScene(s).size(), sum};
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t count = 0, h = 0;
    // An active tile would be a single step here, so the count relies on the voxels being stored
    // in leaves.
    for (auto it = g.mask->cbeginValueOn(); it; ++it) {
      const openvdb::Coord c = it.getCoord();
      h += kebench::VoxelHash(c.x(), c.y(), c.z());
      ++count;
    }
    total += NsSince(t0);
    if (std::make_pair(count, h) != expected) {
      state.SkipWithError("iteration differs from the scene");
      break;
    }
  }
  state.counters["ns_per_voxel"] = total / double(state.iterations()) / double(expected.first);
  state.SetLabel(kebench::SceneName(s));
}

void BM_OpenVdb_RandomRead(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  Grids g = BuildVdb(s, 4, false);
  const auto& v = kebench::GetScene(s);
  // The fixed seed gives the same probes on every run.
  std::mt19937 rng(7);
  std::vector<kebench::Voxel> probes;
  for (int i = 0; i < 1000000; ++i) {
    kebench::Voxel p = v[rng() % v.size()];
    // Odd probes move by -2 to 2 along x and may miss; even ones stay on a scene voxel. That makes
    // at least 500000 of the million probes hits.
    if (i & 1) p.x += int32_t(rng() % 5) - 2;
    probes.push_back(p);
  }
  // One accessor serves all iterations, so its cached nodes carry over from one pass to the next.
  auto acc = g.mask->getConstAccessor();
  uint64_t hits = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    hits = 0;
    for (const auto& p : probes) hits += acc.isValueOn(openvdb::Coord(p.x, p.y, p.z));
    total += NsSince(t0);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = double(hits);
  state.counters["ns_per_read"] = total / double(state.iterations()) / double(probes.size());
  state.SetLabel(kebench::SceneName(s));
}

void BM_OpenVdb_Memory(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  // The scene is fetched before the first heap reading, so anything allocated by that first call
  // stays out of the difference.
  const size_t n = kebench::GetScene(s).size();
  double heap = 0, own = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    // One thread means no worker grids are merged, and g must still be alive at both readings
    // below.
    Grids g = BuildVdb(s, 1, false);
    heap = double(mallinfo2().uordblks - before);
    own = double(g.mask->memUsage() + g.colour->memUsage());
  }
  state.counters["heap_bytes_per_voxel"] = heap / double(n);
  state.counters["own_bytes_per_voxel"] = own / double(n);
  state.SetLabel(kebench::SceneName(s));
}

// The one-thread counterparts of VoxelAccessBench.cpp.
double Seconds(std::chrono::steady_clock::time_point t0)
{
  // Converts to seconds whatever the clock's tick, because SetIterationTime expects seconds.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Adds up the set bits of each leaf mask. Active tiles are not visited, so voxels held in a tile
// would be missing from the second number.
std::pair<uint64_t, uint64_t> CountLeaves(const openvdb::MaskGrid& g)
{
  uint64_t leaves = 0, voxels = 0;
  for (auto it = g.tree().cbeginLeaf(); it; ++it) {
    voxels += it->getValueMask().countOn();
    ++leaves;
  }
  return {leaves, voxels};
}

void BM_OpenVdb_RandomWrite(benchmark::State& state)
{
  const auto& v = kebench::GetRandomBoxVoxels();
  bool checked = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    openvdb::MaskGrid::Ptr g = openvdb::MaskGrid::create();
    auto acc = g->getAccessor();
    for (const auto& p : v) acc.setValueOn(openvdb::Coord(p.x, p.y, p.z));
    state.SetIterationTime(Seconds(t0));
    // Checked on the first iteration only and after the time is taken. A duplicate in the list
    // would set the same bit twice and fail the comparison.
    if (!checked) {
      checked = true;
      if (CountLeaves(*g).second != v.size()) {
        state.SkipWithError("the grid does not hold the voxels written");
        break;
      }
    }
  }
}

void BM_OpenVdb_RandomProbe(benchmark::State& state)
{
  const auto& v = kebench::GetRandomBoxVoxels();
  const auto& probes = kebench::GetRandomBoxProbes();
  openvdb::MaskGrid::Ptr g = openvdb::MaskGrid::create();
  {
    auto acc = g->getAccessor();
    for (const auto& p : v) acc.setValueOn(openvdb::Coord(p.x, p.y, p.z));
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Created inside the timed part, so each pass starts with an empty node cache.
    auto acc = g->getConstAccessor();
    uint64_t hits = 0;
    for (const auto& p : probes) hits += acc.isValueOn(openvdb::Coord(p.x, p.y, p.z));
    state.SetIterationTime(Seconds(t0));
    if (hits != kebench::GetRandomBoxProbeHits()) {
      state.SkipWithError("probe hits differ from the set");
      break;
    }
  }
  state.counters["hits"] = double(kebench::GetRandomBoxProbeHits());
}

void BM_OpenVdb_BlockCount(benchmark::State& state)
{
  const auto& v = state.range(0) == 0 ? kebench::GetRandomBoxVoxels() : kebench::GetScene(Scene::DenseFull);
  openvdb::MaskGrid::Ptr g = openvdb::MaskGrid::create();
  {
    auto acc = g->getAccessor();
    for (const auto& p : v) acc.setValueOn(openvdb::Coord(p.x, p.y, p.z));
  }
  // Declared outside the loop because the leaf count of the last pass is reported after it.
  std::pair<uint64_t, uint64_t> got{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    got = CountLeaves(*g);
    state.SetIterationTime(Seconds(t0));
    if (got.second != v.size()) {
      state.SkipWithError("iteration misses voxels");
      break;
    }
  }
  state.counters["blocks"] = double(got.first);
  state.SetLabel(state.range(0) == 0 ? "random_box" : "dense_full");
}

// Arguments 0 and 1 run denseFill (leaves, no tiles), the peer of our fill
// per voxel and per block; 2 sets every voxel through an accessor in our
// per-voxel order, for a per-voxel figure beside it.
void BM_OpenVdb_DenseFill(benchmark::State& state)
{
  bool checked = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    openvdb::MaskGrid::Ptr g = openvdb::MaskGrid::create();
    if (state.range(0) == 2) {
      auto acc = g->getAccessor();
      // x runs innermost although a leaf orders its bits with z fastest, so neighbouring writes
      // land 64 bits apart in the mask.
      for (int32_t z = 0; z < 256; ++z)
        for (int32_t y = 0; y < 256; ++y)
          for (int32_t x = 0; x < 256; ++x) acc.setValueOn(openvdb::Coord(x, y, z));
    } else {
      // Both corners of a CoordBBox are inclusive, so 0 to 255 covers 256 voxels per axis.
      g->denseFill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(255)), true, true);
    }
    state.SetIterationTime(Seconds(t0));
    if (!checked) {
      checked = true;
      // 256 / 8 is 32 leaves per axis, 32768 in all, and 512 voxels in each make up the cube. A
      // region stored as a tile would show up as missing leaves.
      if (CountLeaves(*g) != std::pair<uint64_t, uint64_t>{32768, 256u * 256u * 256u}) {
        state.SkipWithError("the grid does not hold the filled cube");
        break;
      }
    }
  }
  state.SetLabel(state.range(0) == 1 ? "per_block" : state.range(0) == 2 ? "accessor_per_voxel" : "per_voxel");
}

} // namespace

BENCHMARK(BM_OpenVdb_RandomWrite)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_RandomProbe)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_BlockCount)->DenseRange(0, 1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_DenseFill)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);
// Four scenes times three thread counts give 12 runs. Real time is used because the work happens
// on worker threads, which the main thread's CPU time does not include.
BENCHMARK(BM_OpenVdb_SetPerVoxel)->ArgsProduct({{0, 1, 2, 3}, {1, 4, 8}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_SetPerBlock)->ArgsProduct({{0, 1, 2, 3}, {1, 4, 8}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_Iterate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_RandomRead)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVdb_Memory)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

#endif
