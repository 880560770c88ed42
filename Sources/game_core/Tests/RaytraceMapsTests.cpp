// The raytracer's output maps as bytes: property conversions, the helper
// bitmap's sizing, the tone mapping and the HDR blur.
#include "game_core/Raytrace/KERaytrace.h"
#include "LegacyGraphics/KmCamState.h"
#include "KmHalf.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using RT = _KERaytrace;

// A function-local static holds the text because mConsoleWriter is a plain function pointer and
// can carry no state of its own.
std::string& AttrText()
{
  static std::string s;
  return s;
}
// The attribute is read from gLog at the moment of the write, so a test can check it together with
// the text, as in "[12]Error: ...".
void AttrWriter(const char* text) { AttrText() += "[" + std::to_string(gLog.mAttr) + "]" + text; }
struct AttrCapture
{
  // As a member, base is built before the constructor body runs, so the writer set there replaces
  // whatever base has put in place.
  kmtest::GLogCapture base;
  AttrCapture()
  {
    // The string outlives a single test, so text left from an earlier capture has to go first.
    AttrText().clear();
    gLog.mConsoleWriter = &AttrWriter;
  }
};

// Red lands in the lowest byte and alpha in the highest, the same layout that Rgba builds. Rgba
// sets alpha to 255, so a drawn black is 0xFF000000 and can't be mistaken for the helper's clear
// value 0x55FFFFFF.
uint32_t U32(const ke::Colori& c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24; }
uint32_t Rgba(int r, int g, int b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | 255u << 24; }

// A raytracer with target and property maps of equal size but no helper bitmap: SaveMap creates
// that one itself. A test that calls a step below SaveMap has to create the helper first.
struct Maps
{
  std::unique_ptr<RT> rt = std::make_unique<RT>();
  Maps(int w, int h)
  {
    rt->mTargetMap.Create(w, h, true, nullptr);
    rt->mPropsMap.Create(w, h, true, nullptr);
  }
  // The stride counts pixels, not bytes, since it indexes data before the cast. The byte pointer
  // then addresses one pixel's record: word i starts at byte 4 * i, so byte 15 is the top byte of
  // word 3 and Value's byte 28 is the start of word 7.
  uint8_t* Props(int x, int y) { return reinterpret_cast<uint8_t*>(rt->mPropsMap.data[rt->mPropsMap.stride * y + x].mWords); }
  void Word(int x, int y, int i, uint32_t v) { std::memcpy(Props(x, y) + 4 * i, &v, 4); }
  void Value(int x, int y, float v) { std::memcpy(Props(x, y) + 28, &v, 4); }
  void Target(int x, int y, float r, float g, float b)
  {
    KmHalf3FromFloats(rt->mTargetMap.data[rt->mTargetMap.stride * y + x].c, r, g, b);
  }
  // The three halves take the first 6 bytes of the record. They are built in a local array and
  // copied over because the record is reached as raw bytes.
  void Diffuse(int x, int y, float r, float g, float b)
  {
    uint16_t h[3];
    KmHalf3FromFloats(h, r, g, b);
    std::memcpy(Props(x, y), h, 6);
  }
  // Reads the helper bitmap, so it needs a successful SaveMap or an explicit Create beforehand;
  // until then data is null.
  uint32_t Out(int x, int y) const { return U32(rt->mHelperBitmap.data[rt->mHelperBitmap.stride * y + x]); }
};

// ---- direct properties

TEST(RaytraceMaps, PropertyConversions)
{
  // Each row fills one pixel of fresh maps and gives the expected output. Property 8 reads bits 13
  // to 15 of word 4, and its third row sets all the other bits to show that they don't leak in.
  // Properties 7 and 10 share byte 15, with 10 fed from bit 2 upward. Properties 12 and 15 reach
  // 128 at twice the average per pixel (4 against 4 / 2, 16 against 8 / 1), while 16 reaches it at
  // the average itself (3 against 3 / 1).
  struct Case
  {
    int property;
    void (*fill)(Maps&);
    uint32_t expected;
  } cases[] = {
      {8, [](Maps& m) { m.Word(0, 0, 4, 7u << 13); }, Rgba(153, 255, 255)},
      {8, [](Maps& m) { m.Word(0, 0, 4, 1u << 15); }, Rgba(0, 77, 179)},
      {8, [](Maps& m) { m.Word(0, 0, 4, 0xFFFF1FFFu & ~(7u << 13)); }, Rgba(0, 0, 0)},
      {11, [](Maps& m) { m.Word(0, 0, 4, 31); }, Rgba(128, 128, 128)},
      {11, [](Maps& m) { m.Word(0, 0, 4, 3); }, Rgba(255, 0, 255)},
      {10, [](Maps& m) { m.Props(0, 0)[15] = 4 << 2; }, Rgba(128, 255, 128)},
      {17, [](Maps& m) { m.Value(0, 0, 0.5f); }, Rgba(64, 64, 64)},
      {17, [](Maps& m) { m.Value(0, 0, 1000.0f); }, Rgba(255, 255, 0)},
      {17, [](Maps& m) { m.Value(0, 0, 300000.0f); }, Rgba(0, 255, 255)},
      {17, [](Maps& m) { m.Value(0, 0, -2.0f); }, Rgba(0, 255, 255)},
      {6, [](Maps& m) { m.Props(0, 0)[12] = 10, m.Props(0, 0)[13] = 20, m.Props(0, 0)[14] = 30; }, Rgba(10, 20, 30)},
      {7, [](Maps& m) { m.Props(0, 0)[15] = 2; }, Rgba(0, 255, 0)},
      {12, [](Maps& m) { m.Word(0, 0, 6, 5); }, Rgba(0, 0, 0)}, // no pixel finished: black
      {12, [](Maps& m) { m.Word(0, 0, 6, 4), m.rt->mRunStats.mPixels = 2, m.rt->mRunStats.mTotalA = 4; }, Rgba(128, 128, 128)},
      {15, [](Maps& m) { m.Word(0, 0, 6, 16u << 16), m.rt->mRunStats.mPixels = 1, m.rt->mRunStats.mTotalB = 8; }, Rgba(128, 128, 128)},
      {16, [](Maps& m) { m.Value(0, 0, 3.0f), m.rt->mRunStats.mPixels = 1, m.rt->mRunStats.mTotalB = 3; }, Rgba(128, 128, 128)},
      {13, [](Maps&) {}, Rgba(128, 128, 128)},
      {9, [](Maps& m) { m.Word(0, 0, 4, 200u << 5), m.Word(0, 0, 5, 0); }, Rgba(200, 0, 0)},
      {1, [](Maps& m) { m.Target(0, 0, 1.0f, 0.5f, 4.0f); }, Rgba(255, 128, 255)},
      {3, [](Maps& m) { m.Diffuse(0, 0, 0.25f, 0.0f, 1.0f); }, Rgba(64, 0, 255)},
  };
  for (const Case& c : cases) {
    Maps m(2, 2);
    c.fill(m);
    // Both corners of the rectangle are inclusive, so 0, 0, 0, 0 covers exactly one pixel and
    // leaves its neighbour at the clear value.
    ASSERT_EQ(m.rt->SaveMap(c.property, 0, 0, 0, 0), 0);
    EXPECT_EQ(m.Out(0, 0), c.expected) << "property " << c.property;
    EXPECT_EQ(m.Out(1, 0), 0x55FFFFFFu) << "outside the rectangle";
  }
}

TEST(RaytraceMaps, InvalidPropertiesAndMissingMaps)
{
  AttrCapture log;
  Maps m(2, 2);
  for (int p : {18, -1}) EXPECT_EQ(m.rt->SaveMap(p, 0, 0, 1, 1), -1);
  EXPECT_EQ(AttrText(), std::string() +
                            "[12]Error: _KERaytrace::SaveMap: Invalid property specified.\n"
                            "[12]Error: _KERaytrace::SaveMap: Invalid property specified.\n");
  // The property is rejected before the helper is sized, so a bad call leaves no bitmap behind.
  EXPECT_EQ(m.rt->mHelperBitmap.data, nullptr);

  AttrText().clear();
  // Without maps, properties 0 and 1 report the target map and property 6 the property map, all
  // with attribute 7 instead of the 12 used for an invalid property.
  auto empty = std::make_unique<RT>();
  EXPECT_EQ(empty->SaveMap(1, 0, 0, 1, 1), -1);
  EXPECT_EQ(empty->SaveMap(6, 0, 0, 1, 1), -1);
  EXPECT_EQ(empty->SaveMap(0, 0, 0, 1, 1), -1);
  EXPECT_EQ(AttrText(), "[7]Cannot save target map, map not initialized.\n"
                        "[7]Props map not initialized when saving prop map.\n"
                        "[7]Cannot save target map, map not initialized.\n");
}

TEST(RaytraceMaps, HelperSizing)
{
  // A first call sizes the helper to the source and clears it.
  Maps m(64, 36);
  // Colour is put in row 2 alone, so row 3 of the rectangle shows what zeroed properties give:
  // opaque black, which is distinct from an untouched pixel.
  for (int x = 4; x < 8; ++x) m.Diffuse(x, 2, 1.0f, 0.0f, 0.0f);
  ASSERT_EQ(m.rt->SaveMap(3, 4, 2, 7, 3), 0);
  EXPECT_EQ(m.rt->mHelperBitmap.width, 64);
  EXPECT_EQ(m.rt->mHelperBitmap.height, 36);
  EXPECT_EQ(m.Out(5, 2), Rgba(255, 0, 0));
  EXPECT_EQ(m.Out(5, 3), Rgba(0, 0, 0));
  EXPECT_EQ(m.Out(3, 2), 0x55FFFFFFu);
  EXPECT_EQ(m.Out(63, 35), 0x55FFFFFFu);

  // A larger helper is kept with its contents; one too low is made anew.
  Maps big(192, 108);
  big.rt->mHelperBitmap.Create(192, 108, true, nullptr);
  big.rt->_ClearHelper(0x01020304u);
  // The source shrinks to 64 x 36 under a 192 x 108 helper. The rectangle up to (70, 40) is
  // therefore cut at (63, 35), and column 64 must keep its old value.
  big.rt->mPropsMap.Create(64, 36, true, nullptr);
  ASSERT_EQ(big.rt->SaveMap(6, 0, 0, 70, 40), 0); // clipped to the source
  EXPECT_EQ(big.rt->mHelperBitmap.width, 192);
  EXPECT_EQ(big.Out(63, 35), Rgba(0, 0, 0));
  EXPECT_EQ(big.Out(64, 35), 0x01020304u);
  EXPECT_EQ(big.Out(191, 107), 0x01020304u);
  // The source is now wider than the helper (204 against 192) though less tall (100 against 108).
  // The new helper takes both sizes from the source, so its height drops to 100 and the old
  // contents are gone.
  big.rt->mPropsMap.Create(204, 100, true, nullptr);
  ASSERT_EQ(big.rt->SaveMap(6, 0, 0, 0, 0), 0);
  EXPECT_EQ(big.rt->mHelperBitmap.width, 204);
  EXPECT_EQ(big.rt->mHelperBitmap.height, 100);
  EXPECT_EQ(big.Out(203, 99), 0x55FFFFFFu);

  // A rectangle below the helper's start or past its end writes nothing.
  EXPECT_EQ(big.rt->SaveMap(6, -5, 200, 10, 300), 0);
  EXPECT_EQ(big.rt->SaveMap(6, -5, -5, -1, -1), 0);
  EXPECT_EQ(big.Out(0, 1), 0x55FFFFFFu);
}

// ---- tone mapping

TEST(RaytraceMaps, GlobalToneModes)
{
  struct Case
  {
    int mode;
    float c[3];
    uint32_t expected;
  } cases[] = {
      {0, {1, 1, 1}, Rgba(128, 128, 128)},
      {0, {2, 2, 2}, Rgba(170, 170, 170)}, // c / (L + 1)
      {1, {0.3f, 0.3f, 0.3f}, Rgba(128, 128, 128)}, // 127 by the half's truncation
      {3, {0.25f, 0.25f, 0.25f}, Rgba(128, 128, 128)}, // 2c
      {3, {0.5f, 0.125f, 0.3f}, 0},                    // filled below: 2c as well
      {2, {1, 1, 1}, Rgba(255, 255, 255)},
  };
  // The luminance is 0.257075 and all three channels are scaled by the same factor k, which keeps
  // their proportions. With k = 2 the bytes are 255, 64 and 153.
  cases[4].expected = [] {
    const float l = 0.299f * 0.5f + 0.587f * 0.125f + 0.114f * 0.3f;
    RT::_ToneMapSettings tm;
    const float k = tm.ToneCurve(l) / l;
    const auto b = [](float v) { return int(std::min(255.0f, v * 255.0f + 0.5f)); };
    return Rgba(b(0.5f * k), b(0.125f * k), b(0.3f * k));
  }();
  for (const Case& c : cases) {
    Maps m(2, 1);
    m.rt->mToneMap.mMode = c.mode;
    m.Target(0, 0, c.c[0], c.c[1], c.c[2]);
    ASSERT_EQ(m.rt->SaveMap(0, 0, 0, 1, 0), 0);
    // The bytes are compared one at a time because the tolerance of 1, needed for the half's
    // truncation, would mean nothing on a packed word.
    for (int ch = 0; ch < 4; ++ch)
      EXPECT_NEAR(int(m.Out(0, 0) >> (8 * ch) & 0xFF), int(c.expected >> (8 * ch) & 0xFF), 1) << "mode " << c.mode;
    EXPECT_EQ(m.Out(1, 0), Rgba(0, 0, 0)) << "black stays black, mode " << c.mode;
  }
  Maps neg(1, 1);
  // A negative mode still succeeds and still sizes and clears the helper, but draws no pixel.
  neg.rt->mToneMap.mMode = -1;
  ASSERT_EQ(neg.rt->SaveMap(0, 0, 0, 0, 0), 0);
  EXPECT_EQ(neg.Out(0, 0), 0x55FFFFFFu);
}

TEST(RaytraceMaps, PassTable)
{
  RT::_ToneMapSettings tm;
  // The radius is a share of the image width: 0.05, 0.1, 0.2 and 0.4 of 1920 for the four passes.
  // The reduction factor grows with the radius up to 16, and a small area lowers it: 8 x 8 cuts 16
  // to 8, and a width of 3 cuts 4 to 2.
  const struct
  {
    int pass, w, h, radius, factor;
  } cases[] = {{0, 32, 32, 96, 4}, {1, 32, 32, 192, 8}, {2, 32, 32, 384, 16}, {3, 32, 32, 768, 16},
               {2, 8, 8, 384, 8},  {0, 3, 32, 96, 2}};
  for (const auto& c : cases) {
    int32_t r, f;
    tm.PassBlur(c.pass, 1920, c.w, c.h, r, f);
    EXPECT_EQ(r, c.radius) << c.pass;
    EXPECT_EQ(f, c.factor) << c.pass << " " << c.w;
  }
  int32_t r, f;
  // 0.05 of a width of 100 is a radius of 5, small enough to blur at full resolution.
  tm.PassBlur(0, 100, 32, 32, r, f);
  EXPECT_EQ(r, 5);
  EXPECT_EQ(f, 1);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(tm.mPassWeight[i], 0.25f);

  // A count that is too large or negative is refused, and the table built before must survive:
  // four passes, the last with radius 0.4.
  RT::_BlurParams params;
  params.mCount = 20;
  EXPECT_EQ(tm.BuildPasses(params), -1);
  params.mCount = -3;
  EXPECT_EQ(tm.BuildPasses(params), -1);
  EXPECT_EQ(tm.mPassCount, 4);
  EXPECT_FLOAT_EQ(tm.mPassRadius[3], 0.4f);
  params = {};
  // The raw weights run from 3 to 1 and are normalised to a sum of 1, hence 3 / 4 and 1 / 4.
  params.mCount = 2, params.mWeightStart = 3.0f;
  ASSERT_EQ(tm.BuildPasses(params), 0);
  EXPECT_FLOAT_EQ(tm.mPassWeight[0], 0.75f);
  EXPECT_FLOAT_EQ(tm.mPassWeight[1], 0.25f);
  EXPECT_FLOAT_EQ(tm.mPassRadius[2], 0.2f); // beyond the count: as it was
}

TEST(RaytraceMaps, LocalToneModes)
{
  // Mode 4 against a blurred 0: the soft floor gives 0.05.
  Maps m(2, 1);
  m.Target(0, 0, 0.1f, 0.1f, 0.1f);
  // _CombinePass is called directly, so the blurred HDR bitmap and the output that a full save
  // would prepare have to exist already.
  m.rt->mHdrHelperBitmap.Create(2, 1, true, nullptr);
  m.rt->mHelperBitmap.Create(2, 1, true, nullptr);
  // A weight of 1 in place of the default 0.25 puts the whole result of the pass into the byte.
  m.rt->mToneMap.mPassWeight[0] = 1.0f;
  ASSERT_EQ(m.rt->_CombinePass(RT::_HdrSource::kTarget, 0, 0, 0, 0, 0), 0);
  // 0.1 * 0.6 / 0.05 = 1.2 is weighted by 0.35 and the plain 0.1 by 0.65, which gives 0.42 + 0.065
  // = 0.485, or byte 124.
  const uint8_t b485 = uint8_t(0.485f * 255.0f + 0.5f);
  EXPECT_EQ(m.Out(0, 0), Rgba(b485, b485, b485));
  // A later pass adds to the byte already there.
  m.rt->mToneMap.mPassWeight[1] = 1.0f;
  ASSERT_EQ(m.rt->_CombinePass(RT::_HdrSource::kTarget, 1, 0, 0, 0, 0), 0);
  // The sum starts from the rounded byte, not from the exact 0.485: 0.485 + 124 / 255 gives byte
  // 248.
  EXPECT_EQ(m.Out(0, 0) & 0xFF, uint32_t(std::min(255, int((0.485f + b485 / 255.0f) * 255.0f + 0.5f))));

  // A whole save of a constant image: every pass sees the same luminance.
  Maps flat(40, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) flat.Target(x, y, 0.5f, 0.5f, 0.5f);
  ASSERT_EQ(flat.rt->SaveMap(0, 0, 0, 39, 19), 0);
  // Blurring leaves the luminance at 0.5, so the result is 0.21 + 0.325 = 0.535, or byte 136. The
  // tolerance of 2 allows for the rounding in each of the four passes, and the corner is checked
  // as well because its blur windows are cut there.
  const int expected = int((0.5f * 0.6f / 0.5f * 0.35f + 0.5f * 0.65f) * 255.0f + 0.5f);
  EXPECT_NEAR(flat.Out(20, 10) & 0xFF, expected, 2);
  EXPECT_NEAR(flat.Out(0, 0) & 0xFF, expected, 2);

  // No passes: nothing drawn; mode 6: copied and blurred, nothing combined.
  Maps none(4, 4);
  // The count is zeroed in the built table and in the parameters, so that building the passes
  // again during the save can't bring any back.
  none.rt->mToneMap.mPassCount = 0;
  none.rt->mBlurParams.mCount = 0;
  ASSERT_EQ(none.rt->SaveMap(0, 0, 0, 3, 3), 0);
  EXPECT_EQ(none.Out(1, 1), 0x55FFFFFFu);
  Maps six(4, 4);
  six.rt->mToneMap.mMode = 6;
  ASSERT_EQ(six.rt->SaveMap(0, 0, 0, 3, 3), 0);
  EXPECT_EQ(six.Out(1, 1), 0x55FFFFFFu);
  EXPECT_EQ(six.rt->mHdrHelperBitmap.data[5].c[0], 0.0f); // the black source, blurred
}

// ---- blur

struct Image
{
  _KmBitmapRGB32f b;
  // The channels hold f, 2f and 3f, so a blur that mixes up channels shows. The function is a
  // plain pointer, so the lambdas passed in can't capture anything.
  Image(int w, int h, float (*f)(int x, int y))
  {
    b.Create(w, h, true, nullptr);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.data[b.stride * y + x] = {{f(x, y), 2 * f(x, y), 3 * f(x, y)}};
  }
  ~Image() { b.Create(0, 0, true, nullptr); }
  float At(int x, int y, int c = 0) const { return b.data[b.stride * y + x].c[c]; }
};

TEST(RaytraceBlur, Kernel)
{
  // A radius r needs 2r + 1 taps, 21 for the largest one here. With r = 1 the neighbours weigh
  // about 0.000008 of the centre, so that blur hardly changes an image.
  float k[21];
  RT::_BlurKernel(k, 1);
  EXPECT_NEAR(k[0] / k[1], 0.000003f / 0.382925f, 1e-9f);
  EXPECT_NEAR(k[2] / k[1], 0.000003f / 0.382925f, 1e-9f);
  EXPECT_NEAR(k[0] + k[1] + k[2], 1.0f, 1e-6f);

  // At x = 0 with r = 10 the window is taps 10..20, renormalised.
  RT::_BlurKernel(k, 10);
  Image img(30, 1, [](int x, int) { return float((x * 37) % 11); });
  double s = 0, t = 0;
  // The expected value is summed before the blur because _BlurHDR works in place. The image is one
  // row high, so the vertical pass has a single tap that renormalises to the pixel itself.
  for (int j = 0; j <= 10; ++j) s += double(k[10 + j]) * img.At(j, 0), t += k[10 + j];
  ASSERT_EQ(RT::_BlurHDR(img.b, 10, 0, 0, 0, 0), 0);
  EXPECT_NEAR(img.At(0, 0), s / t, 1e-4);
  EXPECT_EQ(img.At(1, 0), float((37) % 11)); // outside the rectangle: untouched
}

// The full-resolution blur against the plain two passes: every window cut at
// the image border and renormalised, pixels outside the rectangle read as
// they stand and left alone.
TEST(RaytraceBlur, FullResolutionMatchesThePlainPasses)
{
  // The cases cover a full image, an inner rectangle, a radius as large as the height, a tall
  // image, and a radius beyond the image with corners past its border.
  struct Case
  {
    int w, h, r, x0, y0, x1, y1;
  } cases[] = {{70, 50, 3, 0, 0, 69, 49}, {70, 50, 16, 5, 7, 60, 40}, {300, 40, 40, 0, 0, 299, 39},
               {20, 300, 7, 2, 0, 19, 299}, {64, 64, 100, 10, 10, 80, 80}};
  for (const Case& c : cases) {
    Image img(c.w, c.h, [](int x, int y) { return float((x * 7919 + y * 104729) % 1000) / 1000.0f; });
    std::vector<float> k(size_t(2 * c.r + 1));
    RT::_BlurKernel(k.data(), c.r);
    std::vector<KmFloat3> ref(img.b.data, img.b.data + c.w * c.h), tmp = ref;
    const int x1 = std::min(c.x1, c.w - 1), y1 = std::min(c.y1, c.h - 1);
    const auto pass = [&](std::vector<KmFloat3>& v, bool vertical) {
      // Each pass reads from a copy, otherwise pixels already blurred would feed into their
      // neighbours.
      const std::vector<KmFloat3> src = v;
      for (int y = c.y0; y <= y1; ++y)
        for (int x = c.x0; x <= x1; ++x) {
          const int p = vertical ? y : x, n = vertical ? c.h : c.w;
          float s[3] = {}, t = 0;
          // The window stops at the image border, not at the rectangle's: with p = 2, r = 7 and n
          // = 20 it runs from -2 to 7.
          for (int j = std::max(-c.r, -p); j <= std::min(c.r, n - 1 - p); ++j) {
            const KmFloat3& q = vertical ? src[size_t((y + j) * c.w + x)] : src[size_t(y * c.w + x + j)];
            for (int ch = 0; ch < 3; ++ch) s[ch] += k[size_t(c.r + j)] * q.c[ch];
            t += k[size_t(c.r + j)];
          }
          for (int ch = 0; ch < 3; ++ch) v[size_t(y * c.w + x)].c[ch] = s[ch] / t;
        }
    };
    // The order matters when the rectangle is smaller than the image. The vertical pass reads the
    // rows above and below it, which the horizontal pass has left unblurred.
    pass(tmp, false);
    pass(tmp, true);
    ASSERT_EQ(RT::_BlurHDR(img.b, c.r, c.x0, c.y0, c.x1, c.y1), 0);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_NEAR(img.At(x, y, ch), tmp[size_t(y * c.w + x)].c[ch], 1e-5f)
              << x << "," << y << " r " << c.r << " " << c.w << "x" << c.h;
  }
}

TEST(RaytraceBlur, ConstantImagesStayConstant)
{
  // All five share one signature and must keep a constant, which fails if cut windows aren't
  // renormalised or the upsampling weights don't sum to 1. Neither 70 nor 50 is a multiple of 4, 8
  // or 16, so the reduced grids end unevenly.
  int (*members[])(_KmBitmapRGB32f&, int32_t, int32_t, int32_t, int32_t, int32_t) = {
      RT::_BlurHDR, RT::_BlurHDR2, RT::_BlurHDR4, RT::_BlurHDR8, RT::_BlurHDR16};
  for (auto* blur : members)
    for (int r : {3, 40}) {
      Image img(70, 50, [](int, int) { return 0.3f; });
      ASSERT_EQ(blur(img.b, r, 0, 0, 69, 49), 0);
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 70; ++x) ASSERT_NEAR(img.At(x, y, 2), 0.9f, 1e-5f) << x << "," << y << " r " << r;
    }
}

TEST(RaytraceBlur, ReducedGridAndUpsampling)
{
  // Columns 3..10 with f = 2: grid columns 4, 6, 8, 10; pixel 3 comes from
  // samples clamped to column 4. r = 1 leaves the grid values almost as
  // they were, constant down the columns.
  Image img(16, 4, [](int x, int) { return float(x * x); });
  ASSERT_EQ(RT::_BlurHDR2(img.b, 1, 3, 0, 10, 3), 0);
  const auto v = [](int x) { return float(x * x); };
  const auto cr = [](float a, float b, float c, float d, float t) { return KmCatmullRom1(a, b, c, d, t); };
  const float tol = 0.01f;
  EXPECT_NEAR(img.At(3, 2), cr(v(4), v(4), v(4), v(6), 0.5f), tol);
  EXPECT_NEAR(img.At(4, 2), v(4), tol);
  // With the standard Catmull-Rom weights at t = 0.5 this is (-16 + 9 * 16 + 9 * 36 - 64) / 16 =
  // 24.25, not the source's 25, so it shows that the pixel was interpolated from the grid.
  EXPECT_NEAR(img.At(5, 2), cr(v(4), v(4), v(6), v(8), 0.5f), tol);
  EXPECT_NEAR(img.At(9, 2), cr(v(6), v(8), v(10), v(10), 0.5f), tol);
  EXPECT_NEAR(img.At(10, 2), v(10), tol);
  // The columns next to the rectangle are compared exactly, since they must not be written at all.
  EXPECT_EQ(img.At(2, 2), v(2));
  EXPECT_EQ(img.At(11, 2), v(11));
}

TEST(RaytraceBlur, FailedAllocationLeavesTheBitmap)
{
  // The hook is static and so shared by every raytracer. The checks below are EXPECTs, which let
  // the test run on to the line that resets it.
  RT::sBlurAlloc = [](size_t) -> void* { return nullptr; };
  Image img(50, 40, [](int x, int y) { return float(x + 3 * y); });
  std::vector<KmFloat3> before(img.b.data, img.b.data + 50 * 40);
  EXPECT_EQ(RT::_BlurHDR(img.b, 1500, 0, 0, 49, 39), -1);
  EXPECT_EQ(RT::_BlurHDR4(img.b, 1500, 0, 0, 49, 39), -1);
  // The bytes must be identical, so a failing blur has to give up before it writes its first
  // pixel.
  EXPECT_EQ(std::memcmp(before.data(), img.b.data, before.size() * sizeof(KmFloat3)), 0);

  // Through a tone-mapped save: its line and -1.
  kmtest::GLogCapture log;
  Maps m(50, 40);
  // The radius is a multiple of the width, and 30 * 50 gives 1500.
  m.rt->mBlurParams.mFirst = 30.0f; // r = 1500
  EXPECT_EQ(m.rt->SaveMap(0, 0, 0, 31, 31), -1);
  EXPECT_EQ(log.Count("Error: Failed to apply blur to a HDR image when tone-mapping.\n"), 1u);
  RT::sBlurAlloc = nullptr;
  EXPECT_EQ(RT::_BlurHDR(img.b, 1500, 0, 0, 49, 39), 0); // the allocation works again
}

} // namespace
