/*
 * Checks how a joint turns local points into world points and how an object's position, collision
 * volumes and meshes follow it. CreateJointf gives an object its joint; flag bits on the joint
 * then select which parts, such as the matrix or the angles, make up the transform. The 4x4
 * matrices store the axes in consecutive groups of four, with the translation in elements 12 to
 * 14. Most expected values are small enough to follow by hand.
 */
#include "SceneFixture.h"

#include "kmLegacyScene/VmJoint.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "kmVolumeCD/KmCDVolume.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using scenetest::SceneFixture;

void Translation(float m[16], float x, float y, float z)
{
  // A point (a, b, c) maps to m[r] * a + m[4 + r] * b + m[8 + r] * c + m[12 + r] for row r, so
  // with this matrix it just moves by (x, y, z).
  const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
  std::memcpy(m, id, sizeof id);
}

TEST(LegacyTransform, CreateJointfRoundsThePositionHalvesAwayFromZero)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {7, 8, 9, 0};
  _VmObj2_* obj = fixture.AddObject(sphere);
  // Set beforehand so that the check below shows CreateJointf clearing it.
  obj->flags |= _VmObj2_::kNetMovedFlag;
  float m[16];
  // 2.5 is exact in binary, so these are true halves: 2.5 becomes 3 and -2.5 becomes -3, while
  // -0.4 goes to 0. The sphere's 7, 8, 9 are replaced.
  Translation(m, 2.5f, -2.5f, -0.4f);
  ASSERT_EQ(_VmObj2_::CreateJointf(obj, m, false), 0);
  EXPECT_EQ(obj->pos[0], 3);
  EXPECT_EQ(obj->pos[1], -3);
  EXPECT_EQ(obj->pos[2], 0);
  EXPECT_EQ(obj->joint->flags, 7u);
  EXPECT_EQ(obj->flags & _VmObj2_::kNetMovedFlag, 0u);
  EXPECT_EQ(obj->dynPropsIdx, _VmObj2_::kNoDynProps);

  _VmObj2_* bare = fixture.AddObject(sphere);
  ASSERT_EQ(_VmObj2_::CreateJointf(bare, nullptr, false), 0);
  // Compared with 7 above, the bit of value 4 is missing: it is set only when a matrix was passed.
  EXPECT_EQ(bare->joint->flags, 3u);
  EXPECT_EQ(bare->pos[0], 7) << "no matrix: the position stays";
}

TEST(LegacyTransform, SetPositionWritesWhereTheCompositionSays)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {0, 0, 0, 0};
  const float p[3] = {10.0f, 20.0f, 30.0f};
  struct Case
  {
    uint32_t c;
    float expected[3];
  };
  for (const Case& k : {Case{0, {0, 0, 0}}, Case{4, {10, 20, 30}}}) {
    SCOPED_TRACE(k.c);
    _VmObj2_* obj = fixture.AddObject(sphere);
    ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, false), 0);
    // The flags are assigned, not added to, so k.c alone decides the composition. With 0 the joint
    // leaves points where they are; with 4 it adds the stored position. The object's own pos is
    // updated in both cases.
    obj->joint->flags = VmJointf::kCreated | (k.c << 2);
    _VmObj2_::SetPosition(obj, p, true, true);
    const float origin[3] = {0, 0, 0};
    float out[3];
    VmJointf::TransformPoint(obj->joint, out, origin);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[i], k.expected[i]);
    EXPECT_EQ(obj->pos[2], 30);
    EXPECT_EQ(obj->radius, 0) << "no collision volumes: radius 0";
  }
}

TEST(LegacyTransform, RotationThenMatrixAgreeAsPointAndMatrix)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {0, 0, 0, 0};
  _VmObj2_* obj = fixture.AddObject(sphere);
  float m[16];
  Translation(m, 100.0f, 0.0f, 0.0f);
  // Scaling x alone makes the order visible: scaling and moving before the rotation would give
  // another point than doing so after it.
  m[0] = 2.0f; // scales x
  ASSERT_EQ(_VmObj2_::CreateJointf(obj, m, false), 0);
  VmJointf* j = obj->joint;
  j->angles[2] = float(M_PI / 2);
  // The angles have no effect until this bit is set; together with the matrix bit it gives c = 3.
  j->flags |= VmJointf::kUsesAngles; // c = 3
  const float p[3] = {1.0f, 2.0f, 3.0f};
  float r9[9], expected[3], viaPoint[3], viaMatrix[3], local[16];
  KmEulerToMat3(j->angles, r9);
  // The angle rotation first, then the matrix.
  float rp[3];
  // The 3x3 matrix is read row by row, unlike the 4x4 one. As expected is built from
  // KmEulerToMat3's own output, the test fixes the order of the two steps and not the sense of the
  // rotation.
  for (int i = 0; i < 3; ++i) rp[i] = r9[3 * i] * p[0] + r9[3 * i + 1] * p[1] + r9[3 * i + 2] * p[2];
  expected[0] = 2.0f * rp[0] + 100.0f;
  expected[1] = rp[1];
  expected[2] = rp[2];
  VmJointf::TransformPoint(j, viaPoint, p);
  VmJointf::GetLocalMatrix(j, local);
  for (int r = 0; r < 3; ++r) viaMatrix[r] = local[r] * p[0] + local[4 + r] * p[1] + local[8 + r] * p[2] + local[12 + r];
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(viaPoint[i], expected[i], 1e-4f);
    EXPECT_NEAR(viaMatrix[i], expected[i], 1e-4f);
  }
}

TEST(LegacyTransform, ToWorldWithAValidWorldMatrixIgnoresTheParent)
{
  VmJointf parent{}, child{};
  Translation(parent.local, 1000.0f, 0, 0);
  parent.flags = VmJointf::kCreated | VmJointf::kUsesLocal;
  Translation(child.local, 10.0f, 0, 0);
  // The world matrix disagrees with the parent chain on purpose, so the result tells which one was
  // used: 1 + 10 + 1000 = 1011 through the chain, (1, 0, 5) through world.
  Translation(child.world, 0, 0, 5.0f);
  child.flags = VmJointf::kCreated | VmJointf::kUsesLocal;
  child.parent = &parent;
  const float p[3] = {1, 0, 0};
  float out[3];
  VmJointf::ToWorld(&child, out, p);
  EXPECT_FLOAT_EQ(out[0], 1011.0f) << "through the child, then the parent";
  // ToWorld relies on this bit without comparing the matrices, so whoever sets it must have
  // brought world up to date.
  child.flags |= VmJointf::kWorldValid;
  VmJointf::ToWorld(&child, out, p);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 5.0f);
}

TEST(LegacyTransform, MeshesAttachThroughMeshObjectsAndTouchBoxesAtTheirMinimumFace)
{
  SceneFixture fixture;
  auto* meshPool = TCont::Instance<_VmMesh_, true>();
  const uint32_t meshes = meshPool->GetNumUsed();
  const int32_t sphere[4] = {0, 0, 0, 0};
  _VmObj2_* obj = fixture.AddObject(sphere);
  ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, true), 0);
  ASSERT_GE(obj->meshIdx, 0);
  const _VmMesh_* mesh = fixture.scene.GetMesh(obj->meshIdx);
  ASSERT_NE(mesh, nullptr);
  EXPECT_EQ(mesh->first.format, 3u);
  EXPECT_EQ(mesh->second.format, 21u);
  EXPECT_EQ(meshPool->GetNumUsed(), meshes + 1);
  ASSERT_NE(obj->joint->meshObjects, nullptr);
  VmMeshObject* mo = obj->joint->meshObjects->value;
  EXPECT_EQ(mo->flags, VmMeshObject::kCreated);
  EXPECT_EQ(mo->meshes->value, mesh);
  // There is no mesh with index 999, and the call reports that with -1.
  EXPECT_EQ(_VmObj2_::AddMesh(obj, 999), -1);

  const int32_t box[6] = {10, 0, 0, 20, 10, 10};
  struct Case
  {
    float x, r;
    bool touches;
  };
  // The box covers x 10..20. A sphere ending at 5 + 5 = 10 touches it, one starting at 25 - 5 = 20
  // does not; 19.9 is inside and 9.9 falls short. The minimum face counts and the maximum face
  // does not, as for cells.
  const Case cases[] = {{5, 5, true}, {25, 5, false}, {24.9f, 5, true}, {4.9f, 5, false}};
  for (const Case& c : cases) {
    mo->sphere[0] = c.x;
    mo->sphere[1] = mo->sphere[2] = 5;
    mo->sphere[3] = c.r;
    EXPECT_EQ(VmJointf::MeshTreeOverlapsBox(obj->joint, box), c.touches) << "x " << c.x;
  }
  // Called here because the fixture's own Reset runs only after the last check of the test.
  fixture.scene.Reset(false);
  EXPECT_EQ(meshPool->GetNumUsed(), meshes);
}

TEST(LegacyTransform, WorldVolumesFollowTheMatrix)
{
  SceneFixture fixture;
  const int32_t sphere[4] = {0, 0, 0, 0};
  _VmObj2_* obj = fixture.AddObject(sphere);
  ASSERT_EQ(_VmObj2_::CreateJointf(obj, nullptr, false), 0);
  int32_t slots[2];
  for (int32_t& slot : slots) {
    auto* volume = TCont::Instance<_KmCDVolumeStruc>()->Alloc();
    *volume = {};
    volume->kind = 1;
    auto* s = TCont::Instance<VmvSphi32>()->Alloc();
    *s = {1, 0, 0, 3};
    volume->simple = s;
    slot = fixture.scene.volumes.Alloc(true);
    fixture.scene.volumes.Set(slot, volume);
  }
  // The first slot holds the sphere in object coordinates, the second the copy in world
  // coordinates that is rewritten when the matrix changes. Both start out equal.
  _VmObj2_::SetCDVolumes(obj, slots[0], slots[1]);
  // 90 degrees about z, then (10, 0, 0).
  const float m[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1};
  ASSERT_EQ(_VmObj2_::AttachJointf(obj, m, true), 0);
  const auto* wc = static_cast<const VmvSphi32*>(fixture.scene.GetVolume(slots[1])->simple);
  // The centre (1, 0, 0) is turned to (0, 1, 0) and moved to (10, 1, 0). The matrix does not
  // scale, so the radius stays 3.
  EXPECT_EQ(wc->x, 10);
  EXPECT_EQ(wc->y, 1);
  EXPECT_EQ(wc->r, 3);
  // The object's radius is measured from its position, so the offset of the sphere's centre adds
  // to it: 1 + 3 = 4.
  EXPECT_EQ(obj->radius, 4) << "|(10, 1, 0) - (10, 0, 0)| + 3";
  EXPECT_EQ(obj->pos[0], 10);
}

} // namespace
