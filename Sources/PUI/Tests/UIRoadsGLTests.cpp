// Both roads of the UI mesh object on GL: one scene of two windows without text (plain
// quads, two textures, translucency and a rounded clip) drawn once through the recorded
// UI-window operation and once command by command through the shipped UI materials,
// replayed and read back. The two must give the same pixels.
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "UIGLFixture.h"

#include "UIMeshFixture.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace ke::ui::test {
namespace {

constexpr uint32_t kSize = 64;

uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
  return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

class UIRoadsGLTest : public test::UIRenderDataGLTest
{
protected:
  void SetUp() override
  {
    UIRenderDataGLTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MakeColourTarget(kSize, "ui roads", mColour, mTarget));

    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    const uint8_t checker[16] = {255, 255, 255, 255, 40, 40, 40, 255, 40, 40, 40, 255, 255, 255, 255, 255};
    for (const uint8_t* pixels : {white, checker})
      mTextures.push_back(std::make_shared<render::Texture>("ui", render::SamplerParams{},
                                                            uint32_t(render::ResourceUsage::Static),
                                                            Image(Vec2ui(2, 2), pixels, 16, PixelFormat::RGBA8888),
                                                            true, false));
    ASSERT_TRUE(Replay());

    // Window one: opaque and translucent quads over both textures.
    mFirst.Draw(mTextures[0], 4, 4, 30, 20, 0, 0, Rgba(230, 40, 40, 255));
    mFirst.Draw(mTextures[0], 16, 12, 40, 30, 0, 0, Rgba(40, 200, 60, 128));
    mFirst.Draw(mTextures[1], 2, 34, 30, 60, 0, 0, Rgba(255, 255, 255, 255));
    // Window two: a panel cut by a rounded clip and an unclipped bar over it.
    UIClipRecord rounded;
    rounded.count = 1;
    rounded.shapes[0] = RoundedShape(46, 40, 14, 18, 9);
    const uint16_t clip = mSecond.mesh.InternClipRecord(rounded);
    ASSERT_EQ(clip, 1u);
    mSecond.Draw(mTextures[0], 30, 20, 62, 62, 0, clip, Rgba(60, 90, 220, 230));
    mSecond.Draw(mTextures[1], 36, 50, 60, 56, 0, 0, Rgba(250, 220, 40, 180));
  }
  void TearDown() override
  {
    mObjects.clear();
    mTextures.clear();
    mColour = render::ResourceHandle();
    mTarget = render::RenderTargetInfo();
    UIRenderDataGLTest::TearDown();
  }

  // Frames of both windows until the pipelines are built; the last frame's pixels.
  std::vector<uint8_t> Draw(bool windowPath)
  {
    KELog::SetValue("Dev/UiWindowPath", windowPath ? 1.0f : 0.0f);
    mObjects.clear();
    for (MeshArrays* arrays : {&mFirst, &mSecond}) {
      // Each road starts from a fresh take-over; the take-over moves the commands out.
      auto o = std::make_unique<UIMeshObject>();
      MeshArrays copy = *arrays;
      o->Update(copy.Source());
      mObjects.push_back(std::move(o));
    }
    // Window pixels to clip space, rows downwards.
    TMatrix4<float> ortho;
    ortho.row[0] = {2.0f / kSize, 0, 0, 0};
    ortho.row[1] = {0, -2.0f / kSize, 0, 0};
    ortho.row[3] = {-1, 1, 0, 1};
    for (int frame = 0; frame < 24; ++frame) {
      Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
      Pre().SetRenderTarget(&mTarget);
      const render::ClearValue clear[] = {render::MakeColorClearValue(0.1f, 0.2f, 0.3f, 1.0f)};
      EXPECT_TRUE(Pre().ClearTarget(&mTarget, uint64_t(render::RTAttachmentFlags::Color0), clear));
      Pre().viewStack.back().assign(1, studio::ViewRecord{});
      Pre().viewStack.back()[0].viewProjPersp = ortho;
      Pre().viewStack.back()[0].viewportWidth = Pre().viewStack.back()[0].viewportHeight = int32_t(kSize);
      Pre().currentView = 0;
      for (auto& o : mObjects) {
        o->ResetFrameStatistics(0);
        o->Render();
      }
      Pre().SetRenderTarget(nullptr);
      EXPECT_TRUE(Replay());
    }
    for (auto& o : mObjects) {
      EXPECT_EQ(o->windowSubmissions, windowPath ? 1u : 0u);
      EXPECT_EQ(o->legacyDraws > 0, !windowPath);
    }
    return Read(mColour, PixelFormat::RGBA8888);
  }

  static std::array<uint8_t, 4> At(const std::vector<uint8_t>& pixels, uint32_t x, uint32_t y)
  {
    const size_t i = (size_t(y) * kSize + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }

  render::ResourceHandle mColour;
  render::RenderTargetInfo mTarget;
  std::vector<std::shared_ptr<render::Texture>> mTextures;
  MeshArrays mFirst, mSecond;
  std::vector<std::unique_ptr<UIMeshObject>> mObjects;
};

TEST_F(UIRoadsGLTest, BothRoadsGiveTheSamePixels)
{
  const std::vector<uint8_t> window = Draw(true);
  const std::vector<uint8_t> material = Draw(false);
  ASSERT_EQ(window.size(), size_t(kSize) * kSize * 4);
  ASSERT_EQ(material.size(), window.size());
  EXPECT_TRUE(render::test::SameBytes(window, material));

  // Something was drawn, and the rounded corner cut what lies outside it.
  const std::array<uint8_t, 4> clearPixel = At(window, 0, 0);
  int drawn = 0;
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x < kSize; ++x) drawn += At(window, x, y) != clearPixel;
  EXPECT_GT(drawn, 1000);
  // Rows come back from the bottom; the projection puts window row 0 at the top.
  auto atWindow = [&](uint32_t x, uint32_t y) { return At(window, x, kSize - 1 - y); };
  EXPECT_GT(atWindow(10, 8)[0], 200);                // the opaque red quad
  EXPECT_EQ(atWindow(61, 59), clearPixel);           // inside the panel quad, outside the clip box
  EXPECT_EQ(atWindow(59, 57), clearPixel);           // in the box, cut by the rounded corner
  EXPECT_NE(atWindow(46, 40), clearPixel);           // the panel inside the clip
  EXPECT_NE(atWindow(55, 30), clearPixel);           // in the box beside the corner's arc
}

} // namespace
} // namespace ke::ui::test
