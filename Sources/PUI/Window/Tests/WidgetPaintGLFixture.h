// What the widget GL tests share: a 128-pixel colour target, a plain white "solid" glyph, a
// manager stand-in, one window laid out, painted and drawn through the window path until the
// pipelines are built, and its pixels read back rows from the top.
#pragma once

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

namespace ke::ui::test {

using Pixel = std::array<int, 4>;

// Extends the base fixture's render set-up with a target and a window of the same size. A test
// calls NewWindow, adds widgets, calls Draw and compares pixels through At and Near.
class WidgetPaintGLTest : public UIRenderDataGLTest
{
protected:
  static constexpr uint32_t kSize = 128;

  // A manager whose only glyph is the white "solid", at scale 1.
  struct SolidHost : DefaultUIHost
  {
    bool IsManager() const override { return true; }
    const UIGlyph* FindGlyph(const std::string& name) const override { return name == "solid" ? &sSolid : nullptr; }
  };

  static void SetUpTestSuite() { RegisterTypesOnce(); }
  void SetUp() override
  {
    UIRenderDataGLTest::SetUp();
    // A skip or a fatal failure in the base only returns from the base's own SetUp, so it has to
    // be checked here before the device is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MakeColourTarget(kSize, "widget paint", mColour, mTarget));
    // 2 × 2 pixels of four bytes each, all opaque white, so the glyph adds no colour of its own to
    // what is drawn with it.
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    sSolid.name = "solid";
    sSolid.size = {2, 2};
    sSolid.texCoords = {0.0f, 0.0f, 1.0f, 1.0f};
    sSolid.innerTexCoords = {0.25f, 0.25f, 0.75f, 0.75f};
    sSolid.texture = std::make_shared<render::Texture>("solid", render::SamplerParams{},
                                                       uint32_t(render::ResourceUsage::Static),
                                                       Image(Vec2ui(2, 2), white, 16, PixelFormat::RGBA8888), true, false);
    ASSERT_TRUE(Replay());
    InstallUIHost(&host);
    savedTheme = Theme::Get();
    // Set after the theme is saved, so TearDown restores the former colour.
    Theme::Get().WindowBg = Colori(20, 30, 40, 255);
  }
  void TearDown() override
  {
    if (window) DestroyTop(*window);
    window.reset();
    Theme::Get() = savedTheme;
    RemoveUIHost(&host);
    // The glyph is static and outlives the test, so its texture is released here, like the
    // target's handles, before the base tears down.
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
    // At the origin and as large as the target, so window coordinates are pixel coordinates.
    // Without rounding the corners are filled too.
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
    // Maps pixels with y pointing down to clip space: x becomes 2x / 128 - 1 and y becomes 1 - 2y
    // / 128. So (0, 0) lands at (-1, 1), (64, 64) at the centre and (128, 128) at (1, -1).
    ortho.row[0] = {2.0f / kSize, 0, 0, 0};
    ortho.row[1] = {0, -2.0f / kSize, 0, 0};
    ortho.row[3] = {-1, 1, 0, 1};
    // Each round clears the target first, so the pixels read back come from the last frame alone.
    // A null object skips the loop, since the expectation above does not stop the function.
    for (int frame = 0; frame < 24 && object; ++frame) {
      Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
      Pre().SetRenderTarget(&mTarget);
      const render::ClearValue clear[] = {render::MakeColorClearValue(0.0f, 0.0f, 0.0f, 1.0f)};
      EXPECT_TRUE(Pre().ClearTarget(&mTarget, uint64_t(render::RTAttachmentFlags::Color0), clear));
      Pre().viewStack.back().assign(1, studio::ViewRecord{});
      Pre().viewStack.back()[0].viewProjPersp = ortho;
      Pre().viewStack.back()[0].viewportWidth = Pre().viewStack.back()[0].viewportHeight = int32_t(kSize);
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
    // The top row is the last in memory: At(p, 0, 0) reads from (127 × 128 + 0) × 4 = 65024. Both
    // x and y must lie in 0 to 127, as nothing checks them.
    const size_t i = (size_t(kSize - 1 - uint32_t(y)) * kSize + size_t(x)) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
  }
  // Compares red, green and blue and ignores alpha. The tolerance is inclusive and applies per
  // channel: with 3, a value of 23 matches 20 and 24 does not.
  static bool Near(const Pixel& a, const Pixel& b, int tolerance = 3)
  {
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(a[c] - b[c]) > tolerance) return false;
    return true;
  }

  static inline UIGlyph sSolid;
  SolidHost host;
  render::ResourceHandle mColour;
  render::RenderTargetInfo mTarget;
  std::shared_ptr<Window> window;
  Theme savedTheme;
};

} // namespace ke::ui::test
