/*
 * Exercises the view frustum, the camera pose built on it and the Euler angle helpers, comparing
 * results with hand-computed numbers. A frustum holds four parameters and a cached projection
 * matrix: a setter that changes a value, a load or a tree pass marks the cache stale, and
 * UpdateProjection rebuilds it. The camera tests go from angles and position to a world matrix and
 * back again. Matrices hold their axes in the rows and the position in the last row, and the
 * camera looks along its negative z axis.
 */
#include "Core/Math/EulerAngles.h"
#include "Core/Tests/HexBytes.h"
#include "Core/Math/Frustum.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using ke::CameraState;
using ke::Frustum;

void ExpectVecNear(const TVector3<float>& got, const TVector3<float>& want, float tol = 1e-5f)
{
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

void ExpectMatNear(const TMatrix4<float>& got, const TMatrix4<float>& want, float tol = 1e-5f)
{
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got(r, c), want(r, c), tol) << r << "," << c;
}

using ke::test::Hex;

TEST(Frustum, DefaultProjectionAndItsInverse)
{
  // The expected matrix follows from fovY 60, near 0.1, far 2000 and aspect 1: 1/tan(30) =
  // 1.73205, -(2000.1)/1999.9 = -1.0001 and -(2 * 2000 * 0.1)/1999.9 = -0.20001.
  Frustum f;
  EXPECT_FALSE(f.IsProjectionValid());
  const TMatrix4<float>& m = f.UpdateProjection().GetProjectionMatrix();
  EXPECT_TRUE(f.IsProjectionValid());
  ExpectMatNear(m, {1.7320509f, 0, 0, 0, 0, 1.7320509f, 0, 0, 0, 0, -1.0001f, -1, 0, 0, -0.20001f, 0});

  const Frustum back(m);
  EXPECT_NEAR(back.GetFovY(), 60.0f, 1e-4);
  EXPECT_NEAR(back.GetNearPlane(), 0.1f, 1e-6);
  // The far plane is recovered from the small distance of the depth term from -1, about 0.0001
  // here. Float rounding is magnified by that, hence the much wider tolerance.
  EXPECT_NEAR(back.GetFarPlane(), 2000.0f, 0.5);
  EXPECT_NEAR(back.GetAspectRatio(), 1.0f, 1e-6);
  // Building from a matrix recovers the parameters but does not fill the cache, which stays
  // identity until UpdateProjection is called.
  EXPECT_FALSE(back.IsProjectionValid());
  EXPECT_TRUE(back.GetProjectionMatrix().IsIdentity());
}

TEST(Frustum, SettersInvalidateOnlyOnChange)
{
  Frustum f(0.5f, 100.0f, 90.0f, 2.0f);
  f.UpdateProjection();
  // Setting the value already held must not discard the cached matrix.
  f.SetNearPlane(0.5f);
  EXPECT_TRUE(f.IsProjectionValid());
  f.SetNearPlane(1.0f);
  EXPECT_FALSE(f.IsProjectionValid());
  // Near is now 1 and far 100, so the element is -200/99, about -2.0202.
  EXPECT_NEAR(f.UpdateProjection().GetProjectionMatrix()(3, 2), -(2.0f * 100 * 1) / 99.0f, 1e-6);
  // The value 3 differs from the current 90, 100 and 2, so each setter sees a real change. The
  // update at the top of the loop makes the flag true again; without it the check would pass on
  // the state left by the previous setter.
  for (auto set : {&Frustum::SetFovY, &Frustum::SetFarPlane, &Frustum::SetAspectRatio}) {
    f.UpdateProjection();
    (f.*set)(3.0f);
    EXPECT_FALSE(f.IsProjectionValid());
  }
}

TEST(Frustum, BinaryRecord)
{
  Frustum f;
  f.UpdateProjection();
  ke::XFile file;
  f.XSave(file);
  // Little-endian layout: a 16-bit type 0x83, a 16-bit version 1, then near, far, fovY and aspect
  // as four floats, 20 bytes in all. The cached matrix and its flag are not written.
  EXPECT_EQ(Hex(file.data), "83 00 01 00 cd cc cc 3d 00 00 fa 44 00 00 70 42 00 00 80 3f");

  Frustum g(1, 2, 3, 4);
  g.UpdateProjection();
  g.XLoad(file);
  EXPECT_EQ(g.GetNearPlane(), 0.1f);
  EXPECT_EQ(g.GetFarPlane(), 2000.0f);
  EXPECT_EQ(g.GetFovY(), 60.0f);
  EXPECT_EQ(g.GetAspectRatio(), 1.0f);
  EXPECT_FALSE(g.IsProjectionValid());

  struct Case { std::string bytes; const char* error; };
  // The first two records have a full 16-byte payload and fail on version and type alone; the
  // third has an accepted header but only 10 payload bytes. The explicit lengths are needed
  // because the headers contain zero bytes, which would end a plain C string.
  const Case bad[] = {
      {std::string("\x83\x00\x02\x00", 4) + std::string(16, '\0'), "XFile: LoadTypeVer: Serializable version mismatch."},
      {std::string("\x84\x00\x01\x00", 4) + std::string(16, '\0'), "XFile: LoadTypeVer: Serializable type mismatch."},
      {std::string("\x83\x00\x00\x00", 4) + std::string(10, '\0'), "XFile: File data load failed."},
  };
  for (const Case& c : bad) {
    ke::XFile in(c.bytes.data(), c.bytes.size());
    Frustum h(7, 8, 9, 10);
    try {
      h.XLoad(in);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Version 0 is read; a short record keeps the fields read before the failure.
  const std::string shortRecord = std::string("\x83\x00\x00\x00", 4) + std::string(10, '\0');
  ke::XFile in(shortRecord.data(), shortRecord.size());
  Frustum h(7, 8, 9, 10);
  EXPECT_THROW(h.XLoad(in), std::runtime_error);
  // Ten payload bytes hold two whole floats and two spare bytes. Near and far are therefore
  // overwritten with 0 before the third read throws, and fovY keeps its 9: a failed load is not
  // rolled back.
  EXPECT_EQ(h.GetNearPlane(), 0.0f);
  EXPECT_EQ(h.GetFarPlane(), 0.0f);
  EXPECT_EQ(h.GetFovY(), 9.0f);
}

TEST(Frustum, TreeForm)
{
  ke::XNode node;
  Frustum f(0.25f, 500.0f, 45.0f, 1.5f);
  f.XSer(node);
  ASSERT_EQ(node.children.size(), 4u);
  EXPECT_EQ(node.children[0]->name, "nearPlane");
  EXPECT_EQ(node.children[3]->name, "aspectRatio");
  EXPECT_EQ(node.children[2]->value.kind, ke::XNode::ValueKind::Double);

  // With loading set, the same XSer call reads instead of writes. Children that are absent leave
  // their fields alone, so near and far keep the defaults.
  ke::XNode only;
  only.loading = true;
  ke::XNode::SetDouble(only.AddChild("fovY").value, 75.0);
  Frustum g;
  g.UpdateProjection();
  g.XSer(only);
  EXPECT_EQ(g.GetFovY(), 75.0f);
  EXPECT_EQ(g.GetNearPlane(), 0.1f);
  EXPECT_EQ(g.GetFarPlane(), 2000.0f);
  EXPECT_FALSE(g.IsProjectionValid());

  ke::XNode empty;
  empty.loading = true;
  g.UpdateProjection();
  g.XSer(empty);
  EXPECT_FALSE(g.IsProjectionValid()); // cleared even when no child was found
}

TEST(Frustum, GeometryOfACameraAtTheOrigin)
{
  Frustum f(1.0f, 10.0f, 90.0f, 2.0f);
  // An identity world matrix leaves the points in camera space. Points 8 and 9 are the centres of
  // the near and far planes; the corners scale with distance, so the far plane at 10 is 20 high
  // and 40 wide.
  const ke::FrustumGeometry g = f.BuildGeometry(TMatrix4<float>());
  ExpectVecNear(g.points[8], {0, 0, -1});
  ExpectVecNear(g.points[9], {0, 0, -10});
  // tan(45) = 1: near height 2, width 4.
  ExpectVecNear(g.points[0], {-2, -1, -1});
  ExpectVecNear(g.points[2], {2, 1, -1});
  ExpectVecNear(g.points[7], {-20, 10, -10});
  ExpectVecNear(g.vectors[0], g.points[4] - g.points[0]);
  ExpectVecNear(g.vectors[5], g.points[6] - g.points[7]);
  ExpectVecNear(g.vectors[11], g.points[0] - g.points[1]);

  // A moved camera with a scaled world matrix: axes are normalised.
  const TMatrix4<float> world = TMatrix4<float>::Scaling({2, 2, 2}) * TMatrix4<float>::Translation(5, 0, 0);
  // The scaling is applied before the translation. Had the axes kept their length of 2, the near
  // centre would land at z = -2 instead of -1.
  ExpectVecNear(f.BuildGeometry(world).points[8], {5, 0, -1});
}

TEST(CameraState, QuatFromMatrixCases)
{
  const ke::TQuaternion<float> id = ke::Quat::FromMatrix(TMatrix3<float>());
  EXPECT_EQ(id, ke::TQuaternion<float>(0, 0, 0, 1));
  // A half turn has trace -1, so w is 0 and cannot serve as the divisor; the conversion has to
  // start from the x component instead.
  const ke::TQuaternion<float> x180 = ke::Quat::FromMatrix(TMatrix3<float>(1, 0, 0, 0, -1, 0, 0, 0, -1));
  EXPECT_EQ(x180, ke::TQuaternion<float>(1, 0, 0, 0));
  const ke::TQuaternion<float> q = ke::TQuaternion<float>::AngleAxis(40.0f, {0, 1, 0});
  const ke::TQuaternion<float> back = ke::Quat::FromMatrix(TMatrix3<float>(ke::Quat::ToMatrix(q)));
  EXPECT_NEAR(back.y, q.y, 1e-6);
  EXPECT_NEAR(back.w, q.w, 1e-6);
}

TEST(CameraState, PoseMatricesAndEulerAngles)
{
  const Frustum frustum(0.5f, 50.0f, 70.0f, 1.25f);
  CameraState cam({10.0f, 20.0f, 30.0f}, {1, 2, 3}, frustum);
  ExpectVecNear(cam.GetEulerAngles(), {10, 20, 30}, 1e-4f);
  const TMatrix4<float> world = cam.GetWorldMatrix();
  ExpectVecNear({world(3, 0), world(3, 1), world(3, 2)}, {1, 2, 3});
  EXPECT_EQ(world(3, 3), 1.0f);
  // Cutting the world matrix to 3x3 and widening it again drops the position, which leaves the
  // pure rotation to compare.
  ExpectMatNear(TMatrix4<float>(TMatrix3<float>(world)), ke::MakeRotationFromEulerDeg({10, 20, 30}));

  // Forward and up are the rotated z and y axes: the rows of the world matrix.
  ExpectVecNear(cam.GetForward(), {world(2, 0), world(2, 1), world(2, 2)});
  ExpectVecNear(cam.GetUp(), {world(1, 0), world(1, 1), world(1, 2)});

  // Rebuilt from its matrices, the state has the same pose and frustum.
  CameraState rebuilt(world, cam.GetProjection().GetProjectionMatrix());
  ExpectVecNear(rebuilt.GetPosition(), {1, 2, 3});
  ExpectVecNear(rebuilt.GetEulerAngles(), {10, 20, 30}, 1e-3f);
  EXPECT_NEAR(rebuilt.GetFrustum().GetFovY(), 70.0f, 1e-3);
  EXPECT_NEAR(rebuilt.GetFrustum().GetAspectRatio(), 1.25f, 1e-5);

  // Angles are wrapped before use.
  CameraState wrapped({370.0f, 0, 0}, {}, frustum);
  ExpectVecNear(wrapped.GetEulerAngles(), {10, 0, 0}, 1e-4f);

  CameraState copy;
  Frustum valid(frustum);
  valid.UpdateProjection();
  // The frustum is stored together with its cached matrix, so a valid one stays valid in the
  // camera.
  copy.SetFrustum(valid);
  EXPECT_TRUE(copy.GetFrustum().IsProjectionValid());
}

TEST(CameraState, ScreenCentreIsTheViewDirection)
{
  CameraState cam({30.0f, -20.0f, 5.0f}, {4, -2, 7}, Frustum(0.1f, 100.0f, 60.0f, 1.5f));
  const TMatrix4<float> world = cam.GetWorldMatrix();
  const TVector3<float> view(-world(2, 0), -world(2, 1), -world(2, 2));
  ExpectVecNear(cam.ScreenPointToDirection({0.5f, 0.5f}), view, 1e-4f);

  // Identity camera: the top-right corner leans right and up.
  CameraState plain({0, 0, 0}, {0, 0, 0}, Frustum(1.0f, 10.0f, 90.0f, 1.0f));
  // Screen points run from 0 to 1 with y growing downwards, so (1, 0) is top right. With fovY 90
  // and aspect 1 the corner at depth 1 lies at (1, 1, -1), and the result has unit length.
  const TVector3<float> corner = plain.ScreenPointToDirection({1.0f, 0.0f});
  ExpectVecNear(corner, TVector3<float>(1, 1, -1).GetNormalized(), 1e-4f);
}

TEST(EulerAngles, ConstructionExtractionAndWrap)
{
  TMatrix4<float> m;
  KmMat4FromEulerAngles(m, 0, 0, 0);
  EXPECT_TRUE(m.IsIdentity());
  // This function takes radians, unlike the degree helpers below, and its middle angle turns about
  // the x axis.
  KmMat4FromEulerAngles(m, 0, std::acos(-1.0f) / 2, 0);
  ExpectVecNear({m(1, 0), m(1, 1), m(1, 2)}, {0, 0, 1}); // the y axis turns into z

  ExpectVecNear(ke::GetEulerDegFromMatrix(TMatrix4<float>()), {0, 0, 0});
  // A rotation has more than one Euler triple. The middle angles here stay within -90..90 while
  // the outer ones go beyond, so the extraction can return the very triple that went in.
  const TVector3<float> cases[] = {{10, 20, 30}, {-170, 45, 100}, {90, -80, -135}, {179, 0, -179}};
  for (const TVector3<float>& a : cases) {
    SCOPED_TRACE(a.ToString());
    ExpectVecNear(ke::GetEulerDegFromMatrix(ke::MakeRotationFromEulerDeg(a)), a, 2e-3f);
  }
  const ke::EulerPose pose{{15, 25, 35}, {1, -2, 3}};
  const ke::EulerPose back = ke::GetEulerDegAndPosFromMatrix(ke::MakeTransformFromEulerDeg(pose));
  ExpectVecNear(back.angles, pose.angles, 1e-3f);
  ExpectVecNear(back.position, pose.position);

  struct Wrap { float in, out; };
  // At most one full turn is added or removed: 190 becomes -170, but 600 only comes down to 240.
  // Both 180 and -180 are left as they are.
  const Wrap wraps[] = {{190, -170}, {-190, 170}, {180, 180}, {-180, -180}, {600, 240}, {-600, -240}};
  for (const Wrap& w : wraps) {
    float a = w.in;
    ke::WrapAngleDeg(a);
    EXPECT_EQ(a, w.out) << w.in;
  }
}

} // namespace
