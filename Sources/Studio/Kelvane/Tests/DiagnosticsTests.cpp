// The voxel object's developer diagnostics on the process renderer over a loaded KEVV
// world: the collision test systems (ray grid, capsule, abrupt-change reports) and the
// distance-query probe, checked through the lines they leave in a lines object and the
// texts they write; hostile registry values must never reach the queries.
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/VPuzzleObject.h"

#include "Core/Log/KELog.h"
#include "Core/Math/Frustum.h"
#include "Render/PreRender/PreRender.h"
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tests/RendTestSupport.h"
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendStream.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/Tests/KmTestLog.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

using namespace KERendVolume;

namespace ke::studio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The renderer's lines go to a lines object, as the scene's sink sends them.
class LinesSink final : public _KEVVRenderer::_DebugDraw
{
public:
  explicit LinesSink(LinesObject& lines) : mLines(lines) {}
  void AddLine(const float from[3], const float to[3], const float colourFrom[4], const float colourTo[4], float,
               uint32_t lifetime) override
  {
    mLines.AddLine(from, to, colourFrom, colourTo, lifetime);
  }
  LinesObject& mLines;
};

struct Line
{
  LinesObject::Vertex a, b;
  uint32_t lifetime;
};

class DiagnosticsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    CDResetReportTimes();
    stream = std::make_unique<_StreamRec>();
    const std::string path =
        dir.File("world.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0);
    scene = std::make_unique<_KmRendVScene>();
    ASSERT_EQ(kevvtest::PrepareScene(*scene, 256), 0);
    KEVVRendererWithCD& r = KevvRenderer();
    r.SetRenderContext(scene.get());
    // Eight times larger: the test systems' queries do not descend below 0.15 m voxels.
    ASSERT_NE(kevvtest::BindAndLoadCollisionWorld(r, *stream, 8.0f), nullptr);
    lines = std::make_unique<LinesObject>(20000);
    r.SetDebugDraw(std::make_unique<LinesSink>(*lines));
    savedStack = render::PreRender::Get().viewStack;
    KELog::SetValue("Dev/Collisions/TestVVCDSystem", 0.0f);
    KELog::SetValue("Dev/Collisions/TestVVCDSystemCapsule", 0.0f);
  }
  void TearDown() override
  {
    KEVVRendererWithCD& r = KevvRenderer();
    KELog::SetValue("Dev/Collisions/TestVVCDSystem", 0.0f);
    KELog::SetValue("Dev/Collisions/TestVVCDSystemCapsule", 0.0f);
    r.SetDebugDraw(nullptr);
    r.RemoveAllEntities();
    r.distanceQuery = {};
    r.distanceQueryResult = {};
    r.SetRenderContext(nullptr);
    render::PreRender::Get().viewStack = savedStack;
    lines.reset();
    scene.reset();
    stream.reset();
    CDResetReportTimes();
  }

  // The render view's camera at p (renderer units), axes along the world's.
  static void Camera(float x, float y, float z)
  {
    _RendView& rv = RenderContext();
    rv.position[0] = x, rv.position[1] = y, rv.position[2] = z;
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
    for (int i = 0; i < 16; ++i) rv.cameraMatrix[i] = m[i];
  }
  std::vector<Line> Lines() const
  {
    std::vector<Line> out;
    for (int32_t i = 0; i < lines->GetLineCount(); ++i) {
      Line l{};
      lines->GetLine(i, l.a, l.b, l.lifetime);
      out.push_back(l);
    }
    return out;
  }
  void ClearLines() { lines->ExpireLinesBy(1000); }

  rendtest::TempDir dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene;
  std::unique_ptr<LinesObject> lines;
  decltype(render::PreRender::viewStack) savedStack;
  VPuzzleObject object{nullptr, false};
};

bool Colour(const LinesObject::Vertex& v, uint8_t r, uint8_t g, uint8_t b)
{
  return v.colour[0] == r && v.colour[1] == g && v.colour[2] == b;
}

// The fixture's floor lies 24 m up over x and z in 0..16 m (scaled); the grid's rays
// start 1 m above P and its first ray 3.5 m back in x and z from P (and 6 m in z).
constexpr float kM = 8192.0f;

CDResult GridRay(int i, const float p[3])
{
  KEVVRendererWithCD& r = KevvRenderer();
  CDParams params;
  params.debugFlags = r.cdLogSettings.debugFlags;
  CDRay ray;
  ray.origin[0] = p[0] + float(i % 20 - 10) * kM * 7.0f / 20.0f;
  ray.origin[1] = p[1] + kM;
  ray.origin[2] = p[2] - 6 * kM + float(i / 20 - 10) * kM * 7.0f / 20.0f;
  ray.direction[0] = 0, ray.direction[1] = -1, ray.direction[2] = 0;
  ray.length = kM;
  CDResult res;
  r.CDWithVVRay(&ray, 0.0, &res, &params, nullptr, 0);
  return res;
}

// The grid's rays are the renderer's own ray queries: each drawn ray is red exactly
// where the same query hits, and every hit carries ten marker lines.
TEST_F(DiagnosticsTest, RayGridDrawsEachQueryAndItsHitMarkers)
{
  const float p[3] = {8 * kM, 23.5f * kM, 14 * kM};
  Camera(p[0], p[1], p[2]);
  KELog::SetValue("Dev/Collisions/TestVVCDSystem", 1.0f);
  object.TestVVCDSystem();
  const std::vector<Line> drawn = Lines();
  size_t k = 0, hits = 0;
  for (int i = 0; i < 400; ++i) {
    const CDResult res = GridRay(i, p);
    ASSERT_LT(k, drawn.size());
    const Line& l = drawn[k++];
    SCOPED_TRACE(i);
    EXPECT_NEAR(l.a.position[1] - l.b.position[1], 1.0f, 1e-4f);
    EXPECT_NEAR(l.a.position[1], 24.5f, 1e-4f);
    EXPECT_EQ(l.lifetime, 1u);
    if (res.result == kCDCollision) {
      ++hits;
      EXPECT_TRUE(Colour(l.a, 255, 0, 0));
      for (int m = 0; m < 10; ++m, ++k) ASSERT_TRUE(k < drawn.size() && Colour(drawn[k].a, 0, 255, 255));
    } else {
      EXPECT_TRUE(Colour(l.a, 0, 0, 255));
    }
  }
  EXPECT_EQ(k, drawn.size());
  EXPECT_GT(hits, 0u) << "the fixture's floor lies under the grid";
}

// Reports: none on the first test frame, none within 5 percent, one on a status
// change and one on a larger distance change, with the watched ray's figures.
TEST_F(DiagnosticsTest, RayReportsOnlyAbruptChangesOfTheWatchedRay)
{
  KELog::SetValue("Dev/Collisions/TestVVCDSystem", 1.0f);
  rendtest::LogCapture log;
  const char* kHead = "\n!!!\nCD result changed abruptly: status: ";
  float p[3] = {-100 * kM, 23.5f * kM, 14 * kM};
  Camera(p[0], p[1], p[2]);
  // The history is the process's: the first frame here compares with the last seen.
  object.TestVVCDSystem();
  log.Clear();
  object.TestVVCDSystem();
  EXPECT_EQ(log.Count(kHead), 0u) << "a miss after a miss reports nothing: " << log.Text();
  // Ray 0 onto the floor.
  bool found = false;
  for (float x = 1.0f; x < 15.0f && !found; x += 0.5f)
    for (float z = 1.0f; z < 15.0f && !found; z += 0.5f) {
      const float q[3] = {(x + 3.5f) * kM, 23.5f * kM, (z + 9.5f) * kM};
      found = GridRay(0, q).result == kCDCollision;
      if (found) std::copy(q, q + 3, p);
    }
  ASSERT_TRUE(found) << "no floor under ray 0";
  const CDResult first = GridRay(0, p);
  Camera(p[0], p[1], p[2]);
  object.TestVVCDSystem();
  ASSERT_EQ(log.Count(kHead), 1u) << log.Text();
  EXPECT_NE(log.Text().find(fmt::format("{}0->3 t:{:.3f}->{:.3f} ent={} @vx_msdp={} @({},{},{}) took ", kHead,
                                        1e34 / kM, first.dist / kM, uint32_t(first.entityId), uint32_t(first.voxelMSDP), first.raPos.x,
                                        first.raPos.y, first.raPos.z)),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("ms\n!!!\n"), std::string::npos);
  // 1 percent higher: no report; then a fifth of the distance higher: a report.
  const float small = float(first.dist) * 0.01f, large = float(first.dist) * 0.2f;
  Camera(p[0], p[1] + small, p[2]);
  object.TestVVCDSystem();
  EXPECT_EQ(log.Count(kHead), 1u) << log.Text();
  const float q1[3] = {p[0], p[1] + small, p[2]}, q2[3] = {p[0], p[1] + small + large, p[2]};
  const double d1 = GridRay(0, q1).dist, d2 = GridRay(0, q2).dist;
  ASSERT_GT(d2, 1.05 * d1);
  Camera(q2[0], q2[1], q2[2]);
  object.TestVVCDSystem();
  EXPECT_EQ(log.Count(kHead), 2u) << log.Text();
  EXPECT_NE(log.Text().find(fmt::format("{}3->3 t:{:.3f}->{:.3f} ", kHead, d1 / kM, d2 / kM)), std::string::npos)
      << log.Text();
}

TEST_F(DiagnosticsTest, CapsuleMarksItsHitAndReportsStatusChanges)
{
  KELog::SetValue("Dev/Collisions/TestVVCDSystemCapsule", 1.0f);
  rendtest::LogCapture log;
  Camera(-100 * kM, 23.8f * kM, 10 * kM);
  object.TestVVCDSystemCapsule();
  log.Clear();
  Camera(-110 * kM, 23.8f * kM, 10 * kM);
  object.TestVVCDSystemCapsule();
  EXPECT_EQ(Lines().size(), 0u);
  EXPECT_EQ(log.Count("CD result changed abruptly"), 0u) << "misses are not compared by depth";
  // A = P - 2 m along z + 0.7 m along x and y, 1 m down across the floor.
  std::vector<Line> drawn;
  for (float x = 1.0f; x < 15.0f && drawn.empty(); x += 0.5f) {
    Camera((x - 0.7f) * kM, 23.8f * kM, 10 * kM);
    object.TestVVCDSystemCapsule();
    drawn = Lines();
  }
  ASSERT_EQ(drawn.size(), 10u) << log.Text();
  for (const Line& l : drawn) EXPECT_TRUE(Colour(l.a, 0, 255, 255));
  EXPECT_EQ(log.Count("CD result changed abruptly"), 1u) << log.Text();
  EXPECT_NE(log.Text().find("\n!!!\nCD result changed abruptly: status: 0->3 depth:"), std::string::npos)
      << log.Text();
  // The same capsule again: no change, no report.
  object.TestVVCDSystemCapsule();
  EXPECT_EQ(log.Count("CD result changed abruptly"), 1u) << log.Text();
}

// Switched off (0) the tests cost nothing; any other value, NaN included, is on. A
// camera that is not finite never reaches the queries.
TEST_F(DiagnosticsTest, SwitchesAndHostileCameras)
{
  struct Case
  {
    const char* name;
    float value;
    float camera;
    bool drawn;
  };
  const Case cases[] = {
      {"off", 0.0f, 4 * 8192.0f, false},     {"negative zero", -0.0f, 4 * 8192.0f, false},
      {"NaN is on", kNaN, 4 * 8192.0f, true}, {"on", 2.0f, 4 * 8192.0f, true},
      {"NaN camera", 1.0f, kNaN, false},     {"infinite camera", 1.0f, kInf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLines();
    Camera(c.camera, 4 * 8192.0f, 10 * 8192.0f);
    KELog::SetValue("Dev/Collisions/TestVVCDSystem", c.value);
    KELog::SetValue("Dev/Collisions/TestVVCDSystemCapsule", c.value);
    object.TestVVCDSystem();
    object.TestVVCDSystemCapsule();
    EXPECT_EQ(Lines().size() >= 400, c.drawn);
    if (!c.drawn) {
      EXPECT_EQ(Lines().size(), 0u);
    }
  }
}

// A camera view 0 at (1, 2, 3) m looking along its -z (no turn).
void SetView()
{
  Frustum f(0.5f, 100.0f, 50.0f, 2.0f);
  CameraState camera(TVector3<float>(0.0f, 0.0f, 0.0f), TVector3<float>(1.0f, 2.0f, 3.0f), f);
  ViewRecord view;
  view.eye = camera.GetWorldMatrix();
  view.projPersp = camera.GetProjection().GetProjectionMatrix();
  render::PreRender::Get().viewStack.assign(1, {view});
}

TEST_F(DiagnosticsTest, DistanceQueryPlacementAndHostileValues)
{
  SetView();
  const CameraState camera(render::PreRender::Get().viewStack.back()[0].eye,
                           render::PreRender::Get().viewStack.back()[0].projPersp);
  const TVector3<float> fwd = camera.GetForward();
  const _KEVVRenderer::DistanceQuery& q = KevvRenderer().distanceQuery;
  object.SetDistanceQuery(2.0f, 30.0f, 15.0f, 4.0f);
  EXPECT_FLOAT_EQ(q.pointA[0], 8192.0f - fwd.x * 2 * 8192.0f);
  EXPECT_FLOAT_EQ(q.pointA[2], 3 * 8192.0f - fwd.z * 2 * 8192.0f);
  EXPECT_FLOAT_EQ(q.pointB[2], 3 * 8192.0f - fwd.z * 15.0f);
  EXPECT_FLOAT_EQ(q.radius, 30.0f * 8192.0f);
  EXPECT_FLOAT_EQ(q.smallestNode, 4.0f);
  // Negative finite values are geometry, not errors: behind the camera, every node.
  object.SetDistanceQuery(-2.0f, 30.0f, -15.0f, -1.0f);
  EXPECT_FLOAT_EQ(q.radius, 30.0f * 8192.0f);
  EXPECT_FLOAT_EQ(q.pointA[0], 8192.0f + fwd.x * 2 * 8192.0f);
  EXPECT_FLOAT_EQ(q.pointB[2], 3 * 8192.0f + fwd.z * 15.0f);
  EXPECT_FLOAT_EQ(q.smallestNode, -1.0f);

  struct Case
  {
    const char* name;
    float v[4];
    bool logged;
  };
  const Case cases[] = {
      {"radius -1 (off)", {0, -1, 15, 0}, false}, {"radius NaN", {0, kNaN, 15, 0}, true},
      {"radius inf", {0, kInf, 15, 0}, true},     {"distance -inf", {-kInf, 30, 15, 0}, true},
      {"distance NaN", {kNaN, 30, 15, 0}, true},
      {"smallest NaN", {0, 30, 15, kNaN}, true},  {"radius overflows", {0, 3e38f, 15, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object.SetDistanceQuery(1.0f, 1.0f, 1.0f, 0.0f); // a valid frame between: one line per bad run
    kmtest::ProcessLogCapture logger;
    object.SetDistanceQuery(c.v[0], c.v[1], c.v[2], c.v[3]);
    object.SetDistanceQuery(c.v[0], c.v[1], c.v[2], c.v[3]);
    EXPECT_EQ(q.radius, -1.0f);
    size_t n = 0;
    for (const auto& e : logger.Entries())
      if (e.text == "VPuzzleObject::SetDistanceQuery: a distance query value is not finite (query off)")
        ++n;
    EXPECT_EQ(n, c.logged ? 1u : 0u);
    ClearLines();
    object.DebugDrawDistanceQuery();
    EXPECT_TRUE(Lines().empty());
  }
}

TEST_F(DiagnosticsTest, DistanceQueryDrawsTheQueryAndItsAnswer)
{
  SetView();
  KEVVRendererWithCD& r = KevvRenderer();
  // fwdPos 0: pointA is the camera and the marker collapses to one point.
  object.SetDistanceQuery(0.0f, 30.0f, 15.0f, 0.0f);
  object.DebugDrawDistanceQuery();
  std::vector<Line> drawn = Lines();
  ASSERT_FALSE(drawn.empty());
  const Line& down = drawn.back();
  EXPECT_TRUE(Colour(down.a, 255, 0, 255));
  EXPECT_NEAR(down.a.position[1] - down.b.position[1], 300.0f, 1e-3f);
  for (const Line& l : drawn) {
    EXPECT_NEAR(l.a.position[0], 1.0f, 1e-4f);
    EXPECT_NEAR(l.a.position[2], 3.0f, 1e-4f);
    EXPECT_EQ(l.lifetime, 1u);
  }
  const size_t queryOnly = drawn.size();
  _NearestNodeProbe answer;
  EXPECT_EQ(object.GetDistanceQueryResult(answer).bestEntity, 0xFFFFFFFFu);

  // An answer: its box in yellow and eight blue lines from the marker to its point.
  r.distanceQueryResult.bestEntity = 0;
  r.distanceQueryResult.bestDistance = 12288.0f;
  const float p[3] = {2 * 8192.0f, 2 * 8192.0f, 2 * 8192.0f};
  for (int k = 0; k < 3; ++k) r.distanceQueryResult.bestPoint[k] = p[k];
  const float box[4][3] = {{8192, 8192, 8192}, {8192, 0, 0}, {0, 8192, 0}, {0, 0, 8192}};
  std::memcpy(r.distanceQueryResult.bestWorldBox, box, sizeof box);
  EXPECT_EQ(object.GetDistanceQueryResult(answer).bestDistance, 12288.0f);
  ClearLines();
  object.DebugDrawDistanceQuery();
  drawn = Lines();
  size_t yellow = 0, blue = 0;
  for (const Line& l : drawn) {
    if (Colour(l.a, 255, 255, 0)) ++yellow;
    if (Colour(l.a, 0, 0, 255)) {
      ++blue;
      EXPECT_NEAR(l.b.position[0], 2.0f, 1e-4f);
    }
  }
  EXPECT_EQ(yellow, 12u);
  EXPECT_EQ(blue, 8u);
  EXPECT_EQ(drawn.size(), queryOnly + 20);
}

} // namespace
} // namespace ke::studio
