// Image assets through the installed image seam: decoded resources and header-only
// image information, re-read once the file changes.
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetImage/AssetImage.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace ke::test {
namespace {

class AssetImageTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static std::once_flag once;
    // The type registry and the image services belong to the whole process, so a repeated run of
    // the suite must not register them again. The registrars come before KETypeRegisterAll, which
    // runs them.
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      KETypeInstallAssetRegistrars();
      KETypeInstallImageRegistrars();
      KETypeRegisterAll();
      InstallAssetImageResources();
    });
  }
  void SetUp() override
  {
    Assets::Get().RemoveAllSources();
    // The process id keeps test programs running at the same time out of each other's folder. The
    // closing slash lets the tests append a relative name directly.
    mRoot = (std::filesystem::temp_directory_path() / ("ke_asset_image_" + std::to_string(::getpid()))).generic_string() + "/";
    std::filesystem::remove_all(mRoot);
    std::filesystem::create_directories(mRoot);
  }
  void TearDown() override
  {
    Assets::Get().RemoveAllSources();
    std::filesystem::remove_all(mRoot);
  }
  void WritePng(const std::string& rel, uint32_t w, uint32_t h)
  {
    Image image(Vec2ui(w, h), PixelFormat::RGBA8888);
    std::vector<uint8_t> png;
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(image.SaveAsPNG(0, 0, png));
    ASSERT_TRUE(FileStream::WriteFile(FilePath(mRoot + rel), std::string_view(reinterpret_cast<const char*>(png.data()), png.size())));
  }
  std::string mRoot;
};

TEST_F(AssetImageTest, ImageAssetsDecodeAndReadTheirHeader)
{
  WritePng("a.png", 8, 4);
  AssetSource* source = Assets::Get().AddSource(mRoot, "App Data", false, false, true, true);
  AssetPtr asset = source->FindAssetByRelPath("a.png");
  ASSERT_TRUE(asset);
  // Called before Load, so the size can only come from the header read.
  asset->UpdateImageInfo();
  EXPECT_EQ(asset->mImageWidth, 8u);
  EXPECT_EQ(asset->mImageHeight, 4u);
  EXPECT_NE(asset->mImageFormat, 0u);
  // Reading the header must not leave the file's bytes behind in the asset.
  EXPECT_TRUE(asset->mContent.empty());

  ASSERT_TRUE(asset->Load());
  EXPECT_EQ(asset->mResource.GetType(), KETYPE_Image);
  EXPECT_EQ(asset->mResource.AsRef<Image>()->levels.at(0).width, 8u);
  EXPECT_TRUE(asset->mContent.empty());

  // The file changes: the source unloads it and the next update reads the new header.
  WritePng("a.png", 16, 2);
  Assets::Get().UpdateAssetAtPath(mRoot + "a.png", 3, std::string(), Guid(), false);
  asset->UpdateImageInfo();
  EXPECT_EQ(asset->mImageWidth, 16u);
  EXPECT_EQ(asset->mImageHeight, 2u);
}

TEST_F(AssetImageTest, UndecodableImageIsHeldEmpty)
{
  ASSERT_TRUE(FileStream::WriteFile(FilePath(mRoot + "bad.png"), std::string_view("not an image")));
  AssetSource* source = Assets::Get().AddSource(mRoot, "App Data", false, false, true, true);
  AssetPtr asset = source->FindAssetByRelPath("bad.png");
  ASSERT_TRUE(asset);
  // Load succeeds although the bytes are no image, because DecodeImage hands back an Image without
  // levels instead of an empty value. That is why the next line can dereference the resource.
  EXPECT_TRUE(asset->Load());
  EXPECT_FALSE(asset->mResource.AsRef<Image>()->IsValid());
  EXPECT_EQ(asset->mImageWidth, 0u);
}

} // namespace
} // namespace ke::test
