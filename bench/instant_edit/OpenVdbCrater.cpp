// The OpenVDB side of the sample-terrain crater: the terrain's occupancy and
// colour words in an Int32Grid (active = set), and the same crater through a
// value accessor: the surface voxels the ragged ring reaches are recoloured
// (surface as it was before the removal, as the cache paints it), then the
// voxels inside the inner sphere are switched off. The grid is copied from a
// prepared one for every iteration; the copy is not timed.
#ifdef KE_BENCH_OPENVDB

#include "CraterScene.h"

#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>

#include <algorithm>
#include <chrono>
#include <cmath>

using namespace iebench;

namespace {

struct VdbInit
{
  // OpenVDB needs this call before grids are used. As a namespace-scope constant, sInit makes it
  // during static initialisation, before any benchmark runs.
  VdbInit() { openvdb::initialize(); }
};
const VdbInit sInit;

Box3<int> Cube(int32_t x, int32_t y, int32_t z, int32_t s) { return KmBoxIMake(x, y, z, x + s, y + s, z + s); }

// The whole terrain, from its snapshot.
openvdb::Int32Grid::Ptr BuildGrid(const Snapshot& s)
{
  auto grid = openvdb::Int32Grid::create(0);
  auto acc = grid->getAccessor();
  const Box3<int>& b = s.box;
  for (int32_t z = b.min.z; z < b.max.z; z += s.voxel)
    for (int32_t y = b.min.y; y < b.max.y; y += s.voxel)
      for (int32_t x = b.min.x; x < b.max.x; x += s.voxel) {
        const size_t i = s.Index(x, y, z);
        // Grid coordinates are world units divided by the voxel size. The division is exact for
        // negative positions too while the box starts on a multiple of it: with voxel 4, x = -8
        // gives -2. The colour word goes in through a signed cast and comes back unsigned in
        // FromGrid.
        if (s.set[i]) acc.setValue(openvdb::Coord(x / s.voxel, y / s.voxel, z / s.voxel), int32_t(s.colour[i]));
      }
  return grid;
}

struct PeerCounts
{
  // painted also counts voxels that the removal pass then switches off.
  uint64_t removed = 0, painted = 0;
};

// Edits the grid in place; s is the world units per voxel. Painting has to finish before the
// removal starts: setValue leaves an active voxel active, so each neighbour test still sees the
// uncut terrain. Removing first would expose new surface and paint it.
PeerCounts PeerCrater(openvdb::Int32Grid& grid, const Crater& c, int32_t s)
{
  PeerCounts n;
  auto acc = grid.getAccessor();
  const float* in = c.inner;
  const float* out = c.outer;
  const float span = out[3] - in[3];
  // Inclusive voxel bounds of a sphere with one voxel of slack, which only adds candidates for the
  // exact tests. With s = 1, centre 100 and r = 32 give 67 to 133.
  auto range = [s](float centre, float r, int32_t& lo, int32_t& hi) {
    lo = int32_t(std::floor((centre - r) / float(s))) - 1;
    hi = int32_t(std::ceil((centre + r) / float(s))) + 1;
  };
  int32_t x0, x1, y0, y1, z0, z1;
  range(out[0], out[3], x0, x1), range(out[1], out[3], y0, y1), range(out[2], out[3], z0, z1);
  for (int32_t z = z0; z <= z1; ++z)
    for (int32_t y = y0; y <= y1; ++y)
      for (int32_t x = x0; x <= x1; ++x) {
        const openvdb::Coord p(x, y, z);
        if (!acc.isValueOn(p)) continue;
        if (!SphereOverlapsBox(Cube(x * s, y * s, z * s, s), out)) continue;
        // A voxel with all six face neighbours set is interior and keeps its colour.
        if (acc.isValueOn(p.offsetBy(-1, 0, 0)) && acc.isValueOn(p.offsetBy(1, 0, 0)) &&
            acc.isValueOn(p.offsetBy(0, -1, 0)) && acc.isValueOn(p.offsetBy(0, 1, 0)) &&
            acc.isValueOn(p.offsetBy(0, 0, -1)) && acc.isValueOn(p.offsetBy(0, 0, 1)))
          continue;
        const float d[3] = {float(x * s) + 0.5f * float(s) - in[0], float(y * s) + 0.5f * float(s) - in[1],
                            float(z * s) + 0.5f * float(s) - in[2]};
        // The sample moves the edge between the two radii: with radii 32 and 44.8, a sample of 0
        // gives 32, 51 gives 34.56 and 255 gives 44.8.
        const float reach = in[3] + float(c.shape.Sample(d, c.params.rotationIndex)) / 255.0f * span;
        if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > reach * reach) continue;
        float rgb[3];
        KmDecodeC32(uint32_t(acc.getValue(p)), rgb);
        // Only the brightest channel survives, so the tint sets the hue: (0.2, 0.5, 0.1) under
        // tint (0.4, 0.2, 0) becomes (0.2, 0.1, 0).
        const float v = std::max({rgb[0], rgb[1], rgb[2]});
        float t[3];
        for (int k = 0; k < 3; ++k) t[k] = std::max(v * c.params.tint[k], 0.0f);
        // Keeps an all-zero colour from reaching the encoder.
        if (t[0] <= 0.0f && t[1] <= 0.0f && t[2] <= 0.0f) t[0] += 0.001f;
        acc.setValue(p, int32_t(KmEncodeC32(t[0], t[1], t[2])));
        ++n.painted;
      }
  range(in[0], in[3], x0, x1), range(in[1], in[3], y0, y1), range(in[2], in[3], z0, z1);
  for (int32_t z = z0; z <= z1; ++z)
    for (int32_t y = y0; y <= y1; ++y)
      for (int32_t x = x0; x <= x1; ++x) {
        const openvdb::Coord p(x, y, z);
        if (!acc.isValueOn(p) || !BoxInsideSphere(Cube(x * s, y * s, z * s, s), in)) continue;
        // This clears the active state only; the colour stays stored, so readers must ask
        // isValueOn first.
        acc.setValueOff(p);
        ++n.removed;
      }
  return n;
}

Snapshot FromGrid(const openvdb::Int32Grid& grid, const Snapshot& like)
{
  // Copying takes over the box, voxel size and array lengths, so Index gives the same slots in
  // both snapshots that Compare receives.
  Snapshot s = like;
  std::fill(s.set.begin(), s.set.end(), 0);
  std::fill(s.colour.begin(), s.colour.end(), 0);
  auto acc = grid.getConstAccessor();
  const Box3<int>& b = s.box;
  for (int32_t z = b.min.z; z < b.max.z; z += s.voxel)
    for (int32_t y = b.min.y; y < b.max.y; y += s.voxel)
      for (int32_t x = b.min.x; x < b.max.x; x += s.voxel) {
        const openvdb::Coord p(x / s.voxel, y / s.voxel, z / s.voxel);
        if (!acc.isValueOn(p)) continue;
        const size_t i = s.Index(x, y, z);
        s.set[i] = 1;
        s.colour[i] = uint32_t(acc.getValue(p));
      }
  return s;
}

void BM_SampleCraterOpenVdb(benchmark::State& state)
{
  auto w = LoadWorld(SampleTerrainPath());
  const Crater c(*w, 32.0f, 1.4f);
  Box3<int> around = c.Region();
  // Both snapshots must precede RunCrater, which edits this world in place.
  const Snapshot whole = TakeSnapshot(*w, w->content), before = TakeSnapshot(*w, around);
  const openvdb::Int32Grid::Ptr prepared = BuildGrid(whole);

  // Ours once, refreshed, against the peer once, voxel by voxel.
  {
    CachePool pool;
    ke::ThreadPool workers(1, "IEBenchCheck", true);
    workers.Start();
    const CraterRun run = RunCrater(*w, c, pool, workers);
    Refresh(*w, pool, run.merged);
    workers.Stop(false);
    const Snapshot ours = TakeSnapshot(*w, around);
    auto grid = prepared->deepCopy();
    const PeerCounts peer = PeerCrater(*grid, c, before.voxel);
    uint64_t recoloured = 0;
    const std::string diff = Compare(before, ours, FromGrid(*grid, before), recoloured);
    // The counts are compared as well because the snapshots cover only the crater's region, while
    // the peer counts every voxel it removes.
    if (!diff.empty() || uint64_t(run.merged.removed) != peer.removed) {
      state.SkipWithError(("the results differ: " + (diff.empty() ? std::string("removed count") : diff)).c_str());
      // Returning before Record leaves "sample/openvdb" without an entry, so PrintRatios omits the
      // ratio.
      return;
    }
    state.counters["removed"] = double(peer.removed);
    state.counters["painted"] = double(peer.painted);
    // Can be lower than painted, which includes voxels removed afterwards or painted with the
    // colour they already had.
    state.counters["recoloured"] = double(recoloured);
  }

  double best = 1e30;
  for (auto _ : state) {
    // Each crater needs an uncut grid, as PeerCrater would find little left to remove in a used
    // one.
    auto grid = prepared->deepCopy();
    const auto t0 = std::chrono::steady_clock::now();
    const PeerCounts n = PeerCrater(*grid, c, before.voxel);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(n);
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  // PrintRatios looks this name up literally, so the two must match.
  Record("sample/openvdb", best);
}

} // namespace

BENCHMARK(BM_SampleCraterOpenVdb)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

#endif
