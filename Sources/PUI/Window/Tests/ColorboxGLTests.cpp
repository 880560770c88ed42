// The Colorbox drawn on GL through the window path and read back: the opaque part in the
// colour and, for (1, 0, 0, 0.5), light and dark checker cells in the alpha part; a
// disabled box mixes both with the window background. Skips without GL. The rendering
// types are registered by the drawn-widget GL tests' environment in this binary.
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

constexpr uint32_t kSize = 128;

using Pixel = std::array<int, 4>;

class ColorboxGLTest : public test::UIRenderDataGLTest
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    UIRenderDataGLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MakeColourTarget(kSize, "colorbox", mColour, mTarget));
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    sSolid.name = "solid";
    sSolid.size = {2, 2};
    sSolid.texCoords = {0.0f, 0.0f, 1.0f, 1.0f};
    sSolid.innerTexCoords = {0.25f, 0.25f, 0.75f, 0.75f};
    sSolid.texture = std::make_shared<render::Texture>("solid", render::SamplerParams{},
                                                       uint32_t(render::ResourceUsage::Static),
                                                       Image(Vec2ui(2, 2), white, 16, PixelFormat::RGBA8888), true, false);
    ASSERT_TRUE(Replay());
    g_UI = reinterpret_cast<UI*>(&sManagerStandIn);
    UIManagerSeam& m = GetUIManagerSeam();
    m.findGlyph = [](const std::string& name) -> const UIGlyph* { return name == "solid" ? &sSolid : nullptr; };
    m.getScale = [] { return 1.0f; };
    savedTheme = Theme::Get();
    Theme::Get().WindowBg = Colori(20, 30, 40, 255);
  }
  void TearDown() override
  {
    if (window) test::DestroyTop(*window);
    window.reset();
    Theme::Get() = savedTheme;
    g_UI = nullptr;
    GetUIManagerSeam() = UIManagerSeam();
    sSolid.texture.reset();
    mColour = render::ResourceHandle();
    mTarget = render::RenderTargetInfo();
    UIRenderDataGLTest::TearDown();
  }

  Window& NewWindow()
  {
    window = std::make_shared<Window>();
    window->mSelf = window;
    window->SetHeader(false);
    window->enableShadow = false;
    window->mFrame.SetPosAndType(Vec2f(0, 0), UIPosType::Fixed);
    window->mFrame.SetSize(Vec2f(kSize, kSize), UISizeType::Units, UISizeType::Units);
    window->mFrame.SetPaddingOverride(Vec2f(0, 0));
    window->SetRounding(0.0f);
    return *window;
  }

  // Lays out, paints and draws the window until the pipelines are built; the pixels.
  std::vector<uint8_t> Draw()
  {
    LayoutWindows(LayoutContext::ForScreen(float(kSize), float(kSize), 1.0f), {window.get()});
    window->InvalidatePaint();
    window->BuildDrawList();
    UIMeshObject* object = window->drawList->PrepareMeshObject();
    EXPECT_NE(object, nullptr);
    TMatrix4<float> ortho;
    ortho.row[0] = {2.0f / kSize, 0, 0, 0};
    ortho.row[1] = {0, -2.0f / kSize, 0, 0};
    ortho.row[3] = {-1, 1, 0, 1};
    for (int frame = 0; frame < 24 && object; ++frame) {
      Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
      Pre().SetRenderTarget(&mTarget);
      const render::ClearValue clear[] = {render::MakeColorClearValue(0.0f, 0.0f, 0.0f, 1.0f)};
      EXPECT_TRUE(Pre().ClearTarget(&mTarget, uint64_t(render::RTAttachmentFlags::Color0), clear));
      Pre().viewStack.back().assign(1, studio::ViewRecord{});
      Pre().viewStack.back()[0].viewProjPersp = ortho;
      Pre().currentView = 0;
      object->ResetFrameStatistics(0);
      object->Render();
      Pre().SetRenderTarget(nullptr);
      EXPECT_TRUE(Replay());
    }
    return Read(mColour, PixelFormat::RGBA8888);
  }

  // Window pixels, rows from the top; the texture's rows start at the bottom.
  static Pixel At(const std::vector<uint8_t>& p, int x, int y)
  {
    const size_t i = (size_t(kSize - 1 - uint32_t(y)) * kSize + size_t(x)) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
  }
  static bool Near(const Pixel& a, const Pixel& b, int tolerance = 3)
  {
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(a[c] - b[c]) > tolerance) return false;
    return true;
  }

  static inline UIGlyph sSolid;
  static inline char sManagerStandIn = 0;
  render::ResourceHandle mColour;
  render::RenderTargetInfo mTarget;
  std::shared_ptr<Window> window;
  Theme savedTheme;
};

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
