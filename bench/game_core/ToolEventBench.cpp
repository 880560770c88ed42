// Client tool events on the sample plexa's terrain (scaled 2^10: 12.5 cm
// voxels, five coarser LODs built from the file's one):
// - Blob: a 0.5 m and a 2 m plot at a surface point, against OpenVDB's
//   ValueAccessor switching on the same voxels (KE_BENCH_OPENVDB); the plotted
//   set is checked against a brute-force sphere first.
// - events: microseconds per Brush, Blob and Removal event through
//   DemoExecuteClientInteractEvent against the edit called directly; the
//   difference is the checks, the ray query, the stroke and the logging.
// - explosion: one 2 m crater per mode on the frame-task pool; the
//   explosion's own log gives "MT speedup=", FlushToDb and ReconDb.
//   build/release/bench/bench_game_core --benchmark_filter=Tool
// The "ratio" lines are printed once both sides of a pair ran.
#include "game_core/Edit/KmClientInteract.h"
#include "game_core/Edit/KmDemoInteract.h"
#include "KmProjCore.h"
#include "SampleTerrainFixture.h"

#include "Core/Thread/ThreadPool.h"
#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "km_t/TLogStream.h"

#include <benchmark/benchmark.h>

#ifdef KE_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Log2 of the voxel edge in world units. With 8192 units to a metre, a 12.5 cm voxel is 1024 units
// wide.
constexpr int32_t kShift = benchfixture::kTerrainShift;

double NowNs()
{
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count());
}

// An edit changes the terrain for good, so the timed edit loops below build a new one for each
// pass and every edit meets untouched ground.
struct Terrain : benchfixture::SampleTerrain
{
  Terrain()
  {
    // A null head means the sample did not load. The blob and event benchmarks test the same
    // pointer and skip instead of measuring nothing.
    if (!head) return;
    // The edits stay in the finest LOD: it covers everything, no finer pen exists.
    for (int i = 0; i < KmPenCount(*head); ++i)
      head->GetLodRecord(i).box = KmBoxIMake(-(1 << 30), -(1 << 30), -(1 << 30), 1 << 30, 1 << 30, 1 << 30);
  }
  // The sum is taken in 64 bits because two large int coordinates could overflow. The half moves
  // the ray off the whole-number coordinate: 100 and 301 give 200.5.
  float CentreX() const { return float((int64_t(content.min.x) + content.max.x) / 2) + 0.5f; }
  float CentreZ() const { return float((int64_t(content.min.z) + content.max.z) / 2) + 0.5f; }
};

// Straight down at the content's centre.
kmstreaming::ClientInteractEvent Event(const Terrain& t, int16_t tool, float radiusM)
{
  kmstreaming::ClientInteractEvent e;
  // The ray starts 8192 units, one metre, above the highest content. Its length is the content's
  // height plus 16384, so it ends one metre below the lowest and crosses the whole height wherever
  // the surface lies.
  e.ray_wc.o[0] = t.CentreX(), e.ray_wc.o[1] = float(t.content.max.y) + 8192.0f, e.ray_wc.o[2] = t.CentreZ();
  e.ray_wc.d[1] = -1.0f;
  e.ray_wc.l = float(t.content.max.y - t.content.min.y) + 16384.0f;
  // Equal current and previous tools mean the event carries no change of tool.
  e.tool_id = e.prev_tool_id = tool;
  e.tool_embed_cf = 0.5f;
  // Converts metres to world units: 0.5 m becomes 4096.
  e.r[0] = e.r[1] = radiusM * 8192.0f;
  const float colour[4] = {0.2f, 0.6f, 0.9f, 1.0f};
  KmSetClientEventColour(e, colour);
  return e;
}

// Repeats the event's ray so that the direct edits start from the point the event should find. The
// direction is fixed to straight down and not read from the event, so a change of direction in
// Event has to be made here too.
KESceneIsect::_VolumeIsectInfo HitOf(const Terrain& t, const kmstreaming::ClientInteractEvent& e)
{
  _PrimVolumeIsectAgent agent(t.core.get(), 0xFFFFFFFFu);
  const KmRayf r{{e.ray_wc.o[0], e.ray_wc.o[1], e.ray_wc.o[2]}, {0, -1, 0}, e.ray_wc.l};
  return agent.Query(r, ~0ull, 0, 0);
}

// Voxels whose centres lie in the sphere, y >= 0, that were not set.
std::vector<TVector3<int>> SphereSet(const Terrain& t, const float sp[4])
{
  // Voxels already set are left out, so the list holds just what a plot has to add. It must be
  // taken before the edit; afterwards those voxels would count as set and drop out.
  std::vector<TVector3<int>> out;
  const int32_t e = 1 << kShift;
  // Rounds the sphere's lower bound down to a multiple of the voxel edge. The floor matters below
  // zero: with an edge of 1024, -100 becomes -1024, where integer division would give 0 and lose a
  // voxel.
  auto lo = [&](float v) { return int32_t(std::floor((v - sp[3]) / e)) * e; };
  for (int32_t z = lo(sp[2]); z <= int32_t(sp[2] + sp[3]); z += e)
    for (int32_t y = std::max(0, lo(sp[1])); y <= int32_t(sp[1] + sp[3]); y += e)
      for (int32_t x = lo(sp[0]); x <= int32_t(sp[0] + sp[3]); x += e) {
        // Distances run from the voxel's centre, half an edge from its corner. They are in double
        // because a 2 m radius squared is 2^28, past the 2^24 up to which float holds every
        // integer.
        const double dx = x + e / 2.0 - sp[0], dy = y + e / 2.0 - sp[1], dz = z + e / 2.0 - sp[2];
        if (dx * dx + dy * dy + dz * dz > double(sp[3]) * sp[3]) continue;
        if (!ke::database::VoxelReader::IsVoxelSet(t.Volume(), x, y, z)) out.push_back({x, y, z});
      }
  return out;
}

// Mean nanoseconds per pass, keyed by a pair name that both sides must spell alike. The side that
// finishes first finds no partner and prints nothing; the second prints. 600 against 400 gives
// 1.50x, so above 1 means ours took longer.
struct Times
{
  std::map<std::string, double> ours, peer;
  void Ratio(const std::string& name)
  {
    if (ours.count(name) && peer.count(name))
      std::printf("ratio %s: %.2fx\n", name.c_str(), ours[name] / peer[name]);
  }
} sTimes;

// The colour matches the one in Event, so a direct plot and a Blob event ask for the same matter.
_DemoMatterParams BlobParams()
{
  _DemoMatterParams p;
  p.colour[0] = 0.2f, p.colour[1] = 0.6f, p.colour[2] = 0.9f, p.alpha = 1.0f;
  p.material = 10, p.spare = 0.3f, p.noise = 0.1f, p.keep = 1.0f;
  return p;
}

void BM_ToolBlob(benchmark::State& state)
{
  // The argument is in tenths of a metre, as benchmark arguments are integers: 5 is 0.5 m and 20
  // is 2 m.
  const float radius = float(state.range(0)) / 10.0f;
  Terrain probe;
  if (!probe.head) return state.SkipWithError("sample terrain not loaded");
  const KESceneIsect::_VolumeIsectInfo hit = HitOf(probe, Event(probe, 2, radius));
  const float sp[4] = {float(hit.position.x), float(hit.position.y), float(hit.position.z), radius * 8192.0f};
  const std::vector<TVector3<int>> want = SphereSet(probe, sp);
  {
    Box3<int> o(true), c(true);
    DemoPlotMatter(probe.core.get(), &hit, 0, sp, BlobParams(), nullptr, &o, &c);
    // The test runs one way: each listed voxel must be set after the plot, while voxels beyond the
    // sphere are not looked at.
    for (const TVector3<int>& p : want)
      if (!ke::database::VoxelReader::IsVoxelSet(probe.Volume(), p.x, p.y, p.z))
        return state.SkipWithError("a voxel of the sphere was not plotted");
  }
  double total = 0.0;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Terrain>();
    state.ResumeTiming();
    // The edit is also timed by hand because pausing and resuming the benchmark timer has a cost
    // of its own, which would weigh on a short edit. The counter and the ratio use this time.
    const double t0 = NowNs();
    Box3<int> o(true), c(true);
    // The hit was queried on probe before its edit; it fits here because both terrains are built
    // from the same sample.
    DemoPlotMatter(t->core.get(), &hit, 0, sp, BlobParams(), nullptr, &o, &c);
    total += NowNs() - t0;
    ++n;
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.counters["us/blob"] = total / double(n) / 1000.0;
  state.counters["voxels"] = double(want.size());
  const std::string name = std::string("blob ") + (radius < 1.0f ? "0.5 m" : "2 m");
  sTimes.ours[name] = total / double(n);
  sTimes.Ratio(name);
}
// The iteration count is fixed because each pass builds a terrain with the timer paused. Left to
// choose by measured time alone, the library could ask for far more passes than the set-up allows
// for.
BENCHMARK(BM_ToolBlob)->Arg(5)->Arg(20)->Unit(benchmark::kMicrosecond)->Iterations(5);

#ifdef KE_BENCH_OPENVDB
void BM_ToolBlobPeer(benchmark::State& state)
{
  const float radius = float(state.range(0)) / 10.0f;
  openvdb::initialize();
  Terrain t;
  if (!t.head) return state.SkipWithError("sample terrain not loaded");
  const KESceneIsect::_VolumeIsectInfo hit = HitOf(t, Event(t, 2, radius));
  const float sp[4] = {float(hit.position.x), float(hit.position.y), float(hit.position.z), radius * 8192.0f};
  // This terrain is not edited, so the list equals the one in BM_ToolBlob and both sides write the
  // same voxels.
  const std::vector<TVector3<int>> want = SphereSet(t, sp);
  double total = 0.0;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    openvdb::BoolGrid::Ptr grid = openvdb::BoolGrid::create(false);
    state.ResumeTiming();
    const double t0 = NowNs();
    auto acc = grid->getAccessor();
    // The shift turns world units into voxel indices: 3072 becomes 3 and -1024 becomes -1, with
    // nothing lost as the corners are multiples of the edge. The list runs along x first, which
    // suits an accessor that remembers the last visited nodes.
    for (const TVector3<int>& p : want) acc.setValueOn(openvdb::Coord(p.x >> kShift, p.y >> kShift, p.z >> kShift), true);
    total += NowNs() - t0;
    ++n;
    state.PauseTiming();
    grid.reset();
    state.ResumeTiming();
  }
  state.counters["us/blob"] = total / double(n) / 1000.0;
  const std::string name = std::string("blob ") + (radius < 1.0f ? "0.5 m" : "2 m");
  sTimes.peer[name] = total / double(n);
  sTimes.Ratio(name);
}
BENCHMARK(BM_ToolBlobPeer)->Arg(5)->Arg(20)->Unit(benchmark::kMicrosecond)->Iterations(5);
#endif

// Arg 0: tool 1, 2 or 3; arg 1: 0 the event, 1 the edit called directly.
void BM_ToolEvent(benchmark::State& state)
{
  const int16_t tool = int16_t(state.range(0));
  const bool direct = state.range(1) != 0;
  const float radius = 0.5f;
  Terrain probe;
  if (!probe.head) return state.SkipWithError("sample terrain not loaded");
  const kmstreaming::ClientInteractEvent e = Event(probe, tool, radius);
  const KESceneIsect::_VolumeIsectInfo hit = HitOf(probe, e);
  const float sp[4] = {float(hit.position.x), float(hit.position.y), float(hit.position.z), radius * 8192.0f};
  Capsulef caps;
  caps.origin = {sp[0], sp[1], sp[2]};
  caps.dir = {0, 1, 0};
  // A very short stroke: at 0.5 m the length is 4096 / 100, about 41 units, far below one voxel,
  // so the capsule is almost a sphere.
  caps.length = sp[3] / 100.0f;
  caps.radius = sp[3];
  // Results equal first: the event changes the terrain as the direct edit does.
  {
    Terrain a, b;
    // The tool states live outside the terrain, so a new terrain alone would not clear a stroke
    // left by an earlier event. The timed loop resets them for the same reason.
    KmClientToolStatesReset();
    DemoExecuteClientInteractEvent(a.core.get(), kLocalUserGid, &e);
    Box3<int> x(true), y(true), z(true);
    _DemoMatterParams paint;
    // The colour is multiplied by its alpha: 0.2 * 0.7 gives a red of 0.14.
    paint.colour[0] = 0.2f * 0.7f, paint.colour[1] = 0.6f * 0.7f, paint.colour[2] = 0.9f * 0.7f, paint.alpha = 0.7f;
    paint.spare = 0.2f;
    if (tool == 1) DemoPaintMatter(b.core.get(), &hit, 0, caps, paint, nullptr, &x, &y, &z);
    if (tool == 2) DemoPlotMatter(b.core.get(), &hit, 0, sp, BlobParams(), nullptr, &x, &y);
    if (tool == 3) DemoRemoveMatter(b.core.get(), &hit, 0, caps, nullptr, &x, &y);
    // Compares a cube of 17 voxels a side around the hit. Eight voxels each way is one metre,
    // twice the 0.5 m radius, so changes just outside the edit are compared as well.
    const int32_t s = 1 << kShift;
    for (int32_t dz = -8; dz <= 8; ++dz)
      for (int32_t dy = -8; dy <= 8; ++dy)
        for (int32_t dx = -8; dx <= 8; ++dx) {
          const int32_t px = hit.position.x + dx * s, py = hit.position.y + dy * s, pz = hit.position.z + dz * s;
          if (ke::database::VoxelReader::IsVoxelSet(a.Volume(), px, py, pz) !=
              ke::database::VoxelReader::IsVoxelSet(b.Volume(), px, py, pz))
            return state.SkipWithError("the event and the direct edit differ");
        }
  }
  double total = 0.0;
  uint64_t n = 0;
  // Console writes would drown an event's own time, so they are off during the loop and on again
  // after it. A return added in between would leave the console silent for later benchmarks.
  gLog.mFlags &= ~TLogStream::kConsoleOutput;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Terrain>();
    KmClientToolStatesReset();
    state.ResumeTiming();
    const double t0 = NowNs();
    Box3<int> x(true), y(true), z(true);
    _DemoMatterParams paint;
    paint.colour[0] = 0.14f;
    if (!direct) DemoExecuteClientInteractEvent(t->core.get(), kLocalUserGid, &e);
    else if (tool == 1) DemoPaintMatter(t->core.get(), &hit, 0, caps, paint, nullptr, &x, &y, &z);
    else if (tool == 2) DemoPlotMatter(t->core.get(), &hit, 0, sp, BlobParams(), nullptr, &x, &y);
    else DemoRemoveMatter(t->core.get(), &hit, 0, caps, nullptr, &x, &y);
    total += NowNs() - t0;
    ++n;
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  gLog.mFlags |= TLogStream::kConsoleOutput;
  state.counters["us/event"] = total / double(n) / 1000.0;
  static const char* kNames[4] = {"", "Brush", "Blob", "Removal"};
  // Both values of the second argument produce the same name, which is what pairs the event with
  // its direct edit in sTimes.
  const std::string name = std::string("event ") + kNames[tool];
  (direct ? sTimes.peer : sTimes.ours)[name] = total / double(n);
  sTimes.Ratio(name);
}
BENCHMARK(BM_ToolEvent)
  ->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1})->Args({3, 0})->Args({3, 1})
  ->Unit(benchmark::kMicrosecond)->Iterations(5);

// Arg: 0 single-threaded, 1 on the frame-task pool.
void BM_ToolExplosion(benchmark::State& state)
{
  // The pool is registered globally while it lives on this stack frame, so it has to be
  // unregistered before the function ends. That happens before Stop, so no one can fetch a pool
  // that is shutting down.
  ke::FramePool frame(true);
  ke::SetAppFramePool(&frame);
  KmExplosion().multiThreaded = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Terrain>();
    const KESceneIsect::_VolumeIsectInfo hit = HitOf(*t, Event(*t, 4, 2.0f));
    ClientInteractEventExec exec;
    exec.world = t->core.get();
    state.ResumeTiming();
    // The pair is 819 and 16384 units: five percent of 2 m, truncated, and 2 m itself.
    exec.ProjectileExplosionEvent(hit, {int32_t(2.0f * 8192 * 0.05f), int32_t(2.0f * 8192)}, {0.5f, 0.4f, 0.3f}, 0);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  // Both counters describe the last explosion, not a sum over the passes.
  state.counters["removed"] = double(KmExplosion().lastRemoved);
  state.counters["caches"] = double(KmExplosion().lastCaches);
  // KmExplosion() hands out shared settings, so the single-threaded run must not leave its mode
  // behind.
  KmExplosion().multiThreaded = true;
  ke::SetAppFramePool(nullptr);
  frame.Stop(false);
}
BENCHMARK(BM_ToolExplosion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
