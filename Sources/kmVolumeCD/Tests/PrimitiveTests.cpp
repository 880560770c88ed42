/*
 * Checks the pairwise collision functions on single shapes placed so that the expected distances
 * can be worked out by hand. The functions named Test answer 0 or 1, and several leave details in
 * the global VmCDResult, which later calls overwrite. Those named Isect also fill a VmCDRec that
 * keeps the deepest contact or the nearest ray hit, so a record used twice makes the second call
 * depend on the first. Most cases therefore start from Cleared(). The last argument is an extra
 * reach for a Test and mostly an orientation flag for an Isect.
 */
#include "CDTestShapes.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace cdtest;

namespace {

// The counters are global and are not reset here, so each check takes a value before its calls and
// compares the difference.
uint32_t Stat(int i)
{
  return VmCDStats[i];
}

} // namespace

// Equality counts as overlap for a pair of integer spheres, unlike the capsule tests below.
TEST(OverlapTests, IntegerSpheres)
{
  EXPECT_EQ(_VmVolumeCDSphiSphiTest({0, 0, 0, 5}, {10, 0, 0, 5}, 0), 1); // touching
  EXPECT_EQ(_VmVolumeCDSphiSphiTest({0, 0, 0, 5}, {11, 0, 0, 5}, 0), 0);
  // The extra reach of 1 raises the limit from 10 to 11, which equals the distance.
  EXPECT_EQ(_VmVolumeCDSphiSphiTest({0, 0, 0, 5}, {11, 0, 0, 5}, 1), 1);
  // Far-apart spheres must not wrap the integer sums.
  EXPECT_EQ(_VmVolumeCDSphiSphiTest({INT32_MAX, 0, 0, INT32_MAX}, {INT32_MIN, 0, 0, 1}, 0), 0);

  const uint32_t before = Stat(kVmCDStatSphSphTests);
  EXPECT_EQ(_VmVolumeCDSphiSphiTest({0, 0, 0, 1}, {1, 100, 0, 1}, 0), 0);  // past the x prefilter
  // The x gap of 1 is within the reach of 2, so the y gap of 100 has to do the rejecting in both
  // functions.
  EXPECT_EQ(_VmVolumeCDSphiSphiTest3({0, 0, 0, 1}, {1, 100, 0, 1}, 0), 0); // in the prefilter
  // A pair thrown out by the prefilter is counted as well, so each of the two calls adds one.
  EXPECT_EQ(Stat(kVmCDStatSphSphTests), before + 2);
}

// The capsule's axis runs from z = 0 to z = 10 with radius 1. Here the comparison is strict: a
// distance equal to the summed radii is a miss until the extra reach is added.
TEST(OverlapTests, SphereAgainstCapsule)
{
  const Capsulef caps = Caps(0, 0, 0, 0, 0, 1, 10, 1);
  const uint32_t before = Stat(kVmCDStatSphCapsTests);
  EXPECT_EQ(_VmVolumeCDSphiCapsTest({2, 0, 5, 1}, caps, 0), 0); // touching the side
  EXPECT_EQ(_VmVolumeCDSphiCapsTest({2, 0, 5, 1}, caps, 1), 1);
  // The nearest axis point lies at the sphere centre's own height. Read it before the next test
  // replaces it.
  EXPECT_FLOAT_EQ(VmCDResult.mAxisPoint[2], 5.0f);
  EXPECT_EQ(_VmVolumeCDCapsSphiTest(caps, {0, 0, 13, 2}, 0), 0); // touching the end cap
  EXPECT_EQ(_VmVolumeCDCapsSphiTest(caps, {0, 0, 13, 2}, 1), 1);
  // The centre at z = 13 projects past the axis, so the point is held at the end, z = 10. The
  // distance is then 3, equal to 2 + 1 without the extra reach.
  EXPECT_FLOAT_EQ(VmCDResult.mAxisPoint[2], 10.0f);
  // The point is below the start of the axis but sqrt(0.25 + 0.25) = 0.71 from it, inside the
  // rounded cap.
  EXPECT_EQ(_VmVolumeCDPointCapsTest(Vec3f(0.5f, 0, -0.5f), caps, 0), 1);
  EXPECT_EQ(_VmVolumeCDSphfCapsTest({0, 30, 5, 1}, caps, 0), 0); // rejected by the box prefilter
  // All six calls count here, including the one with a point and the one stopped by the prefilter.
  EXPECT_EQ(Stat(kVmCDStatSphCapsTests), before + 6);
}

TEST(OverlapTests, CapsuleAgainstCapsule)
{
  // Parallel on one line, 100 apart end to end: the line distance is 0.
  const Capsulef a = Caps(0, 0, 0, 0, 0, 1, 10, 1), b = Caps(0, 0, 110, 0, 0, 1, 10, 1);
  // For parallel axes the distance test alone ignores where the capsules end. The full test below
  // must find the gap, so the distance test is no substitute for it.
  EXPECT_EQ(_VmVolumeCDCapsCapsDistTest(a, b, 0, false), 1);
  EXPECT_EQ(_VmVolumeCDCapsCapsTest(a, b, 0, false), 0);

  // Crossing axes 1.5 apart, radii 1 and 0.5.
  const Capsulef x = Caps(-5, 0, 0, 1, 0, 0, 10, 1), y = Caps(0, -5, 1.5f, 0, 1, 0, 10, 0.5f);
  const uint32_t before = Stat(kVmCDStatCapsCapsTests);
  // The axes are 1.5 apart and the radii add up to 1.5, so this is touching and a miss. The extra
  // 1 in the next call makes the reach 2.5.
  EXPECT_EQ(_VmVolumeCDCapsCapsTest(x, y, 0, true), 0);
  EXPECT_EQ(_VmVolumeCDCapsCapsTest(x, y, 1, true), 1);
  EXPECT_EQ(Stat(kVmCDStatCapsCapsTests), before + 2); // the prefilter's count is taken back
  EXPECT_NEAR(VmCDResult.mClosestA[0], 0, 1e-5);
  EXPECT_NEAR(VmCDResult.mClosestA[2], 0, 1e-5);
  EXPECT_NEAR(VmCDResult.mClosestB[1], 0, 1e-5);
  EXPECT_NEAR(VmCDResult.mClosestB[2], 1.5f, 1e-5);
  EXPECT_NEAR(VmCDResult.mSqDist, 2.25f, 1e-5);

  // Skew lines whose closest approach lies past an end.
  const Capsulef shortX = Caps(-5, 0, 0, 1, 0, 0, 2, 1);
  // The lines pass 1.5 apart, within the reach of 2.5, but shortX stops at x = -3. From there the
  // other axis is sqrt(9 + 2.25) = 3.35 away, so the ends do matter when the axes are not
  // parallel.
  EXPECT_EQ(_VmVolumeCDCapsCapsDistTest(shortX, y, 1, false), 0);
}

TEST(OverlapTests, RayAndSegmentTests)
{
  const Capsulef caps = Caps(0, 0, 0, 0, 0, 1, 10, 1);
  EXPECT_EQ(_VmVolumeCDRayCapsTest(Ray(-10, 0, 5, 1, 0, 0, 20), caps, 0), 1);
  // A length of 8 ends at x = -2, one unit short of the capsule's side at x = -1.
  EXPECT_EQ(_VmVolumeCDRayCapsTest(Ray(-10, 0, 5, 1, 0, 0, 8), caps, 0), 0);
  // The ray passes exactly one radius from the centre. Rays count that as a hit.
  EXPECT_EQ(_VmVolumeCDRaySphfTest(Ray(-10, 1, 0, 1, 0, 0, 20), {0, 0, 0, 1}, 0), 1);
  EXPECT_EQ(_VmVolumeCDRaySphfTest(Ray(-10, 0, 0, 1, 0, 0, 5), {0, 0, 0, 1}, 0), 0);
}

TEST(OverlapTests, BoxTests)
{
  const VmCDOBBm4 box = Box(0, 0, 0, 1, 1, 1);
  // Radius 0.9 is the bare axis: trunc(0.9) = 0.
  EXPECT_EQ(_VmVolumeCDCapsBoxTest(Caps(1.5f, 0, -5, 0, 0, 1, 10, 0.9f), box, 0), 0);
  // The axis runs 0.5 outside the face x = 1, so a whole radius of 1 reaches it where the bare
  // axis does not.
  EXPECT_EQ(_VmVolumeCDCapsBoxTest(Caps(1.5f, 0, -5, 0, 0, 1, 10, 1.0f), box, 0), 1);
  EXPECT_EQ(VmVolumeCDTest(Caps(1.5f, 0, -5, 0, 0, 1, 10, 0.9f), box, 1), 1);
  const TMatrix3<float> identity3;
  // The same capsule and box, with the box given through a 3x3 matrix held by pointer. The answer
  // must agree with the 4x4 form.
  EXPECT_EQ(_VmVolumeCDCapsBox3Test(Caps(1.5f, 0, -5, 0, 0, 1, 10, 1.0f), VmCDOBBm3{{0, 0, 0}, {1, 1, 1}, &identity3}, 0), 1);

  EXPECT_EQ(_VmVolumeCDSphfBoxTest({2, 2, 0, 1.5f}, box, 0), 1);  // corner distance sqrt(2) < 1.5
  // The gap is only 1 along x and along y, so comparing each axis with the radius would wrongly
  // report a hit. The distance to the corner, 1.414, decides.
  EXPECT_EQ(_VmVolumeCDSphfBoxTest({2, 2, 0, 1.4f}, box, 0), 0);
  // The centre is 2 from the face and the reach is 1 + 1 = 2, so equality counts here.
  EXPECT_EQ(_VmVolumeCDSphiBoxTest({3, 0, 0, 1}, box, 1), 1);

  // Cubes of half extent 1, the second turned 45 degrees about z.
  const TMatrix4<float> turned = RotZ(std::numbers::pi_v<float> / 4);
  // Turned by 45 degrees, the second cube reaches sqrt(2) = 1.414 along x. The two meet up to a
  // distance of 1 + 1.414 = 2.414, which lies between 2.3 and 2.5.
  EXPECT_EQ(_VmVolumeCDBoxBoxTest(box, Box(2.3f, 0, 0, 1, 1, 1, &turned), 0), 1);
  EXPECT_EQ(_VmVolumeCDBoxBoxTest(box, Box(2.5f, 0, 0, 1, 1, 1, &turned), 0), 0);
  EXPECT_EQ(_VmVolumeCDBoxBoxTest(box, Box(2.5f, 0, 0, 1, 1, 1, &turned), 1), 1);
  // Swapping the boxes must not change the answer.
  EXPECT_EQ(_VmVolumeCDBoxBoxTest(Box(2.5f, 0, 0, 1, 1, 1, &turned), box, 0), 0);
}

TEST(IntersectionTests, Spheres)
{
  VmCDRec rec = Cleared();
  EXPECT_EQ(_VmVolumeCDSphiSphiIsect({0, 0, 0, 3}, {5, 0, 0, 3}, rec, 0), 1);
  // 3 + 3 - 5 = 1, less the 0.0001 that is added to the distance.
  EXPECT_NEAR(rec.mMaxDepth, 0.9999f, 1e-6);
  EXPECT_NEAR(rec.mNormal[0], 1.0f, 1e-4); // the distance carries its 0.0001 addend
  EXPECT_EQ(rec.mCount, 1);
  EXPECT_EQ(_VmVolumeCDSphiSphiIsect({0, 0, 0, 3}, {7, 0, 0, 3}, rec, 0), 0);

  // With the reduced swell at 0 the float-first test stops; the integer-first
  // one still offers a depth computed with the full swell.
  VmCDRec reduced = Cleared(4);
  // Only the reduced swell is cleared; the full swell of 4 stays in the record. That makes the two
  // argument orders disagree below.
  reduced.mSwellLeftInt = 0;
  // The distance 2.5 exceeds 1 + 1 + 0, so nothing is recorded and the record goes unchanged into
  // the next call.
  EXPECT_EQ(_VmVolumeCDSphfSphiIsect({2.5f, 0, 0, 1}, {0, 0, 0, 1}, reduced, 0), 0);
  EXPECT_EQ(_VmVolumeCDSphiSphfIsect({0, 0, 0, 1}, {2.5f, 0, 0, 1}, reduced, 0), 1);
  // 1 + 1 + 4 - 2.5 - 0.0001 = 3.4999.
  EXPECT_NEAR(reduced.mMaxDepth, 3.4999f, 1e-5);
  EXPECT_EQ(reduced.mSwellLeftInt, 1); // 4 - trunc(3.4999)
}

TEST(IntersectionTests, PointAgainstSphere)
{
  VmCDRec rec = Cleared();
  const float centre[3] = {0, 0, 0};
  const uint32_t tests = Stat(kVmCDStatPointSphTests), contacts = Stat(kVmCDStatPointSphContacts);
  EXPECT_EQ(_VmVolumeCDPointSphereIsect(Vec3f(1, 0, 0), centre, 2, rec, 0), 1);
  EXPECT_NEAR(rec.mMaxDepth, 0.99999f, 1e-6);
  // The recorded depth becomes the floor that later contacts have to beat.
  EXPECT_EQ(rec.mDepthFloor, rec.mMaxDepth);
  // The normal points from A, the point at x = 1, towards B, the sphere's centre at 0.
  EXPECT_NEAR(rec.mNormal[0], -1.0f, 1e-4);
  EXPECT_EQ(rec.mPointA[0], 1.0f);
  EXPECT_NEAR(rec.mPointB[0], 2.0f, 1e-4);
  EXPECT_LT(rec.mPointB[0], 2.0f);
  EXPECT_EQ(rec.mContactSphereB[0], 0.0f);
  // The depth here would be about 0.5, below the floor of about 1, so the call returns 0 although
  // the shapes overlap.
  EXPECT_EQ(_VmVolumeCDPointSphereIsect(Vec3f(1.5f, 0, 0), centre, 2, rec, 0), 0); // shallower
  EXPECT_EQ(rec.mCount, 1);
  EXPECT_EQ(_VmVolumeCDPointSphereIsect(Vec3f(3, 0, 0), centre, 2, rec, 0), 0); // out of reach
  EXPECT_EQ(Stat(kVmCDStatPointSphTests), tests + 3);
  // The shallower overlap still counts as a contact in the statistics, while the record's own
  // count stays at 1. The point out of reach counts only as a test.
  EXPECT_EQ(Stat(kVmCDStatPointSphContacts), contacts + 2);

  // With the flag set the point takes the role of B: the normal turns round and the point is
  // stored in mPointB.
  VmCDRec flipped = Cleared();
  EXPECT_EQ(_VmVolumeCDPointSphereIsect(Vec3f(1, 0, 0), centre, 2, flipped, 1), 1);
  EXPECT_NEAR(flipped.mNormal[0], 1.0f, 1e-4);
  EXPECT_EQ(flipped.mPointB[0], 1.0f);
}

TEST(IntersectionTests, SphereAgainstCapsuleAndCapsules)
{
  const Capsulef caps = Caps(0, 0, 0, 0, 0, 1, 10, 1);
  const float c[3] = {1.5f, 0, 5};
  VmCDRec rec = Cleared();
  const uint32_t contacts = Stat(kVmCDStatSphContacts), capsContacts = Stat(kVmCDStatSphCapsContacts);
  EXPECT_EQ(_VmVolumeCDSphereCapsIsect(c, 1, caps, rec, 0), 1);
  // 1 + 1 - 1.5 = 0.5, measured from the axis at height 5.
  EXPECT_NEAR(rec.mMaxDepth, 0.5f, 1e-5);
  EXPECT_NEAR(rec.mPointB[0], 1.0f, 1e-5); // on the capsule's side
  // The contact is booked under the sphere and capsule pair alone, not under the general sphere
  // counter as well.
  EXPECT_EQ(Stat(kVmCDStatSphContacts), contacts);
  EXPECT_EQ(Stat(kVmCDStatSphCapsContacts), capsContacts + 1);
  VmCDRec direct = Cleared();
  EXPECT_EQ(_VmVolumeCDSphereCapsIsectDirect(c, 1, caps, direct, 0), 1);
  // Compared exactly, not within a tolerance: both entry points must arrive at the same depth.
  EXPECT_EQ(direct.mMaxDepth, rec.mMaxDepth);

  VmCDRec pair = Cleared(1);
  const Capsulef x = Caps(-5, 0, 0, 1, 0, 0, 10, 1), y = Caps(0, -5, 1.5f, 0, 1, 0, 10, 0.5f);
  EXPECT_EQ(_VmVolumeCDCapsCapsIsect(x, y, pair, 0), 1);
  // 1 + 0.5 + 1 of swell - 1.5 between the axes = 1.
  EXPECT_NEAR(pair.mMaxDepth, 1.0f, 1e-5);
  EXPECT_NEAR(pair.mNormal[2], 1.0f, 1e-5);
}

// For a centre inside the box the depth is the way out through the nearest face plus the radius,
// 0.3 + 1 = 1.3. Outside it is the radius less the gap, 1 - 0.45 = 0.55. An overlap of 0.4 is not
// recorded, so a positive overlap alone does not make a contact.
TEST(IntersectionTests, SphereAgainstBox)
{
  const TMatrix4<float> quarter = RotZ(std::numbers::pi_v<float> / 2);
  const struct
  {
    const char* name;
    VmvSphf32 s;
    const TMatrix4<float>* rot;
    int hit;
    float depth;
    float nx;
  } cases[] = {
      {"centre 0.3 inside a face", {0.7f, 0, 0, 1}, nullptr, 1, 1.3f, -1},
      {"the same, rotated box", {0.7f, 0, 0, 1}, &quarter, 1, 1.3f, -1},
      {"0.6 outside: reaches 0.4", {1.6f, 0, 0, 1}, nullptr, 0, 0, 0},
      {"0.45 outside: reaches 0.55", {1.45f, 0, 0, 1}, nullptr, 1, 0.55f, -1},
      {"negative side", {-1.45f, 0, 0, 1}, nullptr, 1, 0.55f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmCDRec rec = Cleared();
    EXPECT_EQ(_VmVolumeCDSphfBoxIsect(c.s, Box(0, 0, 0, 1, 1, 1, c.rot), rec, 0), c.hit);
    // A miss must leave the count at 0, and the depth and normal then have nothing to compare.
    if (!c.hit) {
      EXPECT_EQ(rec.mCount, 0);
      continue;
    }
    EXPECT_NEAR(rec.mMaxDepth, c.depth, 1e-5);
    EXPECT_NEAR(rec.mNormal[0], c.nx, 1e-5);
    EXPECT_EQ(rec.mCount, 1);
  }
  // Box first: the normal turns round.
  VmCDRec rec = Cleared();
  EXPECT_EQ(_VmVolumeCDBoxSphiIsect(Box(0, 0, 0, 1, 1, 1), {0, 0, 2, 2}, rec, 0), 1);
  EXPECT_NEAR(rec.mNormal[2], 1.0f, 1e-5);
  // The sphere's centre is 1 above the face z = 1, so the depth is 2 - 1.
  EXPECT_NEAR(rec.mMaxDepth, 1.0f, 1e-5);
}

TEST(IntersectionTests, BoxPairsRecordNothingAndSaySo)
{
  // The capture has to exist before the first call, as one of the notices appears only once.
  kmtest::GLogCapture log;
  VmCDRec rec = Cleared();
  const VmCDOBBm4 box = Box(0, 0, 0, 1, 1, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(_VmVolumeCDCapsBoxIsect(Caps(0, 0, 0, 1, 0, 0, 1, 1), box, rec), 0);
    EXPECT_EQ(_VmVolumeCDBoxBoxIsect(box, box, rec), 0);
  }
  // This notice comes with each of the three calls, the box pair's only with the first.
  EXPECT_EQ(log.Count("_VmVolumeCDCapsBoxIsect not implemented yet!\n"), 3u);
  EXPECT_EQ(log.Count("_VmVolumeCDBoxBoxIsect approximated by capsules!\n"), 1u);
  EXPECT_EQ(rec.mCount, 0);
}

TEST(RayCasts, Capsule)
{
  const Capsulef caps = Caps(0, 0, 0, 0, 0, 1, 5, 1);
  // In the end cap case the ray passes 0.5 above the axis end at z = 5. The cap's half width there
  // is sqrt(1 - 0.25), which is taken off the distance of 10.
  const struct
  {
    const char* name;
    VmCDRay ray;
    int hit;
    float t;
  } cases[] = {
      {"along the axis from before the start", Ray(0, 0, -10, 0, 0, 1, 100), 1, 9},
      {"along the axis from inside", Ray(0, 0, 2, 0, 0, 1, 100), 1, 2},
      {"across at height 2", Ray(-10, 0, 2, 1, 0, 0, 100), 1, 9},
      {"from the middle, sideways", Ray(0, 0, 2.5f, 1, 0, 0, 100), 1, 0},
      {"across, too short", Ray(-10, 0, 2, 1, 0, 0, 8), 0, 0},
      {"across, passing the end cap", Ray(-10, 0, 5.5f, 1, 0, 0, 100), 1, 10 - std::sqrt(0.75f)},
      {"parallel, level with the start, far to the side", Ray(100, 0, 0, 0, 0, 1, 100), 0, 0},
      {"parallel, level with the start, on the cap", Ray(0.5f, 0, 0, 0, 0, 1, 100), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, since a nearer hit from an earlier case would suppress this one.
    VmCDRec rec = Cleared();
    EXPECT_EQ(_VmVolumeCDRayCapsIsect(c.ray, caps, rec, 0), c.hit);
    if (c.hit) {
      EXPECT_NEAR(rec.mNearestT, c.t, 1e-4);
    } else {
      EXPECT_EQ(rec.mCount, 0);
    }
  }

  // A capsule behind the first one is not recorded.
  VmCDRec rec = Cleared();
  const VmCDRay ray = Ray(-10, 0, 2, 1, 0, 0, 100);
  const uint32_t hits = Stat(kVmCDStatRayCapsHits);
  EXPECT_EQ(_VmVolumeCDRayCapsIsectPrefiltered(ray, caps, rec, 0), 1);
  // This capsule would be entered at t = 29, behind the 9 already recorded. It returns 0 and
  // leaves the record and the hit counter as they were.
  EXPECT_EQ(_VmVolumeCDRayCapsIsect(ray, Caps(20, 0, 0, 0, 0, 1, 5, 1), rec, 0), 0);
  EXPECT_NEAR(rec.mNearestT, 9, 1e-5);
  EXPECT_EQ(rec.mCount, 1);
  EXPECT_EQ(Stat(kVmCDStatRayCapsHits), hits + 1);
  EXPECT_NEAR(rec.mPointB[0], -1, 1e-5);
}

TEST(RayCasts, SphereAndBox)
{
  // Tangent at exactly R is a hit at the contact point; R + 0.01 misses.
  VmCDRec rec = Cleared();
  EXPECT_EQ(_VmVolumeCDRaySphiIsect(Ray(-10, 5, 0, 1, 0, 0, 100), {0, 0, 0, 5}, rec, 0), 1);
  EXPECT_NEAR(rec.mNearestT, 10, 1e-4);
  EXPECT_EQ(rec.mHitKind, 1u);
  EXPECT_EQ(rec.mHitSphere[3], 5.0f);
  // The hit normal is not of unit length: it runs from the centre to the hit point, so its length
  // is the radius.
  EXPECT_NEAR(rec.mHitNormal[1], 5, 1e-4);
  VmCDRec miss = Cleared();
  EXPECT_EQ(_VmVolumeCDRaySphiIsect(Ray(-10, 5.01f, 0, 1, 0, 0, 100), {0, 0, 0, 5}, miss, 0), 0);
  VmCDRec behind = Cleared();
  // The origin is already past the sphere and the ray leads away from it.
  EXPECT_EQ(_VmVolumeCDRaySphiIsect(Ray(10, 0, 0, 1, 0, 0, 100), {0, 0, 0, 5}, behind, 0), 0);

  const VmCDOBBm4 box = Box(0, 0, 0, 10, 10, 100);
  const struct
  {
    const char* name;
    VmCDRay ray;
    int hit;
    float t;
  } cases[] = {
      {"straight in along x", Ray(-20, 0, 0, 1, 0, 0, 100), 1, 10},
      {"from inside", Ray(1, 2, 3, 0, 1, 0, 100), 1, 0},
      {"beyond the ray's end", Ray(-20, 0, 0, 1, 0, 0, 5), 0, 0},
      // x and y components below 0.512 are skipped; the z slab alone decides
      // (and is entered behind the origin, outside the other slabs).
      {"(0.5, 0.5, 0.707) tries only z", Ray(-20, -15, 0, 0.5f, 0.5f, 0.70710678f, 100), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmCDRec r = Cleared();
    EXPECT_EQ(_VmVolumeCDRayBoxIsect(c.ray, box, r), c.hit);
    if (c.hit) {
      EXPECT_NEAR(r.mNearestT, c.t, 1e-4);
    }
  }
  // The same entry point along a steeper x direction does hit.
  VmCDRec r = Cleared();
  // Between x = -20 and the face x = -10 this ray climbs 5 in y, to -10, and 8.3 in z. It enters
  // right at the box's edge.
  EXPECT_EQ(_VmVolumeCDRayBoxIsect(Ray(-20, -15, 0, 0.6f, 0.3f, 0.5f, 100), box, r), 1);
}

TEST(Kernels, BoundariesAndHits)
{
  // Points and sphere pairs with a float sphere miss at equality, while the ray tests below hit.
  EXPECT_EQ(_VmVolumeCDPointSphiTest(Vec3f(5, 0, 0), {0, 0, 0, 5}, 0), 0); // exactly at R
  EXPECT_EQ(_VmVolumeCDPointSphiTest(Vec3f(4.9f, 0, 0), {0, 0, 0, 5}, 0), 1);
  EXPECT_EQ(_VmVolumeCDSphfSphiTest({7, 0, 0, 2}, {0, 0, 0, 5}, 0), 0);
  EXPECT_EQ(_VmVolumeCDSphfSphiTest({7, 0, 0, 2}, {0, 0, 0, 5}, 1), 1);
  EXPECT_EQ(_VmVolumeCDRaySphiTest(Ray(-10, 5, 0, 1, 0, 0, 20), {0, 0, 0, 5}, 0), 1); // exactly at R
  EXPECT_EQ(_VmVolumeCDRaySphiTest(Ray(6, 0, 0, 1, 0, 0, 20), {0, 0, 0, 5}, 0), 0);   // behind: the origin
  EXPECT_EQ(_VmVolumeCDRaySphiTest(Ray(-20, 0, 0, 1, 0, 0, 14), {0, 0, 0, 5}, 0), 0); // beyond: the end
  // A length of 15 ends exactly on the surface at x = -5, which still counts; 14 stops one unit
  // short.
  EXPECT_EQ(_VmVolumeCDRaySphiTest(Ray(-20, 0, 0, 1, 0, 0, 15), {0, 0, 0, 5}, 0), 1);

  // A swell larger than the box lets a point past the bounding sphere, the
  // axis test still refuses it.
  EXPECT_EQ(_VmVolumeCDPointBoxTest(Vec3f(1.1f, 0, 0), Box(0, 0, 0, 1, 1, 1), 5), 0);
  EXPECT_EQ(_VmVolumeCDPointBoxTest(Vec3f(0.9f, 0, 0), Box(0, 0, 0, 1, 1, 1), 0), 1);
  EXPECT_EQ(_VmVolumeCDPointBoxTest(Vec3f(1, 0, 0), Box(0, 0, 0, 1, 1, 1), 0), 0); // on the face

  VmCDRec rec = Cleared();
  // An origin inside the sphere gives t = 0, and this function marks its hit with kind 2 where the
  // sphere casts use 1.
  EXPECT_EQ(_VmVolumeCDRayBSphereIsect(Ray(1, 0, 0, 1, 0, 0, 10), {0, 0, 0, 5}, rec, 0), 1);
  EXPECT_EQ(rec.mNearestT, 0.0f);
  EXPECT_EQ(rec.mHitKind, 2u);
  // The ray does reach this sphere, at t = 6, but the record already holds 0.
  EXPECT_EQ(_VmVolumeCDRayBSphereIsect(Ray(1, 0, 0, 1, 0, 0, 10), {8, 0, 0, 1}, rec, 0), 0); // not nearer
  EXPECT_EQ(_VmVolumeCDRayBSphereIsect(Ray(1, 0, 0, 1, 0, 0, 10), {-20, 0, 0, 5}, rec, 0), 0); // far behind

  VmCDRec f = Cleared();
  EXPECT_EQ(_VmVolumeCDRaySphfIsect(Ray(0, 0, 0, 0, 1, 0, 10), {0, 0, 0, 2}, f, 0), 1);
  EXPECT_EQ(f.mNearestT, 0.0f);
  EXPECT_EQ(f.mHitKind, 1u);
  EXPECT_EQ(_VmVolumeCDRaySphfIsect(Ray(0, 0, 0, 0, 1, 0, 10), {0, 20, 0, 2}, f, 0), 0); // farther
  VmCDRec shortRay = Cleared();
  // The record is fresh, so no earlier hit can be the reason for the miss: the sphere begins at t
  // = 18, past the ray's length of 10.
  EXPECT_EQ(_VmVolumeCDRaySphfIsect(Ray(0, 0, 0, 0, 1, 0, 10), {0, 20, 0, 2}, shortRay, 0), 0);
}
