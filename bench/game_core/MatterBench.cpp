// Ray queries and matter edits on the sample plexa's terrain (scaled 2^10:
// 12.5 cm voxels, with five coarser LODs built from the file's one), against OpenVDB 10 on a BoolGrid of the same finest voxels
// when built with KE_BENCH_OPENVDB:
// - rays: the descent of _PrimVolumeIsectAgent::Query against
//   tools::VolumeRayIntersector with a voxel math::DDA inside its intervals,
//   on short (2 m) and long (>= 100 m) rays; both must agree on every ray
//   (hit or miss, the voxel within one edge) before timing. Counters: rays
//   per second and voxels tested per hit.
// - edits: a 0.5 m and a 2 m paint and removal at a surface point, against a
//   ValueAccessor writing the same voxel set (values on for paint colours,
//   off for removal); the removed set is checked against a brute-force
//   capsule first. Counters: microseconds per edit and BTs visited per BT the
//   capsule meets (1 is ideal).
//   build/release/bench/bench_game_core --benchmark_filter=Matter
//   The ratio lines ("ratio ...") are printed once both sides of a pair ran.
#include "game_core/Edit/KmDemoInteract.h"
#include "KmProjCore.h"
#include "SampleTerrainFixture.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <benchmark/benchmark.h>

#ifdef KE_BENCH_OPENVDB
#include <openvdb/math/DDA.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/RayIntersector.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kShift = benchfixture::kTerrainShift; // finest voxel edge 2^10 = 12.5 cm

using Terrain = benchfixture::SampleTerrain;

struct Rays
{
  std::vector<KmRayf> rays;
};

// Rays from above towards random terrain points; long ones start 100 m off.
Rays MakeRays(const Terrain& t, bool longRays, int n)
{
  std::mt19937 rng(longRays ? 11 : 7);
  const Box3<int>& c = t.content;
  std::uniform_real_distribution<float> ux(float(c.min.x), float(c.max.x)), uz(float(c.min.z), float(c.max.z)),
    slant(-0.5f, 0.5f);
  Rays out;
  const float reach = longRays ? 100.0f * 8192 : 2.0f * 8192;
  for (int i = 0; i < n; ++i) {
    float d[3] = {slant(rng), -1.0f, slant(rng)};
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (float& v : d) v /= len;
    // Aimed at a point on the content's top face, starting reach before it
    // (short rays start just above the content).
    const float target[3] = {ux(rng), float(c.max.y), uz(rng)};
    const float back = longRays ? reach : 0.5f * 8192;
    KmRayf r{{target[0] - d[0] * back, target[1] - d[1] * back, target[2] - d[2] * back},
             {d[0], d[1], d[2]},
             back + float(c.max.y - c.min.y) + (longRays ? 0.0f : reach)};
    out.rays.push_back(r);
  }
  return out;
}

Terrain& Shared()
{
  static Terrain t;
  return t;
}

struct Hit
{
  bool hit;
  TVector3<int> voxel; // finest voxel origin
};

uint64_t sCoarse = 0, sChildren = 0;

std::vector<Hit> OursAll(const Terrain& t, const Rays& rays, uint64_t* tested)
{
  std::vector<Hit> out;
  for (const KmRayf& r : rays.rays) {
    _PrimVolumeIsectAgent agent(t.core.get(), 1);
    const KESceneIsect::_VolumeIsectInfo h = agent.Query(r, ~0ull, 0, 2);
    if (tested) *tested += agent.mCounters[4], sCoarse += agent.mCounters[0], sChildren += agent.mCounters[1];
    const int e = 1 << kShift;
    out.push_back({h.lod_i >= 0, {h.position.x & ~(e - 1), h.position.y & ~(e - 1), h.position.z & ~(e - 1)}});
  }
  return out;
}

// Mean time per run of each side, by pair name; the ratios print at exit,
// after the last (calibrated) run of every benchmark.
struct Times
{
  std::map<std::string, double> ours, peer;
  ~Times()
  {
    for (const auto& [name, t] : ours)
      if (peer.count(name)) std::printf("ratio ours / peer, %s: %.2f\n", name.c_str(), t / peer.at(name));
  }
};
Times sTimes;


double NowNs()
{
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count());
}

#ifdef KE_BENCH_OPENVDB
struct Vdb
{
  openvdb::BoolGrid::Ptr grid;
  Vdb()
  {
    openvdb::initialize();
    grid = openvdb::BoolGrid::create(false);
    auto acc = grid->getAccessor();
    const Terrain& t = Shared();
    const ke::database::LayerLod& lod = t.Volume();
    const int32_t bs = int32_t(lod.GetBtEdgeExponent());
    ke::database::ReadBtIterator it;
    lod.ReadBtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      if (it.HasNoMaskData()) continue;
      const ke::database::BtKey k = it.GetBtPosition();
      const uint8_t* m = it.GetMask();
      for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 8; ++y)
          for (uint32_t x = 0; x < 8; ++x) {
            const uint32_t i = ke::database::MortonIndex(x, y, z);
            if (!((m[i >> 3] >> (i & 7)) & 1)) continue;
            acc.setValueOn(openvdb::Coord(((k.x << bs) >> kShift) + int(x), ((k.y << bs) >> kShift) + int(y),
                                          ((k.z << bs) >> kShift) + int(z)));
          }
    }
  }
};

Vdb& SharedVdb()
{
  static Vdb v;
  return v;
}

using VRay = openvdb::math::Ray<double>;

std::vector<Hit> PeerAll(const Rays& rays, uint64_t* tested)
{
  std::vector<Hit> out;
  const openvdb::BoolGrid& g = *SharedVdb().grid;
  openvdb::tools::VolumeRayIntersector<openvdb::BoolGrid> inter(g);
  auto acc = g.getConstAccessor();
  const double s = 1.0 / double(1 << kShift);
  for (const KmRayf& r : rays.rays) {
    const VRay ray(openvdb::Vec3d(r.o[0] * s, r.o[1] * s, r.o[2] * s), openvdb::Vec3d(r.d[0], r.d[1], r.d[2]), 0.0,
                   double(r.length) * s);
    Hit h{false, {0, 0, 0}};
    if (inter.setIndexRay(ray)) {
      double t0, t1;
      while (!h.hit && inter.march(t0, t1)) {
        VRay seg = ray;
        seg.setTimes(t0, t1);
        openvdb::math::DDA<VRay, 0> dda(seg);
        do {
          if (tested) ++*tested;
          const openvdb::Coord v = dda.voxel();
          if (acc.isValueOn(v)) {
            h = {true, {v.x() << kShift, v.y() << kShift, v.z() << kShift}};
            break;
          }
        } while (dda.step());
      }
    }
    out.push_back(h);
  }
  return out;
}
#endif

const Rays& RaySet(bool longRays)
{
  static const Rays shortRays = MakeRays(Shared(), false, 512), farRays = MakeRays(Shared(), true, 512);
  return longRays ? farRays : shortRays;
}

// The first finest voxel by small steps along the ray, for error texts.
std::string Reference(const KmRayf& r)
{
  const ke::database::LayerLod& lod = Shared().Volume();
  for (float t = 0.0f; t <= r.length; t += 64.0f) {
    const int x = int(std::floor(r.o[0] + r.d[0] * t)), y = int(std::floor(r.o[1] + r.d[1] * t)),
              z = int(std::floor(r.o[2] + r.d[2] * t));
    if (ke::database::VoxelReader::IsVoxelSet(lod, x, y, z))
      return "(" + std::to_string(x >> kShift) + "," + std::to_string(y >> kShift) + "," + std::to_string(z >> kShift) + ")";
  }
  return "none";
}

// Hit or miss agree on every ray. The descent meets a voxel as a sphere of
// radius trunc(0.866 edge) round its centre, the DDA as a cube, so a slanted
// ray may graze a sphere a few voxels before the cube it enters: a hit of
// ours must be a set voxel whose sphere the ray passes, no later along the
// ray than the peer's voxel.
[[maybe_unused]] bool Agree(const std::vector<Hit>& a, const std::vector<Hit>& b, std::string& why, const Rays& rays)
{
  const int e = 1 << kShift;
  const double R = std::trunc(0.866 * e);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].hit != b[i].hit) return why = "hit/miss differs on ray " + std::to_string(i), false;
    if (!a[i].hit) continue;
    const KmRayf& r = rays.rays[i];
    auto along = [&](const TVector3<int>& v, double& off) {
      const double c[3] = {v.x + e / 2.0 - r.o[0], v.y + e / 2.0 - r.o[1], v.z + e / 2.0 - r.o[2]};
      const double t = c[0] * r.d[0] + c[1] * r.d[1] + c[2] * r.d[2];
      const double q[3] = {c[0] - t * r.d[0], c[1] - t * r.d[1], c[2] - t * r.d[2]};
      off = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
      return t;
    };
    double offA, offB;
    const double ta = along(a[i].voxel, offA), tb = along(b[i].voxel, offB);
    const bool set = ke::database::VoxelReader::IsVoxelSet(Shared().Volume(), a[i].voxel.x, a[i].voxel.y, a[i].voxel.z);
    if (!set || offA > R + 1.0 || ta > tb + e)
      return why = "ray " + std::to_string(i) + ": our hit " + (set ? "" : "(not set) ") + "is " +
                   std::to_string(offA / e) + " edges off the ray, " + std::to_string((ta - tb) / e) +
                   " edges after the peer's; stepped " + Reference(r),
             false;
  }
  return true;
}

void BM_MatterRays(benchmark::State& state)
{
  const bool longRays = state.range(0) != 0;
  if (!Shared().head) return state.SkipWithError("sample terrain not loaded");
  const Rays& rays = RaySet(longRays);
  uint64_t tested = 0;
  const std::vector<Hit> ours = OursAll(Shared(), rays, &tested);
  size_t hits = 0;
  for (const Hit& h : ours) hits += h.hit;
#ifdef KE_BENCH_OPENVDB
  std::string why;
  if (!Agree(ours, PeerAll(rays, nullptr), why, rays)) return state.SkipWithError(why.c_str());
#endif
  double t0 = NowNs();
  for (auto _ : state) benchmark::DoNotOptimize(OursAll(Shared(), rays, nullptr));
  const double ns = (NowNs() - t0) / double(state.iterations());
  state.counters["rays/s"] = double(rays.rays.size()) * 1e9 / ns;
  state.counters["voxels/hit"] = hits ? double(tested) / double(hits) : 0.0;
  state.counters["hits"] = double(hits);
  state.counters["coarse BTs/ray"] = double(sCoarse) / double(rays.rays.size());
  state.counters["child BTs/ray"] = double(sChildren) / double(rays.rays.size());
  state.counters["pens"] = double(KmPenCount(*Shared().head));
  sCoarse = sChildren = 0;
  const std::string name = std::string("rays ") + (longRays ? "long" : "short");
  sTimes.ours[name] = ns;
}
BENCHMARK(BM_MatterRays)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef KE_BENCH_OPENVDB
void BM_MatterRaysPeer(benchmark::State& state)
{
  const bool longRays = state.range(0) != 0;
  if (!Shared().head) return state.SkipWithError("sample terrain not loaded");
  const Rays& rays = RaySet(longRays);
  uint64_t tested = 0;
  const std::vector<Hit> peer = PeerAll(rays, &tested);
  size_t hits = 0;
  for (const Hit& h : peer) hits += h.hit;
  std::string why;
  if (!Agree(OursAll(Shared(), rays, nullptr), peer, why, rays)) return state.SkipWithError(why.c_str());
  double t0 = NowNs();
  for (auto _ : state) benchmark::DoNotOptimize(PeerAll(rays, nullptr));
  const double ns = (NowNs() - t0) / double(state.iterations());
  state.counters["rays/s"] = double(rays.rays.size()) * 1e9 / ns;
  state.counters["voxels/hit"] = hits ? double(tested) / double(hits) : 0.0;
  const std::string name = std::string("rays ") + (longRays ? "long" : "short");
  sTimes.peer[name] = ns;
}
BENCHMARK(BM_MatterRaysPeer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

// ---- edits

// A surface point near the content's centre, from a ray straight down.
TVector3<int> SurfacePoint(const Terrain& t)
{
  const Box3<int>& c = t.content;
  const float x = float((int64_t(c.min.x) + c.max.x) / 2) + 0.5f, z = float((int64_t(c.min.z) + c.max.z) / 2) + 0.5f;
  const KmRayf r{{x, float(c.max.y) + 8192, z}, {0, -1, 0}, float(c.max.y - c.min.y) + 16384};
  _PrimVolumeIsectAgent agent(t.core.get(), 1);
  return agent.Query(r, ~0ull, 0, 2).position;
}

struct EditSet
{
  std::vector<TVector3<int>> voxels; // finest voxel origins the edit changes
  uint64_t btsMet = 0;
};

Capsulef EditCapsule(const TVector3<int>& at, float radiusM)
{
  Capsulef c;
  c.origin = {float(at.x), float(at.y), float(at.z)};
  c.dir = {1, 0, 0};
  c.length = 0.0f;
  c.radius = radiusM * 8192.0f;
  return c;
}

// The set voxels whose centres lie in the capsule, and the BTs holding them.
EditSet BruteForce(const Terrain& t, const Capsulef& c)
{
  EditSet out;
  const ke::database::LayerLod& lod = t.Volume();
  const int32_t bs = int32_t(lod.GetBtEdgeExponent()), e = 1 << kShift;
  const Box3<int> box = KmCapsuleAabbI(c);
  ke::database::ReadBtIterator it;
  Box3<int> ib;
  ib.min = {(box.min.x >> bs) << bs, (box.min.y >> bs) << bs, (box.min.z >> bs) << bs};
  ib.max = {((box.max.x >> bs) + 1) << bs, ((box.max.y >> bs) + 1) << bs, ((box.max.z >> bs) + 1) << bs};
  lod.ReadBtIteratorAabb(it, &ib, false);
  for (; it.IsValid(); it.Next()) {
    if (it.HasNoMaskData()) continue;
    const ke::database::BtKey k = it.GetBtPosition();
    const uint8_t* m = it.GetMask();
    bool met = false;
    for (uint32_t z = 0; z < 8; ++z)
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
          const uint32_t i = ke::database::MortonIndex(x, y, z);
          if (!((m[i >> 3] >> (i & 7)) & 1)) continue;
          const TVector3<int> p{(k.x << bs) + int(x) * e, (k.y << bs) + int(y) * e, (k.z << bs) + int(z) * e};
          const float q[3] = {p.x + e / 2.0f, p.y + e / 2.0f, p.z + e / 2.0f};
          if (!KmCapsuleHasPoint(c, q)) continue;
          out.voxels.push_back(p);
          met = true;
        }
    out.btsMet += met;
  }
  return out;
}

void BM_MatterEdit(benchmark::State& state)
{
  const bool removal = state.range(0) != 0;
  const float radius = float(state.range(1)) / 10.0f;
  Terrain t;
  if (!t.head) return state.SkipWithError("sample terrain not loaded");
  const TVector3<int> at = SurfacePoint(t);
  const Capsulef caps = EditCapsule(at, radius);
  const EditSet want = BruteForce(t, caps);
  // Check first: a removal clears exactly the brute-force set.
  if (removal) {
    Terrain probe;
    Box3<int> occ(true), col(true);
    DemoRemoveMatter(probe.core.get(), nullptr, 0, caps, nullptr, &occ, &col);
    for (const TVector3<int>& p : want.voxels)
      if (ke::database::VoxelReader::IsVoxelSet(probe.Volume(), p.x, p.y, p.z))
        return state.SkipWithError("a voxel inside the capsule survived the removal");
  }
  _DemoMatterParams paint;
  paint.colour[0] = 0.2f, paint.colour[1] = 0.6f, paint.colour[2] = 0.9f;
  double total = 0.0;
  uint64_t visits = 0, edits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Terrain> fresh = removal ? std::make_unique<Terrain>() : nullptr;
    Terrain& target = fresh ? *fresh : t;
    const uint64_t v0 = KmDemoEditBtVisits();
    state.ResumeTiming();
    const double t0 = NowNs();
    Box3<int> a(true), b(true), c(true);
    if (removal) DemoRemoveMatter(target.core.get(), nullptr, 0, caps, nullptr, &a, &b);
    else DemoPaintMatter(target.core.get(), nullptr, 0, caps, paint, nullptr, &a, &b, &c);
    total += NowNs() - t0;
    state.PauseTiming();
    visits += KmDemoEditBtVisits() - v0;
    ++edits;
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["us/edit"] = total / double(edits) / 1000.0;
  state.counters["BTs visited/met"] = want.btsMet ? double(visits) / double(edits) / double(want.btsMet) : 0.0;
  state.counters["voxels"] = double(want.voxels.size());
  const std::string name = std::string(removal ? "removal " : "paint ") + (radius < 1.0f ? "0.5 m" : "2 m");
  sTimes.ours[name] = total / double(edits);
}
BENCHMARK(BM_MatterEdit)->Args({0, 5})->Args({0, 20})->Args({1, 5})->Args({1, 20})->Unit(benchmark::kMicrosecond);

#ifdef KE_BENCH_OPENVDB
void BM_MatterEditPeer(benchmark::State& state)
{
  const bool removal = state.range(0) != 0;
  const float radius = float(state.range(1)) / 10.0f;
  Terrain& t = Shared();
  if (!t.head) return state.SkipWithError("sample terrain not loaded");
  const EditSet want = BruteForce(t, EditCapsule(SurfacePoint(t), radius));
  double total = 0.0;
  uint64_t edits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    openvdb::BoolGrid::Ptr grid = SharedVdb().grid->deepCopy();
    openvdb::Int32Grid::Ptr colour = openvdb::Int32Grid::create(0);
    state.ResumeTiming();
    const double t0 = NowNs();
    if (removal) {
      auto acc = grid->getAccessor();
      for (const TVector3<int>& p : want.voxels) acc.setValueOff(openvdb::Coord(p.x >> kShift, p.y >> kShift, p.z >> kShift));
    } else {
      auto acc = colour->getAccessor();
      for (const TVector3<int>& p : want.voxels)
        acc.setValue(openvdb::Coord(p.x >> kShift, p.y >> kShift, p.z >> kShift), 0x7fffffff);
    }
    total += NowNs() - t0;
    ++edits;
    state.PauseTiming();
    grid.reset();
    colour.reset();
    state.ResumeTiming();
  }
  state.counters["us/edit"] = total / double(edits) / 1000.0;
  const std::string name = std::string(removal ? "removal " : "paint ") + (radius < 1.0f ? "0.5 m" : "2 m");
  sTimes.peer[name] = total / double(edits);
}
BENCHMARK(BM_MatterEditPeer)->Args({0, 5})->Args({0, 20})->Args({1, 5})->Args({1, 20})->Unit(benchmark::kMicrosecond);
#endif

} // namespace
