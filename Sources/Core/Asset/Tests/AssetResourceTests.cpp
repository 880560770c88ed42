/*
 * Checks what assets give back once loaded, listed without content or wrapped in a texture file.
 * Each test writes files below mRoot, adds a source over the folder, finds assets by relative path
 * and compares their state, the files on disk or the captured log. Assets that exist only as a
 * record enter through RegisterRemoteAsset, and changes made after the source was added are
 * reported through UpdateAssetAtPath.
 */
#include "AssetTestFixture.h"

#include "Core/Asset/AssetResources.h"
#include "Core/Asset/TextureDescription.h"
#include "Core/AssetLink.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XNode.h"

#include <algorithm>
#include <cstring>

namespace ke::test {
namespace {

using AssetResourceTest = AssetTest;

TEST_F(AssetResourceTest, FileBytesResourcesTakeTheContent)
{
  struct Case
  {
    const char* file;
    uint16_t type;
  };
  const Case cases[] = {{"a.ttf", KETYPE_FontFile}, {"a.ogg", KETYPE_AudioFile}, {"a.glsl", KETYPE_ShaderFile}};
  // The content is "bytes of " plus the file's name, 14 bytes for a.ttf, so the footprint bound
  // checked below is 14 + 32 = 46 there and 47 for a.glsl.
  for (const Case& c : cases) Write(std::string("src/") + c.file, std::string("bytes of ") + c.file);
  AssetSource* source = Assets::Get().AddSource(mRoot + "src", "App Data", false, false, true, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AssetPtr asset = source->FindAssetByRelPath(c.file);
    ASSERT_TRUE(asset);
    ASSERT_EQ(asset->mType, c.type);
    ASSERT_TRUE(asset->Load());
    // After the load the bytes are held by the resource, and the asset's own content buffer stays
    // empty.
    EXPECT_TRUE(asset->mContent.empty());
    EXPECT_EQ(asset->mResource.GetType(), c.type);
    // Held: a second load reads nothing, even with the file gone.
    std::filesystem::remove(mRoot + "src/" + c.file);
    EXPECT_TRUE(asset->Load());
    // The footprint rule of a file resource: its reserved bytes plus 32.
    EXPECT_GE(asset->mResource.GetMemoryFootprint(), std::string("bytes of ").size() + std::strlen(c.file) + 32);
  }
}

TEST_F(AssetResourceTest, ScriptsKeepTheirTextImagesWithoutDecoderStayEmpty)
{
  Write("src/main.lua", "print(1)");
  Write("src/tex.dds", "DDS stuff");
  AssetSource* source = Assets::Get().AddSource(mRoot + "src", "App Data", false, false, true, true);
  AssetPtr script = source->FindAssetByRelPath("main.lua");
  // False does not mean that the file could not be read: the script's text is still served by
  // GetTextContent.
  EXPECT_FALSE(script->Load());
  EXPECT_EQ(script->GetTextContent(), "print(1)");
  EXPECT_TRUE(script->CanReferenceAssets());

  AssetPtr dds = source->FindAssetByRelPath("tex.dds");
  ASSERT_EQ(dds->mType, KETYPE_Image);
  EXPECT_FALSE(dds->Load());
  // Nine bytes are too few for a DDS header, so asking for the image's details must leave size and
  // format at 0.
  dds->UpdateImageInfo();
  EXPECT_EQ(dds->mImageWidth, 0u);
  EXPECT_EQ(dds->mImageHeight, 0u);
  EXPECT_EQ(dds->mImageFormat, 0u);
  XNode tree;
  EXPECT_FALSE(script->LoadXNode(tree));
}

TEST_F(AssetResourceTest, ListedAssetsReportDownloadState)
{
  Write("src/here.lua", "x");
  AssetSource* source = Assets::Get().AddSource(mRoot + "src", "Plexa-Client", false, true, false, true);
  AssetSidecar record;
  record.mId = Guid::Generate();
  record.mFile = "far.lua";
  record.mType = KETYPE_LuaFile;
  // No far.lua is ever written: the asset is known from its record alone, and 1234 is the size it
  // was listed with, which GetFileSize reports while the content is absent.
  AssetPtr far = source->RegisterRemoteAsset("far.lua", record, 1234, true);
  ASSERT_TRUE(far);
  EXPECT_FALSE(far->IsContentAvailable());
  EXPECT_EQ(far->GetDownloadProgress(), 0.0f);
  EXPECT_EQ(far->GetFileSize(), 1234u);
  EXPECT_FALSE(far->LoadTextContent());
  std::vector<Guid> wanted;
  source->TakeContentRequests(wanted);
  // Comparing the whole list also fails when the same id is requested twice.
  EXPECT_EQ(wanted, std::vector<Guid>{record.mId});

  AssetPtr here = source->FindAssetByRelPath("here.lua");
  EXPECT_EQ(here->GetDownloadProgress(), 1.0f);
  EXPECT_EQ(here->GetFileSize(), 1u);
  EXPECT_GT(here->GetLastModified(), 1600000000000u);
}

// Gives each test a source over the plexa folder with two images. Both files hold plain text under
// an image's name, which is enough because the tests look at ids, links and wrapper files and not
// at pixels.
class TextureWrapperTest : public AssetTest
{
protected:
  AssetSource* mSource = nullptr;
  void SetUp() override
  {
    AssetTest::SetUp();
    // Both images are written before AddSource, so the source finds them itself; a wrapper a test
    // writes by hand later has to be reported.
    Write("plexa/art/rock.png", "not really a png");
    Write("plexa/art/moss.png", "nor this");
    mSource = Assets::Get().AddSource(mRoot + "plexa", "Plexa-Client", false, true, false, true);
  }
};

TEST_F(TextureWrapperTest, MakeTextureWritesTheWrapperOnce)
{
  AssetPtr rock = mSource->FindAssetByRelPath("art/rock.png");
  ASSERT_TRUE(rock);
  // Looking a texture up does not create one; only the Make call below does.
  EXPECT_FALSE(Assets::Get().GetTextureForImage(rock));
  LogCapture log;
  AssetPtr wrapper = Assets::Get().MakeTextureForImage(rock);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->mRelPath, "art/rock.png.keTexture");
  EXPECT_EQ(wrapper->mType, KETYPE_Texture);
  const std::string text = Read("plexa/art/rock.png.keTexture");
  EXPECT_NE(text.find("<id>c08029ec70ec16fd32fea1e427b6f7d0</id>"), std::string::npos) << text;
  EXPECT_NE(text.find("<id>" + rock->mId.ToString() + "</id>"), std::string::npos) << text;
  EXPECT_NE(text.find("<usage>Static</usage>"), std::string::npos) << text;
  EXPECT_NE(text.find("<Texture type=\"Texture\">"), std::string::npos) << text;
  // A missing sampler tag gives npos, the largest value, so this comparison fails in that case
  // too.
  EXPECT_LT(text.find("<sampler>"), text.find("<image>"));
  const auto texts = log.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Assets: created texture 'art/rock.png.keTexture' for image 'rock'"), 1);

  // The second call must return the same asset, leave the file's write time alone and log nothing
  // new: the capture keeps its earlier lines, so the count stays at 1.
  const auto stamp = std::filesystem::last_write_time(mRoot + "plexa/art/rock.png.keTexture");
  EXPECT_EQ(Assets::Get().MakeTextureForImage(rock), wrapper);
  EXPECT_EQ(std::filesystem::last_write_time(mRoot + "plexa/art/rock.png.keTexture"), stamp);
  const auto after = log.Texts();
  EXPECT_EQ(std::count(after.begin(), after.end(), "Assets: created texture 'art/rock.png.keTexture' for image 'rock'"), 1);
}

TEST_F(TextureWrapperTest, IndexFollowsAChangedImageLinkAndSourcePriority)
{
  AssetPtr rock = mSource->FindAssetByRelPath("art/rock.png");
  AssetPtr moss = mSource->FindAssetByRelPath("art/moss.png");
  AssetPtr wrapper = Assets::Get().MakeTextureForImage(rock);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(Assets::Get().GetTextureForImage(rock), wrapper);
  // Point the wrapper at the other image.
  ASSERT_TRUE(Assets::Get().WriteTextureWrapperFile(wrapper->mFilePath, moss));
  // The file now names moss, and this reports the change so that lookups by image can follow: rock
  // loses its texture and moss gains it.
  Assets::Get().UpdateAssetAtPath(wrapper->mFilePath, modified, std::string(), Guid(), false);
  // A modified texture keeps its resource for the render side to refill in place; here
  // nothing does, so drop it as that refill would replace it.
  wrapper->ReleaseResource();
  EXPECT_FALSE(Assets::Get().GetTextureForImage(rock));
  EXPECT_EQ(Assets::Get().GetTextureForImage(moss), wrapper);

  // A texture of the same image in a later source loses to the first source.
  std::filesystem::create_directories(mRoot + "common");
  AssetSource* common = Assets::Get().AddSource(mRoot + "common", "Common Assets-Client", false, true, false, true);
  ASSERT_TRUE(Assets::Get().WriteTextureWrapperFile(mRoot + "common/other.keTexture", moss));
  AssetPtr other = Assets::Get().UpdateAssetAtPath(mRoot + "common/other.keTexture", added, std::string(), Guid(), false);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->mSource, common);
  // Two textures now link to moss, and the one from the source added first is the answer.
  EXPECT_EQ(Assets::Get().GetTextureForImage(moss), wrapper);
  // Marking the winner deleted is enough for the later source's texture to take over; the other
  // texture needs no new update.
  wrapper->MarkDeleted();
  EXPECT_EQ(Assets::Get().GetTextureForImage(moss), other);
}

TEST_F(TextureWrapperTest, DeletedRecordBlocksCreationAndThumbnailLookups)
{
  AssetPtr rock = mSource->FindAssetByRelPath("art/rock.png");
  AssetPtr wrapper = Assets::Get().CreateTextureForImage(rock);
  ASSERT_TRUE(wrapper);
  // The deleted wrapper's record stays behind and makes the next Create for the same image return
  // nothing.
  wrapper->MarkDeleted();
  EXPECT_FALSE(Assets::Get().CreateTextureForImage(rock));
  EXPECT_FALSE(Assets::Get().FindThumbnailForAsset(Guid()));
  // The wrapper is present but its image is listed without content.
  AssetSidecar record;
  record.mId = Guid::Generate();
  record.mFile = "a.png";
  record.mType = KETYPE_Image;
  ASSERT_TRUE(mSource->RegisterRemoteAsset("a.png", record, 10, true));
  // This wrapper's text names no image, so its file name is all that ties it to a.png.
  Write("plexa/a.png.keTexture", "<kelvane/>");
  AssetPtr texture = Assets::Get().UpdateAssetAtPath(mRoot + "plexa/a.png.keTexture", added, std::string(), Guid(), false);
  ASSERT_TRUE(texture);
  // The answer is false while the image's content is absent, and the id then requested is the
  // image's, not the texture's.
  EXPECT_FALSE(Assets::Get().RequestTextureContent(texture));
  std::vector<Guid> wanted;
  mSource->TakeContentRequests(wanted);
  EXPECT_EQ(wanted, std::vector<Guid>{record.mId});
}

TEST_F(TextureWrapperTest, TextureDescriptionReadsTheWrapperFields)
{
  AssetPtr rock = mSource->FindAssetByRelPath("art/rock.png");
  AssetPtr wrapper = Assets::Get().CreateTextureForImage(rock);
  ASSERT_TRUE(wrapper && wrapper->Load());
  const auto& texture = wrapper->mResource.AsRef<render::TextureAssetDescription>();
  EXPECT_EQ(texture->image.mId, rock->mId);
  EXPECT_EQ(texture->sampler.mId.ToString(), "c08029ec70ec16fd32fea1e427b6f7d0");
  EXPECT_EQ(texture->usage, 0);
  KEAssetLinkSet links;
  wrapper->CollectReferencedAssetIds(links);
  // One link is the sampler's and one the image's; the sampler counts although the tests register
  // no asset with its id.
  EXPECT_EQ(links.size(), 2u);
  // An Asset value held in a variant reports the same links, its resource's included.
  KEAny held;
  held.SetShared(wrapper, KETYPE_Asset);
  KEAssetLinkSet viaValue;
  held.CollectAssetLinks(viaValue);
  EXPECT_EQ(viaValue.size(), 2u);
}

} // namespace
} // namespace ke::test
