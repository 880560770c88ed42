// Graph and Slider drawn on GL through the window path and read back: a threshold is 5-pixel
// dashes every 9 pixels in the translucent grey over the window background, and a drag moves
// the Slider's knob under the pointer. Skips without GL.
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


// The binary registers its types once, for every suite: the rendering types join the
// registration through the widget tests' extra registrars. A global environment sets them
// before any suite starts, whatever order the files' static initialisers ran in.
void InstallRenderingRegistrars()
{
  KETypeInstallImageRegistrars();
  KETypeInstallRenderRegistrars();
  KETypeInstallEffectRegistrars();
  KETypeInstallTextureRegistrars();
  KETypeInstallResourceRegistrars();
}

class RenderingTypes : public ::testing::Environment
{
public:
  void SetUp() override { test::gExtraRegistrars = &InstallRenderingRegistrars; }
};
const ::testing::Environment* const kRenderingTypes = ::testing::AddGlobalTestEnvironment(new RenderingTypes);

using test::Pixel;

class DrawnWidgetGLTest : public test::WidgetPaintGLTest {};

TEST_F(DrawnWidgetGLTest, ThresholdDashesAreFivePixelsEveryNine)
{
  Window& w = NewWindow();
  Graph& g = *w.AddChild<Graph>();
  g.mFrame.SetMarginOverride(Vec2f(0, 0));
  g.SetSizeXY(100, 64, 0x0001);
  g.Push(0.0f, Colori(0, 0, 0, 0)); // a graph draws only with samples
  g.AddThreshold(0.5f, Colori(200, 200, 200, 80));
  const std::vector<uint8_t> pixels = Draw();
  const auto& R = g.mFrame.rect;
  ASSERT_EQ(R[3] - R[1], 64.0f);
  // The line's two rows are 31 and 32 below the graph's top; 80/255 of the grey over the background.
  const Pixel bg{20, 30, 40, 255};
  auto mix = [](int under) { return int(std::lround(under + (200 - under) * 80.0 / 255.0)); };
  const Pixel dash{mix(20), mix(30), mix(40), 255};
  for (int row : {31, 32}) {
    const int y = int(R[1]) + row;
    for (int x = int(R[0]); x < int(R[2]); ++x) {
      SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
      const bool inDash = (x - int(R[0])) % 9 < 5;
      const Pixel p = At(pixels, x, y);
      EXPECT_TRUE(Near(p, inDash ? dash : bg)) << p[0] << "," << p[1] << "," << p[2];
    }
  }
  // Above and below the line only the background.
  for (int row : {29, 34}) EXPECT_TRUE(Near(At(pixels, int(R[0]) + 2, int(R[1]) + row), bg)) << row;
}

TEST_F(DrawnWidgetGLTest, ADragMovesTheSlidersKnob)
{
  Window& w = NewWindow();
  Slider& s = *w.AddChild<Slider>();
  s.mFrame.SetMarginOverride(Vec2f(0, 0));
  s.SetSizeXY(120, 20, 0x0000);
  s.SetBgFrame(false);
  s.thumbColor = {Colori(250, 10, 10, 255), true};
  s.thumbBorderColor = {Colori(250, 10, 10, 255), true};
  s.ApplyColors(false);
  const Pixel knob{250, 10, 10, 255};
  std::vector<uint8_t> pixels = Draw();
  const auto& R = s.mFrame.rect;
  const int cy = int((R[1] + R[3]) * 0.5f);
  EXPECT_TRUE(Near(At(pixels, int(R[0]) + 10, cy), knob)); // at the start
  EXPECT_FALSE(Near(At(pixels, int(R[0]) + 80, cy), knob));

  s.NotifyPressStart(&s.mFrame, Vec2f(R[0] + 30, float(cy)), 1);
  s.NotifyMouseMove(&s.mFrame, Vec2f(R[0] + 80, float(cy)));
  s.NotifyPress(&s.mFrame, Vec2f(R[0] + 80, float(cy)));
  for (UIFrame* f : {s.thumbFrame, s.fillFrame}) {
    f->glyphColorShown = f->glyphColor; // no fade between two pictures
    f->borderColorShown = f->borderColor;
  }
  pixels = Draw();
  EXPECT_TRUE(Near(At(pixels, int(R[0]) + 80, cy), knob)); // under the pointer now
  EXPECT_FALSE(Near(At(pixels, int(R[0]) + 10, cy), knob));
}

} // namespace
} // namespace ke::ui
