// The render view's flags, camera and the renderer's debug drawing.
#include "kmRendScene/kmRendDebugDraw.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KERendVolume;

namespace {

// Marks a flag that nothing has set yet. UpdateRenderFlags fills a field holding this value and
// leaves a field with another value alone, so the first real value to arrive wins.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

// The flag pairs of the render view and the renderer, as the start-up and the
// renderer set-up leave them.
struct FlagsFixture : ::testing::Test
{
  // The pairs live in objects shared by the whole process, so they are unset both before a test,
  // in case earlier code set them, and after it.
  void SetUp() override { SetPairs(kUnset, kUnset); }
  void TearDown() override { SetPairs(kUnset, kUnset); }
  static void SetPairs(uint32_t pbr, uint32_t grouping)
  {
    RenderContext().pbrMode = pbr;
    RenderContext().raGroupingMode = grouping;
    KevvRenderer().pbrFlag = pbr;
    KevvRenderer().SetRAGroupingMode(grouping);
  }
  static size_t Count(const kmtest::ProcessLogCapture& log, const std::string& what)
  {
    size_t n = 0;
    for (const auto& e : log.Entries()) n += e.text.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(FlagsFixture, UnsetFieldsTakeTheServerValueOnce)
{
  kmtest::ProcessLogCapture log;
  _KEVVRenderer& r = KevvRenderer();
  r.UpdateRenderFlags(1, 2, true, false, "_KmStreaming::UseInitialServerInfoMessage: ");
  EXPECT_EQ(RenderContext().pbrMode.load(), 1u);
  EXPECT_EQ(RenderContext().raGroupingMode.load(), 2u);
  EXPECT_EQ(r.pbrFlag.load(), 1u);
  EXPECT_EQ(r.renderMode.load(), 2);
  // The chunk sizes follow from the grouping mode: mode 2 gives 16 and 16, while modes 1 and 3
  // give 32 and 16 in the tests below.
  EXPECT_EQ(r.chunkSizeA.load(), 16u);
  EXPECT_EQ(r.chunkSizeB.load(), 16u);
  EXPECT_TRUE(log.Contains("_KmStreaming::UseInitialServerInfoMessage: Setting rv PBR mode to 1"));
  EXPECT_TRUE(log.Contains("_KmStreaming::UseInitialServerInfoMessage: Setting kevv_rend PBR mode to 1"));
  EXPECT_TRUE(log.Contains("Setting RA grouping mode in kevvv_rend to 2"));

  // A reconnect changes nothing and logs four already-set lines.
  r.UpdateRenderFlags(0, 1, true, false, nullptr);
  EXPECT_EQ(RenderContext().pbrMode.load(), 1u);
  EXPECT_EQ(r.renderMode.load(), 2);
  // Two settings, held in two places each, so a refused pair logs four lines.
  EXPECT_EQ(Count(log, "(probably via CLI) - ignoring incoming value"), 4u);
  // A null prefix makes the line start with the function's own name.
  EXPECT_TRUE(log.Contains("_KEVVRenderer::UpdateRenderFlags: PBR mode was already set in rv to 1 (probably via "
                           "CLI) - ignoring incoming value 0"));
}

TEST_F(FlagsFixture, CommandLineValueWinsAndLegacyLinesFollowTheLogger)
{
  SetPairs(1, kUnset); // "pbr" given on the client, copied to the renderer
  rendtest::LogCapture legacy;
  kmtest::ProcessLogCapture log;
  // Fields are decided one by one: PBR is set and keeps 1 against the incoming 0, while grouping
  // is unset and takes 1. This call writes to both logs, whose wording differs a little, so the
  // texts below have to match letter for letter.
  KevvRenderer().UpdateRenderFlags(0, 1, true, true, "P: ");
  EXPECT_EQ(RenderContext().pbrMode.load(), 1u);
  EXPECT_EQ(KevvRenderer().pbrFlag.load(), 1u);
  EXPECT_EQ(KevvRenderer().chunkSizeA.load(), 32u);
  EXPECT_EQ(KevvRenderer().chunkSizeB.load(), 16u);
  EXPECT_TRUE(log.Contains("P: PBR mode was already set in kevv_rend to 1 (probably via CLI) - ignoring incoming "
                           "value 0"));
  EXPECT_EQ(legacy.Count("P: PBR mode was already set int rv to 1 (probably via CLI) - ignoring incoming value 0"),
            1u);
  EXPECT_EQ(legacy.Count("P: Setting RA grouping mode in kevv_rend to 1"), 1u);
}

TEST_F(FlagsFixture, AnyServerValueFillsAnUnsetField)
{
  // A server started with grouping 3 (or any PBR word) still sets the client's pair, so the
  // "both modes set" gate opens.
  kmtest::ProcessLogCapture log;
  KevvRenderer().UpdateRenderFlags(7, 3, true, false, nullptr);
  EXPECT_EQ(RenderContext().pbrMode.load(), 7u);
  EXPECT_EQ(RenderContext().raGroupingMode.load(), 3u);
  EXPECT_EQ(KevvRenderer().pbrFlag.load(), 7u);
  EXPECT_EQ(KevvRenderer().renderMode.load(), 3);
  EXPECT_EQ(KevvRenderer().chunkSizeA.load(), 32u);
  EXPECT_EQ(KevvRenderer().chunkSizeB.load(), 16u);
  EXPECT_TRUE(log.Contains("_KEVVRenderer::UpdateRenderFlags: Setting rv PBR mode to 7"));
  EXPECT_TRUE(log.Contains("Setting RA grouping mode in kevvv_rend to 3"));
  // The unset value itself stores unset again: a later call may still set the field.
  SetPairs(kUnset, kUnset);
  KevvRenderer().UpdateRenderFlags(kUnset, kUnset, false, false, nullptr);
  EXPECT_EQ(RenderContext().pbrMode.load(), kUnset);
  KevvRenderer().UpdateRenderFlags(0, 0, false, false, nullptr);
  EXPECT_EQ(RenderContext().pbrMode.load(), 0u);
  EXPECT_EQ(KevvRenderer().renderMode.load(), 0);
}

// ---- camera

TEST(RenderViewCamera, DefaultsFieldsOfViewAndRays)
{
  _KmRendVScene rv;
  EXPECT_FLOAT_EQ(rv.nearDist, 819.2f);
  EXPECT_FLOAT_EQ(rv.farDist, 16777216.0f);
  EXPECT_FLOAT_EQ(rv.depthRange, 16777216.0f - 819.2f);
  EXPECT_FLOAT_EQ(rv.fovH, 45.0f);
  EXPECT_NEAR(rv.fovV, -45.0f, 1e-3);
  EXPECT_EQ(rv.viewParams.first, 3u);
  EXPECT_FLOAT_EQ(rv.viewParams.entries[1].v[1], 0.05235988f);
  EXPECT_EQ(rv.viewParams.entries[2].flags & 7u, 6u);
  EXPECT_FLOAT_EQ(rv.viewParams.afterEntries[0], 0.33f);
  EXPECT_FLOAT_EQ(rv.viewParams.laterEntries[2].fifth, 1.0f);

  // With an aspect of 1.5 the vertical angle becomes 30, and the horizontal one follows through
  // the half-angle tangents: tan 15 = 0.268, times 1.5 = 0.402, whose arc tangent 21.9 doubles to
  // about 43.8. It is therefore not 45 any more.
  rv.UpdateView(true, 1.5f, nullptr);
  EXPECT_NEAR(rv.fovV, 30.0f, 1e-3);
  EXPECT_NEAR(rv.fovH, 2.0 * std::atan(std::tan(15.0 * M_PI / 180.0) * 1.5) * 180.0 / M_PI, 1e-3);
  EXPECT_FLOAT_EQ(rv.viewDir[2], -1.0f);

  // The same rule from 60 degrees and aspect 2: tan 30 * 2 = 1.155, arc tangent 49.1, doubled
  // 98.2. UpdateView with the same aspect must reproduce this angle instead of drifting away from
  // it.
  rv.SetFov(60.0f, 2.0f, true);
  const float derived = rv.fovH;
  EXPECT_NEAR(derived, 98.21f, 0.01);
  rv.UpdateView(true, 2.0f, nullptr);
  EXPECT_NEAR(rv.fovH, derived, 1e-3);

  float dir[3];
  rv.GetViewRayDirection(0.5f, 0.5f, dir);
  EXPECT_NEAR(dir[0], rv.viewDir[0], 1e-5);
  EXPECT_NEAR(dir[1], rv.viewDir[1], 1e-5);
  EXPECT_NEAR(dir[2], rv.viewDir[2], 1e-5);

  // Keeping the pose keeps positive angles.
  rv.position[0] = 5.0f;
  // The rebuild carries position into elements 12 to 14 of the matrix. The reset with false then
  // keeps both the 5 and the 60 degrees.
  rv.BuildCameraMatrix(true, nullptr);
  rv.ResetCamera(false, 2.0f);
  EXPECT_FLOAT_EQ(rv.cameraMatrix[12], 5.0f);
  EXPECT_NEAR(rv.fovV, 60.0f, 1e-4);
}

TEST(RenderViewCamera, ParentMatrixMultipliesFromTheLeft)
{
  _KmRendVScene rv;
  rv.position[0] = 1.0f;
  // A quarter turn about z with a translation: the product's order shows in the position.
  float parent[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  // The camera's own translation is applied after the parent's turn: (10, 20) + (1, 0) = (11, 20).
  // In the other order the parent would turn (1, 0) into (0, 1) and the result would be (10, 21).
  rv.BuildCameraMatrix(true, parent);
  EXPECT_FLOAT_EQ(rv.cameraMatrix[12], 11.0f);
  EXPECT_FLOAT_EQ(rv.cameraMatrix[13], 20.0f);
  EXPECT_FLOAT_EQ(rv.cameraMatrix[0], 0.0f);
  EXPECT_FLOAT_EQ(rv.cameraMatrix[1], 1.0f);
  float m[16] = {};
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  // The vectors are temporaries that die at the end of this statement, so the values read below
  // must have been copied. The 24 words end up in blocks[1] and the 9 in params, and the last one
  // of each is looked at.
  rv.SetViewMatrices(m, std::vector<uint32_t>(24, 7).data(), std::vector<uint32_t>(9, 9).data());
  EXPECT_EQ(rv.viewParams.blocks[1][23], 7u);
  EXPECT_EQ(rv.viewParams.params[8], 9u);
}

// ---- debug drawing

struct LineRecorder : _KEVVRenderer::_DebugDraw
{
  struct Line
  {
    float a[3], b[3], colour[4];
    uint32_t lifetime;
  };
  // Not owned: the renderer owns the recorder, while the vectors belong to the test and stay
  // readable after the recorder is replaced.
  std::vector<Line>* lines;
  std::vector<std::string>* texts;
  LineRecorder(std::vector<Line>* l, std::vector<std::string>* t) : lines(l), texts(t) {}
  // The base class turns boxes and frustums into AddLine calls, so overriding this one is enough
  // to record their edges. The second colour and the unnamed float are dropped.
  void AddLine(const float a[3], const float b[3], const float ca[4], const float[4], float,
               uint32_t lifetime) override
  {
    lines->push_back({{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {ca[0], ca[1], ca[2], ca[3]}, lifetime});
  }
  void AddText(const float*, const char* text, const float*, uint32_t, uint32_t, const float*) override
  {
    texts->push_back(text);
  }
};

struct DebugDrawFixture : ::testing::Test
{
  std::vector<LineRecorder::Line> lines;
  std::vector<std::string> texts;
  void SetUp() override { KevvRenderer().SetDebugDraw(std::make_unique<LineRecorder>(&lines, &texts)); }
  // The renderer outlives the fixture, and the recorder points into the fixture's vectors, so it
  // is taken out before they are destroyed.
  void TearDown() override { KevvRenderer().SetDebugSink(nullptr); }
};

TEST_F(DebugDrawFixture, FrontEndsBreakShapesIntoLines)
{
  _KEVVRenderer& r = KevvRenderer();
  const float rgb[3] = {1, 0, 0};
  const float o[3] = {0, 0, 0}, a[3] = {1, 0, 0}, b[3] = {0, 2, 0}, c[3] = {0, 0, 3};
  const float ext[3] = {1, 1, 1};
  const float quad[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const int32_t box[6] = {0, 0, 0, 1, 1, 1};
  // The box is its minimum corner followed by its maximum, and its twelve edges come out as twelve
  // lines. The three-component colour is recorded with an alpha of 1.
  r.DebugDrawMarkerI(box, 1, rgb, 500);
  ASSERT_EQ(lines.size(), 12u);
  // The unit cube's maximum stays 1, and the edge order is the table's.
  EXPECT_FLOAT_EQ(lines[0].b[0], 1.0f);
  EXPECT_FLOAT_EQ(lines[4].b[2], 1.0f);
  EXPECT_FLOAT_EQ(lines[11].a[0], 1.0f);
  EXPECT_FLOAT_EQ(lines[11].a[2], 1.0f);
  EXPECT_FLOAT_EQ(lines[0].colour[3], 1.0f);
  EXPECT_EQ(lines[0].lifetime, 500u);
  lines.clear();
  // A corner and three edge vectors: the far corner is (1, 2, 3), whose coordinates add up to 6.
  r.DebugDrawOrientedBox(o, a, b, c, 1, rgb, 1);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_FLOAT_EQ(lines[3].b[0] + lines[3].b[1] + lines[3].b[2], 6.0f); // corner 7
  lines.clear();
  r.DebugDrawMarkerF(o, a, a, a, ext, 1, rgb, 1);
  EXPECT_EQ(lines.size(), 12u);
  lines.clear();
  // An extent of zero folds the corners onto the centre, so a[0] + b[1] is 5 + 5 on every edge.
  // The shift below then moves x by 100, from 5 to 105.
  _KEVVRenderer::CenteredBox cb{{5, 5, 5}, {0, 0, 0}, nullptr};
  r.DebugDrawCenteredBox(cb, 1, rgb, 1);
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& l : lines) EXPECT_FLOAT_EQ(l.a[0] + l.b[1], 10.0f);
  lines.clear();
  const float shift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1};
  cb.transform = shift;
  r.DebugDrawCenteredBox(cb, 1, rgb, 1);
  EXPECT_FLOAT_EQ(lines[0].a[0], 105.0f);
  lines.clear();
  r.DebugDrawQuad(quad, false, 1, rgb, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FLOAT_EQ(lines[3].b[1], 0.0f); // p3 -> p0
  lines.clear();
  // With true the outline runs the other way round, so the first edge goes from p1 to p0.
  r.DebugDrawQuad(quad, true, 1, rgb, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FLOAT_EQ(lines[0].a[0], 1.0f); // p1 -> p0 first
  lines.clear();
  _KEVVRenderer::Ray ray{{1, 2, 3}, {0, 1, 0}, 10};
  r.DebugDrawRay(ray, 1, rgb, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The end is origin plus direction times length: 2 + 1 * 10 = 12 in y.
  EXPECT_FLOAT_EQ(lines[0].b[1], 12.0f);
}

TEST_F(DebugDrawFixture, NothingWithoutASinkAndNothingFromTheBase)
{
  _KEVVRenderer& r = KevvRenderer();
  const float rgb[3] = {1, 1, 1};
  const int32_t box[6] = {0, 0, 0, 1, 1, 1};
  r.SetDebugSink(nullptr);
  r.DebugDrawMarkerI(box, 1, rgb, 1);
  r.SetDebugDraw(std::make_unique<_KEVVRenderer::_DebugDraw>());
  r.DebugDrawMarkerI(box, 1, rgb, 1);
  r.DebugDrawUsageListOverlay(30, 4096, 3);
  EXPECT_TRUE(lines.empty());
  // The collision queries' sink interface reaches the same object.
  r.SetDebugDraw(std::make_unique<LineRecorder>(&lines, &texts));
  const float p[3] = {0, 0, 0};
  r.GetDebugSink()->DrawLine(p, p, 1, rgb);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(DebugDrawFixture, TheBaseDrawsAFrustumByItsTwelveEdgesAndBoxesFromIntegers)
{
  _KmRendVScene rv;
  rv.UpdateView(true, 1.5f, nullptr);
  const float colour[4] = {1, 1, 0, 1};
  KevvRenderer().GetDebugDraw()->AddFrustum(rv.frustum, colour, 1, 1);
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& l : lines)
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(l.a[i]) && std::isfinite(l.b[i])) << "corners exist";
  lines.clear();
  const int32_t box[6] = {-1, -2, -3, 4, 5, 6};
  KevvRenderer().GetDebugDraw()->AddBoxI(box, colour, 1, 1);
  ASSERT_EQ(lines.size(), 12u);
  // The first edge runs along x from -1 to 4 and the fifth ends at the upper z of 6, so the
  // integers arrive unscaled as floats.
  EXPECT_FLOAT_EQ(lines[0].a[0], -1.0f);
  EXPECT_FLOAT_EQ(lines[0].b[0], 4.0f);
  EXPECT_FLOAT_EQ(lines[4].b[2], 6.0f);
}

TEST_F(DebugDrawFixture, UsageListOverlayListsHighestFirst)
{
  KevvRenderer().DebugDrawUsageListOverlay(30, 4096, 3);
  ASSERT_EQ(texts.size(), 255u);
  EXPECT_EQ(texts.front(), "254: 0");
  EXPECT_EQ(texts.back(), "0: 0");
}

TEST(RenderStartOverlay, TheNodeListOverlayIsDrawnAlsoWithoutAValidCamera)
{
  auto r = std::make_unique<_KEVVRenderer>();
  std::vector<LineRecorder::Line> lines;
  std::vector<std::string> texts;
  r->SetDebugDraw(std::make_unique<LineRecorder>(&lines, &texts));
  r->showNodePrioListSizes = 1;
  // No camera is active: the rendering camera falls back to slot 0, whose block is not valid.
  r->RenderStart();
  EXPECT_EQ(texts.size(), 255u);
  r->showNodePrioListSizes = 0;
  // Emptied between the two frames, because the recorder appends and the 255 texts of the first
  // would hide the result.
  texts.clear();
  r->RenderStart();
  EXPECT_TRUE(texts.empty());
}

} // namespace

TEST(ScanCamera, TheRecordFollowsTheRenderViewAndMovesTheScansReferencePoint)
{
  auto r = std::make_unique<_KEVVRenderer>();
  auto view = std::make_unique<_KmRendVScene>();
  // The translation sits in elements 12 to 14, so position y is 16384, and camera(3, 0), row 3 and
  // column 0, is element 12 = 8192.
  const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 8192, 16384, -4096, 1};
  std::copy(matrix, matrix + 16, view->cameraMatrix);
  view->viewDir[2] = -2.0f; // not unit: the record's direction is
  view->fovH = 90.0f;
  view->fovV = 60.0f;
  view->viewportWidth = 640;
  view->viewportHeight = 360;
  StreamingCameraRecord record;
  ASSERT_TRUE(r->PrepareScanCamera(*view, record, 1.5f, 8192 * 40));
  EXPECT_EQ(record.valid, 1);
  EXPECT_FLOAT_EQ(record.position[1], 16384.0f);
  EXPECT_FLOAT_EQ(record.direction[2], -1.0f);
  EXPECT_FLOAT_EQ(record.camera(3, 0), 8192.0f);
  // The view keeps degrees and the record radians: 90 becomes 1.5708.
  EXPECT_NEAR(record.fov[0], 1.5707964f, 1e-6f);
  EXPECT_EQ(record.viewport[0], 640);
  EXPECT_EQ(record.streamingDistance, 8192 * 40);
  EXPECT_FLOAT_EQ(record.scanFactor, 1.5f);
  // PrepareScanCamera has to run first: it leaves the camera in the renderer, and the scan takes
  // it over as its reference point, in float and in integer form.
  r->_Scan(1.0f, 0);
  EXPECT_FLOAT_EQ(r->refPoint[0], 8192.0f) << "the scan's reference point is the camera's position";
  EXPECT_EQ(r->refPointInt[2], -4096);

  // A camera that is not finite, or one that looks nowhere, keeps the last main camera.
  struct Case
  {
    int index;
    float value;
    bool direction;
  };
  // index counts into the matrix or, with direction set, into viewDir. Setting z to 0 leaves a
  // direction of length zero, as x and y are 0 already, and that cannot be normalised.
  const Case cases[] = {{13, std::nanf(""), false}, {0, INFINITY, false}, {2, 0.0f, true}, {1, NAN, true}};
  for (const Case& c : cases) {
    auto bad = std::make_unique<_KmRendVScene>();
    std::copy(matrix, matrix + 16, bad->cameraMatrix);
    bad->viewDir[2] = -1.0f;
    (c.direction ? bad->viewDir : bad->cameraMatrix)[c.index] = c.value;
    EXPECT_FALSE(r->PrepareScanCamera(*bad, record, 1.0f, 0)) << c.index;
    // The record is marked invalid, yet the renderer keeps position and direction from the good
    // call, so the last usable camera stays in force.
    EXPECT_EQ(record.valid, 0) << c.index;
    EXPECT_FLOAT_EQ(r->mainCameraPos[1], 16384.0f) << c.index;
    EXPECT_FLOAT_EQ(r->mainCameraDir[2], -1.0f) << c.index;
  }
}
