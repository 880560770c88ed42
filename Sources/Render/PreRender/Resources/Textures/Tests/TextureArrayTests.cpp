// Texture arrays, light-probe volumes and normals textures against the Null backend.
#include "RenderResourceFixture.h"

#include "Core/Asset/AssetResources.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"

namespace ke::render {
namespace {

using TextureArrayTest = test::NullFrameTest;

// Links the asset without copying it, so a test that keeps its own pointer can later see whether
// the array took the image.
TextureArrayLayerImage Layer(const std::shared_ptr<Asset>& asset, uint32_t index,
                             TextureArrayAlignmentType alignment = TextureArrayAlignmentType::AlignToTopLeft)
{
  TextureArrayLayerImage layer;
  layer.image = AssetLink(asset);
  layer.index = index;
  layer.alignment = alignment;
  return layer;
}

TEST_F(TextureArrayTest, LayersAreWrittenInOrderAndIndicesOutsideAreSkipped)
{
  // Kept apart from the array so that each asset's resource can be checked after loading.
  std::vector<std::shared_ptr<Asset>> assets;
  TextureArray array;
  array.pixelFormat = PixelFormat::RGBA8888;
  array.width = array.height = 16;
  array.layers = 2;
  // Three images for two layers: the count mismatch is only logged, and the two layers that fit
  // are still made and written.
  for (uint32_t i = 0; i < 3; ++i) {
    assets.push_back(ImageAsset(Filled(16, 16, PixelFormat::RGB888, uint8_t(10 + i))));
    array.layerImages.push_back(Layer(assets.back(), i));
  }
  array.InitAfterLoad();
  EXPECT_TRUE(array.loaded);
  ASSERT_TRUE(array.texture.IsValid());
  const TextureDescription d = Describe(array.texture);
  EXPECT_EQ(d.type, TextureType::Texture2DArray);
  EXPECT_EQ(d.usage, ResourceUsage::Stream);
  EXPECT_EQ(d.layers, 2u);
  EXPECT_EQ(d.usageFlags, 6u);
  EXPECT_EQ(d.flags, 0u);
  EXPECT_GT(array.byteSize, 0u);
  EXPECT_TRUE(Logged("TextureArray: defined to have 2 layers but 3 layer images specified"));
  EXPECT_TRUE(Logged("TextureArray: invalid layer index 2"));
  const auto writes = Ops(RecordedOperationKind::TextureWrite);
  ASSERT_EQ(writes.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    // The last pair of a region is a half-open layer range, so layer 1 is written as 1 to 2.
    EXPECT_EQ(writes[i].region, (std::array<uint32_t, 6>{0, 16, 0, 16, i, i + 1}));
    EXPECT_EQ(writes[i].dataFormat, uint32_t(PixelFormat::RGBA8888)); // converted to the array's format
    EXPECT_FALSE(assets[i]->mResource.HasValue());
  }
  EXPECT_TRUE(assets[2]->mResource.HasValue()); // never taken
}

// The scripts' device texture listing: an asset-backed array made on the device stands as one row per
// source image with its share of the bytes; every other record, and an array whose asset holds no made
// storage, stands as the device lists it.
TEST_F(TextureArrayTest, DeviceTextureRowsExpandAssetArraysPerSourceImage)
{
  const std::shared_ptr<Asset> grass = ImageAsset(Filled(16, 16, PixelFormat::RGBA8888, 1), "grass");
  // A row is named by the asset's relative path when there is one, as for grass, and otherwise by
  // its name, as for rock.
  grass->mRelPath = "Textures/grass.png";
  const std::shared_ptr<Asset> rock = ImageAsset(Filled(16, 16, PixelFormat::RGBA8888, 2), "rock");
  // A link with an id but no loaded asset still gets a row, named "?".
  TextureArrayLayerImage missing;
  missing.image.mId = Guid::Generate();
  missing.index = 2;
  auto made = std::make_shared<TextureArray>();
  made->pixelFormat = PixelFormat::RGBA8888;
  made->width = made->height = 16;
  // Four layers but only three images: each row's share is counted by layers, 4096 / 4 = 1024
  // bytes, not 4096 / 3. The unused layer gets no row, so the three rows add up to 3072.
  made->layers = 4;
  made->layerImages = {Layer(grass, 0), Layer(rock, 1), missing};
  made->InitAfterLoad();
  ASSERT_TRUE(made->texture.IsValid());
  // Never initialised, so it has no storage and must not claim a device record even though it
  // comes first in the asset list.
  auto unmade = std::make_shared<TextureArray>();
  unmade->layerImages = {Layer(grass, 0)};
  const auto arrayAsset = [](const std::shared_ptr<TextureArray>& array) {
    auto asset = std::make_shared<Asset>();
    asset->mType = TextureArray::kType;
    asset->mResource.SetShared(array, TextureArray::kType);
    return asset;
  };
  // The serial of the storage handle is what ties a device record to the array that made it.
  const uint64_t key = made->texture.GetSerial();
  // Only the second record should expand. The first carries a serial that is not the array's, the
  // third has an unnamed type and must fall back to "Unknown", and the last has the right serial
  // but no layers, where a share would mean dividing by zero.
  const std::vector<LiveTextureInfo> live = {
      {"sky", TextureType::TextureCube, 64, 64, 6, 98304, key + 100},
      {"Texture Array", TextureType::Texture2DArray, 16, 16, 4, 4096, key},
      {"odd", static_cast<TextureType>(9), 2, 2, 1, 16, 0},
      {"flat", TextureType::Texture2DArray, 8, 8, 0, 256, key}, // no layers: nothing to share
  };
  // The asset list mixes in a null pointer and a plain image asset, both of which have to be
  // passed over.
  const std::vector<GpuTextureRow> rows =
      ListGpuTextureRows(live, {arrayAsset(unmade), nullptr, arrayAsset(made), grass});
  // Expanded rows take the place of their record, so the device's order is kept around them.
  const std::vector<GpuTextureRow> expected = {
      {"sky", "Cube", 64, 64, 6, 98304},
      {"Textures/grass.png", "2D Array", 16, 16, 1, 1024},
      {"rock", "2D Array", 16, 16, 1, 1024},
      {"?", "2D Array", 16, 16, 1, 1024},
      {"odd", "Unknown", 2, 2, 1, 16},
      {"flat", "2D Array", 8, 8, 0, 256},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].type, expected[i].type);
    EXPECT_EQ(rows[i].width, expected[i].width);
    EXPECT_EQ(rows[i].height, expected[i].height);
    EXPECT_EQ(rows[i].layers, expected[i].layers);
    EXPECT_EQ(rows[i].bytes, expected[i].bytes);
  }
}

TEST_F(TextureArrayTest, AlignmentPlacesOrScalesTheSource)
{
  TextureArray array;
  array.width = array.height = 128;
  const Image source = Filled(64, 64, PixelFormat::RGBA8888, 255);
  // First byte of a four-byte texel; it is enough here because the images are filled with one
  // value.
  const auto at = [](const Image& image, uint32_t x, uint32_t y) {
    return image.levels[0].data[(uint64_t(y) * image.levels[0].width + x) * 4];
  };
  // A 64 x 64 source in a 128 x 128 layer covers 64 to 127 on both axes. (70, 70) and (100, 100)
  // fall inside; (100, 10) is inside across but above it, so it stays zero like (10, 10).
  const Image corner = array.AlignLayerImage(source, TextureArrayAlignmentType::AlignToBottomRight);
  ASSERT_EQ(corner.levels[0].width, 128u);
  EXPECT_EQ(at(corner, 100, 100), 255);
  EXPECT_EQ(at(corner, 70, 70), 255);
  EXPECT_EQ(at(corner, 10, 10), 0);
  EXPECT_EQ(at(corner, 100, 10), 0);

  const Image topLeft = array.AlignLayerImage(source, TextureArrayAlignmentType::AlignToTopLeft);
  EXPECT_EQ(topLeft.levels[0].width, 64u); // written at the origin with its own size

  // Both sides are brought to the layer's size, so the 2:1 source is squeezed to a square rather
  // than keeping its shape.
  const Image scaled = array.AlignLayerImage(Filled(256, 128, PixelFormat::RGBA8888, 200),
                                             TextureArrayAlignmentType::ScaleToFit);
  EXPECT_EQ(scaled.levels[0].width, 128u);
  EXPECT_EQ(scaled.levels[0].height, 128u);
  EXPECT_EQ(at(scaled, 64, 64), 200);

  // A source without pixels has nothing to place or scale from.
  Image empty;
  // With a usable format set, the lack of pixels is the only reason left for an empty result.
  empty.format = PixelFormat::RGBA8888;
  EXPECT_TRUE(array.AlignLayerImage(empty, TextureArrayAlignmentType::ScaleToFit).levels.empty());
}

TEST_F(TextureArrayTest, LayerWritesRefuseMipsAndAFailedCreationIsNotRetried)
{
  const Image layer = Filled(8, 8, PixelFormat::RGBA8888, 1);
  {
    TextureArray failed;
    failed.pixelFormat = PixelFormat::RGBA8888;
    failed.layers = 2;
    // The write makes the storage on first use, so no InitAfterLoad comes before it in this test.
    EXPECT_FALSE(failed.UpdateByImage(layer, 0, 0, 0)); // width 0: no storage
    EXPECT_TRUE(Logged("TextureArray: failed to create GPU resource"));
    EXPECT_TRUE(Logged("image or texture not valid"));
    EXPECT_FALSE(failed.loaded);
    // Later writes and binds find it initialised: no second attempt, no second warning.
    failed.width = failed.height = 8;
    // Clears the first warning, or the check that it is not logged again would find the old one.
    log.Reset();
    EXPECT_FALSE(failed.UpdateByImage(layer, 0, 0, 0));
    EXPECT_FALSE(failed.GetTexture().IsValid());
    EXPECT_FALSE(Logged("TextureArray: failed to create GPU resource"));
    EXPECT_FALSE(failed.loaded);
  }

  // Sizes from a description are outside data: beyond the device limits nothing is made.
  TextureArray huge;
  huge.pixelFormat = PixelFormat::RGBA8888;
  huge.layers = 2;
  huge.width = 8;
  // Only the height is out of range, so one oversized side is enough for a refusal before anything
  // is made.
  huge.height = 100000;
  EXPECT_FALSE(huge.UpdateByImage(layer, 0, 0, 0));
  EXPECT_TRUE(Logged("TextureArray::CreateStorage: texture 'Texture Array' of 8 x 100000 x 1 with 2 layers and 1 "
                     "levels is outside the device limits"));

  TextureArray array;
  array.pixelFormat = PixelFormat::RGBA8888;
  array.layers = 2;
  array.width = array.height = 8;
  ASSERT_TRUE(array.UpdateByImage(layer, 0, 0, 1));
  EXPECT_TRUE(array.loaded);
  EXPECT_EQ(Ops(RecordedOperationKind::TextureWrite).back().region, (std::array<uint32_t, 6>{0, 8, 0, 8, 1, 2}));
  // The 8-wide image at x = 4 would end at 12 in a layer of 8; it is refused as a whole, not cut
  // off.
  EXPECT_FALSE(array.UpdateByImage(layer, 4, 0, 0)); // outside the layer
  EXPECT_FALSE(array.UpdateByImage(layer, 0, 0, 2)); // outside the array

  Image mipped = Filled(8, 8, PixelFormat::RGBA8888, 1);
  // The extra level has a null data pointer, so the refusal has to come from the level count
  // before any level is read.
  mipped.levels.push_back({4, 4, 1, nullptr, 0});
  EXPECT_FALSE(array.UpdateByImage(mipped, 0, 0, 0));
  EXPECT_TRUE(Logged("mipmaps are not supported"));
  // Bytes but no levels: unlike the refusals above, this returns true and only logs that there is
  // no data.
  Image levelless;
  levelless.format = PixelFormat::RGBA8888;
  levelless.pixels.resize(4);
  EXPECT_TRUE(array.UpdateByImage(levelless, 0, 0, 0));
  EXPECT_TRUE(Logged("input image has no data"));
}

TEST_F(TextureArrayTest, DescriptionsRoundTrip)
{
  TextureArray source;
  source.usage = ResourceUsage::Dynamic;
  source.pixelFormat = PixelFormat::RGBA16U;
  source.width = 32, source.height = 16, source.layers = 3;
  auto asset = ImageAsset(Filled(1, 1, PixelFormat::RGBA8888, 0));
  source.layerImages.push_back(Layer(asset, 2, TextureArrayAlignmentType::AlignToCenter));
  source.layerImages.push_back(Layer(asset, 1, TextureArrayAlignmentType::ScaleToFit));
  XNode tree;
  source.XSer(tree);
  ASSERT_NE(tree.FindChild("layerImages"), nullptr);
  EXPECT_EQ(tree.FindChild("layerImages")->children.size(), 2u);
  MarkLoading(tree);
  TextureArray read;
  // Stale entries in the target: reading has to replace the list, so the count ends at 2 rather
  // than 5 or 7.
  read.layerImages.resize(5);
  read.XSer(tree);
  EXPECT_EQ(read.usage, ResourceUsage::Dynamic);
  EXPECT_EQ(read.pixelFormat, PixelFormat::RGBA16U);
  EXPECT_EQ(read.width, 32u);
  EXPECT_EQ(read.layers, 3u);
  ASSERT_EQ(read.layerImages.size(), 2u);
  // Index 2 was written first, so the list keeps its own order and is not sorted by layer index.
  EXPECT_EQ(read.layerImages[0].index, 2u);
  EXPECT_EQ(read.layerImages[1].alignment, TextureArrayAlignmentType::ScaleToFit);
  EXPECT_EQ(read.layerImages[1].image.mId, asset->mId);
  // Both layers link the same asset, which the set holds once.
  KEAssetLinkSet links;
  read.CollectAssetLinks(links);
  EXPECT_EQ(links.size(), 2u); // the empty sampler link and the one image
}

using LightProbeTest = test::NullFrameTest;

TEST_F(LightProbeTest, VolumesStoreWideFormatsAndWriteBoxes)
{
  LightProbeTexture probe;
  // Three half-float channels are stored as four, while the write keeps the source layout; the
  // checks below look at both formats.
  probe.pixelFormat = PixelFormat::RGB16f;
  probe.dimensions = Vec3i(8, 4, 4);
  auto asset = ImageAsset(Filled(8, 4, PixelFormat::RGB16f, 0, 4));
  probe.image = AssetLink(asset);
  probe.CreateStorage();
  ASSERT_TRUE(probe.texture.IsValid());
  const TextureDescription d = Describe(probe.texture);
  EXPECT_EQ(d.type, TextureType::Texture3D);
  EXPECT_EQ(d.usage, ResourceUsage::Dynamic);
  EXPECT_EQ(d.format, PixelFormat::RGBA16f);
  EXPECT_EQ(d.usageFlags, 6u);
  EXPECT_EQ(d.flags, 0u);
  // As with the other image-backed textures, the probe takes the image out of its asset.
  EXPECT_FALSE(asset->mResource.HasValue());
  auto writes = Ops(RecordedOperationKind::TextureWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].dataFormat, uint32_t(PixelFormat::RGB16f));
  EXPECT_EQ(writes[0].region, (std::array<uint32_t, 6>{0, 8, 0, 4, 0, 4}));

  const Image box = Filled(4, 4, PixelFormat::RGB16f, 1, 2);
  // The 4 x 4 x 2 box at (4, 0, 2) ends exactly at the volume's far corner (8, 4, 4), the last
  // position that fits.
  ASSERT_TRUE(probe.UpdateByImage(&box, 4, 0, 2));
  EXPECT_EQ(Ops(RecordedOperationKind::TextureWrite).back().region, (std::array<uint32_t, 6>{4, 8, 0, 4, 2, 4}));
  // Starting at x = 6 the box would end at 10, past the width of 8.
  EXPECT_FALSE(probe.UpdateByImage(&box, 6, 0, 0)); // past the volume
  EXPECT_FALSE(probe.UpdateByImage(nullptr, 0, 0, 0));
  EXPECT_TRUE(Logged("LightProbeTexture::UpdateByImage: not valid"));

  // An explicit second creation makes new storage.
  const uint64_t first = probe.texture.GetId();
  probe.CreateStorage();
  EXPECT_NE(probe.texture.GetId(), first);
}

// A failed creation is not tried again by later writes; only an explicit creation is.
TEST_F(LightProbeTest, AFailedCreationIsNotRetriedImplicitly)
{
  LightProbeTexture probe;
  probe.pixelFormat = PixelFormat::RGBA8888;
  const Image box = Filled(2, 2, PixelFormat::RGBA8888, 1, 2);
  EXPECT_FALSE(probe.UpdateByImage(&box, 0, 0, 0)); // no dimensions yet
  // The flag records that creation was attempted, not that it worked, and this is what holds back
  // the next implicit attempt.
  EXPECT_TRUE(probe.storageCreated);
  // The dimensions now match the box, so only the remembered attempt can make the next write fail.
  probe.dimensions = Vec3i(2, 2, 2);
  EXPECT_FALSE(probe.UpdateByImage(&box, 0, 0, 0));
  EXPECT_FALSE(probe.texture.IsValid());
  probe.CreateStorage();
  EXPECT_TRUE(probe.texture.IsValid());
  EXPECT_TRUE(probe.UpdateByImage(&box, 0, 0, 0));
}

// The caller picks the byte count, so a buffer can be made to fit its texels exactly or to fall
// short. The type on the asset and the one on its resource agree, as the normals texture looks for
// this kind of data.
std::shared_ptr<Asset> BinDataAsset(size_t bytes)
{
  auto asset = std::make_shared<Asset>();
  asset->mType = KETYPE_BinData;
  auto data = std::make_shared<BinDataResource>();
  data->mBytes.assign(bytes, 0xAB);
  asset->mResource.SetShared(data, KETYPE_BinData);
  return asset;
}

TEST_F(LightProbeTest, NormalsTexturesAreStaticUInt32AndNeedTheirWholeData)
{
  HUNormalsTexture normals;
  normals.usage = ResourceUsage::Dynamic; // ignored
  normals.dimensions = Vec2i(4, 2);
  // 4 x 2 texels of four bytes need 32 bytes; the 31 used further down are one short.
  auto asset = BinDataAsset(4 * 2 * 4);
  normals.data = AssetLink(asset);
  normals.CreateStorage();
  ASSERT_TRUE(normals.texture.IsValid());
  const TextureDescription d = Describe(normals.texture);
  EXPECT_EQ(d.format, PixelFormat::UInt32);
  EXPECT_EQ(d.usage, ResourceUsage::Static); // whatever the description says
  EXPECT_EQ(d.type, TextureType::Texture2D);
  EXPECT_TRUE(asset->mResource.HasValue()); // the data asset stays loaded

  HUNormalsTexture shortData;
  shortData.dimensions = Vec2i(4, 2);
  shortData.data = AssetLink(BinDataAsset(31));
  shortData.CreateStorage();
  EXPECT_FALSE(shortData.texture.IsValid());
  EXPECT_TRUE(Logged("HUNormalsTexture::CreateStorage: 31 bytes of data for 4 x 2 texels"));

  HUNormalsTexture notData;
  notData.dimensions = Vec2i(1, 1);
  // A 1 x 1 RGBA8888 image holds the four bytes that one texel needs, so it is turned down for its
  // kind and not for its size.
  notData.data = AssetLink(ImageAsset(Filled(1, 1, PixelFormat::RGBA8888, 0)));
  notData.CreateStorage();
  EXPECT_FALSE(notData.texture.IsValid());

  XNode tree;
  normals.XSer(tree);
  MarkLoading(tree);
  HUNormalsTexture read;
  read.XSer(tree);
  EXPECT_EQ(read.dimensions, Vec2i(4, 2));
  // The storage ignores the usage, yet the description keeps it, so a round trip does not turn it
  // into Static.
  EXPECT_EQ(read.usage, ResourceUsage::Dynamic);
}

} // namespace
} // namespace ke::render
