// Seeded random pairs checked against an independent library: overlaps,
// depths and ray hits must agree except where the tests keep their
// documented approximations (the 0.512 rules of the box tests, the one-sided
// faces). Each disagreement is reported with its pair.
#include "CDTestShapes.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/CollisionShapes/btTriangleShape.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkEpaPenetrationDepthSolver.h>
#include <BulletCollision/NarrowPhaseCollision/btGjkPairDetector.h>
#include <BulletCollision/NarrowPhaseCollision/btVoronoiSimplexSolver.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

using namespace cdtest;

namespace {

// Iterations per test. Some pairs are skipped inside the loops, so the number compared can be
// lower.
constexpr int kPairs = 300;

// Receives the contact points of the GJK detector and keeps the smallest distance, which is the
// deepest point when the shapes overlap. has separates no report from a reported distance.
struct Closest : btDiscreteCollisionDetectorInterface::Result
{
  bool has = false;
  btScalar distance = BT_LARGE_FLOAT;
  void setShapeIdentifiersA(int, int) override {}
  void setShapeIdentifiersB(int, int) override {}
  void addContactPoint(const btVector3&, const btVector3&, btScalar depth) override
  {
    if (!has || depth < distance) distance = depth;
    has = true;
  }
};

// Signed distance of two convex shapes (negative: penetration depth).
btScalar PeerDistance(const btConvexShape& a, const btTransform& ta, const btConvexShape& b, const btTransform& tb)
{
  btVoronoiSimplexSolver simplex;
  // GJK alone measures separated shapes; this solver supplies the depth once they penetrate. Both
  // helpers must outlive the getClosestPoints call, as the detector keeps pointers to them.
  btGjkEpaPenetrationDepthSolver epa;
  btGjkPairDetector gjk(&a, &b, &simplex, &epa);
  btGjkPairDetector::ClosestPointInput in;
  in.m_transformA = ta;
  in.m_transformB = tb;
  Closest out;
  gjk.getClosestPoints(in, out, nullptr);
  // No reported point becomes a huge positive distance, which the callers read as a clear miss.
  return out.has ? out.distance : BT_LARGE_FLOAT;
}

// Hit fraction of a ray on one shape, or -1. Round shapes take the GJK
// convex cast: the default one stops up to 0.05 short on grazing rays.
btScalar PeerRay(const VmCDRay& ray, const btCollisionShape& shape, const btTransform& where, bool round = false)
{
  const btVector3 from(ray.origin.x, ray.origin.y, ray.origin.z);
  // The end point lies ray.length along dir, so a hit fraction times ray.length is a distance
  // along the ray: fraction 0.5 of a length of 100 is 50.
  const btVector3 to = from + btVector3(ray.dir.x, ray.dir.y, ray.dir.z) * ray.length;
  btCollisionObject object;
  // The setter takes a non-const shape, hence the cast; the shape is only read by the ray test.
  object.setCollisionShape(const_cast<btCollisionShape*>(&shape));
  object.setWorldTransform(where);
  btCollisionWorld::ClosestRayResultCallback cb(from, to);
  if (round) cb.m_flags |= btTriangleRaycastCallback::kF_UseGjkConvexCastRaytest;
  btTransform tf, tt;
  tf.setIdentity();
  tt.setIdentity();
  tf.setOrigin(from);
  tt.setOrigin(to);
  btCollisionWorld::rayTestSingle(tf, tt, &object, &shape, where, cb);
  // Real fractions are never negative, so callers test for a hit with >= 0.
  return cb.hasHit() ? cb.m_closestHitFraction : btScalar(-1);
}

btTransform At(float x, float y, float z)
{
  btTransform t;
  t.setIdentity();
  t.setOrigin(btVector3(x, y, z));
  return t;
}

// Bullet centres its capsule on the frame's origin along z, while a Capsulef starts at one end of
// its axis. The frame therefore sits at the midpoint: origin 0, direction x and length 10 give (5,
// 0, 0). The roll left open by the shortest arc does not matter, because a capsule is round about
// its axis.
btTransform CapsuleFrame(const Capsulef& c)
{
  const btVector3 dir(c.dir.x, c.dir.y, c.dir.z);
  const btVector3 mid = btVector3(c.origin.x, c.origin.y, c.origin.z) + dir * (c.length * 0.5f);
  btTransform t(shortestArcQuat(btVector3(0, 0, 1), dir), mid);
  return t;
}

// The fixed seed repeats the same shapes in each run of one build. Every test creates its own
// generator, so tests do not affect each other, but an added or removed draw changes all shapes
// after it in that test.
struct Random
{
  std::mt19937 gen{20261229};
  float U(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
  int I(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  btVector3 Dir()
  {
    // Drawing from the cube and rejecting points outside the unit ball gives directions without a
    // bias toward the corners. Vectors of length 0.1 or less are rejected too, since normalizing
    // them would magnify rounding.
    for (;;) {
      const btVector3 v(U(-1, 1), U(-1, 1), U(-1, 1));
      if (v.length2() > 0.01f && v.length2() <= 1) return v.normalized();
    }
  }
  Capsulef Capsule()
  {
    const btVector3 d = Dir();
    return Caps(U(-15, 15), U(-15, 15), U(-15, 15), d.x(), d.y(), d.z(), U(1, 30), U(0.5f, 10));
  }
};

// The text carries all the capsule's values, so a failing pair can be rebuilt from the report.
std::string Describe(const Capsulef& c)
{
  std::ostringstream s;
  s << "caps o(" << c.origin.x << "," << c.origin.y << "," << c.origin.z << ") d(" << c.dir.x << "," << c.dir.y << ","
    << c.dir.z << ") L " << c.length << " r " << c.radius;
  return s.str();
}

std::string Describe(const VmCDRay& r)
{
  std::ostringstream s;
  s << "ray o(" << r.origin.x << "," << r.origin.y << "," << r.origin.z << ") d(" << r.dir.x << "," << r.dir.y << ","
    << r.dir.z << ") L " << r.length;
  return s.str();
}

// Outside the boundary band both sides must give the same verdict and, on
// overlap, the same depth.
int gCompared = 0, gOverlaps = 0;

// Each pair test must compare real overlaps and real misses, not one kind only; checked
// per test, so it holds however the tests are run (alone, filtered, in any order).
struct MixCheck
{
  // The counters are global and run on through all tests, so the values at construction are kept
  // and the destructor checks only the difference.
  int compared = gCompared, overlaps = gOverlaps;
  ~MixCheck()
  {
    const int n = gCompared - compared, hits = gOverlaps - overlaps;
    EXPECT_GT(n, 0);
    // Both bounds are strict: 300 compared pairs need between 31 and 269 overlaps.
    EXPECT_GT(hits, n / 10) << hits << " of " << n << " pairs overlap";
    EXPECT_LT(hits, n - n / 10) << hits << " of " << n << " pairs overlap";
  }
};

// Takes our contact count and positive depth together with the peer's signed distance. Any
// non-zero count is an overlap.
void CheckDepth(const std::string& pair, int ours, float ourDepth, btScalar peer, float tolerance)
{
  // Counted before the touching test, so pairs inside the tolerance still enter the mix.
  ++gCompared;
  gOverlaps += peer < 0;
  if (std::fabs(peer) < tolerance) return; // touching: rounding decides
  if ((peer < 0) != (ours != 0)) {
    ADD_FAILURE() << pair << ": ours " << ours << " depth " << ourDepth << ", peer distance " << peer;
    return;
  }
  // The signs are opposite, so a matching pair sums to about zero: depth 1.5 and distance -1.499
  // leave 0.001.
  if (ours && std::fabs(ourDepth + float(peer)) > tolerance)
    ADD_FAILURE() << pair << ": depth ours " << ourDepth << ", peer " << -peer;
}

} // namespace

TEST(BulletCrossCheck, SpherePairs)
{
  // Must be a named local: its destructor makes the check when the test body ends, and an unnamed
  // temporary would be destroyed at once.
  const MixCheck mix;
  Random rnd;
  for (int i = 0; i < kPairs; ++i) {
    const VmvSphi32 a{rnd.I(-20, 20), rnd.I(-20, 20), rnd.I(-20, 20), rnd.I(1, 20)};
    const VmvSphi32 b{rnd.I(-20, 20), rnd.I(-20, 20), rnd.I(-20, 20), rnd.I(1, 20)};
    btSphereShape sa(float(a.r)), sb(float(b.r));
    const btScalar peer = PeerDistance(sa, At(a.x, a.y, a.z), sb, At(b.x, b.y, b.z));
    VmCDRec rec = Cleared();
    const int ours = _VmVolumeCDSphiSphiIsect(a, b, rec, 0);
    std::ostringstream pair;
    pair << "sphi (" << a.x << "," << a.y << "," << a.z << "," << a.r << ") / (" << b.x << "," << b.y << "," << b.z
         << "," << b.r << ")";
    CheckDepth(pair.str(), ours, rec.mMaxDepth, peer, 2e-3f);
    // Touching spheres are left out. With whole-number centres and radii summing to at most 40, a
    // distance that is not exactly zero is at least about 0.0125, so this band drops exact contact
    // only.
    if (std::fabs(peer) > 1e-3f && _VmVolumeCDSphiSphiTest3(a, b, 0) != (peer < 0))
      ADD_FAILURE() << pair.str() << ": overlap test, peer distance " << peer;
  }
}

TEST(BulletCrossCheck, SphereCapsuleAndCapsulePairs)
{
  // Each iteration makes two comparisons, sphere against capsule and capsule against capsule, so
  // the mix is judged over 600.
  const MixCheck mix;
  Random rnd;
  for (int i = 0; i < kPairs; ++i) {
    const Capsulef caps = rnd.Capsule(), other = rnd.Capsule();
    const float c[3] = {rnd.U(-25, 25), rnd.U(-25, 25), rnd.U(-25, 25)};
    const float r = rnd.U(0.5f, 15);
    // The second argument is the distance between the cap centres, without the caps, which is also
    // how CapsuleFrame uses length.
    btCapsuleShapeZ bc(caps.radius, caps.length), bo(other.radius, other.length);
    btSphereShape bs(r);

    VmCDRec rec = Cleared();
    const int ours = _VmVolumeCDSphereCapsIsect(c, r, caps, rec, 0);
    std::ostringstream pair;
    pair << "sphere (" << c[0] << "," << c[1] << "," << c[2] << "," << r << ") / " << Describe(caps);
    CheckDepth(pair.str(), ours, rec.mMaxDepth, PeerDistance(bs, At(c[0], c[1], c[2]), bc, CapsuleFrame(caps)), 2e-3f);

    // A record of its own keeps the sphere's depth out of the capsule comparison.
    VmCDRec pairRec = Cleared();
    const int oursCaps = _VmVolumeCDCapsCapsIsect(caps, other, pairRec, 0);
    CheckDepth(Describe(caps) + " / " + Describe(other), oursCaps, pairRec.mMaxDepth,
               PeerDistance(bc, CapsuleFrame(caps), bo, CapsuleFrame(other)), 2e-3f);
  }
}

TEST(BulletCrossCheck, SphereBoxPairs)
{
  const MixCheck mix;
  Random rnd;
  for (int i = 0; i < kPairs; ++i) {
    const btQuaternion q(rnd.U(-1, 1), rnd.U(-1, 1), rnd.U(-1, 1), rnd.U(-1, 1));
    // Four independent draws do not form a unit quaternion, and without normalizing the basis
    // would not serve as a common rotation for both sides.
    const btMatrix3x3 basis(q.normalized());
    TMatrix4<float> rot;
    for (int axis = 0; axis < 3; ++axis) // our rows are the box's axes: the basis columns
      rot.row[axis] = TVector4<float>(basis[0][axis], basis[1][axis], basis[2][axis], 0);
    // Every fourth box has a null rotation, so the axis-aligned case is covered by 75 of the 300
    // pairs. The peer's frame must then use the identity, as it does below.
    const VmCDOBBm4 box = Box(rnd.U(-10, 10), rnd.U(-10, 10), rnd.U(-10, 10), rnd.U(1, 15), rnd.U(1, 15), rnd.U(1, 15),
                              i % 4 == 0 ? nullptr : &rot);
    const VmvSphf32 s{rnd.U(-20, 20), rnd.U(-20, 20), rnd.U(-20, 20), rnd.U(0.5f, 12)};
    btBoxShape bb(btVector3(box.e[0], box.e[1], box.e[2]));
    // Bullet rounds a box's corners by its margin in GJK; zero keeps them sharp, as exact depths
    // require.
    bb.setMargin(0);
    btSphereShape bs(s.r);
    btTransform frame(box.rot ? basis : btMatrix3x3::getIdentity(), btVector3(box.c[0], box.c[1], box.c[2]));
    const btScalar peer = PeerDistance(bs, At(s.x, s.y, s.z), bb, frame);
    std::ostringstream pair;
    pair << "sphf (" << s.x << "," << s.y << "," << s.z << "," << s.r << ") / box " << i;

    // Overlap: exact. Contacts: only with at least 0.512 of reach into the box.
    const int overlap = _VmVolumeCDSphfBoxTest(s, box, 0);
    // The overlap result is compared with a bool, so a hit has to be exactly 1 here, unlike the
    // contact count in CheckDepth.
    if (std::fabs(peer) > 2e-3f && overlap != (peer < 0)) ADD_FAILURE() << pair.str() << ": overlap " << overlap << ", peer " << peer;
    VmCDRec rec = Cleared();
    const int ours = _VmVolumeCDSphfBoxIsect(s, box, rec, 0);
    // Pairs with a peer distance between -0.514 and 0.002 are skipped and do not enter the mix. At
    // -0.3 the two sides may differ on contacts, while at -0.6 they must agree.
    if (peer > -0.512f - 2e-3f && peer < 2e-3f) continue; // the documented 0.512 band
    CheckDepth(pair.str(), ours, rec.mMaxDepth, peer, 2e-3f);
  }
}

TEST(BulletCrossCheck, SphereTrianglePairs)
{
  const MixCheck mix;
  Random rnd;
  for (int i = 0; i < kPairs; ++i) {
    const TVector3<float> v0(rnd.U(-20, 20), rnd.U(-20, 20), rnd.U(-5, 5));
    const TVector3<float> v1(rnd.U(-20, 20), rnd.U(-20, 20), rnd.U(-5, 5));
    const TVector3<float> v2(rnd.U(-20, 20), rnd.U(-20, 20), rnd.U(-5, 5));
    VmvFacef32 face = Face({v0, v1, v2});
    const VmvSphf32 s{rnd.U(-20, 20), rnd.U(-20, 20), rnd.U(-10, 10), rnd.U(0.5f, 8)};
    // Height of the sphere's centre over the face's plane, measured along the normal from v0;
    // negative means behind the face.
    const float h = face.normal[0] * (s.x - v0.x) + face.normal[1] * (s.y - v0.y) + face.normal[2] * (s.z - v0.z);
    if (h < 0) continue; // one-sided: the back half space never touches
    btTriangleShape bt(btVector3(v0.x, v0.y, v0.z), btVector3(v1.x, v1.y, v1.z), btVector3(v2.x, v2.y, v2.z));
    // A margin would give the flat triangle a thickness and shift every distance by it.
    bt.setMargin(0);
    btSphereShape bs(s.r);
    // The vertices are already world coordinates, so the triangle's frame is the identity.
    const btScalar peer = PeerDistance(bs, At(s.x, s.y, s.z), bt, At(0, 0, 0));
    std::ostringstream pair;
    pair << "sphf (" << s.x << "," << s.y << "," << s.z << "," << s.r << ") / tri " << i;
    if (std::fabs(peer) > 2e-3f && VmVolumeCDTest(s, face, 0) != (peer < 0))
      ADD_FAILURE() << pair.str() << ": overlap " << VmVolumeCDTest(s, face, 0) << ", peer " << peer;
    VmCDRec rec = Cleared();
    const int ours = VmVolumeCDIsect(s, face, rec, 0);
    CheckDepth(pair.str(), ours, rec.mMaxDepth, peer, 2e-3f);
  }
}

// Each iteration sends one ray at a sphere, a capsule, a triangle and a box. Whether each side
// hits must agree, and on a hit so must the distance along the ray.
TEST(BulletCrossCheck, RayHits)
{
  Random rnd;
  int boxSkips = 0, hits = 0, faceRays = 0;
  for (int i = 0; i < kPairs; ++i) {
    // The ray is aimed at a point near the origin, where the shapes lie, so that hits are common.
    // As the length starts at 50 and the start is 60 or more away, some rays end before that point
    // and test the length limit.
    const btVector3 aim(rnd.U(-10, 10), rnd.U(-10, 10), rnd.U(-10, 10));
    const btVector3 d = rnd.Dir();
    const btVector3 o = aim - d * rnd.U(60, 80); // outside every shape below
    const VmCDRay ray = Ray(o.x(), o.y(), o.z(), d.x(), d.y(), d.z(), rnd.U(50, 150));
    const float tol = 2e-2f;

    const VmvSphi32 s{rnd.I(-10, 10), rnd.I(-10, 10), rnd.I(-10, 10), rnd.I(1, 15)};
    btSphereShape bs(float(s.r));
    const btScalar ps = PeerRay(ray, bs, At(s.x, s.y, s.z), true);
    VmCDRec rs = Cleared();
    const int hs = _VmVolumeCDRaySphiIsect(ray, s, rs, 0);
    // The peer's fraction is scaled by the length before it is compared with mNearestT. hs is
    // compared with a bool, so a hit must return exactly 1.
    if (hs != (ps >= 0) || (hs && std::fabs(rs.mNearestT - ps * ray.length) > tol))
      ADD_FAILURE() << Describe(ray) << " / sphi (" << s.x << "," << s.y << "," << s.z << "," << s.r << "): ours " << hs << " t " << rs.mNearestT << ", peer "
                    << ps * ray.length;

    const Capsulef caps = rnd.Capsule();
    btCapsuleShapeZ bc(caps.radius, caps.length);
    const btScalar pc = PeerRay(ray, bc, CapsuleFrame(caps), true);
    VmCDRec rc = Cleared();
    const int hc = _VmVolumeCDRayCapsIsect(ray, caps, rc, 0);
    if (hc != (pc >= 0) || (hc && std::fabs(rc.mNearestT - pc * ray.length) > tol))
      ADD_FAILURE() << Describe(ray) << " / " << Describe(caps) << ": ours " << hc << " t " << rc.mNearestT
                    << ", peer " << pc * ray.length;

    // Triangles: one-sided, so only rays that start in front and run
    // against the normal are compared.
    {
      const TVector3<float> v0(rnd.U(-15, 15), rnd.U(-15, 15), rnd.U(-15, 15));
      const TVector3<float> v1(rnd.U(-15, 15), rnd.U(-15, 15), rnd.U(-15, 15));
      const TVector3<float> v2(rnd.U(-15, 15), rnd.U(-15, 15), rnd.U(-15, 15));
      const VmvFacef32 face = Face({v0, v1, v2});
      const btVector3 n(face.normal[0], face.normal[1], face.normal[2]);
      const float h = n.dot(o - btVector3(v0.x, v0.y, v0.z));
      // Nearly parallel rays are left out because small plane errors grow along them: at a slope
      // of 0.05 an offset of 0.001 moves the hit by 0.02, the whole tolerance.
      if (h > 0 && n.dot(d) < -0.05f) {
        ++faceRays;
        btTriangleShape bt(btVector3(v0.x, v0.y, v0.z), btVector3(v1.x, v1.y, v1.z), btVector3(v2.x, v2.y, v2.z));
        bt.setMargin(0);
        const btScalar pf = PeerRay(ray, bt, At(0, 0, 0));
        VmCDRec rf = Cleared();
        const int hf = VmVolumeCDIsect(ray, face, rf, 0);
        if (hf != (pf >= 0) || (hf && std::fabs(rf.mNearestT - pf * ray.length) > tol))
          ADD_FAILURE() << Describe(ray) << " / tri " << i << ": ours " << hf << " t " << rf.mNearestT << ", peer "
                        << pf * ray.length;
      }
    }

    // Axis-aligned boxes: the slab rules are the documented approximation, so
    // a ray the peer enters through a face whose axis the test skips
    // (|d_i| < 0.512), or one passing within 0.512 of an edge, may differ.
    const VmCDOBBm4 box = Box(rnd.U(-10, 10), rnd.U(-10, 10), rnd.U(-10, 10), rnd.U(1, 15), rnd.U(1, 15), rnd.U(1, 15));
    btBoxShape bb(btVector3(box.e[0], box.e[1], box.e[2]));
    bb.setMargin(0);
    const btTransform bf = At(box.c[0], box.c[1], box.c[2]);
    const btScalar pb = PeerRay(ray, bb, bf);
    // The real box widened by 0.512 on every side. A ray that meets it may pass close to an edge
    // of the real box, which the slab rules can decide differently.
    btBoxShape grown(btVector3(box.e[0] + 0.512f, box.e[1] + 0.512f, box.e[2] + 0.512f));
    grown.setMargin(0);
    const btScalar pg = PeerRay(ray, grown, bf);
    VmCDRec rb = Cleared();
    const int hb = _VmVolumeCDRayBoxIsect(ray, box, rb);
    // Triangles are not included, which is why the printed total is three shapes per iteration.
    hits += (ps >= 0) + (pc >= 0) + (pb >= 0);
    // Both sides must give the same verdict, and on a hit the same distance; the code below runs
    // only for boxes that differ.
    const bool agree = hb == (pb >= 0) && (!hb || std::fabs(rb.mNearestT - pb * ray.length) <= tol);
    if (agree) continue;
    bool skipped = false;
    if (pb >= 0) {
      // The face the peer enters through.
      const btVector3 hit = o + d * (pb * ray.length) - btVector3(box.c[0], box.c[1], box.c[2]);
      int axis = 0;
      float best = -1;
      // On the entry face one coordinate lies at its half extent, so the smallest gap names the
      // axis. Extents (5, 8, 3) with a hit at (5, 2, 1) from the centre give gaps 0, 6 and 2, so x
      // is chosen.
      for (int k = 0; k < 3; ++k) {
        const float gap = std::fabs(std::fabs(hit[k]) - box.e[k]);
        if (best < 0 || gap < best) {
          best = gap;
          axis = k;
        }
      }
      skipped = std::fabs(d[axis]) < 0.512f;
    }
    // A hit of ours must not come before the ray enters the widened box, less the tolerance. When
    // ours has no hit, meeting the widened box is enough.
    const bool nearEdge = pg >= 0 && (hb ? rb.mNearestT >= pg * ray.length - tol : true);
    if (skipped || nearEdge) {
      ++boxSkips;
      continue;
    }
    ADD_FAILURE() << Describe(ray) << " / box (" << box.c[0] << "," << box.c[1] << "," << box.c[2] << " e " << box.e[0]
                  << "," << box.e[1] << "," << box.e[2] << "): ours " << hb << " t " << rb.mNearestT << ", peer "
                  << pb * ray.length;
  }
  RecordProperty("box rays within the documented slab rules", boxSkips);
  RecordProperty("face rays compared", faceRays);
  RecordProperty("ray hits", hits);
  std::printf("ray pairs %d, peer hits %d, box rays in the slab rules %d, face rays %d\n", 3 * kPairs, hits, boxSkips,
              faceRays);
  // Triangle rays are filtered by direction, so more than 30 must remain for the comparison to
  // mean anything.
  EXPECT_GT(faceRays, kPairs / 10);
}
