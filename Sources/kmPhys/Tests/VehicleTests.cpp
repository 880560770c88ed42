// Car-property records and the objects' special properties.
#include "PhysicsFixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace phystest;

// Two of the three records share one tag, so the lookup's optional last argument matters: it skips
// that many newer matches. Skipping 0 gives id 5, skipping 1 gives id 3, and skipping 2 runs past
// the chain and gives null.
TEST(SpecialProps, TagsAndTheNewestFirst)
{
  EXPECT_EQ(kKmPhysCarPropsTag, 0x70636172u);
  EXPECT_EQ(kKmPhysJointGroupTag, 0x6a677270u);

  PhysicsFixture f;
  const int32_t s[4] = {10, 10, 10, 5};
  _VmObj2_* obj = f.AddObject(s);
  EXPECT_EQ(_VmObj2_::FindSpecialProps(obj, kKmPhysCarPropsTag), nullptr);
  ASSERT_EQ(_VmObj2_::AddSpecialProps(obj, kKmPhysCarPropsTag, 3), 0);
  ASSERT_EQ(_VmObj2_::AddSpecialProps(obj, kKmPhysJointGroupTag, 11), 0);
  ASSERT_EQ(_VmObj2_::AddSpecialProps(obj, kKmPhysCarPropsTag, 5), 0);
  const _VmObjSpecialProps_* car = _VmObj2_::FindSpecialProps(obj, kKmPhysCarPropsTag);
  ASSERT_NE(car, nullptr);
  EXPECT_EQ(car->id, 5u);
  EXPECT_EQ(car->release, nullptr);
  EXPECT_EQ(_VmObj2_::FindSpecialProps(obj, kKmPhysCarPropsTag, 1)->id, 3u);
  EXPECT_EQ(_VmObj2_::FindSpecialProps(obj, kKmPhysCarPropsTag, 2), nullptr);
  EXPECT_EQ(_VmObj2_::FindSpecialProps(obj, kKmPhysJointGroupTag)->id, 11u);
  // The object's release returns the chain (the fixture's scene reset).
}

TEST(CarProps, TableGrowsBy16AndClearedRecordsAreZero)
{
  auto* pool = TCont::Instance<_KmPhysCarProps>();
  // The pool is reached through a shared instance that may already hold records, so the checks
  // compare with this starting count and not with zero.
  const uint32_t used = pool->GetNumUsed();
  KmSlotTable table;
  const int32_t a = KmPhysAllocCarProps(table, true);
  ASSERT_EQ(a, 0);
  EXPECT_EQ(table.capacity, 16u);
  EXPECT_EQ(table.bitWords, 1u);
  EXPECT_EQ(pool->GetNumUsed(), used + 1);

  // Dirty every part of the record, give it back, and take it again cleared.
  auto* car = static_cast<_KmPhysCarProps*>(table.At(a));
  car->massCf = car->scale = 3.0f;
  car->flags = car->wheelCount = 7;
  for (_KmPhysWheelProps& w : car->wheels) {
    w.head[0] = w.head[1] = 9;
    ASSERT_EQ(w.shape.Create(8, 4, true, nullptr), 0);
    // The 8 by 4 shape created above holds 32 bytes, and this dirties all of them. The release
    // must drop the buffer, as the reused record is expected to have a null data pointer.
    std::memset(w.shape.data, 1, 32);
    w.state[5] = 2.0f;
  }
  car->pivotCount = 2;
  // The record's own address serves only as a non-null joint value, so that the null check after
  // reuse proves the field was cleared.
  car->pivots[3] = _KmPhysPivotProps{1, reinterpret_cast<_KmPhysJoint*>(car), 2, 3, {4, 5}};
  car->tail[1] = 6.0f;
  KmPhysReleaseCarProps(table, a);
  EXPECT_FALSE(table.IsUsed(a));
  EXPECT_EQ(pool->GetNumUsed(), used);
  KmPhysReleaseCarProps(table, a); // a free slot: nothing

  const int32_t b = KmPhysAllocCarProps(table, true);
  ASSERT_EQ(b, a);
  car = static_cast<_KmPhysCarProps*>(table.At(b));
  EXPECT_EQ(car->massCf, 0.0f);
  EXPECT_EQ(car->scale, 0.0f);
  EXPECT_EQ(car->flags, 0u);
  EXPECT_EQ(car->wheelCount, 0u);
  for (const _KmPhysWheelProps& w : car->wheels) {
    EXPECT_EQ(w.head[0] | w.head[1], 0u);
    EXPECT_EQ(w.shape.data, nullptr);
    EXPECT_EQ(w.shape.width, 0);
    const float zero[32] = {};
    // A bytewise compare is stricter than comparing floats: it would reject a negative zero as
    // well.
    EXPECT_EQ(std::memcmp(w.state, zero, sizeof zero), 0);
  }
  EXPECT_EQ(car->pivotCount, 0u);
  for (const _KmPhysPivotProps& p : car->pivots) {
    EXPECT_EQ(p.joint, nullptr);
    EXPECT_EQ(p.flags | p.state | p.aux, 0u);
    EXPECT_EQ(p.limits[0] + p.limits[1], 0.0f);
  }
  EXPECT_EQ(car->tail[0] + car->tail[1], 0.0f);

  // Slot 0 is still held by b, so these calls fill slots 1 to 16. Slot 16 is the seventeenth, one
  // more than the first 16 can hold, which forces the second growth step to 32.
  for (int i = 1; i < 17; ++i) ASSERT_EQ(KmPhysAllocCarProps(table, false), i);
  EXPECT_EQ(table.capacity, 32u);
  for (int i = 0; i < 17; ++i) KmPhysReleaseCarProps(table, i);
  EXPECT_EQ(pool->GetNumUsed(), used);
}
