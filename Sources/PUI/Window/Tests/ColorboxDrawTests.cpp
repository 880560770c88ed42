// The Colorbox through the window painter, as recorded quads: the opaque block over the
// swatch frame, the checker cells of the alpha part, both under their rounded clips, and
// every colour mixed with WindowBg while the box is disabled.
#include "WidgetPaintFixture.h"
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "PUI/Atlas.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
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

class ColorboxDrawTest : public test::WidgetPaintTest {};

TEST_F(ColorboxDrawTest, SwatchQuadsAndTheDisabledTint)
{
  Window& w = NewWindow(200, 100);
  Colorbox& c = *w.AddChild<Colorbox>();
  c.mFrame.SetMarginOverride(Vec2f(0, 0));
  c.value = Colorf(1.0f, 0.0f, 0.0f, 0.5f);
  Theme::Get().WindowBg = Colori(20, 40, 60, 255);
  const Colori light(223, 96, 96, 255), dark(185, 57, 57, 255), red(255, 0, 0, 255);
  auto mix = [](const Colori& k) {
    auto ch = [](int x, int t) { return static_cast<uint8_t>((x * 77 + t * 179 + 128) >> 8); };
    return Colori(ch(k.r, 20), ch(k.g, 40), ch(k.b, 60), k.a);
  };
  const struct
  {
    bool enabled;
    Colori red, light, dark;
  } cases[] = {{true, red, light, dark}, {false, mix(red), mix(light), mix(dark)}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.enabled);
    c.mEnabled = k.enabled;
    Paint();
    const auto& F = c.mFrame.rect;
    const auto& S = c.mSwatchFrame->rect;
    ASSERT_EQ(F[2] - F[0], 150.0f);
    // The theme spacing insets the swatch frame; the alpha part keeps the same inset.
    const float d = S[0] - F[0];
    ASSERT_GT(d, 0.0f);
    ASSERT_EQ(S[3] - S[1], 18.0f);
    const std::vector<Quad> quads = Quads(*w.drawList);
    const std::vector<Quad> block = OfColor(quads, k.red);
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0].rect.p1.x, S[0]);
    EXPECT_EQ(block[0].rect.p2.x, S[2]);
    const std::vector<Quad> lights = OfColor(quads, k.light), darks = OfColor(quads, k.dark);
    // 18 px high: 3 rows of 6-px cells from the swatch's right edge to F less the inset.
    std::set<float> rows;
    float right = 0.0f;
    for (const auto* part : {&lights, &darks})
      for (const Quad& q : *part) {
        rows.insert(q.rect.p1.y);
        right = std::max(right, q.rect.p2.x);
      }
    EXPECT_EQ(rows, (std::set<float>{S[1], S[1] + 6, S[1] + 12}));
    EXPECT_EQ(right, F[2] - d);
    EXPECT_EQ(lights.size() + darks.size(), 3 * static_cast<size_t>(std::ceil((F[2] - d - S[2]) / 6.0f)));
    ASSERT_FALSE(lights.empty());
    EXPECT_EQ(lights.front().rect.p1.x, std::round(S[2]));
    EXPECT_EQ(lights.front().rect.p1.y, S[1]);
  }
  // The no-value display draws no swatch.
  c.mEnabled = true;
  c.SetShowNoValue(true);
  Paint();
  EXPECT_TRUE(OfColor(Quads(*w.drawList), red).empty());
}

} // namespace
} // namespace ke::ui
