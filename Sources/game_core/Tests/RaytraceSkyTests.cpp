// The sky HDR pyramid, its loaders and its debug picture.
#include "game_core/Raytrace/KERaytrace.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "LegacyGraphics/KmTextureTable.h"
#include "kmImport2D/kmImport2D.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/Tests/KmTestLog.h"
#include "km_t/VmMaterialRecTable.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using LogCapture = kmtest::GLogCapture;
using Sky = _KERaytrace::_SkyProps;

// An 8-bit RGB picture (kind 4, three bytes a pixel) whose pixel (x, y) is f(x, y).
template <typename F>
void MakePicture(Bitmap<uint8_t>& b, int w, int h, F f)
{
  // The bitmap's element is one byte, so its width counts bytes: a 4-pixel row is 12 wide. A
  // failed ASSERT leaves only this helper, and the calling test goes on with the picture as it
  // stands.
  ASSERT_EQ(b.Create(w * 3, h, true, nullptr), 0);
  b.SetFmt(4);
  b.SetUCharsPerPixel(3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::array<uint8_t, 3> c = f(x, y);
      // The row offset uses the bitmap's stride rather than w * 3, so the pixels land correctly
      // even if rows are padded.
      std::memcpy(b.data + size_t(b.stride) * size_t(y) + size_t(x) * 3, c.data(), 3);
    }
}

// Frees its pixels on scope exit. Creating a 0 x 0 bitmap drops the owned buffer first; a Bitmap
// destroyed while it still owns data logs "Bitmap data left allocated!", which would spoil tests
// that compare the whole log.
struct Picture
{
  Bitmap<uint8_t> bitmap;
  ~Picture() { bitmap.Create(0, 0, true, nullptr); }
};

// Widens one stored half to float. The stride of a level counts KmHalf3 texels, not bytes. Nothing
// is range-checked, so the level must be allocated and x, y must lie inside it.
float Texel(const Sky& sky, int level, int x, int y, int c)
{
  const Bitmap<KmHalf3>& l = sky.mLevels[level];
  return KmHalfToFloat(l.data[size_t(l.stride) * size_t(y) + size_t(x)].c[c]);
}

// The process id keeps test runs in parallel processes apart, and the name keeps the tests of one
// process apart. Leftovers are deleted first, so a file found later was written by the running
// test. Each caller removes the folder at its end.
std::string TempDir(const char* name)
{
  const fs::path p = fs::temp_directory_path() / ("ke_sky_" + std::string(name) + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

} // namespace

TEST(RaytraceSky, DomePyramidLevelsAndMips)
{
  struct Case
  {
    int w, h;
    bool picture; // through Load from a picture, else from a level 0 set directly
    // Expected indices of the levels picked for about 64 and about 4096 texels. The rows agree
    // with taking the level whose texel count is nearest: for 64 x 100, level 3 has 8 x 12 = 96
    // texels and level 4 has 4 x 6 = 24, and 96 is nearer to 64.
    int mip64, mip4096;
    // Width and height of each level, indexed by level number.
    int sizes[8][2];
  };
  // Both sides halve at each level, rounding down and stopping at 1: a height of 100 goes 50, 25,
  // 12, 6, 3, 1, 1. The second row covers the odd sizes and the stop at 1, the others plain powers
  // of two.
  const Case cases[] = {
      {2048, 512, true, 7, 4, {{2048, 512}, {1024, 256}, {512, 128}, {256, 64}, {128, 32}, {64, 16}, {32, 8}, {16, 4}}},
      {64, 100, true, 3, 0, {{64, 100}, {32, 50}, {16, 25}, {8, 12}, {4, 6}, {2, 3}, {1, 1}, {1, 1}}},
      {4096, 4096, false, 7, 6,
       {{4096, 4096}, {2048, 2048}, {1024, 1024}, {512, 512}, {256, 256}, {128, 128}, {64, 64}, {32, 32}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto rt = std::make_unique<_KERaytrace>();
    if (c.picture) {
      Picture pic;
      MakePicture(pic.bitmap, c.w, c.h, [](int x, int y) { return std::array<uint8_t, 3>{uint8_t(x), uint8_t(y), 7}; });
      LogCapture log;
      kmtest::ProcessLogCapture processLog;
      ASSERT_EQ(rt->mSky.Load(pic.bitmap, Sky::DOME, 1.0f, 1.0f, 50.0f, nullptr), 0);
      EXPECT_EQ(rt->mSky.mReady, 1);
      EXPECT_EQ(rt->mSky.mSpherical, 0);
      EXPECT_EQ(rt->mSky.mAmplitudeLimit, 50.0f);
      const int m = c.mip64;
      // The line names the chosen level and its size, so it is built from the same table row: for
      // 2048 x 512 it reads "#7 resolution=16x4".
      const std::string line = "_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap #" +
                               std::to_string(m) + " resolution=" + std::to_string(c.sizes[m][0]) + "x" +
                               std::to_string(c.sizes[m][1]) + ".\n";
      // The whole text is compared, so an extra message fails the test as surely as a missing one.
      // The pyramid reports first because Load prints its own line only after the levels exist.
      EXPECT_EQ(log.Text(), line + "_KERaytrace::_SkyProps::Load: Skybox loaded.\n");
      // The process log words this message a little differently, with a comma before
      // "resolution=", so it gets its own check.
      EXPECT_TRUE(processLog.Contains("SkyBox HDR pyramid generated with 16x4 mipmap #" + std::to_string(m) +
                                      ", resolution="));
      EXPECT_TRUE(processLog.Contains("_KERaytrace::_SkyProps::Load: Skybox loaded."));
    } else {
      // Only the level sizes matter here, so level 0 is created directly and no 4096 x 4096 source
      // picture has to be built and converted.
      ASSERT_EQ(rt->mSky.mLevels[0].Create(c.w, c.h, true, nullptr), 0);
      // Each mipmap is reduced from the level before it, so the levels must be made in rising
      // order. GenHDRPyramid is not run in this branch, so the mMip64 and mMip4096 checked below
      // come from these calls.
      for (int n = 1; n < 8; ++n) ASSERT_EQ(rt->mSky._GenHDRMipmap(n), 0) << n;
    }
    for (int n = 0; n < 8; ++n) {
      EXPECT_EQ(rt->mSky.mLevels[n].width, c.sizes[n][0]) << n;
      EXPECT_EQ(rt->mSky.mLevels[n].height, c.sizes[n][1]) << n;
    }
    EXPECT_EQ(rt->mSky.mMip64, c.mip64);
    EXPECT_EQ(rt->mSky.mMip4096, c.mip4096);
    rt->Reset();
  }
  _KERaytrace::_SkyProps sky;
  EXPECT_EQ(sky._GenHDRMipmap(0), -1) << "level 0 is not a mipmap";
}

TEST(RaytraceSky, LevelZeroMapsAndWrapsTheSource)
{
  // Level 0 at twice the source's width: odd columns interpolate, and the
  // last one's second sample wraps to column 0; the last row wraps to row 0.
  Picture pic;
  // Red tells the columns apart (0, 60, 120, 180), green tells the rows apart (0, 200), and blue
  // is constant at full value, so each check below can isolate one direction.
  MakePicture(pic.bitmap, 4, 2, [](int x, int y) {
    return std::array<uint8_t, 3>{uint8_t(x * 60), uint8_t(y * 200), uint8_t(255)};
  });
  _KERaytrace::_SkyProps sky;
  sky.Reset();
  const Sky::Source src = Sky::Source::Of(pic.bitmap);
  // The source describes its rows in bytes: 12 bytes at 3 bytes a pixel make 4 pixels.
  ASSERT_EQ(src.WidthInPixels(), 4);
  LogCapture log;
  // A level 0 of 8 x 4 over a 4 x 2 source puts texel x at source position x / 2, and likewise for
  // rows. Exponent 1 leaves values linear, and the limit of 100 is far above the largest value, 2.
  ASSERT_EQ(sky.GenHDRPyramid(8, 4, &src, Sky::SPHERICAL, 2.0f, 1.0f, 100.0f), 0);
  EXPECT_EQ(sky.mSpherical, 1);
  // Mirrors the conversion of a byte: scaled to 0..1, then times the scale of 2. The exact
  // comparison below depends on the same float operations in the same order.
  auto mapped = [](int byte) { return float(byte) * (1.0f / 255.0f) * 2.0f; };
  // Column 0 falls exactly on a source pixel, so nothing is blended and the result can be compared
  // exactly; the blended texels below need a tolerance.
  EXPECT_EQ(Texel(sky, 0, 0, 0, 0), KmHalfToFloat(KmFloatToHalf(mapped(0))));
  EXPECT_NEAR(Texel(sky, 0, 1, 0, 0), (mapped(0) + mapped(60)) / 2, 1e-3f);
  // Column 7 sits at source position 3.5, halfway between column 3 (180) and column 4, which wraps
  // to column 0 (0). The result is the mapped value of 90, about 0.706.
  EXPECT_NEAR(Texel(sky, 0, 7, 0, 0), (mapped(180) + mapped(0)) / 2, 1e-3f) << "the last column wraps";
  EXPECT_NEAR(Texel(sky, 0, 0, 3, 1), (mapped(200) + mapped(0)) / 2, 1e-3f) << "the last row wraps";
  // Row 1 sits at source position 0.5, so green is the mean of 0 and 200.
  EXPECT_NEAR(Texel(sky, 0, 0, 1, 1), mapped(100), 1e-3f);
  EXPECT_LE(Texel(sky, 0, 0, 2, 2), mapped(255)) << "truncated, never rounded up";
  // Level 1 is the box mean of level 0, narrowed at each sum.
  for (int c = 0; c < 3; ++c) {
    // Texel (1, 0) of level 1 covers columns 2..3 and rows 0..1 of level 0. Each row's pair is
    // summed and narrowed, then the two sums are added and narrowed, and only then multiplied by a
    // quarter. Another order could differ in the last bit, and the comparison is exact.
    const float a = KmHalfToFloat(KmFloatToHalf(Texel(sky, 0, 2, 0, c) + Texel(sky, 0, 3, 0, c)));
    const float b = KmHalfToFloat(KmFloatToHalf(Texel(sky, 0, 2, 1, c) + Texel(sky, 0, 3, 1, c)));
    const float s = KmHalfToFloat(KmFloatToHalf(a + b));
    EXPECT_EQ(Texel(sky, 1, 1, 0, c), KmHalfToFloat(KmFloatToHalf(s * 0.25f))) << c;
  }
}

TEST(RaytraceSky, ComponentKindsAndHostilePictures)
{
  // Kind 6 (unsigned integers) is black, kind 13 lights the first channel only.
  for (const uint32_t kind : {6u, 13u}) {
    SCOPED_TRACE(kind);
    Picture pic;
    MakePicture(pic.bitmap, 4, 4, [](int, int) { return std::array<uint8_t, 3>{200, 200, 200}; });
    // Only the kind changes; the bytes stay 200. The expected results therefore depend on how each
    // kind is read, not on different pixel data.
    pic.bitmap.SetFmt(kind);
    _KERaytrace::_SkyProps sky;
    sky.Reset();
    LogCapture log;
    ASSERT_EQ(sky.Load(pic.bitmap, Sky::DOME, 3.0f, 2.0f, 100.0f, nullptr), 0);
    // For kind 13 the component counts as 1 whatever the byte, and the scale is applied before the
    // exponent: (1 * 3)^2 = 9. Applying the exponent first would give 3.
    EXPECT_EQ(Texel(sky, 0, 1, 2, 0), kind == 6 ? 0.0f : 9.0f);
    EXPECT_EQ(Texel(sky, 0, 1, 2, 1), 0.0f);
    // A 4 x 4 level 0 has shrunk to a single texel long before level 7, and the unlit channel must
    // still be zero there.
    EXPECT_EQ(Texel(sky, 7, 0, 0, 2), 0.0f);
    sky.Release();
  }

  struct Case
  {
    const char* what;
    int rowBytes, height, stride;
    uint64_t buffer;
    uint32_t kind, bpp;
    const char* reason;
  };
  // The rows probe the checks near their limits. Four rows of stride 12 need 3 * 12 + 12 = 48
  // bytes and 47 are offered; a 2-byte row at 3 bytes a pixel holds no whole pixel, so its width
  // is 0.
  const Case cases[] = {
      {"a side over 16384", 16385 * 3, 1, 16385 * 3, 16385 * 3, 4, 3, "a side outside 1..16384"},
      {"a stride below the row", 12, 2, 9, 64, 4, 3, "row stride below the row"},
      {"rows beyond the buffer", 12, 4, 12, 47, 4, 3, "rows beyond the buffer"},
      {"floats beyond the buffer", 16, 1, 16, 14, 11, 4, "rows beyond the buffer"},
      {"an unknown kind's three bytes beyond the buffer", 12, 1, 12, 11, 9, 3, "rows beyond the buffer"},
      {"no width", 2, 1, 2, 2, 4, 3, "a side outside 1..16384"},
  };
  // Only 64 bytes back each case, although the first one claims 49155, so a refusal has to come
  // before any pixel is read.
  std::vector<uint8_t> bytes(64, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sky::Source s;
    s.bytes = bytes.data();
    s.rowBytes = uint32_t(c.rowBytes);
    s.height = c.height;
    s.byteStride = uint32_t(c.stride);
    s.bufferBytes = c.buffer;
    // The component kind is packed from bit 7 of the flags and the bytes per pixel from bit 19.
    s.flags = (c.kind << 7) | (c.bpp << 19);
    _KERaytrace::_SkyProps sky;
    sky.Reset();
    LogCapture log;
    EXPECT_EQ(sky.Load(s, Sky::DOME, 1.0f, 1.0f, 100.0f, nullptr), -1);
    // Two lines are expected: the inner function gives the precise reason, then Load reports the
    // general failure.
    EXPECT_EQ(log.Text(), std::string("Error: _KERaytrace::_SkyProps::_GenHDRBitmap0: refused the source picture (") +
                              c.reason + ").\nError: _KERaytrace::_SkyProps::Load: Failed to load skybox!\n");
    EXPECT_EQ(sky.mLevels[0].data, nullptr) << "nothing allocated";
  }
  // Any other component kind is read as three 8-bit channels.
  Sky::Source other;
  other.bytes = bytes.data();
  other.rowBytes = 12;
  other.height = 1;
  other.byteStride = 12;
  // Twelve bytes is the exact minimum for this one row of 12; the table above has the same shape
  // refused with 11.
  other.bufferBytes = 12;
  other.flags = (9u << 7) | (3u << 19);
  _KERaytrace::_SkyProps sky;
  sky.Reset();
  ASSERT_EQ(sky.Load(other, Sky::DOME, 1.0f, 1.0f, 100.0f, nullptr), 0);
  // The byte value is 1, so with scale and exponent 1 the texel is 1 / 255, about 0.0039.
  EXPECT_NEAR(Texel(sky, 0, 0, 0, 0), 1.0f / 255.0f, 1e-5f);
  sky.Release();
}

TEST(RaytraceSky, WrongTypeFailsAndKeepsTheEarlierSky)
{
  Picture pic;
  MakePicture(pic.bitmap, 32, 8, [](int x, int) { return std::array<uint8_t, 3>{uint8_t(x), 1, 2}; });
  _KERaytrace::_SkyProps sky;
  sky.Reset();
  // A good load first, so that the failing one has an earlier sky to leave alone.
  ASSERT_EQ(sky.Load(pic.bitmap, Sky::DOME, 1.0f, 1.0f, 100.0f, nullptr), 0);
  LogCapture log;
  kmtest::ProcessLogCapture processLog;
  // Type 2 is neither DOME nor SPHERICAL. It has to be rejected before any level is released or
  // rebuilt, which the size and ready checks below confirm.
  EXPECT_EQ(sky.Load(pic.bitmap, 2, 1.0f, 1.0f, 100.0f, nullptr), -1);
  EXPECT_EQ(log.Text(), "_KERaytrace::_SkyProps::Load: Wrong source image type - can load DOME and SPHERICAL maps "
                        "only.\nError: _KERaytrace::_SkyProps::Load: Failed to load skybox!\n");
  EXPECT_TRUE(processLog.Contains("Wrong source image type - can load DOME and SPHERICAL maps only"));
  EXPECT_EQ(sky.mReady, 1) << "the earlier sky stays ready";
  EXPECT_EQ(sky.mLevels[0].width, 32);
  EXPECT_EQ(sky.GenHDRPyramid(4, 4, nullptr, Sky::DOME, 1, 1, 1), -1) << "no source at all";
  sky.Release();
}

TEST(RaytraceSky, DebugPictureLayoutAndWriters)
{
  // A 2048 x 512 dome, bright on its left half, black on its right half.
  Picture pic;
  // The steps of this pattern are used below: green rises from 0 in the first source row to 255 in
  // the last, which reveals mirroring, and the black half reveals how alpha is written.
  MakePicture(pic.bitmap, 2048, 512, [](int x, int y) {
    return x < 1024 ? std::array<uint8_t, 3>{255, uint8_t(y / 2), 10} : std::array<uint8_t, 3>{0, 0, 0};
  });
  auto rt = std::make_unique<_KERaytrace>();
  ASSERT_EQ(rt->mSky.Load(pic.bitmap, Sky::DOME, 10.0f, 1.0f, 100.0f, nullptr), 0);
  const std::string dir = TempDir("debug");

  const std::string png = dir + "/pyramid.png";
  ASSERT_EQ(rt->mSky.DebugSavePyramid(png.c_str(), 10.0f, 1.0f), 0);
  int w = 0, h = 0, n = 0;
  // Asking for four channels makes every pixel four bytes in memory whatever the file stores,
  // which the indexing in the lambda below relies on.
  unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  // The picture is 13 wider than level 0. Its height is level 0 above level 1 with a grey row
  // above, between and below: 1 + 512 + 1 + 256 + 1 = 771.
  EXPECT_EQ(w, 2061);
  EXPECT_EQ(h, 771);
  auto at = [&](int x, int y) { return px + (size_t(y) * size_t(w) + size_t(x)) * 4; };
  EXPECT_EQ(at(0, 0)[0], 0x77);
  EXPECT_EQ(at(0, 0)[3], 0xFF);
  EXPECT_EQ(at(1, 1)[0], 255) << "level 0 at (1, 1)";
  EXPECT_EQ(at(1, 1)[1], 255) << "mirrored: the top row shows the source's last row";
  // Level 0 fills rows 1..512, so row 512 shows the source's first row, where green is 0.
  EXPECT_EQ(at(1, 512)[1], 0);
  EXPECT_EQ(at(1, 513)[0], 0x77) << "the gap row";
  EXPECT_EQ(at(1, 514)[0], 255) << "level 1 at row 514";
  // Level 1 is 1024 wide and starts at column 1, so it ends at 1024. Level 2 then takes
  // 1026..1537, and level 3 starts at 1539 after another gap column.
  EXPECT_EQ(at(1025, 514)[0], 0x77) << "the gap column after level 1";
  EXPECT_EQ(at(1026, 514)[0], 255) << "level 2 at column 1026";
  EXPECT_EQ(at(1539, 514)[0], 255) << "level 3 at column 1539";
  EXPECT_EQ(at(1538, 514)[0], 0x77);
  // Column 1500 lies in the dark right half of level 0. Its alpha is 0, while the grey gaps above
  // are opaque.
  const unsigned char* black = at(1500, 10);
  EXPECT_EQ(black[0] | black[1] | black[2] | black[3], 0) << "black texels are transparent";
  stbi_image_free(px);

  const std::string bmp = dir + "/pyramid.bmp";
  ASSERT_EQ(rt->mSky.DebugSavePyramid(bmp.c_str(), 10.0f, 0.45454544f), 0);
  px = stbi_load(bmp.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 2061);
  EXPECT_EQ(h, 771);
  EXPECT_EQ(px[0], 0x77);
  EXPECT_EQ(px[(1 * 2061 + 1) * 3], 255);
  stbi_image_free(px);

  // The ending is compared with its case, and only the last one counts: ".Png" is refused, and so
  // is ".png.jpg" although it contains ".png".
  for (const char* name : {"/pyramid.Png", "/pyramid.jpg", "/pyramid.png.jpg", "/noext"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + name;
    LogCapture log;
    EXPECT_EQ(rt->mSky.DebugSavePyramid(path.c_str(), 10.0f, 1.0f), -1);
    EXPECT_EQ(log.Text(), "Error: _KERaytrace::_SkyProps::DebugSavePyramid: Failed to save output bitmap as '" + path +
                              "'!\n");
    // A refused name must not leave an empty or partial file behind.
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(rt->mSky.DebugSavePyramid(nullptr, 1.0f, 1.0f), -1);
  // Reset drops the levels, so the save below has nothing to draw and must refuse even a path that
  // worked before.
  rt->Reset();
  LogCapture log;
  EXPECT_EQ(rt->mSky.DebugSavePyramid(png.c_str(), 1.0f, 1.0f), -1);
  EXPECT_EQ(log.Text(), "Error: _KERaytrace::_SkyProps::DebugSavePyramid: Pyramid not set up properly!\n");
  fs::remove_all(dir);
}

TEST(RaytraceSky, ShippedSkyLoadsAndSavesItsPyramid)
{
  const std::string path = std::string(KE_SOURCE_ROOT) + "/Data/Textures/skybox/day_lightflow.jpg";
  Picture pic;
  ASSERT_EQ(KmImportImage(pic.bitmap, path), 0);
  auto rt = std::make_unique<_KERaytrace>();
  const std::string dir = TempDir("shipped");
  const std::string png = dir + "/sky.png";
  LogCapture log;
  // The last argument of Load asks for the debug picture in the same call; the log below shows
  // that a successful save adds no line of its own.
  ASSERT_EQ(rt->mSky.Load(pic.bitmap, Sky::DOME, 1.0f, 2.2f, 100.0f, png.c_str()), 0);
  // Level 5 has 16 * 2 = 32 texels and level 4 has 32 * 4 = 128; 32 is nearer to 64, so level 5 is
  // chosen although it is smaller than 16x4.
  EXPECT_EQ(log.Text(), "_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap #5 "
                        "resolution=16x2.\n_KERaytrace::_SkyProps::Load: Skybox loaded.\n");
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  // The same layout as in the test above, with a level 0 of 512 x 64: 512 + 13 = 525 across and 1
  // + 64 + 1 + 32 + 1 = 99 down.
  EXPECT_EQ(w, 525);
  EXPECT_EQ(h, 99);
  stbi_image_free(px);
  rt->Reset();
  fs::remove_all(dir);
}

TEST(RaytraceSky, SkyboxInfoFollowsTheSkyObjectToItsTexture)
{
  VmScene& scene = KmGetVmScene();
  _KmTextureTable& table = KmGetTextureTable();
  auto core = std::make_unique<_KmProjCore>();
  const std::string dir = TempDir("info");
  // The data folder is joined from these parts. With data and temp empty, their separators drop
  // out too, and the result is the temporary folder followed by "/rt", as the message checked
  // further down shows.
  std::snprintf(core->mFolders.root, sizeof core->mFolders.root, "%s", dir.c_str());
  std::snprintf(core->mFolders.data, sizeof core->mFolders.data, "%s", "");
  std::snprintf(core->mFolders.temp, sizeof core->mFolders.temp, "%s", "");
  std::snprintf(core->mFolders.raytracing, sizeof core->mFolders.raytracing, "%s", "rt");
  auto rt = std::make_unique<_KERaytrace>();

  {
    LogCapture log;
    rt->SetUp(core.get(), core.get(), &scene, nullptr);
    rt->_LoadSkyboxInfo(nullptr);
    EXPECT_EQ(log.Text(), "Error: _KERaytrace::_LoadSkyboxInfo: Failed to load skybox!\n") << "no sky object";
    EXPECT_EQ(rt->mSky.mSkyObjectId, -1);
    EXPECT_EQ(rt->mSky.mMaterial, nullptr);
  }

  // Object -> material 2 -> texture slot 0 -> a 32 x 8 picture of 8-bit RGBA pixels.
  const int32_t oidx = scene.objects.AllocBy1024(true);
  _VmObj2_* obj = _VmObj2_::Alloc(true);
  scene.objects.Set(oidx, obj);
  obj->materialId = 2;
  // Three materials make index 2 the last valid one; lowering the count to 2 further down is
  // enough to put it out of range.
  scene.materials->count = 3;
  const int32_t texId = table.slots.Alloc(true);
  _KmTexture* tex = TCont::Instance<_KmTexture>()->Alloc();
  tex->name.Set("sky.tex");
  ASSERT_EQ(tex->bitmap.Create(32, 8, true, nullptr), 0);
  tex->bitmap.SetFmt(4);
  // Bytes from the lowest up are red 0x80, green 0x40, blue 0x20 and alpha 0xFF. Three different
  // colours make a swapped channel order show.
  for (int i = 0; i < 32 * 8; ++i) tex->bitmap.data[i] = 0xFF204080u;
  table.slots.Set(texId, tex);
  scene.materials->records[2].textures[0] = {1, uint32_t(texId)};
  EXPECT_EQ(KmMatGetTexture(scene.materials->records[2], 0), texId);
  EXPECT_EQ(KmMatGetTexture(scene.materials->records[2], 1), -1) << "an empty slot";
  EXPECT_EQ(KmMatGetTexture(scene.materials->records[2], 16), -1) << "no slot 16";
  core->mSkyObjectId = oidx;

  struct Step
  {
    const char* what;
    bool folder;
    bool picture;
  };
  for (const Step step : {Step{"with a data folder", true, false}, Step{"without one", false, false}}) {
    SCOPED_TRACE(step.what);
    // Clearing the folder lasts for the rest of the test, so the step that needs it has to come
    // first.
    if (!step.folder) rt->mDataFolder[0] = 0;
    // Without this release, the ready flag and levels checked below could be left over from the
    // step before.
    rt->mSky.Release();
    LogCapture log;
    rt->_LoadSkyboxInfo(nullptr);
    EXPECT_EQ(rt->mSky.mSkyObject, obj);
    EXPECT_EQ(rt->mSky.mMaterialIndex, 2u);
    EXPECT_EQ(rt->mSky.mTextureId, uint32_t(texId));
    EXPECT_EQ(rt->mSky.mTexture, tex);
    EXPECT_EQ(rt->mSky.mReady, 1);
    EXPECT_EQ(rt->mSky.mLevels[0].width, 32);
    EXPECT_EQ(rt->mSky.mLevels[0].height, 8);
    // The skybox is loaded with exponent 2.2: (128 / 255)^2.2 is about 0.22.
    EXPECT_NEAR(Texel(rt->mSky, 0, 3, 3, 0), std::pow(float(0x80) / 255.0f, 2.2f), 1e-3f) << "R is the low byte";
    std::string want = "_KERaytrace::_SkyProps::GenHDRPyramid: SkyBox HDR pyramid generated with 16x4 mipmap #1 "
                       "resolution=16x4.\n";
    // The debug picture's name ends in .jpg, which the writer refuses. This is logged but does not
    // fail the load: the sky is ready and the closing line still follows. Without a data folder no
    // save is tried, so no error appears.
    if (step.folder)
      want += "Error: _KERaytrace::_SkyProps::DebugSavePyramid: Failed to save output bitmap as '" + dir +
              "/rt/skybox_pyramid.jpg'!\n";
    want += "Skybox 'sky.tex' loaded.\n";
    EXPECT_EQ(log.Text(), want);
  }

  // A material index at or past the scene's count is not read.
  scene.materials->count = 2;
  rt->mSky.Release();
  {
    LogCapture log;
    rt->_LoadSkyboxInfo(nullptr);
    EXPECT_EQ(rt->mSky.mMaterial, nullptr);
    // The unsigned form of -1, meaning that no texture was found.
    EXPECT_EQ(rt->mSky.mTextureId, 0xFFFFFFFFu);
    EXPECT_EQ(log.Text(), "Error: _KERaytrace::_LoadSkyboxInfo: Failed to load skybox!\n");
  }
  // The scene and the texture table are shared by the whole process, so the slot, the count and
  // the scene are put back for later tests. The raytracer is reset first, while the objects its
  // sky points to still exist.
  rt->Reset();
  scene.materials->records[2].textures[0] = {};
  scene.materials->count = 0;
  scene.Reset(false);
  fs::remove_all(dir);
}
