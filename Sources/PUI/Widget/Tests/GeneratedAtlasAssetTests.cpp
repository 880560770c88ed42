// The UI glyph atlas the build generates, read the way the UI manager gets it: the asset
// layer finds the record under its fixed id, loads the binary record, and the atlas's
// texture link resolves to the texture asset beside it.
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

TEST(GeneratedAtlasAsset, LoadsUnderItsIdAndLinksItsTexture)
{
  test::RegisterTypesOnce();
  const std::filesystem::path dir =
    std::filesystem::temp_directory_path() / ("ke_generated_atlas_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(KE_UI_ATLAS_DIR))
    std::filesystem::copy_file(entry.path(), dir / entry.path().filename());
  Assets& assets = Assets::Get();
  ASSERT_NE(assets.AddSource(dir.generic_string() + "/", "App Data", false, false, true, true), nullptr);
  Asset* asset = assets.FindAssetByRelPath("App Data", "UIAtlas.keAtlas");
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->mId.ToString(), "03674e442574f2f91f8c4ecc170b8523");
  EXPECT_EQ(asset->mType, Atlas::kType);
  ASSERT_TRUE(asset->Load());
  const std::shared_ptr<Atlas> atlas = asset->mResource.AsRef<Atlas>();
  ASSERT_NE(atlas, nullptr);
  for (const char* name : {"solid", "Inter", "InterB", "Game"}) EXPECT_NE(atlas->FindGlyph(name), nullptr) << name;
  Asset* texture = assets.FindAssetByRelPath("App Data", "UIAtlas.keTexture");
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(atlas->texture.GetAsset(), texture);
  ASSERT_TRUE(texture->Load());
  EXPECT_EQ(texture->mResource.GetType(), Atlas::kTextureType);
  assets.RemoveAllSources();
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace ke::ui
