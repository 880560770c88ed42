/*
 * Checks how a collider is tested against a chain of candidate objects: which volumes are
 * accepted, which candidates are filtered out, what contact is recorded and what is reported. The
 * fixture puts one physics class and a small collision matrix into the process-wide world and
 * takes them out again after each test, since other tests share that world. Tests build objects
 * with Obj, link and mark them with Chain, and pass the chain to _KmCD, which clears the marks.
 * The rate-limited reports read a fake clock, so time moves only when a test advances it.
 */
#include "kmLegacyScene/Tests/SceneFixture.h"
#include "kmPhys/KmPhysCD.h"
#include "kmPhys/KmPhysWorld.h"

#include "Database/Private/LayerManager.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Carries over from test to test and is not set back, so time never runs backwards for the
// process-wide report limits.
double gNow = 1000.0;
double FakeNow()
{
  return gNow;
}

// Copies the value into a pool record. The caller must put the result into a volume record or free
// it.
template <typename T>
T* Take(const T& value)
{
  T* p = TCont::Instance<T>()->Alloc();
  *p = value;
  return p;
}

// The direction may have any length except zero, which would divide by zero: (0, 0, 2) becomes (0,
// 0, 1). The capsule's extent comes from length alone.
Capsulef Caps(float x, float y, float z, float dx, float dy, float dz, float length, float radius)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  Capsulef c;
  c.origin = TVector3<float>(x, y, z);
  c.dir = TVector3<float>(dx / n, dy / n, dz / n);
  c.length = length;
  c.radius = radius;
  return c;
}

VmCDRay Ray(float x, float y, float z, float dx, float dy, float dz, float length)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  VmCDRay r;
  r.origin = TVector3<float>(x, y, z);
  r.dir = TVector3<float>(dx / n, dy / n, dz / n);
  r.length = length;
  return r;
}

// A scene of 2^17 units (16 m) with the fake clock, class 1 in the class
// table and a 2 x 2 class-pair matrix that tests everything.
class CollisionCases : public ::testing::Test, public scenetest::SceneFixture
{
public:
  CollisionCases() : scenetest::SceneFixture(17), world(*gKmPhysWorld) {}

  void SetUp() override
  {
    gNow += 1000.0; // every report's interval has passed
    KmPhysSetClock(&FakeNow);
    while (!world.classes.IsUsed(1)) world.classes.Alloc(true);
    // The loop above allocates until index 1 is in use, because index 0 means no class. The slots
    // it takes on the way are given back in TearDown.
    cls = TCont::Instance<_KmPhysClass>()->Alloc();
    *cls = _KmPhysClass{};
    world.classes.Set(1, cls);
    world.cdMatrix.Create(2, 2, true, nullptr);
    // Four bytes cover the 2 x 2 pairs. Class 1 has matrix index 0, so its pair with itself is
    // byte 0, the one the filter test switches.
    std::memset(world.cdMatrix.data, 1, 4);
    VmCDRec::Clear(rec, 0.0f, 0.0f);
  }
  void TearDown() override
  {
    // Kinetic records are released and the objects' pointers cleared before the scene reset, so
    // that nothing in the reset can release them a second time.
    for (_KmPhysKineticProps* k : kinetics) _KmPhysKineticProps::Release(k, true);
    for (VmObj2* o : objectsWithKinetic) o->kinetic = nullptr;
    scene.Reset(true);
    // The slot is emptied before the class returns to its pool, so the table does not point at a
    // freed record.
    world.classes.Set(1, nullptr);
    TCont::Instance<_KmPhysClass>()->Free(cls);
    for (int i = 0; i < 4; ++i) world.classes.Free(i);
    world.cdMatrix.Create(0, 0, true, nullptr);
    KmPhysSetClock(nullptr);
  }

  // An object at p (units) of radius r with a volume record of the given
  // kinds; type is its flags' volume type, physClass 1.
  VmObj2* Obj(int32_t x, int32_t y, int32_t z, int32_t r, uint32_t type, uint32_t simpleKind = 0,
              void* simple = nullptr, uint32_t complexKind = 0, void* complex = nullptr, bool place = true)
  {
    const int32_t s[4] = {x, y, z, r};
    VmObj2* o = AddObject(s, 1, 12, 12);
    // Replaces the volume type that AddObject left: type 5 sets 0x50 and keeps the flags outside
    // the mask.
    o->flags = (o->flags & ~_VmObj2_::kVolumeTypeMask) | (type << 4);
    o->physClass = 1;
    // With both kinds 0 the object gets no volume record, which is how the tests build a type that
    // lacks its volume.
    if (simpleKind || complexKind) o->cdVolWC = Volume(simpleKind, simple, complexKind, complex);
    if (place) {
      EXPECT_EQ(_VmObj2_::UpdateCell(scene.root, o, false), 0);
    }
    return o;
  }
  int32_t Volume(uint32_t simpleKind, void* simple, uint32_t complexKind, void* complex)
  {
    // The simple kind sits in the low three bits and the complex kind above them: simple 1 with
    // complex 1 gives 1 | 8 = 9.
    auto* v = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
    *v = _KmCDVolumeStruc{simpleKind | (complexKind << 3), simple, complex};
    const int32_t slot = scene.volumes.Alloc(true);
    scene.volumes.Set(slot, v);
    return slot;
  }
  VmObj2* Sphere(int32_t x, int32_t y, int32_t z, int32_t r) { return Obj(x, y, z, r, 0); }
  // Remembers both the record and its object, as TearDown has to release the one and clear the
  // pointer in the other. Call it once per object.
  _KmPhysKineticProps* Kinetic(VmObj2* o)
  {
    o->kinetic = _KmPhysKineticProps::Alloc();
    kinetics.push_back(o->kinetic);
    objectsWithKinetic.push_back(o);
    return o->kinetic;
  }
  // Sets the on-chain mark by hand, as the scene's gatherers do, so that the tests can see _KmCD
  // clear it.
  static KmCDChain* Chain(std::initializer_list<VmObj2*> objs)
  {
    KmCDChain* head = nullptr;
    for (auto it = std::rbegin(objs); it != std::rend(objs); ++it) {
      EXPECT_EQ(KmCDChain::Add(head, *it), 0);
      (*it)->flags |= _VmObj2_::kOnChainFlag;
    }
    return head;
  }
  // The record keeps the pointer as raw bytes, hence the copy. Meaningful only after a contact has
  // been recorded.
  static VmObj2* UserAtContact(const VmCDRec& r)
  {
    VmObj2* o;
    std::memcpy(&o, r.mUserAtContact, sizeof o);
    return o;
  }

  KmPhysWorld& world;
  _KmPhysClass* cls = nullptr;
  VmCDRec rec;
  std::vector<_KmPhysKineticProps*> kinetics;
  std::vector<VmObj2*> objectsWithKinetic;
};

} // namespace

// Expected values are the numbers that the reports print, 0 meaning accepted. The two sides
// differ: type 4 with a sphere beside its hierarchy is refused as a collider (755) but accepted as
// a candidate (0), and a type 12 segment is likewise refused only as a collider (837).
TEST_F(CollisionCases, TypeChecksOfBothSides)
{
  auto* sphi = Take(VmvSphi32{0, 0, 0, 10});
  auto* caps = Take(Caps(0, 0, 0, 1, 0, 0, 10, 2));
  auto* box = Take(VmCDOBBm4{{0, 0, 0}, {1, 1, 1}, nullptr});
  auto* seg = Take(_KmVSegm{});
  const VmvSphf32 leaf{0, 0, 0, 5};
  VmvHierarchyElm* tree = VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, nullptr, &leaf);
  const _KmCDVolumeStruc sphereOnly{1, sphi, nullptr}, capsOnly{3, caps, nullptr}, boxOnly{5, box, nullptr},
      hieOnly{1 << 3, nullptr, tree}, sphereHie{1 | (1 << 3), sphi, tree}, capsHie{3 | (1 << 3), caps, tree},
      boxHie{5 | (1 << 3), box, tree}, segOnly{2 << 3, nullptr, seg}, sphereSeg{1 | (2 << 3), sphi, seg},
      empty{0, nullptr, nullptr};
  const struct
  {
    uint32_t type;
    const _KmCDVolumeStruc* vol;
    uint32_t collider, collidee;
  } cases[] = {
      {0, nullptr, 0, 0},       {1, &sphereOnly, 0, 0},    {1, &capsOnly, 709, 370}, {1, nullptr, 697, 370},
      {2, &capsOnly, 0, 0},     {2, &sphereOnly, 720, 385}, {3, &boxOnly, 0, 0},     {3, &empty, 732, 401},
      {4, &hieOnly, 0, 0},      {4, &sphereHie, 755, 0},    {8, &empty, 755, 424},   {5, &sphereHie, 0, 0},
      {5, &capsOnly, 767, 442}, {9, &hieOnly, 767, 442},    {6, &capsHie, 0, 0},     {10, &sphereHie, 779, 460},
      {7, &boxHie, 0, 0},       {11, &capsHie, 791, 480},   {12, &segOnly, 837, 0},  {12, nullptr, 697, 501},
      {13, &sphereSeg, 837, 0}, {13, &segOnly, 837, 519},   {14, &sphereSeg, 837, 537}, {15, &segOnly, 837, 555},
      {16, &segOnly, 837, 565}, {23, &empty, 837, 565},     {24, &segOnly, 0, 565},  {31, nullptr, 0, 565},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KmCDColliderCheck(c.type, c.vol), c.collider) << c.type;
    EXPECT_EQ(KmCDCollideeCheck(c.type, c.vol), c.collidee) << c.type;
  }
  // A kind outside the known names gives a text, not null, so a report can print it directly.
  EXPECT_STREQ(KmCDComplexTypeName(6), "invalid");
  EXPECT_STREQ(KmCDSimpleTypeName(3), "V_BBOX");
  TCont::Instance<VmvSphi32>()->Free(sphi);
  TCont::Instance<Capsulef>()->Free(caps);
  TCont::Instance<VmCDOBBm4>()->Free(box);
  TCont::Instance<_KmVSegm>()->Free(seg);
  // The tree came from Create, not from Take, so it goes back through its own release.
  VmvHierarchyElm::ReleaseTree(tree);
}

TEST_F(CollisionCases, ColliderReportTextAndRateLimit)
{
  kmtest::GLogCapture log;
  kmtest::ProcessLogCapture logger;
  // Type 5 wants a sphere and a hierarchy; this volume has just a capsule, kind 3, and no complex
  // part.
  VmObj2* o = Obj(8192, 8192, 8192, 100, 5, 3, Take(Caps(0, 0, 0, 1, 0, 0, 10, 2)));
  o->name.Set("ball");
  o->path.Set("x/y");
  _KmCDObjCase[5](o, rec);
  EXPECT_NE(log.Text().find("Error: _KmCD: CD volume type(s) error around line 767: cldr-simple=V_BSPHERE_COMBI "
                            "cldr-complex=V_COMPLEX_HO vs-simple=3 (ptr:valid) vs-complex=0 (ptr:nullptr) "
                            "cldr-name=ball cldr-path=x/y\n"),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(logger.Contains("_KmCD: CD volume type(s) error around line 767: cldr-simple=V_BSPHERE_COMBI "
                              "cldr-complex=V_COMPLEX_HO vs-simple=3 (ptr:valid) vs-complex=0 (ptr:nullptr) "
                              "cldr-name=ball cldr-path=x/y"));
  EXPECT_EQ(rec.mCount, 0);
  // 24 more in a burst: the 21st reaches the clock test, which holds it
  // back within 5 s; past 5 s it goes out.
  for (int i = 0; i < 24; ++i) _KmCDObjCase[5](o, rec);
  EXPECT_EQ(log.Count("line 767"), 1u);
  // Brings the calls to 40. After the 21st, the next to reach the clock test is the 41st, so the
  // clock moves just before that one.
  for (int i = 0; i < 15; ++i) _KmCDObjCase[5](o, rec);
  gNow += 6.0;
  _KmCDObjCase[5](o, rec); // the 41st: the next 20th
  EXPECT_EQ(log.Count("line 767"), 2u);

  // A hierarchy with a sphere primitive: refused as a type-4 collider.
  const VmvSphf32 leaf{0, 0, 0, 5};
  VmObj2* h = Obj(16384, 8192, 8192, 100, 4, 1, Take(VmvSphi32{0, 0, 0, 1}), 1,
                  VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, nullptr, &leaf));
  _KmCDObjCase[4](h, rec);
  // Reported at once although the 767 report went out at the same fake time: the two are limited
  // separately.
  EXPECT_EQ(log.Count("line 755"), 1u);
  EXPECT_NE(log.Text().find("vs-simple=1 (ptr:valid) vs-complex=1 (ptr:valid)"), std::string::npos);
}

TEST_F(CollisionCases, SegmentCollidersOnlyReport)
{
  // The volume matches its type, yet a segment is still refused as a collider.
  kmtest::GLogCapture log;
  VmObj2* good = Obj(8192, 8192, 8192, 100, 12, 0, nullptr, 2, Take(_KmVSegm{}));
  for (int i = 0; i < 40; ++i) {
    _KmCDObjCase[12](good, rec);
    // 40 calls advance the clock by 0.8 s in all, too little for a second report.
    gNow += 0.02;
  }
  EXPECT_EQ(log.Count("line 837"), 1u);
  EXPECT_EQ(rec.mCount, 0);
  VmObj2* none = Obj(16384, 8192, 8192, 100, 13);
  _KmCDObjCase[13](none, rec);
  EXPECT_EQ(log.Count("line 697"), 1u);
  // Without a volume record the kinds print as bad-vs, unlike an empty record, which prints kind
  // 0.
  EXPECT_NE(log.Text().find("vs-simple=bad-vs (ptr:nullptr) vs-complex=bad-vs (ptr:nullptr)"), std::string::npos);
}

TEST_F(CollisionCases, FiltersSelfStepAndClasses)
{
  kmtest::GLogCapture log;
  VmObj2* self = Sphere(8192, 16384, 24576, 200);
  const int32_t oldOidx = self->oidx;
  // A fixed index makes the message predictable; the real one is put back below, before the scene
  // is reset.
  _VmObj2_::SetOidx(self, 5);
  self->name.Set("box");
  self->path.Set("a/b");
  // The centres are 300 apart and the radii add up to 400, so the two overlap by 100.
  VmObj2* other = Sphere(8192 + 300, 16384, 24576, 200);

  // An empty chain leaves the record as it was.
  VmCDRec before = rec;
  _KmCD(self, 1, VmvSphi32{8192, 16384, 24576, 200}, nullptr, nullptr, rec, true);
  EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);

  _KmCD(self, 1, VmvSphi32{8192, 16384, 24576, 200}, nullptr, Chain({self, other}), rec, true);
  // The message gives metres: at 8192 units to the metre, 8192, 16384 and 24576 print as 1.00,
  // 2.00 and 3.00.
  EXPECT_NE(log.Text().find("Error: _KmCD: attempt to self-collide with oidx=5 (\"box\", path=a/b) at "
                            "(1.00,2.00,3.00)m - was there a multi-insertion to scene, or a missing removal, or "
                            "missed marking as processed in an isect query?\n"),
            std::string::npos)
      << log.Text();
  EXPECT_GT(rec.mCount, 0); // the other candidate is still tested
  EXPECT_EQ(UserAtContact(rec), other);
  EXPECT_EQ(self->flags & _VmObj2_::kOnChainFlag, 0u);
  EXPECT_EQ(other->flags & _VmObj2_::kOnChainFlag, 0u);

  // Every 100th self-collision reaches the 10 s clock test.
  for (int i = 0; i < 99; ++i) _KmCD(self, 1, VmvSphi32{0, 0, 0, 1}, nullptr, Chain({self}), rec, true);
  EXPECT_EQ(log.Count("attempt to self-collide"), 1u);
  // The first call and the 99 above make 100; the next one is the 101st and finds 11 s gone, more
  // than the 10 s limit.
  gNow += 11.0;
  // An object without a name must still be reported, with a question mark in its place.
  self->name.Release();
  _KmCD(self, 1, VmvSphi32{0, 0, 0, 1}, nullptr, Chain({self}), rec, true);
  EXPECT_EQ(log.Count("attempt to self-collide"), 2u);
  EXPECT_NE(log.Text().find("oidx=5 (\"?\""), std::string::npos);
  _VmObj2_::SetOidx(self, oldOidx);

  // A candidate that is not stepped, one of class 0, one whose pair byte is 0.
  const VmvSphi32 probe{8192 + 300, 16384, 24576, 200};
  struct Row
  {
    const char* what;
    int32_t candClass;
    uint8_t pairByte;
    // A kinetic record with stepping off excludes the candidate; having no kinetic record at all
    // does not.
    int stepEnabled; // -1: no kinetic properties
    // Collider class 0 skips the matrix lookup, so a pair byte of 0 no longer matters, but a
    // candidate of class 0 is skipped all the same.
    uint32_t colliderClass;
    bool tested;
  } rows[] = {
      {"tested", 1, 1, -1, 1, true},         {"stepped", 1, 1, 1, 1, true},
      {"not stepped", 1, 1, 0, 1, false},    {"class 0", 0, 1, -1, 1, false},
      {"pair byte 0", 1, 0, -1, 1, false},   {"collider class 0 reads no byte", 1, 0, -1, 0, true},
      {"candidate class 0 still skipped", 0, 1, -1, 0, false},
  };
  for (const Row& r : rows) {
    VmObj2* c = Sphere(8192 + 300, 16384, 24576, 200);
    c->physClass = r.candClass;
    if (r.stepEnabled >= 0) Kinetic(c)->stepEnabled = uint8_t(r.stepEnabled);
    // The collider's class and the candidate's are both class 1 with matrix index 0, so byte 0
    // decides the pair.
    world.cdMatrix.data[0] = r.pairByte;
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    _KmCD(nullptr, r.colliderClass, probe, nullptr, Chain({c}), rec, true);
    EXPECT_EQ(rec.mCount > 0, r.tested) << r.what;
    EXPECT_EQ(c->flags & _VmObj2_::kOnChainFlag, 0u) << r.what;
  }
  // Class-pair indices outside the matrix leave the pair untested.
  world.cdMatrix.data[0] = 1;
  // The valid rows are 0 and 1. The pair byte was set back to 1 first, so the skip can only come
  // from the range check.
  cls->cdMatrixIndex = 2;
  VmObj2* c = Sphere(8192 + 300, 16384, 24576, 200);
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  _KmCD(nullptr, 1, probe, nullptr, Chain({c}), rec, true);
  EXPECT_EQ(rec.mCount, 0);
  cls->cdMatrixIndex = 0;
}

TEST_F(CollisionCases, ProbesRaysAndUnimplementedPairs)
{
  kmtest::GLogCapture log;
  // A float-sphere probe on a type-0 object names the object; no class is read.
  VmObj2* ball = Sphere(40000, 40000, 40000, 1000);
  ball->physClass = -1;
  // Centres 500 apart with radii 1000 and 600, so a contact is certain.
  _VmCDCollideSphereWithObject(VmvSphf32{40500, 40000, 40000, 600}, 0, ball, rec);
  EXPECT_GT(rec.mCount, 0);
  EXPECT_EQ(UserAtContact(rec), ball);
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  // The point is 900 from the centre, inside the radius of 1000.
  _VmCDCollidePointWithObject(Vec3f(40000, 40000, 40900), 0, ball, rec);
  EXPECT_GT(rec.mCount, 0);

  // A ray over two objects ends with the nearer, in either chain order.
  VmObj2* nearOne = Sphere(20000, 8192, 8192, 500);
  VmObj2* farOne = Sphere(30000, 8192, 8192, 500);
  for (int order = 0; order < 2; ++order) {
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    const VmCDRay ray = Ray(10000, 8192, 8192, 1, 0, 0, 50000);
    _KmCD(nullptr, 0, ray, order ? Chain({farOne, nearOne}) : Chain({nearOne, farOne}), rec, true);
    EXPECT_EQ(UserAtContact(rec), nearOne) << order;
    EXPECT_EQ(rec.mHitKind, 2u);
    // The near sphere starts at 20000 - 500 = 19500; the far one would have given 29500.
    EXPECT_NEAR(rec.mPointB[0], 19500.0f, 1.0f);
  }
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  // Here the cast gathers its own candidates from the scene's cells and must clear their marks
  // when done.
  KmPhysRayCastScene(Ray(10000, 8192, 8192, 1, 0, 0, 50000), 0, rec);
  EXPECT_EQ(UserAtContact(rec), nearOne);
  EXPECT_EQ(nearOne->flags & _VmObj2_::kOnChainFlag, 0u);
  EXPECT_EQ(farOne->flags & _VmObj2_::kOnChainFlag, 0u);

  // Through empty cells the record stays as the caller prepared it.
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  // An arbitrary value that a cleared record would not hold, so that any reset or write by the
  // cast shows in the comparison.
  rec.mNearestT = 1234.0f;
  VmCDRec before = rec;
  KmPhysRayCastScene(Ray(10000, 100000, 100000, 1, 0, 0, 5000), 0, rec);
  EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);

  // Capsule against boxes: one message per candidate; a point: silent.
  VmObj2* b1 = Obj(60000, 60000, 60000, 800, 3, 5, Take(VmCDOBBm4{{60000, 60000, 60000}, {500, 500, 500}, nullptr}));
  VmObj2* b2 = Obj(60500, 60000, 60000, 800, 3, 5, Take(VmCDOBBm4{{60500, 60000, 60000}, {500, 500, 500}, nullptr}));
  // Drops earlier output so the counts below belong to this pair of shapes alone.
  log.Clear();
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  // The capsule runs from x 59000 to 61000 and passes through both boxes, which span 59500 to
  // 60500 and 60000 to 61000. The missing contact therefore comes from the pair, not from a miss.
  _KmCD(nullptr, 0, Caps(59000, 60000, 60000, 1, 0, 0, 2000, 100), nullptr, Chain({b1, b2}), rec, true);
  EXPECT_EQ(log.Count("_VmVolumeCDCapsBoxIsect not implemented yet!"), 2u);
  EXPECT_EQ(rec.mCount, 0);
  log.Clear();
  _KmCD(nullptr, 0, Vec3f(60000, 60000, 60000), Chain({b1}), rec, true, false);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(rec.mCount, 0);
}

TEST_F(CollisionCases, SegmentCandidates)
{
  // Cells of 256 units at LOD 1, voxels of 16, one voxel at (8, 8, 8) of the
  // segment's first cell, which sits at 65536.
  auto manager = ke::database::LayerManager::CreateInMemory(13);
  ke::database::ILayer* layer = manager->GetLayer(int32_t(manager->AddLayer()));
  layer->AddLod(7, 0);
  layer->AddLod(7, 1);
  ke::database::BtHandle up, h;
  layer->GetBtForWrite(up, 1, ke::database::BtKey{256, 256, 256});
  up.GetMaskForWrite()[0] = 1;
  layer->GetBtForWrite(h, 0, ke::database::BtKey{512, 512, 512});
  h.GetMaskForWrite()[0] = 1;
  const ke::database::ILayer* keep = layer;
  // The layer becomes reachable as database 2, the number the segments below must name.
  ASSERT_TRUE(scene.AdoptCollection(2, std::move(manager)));
  (void)keep;

  auto segment = [](uint16_t db, uint16_t layerIdx) {
    _KmVSegm s{};
    s.database = db;
    s.layer = layerIdx;
    s.flags = 4u << 12;
    // x and y share one word, y starting at bit 17; here both are 256.
    s.xy = 256 | (256u << 17);
    s.z = 256;
    s.cellMask = 1;
    return s;
  };
  // The object's sphere encloses the 256-unit cell: its centre is 128 in on each axis, and half
  // the diagonal, 128 * sqrt(3), is about 221.7, rounded up to 222.
  VmObj2* seg = Obj(65536 + 128, 65536 + 128, 65536 + 128, 222, 12, 0, nullptr, 2, Take(segment(2, 0)));
  // The axis runs along x from 65436 to 65636 at offset 8 in y and z, through the middle of the
  // 16-unit voxel at the cell's corner.
  const Capsulef hit = Caps(65536 - 100, 65536 + 8, 65536 + 8, 1, 0, 0, 200, 10);
  _KmCD(nullptr, 0, hit, nullptr, Chain({seg}), rec, true);
  EXPECT_GT(rec.mCount, 0);
  EXPECT_EQ(UserAtContact(rec), seg);

  // Missed by the prefilter: nothing tested, the segment's mask unchanged.
  VmCDRec::Clear(rec, 0.0f, 0.0f);
  // At y offset 340 with radius 10 the capsule comes no lower than 330, while the cell ends at
  // 256.
  const Capsulef miss = Caps(65536 - 100, 65536 + 340, 65536 + 8, 1, 0, 0, 200, 10);
  _KmCD(nullptr, 0, miss, nullptr, Chain({seg}), rec, true);
  EXPECT_EQ(rec.mCount, 0);
  EXPECT_EQ(static_cast<_KmVSegm*>(scene.GetVolume(seg->cdVolWC)->complex)->cellMask, 1u);

  // A segment naming no manager, no layer or missing levels is skipped with
  // one line in a burst.
  kmtest::GLogCapture log;
  // Databases 1 and 7 were not adopted here, and database 2 has no layer 9.
  for (const _KmVSegm& bad : {segment(1, 0), segment(7, 0), segment(2, 9)}) {
    VmObj2* o = Obj(65536 + 128, 65536 + 128, 65536 + 128, 222, 12, 0, nullptr, 2, Take(bad));
    VmCDRec::Clear(rec, 0.0f, 0.0f);
    _KmCD(nullptr, 0, hit, nullptr, Chain({o}), rec, true);
    EXPECT_EQ(rec.mCount, 0);
  }
  _KmVSegm deep = segment(2, 0);
  // The layer was given LODs 0 and 1 only, so the level above is missing.
  deep.flags |= 1u << 8; // LOD 1 needs a LOD 2
  VmObj2* o = Obj(65536 + 128, 65536 + 128, 65536 + 128, 222, 12, 0, nullptr, 2, Take(deep));
  _KmCD(nullptr, 0, hit, nullptr, Chain({o}), rec, true);
  // All four refused segments share one limit, and the clock has not moved between them.
  EXPECT_EQ(log.Count("voxel segment names no layer"), 1u);
}

TEST_F(CollisionCases, GatherSpheres)
{
  float s[4];
  KmCDCapsuleGatherSphere(Caps(0, 0, 0, 1, 0, 0, 10, 1), 2, s);
  // The sphere sits at the capsule's middle, 10 / 2 = 5, with radius 5 + 1 + 2 = 8: half the
  // length, the capsule's radius and the margin.
  EXPECT_FLOAT_EQ(s[0], 5.0f);
  EXPECT_FLOAT_EQ(s[3], 8.0f);
  KmCDBoxGatherSphere(VmCDOBBm4{{1, 2, 3}, {3, 4, 0}, nullptr}, 0, s);
  // The box radius is the length of its half extents: sqrt(9 + 16 + 0) = 5, with no margin.
  EXPECT_FLOAT_EQ(s[3], 5.0f);
  EXPECT_FLOAT_EQ(s[2], 3.0f);

  // The gatherers list each object once, marked.
  VmObj2* a = Sphere(30000, 30000, 30000, 3000);
  KmCDChain* chain = _VmCDObjectsNearCapsule(scene, Caps(25000, 30000, 30000, 1, 0, 0, 10000, 100), 0);
  int n = 0;
  for (KmCDChain* c = chain; c; c = c->next) n += c->value == a;
  EXPECT_EQ(n, 1);
  EXPECT_NE(a->flags & _VmObj2_::kOnChainFlag, 0u);
  // The gathered chain still has to be handed on, or the object would stay marked; this point far
  // from the sphere serves just to clear it.
  _KmCD(nullptr, 0, Vec3f(0, 0, 0), chain, rec, true, false);
  EXPECT_EQ(a->flags & _VmObj2_::kOnChainFlag, 0u);
}
