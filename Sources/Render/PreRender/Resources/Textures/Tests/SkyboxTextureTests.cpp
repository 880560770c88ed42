// Sky-box textures: the cube face directions, the seam blend, the panorama conversions
// and the storage of the converted cube on the Null backend.
#include "RenderResourceFixture.h"

#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"

#include <cmath>
#include <cstring>

namespace ke::render {
namespace {

using SkyboxTest = test::NullFrameTest;

// Edge length of a cube face. Converted panoramas come out at this size whatever their own size,
// so the tests use it both for indexing and for the expected extents.
constexpr uint32_t N = kSkyboxFaceSize;

// Reads one channel straight from level 0, where the six faces lie one after another as N x N
// blocks. The channel counts in units of T, not bytes: channel 1 of a 12-byte float texel starts 4
// bytes in. Widening the face index first keeps the whole offset in 64 bits, and memcpy needs no
// alignment of the source.
template <typename T>
T CubeTexel(const Image& cube, uint32_t face, uint32_t x, uint32_t y, uint32_t texelBytes, uint32_t channel = 0)
{
  T v;
  std::memcpy(&v, cube.levels[0].data + ((uint64_t(face) * N + y) * N + x) * texelBytes + channel * sizeof(T),
              sizeof(T));
  return v;
}

// The face order pinned here is +X, -X, +Y, -Y, +Z, -Z. The conversion tests below rely on it when
// they take face 2 as up, face 3 as down and face 4 as the horizon.
TEST(CubeFaceDirection, FacesPointAlongTheirAxes)
{
  struct Case
  {
    int face;
    Vec3f centre;
  };
  const Case cases[] = {{0, {1, 0, 0}}, {1, {-1, 0, 0}}, {2, {0, 1, 0}},
                        {3, {0, -1, 0}}, {4, {0, 0, 1}}, {5, {0, 0, -1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face);
    const Vec3f d = CubeFaceDirection(0, 0, c.face);
    EXPECT_FLOAT_EQ(d.x, c.centre.x);
    EXPECT_FLOAT_EQ(d.y, c.centre.y);
    EXPECT_FLOAT_EQ(d.z, c.centre.z);
    // A corner such as (1, -1, 1) has a squared length of 3 before scaling, so a result of 1 shows
    // that the direction is normalised.
    const Vec3f corner = CubeFaceDirection(1, -1, c.face);
    EXPECT_NEAR(corner.x * corner.x + corner.y * corner.y + corner.z * corner.z, 1.0f, 1e-6f);
  }
  // Faces are numbered 0 to 5; an index past the end gives a zero direction instead of one
  // borrowed from another face.
  const Vec3f none = CubeFaceDirection(0.5f, 0.5f, 6);
  EXPECT_EQ(none.x + none.y + none.z, 0.0f);
  // +X at u = 1 turns towards -Z, at v = 1 downwards.
  const Vec3f d = CubeFaceDirection(1, 1, 0);
  EXPECT_LT(d.z, 0.0f);
  EXPECT_LT(d.y, 0.0f);
}

TEST(SkyboxSeam, RowEndsMeetAtTheirAverage)
{
  Image panorama(Vec2ui(100, 2), PixelFormat::RGBA8888);
  uint8_t* p = panorama.levels[0].data;
  // Two rows of 100 texels, the left half 20 and the right half 220, so the wrap from the last
  // column back to the first is a hard step of 200.
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t x = i % 100;
    const uint8_t v = uint8_t(x < 50 ? 20 : 220);
    std::memset(p + i * 4, v, 4);
  }
  // A width of 0.05 over 100 columns is 5 columns, 2.5 on each side of the wrap. The ends meet at
  // (20 + 220) / 2 = 120, and column 1 has weight 0.6, which gives 20 + 0.6 * (120 - 20) = 80.
  const Image blended = SkyboxTexture::BlendSeam(panorama, 0.05f);
  const uint8_t* b = blended.levels[0].data;
  for (uint32_t row = 0; row < 2; ++row) {
    EXPECT_EQ(b[row * 400], 120);              // first column
    EXPECT_EQ(b[row * 400 + 99 * 4], 120);     // last column
    EXPECT_EQ(b[row * 400 + 10 * 4], 20);      // outside the band
    EXPECT_EQ(b[row * 400 + 1 * 4], 20 + 60);  // w = 1 - 1 / 2.5
  }
}

// Green tells the two sources apart: it is 100 in the panorama and 0 in the red colour, so a green
// of 100 means that none of the colour was mixed in.
TEST_F(SkyboxTest, DomeFadesToTheColourAndTheSphereNeverUsesIt)
{
  const Vec4f red(1, 0, 0, 1);
  const Image panorama = Filled(16, 8, PixelFormat::RGBA8888, 100);
  const Image dome = SkyboxTexture::ConvertToCubemap(panorama, red, 1.0f, SkyTextureType::Dome);
  ASSERT_TRUE(dome.IsCubemap());
  ASSERT_EQ(dome.levels[0].width, N);
  EXPECT_EQ(dome.format, PixelFormat::RGBA8888);
  // Straight down: almost exactly the colour (no NaN from a fractional power).
  EXPECT_EQ(CubeTexel<uint8_t>(dome, 3, N / 2, N / 2, 4, 0), 254);
  EXPECT_EQ(CubeTexel<uint8_t>(dome, 3, N / 2, N / 2, 4, 1), 0);
  // Straight up and on the horizon: the panorama.
  EXPECT_EQ(CubeTexel<uint8_t>(dome, 2, N / 2, N / 2, 4, 1), 100);
  EXPECT_EQ(CubeTexel<uint8_t>(dome, 4, N / 2, N / 2, 4, 1), 100);

  // The same red at a higher strength must leave even the downward face untouched, which is why
  // every face is sampled, and away from its centre.
  const Image sphere = SkyboxTexture::ConvertToCubemap(panorama, red, 3.0f, SkyTextureType::Sphere);
  ASSERT_TRUE(sphere.IsCubemap());
  for (uint32_t face = 0; face < 6; ++face) EXPECT_EQ(CubeTexel<uint8_t>(sphere, face, 7, 900, 4, 1), 100) << face;
}

// The panorama is all zero, so whatever is read on the downward face comes from the colour. The
// largest uint32_t has no exact float; it rounds up to 4294967296, which no longer fits the type,
// so scaling 1.0 needs care at the top. The bound allows about 0.02 percent below the maximum.
TEST_F(SkyboxTest, WideIntegerChannelsTakeTheirTypesMaxima)
{
  const Image panorama = Filled(4, 4, PixelFormat::UInt32, 0);
  const Image dome = SkyboxTexture::ConvertToCubemap(panorama, Vec4f(1, 1, 1, 1), 1.0f, SkyTextureType::Dome);
  ASSERT_TRUE(dome.IsCubemap());
  // 1.0 is near the maximum, not wrapped round past it.
  EXPECT_GT(CubeTexel<uint32_t>(dome, 3, N / 2, N / 2, 4), 4294000000u);

  // Float channels take the colour unchanged.
  Image floats(Vec2ui(4, 4), PixelFormat::RGB32f);
  auto* f = reinterpret_cast<float*>(floats.levels[0].data);
  // 4 x 4 texels of three floats make 48 values.
  for (int i = 0; i < 48; ++i) f[i] = 0.25f;
  // A colour of 2 lies above the range of normalised formats, so clamping to 1 would show on the
  // downward face.
  const Image wide = SkyboxTexture::ConvertToCubemap(floats, Vec4f(2, 2, 2, 1), 1.0f, SkyTextureType::Dome);
  ASSERT_EQ(wide.format, PixelFormat::RGB32f);
  EXPECT_FLOAT_EQ(CubeTexel<float>(wide, 2, N / 2, N / 2, 12, 1), 0.25f);
  EXPECT_NEAR(CubeTexel<float>(wide, 3, N / 2, N / 2, 12, 1), 2.0f, 1e-3f);
}

TEST_F(SkyboxTest, UnconvertibleImagesFailToLoad)
{
  SkyboxTexture sky;
  EXPECT_FALSE(sky.LoadFromImage(Filled(8, 4, PixelFormat::RGBA16f, 0), SkyTextureType::Dome, Vec4f(), 1.0f));
  EXPECT_TRUE(Logged("Unsupported image format"));
  EXPECT_TRUE(Logged("Failed to convert skybox image to cubemap"));
  // The next load has to log the conversion failure by itself; without the reset the earlier
  // message would satisfy the check.
  log.Reset();
  // The Cube type converts nothing, so a flat 8 x 4 image is refused although its format is
  // supported.
  EXPECT_FALSE(sky.LoadFromImage(Filled(8, 4, PixelFormat::RGBA8888, 0), SkyTextureType::Cube, Vec4f(), 1.0f));
  EXPECT_TRUE(Logged("Failed to convert skybox image to cubemap"));
  EXPECT_FALSE(sky.LoadFromImage(Image(), SkyTextureType::Cube, Vec4f(), 1.0f));
  EXPECT_TRUE(Logged("Failed to load skybox image"));
  EXPECT_FALSE(sky.texture.IsValid());
}

TEST_F(SkyboxTest, PanoramaAssetsBecomeCubeStorageAndReloadsRewriteIt)
{
  auto asset = ImageAsset(Filled(32, 16, PixelFormat::RGB888, 90));
  SkyboxTexture sky;
  sky.image = AssetLink(asset);
  sky.textureType = SkyTextureType::Dome;
  sky.color = Vec4f(0, 0, 1, 1);
  sky.LoadFromAssetLink();
  EXPECT_TRUE(sky.loadRequested);
  EXPECT_FALSE(sky.hasImage);
  // Loading takes the image out of the asset, so the decoded pixels are not kept there as well.
  EXPECT_FALSE(asset->mResource.HasValue());
  ASSERT_TRUE(sky.texture.IsValid());
  const TextureDescription d = Describe(sky.texture);
  EXPECT_EQ(d.type, TextureType::TextureCube);
  EXPECT_EQ(d.format, PixelFormat::RGBA8888);
  // The storage has four channels while the data format stays that of the three-channel source;
  // the two fields differ on purpose.
  EXPECT_EQ(d.dataFormat, PixelFormat::RGB888);
  EXPECT_EQ(d.width, N);
  EXPECT_EQ(d.layers, 6u);
  EXPECT_EQ(d.usageFlags, 6u);
  EXPECT_EQ(d.flags, 0u);
  EXPECT_TRUE(sky.cubeImage.pixels.empty());
  EXPECT_FALSE(sky.CreateStorage()); // no pixels until a new image arrives

  // A ready-made cube rewrites the existing storage's six faces.
  ASSERT_TRUE(sky.LoadFromImage(Filled(N, N, PixelFormat::RGB888, 3, 1, true), SkyTextureType::Cube, Vec4f(), 1.0f));
  // A single write for the whole test: the first load recorded none, and the rewrite covers the
  // six faces as one layer range, 0 to 6.
  const auto writes = Ops(RecordedOperationKind::TextureWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].region, (std::array<uint32_t, 6>{0, N, 0, N, 0, 6}));
  EXPECT_EQ(writes[0].dataFormat, uint32_t(PixelFormat::RGB888));
  EXPECT_EQ(sky.textureType, SkyTextureType::Cube);
}

TEST_F(SkyboxTest, DescriptionsRoundTripAndAMissingTypeStaysUnknown)
{
  SkyboxTexture source;
  source.textureType = SkyTextureType::Sphere;
  source.color = Vec4f(0.25f, 0.5f, 0.75f, 1);
  source.strength = 2.5f;
  source.usage = ResourceUsage::Dynamic;
  // XSer both writes and reads, depending on the node's loading flag. MarkLoading flips that flag
  // and rewinds the cursors, so the tree just written can be read back.
  XNode tree;
  source.XSer(tree);
  MarkLoading(tree);
  SkyboxTexture read;
  read.XSer(tree);
  EXPECT_EQ(read.textureType, SkyTextureType::Sphere);
  EXPECT_EQ(read.color, source.color);
  EXPECT_FLOAT_EQ(read.strength, 2.5f);
  EXPECT_EQ(read.usage, ResourceUsage::Dynamic);

  XNode empty;
  MarkLoading(empty);
  SkyboxTexture defaults;
  defaults.XSer(empty);
  EXPECT_EQ(defaults.textureType, SkyTextureType::Unknown);
  EXPECT_FALSE(defaults.GetSamplerHandle().IsValid());
}

} // namespace
} // namespace ke::render
