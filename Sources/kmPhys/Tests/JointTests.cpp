// Joints, joint groups and the group searches.
#include "PhysicsFixture.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace phystest;

namespace {

// Counts the T in use in a shared pool, so tests compare with an earlier count, not with fixed
// numbers.
template <typename T>
uint32_t Used()
{
  return TCont::Instance<T>()->GetNumUsed();
}

// Compares bytes, not values, so a float of -0.0 would fail.
bool AllZero(const void* p, size_t n)
{
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

struct GroupFixture : PhysicsFixture
{
  std::vector<int32_t> slots;

  // The groups sit in the world's table, so each slot has to be released here, with its joints and
  // their data, or the pool counts would not return to their start.
  ~GroupFixture()
  {
    for (int32_t s : slots) world.ReleaseJointGroup(s);
  }
  // A group in the world's table.
  uint32_t Group(int32_t owner, std::initializer_list<uint8_t> kinds, int32_t obj2 = -1)
  {
    auto* g = TCont::Instance<_KmPhysJointGroup>()->Alloc();
    g->joints = nullptr;
    g->ownerObj = owner;
    // Joints are linked in the order of kinds, each with the owner as first object; the searches
    // below rely on that order.
    for (uint8_t k : kinds) _KmPhysJoint::SetObjects(_KmPhysJointGroup::AddJoint(g, k), owner, obj2);
    const int32_t s = world.jointGroups.AllocBy1024(true);
    world.jointGroups.Set(s, g);
    slots.push_back(s);
    return uint32_t(s);
  }
};

} // namespace

TEST(Joints, CreateGivesZeroedDataOfTheKind)
{
  _KmPhysJoint* j = _KmPhysJoint::Create(KM_JOINT_WHEEL);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->kind, KM_JOINT_WHEEL);
  EXPECT_EQ(j->obj1Idx, 0);
  EXPECT_EQ(j->obj2Idx, 0);
  ASSERT_NE(j->data, nullptr);
  EXPECT_TRUE(AllZero(j->data, sizeof(_KmPhysJointWheel))) << "matrices are zero, not identity";
  EXPECT_STREQ(_KmPhysJoint::KindName(j), "WHEEL");

  // A new kind above 5 drops the data and leaves a DUMMY.
  ASSERT_EQ(_KmPhysJoint::SetKind(j, KM_JOINT_FIXED), 0);
  // Both counts are taken after the change to FIXED, so the failing call must give back one fixed
  // block and leave the wheel pool alone.
  const uint32_t fixed = Used<_KmPhysJointFixed>();
  const uint32_t wheels = Used<_KmPhysJointWheel>();
  // The call fails with -1 but still changes the joint: the old kind and its data are lost, so a
  // caller cannot carry on with them.
  EXPECT_EQ(_KmPhysJoint::SetKind(j, 9), -1);
  EXPECT_EQ(j->kind, KM_JOINT_DUMMY);
  EXPECT_EQ(j->data, nullptr);
  EXPECT_EQ(Used<_KmPhysJointFixed>(), fixed - 1);
  EXPECT_EQ(Used<_KmPhysJointWheel>(), wheels);
  EXPECT_EQ(_KmPhysJoint::ToString(j, true), "");

  EXPECT_EQ(_KmPhysJoint::Create(6), nullptr);
  TCont::Instance<_KmPhysJoint>()->Free(j);
}

TEST(Joints, UnknownKind)
{
  kmtest::GLogCapture log;
  // Built on the stack because Create returns null for kind 6.
  _KmPhysJoint j{6, 1, 2, nullptr};
  EXPECT_STREQ(_KmPhysJoint::KindName(&j), "*invalid*");
  EXPECT_EQ(_KmPhysJoint::ToString(&j, false), "invalid");
  _KmPhysJoint::Cleanup(&j);
  EXPECT_EQ(log.Text(), "WARN: Cannot cleanup a joint of an unknown type!\n");
  EXPECT_EQ(j.kind, KM_JOINT_DUMMY);
}

TEST(Joints, Texts)
{
  _KmPhysJoint* fixed = _KmPhysJoint::Create(KM_JOINT_FIXED);
  float* m = fixed->Data<_KmPhysJointFixed>()->transform;
  // The last row is the translation in units and prints divided by 8192, so 8192 and 16384 show as
  // 1.00 and 2.00; the other rows print unscaled.
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 8192, 0, 16384, 1};
  std::memcpy(m, ident, sizeof ident);
  EXPECT_EQ(_KmPhysJoint::ToString(fixed, false),
            "(1.00,0.00,0.00,0.00,),(0.00,1.00,0.00,0.00,),(0.00,0.00,1.00,0.00,),(1.00,0.00,2.00,1.00,)");
  EXPECT_EQ(_KmPhysJoint::ToString(fixed, true),
            "(1.00,0.00,0.00,0.00,)\n(0.00,1.00,0.00,0.00,)\n(0.00,0.00,1.00,0.00,)\n(1.00,0.00,2.00,1.00,)\n");

  _KmPhysJoint* hinge = _KmPhysJoint::Create(KM_JOINT_HINGE);
  hinge->Data<_KmPhysJointHinge>()->axis = KmPhysJointAxis{{-1, 1, 0}, 0.5f, 2};
  EXPECT_EQ(_KmPhysJoint::ToString(hinge, true), "Limits=-1.00,1.00,0.00\nVal=0.50\nAxis=2");
  EXPECT_EQ(_KmPhysJoint::ToString(hinge, false), "Limits=-1.00,1.00,0.00 Val=0.50 Axis=2");

  _KmPhysJoint* pivot = _KmPhysJoint::Create(KM_JOINT_PIVOTED);
  auto* p = pivot->Data<_KmPhysJointPivoted>();
  p->pivot[0] = 4096;
  p->pivot[2] = -8192;
  p->rot = KmPhysJointAxis{{0, 0, 0}, 1.0f, 1};
  // The flag that breaks lines does not reach the nested matrix, which keeps the comma form. The
  // pivot is scaled as well: 4096 / 8192 = 0.50 and -8192 gives -1.00.
  EXPECT_EQ(_KmPhysJoint::ToString(pivot, true),
            "Pos: (0.00,0.00,0.00,0.00,),(0.00,0.00,0.00,0.00,),(0.00,0.00,0.00,0.00,),(0.00,0.00,0.00,0.00,)\n"
            "T-Pivot: 0.50, 0.00, -1.00\nRot: Limits=0.00,0.00,0.00 Val=1.00 Axis=1");

  _KmPhysJoint* wheel = _KmPhysJoint::Create(KM_JOINT_WHEEL);
  const std::string w = _KmPhysJoint::ToString(wheel, false);
  EXPECT_EQ(w.find('\n'), std::string::npos);
  // Parts of a wheel's text follow one another with no separator, as in Axis=0Steer, and the
  // search pins that exact form.
  EXPECT_NE(w.find(")Damper: Limits=0.00,0.00,0.00 Val=0.00 Axis=0Steer: "), std::string::npos) << w;
  EXPECT_NE(w.find("Axis=0T-Pivot: 0.00, 0.00, 0.00Rot: "), std::string::npos) << w;

  for (_KmPhysJoint* j : {fixed, hinge, pivot, wheel}) {
    _KmPhysJoint::Cleanup(j);
    TCont::Instance<_KmPhysJoint>()->Free(j);
  }
}

TEST(JointGroups, SearchesAndRelease)
{
  const uint32_t joints = Used<_KmPhysJoint>(), nodes = Used<KmPhysJointChain>();
  const uint32_t wheelData = Used<_KmPhysJointWheel>(), pivotData = Used<_KmPhysJointPivoted>();
  const uint32_t groups = Used<_KmPhysJointGroup>();
  {
    GroupFixture f;
    const uint32_t g = f.Group(3, {KM_JOINT_WHEEL, KM_JOINT_PIVOTED, KM_JOINT_WHEEL});
    auto* group = static_cast<_KmPhysJointGroup*>(f.world.jointGroups.At(int32_t(g)));
    _KmPhysJoint* found[3] = {};
    // Two wheels match, but max 1 ends the search at the first in chain order.
    EXPECT_EQ(_KmPhysJointGroup::FindJointsOfKind(group, found, 1, KM_JOINT_WHEEL), 1);
    EXPECT_EQ(found[0], group->joints->value) << "the first wheel";
    EXPECT_EQ(_KmPhysJointGroup::FindJointsOfKind(group, found, 3, KM_JOINT_WHEEL), 2);
    EXPECT_EQ(found[1], group->joints->next->next->value);

    // Only the middle joint gets 9 as an object, so exactly one match is due; the others keep 3
    // and -1.
    _KmPhysJoint::SetObjects(group->joints->next->value, 8, 9);
    EXPECT_EQ(_KmPhysJointGroup::FindJointsOf(group, found, 3, 9), 1);
    EXPECT_EQ(found[0], group->joints->next->value);

    // max below 1 stores nothing (an empty array may be passed).
    _KmPhysJoint* none[1] = {nullptr};
    EXPECT_EQ(_KmPhysJointGroup::FindJointsOfKind(group, none, 0, KM_JOINT_WHEEL), 0);
    EXPECT_EQ(_KmPhysJointGroup::FindJointsOfObject(group, none, 0, 3), 0);
    EXPECT_EQ(none[0], nullptr);
    EXPECT_EQ(KmPhysJointChain::ToArray(group->joints, none, 0), 0);
    // For max below 1 the result is max itself, so a negative value can come back and must not be
    // taken as a length.
    EXPECT_EQ(KmPhysJointChain::ToArray(group->joints, none, -2), -2);
    EXPECT_EQ(KmPhysJointChain::ToArray(group->joints, found, 3), 3);
    EXPECT_EQ(Used<_KmPhysJoint>(), joints + 3);

    // With false, the joints, nodes and data go but the group stays allocated in its slot, which
    // the fixture releases later; the chain must be null by then, or it would be freed twice.
    _KmPhysJointGroup::Release(group, false);
    EXPECT_EQ(group->joints, nullptr);
    EXPECT_EQ(Used<_KmPhysJoint>(), joints);
    EXPECT_EQ(Used<KmPhysJointChain>(), nodes);
    EXPECT_EQ(Used<_KmPhysJointWheel>(), wheelData);
    EXPECT_EQ(Used<_KmPhysJointPivoted>(), pivotData);
    EXPECT_EQ(Used<_KmPhysJointGroup>(), groups + 1);

    f.Group(5, {KM_JOINT_FIXED, KM_JOINT_WHEEL}); // its slot's release frees it all
  }
  EXPECT_EQ(Used<_KmPhysJoint>(), joints);
  EXPECT_EQ(Used<KmPhysJointChain>(), nodes);
  EXPECT_EQ(Used<_KmPhysJointWheel>(), wheelData);
  EXPECT_EQ(Used<_KmPhysJointGroup>(), groups);
}

TEST(JointGroups, FindJointsInGroupsByOwner)
{
  GroupFixture f;
  const int32_t s[4] = {10, 10, 10, 5};
  _VmObj2_* child = f.AddObject(s);
  // Owner 7 matches, but without a wheel this group is passed over and the search goes on.
  const uint32_t empty = f.Group(7, {KM_JOINT_FIXED});
  const uint32_t other = f.Group(9, {KM_JOINT_WHEEL}, child->oidx);
  const uint32_t unowned = f.Group(-1, {KM_JOINT_FIXED, KM_JOINT_WHEEL, KM_JOINT_WHEEL}, child->oidx);
  // 12345 is a slot this test never filled, and it is skipped. For owner 7, the second group fails
  // on its owner 9, while the one with owner -1 is accepted despite the filter, so its two wheels
  // are the result.
  const uint32_t list[] = {12345, empty, other, unowned};
  _KmPhysJoint* joints[2] = {};
  _VmObj2_* objects[2] = {};
  KmPhysJointSearchResult r{};
  const KmPhysWorldRef ref(&f.world, &f.scene);
  KmPhysFindJointsInGroups(ref, r, 7, list, 4, joints, objects, 2, KM_JOINT_WHEEL);
  EXPECT_EQ(r.groupIdx, unowned);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.group, f.world.jointGroups.At(int32_t(unowned)));
  EXPECT_EQ(objects[0], child);
  EXPECT_EQ(objects[1], child);

  // Passing -1 as owner turns the filter off, so the first listed group with a wheel wins, ahead
  // of the unowned one with two.
  KmPhysFindGroupJoints(ref, r, -1, list, 4, joints, objects, 2, KM_JOINT_WHEEL);
  EXPECT_EQ(r.groupIdx, other) << "without a filter the owner does not matter";
  EXPECT_EQ(r.count, 1);

  // The result still holds the last match here, so these checks show that it is reset even when
  // nothing can be stored.
  for (int32_t max : {0, -1}) {
    KmPhysFindJointsInGroups(ref, r, -1, list, 4, joints, objects, max, KM_JOINT_WHEEL);
    EXPECT_EQ(r.groupIdx, 0xFFFFFFFFu);
    EXPECT_EQ(r.group, nullptr);
    EXPECT_EQ(r.count, 0);
  }
  KmPhysFindJointsInGroups(ref, r, -1, list, 4, joints, objects, 2, KM_JOINT_SLIDER);
  EXPECT_EQ(r.count, 0);
}
