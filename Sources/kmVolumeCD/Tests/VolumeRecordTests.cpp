/*
 * Checks the pooled records of collision volumes: hierarchy trees that are built, cloned and
 * released, and volume records whose kind bits tell which pool their pointers belong to. Pool
 * usage is the main evidence: a test takes a snapshot, runs an operation, and compares the counts
 * afterwards. Failures are provoked by a hook that refuses takes from the pools, which must be
 * removed again before other tests run.
 */
#include "kmVolumeCD/KmCDVolume.h"

#include "km_t/KmLegacyScene.h"
#include "km_t/TCont.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// Elements in use of every pool a hierarchy or a volume record draws from.
std::array<uint32_t, 8> UsedCounts()
{
  // The order is fixed: other tests use these positions as indices, such as 0 for elements, 1 to 4
  // for primitives and 5 for boxes. The counts are absolute, so compare them with an earlier
  // snapshot and not with zero.
  return {TCont::Instance<VmvHierarchyElm>()->GetNumUsed(), TCont::Instance<VmvSphf32>()->GetNumUsed(),
          TCont::Instance<VmvSphi32>()->GetNumUsed(),       TCont::Instance<VmvCapsf32>()->GetNumUsed(),
          TCont::Instance<VmvFacef32>()->GetNumUsed(),      TCont::Instance<VmCDOBBm4>()->GetNumUsed(),
          TCont::Instance<_KmVSegm>()->GetNumUsed(),        TCont::Instance<_KmCDVolumeStruc>()->GetNumUsed()};
}

// Refuses every take after the first `allowed`, or every take of one pool.
struct Refusal
{
  // Static because the hook is a plain function pointer and carries no object; only one Refusal
  // can be in force at a time.
  static inline int sAllowed = -1;
  static inline const TCont* sPool = nullptr;

  static bool Refuse(const TCont* pool)
  {
    if (sPool) return pool == sPool;
    // With 2 allowed, two takes see 2 and 1 and pass; the third sees 0 and is refused, as are
    // those after it, since the count goes on below zero.
    return sAllowed-- <= 0;
  }
  explicit Refusal(int allowed)
  {
    sAllowed = allowed;
    // A Refusal made for one pool leaves sPool set when it ends, and a set sPool would override
    // the count.
    sPool = nullptr;
    KmCDSetPoolRefusal(&Refuse);
  }
  explicit Refusal(const TCont* pool)
  {
    sPool = pool;
    KmCDSetPoolRefusal(&Refuse);
  }
  ~Refusal() { KmCDSetPoolRefusal(nullptr); }
};

// a(sphere f) -> b(group: c1(capsule) -> c2(face)) -> c(sphere i): five
// elements, four primitives.
VmvHierarchyElm* BuildList()
{
  const VmvSphf32 sf{1.5f, 2.5f, 3.5f, 4.f};
  const VmvSphi32 si{-7, 8, 9, 10};
  VmvCapsf32 caps;
  caps.origin = {1, 2, 3};
  caps.dir = {0, 0, 1};
  caps.length = 5;
  caps.radius = 0.5f;
  VmvFacef32 face{};
  face.normal[2] = 1;
  face.features = 0xff000000;
  face.vertex[1][0] = 1;
  face.quad = 1;

  // Built from the end backwards, because Create needs the next sibling and the first child to
  // exist already. The group b gets no primitive, so it accounts for an element but not for a
  // primitive record.
  VmvHierarchyElm* c2 = VmvHierarchyElm::Create(VmvHierarchyElm::kFace, nullptr, nullptr, &face);
  VmvHierarchyElm* c1 = VmvHierarchyElm::Create(VmvHierarchyElm::kCaps, c2, nullptr, &caps);
  VmvHierarchyElm* c = VmvHierarchyElm::Create(VmvHierarchyElm::kSphi, nullptr, nullptr, &si);
  VmvHierarchyElm* b = VmvHierarchyElm::Create(VmvHierarchyElm::kGroup, c, c1, nullptr);
  return VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, b, nullptr, &sf);
}

size_t PrimSize(uint32_t kind)
{
  switch (kind) {
    case VmvHierarchyElm::kSphf: return sizeof(VmvSphf32);
    case VmvHierarchyElm::kSphi: return sizeof(VmvSphi32);
    case VmvHierarchyElm::kCaps: return sizeof(VmvCapsf32);
    case VmvHierarchyElm::kFace: return sizeof(VmvFacef32);
    default: return 0;
  }
}

// Same shape, kinds and primitive contents, and no record shared.
void ExpectSameTree(const VmvHierarchyElm* a, const VmvHierarchyElm* b)
{
  // Runs while either list has elements, so a longer list on one side is noticed; the assertion
  // inside then returns before the shorter one is dereferenced.
  for (; a || b; a = a->next, b = b->next) {
    ASSERT_TRUE(a && b) << "lists of different lengths";
    EXPECT_NE(a, b);
    EXPECT_EQ(a->kind, b->kind);
    if (a->Kind() == VmvHierarchyElm::kGroup) {
      EXPECT_EQ(b->prim, nullptr);
    } else {
      ASSERT_NE(b->prim, nullptr);
      EXPECT_NE(a->prim, b->prim);
      EXPECT_EQ(std::memcmp(a->prim, b->prim, PrimSize(a->Kind())), 0);
    }
    ASSERT_EQ(a->firstChild == nullptr, b->firstChild == nullptr);
    // Goes down one level for each child list; two null lists end the recursion at once. A fatal
    // failure below returns only from that inner call.
    ExpectSameTree(a->firstChild, b->firstChild);
  }
}

// The hazard and leak lines name the record pools by their own labels.
TEST(VolumeRecords, PoolsCarryTheirRecordLabels)
{
  EXPECT_STREQ(TCont::Instance<VmvSphf32>()->mName, "VmvSphf32");
  EXPECT_STREQ(TCont::Instance<VmvSphi32>()->mName, "VmvSphi32");
  EXPECT_STREQ(TCont::Instance<VmvCapsf32>()->mName, "VmvCapsf32");
  EXPECT_STREQ(TCont::Instance<_VmObj2_>()->mName, "VmObj2");
}

TEST(VolumeRecords, CloneTreeCopiesTheShapeAndReleaseReturnsEveryRecord)
{
  const auto before = UsedCounts();
  VmvHierarchyElm* list = BuildList();
  ASSERT_NE(list, nullptr);
  const auto built = UsedCounts();
  EXPECT_EQ(built[0] - before[0], 5u);
  // One record each from the two sphere pools, the capsule pool and the face pool; the sum holds
  // although the single differences are not checked here.
  EXPECT_EQ(built[1] - before[1] + built[2] - before[2] + built[3] - before[3] + built[4] - before[4], 4u);

  VmvHierarchyElm* copy = VmvHierarchyElm::CloneTree(list);
  ASSERT_NE(copy, nullptr);
  ExpectSameTree(list, copy);
  const auto copied = UsedCounts();
  // The clone must take from each pool exactly as much as the original did, so nothing is shared
  // and nothing extra is held.
  for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i] - built[i], built[i] - before[i]) << "pool " << i;

  VmvHierarchyElm::ReleaseTree(copy);
  EXPECT_EQ(UsedCounts(), built);
  VmvHierarchyElm::ReleaseTree(list);
  EXPECT_EQ(UsedCounts(), before);
}

// A copy that fails at any of its nine takes (five elements, four primitives)
// leaves nothing taken; the tenth allowance lets it through.
TEST(VolumeRecords, CloneTreeFailingAtAnyTakeReturnsEverything)
{
  VmvHierarchyElm* list = BuildList();
  ASSERT_NE(list, nullptr);
  const auto built = UsedCounts();
  for (int allowed = 0; allowed < 9; ++allowed) {
    SCOPED_TRACE(allowed);
    // Lives for one pass of the loop, so the hook is removed before the next allowance is tried.
    // The list itself was built before any refusal and must survive them all.
    Refusal refusal(allowed);
    EXPECT_EQ(VmvHierarchyElm::CloneTree(list), nullptr);
    // Compared with the counts after building, not before: the source list still holds its own
    // nine records.
    EXPECT_EQ(UsedCounts(), built);
  }
  {
    Refusal refusal(9);
    VmvHierarchyElm* copy = VmvHierarchyElm::CloneTree(list);
    ASSERT_NE(copy, nullptr);
    VmvHierarchyElm::ReleaseTree(copy);
  }
  {
    // The face pool alone failing: the element taken for the face goes back too.
    Refusal refusal(TCont::Instance<VmvFacef32>());
    EXPECT_EQ(VmvHierarchyElm::CloneTree(list), nullptr);
    EXPECT_EQ(UsedCounts(), built);
  }
  VmvHierarchyElm::ReleaseTree(list);
}

TEST(VolumeRecords, CreateRejectsUnknownKindsAndTakesNothing)
{
  kmtest::GLogCapture log;
  const auto before = UsedCounts();
  EXPECT_EQ(VmvHierarchyElm::Create(5, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(UsedCounts(), before);
  EXPECT_EQ(log.Text(), "Error: VmvHierarchyElm: unknown element kind 5\n");
}

TEST(VolumeRecords, SetComplexVolumeKeepsOtherBitsAndWarnsOnceOnNull)
{
  kmtest::GLogCapture log;
  int dummy = 0;
  // The low three bits hold the simple kind, here 5, and the complex kind starts at bit 3. The
  // high half is there to show that a change of the complex kind leaves it alone.
  _KmCDVolumeStruc rec{0xabcd0005u, nullptr, &dummy};

  // Unknown complex kinds are turned down before the null pointer is looked at: nothing is logged
  // and the old pointer stays.
  EXPECT_EQ(rec.SetComplexVolume(3, nullptr), -1);
  EXPECT_EQ(rec.SetComplexVolume(7, nullptr), -1);
  EXPECT_EQ(rec.kind, 0xabcd0005u);
  EXPECT_EQ(rec.complex, &dummy);
  EXPECT_EQ(log.Text(), "");

  EXPECT_EQ(rec.SetComplexVolume(2, &dummy), 0);
  // Kind 2 in the complex field is 0x10, so 0x05 becomes 0x15; kind 1 further down is 0x08 and
  // gives 0x0d.
  EXPECT_EQ(rec.kind, 0xabcd0015u);
  EXPECT_EQ(rec.SetComplexVolume(1, nullptr), 0);
  EXPECT_EQ(rec.kind, 0xabcd000du);
  EXPECT_EQ(rec.complex, nullptr);
  // A null pointer with a valid kind is accepted, and this second one adds no second line to the
  // log.
  EXPECT_EQ(rec.SetComplexVolume(1, nullptr), 0);
  EXPECT_EQ(log.Text(),
            "Warning: _KmCDVolumeStruc::SetComplexVolume: Provided pointer to complex volume is nullptr\n");
}

TEST(VolumeRecords, ReleaseFreesWhatTheKindsSay)
{
  const auto before = UsedCounts();

  // A hierarchy with siblings after its root goes whole; the simple bits stay.
  _KmCDVolumeStruc rec{0x100u | 5u, nullptr, nullptr};
  ASSERT_EQ(rec.SetComplexVolume(1, BuildList()), 0);
  rec.ReleaseComplexVolume();
  EXPECT_EQ(rec.complex, nullptr);
  // SetComplexVolume had made it 0x10d; the release clears the 0x08 and keeps simple kind 5.
  EXPECT_EQ(rec.kind, 0x105u);
  EXPECT_EQ(UsedCounts(), before);

  // A pointer under simple kind 0 is not the record's: left as it is.
  int foreign = 0;
  _KmCDVolumeStruc kindless{0x100u, &foreign, nullptr};
  kindless.ReleaseSimpleVolume();
  EXPECT_EQ(kindless.simple, &foreign);
  EXPECT_EQ(kindless.kind, 0x100u);

  // Each simple kind returns its primitive to its own pool; complex kind 2 its segment.
  struct Case
  {
    uint32_t simpleKind;
    size_t pool; // index in UsedCounts
    void* (*take)();
  };
  // Kinds 3 and 6 both draw on the capsule pool. The lambdas capture nothing and hide the
  // different record types behind one function pointer type.
  const Case cases[] = {
      {1, 2, [] { return static_cast<void*>(TCont::Instance<VmvSphi32>()->Alloc()); }},
      {2, 1, [] { return static_cast<void*>(TCont::Instance<VmvSphf32>()->Alloc()); }},
      {3, 3, [] { return static_cast<void*>(TCont::Instance<VmvCapsf32>()->Alloc()); }},
      {6, 3, [] { return static_cast<void*>(TCont::Instance<VmvCapsf32>()->Alloc()); }},
      {5, 5, [] { return static_cast<void*>(TCont::Instance<VmCDOBBm4>()->Alloc()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.simpleKind);
    _KmCDVolumeStruc r{0x40u | c.simpleKind, c.take(), TCont::Instance<_KmVSegm>()->Alloc()};
    // The record was made with complex kind 0; this sets the kind bits for the pointer it already
    // holds, so that Release returns the segment to its pool.
    r.SetComplexVolume(2, r.complex);
    EXPECT_EQ(UsedCounts()[c.pool], before[c.pool] + 1);
    r.Release();
    EXPECT_EQ(r.simple, nullptr);
    EXPECT_EQ(r.complex, nullptr);
    // Both kind fields are cleared, and the bit above them stays.
    EXPECT_EQ(r.kind, 0x40u);
    EXPECT_EQ(UsedCounts(), before);
  }
}

} // namespace
