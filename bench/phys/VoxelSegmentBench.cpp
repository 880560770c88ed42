// Sphere and capsule queries against a voxel floor segment of 64^3 voxels
// (4 x 4 x 4 cells of 16^3): ours through _KmCD and the voxel walk, the
// peer Bullet's contactPairTest against a btCompoundShape of the occupied
// voxels' boxes. Both sides first agree on every query's verdict, and on the
// deepest depth within one voxel; only then are ns per query reported, with
// ours / peer on the peer's line. A sphere-hierarchy collider is also timed
// with and without the world's BT mask cache, with the cache's hit rate.
#include "kmLegacyScene/Tests/SceneFixture.h"
#include "kmPhys/KmPhysCD.h"
#include "kmPhys/KmPhysWorld.h"

#include "Database/Private/LayerManager.h"

#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <algorithm>
#include <utility>
#include <string>
#include <vector>

namespace {

constexpr int32_t kV = 16;      // voxel edge
constexpr int32_t kBase = 32768; // the segment's origin
constexpr int kN = 64;           // voxels per axis

int32_t Height(int x, int z)
{
  return 20 + (x * 3 + z * 5) % 12 + ((x / 9 + z / 7) % 3) * 4;
}

struct Query
{
  bool capsule;
  VmvSphi32 sphere;
  Capsulef caps;
};

struct Bench
{
  scenetest::SceneFixture fixture{17};
  VmScene& scene = fixture.scene;
  VmObj2* floor = nullptr;
  std::vector<Query> queries;
  VmvHierarchyElm* tree = nullptr;

  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btCollisionWorld world{&dispatcher, &broadphase, &config};
  btBoxShape voxelBox{btVector3(kV / 2, kV / 2, kV / 2)};
  btCompoundShape compound{true, kN * kN * 40};
  btCollisionObject floorBody;
  std::vector<std::unique_ptr<btConvexShape>> shapes;
  std::vector<std::unique_ptr<btCollisionObject>> bodies;

  Bench()
  {
    KmPhysWorld& w = *gKmPhysWorld;
    while (!w.classes.IsUsed(1)) w.classes.Alloc(true);
    auto manager = ke::database::LayerManager::CreateInMemory(13);
    ke::database::ILayer* layer = manager->GetLayer(int32_t(manager->AddLayer()));
    layer->AddLod(7, 0);
    layer->AddLod(7, 1);
    for (int x = 0; x < kN; ++x)
      for (int z = 0; z < kN; ++z)
        for (int y = 0; y < Height(x, z); ++y) {
          const int32_t p[3] = {kBase + x * kV, kBase + y * kV, kBase + z * kV};
          ke::database::BtHandle up, h;
          layer->GetBtForWrite(up, 1, ke::database::BtKey{p[0] >> 8, p[1] >> 8, p[2] >> 8});
          up.GetMaskForWrite()[0] |= 1;
          layer->GetBtForWrite(h, 0, ke::database::BtKey{p[0] >> 7, p[1] >> 7, p[2] >> 7});
          const int lx = x & 7, ly = y & 7, lz = z & 7;
          const int wd = (lx >> 2) | ((ly >> 2) << 1) | ((lz >> 2) << 2);
          const int b = ((lx >> 1) & 1) | (((ly >> 1) & 1) << 1) | (((lz >> 1) & 1) << 2);
          h.GetMaskForWrite()[8 * wd + b] |= uint8_t(1u << ((lx & 1) | ((ly & 1) << 1) | ((lz & 1) << 2)));
          // Only the voxels a query can reach go to the peer: the exposed ones.
          int32_t low = Height(x, z);
          for (const auto& [dx, dz] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}})
            if (x + dx >= 0 && x + dx < kN && z + dz >= 0 && z + dz < kN) low = std::min(low, Height(x + dx, z + dz));
          if (y + 4 >= Height(x, z) || y + 1 >= low) {
            btTransform t;
            t.setIdentity();
            t.setOrigin(btVector3(p[0] + kV / 2, p[1] + kV / 2, p[2] + kV / 2));
            compound.addChildShape(t, &voxelBox);
          }
        }
    scene.AdoptCollection(0, std::move(manager));
    auto* seg = TCont::Instance<_KmVSegm>()->Alloc();
    *seg = _KmVSegm{};
    seg->flags = (4u << 12) | (3u << 17) | (3u << 19) | (3u << 21);
    seg->xy = uint32_t(kBase >> 8) | (uint32_t(kBase >> 8) << 17);
    seg->z = uint32_t(kBase >> 8);
    seg->cellMask = ~uint64_t(0);
    const int32_t s[4] = {kBase + 512, kBase + 512, kBase + 512, 900};
    floor = fixture.AddObject(s, 1, 12, 12);
    floor->flags = (floor->flags & ~_VmObj2_::kVolumeTypeMask) | (12u << 4);
    floor->physClass = 1;
    auto* v = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
    *v = _KmCDVolumeStruc{2u << 3, nullptr, seg};
    floor->cdVolWC = scene.volumes.Alloc(true);
    scene.volumes.Set(floor->cdVolWC, v);

    btTransform id;
    id.setIdentity();
    floorBody.setCollisionShape(&compound);
    floorBody.setWorldTransform(id);
    world.addCollisionObject(&floorBody);

    // Queries near the surface: spheres of 40..120 units, capsules lying
    // along x or z, centres within three voxels of the contact height.
    std::mt19937 gen(23);
    const auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
    for (int i = 0; i < 256; ++i) {
      Query q{};
      q.capsule = (i & 1) != 0;
      const float r = u(40, 120);
      const float x = u(200, 824), z = u(200, 824);
      const float top = float(Height(int(x / kV), int(z / kV)) * kV);
      const float y = top + r + u(-48, 120);
      if (!q.capsule) {
        q.sphere = VmvSphi32{kBase + int32_t(x), kBase + int32_t(y), kBase + int32_t(z), int32_t(r)};
      } else {
        const float len = u(60, 160);
        const bool alongX = (i & 2) != 0;
        q.caps.origin = TVector3<float>(kBase + x - (alongX ? len / 2 : 0), kBase + y, kBase + z - (alongX ? 0 : len / 2));
        q.caps.dir = alongX ? TVector3<float>(1, 0, 0) : TVector3<float>(0, 0, 1);
        q.caps.length = len;
        q.caps.radius = r;
      }
      queries.push_back(q);
      auto body = std::make_unique<btCollisionObject>();
      btTransform t;
      t.setIdentity();
      if (!q.capsule) {
        shapes.push_back(std::make_unique<btSphereShape>(r));
        t.setOrigin(btVector3(q.sphere.x, q.sphere.y, q.sphere.z));
      } else {
        const float len = q.caps.length;
        shapes.push_back(q.caps.dir.x > 0 ? std::unique_ptr<btConvexShape>(new btCapsuleShapeX(r, len))
                                          : std::unique_ptr<btConvexShape>(new btCapsuleShapeZ(r, len)));
        t.setOrigin(btVector3(q.caps.origin.x + q.caps.dir.x * len / 2, q.caps.origin.y,
                              q.caps.origin.z + q.caps.dir.z * len / 2));
      }
      body->setCollisionShape(shapes.back().get());
      body->setWorldTransform(t);
      bodies.push_back(std::move(body));
    }
    // A small sphere hierarchy for the cache runs: a root over four leaves.
    VmvHierarchyElm* kids = nullptr;
    for (int k = 0; k < 4; ++k) {
      const VmvSphf32 l{float(kBase + 300 + k * 120), float(kBase + Height(20 + k * 7, 30) * kV + 30), float(kBase + 500),
                        50};
      kids = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, kids, nullptr, &l);
    }
    const VmvSphf32 root{float(kBase + 480), float(kBase + 560), float(kBase + 500), 300};
    tree = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, kids, &root);
  }
  ~Bench()
  {
    world.removeCollisionObject(&floorBody);
    VmvHierarchyElm::ReleaseTree(tree);
  }

  // Verdict and deepest depth.
  std::pair<bool, float> Ours(const Query& q)
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    KmCDChain* chain = nullptr;
    KmCDChain::Add(chain, floor);
    floor->flags |= _VmObj2_::kOnChainFlag;
    if (q.capsule) _KmCD(nullptr, 0, q.caps, nullptr, chain, rec, true);
    else _KmCD(nullptr, 0, q.sphere, nullptr, chain, rec, true);
    return {rec.mCount > 0, rec.mMaxDepth};
  }

  struct Deepest : btCollisionWorld::ContactResultCallback
  {
    float depth = 0;
    bool touching = false;
    btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override
    {
      if (cp.getDistance() < 0) {
        touching = true;
        depth = std::max(depth, float(-cp.getDistance()));
      }
      return 0;
    }
  };
  std::pair<bool, float> Peer(size_t i)
  {
    Deepest cb;
    world.contactPairTest(bodies[i].get(), &floorBody, cb);
    return {cb.touching, cb.depth};
  }

  int32_t Hierarchy()
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    KmCDChain* chain = nullptr;
    KmCDChain::Add(chain, floor);
    floor->flags |= _VmObj2_::kOnChainFlag;
    const VmvSphi32 bound{kBase + 480, kBase + 560, kBase + 500, 300};
    _KmCD(nullptr, 0, bound, tree, chain, rec, true);
    return int32_t(rec.mCount);
  }

};

double& OursNs(int capsule)
{
  static double ns[2] = {};
  return ns[capsule];
}

// Verdicts are compared a voxel away from the surface, where they cannot
// differ by design: the voxel spheres (radius 14) reach further than the
// voxel boxes (half edge 8). A query the peer finds touching by more than a
// voxel must touch for us with a depth within one voxel; one the peer finds
// apart must be apart for us once shrunk by a voxel.
bool Agree(benchmark::State& state, Bench& b, int capsule)
{
  int compared = 0, touching = 0;
  for (size_t i = 0; i < b.queries.size(); ++i) {
    if (int(b.queries[i].capsule) != capsule) continue;
    const auto peer = b.Peer(i);
    bool bad = false;
    std::string what;
    if (peer.first && peer.second >= float(kV)) {
      const auto ours = b.Ours(b.queries[i]);
      bad = !ours.first || std::fabs(ours.second - peer.second) > float(kV);
      what = "ours " + std::to_string(ours.second) + " peer " + std::to_string(peer.second);
      ++touching;
    } else if (!peer.first) {
      Query shrunk = b.queries[i];
      if (capsule) shrunk.caps.radius -= float(kV);
      else shrunk.sphere.r -= kV;
      bad = b.Ours(shrunk).first;
      what = "touches for us only";
    } else {
      continue;
    }
    if (bad) {
      state.SkipWithError(("query " + std::to_string(i) + " disagrees: " + what).c_str());
      return false;
    }
    ++compared;
  }
  state.counters["compared"] = compared;
  state.counters["touching"] = touching;
  return true;
}

template <typename F>
double Time(benchmark::State& state, const Bench& b, int capsule, F&& body)
{
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  int sink = 0;
  for (auto _ : state)
    for (size_t i = 0; i < b.queries.size(); ++i) {
      if (int(b.queries[i].capsule) != capsule) continue;
      sink += body(i);
      ++n;
    }
  benchmark::DoNotOptimize(sink);
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
  state.SetItemsProcessed(n);
  state.counters["ns_per_query"] = ns;
  return ns;
}

// Each run builds its own floor: the fixtures of this file and of the step benchmarks
// share the engine's global scene and physics world, and a floor kept across runs would
// not survive a step benchmark interleaved between them.
void BM_VoxelFloor_Ours(benchmark::State& state)
{
  const int capsule = int(state.range(0));
  Bench b;
  if (!Agree(state, b, capsule)) return;
  OursNs(capsule) = Time(state, b, capsule, [&](size_t i) { return int(b.Ours(b.queries[i]).first); });
}
BENCHMARK(BM_VoxelFloor_Ours)->Arg(0)->Arg(1)->ArgName("capsule");

void BM_VoxelFloor_Peer(benchmark::State& state)
{
  const int capsule = int(state.range(0));
  Bench b;
  if (!Agree(state, b, capsule)) return;
  const double ns = Time(state, b, capsule, [&](size_t i) { return int(b.Peer(i).first); });
  if (OursNs(capsule) > 0) state.counters["ours_over_peer"] = OursNs(capsule) / ns;
}
BENCHMARK(BM_VoxelFloor_Peer)->Arg(0)->Arg(1)->ArgName("capsule");

void BM_VoxelFloor_HierarchyCache(benchmark::State& state)
{
  Bench b;
  _KmVSegmBtCache& cache = gKmPhysWorld->btCache;
  cache.Reset(state.range(0) ? 131072 : 0);
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  int sink = 0;
  for (auto _ : state) {
    sink += b.Hierarchy();
    ++n;
  }
  benchmark::DoNotOptimize(sink);
  state.counters["ns_per_query"] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
  const double lookups = double(cache.hits + cache.misses);
  state.counters["cache_hit_rate"] = lookups > 0 ? double(cache.hits) / lookups : 0.0;
  cache.Reset(131072);
}
BENCHMARK(BM_VoxelFloor_HierarchyCache)->Arg(0)->Arg(1)->ArgName("cache");

} // namespace
