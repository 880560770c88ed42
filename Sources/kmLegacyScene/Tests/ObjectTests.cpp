/*
 * Checks what a scene object owns and how its type bits are derived: collision volume records, a
 * joint, special properties and the chains that list objects. MakeVolume puts records into the
 * scene's table and returns slots; SetCDVolumes links the slots to an object and sets its simple
 * and complex types from the records. Releasing an object has to run the property callbacks and
 * return what it owns to the pools, which the tests check by comparing pool counts before and
 * after.
 */
#include "SceneFixture.h"

#include "kmLegacyScene/VmJoint.h"
#include "kmVolumeCD/KmCDVolume.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using scenetest::SceneFixture;
using ObjChain = _TSimpleChain_<VmObj2*>;

// A volume record in the scene's table with a primitive of the simple kind
// (0 none, 1 integer sphere, 2 float sphere, 5 box) and, for complex kind 1,
// a one-element hierarchy.
int32_t MakeVolume(uint32_t simpleKind, uint32_t complexKind)
{
  // This is the scene that SceneFixture wraps, so a fixture must exist while the records are in
  // use; its Reset empties the table afterwards.
  VmScene& scene = KmGetVmScene();
  auto* volume = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
  *volume = {};
  switch (simpleKind) {
    case 1: volume->simple = TCont::Instance<VmvSphi32>()->Alloc(); break;
    case 2: volume->simple = TCont::Instance<VmvSphf32>()->Alloc(); break;
    case 5: volume->simple = TCont::Instance<VmCDOBBm4>()->Alloc(); break;
    default: break;
  }
  // The kind tells readers which type the untyped primitive pointer has, so it must match the
  // allocation above. The primitives' contents are not filled in here.
  volume->kind = simpleKind;
  if (complexKind == 1) {
    const VmvSphf32 s{0, 0, 0, 1};
    volume->SetComplexVolume(1, VmvHierarchyElm::Create(VmvHierarchyElm::kSphf, nullptr, nullptr, &s));
  }
  const int32_t slot = scene.volumes.Alloc(true);
  scene.volumes.Set(slot, volume);
  return slot;
}

TEST(LegacyObject, SetCDVolumesDerivesTheTypesFromTheRecords)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {10, 10, 10, 5};
  struct Case
  {
    const char* what;
    uint32_t ocSimple, ocComplex; // ocSimple 9: no object-coordinate record
    uint32_t wcSimple, wcComplex;
    uint32_t simpleType, complexType;
  };
  // An integer sphere turns the object into a combined-sphere one, while a float sphere or a
  // record with no primitive leaves V_SCENE_SPHERE. A hierarchy in world coordinates alone gives
  // V_COMPLEX_HO, and one in both records gives the combined type.
  const Case cases[] = {
    {"hierarchy in world coordinates only", 9, 0, 0, 1, V_SCENE_SPHERE, V_COMPLEX_HO},
    {"hierarchy in both", 0, 1, 0, 1, V_SCENE_SPHERE, V_COMPLEX_HOCOMBI},
    {"float sphere", 9, 0, 2, 0, V_SCENE_SPHERE, V_COMPLEX_NONE},
    {"integer sphere", 1, 0, 1, 0, V_BSPHERE_COMBI, V_COMPLEX_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    _VmObj2_* obj = fixture.AddObject(sphere);
    // 9 stands for no record, because 0 already means a record without a primitive.
    const int32_t oc = c.ocSimple == 9 ? -1 : MakeVolume(c.ocSimple, c.ocComplex);
    const int32_t wc = MakeVolume(c.wcSimple, c.wcComplex);
    EXPECT_EQ(_VmObj2_::SetCDVolumes(obj, oc, wc), 0);
    EXPECT_EQ(obj->SimpleType(), c.simpleType);
    EXPECT_EQ(obj->ComplexType(), c.complexType);
    EXPECT_EQ(obj->cdVolOC, oc);
    EXPECT_EQ(obj->cdVolWC, wc);
  }
}

TEST(LegacyObject, SetCDVolumesWithoutRecordsFreesThePresentOnes)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {10, 10, 10, 5};
  _VmObj2_* obj = fixture.AddObject(sphere);
  const int32_t oc = MakeVolume(1, 0), wc = MakeVolume(1, 0);
  _VmObj2_::SetCDVolumes(obj, oc, wc);
  ASSERT_EQ(obj->SimpleType(), V_BSPHERE_COMBI);

  // With false the object only drops its slots and type bits. The records stay in the table, which
  // is why the same two slots can be set again below.
  _VmObj2_::ReleaseCDVolumes(obj, false);
  EXPECT_EQ(obj->cdVolOC, -1);
  EXPECT_EQ(obj->SimpleType(), 0u);
  EXPECT_TRUE(fixture.scene.volumes.IsValid(oc)) << "forgotten, not freed";
  EXPECT_TRUE(fixture.scene.volumes.IsValid(wc));

  _VmObj2_::SetCDVolumes(obj, oc, wc);
  // Passing -1 twice is different from the release above: the records the object had are freed, so
  // oc and wc must not be used after this.
  EXPECT_EQ(_VmObj2_::SetCDVolumes(obj, -1, -1), 0);
  EXPECT_EQ(obj->cdVolOC, -1);
  EXPECT_EQ(obj->cdVolWC, -1);
  EXPECT_EQ(obj->flags & _VmObj2_::kVolumeTypeMask, 0u);
  EXPECT_FALSE(fixture.scene.volumes.IsUsed(oc));
  EXPECT_FALSE(fixture.scene.volumes.IsUsed(wc));
}

TEST(LegacyObject, ABoxFollowsTheTransformMatrix)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {10, 10, 10, 5};
  for (bool withJoint : {true, false}) {
    SCOPED_TRACE(withJoint ? "with a transform" : "without one");
    _VmObj2_* obj = fixture.AddObject(sphere);
    if (withJoint) {
      ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, false), 0);
    }
    const int32_t wc = MakeVolume(5, 0);
    auto* box = static_cast<VmCDOBBm4*>(fixture.scene.GetVolume(wc)->simple);
    // A non-null start value makes both cases prove a write; with null, the case without a joint
    // would pass even if nothing were stored.
    box->rot = reinterpret_cast<const TMatrix4<float>*>(&fixture); // anything but the answer
    _VmObj2_::SetCDVolumes(obj, -1, wc);
    EXPECT_EQ(obj->SimpleType(), V_BBOX);
    // The box points at the joint's own matrix instead of holding a copy, so it sees later changes
    // to it and depends on the joint staying alive. The joint has to exist before SetCDVolumes
    // runs.
    EXPECT_EQ(static_cast<const void*>(box->rot), withJoint ? static_cast<void*>(obj->joint->local) : nullptr);
  }
}

struct Calls
{
  // The callback is a plain function that gets only the property, so its record has to be static,
  // and a test must clear it before use.
  static inline std::vector<uint32_t> order;
  static void Record(_VmObjSpecialProps_& props) { order.push_back(props.id); }
};

TEST(LegacyObject, ReleaseCallsEachPropertyNewestFirstThenReturnsEverything)
{
  SceneFixture fixture;
  auto* objPool = TCont::Instance<_VmObj2_>();
  auto* propsPool = TCont::Instance<_TSimpleChain_<_VmObjSpecialProps_>>();
  auto* jointPool = TCont::Instance<VmJointf>();
  const uint32_t objs = objPool->GetNumUsed(), props = propsPool->GetNumUsed(), joints = jointPool->GetNumUsed();

  // The object is not entered in the scene's table, so the fixture's Reset would not find it;
  // Release alone has to return the joint and the property nodes.
  _VmObj2_* obj = _VmObj2_::Alloc(true);
  ASSERT_NE(obj, nullptr);
  ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, false), 0);
  obj->name.Set("crate");
  for (uint32_t id = 1; id <= 3; ++id) {
    auto* node = propsPool->Alloc();
    node->value = {0x6A677270, id, nullptr, id == 2 ? nullptr : &Calls::Record};
    // Pushing at the head makes the chain 3, 2, 1. Entry 2 has no callback, which leaves the calls
    // 3, 1.
    node->next = obj->specialProps;
    obj->specialProps = node;
  }
  Calls::order.clear();
  _VmObj2_::Release(obj);
  EXPECT_EQ(Calls::order, (std::vector<uint32_t>{3, 1})) << "chain order, entries without a callback skipped";
  EXPECT_EQ(objPool->GetNumUsed(), objs);
  EXPECT_EQ(propsPool->GetNumUsed(), props);
  EXPECT_EQ(jointPool->GetNumUsed(), joints);
  EXPECT_EQ(obj->name.Get(), nullptr);
}

TEST(LegacyObject, ChainsKeepDuplicatesAndRemoveTheNearerOne)
{
  VmObj2 a, b;
  ObjChain* chain = nullptr;
  ASSERT_EQ(ObjChain::Add(chain, &a), 0);
  ASSERT_EQ(ObjChain::Add(chain, &b), 0);
  ASSERT_EQ(ObjChain::Add(chain, &a), 0);
  // Add puts a node at the head, so the chain reads a, b, a and far is the node added first.
  ObjChain* far = chain->next->next;
  // Remove takes the first match from the head and moves the caller's head pointer when that node
  // goes: b, a is left, then b, and the third attempt finds nothing and returns -1. The objects
  // live on the stack; only the nodes belong to the pool.
  EXPECT_EQ(ObjChain::Remove(chain, &a), 0);
  EXPECT_EQ(chain->value, &b);
  EXPECT_EQ(chain->next, far) << "the node nearer the head went";
  EXPECT_EQ(ObjChain::Remove(chain, &a), 0);
  EXPECT_EQ(ObjChain::Remove(chain, &a), -1);
  ObjChain* empty = nullptr;
  EXPECT_EQ(ObjChain::Remove(empty, &a), -1);
  ObjChain::FreeChain(chain);
}

} // namespace
