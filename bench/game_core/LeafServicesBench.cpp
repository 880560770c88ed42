// The game core's small services against the plainest work a caller could do
// instead, each pair in this binary so that ratios hold on a loaded machine:
// - recording a message in the traffic statistics (RecordSent, RecordReceived)
//   against one relaxed atomic add of its size; both end with the same byte
//   total, and the recording side counts its allocations (none expected);
// - marching-cube polygons on a 128^3 grid around a sphere, cell filled from the
//   sampled field and emitted, against a plain lookup of a vertex count for the
//   same case indices; both count the same polygons and vertices.
//   build/release/bench/bench_game_core --benchmark_filter='Traffic|MarchingCube'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include "KmMarchingCubes.h"
#include "game_core/Streaming/KmTrafficStats.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<uint64_t> gAllocations{0};

} // namespace

// Counts every allocation of the binary, so a benchmark can show it made none.
// g++ takes the replaced pair for a mismatch once it sees malloc behind new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// The other plain forms come from the same pair, or a block from the runtime's nothrow or
// array new would reach this free (the sanitised build aborts on that mismatch).
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct Message
{
  int64_t index, group, time;
  uint64_t size;
  uint32_t type;
};

// Frames as a connection sees them: rising indices and times, a few groups,
// sizes of a few hundred bytes, and now and then a type beyond the table.
const std::vector<Message>& Messages()
{
  static const std::vector<Message> messages = [] {
    std::vector<Message> m(4096);
    for (size_t i = 0; i < m.size(); ++i)
      m[i] = {int64_t(i), int64_t(i / 8), int64_t(i) * 250, 64 + (i * 37) % 1400, uint32_t(i * 7 % 53)};
    return m;
  }();
  return messages;
}

void BM_TrafficRecord(benchmark::State& state)
{
  const std::vector<Message>& messages = Messages();
  kmstreaming::TrafficStats stats(16, 32, 16, 16, 50, 100000);
  uint64_t expected = 0, n = 0;
  const uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    for (const Message& m : messages) {
      if (m.index & 1) stats.RecordReceived(m.index, m.group, m.time, m.size, m.type);
      else stats.RecordSent(m.index, m.group, m.time, m.size, m.type);
    }
    benchmark::ClobberMemory();
    n += messages.size();
  }
  const uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
  for (const Message& m : messages) expected += m.size;
  if (stats.mSentTotals.sum + stats.mReceivedTotals.sum != expected * (n / messages.size()))
    state.SkipWithError("the recorded bytes differ from the sizes sent");
  state.counters["allocations"] = double(allocations);
  state.counters["ns/msg"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                benchmark::Counter::kIs1000);
  state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_TrafficRecord)->UseRealTime();

void BM_TrafficPeerRelaxedAdd(benchmark::State& state)
{
  const std::vector<Message>& messages = Messages();
  std::atomic<uint64_t> bytes{0};
  uint64_t expected = 0, n = 0;
  for (auto _ : state) {
    for (const Message& m : messages) bytes.fetch_add(m.size, std::memory_order_relaxed);
    n += messages.size();
  }
  for (const Message& m : messages) expected += m.size;
  if (bytes.load() != expected * (n / messages.size())) state.SkipWithError("the byte total differs");
  state.counters["ns/msg"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                benchmark::Counter::kIs1000);
  state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_TrafficPeerRelaxedAdd)->UseRealTime();

constexpr int kGrid = 128;

// A sphere filling most of a 128^3 grid: the field on the 129^3 corners and
// each cell's case.
struct SphereGrid
{
  std::vector<float> field;
  std::vector<uint8_t> cases;
  uint8_t counts[256] = {};
  uint64_t polygons = 0, vertices = 0;

  static float& At(std::vector<float>& f, int x, int y, int z) { return f[(size_t(z) * 129 + y) * 129 + x]; }

  SphereGrid() : field(size_t(129) * 129 * 129), cases(size_t(kGrid) * kGrid * kGrid)
  {
    for (int z = 0; z <= kGrid; ++z)
      for (int y = 0; y <= kGrid; ++y)
        for (int x = 0; x <= kGrid; ++x) {
          const float dx = float(x) - 64.3f, dy = float(y) - 63.7f, dz = float(z) - 64.1f;
          At(field, x, y, z) = std::sqrt(dx * dx + dy * dy + dz * dz) - 50.0f;
        }
    for (int z = 0; z < kGrid; ++z)
      for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x < kGrid; ++x) {
          int c = 0;
          for (int k = 0; k < 8; ++k)
            if (At(field, x + (k & 1), y + ((k >> 1) & 1), z + ((k >> 2) & 1)) < 0) c |= 1 << k;
          cases[(size_t(z) * kGrid + y) * kGrid + x] = uint8_t(c);
        }
    // The reference counts both sides must reach: each case's vertex count, read once.
    KmMCVertex scratch[12];
    for (int c = 0; c < 256; ++c)
      if (KmMCCaseTable[size_t(c)]) {
        gKmMCCell.mOut = scratch;
        counts[c] = uint8_t(KmMCCaseTable[size_t(c)](0.0f));
      }
    for (uint8_t c : cases) {
      polygons += counts[c] != 0;
      vertices += counts[c];
    }
  }
};

const SphereGrid& Sphere()
{
  static const SphereGrid grid;
  return grid;
}

void BM_MarchingCubePolygons(benchmark::State& state)
{
  const SphereGrid& g = Sphere();
  std::vector<float> field = g.field;
  std::vector<KmMCVertex> out(4096 + 12);
  uint64_t polygons = 0, vertices = 0;
  for (auto _ : state) {
    polygons = vertices = 0;
    KmMCVertex* at = out.data();
    for (int z = 0; z < kGrid; ++z)
      for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x < kGrid; ++x) {
          const uint8_t c = g.cases[(size_t(z) * kGrid + y) * kGrid + x];
          const KmMCPolygonFn emit = KmMCCaseTable[c];
          if (!emit) continue;
          _KmMCCell& cell = gKmMCCell;
          for (int k = 0; k < 8; ++k) {
            const int px = x + (k & 1), py = y + ((k >> 1) & 1), pz = z + ((k >> 2) & 1);
            cell.mCornerPos[k][0] = cell.mCornerAux[k][0] = px;
            cell.mCornerPos[k][1] = cell.mCornerAux[k][1] = py;
            cell.mCornerPos[k][2] = cell.mCornerAux[k][2] = pz;
            cell.mCornerValue[k] = SphereGrid::At(field, px, py, pz);
          }
          if (at > out.data() + 4096) at = out.data();
          cell.mOut = at;
          const int32_t n = emit(0.0f);
          at += 3 * (n - 2);
          ++polygons;
          vertices += uint64_t(n);
        }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (polygons != g.polygons || vertices != g.vertices) state.SkipWithError("the polygon counts differ");
  state.counters["polygons/s"] = benchmark::Counter(double(polygons), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["polygons"] = double(polygons);
  state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_MarchingCubePolygons)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MarchingCubePeerCaseLookup(benchmark::State& state)
{
  const SphereGrid& g = Sphere();
  const uint8_t* counts = g.counts;
  uint64_t polygons = 0, vertices = 0;
  for (auto _ : state) {
    polygons = vertices = 0;
    for (uint8_t c : g.cases) {
      const uint8_t n = counts[c];
      polygons += n != 0;
      vertices += n;
    }
    benchmark::DoNotOptimize(vertices);
  }
  if (polygons != g.polygons || vertices != g.vertices) state.SkipWithError("the polygon counts differ");
  state.counters["polygons/s"] = benchmark::Counter(double(polygons), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["polygons"] = double(polygons);
  state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_MarchingCubePeerCaseLookup)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
