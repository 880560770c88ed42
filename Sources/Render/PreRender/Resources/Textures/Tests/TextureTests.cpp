// Textures against the Null backend: creation from constructed images and from image
// assets, format conversion, raw DDS files, rewrites and the samplers a texture answers.
#include "RenderResourceFixture.h"

#include "Core/Image/PixelFormatInfo.h"
#include "Core/XNode.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"
#include "Render/PreRender/Sampler.h"

#include <cstring>

namespace ke::render {
namespace {

using TextureTest = test::NullFrameTest;

TEST_F(TextureTest, ConstructedImagesTakeTheirTypeAndStorageFormat)
{
  struct Case
  {
    PixelFormat format;
    uint32_t depth;
    bool cube;
    TextureType type;
    PixelFormat storage;
    uint32_t layers;
    uint32_t storedDepth;
  };
  // Three-channel RGB888 and BGR888 are stored with a fourth channel, while SRGB888 keeps its
  // format. Depth 4 makes a 3D texture with one layer. A cube reports six layers and depth 1,
  // since its faces count as layers and not as slices.
  const Case cases[] = {
      {PixelFormat::RGB888, 1, false, TextureType::Texture2D, PixelFormat::RGBA8888, 1, 1},
      {PixelFormat::SRGB888, 1, false, TextureType::Texture2D, PixelFormat::SRGB888, 1, 1},
      {PixelFormat::BGR888, 1, false, TextureType::Texture2D, PixelFormat::BGRA8888, 1, 1},
      {PixelFormat::RGBA8888, 4, false, TextureType::Texture3D, PixelFormat::RGBA8888, 1, 4},
      {PixelFormat::RGBA8888, 1, true, TextureType::TextureCube, PixelFormat::RGBA8888, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PixelFormatToString(c.format));
    // With uploadNow set, the constructor runs Update itself, so the handle must be valid before
    // anything asks for it.
    Texture texture("t", TextureDefaultSamplerParams(), 0, Filled(8, 8, c.format, 7, c.depth, c.cube), true, false);
    ASSERT_TRUE(texture.handle.IsValid());
    const TextureDescription d = Describe(texture.handle);
    EXPECT_EQ(d.type, c.type);
    EXPECT_EQ(d.format, c.storage);
    EXPECT_EQ(d.layers, c.layers);
    EXPECT_EQ(d.depth, c.storedDepth);
    // The value 6 is kSampledUpload in Texture.cpp: the transfer-destination and sampled bits,
    // with no transfer-source bit because no mips are generated.
    EXPECT_EQ(d.usageFlags, 6u);
    EXPECT_EQ(d.flags, 0u);
    // The data format stays that of the source image even where the storage format differs. Later
    // writes rely on this split to pass their bytes in the image's own layout.
    EXPECT_EQ(d.dataFormat, c.format);
  }
  // Made without uploading: the first handle request uploads the texture's own image
  // rather than clearing it for a load from its (empty) link.
  Texture later("later", TextureDefaultSamplerParams(), 0, Filled(4, 4, PixelFormat::RGBA8888, 7), false, false);
  EXPECT_FALSE(later.handle.IsValid());
  ASSERT_TRUE(later.GetResourceHandle().IsValid());
  EXPECT_EQ(Describe(later.handle).width, 4u);

  // Generated mips add the transfer-source bit.
  Texture mipped("m", TextureDefaultSamplerParams(), 0, Filled(8, 8, PixelFormat::RGBA8888, 1), true, true);
  ASSERT_TRUE(mipped.handle.IsValid());
  // Halving 8x8 down to 1x1 gives 8, 4, 2, 1, hence four levels.
  EXPECT_EQ(Describe(mipped.handle).levelCount, 4u);
}

// Once a handle exists, Update writes into that storage instead of creating a new texture. The
// recorded backend operations tell the two paths apart.
TEST_F(TextureTest, UpdateRewritesExistingStorageInTheImageFormat)
{
  Texture texture("t", TextureDefaultSamplerParams(), 0, Filled(4, 2, PixelFormat::RGB888, 9), true, false);
  ASSERT_TRUE(texture.handle.IsValid());
  EXPECT_TRUE(Ops(RecordedOperationKind::TextureWrite).empty()); // the data went in with the creation
  ASSERT_TRUE(texture.Update(false));
  const auto writes = Ops(RecordedOperationKind::TextureWrite);
  ASSERT_EQ(writes.size(), 1u);
  // A region holds a begin and an end for x, y and z in turn, with the end exclusive: x 0 to 4, y
  // 0 to 2, z 0 to 1.
  EXPECT_EQ(writes[0].region, (std::array<uint32_t, 6>{0, 4, 0, 2, 0, 1}));
  EXPECT_EQ(writes[0].dataFormat, uint32_t(PixelFormat::RGB888));
  // 4 x 2 texels at three bytes make 24 bytes. The four-byte storage format would have given 32,
  // so this shows that no conversion took place before the write.
  EXPECT_EQ(writes[0].size, 4u * 2 * 3);

  // A tile at an offset writes exactly its own size, without conversion or clipping.
  const Image tile = Filled(2, 1, PixelFormat::RGB888, 3);
  ASSERT_TRUE(texture.UpdateByImage(tile, 2, 1, 0));
  // The 2x1 tile at (2, 1) ends at x 2 + 2 = 4 and y 1 + 1 = 2, exactly on the edge of the 4x2
  // texture.
  EXPECT_EQ(Ops(RecordedOperationKind::TextureWrite).back().region, (std::array<uint32_t, 6>{2, 4, 1, 2, 0, 1}));
  EXPECT_FALSE(texture.UpdateByImage(Filled(2, 2, PixelFormat::RGB888, 3), 3, 1, 0)); // outside: refused
  // The refused tile would have reached x 5 and y 3. The count stays at two because a refused
  // write records no operation.
  EXPECT_EQ(Ops(RecordedOperationKind::TextureWrite).size(), 2u);

  // A default texture has neither image nor storage, so both update calls must fail with their own
  // message and leave the backend alone.
  Texture empty;
  EXPECT_FALSE(empty.UpdateByImage(tile, 0, 0, 0));
  EXPECT_TRUE(Logged("Texture::UpdateByImage: image or texture is not valid"));
  EXPECT_FALSE(empty.Update(false));
  EXPECT_TRUE(Logged("Texture::Update: image not valid"));
  // A format without levels still counts as a valid image. It has nothing to copy, so the call
  // warns and reports success rather than failure.
  Image levelless;
  levelless.format = PixelFormat::RGBA8888;
  EXPECT_TRUE(texture.UpdateByImage(levelless, 0, 0, 0));
  EXPECT_TRUE(Logged("Texture::UpdateByImage: input image has no data"));
}

TEST_F(TextureTest, ImageAssetsLoadConvertAndReleaseTheirPixels)
{
  auto asset = ImageAsset(Filled(4, 4, PixelFormat::RGB888, 200));
  Texture texture;
  texture.imageLink = AssetLink(asset);
  texture.pixelFormat = uint32_t(PixelFormat::RGBA8888);
  const ResourceHandle& h = texture.GetResourceHandle();
  ASSERT_TRUE(h.IsValid());
  // The texture had no name of its own, so loading took it from the asset. A name that is already
  // set is kept.
  EXPECT_EQ(texture.name, "rock");
  EXPECT_EQ(texture.pixelFormat, uint32_t(PixelFormat::RGBA8888));
  EXPECT_EQ(Describe(h).dataFormat, PixelFormat::RGBA8888);
  EXPECT_GT(texture.gpuByteSize, 0u);
  EXPECT_FALSE(asset->mResource.HasValue()); // the decoded image is given up once uploaded
  // Releasing the pixels keeps the level records, which is why GetSize and HasImageData below can
  // still answer with no pixel data held.
  EXPECT_EQ(texture.image.GetDataSize(), 0u);
  EXPECT_EQ(texture.GetSize(), (std::pair<uint32_t, uint32_t>{4, 4}));
  EXPECT_TRUE(texture.HasImageData());
  EXPECT_TRUE(texture.valid);

  // A replaced file: the next request releases the storage and uploads the new image.
  const uint64_t before = h.GetId();
  // Both steps matter: the resource supplies the new pixels, and the raised revision is what makes
  // the texture notice that its storage is out of date.
  asset->mResource.SetShared(std::make_shared<Image>(Filled(8, 2, PixelFormat::RGB888, 1)), KETYPE_Image);
  ++asset->mRevision;
  const ResourceHandle& again = texture.GetResourceHandle();
  ASSERT_TRUE(again.IsValid());
  // GetResourceHandle returns a reference to the member, so h now names the new handle too. That
  // is why the old id was copied out beforehand.
  EXPECT_NE(again.GetId(), before);
  EXPECT_EQ(Describe(again).width, 8u);
  EXPECT_EQ(texture.GetSize(), (std::pair<uint32_t, uint32_t>{8, 2}));

  // A format the image cannot be converted to: uploaded in its own format, with a warning.
  auto block = ImageAsset(Filled(4, 4, PixelFormat::RGBA8888, 5), "block");
  Texture unconvertible;
  unconvertible.imageLink = AssetLink(block);
  unconvertible.pixelFormat = uint32_t(PixelFormat::Depth24Stencil8);
  ASSERT_TRUE(unconvertible.GetResourceHandle().IsValid());
  // The field is overwritten with the format really uploaded, so it no longer holds the requested
  // one after a failed conversion.
  EXPECT_EQ(unconvertible.pixelFormat, uint32_t(PixelFormat::RGBA8888));
  EXPECT_TRUE(Logged("Failed to convert texture image for the texture 'block' from 'RGBA8888' to 'Depth24Stencil8'"));

  // Nothing to load: no storage, not valid, and every request tries again.
  Texture unlinked;
  EXPECT_FALSE(unlinked.GetResourceHandle().IsValid());
  EXPECT_FALSE(unlinked.valid);
  EXPECT_FALSE(unlinked.HasImageData());
  EXPECT_EQ(unlinked.GetSize(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

// The amount of pixel data is given apart from the header fields, so a case can describe more data
// than the file holds.
std::string DdsFile(uint32_t width, uint32_t height, uint32_t mips, const char* fourCC, uint32_t dxgi,
                    size_t pixelBytes)
{
  std::string bytes = test::DdsHeader(width, height, mips, fourCC, dxgi);
  bytes.append(pixelBytes, '\x5A');
  return bytes;
}

TEST_F(TextureTest, RawDdsFilesUploadFromTheirBytesWhenTheHeaderHolds)
{
  struct Case
  {
    const char* label;
    std::string bytes;
    bool created;
    PixelFormat format;
    uint32_t levels;
  };
  // The accepted sizes are exact. An 8x4 DXT1 image is 2 x 1 blocks of 8 bytes, so 16 bytes, and
  // its mip count of 0 is read as one level. The 4x4 RGBA chain needs 64 + 16 + 4 bytes. Nine
  // levels are too many for 4x4, whose chain of 4, 2, 1 ends after three.
  const Case cases[] = {
      {"DXT1, mip count 0", DdsFile(8, 4, 0, "DXT1", 0, 16), true, PixelFormat::DXT1, 1},
      {"DX10 RGBA8888 with mips", DdsFile(4, 4, 3, "DX10", 28, 64 + 16 + 4), true, PixelFormat::RGBA8888, 3},
      {"header only", std::string(DdsFile(8, 4, 0, "DXT1", 0, 0)), false, PixelFormat::Unknown, 0},
      {"no format", DdsFile(8, 4, 0, "ABCD", 0, 16), false, PixelFormat::Unknown, 0},
      {"short data", DdsFile(4096, 4096, 1, "DX10", 28, 64), false, PixelFormat::Unknown, 0},
      {"zero width", DdsFile(0, 4, 1, "DXT1", 0, 16), false, PixelFormat::Unknown, 0},
      {"too many mips", DdsFile(4, 4, 9, "DX10", 28, 4096), false, PixelFormat::Unknown, 0},
      {"beyond the device limits", DdsFile(32768, 4, 1, "DX10", 28, 32768 * 16), false, PixelFormat::Unknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto asset = std::make_shared<Asset>();
    asset->mType = KETYPE_Image;
    asset->mExtension = "dds";
    asset->mName = "raw";
    // Only the content is filled and mResource stays unset, so loading goes to the raw DDS branch
    // instead of the decoded image branch.
    asset->mContent = c.bytes;
    Texture texture;
    texture.imageLink = AssetLink(asset);
    const ResourceHandle& h = texture.GetResourceHandle();
    ASSERT_EQ(h.IsValid(), c.created);
    EXPECT_TRUE(asset->mContent.empty()); // the raw bytes are given back either way
    if (!c.created) continue;
    const TextureDescription d = Describe(h);
    EXPECT_EQ(d.dataFormat, c.format);
    EXPECT_EQ(d.levelCount, c.levels);
    // Of the two cases that get this far, the one whose label starts with DXT1 is 8 wide and the
    // other is 4 wide.
    EXPECT_EQ(d.width, std::string(c.label).rfind("DXT1", 0) == 0 ? 8u : 4u);
    EXPECT_EQ(d.usageFlags, 6u);
    EXPECT_EQ(d.flags, 0u);
  }
  // This is the message of the size check. A 4096x4096 image at four bytes a texel needs 67108864
  // bytes, and the short data case supplies 64.
  EXPECT_TRUE(Logged("Texture::LoadFromImageLink: DDS file of 'raw' holds fewer bytes than its header describes"));
}

// Covers the order of choice: a sampler given in the constructor, then the one behind the link,
// then a default made on demand.
TEST_F(TextureTest, SamplersComeFromTheTextureTheLinkOrADefault)
{
  SamplerParams nearest = TextureDefaultSamplerParams();
  nearest.filtering = TextureFiltering::None;
  Texture own("own", nearest, 0, Filled(2, 2, PixelFormat::RGBA8888, 0), false, false);
  EXPECT_EQ(own.GetSampler(), own.ownSampler.get());

  auto samplerAsset = std::make_shared<Asset>();
  samplerAsset->mType = KETYPE_Sampler;
  auto linkedSampler = std::make_shared<Sampler>(nearest);
  samplerAsset->mResource.SetShared(linkedSampler, KETYPE_Sampler);
  Texture linked;
  linked.samplerLink = AssetLink(samplerAsset);
  // The pointer is the asset's own object, not a copy, so the asset's resource keeps it alive.
  EXPECT_EQ(linked.GetSampler(), linkedSampler.get());

  Texture plain;
  Sampler* fallback = plain.GetSampler();
  EXPECT_EQ(plain.GetSampler(), fallback); // made once
  EXPECT_EQ(fallback->params.filtering, TextureFiltering::Linear);
  EXPECT_EQ(fallback->params.wrappingModeS, TextureWrap::ClampToEdge);
  const auto words = plain.GetSamplerHandle();
  // The pair is the handle's id and serial. Asking for it creates the sampler's backend resource
  // if there is none yet, so the id must not be 0.
  EXPECT_EQ(words.first, fallback->handle.GetId());
  EXPECT_NE(words.first, 0u);
  EXPECT_EQ(plain.GetSamplerRecord(), fallback);
}

TEST_F(TextureTest, DescriptionsRoundTripAndNameTheirLinks)
{
  Texture source;
  source.imageLink.mId = Guid::Generate();
  source.samplerLink.mId = Guid::Generate();
  source.usage = uint32_t(ResourceUsage::Dynamic);
  source.pixelFormat = uint32_t(PixelFormat::RGBA16f);
  XNode tree;
  // The same XSer call saves or loads depending on this flag. False makes it write the fields into
  // the tree.
  tree.loading = false;
  source.XSer(tree);
  ASSERT_NE(tree.FindChild("usage"), nullptr);
  // The usage is saved under its enum name rather than as a number.
  EXPECT_EQ(XNode::EnsureParsed(tree.FindChild("usage")->value).text, "Dynamic");

  MarkLoading(tree);
  Texture read;
  read.XSer(tree);
  EXPECT_EQ(read.usage, uint32_t(ResourceUsage::Dynamic));
  EXPECT_EQ(read.pixelFormat, uint32_t(PixelFormat::RGBA16f));
  EXPECT_EQ(read.imageLink.mId, source.imageLink.mId);
  KEAssetLinkSet links;
  read.CollectAssetLinks(links);
  // The image and sampler links have different generated ids, so the set keeps both.
  EXPECT_EQ(links.size(), 2u);

  // The registry's record of 901 is this class: a created value reads the same tree.
  KEAny made;
  ASSERT_TRUE(made.CreateDefault(KETYPE_Texture));
  MarkLoading(tree);
  // This call goes through the type record with an untyped pointer, so it works only if the
  // record's XSer belongs to the same class as the value that CreateDefault made.
  KETypeGetInfo(KETYPE_Texture)->XSer(tree, made.ValuePtr());
  EXPECT_EQ(made.AsRef<Texture>()->pixelFormat, uint32_t(PixelFormat::RGBA16f));
}

} // namespace
} // namespace ke::render
