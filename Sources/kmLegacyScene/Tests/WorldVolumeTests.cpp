/*
 * Checks how volumes are carried from object to world coordinates, how the bounding sphere grows
 * with them and how an object's own box is found. Each test places one object in its own
 * SceneFixture and hands it volume records through SetCDVolumes, one in object and one in world
 * coordinates. It then runs a recalculation or a box query and compares the numbers, counting
 * captured log lines where a branch has to report.
 */
#include "SceneFixture.h"

#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/Tests/KmTestLog.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using scenetest::SceneFixture;
using H = VmvHierarchyElm;

// A volume record in a new slot of the scene's table.
int32_t AddVolume(SceneFixture& f, uint32_t kind, void* simple, void* complex)
{
  auto* volume = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
  *volume = {};
  volume->kind = kind;
  volume->simple = simple;
  volume->complex = complex;
  const int32_t slot = f.scene.volumes.Alloc(true);
  f.scene.volumes.Set(slot, volume);
  return slot;
}

// The root's radius of 50 is far larger than its leaves need, so a result of 50 shows that the
// inner sphere was counted. One leaf holds floats and the other integers, so both kinds are
// transformed.
H* Hierarchy()
{
  const VmvSphf32 leaf{4, 0, 0, 1};
  const VmvSphi32 leaf2{0, 3, 0, 2};
  const VmvSphf32 root{0, 0, 0, 50};
  H* kids = H::Create(H::kSphf, H::Create(H::kSphi, nullptr, nullptr, &leaf2), nullptr, &leaf);
  return H::Create(H::kSphf, nullptr, kids, &root);
}

// Overwrites only the type bits, simple from bit 4 and complex from bit 6, and leaves the records
// alone, so a test can claim a type that its records do not match.
void SetTypes(_VmObj2_* obj, uint32_t simple, uint32_t complex)
{
  obj->flags = (obj->flags & ~_VmObj2_::kVolumeTypeMask) | simple << 4 | complex << 6;
}

// By columns, a quarter turn about z and then 10 along x: (x, y, z) goes to (10 - y, x, z), so (4,
// 0, 0) lands on (10, 4, 0).
const float kRotZ90T10[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};

} // namespace

TEST(WorldVolumes, SimpleVolumesAndTheSphereTheyGrow)
{
  SceneFixture fixture;
  const int32_t bs[4] = {0, 0, 0, 0};
  _VmObj2_* obj = fixture.AddObject(bs);
  auto* ocSphere = TCont::Instance<VmvSphi32>()->Alloc();
  auto* wcSphere = TCont::Instance<VmvSphi32>()->Alloc();
  *ocSphere = {3, 4, 0, 1};
  *wcSphere = {};
  _VmObj2_::SetCDVolumes(obj, AddVolume(fixture, 1, ocSphere, nullptr), AddVolume(fixture, 1, wcSphere, nullptr));
  SetTypes(obj, V_BSPHERE_COMBI, V_COMPLEX_NONE);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float sphere[4] = {0, 0, 0, 0};
  // With no complex volume the simple sphere grows the result: (3, 4, 0) is 5 from the origin,
  // plus radius 1.
  _VmObj2_::RecalcWCVolumes(obj, identity, sphere);
  EXPECT_EQ(sphere[3], 6.0f);

  *ocSphere = {1, 0, 0, 3};
  float s2[4] = {10, 0, 0, 0};
  _VmObj2_::RecalcWCVolumes(obj, kRotZ90T10, s2);
  EXPECT_EQ(wcSphere->x, 10);
  EXPECT_EQ(wcSphere->y, 1);
  EXPECT_EQ(wcSphere->r, 3);

  // The columns have lengths 1, 2 and 3, and the radius takes the largest: 3 * 3 = 9. A null
  // sphere just skips the growing.
  const float scale123[16] = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1};
  _VmObj2_::RecalcWCVolumes(obj, scale123, nullptr);
  EXPECT_EQ(wcSphere->r, 9);
}

TEST(WorldVolumes, MovedHierarchyEqualsAFreshTransformOfItsObjectCopy)
{
  SceneFixture fixture;
  const int32_t bs[4] = {10, 0, 0, 0};
  _VmObj2_* obj = fixture.AddObject(bs);
  ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, false), 0);
  H* oc = Hierarchy();
  H* wc = H::CloneTree(oc);
  // The volumes must be set after CreateJointf, which puts both volume indices back to -1.
  _VmObj2_::SetCDVolumes(obj, AddVolume(fixture, 1 << 3, nullptr, oc), AddVolume(fixture, 1 << 3, nullptr, wc));
  EXPECT_EQ(obj->ComplexType(), V_COMPLEX_HOCOMBI);
  ASSERT_EQ(_VmObj2_::AttachJointf(obj, kRotZ90T10, true), 0);

  // This copy sits in no volume slot, so the test has to release it itself.
  H* fresh = H::CloneTree(oc);
  float sphere[4] = {10, 0, 0, 0};
  H::TransformToWC(oc, fresh, kRotZ90T10, sphere);
  const H* a = wc->firstChild;
  const H* b = fresh->firstChild;
  EXPECT_EQ(std::memcmp(a->prim, b->prim, sizeof(VmvSphf32)), 0);
  EXPECT_EQ(std::memcmp(a->next->prim, b->next->prim, sizeof(VmvSphi32)), 0);
  EXPECT_FLOAT_EQ(static_cast<VmvSphf32*>(a->prim)->y, 4.0f);
  // The radius comes from the leaves only: (7, 0, 0) r 2 is 3 + 2 from (10, 0, 0).
  EXPECT_EQ(sphere[3], 5.0f);
  EXPECT_EQ(obj->radius, 5);
  H::ReleaseTree(fresh);
}

TEST(WorldVolumes, UnsupportedComplexTypesWarnOnEveryCall)
{
  SceneFixture fixture;
  const int32_t bs[4] = {0, 0, 0, 5};
  _VmObj2_* obj = fixture.AddObject(bs);
  obj->name.Set("crate");
  H* oc = Hierarchy();
  H* wc = H::CloneTree(oc);
  _VmObj2_::SetCDVolumes(obj, AddVolume(fixture, 1 << 3, nullptr, oc), AddVolume(fixture, 1 << 3, nullptr, wc));
  // SetCDVolumes chose V_COMPLEX_HOCOMBI for this pair, so the type is forced here to reach the
  // warning.
  SetTypes(obj, V_SCENE_SPHERE, V_COMPLEX_HO);
  kmtest::GLogCapture log;
  _VmObj2_::RecalcWCVolumes(obj, kRotZ90T10, nullptr);
  _VmObj2_::RecalcWCVolumes(obj, kRotZ90T10, nullptr);
  EXPECT_EQ(log.Count("WARN: '_VmObj2_::RecalcWCVolumes(Mat4f&)': unsupp. compl. v. type (1) of 'crate' was transf. "
                      "to WC!\n"),
            2u);
  EXPECT_EQ(static_cast<VmvSphf32*>(wc->firstChild->prim)->x, 4.0f) << "the world copy is kept";
}

TEST(WorldVolumes, ObjectBoxFromItsVolumes)
{
  SceneFixture fixture;
  const int32_t bs[4] = {100, 100, 100, 5};
  _VmObj2_* obj = fixture.AddObject(bs);
  obj->name.Set("cart");
  float box[6];
  const auto expectBox = [&](float lo, float hi, const char* what) {
    for (int a = 0; a < 3; ++a) {
      EXPECT_EQ(box[a], lo) << what;
      EXPECT_EQ(box[a + 3], hi) << what;
    }
  };
  // The box is in object coordinates, so the position of 100 must not show in it.
  EXPECT_EQ(_VmObj2_::GetABBBOcFromCDVolume(obj, box, true, false), box);
  expectBox(-5, 5, "no complex volume");

  kmtest::GLogCapture log;
  SetTypes(obj, V_SCENE_SPHERE, V_COMPLEX_HOCOMBI);
  _VmObj2_::GetABBBOcFromCDVolume(obj, box, true, false);
  expectBox(-5, 5, "missing object-coordinate record");
  EXPECT_EQ(log.Count("Error: _VmObj2_::GetABBBOcFromCDVolume: complex volume in OC not present - there's "
                      "inconsistency in the obj volume representation (oidx=" +
                      std::to_string(obj->oidx) +
                      " name=\"cart\" path=\"\"); calculation will continue assuming obj's bsphere is okay\n"),
            1u);

  H* oc = Hierarchy();
  _VmObj2_::SetCDVolumes(obj, AddVolume(fixture, 1 << 3, nullptr, oc),
                         AddVolume(fixture, 1 << 3, nullptr, H::CloneTree(oc)));
  _VmObj2_::GetABBBOcFromCDVolume(obj, box, false, false);
  expectBox(-5, 5, "useComplex clear");
  _VmObj2_::GetABBBOcFromCDVolume(obj, box, true, false);
  expectBox(-50, 50, "with the inner sphere");
  // Leaves alone: (4, 0, 0) r 1 covers x from 3 to 5, and (0, 3, 0) r 2 covers x from -2 to 2 and
  // y from 1 to 5.
  _VmObj2_::GetABBBOcFromCDVolume(obj, box, true, true);
  EXPECT_EQ(box[0], -2.0f);
  EXPECT_EQ(box[3], 5.0f);
  EXPECT_EQ(box[4], 5.0f);

  log.Clear();
  SetTypes(obj, V_SCENE_SPHERE, V_COMPLEX_WC_AA);
  _VmObj2_::GetABBBOcFromCDVolume(obj, box, true, false);
  expectBox(-5, 5, "unsupported type");
  EXPECT_EQ(log.Count("Warning: _VmObj2_::GetABBBOcFromCDVolume: unsupported complex CD type 3 of obj with oidx=" +
                      std::to_string(obj->oidx) + " name=\"cart\" path=\"\"\n"),
            1u);
}
