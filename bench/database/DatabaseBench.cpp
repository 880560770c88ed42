// The voxel layer database against OpenVDB (the peer builds only with
// -DKE_BENCH_OPENVDB=ON, see OpenVdbPeer.cpp) on the same coordinates:
// voxel sets per voxel and per block with 1, 4 and 8 threads, iteration of
// the active voxels, random reads, bytes per active voxel, and the dictionary
// rebuild against one plain hash-count pass over the same masks.
//   build/release/bench/bench_database --benchmark_min_time=0.2
#include "BenchScenes.h"
#include "BtStorage/BtMaskStore.h"
#include "BtStorage/LoadLimiter.h"
#include "LayerManager.h"
#include "VoxelAccess.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <malloc.h>
#include <random>
#include <thread>
#include <unordered_map>

using namespace ke::database;
using kebench::Scene;

namespace {

// Mean wall time of one iteration divided by its items, in ns.
void ReportNsPer(benchmark::State& state, const char* name, double items, double totalNs)
{
  // For example, 4e9 ns over 2 iterations of 10^6 items gives 2000. Call it after the timing loop,
  // when the iteration count is final.
  state.counters[name] = totalNs / double(state.iterations()) / items;
}

// Starts when constructed, so its place in the loop body decides what the ns counters cover. These
// counters are separate from the time the benchmark library itself reports.
struct Stopwatch
{
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double Ns() const { return double((std::chrono::steady_clock::now() - t0).count()); }
};

// Reuses the position checksum as a hash of block coordinates, for the map in MakeBlocks.
struct KeyHash
{
  size_t operator()(const BtKey& k) const
  {
    return size_t(kebench::VoxelHash(k.x, k.y, k.z));
  }
};

// The manager is owned here and the layers are plain pointers obtained from it, so use them only
// while the manager lives. Assigning {} releases the manager and clears both pointers, which is
// how the timed loops tear a database down.
struct Built
{
  std::unique_ptr<LayerManager> manager;
  ILayer* occupancy = nullptr;
  ILayer* colour = nullptr;
};

// One layer for occupancy and one for colours. The exponent 5 gives 2^5 = 32 bits per colour
// element; it is set before the LOD is added and must match the last argument of LocateVoxel in
// SetRange.
Built NewManager()
{
  Built b;
  b.manager = LayerManager::CreateInMemory(13);
  b.occupancy = b.manager->GetLayer(int32_t(b.manager->AddLayer()));
  b.occupancy->AddLod(3, 0);
  b.colour = b.manager->GetLayer(int32_t(b.manager->AddLayer()));
  b.colour->SetAttribBitExponent(5);
  b.colour->AddLod(3, 0);
  return b;
}

// Writes voxels [begin, end) into LOD 0 of both layers. Several threads may run it on one Built at
// once, each with its own slab from SplitByBtSlabs, so that no two of them write the same
// occupancy BT.
void SetRange(const Built& b, const std::vector<kebench::Voxel>& v, size_t begin, size_t end)
{
  const LayerLod& occ = *b.occupancy->GetLod(0);
  const LayerLod& col = *b.colour->GetLod(0);
  for (size_t i = begin; i < end; ++i) {
    VoxelWriter::SetVoxel(occ, v[i].x, v[i].y, v[i].z);
    // Colour 0 means the scene has none, so the dense and scattered scenes leave the colour layer
    // unwritten and measure occupancy alone.
    if (v[i].colour) {
      const VoxelAddress a = LocateVoxel(v[i].x, v[i].y, v[i].z, 0, 3, 5);
      // Elements are 4 bytes wide here, so element 3 starts at byte 12 of the mask. The address is
      // computed for the colour layer's own exponent and cannot be reused for occupancy.
      std::memcpy(VoxelWriter::GetCachedBt(col, a.bt).GetMaskForWrite() + 4 * a.element, &v[i].colour, 4);
    }
  }
}

Built BuildPerVoxel(Scene s, int threads)
{
  Built b = NewManager();
  const auto& v = kebench::GetScene(s);
  const auto parts = kebench::SplitByBtSlabs(v, threads);
  std::vector<std::thread> workers;
  // begin and end are copied into each lambda because they change with every turn of the loop
  // while earlier workers still run. The database and the scene are captured by reference, which
  // holds because the workers are joined before the function returns.
  for (const auto& [begin, end] : parts) workers.emplace_back([&, begin = begin, end = end] { SetRange(b, v, begin, end); });
  for (auto& w : workers) w.join();
  return b;
}

// Per-block input: the BT masks of each thread's slab, made before timing.
using Blocks = std::vector<std::pair<BtKey, BtMask>>;
// Groups each slab's voxels into 64-byte masks, one bit per voxel: element 13 sets bit 5 of byte
// 1. The blocks come out in hash-map order, so the writer visits them in no spatial order.
std::vector<Blocks> MakeBlocks(Scene s, int threads)
{
  const auto& v = kebench::GetScene(s);
  std::vector<Blocks> out;
  for (const auto& [begin, end] : kebench::SplitByBtSlabs(v, threads)) {
    std::unordered_map<BtKey, BtMask, KeyHash> map;
    for (size_t i = begin; i < end; ++i) {
      const VoxelAddress a = LocateVoxel(v[i].x, v[i].y, v[i].z, 0, 3, 0);
      auto [it, fresh] = map.try_emplace(a.bt);
      if (fresh) it->second.fill(0);
      it->second[a.element >> 3] |= uint8_t(1u << (a.element & 7));
    }
    out.emplace_back(map.begin(), map.end());
  }
  return out;
}

void BM_Ours_SetPerVoxel(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  const int threads = int(state.range(1));
  // Asking for the size also builds the scene, so its generation stays out of the first timed
  // pass.
  const size_t n = kebench::GetScene(s).size();
  double total = 0;
  for (auto _ : state) {
    Stopwatch sw;
    Built b = BuildPerVoxel(s, threads);
    total += sw.Ns();
    // Freeing the database is kept out of both clocks: the stopwatch has already been read and the
    // library's timer is paused.
    state.PauseTiming();
    b = {};
    state.ResumeTiming();
  }
  ReportNsPer(state, "ns_per_voxel", double(n), total);
  state.SetLabel(kebench::SceneName(s));
}

void BM_Ours_SetPerBlock(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  const int threads = int(state.range(1));
  // Masks are prepared once, before the loop, so the timed part is creating the database, starting
  // the threads and storing finished blocks. The result is still divided by voxels, not blocks, to
  // compare with the per-voxel run.
  const auto blocks = MakeBlocks(s, threads);
  const size_t n = kebench::GetScene(s).size();
  double total = 0;
  for (auto _ : state) {
    Stopwatch sw;
    Built b = NewManager();
    std::vector<std::thread> workers;
    for (const Blocks& part : blocks)
      workers.emplace_back([&] {
        // Each worker has its own handle, opened at the origin and then moved from key to key. The
        // copy replaces the full 64 bytes, so nothing already in the block is merged.
        BtHandle h;
        b.occupancy->GetBtForWrite(h, 0, {0, 0, 0});
        for (const auto& [key, mask] : part) {
          h.MoveTo(key);
          std::memcpy(h.GetMaskForWrite(), mask.data(), 64);
        }
      });
    for (auto& w : workers) w.join();
    total += sw.Ns();
    state.PauseTiming();
    b = {};
    state.ResumeTiming();
  }
  ReportNsPer(state, "ns_per_voxel", double(n), total);
  state.SetLabel(kebench::SceneName(s));
}

// Active voxels in BT iteration order: count and order-independent checksum.
std::pair<uint64_t, uint64_t> IterateOurs(ILayer& layer)
{
  uint64_t count = 0, sum = 0;
  ReadBtIterator it;
  layer.ReadBtIterator(it, 0, false);
  for (; it.IsValid(); it.Next()) {
    const uint8_t* m = it.GetMask();
    const BtKey k = it.GetBtPosition();
    for (int w = 0; w < 8; ++w) {
      uint64_t word;
      std::memcpy(&word, m + 8 * w, 8);
      // Takes the set bits from lowest to highest; word &= word - 1 clears the one just handled,
      // so empty words cost one test and the inner loop runs once per active voxel.
      for (; word; word &= word - 1) {
        const uint32_t i = uint32_t(w * 64 + std::countr_zero(word));
        // The index interleaves the axes: x owns bits 0, 3 and 6, y bits 1, 4 and 7, z bits 2, 5
        // and 8. Index 11 (binary 1011) therefore gives local position (3, 1, 0).
        const int32_t lx = int32_t((i & 1) | ((i >> 2) & 2) | ((i >> 4) & 4));
        const int32_t ly = int32_t(((i >> 1) & 1) | ((i >> 3) & 2) | ((i >> 5) & 4));
        const int32_t lz = int32_t(((i >> 2) & 1) | ((i >> 4) & 2) | ((i >> 6) & 4));
        // A sum does not depend on visiting order and simply wraps at 64 bits, so it can be
        // compared with the scene's sum. Block -1 with local 7 gives -1 * 8 + 7 = -1, so negative
        // positions come back exactly.
        sum += kebench::VoxelHash(k.x * 8 + lx, k.y * 8 + ly, k.z * 8 + lz);
        ++count;
      }
    }
  }
  return {count, sum};
}

// Takes the vector's size as the voxel count, which is right because each scene holds a position
// only once.
std::pair<uint64_t, uint64_t> Expected(Scene s)
{
  uint64_t sum = 0;
  for (const auto& v : kebench::GetScene(s)) sum += kebench::VoxelHash(v.x, v.y, v.z);
  return {kebench::GetScene(s).size(), sum};
}

void BM_Ours_Iterate(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  Built b = BuildPerVoxel(s, 4);
  const auto expected = Expected(s);
  double total = 0;
  for (auto _ : state) {
    Stopwatch sw;
    const auto got = IterateOurs(*b.occupancy);
    total += sw.Ns();
    // Each pass is checked after the stopwatch is read, so the comparison is not part of
    // ns_per_voxel. The loop has to be left by hand once an error is reported.
    if (got != expected) {
      state.SkipWithError("iteration differs from the scene");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  ReportNsPer(state, "ns_per_voxel", double(expected.first), total);
  state.SetLabel(kebench::SceneName(s));
}

void BM_Ours_RandomRead(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  Built b = BuildPerVoxel(s, 4);
  const auto& v = kebench::GetScene(s);
  std::mt19937 rng(7);
  std::vector<kebench::Voxel> probes;
  for (int i = 0; i < 1000000; ++i) {
    kebench::Voxel p = v[rng() % v.size()];
    // The offset runs from -2 to 2 and can be 0, and a moved probe may still land on a set voxel,
    // so odd probes are not certain misses. The cast comes before the subtraction to keep the
    // result signed.
    if (i & 1) p.x += int32_t(rng() % 5) - 2; // half near misses
    probes.push_back(p);
  }
  const LayerLod& lod = *b.occupancy->GetLod(0);
  uint64_t hits = 0;
  double total = 0;
  for (auto _ : state) {
    Stopwatch sw;
    // Reset in each pass, so the counter shows the hits of one run over the probes, not a total
    // that grows with the iteration count.
    hits = 0;
    for (const auto& p : probes) hits += VoxelReader::IsVoxelSet(lod, p.x, p.y, p.z);
    total += sw.Ns();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = double(hits);
  ReportNsPer(state, "ns_per_read", double(probes.size()), total);
  state.SetLabel(kebench::SceneName(s));
}

void BM_Ours_Memory(benchmark::State& state)
{
  const Scene s = Scene(state.range(0));
  // Touching the scene before the first heap reading keeps the scene's own vector out of the
  // difference.
  const size_t n = kebench::GetScene(s).size();
  double heap = 0, own = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    Built b = BuildPerVoxel(s, 1);
    heap = double(mallinfo2().uordblks - before);
    // The storage figures are read through the concrete Layer type, hence the casts. Both layers
    // are added up, so a scene with colours carries their cost in its bytes per voxel.
    own = double(static_cast<Layer*>(b.occupancy)->GetStorage().GetMemoryUsage() +
                 static_cast<Layer*>(b.colour)->GetStorage().GetMemoryUsage());
  }
  state.counters["heap_bytes_per_voxel"] = heap / double(n);
  state.counters["own_bytes_per_voxel"] = own / double(n);
  state.SetLabel(kebench::SceneName(s));
}

// A stream of every BT mask of a layer, for the plain pass.
void BM_Ours_DictionaryRebuild(benchmark::State& state)
{
  Built b = BuildPerVoxel(Scene::SphereShell, 4);
  // The first quarter of the full cube is 4194304 voxels, the planes x = 0 to 63. It adds many
  // identical full masks to the varied ones of the shell, so the dictionary has both repeated and
  // differing entries.
  SetRange(b, kebench::GetScene(Scene::DenseFull), 0, kebench::GetScene(Scene::DenseFull).size() / 4);
  for (auto _ : state) b.manager->RebuildBtDictionary();
  // Counts occupancy blocks at LOD 0 only, while the dictionary figure beside it belongs to the
  // whole manager.
  state.counters["bts"] = double(b.occupancy->GetBtCount(0));
  state.counters["dictionary"] = double(b.manager->GetBtDictionary().GetDictionaryCount());
}

void BM_PlainHashCount(benchmark::State& state)
{
  // Has to prepare the same data as BM_Ours_DictionaryRebuild, or the two times cannot be
  // compared.
  Built b = BuildPerVoxel(Scene::SphereShell, 4);
  SetRange(b, kebench::GetScene(Scene::DenseFull), 0, kebench::GetScene(Scene::DenseFull).size() / 4);
  struct MaskHash
  {
    size_t operator()(const BtMask& m) const { return HashBtMask(m.data()); }
  };
  size_t distinct = 0;
  for (auto _ : state) {
    // A new map in each iteration, so insertions, allocations and teardown are timed along with
    // the hashing. It spans both layers, so a mask found in each of them counts as one distinct
    // entry.
    std::unordered_map<BtMask, uint64_t, MaskHash> counts;
    for (ILayer* layer : {b.occupancy, b.colour}) {
      ReadBtIterator it;
      layer->ReadBtIterator(it, 0, false);
      for (; it.IsValid(); it.Next()) {
        BtMask m;
        std::memcpy(m.data(), it.GetMask(), 64);
        ++counts[m];
      }
    }
    distinct = counts.size();
  }
  state.counters["distinct"] = double(distinct);
}

} // namespace

// The first argument is the Scene value in enum order (0 is DenseFull, 3 is Scattered), the second
// the thread count. Wall time is used because the work happens in worker threads, whose CPU time
// the calling thread's clock does not see.
BENCHMARK(BM_Ours_SetPerVoxel)->ArgsProduct({{0, 1, 2, 3}, {1, 4, 8}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_SetPerBlock)->ArgsProduct({{0, 1, 2, 3}, {1, 4, 8}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Iterate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_RandomRead)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// A single iteration is enough: the result is a size and not a time, and each pass would overwrite
// the figures of the one before.
BENCHMARK(BM_Ours_Memory)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_DictionaryRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainHashCount)->Unit(benchmark::kMillisecond);
