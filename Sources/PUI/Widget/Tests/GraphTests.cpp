// Graph: the rolling history, the bar and dash geometry, the script members, the records
// and the destroyed-widget table.
#include "ValueWidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

using test::U16;

class GraphTest : public test::ValueWidgetTest
{};

std::vector<PaintQuad> QuadsOf(const Graph& g, const std::array<float, 4>& rect)
{
  std::vector<PaintQuad> out;
  g.BuildQuads(rect, out);
  return out;
}

bool Same(const Rectf& a, const Rectf& b)
{
  return a.p1.x == b.p1.x && a.p1.y == b.p1.y && a.p2.x == b.p2.x && a.p2.y == b.p2.y;
}

TEST_F(GraphTest, HistoryKeepsTheNewestSamplesUpToMaxBars)
{
  Graph* g = AddScripted<Graph>();
  EXPECT_EQ(Error("w.maxBars = 3\n"
                  "for i = 1, 4 do w:Push(i, Color(1, 0, 0, 1)) end"),
            "");
  EXPECT_EQ(g->values, (std::vector<float>{2, 3, 4}));
  EXPECT_EQ(g->colors.size(), 3u);
  const struct
  {
    const char* code;
    int32_t maxBars;
    size_t kept;
  } bars[] = {
    {"w.maxBars = 0", 1, 1}, {"w.maxBars = -5", 1, 1}, {"w.maxBars = 2^40", INT32_MAX, 1},
    {"w.maxBars = 0/0", 1, 1},      {"w.maxBars = 1e300", INT32_MAX, 1},
  };
  for (const auto& c : bars) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Error(c.code), "");
    EXPECT_EQ(g->maxBars, c.maxBars);
    EXPECT_EQ(g->values.size(), c.kept);
  }
  EXPECT_EQ(g->values.back(), 4.0f); // the newest stays
  // Any sample is kept as pushed, NaN and infinite ones too.
  EXPECT_EQ(Error("w:Push(0/0, Vec3(0, 1, 0)); w:Push(math.huge, Vec4(0, 0, 1, 0.5))"), "");
  EXPECT_TRUE(std::isinf(g->values.back()));
  EXPECT_TRUE(std::isnan(g->values[g->values.size() - 2]));
  EXPECT_EQ(g->colors.back(), Colori(0, 0, 255, 128));

  EXPECT_EQ(Error("w:Push(1)"), "expected Color, Vec4 or Vec3");
  EXPECT_NE(Error("w:Push('x', Color(1, 1, 1, 1))"), "");
  EXPECT_EQ(Error("w.barFill = 3; assert(w.barFill == 1); w.barFill = -1; assert(w.barFill == 0)"), "");
  EXPECT_EQ(Error("w.maxValue = -2; assert(w.maxValue == -2)"), "");

  // A colour that is not one counts as omitted for a threshold.
  EXPECT_EQ(Error("w:AddThreshold(0.5); w:AddThreshold(0.25, 'red'); w:AddThreshold(0.1, Color(0, 1, 0, 1))"), "");
  EXPECT_EQ(g->thresholdColors,
            (std::vector<Colori>{Colori(200, 200, 200, 80), Colori(200, 200, 200, 80), Colori(0, 255, 0, 255)}));
  const int before = window->layouts;
  EXPECT_EQ(Error("w:Clear(); w:Clear(); w:ClearThresholds(); w:ClearThresholds()"), "");
  EXPECT_EQ(window->layouts, before + 2); // an empty list changes nothing
  EXPECT_TRUE(g->values.empty() && g->thresholds.empty());
}

TEST_F(GraphTest, BarsGrowFromTheRightWithGapsAndAOnePixelMinimum)
{
  Graph* g = AddScripted<Graph>();
  g->SetMaxBars(4);
  g->SetBarFill(0.5f);
  for (float v : {1.0f, 0.0f, 0.5f}) g->Push(v, Colori(static_cast<uint8_t>(v * 100), 0, 0, 255));
  // Column 25, gap round(0.5 × 25 × 0.5) = 6; the newest is the rightmost.
  const auto quads = QuadsOf(*g, {0, 0, 100, 50});
  ASSERT_EQ(quads.size(), 3u);
  const Rectf expected[] = {{81, 25, 94, 50}, {56, 49, 69, 50}, {31, 0, 44, 50}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Same(quads[i].rect, expected[i]));
  }
  EXPECT_EQ(quads[0].color, Colori(50, 0, 0, 255));

  // barFill 1 leaves no gap; a maxValue of 0 or less draws as 1.
  g->SetBarFill(1.0f);
  g->SetMaxValue(0.0f);
  const auto tight = QuadsOf(*g, {0, 0, 100, 50});
  EXPECT_EQ(tight[0].rect.p1.x, tight[1].rect.p2.x);
  EXPECT_TRUE(Same(tight[0].rect, {75, 25, 100, 50}));
  // A loaded fill that is no number draws as 0: full gaps, still finite.
  g->barFill = std::numeric_limits<float>::quiet_NaN();
  const auto loaded = QuadsOf(*g, {0, 0, 100, 50});
  EXPECT_TRUE(Same(loaded[0].rect, {88, 25, 87, 50})); // round(12.5) = 13 on each side of 25
  // Nothing for an empty rectangle or an empty history.
  EXPECT_TRUE(QuadsOf(*g, {0, 0, 0, 50}).empty());
  g->Clear();
  EXPECT_TRUE(QuadsOf(*g, {0, 0, 100, 50}).empty());
}

TEST_F(GraphTest, ThresholdsAreDashedAndOnlyInsideTheGraph)
{
  Graph* g = AddScripted<Graph>();
  g->Push(0.0f, Colori(1, 1, 1, 255));
  const Colori grey(200, 200, 200, 80);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float t : {1.0f, 1.5f, -0.1f, nan, 0.5f}) g->AddThreshold(t, grey);
  const auto quads = QuadsOf(*g, {10, 0, 30, 40});
  // One bar, then three dashes at the top (y = 0) and three at the middle.
  ASSERT_EQ(quads.size(), 7u);
  const Rectf top[] = {{10, -1, 15, 1}, {19, -1, 24, 1}, {28, -1, 30, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Same(quads[1 + i].rect, top[i]));
    EXPECT_EQ(quads[1 + i].color, grey);
    EXPECT_EQ(quads[4 + i].rect.p1.y, 19.0f);
  }
}

TEST_F(GraphTest, RecordsKeepTheSettingsOnly)
{
  Graph* g = AddScripted<Graph>();
  g->SetMaxValue(2.5f);
  g->SetMaxBars(7);
  g->SetBarFill(0.5f);
  g->Push(1, Colori(1, 2, 3, 4));
  g->AddThreshold(1, Colori(1, 2, 3, 4));
  const std::string bytes = test::Saved(*g);
  EXPECT_EQ(bytes, U16(335) + U16(1) + test::Bytes(2.5f) + test::Bytes(int32_t(7)) + test::Bytes(0.5f) +
                       test::CommonPart(*g));
  Graph* copy = nullptr;
  ASSERT_EQ(LoadError<Graph>(bytes, &copy), "");
  EXPECT_EQ(copy->maxValue, 2.5f);
  EXPECT_EQ(copy->maxBars, 7);
  EXPECT_EQ(copy->barFill, 0.5f);
  EXPECT_TRUE(copy->values.empty() && copy->thresholds.empty());

  const std::string tail = test::Bytes(0.5f) + test::CommonPart(*g);
  const struct
  {
    const char* name;
    std::string bytes;
    const char* error;
    int32_t maxBars;
  } cases[] = {
    {"version 0", U16(335) + U16(0) + test::Bytes(1.0f) + test::Bytes(int32_t(3)) + tail, "", 3},
    // Stored as read, no limit applied.
    {"no bars", U16(335) + U16(1) + test::Bytes(1.0f) + test::Bytes(int32_t(0)) + tail, "", 0},
    {"a billion bars", U16(335) + U16(1) + test::Bytes(1.0f) + test::Bytes(int32_t(1000000000)) + tail, "",
     1000000000},
    {"version 2", U16(335) + U16(2) + bytes.substr(4), "XFile: LoadTypeVer: Serializable version mismatch.", 160},
    {"other class", U16(309) + bytes.substr(2), "XFile: LoadTypeVer: Serializable type mismatch.", 160},
    {"short", bytes.substr(0, 10), "XFile: File data load failed.", 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph* w = nullptr;
    EXPECT_EQ(LoadError<Graph>(c.bytes, &w), c.error);
    EXPECT_EQ(w->maxBars, c.maxBars);
  }

  // Keys: none of its own at the defaults; written ones round-trip; absent ones reset.
  Graph* plain = window->AddChild<Graph>();
  XNode common, defaults;
  plain->SerializeCommon(common);
  plain->Serialize(defaults);
  EXPECT_EQ(test::Keys(defaults), test::Keys(common));
  XNode out, in;
  g->Serialize(out);
  XNode& root = test::Reread(out, in, "Graph");
  root.loading = true;
  plain->Serialize(root);
  EXPECT_EQ(test::Saved(*plain).substr(0, 16), bytes.substr(0, 16));
  common.loading = true;
  plain->Serialize(common);
  EXPECT_EQ(plain->maxValue, 1.0f);
  EXPECT_EQ(plain->maxBars, 160);
  EXPECT_EQ(plain->barFill, 0.85f);
  // A key's count is stored as it is read, no limit applied.
  XNode none;
  XNode::SetInt(none.AddChild("MaxBars").value, 0);
  none.loading = true;
  plain->Serialize(none);
  EXPECT_EQ(plain->maxBars, 0);
}

TEST_F(GraphTest, DestroyedGraphRefusesEveryMember)
{
  Graph* g = AddScripted<Graph>();
  window->RemoveChild(g);
  const char* refused[] = {"return w.maxValue", "w.maxValue = 2",    "return w.maxBars",   "w.maxBars = 2",
                           "return w.barFill",  "w.barFill = 0.5",   "w:Push(1, Color(1, 1, 1, 1))", "w:Clear()",
                           "w:AddThreshold(1)", "w:ClearThresholds()"};
  for (const char* code : refused) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Object is destroyed"), std::string::npos) << Error(code);
  }
}

} // namespace
} // namespace ke::ui
