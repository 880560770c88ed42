/*
 * Tests pixel conversion at three levels: the table of converters, the conversion of raw rows, and
 * the conversion of whole images with their mip levels and faces. Expected bytes come from
 * hand-written cases, from a slow per-channel reference, or from a plain triple loop, and are
 * compared with what the library writes. Destination buffers are often prefilled with a marker
 * byte so that writes outside the pixels show. The packed-format test switches a process-wide SIMD
 * setting and turns it on again when done.
 */
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageUtils.h"
#include "Core/Image/PixelUtils.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>

namespace {

using ke::PixelFormat;
using P = PixelFormat;

// Converts the input as a single row in a single slice, which is why all the pitches can be 0. The
// row length is given in source bytes, and the 0xCD fill exposes destination bytes that were not
// written.
std::vector<uint8_t> Convert(P dst, P src, const std::vector<uint8_t>& in, size_t dstBytes)
{
  std::vector<uint8_t> out(dstBytes, 0xCD);
  EXPECT_TRUE(ke::ConvertPixels(out.data(), uint32_t(dst), 0, 0, in.data(), uint32_t(src), 0, 0, in.size(), 1, 1));
  return out;
}

TEST(PixelConvert, TableHoldsExactlyTheSupportedPairs)
{
  // Pairs are written destination first, the same order as the arguments of GetPixelConverter. The
  // conversions among the packed formats are left out here and added by the loop below.
  const std::set<std::pair<P, P>> pairs = {
      {P::RGBA8888, P::RGB888}, {P::BGR888, P::RGB888},   {P::BGRA8888, P::RGB888}, {P::RGB888, P::RGBA8888},
      {P::BGR888, P::RGBA8888}, {P::BGRA8888, P::RGBA8888}, {P::RGB888, P::BGR888}, {P::RGBA8888, P::BGR888},
      {P::BGRA8888, P::BGR888}, {P::RGB888, P::BGRA8888}, {P::RGBA8888, P::BGRA8888}, {P::BGR888, P::BGRA8888},
      {P::RGB16U, P::RGB888},   {P::RGBA16U, P::RGBA8888}, {P::RGB888, P::RGB16U}, {P::RGBA8888, P::RGBA16U},
      {P::UInt8, P::UInt16},    {P::A8, P::UInt16},        {P::RGBA32f, P::RGB32f}, {P::RGB32f, P::RGBA32f},
      {P::RGBA8888, P::DXT1_with_ALPHA}, {P::DXT1_with_ALPHA, P::RGBA8888},
  };
  const P packed[] = {P::RGBA8888, P::RGB565, P::RGBA5551, P::RGBA4444, P::RGB10A2};
  size_t count = 0;
  for (uint32_t d = 0; d < 47; ++d)
    for (uint32_t s = 0; s < 47; ++s) {
      // A format always converts to itself, Unknown included, so the whole diagonal is expected.
      bool expected = d == s || pairs.count({P(d), P(s)}) != 0;
      for (P a : packed)
        for (P b : packed) expected |= P(d) == a && P(s) == b;
      EXPECT_EQ(ke::GetPixelConverter(d, s) != nullptr, expected) << d << " <- " << s;
      count += expected;
    }
  // 47 same-format entries, the 22 pairs listed above and 5 * 4 = 20 pairs between different
  // packed formats.
  EXPECT_EQ(count, 47u + 42u);
  // Equal formats are not enough: a value past the last format has no converter, not even to
  // itself.
  EXPECT_EQ(ke::GetPixelConverter(47, 47), nullptr);
  EXPECT_EQ(ke::GetPixelConverter(2, 1000), nullptr);
}

TEST(PixelConvert, PixelRules)
{
  auto f32 = [](std::initializer_list<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  // Builds 16-bit words low byte first, the byte order in which the converters read and write
  // them.
  auto w16 = [](std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> b;
    for (uint32_t x : v) b.push_back(uint8_t(x)), b.push_back(uint8_t(x >> 8));
    return b;
  };
  auto w32 = [](uint32_t x) { return std::vector<uint8_t>{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}; };
  // Added alpha is 255 for 8-bit RGB but 0.0 for RGB32f. Widening to 16 bits repeats the byte,
  // 0xAB to 0xABAB, and narrowing keeps the high byte, so 0x00FF becomes 0. In the packed cases
  // 0xF0F5 has alpha 5, giving 5 * 255 / 15 = 85; red 128 becomes 128 * 31 / 255 = 15, and alpha
  // 254 becomes 254 * 1 / 255 = 0, so one-bit alpha is set by 255 alone.
  const struct { P dst, src; std::vector<uint8_t> in, out; } cases[] = {
      {P::RGBA8888, P::RGB888, {1, 2, 3}, {1, 2, 3, 255}},
      {P::BGR888, P::RGB888, {1, 2, 3}, {3, 2, 1}},
      {P::BGRA8888, P::RGB888, {1, 2, 3}, {3, 2, 1, 255}},
      {P::RGB888, P::RGBA8888, {1, 2, 3, 4}, {1, 2, 3}},
      {P::BGR888, P::RGBA8888, {1, 2, 3, 4}, {3, 2, 1}},
      {P::BGRA8888, P::RGBA8888, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {P::RGB888, P::BGR888, {1, 2, 3}, {3, 2, 1}},
      {P::RGBA8888, P::BGR888, {1, 2, 3}, {3, 2, 1, 255}},
      {P::BGRA8888, P::BGR888, {1, 2, 3}, {1, 2, 3, 255}},
      {P::RGB888, P::BGRA8888, {1, 2, 3, 4}, {3, 2, 1}},
      {P::RGBA8888, P::BGRA8888, {1, 2, 3, 4}, {3, 2, 1, 4}},
      {P::BGR888, P::BGRA8888, {1, 2, 3, 4}, {1, 2, 3}},
      {P::RGB16U, P::RGB888, {0xAB, 0, 255}, w16({0xABAB, 0, 0xFFFF})},
      {P::RGBA16U, P::RGBA8888, {1, 2, 3, 255}, w16({0x0101, 0x0202, 0x0303, 0xFFFF})},
      {P::RGB888, P::RGB16U, w16({0x1234, 0x00FF, 0xFF00}), {0x12, 0x00, 0xFF}},
      {P::RGBA8888, P::RGBA16U, w16({0x1234, 1, 2, 0xABCD}), {0x12, 0, 0, 0xAB}},
      {P::UInt8, P::UInt16, w16({0x1234}), {0x12}},
      {P::A8, P::UInt16, w16({0x1234}), {0x12}},
      {P::RGBA32f, P::RGB32f, f32({1.5f, -2.0f, 3.0f}), f32({1.5f, -2.0f, 3.0f, 0.0f})},
      {P::RGB32f, P::RGBA32f, f32({1.5f, -2.0f, 3.0f, 4.0f}), f32({1.5f, -2.0f, 3.0f})},
      // Packed words, rescaled by truncated division.
      {P::RGBA8888, P::RGBA4444, w16({0xF0F5}), {255, 0, 255, 85}},
      {P::RGB565, P::RGBA8888, {128, 255, 255, 0}, w16({15u << 11 | 63u << 5 | 31u})},
      {P::RGB565, P::RGBA8888, {255, 0, 0, 255}, w16({31u << 11})},
      {P::RGBA8888, P::RGB565, w16({16u << 11}), {131, 0, 0, 0}}, // alpha 0: RGB565 has none
      {P::RGBA5551, P::RGBA8888, {0, 0, 0, 254}, w16({0})},
      {P::RGBA5551, P::RGBA8888, {0, 0, 0, 255}, w16({1})},
      {P::RGBA8888, P::RGB10A2, w32(1), {0, 0, 0, 85}},
      {P::RGBA4444, P::RGB10A2, w32(1), w16({5})},
      {P::RGB10A2, P::RGBA8888, {255, 0, 0, 170}, w32(1023u << 22 | 2)},
      {P::RGBA5551, P::RGBA4444, w16({0x000F}), w16({1})},
      {P::RGBA5551, P::RGB565, w16({0xFFFF}), w16({0xFFFE})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ke::pixelformat::GetPixelFormatDescriptor(c.dst).name << " <- "
                                    << ke::pixelformat::GetPixelFormatDescriptor(c.src).name);
    EXPECT_EQ(Convert(c.dst, c.src, c.in, c.out.size()), c.out);
  }
}

// Independent per-channel rule of the packed formats: (R, G, B, A) fields.
struct Field { uint32_t shift, bits; };
// Shifts count from the lowest bit of the little-endian word. A field of 0 bits marks a channel
// the format lacks, such as alpha in RGB565.
struct Layout { P format; uint32_t bytes; Field f[4]; };
const Layout kPacked[] = {
    {P::RGBA8888, 4, {{0, 8}, {8, 8}, {16, 8}, {24, 8}}},
    {P::RGB565, 2, {{11, 5}, {5, 6}, {0, 5}, {0, 0}}},
    {P::RGBA5551, 2, {{11, 5}, {6, 5}, {1, 5}, {0, 1}}},
    {P::RGBA4444, 2, {{12, 4}, {8, 4}, {4, 4}, {0, 4}}},
    {P::RGB10A2, 4, {{22, 10}, {12, 10}, {2, 10}, {0, 2}}},
};

// Moves one packed word from layout s to layout d, a channel at a time. For RGB565 red 16 going to
// 8 bits this gives 16 * 255 / 31 = 131.
uint32_t Reference(const Layout& s, const Layout& d, uint32_t w)
{
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    // A channel missing on either side stays 0 in the result, so RGB565 gives alpha 0. The test
    // also keeps the division below from dividing by zero.
    if (!s.f[c].bits || !d.f[c].bits) continue;
    const uint64_t v = (w >> s.f[c].shift) & ((1u << s.f[c].bits) - 1);
    out |= uint32_t(v * ((1u << d.f[c].bits) - 1) / ((1u << s.f[c].bits) - 1)) << d.f[c].shift;
  }
  return out;
}

TEST(PixelConvert, PackedPairsScalarAndVectorAgreeWithTheRule)
{
  // Every 16-bit word; for 32-bit sources mixed words and every value of each field.
  // Row lengths are not multiples of 8, so the tail path runs too.
  for (const Layout& s : kPacked)
    for (const Layout& d : kPacked) {
      // Same-format pairs are a plain row copy, which the copy tests below cover.
      if (s.format == d.format) continue;
      SCOPED_TRACE(testing::Message() << ke::pixelformat::GetPixelFormatDescriptor(s.format).name << " -> "
                                      << ke::pixelformat::GetPixelFormatDescriptor(d.format).name);
      std::vector<uint32_t> words;
      // 65536 words and 3 more: every 16-bit value appears, and the count leaves a remainder of 3
      // when divided by 8.
      for (uint32_t i = 0; i < 65539; ++i) {
        uint32_t w = i & 0xFFFF;
        // Unsigned arithmetic wraps, so the product is well defined and spreads the counter over
        // all 32 bits. The shifted copies vary the separate fields of RGB10A2 as well.
        if (s.bytes == 4) w = (i * 2654435761u) ^ (i << 22) ^ (i << 12) ^ (i << 2) ^ i;
        words.push_back(w);
      }
      // And every value of every 32-bit field on its own.
      if (s.bytes == 4)
        for (const Field& f : s.f)
          for (uint32_t v = 0; f.bits && v < (1u << f.bits); ++v) words.push_back(v << f.shift);
      std::vector<uint8_t> in(words.size() * s.bytes);
      // The words are stored low byte first whatever the host's byte order, and the results are
      // read back the same way below.
      for (size_t i = 0; i < words.size(); ++i)
        for (uint32_t b = 0; b < s.bytes; ++b) in[i * s.bytes + b] = uint8_t(words[i] >> (8 * b));
      std::vector<uint8_t> scalar, vector;
      for (bool simd : {false, true}) {
        // The setting is global, so it has to be on again before other tests run; the line after
        // the loop sees to that.
        ke::SetPixelSimdEnabled(simd);
        (simd ? vector : scalar) = Convert(d.format, s.format, in, words.size() * d.bytes);
      }
      ke::SetPixelSimdEnabled(true);
      // Once both paths agree, checking the scalar bytes against the reference covers the vector
      // path too.
      EXPECT_EQ(scalar, vector);
      // Mismatches are counted, so a broken rule gives one failure for the pair instead of tens of
      // thousands.
      size_t wrong = 0;
      for (size_t i = 0; i < words.size(); ++i) {
        uint32_t got = 0;
        for (uint32_t b = 0; b < d.bytes; ++b) got |= uint32_t(scalar[i * d.bytes + b]) << (8 * b);
        wrong += got != Reference(s, d, words[i]);
      }
      EXPECT_EQ(wrong, 0u);
    }
}

TEST(PixelConvert, PitchesSlicesAndRefusals)
{
  // Two slices of two rows, 3 pixels of RGB888 (one stray byte in the row length), in
  // pitched buffers: the bytes between rows stay untouched.
  std::vector<uint8_t> src(2 * 2 * 16);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
  std::vector<uint8_t> dst(2 * 2 * 20, 0xEE);
  ASSERT_TRUE(ke::ConvertPixels(dst.data(), uint32_t(P::RGBA8888), 20, 40, src.data(), uint32_t(P::RGB888), 16, 32,
                                10, 2, 2));
  for (int s = 0; s < 2; ++s)
    for (int r = 0; r < 2; ++r) {
      // Both offsets follow the pitches passed in: row 1 of slice 1 starts at 40 + 20 = 60 in the
      // destination and at 32 + 16 = 48 in the source.
      const uint8_t* d = &dst[s * 40 + r * 20];
      const uint8_t* p = &src[s * 32 + r * 16];
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(d[4 * x], p[3 * x]);
        EXPECT_EQ(d[4 * x + 3], 255);
      }
      // Three RGBA pixels fill 12 of the 20 bytes in a row. The stray tenth source byte must not
      // start a fourth pixel.
      for (int b = 12; b < 20; ++b) EXPECT_EQ(d[b], 0xEE) << s << " " << r << " " << b;
    }

  // The copy of any format (block formats and Unknown included) copies the row length.
  std::vector<uint8_t> copy(64, 0xEE);
  for (uint32_t f : {0u, 2u, 26u, 40u, 46u}) {
    std::fill(copy.begin(), copy.end(), 0xEE);
    ASSERT_TRUE(ke::ConvertPixels(copy.data(), f, 16, 32, src.data(), f, 16, 32, 5, 2, 2));
    EXPECT_EQ(copy[0], src[0]);
    EXPECT_EQ(copy[4], src[4]);
    EXPECT_EQ(copy[5], 0xEE);
    // Byte 36 is the fifth byte of the second slice, 32 + 4, so the slice pitch was followed.
    EXPECT_EQ(copy[36], src[36]);
  }

  // No rows or no slices counts as success with nothing written. A pair without a converter and a
  // format out of range return false, and they leave the destination alone as well.
  std::vector<uint8_t> untouched(16, 0xEE);
  EXPECT_TRUE(ke::ConvertPixels(untouched.data(), 2, 16, 16, src.data(), 1, 16, 16, 12, 0, 1));
  EXPECT_TRUE(ke::ConvertPixels(untouched.data(), 2, 16, 16, src.data(), 1, 16, 16, 12, 1, 0));
  EXPECT_FALSE(ke::ConvertPixels(untouched.data(), uint32_t(P::RGB565), 16, 16, src.data(), 1, 16, 16, 12, 1, 1));
  EXPECT_FALSE(ke::ConvertPixels(untouched.data(), 47, 16, 16, src.data(), 47, 16, 16, 12, 1, 1));
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xEE));
}

TEST(PixelConvert, SameFormatCopyStridesAndSlices)
{
  // The table's diagonal is the one copy, under both of its names.
  EXPECT_EQ(&ke::ImageUtils::CopyPixelRows, &ke::CopyPixelRows);
  for (uint32_t f = 0; f < 47; ++f) EXPECT_EQ(ke::GetPixelConverter(f, f), &ke::ImageUtils::CopyPixelRows) << f;

  std::vector<uint8_t> src(256);
  // All 256 source bytes differ, so a wrong offset shows up as a wrong value.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i + 1);
  struct Case
  {
    const char* what;
    uint64_t dstRow, dstSlice, srcRow, srcSlice, length;
    uint32_t rows, slices;
  } cases[] = {
      {"no slice", 8, 32, 8, 32, 8, 4, 0},
      {"no row", 8, 32, 8, 32, 8, 0, 3},
      {"no byte", 8, 32, 8, 32, 0, 4, 3},
      {"packed rows", 6, 18, 6, 18, 6, 3, 1},
      {"wider destination rows keep their gaps", 10, 40, 6, 24, 6, 3, 1},
      {"three slices at their own strides", 7, 30, 5, 20, 5, 4, 3},
      {"narrower destination slices than source", 4, 8, 8, 64, 3, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> dst(256, 0xEE), expected(256, 0xEE);
    // The expected bytes come from the plain definition of the strides. In the case with three
    // slices, the last row goes from 2 * 20 + 3 * 5 = 55 to 2 * 30 + 3 * 7 = 81. Comparing the
    // whole buffer also checks the gaps.
    for (uint32_t s = 0; s < c.slices; ++s)
      for (uint32_t r = 0; r < c.rows; ++r)
        for (uint64_t b = 0; b < c.length; ++b)
          expected[s * c.dstSlice + r * c.dstRow + b] = src[s * c.srcSlice + r * c.srcRow + b];
    ke::ImageUtils::CopyPixelRows(dst.data(), c.dstRow, c.dstSlice, src.data(), c.srcRow, c.srcSlice, c.length, c.rows,
                                  c.slices);
    EXPECT_EQ(dst, expected);
  }
}

TEST(ImageConvert, LevelsFormatsAndFailures)
{
  ke::Image rgb(Vec2ui(2, 2), PixelFormat::RGB888);
  for (size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = uint8_t(i + 1);
  const uint8_t* old = rgb.pixels.data();
  ke::Image same(rgb);
  ASSERT_TRUE(same.ConvertOrCopyImageFormat(P::RGB888));
  EXPECT_EQ(same.pixels, rgb.pixels);

  ASSERT_TRUE(rgb.ConvertOrCopyImageFormat(P::RGBA8888));
  // Conversion puts the pixels in a new buffer, so pointers into the old one must be fetched again
  // from the image.
  EXPECT_NE(rgb.pixels.data(), old);
  EXPECT_EQ(rgb.levels[0].size, 16u);
  EXPECT_EQ(rgb.pixels[3], 255);
  // The second pixel starts right after the added alpha with source byte 4.
  EXPECT_EQ(rgb.pixels[4], 4);

  // A mip chain keeps its levels in order, each in its own part of the new buffer.
  ke::Image chain(Vec2ui(4, 4), PixelFormat::RGB32f);
  // The buffer grows to 192 + 48 + 12 = 252 bytes before the levels are described, because
  // resizing can move it and leave earlier level pointers dangling.
  chain.pixels.resize(chain.pixels.size() + 4 * 12 + 12, 0);
  chain.levels = {{4, 4, 1, chain.pixels.data(), 192}, {2, 2, 1, chain.pixels.data() + 192, 48},
                  {1, 1, 1, chain.pixels.data() + 240, 12}};
  const float one = 1.0f;
  std::memcpy(chain.levels[2].data, &one, 4);
  ASSERT_TRUE(chain.ConvertOrCopyImageFormat(P::RGBA32f));
  ASSERT_EQ(chain.levels.size(), 3u);
  // At 16 bytes per pixel the levels take 256, 64 and 16 bytes, so they start at 0, 256 and 320.
  EXPECT_EQ(chain.levels[1].data, chain.pixels.data() + 256);
  EXPECT_EQ(chain.levels[2].data, chain.pixels.data() + 320);
  EXPECT_EQ(chain.GetDataSize(), 256u + 64u + 16u);
  float back[4];
  std::memcpy(back, chain.levels[2].data, 16);
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[3], 0.0f);

  // Every face of a cube map is converted, not only the first.
  ke::Image cube(Vec2ui(2, 2), 1, true, PixelFormat::RGB888);
  std::fill(cube.pixels.begin(), cube.pixels.end(), 9);
  ASSERT_TRUE(cube.ConvertOrCopyImageFormat(P::BGRA8888));
  EXPECT_EQ(cube.levels[0].size, 6u * 16u);
  // All 24 pixels of the six faces are checked: every fourth byte is the added alpha and the
  // others keep their 9.
  for (size_t i = 0; i < cube.pixels.size(); ++i) EXPECT_EQ(cube.pixels[i], i % 4 == 3 ? 255 : 9) << i;
  EXPECT_TRUE(cube.IsCubemap());

  // Block formats go by whole blocks: a 6 x 6 DXT1 image is 2 x 2 blocks.
  ke::Image blocks(Vec2ui(6, 6), PixelFormat::DXT1);
  // 2 * 2 blocks of 8 bytes make 32, whereas 4 bits per pixel over 36 pixels would give just 18.
  ASSERT_EQ(blocks.levels[0].size, 32u);
  for (size_t i = 0; i < blocks.pixels.size(); ++i) blocks.pixels[i] = uint8_t(i);
  ASSERT_TRUE(blocks.ConvertOrCopyImageFormat(P::DXT1));
  EXPECT_EQ(blocks.levels[0].size, 32u);
  EXPECT_EQ(blocks.pixels[31], 31);

  ke::test::LogCapture log;
  ke::Image refused(Vec2ui(2, 2), PixelFormat::RGBA8888);
  refused.pixels[0] = 5;
  const uint8_t* before = refused.pixels.data();
  // No converter leads from RGBA8888 to R32f. The failure is logged with the level's number, and
  // the image keeps its format, its buffer and its bytes.
  EXPECT_FALSE(refused.ConvertOrCopyImageFormat(P::R32f));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to convert image format of mip map #0"});
  EXPECT_EQ(refused.format, P::RGBA8888);
  EXPECT_EQ(refused.pixels.data(), before);
  EXPECT_EQ(refused.pixels[0], 5);

  EXPECT_TRUE(ke::ImageUtils::ConvertImageFormatIfNeeded(refused, P::RGBA8888));
  EXPECT_EQ(refused.pixels.data(), before); // already in the format: untouched
  EXPECT_TRUE(ke::ImageUtils::ConvertImageFormatIfNeeded(refused, P::RGB888));
  EXPECT_EQ(refused.format, P::RGB888);
}

} // namespace
