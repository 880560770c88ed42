// The legacy scene's cell tree against Bullet's btDbvtBroadphase: sphere and
// ray queries over 10^2 to 10^5 spheres, both sides filtered by the same exact
// test, and moving one object (remove, insert). Each fixture first checks
// that both sides find the same objects for a batch of queries.
#include "kmLegacyScene/VmScene.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int32_t kRootLevel = 20; // a cube of 2^20 world units
constexpr int32_t kQueries = 256;

struct Sphere
{
  int32_t c[3];
  int32_t r;
};

// Compares squared distances, which needs no root, and counts exact contact as touching. Centres
// 300 and 400 apart on two axes give 250000, which touches when the radii add up to 500. The sums
// are in double because squares of world coordinates outgrow the precision of a float.
bool SpheresTouch(const Sphere& a, const float c[3], float r)
{
  double d2 = 0;
  for (int i = 0; i < 3; ++i) d2 += (double(a.c[i]) - c[i]) * (double(a.c[i]) - c[i]);
  return d2 <= (double(a.r) + r) * (double(a.r) + r);
}

// Finds the point of the ray nearest to the centre and compares its distance with the radius; u
// must have unit length for t to be a distance. With o at zero, u = (1,0,0), len = 10 and a sphere
// at (14,3,0) of radius 5, t goes from 14 to 10, d2 is 16 + 9 = 25, and it just touches.
bool RayTouches(const Sphere& a, const float o[3], const float u[3], float len)
{
  double t = 0, v[3];
  for (int i = 0; i < 3; ++i) {
    v[i] = double(a.c[i]) - o[i];
    t += v[i] * u[i];
  }
  // Centres behind the origin are measured from the origin, and those past the end from the end.
  t = std::clamp(t, 0.0, double(len));
  double d2 = 0;
  for (int i = 0; i < 3; ++i) d2 += (v[i] - t * u[i]) * (v[i] - t * u[i]);
  return d2 <= double(a.r) * a.r;
}

// Holds the same spheres in the legacy scene and in Bullet's tree, with the queries for both. The
// scene is the global one, which constructor and destructor both reset, so only one World may
// exist at a time.
struct World
{
  std::vector<Sphere> spheres;
  std::vector<_VmObj2_*> objects;
  std::unique_ptr<btDbvtBroadphase> peer;
  std::vector<btBroadphaseProxy*> proxies;
  std::vector<Sphere> sphereQueries;
  std::vector<std::array<float, 7>> rayQueries; // origin, direction, length
  // The fixed seed gives both sides equal worlds for equal n. BM_Move goes on drawing from this
  // generator, so its targets match too.
  std::mt19937 rng{12345};

  explicit World(int32_t n)
  {
    VmScene& scene = KmGetVmScene();
    scene.Reset(false);
    scene.minCellLevel = 0;
    for (int a = 0; a < 3; ++a) {
      scene.gridMin[a] = 0;
      scene.gridMax[a] = 1 << kRootLevel;
    }
    // The root cell is filled in by hand before any object is inserted, since UpdateCell starts
    // from it. It spans 0 to 2^20 on each axis, with its centre at 2^19.
    SceneCell* root = TCont::Instance<SceneCell>()->Alloc();
    *root = SceneCell{};
    root->info = uint32_t(kRootLevel) << SceneCell::kLevelShift;
    for (int a = 0; a < 3; ++a) {
      root->max[a] = 1 << kRootLevel;
      root->centre[a] = float(1 << (kRootLevel - 1));
    }
    // Half the edge times the root of 3, rounded up, so that the sphere encloses the corners:
    // 908119 against a corner distance of about 908093.
    root->radius = float(1 << (kRootLevel - 1)) * 1.7321f;
    scene.root = root;
    peer = std::make_unique<btDbvtBroadphase>();

    // The margin of 2000 is larger than the largest radius, 1500, so each sphere lies wholly
    // inside the root cube.
    std::uniform_int_distribution<int32_t> pos(2000, (1 << kRootLevel) - 2000), rad(50, 1500);
    for (int32_t i = 0; i < n; ++i) {
      Sphere s{{pos(rng), pos(rng), pos(rng)}, rad(rng)};
      spheres.push_back(s);
      // Ours() uses the slot as an index into spheres, while the peer reports i. The two agree
      // only if slots come out as 0, 1, 2 and so on after the reset.
      const int32_t slot = scene.objects.AllocBy1024(true);
      _VmObj2_* obj = _VmObj2_::Alloc(true);
      scene.objects.Set(slot, obj);
      obj->oidx = slot;
      for (int a = 0; a < 3; ++a) obj->pos[a] = s.c[a];
      obj->radius = s.r;
      // The levels sit above the three low bits. Position, radius and this word must be set before
      // UpdateCell places the object.
      obj->cellInfo = 1 | (Levels(s.r) << 3);
      _VmObj2_::UpdateCell(scene.root, obj, false);
      objects.push_back(obj);
      btVector3 lo(s.c[0] - s.r, s.c[1] - s.r, s.c[2] - s.r), hi(s.c[0] + s.r, s.c[1] + s.r, s.c[2] + s.r);
      proxies.push_back(peer->createProxy(lo, hi, 0, reinterpret_cast<void*>(intptr_t(i)), 1, 1, nullptr));
    }
    std::uniform_int_distribution<int32_t> qr(500, 20000);
    std::uniform_real_distribution<float> dir(-1.0f, 1.0f);
    for (int32_t q = 0; q < kQueries; ++q) {
      sphereQueries.push_back({{pos(rng), pos(rng), pos(rng)}, qr(rng)});
      float u[3] = {dir(rng), dir(rng), dir(rng)};
      // The small addend avoids a division by zero and leaves the direction a hair shorter than
      // one.
      const float l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) + 1e-6f;
      rayQueries.push_back({float(pos(rng)), float(pos(rng)), float(pos(rng)), u[0] / l, u[1] / l, u[2] / l,
                            float(qr(rng)) * 4.0f});
    }
  }
  // Proxies go back while the broadphase still exists, as peer is destroyed only after this body.
  ~World()
  {
    for (btBroadphaseProxy* p : proxies) peer->destroyProxy(p, nullptr);
    KmGetVmScene().Reset(false);
  }

  // Both levels from the size, as the game core sets them.
  static uint32_t Levels(int32_t size)
  {
    // Size 1000 gives n = 3200, whose highest bit is 11, so lo = 10 and the second level is 13,
    // packed as 10 | 13 << 5 = 426. A size of 0 takes b = 21 because __builtin_clz(0) is
    // undefined. The clamp keeps the second level at 23 or less, within five bits.
    const uint32_t n = uint32_t(2.0 * (size * 1.6));
    int32_t b = n ? 31 - __builtin_clz(n) : 21;
    const uint32_t lo = uint32_t(std::clamp(b - 1, 4, 20));
    return lo | ((lo + 3) << 5);
  }

  // Walks the collected chain, keeps the objects that pass the exact test, and frees the chain
  // only after the last next pointer has been read.
  template <typename TTest>
  void Ours(_TSimpleChain_<SceneCell*>* cells, const TTest& test, std::vector<int32_t>& out) const
  {
    auto* found = _VmObj2_::CollectFromCells(cells, true);
    for (auto* n = found; n; n = n->next)
      if (test(spheres[size_t(n->value->oidx)])) out.push_back(n->value->oidx);
    _TSimpleChain_<VmObj2*>::FreeChain(found);
  }

  void OursSphere(const Sphere& q, std::vector<int32_t>& out) const
  {
    const float c[3] = {float(q.c[0]), float(q.c[1]), float(q.c[2])};
    Ours(KmGetVmScene().CellsInSphere(q.c), [&](const Sphere& s) { return SpheresTouch(s, c, float(q.r)); }, out);
  }
  void OursRay(const std::array<float, 7>& q, std::vector<int32_t>& out) const
  {
    Ours(KmGetVmScene().CellsAlongRay(q.data(), q.data() + 3, q[6]),
         [&](const Sphere& s) { return RayTouches(s, q.data(), q.data() + 3, q[6]); }, out);
  }

  // Bullet calls process for proxies whose boxes meet the query box. The exact test then drops
  // those that meet only at box corners, so both sides do the same filtering.
  struct AabbCallback : btBroadphaseAabbCallback
  {
    const World* world;
    float c[3], r;
    std::vector<int32_t>* out;
    bool process(const btBroadphaseProxy* proxy) override
    {
      const int32_t i = int32_t(intptr_t(proxy->m_clientObject));
      if (SpheresTouch(world->spheres[size_t(i)], c, r)) out->push_back(i);
      return true;
    }
  };
  struct RayCallback : btBroadphaseRayCallback
  {
    const World* world;
    // Borrowed from the query: origin at q, direction at q + 3, length at q[6].
    const float* q;
    std::vector<int32_t>* out;
    bool process(const btBroadphaseProxy* proxy) override
    {
      const int32_t i = int32_t(intptr_t(proxy->m_clientObject));
      if (RayTouches(world->spheres[size_t(i)], q, q + 3, q[6])) out->push_back(i);
      return true;
    }
  };

  void PeerSphere(const Sphere& q, std::vector<int32_t>& out)
  {
    AabbCallback cb;
    cb.world = this;
    for (int i = 0; i < 3; ++i) cb.c[i] = float(q.c[i]);
    cb.r = float(q.r);
    cb.out = &out;
    const btVector3 lo(q.c[0] - q.r, q.c[1] - q.r, q.c[2] - q.r), hi(q.c[0] + q.r, q.c[1] + q.r, q.c[2] + q.r);
    peer->aabbTest(lo, hi, cb);
  }
  void PeerRay(const std::array<float, 7>& q, std::vector<int32_t>& out)
  {
    RayCallback cb;
    cb.world = this;
    cb.q = q.data();
    cb.out = &out;
    const btVector3 from(q[0], q[1], q[2]), to(q[0] + q[3] * q[6], q[1] + q[4] * q[6], q[2] + q[5] * q[6]);
    const btVector3 d = (to - from).normalized();
    // Bullet's rayTest reads the inverse direction, signs and length from the callback, so they
    // must be set before the call. A zero component gets a huge inverse instead of a division by
    // zero.
    cb.m_rayDirectionInverse.setValue(d[0] == 0 ? btScalar(1e30) : 1 / d[0], d[1] == 0 ? btScalar(1e30) : 1 / d[1],
                                      d[2] == 0 ? btScalar(1e30) : 1 / d[2]);
    for (int i = 0; i < 3; ++i) cb.m_signs[i] = cb.m_rayDirectionInverse[i] < 0.0;
    // The length along the unit direction, which stops the tree search at the end of the ray.
    cb.m_lambda_max = (to - from).dot(d);
    peer->rayTest(from, to, cb);
  }

  // Both sides find the same objects for every query.
  bool Agree()
  {
    // The sides report in different orders, so the lists are sorted first. An object reported
    // twice by one side also counts as a difference.
    std::vector<int32_t> a, b;
    for (int32_t q = 0; q < kQueries; ++q) {
      a.clear();
      b.clear();
      OursSphere(sphereQueries[size_t(q)], a);
      PeerSphere(sphereQueries[size_t(q)], b);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) return false;
      a.clear();
      b.clear();
      OursRay(rayQueries[size_t(q)], a);
      PeerRay(rayQueries[size_t(q)], b);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) return false;
    }
    return true;
  }
};

enum Side { kOurs, kPeer };

// side is a template argument, so the choice inside the loop is settled at compile time.
template <Side side>
void BM_SphereQuery(benchmark::State& state)
{
  World world(int32_t(state.range(0)));
  if (!world.Agree()) {
    state.SkipWithError("the two sides found different objects");
    return;
  }
  std::vector<int32_t> out;
  size_t q = 0, hits = 0;
  for (auto _ : state) {
    // Clearing keeps the capacity, so after the first queries the vector seldom allocates.
    out.clear();
    const Sphere& s = world.sphereQueries[q++ % kQueries];
    side == kOurs ? world.OursSphere(s, out) : world.PeerSphere(s, out);
    hits += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["hits/query"] = benchmark::Counter(double(hits) / double(state.iterations()));
}

template <Side side>
void BM_RayQuery(benchmark::State& state)
{
  World world(int32_t(state.range(0)));
  if (!world.Agree()) {
    state.SkipWithError("the two sides found different objects");
    return;
  }
  std::vector<int32_t> out;
  size_t q = 0;
  for (auto _ : state) {
    out.clear();
    const auto& r = world.rayQueries[q++ % kQueries];
    side == kOurs ? world.OursRay(r, out) : world.PeerRay(r, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// One object leaves and enters again at a new place.
template <Side side>
void BM_Move(benchmark::State& state)
{
  World world(int32_t(state.range(0)));
  std::uniform_int_distribution<int32_t> pos(2000, (1 << kRootLevel) - 2000);
  std::vector<std::array<int32_t, 3>> targets(1024);
  for (auto& t : targets) t = {pos(world.rng), pos(world.rng), pos(world.rng)};
  VmScene& scene = KmGetVmScene();
  size_t i = 0;
  for (auto _ : state) {
    // Objects and targets wrap separately: with 100 spheres, i = 1100 moves object 0 to target 76.
    const size_t k = i % world.spheres.size();
    const auto& t = targets[i++ % targets.size()];
    Sphere& s = world.spheres[k];
    for (int a = 0; a < 3; ++a) s.c[a] = t[a];
    if (side == kOurs) {
      _VmObj2_* obj = world.objects[k];
      // Removal is given the old position, so it must come before pos is overwritten; UpdateCell
      // then enters the object at the new one. The radius does not change, so cellInfo stays
      // valid.
      _VmObj2_::RemoveFromCells(scene.root, obj, obj->pos, false);
      for (int a = 0; a < 3; ++a) obj->pos[a] = t[a];
      _VmObj2_::UpdateCell(scene.root, obj, false);
    } else {
      const btVector3 lo(s.c[0] - s.r, s.c[1] - s.r, s.c[2] - s.r), hi(s.c[0] + s.r, s.c[1] + s.r, s.c[2] + s.r);
      world.peer->setAabb(world.proxies[k], lo, hi, nullptr);
    }
  }
}

// Starts with the arrow so that it can follow BENCHMARK(...); it runs sizes 100, 1000, 10000 and
// 100000.
#define KE_SIZES ->RangeMultiplier(10)->Range(100, 100000)
BENCHMARK(BM_SphereQuery<kOurs>) KE_SIZES;
BENCHMARK(BM_SphereQuery<kPeer>) KE_SIZES;
BENCHMARK(BM_RayQuery<kOurs>) KE_SIZES;
BENCHMARK(BM_RayQuery<kPeer>) KE_SIZES;
BENCHMARK(BM_Move<kOurs>) KE_SIZES;
BENCHMARK(BM_Move<kPeer>) KE_SIZES;

} // namespace
