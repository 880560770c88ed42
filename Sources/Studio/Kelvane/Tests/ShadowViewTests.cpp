// Shadow view descriptions into the renderer's pass views.
#include "Studio/Kelvane/ShadowViews.h"

#include "Core/Math/Frustum.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ke::studio;
using KERendVolume::RenderPassView;

namespace {

// An orthographic projection of [l, r] x [b, t] x [n, f] in front of the camera.
TMatrix4<float> Ortho(float l, float r, float b, float t, float n, float f)
{
  TMatrix4<float> m;
  m(0, 0) = 2 / (r - l);
  m(1, 1) = 2 / (t - b);
  m(2, 2) = -2 / (f - n);
  m(3, 0) = -(r + l) / (r - l);
  m(3, 1) = -(t + b) / (t - b);
  m(3, 2) = -(f + n) / (f - n);
  return m;
}

TEST(ShadowViews, OnlySlotsSetInThisFrameBuildAView)
{
  VPuzzleObject object;
  RenderPassView v;
  EXPECT_FALSE(BuildShadowPassView(object, 0, 1, v, true, true)) << "the first shadowed frame: an empty list";
  TMatrix4<float> camera;
  camera(3, 0) = 10;
  object.SetShadowViewFromMatrices(10, 3, Ortho(-4, 4, -2, 2, 1, 21), camera, 256, 1.0f);
  ASSERT_EQ(object.shadowViews.size(), 4u);
  EXPECT_EQ(object.shadowViews[1].frame, ~uint64_t(0));
  EXPECT_FLOAT_EQ(object.shadowViews[1].lodPixelScale, 1.0f);
  for (int32_t k : {-1, 1, 4}) EXPECT_FALSE(BuildShadowPassView(object, k, 10, v, true, true)) << k;
  EXPECT_FALSE(BuildShadowPassView(object, 3, 11, v, true, true)) << "left from an earlier frame";
  ASSERT_TRUE(BuildShadowPassView(object, 3, 10, v, true, true));
  // The cascade's box: 8 x 4 m across, 20 m deep, its near centre 1 m in front.
  EXPECT_EQ(v.projectionKind, RenderPassView::kOrthographic);
  EXPECT_NEAR(v.box.size[0], 8 * 8192.0f, 1.0f);
  EXPECT_NEAR(v.box.size[1], 4 * 8192.0f, 1.0f);
  EXPECT_NEAR(v.box.size[2], 20 * 8192.0f, 2.0f);
  EXPECT_NEAR(v.viewMatrix[12], 10 * 8192.0f, 1.0f);
  EXPECT_NEAR(v.viewMatrix[14], -1 * 8192.0f, 1.0f);
  EXPECT_NEAR(v.pixelSize[0], 8.0f / 256, 1e-5);

  // The same slot again in one frame: the second description wins; planes
  // form has identity matrices.
  KmPlane planes[6];
  for (int i = 0; i < 6; ++i) {
    planes[i] = v.planes[i];
    planes[i].d /= 8192.0f;
  }
  TVector4<float> p4[6];
  for (int i = 0; i < 6; ++i) p4[i] = {planes[i].n.x, planes[i].n.y, planes[i].n.z, planes[i].d};
  object.SetShadowViewFromPlanes(10, 3, p4, 128, 2.0f);
  EXPECT_EQ(object.shadowViews[3].projection(0, 0), 1.0f);
  EXPECT_EQ(object.shadowViews[3].camera(3, 0), 0.0f);
  RenderPassView w;
  ASSERT_TRUE(BuildShadowPassView(object, 3, 10, w, true, false));
  EXPECT_EQ(w.projectionKind, RenderPassView::kOrthographic);
  EXPECT_NEAR(w.box.size[2], v.box.size[2], 4.0f);
  EXPECT_NEAR(w.pixelSize[0], 8.0f / 128, 1e-4);
  EXPECT_FLOAT_EQ(w.lodPixelScale, 2.0f);
}

TEST(ShadowViews, APerspectiveLightFromItsMatrices)
{
  ke::Frustum f(0.5f, 50.0f, 90.0f, 1.0f);
  ShadowViewDesc d;
  d.projection = f.UpdateProjection().GetProjectionMatrix();
  d.resolution = 512;
  RenderPassView v;
  BuildPassView(d, v, true, false);
  EXPECT_EQ(v.projectionKind, RenderPassView::kPerspective);
  // Looking down -z: the near centre 0.5 m in front, the far rectangle 100 m across.
  EXPECT_NEAR(v.viewMatrix[14], -0.5f * 8192.0f, 1.0f);
  EXPECT_NEAR(v.viewMatrix[10], 1.0f, 1e-5);
  EXPECT_NEAR(v.box.size[0], 100 * 8192.0f, 100.0f);
  EXPECT_NEAR(v.pixelSize[0], 1.0f / 512, 1e-5) << "across the near plane";
}

} // namespace
