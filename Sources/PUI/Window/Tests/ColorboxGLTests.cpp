// The Colorbox drawn on GL through the window path and read back: the opaque part in the
// colour and, for (1, 0, 0, 0.5), light and dark checker cells in the alpha part; a
// disabled box mixes both with the window background. Skips without GL. The rendering
// types are registered by the drawn-widget GL tests' environment in this binary.
#include "WidgetPaintGLFixture.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "PUI/Tests/UIGLFixture.h"
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"

#include "Core/Image/Image.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIMeshObject.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ke::ui {
namespace {


using test::Pixel;

class ColorboxGLTest : public test::WidgetPaintGLTest {};

TEST_F(ColorboxGLTest, CheckerCellsShowTheAlphaOfTheColour)
{
  Window& w = NewWindow();
  Colorbox& c = *w.AddChild<Colorbox>();
  c.mFrame.SetMarginOverride(Vec2f(0, 0));
  c.SetRounding(0.0f);
  c.SetSizeOnly(Vec2f(100.0f, 30.0f)); // inside the 128-px target
  c.value = Colorf(1.0f, 0.0f, 0.0f, 0.5f);
  auto mix = [](const Pixel& p) {
    auto ch = [](int x, int t) { return (x * 77 + t * 179 + 128) >> 8; };
    return Pixel{ch(p[0], 20), ch(p[1], 30), ch(p[2], 40), 255};
  };
  const Pixel red{255, 0, 0, 255}, light{223, 96, 96, 255}, dark{185, 57, 57, 255};
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    c.mEnabled = enabled;
    const std::vector<uint8_t> pixels = Draw();
    const auto& S = c.mSwatchFrame->rect;
    const auto& F = c.mFrame.rect;
    const float d = S[0] - F[0];
    ASSERT_GT(S[2] - S[0], 0.0f);
    ASSERT_LE(F[2], float(kSize));
    const int midY = int((S[1] + S[3]) * 0.5f);
    EXPECT_TRUE(Near(At(pixels, int(S[0] + S[2]) / 2, midY), enabled ? red : mix(red)));
    int lights = 0, darks = 0, others = 0;
    for (int y = int(S[1]); y < int(S[3]); ++y)
      for (int x = int(std::round(S[2])); x < int(F[2] - d); ++x) {
        const Pixel p = At(pixels, x, y);
        if (Near(p, enabled ? light : mix(light))) ++lights;
        else if (Near(p, enabled ? dark : mix(dark))) ++darks;
        else ++others;
      }
    EXPECT_GT(lights, 20);
    EXPECT_GT(darks, 20);
    EXPECT_EQ(others, 0);
  }
}

} // namespace
} // namespace ke::ui
