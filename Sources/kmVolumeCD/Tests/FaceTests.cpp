/*
 * Tests collisions of spheres, rays, points and capsules with a one-sided triangle or quad.
 * VmVolumeCDTest answers yes or no with a swell, while VmVolumeCDIsect also writes the contact
 * into a record, so many cases go through both and compare the answers. A sphere is matched to the
 * face, an edge or a vertex depending on where its centre projects, and the face's feature bits
 * can refuse an edge or vertex. The remaining tests cover overloads that log a notice instead of
 * doing the full work, and a very blunt corner where the choice of region is delicate.
 */
#include "CDTestShapes.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

using namespace cdtest;

namespace {

using V = TVector3<float>;

// Normal +z; edge 0 runs along +y, so x < 0 is outside it.
VmvFacef32 Triangle(uint32_t features = 0xff000000u)
{
  return Face({V(0, 0, 0), V(0, 10, 0), V(10, 0, 0)}, features);
}
VmvFacef32 Quad(uint32_t features = 0xff000000u)
{
  return Face({V(0, 0, 0), V(0, 10, 0), V(10, 10, 0), V(10, 0, 0)}, features);
}

} // namespace

TEST(FaceTests, SphereOverlapAndContactByRegion)
{
  const VmvFacef32 tri = Triangle(), quad = Quad();
  // The two answers differ in one case: at h = R the surfaces just touch, which is an overlap but
  // has no depth to record. Below the plane even radius 5 is refused, as the face has one side.
  // For vertex 0 the distance decides: (-0.5, -0.5, 0.5) is 0.87 away, within radius 1, and (-0.9,
  // -0.9, 0.5) is 1.37 away.
  const struct
  {
    const char* name;
    const VmvFacef32& face;
    VmvSphf32 s;
    int overlap;
    int contact;
  } cases[] = {
      {"below the plane", tri, {2, 2, -0.5f, 5}, 0, 0},
      {"touching at h = R", tri, {2, 2, 1, 1}, 1, 0},
      {"face region", tri, {2, 2, 0.5f, 1}, 1, 1},
      {"triangle vertex 0 region", tri, {-0.5f, -0.5f, 0.5f, 1}, 1, 1},
      {"triangle vertex 0 region, out of reach", tri, {-0.9f, -0.9f, 0.5f, 1}, 0, 0},
      {"quad vertex 0 region", quad, {-0.5f, -0.5f, 0.5f, 1}, 1, 1},
      {"quad vertex 3 region", quad, {10.5f, -0.5f, 0.5f, 1}, 1, 1},
      {"edge 0 region", tri, {-0.5f, 5, 0.5f, 1}, 1, 1},
      {"edge 0 region, too far", tri, {-1.5f, 5, 0.5f, 1}, 0, 0},
      {"hypotenuse region", tri, {5.5f, 5.5f, 0.2f, 1}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VmVolumeCDTest(c.s, c.face, 0), c.overlap);
    // A fresh record for each case, since a kept contact raises the depth floor and could hide a
    // shallower one after it.
    VmCDRec rec = Cleared();
    EXPECT_EQ(VmVolumeCDIsect(c.s, c.face, rec, 0), c.contact);
    EXPECT_EQ(rec.mCount, c.contact);
  }
}

TEST(FaceTests, ContactPointsAndNormals)
{
  // Face region, sphere first: normal from the sphere down into the face.
  VmCDRec rec = Cleared();
  // The centre is 0.5 above the plane with radius 1, so the depth is 0.5 and the sphere's lowest
  // point lies at z = -0.5.
  EXPECT_EQ(VmVolumeCDIsect(VmvSphf32{2, 2, 0.5f, 1}, Triangle(), rec, 0), 1);
  EXPECT_FLOAT_EQ(rec.mMaxDepth, 0.5f);
  EXPECT_FLOAT_EQ(rec.mNormal[2], -1.0f);
  EXPECT_FLOAT_EQ(rec.mPointB[2], 0.0f); // on the face
  EXPECT_FLOAT_EQ(rec.mPointA[2], -0.5f);

  // The centre on the plane still gives finite points.
  VmCDRec flat = Cleared();
  // The centre coincides with its foot on the face, so normalising the vector between them would
  // divide by zero; the normal must come from the face. With orie 1 the sphere is the second
  // object, which puts its lowest point, z = -1, in mPointB.
  EXPECT_EQ(VmVolumeCDIsect(VmvSphi32{2, 2, 0, 1}, Triangle(), flat, 1), 1);
  EXPECT_FLOAT_EQ(flat.mNormal[2], 1.0f);
  EXPECT_FLOAT_EQ(flat.mPointB[2], -1.0f);

  // Vertex region: the contact is at the vertex.
  VmCDRec vertex = Cleared();
  EXPECT_EQ(VmVolumeCDIsect(VmvSphf32{-0.5f, -0.5f, 0.5f, 1}, Triangle(), vertex, 0), 1);
  EXPECT_EQ(vertex.mPointB[0], 0.0f);
  EXPECT_EQ(vertex.mPointB[1], 0.0f);
}

TEST(FaceTests, FeatureMaskRefusesRegions)
{
  // Both spheres are well within reach, 0.47 from vertex 1 and 0.71 from edge 0, so a refusal can
  // come only from the mask.
  const VmvSphf32 nearV1{-0.3f, 10.3f, 0.2f, 1};
  const VmvSphf32 onEdge0{-0.5f, 5, 0.5f, 1};
  const struct
  {
    const char* name;
    uint32_t features;
    VmvSphf32 s;
    int want;
  } cases[] = {
      {"vertex 1 allowed", 0xff000000u, nearV1, 1},
      {"vertex 1 bit 25 clear", 0xff000000u & ~(1u << 25), nearV1, 0},
      {"edge 0 bit 28 clear", 0xff000000u & ~(1u << 28), onEdge0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VmVolumeCDTest(c.s, Triangle(c.features), 0), c.want);
    VmCDRec rec = Cleared();
    EXPECT_EQ(VmVolumeCDIsect(c.s, Triangle(c.features), rec, 0), c.want);
  }
}

TEST(FaceTests, Rays)
{
  const VmvFacef32 tri = Triangle();
  // A ray hits only when it travels against the normal from the front or from the plane itself,
  // where t is 0. The ray of length 4 stops one short of the face at distance 5.
  const struct
  {
    const char* name;
    VmCDRay ray;
    int hit;
    float t;
  } cases[] = {
      {"straight down", Ray(2, 2, 5, 0, 0, -1, 10), 1, 5},
      {"parallel to the face", Ray(2, 2, 1, 1, 0, 0, 10), 0, 0},
      {"from the back side", Ray(2, 2, -1, 0, 0, 1, 10), 0, 0},
      {"away from the front", Ray(2, 2, 1, 0, 0, 1, 10), 0, 0},
      {"starting on the plane", Ray(2, 2, 0, 0, 0, -1, 10), 1, 0},
      {"too short", Ray(2, 2, 5, 0, 0, -1, 4), 0, 0},
      {"past the edge", Ray(-1, 2, 5, 0, 0, -1, 10), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmCDRec rec = Cleared();
    EXPECT_EQ(VmVolumeCDIsect(c.ray, tri, rec, 0), c.hit);
    if (c.hit) {
      EXPECT_FLOAT_EQ(rec.mNearestT, c.t);
      EXPECT_EQ(rec.mHitNormal[2], 1.0f);
    }
    EXPECT_EQ(VmVolumeCDTest(c.ray, tri, 0), c.hit);
  }
  // The ray passes 1 outside edge 0, a miss in the table above; a swell of 1 just reaches it,
  // limit included.
  EXPECT_EQ(VmVolumeCDTest(Ray(-1, 2, 5, 0, 0, -1, 10), tri, 1), 1); // within the swell of edge 0
}

TEST(FaceTests, PointWithinTheSwell)
{
  const VmvFacef32 tri = Triangle();
  // Unlike for spheres and rays, the swell works on both sides of the plane: z = -1.5 passes with
  // swell 2. It also widens the outline, so x = -1.5 passes and -2.5 does not.
  const struct
  {
    Vec3f p;
    int swell;
    int want;
  } cases[] = {{Vec3f(2, 2, -1.5f), 2, 1}, {Vec3f(2, 2, 1.5f), 2, 1}, {Vec3f(2, 2, -2.5f), 2, 0},
               {Vec3f(-1.5f, 2, 0), 2, 1}, {Vec3f(-2.5f, 2, 0), 2, 0}, {Vec3f(2, 2, 0.1f), 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(VmVolumeCDTest(c.p, tri, c.swell), c.want) << c.p.x << "," << c.p.z << " swell " << c.swell;
}

TEST(FaceTests, OverloadsWithoutTestCountDownTheirNotice)
{
  kmtest::GLogCapture log;
  const VmvFacef32 tri = Triangle();
  const Capsulef caps = Caps(2, 2, 0.5f, 0, 0, 1, 0.1f, 1);
  const char* capsText = "VmVolumeCDIsect(Capsulef& prim, VmvFacef32& face, VmCDRec& cd_rec, int orie) not implemented yet!\n";
  // The notice comes on calls 1, 1001 and 2001. Each call gets a new record, so the countdown has
  // to live outside it.
  for (int call = 1; call <= 2001; ++call) {
    VmCDRec rec = Cleared();
    ASSERT_EQ(VmVolumeCDIsect(caps, tri, rec, 0), 1) << call; // the end spheres still record
    // The start sphere is 0.5 deep and the end sphere, 0.1 higher, only 0.4, so the second does
    // not replace the first and the count stays at 1.
    ASSERT_EQ(rec.mCount, 1);
    if (call == 1 || call == 1000) {
      EXPECT_EQ(log.Count(capsText), 1u) << call;
    }
    if (call == 1001) {
      EXPECT_EQ(log.Count(capsText), 2u);
    }
  }
  EXPECT_EQ(log.Count(capsText), 3u);

  // One record serves all these calls because none of them may write to it, as the last check
  // confirms.
  VmCDRec rec = Cleared();
  EXPECT_EQ(VmVolumeCDIsect(Vec3f(0, 0, 0), tri, rec, 0), 0);
  EXPECT_EQ(VmVolumeCDIsect(Box(0, 0, 0, 1, 1, 1), tri, rec, 0), 0);
  EXPECT_EQ(VmVolumeCDIsect(tri, tri, rec, 0), 0);
  EXPECT_EQ(VmVolumeCDTest(caps, tri, 0), 0);
  EXPECT_EQ(VmVolumeCDTest(Box(0, 0, 0, 1, 1, 1), tri, 0), 0);
  EXPECT_EQ(VmVolumeCDTest(tri, tri, 0), 0);
  EXPECT_EQ(log.Count("VmVolumeCDTest(VmOBBm4& prim, VmvFacef32& face, int swell) not implemented yet!\n"), 1u);
  EXPECT_EQ(log.Count("VmVolumeCDIsect(VmvFacef32& prim, VmvFacef32& face, VmCDRec& cd_rec, int orie) not implemented yet!\n"), 1u);
  EXPECT_EQ(rec.mCount, 0);
}

TEST(FaceTests, ObtuseCornerGoesToTheNearestEdge)
{
  // V1 is a corner of about 169 degrees: (-2, 5) lies outside both of its
  // edge lines but 1.49 from the inside of edge 0 and 5.1 from V1.
  const VmvFacef32 face = Face({V(0, 0, 0), V(-1, 10, 0), V(0, 20, 0)});
  const VmvSphf32 s{-2, 5, 0.1f, 2};
  EXPECT_EQ(VmVolumeCDTest(s, face, 0), 1);
  VmCDRec rec = Cleared();
  ASSERT_EQ(VmVolumeCDIsect(s, face, rec, 0), 1);
  // The distance combines 1.4925 in the plane with 0.1 above it, about 1.496, leaving a depth near
  // 0.504.
  EXPECT_NEAR(rec.mMaxDepth, 2 - std::sqrt(1.4925f * 1.4925f + 0.01f), 2e-3);
  EXPECT_NEAR(rec.mPointB[1], 520.0f / 101, 1e-3); // the foot on edge 0, not V1
  // Without edge 0 the corner gives nothing.
  EXPECT_EQ(VmVolumeCDTest(s, Face({V(0, 0, 0), V(-1, 10, 0), V(0, 20, 0)}, 0xff000000u & ~(1u << 28)), 0), 0);
}
