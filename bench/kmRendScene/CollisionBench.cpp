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

constexpr int32_t kWorld = 1 << 16;
constexpr uint32_t kRes = 32, kTSegms = 6;

struct GElmSpec
{
  uint32_t x, y, z, orientation, positive, size0, size1, tsegm, tx, ty;
};
const GElmSpec kGElms[] = {
  {0, 31, 0, 1, 1, 32, 32, 0, 0, 0},   {0, 31, 32, 1, 1, 32, 32, 1, 0, 0}, {32, 31, 0, 1, 1, 32, 32, 2, 0, 0},
  {32, 31, 32, 1, 1, 32, 32, 3, 0, 0}, {40, 0, 0, 2, 0, 32, 32, 4, 0, 0},  {0, 0, 50, 0, 1, 32, 32, 5, 0, 0},
  {0, 40, 10, 0, 1, 8, 4, 0, 28, 3},
};

uint32_t Sample(int32_t sdp, int32_t x, int32_t y, int32_t z, uint32_t t, uint32_t sx, uint32_t sy)
{
  uint32_t h = uint32_t(sdp) * 73856093u ^ uint32_t(x) * 19349663u ^ uint32_t(y) * 83492791u ^
               uint32_t(z) * 2654435761u ^ t * 97u ^ sx * 131u ^ sy * 7919u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h % 10) < 6 ? (h | 1u) : 0u;
}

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
    std::vector<kevvwrite::Timeline> tls;
    for (int32_t sdp = 14; sdp <= 16; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y < n; ++y)
          for (int32_t z = 0; z < n; ++z) {
            kevvwrite::Timeline t;
            t.x = x, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
            kevvwrite::State st;
            st.begin = 0, st.end = 1000;
            st.res = kRes, st.bits = 32, st.format = 0;
            st.tsegms.resize(size_t(kTSegms) * kRes * kRes * 4);
            for (uint32_t k = 0; k < kTSegms; ++k)
              for (uint32_t sy = 0; sy < kRes; ++sy)
                for (uint32_t sx = 0; sx < kRes; ++sx) {
                  const uint32_t v = Sample(sdp, x, y, z, k, sx, sy);
                  std::memcpy(&st.tsegms[((size_t(k) * kRes + sy) * kRes + sx) * 4], &v, 4);
                }
            for (const GElmSpec& g : kGElms) {
              const uint32_t w0 =
                g.x | g.y << 6 | g.z << 12 | (g.size0 - 1) << 19 | g.orientation << 24 | g.positive << 26;
              const uint32_t w1 = ((g.tsegm * kRes + g.ty) * kRes + g.tx) | (g.size1 - 1) << 26;
              st.gelms.push_back(uint64_t(w0) | uint64_t(w1) << 32);
            }
            t.states.push_back(std::move(st));
            tls.push_back(std::move(t));
            if (sdp == 14) AddBruteNode(x, y, z);
          }
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "collbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string path = dir + "/world.kevv";
    const std::string bytes = kevvwrite::Placement1File(tls, TIMING_US, 1000);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    stream = std::make_unique<_StreamRec>();
    if (OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0) != 0 || _LoadFileHeader(*stream, 0, 0) != 0) return;
    scene = std::make_unique<_KmRendVScene>();
    scene->tsegmMan.AddMat(5, TEXTURE_RGBA8888, {8192, 8192, 1}, {64, 64, 1});
    scene->quadBuffers.SetDefaults();
    if (scene->quadBuffers.AllocBuffers(int64_t(256) * 1024 * 8, false) != 0) return;
    r = std::make_unique<KEVVRendererWithCD>();
    r->SetRenderContext(scene.get());
    r->rootSdpMax = 16;
    r->fovLodScaling = 1;
    r->viewDivisor = 4.0f;
    r->outsideFactor = 5.0f;
    r->currentFov = 0.5235988f;
    r->maxFov = 1.2f;
    const int32_t source = r->AllocSource();
    r->SetSource(source, stream.get(), 0, 0, 1);
    StreamInfo::Summary& si = r->GetSource(source)->sourceInfo;
    si.timingMode = TIMING_US;
    si.timeFrom = 0, si.timeTo = 1000;
    si.mSdpMin = 1, si.mSdpMax = 3;
    const int32_t box[6] = {0, 0, 0, kWorld, kWorld, kWorld};
    std::memcpy(si.aabb, box, sizeof box);
    entity = r->CreateEntity(source, 16);
    r->GetEntity(entity)->mRenderFlags = 6;
    r->activeClientMask = 1;
    r->clientIds[0] = _KEVVRenderer::kLocalClientId;
    for (uint64_t frame = 1; frame <= 40; ++frame) {
      ClientCameraBlock& b = r->clientCameras[0];
      b = ClientCameraBlock{};
      b.valid = 1, b.localCamera = 1, b.drawing = 1;
      b.camera.row[0] = {0, 0, 1, 0};
      b.camera.row[1] = {0, 1, 0, 0};
      b.camera.row[2] = {-1, 0, 0, 0};
      b.camera.row[3] = {kWorld / 2, kWorld / 2, kWorld / 2, 1};
      b.fov[0] = 1.2f, b.fov[1] = 0.7f;
      b.lodFactor = 4096;
      b.extent[0] = 1920, b.extent[1] = 1080;
      b.divisor[0] = b.divisor[1] = 1;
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
    for (const GElmSpec& g : kGElms) {
      const int32_t na = g.orientation == 0 ? 2 : g.orientation == 1 ? 1 : 0;
      const int32_t a0 = g.orientation == 0 ? 0 : 2, a1 = g.orientation == 1 ? 0 : 1;
      double f[3] = {double(g.x), double(g.y), double(g.z)};
      f[na] += g.positive;
      for (uint32_t j = 0; j < g.size1; ++j)
        for (uint32_t i = 0; i < g.size0; ++i) {
          const uint32_t tx = g.tx + i, ty = g.ty + j;
          if (tx >= kRes || ty >= kRes || Sample(14, nx, ny, nz, g.tsegm, tx, ty) == 0) continue;
          Cell c;
          c.axis = na, c.positive = int32_t(g.positive);
          for (int k = 0; k < 4; ++k) {
            double v[3] = {f[0], f[1], f[2]};
            v[a0] += i + (k & 1), v[a1] += j + (k >> 1);
            for (int a = 0; a < 3; ++a) c.q[k][a] = b.lo[a] + v[a] * s;
          }
          b.cells.push_back(c);
        }
    }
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

void Report(benchmark::State& state, size_t queries)
{
  state.SetItemsProcessed(int64_t(queries)); // one query per iteration: Time is the time per query
}

void BM_CollisionRayQuery(benchmark::State& state)
{
  World& w = TheWorld();
  const std::vector<CDRay> rays = Rays();
  if (!w.ok || !RaysAgree(w, rays)) {
    state.SkipWithError("the query and the brute force disagree");
    return;
  }
  const uint32_t ids[] = {uint32_t(w.entity)};
  const CDParams params = Finest();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    CDRay q = rays[i++ & 255];
    CDResult res;
    benchmark::DoNotOptimize(w.r->CDRaycast(ids, 1, &q, 0.0, false, &res, &params));
    ++n;
  }
  Report(state, n);
}
BENCHMARK(BM_CollisionRayQuery);

void BM_CollisionRayBruteForce(benchmark::State& state)
{
  World& w = TheWorld();
  const std::vector<CDRay> rays = Rays();
  if (!w.ok || !RaysAgree(w, rays)) {
    state.SkipWithError("the query and the brute force disagree");
    return;
  }
  size_t i = 0, n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BruteRay(w, rays[i++ & 255]));
    ++n;
  }
  Report(state, n);
}
BENCHMARK(BM_CollisionRayBruteForce);

void BM_CollisionCapsuleQuery(benchmark::State& state)
{
  World& w = TheWorld();
  const std::vector<CDCapsule> caps = Capsules();
  if (!w.ok || !CapsulesAgree(w, caps)) {
    state.SkipWithError("the query and the brute force disagree");
    return;
  }
  const uint32_t ids[] = {uint32_t(w.entity)};
  const CDParams params = Finest();
  size_t i = 0, n = 0;
  for (auto _ : state) {
    CDCapsule q = caps[i++ & 255];
    CDResult res;
    benchmark::DoNotOptimize(w.r->CDCapsuleOverlaps(ids, 1, &q, 0.0, false, &res, &params));
    ++n;
  }
  Report(state, n);
}
BENCHMARK(BM_CollisionCapsuleQuery);

void BM_CollisionCapsuleBruteForce(benchmark::State& state)
{
  World& w = TheWorld();
  const std::vector<CDCapsule> caps = Capsules();
  if (!w.ok || !CapsulesAgree(w, caps)) {
    state.SkipWithError("the query and the brute force disagree");
    return;
  }
  size_t i = 0, n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BruteCapsule(w, caps[i++ & 255]));
    ++n;
  }
  Report(state, n);
}
BENCHMARK(BM_CollisionCapsuleBruteForce);

} // namespace
