/*
 * Pins down the pixel sampler and the plane transform built on bilinear and nearest filtering by
 * comparing exact channel values and bytes. Small hand-made planes go in through a non-owning view
 * or through a helper that packs rows tightly, and the expected numbers can be worked out by hand.
 * The first tests sample single positions to fix addressing, rounding and channel decoding. The
 * later ones run whole planes and images through a matrix, including refused formats and empty
 * planes, where the return value, the log text and the untouched destination all count.
 */
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/ImageUtils.h"
#include "Core/Image/PixelSample.h"
#include "Core/Image/PixelUtils.h"
#include "Core/Math/Matrix.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using ke::PixelAddressMode;
using ke::PixelFilter;
using ke::PixelFormat;
using ke::PixelView2D;
using M = PixelAddressMode;

// The view only borrows the vector's storage, so the vector has to outlive every sample taken
// through it. The pitch is in bytes, not pixels: a single RGB565 pixel needs a pitch of 2.
PixelView2D View(const std::vector<uint8_t>& bytes, uint32_t w, uint32_t h, uint64_t pitch)
{
  PixelView2D v;
  v.width = w;
  v.height = h;
  v.rowPitch = pitch;
  v.data = bytes.data();
  return v;
}

// A 5 x 4 single-byte plane holding 10 * x + y.
std::vector<uint8_t> Ramp()
{
  // Each value names its own texel: 23 can only be column 2, row 3. The largest is 43, so nothing
  // wraps in a byte.
  std::vector<uint8_t> b(20);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) b[y * 5 + x] = uint8_t(10 * x + y);
  return b;
}

// The address mode is a template argument, so each mode gets its own instantiation with its own
// static ramp. The static keeps the bytes alive for the view. Only red is returned, because the
// single stored channel arrives there.
template <M Mode>
uint8_t SampleRamp(float x, float y)
{
  static const std::vector<uint8_t> ramp = Ramp();
  uint8_t r, g, b, a;
  ke::SampleBilinear<PixelFormat::UInt8, Mode>(View(ramp, 5, 4, 5), &r, &g, &b, &a, x, y);
  return r;
}

TEST(PixelSample, AddressModes)
{
  // Integer positions read the texel itself in every mode.
  EXPECT_EQ(SampleRamp<M::ClampToEdge>(2, 3), 23);
  EXPECT_EQ(SampleRamp<M::ClampToBorder>(2, 3), 23);
  EXPECT_EQ(SampleRamp<M::Repeat>(2, 3), 23);
  EXPECT_EQ(SampleRamp<M::MirroredRepeat>(2, 3), 23);

  EXPECT_EQ(SampleRamp<M::ClampToEdge>(-0.5f, 0), 0);   // both taps clamp to column 0
  // The taps are columns 4 and 5; 5 clamps back to 4, so both halves read 40.
  EXPECT_EQ(SampleRamp<M::ClampToEdge>(4.5f, 0), 40);   // the last column
  EXPECT_EQ(SampleRamp<M::Repeat>(-1, 0), 40);           // width - 1
  EXPECT_EQ(SampleRamp<M::Repeat>(5, 0), 0);
  // Mirroring repeats the edge texel, so -1 lands on column 0 and 5 on column 4. The pattern has a
  // period of twice the width, which is why 10 is column 0 again.
  EXPECT_EQ(SampleRamp<M::MirroredRepeat>(-1, 0), 0);
  EXPECT_EQ(SampleRamp<M::MirroredRepeat>(5, 0), 40);
  EXPECT_EQ(SampleRamp<M::MirroredRepeat>(10, 0), 0);
  EXPECT_EQ(SampleRamp<M::ClampToBorder>(-1, 0), 0);

  // MirroredRepeat on an axis of 3: -4, -1, 0, 3, 4, 5, 6 -> 2, 0, 0, 2, 1, 0, 0.
  const int in[] = {-4, -1, 0, 3, 4, 5, 6}, mirrored[] = {2, 0, 0, 2, 1, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ke::pixelsample::MirrorIndex(in[i], 3), mirrored[i]) << in[i];
  // A plain remainder in C++ would leave -1 negative; the wrapped index has to come out within 0
  // to 2.
  EXPECT_EQ(ke::pixelsample::RepeatIndex(-1, 3), 2);
  EXPECT_EQ(ke::pixelsample::RepeatIndex(3, 3), 0);

  // Both texels hold 200, so the drop to 100 can only come from the border tap. Alpha stays 255
  // because this format stores none: a missing alpha is filled in and takes no part in the border
  // blend.
  const std::vector<uint8_t> row = {200, 200};
  uint8_t r, g, b, a;
  ke::SampleBilinear<PixelFormat::UInt8, M::ClampToBorder>(View(row, 2, 1, 2), &r, &g, &b, &a, -0.5f, 0);
  EXPECT_EQ(r, 100); // half the zero border
  EXPECT_EQ(a, 255);
}

TEST(PixelSample, BlendAndDecode)
{
  const std::vector<uint8_t> row = {10, 20, 11};
  uint8_t r, g, b, a;
  ke::SampleBilinear<PixelFormat::UInt8, M::ClampToEdge>(View(row, 3, 1, 3), &r, &g, &b, &a, 0.5f, 0);
  EXPECT_EQ(r, 15);
  // The exact mean is 10.5, which tells truncation (10) from rounding up (11).
  const std::vector<uint8_t> pair = {10, 11};
  ke::SampleBilinear<PixelFormat::UInt8, M::ClampToEdge>(View(pair, 2, 1, 2), &r, &g, &b, &a, 0.5f, 0);
  EXPECT_EQ(r, 10); // truncated

  // Packed channels come back as raw field values, 5, 6 and 5 bits wide, and are not stretched to
  // 0 to 255. Only the absent alpha is reported as 255.
  const std::vector<uint8_t> white565 = {0xFF, 0xFF};
  ke::SampleBilinear<PixelFormat::RGB565, M::ClampToEdge>(View(white565, 1, 1, 2), &r, &g, &b, &a, 0, 0);
  EXPECT_EQ(std::vector<int>({r, g, b, a}), std::vector<int>({31, 63, 31, 255}));
  // Bytes are stored blue first, so the outputs are the first three bytes in reverse, with alpha
  // left in place.
  const std::vector<uint8_t> bgra = {1, 2, 3, 4};
  ke::SampleBilinear<PixelFormat::BGRA8888, M::ClampToEdge>(View(bgra, 1, 1, 4), &r, &g, &b, &a, 0, 0);
  EXPECT_EQ(std::vector<int>({r, g, b, a}), std::vector<int>({3, 2, 1, 4}));
  // The second stored byte arrives in green, not in alpha; blue is filled with 0 and alpha with
  // 255.
  const std::vector<uint8_t> la = {7, 9};
  ke::SampleBilinear<PixelFormat::LA88, M::Repeat>(View(la, 1, 1, 2), &r, &g, &b, &a, 0, 0);
  EXPECT_EQ(std::vector<int>({r, g, b, a}), std::vector<int>({7, 9, 0, 255}));

  // For signed bytes the filled-in alpha is the largest value of the output type, 127 rather than
  // 255.
  const std::vector<uint8_t> minus100 = {uint8_t(int8_t(-100))};
  int8_t sr, sg, sb, sa;
  ke::SampleBilinear<PixelFormat::Int8, M::ClampToEdge>(View(minus100, 1, 1, 1), &sr, &sg, &sb, &sa, 0, 0);
  EXPECT_EQ(sr, -100);
  EXPECT_EQ(sa, 127);

  // 32-bit integers above 2^24 round to a float; out of range converts to the minimum.
  std::vector<uint8_t> big(4);
  // As a float, 2^31 - 1 rounds up to 2^31, which no longer fits and so converts to the minimum.
  // The filled-in alpha is the same maximum and ends the same way.
  const int32_t max = INT32_MAX;
  std::memcpy(big.data(), &max, 4);
  int32_t ir, ig, ib, ia;
  ke::SampleBilinear<PixelFormat::Int32, M::ClampToEdge>(View(big, 1, 1, 4), &ir, &ig, &ib, &ia, 0, 0);
  EXPECT_EQ(ir, INT32_MIN);
  EXPECT_EQ(ia, INT32_MIN);
  // Here the maximum rounds up to 2^32, whose low 32 bits are zero, so both red and the filled-in
  // alpha become 0.
  const uint32_t umax = UINT32_MAX;
  std::memcpy(big.data(), &umax, 4);
  uint32_t ur, ug, ub, ua;
  ke::SampleBilinear<PixelFormat::UInt32, M::ClampToEdge>(View(big, 1, 1, 4), &ur, &ug, &ub, &ua, 0, 0);
  EXPECT_EQ(ur, 0u);
  EXPECT_EQ(ua, 0u);

  // Positions that are not finite or beyond 32 bits address texel -2^31, defined per mode.
  ke::SampleBilinear<PixelFormat::UInt8, M::ClampToEdge>(View(row, 3, 1, 3), &r, &g, &b, &a,
                                                        std::numeric_limits<float>::quiet_NaN(), 1e20f);
  // NaN and 3e9, which is above 2^31 - 1, share one fixed result, while -1.5 goes toward zero and
  // not down to -2. In the 64-bit version 1e19 is past the limit of about 9.2e18.
  EXPECT_EQ(ke::pixelsample::TruncToInt32(std::nanf("")), INT32_MIN);
  EXPECT_EQ(ke::pixelsample::TruncToInt32(3e9f), INT32_MIN);
  EXPECT_EQ(ke::pixelsample::TruncToInt32(-1.5f), -1);
  EXPECT_EQ(ke::pixelsample::TruncToInt64(1e19f), INT64_MIN);

  // Float channels are passed on without clamping, so 8.0 survives. The filled-in alpha is the
  // largest finite float, not 1.0, in line with the integer formats.
  std::vector<uint8_t> rgb32(12);
  const float c[3] = {0.25f, -1.0f, 8.0f};
  std::memcpy(rgb32.data(), c, 12);
  float fr, fg, fb, fa;
  ke::SampleBilinear<PixelFormat::RGB32f, M::ClampToBorder>(View(rgb32, 1, 1, 12), &fr, &fg, &fb, &fa, 0, 0);
  EXPECT_EQ(fr, 0.25f);
  EXPECT_EQ(fb, 8.0f);
  EXPECT_EQ(fa, std::numeric_limits<float>::max());
}

// Both matrices map source positions to destination positions, so the transform has to look up the
// inverse: with Scale(2, 1) destination x = 3 reads source x = 1.5.
TMatrix3<float> Scale(float sx, float sy) { return TMatrix3<float>(sx, 0, 0, 0, sy, 0, 0, 0, 1); }
// The translation sits in the seventh and eighth arguments. A positive tx moves the picture right,
// so destination x reads source x - tx.
TMatrix3<float> Shift(float tx, float ty) { return TMatrix3<float>(1, 0, 0, 0, 1, 0, tx, ty, 1); }

// Runs one transform on tightly packed planes and returns the destination. The texel size is in
// bytes and must match the format, since both pitches are computed from it. The check inside is an
// EXPECT because an ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> Transform(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t texel,
                               uint32_t dw, uint32_t dh, PixelFormat f, const TMatrix3<float>& m, M mode,
                               PixelFilter filter)
{
  // The 0xEE fill makes a pixel that was never written show up in the comparison instead of
  // passing as zero.
  std::vector<uint8_t> dst(uint64_t(dw) * dh * texel, 0xEE);
  EXPECT_TRUE(ke::TransformPixels2D(dst.data(), dw, dh, uint64_t(dw) * texel, src.data(), w, h, uint64_t(w) * texel,
                                    f, m, mode, filter));
  return dst;
}

TEST(PixelTransform, IdentityCopiesEveryFormatModeAndFilter)
{
  const PixelFormat formats[] = {PixelFormat::RGB888,  PixelFormat::SRGB888,   PixelFormat::RGBA8888,
                                 PixelFormat::SRGB888A8, PixelFormat::BGR888,  PixelFormat::BGRA8888,
                                 PixelFormat::RGB565,  PixelFormat::RGBA5551,  PixelFormat::RGBA4444,
                                 PixelFormat::RGB10A2, PixelFormat::A8,        PixelFormat::UInt8,
                                 PixelFormat::LA88,    PixelFormat::RGB16U,    PixelFormat::RGBA16U,
                                 PixelFormat::Int8,    PixelFormat::Int16,     PixelFormat::Int32,
                                 PixelFormat::UInt16,  PixelFormat::UInt32};
  for (PixelFormat f : formats) {
    // Each listed format takes a whole number of bytes per pixel, so the division loses nothing.
    const uint32_t texel = ke::pixelformat::GetBitsPerPixel(f) / 8;
    std::vector<uint8_t> src(3 * 2 * texel);
    // The mask clears the top bit of every byte, which keeps the signed formats at non-negative
    // values.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 5) & 0x7F;
    // 32-bit integers stay below 2^24, which single precision holds exactly.
    if (f == PixelFormat::Int32 || f == PixelFormat::UInt32)
      for (size_t i = 3; i < src.size(); i += 4) src[i] = 0;
    // 20 formats, 4 modes and 2 filters make 160 runs, hence the trace that names the failing one.
    // With ClampToBorder and Bilinear the second tap of the last column lies outside the plane, so
    // exact equality also shows that a tap of weight 0 adds no border.
    for (M mode : {M::ClampToBorder, M::ClampToEdge, M::Repeat, M::MirroredRepeat})
      for (PixelFilter filter : {PixelFilter::Nearest, PixelFilter::Bilinear}) {
        SCOPED_TRACE(testing::Message() << ke::pixelformat::GetPixelFormatDescriptor(f).name << " mode "
                                        << int(mode) << " filter " << int(filter));
        EXPECT_EQ(Transform(src, 3, 2, texel, 3, 2, f, TMatrix3<float>(), mode, filter), src);
      }
  }
  // Float formats too, with finite neighbours.
  std::vector<uint8_t> floats(3 * 2 * 16);
  // The 24 values run from -2.0 to 6.625 in steps of 0.375, all exact in binary, so comparing
  // bytes is fair.
  for (size_t i = 0; i < floats.size() / 4; ++i) {
    const float v = float(i) * 0.375f - 2.0f;
    std::memcpy(&floats[i * 4], &v, 4);
  }
  for (PixelFormat f : {PixelFormat::R32f, PixelFormat::RGB32f, PixelFormat::RGBA32f}) {
    const uint32_t texel = ke::pixelformat::GetBitsPerPixel(f) / 8;
    // Six pixels use the first 24, 72 or 96 bytes of the shared buffer, depending on the format.
    const std::vector<uint8_t> src(floats.begin(), floats.begin() + 6 * texel);
    for (M mode : {M::ClampToBorder, M::ClampToEdge, M::Repeat, M::MirroredRepeat})
      EXPECT_EQ(Transform(src, 3, 2, texel, 3, 2, f, TMatrix3<float>(), mode, PixelFilter::Bilinear), src);
  }
}

TEST(PixelTransform, ShiftsScalesAndBorders)
{
  // Whole-pixel shift under ClampToBorder: what comes from outside is all zero.
  const std::vector<uint8_t> row = {1, 2, 3, 4};
  // Destination x reads source x - 1: the first pixel falls on the border and the 4 is pushed out
  // on the right.
  EXPECT_EQ(Transform(row, 4, 1, 1, 4, 1, PixelFormat::UInt8, Shift(1, 0), M::ClampToBorder, PixelFilter::Nearest),
            std::vector<uint8_t>({0, 1, 2, 3}));
  // Half a pixel: the truncated mean of neighbours (10 and 11 give 10).
  const std::vector<uint8_t> pair = {10, 11, 30, 50};
  // Destination x reads source x + 0.5, giving 10.5, 20.5 and 40 before truncation. The output is
  // only three wide, so no tap leaves the plane and the mode does not matter.
  EXPECT_EQ(Transform(pair, 4, 1, 1, 3, 1, PixelFormat::UInt8, Shift(-0.5f, 0), M::ClampToEdge, PixelFilter::Bilinear),
            std::vector<uint8_t>({10, 20, 40}));

  // Two opaque pixels scaled to four: source x = 0, 0.5, 1, 1.5.
  const std::vector<uint8_t> two = {100, 0, 0, 255, 200, 0, 0, 255};
  // The last output pixel reads x = 1.5, half pixel 1 and half the missing pixel 2. The border
  // supplies zeros (red 100, alpha 127), the edge and mirrored modes supply pixel 1 again (200),
  // and Repeat supplies pixel 0, so red is (200 + 100) / 2 = 150.
  const struct { M mode; std::vector<uint8_t> last; } cases[] = {
      {M::ClampToBorder, {100, 0, 0, 127}},
      {M::ClampToEdge, {200, 0, 0, 255}},
      {M::Repeat, {150, 0, 0, 255}},
      {M::MirroredRepeat, {200, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    const auto out = Transform(two, 2, 1, 4, 4, 1, PixelFormat::RGBA8888, Scale(2, 1), c.mode, PixelFilter::Bilinear);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), std::vector<uint8_t>({100, 0, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.begin() + 8), std::vector<uint8_t>({150, 0, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.end()), c.last) << int(c.mode);
  }
  // 2:1 with Nearest takes pixels 0, 2, 4 (no centring).
  const std::vector<uint8_t> six = {0, 1, 2, 3, 4, 5};
  // Destination x reads source 2x. A centred mapping would read 0.5, 2.5 and 4.5 instead.
  EXPECT_EQ(Transform(six, 6, 1, 1, 3, 1, PixelFormat::A8, Scale(0.5f, 1), M::ClampToEdge, PixelFilter::Nearest),
            std::vector<uint8_t>({0, 2, 4}));
  // Packed channels are blended as fields and masked back.
  const std::vector<uint8_t> p565 = {0x00, 0x00, 0xFF, 0xFF};
  const auto mid = Transform(p565, 2, 1, 2, 1, 1, PixelFormat::RGB565, Shift(-0.5f, 0), M::ClampToEdge,
                             PixelFilter::Bilinear);
  // Half of the full fields 31, 63 and 31 truncates to 15, 31 and 15. Averaging the 16-bit words
  // as plain numbers would give 0x7FFF, which has a green of 63. The low byte is stored first.
  EXPECT_EQ(uint32_t(mid[0]) | uint32_t(mid[1]) << 8, 15u << 11 | 31u << 5 | 15u);
  // Negative integers truncate toward zero: -1 and -2 give -1.
  const std::vector<uint8_t> neg = {0xFF, 0xFF, 0xFE, 0xFF};
  // The mean is -1.5; rounding down would give -2.
  const auto n = Transform(neg, 2, 1, 2, 1, 1, PixelFormat::Int16, Shift(-0.5f, 0), M::ClampToEdge,
                           PixelFilter::Bilinear);
  EXPECT_EQ(int16_t(n[0] | n[1] << 8), -1);
}

TEST(PixelTransform, RefusalsAndEmptyPlanes)
{
  // The capture has to exist before the first call, since the texts are counted below.
  ke::test::LogCapture log;
  std::vector<uint8_t> src(64, 1), dst(64, 0xEE);
  for (PixelFormat f : {PixelFormat::DXT1, PixelFormat::R16f, PixelFormat::Depth16, PixelFormat(47)})
    EXPECT_FALSE(ke::TransformPixels2D(dst.data(), 2, 2, 8, src.data(), 2, 2, 8, f, TMatrix3<float>(),
                                       M::ClampToEdge, PixelFilter::Nearest));
  EXPECT_FALSE(ke::TransformPixels2D(dst.data(), 2, 2, 8, src.data(), 2, 2, 8, PixelFormat::RGBA8888,
                                     TMatrix3<float>(), PixelAddressMode(4), PixelFilter::Nearest));
  EXPECT_FALSE(ke::TransformPixels2D(dst.data(), 2, 2, 8, src.data(), 2, 2, 8, PixelFormat::RGBA8888,
                                     TMatrix3<float>(), M::Repeat, PixelFilter(2)));
  // Four formats, one address mode and one filter are refused, one line each, and a bad mode or
  // filter reports the same text as a bad format. The destination must still hold its fill, so
  // refusal has to come before the first write.
  EXPECT_EQ(log.Texts(), std::vector<std::string>(6, "Unsupported pixel format"));
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xEE));

  // Nothing to write; nothing to read but the border.
  EXPECT_TRUE(ke::TransformPixels2D(dst.data(), 2, 0, 8, src.data(), 2, 2, 8, PixelFormat::RGBA8888,
                                    TMatrix3<float>(), M::Repeat, PixelFilter::Bilinear));
  EXPECT_TRUE(ke::TransformPixels2D(dst.data(), 0, 2, 8, src.data(), 2, 2, 8, PixelFormat::RGBA8888,
                                    TMatrix3<float>(), M::Repeat, PixelFilter::Bilinear));
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xEE));
  // A null source is fine here because with ClampToBorder each tap of a 0 x 0 plane is the border,
  // so no texel is read.
  EXPECT_TRUE(ke::TransformPixels2D(dst.data(), 2, 2, 8, nullptr, 0, 0, 0, PixelFormat::RGBA8888, TMatrix3<float>(),
                                    M::ClampToBorder, PixelFilter::Bilinear));
  EXPECT_EQ(dst[0], 0);
  // Drops the lines logged so far, so that the next comparison sees one message only.
  log.Reset();
  // Repeat has no texel to wrap to when an axis is empty, so this fails instead of writing zeros.
  // One empty axis is enough: the height is 2.
  EXPECT_FALSE(ke::TransformPixels2D(dst.data(), 2, 2, 8, nullptr, 0, 2, 0, PixelFormat::RGBA8888, TMatrix3<float>(),
                                     M::Repeat, PixelFilter::Bilinear));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"TransformPixels2D: empty source plane (0 x 2)"});

  // A singular matrix gives non-finite positions, which still address a defined texel.
  EXPECT_TRUE(ke::TransformPixels2D(dst.data(), 2, 2, 8, src.data(), 2, 2, 8, PixelFormat::RGBA8888, Scale(0, 0),
                                    M::MirroredRepeat, PixelFilter::Bilinear));
}

TEST(PixelTransform, TransformImage)
{
  // Twelve bytes hold 10 to 120, so each channel of each pixel is distinct.
  ke::Image source(Vec2ui(2, 2), PixelFormat::RGB888);
  for (size_t i = 0; i < source.pixels.size(); ++i) source.pixels[i] = uint8_t(10 * (i + 1));
  ke::Image moved = ke::ImageUtils::TransformImage(source, Shift(1, 1), M::ClampToBorder, PixelFilter::Bilinear, 3, 3);
  // An ASSERT, because the lines below index level 0.
  ASSERT_EQ(moved.levels.size(), 1u);
  EXPECT_EQ(moved.format, PixelFormat::RGB888);
  EXPECT_EQ(moved.levels[0].width, 3u);
  EXPECT_EQ(moved.pixels[0], 0);
  EXPECT_EQ(moved.pixels[4 * 3], 10); // pixel (1, 1) is source (0, 0)
  // Pixel 8 is (2, 2), which reads source (1, 1); its third channel is the last source byte, 120.
  EXPECT_EQ(moved.pixels[8 * 3 + 2], 120);

  ke::test::LogCapture log;
  ke::Image half(Vec2ui(2, 2), PixelFormat::R16f);
  // A refused format still yields an image of the requested size in the source's format: 4 x 4
  // pixels of 2 bytes, all 32 zero, and a single log line.
  ke::Image none = ke::ImageUtils::TransformImage(half, TMatrix3<float>(), M::ClampToBorder, PixelFilter::Bilinear, 4, 4);
  EXPECT_EQ(none.format, PixelFormat::R16f);
  EXPECT_EQ(none.pixels, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Unsupported pixel format"});
  // An image without pixels also gives a result with the requested size, so callers can read level
  // 0.
  ke::Image empty = ke::ImageUtils::TransformImage(ke::Image(), TMatrix3<float>(), M::ClampToBorder,
                                                   PixelFilter::Bilinear, 2, 2);
  EXPECT_EQ(empty.levels[0].width, 2u);
}

} // namespace
