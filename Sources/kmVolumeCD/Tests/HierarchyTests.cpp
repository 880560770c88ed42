#include "CDTestShapes.h"

#include "kmVolumeCD/VmCDHierarchy.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace cdtest;

namespace {

using H = VmvHierarchyElm;

// Owns a hierarchy built for one test.
struct Tree
{
  H* root = nullptr;
  Tree() = default;
  explicit Tree(H* r) : root(r) {}
  ~Tree() { H::ReleaseTree(root); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};

H* Sphf(float x, float y, float z, float r, H* next = nullptr, H* child = nullptr)
{
  const VmvSphf32 s{x, y, z, r};
  return H::Create(H::kSphf, next, child, &s);
}
H* Sphi(int32_t x, int32_t y, int32_t z, int32_t r, H* next = nullptr, H* child = nullptr)
{
  const VmvSphi32 s{x, y, z, r};
  return H::Create(H::kSphi, next, child, &s);
}
H* CapsE(const Capsulef& c, H* next = nullptr, H* child = nullptr) { return H::Create(H::kCaps, next, child, &c); }
H* FaceE(const VmvFacef32& f, H* next = nullptr, H* child = nullptr) { return H::Create(H::kFace, next, child, &f); }

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

void Scale(float m[16], float sx, float sy, float sz)
{
  std::copy(kIdentity, kIdentity + 16, m);
  m[0] = sx, m[5] = sy, m[10] = sz;
}

void RotZ(float m[16], float angle, float tx = 0, float ty = 0, float tz = 0)
{
  std::copy(kIdentity, kIdentity + 16, m);
  const float c = std::cos(angle), s = std::sin(angle);
  m[0] = c, m[1] = s, m[4] = -s, m[5] = c;
  m[12] = tx, m[13] = ty, m[14] = tz;
}

float Len(const float v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

} // namespace

TEST(HierarchyTransform, RadiiFollowTheLongestBasisColumn)
{
  struct Case
  {
    const char* name;
    float m[16];
    float factor;
  };
  Case cases[3] = {{"rotation", {}, 1.0f}, {"uniform 2", {}, 2.0f}, {"(1, 2, 3)", {}, 3.0f}};
  RotZ(cases[0].m, 0.7f, 5, 6, 7);
  Scale(cases[1].m, 2, 2, 2);
  Scale(cases[2].m, 1, 2, 3);
  for (const Case& c : cases) {
    Tree src(Sphf(1, 2, 3, 4, Sphi(10, 0, 0, 4, CapsE(Caps(0, 0, 0, 1, 0, 0, 10, 4)))));
    Tree dst(H::CloneTree(src.root));
    H::TransformToWC(src.root, dst.root, c.m, nullptr);
    EXPECT_FLOAT_EQ(static_cast<VmvSphf32*>(dst.root->prim)->r, 4 * c.factor) << c.name;
    EXPECT_EQ(static_cast<VmvSphi32*>(dst.root->next->prim)->r, int32_t(4 * c.factor)) << c.name;
    EXPECT_FLOAT_EQ(static_cast<Capsulef*>(dst.root->next->next->prim)->radius, 4 * c.factor) << c.name;
  }
}

TEST(HierarchyTransform, PointsAndDegenerateCapsules)
{
  float m[16];
  RotZ(m, std::numbers::pi_v<float> / 2, 10, 0, 0);
  // The second capsule's ends coincide once the matrix flattens x away.
  Tree src(Sphi(1, 0, 0, 3, CapsE(Caps(0, 0, 0, 1, 0, 0, 10, 1))));
  Tree dst(H::CloneTree(src.root));
  H::TransformToWC(src.root, dst.root, m, nullptr);
  const auto* s = static_cast<VmvSphi32*>(dst.root->prim);
  EXPECT_EQ(s->x, 10);
  EXPECT_EQ(s->y, 1);
  EXPECT_EQ(s->z, 0);
  EXPECT_EQ(s->r, 3);
  const auto* rotated = static_cast<Capsulef*>(dst.root->next->prim);
  EXPECT_NEAR(rotated->dir.y, 1.0f, 1e-6f);
  EXPECT_NEAR(rotated->length, 10.0f, 1e-5f);

  float flat[16];
  Scale(flat, 0, 1, 1);
  H::TransformToWC(src.root, dst.root, flat, nullptr);
  const auto* c = static_cast<Capsulef*>(dst.root->next->prim);
  EXPECT_FLOAT_EQ(c->length, 1e-6f);
  EXPECT_EQ(c->dir.x, 1.0f);
  EXPECT_EQ(c->dir.y, 0.0f);
  EXPECT_EQ(c->dir.z, 0.0f);
}

TEST(HierarchyTransform, FaceEdgesAndNormal)
{
  VmvFacef32 f = Face({{0, 0, 0}, {0, 10, 0}, {10, 0, 0}});
  for (auto& e : f.edgeDir)
    for (float& v : e) v *= 5.0f; // stored edges need not be unit
  f.features = 0x12345678u;
  Tree src(FaceE(f));
  Tree dst(H::CloneTree(src.root));
  static_cast<VmvFacef32*>(dst.root->prim)->features = 7;

  float rot[16];
  RotZ(rot, 0.3f);
  H::TransformToWC(src.root, dst.root, rot, nullptr);
  const auto* out = static_cast<VmvFacef32*>(dst.root->prim);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(Len(out->edgeDir[i]), 1.0f, 1e-6f) << i;
  EXPECT_EQ(out->features, 7u) << "the mask is not written";

  float sc[16];
  Scale(sc, 1, 2, 3);
  H::TransformToWC(src.root, dst.root, sc, nullptr);
  EXPECT_NEAR(Len(out->normal), 1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(out->vertex[1][1], 20.0f);
}

TEST(HierarchyTransform, OnlyLeavesGrowTheSphereAndItsCentreStays)
{
  // A root that encloses everything, with two leaves.
  Tree src(Sphf(0, 0, 0, 100, nullptr, Sphf(10, 0, 0, 1, Sphi(0, 5, 0, 2))));
  Tree dst(H::CloneTree(src.root));
  float sphere[4] = {0, 0, 0, 0};
  H::TransformToWC(src.root, dst.root, kIdentity, sphere);
  EXPECT_FLOAT_EQ(sphere[3], 11.0f);
  EXPECT_EQ(sphere[0], 0.0f);

  // A starting radius already larger stays.
  float big[4] = {0, 0, 0, 50};
  H::TransformToWC(src.root, dst.root, kIdentity, big);
  EXPECT_EQ(big[3], 50.0f);
}

TEST(HierarchyBounds, EmptyLeavesOnlyAndBruteForce)
{
  Tree group(H::Create(H::kGroup, nullptr, nullptr, nullptr));
  const KmAabbF empty = H::GetAABB(group.root, false);
  EXPECT_FALSE(empty.Usable());
  EXPECT_EQ(empty.min[0], 1e36f);
  EXPECT_EQ(empty.max[0], -1e36f);

  Tree inner(Sphf(0, 0, 0, 1000, nullptr, Sphf(1, 2, 3, 1)));
  EXPECT_EQ(H::GetAABB(inner.root, true).max[0], 2.0f);
  EXPECT_EQ(H::GetAABB(inner.root, false).max[0], 1000.0f);

  // A random three-level tree against the union of its leaves' boxes.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-100, 100);
  H* leaves = nullptr;
  for (int i = 0; i < 6; ++i) {
    leaves = i % 3 == 0   ? Sphf(u(rng), u(rng), u(rng), 5, leaves)
             : i % 3 == 1 ? CapsE(Caps(u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), 20, 3), leaves)
                          : FaceE(Face({{u(rng), 0, 0}, {0, u(rng), 0}, {0, 0, u(rng)}}), leaves);
  }
  Tree tree(H::Create(H::kGroup, Sphi(7, 7, 7, 2), H::Create(H::kGroup, nullptr, leaves, nullptr), nullptr));
  KmAabbF expect = H::GetElmAABB(tree.root->next);
  for (const H* e = leaves; e; e = e->next) expect.Merge(H::GetElmAABB(e));
  const KmAabbF got = H::GetAABB(tree.root, true);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(got.min[a], expect.min[a]);
    EXPECT_EQ(got.max[a], expect.max[a]);
  }
}

TEST(HierarchySphereQuery, ReachAndOrder)
{
  // Capsule radius 0.9 and margin 0.9 both truncate to 0: the reach is r.
  Tree caps(CapsE(Caps(0, 0, 0, 1, 0, 0, 10, 0.9f)));
  EXPECT_FALSE(H::SphereHitsElm({5, 0.5f, 0, 0.4f}, caps.root, 0.9f));
  EXPECT_TRUE(H::SphereHitsElm({5, 0.4f, 0, 0.4f}, caps.root, 0.9f));
  EXPECT_TRUE(H::SphereHitsElm({5, 1.4f, 0, 0.4f}, caps.root, 1.0f));

  Tree sphi(Sphi(100, 0, 0, 10));
  EXPECT_TRUE(H::SphereHitsElm({105, 0, 0, 0}, sphi.root, 0));
  EXPECT_FALSE(H::SphereHitsElm({110, 0, 0, 0}, sphi.root, 0)) << "touching is no hit";

  Tree nested(Sphf(0, 0, 0, 50, nullptr, Sphf(30, 0, 0, 1, Sphf(0, 0, 0, 5))));
  const VmvSphf32 q{0, 0, 0, 1};
  EXPECT_EQ(H::FindSphereHit(q, nested.root, true, 0), nested.root->firstChild->next);
  EXPECT_EQ(H::FindSphereHit(q, nested.root, false, 0), nested.root);
  EXPECT_EQ(H::FindSphereHit({0, 500, 0, 1}, nested.root, false, 0), nullptr);
}

TEST(HierarchySphereQuery, FirstLeafInDepthFirstOrder)
{
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-50, 50);
  // Groups of leaves under inner spheres that do not bound them, so that
  // children are searched whatever their parent answers.
  H* top = nullptr;
  std::vector<const H*> order; // leaves in depth-first order, filled below
  for (int g = 0; g < 4; ++g) {
    H* kids = nullptr;
    for (int i = 0; i < 5; ++i)
      kids = i % 2 ? Sphf(u(rng), u(rng), u(rng), 8, kids) : CapsE(Caps(u(rng), u(rng), 0, 0, 1, 0, 15, 4), kids);
    top = Sphf(1000, 0, 0, 1, top, kids);
  }
  Tree tree(top);
  for (const H* g = tree.root; g; g = g->next)
    for (const H* e = g->firstChild; e; e = e->next) order.push_back(e);
  for (int trial = 0; trial < 200; ++trial) {
    const VmvSphf32 q{u(rng), u(rng), u(rng), 3};
    const H* expect = nullptr;
    for (const H* e : order)
      if (H::SphereHitsElm(q, e, 1.5f)) {
        expect = e;
        break;
      }
    EXPECT_EQ(H::FindSphereHit(q, tree.root, false, 1.5f), expect) << trial;
  }
}

// ---- traversals

namespace {

struct Outcome
{
  int count;
  int64_t contacts;
  float maxDepth;
  float nearestT;
};

template <typename S>
Outcome Traverse(const S& subject, const H* list, float swell = 0)
{
  VmCDRec rec = Cleared(swell);
  const int n = VmVolumeCDIsect(subject, list, rec, 0);
  return {n, rec.mCount, rec.mMaxDepth, rec.mNearestT};
}

// Leaves of one kind around the origin, and the same leaves under two inner
// spheres that bound them.
struct Leaves
{
  std::vector<H*> flat; // owned by flatTree
  Tree flatTree;
  Tree nestedTree;
};

H* MakeLeaf(uint32_t kind, float x, float y, float z, H* next)
{
  switch (kind) {
    case H::kSphf: return Sphf(x, y, z, 3, next);
    case H::kSphi: return Sphi(int32_t(x), int32_t(y), int32_t(z), 3, next);
    case H::kCaps: return CapsE(Caps(x, y, z, 1, 1, 0, 6, 2), next);
    default: return FaceE(Face({{x - 6, y, z - 6}, {x - 6, y, z + 6}, {x + 6, y, z + 6}, {x + 6, y, z - 6}}), next);
  }
}

} // namespace

TEST(HierarchyTraversal, EverySubjectAndKindMatchesItsLeavesTestedOneByOne)
{
  kmtest::GLogCapture quiet; // pairs without a test write notices
  const float pos[5][3] = {{0, 0, 0}, {8, 1, 0}, {-9, 0, 2}, {3, -7, 1}, {40, 40, 40}};
  for (uint32_t kind = H::kSphf; kind <= H::kFace; ++kind) {
    H* flat = nullptr;
    for (const auto& p : pos) flat = MakeLeaf(kind, p[0], p[1], p[2], flat);
    Tree flatTree(flat);
    // Two groups under enclosing inner spheres (r 80 holds every leaf).
    H* left = nullptr;
    H* right = nullptr;
    // The same leaf order as the flat list: the record's state depends on it.
    for (int k = 2; k < 5; ++k) left = MakeLeaf(kind, pos[k][0], pos[k][1], pos[k][2], left);
    for (int k = 0; k < 2; ++k) right = MakeLeaf(kind, pos[k][0], pos[k][1], pos[k][2], right);
    Tree nested(Sphi(0, 0, 0, 80, Sphf(0, 0, 0, 80, nullptr, right), left));

    const Capsulef caps = Caps(-2, 0, 0, 1, 0, 0, 6, 2);
    const VmvSphi32 sphi{1, 1, 0, 4};
    const VmvSphf32 sphf{1, 1, 0.5f, 4};
    const VmCDRay ray = Ray(-30, -2, 0.5f, 30, 2, 0, 80); // reaches the faces from their front
    const Vec3f point(0.5f, 0.5f, 0.25f);
    const VmCDOBBm4 box = Box(0, 0, 0, 3, 3, 3);
    const VmvFacef32 face = Face({{-20, 2, -20}, {-20, 2, 20}, {20, 2, 20}, {20, 2, -20}});

    const auto check = [&](const char* subject, const Outcome& a, const Outcome& b) {
      EXPECT_EQ(a.count, b.count) << subject << " kind " << kind;
      EXPECT_EQ(a.contacts, b.contacts) << subject << " kind " << kind;
      EXPECT_EQ(a.maxDepth, b.maxDepth) << subject << " kind " << kind;
      EXPECT_EQ(a.nearestT, b.nearestT) << subject << " kind " << kind;
    };
    check("capsule", Traverse(caps, flatTree.root, 1), Traverse(caps, nested.root, 1));
    check("int sphere", Traverse(sphi, flatTree.root), Traverse(sphi, nested.root));
    check("float sphere", Traverse(sphf, flatTree.root), Traverse(sphf, nested.root));
    check("ray", Traverse(ray, flatTree.root), Traverse(ray, nested.root));
    check("point", Traverse(point, flatTree.root), Traverse(point, nested.root));
    check("box", Traverse(box, flatTree.root), Traverse(box, nested.root));
    check("face", Traverse(face, flatTree.root), Traverse(face, nested.root));
    // Something must have been found, or the comparison proves little.
    if (kind != H::kFace) {
      EXPECT_GT(Traverse(sphf, flatTree.root).count, 0) << kind;
    }
  }
}

TEST(HierarchyTraversal, CullingAndEmptyLists)
{
  const VmvSphf32 s{0, 0, 0, 2};
  EXPECT_EQ(Traverse(s, nullptr).count, 0);

  // Five capsule leaves as the vehicles have them: three touch the sphere.
  H* five = nullptr;
  for (int i = 0; i < 5; ++i) five = CapsE(Caps(float(i < 3 ? 0 : 50), float(i), 0, 0, 0, 1, 4, 1), five);
  Tree vehicle(five);
  EXPECT_EQ(Traverse(s, vehicle.root).count, 3);

  // An inner sphere that misses blocks its subtree but not its sibling.
  Tree blocked(Sphf(100, 0, 0, 1, Sphf(0, 0, 0, 1), Sphf(0, 0, 0, 1)));
  EXPECT_EQ(Traverse(s, blocked.root).count, 1);

  // A face as inner node: nothing below it is tested, whatever the subject.
  kmtest::GLogCapture quiet;
  Tree faceInner(FaceE(Face({{-9, 0, -9}, {-9, 0, 9}, {9, 0, 9}, {9, 0, -9}}), nullptr, Sphf(0, 0, 0, 5)));
  EXPECT_EQ(Traverse(VmvSphf32{0, 1, 0, 3}, faceInner.root).count, 0);
  EXPECT_EQ(Traverse(Caps(0, 0, 0, 1, 0, 0, 1, 3), faceInner.root).count, 0);
  EXPECT_EQ(Traverse(Vec3f(0, 0, 0), faceInner.root).count, 0);
}

TEST(HierarchyTraversal, TouchingInnerSpheres)
{
  const VmvSphi32 subject{0, 0, 0, 5};
  // Inner spheres at distance 10 = 5 + 5: integer ones are entered, float ones not.
  Tree intInner(Sphi(10, 0, 0, 5, nullptr, Sphi(3, 0, 0, 1)));
  Tree floatInner(Sphf(10, 0, 0, 5, nullptr, Sphi(3, 0, 0, 1)));
  EXPECT_EQ(Traverse(subject, intInner.root).count, 1);
  EXPECT_EQ(Traverse(subject, floatInner.root).count, 0);
}

TEST(HierarchyTraversal, PairsSplitTheLargerRoot)
{
  // A: root radius 10 with two leaves; B: root radius 4 with one leaf.
  Tree a(Sphf(0, 0, 0, 10, nullptr, Sphf(-3, 0, 0, 1, Sphf(3, 0, 0, 2))));
  Tree b(Sphf(5, 0, 0, 4, nullptr, Sphf(4, 0, 0, 1)));
  VmCDRec rec = Cleared();
  const uint32_t before = VmCDStats[kVmCDStatSphSphTests];
  EXPECT_EQ(VmVolumeCDIsect(a.root, b.root, rec, 0), 1);
  // Roots, then B's root against A's two leaves, then the one overlapping leaf
  // against B's leaf: 1 + 2 + 1 sphere tests.
  EXPECT_EQ(VmCDStats[kVmCDStatSphSphTests] - before, 4u);
  // A's leaf (3, 0, 0) r 2 was the subject with flipped orientation twice:
  // the contact normal still points from A to B.
  EXPECT_GT(rec.mNormal[0], 0.0f);

  // Equal radii: A's root stays whole and B's is split, so B's leaf is the
  // subject only against A's leaves after A's root has been tested alone.
  Tree c(Sphf(0, 0, 0, 4, nullptr, Sphf(2, 0, 0, 1)));
  Tree d(Sphf(5, 0, 0, 4, nullptr, Sphf(3, 0, 0, 1)));
  VmCDRec rec2 = Cleared();
  const uint32_t before2 = VmCDStats[kVmCDStatSphSphTests];
  EXPECT_EQ(VmVolumeCDIsect(c.root, d.root, rec2, 0), 1);
  // Roots; C's root alone against D's leaf (leaf: D's leaf against C's children).
  EXPECT_EQ(VmCDStats[kVmCDStatSphSphTests] - before2, 3u);
  EXPECT_GT(rec2.mNormal[0], 0.0f);
}
