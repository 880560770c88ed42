/*
 * Checks ray, capsule and voxel lookup queries against independent models: dense sampling of the
 * segment, cases worked out by hand, and values written to known voxels. The random tests use
 * fixed seeds, so a failure comes back on the next run, and they attach the ray as text to the
 * message. Ray() builds most of the inputs with a unit direction, so that length is a true
 * distance and a sample at t lies at o + d * t. Several checks index x, y and z through the
 * address of x, which needs the three members to lie side by side.
 */
#include "game_core/Query/KmVolumeIsect.h"

#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/Tests/TestSupport.h"

#include "Database/Private/VoxelAccess.h"
#include "LegacyGraphics/KmTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Normalises the direction, so callers may pass any non-zero vector; a zero one would divide by
// zero and fill the direction with NaN.
KmRayf Ray(float ox, float oy, float oz, float dx, float dy, float dz, float length)
{
  const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
  return {{ox, oy, oz}, {dx / n, dy / n, dz / n}, length};
}

// Both ends count as inside, so a point exactly on a face passes.
bool Contains(const Box3<int>& b, double x, double y, double z)
{
  return x >= b.min.x && x <= b.max.x && y >= b.min.y && y <= b.max.y && z >= b.min.z && z <= b.max.z;
}

} // namespace

// Every sampled point of the segment (or capsule) lies in its integer box, and
// the box is no wider than the next integers around the exact bounds. Rays in
// negative coordinates are the ones a truncating box missed.
TEST(VolumeIsect, SegmentAndCapsuleBoxesHoldEverySample)
{
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-300.0f, 300.0f), dir(-1.0f, 1.0f), len(0.0f, 200.0f), rad(0.0f, 20.0f);
  const KmRayf fixed[] = {Ray(-10.5f, -0.25f, -3.75f, 1, 0, 0, 4.0f), Ray(-0.5f, -0.5f, -0.5f, -1, -1, -1, 3.0f),
                          Ray(2.5f, 0.0f, 0.0f, -1, 0, 0, 5.0f)};
  for (int i = 0; i < 400; ++i) {
    // The first three turns use the fixed rays. The first of them runs from x = -10.5 to -6.5:
    // rounding toward zero would start the box at -10 and lose the origin, while rounding down
    // gives -11.
    const KmRayf r = i < 3 ? fixed[i] : Ray(pos(rng), pos(rng), pos(rng), dir(rng), dir(rng), dir(rng), len(rng));
    const float radius = i < 3 ? 0.5f : rad(rng);
    SCOPED_TRACE(KmRayText(r, 1.0f));
    const Box3<int> seg = KmSegmentAabbI(r);
    const Capsulef cap{{r.o[0], r.o[1], r.o[2]}, {r.d[0], r.d[1], r.d[2]}, r.length, radius};
    const Box3<int> capBox = KmCapsuleAabbI(cap);
    for (int a = 0; a < 3; ++a) {
      const double e0 = r.o[a], e1 = double(r.o[a]) + double(r.d[a]) * r.length;
      // One integer of slack is allowed on either side. With a lower end of -10.5 the floor is
      // -11, so a box minimum of -12 still passes and -13 does not.
      EXPECT_GE((&seg.min.x)[a], std::floor(std::min(e0, e1)) - 1) << a;
      EXPECT_LE((&seg.max.x)[a], std::ceil(std::max(e0, e1)) + 1) << a;
      // Says min <= max, which must also hold on an axis along which the ray does not move.
      EXPECT_LT((&seg.min.x)[a], (&seg.max.x)[a] + 1);
    }
    for (int s = 0; s <= 64; ++s) {
      const double t = r.length * s / 64.0;
      const double p[3] = {r.o[0] + r.d[0] * t, r.o[1] + r.d[1] * t, r.o[2] + r.d[2] * t};
      ASSERT_TRUE(Contains(seg, p[0], p[1], p[2])) << s;
      // The capsule's extreme points along each axis.
      for (int a = 0; a < 3; ++a)
        for (double sign : {-1.0, 1.0}) {
          double q[3] = {p[0], p[1], p[2]};
          // Moves one coordinate at a time by the radius, which gives six points per sample: the
          // places where a sphere around the sample reaches furthest along the axes.
          q[a] += sign * radius;
          ASSERT_TRUE(Contains(capBox, q[0], q[1], q[2])) << s;
        }
    }
  }
}

TEST(VolumeIsect, SegmentBoxOfHostileFloats)
{
  // The ends are at -1e30 and 2e30, far beyond an int, and must saturate instead of overflowing in
  // the conversion. A NaN coordinate widens its axis to the full range, so the box can't exclude
  // anything by mistake.
  const Box3<int> huge = KmSegmentAabbI({{-1e30f, 0, 0}, {1, 0, 0}, 3e30f});
  EXPECT_EQ(huge.min.x, INT32_MIN);
  EXPECT_EQ(huge.max.x, INT32_MAX);
  const Box3<int> nan = KmSegmentAabbI({{NAN, 0, 0}, {1, 0, 0}, 1});
  EXPECT_EQ(nan.min.x, INT32_MIN);
  EXPECT_EQ(nan.max.x, INT32_MAX);
}

// The cube test against dense sampling of the segment: a hit found by
// sampling is never missed, and a reported hit lies within the sampling step.
TEST(VolumeIsect, RayHitsCubeAgainstSampling)
{
  _PrimVolumeIsectAgent agent;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(-20.0f, 20.0f), dir(-1.0f, 1.0f), len(0.0f, 40.0f);
  const TVector3<int> centre{3, -2, 5};
  int hits = 0;
  for (int i = 0; i < 2000; ++i) {
    const KmRayf r = Ray(pos(rng), pos(rng), pos(rng), dir(rng), dir(rng), dir(rng), len(rng));
    // The margin runs through 0, 1 and 2, so the cube's effective half size is 6, 7 or 8.
    const int32_t half = 6, margin = i % 3;
    const double e = half + margin;
    bool sampled = false, near = false;
    const int steps = 512;
    for (int s = 0; s <= steps && !sampled; ++s) {
      const double t = r.length * s / steps;
      // Holds the largest distance by which the sample lies beyond a face on any axis. It starts
      // at 0 and can't go below, so 0 means inside or on the surface.
      double out = 0;
      for (int a = 0; a < 3; ++a)
        out = std::max(out, std::fabs(r.o[a] + r.d[a] * t - (&centre.x)[a]) - e);
      sampled = out <= 0.0;
      // Neighbouring samples are length / 512 apart, so a true hit must bring some sample at least
      // this close. For a length of 40 that is about 0.078, plus a little for rounding.
      near = near || out <= r.length / steps + 1e-2;
    }
    const bool hit = agent.RayHitsCube(r, centre, half, margin);
    hits += hit;
    // The two checks are not symmetric: a ray can clip a corner between two samples, so a hit that
    // sampling did not find is accepted as long as a sample came near.
    if (sampled) { EXPECT_TRUE(hit) << KmRayText(r, 1.0f); }
    if (hit) { EXPECT_TRUE(near) << KmRayText(r, 1.0f); }
  }
  // Guards against a run in which hardly a ray hits and the checks above prove nothing.
  EXPECT_GT(hits, 100);
  // A segment that ends exactly on a face counts as a hit.
  EXPECT_TRUE(agent.RayHitsCube(Ray(-10, 0, 0, 1, 0, 0, 4), {0, 0, 0}, 6, 0));
  // From -10, a length of 4 ends on the face at -6, while 3.5 stops at -6.5, short of it.
  EXPECT_FALSE(agent.RayHitsCube(Ray(-10, 0, 0, 1, 0, 0, 3.5f), {0, 0, 0}, 6, 0));
}

TEST(VolumeIsect, CapsulePointAndNearBox)
{
  const Capsulef c{{0, 0, 0}, {1, 0, 0}, 10, 2};
  struct Case
  {
    float p[3];
    bool in;
  };
  // The fourth point has both offsets below the radius of 2, yet lies sqrt(4.5) = 2.12 from the
  // end point, so the cap must be round. The fifth is sqrt(3.25) = 1.80 from the other end and is
  // inside.
  const Case cases[] = {{{5, 1.9f, 0}, true}, {{5, 2.1f, 0}, false}, {{-1.9f, 0, 0}, true},
                        {{-1.5f, 1.5f, 0}, false}, {{11.5f, 1, 0}, true}, {{12.1f, 0, 0}, false}};
  for (const Case& k : cases) EXPECT_EQ(KmCapsuleHasPoint(c, k.p), k.in) << k.p[0] << "," << k.p[1];

  _PrimVolumeIsectAgent agent;
  const float p[3] = {-3, 0, 0};
  // The results fit a comparison of squares: (size * factor)^2 > (scale * distance)^2. The point
  // is 3 away, so with scale 1 and factor 0.125 it reads 0.25 > 9 and fails; with scale 0 the
  // right side is 0.
  EXPECT_TRUE(agent.IsBoxNearPoint(p, {0, 0, 0}, 4, 0.125f)) << "a new agent's scale 0 keeps every box near";
  agent.mDistanceScale = 1.0f;
  EXPECT_TRUE(agent.IsBoxNearPoint(p, {0, 0, 0}, 4, 1.0f)) << "16 > 9";
  EXPECT_FALSE(agent.IsBoxNearPoint(p, {0, 0, 0}, 4, 0.125f));
  agent.mDistanceScale = 2.0f;
  EXPECT_FALSE(agent.IsBoxNearPoint(p, {0, 0, 0}, 4, 1.0f)) << "16 > 36 fails";
}

TEST(VolumeIsect, ClipRayToSphere)
{
  _PrimVolumeIsectAgent agent;
  const int32_t sphere[4] = {20, 0, 0, 5};
  struct Case
  {
    const char* name;
    KmRayf ray;
    int32_t margin;
    bool hit;
    float length;
  };
  // A miss leaves the length as it was, and an origin inside gives 0. In the margin case the
  // result is 20 - 3 = 17, not the 16.13 at which the ray would enter a sphere of radius 8.
  const Case cases[] = {
    {"origin inside", Ray(18, 1, 0, 1, 0, 0, 100), 0, true, 0.0f},
    {"enters at 15", Ray(0, 0, 0, 1, 0, 0, 100), 0, true, 15.0f},
    {"too short", Ray(0, 0, 0, 1, 0, 0, 14), 0, false, 14.0f},
    {"passes beside", Ray(0, 7, 0, 1, 0, 0, 100), 0, false, 100.0f},
    {"beside within the margin", Ray(0, 7, 0, 1, 0, 0, 100), 3, true, 17.0f},
    {"points away", Ray(0, 0, 0, -1, 0, 0, 100), 0, false, 100.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because the clip shortens the ray in place.
    KmRayf r = c.ray;
    EXPECT_EQ(agent.ClipRayToSphere(r, sphere, c.margin), c.hit);
    EXPECT_NEAR(r.length, c.length, 1e-3f);
  }
}

TEST(VolumeIsect, ClipLodInterval)
{
  gvtest::Collection col(1);
  col.head->GetLodRecord(0).slots[0].level = 2; // the first pen's voxel shift
  _PrimVolumeIsectAgent::_IsectParam param;
  param.head = col.head.get();
  const uint32_t U = _PrimVolumeIsectAgent::kUnset;
  auto pack = _PrimVolumeIsectAgent::PackLevels;
  struct Case
  {
    uint64_t requested;
    bool above, below;
    int32_t result;
    uint32_t lo, hi;
  };
  const uint64_t available = pack(3, 8);
  // Pens are levels minus the first pen's shift of 2, so the available 3 to 8 become pens 1 to 6
  // and a request for 5 to 6 becomes 3 to 4. An unset end takes the available limit. A request
  // wholly outside returns 1, unless the matching flag lets it snap to the nearest end: 9 and up
  // becomes 6 to 6, and 2 and below becomes 1 to 1.
  const Case cases[] = {
    {pack(U, U), false, false, 0, 1, 6},  {pack(5, 6), false, false, 0, 3, 4}, {pack(1, 20), false, false, 0, 1, 6},
    {pack(9, U), false, false, 1, 0, 0},  {pack(9, U), true, false, 0, 6, 6},  {pack(U, 2), false, false, 1, 0, 0},
    {pack(U, 2), false, true, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(uint32_t(c.requested)) + "/" + std::to_string(uint32_t(c.requested >> 32)));
    // The parameter block is shared by the cases, so the previous result is wiped first.
    param.pen_lo_hi = 0;
    ASSERT_EQ(_PrimVolumeIsectAgent::ClipLodInterval(param, c.requested, available, c.above, c.below), c.result);
    if (c.result == 0) {
      EXPECT_EQ(uint32_t(param.pen_lo_hi), c.lo);
      EXPECT_EQ(uint32_t(param.pen_lo_hi >> 32), c.hi);
    }
  }
}

TEST(VolumeIsect, RayToLocalAndText)
{
  _KmTransform t;
  t.SetTranslation(1, {100, 0, 0});
  const KmRayf local = KmRayToLocal(t, Ray(105, 2, 3, 0, 1, 0, 7), {1, 1, 1});
  // The translation is taken off and the third argument added: 105 - 100 + 1 = 6 for x, 2 + 1 = 3
  // for y. Direction and length stay.
  EXPECT_FLOAT_EQ(local.o[0], 6.0f);
  EXPECT_FLOAT_EQ(local.o[1], 3.0f);
  EXPECT_FLOAT_EQ(local.d[1], 1.0f);
  EXPECT_FLOAT_EQ(local.length, 7.0f);
  EXPECT_EQ(KmRayText(Ray(8192, -4096, 0, 0, 0, 1, 16384), 1.0f / 8192), "o(1.00,-0.50,0.00),d(0.00,0.00,1.00),L2.000000");
  EXPECT_STREQ(KmBoxIText(Box3<int>(true)), "");
}

TEST(PhysicsUtilities, AabbfAddSphereAndCapsuleFromSegment)
{
  // An inverted box is the empty start value: the first sphere added replaces all six bounds, here
  // 1 - 0.5 up to 3 + 0.5.
  float box[6] = {1e36f, 1e36f, 1e36f, -1e36f, -1e36f, -1e36f};
  const float s[4] = {1, 2, 3, 0.5f};
  KmAabbfAddSphere(box, s);
  const float want[6] = {0.5f, 1.5f, 2.5f, 1.5f, 2.5f, 3.5f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(box[i], want[i]) << i;

  Capsulef c;
  // The third number counts in lengths of the given direction, so the result is |(0, 2, 0)| * 0.5
  // * 8192 = 8192, and the radius is 0.25 * 8192 = 2048.
  KmCapsuleFromSegment(c, {{1, 0, 0}, {0, 2, 0}, 0.5f, 0.25f}, 8192.0f);
  EXPECT_FLOAT_EQ(c.origin[0], 8192.0f);
  EXPECT_FLOAT_EQ(c.dir[1], 1.0f) << "normalised although the given direction was not";
  EXPECT_FLOAT_EQ(c.length, 8192.0f);
  EXPECT_FLOAT_EQ(c.radius, 2048.0f);
  KmCapsuleFromSegment(c, {{1, 0, 0}, {0, 0, 0}, 0.0f, 1.0f}, 1.0f);
  EXPECT_EQ(c.length, 0.0f);
  EXPECT_EQ(c.dir[0], 0.0f) << "a zero-length segment gets a zero direction";
}

// The 16-bit locate: 4 x 4 x 2 voxels per block in Morton order, block keys by
// arithmetic shifts, a missing block as a null address.
TEST(LocateVoxel, MortonIndexAndBlockKeys)
{
  gvtest::Collection col(1);
  ASSERT_EQ(col.Bind(_KmVPlotterHead::kSlotN16, 22), 0);
  const ke::database::LayerLod& lod = *col.Layer(_KmVPlotterHead::kSlotN16)->GetLod(0);
  struct Case
  {
    TVector3<int> p;
    uint32_t index;
    int block; // positions with the same number share a block
  };
  // From the lowest bit up, the index takes x0, y0, z0, x1, y1. For (-4, -1, -1) the low bits are
  // x = 0, y = 3, z = 1, which gives 2 + 16 + 4 = 22, and the shifts round the block key down to
  // -1 on the three axes.
  const Case cases[] = {{{0, 0, 0}, 0, 0},  {{1, 0, 0}, 1, 0},  {{0, 1, 0}, 2, 0},  {{0, 0, 1}, 4, 0},
                        {{2, 0, 0}, 8, 0},  {{3, 3, 1}, 31, 0}, {{0, 0, 2}, 0, 1},  {{4, 0, 0}, 0, 2},
                        {{-1, 0, 0}, 9, 3}, {{-4, -1, -1}, 2 + 16 + 4, 4}};
  // Gives each case its own non-zero value, at most 4023, so a read from a wrong block or index
  // shows up.
  auto value = [](const Case& c) { return uint16_t(1000 * c.block + c.index + 1); };
  // Everything is written before anything is read back, so a write that lands on another case's
  // voxel is caught too.
  for (const Case& c : cases) KmWriteVoxel16(lod, c.p, value(c));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.x) + "," + std::to_string(c.p.y) + "," + std::to_string(c.p.z));
    const KmBTVolume::Located at = KmBTVolume::LocateVoxel(lod, c.p);
    ASSERT_NE(at.element, nullptr);
    EXPECT_EQ(*at.element, value(c));
    // Every case of the same block is found at its index from this one's block start.
    for (const Case& other : cases)
      if (other.block == c.block) { EXPECT_EQ(at.element[int(other.index) - int(c.index)], value(other)); }
  }
  EXPECT_EQ(KmBTVolume::LocateVoxel(lod, {400, 0, 0}).element, nullptr) << "no block there";
}
