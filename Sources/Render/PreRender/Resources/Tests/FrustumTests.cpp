// Frustum planes, the box and sphere tests, and the shadow cascades.
#include "Render/PreRender/Resources/FrustumPlanes.h"

#include "Core/Math/Frustum.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ke::render {
namespace {

// Signed distance for a unit normal, positive on the inner side: plane (0, 0, 1, -2) and point (0,
// 0, 5) give 3.
float Side(const Vec4f& plane, const Vec3f& p)
{
  return plane.x * p.x + plane.y * p.y + plane.z * p.z + plane.w;
}

class FrustumTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ke::Frustum perspective(1.0f, 100.0f, 60.0f, 1.5f);
    camera = CameraState(Vec3f(0, 0, 0), Vec3f(3, 4, 5), perspective);
    // Computed once from this camera; a test that changes the camera must derive the planes again.
    Frustum::FromCamera(planes, camera);
  }
  // The camera looks down its -z axis.
  Vec3f ViewDirection() const { return camera.GetForward() * -1.0f; }
  CameraState camera;
  FrustumPlanes planes;
};

TEST_F(FrustumTest, CameraPlanesAreUnitAndHoldTheCamera)
{
  for (const Vec4f& p : planes) EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1.0f, 1e-5f);
  // The camera position lies on these four planes, so the distance is about 0 and the bound allows
  // for rounding. The near plane is left out because the camera is one unit outside it.
  for (int i = 0; i < 4; ++i) EXPECT_GE(Side(planes[i], Vec3f(3, 4, 5)), -1e-4f) << i;
  const Vec3f ahead = Vec3f(3, 4, 5) + ViewDirection() * 10.0f;
  for (const Vec4f& p : planes) EXPECT_GT(Side(p, ahead), 0.0f);
}

TEST_F(FrustumTest, BoxesAndSpheresOutsideOnePlaneAreCulled)
{
  const Vec3f forward = ViewDirection();
  const Vec3f ahead = Vec3f(3, 4, 5) + forward * 10.0f;
  const Vec3f behind = Vec3f(3, 4, 5) - forward * 10.0f;
  const Vec3f one(1, 1, 1);
  EXPECT_TRUE(Frustum::IntersectsBox(planes, ahead - one, ahead + one));
  EXPECT_FALSE(Frustum::IntersectsBox(planes, behind - one, behind + one));
  // Straddling the near plane.
  const Vec3f nearPoint = Vec3f(3, 4, 5) + forward * 1.0f;
  EXPECT_TRUE(Frustum::IntersectsBox(planes, nearPoint - one * 0.5f, nearPoint + one * 0.5f));
  EXPECT_TRUE(Frustum::IntersectsSphere(planes, ahead, 0.5f));
  // The centre is 11 units outside the near plane, beyond the radius of 5.
  EXPECT_FALSE(Frustum::IntersectsSphere(planes, behind, 5.0f));
  // Outside the near plane by less than the radius.
  const Vec3f justBehind = Vec3f(3, 4, 5) + forward * 0.5f;
  // The near plane is 1 unit ahead and the centre 0.5, so the distance is -0.5, still above -1.
  EXPECT_TRUE(Frustum::IntersectsSphere(planes, justBehind, 1.0f));
}

TEST_F(FrustumTest, ShadowCascadesCoverTheirSlices)
{
  const TMatrix4<float> projection = camera.GetProjection().GetProjectionMatrix();
  const TMatrix4<float> world = camera.GetWorldMatrix();
  std::vector<float> splits{10, 50};
  std::vector<TMatrix4<float>> matrices;
  std::vector<float> texels;
  std::vector<FrustumPlanes> culling;
  // The call rewrites splits in place: 10 and 50 go in as distances, and increasing values between
  // -1 and 1 come out.
  ComputeShadowCascades(Vec3f(0, -1, 0), projection, world, splits, 100.0f, matrices, 1024.0f, texels, culling);
  ASSERT_EQ(matrices.size(), 2u);
  ASSERT_EQ(culling.size(), 2u);
  EXPECT_GT(texels[1], texels[0]);
  EXPECT_GT(splits[0], -1.0f);
  EXPECT_LT(splits[0], splits[1]);
  EXPECT_LE(splits[1], 1.0f);
  for (size_t i = 0; i < 2; ++i) {
    // The centre of the slice lies inside the cascade's box, with unit normals.
    const float d = i == 0 ? 5.0f : 30.0f;
    const Vec3f inside = Vec3f(3, 4, 5) + ViewDirection() * d;
    for (const Vec4f& p : culling[i]) {
      EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1.0f, 1e-4f);
      EXPECT_GT(Side(p, inside), 0.0f) << i;
    }
  }
  // Straight down uses (1, 0, 0) as up: the side axis stays finite.
  for (float e : {matrices[0](0, 0), matrices[0](1, 1), matrices[0](3, 2)}) EXPECT_TRUE(std::isfinite(e));

  std::vector<float> none;
  // The output vectors still hold two cascades from the call above, so this shows that an empty
  // split list clears them.
  ComputeShadowCascades(Vec3f(1, -1, 0), projection, world, none, 100.0f, matrices, 1024.0f, texels, culling);
  EXPECT_TRUE(matrices.empty());
  EXPECT_TRUE(texels.empty());
  EXPECT_TRUE(culling.empty());
}

} // namespace
} // namespace ke::render
