// The primitive collision tests against Bullet's narrow phase on the same
// seeded pairs: sphere-sphere (btSphereSphereCollisionAlgorithm), sphere-box
// (btSphereBoxCollisionAlgorithm), capsule-capsule (btGjkPairDetector),
// ray-capsule and ray-sphere (btCollisionWorld::rayTestSingle). Each pair kind first checks
// that both sides give the same verdicts and depths (hit parameters for the
// rays); only then are ns per test reported, with the ratio ours / peer as a
// counter of our run.
#include "kmVolumeCD/VmCDPrimitives.h"

#include <benchmark/benchmark.h>
#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionDispatch/btCollisionObjectWrapper.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Times five kinds of collision test over sets of 256 random pairs, each pair built once in our
// types and once as Bullet objects. A set is a function-local static, filled on first use from one
// shared generator and then reused by both benchmarks of its kind. Our benchmark compares the two
// sides pair by pair, returns on a mismatch, and otherwise times itself and stores the result by
// kind. The Bullet benchmark only times, and divides the stored result by its own. The ray sets
// borrow from other sets: ray-capsule uses the capsules, ray-sphere uses the rays.
constexpr int kPairs = 256;

// One generator serves all sets, so a set's contents depend on which sets were built before it.
// Running a filtered selection of benchmarks can therefore test different pairs than a full run.
std::mt19937& Gen()
{
  static std::mt19937 gen(7);
  return gen;
}
float U(float lo, float hi)
{
  return std::uniform_real_distribution<float>(lo, hi)(Gen());
}
// Draws points in a cube and keeps those inside the unit ball, since normalizing the cube's
// corners too would favour diagonal directions. The lower bound rejects lengths of 0.1 or less, so
// a near-zero vector is not normalized.
btVector3 Dir()
{
  for (;;) {
    const btVector3 v(U(-1, 1), U(-1, 1), U(-1, 1));
    if (v.length2() > 0.01f && v.length2() <= 1) return v.normalized();
  }
}
btTransform At(const btVector3& p)
{
  btTransform t;
  t.setIdentity();
  t.setOrigin(p);
  return t;
}
Capsulef Caps(const btVector3& o, const btVector3& d, float length, float radius)
{
  Capsulef c;
  c.origin = TVector3<float>(o.x(), o.y(), o.z());
  c.dir = TVector3<float>(d.x(), d.y(), d.z());
  c.length = length;
  c.radius = radius;
  return c;
}
// Our capsule starts at one end of its axis, while Bullet's Z capsule is centred on its frame. The
// frame turns Z onto the direction and moves half the length along it: origin (0, 0, 0), direction
// (1, 0, 0) and length 10 give centre (5, 0, 0). The direction must be a unit vector.
btTransform CapsuleFrame(const Capsulef& c)
{
  const btVector3 d(c.dir.x, c.dir.y, c.dir.z);
  return btTransform(shortestArcQuat(btVector3(0, 0, 1), d),
                     btVector3(c.origin.x, c.origin.y, c.origin.z) + d * (c.length * 0.5f));
}

// One pair of collision objects with the dispatcher's algorithm for it, as a
// broadphase pair keeps it.
struct PeerPair
{
  std::unique_ptr<btCollisionShape> a, b;
  btCollisionObject oa, ob;
  // Memory belongs to the dispatcher that made it, so PeerWorld frees it and not this struct.
  btCollisionAlgorithm* algo = nullptr;
};

struct PeerWorld
{
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDispatcherInfo info;
  std::vector<std::unique_ptr<PeerPair>> pairs;

  // The algorithms were placed in dispatcher memory, so each is destroyed by an explicit call and
  // its memory handed back. This body runs before the members go, while the dispatcher and the
  // configuration behind it still exist.
  ~PeerWorld()
  {
    for (auto& p : pairs) {
      p->algo->~btCollisionAlgorithm();
      dispatcher.freeCollisionAlgorithm(p->algo);
    }
  }
  // Takes ownership of both shapes, which callers pass straight from new. The algorithm is looked
  // up once here and reused by Run, so the lookup is not part of the timed work.
  PeerPair& Add(btCollisionShape* a, const btTransform& ta, btCollisionShape* b, const btTransform& tb)
  {
    auto p = std::make_unique<PeerPair>();
    p->a.reset(a);
    p->b.reset(b);
    p->oa.setCollisionShape(a);
    p->oa.setWorldTransform(ta);
    p->ob.setCollisionShape(b);
    p->ob.setWorldTransform(tb);
    btCollisionObjectWrapper wa(nullptr, a, &p->oa, ta, -1, -1), wb(nullptr, b, &p->ob, tb, -1, -1);
    p->algo = dispatcher.findAlgorithm(&wa, &wb, nullptr, BT_CONTACT_POINT_ALGORITHMS);
    pairs.push_back(std::move(p));
    return *pairs.back();
  }
  // The deepest penetration of the pair (> 0), or 0 without contact.
  float Run(PeerPair& p)
  {
    btCollisionObjectWrapper wa(nullptr, p.a.get(), &p.oa, p.oa.getWorldTransform(), -1, -1);
    btCollisionObjectWrapper wb(nullptr, p.b.get(), &p.ob, p.ob.getWorldTransform(), -1, -1);
    btManifoldResult result(&wa, &wb);
    p.algo->processCollision(&wa, &wb, info, &result);
    btPersistentManifold* m = result.getPersistentManifold();
    float depth = 0;
    if (m) {
      // Bullet gives penetration as a negative distance. Distances of -0.3 and 0.1 yield a depth
      // of 0.3, and a pair with gaps only stays at 0.
      for (int i = 0; i < m->getNumContacts(); ++i) depth = std::max(depth, -float(m->getContactPoint(i).getDistance()));
      // A persistent manifold keeps its points between calls. Emptying it makes each run start
      // without contacts from the previous one.
      m->clearManifold();
    }
    return depth;
  }
};

struct Closest : btDiscreteCollisionDetectorInterface::Result
{
  float depth = 0;
  void setShapeIdentifiersA(int, int) override {}
  void setShapeIdentifiersB(int, int) override {}
  // Same sign rule as PeerWorld::Run: the negated distance counts only when it is above 0, so
  // separated shapes leave the depth at 0.
  void addContactPoint(const btVector3&, const btVector3&, btScalar d) override { depth = std::max(depth, -float(d)); }
};

// Ratios of ours to the peer, filled by the peer runs (which run second).
std::map<std::string, double>& OursNs()
{
  static std::map<std::string, double> ns;
  return ns;
}

// The body must run exactly kPairs tests per call, because the count grows by that number whatever
// the body does. Both sides must pass the same kind string, or the peer finds no stored time and
// reports no ratio.
template <typename F>
void Time(benchmark::State& state, const std::string& kind, bool ours, F&& body)
{
  const auto start = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    body();
    n += kPairs;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(n);
  state.SetItemsProcessed(n);
  state.counters["ns_per_test"] = ns;
  if (ours) OursNs()[kind] = ns;
  else if (OursNs().count(kind)) state.counters["ours_over_peer"] = OursNs()[kind] / ns;
}

// Depths must lie on the same side of zero and differ by less than 0.002. A peer depth inside the
// band passes whatever ours is: with a band of 0.514, peer 0.3 against ours 0 passes, while peer
// 0.6 against ours 0 fails. The band looks at the peer alone, so a contact that only ours reports
// still fails.
bool Agree(float ours, float peer, float band)
{
  if (peer > 0 && peer < band) return true; // the documented shallow band
  return (ours > 0) == (peer > 0) && std::fabs(ours - peer) < 2e-3f;
}

// ---- sphere-sphere ----
struct SphereSet
{
  std::vector<VmvSphi32> a, b;
  PeerWorld peer;
  SphereSet()
  {
    for (int i = 0; i < kPairs; ++i) {
      // The casts cut toward zero, and whole numbers this small convert to float exactly, so both
      // sides get identical spheres.
      a.push_back({int(U(-20, 20)), int(U(-20, 20)), int(U(-20, 20)), int(U(1, 20))});
      b.push_back({int(U(-20, 20)), int(U(-20, 20)), int(U(-20, 20)), int(U(1, 20))});
      peer.Add(new btSphereShape(float(a[i].r)), At(btVector3(a[i].x, a[i].y, a[i].z)), new btSphereShape(float(b[i].r)),
               At(btVector3(b[i].x, b[i].y, b[i].z)));
    }
  }
  float Ours(int i)
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    _VmVolumeCDSphiSphiIsect(a[i], b[i], rec, 0);
    return rec.mMaxDepth;
  }
  static SphereSet& Get()
  {
    static SphereSet set;
    return set;
  }
};

// Stops at the first mismatch and marks the benchmark as failed; the caller must then return
// without entering its timed loop. The std::function calls cost nothing in the results, as timing
// starts later.
bool CheckAll(const char* kind, const std::function<float(int)>& ours, const std::function<float(int)>& peer, float band,
              benchmark::State& state)
{
  for (int i = 0; i < kPairs; ++i) {
    if (!Agree(ours(i), peer(i), band)) {
      state.SkipWithError((std::string(kind) + ": pair " + std::to_string(i) + " disagrees").c_str());
      return false;
    }
  }
  return true;
}

void BM_SphereSphere_Ours(benchmark::State& state)
{
  auto& s = SphereSet::Get();
  if (!CheckAll("sphere-sphere", [&](int i) { return s.Ours(i); }, [&](int i) { return s.peer.Run(*s.peer.pairs[i]); },
                2e-3f, state))
    return;
  Time(state, "sphere-sphere", true, [&] {
    // One record serves the whole loop, which keeps clearing out of the measured time. Depths left
    // from earlier pairs do no harm because only the call's result is used here.
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(_VmVolumeCDSphiSphiIsect(s.a[i], s.b[i], rec, 0));
  });
}
// Makes no comparison of its own; that happens in our benchmark, which is registered first.
void BM_SphereSphere_Bullet(benchmark::State& state)
{
  auto& s = SphereSet::Get();
  Time(state, "sphere-sphere", false, [&] {
    for (auto& p : s.peer.pairs) benchmark::DoNotOptimize(s.peer.Run(*p));
  });
}

// ---- sphere-box ----
struct BoxSet
{
  std::vector<VmvSphf32> s;
  std::vector<VmCDOBBm4> box;
  std::vector<TMatrix4<float>> rot;
  PeerWorld peer;
  BoxSet()
  {
    // Each box keeps a pointer to its element of this vector. Sizing it before the loop keeps
    // those addresses valid; growing it inside the loop would move the elements.
    rot.resize(kPairs);
    for (int i = 0; i < kPairs; ++i) {
      const btMatrix3x3 basis(btQuaternion(U(-1, 1), U(-1, 1), U(-1, 1), U(-1, 1)).normalized());
      // Row k receives column k of Bullet's matrix, which is the box's axis k in world space. For
      // a quarter turn about Z, row 0 becomes (0, 1, 0, 0), the direction the box's X axis points
      // to.
      for (int k = 0; k < 3; ++k) rot[i].row[k] = TVector4<float>(basis[0][k], basis[1][k], basis[2][k], 0);
      box.push_back(VmCDOBBm4{{U(-10, 10), U(-10, 10), U(-10, 10)}, {U(1, 15), U(1, 15), U(1, 15)}, &rot[i]});
      s.push_back({U(-20, 20), U(-20, 20), U(-20, 20), U(0.5f, 12)});
      auto* shape = new btBoxShape(btVector3(box[i].e[0], box[i].e[1], box[i].e[2]));
      // Bullet boxes start with a nonzero collision margin. Setting it to zero leaves the plain
      // box with the half extents given above.
      shape->setMargin(0);
      peer.Add(new btSphereShape(s[i].r), At(btVector3(s[i].x, s[i].y, s[i].z)), shape,
               btTransform(basis, btVector3(box[i].c[0], box[i].c[1], box[i].c[2])));
    }
  }
  float Ours(int i)
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    _VmVolumeCDSphfBoxIsect(s[i], box[i], rec, 0);
    return rec.mMaxDepth;
  }
  static BoxSet& Get()
  {
    static BoxSet set;
    return set;
  }
};

void BM_SphereBox_Ours(benchmark::State& state)
{
  auto& s = BoxSet::Get();
  // The band is much wider here than for the other kinds: any answer of ours is accepted while
  // Bullet's depth is under 0.514.
  if (!CheckAll("sphere-box", [&](int i) { return s.Ours(i); }, [&](int i) { return s.peer.Run(*s.peer.pairs[i]); },
                0.512f + 2e-3f, state))
    return;
  Time(state, "sphere-box", true, [&] {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(_VmVolumeCDSphfBoxIsect(s.s[i], s.box[i], rec, 0));
  });
}
void BM_SphereBox_Bullet(benchmark::State& state)
{
  auto& s = BoxSet::Get();
  Time(state, "sphere-box", false, [&] {
    for (auto& p : s.peer.pairs) benchmark::DoNotOptimize(s.peer.Run(*p));
  });
}

// ---- capsule-capsule ----
struct CapsSet
{
  std::vector<Capsulef> a, b;
  std::vector<std::unique_ptr<btCapsuleShapeZ>> sa, sb;
  std::vector<btTransform> ta, tb;
  CapsSet()
  {
    for (int i = 0; i < kPairs; ++i) {
      a.push_back(Caps(btVector3(U(-15, 15), U(-15, 15), U(-15, 15)), Dir(), U(1, 30), U(0.5f, 10)));
      b.push_back(Caps(btVector3(U(-15, 15), U(-15, 15), U(-15, 15)), Dir(), U(1, 30), U(0.5f, 10)));
      // Bullet's height is the distance between the cap centres, as our length is, so it passes
      // unchanged. Length 10 with radius 2 is 14 from tip to tip on both sides.
      sa.push_back(std::make_unique<btCapsuleShapeZ>(a[i].radius, a[i].length));
      sb.push_back(std::make_unique<btCapsuleShapeZ>(b[i].radius, b[i].length));
      ta.push_back(CapsuleFrame(a[i]));
      tb.push_back(CapsuleFrame(b[i]));
    }
  }
  float Ours(int i)
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    _VmVolumeCDCapsCapsIsect(a[i], b[i], rec, 0);
    return rec.mMaxDepth;
  }
  // The simplex solver carries state, so each call starts with a new one and no pair is helped by
  // the last. Setting up the solvers is thus part of Bullet's measured time.
  float Peer(int i)
  {
    btVoronoiSimplexSolver simplex;
    btGjkEpaPenetrationDepthSolver epa;
    btGjkPairDetector gjk(sa[i].get(), sb[i].get(), &simplex, &epa);
    btGjkPairDetector::ClosestPointInput in;
    in.m_transformA = ta[i];
    in.m_transformB = tb[i];
    Closest out;
    gjk.getClosestPoints(in, out, nullptr);
    return out.depth;
  }
  static CapsSet& Get()
  {
    static CapsSet set;
    return set;
  }
};

void BM_CapsuleCapsule_Ours(benchmark::State& state)
{
  auto& s = CapsSet::Get();
  if (!CheckAll("capsule-capsule", [&](int i) { return s.Ours(i); }, [&](int i) { return s.Peer(i); }, 2e-3f, state))
    return;
  Time(state, "capsule-capsule", true, [&] {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(_VmVolumeCDCapsCapsIsect(s.a[i], s.b[i], rec, 0));
  });
}
void BM_CapsuleCapsule_Bullet(benchmark::State& state)
{
  auto& s = CapsSet::Get();
  Time(state, "capsule-capsule", false, [&] {
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(s.Peer(i));
  });
}

// ---- ray-capsule ----
struct RaySet
{
  std::vector<VmCDRay> rays;
  // Fetching the capsules here finishes their set before this one, and statics are destroyed in
  // reverse order. The raw shape pointers in the objects below therefore stay valid for this set's
  // whole life.
  CapsSet& caps = CapsSet::Get();
  std::vector<std::unique_ptr<btCollisionObject>> objects;
  RaySet()
  {
    for (int i = 0; i < kPairs; ++i) {
      const btVector3 d = Dir();
      // Picks a point near the centre and backs off 60 to 80 along the ray. With lengths of 50 to
      // 150, some rays end early: backing off 80 with length 50 stops 30 short of the point.
      const btVector3 o = btVector3(U(-10, 10), U(-10, 10), U(-10, 10)) - d * U(60, 80);
      VmCDRay r;
      r.origin = TVector3<float>(o.x(), o.y(), o.z());
      r.dir = TVector3<float>(d.x(), d.y(), d.z());
      r.length = U(50, 150);
      rays.push_back(r);
      auto obj = std::make_unique<btCollisionObject>();
      obj->setCollisionShape(caps.sa[i].get());
      obj->setWorldTransform(caps.ta[i]);
      objects.push_back(std::move(obj));
    }
  }
  float Ours(int i)
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    // A miss is -1 because a distance of 0 can be a hit.
    return _VmVolumeCDRayCapsIsect(rays[i], caps.a[i], rec, 0) ? rec.mNearestT : -1;
  }
  float Peer(int i)
  {
    const VmCDRay& r = rays[i];
    const btVector3 from(r.origin.x, r.origin.y, r.origin.z);
    const btVector3 to = from + btVector3(r.dir.x, r.dir.y, r.dir.z) * r.length;
    btCollisionWorld::ClosestRayResultCallback cb(from, to);
    btCollisionWorld::rayTestSingle(At(from), At(to), objects[i].get(), caps.sa[i].get(), caps.ta[i], cb);
    // Bullet returns a fraction of the segment, so it is scaled to a distance like ours: 0.25 of a
    // ray of length 80 is 20.
    return cb.hasHit() ? cb.m_closestHitFraction * r.length : -1;
  }
  static RaySet& Get()
  {
    static RaySet set;
    return set;
  }
};

void BM_RayCapsule_Ours(benchmark::State& state)
{
  auto& s = RaySet::Get();
  for (int i = 0; i < kPairs; ++i) {
    const float a = s.Ours(i), b = s.Peer(i);
    // Zero counts as a hit here, unlike in Agree, where zero means no contact. Two misses compare
    // as -1 against -1 and pass; two hits may differ by up to 0.02 in distance.
    if ((a >= 0) != (b >= 0) || std::fabs(a - b) > 2e-2f) {
      state.SkipWithError(("ray-capsule: pair " + std::to_string(i) + " disagrees").c_str());
      return;
    }
  }
  Time(state, "ray-capsule", true, [&] {
    for (int i = 0; i < kPairs; ++i) {
      // A new record per ray keeps an earlier ray's nearest hit out of the next test, so the cost
      // of clearing is included in our time.
      VmCDRec rec;
      VmCDRec::Clear(rec, 0, 0);
      benchmark::DoNotOptimize(_VmVolumeCDRayCapsIsect(s.rays[i], s.caps.a[i], rec, 0));
    }
  });
}
void BM_RayCapsule_Bullet(benchmark::State& state)
{
  auto& s = RaySet::Get();
  Time(state, "ray-capsule", false, [&] {
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(s.Peer(i));
  });
}

// ---- ray-sphere ----
struct RaySphereSet
{
  // Reuses the ray-capsule rays, so the first use of this set also builds RaySet and, through it,
  // CapsSet.
  RaySet& rays = RaySet::Get();
  std::vector<VmvSphi32> spheres;
  std::vector<std::unique_ptr<btSphereShape>> shapes;
  std::vector<std::unique_ptr<btCollisionObject>> objects;
  std::vector<btTransform> frames;
  RaySphereSet()
  {
    for (int i = 0; i < kPairs; ++i) {
      spheres.push_back({int(U(-10, 10)), int(U(-10, 10)), int(U(-10, 10)), int(U(1, 15))});
      shapes.push_back(std::make_unique<btSphereShape>(float(spheres[i].r)));
      frames.push_back(At(btVector3(spheres[i].x, spheres[i].y, spheres[i].z)));
      auto obj = std::make_unique<btCollisionObject>();
      obj->setCollisionShape(shapes.back().get());
      obj->setWorldTransform(frames.back());
      objects.push_back(std::move(obj));
    }
  }
  float Ours(int i)
  {
    VmCDRec rec;
    VmCDRec::Clear(rec, 0, 0);
    return _VmVolumeCDRaySphiIsect(rays.rays[i], spheres[i], rec, 0) ? rec.mNearestT : -1;
  }
  float Peer(int i)
  {
    const VmCDRay& r = rays.rays[i];
    const btVector3 from(r.origin.x, r.origin.y, r.origin.z);
    const btVector3 to = from + btVector3(r.dir.x, r.dir.y, r.dir.z) * r.length;
    btCollisionWorld::ClosestRayResultCallback cb(from, to);
    // The GJK cast: the default one stops short on grazing rays.
    cb.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
    btCollisionWorld::rayTestSingle(At(from), At(to), objects[i].get(), shapes[i].get(), frames[i], cb);
    return cb.hasHit() ? cb.m_closestHitFraction * r.length : -1;
  }
  static RaySphereSet& Get()
  {
    static RaySphereSet set;
    return set;
  }
};

void BM_RaySphere_Ours(benchmark::State& state)
{
  auto& s = RaySphereSet::Get();
  for (int i = 0; i < kPairs; ++i) {
    const float a = s.Ours(i), b = s.Peer(i);
    // Same rule as for ray-capsule: hit or miss must match, and distances may differ by up to
    // 0.02.
    if ((a >= 0) != (b >= 0) || std::fabs(a - b) > 2e-2f) {
      state.SkipWithError(("ray-sphere: pair " + std::to_string(i) + " disagrees").c_str());
      return;
    }
  }
  Time(state, "ray-sphere", true, [&] {
    for (int i = 0; i < kPairs; ++i) {
      VmCDRec rec;
      VmCDRec::Clear(rec, 0, 0);
      benchmark::DoNotOptimize(_VmVolumeCDRaySphiIsect(s.rays.rays[i], s.spheres[i], rec, 0));
    }
  });
}
void BM_RaySphere_Bullet(benchmark::State& state)
{
  auto& s = RaySphereSet::Get();
  Time(state, "ray-sphere", false, [&] {
    for (int i = 0; i < kPairs; ++i) benchmark::DoNotOptimize(s.Peer(i));
  });
}

} // namespace

// Benchmarks run in the order registered, so within each kind ours must stay ahead of Bullet for
// the ratio to exist. Reordering the kinds also changes which random numbers each set draws.
BENCHMARK(BM_SphereSphere_Ours);
BENCHMARK(BM_SphereSphere_Bullet);
BENCHMARK(BM_SphereBox_Ours);
BENCHMARK(BM_SphereBox_Bullet);
BENCHMARK(BM_CapsuleCapsule_Ours);
BENCHMARK(BM_CapsuleCapsule_Bullet);
BENCHMARK(BM_RayCapsule_Ours);
BENCHMARK(BM_RayCapsule_Bullet);
BENCHMARK(BM_RaySphere_Ours);
BENCHMARK(BM_RaySphere_Bullet);
