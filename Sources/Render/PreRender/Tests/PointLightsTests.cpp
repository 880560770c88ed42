// Point lights: packing into GPU records, the box query over the shared light grid, and
// the shadow cube faces.
#include "Render/PreRender/PointLights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ke::render {
namespace {

PointLight Light(float x, float y, float z, float radius)
{
  PointLight l;
  l.position[0] = x;
  l.position[1] = y;
  l.position[2] = z;
  l.radius = radius;
  l.colour[0] = l.colour[1] = l.colour[2] = 1.0f;
  return l;
}

TEST(PointLights, HalfFloats)
{
  const float inf = std::numeric_limits<float>::infinity();
  struct Case
  {
    float value;
    uint16_t bits;
  };
  const Case cases[] = {{1.0f, 0x3C00},       {70000.0f, 0x7BFF},    {-inf, 0xFBFF},      {65504.0f, 0x7BFF},
                        {0.0f, 0x0000},       {-0.0f, 0x8000},       {0.5f, 0x3800},      {10.0f, 0x4900},
                        {6.1035156e-05f, 0x0400}, {5.9604645e-08f, 0x0001}, {2.9802322e-08f, 0x0001},
                        {1.00048828125f, 0x3C00}, {1.00146484375f, 0x3C02}, {-2.0f, 0xC000}};
  for (const Case& c : cases) EXPECT_EQ(FloatToHalf(c.value), c.bits) << c.value;
  EXPECT_EQ(FloatToHalf(std::numeric_limits<float>::quiet_NaN()), 0x7E00);
}

TEST(PointLights, SharedExponentColour)
{
  const float white[3] = {1, 1, 1}, black[3] = {0, 0, 0}, negative[3] = {-1, -2, -3};
  const uint32_t w = PackRgb9e5(white);
  EXPECT_EQ(w & 0x1FF, 256u);
  EXPECT_EQ((w >> 9) & 0x1FF, 256u);
  EXPECT_EQ((w >> 18) & 0x1FF, 256u);
  EXPECT_EQ(w >> 27, 16u);
  EXPECT_EQ(PackRgb9e5(black), 0u);
  EXPECT_EQ(PackRgb9e5(negative), 0u);
  // A largest component that would round to mantissa 512 takes the next exponent.
  const float nearTwo[3] = {1.999f, 0.0f, 0.0f};
  const uint32_t n = PackRgb9e5(nearTwo);
  EXPECT_EQ(n & 0x1FF, 256u);
  EXPECT_EQ(n >> 27, 17u);
  const float huge[3] = {1e9f, 0.0f, 0.0f};
  EXPECT_EQ(PackRgb9e5(huge) & 0x1FF, 511u);
  EXPECT_EQ(PackRgb9e5(huge) >> 27, 31u);
}

TEST(PointLights, RecordsPackAndUnchangedListsRepackNothing)
{
  PointLight l = Light(1, 2, 3, 10);
  l.inner = 20;
  l.falloff = 2;
  l.shadowIndex = -7;
  const PointLightRecord r = PackPointLight(l);
  EXPECT_EQ(r.innerFalloff & 0xFFFF, FloatToHalf(10.0f));
  EXPECT_EQ(r.innerFalloff >> 16, FloatToHalf(2.0f));
  EXPECT_EQ(r.shadowSlot, 0u);
  l.shadowIndex = 4;
  EXPECT_EQ(PackPointLight(l).shadowSlot, 5u);

  PointLightGrid grid;
  std::vector<PointLight> lights;
  for (int i = 0; i < 600; ++i) lights.push_back(Light(float(i), 0, 0, 1));
  grid.Update(lights);
  EXPECT_EQ(grid.Lights().size(), 512u);
  EXPECT_EQ(grid.Records().size(), 512u);
  EXPECT_EQ(grid.Lights().back().position[0], 511.0f);
  EXPECT_EQ(grid.PackedRecords(), 512u);
  grid.Update(lights);
  EXPECT_EQ(grid.PackedRecords(), 512u);
  lights[3].radius = 2;
  grid.Update(lights);
  EXPECT_EQ(grid.PackedRecords(), 513u);
  EXPECT_EQ(grid.Records()[3].radius, 2.0f);
  grid.Update({});
  EXPECT_TRUE(grid.Records().empty());
  std::array<uint16_t, kMaxObjectLights> out;
  EXPECT_EQ(grid.QueryBox({0, 0, 0}, {1, 1, 1}, out), 0);
}

TEST(PointLights, BoxQueries)
{
  // 32 small lights inside one 16-unit box, one outside that only touches its face, one
  // large light far away whose sphere reaches in.
  std::vector<PointLight> lights;
  for (int i = 0; i < 32; ++i) lights.push_back(Light(1.0f + float(i % 8), 1.0f + float(i / 8), 1.0f, 0.5f));
  lights.push_back(Light(20.0f, 5.0f, 5.0f, 4.0f)); // distance exactly 4 to the box's x = 16 face
  PointLightGrid grid;
  grid.Update(lights);
  std::array<uint16_t, kMaxObjectLights> out;
  const TVector3<float> lo(0, 0, 0), hi(16, 16, 8);
  ASSERT_EQ(grid.QueryBox(lo, hi, out), 32);
  for (uint16_t i = 0; i < 32; ++i) EXPECT_NE(std::find(out.begin(), out.end(), i), out.end()) << i;

  lights.push_back(Light(300.0f, 4.0f, 4.0f, 290.0f)); // spans far more than 64 cells
  grid.Update(lights);
  EXPECT_EQ(grid.Grid().largeLights, (std::vector<uint16_t>{33}));
  EXPECT_EQ(grid.QueryBox(lo, hi, out), -1);
  EXPECT_EQ(out, (std::array<uint16_t, kMaxObjectLights>{}));

  // A box far from the small lights sees only the large one; a box of 5 x 5 x 3 cells
  // (more than 64) tests every light directly and gets the same answer.
  EXPECT_EQ(grid.QueryBox({100, 0, 0}, {104, 4, 4}, out), 1);
  EXPECT_EQ(out[0], 33u);
  EXPECT_EQ(grid.QueryBox({100, 0, 0}, {139, 39, 23}, out), 1);
  EXPECT_EQ(out[0], 33u);
}

TEST(PointLights, ShadowFacesAndBias)
{
  TMatrix4<float> view, projection;
  PointShadowFaceMatrices({0, 0, 0}, 10.0f, 0, 1.0f, view, projection);
  const float nearPlane = 0.05f, farPlane = 10.0f;
  EXPECT_NEAR(projection(3, 2), -2 * farPlane * nearPlane / (farPlane - nearPlane), 1e-6f);
  PointShadowFaceMatrices({0, 0, 0}, 100.0f, 0, 1.0f, view, projection);
  EXPECT_NEAR(projection(3, 2), -2 * 100.0f * 0.1f / 99.9f, 1e-5f);
  EXPECT_EQ(projection(2, 3), -1.0f);
  for (uint32_t face = 0; face < 6; ++face) {
    SCOPED_TRACE(face);
    const TVector3<float> p(5, 6, 7);
    PointShadowFaceMatrices(p, 50.0f, face, 1.0f, view, projection);
    // A point one unit along the face direction lies straight ahead: view (0, 0, -1).
    const TVector3<float> d = PointShadowFaceDirection(face);
    float v[3];
    for (int c = 0; c < 3; ++c)
      v[c] = (p.x + d.x) * view(0, c) + (p.y + d.y) * view(1, c) + (p.z + d.z) * view(2, c) + view(3, c);
    EXPECT_NEAR(v[0], 0.0f, 1e-5f);
    EXPECT_NEAR(v[1], 0.0f, 1e-5f);
    EXPECT_NEAR(v[2], -1.0f, 1e-5f);
  }
  PointShadowFaceMatrices({0, 0, 0}, 10.0f, 6, 1.0f, view, projection);
  EXPECT_EQ(view, TMatrix4<float>::Identity());

  TMatrix4<float> biased;
  EXPECT_EQ(&ApplyShadowBias(biased, TMatrix4<float>::Identity()), &biased);
  EXPECT_EQ(biased(3, 0), 0.5f);
  EXPECT_EQ(biased(0, 0), 0.5f);
  EXPECT_EQ(biased(3, 3), 1.0f);
}

} // namespace
} // namespace ke::render
