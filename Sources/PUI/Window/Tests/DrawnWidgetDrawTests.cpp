// Graph, InterpEdit and Slider through the window painter, as recorded quads: the bars
// against the right edge with their gaps, the dashed thresholds, the editor's lines and
// their disabled alpha, and a drag on a Slider moving its knob and fill.
#include "WidgetPaintFixture.h"
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::ui {
namespace {

namespace fs = std::filesystem;

using test::OfColor;
using test::Quad;
using test::Quads;
using test::Word;

class DrawnWidgetDrawTest : public test::WidgetPaintTest {};

TEST_F(DrawnWidgetDrawTest, GraphBarsSitAgainstTheRightEdgeUnderDashedThresholds)
{
  Window& w = NewWindow(200, 100);
  Graph& g = *w.AddChild<Graph>();
  g.mFrame.SetMarginOverride(Vec2f(0, 0));
  g.SetSizeXY(100, 60, 0x0001); // the full width, 60 units high
  g.SetMaxBars(10);
  g.SetBarFill(0.5f);
  const Colori bar(10, 200, 30, 255);
  for (float v : {0.25f, 1.0f, 0.5f}) g.Push(v, bar);
  g.AddThreshold(0.5f, Colori(200, 200, 200, 80));
  Paint();
  const auto& R = g.mFrame.rect;
  ASSERT_EQ(R[2] - R[0], 200.0f);
  ASSERT_EQ(R[3] - R[1], 60.0f);
  const std::vector<Quad> quads = Quads(*w.drawList);
  std::vector<Quad> bars = OfColor(quads, bar);
  ASSERT_EQ(bars.size(), 3u);
  // Column 20, gap 5: the newest bar ends 5 px before the right edge, half the height tall.
  std::sort(bars.begin(), bars.end(), [](const Quad& a, const Quad& b) { return a.rect.p1.x > b.rect.p1.x; });
  const float expectLeft[] = {R[2] - 15, R[2] - 35, R[2] - 55};
  const float expectTop[] = {R[3] - 30, R[3] - 60, R[3] - 15};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bars[i].rect.p1.x, expectLeft[i]);
    EXPECT_EQ(bars[i].rect.p2.x, expectLeft[i] + 10);
    EXPECT_EQ(bars[i].rect.p1.y, expectTop[i]);
    EXPECT_EQ(bars[i].rect.p2.y, R[3]);
  }
  // 5-pixel dashes every 9 pixels, 2 pixels thick, in the translucent grey.
  const std::vector<Quad> dashes = OfColor(quads, Colori(200, 200, 200, 80));
  ASSERT_EQ(dashes.size(), 23u); // x = 0, 9, ... 198 across 200 px
  for (size_t i = 0; i < dashes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dashes[i].rect.p1.x, R[0] + 9.0f * float(i));
    EXPECT_EQ(dashes[i].rect.p2.x, std::min(R[0] + 9.0f * float(i) + 5.0f, R[2]));
    EXPECT_EQ(dashes[i].rect.p1.y, R[3] - 31);
    EXPECT_EQ(dashes[i].rect.p2.y, R[3] - 29);
  }
}

TEST_F(DrawnWidgetDrawTest, InterpEditRecordsOneQuadPerLineAndDimsWhenDisabled)
{
  Window& w = NewWindow(300, 300);
  InterpEdit& e = *w.AddChild<InterpEdit>();
  e.handleColor = Colori(7, 7, 7, 255); // a colour no other part has
  Paint();
  std::vector<PaintLine> lines;
  e.BuildLines(lines);
  ASSERT_EQ(lines.size(), 108u);
  const std::vector<Quad> all = Quads(*w.drawList);
  EXPECT_EQ(OfColor(all, Colori(255, 255, 255, 255)).size(), 20u); // the curve
  EXPECT_EQ(OfColor(all, Colori(255, 255, 255, 25)).size(), 6u);   // the grid
  EXPECT_EQ(OfColor(all, Colori(255, 255, 255, 55)).size(), 4u);   // the unit lines
  EXPECT_EQ(OfColor(all, e.handleColor).size(), 6u + 72u);         // handles and rings
  // Each line is a quad of its width centred on the segment: the first curve step.
  const std::vector<Quad> curve = OfColor(all, Colori(255, 255, 255, 255));
  const Vec2f a = lines[10].from, b = lines[10].to;
  EXPECT_NEAR(curve[0].rect.p1.x, a.x, 1.5f);
  EXPECT_NEAR(curve[0].rect.p2.x, b.x, 1.5f);

  w.mEnabled = false;
  Paint();
  const std::vector<Quad> dim = Quads(*w.drawList);
  EXPECT_EQ(OfColor(dim, Colori(255, 255, 255, 102)).size(), 20u);
  EXPECT_EQ(OfColor(dim, Colori(255, 255, 255, 25)).size(), 6u);
}

TEST_F(DrawnWidgetDrawTest, ALoadedCurveWithATimeThatIsNoNumberDrawsOnlyFiniteQuads)
{
  Window& w = NewWindow(300, 300);
  InterpEdit& e = *w.AddChild<InterpEdit>();
  // A record is read as it is: three keys, the middle one at t NaN.
  Interp curve;
  curve.keys = {{{0.0f, 0.0f}, 0.0f, 0.0f, true},
                {{std::numeric_limits<float>::quiet_NaN(), 0.5f}, 0.0f, 0.0f, true},
                {{1.0f, 1.0f}, 0.0f, 0.0f, true}};
  XFile f;
  curve.XSave(f);
  e.value.XLoad(f);
  ASSERT_EQ(e.value.GetKeyCount(), 3);
  Paint();
  std::vector<PaintLine> lines;
  e.BuildLines(lines);
  EXPECT_EQ(OfColor(Quads(*w.drawList), Colori(255, 255, 255, 255)).size(), 0u); // no curve segment
  for (const Vec2f& p : w.drawList->positions) ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  // The key at NaN had rings and handles to draw; none of them reached the list.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const PaintLine& l) { return !std::isfinite(l.from.x); }));
}

TEST_F(DrawnWidgetDrawTest, DraggingASliderMovesItsKnobAndFill)
{
  Window& w = NewWindow(300, 100);
  Slider& s = *w.AddChild<Slider>();
  s.mFrame.SetMarginOverride(Vec2f(0, 0));
  Theme::Get().ButtonBgSuggest = Colori(1, 2, 250, 255); // a colour no other part has
  s.ApplyColors(false);
  s.fillFrame->glyphColorShown = s.fillFrame->glyphColor;
  Paint();
  const auto& R = s.mFrame.rect;
  ASSERT_EQ(R[2] - R[0], 200.0f);
  auto fillRight = [&] {
    float right = -1.0f;
    for (const Quad& q : OfColor(Quads(*w.drawList), Colori(1, 2, 250, 255))) right = std::max(right, q.rect.p2.x);
    return right;
  };
  EXPECT_EQ(fillRight(), R[0] + 10); // value 0: to the centre of a thumb at the start
  const float y = (R[1] + R[3]) * 0.5f;
  s.NotifyPressStart(&s.mFrame, Vec2f(R[0] + 55, y), 1);
  s.NotifyMouseMove(&s.mFrame, Vec2f(R[0] + 100, y));
  s.NotifyPress(&s.mFrame, Vec2f(R[0] + 100, y));
  EXPECT_FLOAT_EQ(s.value.x, 0.5f);
  Paint();
  const auto& T = s.thumbFrame->rect;
  EXPECT_EQ((T[0] + T[2]) * 0.5f, R[0] + 100); // the knob is under the pointer
  EXPECT_EQ(fillRight(), R[0] + 100);
  std::string text;
  Vec2f anchor;
  ASSERT_TRUE(s.FormatValue(text, anchor));
  EXPECT_EQ(text, "0.50");
  EXPECT_EQ(anchor, Vec2f(R[0] + 100, R[1]));
  EXPECT_TRUE(s.IsOverThumb(Vec2f(R[0] + 95, R[1] + 1)));
  EXPECT_FALSE(s.IsOverThumb(Vec2f(R[0] + 120, y)));
}

} // namespace
} // namespace ke::ui
