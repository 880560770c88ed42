// The texture resources on the GL backend: made through the pre-render, written directly
// or through a replayed frame, and read back from the GL storage.
#include "GLResourceFixture.h"

#include "Core/Asset/AssetResources.h"
#include "Core/Image/PixelFormatInfo.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"
#include "Render/PreRender/Resources/Textures/TextureResources.h"

namespace ke::render {
namespace {

using TextureGLTest = test::GLResourceTest;
using test::Pattern;

// The bytes of all levels of `image` after conversion to `format`.
std::vector<uint8_t> Converted(Image image, PixelFormat format)
{
  // The image comes by value, so converting it leaves the caller's copy as it was. The tests use
  // this CPU conversion as the reference for what GL should hold.
  EXPECT_TRUE(image.ConvertOrCopyImageFormat(format));
  return image.pixels;
}

TEST_F(TextureGLTest, ConstructedImagesReadBackInTheirStorageFormat)
{
  struct Case
  {
    PixelFormat format;
    uint32_t depth;
    bool cube;
    PixelFormat storage;
  };
  // The storage column is what the backend is expected to hold: RGB888 gains a fourth channel,
  // whereas SRGB888 stays as it is.
  const Case cases[] = {
      {PixelFormat::RGBA8888, 1, false, PixelFormat::RGBA8888},
      {PixelFormat::RGB888, 1, false, PixelFormat::RGBA8888},
      {PixelFormat::SRGB888, 1, false, PixelFormat::SRGB888},
      {PixelFormat::RGBA8888, 4, false, PixelFormat::RGBA8888},
      {PixelFormat::RGBA8888, 1, true, PixelFormat::RGBA8888},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << PixelFormatToString(c.format) << " depth " << c.depth << " cube " << c.cube);
    if (!Pre().IsPixelFormatSupported(c.storage)) continue; // sRGB needs its extension
    // Cube faces have to be square; the other images are 8 x 4 so that swapped sides would show.
    const Image source = Pattern(c.cube ? 4 : 8, 4, c.format, c.depth, c.cube);
    // The texture gets its own copy, so the source is still there for the comparison.
    Texture texture("t", TextureDefaultSamplerParams(), 0, Image(source), true, false);
    ASSERT_TRUE(texture.handle.IsValid());
    // A valid handle only shows that the creation was accepted, so the frame has to be replayed
    // before the texels can be read.
    ASSERT_TRUE(Replay());
    EXPECT_TRUE(test::SameBytes(Read(texture.handle, c.storage), Converted(source, c.storage)));
  }
  // BGR images are held as BGRA, which GL offers only with its extension: without it the
  // texture is refused with a message rather than made in another channel order.
  const Image bgr = Pattern(8, 4, PixelFormat::BGR888);
  Texture texture("bgr", TextureDefaultSamplerParams(), 0, Image(bgr), true, false);
  if (!Pre().IsPixelFormatSupported(PixelFormat::BGRA8888)) {
    EXPECT_FALSE(texture.handle.IsValid());
    return;
  }
  ASSERT_TRUE(texture.handle.IsValid());
  ASSERT_TRUE(Replay());
  EXPECT_TRUE(test::SameBytes(Read(texture.handle, PixelFormat::BGRA8888), Converted(bgr, PixelFormat::BGRA8888)));
}

TEST_F(TextureGLTest, RewritesAndTilesReachTheStorageThroughTheFrame)
{
  const Image source = Pattern(8, 4, PixelFormat::RGB888);
  Texture texture("t", TextureDefaultSamplerParams(), 0, Image(source), true, false);
  ASSERT_TRUE(texture.handle.IsValid());
  ASSERT_TRUE(Replay());
  // A new image in place of the old one, then a tile over part of it.
  texture.image = Pattern(8, 4, PixelFormat::RGB888, 1, false, 99);
  // Copied before Update, so the expected bytes do not depend on what Update leaves in the
  // texture's image.
  const Image second = texture.image;
  ASSERT_TRUE(texture.Update(false));
  const Image tile = Pattern(3, 2, PixelFormat::RGB888, 1, false, 200);
  // Recorded after the full rewrite in the same frame. The order matters: replayed the other way
  // round, the rewrite would wipe out the tile.
  ASSERT_TRUE(texture.UpdateByImage(tile, 4, 1, 0));
  // Nothing reaches GL before the frame is replayed.
  EXPECT_TRUE(test::SameBytes(Read(texture.handle, PixelFormat::RGBA8888), Converted(source, PixelFormat::RGBA8888)));
  ASSERT_TRUE(Replay());

  // The tile is 3 x 2 texels at (4, 1) in an image 8 wide, so its rows start at bytes (1 * 8 + 4)
  // * 4 = 48 and (2 * 8 + 4) * 4 = 80, each 12 bytes long. Everything outside them must still be
  // the second image.
  std::vector<uint8_t> expected = Converted(second, PixelFormat::RGBA8888);
  const std::vector<uint8_t> tileRGBA = Converted(tile, PixelFormat::RGBA8888);
  for (uint32_t y = 0; y < 2; ++y)
    std::memcpy(expected.data() + ((y + 1) * 8 + 4) * 4, tileRGBA.data() + y * 3 * 4, 3 * 4);
  EXPECT_TRUE(test::SameBytes(Read(texture.handle, PixelFormat::RGBA8888), expected));
}

TEST_F(TextureGLTest, GeneratedMipsKeepTheTopLevelAndFillTheChain)
{
  // Each channel has its own value, so a swapped channel shows as well as a level that was never
  // filled.
  Image flat(Vec2ui(8, 8), PixelFormat::RGBA8888);
  for (size_t i = 0; i < flat.pixels.size(); i += 4) flat.pixels[i] = 40, flat.pixels[i + 1] = 80,
                                                     flat.pixels[i + 2] = 120, flat.pixels[i + 3] = 255;
  Texture texture("m", TextureDefaultSamplerParams(), 0, Image(flat), true, true);
  ASSERT_TRUE(texture.handle.IsValid());
  ASSERT_TRUE(Replay());
  // An 8 x 8 image halves to 4, 2 and 1, which makes four levels and 64 + 16 + 4 + 1 = 85 texels.
  ASSERT_EQ(Storage(texture.handle)->Description().levelCount, 4u);
  const std::vector<uint8_t> levels = Read(texture.handle, PixelFormat::RGBA8888, 0, 4);
  ASSERT_EQ(levels.size(), (64u + 16 + 4 + 1) * 4);
  // A flat image averages to itself on every level.
  for (size_t i = 0; i < levels.size(); i += 4)
    ASSERT_EQ((std::array<uint8_t, 4>{levels[i], levels[i + 1], levels[i + 2], levels[i + 3]}),
              (std::array<uint8_t, 4>{40, 80, 120, 255}))
        << "texel " << i / 4;
}

TEST_F(TextureGLTest, ImageAssetsConvertToTheRequestedFormat)
{
  const Image source = Pattern(4, 4, PixelFormat::RGB888);
  auto asset = ImageAsset(Image(source));
  Texture texture;
  texture.imageLink = AssetLink(asset);
  // The asset holds RGB888; the requested format decides what the storage and its data become.
  texture.pixelFormat = uint32_t(PixelFormat::RGBA8888);
  texture.LoadFromImageLink();
  ASSERT_TRUE(texture.handle.IsValid());
  ASSERT_TRUE(Replay());
  EXPECT_EQ(Storage(texture.handle)->Description().format, PixelFormat::RGBA8888);
  EXPECT_TRUE(test::SameBytes(Read(texture.handle, PixelFormat::RGBA8888), Converted(source, PixelFormat::RGBA8888)));
  // The same texels read back in the source's own layout.
  EXPECT_TRUE(test::SameBytes(Read(texture.handle, PixelFormat::RGB888), source.pixels));
  EXPECT_FALSE(asset->mResource.HasValue());
}

// A DDS file of the given size, format and mip count followed by patterned texel bytes.
std::string DdsFile(uint32_t width, uint32_t height, uint32_t mips, const char* fourCC, uint32_t dxgi,
                    size_t pixelBytes)
{
  // The header helper leaves out the texels, so they are appended here; the byte pattern makes a
  // shifted or swapped level visible.
  std::string bytes = test::DdsHeader(width, height, mips, fourCC, dxgi);
  for (size_t i = 0; i < pixelBytes; ++i) bytes.push_back(char(uint8_t(i * 11 + 3)));
  return bytes;
}

TEST_F(TextureGLTest, RawDdsFilesKeepEveryLevelsBytes)
{
  struct Case
  {
    const char* label;
    std::string bytes;
    size_t header;
    PixelFormat format;
    uint32_t levels;
  };
  // A 4 x 4 image of four-byte texels has levels of 64, 16 and 4 bytes. DXT1 packs 4 x 4 texels
  // into 8 bytes, so 8 x 4 takes 16, and a mip count of 0 in the header stands for one level.
  const Case cases[] = {
      {"DX10 RGBA8888 with mips", DdsFile(4, 4, 3, "DX10", 28, 64 + 16 + 4), 148, PixelFormat::RGBA8888, 3},
      {"DXT1", DdsFile(8, 4, 0, "DXT1", 0, 16), 128, PixelFormat::DXT1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!Pre().IsPixelFormatSupported(c.format)) continue;
    auto asset = std::make_shared<Asset>();
    asset->mType = KETYPE_Image;
    asset->mExtension = "dds";
    asset->mName = "raw";
    // The asset has only its file content and extension, no decoded resource, so the first request
    // for the handle has to do the loading.
    asset->mContent = c.bytes;
    Texture texture;
    texture.imageLink = AssetLink(asset);
    ASSERT_TRUE(texture.GetResourceHandle().IsValid());
    ASSERT_TRUE(Replay());
    // The texels start after 148 bytes when the DX10 part is present and after 128 otherwise; a
    // wrong offset would compare header bytes.
    const auto* texels = reinterpret_cast<const uint8_t*>(c.bytes.data()) + c.header;
    // The file stores its levels largest first with no gaps, the same order in which Read returns
    // them.
    EXPECT_TRUE(test::SameBytes(Read(texture.handle, c.format, 0, c.levels),
                                std::vector<uint8_t>(texels, texels + (c.bytes.size() - c.header))));
  }
}

TEST_F(TextureGLTest, ArrayLayersArriveConvertedThroughTheFrame)
{
  std::vector<Image> sources;
  TextureArray array;
  array.pixelFormat = PixelFormat::RGBA8888;
  array.width = array.height = 8;
  array.layers = 3;
  for (uint32_t i = 0; i < 3; ++i) {
    // Seeds 0, 50 and 100 make the three layers differ, so a mix-up between them cannot pass.
    sources.push_back(Pattern(8, 8, PixelFormat::RGB888, 1, false, uint8_t(50 * i)));
    TextureArrayLayerImage layer;
    layer.image = AssetLink(ImageAsset(Image(sources.back())));
    // Written in reverse, so a layer landing in the wrong slot shows.
    layer.index = 2 - i;
    array.layerImages.push_back(std::move(layer));
  }
  array.InitAfterLoad();
  ASSERT_TRUE(array.texture.IsValid());
  ASSERT_TRUE(Replay());
  // Slot i holds source 2 - i, so the expected bytes are put together in slot order.
  std::vector<uint8_t> expected;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t> layer = Converted(sources[2 - i], PixelFormat::RGBA8888);
    expected.insert(expected.end(), layer.begin(), layer.end());
  }
  EXPECT_TRUE(test::SameBytes(Read(array.texture, PixelFormat::RGBA8888), expected));

  // A tile into the middle layer only.
  const Image tile = Pattern(2, 2, PixelFormat::RGBA8888, 1, false, 7);
  // A 2 x 2 tile at (6, 6) fills the last corner of an 8 x 8 layer.
  ASSERT_TRUE(array.UpdateByImage(tile, 6, 6, 1));
  ASSERT_TRUE(Replay());
  // Layer 1 starts at byte 256. The tile's rows go to 256 + (6 * 8 + 6) * 4 = 472 and 504, and the
  // second ends at 512, right where layer 2 begins. Comparing the whole array shows that the outer
  // layers were left alone.
  for (uint32_t y = 0; y < 2; ++y)
    std::memcpy(expected.data() + 8 * 8 * 4 + ((y + 6) * 8 + 6) * 4, tile.pixels.data() + y * 2 * 4, 2 * 4);
  EXPECT_TRUE(test::SameBytes(Read(array.texture, PixelFormat::RGBA8888), expected));
}

TEST_F(TextureGLTest, LightProbeVolumesTakeTheirImageAndBoxes)
{
  LightProbeTexture probe;
  probe.pixelFormat = PixelFormat::RGBA8888;
  probe.dimensions = Vec3i(4, 4, 4);
  const Image volume = Pattern(4, 4, PixelFormat::RGBA8888, 4);
  probe.image = AssetLink(ImageAsset(Image(volume)));
  probe.CreateStorage();
  ASSERT_TRUE(probe.texture.IsValid());
  ASSERT_TRUE(Replay());
  EXPECT_TRUE(test::SameBytes(Read(probe.texture, PixelFormat::RGBA8888), volume.pixels));

  // A 2 x 2 x 2 box at (1, 2, 1).
  const Image box = Pattern(2, 2, PixelFormat::RGBA8888, 2, false, 33);
  ASSERT_TRUE(probe.UpdateByImage(&box, 1, 2, 1));
  ASSERT_TRUE(Replay());
  std::vector<uint8_t> expected = volume.pixels;
  // Slices are 4 x 4 texels, so the first box row goes to ((1 * 4 + 2) * 4 + 1) * 4 = byte 100.
  // Each row is 8 bytes, and the box rows lie packed without the volume's stride.
  for (uint32_t z = 0; z < 2; ++z)
    for (uint32_t y = 0; y < 2; ++y)
      std::memcpy(expected.data() + (((z + 1) * 4 + y + 2) * 4 + 1) * 4, box.pixels.data() + (z * 2 + y) * 2 * 4,
                  2 * 4);
  EXPECT_TRUE(test::SameBytes(Read(probe.texture, PixelFormat::RGBA8888), expected));
}

TEST_F(TextureGLTest, HalfFloatProbesWidenToFourChannels)
{
  // RGB16f texels of exact halves (0, 0.5, 1, 2, -1), held as RGBA16f; read as floats.
  const uint16_t halves[] = {0x0000, 0x3800, 0x3C00, 0x4000, 0xBC00};
  // Matches the half-float bit patterns above entry by entry; the values are exact in both
  // formats, so the comparison needs no tolerance.
  const float values[] = {0.0f, 0.5f, 1.0f, 2.0f, -1.0f};
  Image volume(Vec2ui(4, 2), 2, false, PixelFormat::RGB16f);
  auto* h = reinterpret_cast<uint16_t*>(volume.pixels.data());
  const size_t channels = volume.pixels.size() / 2;
  // The i / 5 term shifts the order after every five channels, so the pattern does not simply
  // repeat. Channels 0 to 4 take entries 0, 3, 1, 4, 2, and channel 5 takes entry (15 + 1) % 5 =
  // 1.
  for (size_t i = 0; i < channels; ++i) h[i] = halves[(i * 3 + i / 5) % 5];
  LightProbeTexture probe;
  probe.pixelFormat = PixelFormat::RGB16f;
  probe.dimensions = Vec3i(4, 2, 2);
  probe.image = AssetLink(ImageAsset(Image(volume)));
  probe.CreateStorage();
  ASSERT_TRUE(probe.texture.IsValid());
  ASSERT_TRUE(Replay());
  EXPECT_EQ(Storage(probe.texture)->Description().format, PixelFormat::RGBA16f);
  const std::vector<uint8_t> read = Read(probe.texture, PixelFormat::RGBA32f);
  // 48 source channels are 16 texels, each read back as four floats of four bytes, 256 bytes in
  // all.
  ASSERT_EQ(read.size(), channels / 3 * 16);
  std::vector<float> floats(read.size() / 4);
  std::memcpy(floats.data(), read.data(), read.size());
  // The channel number in the source is t * 3 + c, as the fourth channel exists only in the
  // storage. Texel 1, channel 2 is source channel 5, which holds 0.5.
  for (size_t t = 0; t < channels / 3; ++t) {
    for (size_t c = 0; c < 3; ++c)
      ASSERT_EQ(floats[t * 4 + c], values[((t * 3 + c) * 3 + (t * 3 + c) / 5) % 5]) << "texel " << t << " channel " << c;
    // The source has no fourth channel; the widened storage must give it 1.
    ASSERT_EQ(floats[t * 4 + 3], 1.0f) << "texel " << t;
  }
}

TEST_F(TextureGLTest, NormalsTexturesHoldTheirDataWordForWord)
{
  auto asset = std::make_shared<Asset>();
  asset->mType = KETYPE_BinData;
  auto data = std::make_shared<BinDataResource>();
  for (uint32_t i = 0; i < 4 * 3; ++i) {
    // An odd factor keeps the twelve products distinct modulo 2^32, so a misplaced word is
    // noticed.
    const uint32_t word = 0x9E3779B9u * (i + 1);
    const auto* b = reinterpret_cast<const uint8_t*>(&word);
    data->mBytes.insert(data->mBytes.end(), b, b + 4);
  }
  asset->mResource.SetShared(data, KETYPE_BinData);
  HUNormalsTexture normals;
  normals.dimensions = Vec2i(4, 3);
  normals.data = AssetLink(asset);
  normals.CreateStorage();
  ASSERT_TRUE(normals.texture.IsValid());
  ASSERT_TRUE(Replay());
  // The data resource is shared with the asset and still holds its bytes after the upload, so it
  // serves as the reference.
  EXPECT_TRUE(test::SameBytes(Read(normals.texture, PixelFormat::UInt32), data->mBytes));
}

TEST_F(TextureGLTest, SkyboxFacesMatchTheConverterOnTheCPU)
{
  const Image panorama = Pattern(64, 32, PixelFormat::RGB888);
  for (SkyTextureType type : {SkyTextureType::Dome, SkyTextureType::Sphere}) {
    SCOPED_TRACE(int(type));
    const Vec4f colour(0.2f, 0.4f, 0.8f, 1.0f);
    // The reference comes from the same converter with the same arguments, so this test covers the
    // upload and the face order in GL, not the conversion itself.
    const Image cube = SkyboxTexture::ConvertToCubemap(panorama, colour, 0.5f, type);
    ASSERT_TRUE(cube.IsCubemap());
    // A fresh sky box for each type, so the first load makes the storage and the later cube load
    // has to reuse it.
    SkyboxTexture sky;
    ASSERT_TRUE(sky.LoadFromImage(Image(panorama), type, colour, 0.5f));
    ASSERT_TRUE(sky.texture.IsValid());
    ASSERT_TRUE(Replay());
    // The converted cube keeps the panorama's three channels and the storage has four, so the
    // reference is widened first.
    EXPECT_TRUE(test::SameBytes(Read(sky.texture, PixelFormat::RGBA8888), Converted(cube, PixelFormat::RGBA8888)));

    // A ready-made cube rewrites all six faces through the frame.
    const Image faces = Pattern(kSkyboxFaceSize, kSkyboxFaceSize, PixelFormat::RGBA8888, 1, true, 5);
    ASSERT_TRUE(sky.LoadFromImage(Image(faces), SkyTextureType::Cube, Vec4f(), 1.0f));
    ASSERT_TRUE(Replay());
    // These faces already have the storage's format and are not resampled, so they are compared
    // byte for byte without conversion.
    EXPECT_TRUE(test::SameBytes(Read(sky.texture, PixelFormat::RGBA8888), faces.pixels));
  }
}

} // namespace
} // namespace ke::render
