// The UI glyph atlas the build generates: the record loads with every font and icon, the
// texture matches the record, a fresh generation gives the same pixels, and the stored
// distance decoded with the record's range is the true distance to the outline.
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/Tools/GlyphAtlasBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <stb/stb_image.h>

namespace ke::ui {
namespace {

using namespace atlasgen;

struct Loaded
{
  Atlas atlas;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

std::unique_ptr<Loaded> LoadGenerated()
{
  auto out = std::make_unique<Loaded>();
  XFile file;
  if (!file.LoadFromFile(std::string(KE_UI_ATLAS_DIR) + "/" + kAtlasFile)) return nullptr;
  out->atlas.Load(file);
  int channels = 0;
  // The file keeps its rows upside down (as images load): read, they are the atlas's top first.
  stbi_set_flip_vertically_on_load_thread(1);
  stbi_uc* pixels =
    stbi_load((std::string(KE_UI_ATLAS_DIR) + "/" + kImageFile).c_str(), &out->width, &out->height, &channels, 4);
  stbi_set_flip_vertically_on_load_thread(0);
  if (!pixels) return nullptr;
  out->rgba.assign(pixels, pixels + static_cast<size_t>(out->width) * out->height * 4);
  stbi_image_free(pixels);
  return out;
}

TEST(GlyphAtlas, GeneratedAtlasLoadsWithEveryFontAndIcon)
{
  const auto loaded = LoadGenerated();
  ASSERT_NE(loaded, nullptr);
  const Atlas& atlas = loaded->atlas;
  EXPECT_EQ(atlas.size, Vec2i(loaded->width, loaded->height));
  EXPECT_EQ(atlas.texture.mType, Atlas::kTextureType);
  EXPECT_EQ(atlas.texture.mId.ToString(), kTextureAssetId);
  for (const char* icon : {"solid", "framehl", "arrow down", "arrow right", "check", "file", "cursor_ew", "cross"}) {
    const UIGlyph* g = atlas.FindGlyph(icon);
    ASSERT_NE(g, nullptr) << icon;
    EXPECT_EQ(g->mode, UIGlyph::kModePlain) << icon;
    EXPECT_EQ(g->paddedSize, Vec2i(18, 18)) << icon;
  }
  for (const char* name : {"Inter", "InterB", "Game"}) {
    SCOPED_TRACE(name);
    UIFont font(0, kPixelsPerEm, name, L"");
    font.SetGlyphsFromAtlas(atlas);
    for (uint32_t cp : GlyphSet()) EXPECT_EQ(font.FindGlyph(cp)->codePoint, cp) << cp; // none falls back
    const UIGlyph* replacement = font.FindGlyph(0x4E00);
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->codePoint, 0xFFFDu);
    const UIGlyph* a = font.FindGlyph('A');
    EXPECT_EQ(a->mode, UIGlyph::kModeDistanceField);
    EXPECT_EQ(a->pxRange, kPxRange);
    EXPECT_LT(a->descendY, 0.0f);
    EXPECT_GT(a->advance, 10.0f);
    EXPECT_LT(a->bearing.y, -20.0f); // a capital stands well above the baseline
    EXPECT_EQ(font.FindGlyph(' ')->size, Vec2i(0, 0));
  }
  for (const auto& g : atlas.glyphs) {
    if (g->size.x == 0) continue; // a space has no image
    EXPECT_GE(g->paddedTexCoords.p1.x, 0.0f) << g->name << g->codePoint;
    EXPECT_GE(g->paddedTexCoords.p1.y, 0.0f);
    EXPECT_LE(g->paddedTexCoords.p2.x, 1.0f);
    EXPECT_LE(g->paddedTexCoords.p2.y, 1.0f);
  }
}

TEST(GlyphAtlas, FreshGenerationGivesTheSameAtlas)
{
  const auto loaded = LoadGenerated();
  ASSERT_NE(loaded, nullptr);
  Atlas atlas;
  AtlasImage image;
  ASSERT_TRUE(BuildAtlas({{"Inter", KE_UI_FONT_REGULAR}, {"InterB", KE_UI_FONT_BOLD}, {"Game", KE_UI_FONT_GAME}},
                         KE_UI_FONT_FALLBACK, atlas, image));
  EXPECT_EQ(image.width, loaded->width);
  EXPECT_EQ(image.height, loaded->height);
  EXPECT_TRUE(image.rgba == loaded->rgba);
  XFile a, b;
  atlas.Save(a);
  loaded->atlas.Save(b);
  EXPECT_TRUE(a.data == b.data);
}

TEST(GlyphAtlas, StoredDistanceIsTheTrueDistanceAtTheRecordsRange)
{
  const auto loaded = LoadGenerated();
  ASSERT_NE(loaded, nullptr);
  UIFont font(0, kPixelsPerEm, "Inter", L"");
  font.SetGlyphsFromAtlas(loaded->atlas);
  GlyphRenderer renderer;
  ASSERT_TRUE(renderer.Open(KE_UI_FONT_REGULAR));
  for (uint32_t cp : {uint32_t('O'), uint32_t('g'), uint32_t('W'), 0xE9u}) {
    SCOPED_TRACE(cp);
    const UIGlyph* g = font.FindGlyph(cp);
    ASSERT_NE(g, nullptr);
    GlyphField shape;
    ASSERT_TRUE(renderer.Render(cp, shape));
    const int x0 = static_cast<int>(std::lround(g->texCoords.p1.x * loaded->width));
    const int y0 = static_cast<int>(std::lround(g->texCoords.p1.y * loaded->height));
    const int pad = static_cast<int>(std::floor(g->pxRange / 2.0f));
    double sumRatio = 0.0;
    int ratioCount = 0, inside = 0;
    float worst = 0.0f;
    for (int j = -pad; j < g->size.y + pad; ++j)
      for (int i = -pad; i < g->size.x + pad; ++i) {
        const uint8_t* px = &loaded->rgba[(static_cast<size_t>(y0 + j) * loaded->width + (x0 + i)) * 4];
        ASSERT_TRUE(px[0] == px[1] && px[1] == px[2] && px[2] == px[3]); // the same distance everywhere
        // The median decode the shader uses, at the record's range.
        const float stored = (static_cast<float>(px[0]) / 255.0f - 0.5f) * g->pxRange;
        const float exact = ExactDistance(shape, g->bearing.x + i + 0.5f, -g->bearing.y - j - 0.5f);
        if (std::fabs(exact) > kSpread - 0.5f) continue; // clamped there
        worst = std::max(worst, std::fabs(stored - exact));
        inside += exact > 0.0f ? 1 : 0;
        if (std::fabs(exact) > 1.0f) {
          sumRatio += stored / exact;
          ++ratioCount;
        }
      }
    EXPECT_GT(inside, 10);
    ASSERT_GT(ratioCount, 20);
    EXPECT_NEAR(sumRatio / ratioCount, 1.0, 0.03); // a range of 4 or 16 would give 0.5 or 2
    EXPECT_LT(worst, 0.35f);
  }
}

} // namespace
} // namespace ke::ui
