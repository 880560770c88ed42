#include "Core/Image/Bc1.h"
#include "Core/Image/Image.h"
#include "Core/Image/PixelUtils.h"

#include "MesaDecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using ke::Bc1::Block;

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

struct Lcg
{
  uint32_t state;
  uint32_t Next() { return state = state * 1664525u + 1013904223u, state >> 8; }
};

// The reference decoding of the format, written from its public definition and
// independent of the codec: endpoints widened by bit replication, four-colour mode
// at thirds (rounded to nearest), three-colour mode halfway plus transparent black.
void ReferenceDecode(Block block, uint8_t out[16][4])
{
  const uint32_t c[2] = {uint32_t(block & 0xFFFF), uint32_t(block >> 16 & 0xFFFF)};
  int e[2][3];
  for (int k = 0; k < 2; ++k) {
    const int r = int(c[k] >> 11), g = int(c[k] >> 5 & 63), b = int(c[k] & 31);
    e[k][0] = r << 3 | r >> 2;
    e[k][1] = g << 2 | g >> 4;
    e[k][2] = b << 3 | b >> 2;
  }
  int pal[4][4];
  for (int ch = 0; ch < 3; ++ch) {
    pal[0][ch] = e[0][ch];
    pal[1][ch] = e[1][ch];
    if (c[0] > c[1]) {
      pal[2][ch] = (2 * e[0][ch] + e[1][ch] + 1) / 3;
      pal[3][ch] = (e[0][ch] + 2 * e[1][ch] + 1) / 3;
    } else {
      pal[2][ch] = (e[0][ch] + e[1][ch] + 1) / 2;
      pal[3][ch] = 0;
    }
  }
  pal[0][3] = pal[1][3] = pal[2][3] = 255;
  pal[3][3] = c[0] > c[1] ? 255 : 0;
  for (int i = 0; i < 16; ++i)
    for (int ch = 0; ch < 4; ++ch) out[i][ch] = uint8_t(pal[block >> (32 + 2 * i) & 3][ch]);
}

TEST(Bc1, DecoderWidensByShiftingAndBlendsByQuarters)
{
  struct Case
  {
    const char* name;
    Block block;
    uint32_t expected[4]; // the colours of indices 0..3
  };
  // Index i sits in texel i: indices 0, 1, 2, 3 in the first row, then repeated.
  const Block kIndices = Block(0xE4E4E4E4u) << 32;
  const Case cases[] = {
      {"four colours, red and black", kIndices | 0x0000F800,
       {Rgba(248, 0, 0, 255), Rgba(0, 0, 0, 255), Rgba(186, 0, 0, 255), Rgba(62, 0, 0, 255)}},
      {"four colours, all channels", kIndices | Block(0x0841) << 16 | 0xFFFF,
       {Rgba(248, 252, 248, 255), Rgba(8, 8, 8, 255), Rgba(188, 191, 188, 255), Rgba(68, 69, 68, 255)}},
      {"three colours, c0 = c1", kIndices | Block(0x7BEF) << 16 | 0x7BEF,
       {Rgba(120, 124, 120, 255), Rgba(120, 124, 120, 255), Rgba(120, 124, 120, 255), 0}},
      {"three colours, c0 < c1", kIndices | Block(0xF800) << 16 | 0x001F,
       {Rgba(0, 0, 248, 255), Rgba(248, 0, 0, 255), Rgba(124, 0, 124, 255), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t out[16];
    uint32_t* rows[4] = {out, out + 4, out + 8, out + 12};
    ke::Bc1::DecodeBlock(c.block, rows);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.expected[i % 4]) << "texel " << i;
  }

  // Texel (x, y) reads bits 32 + 2 * (4y + x): one texel set to index 1 at a time.
  for (int t = 0; t < 16; ++t) {
    uint32_t out[16];
    uint32_t* rows[4] = {out, out + 4, out + 8, out + 12};
    ke::Bc1::DecodeBlock(Block(1) << (32 + 2 * t) | 0xF800, rows);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i == t ? Rgba(0, 0, 0, 255) : Rgba(248, 0, 0, 255)) << t;
  }
}

TEST(Bc1, FastEncoderBlocks)
{
  auto flat = [](uint32_t pixel) { return std::vector<uint32_t>(16, pixel); };
  std::vector<uint32_t> mixed(16);
  uint32_t mixedIndices = 0;
  for (int i = 0; i < 16; ++i) {
    // Columns: transparent, black, white, transparent; three-colour block lo = black.
    const int x = i % 4;
    mixed[i] = x == 1 ? Rgba(0, 0, 0, 255) : x == 2 ? Rgba(255, 255, 255, 119) : Rgba(255, 255, 255, 118);
    mixedIndices |= uint32_t(x == 1 ? 0 : x == 2 ? 1 : 3) << (2 * i);
  }
  struct Case
  {
    const char* name;
    std::vector<uint32_t> pixels;
    Block expected;
  };
  const Case cases[] = {
      {"no opaque pixel", flat(Rgba(10, 200, 30, 118)), ~Block(0)},
      // Flat blocks stay in four-colour mode: lo - 1 on a non-zero blue field.
      {"grey 0x83 is not rounded up", flat(Rgba(0x83, 0x83, 0x83, 255)), 0x840F8410},
      {"grey 0x84 rounds up to 0x88", flat(Rgba(0x84, 0x84, 0x84, 255)), 0x8C508C51},
      // 253 stays 253 (no wrap past 255), and a zero blue field moves hi up instead.
      {"253 is not rounded", flat(Rgba(253, 0, 0, 119)), 0xF800F801},
      {"transparent, black and white", mixed, Block(mixedIndices) << 32 | Block(0xFFFF) << 16 | 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ke::Bc1::EncodeBlockFast(c.pixels.data()), c.expected);
  }
}

Block Quality(uint32_t setting, const std::vector<uint32_t>& pixels)
{
  float texels[16][4];
  for (int i = 0; i < 16; ++i)
    for (int ch = 0; ch < 4; ++ch) texels[i][ch] = float(pixels[i] >> (8 * ch) & 0xFF) / 255.0f;
  Block b = 0;
  ke::Bc1::EncodeBlockQuality(setting, texels, &b);
  return b;
}

TEST(Bc1, QualityEncoderBlocks)
{
  std::vector<uint32_t> one(16, Rgba(0, 255, 0, 120)); // alpha 120: transparent here
  one[5] = Rgba(255, 0, 0, 255);
  std::vector<uint32_t> nearlyRed(16, Rgba(255, 0, 0, 255));
  nearlyRed[3] = Rgba(254, 0, 0, 255);
  for (uint32_t setting : {0u, 7u}) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(Quality(setting, std::vector<uint32_t>(16, Rgba(255, 255, 255, 127))), 0xFFFFFFFF00000000u);
    EXPECT_EQ(Quality(setting, one), 0xFFFFF3FFF800F800u);
    // Both endpoints round to one code: c0 = c1 and the four-colour rule keeps index 0.
    EXPECT_EQ(Quality(setting, nearlyRed), 0x00000000F800F800u);
  }
  // The same alpha counts as opaque for the fast encoder: a flat green block (red is
  // no brighter), kept in four-colour mode.
  EXPECT_EQ(ke::Bc1::EncodeBlockFast(one.data()) & 0xFFFFFFFFu, 0x07E007E1u);

  // Selectors 0 and 1 are the bounding box; anything else the cluster fit.
  Lcg rng{7};
  int differ = 0;
  for (int n = 0; n < 64; ++n) {
    std::vector<uint32_t> px(16);
    for (uint32_t& p : px) p = rng.Next() | 0xFF000000u;
    EXPECT_EQ(Quality(0, px), Quality(1, px));
    differ += Quality(7, px) != Quality(0, px);
  }
  EXPECT_GT(differ, 32);
}

// The first quality calls of the process race for the tables: every caller waits for
// them and gets the block a later call gives. (Each test runs in its own process.)
TEST(Bc1, FirstQualityCallsOnSeveralThreads)
{
  std::vector<uint32_t> px(16);
  Lcg rng{42};
  for (uint32_t& p : px) p = rng.Next() | 0xFF000000u;
  std::vector<Block> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = Quality(5, px); });
  for (std::thread& t : threads) t.join();
  const Block later = Quality(5, px);
  for (Block b : got) EXPECT_EQ(b, later);
}

TEST(Bc1, RoundTo565UsesTheMidpoints)
{
  EXPECT_FLOAT_EQ(ke::Bc1::Midpoints5[0], 0.015686f);
  EXPECT_FLOAT_EQ(ke::Bc1::Midpoints5[15], 0.5f);
  EXPECT_FLOAT_EQ(ke::Bc1::Midpoints5[30], 0.984314f);
  EXPECT_FLOAT_EQ(ke::Bc1::Midpoints6[0], 0.007843f);
  EXPECT_FLOAT_EQ(ke::Bc1::Midpoints6[31], 0.5f);
  EXPECT_FLOAT_EQ(ke::Bc1::Midpoints6[62], 0.992157f);
  struct Case
  {
    float rgb[3];
    uint16_t code;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0},
      {{1, 1, 1}, 0xFFFF},
      {{0.5f, 0.5f, 0.5f}, 15 << 11 | 31 << 5 | 15},
      {{0.5001f, 0.5001f, 0.5001f}, 16 << 11 | 32 << 5 | 16},
      {{0.015686f, 0.007843f, 0.0157f}, 0 << 11 | 0 << 5 | 1},
      {{2.0f, -1.0f, 0.99f}, 31 << 11 | 0 << 5 | 31},
  };
  for (const Case& c : cases) EXPECT_EQ(ke::Bc1::RoundTo565(c.rgb), c.code) << c.rgb[0] << " " << c.rgb[1];
}

TEST(Bc1, ClusterTablesAndSearch)
{
  ke::Bc1::InitClusterTables();
  const uint32_t totals[16] = {3, 9, 19, 34, 55, 83, 119, 164, 219, 285, 363, 454, 559, 679, 815, 968};
  for (int n = 0; n < 16; ++n) EXPECT_EQ(ke::Bc1::ClusterTotals[n], totals[n]) << n;
  const uint8_t first[10][3] = {{0, 0, 1}, {0, 1, 1}, {1, 1, 1}, {0, 0, 2}, {0, 1, 2},
                                {0, 2, 2}, {1, 1, 2}, {1, 2, 2}, {2, 2, 2}, {0, 0, 3}};
  for (int i = 0; i < 10; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(ke::Bc1::ClusterOrderings[i][k], first[i][k]) << i;
  for (int i = 0; i < 968; ++i) {
    const uint8_t* e = ke::Bc1::ClusterOrderings[i];
    EXPECT_TRUE(e[0] <= e[1] && e[1] <= e[2] && e[2] <= 16 && e[2] > 0 && e[3] == 0) << i;
  }

  // Colours sorted along the axis; the sums past n hold the largest float.
  const float colours[3][3] = {{1, 1, 1}, {0, 0, 0}, {0.5f, 0.5f, 0.5f}};
  ke::Bc1::ClusterSums sums;
  EXPECT_EQ(ke::Bc1::ComputeClusterSums(colours, 3, sums), 3);
  EXPECT_FLOAT_EQ(sums.R[0], 0.0f);
  EXPECT_FLOAT_EQ(sums.R[1], 0.5f);
  EXPECT_FLOAT_EQ(sums.R[2], 1.5f);
  EXPECT_FLOAT_EQ(sums.W[2], 3.0f);
  EXPECT_EQ(sums.W[3], 3.4028234663852886e38f);

  // Two grid colours come back exactly: run 0 black, run 3 white.
  const float two[2][3] = {{1, 1, 1}, {0, 0, 0}};
  ke::Bc1::ComputeClusterSums(two, 2, sums);
  float start[3], end[3];
  ke::Bc1::SearchFourClusters(sums, 2, start, end);
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_FLOAT_EQ(start[ch], 0.0f);
    EXPECT_FLOAT_EQ(end[ch], 1.0f);
  }
}

TEST(Bc1, TwoColourBlockSurvivesTheClusterFit)
{
  std::vector<uint32_t> px(16);
  for (int i = 0; i < 16; ++i) px[i] = (i & 1) ? Rgba(255, 0, 0, 255) : Rgba(0, 0, 255, 255);
  uint8_t out[16][4];
  ReferenceDecode(Quality(7, px), out);
  for (int i = 0; i < 16; ++i) {
    uint32_t got;
    std::memcpy(&got, out[i], 4);
    EXPECT_EQ(got, px[i]) << i;
  }
}

// Picture content: smooth gradients with a few hard edges and cut-out alpha.
std::vector<uint32_t> Picture(int w, int h, uint32_t seed)
{
  std::vector<uint32_t> p(size_t(w) * h);
  Lcg rng{seed};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t r = uint32_t(x * 255 / std::max(w - 1, 1)), g = uint32_t(y * 255 / std::max(h - 1, 1));
      const uint32_t b = ((x / 8 + y / 8) & 1) ? 200 : 40;
      const uint32_t a = (rng.Next() % 16 == 0) ? 0 : 255;
      p[size_t(y) * w + x] = Rgba(r, g, b, a);
    }
  return p;
}

// Our blocks, decoded by the reference decoder, against the source: alpha exactly as
// each method's threshold says, colour within the format's error.
TEST(Bc1, ReferenceDecodingMatchesTheSourceWithinTheFormatsError)
{
  const int w = 64, h = 64;
  const std::vector<uint32_t> src = Picture(w, h, 3);
  struct Method
  {
    const char* name;
    uint64_t options;
    uint32_t opaqueFrom;
    double maxRmse;
  };
  const Method methods[] = {
      {"fast", ke::Bc1::Options(0), 119, 10.0},
      {"libsquish", ke::Bc1::Options(1), 128, 6.0},
      {"bounding box", ke::Bc1::Options(2, 0), 128, 8.0},
      {"cluster fit", ke::Bc1::Options(2, 7), 128, 6.0},
  };
  for (const Method& m : methods) {
    SCOPED_TRACE(m.name);
    std::vector<Block> blocks(size_t(w / 4) * (h / 4));
    ke::Bc1::CompressImage(blocks.data(), src.data(), w, h, 0xFFFFFFFFu, m.options);
    double sq = 0;
    size_t opaque = 0, alphaWrong = 0;
    for (int by = 0; by < h / 4; ++by)
      for (int bx = 0; bx < w / 4; ++bx) {
        uint8_t out[16][4];
        ReferenceDecode(blocks[size_t(by) * (w / 4) + bx], out);
        for (int i = 0; i < 16; ++i) {
          const uint32_t s = src[size_t(by * 4 + i / 4) * w + bx * 4 + i % 4];
          const bool o = (s >> 24) >= m.opaqueFrom;
          alphaWrong += out[i][3] != (o ? 255 : 0);
          if (!o) continue;
          ++opaque;
          for (int ch = 0; ch < 3; ++ch) {
            const double d = double(out[i][ch]) - double(s >> (8 * ch) & 0xFF);
            sq += d * d;
          }
        }
      }
    EXPECT_EQ(alphaWrong, 0u);
    const double rmse = std::sqrt(sq / double(3 * opaque));
    EXPECT_LT(rmse, m.maxRmse);
  }
}

// Mesa, an independent decoder, reads our blocks as the reference decoding does (up to
// the rounding of the thirds), for every encoder.
TEST(Bc1, MesaDecodesOurBlocksAsTheReferenceDoes)
{
  const int w = 32, h = 32;
  const std::vector<uint32_t> src = Picture(w, h, 17);
  for (uint64_t options : {ke::Bc1::Options(0), ke::Bc1::Options(1), ke::Bc1::Options(2, 0), ke::Bc1::Options(2, 9)}) {
    SCOPED_TRACE(options);
    std::vector<Block> blocks(size_t(w / 4) * (h / 4));
    ke::Bc1::CompressImage(blocks.data(), src.data(), w, h, 0xFFFFFFFFu, options);
    std::vector<uint8_t> mesa;
    std::string why;
    if (!ketest::MesaDecode(ketest::MesaBlockFormat::Bc1WithAlpha, reinterpret_cast<const uint8_t*>(blocks.data()), w,
                            h, mesa, why))
      GTEST_SKIP() << "Mesa: " << why;
    for (int by = 0; by < h / 4; ++by)
      for (int bx = 0; bx < w / 4; ++bx) {
        uint8_t ref[16][4];
        ReferenceDecode(blocks[size_t(by) * (w / 4) + bx], ref);
        for (int i = 0; i < 16; ++i) {
          const uint8_t* m = &mesa[4 * (size_t(by * 4 + i / 4) * w + bx * 4 + i % 4)];
          EXPECT_EQ(m[3], ref[i][3]) << bx << "," << by << " texel " << i;
          for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(m[ch], ref[i][ch], 1) << bx << "," << by << " texel " << i;
        }
      }
  }
}

// Sizes that are not multiples of 4: edge blocks repeat the last column and row, the
// decoder writes only inside the plane. Buffers are exactly sized, so a stray read or
// write is caught by the address sanitizer, and the guard bytes by the test.
TEST(Bc1, EdgeBlocksStayInsideThePlane)
{
  const int sizes[][2] = {{1, 1}, {3, 5}, {5, 3}, {6, 6}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    const std::vector<uint32_t> src = Picture(w, h, uint32_t(w * 31 + h));
    const size_t blockCount = size_t((w + 3) / 4) * ((h + 3) / 4);
    for (uint64_t options : {ke::Bc1::Options(0), ke::Bc1::Options(1), ke::Bc1::Options(2, 0), ke::Bc1::Options(2, 9)}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << " options " << options);
      std::vector<Block> blocks(blockCount + 1, 0x0123456789ABCDEFull);
      ke::Bc1::CompressImage(blocks.data(), src.data(), w, h, uint32_t(w), options);
      EXPECT_EQ(blocks[blockCount], 0x0123456789ABCDEFull);

      // Each block is the one of its clamped 4 x 4 pixels.
      const int blocksPerRow = (w + 3) / 4;
      for (size_t k = 0; k < blockCount; ++k) {
        const int bx = int(k % size_t(blocksPerRow)) * 4, by = int(k / size_t(blocksPerRow)) * 4;
        uint32_t local[16];
        for (int i = 0; i < 16; ++i) local[i] = src[size_t(std::min(by + i / 4, h - 1)) * w + std::min(bx + i % 4, w - 1)];
        Block one = 0;
        ke::Bc1::CompressImage(&one, local, 4, 4, 0xFFFFFFFFu, options);
        EXPECT_EQ(blocks[k], one) << "block " << k;
      }

      // Rows of w pixels plus 4 guard bytes at a pitch of w + 1 pixels.
      const uint32_t stride = uint32_t(4 * (w + 1));
      std::vector<uint8_t> out(size_t(stride) * h, 0xAB);
      ke::Bc1::DecompressImage(blocks.data(), w, h, out.data(), stride);
      for (int y = 0; y < h; ++y) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(out[size_t(y) * stride + 4 * w + k], 0xAB) << "row " << y;
        for (int x = 0; x < w; ++x) {
          uint32_t got, decoded[16];
          uint32_t* rows[4] = {decoded, decoded + 4, decoded + 8, decoded + 12};
          ke::Bc1::DecodeBlock(blocks[size_t(y / 4) * blocksPerRow + x / 4], rows);
          std::memcpy(&got, &out[size_t(y) * stride + 4 * x], 4);
          EXPECT_EQ(got, decoded[4 * (y % 4) + x % 4]) << x << "," << y;
        }
      }
    }
  }
  // Nothing for an empty height or width.
  Block untouched = 7;
  const uint32_t px = 0xFFFFFFFFu;
  ke::Bc1::CompressImage(&untouched, &px, 1, 0, 1, 0);
  ke::Bc1::CompressImage(&untouched, &px, 0, 1, 1, 0);
  EXPECT_EQ(untouched, 7u);
}

// The two conversion-table entries, through the image layer.
TEST(Bc1, ConversionTableEntries)
{
  using ke::PixelFormat;
  ASSERT_NE(ke::GetPixelConverter(uint32_t(PixelFormat::DXT1_with_ALPHA), uint32_t(PixelFormat::RGBA8888)), nullptr);
  ASSERT_NE(ke::GetPixelConverter(uint32_t(PixelFormat::RGBA8888), uint32_t(PixelFormat::DXT1_with_ALPHA)), nullptr);
  EXPECT_EQ(ke::GetPixelConverter(uint32_t(PixelFormat::DXT1), uint32_t(PixelFormat::RGBA8888)), nullptr);
  EXPECT_EQ(ke::GetPixelConverter(uint32_t(PixelFormat::RGBA8888), uint32_t(PixelFormat::DXT1)), nullptr);

  // An 8 x 4 image is two blocks, one after the other, whatever the destination pitch.
  const std::vector<uint32_t> src = Picture(8, 4, 1);
  std::vector<uint8_t> blocks(24, 0xEE);
  ASSERT_TRUE(ke::ConvertPixels(blocks.data(), uint32_t(PixelFormat::DXT1_with_ALPHA), 4096, 4096,
                                reinterpret_cast<const uint8_t*>(src.data()), uint32_t(PixelFormat::RGBA8888), 32, 128,
                                32, 4, 3));
  EXPECT_EQ(blocks[16], 0xEE);
  // No slice or no row: nothing written, the pair still converts.
  std::vector<uint8_t> untouched(16, 0xEE);
  std::vector<uint8_t> pixelsOut(128, 0xEE);
  for (uint32_t rows : {0u, 4u})
    for (uint32_t slices : {0u, 1u}) {
      if (rows && slices) continue;
      EXPECT_TRUE(ke::ConvertPixels(untouched.data(), uint32_t(PixelFormat::DXT1_with_ALPHA), 0, 0,
                                    reinterpret_cast<const uint8_t*>(src.data()), uint32_t(PixelFormat::RGBA8888), 32,
                                    128, 32, rows, slices));
      EXPECT_TRUE(ke::ConvertPixels(pixelsOut.data(), uint32_t(PixelFormat::RGBA8888), 32, 128, blocks.data(),
                                    uint32_t(PixelFormat::DXT1_with_ALPHA), 16, 16, 16, rows, slices));
    }
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(pixelsOut, std::vector<uint8_t>(128, 0xEE));
  for (int b = 0; b < 2; ++b) {
    Block got;
    std::memcpy(&got, &blocks[8 * b], 8);
    uint32_t local[16];
    for (int i = 0; i < 16; ++i) local[i] = src[size_t(i / 4) * 8 + 4 * b + i % 4];
    EXPECT_EQ(got, ke::Bc1::EncodeBlockFast(local)) << b;
  }

  // Whole images, sizes on and off the block grid: the round trip keeps its size and
  // writes nothing past the pixels.
  for (const auto& s : {std::pair{8, 8}, std::pair{1, 1}, std::pair{3, 5}, std::pair{5, 3}}) {
    SCOPED_TRACE(testing::Message() << s.first << " x " << s.second);
    ke::Image image(Vec2ui(uint32_t(s.first), uint32_t(s.second)), PixelFormat::RGBA8888);
    const std::vector<uint32_t> pixels = Picture(s.first, s.second, 5);
    std::memcpy(image.levels[0].data, pixels.data(), pixels.size() * 4);
    ASSERT_TRUE(image.ConvertOrCopyImageFormat(PixelFormat::DXT1_with_ALPHA));
    EXPECT_EQ(image.levels[0].size, 8u * ((s.first + 3) / 4) * ((s.second + 3) / 4));
    ASSERT_TRUE(image.ConvertOrCopyImageFormat(PixelFormat::RGBA8888));
    ASSERT_EQ(image.levels[0].size, pixels.size() * 4);
    for (size_t i = 0; i < pixels.size(); ++i) {
      uint32_t got;
      std::memcpy(&got, image.levels[0].data + 4 * i, 4);
      EXPECT_EQ(got >> 24, (pixels[i] >> 24) >= 119 ? 255u : 0u) << i;
    }
  }
}

// Every pixel through the image conversion, on and off the block grid: the blocks are
// those of the default encoder over the pixels with the last column and row repeated,
// and the decoded image is exactly what those blocks decode to, pixel for pixel.
TEST(Bc1, ImageConversionDecodesEveryPixel)
{
  const std::pair<int, int> sizes[] = {{8, 4}, {4, 4}, {12, 8}, {1, 1}, {5, 3}, {7, 9}, {2, 6}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const std::vector<uint32_t> pixels = Picture(w, h, uint32_t(w * 7 + h));
    const int bw = (w + 3) / 4, bh = (h + 3) / 4;
    std::vector<Block> expected(size_t(bw) * bh);
    ke::Bc1::CompressImage(expected.data(), pixels.data(), w, h, uint32_t(w), 0);

    ke::Image image(Vec2ui(uint32_t(w), uint32_t(h)), ke::PixelFormat::RGBA8888);
    std::memcpy(image.levels[0].data, pixels.data(), pixels.size() * 4);
    ASSERT_TRUE(image.ConvertOrCopyImageFormat(ke::PixelFormat::DXT1_with_ALPHA));
    ASSERT_EQ(image.levels[0].size, expected.size() * 8);
    EXPECT_EQ(std::memcmp(image.levels[0].data, expected.data(), expected.size() * 8), 0);

    ASSERT_TRUE(image.ConvertOrCopyImageFormat(ke::PixelFormat::RGBA8888));
    ASSERT_EQ(image.levels[0].size, pixels.size() * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t decoded[16];
        uint32_t* rows[4] = {decoded, decoded + 4, decoded + 8, decoded + 12};
        ke::Bc1::DecodeBlock(expected[size_t(y / 4) * bw + x / 4], rows);
        uint32_t got;
        std::memcpy(&got, image.levels[0].data + 4 * (size_t(y) * w + x), 4);
        ASSERT_EQ(got, decoded[4 * (y % 4) + x % 4]) << x << "," << y;
      }
  }

  // Three slices in: only the first is encoded, packed from the destination.
  const std::vector<uint32_t> volume = Picture(4, 12, 3);
  std::vector<Block> first(1);
  ke::Bc1::CompressImage(first.data(), volume.data(), 4, 4, 4, 0);
  std::vector<Block> out(3, 0x0123456789ABCDEFull);
  ASSERT_TRUE(ke::ConvertPixels(reinterpret_cast<uint8_t*>(out.data()), uint32_t(ke::PixelFormat::DXT1_with_ALPHA),
                                1, 8, reinterpret_cast<const uint8_t*>(volume.data()),
                                uint32_t(ke::PixelFormat::RGBA8888), 16, 64, 16, 4, 3));
  EXPECT_EQ(out[0], first[0]);
  EXPECT_EQ(out[1], 0x0123456789ABCDEFull);
  EXPECT_EQ(out[2], 0x0123456789ABCDEFull);
}

} // namespace
