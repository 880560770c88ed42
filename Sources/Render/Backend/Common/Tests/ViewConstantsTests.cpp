// View constants from a camera and a projection, the sun direction and the cascades.
#include "Render/Backend/Common/ViewConstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ke::render {
namespace {

// Frustum takes the planes first and the angle and aspect after them, unlike this helper. The
// angle is in degrees.
TMatrix4<float> Projection(float fovY, float aspect, float nearPlane, float farPlane)
{
  Frustum f(nearPlane, farPlane, fovY, aspect);
  return f.UpdateProjection().GetProjectionMatrix();
}

void ExpectNear(const TMatrix4<float>& a, const TMatrix4<float>& b, float eps = 1e-4f)
{
  // The tolerance is absolute for each element, and a failure prints its row and column.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(a(r, c), b(r, c), eps) << r << "," << c;
}

TEST(ViewConstants, DerivedFieldsFollowTheCameraAndProjection)
{
  struct Case
  {
    float fovY, aspect, nearPlane, farPlane;
    int32_t width;
    // Expected value is 2 * tan(fovY / 2) / width. For 90 degrees and 1000 pixels that is 2 * 1 /
    // 1000 = 0.002.
    float pixelSize;
  };
  const Case cases[] = {
      {60.0f, 16.0f / 9.0f, 0.1f, 2000.0f, 1920, 0.000601f},
      {90.0f, 1.0f, 0.5f, 100.0f, 1000, 0.002f},
      {30.0f, 2.0f, 1.0f, 10.0f, 512, 2.0f * std::tan(15.0f * 0.017453292f) / 512.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fovY);
    // Vectors are rows here, so the left factor applies first: the camera is rotated, then moved.
    // The translation sits in row 3.
    const TMatrix4<float> world = TMatrix4<float>::RotationY(0.7f) * TMatrix4<float>::Translation(3.0f, -2.0f, 5.0f);
    const TMatrix4<float> projection = Projection(c.fovY, c.aspect, c.nearPlane, c.farPlane);
    const TMatrix4<float> auxiliary = TMatrix4<float>::Translation(1.0f, 2.0f, 3.0f);
    // The constructor receives matrices only, so the angle, aspect and planes checked below have
    // to be recovered from the projection.
    const ViewConstants v({4, 8, c.width, 600}, world, projection, auxiliary);
    EXPECT_EQ(v.viewport.x, 4);
    EXPECT_EQ(v.viewport.width, c.width);
    EXPECT_NEAR(v.frustum.GetFovY(), c.fovY, 1e-3f);
    EXPECT_NEAR(v.frustum.GetAspectRatio(), c.aspect, 1e-4f);
    // The tolerance grows with the distance: a far plane of 2000 may be off by 2, a near plane of
    // 0.1 by 0.0001.
    EXPECT_NEAR(v.frustum.GetNearPlane(), c.nearPlane, 1e-3f * c.nearPlane);
    EXPECT_NEAR(v.frustum.GetFarPlane(), c.farPlane, 1e-3f * c.farPlane);
    EXPECT_FALSE(v.frustum.IsProjectionValid());
    EXPECT_NEAR(v.pixelSize, c.pixelSize, 1e-6f);
    EXPECT_NEAR(v.ScaleByPixelSize(10.0f), 10.0f * c.pixelSize, 1e-5f);
    // A default matrix is the identity, so this states that view is the inverse of the camera's
    // world matrix.
    ExpectNear(v.view * world, TMatrix4<float>());
    ExpectNear(v.viewProjection, v.view * projection);
    ExpectNear(v.inverseViewProjection * v.viewProjection, TMatrix4<float>());
    ExpectNear(v.inverseProjection * projection, TMatrix4<float>());
    ExpectNear(v.inverseAuxiliary, TMatrix4<float>::Translation(-1.0f, -2.0f, -3.0f));
    // Without the translation: the camera's rotation alone.
    ExpectNear(v.rotationViewProjection, TMatrix4<float>::RotationY(0.7f).GetInverted() * projection);
  }

  ViewConstants v({0, 0, 1920, 1080}, TMatrix4<float>(), Projection(60.0f, 1.0f, 0.1f, 100.0f), TMatrix4<float>());
  // Half the width must double the pixel size, which shows that SetViewport recomputes it and
  // doesn't only store the rectangle.
  v.SetViewport({0, 0, 960, 540});
  EXPECT_NEAR(v.pixelSize, 2.0f * 0.000601f, 1e-6f);
}

TEST(SunShadowConstants, SunDirection)
{
  struct Case
  {
    float azimuthDeg, altitudeDeg, x, y, z;
  };
  // The vector points away from the sun: (-sin az * cos alt, -sin alt, -cos az * cos alt). A sun
  // overhead gives (0, -1, 0), and azimuth 180 at altitude 45 gives (0, -0.707, 0.707).
  const Case cases[] = {{0, 90, 0, -1, 0}, {0, 0, 0, 0, -1}, {90, 0, -1, 0, 0}, {180, 45, 0, -0.7071068f, 0.7071068f}};
  for (const Case& c : cases) {
    SunShadowConstants s;
    s.SetSunAngles(c.azimuthDeg * 0.017453292f, c.altitudeDeg * 0.017453292f);
    EXPECT_NEAR(s.sunDirection[0], c.x, 1e-5f) << c.azimuthDeg;
    EXPECT_NEAR(s.sunDirection[1], c.y, 1e-5f) << c.azimuthDeg;
    EXPECT_NEAR(s.sunDirection[2], c.z, 1e-5f) << c.azimuthDeg;
  }
}

TEST(SunShadowConstants, CascadesMoveToTextureSpace)
{
  SunShadowConstants s;
  // The second matrix tells the order of the steps: its 8192 is added after the unit scale and
  // then halved and shifted, giving 4096.5. Scaled as well, it would give 1.
  const std::vector<TMatrix4<float>> matrices = {TMatrix4<float>(), TMatrix4<float>::Translation(8192.0f, 0, 0)};
  const std::vector<float> two = {10.0f, 40.0f};
  s.SetCascades(matrices, two, 0.8f);
  ASSERT_EQ(s.cascadeMatrices.size(), 2u);
  EXPECT_EQ(s.cascadeDistances, two);
  // With two distances the vector stays zero; the later call with three fills it with them and the
  // last argument.
  for (float f : s.cascadeVector) EXPECT_EQ(f, 0.0f);
  // Points scale from engine units first, then clip space maps to texture space: the
  // origin lands in the middle of the map, 8192 units along x at its edge.
  const TMatrix4<float>& m = s.cascadeMatrices[0];
  // The unit scale contributes 1 / 8192, and mapping clip space -1..1 to 0..1 contributes the
  // half.
  EXPECT_NEAR(m(0, 0), 0.5f / 8192.0f, 1e-9f);
  EXPECT_NEAR(m(3, 0), 0.5f, 1e-6f);
  EXPECT_NEAR(m(3, 1), 0.5f, 1e-6f);
  EXPECT_NEAR(m(3, 3), 1.0f, 1e-6f);
  EXPECT_NEAR(8192.0f * m(0, 0) + m(3, 0), 1.0f, 1e-6f);
  // The cascade's own translation is applied after the unit scale.
  EXPECT_NEAR(s.cascadeMatrices[1](3, 0), 0.5f * 8192.0f + 0.5f, 1e-3f);

  const std::vector<float> three = {10.0f, 40.0f, 160.0f};
  // A second call must replace the earlier cascades, not append to them. Matrix and distance
  // counts may differ.
  s.SetCascades(std::span<const TMatrix4<float>>(matrices).first(1), three, 0.8f);
  EXPECT_EQ(s.cascadeMatrices.size(), 1u);
  const float expected[4] = {10.0f, 40.0f, 160.0f, 0.8f};
  // Exact comparison works because the values are stored without arithmetic.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.cascadeVector[i], expected[i]);
}

} // namespace
} // namespace ke::render
