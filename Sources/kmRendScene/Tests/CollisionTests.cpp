#include "kmRendScene/kmRendCollision.h"
#include "kmRendScene/kmRendKEVV.h"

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
  struct Case
  {
    uint32_t flags, cls;
  } cases[] = {{0, 1}, {2, 2}, {4, 4}, {6, 8}, {1 | 8 | 0x100, 1}, {0xFFFFFFFF, 8}};
  for (const Case& c : cases) EXPECT_EQ(CDVisibilityClass(c.flags), c.cls) << c.flags;
}

TEST(CollisionShapes, NormalizeFixesDirectionAndLength)
{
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
    for (int field = 0; field < 8; ++field)
    {
      CDCapsule cap = Cap(1, 2, 3, 0, 0, 0, 0, 4);
      reinterpret_cast<float*>(&cap)[field] = bad;
      const CDCapsule before = cap;
      EXPECT_FALSE(CDNormalizeShape(cap)) << field;
      EXPECT_EQ(std::memcmp(&before, &cap, sizeof cap), 0) << field;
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
  struct Case
  {
    const char* what;
    CDCapsule b;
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
    EXPECT_EQ(VmVolumeCDHierarchyTest(c.b, a, c.swell, false), c.overlap) << c.what << " (swapped)";
  }
}

TEST(CollisionHierarchyTest, CountsEveryCallAndRefusesNonFinite)
{
  const CDCapsule a = Cap(0, 0, 0, 1, 0, 0, 10, 1);
  CDCapsule bad = a;
  bad.origin[1] = kNaN;
  const uint64_t before = gCDHierarchyTests;
  EXPECT_EQ(VmVolumeCDHierarchyTest(a, bad, 0, false), 0);
  bad = a;
  bad.radius = kInf;
  EXPECT_EQ(VmVolumeCDHierarchyTest(bad, a, 0, false), 0);
  EXPECT_EQ(VmVolumeCDHierarchyTest(a, a, 0, true), 1);
  EXPECT_EQ(gCDHierarchyTests - before, 3u);
}

namespace {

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
    CDResetReportTimes();
    r = std::make_unique<_KEVVRenderer>();
    source = r->AllocSource();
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
  CDResetReportTimes();
  log.Clear();
  CDWithVVPrintEntitiesToSkipArray(*r, ids, 1, 60000);
  CDWithVVPrintEntitiesToSkipArray(*r, ids, 1, 60000);
  EXPECT_EQ(log.Count("Ignore list"), 1u);
}

TEST_F(CollisionChecks, SkipListValidationReportsOncePerInterval)
{
  const uint32_t ids[] = {uint32_t(e0), 900, 901};
  LogCapture log;
  kmtest::ProcessLogCapture logger;
  CDWithVVValidateEntitiesToSkipArray(*r, ids, 3);
  CDWithVVValidateEntitiesToSkipArray(*r, ids, 3);
  EXPECT_EQ(log.Text(), "Warning: KEVVRendererWithCD::CDWithVVValidateEntitiesToSkipArray:: found an invalid entity "
                        "with id=900 at index 1 in the ignore list\n");
  EXPECT_TRUE(logger.Contains("found an invalid entity with id=900 at index 1 in the ignore list"));

  log.Clear();
  CDResetReportTimes();
  const uint32_t valid[] = {uint32_t(e0), uint32_t(e1)};
  CDWithVVValidateEntitiesToSkipArray(*r, valid, 2);
  CDWithVVValidateEntitiesToSkipArray(*r, nullptr, 0);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(CollisionChecks, VisibilityValidationWarnsOnlyOnMismatch)
{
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
  for (double stub : {3.0, -3.0})
  {
    lines.clear();
    CDDebugDrawQuad(*r, corners, offset, rgb, stub);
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
  r->SetDebugSink(nullptr);
  CDDebugDrawQuad(*r, corners, offset, rgb, 1); // no sink: nothing to draw into
}
