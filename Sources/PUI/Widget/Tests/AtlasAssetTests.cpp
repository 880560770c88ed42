// The shipped test atlas read the way the UI manager gets its atlas: as an asset whose
// file the asset layer loads through the type registry.
#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "PUI/Atlas.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace ke::ui {
namespace {

// Stages the shipped atlas and its image in a temporary directory, registers that directory as an
// asset source, finds the atlas by relative path and loads it, then checks its glyphs. The same
// atlas finally fills a font, so one pass covers the way from file to glyph lookup. The steps
// depend on each other, and the asserts stop the test where a later line would dereference null.
TEST(AtlasAsset, TestAtlasLoadsThroughTheAssetLayer)
{
  test::RegisterTypesOnce();
  const std::filesystem::path dir =
    std::filesystem::temp_directory_path() / ("ke_atlas_asset_" + std::to_string(::getpid()));
  // copy_file fails when its target exists, so anything left under this directory name has to go
  // first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* name : {"TestAtlas.keatlas", "TestAtlas.png"})
    std::filesystem::copy_file(std::filesystem::path(KE_SOURCE_ROOT) / "Sources/PUI/Tests/Data" / name, dir / name);
  Assets& assets = Assets::Get();
  ASSERT_NE(assets.AddSource(dir.generic_string() + "/", "App Data", false, false, true, true), nullptr);
  Asset* asset = assets.FindAssetByRelPath("App Data", "TestAtlas.keatlas");
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->mType, Atlas::kType);
  ASSERT_TRUE(asset->Load());
  ASSERT_EQ(asset->mResource.GetType(), Atlas::kType);
  const std::shared_ptr<Atlas> atlas = asset->mResource.AsRef<Atlas>();
  ASSERT_NE(atlas, nullptr);
  EXPECT_EQ(atlas->size, Vec2i(64, 64));
  EXPECT_EQ(atlas->glyphs.size(), 9u);
  for (const char* name : {"solid", "framehl", "cross", "file", "cursor_ew"}) {
    EXPECT_NE(atlas->FindGlyph(name), nullptr) << name;
    EXPECT_EQ(atlas->glyphNames.count(name), 1u) << name;
  }
  EXPECT_EQ(atlas->FindGlyph("framehl")->paddedSize, Vec2i(18, 18));
  UIFont font(0, 40, "Default", L"");
  font.SetGlyphsFromAtlas(*atlas);
  EXPECT_EQ(font.FindGlyph('e')->advance, 9.0f);
  // The atlas has no glyph for 0xE9, so the lookup hands back the one for U+FFFD, the replacement
  // character, instead of null.
  EXPECT_EQ(font.FindGlyph(0xE9)->codePoint, 0xFFFDu);
  EXPECT_EQ(font.FindGlyph('A')->paddedSize, Vec2i(22, 22));
  EXPECT_EQ(font.descender, 4.0f);
  assets.RemoveAllSources();
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace ke::ui
