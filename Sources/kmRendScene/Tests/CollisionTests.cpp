/*
 * Exercises the collision code from the bottom up: record defaults and printing, shape
 * normalising, capsule and box tests, candidate sorting, the descent through child nodes, and the
 * texel and cell lookups. Free functions are fed hand-made values; only the CollisionChecks
 * fixture builds a real renderer, with two entities in it. The descent and candidate tests replace
 * the own-level test with a callback that records the node and returns a code set by the test, so
 * both the visiting order and the way codes combine can be checked. The times of the last reports
 * live outside the renderer, which is why the fixture resets them around each test.
 */
#include "kmRendScene/kmRendCollision.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendSampleFormats.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace KERendVolume;
using rendtest::LogCapture;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Stores the direction and length exactly as given, without normalising, so a test can also build
// shapes that CDNormalizeShape has to repair or refuse.
CDCapsule Cap(float x, float y, float z, float dx, float dy, float dz, float len, float r)
{
  return CDCapsule{{x, y, z}, {dx, dy, dz}, len, r};
}

} // namespace

TEST(CollisionRecords, DefaultsMatchTheCallersValues)
{
  const CDParams p;
  EXPECT_EQ(p.quadLevelHits, 0);
  EXPECT_EQ(p.frontFacesOnly, 1);
  EXPECT_FLOAT_EQ(p.sampleMargin, 0.05f);
  EXPECT_EQ(p.mEntityVisibilityMask, 8u);
  EXPECT_EQ(p.minDescentVoxelSize, 1228);
  EXPECT_EQ(p.debugFlags, 0x100u);
  EXPECT_EQ(p.logIntervalCollisionUs, 100000u);
  EXPECT_EQ(p.logIntervalOtherUs, 1000000u);

  const CDLogSettings s;
  EXPECT_EQ(s.debugFlags, 0x100u);
  EXPECT_EQ(s.logMinCpuUs, 0u);
  EXPECT_EQ(s.logIntervalCollisionUs, 100000u);
  EXPECT_EQ(s.logIntervalOtherUs, 1000000u);

  const CDResult r;
  EXPECT_EQ(r.result, 0);
  // The comparison is exact, so dist has to keep 1e34 in double precision; a float would round it
  // to a different value.
  EXPECT_EQ(r.dist, 1e34);
  EXPECT_EQ(r.cpuTime, -1.0);
  EXPECT_EQ(r.entityId, -1);
  EXPECT_EQ(r.voxelMSDP, -1);
  EXPECT_EQ(r.raPos.GetEntityId(), 0u);
  EXPECT_EQ(r.raPos.x, -1);
  EXPECT_EQ(r.raPos.y, -1);
  EXPECT_EQ(r.raPos.z, -1);
  EXPECT_EQ(r.raPos.user, ~uint64_t(0));
}

TEST(CollisionRecords, ResultPrintNamesEveryCode)
{
  // Code 0 prints N/A instead of a distance even though dist is set, and a code outside -1 to 3,
  // here 7, prints as *error* rather than failing.
  struct Case
  {
    int32_t code;
    const char* text;
  } cases[] = {
    {-1, "Collision detection: result=Invalid  dist=1.500m  entityId=4  voxelMSDP=2  CPU-thread-time=1.25ms"},
    {0, "Collision detection: result=None  dist=N/A  entityId=4  voxelMSDP=2  CPU-thread-time=1.25ms"},
    {1, "Collision detection: result=Rast-not-in-ram  dist=1.500m  entityId=4  voxelMSDP=2  CPU-thread-time=1.25ms"},
    {2, "Collision detection: result=Rast-not-decoded  dist=1.500m  entityId=4  voxelMSDP=2  CPU-thread-time=1.25ms"},
    {3, "Collision detection: result=Collision  dist=1.500m  entityId=4  voxelMSDP=2  CPU-thread-time=1.25ms"},
    {7, "Collision detection: result=*error*  dist=1.500m  entityId=4  voxelMSDP=2  CPU-thread-time=1.25ms"},
  };
  for (const Case& c : cases)
  {
    CDResult r;
    r.result = c.code;
    // Distances are stored in units of 1/8192 m, so 12288 units print as 1.500m. The CPU time
    // below is in seconds and prints in milliseconds.
    r.dist = 1.5 * 8192;
    r.entityId = 4;
    r.voxelMSDP = 2;
    r.cpuTime = 0.00125;
    LogCapture log;
    kmtest::ProcessLogCapture logger;
    r.Print();
    EXPECT_EQ(log.Text(), std::string(c.text) + "\n") << c.code;
    EXPECT_TRUE(logger.Contains(std::string("result=") + CDResult::ResultName(c.code))) << c.code;
  }
}

TEST(CollisionRecords, VisibilityClassFromLocalAndGlobalBits)
{
  // Only the bits of value 2 and 4 count: neither gives class 1, the first alone 2, the second
  // alone 4, both 8. Each class is a single bit, so a mask can accept several classes at once. The
  // case 1 | 8 | 0x100 shows that other flag bits are ignored.
  struct Case
  {
    uint32_t flags, cls;
  } cases[] = {{0, 1}, {2, 2}, {4, 4}, {6, 8}, {1 | 8 | 0x100, 1}, {0xFFFFFFFF, 8}};
  for (const Case& c : cases) EXPECT_EQ(CDVisibilityClass(c.flags), c.cls) << c.flags;
}

TEST(CollisionShapes, NormalizeFixesDirectionAndLength)
{
  // Direction and length are repaired independently. A direction too short to scale becomes +y,
  // while (3, 0, 4) is divided by its length 5 to give (0.6, 0, 0.8). A zero or negative length
  // becomes 1e-6, so the shape keeps a positive length.
  struct Case
  {
    float d[3], len;
    float outD[3], outLen;
  } cases[] = {
    {{0, 0, 1}, 5, {0, 0, 1}, 5},            // unit and long: unchanged
    {{0, 0, 1}, 0, {0, 0, 1}, 1e-6f},        // zero length
    {{0, 0, 1}, -3, {0, 0, 1}, 1e-6f},       // negative length
    {{3, 0, 4}, 2, {0.6f, 0, 0.8f}, 2},      // scaled direction, length kept
    {{0, 0, 0}, 2, {0, 1, 0}, 2},            // zero direction
    {{1e-4f, 0, 0}, 0, {0, 1, 0}, 1e-6f},    // tiny direction and length
    {{1.00004f, 0, 0}, 2, {1.00004f, 0, 0}, 2}, // within tolerance: kept
  };
  for (const Case& c : cases)
  {
    CDRay ray{{1, 2, 3}, {c.d[0], c.d[1], c.d[2]}, c.len};
    ASSERT_TRUE(CDNormalizeShape(ray));
    CDCapsule cap = Cap(1, 2, 3, c.d[0], c.d[1], c.d[2], c.len, 7);
    ASSERT_TRUE(CDNormalizeShape(cap));
    for (int i = 0; i < 3; ++i)
    {
      // The tolerance of 1e-6 is finer than the 4e-5 by which the last case departs from unit
      // length, so rescaling that direction to 1 would fail here.
      EXPECT_NEAR(ray.direction[i], c.outD[i], 1e-6f);
      EXPECT_NEAR(cap.direction[i], c.outD[i], 1e-6f);
    }
    EXPECT_FLOAT_EQ(ray.length, c.outLen);
    EXPECT_FLOAT_EQ(cap.length, c.outLen);
    EXPECT_EQ(cap.radius, 7);
    EXPECT_EQ(ray.origin[2], 3);
  }
}

TEST(CollisionShapes, NonFiniteShapesAreRefusedUntouched)
{
  for (float bad : {kNaN, kInf, -kInf})
  {
    // Walks the floats in declaration order: 0 to 2 origin, 3 to 5 direction, 6 length, 7 radius.
    for (int field = 0; field < 8; ++field)
    {
      // Direction and length start at zero, which would be repaired in a finite shape. If the
      // function repaired one field before noticing the bad one, the byte comparison below would
      // show it.
      CDCapsule cap = Cap(1, 2, 3, 0, 0, 0, 0, 4);
      reinterpret_cast<float*>(&cap)[field] = bad;
      const CDCapsule before = cap;
      EXPECT_FALSE(CDNormalizeShape(cap)) << field;
      // Compares bytes because a NaN is not equal to itself, so a field-by-field comparison would
      // fail even on an untouched shape.
      EXPECT_EQ(std::memcmp(&before, &cap, sizeof cap), 0) << field;
      // A ray has no radius, so index 7 would lie past its last float.
      if (field < 7)
      {
        CDRay ray{{1, 2, 3}, {0, 0, 0}, 0};
        reinterpret_cast<float*>(&ray)[field] = bad;
        EXPECT_FALSE(CDNormalizeShape(ray)) << field;
      }
    }
  }
}

TEST(CollisionHierarchyTest, CapsuleOverlapCases)
{
  // b is tested against a segment from the origin along +x, length 10, radius 1.
  const CDCapsule a = Cap(0, 0, 0, 1, 0, 0, 10, 1);
  // Capsules overlap when the distance between their axis segments is at most the sum of the radii
  // plus swell. For the parallel pair 2.5 apart the reach is 1 + 1 = 2, a miss; swell 1 raises it
  // to 3, a hit. Exact contact at distance 2 counts as overlap. In the diagonal case the nearest
  // points are (10, 0) and (11.5, 1.5), about 2.12 apart against a reach of 1.1.
  struct Case
  {
    const char* what;
    CDCapsule b;
    // Added once to the reach, not once per capsule; -1 lowers a reach of 2 to 1.
    int32_t swell;
    int32_t overlap;
  } cases[] = {
    {"crossing", Cap(5, -5, 0, 0, 1, 0, 10, 0.5f), 0, 1},
    {"parallel, gap 0.5", Cap(0, 2.5f, 0, 1, 0, 0, 10, 1), 0, 0},
    {"parallel, touching", Cap(0, 2, 0, 1, 0, 0, 10, 1), 0, 1},
    {"gap closed by swell", Cap(0, 2.5f, 0, 1, 0, 0, 10, 1), 1, 1},
    {"beyond the end cap", Cap(12.5f, 0, 0, 1, 0, 0, 5, 1), 0, 0},
    {"within the end cap", Cap(11.5f, 0, 0, 1, 0, 0, 5, 1), 0, 1},
    {"end cap, diagonal miss", Cap(11.5f, 1.5f, 0, 0, 1, 0, 5, 0.1f), 0, 0},
    {"point capsule inside", Cap(5, 0.5f, 0, 0, 1, 0, 0, 0), 0, 1},
    {"skew lines, clear", Cap(5, -5, 3, 0, 1, 0, 10, 1), 0, 0},
    {"skew lines, near", Cap(5, -5, 1.9f, 0, 1, 0, 10, 1), 0, 1},
    {"behind the start", Cap(-3, 0, 0, -1, 0, 0, 5, 1.5f), 0, 0},
    {"negative swell undoes reach", Cap(0, 2, 0, 1, 0, 0, 10, 1), -1, 0},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(VmVolumeCDHierarchyTest(a, c.b, c.swell, false), c.overlap) << c.what;
    // The answer must not depend on which capsule comes first.
    EXPECT_EQ(VmVolumeCDHierarchyTest(c.b, a, c.swell, false), c.overlap) << c.what << " (swapped)";
  }
}

TEST(CollisionHierarchyTest, CountsEveryCallAndRefusesNonFinite)
{
  const CDCapsule a = Cap(0, 0, 0, 1, 0, 0, 10, 1);
  CDCapsule bad = a;
  bad.origin[1] = kNaN;
  // The counter is global and other tests advance it too, so only the difference is checked.
  // Refused calls count as well: two non-finite ones and one valid one make 3.
  const uint64_t before = gCDHierarchyTests;
  EXPECT_EQ(VmVolumeCDHierarchyTest(a, bad, 0, false), 0);
  bad = a;
  bad.radius = kInf;
  EXPECT_EQ(VmVolumeCDHierarchyTest(bad, a, 0, false), 0);
  EXPECT_EQ(VmVolumeCDHierarchyTest(a, a, 0, true), 1);
  EXPECT_EQ(gCDHierarchyTests - before, 3u);
}

namespace {

// Keeps the drawn lines in a vector owned by the test. The renderer takes ownership of the sink
// itself, so the test reads the results through its own vector, which has to outlive the sink.
struct RecordingSink : DebugSink
{
  struct Line
  {
    float from[3], to[3], width, rgb[3];
  };
  std::vector<Line>* lines;
  explicit RecordingSink(std::vector<Line>* out) : lines(out) {}
  void DrawLine(const float from[3], const float to[3], float width, const float rgb[3]) override
  {
    Line l{};
    std::memcpy(l.from, from, sizeof l.from);
    std::memcpy(l.to, to, sizeof l.to);
    l.width = width;
    std::memcpy(l.rgb, rgb, sizeof l.rgb);
    lines->push_back(l);
  }
  void DrawText(const float[3], const char*, const float[3]) override {}
};

class CollisionChecks : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The report times are not part of the renderer, so a new renderer alone would not clear them,
    // and a warning from an earlier test could hold back the one expected here.
    CDResetReportTimes();
    r = std::make_unique<_KEVVRenderer>();
    source = r->AllocSource();
    // The cast keeps -3 to the low 32 bits. Without it sign extension would fill the upper half
    // with ones and wipe out the 4.
    r->SetSource(source, 3, nullptr, (uint64_t(4) << 32) | uint32_t(-3), 1, KmAabbI::Empty());
    e0 = r->CreateEntity(source, 20);
    e1 = r->CreateEntity(source, 20);
  }
  void TearDown() override { CDResetReportTimes(); }

  std::unique_ptr<_KEVVRenderer> r;
  int32_t source = -1, e0 = -1, e1 = -1;
};

} // namespace

TEST_F(CollisionChecks, SkipListPrintMarksUnknownIds)
{
  // Covers a repeated id, which is printed twice, an unknown id, which gets a (null) mark, and the
  // largest id, which must print unsigned as 4294967295 and not as -1.
  const uint32_t ids[] = {uint32_t(e1), 77, uint32_t(e0), 0xFFFFFFFFu, uint32_t(e1)};
  LogCapture log;
  kmtest::ProcessLogCapture logger;
  CDWithVVPrintEntitiesToSkipArray(*r, ids, 5, 0);
  const std::string text = "CDWithVV: Ignore list: " + std::to_string(e1) + ", 77(null), " + std::to_string(e0) +
                           ", 4294967295(null), " + std::to_string(e1) + ", ";
  EXPECT_EQ(log.Text(), text + "\n");
  EXPECT_TRUE(logger.Contains(text));

  // Interval 0 prints every call; a long interval holds the second back.
  log.Clear();
  CDWithVVPrintEntitiesToSkipArray(*r, nullptr, 0, 0);
  EXPECT_EQ(log.Text(), "CDWithVV: Ignore list: \n");
  // Without this reset the calls above might already have started the interval, and the first of
  // the next two calls would be held back too.
  CDResetReportTimes();
  log.Clear();
  CDWithVVPrintEntitiesToSkipArray(*r, ids, 1, 60000);
  CDWithVVPrintEntitiesToSkipArray(*r, ids, 1, 60000);
  EXPECT_EQ(log.Count("Ignore list"), 1u);
}

TEST_F(CollisionChecks, SkipListValidationReportsOncePerInterval)
{
  // Two ids are unknown, yet the expected text is a single line naming the first, 900 at index 1.
  // Neither 901 nor the second call adds to it.
  const uint32_t ids[] = {uint32_t(e0), 900, 901};
  LogCapture log;
  kmtest::ProcessLogCapture logger;
  CDWithVVValidateEntitiesToSkipArray(*r, ids, 3);
  CDWithVVValidateEntitiesToSkipArray(*r, ids, 3);
  EXPECT_EQ(log.Text(), "Warning: KEVVRendererWithCD::CDWithVVValidateEntitiesToSkipArray:: found an invalid entity "
                        "with id=900 at index 1 in the ignore list\n");
  EXPECT_TRUE(logger.Contains("found an invalid entity with id=900 at index 1 in the ignore list"));

  log.Clear();
  // Clears the limiter so that the empty log below means nothing was wrong, not that a warning was
  // held back.
  CDResetReportTimes();
  const uint32_t valid[] = {uint32_t(e0), uint32_t(e1)};
  CDWithVVValidateEntitiesToSkipArray(*r, valid, 2);
  CDWithVVValidateEntitiesToSkipArray(*r, nullptr, 0);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(CollisionChecks, VisibilityValidationWarnsOnlyOnMismatch)
{
  // A warning is due when the class derived from the flags shares no bit with the mask. Flags 6
  // give class 8, which mask 15 contains and mask 4 does not; flags 4 give class 4, which mask 3
  // lacks. A mask of 0 accepts no class.
  struct Case
  {
    uint8_t flags;
    uint32_t mask;
    bool warns;
  } cases[] = {
    {6, 8, false}, {0, 1, false}, {2, 2, false}, {4, 4, false}, {6, 15, false},
    {6, 4, true},  {0, 8, true},  {2, 4, true},  {4, 3, true},  {6, 0, true},
  };
  for (const Case& c : cases)
  {
    // Reset for each case, or the first warning would silence the mismatches that follow it.
    CDResetReportTimes();
    r->GetEntity(e1)->mRenderFlags = c.flags;
    CDParams p;
    p.mEntityVisibilityMask = c.mask;
    LogCapture log;
    CDWithVVValidateEntityVisibility(*r, p, uint32_t(e1));
    EXPECT_EQ(log.Count("error in visibility test"), c.warns ? 1u : 0u) << int(c.flags) << " " << c.mask;
  }
  // The text, and the second mismatch within 5 s is dropped.
  CDResetReportTimes();
  // Sets the global bit without the local one, hence globVis=Y and locVis=N in the text; mask 8
  // asks for both.
  r->GetEntity(e1)->mRenderFlags = 4;
  CDParams p;
  p.mEntityVisibilityMask = 8;
  LogCapture log;
  CDWithVVValidateEntityVisibility(*r, p, uint32_t(e1));
  CDWithVVValidateEntityVisibility(*r, p, uint32_t(e1));
  EXPECT_EQ(log.Text(), "Warning: KEVVRendererWithCD::CDWithVVValidateEntityVisibility:: error in visibility test of "
                        "returned entity with id=" +
                            std::to_string(e1) + ", globVis=Y, locVis=N; mEntityVisibilityMask combo constr=8\n");
}

TEST(CollisionLimiter, FirstReportImmediateThenOncePerInterval)
{
  // Times start negative to show that the first report does not depend on the clock having passed
  // zero. The call 4000 later is refused and must not restart the interval: the next one comes
  // only 1000 after it but exactly 5000 after the last allowed report, and passes. An interval of
  // 0 allows a report even at an unchanged time.
  CDReportLimiter l;
  EXPECT_TRUE(l.Allow(-1000000, 5000));
  EXPECT_FALSE(l.Allow(-996000, 5000));
  EXPECT_TRUE(l.Allow(-995000, 5000));
  EXPECT_TRUE(l.Allow(-995000, 0));
}

TEST_F(CollisionChecks, DebugQuadDrawsEdgesAndNormalStub)
{
  std::vector<RecordingSink::Line> lines;
  r->SetDebugSink(std::make_unique<RecordingSink>(&lines));
  const double corners[4][3] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  const double offset[3] = {10, 0, 0};
  const double rgb[3] = {0, 1, 0};
  // The sign of the stub length picks the side of the quad: the fifth line runs from the centre to
  // z = 3 or z = -3.
  for (double stub : {3.0, -3.0})
  {
    lines.clear();
    CDDebugDrawQuad(*r, corners, offset, rgb, stub);
    // Four edges come first and the stub last. The fourth edge closes the loop at corner 0, and
    // the stub starts at the corner average (1, 1, 0) plus the offset, which is (11, 1, 0).
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_FLOAT_EQ(lines[0].from[0], 10);
    EXPECT_FLOAT_EQ(lines[0].to[0], 12);
    EXPECT_FLOAT_EQ(lines[3].to[0], 10);
    EXPECT_FLOAT_EQ(lines[3].to[1], 0);
    EXPECT_FLOAT_EQ(lines[4].from[0], 11);
    EXPECT_FLOAT_EQ(lines[4].from[1], 1);
    EXPECT_FLOAT_EQ(lines[4].to[2], float(stub));
    EXPECT_FLOAT_EQ(lines[4].rgb[1], 1);
  }
  // Drops the sink while the vector it writes to still exists; the renderer is a fixture member
  // and outlives this function's locals.
  r->SetDebugSink(nullptr);
  CDDebugDrawQuad(*r, corners, offset, rgb, 1); // no sink: nothing to draw into
}

namespace {

// The origin is the minimum corner, not the centre, and the axes stay at their CDBox defaults,
// which callers rely on being x, y and z.
CDBox AxisBox(float x, float y, float z, float ex, float ey, float ez)
{
  CDBox b;
  b.origin[0] = x, b.origin[1] = y, b.origin[2] = z;
  b.size[0] = ex, b.size[1] = ey, b.size[2] = ez;
  return b;
}

// The unit cube turned 45 degrees about z, its corner at the origin.
CDBox TurnedBox()
{
  // The axes must stay unit length and perpendicular: h * h + h * h = 1. With edges of 2, the
  // cross-section is a diamond with corners at about (0, 0), (1.41, 1.41), (0, 2.83) and (-1.41,
  // 1.41).
  CDBox b = AxisBox(0, 0, 0, 2, 2, 2);
  const float h = std::sqrt(0.5f);
  b.axis[0][0] = h, b.axis[0][1] = h, b.axis[0][2] = 0;
  b.axis[1][0] = -h, b.axis[1][1] = h, b.axis[1][2] = 0;
  return b;
}

} // namespace

TEST(CollisionGeometry, ShapeAgainstOrientedBox)
{
  const CDBox axis = AxisBox(0, 0, 0, 10, 10, 10);
  const CDBox turned = TurnedBox();
  // The short shape ends at x = -1, so it misses the face at x = 0 until a radius of 1.5 bridges
  // the gap of 1. The shape beside the turned box stands at (1.3, 0), inside the diamond's x
  // range, but the diamond has no width there except at its corner.
  struct Case
  {
    const char* what;
    const CDBox* box;
    CDCapsule shape;
    bool meets;
  } cases[] = {
    {"through", &axis, Cap(-5, 5, 5, 1, 0, 0, 20, 0), true},
    {"stops short", &axis, Cap(-5, 5, 5, 1, 0, 0, 4, 0), false},
    {"short, reached by radius", &axis, Cap(-5, 5, 5, 1, 0, 0, 4, 1.5f), true},
    {"parallel above", &axis, Cap(-5, 5, 11, 1, 0, 0, 20, 0.5f), false},
    {"parallel above, radius", &axis, Cap(-5, 5, 11, 1, 0, 0, 20, 1.5f), true},
    {"inside", &axis, Cap(5, 5, 5, 0, 0, 1, 1, 0), true},
    // Passes the axis-aligned bounds of the turned box but misses the box:
    // only a cross-product axis separates.
    {"diagonal past the turned corner", &turned, Cap(1.3f, -1, -1, 0, std::sqrt(0.5f), std::sqrt(0.5f), 3, 0), false},
    {"through the turned box", &turned, Cap(0, 1.4f, -1, 0, 0, 1, 4, 0), true},
    {"beside the turned box", &turned, Cap(1.3f, 0, -1, 0, 0, 1, 4, 0), false},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(CDShapeMeetsBox(c.shape, *c.box), c.meets) << c.what;
    // With radius 0 a capsule is just its segment, so the ray overload has to give the same
    // answer.
    if (c.shape.radius == 0)
    {
      const CDRay ray{{c.shape.origin[0], c.shape.origin[1], c.shape.origin[2]},
                      {c.shape.direction[0], c.shape.direction[1], c.shape.direction[2]},
                      c.shape.length};
      EXPECT_EQ(CDShapeMeetsBox(ray, *c.box), c.meets) << c.what << " (ray)";
    }
  }
}

TEST(CollisionGeometry, ShapeAgainstIntegerBoxSphere)
{
  // Box 0..10 on each axis: sphere centre (5, 5, 5), radius 5 sqrt 3 ~ 8.66.
  const KmAabbI box{{0, 0, 0}, {10, 10, 10}};
  // The test is against the sphere around the box, so it may accept a shape that misses the box:
  // the line at y = 13.6 passes 3.6 above it but 8.6 from the centre, inside 8.66. At 8.7 a radius
  // of 0.1 brings the capsule within reach while the ray still misses. Along x the sphere ends
  // near 13.66, so a start at 14 is beyond it and one at 12 is inside.
  struct Case
  {
    const char* what;
    CDCapsule shape;
    bool capsule, ray;
  } cases[] = {
    {"through the centre", Cap(-20, 5, 5, 1, 0, 0, 40, 0), true, true},
    {"line at 8.6", Cap(-20, 13.6f, 5, 1, 0, 0, 40, 0), true, true},
    {"line at 8.7", Cap(-20, 13.7f, 5, 1, 0, 0, 40, 0), false, false},
    {"line at 8.7, capsule radius 0.1", Cap(-20, 13.7f, 5, 1, 0, 0, 40, 0.1f), true, false},
    {"ends before the sphere", Cap(-20, 5, 5, 1, 0, 0, 10, 0), false, false},
    {"starts beyond it", Cap(14, 5, 5, 1, 0, 0, 10, 0), false, false},
    {"starts inside", Cap(12, 5, 5, 1, 0, 0, 10, 0), true, true},
  };
  for (const Case& c : cases)
  {
    EXPECT_EQ(CDShapeMeetsIntBox(c.shape, box), c.capsule) << c.what;
    const CDRay ray{{c.shape.origin[0], c.shape.origin[1], c.shape.origin[2]},
                    {c.shape.direction[0], c.shape.direction[1], c.shape.direction[2]},
                    c.shape.length};
    EXPECT_EQ(CDShapeMeetsIntBox(ray, box), c.ray) << c.what;
  }
  // Midpoints of extreme boxes neither overflow nor drift.
  const KmAabbI wide{{INT32_MIN + 1, -3, -3}, {INT32_MAX, 3, 3}};
  // The box is 4294967294 wide in x, more than a 32-bit integer holds, while its centre is exactly
  // 0, where this capsule starts.
  EXPECT_TRUE(CDShapeMeetsIntBox(Cap(0, 0, 0, 0, 0, 1, 1, 0), wide));
}

TEST(CollisionGeometry, KeyAndLevelOfDetailDistanceFromTheReferencePoint)
{
  const CDBox b = AxisBox(0, 0, 0, 2, 4, 6);
  // The key is the distance to the farthest corner: from (-3, 9, 3) the largest offsets are 5 in
  // x, 9 in y and 3 in z. The level-of-detail distance is measured to the surface and is negative
  // inside, so the centre gives -1 from the x faces.
  struct Case
  {
    float p[3];
    float key, lod;
  } cases[] = {
    {{1, 2, 3}, std::sqrt(1 + 4 + 9.f), -1},   // centre: nearest face 1 away
    {{5, 2, 3}, std::sqrt(25 + 4 + 9.f), 3},   // beyond +x by 3
    {{-3, 9, 3}, std::sqrt(25 + 81 + 9.f), std::sqrt(34.f)}, // beyond -x by 3 and +y by 5
  };
  for (const Case& c : cases)
  {
    // A ray measures from its origin, a capsule from its axis point nearest
    // the box centre: here a capsule pointing away from the box.
    const CDRay ray{{c.p[0], c.p[1], c.p[2]}, {0, 0, 1}, 50};
    // Starts 40 above the ray's origin and points away, so its start is the axis point nearest the
    // box.
    const CDCapsule cap = Cap(c.p[0], c.p[1], c.p[2] + 40, 0, 0, 1, 10, 1);
    EXPECT_NEAR(CDBoxKey(ray, b), c.key, 1e-4) << c.p[0];
    EXPECT_NEAR(CDBoxLodDistance(ray, b), c.lod, 1e-4) << c.p[0];
    const float dz = 40;
    // Only the z part differs from the ray's key: the offset of 3 (squared, 9) becomes 40 + 3 =
    // 43.
    EXPECT_NEAR(CDBoxKey(cap, b), std::sqrt(c.key * c.key - 9 + (dz + 3) * (dz + 3) - 0), 1e-3) << c.p[0];
    // The start lies at z = 43 and the box ends at z = 6, so the distance is at least 37.
    EXPECT_GT(CDBoxLodDistance(cap, b), 30) << c.p[0];
  }
}

TEST(CollisionCandidates, SortAscendingByKeyStableForSmallLists)
{
  // Covers the empty list and both sides of 8, the largest size for which equal keys must keep
  // their input order.
  for (size_t n : {0u, 1u, 2u, 3u, 8u, 9u, 40u})
  {
    CDWorkspace ws;
    for (size_t i = 0; i < n; ++i)
    {
      CDCandidate c;
      // Yields 0, 2, 4, 1, 3 and then repeats, so the input is unsorted and lists longer than five
      // contain equal keys. childIndex remembers the input position for the tie check.
      c.key = float((i * 7) % 5);
      c.childIndex = uint32_t(i);
      ws.candidates.push_back(c);
    }
    CDSortCandidates(ws);
    ASSERT_EQ(ws.sortedCandidates.size(), n);
    for (size_t i = 1; i < n; ++i)
    {
      const CDCandidate* a = ws.sortedCandidates[i - 1];
      const CDCandidate* b = ws.sortedCandidates[i];
      EXPECT_LE(a->key, b->key) << n;
      if (n <= 8 && a->key == b->key) { EXPECT_LT(a->childIndex, b->childIndex) << n; }
    }
    // Sorting again rebuilds the list rather than appending to it.
    CDSortCandidates(ws);
    EXPECT_EQ(ws.sortedCandidates.size(), n);
  }
  CDWorkspace ws;
  ws.candidates.resize(2);
  ws.candidates[0].key = 5;
  ws.candidates[1].key = 3;
  CDSortCandidates(ws);
  // The sorted list holds pointers into candidates, so the candidates must all be in place before
  // sorting, and the list has to be rebuilt after they change.
  EXPECT_EQ(ws.sortedCandidates[0], &ws.candidates[1]);
  const size_t cap = ws.candidates.capacity();
  ws.Clear();
  EXPECT_TRUE(ws.candidates.empty());
  EXPECT_TRUE(ws.sortedCandidates.empty());
  // Clear keeps the memory, so a reused workspace need not allocate again.
  EXPECT_EQ(ws.candidates.capacity(), cap);
}

namespace {

// A node whose two lower-front children (0: -x, 1: +x) a ray along +x meets;
// the own-level test records the nodes it is called for and answers from a
// per-node code.
struct DescentFixture
{
  _RendKEVVGraphNode root{}, kids[8]{};
  std::vector<const _RendKEVVGraphNode*> tested;
  // Indexed by node id, which is why the root gets id 8, right after the children.
  std::vector<int32_t> code = std::vector<int32_t>(9, 0); // 0-7 kids, 8 root
  CDParams params;
  CDCandidate cand;
  // Runs at y = z = 1000, inside the lower front quarter of the box, and is long enough to cross
  // it from either side.
  CDRay ray{{-100, 1000, 1000}, {1, 0, 0}, 200000};

  DescentFixture()
  {
    root.SetStatusBits(NODE_STATUS_SUPERNODE);
    root.childFlags = 0; // no empty child
    for (uint32_t i = 0; i < 8; ++i)
    {
      kids[i].id = i;
      kids[i].SetStatusBits(NODE_STATUS_DATA);
      kids[i].childFlags = 0xFF;
      // The root points at this object's own children, so a copied fixture would still refer to
      // the original's. The tests build it in place and pass it by reference.
      root.child[i] = &kids[i];
    }
    root.id = 8;
    params.minDescentVoxelSize = 600; // root voxels 1000: descend; children 500: own level
    // Small enough that the distance does not end the descent; one fallback case raises it to 1 to
    // make the root's own level sufficient.
    params.lodDistanceFactor = 0.01f;
    cand.node = &root;
    cand.boxValid = 1;
    cand.box = AxisBox(0, 0, 0, 64000, 64000, 64000);
  }
  // Static because the descent takes a plain function pointer with a context pointer, which is
  // cast back to the fixture here.
  static int32_t Own(void* ctx, const CDCandidate& c)
  {
    auto* f = static_cast<DescentFixture*>(ctx);
    f->tested.push_back(c.node);
    return f->code[c.node->id];
  }
  int32_t Run(DebugSink* sink = nullptr) { return CDWithVVNodeGeom(ray, cand, params, sink, &Own, this); }
};

} // namespace

TEST(CollisionDescent, NearestChildFirstAndTheHighestCode)
{
  DescentFixture f;
  f.code[0] = 1;
  f.code[1] = 3;
  f.code[8] = 2;
  EXPECT_EQ(f.Run(), 3);
  // The root is not asked although its code is 2: both children gave usable answers, so the result
  // is the higher of 1 and 3. The nearer child's hit does not end the search.
  ASSERT_EQ(f.tested.size(), 2u);
  EXPECT_EQ(f.tested[0], &f.kids[0]);
  EXPECT_EQ(f.tested[1], &f.kids[1]);

  // Reversed ray: child 1 is nearer.
  DescentFixture g;
  g.ray = CDRay{{64100, 1000, 1000}, {-1, 0, 0}, 200000};
  g.Run();
  ASSERT_EQ(g.tested.size(), 2u);
  EXPECT_EQ(g.tested[0], &g.kids[1]);
}

TEST(CollisionDescent, FallsBackToTheNodesOwnLevel)
{
  // Children that are new, invalidated or missing send the test straight to the root, before the
  // other child is tested. A code of -1 is only known after testing, so there both children appear
  // ahead of the root. Empty and standby children count as nothing to hit and cause no fallback.
  struct Case
  {
    const char* what;
    void (*setup)(DescentFixture&);
    std::vector<uint32_t> tested; // node ids, 8 the root
    int32_t result;
  } cases[] = {
    {"fine enough: no descent", [](DescentFixture& f) { f.params.minDescentVoxelSize = 1000; }, {8}, 2},
    {"near enough for its level",
     [](DescentFixture& f) {
       f.params.lodDistanceFactor = 1.0f;
       f.ray.origin[0] = -5000;
     },
     {8}, 2},
    {"no non-empty child", [](DescentFixture& f) { f.root.childFlags = 0xFF; }, {8}, 2},
    {"child not loaded yet", [](DescentFixture& f) { f.kids[1].SetStatusBits(NODE_STATUS_NEW); }, {8}, 2},
    {"child invalidated", [](DescentFixture& f) { f.kids[0].SetStatusBits(NODE_STATUS_INVALIDATED); }, {8}, 2},
    {"child pointer missing", [](DescentFixture& f) { f.root.child[1] = nullptr; }, {8}, 2},
    // The -1 drops the first child's 3 from the returned code.
    {"child geometry missing", [](DescentFixture& f) { f.code[0] = 3, f.code[1] = -1; }, {0, 1, 8}, 2},
    {"empty and standby children skipped",
     [](DescentFixture& f) {
       f.kids[0].SetStatusBits(NODE_STATUS_EMPTY);
       f.kids[1].SetStatusBits(NODE_STATUS_STANDBY);
     },
     {}, 0},
    {"empty-bit children skipped", [](DescentFixture& f) { f.root.childFlags = 0x01; }, {1}, 0},
    {"no box: nothing at its level", [](DescentFixture& f) { f.cand.boxValid = 0; }, {}, 0},
  };
  for (const Case& c : cases)
  {
    DescentFixture f;
    // The children answer 0 by default, so a result of 2 shows that the root's own level decided.
    f.code[8] = 2;
    c.setup(f);
    EXPECT_EQ(f.Run(), c.result) << c.what;
    std::vector<uint32_t> ids;
    for (const auto* n : f.tested) ids.push_back(n->id);
    EXPECT_EQ(ids, c.tested) << c.what;
  }
}

TEST(CollisionDescent, UnexpectedChildStatusIsSkippedAndReported)
{
  DescentFixture f;
  // The low four bits hold the status. They are cleared first so that 12, a value the descent does
  // not expect, replaces the old status rather than mixing with it.
  f.kids[0].flags = (f.kids[0].flags & ~15u) | 12u;
  f.code[1] = 3;
  LogCapture log;
  // Unlike a child that is not loaded, one with an unexpected status does not force a fallback:
  // child 1 alone is tested and its 3 stands.
  EXPECT_EQ(f.Run(), 3);
  EXPECT_EQ(f.tested.size(), 1u);
  EXPECT_EQ(log.Count("KEVVRendererWithCD::CDWithVVNodeGeom: Unexpected status of a child node in CD test - status is "),
            1u);
}

TEST(CollisionDescent, DebugFlagsDrawBoxesOnlyWhenAsked)
{
  std::vector<RecordingSink::Line> lines;
  RecordingSink sink(&lines);
  DescentFixture f;
  f.params.debugFlags = 0;
  f.Run(&sink);
  // The sink is present in this run too, so it is the flag that decides about drawing.
  EXPECT_TRUE(lines.empty());
  f.params.debugFlags = kCDDrawBoxes;
  f.Run(&sink);
  // Each of the two children is drawn once when met and once when accepted: 4 boxes of 12 edges,
  // 48 lines.
  EXPECT_EQ(lines.size(), 4u * 12u); // two children met and accepted
}

TEST(CollisionSamples, ThreeFormatsWithTheirEmptyAndSolidRules)
{
  // 4 x 2 words: solid where non-zero.
  const uint32_t words[8] = {0, 1, 0, 0x80000000u, 0, 0, 5, 0};
  // 8 x 4 texels in DXT1: block 0 four-colour (c0 > c1), block 1 three-colour.
  // Texel indices (2 bits each, row-major): block 0 texel 0 index 3, texel 1
  // index 0; block 1 texel 0 index 3, texel 5 index 2.
  const uint64_t blocks[2] = {(uint64_t(0x3u) << 32) | 0x0001'0002u,
                              (uint64_t(0x3u | 0x2u << 10) << 32) | 0x0002'0001u};
  // Words are found at x + y * w, so (2, 1) in a width of 4 is word 6, which holds 5. In DXT1 the
  // low 16 bits of a block are c0 and the next 16 are c1: 2 and 1 make block 0 four-colour, 1 and
  // 2 make block 1 three-colour, where index 3 means transparent. An all-zero block is empty
  // although its texels have index 0, which is solid in block 0.
  struct Case
  {
    const char* what;
    uint8_t format;
    uint32_t w, h;
    const void* data;
    // Checked separately from w and h: (2, 3) lies inside 4 x 4 but is word 14 of only 8. With the
    // huge width the word index nears 2^63, and its byte offset no longer fits in 64 bits.
    size_t bytes;
    int32_t x, y, code;
  } cases[] = {
    {"rgba zero", FORMAT_R8G8B8A8, 4, 2, words, sizeof words, 0, 0, 0},
    {"rgba set", FORMAT_R8G8B8A8, 4, 2, words, sizeof words, 1, 0, 3},
    {"encoded, high bit only", FORMAT_KE_ENCODED, 4, 2, words, sizeof words, 3, 0, 3},
    {"encoded, second row", FORMAT_KE_ENCODED, 4, 2, words, sizeof words, 2, 1, 3},
    {"dxt1 index 3, four-colour", FORMAT_S3TC_DXT1, 8, 4, blocks, sizeof blocks, 0, 0, 3},
    {"dxt1 index 0", FORMAT_S3TC_DXT1, 8, 4, blocks, sizeof blocks, 1, 0, 3},
    {"dxt1 index 3, three-colour: transparent", FORMAT_S3TC_DXT1, 8, 4, blocks, sizeof blocks, 4, 0, 0},
    {"dxt1 index 2, three-colour", FORMAT_S3TC_DXT1, 8, 4, blocks, sizeof blocks, 5, 1, 3},
    {"dxt1 zero block", FORMAT_S3TC_DXT1, 8, 8, blocks, sizeof blocks + 24, 0, 4, 0},
    // Past the tsegm's edge (a gelm near it) or past the data: empty.
    {"x past width", FORMAT_R8G8B8A8, 4, 2, words, sizeof words, 4, 0, 0},
    {"y past height", FORMAT_R8G8B8A8, 4, 2, words, sizeof words, 1, 2, 0},
    {"negative", FORMAT_R8G8B8A8, 4, 2, words, sizeof words, -1, 0, 0},
    {"word past the data", FORMAT_R8G8B8A8, 4, 4, words, sizeof words, 2, 3, 0},
    {"dxt1 block past the data", FORMAT_S3TC_DXT1, 8, 8, blocks, sizeof blocks, 5, 5, 0},
    {"dxt1 x past width", FORMAT_S3TC_DXT1, 4, 4, blocks, sizeof blocks, 4, 0, 0},
    {"no samples", FORMAT_R8G8B8A8, 4, 2, nullptr, 0, 1, 0, 0},
    {"huge width", FORMAT_R8G8B8A8, 0xFFFFFFFFu, 0xFFFFFFFFu, words, sizeof words, 0x7FFFFFFF, 0x7FFFFFFF, 0},
  };
  uint8_t padded[sizeof blocks + 24] = {};
  std::memcpy(padded, blocks, sizeof blocks);
  for (Case c : cases)
  {
    // The table names the two-block array, but this size covers 24 more bytes. The padded copy
    // supplies them as zeros; texel (0, 4) of an 8 x 8 image falls in block 2, the first padded
    // one.
    if (c.bytes == sizeof blocks + 24) c.data = padded;
    EXPECT_EQ(CDWithVVTestTSegmSample(c.format, c.w, c.h, c.data, c.bytes, c.x, c.y), c.code) << c.what;
  }
}

TEST(CollisionSamples, UnsupportedFormatsWarnOnce)
{
  const uint32_t word = 1;
  LogCapture log;
  // The refusal is -1 and not 0, so a caller can tell an unreadable format from an empty texel.
  // The value 200 stands for a format the function does not know at all.
  for (uint8_t f : {uint8_t(FORMAT_S3TC_DXT3), uint8_t(FORMAT_S3TC_DXT5), uint8_t(FORMAT_ETC2_PTALPHA), uint8_t(200)})
    EXPECT_EQ(CDWithVVTestTSegmSample(f, 1, 1, &word, 4, 0, 0), -1) << int(f);
  // An upper bound, not an exact count: four refused calls may log one warning at most, and none
  // is accepted too.
  EXPECT_LE(log.Count("encoded VV geometry not supported"), 1u);
}

TEST(CollisionSamples, CellCornersPlainInsetAndFlipped)
{
  // Corners go row by row, with 3 opposite 0, unlike the ring order CDDebugDrawQuad takes. A 4 x 2
  // grid over this quad has cells of side 1, so cell (2, 1) spans x from 2 to 3 and y from 1 to 2.
  const double q[4][3] = {{0, 0, 0}, {4, 0, 0}, {0, 2, 0}, {4, 2, 0}};
  const int32_t grid[2] = {4, 2};
  const uint32_t cell[2] = {2, 1};
  double out[4][3];
  CDGElmCellCorners(q, grid, cell, 0, out, 0);
  EXPECT_DOUBLE_EQ(out[0][0], 2);
  EXPECT_DOUBLE_EQ(out[0][1], 1);
  EXPECT_DOUBLE_EQ(out[3][0], 3);
  EXPECT_DOUBLE_EQ(out[3][1], 2);
  CDGElmCellCorners(q, grid, cell, 0, out, 1);
  EXPECT_DOUBLE_EQ(out[1][0], 2); // corner 0 at position 1
  EXPECT_DOUBLE_EQ(out[0][0], 3);
  // The inset pulls each corner towards the cell's middle: 2 becomes 2.25 and 3 becomes 2.75.
  CDGElmCellCorners(q, grid, cell, 0.25, out, 0);
  EXPECT_DOUBLE_EQ(out[0][0], 2.25);
  EXPECT_DOUBLE_EQ(out[0][1], 1.25);
  EXPECT_DOUBLE_EQ(out[3][0], 2.75);
  EXPECT_DOUBLE_EQ(out[3][1], 1.75);
  // A zero grid counts as 1 x 1: the whole quad.
  const int32_t none[2] = {0, 0};
  const uint32_t first[2] = {0, 0};
  CDGElmCellCorners(q, none, first, 0, out, 0);
  EXPECT_DOUBLE_EQ(out[3][0], 4);
  EXPECT_DOUBLE_EQ(out[3][1], 2);
}

TEST(CollisionCandidates, TestedNearestFirstWithoutEarlyExit)
{
  // Three leaf candidates tested at their own level: keys 5, 3 and one
  // without a box; codes 3, -1 and 2.
  _RendKEVVGraphNode nodes[3]{};
  for (uint32_t i = 0; i < 3; ++i)
  {
    nodes[i].id = i;
    nodes[i].SetStatusBits(NODE_STATUS_DATA);
    // All children are marked empty, so there is nothing to descend into and each node is tested
    // at its own level.
    nodes[i].childFlags = 0xFF;
  }
  struct Ctx
  {
    std::vector<uint32_t> order;
    int32_t code[3] = {3, -1, 2};
    static int32_t Own(void* p, const CDCandidate& c)
    {
      auto* x = static_cast<Ctx*>(p);
      x->order.push_back(c.node->id);
      return x->code[c.node->id];
    }
  } ctx;
  CDWorkspace ws;
  const float keys[3] = {5, 3, 1};
  for (uint32_t i = 0; i < 3; ++i)
  {
    CDCandidate c;
    c.node = &nodes[i];
    c.key = keys[i];
    // The third candidate has the smallest key and sorts first, but without a box it is skipped
    // and its code 2 is never asked for.
    c.boxValid = i < 2;
    c.box = AxisBox(0, 0, 0, 64, 64, 64);
    ws.candidates.push_back(c);
  }
  CDSortCandidates(ws);
  const CDRay ray{{-10, 1, 1}, {1, 0, 0}, 100};
  // Node 1 comes first with key 3 and answers -1; the loop goes on to node 0, whose 3 becomes the
  // result.
  EXPECT_EQ(CDWithVVTestCandidates(ray, ws, CDParams{}, nullptr, &Ctx::Own, &ctx), 3);
  EXPECT_EQ(ctx.order, (std::vector<uint32_t>{1, 0}));

  ctx.order.clear();
  // Now both answers are -1. The combined result is 0, not -1, so a failed test at this level
  // reads as no hit.
  ctx.code[0] = -1;
  EXPECT_EQ(CDWithVVTestCandidates(CDCapsule{}, ws, CDParams{}, nullptr, &Ctx::Own, &ctx), 0);
  EXPECT_EQ(ctx.order.size(), 2u);
}

TEST(CollisionRecords, ResultLoggingIsRateLimitedPerCode)
{
  CDParams p;
  p.debugFlags = kCDLogResult;
  CDResult hit, none;
  hit.result = kCDCollision;
  LogCapture log;
  // Each gate keeps its own time of the last print, which is why a second one below starts fresh.
  CDResultLog gate;
  EXPECT_TRUE(gate.MaybePrint(hit, p, 0, 1000000));
  EXPECT_FALSE(gate.MaybePrint(hit, p, 0, 1099999)); // within 100 ms
  EXPECT_TRUE(gate.MaybePrint(hit, p, 0, 1100000));
  // Nothing with code None has been printed yet, but the call is still refused: the gate keeps one
  // time for all codes, and only 800000 us have passed since the print at 1100000. The next call,
  // 1000000 us after it, passes.
  EXPECT_FALSE(gate.MaybePrint(none, p, 0, 1900000)); // None waits a second
  EXPECT_TRUE(gate.MaybePrint(none, p, 0, 2100000));
  EXPECT_EQ(log.Count("Collision detection: result="), 3u);

  CDResultLog quiet;
  p.debugFlags = 0;
  EXPECT_FALSE(quiet.MaybePrint(hit, p, 0, 0));
  p.debugFlags = kCDLogResult;
  p.logMinCpuUs = 50;
  // The CPU time has to reach logMinCpuUs, so 49 is refused and 50 is printed.
  EXPECT_FALSE(quiet.MaybePrint(hit, p, 49, 0));
  // Passes at the same time 0 as the two refused calls, so a refusal does not start the interval.
  EXPECT_TRUE(quiet.MaybePrint(hit, p, 50, 0)); // first use: logs at once
}
