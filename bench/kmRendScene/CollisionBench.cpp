// Collision queries on a loaded KEVV world beside a brute-force peer, both in
// one binary so that ratios hold on a loaded machine. The world: 8 x 8 x 8 m
// of R-atoms at sdp 14 to 16, each state a floor of four 32 x 32 gelms, two
// walls and a small gelm over six 32 x 32 tsegms of 32-bit samples (60 %
// solid), brought to their data status by the scan and load phases.
// - CDRaycast / CDCapsuleOverlaps at the finest level (minDescentVoxelSize 0,
//   no level-of-detail distance), µs per query over 256 fixed random shapes;
// - the peer tests every solid sample cell of every sdp-14 node whose box the
//   shape meets (cells precomputed per node; the ray against each cell's
//   plane, keeping the nearest hit; the capsule through the same capsule-quad
//   contact the query uses, keeping the deepest).
// Before timing, both sides must agree on every shape: hit or not, and for
// rays the hit distance.
//   build/release/bench/bench_kmRendScene --benchmark_filter='Collision'
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true   (one line)
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace KERendVolume;

namespace {

using kevvtest::GElmSpec;
using kevvtest::kWorld;

struct Cell
{
  double q[4][3];
  int32_t axis, positive;
};
struct BruteNode
{
  double lo[3], hi[3];
  std::vector<Cell> cells;
};

struct World
{
  std::string dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene;
  std::unique_ptr<KEVVRendererWithCD> r;
  int32_t entity = -1;
  std::vector<BruteNode> nodes; // sdp 14
  bool ok = false;

  World()
  {
    const std::vector<kevvwrite::Timeline> tls = kevvtest::CollisionTimelines();
    for (int32_t x = 0; x < 4; ++x)
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t z = 0; z < 4; ++z) AddBruteNode(x, y, z);
    std::string tmpl = (std::filesystem::temp_directory_path() / "collbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string path = dir + "/world.kevv";
    const std::string bytes = kevvwrite::Placement1File(tls, TIMING_US, 1000);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    stream = std::make_unique<_StreamRec>();
    if (OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0) != 0 || _LoadFileHeader(*stream, 0, 0) != 0) return;
    scene = std::make_unique<_KmRendVScene>();
    if (kevvtest::PrepareScene(*scene, 256) != 0) return;
    r = std::make_unique<KEVVRendererWithCD>();
    r->SetRenderContext(scene.get());
    kevvtest::TuneLod(*r);
    const int32_t source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, kWorld, kWorld, kWorld}, 1, 3);
    entity = r->CreateEntity(source, 16);
    r->GetEntity(entity)->mRenderFlags = 6;
    r->activeClientMask = 1;
    r->clientIds[0] = _KEVVRenderer::kLocalClientId;
    for (uint64_t frame = 1; frame <= 40; ++frame) {
      ClientCameraBlock& b = r->clientCameras[0];
      b = kevvtest::Camera(kWorld / 2, kWorld / 2, kWorld / 2, true, 4096);
      b.localCamera = 1, b.drawing = 1;
      r->StartFrame(frame, frame * 16666);
      r->_Scan();
      r->LoadRenderData(nullptr);
    }
    ok = true;
  }
  ~World()
  {
    r.reset();
    scene.reset();
    stream.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  void AddBruteNode(int32_t nx, int32_t ny, int32_t nz)
  {
    BruteNode b;
    const double edge = 1 << 14, s = 1 << 8;
    const int32_t p[3] = {nx, ny, nz};
    for (int k = 0; k < 3; ++k) b.lo[k] = p[k] * edge, b.hi[k] = b.lo[k] + edge;
    kevvtest::ForEachSolidCell({14, nx, ny, nz}, [&](const GElmSpec& g, int32_t na, const double (&v)[4][3]) {
      Cell c;
      c.axis = na, c.positive = int32_t(g.positive);
      for (int k = 0; k < 4; ++k)
        for (int a = 0; a < 3; ++a) c.q[k][a] = b.lo[a] + v[k][a] * s;
      b.cells.push_back(c);
    });
    nodes.push_back(std::move(b));
  }
};

World& TheWorld()
{
  static World w;
  return w;
}

bool SegmentMeetsBox(const float o[3], const float d[3], double len, const double lo[3], const double hi[3],
                     double grow)
{
  double t0 = 0, t1 = len;
  for (int k = 0; k < 3; ++k) {
    const double a = lo[k] - grow, b = hi[k] + grow;
    if (std::fabs(d[k]) < 1e-12) {
      if (o[k] < a || o[k] > b) return false;
      continue;
    }
    double ta = (a - o[k]) / d[k], tb = (b - o[k]) / d[k];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta), t1 = std::min(t1, tb);
    if (t0 > t1) return false;
  }
  return true;
}

double BruteRay(const World& w, const CDRay& ray)
{
  double best = -1;
  for (const BruteNode& n : w.nodes) {
    if (!SegmentMeetsBox(ray.origin, ray.direction, ray.length, n.lo, n.hi, 0)) continue;
    for (const Cell& c : n.cells) {
      const int a = c.axis;
      const double d = ray.direction[a];
      if (std::fabs(d) < 1e-12 || (c.positive ? d : -d) >= 0) continue;
      const double t = (c.q[0][a] - ray.origin[a]) / d;
      if (t < 0 || t > ray.length || (best >= 0 && t >= best)) continue;
      bool inside = true;
      for (int k = 0; k < 3 && inside; ++k) {
        if (k == a) continue;
        const double p = ray.origin[k] + ray.direction[k] * t;
        inside = p >= std::min(c.q[0][k], c.q[3][k]) && p <= std::max(c.q[0][k], c.q[3][k]);
      }
      if (inside) best = t;
    }
  }
  return best;
}

// The deepest contact, as the query deepens over every cell; negative for none.
double BruteCapsule(const World& w, const CDCapsule& c)
{
  Capsulef k;
  k.origin = {c.origin[0], c.origin[1], c.origin[2]};
  k.dir = {c.direction[0], c.direction[1], c.direction[2]};
  k.length = c.length, k.radius = c.radius;
  double best = -1;
  for (const BruteNode& n : w.nodes) {
    if (!SegmentMeetsBox(c.origin, c.direction, c.length, n.lo, n.hi, c.radius)) continue;
    for (const Cell& cell : n.cells) {
      KmQuad q;
      for (int i = 0; i < 4; ++i) q.p[i] = {cell.q[i][0], cell.q[i][1], cell.q[i][2]};
      KmCapsuleContact contact;
      if (KmCapsuleQuadContact(k, q, 0, true, contact)) best = std::max(best, double(contact.depth));
    }
  }
  return best;
}

CDParams Finest()
{
  CDParams p;
  p.minDescentVoxelSize = 0;
  p.lodDistanceFactor = 0;
  p.sampleMargin = 0;
  return p;
}

std::vector<CDRay> Rays()
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, float(kWorld)), unit(-1.0f, 1.0f);
  std::vector<CDRay> out;
  for (int i = 0; i < 256; ++i) {
    CDRay r{{pos(rng), pos(rng), pos(rng)}, {unit(rng), unit(rng), unit(rng)}, 80000.0f};
    CDNormalizeShape(r);
    out.push_back(r);
  }
  return out;
}

std::vector<CDCapsule> Capsules()
{
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> pos(0.0f, float(kWorld)), unit(-1.0f, 1.0f), len(0.0f, 4000.0f),
    rad(50.0f, 2000.0f);
  std::vector<CDCapsule> out;
  for (int i = 0; i < 256; ++i) {
    const float floorY = float(int32_t(rng() % 4) * 16384 + 8192);
    const float y = i % 2 ? pos(rng) : floorY + unit(rng) * 2000.0f;
    CDCapsule c{{pos(rng), y, pos(rng)}, {unit(rng), unit(rng), unit(rng)}, len(rng), rad(rng)};
    CDNormalizeShape(c);
    out.push_back(c);
  }
  return out;
}

// Both sides agree on every shape, or the pair is not reported.
bool RaysAgree(World& w, const std::vector<CDRay>& rays)
{
  const uint32_t ids[] = {uint32_t(w.entity)};
  const CDParams params = Finest();
  for (const CDRay& ray : rays) {
    CDRay q = ray;
    CDResult res;
    const bool hit = w.r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params) == kCDCollision;
    const double want = BruteRay(w, ray);
    if (hit != (want >= 0) || (hit && std::fabs(res.dist - want) > 1.0)) return false;
  }
  return true;
}

bool CapsulesAgree(World& w, const std::vector<CDCapsule>& caps)
{
  const uint32_t ids[] = {uint32_t(w.entity)};
  const CDParams params = Finest();
  for (const CDCapsule& c : caps) {
    CDCapsule q = c;
    CDResult res;
    const bool hit = w.r->CDCapsuleOverlaps(ids, 1, &q, 0.0, false, &res, &params) == kCDCollision;
    if (hit != (BruteCapsule(w, c) >= 0)) return false;
  }
  return true;
}

// Both sides agree on every shape, or nothing is timed; then one query per
// iteration over the 256 shapes in turn, so Time is the time per query.
template <class Shape, class Agree, class Query>
void TimeQueries(benchmark::State& state, World& w, const std::vector<Shape>& shapes, Agree agree, Query query)
{
  if (!w.ok || !agree(w, shapes)) {
    state.SkipWithError("the query and the brute force disagree");
    return;
  }
  size_t i = 0, n = 0;
  for (auto _ : state) {
    query(shapes[i++ & 255]);
    ++n;
  }
  state.SetItemsProcessed(int64_t(n));
}

void BM_CollisionRayQuery(benchmark::State& state)
{
  World& w = TheWorld();
  const uint32_t ids[] = {uint32_t(w.entity)};
  const CDParams params = Finest();
  TimeQueries(state, w, Rays(), RaysAgree, [&](const CDRay& ray) {
    CDRay q = ray;
    CDResult res;
    benchmark::DoNotOptimize(w.r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params));
  });
}
BENCHMARK(BM_CollisionRayQuery);

void BM_CollisionRayBruteForce(benchmark::State& state)
{
  World& w = TheWorld();
  TimeQueries(state, w, Rays(), RaysAgree, [&](const CDRay& ray) { benchmark::DoNotOptimize(BruteRay(w, ray)); });
}
BENCHMARK(BM_CollisionRayBruteForce);

void BM_CollisionCapsuleQuery(benchmark::State& state)
{
  World& w = TheWorld();
  const uint32_t ids[] = {uint32_t(w.entity)};
  const CDParams params = Finest();
  TimeQueries(state, w, Capsules(), CapsulesAgree, [&](const CDCapsule& c) {
    CDCapsule q = c;
    CDResult res;
    benchmark::DoNotOptimize(w.r->CDCapsuleOverlaps(ids, 1, &q, 0.0, false, &res, &params));
  });
}
BENCHMARK(BM_CollisionCapsuleQuery);

void BM_CollisionCapsuleBruteForce(benchmark::State& state)
{
  World& w = TheWorld();
  TimeQueries(state, w, Capsules(), CapsulesAgree,
              [&](const CDCapsule& c) { benchmark::DoNotOptimize(BruteCapsule(w, c)); });
}
BENCHMARK(BM_CollisionCapsuleBruteForce);

} // namespace
