// Sphere hierarchies against each other (the hierarchy pair traversal) and
// Bullet's compound shapes of the same spheres through
// btCollisionWorld::contactPairTest, on the same seeded object pairs. Both
// sides must first agree on every pair's verdict (touching or not); only then
// are ns per pair reported, with ours / peer as a counter of the peer run.
#include "kmVolumeCD/VmCDHierarchy.h"

#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds one scene of random sphere clusters, each held both as a two-level hierarchy and as a
// Bullet compound at the same world positions. Both benchmarks fetch that scene, compare the two
// verdicts pair by pair, and return before timing on the first mismatch. The timed loop then runs
// one side over the whole pair list per iteration. Our time passes to the peer benchmark through a
// function-local static, so ours has to run first for the ratio to appear.
constexpr int kObjects = 64;
constexpr int kLeaves = 8;

struct Leaf
{
  float x, y, z, r;
};

struct Object
{
  std::vector<Leaf> leaves;
  VmvHierarchyElm* tree = nullptr;
  std::unique_ptr<btSphereShape> shapes[kLeaves];
  std::unique_ptr<btCompoundShape> compound;
  // Holds a raw pointer to the compound, which in turn points at the shapes. Members are destroyed
  // in reverse order, so the body goes first and the shapes after the compound.
  btCollisionObject body;
};

struct Scene
{
  std::vector<std::unique_ptr<Object>> objects;
  std::vector<std::pair<int, int>> pairs;
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btCollisionWorld world{&dispatcher, &broadphase, &config};

  Scene()
  {
    std::mt19937 gen(17);
    const auto u = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); };
    for (int i = 0; i < kObjects; ++i) {
      auto o = std::make_unique<Object>();
      const float cx = u(-60, 60), cy = u(-60, 60), cz = u(-60, 60);
      float bound = 0;
      VmvHierarchyElm* kids = nullptr;
      o->compound = std::make_unique<btCompoundShape>();
      for (int k = 0; k < kLeaves; ++k) {
        const Leaf l{cx + u(-12, 12), cy + u(-12, 12), cz + u(-12, 12), u(1, 5)};
        o->leaves.push_back(l);
        const VmvSphf32 s{l.x, l.y, l.z, l.r};
        kids = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, kids, nullptr, &s);
        // Grows the root sphere until it encloses each leaf: a leaf of radius 2 at offset (3, 4,
        // 0) needs 5 + 2 = 7.
        bound = std::max(bound, std::sqrt((l.x - cx) * (l.x - cx) + (l.y - cy) * (l.y - cy) +
                                          (l.z - cz) * (l.z - cz)) + l.r);
        o->shapes[k] = std::make_unique<btSphereShape>(l.r);
        btTransform t;
        t.setIdentity();
        // Children sit at world positions, which is why the body's own transform stays identity.
        t.setOrigin(btVector3(l.x, l.y, l.z));
        o->compound->addChildShape(t, o->shapes[k].get());
      }
      const VmvSphf32 root{cx, cy, cz, bound};
      o->tree = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, kids, &root);
      o->body.setCollisionShape(o->compound.get());
      btTransform id;
      id.setIdentity();
      o->body.setWorldTransform(id);
      world.addCollisionObject(&o->body);
      objects.push_back(std::move(o));
    }
    // Lists each unordered pair once and no object with itself: 64 * 63 / 2 = 2016 pairs.
    for (int i = 0; i < kObjects; ++i)
      for (int j = i + 1; j < kObjects; ++j) pairs.emplace_back(i, j);
  }
  // Runs before the members are destroyed, so the world is still there to give up the bodies. The
  // trees are raw pointers and are released here.
  ~Scene()
  {
    for (auto& o : objects) {
      world.removeCollisionObject(&o->body);
      VmvHierarchyElm::ReleaseTree(o->tree);
    }
  }

  bool Ours(const std::pair<int, int>& p) const
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    return VmVolumeCDIsect(objects[p.first]->tree, objects[p.second]->tree, rec, 0) > 0;
  }

  struct Touch : btCollisionWorld::ContactResultCallback
  {
    bool touching = false;
    btScalar addSingleResult(btManifoldPoint& cp, const btCollisionObjectWrapper*, int, int,
                             const btCollisionObjectWrapper*, int, int) override
    {
      // A positive distance is a gap, so it does not count. One touching point settles the pair,
      // and later points cannot reset the flag.
      if (cp.getDistance() <= 0) touching = true;
      return 0;
    }
  };
  bool Peer(const std::pair<int, int>& p)
  {
    Touch cb;
    world.contactPairTest(&objects[p.first]->body, &objects[p.second]->body, cb);
    return cb.touching;
  }

  static Scene& Get()
  {
    static Scene scene;
    return scene;
  }
};

double& OursNs()
{
  static double ns = 0;
  return ns;
}

bool Agree(benchmark::State& state)
{
  Scene& s = Scene::Get();
  int touching = 0;
  for (const auto& p : s.pairs) {
    const bool ours = s.Ours(p), peer = s.Peer(p);
    if (ours != peer) {
      state.SkipWithError(("pair " + std::to_string(p.first) + "-" + std::to_string(p.second) + " disagrees").c_str());
      return false;
    }
    touching += ours;
  }
  state.counters["touching_pairs"] = touching;
  return true;
}

template <typename F>
double Time(benchmark::State& state, F&& body)
{
  Scene& s = Scene::Get();
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  int sink = 0;
  for (auto _ : state) {
    for (const auto& p : s.pairs) sink += body(p);
    n += int64_t(s.pairs.size());
  }
  benchmark::DoNotOptimize(sink);
  const double ns =
    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
  state.SetItemsProcessed(n);
  state.counters["ns_per_pair"] = ns;
  return ns;
}

void BM_SphereHierarchyPairs_Ours(benchmark::State& state)
{
  if (!Agree(state)) return;
  OursNs() = Time(state, [](const std::pair<int, int>& p) { return Scene::Get().Ours(p); });
}
BENCHMARK(BM_SphereHierarchyPairs_Ours);

void BM_SphereHierarchyPairs_Peer(benchmark::State& state)
{
  if (!Agree(state)) return;
  const double ns = Time(state, [](const std::pair<int, int>& p) { return Scene::Get().Peer(p); });
  // Below 1 ours is faster: 200 ns against 400 gives 0.5. Zero means our benchmark stored no time,
  // as when a filter leaves it out, and the counter is omitted.
  if (OursNs() > 0) state.counters["ours_over_peer"] = OursNs() / ns;
}
BENCHMARK(BM_SphereHierarchyPairs_Peer);

} // namespace
