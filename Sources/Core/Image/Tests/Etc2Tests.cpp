#include "Core/Image/Etc2.h"

#include "MesaDecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

struct Lcg
{
  uint32_t state;
  uint32_t Next() { return state = state * 1664525u + 1013904223u, state >> 8; }
};

// The reference decoding of an ETC2 RGB8 punch-through block, written from the
// format's public definition and independent of the encoder. Returns the mode read
// ('D' differential, 'T', 'H', 'P' planar: not decoded) and writes 16 RGBA pixels in
// row order.
char ReferenceDecode(const uint8_t* in, uint8_t out[16][4])
{
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = word << 8 | in[i];
  const uint32_t high = uint32_t(word >> 32), low = uint32_t(word);
  const bool opaque = (high >> 1 & 1) != 0;
  auto sign3 = [](uint32_t v) { return v >= 4 ? int(v) - 8 : int(v); };
  auto ext4 = [](int v) { return v << 4 | v; };
  auto ext5 = [](int v) { return v << 3 | v >> 2; };
  auto clamp = [](int v) { return std::clamp(v, 0, 255); };
  const int r = int(high >> 27 & 31), g = int(high >> 19 & 31), b = int(high >> 11 & 31);
  const int dr = sign3(high >> 24 & 7), dg = sign3(high >> 16 & 7), db = sign3(high >> 8 & 7);
  static const int kDist[8] = {3, 6, 11, 16, 23, 32, 41, 64};
  static const int kMod[8][2] = {{2, 8}, {5, 17}, {9, 29}, {13, 42}, {18, 60}, {24, 80}, {33, 106}, {47, 183}};

  auto index = [&](int x, int y) {
    const int i = x * 4 + y;
    return int((low >> (16 + i) & 1) << 1 | (low >> i & 1));
  };
  auto put = [&](int x, int y, int pr, int pg, int pb, int pa) {
    uint8_t* p = out[4 * y + x];
    p[0] = uint8_t(pr), p[1] = uint8_t(pg), p[2] = uint8_t(pb), p[3] = uint8_t(pa);
  };

  char mode = 'D';
  if (r + dr < 0 || r + dr > 31) mode = 'T';
  else if (g + dg < 0 || g + dg > 31) mode = 'H';
  else if (b + db < 0 || b + db > 31) return 'P';

  if (mode == 'D') {
    const int base[2][3] = {{ext5(r), ext5(g), ext5(b)}, {ext5(r + dr), ext5(g + dg), ext5(b + db)}};
    const int table[2] = {int(high >> 5 & 7), int(high >> 2 & 7)};
    const bool flip = (high & 1) != 0;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const int sub = flip ? (y >= 2) : (x >= 2);
        const int idx = index(x, y);
        if (!opaque && idx == 2) {
          put(x, y, 0, 0, 0, 0);
          continue;
        }
        const int a = opaque ? kMod[table[sub]][0] : 0, bb = kMod[table[sub]][1];
        const int m = idx == 0 ? a : idx == 1 ? bb : idx == 2 ? -a : -bb;
        put(x, y, clamp(base[sub][0] + m), clamp(base[sub][1] + m), clamp(base[sub][2] + m), 255);
      }
    return mode;
  }

  int paint[4][3];
  if (mode == 'T') {
    const int c1[3] = {ext4(int((high >> 27 & 3) << 2 | (high >> 24 & 3))), ext4(int(high >> 20 & 15)),
                       ext4(int(high >> 16 & 15))};
    const int c2[3] = {ext4(int(high >> 12 & 15)), ext4(int(high >> 8 & 15)), ext4(int(high >> 4 & 15))};
    const int d = kDist[(high >> 2 & 3) << 1 | (high & 1)];
    for (int ch = 0; ch < 3; ++ch) {
      paint[0][ch] = c1[ch];
      paint[1][ch] = clamp(c2[ch] + d);
      paint[2][ch] = c2[ch];
      paint[3][ch] = clamp(c2[ch] - d);
    }
  } else {
    const int r1 = int(high >> 27 & 15), g1 = int((high >> 24 & 7) << 1 | (high >> 20 & 1));
    const int b1 = int((high >> 19 & 1) << 3 | (high >> 15 & 7));
    const int r2 = int(high >> 11 & 15), g2 = int(high >> 7 & 15), b2 = int(high >> 3 & 15);
    const int v1 = r1 << 16 | g1 << 8 | b1, v2 = r2 << 16 | g2 << 8 | b2;
    const int d = kDist[(high >> 2 & 1) << 2 | (high & 1) << 1 | (v1 >= v2 ? 1 : 0)];
    const int c1[3] = {ext4(r1), ext4(g1), ext4(b1)}, c2[3] = {ext4(r2), ext4(g2), ext4(b2)};
    for (int ch = 0; ch < 3; ++ch) {
      paint[0][ch] = clamp(c1[ch] + d);
      paint[1][ch] = clamp(c1[ch] - d);
      paint[2][ch] = clamp(c2[ch] + d);
      paint[3][ch] = clamp(c2[ch] - d);
    }
  }
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const int idx = index(x, y);
      if (!opaque && idx == 2) put(x, y, 0, 0, 0, 0);
      else put(x, y, paint[idx][0], paint[idx][1], paint[idx][2], 255);
    }
  return mode;
}

struct Checked
{
  char mode;
  int32_t error;
};

// Encodes, decodes with the reference and checks the encoder's own error and the alpha.
Checked EncodeAndCheck(const std::vector<uint32_t>& px, uint32_t quality)
{
  ke::ETC2PunchThroughBest best;
  const int32_t error = ke::EncodeETC2PunchThroughBlock(px.data(), quality, best);
  EXPECT_EQ(error, best.error);
  uint8_t out[16][4];
  const char mode = ReferenceDecode(best.block, out);
  EXPECT_NE(mode, 'P');
  int32_t measured = 0;
  bool transparency = false;
  for (int i = 0; i < 16; ++i) {
    const bool opaque = (px[i] >> 24) == 255;
    transparency |= !opaque;
    EXPECT_EQ(out[i][3], opaque ? 255 : 0) << "pixel " << i;
    if (opaque)
      for (int ch = 0; ch < 3; ++ch) measured += std::abs(int(out[i][ch]) - int(px[i] >> (8 * ch) & 0xFF));
  }
  EXPECT_EQ(measured, error);
  EXPECT_EQ((best.block[3] >> 1 & 1) != 0, !transparency) << "opaque bit";
  return {mode, error};
}

TEST(Etc2PunchThrough, DifferentialBlockLayout)
{
  // One colour, quality 0: base (16, 8, 4), row 0, modifier -2 everywhere (index 2),
  // error 3 per pixel; flip 1 ties and flip 0 stays.
  const std::vector<uint32_t> px(16, Rgba(0x80, 0x40, 0x20, 255));
  ke::ETC2PunchThroughBest best;
  EXPECT_EQ(ke::EncodeETC2PunchThroughBlock(px.data(), 0, best), 48);
  const uint8_t expected[8] = {0x80, 0x40, 0x20, 0x02, 0xFF, 0xFF, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(best.block, expected, 8), 0);

  // Any one colour: differential, opaque, within the modifier error of the colour. At
  // higher quality a T block may fit better (its first colour can be exact).
  Lcg rng{11};
  for (int n = 0; n < 32; ++n) {
    const std::vector<uint32_t> flat(16, rng.Next() | 0xFF000000u);
    const Checked fast = EncodeAndCheck(flat, 5);
    EXPECT_EQ(fast.mode, 'D');
    EXPECT_LE(fast.error, 16 * 3 * 6);
    EXPECT_LE(EncodeAndCheck(flat, 100).error, fast.error);
  }

  // A candidate must be strictly better to replace the record it is given.
  ke::ETC2PunchThroughBest better;
  better.error = 48;
  better.block[0] = 0x5A;
  EXPECT_EQ(ke::EncodeETC2PunchThroughBlock(px.data(), 0, better), 48);
  EXPECT_EQ(better.block[0], 0x5A);
}

std::vector<uint32_t> TwoColourBlock(Lcg& rng, bool holes)
{
  const uint32_t a = rng.Next(), b = rng.Next();
  std::vector<uint32_t> px(16);
  for (int i = 0; i < 16; ++i) {
    const uint32_t base = (rng.Next() & 1) ? a : b;
    const bool hole = holes && rng.Next() % 4 == 0;
    px[i] = (base & 0xFFFFFF) | (hole ? uint32_t(rng.Next() % 255) << 24 : 0xFF000000u);
  }
  return px;
}

// Every mode the search writes decodes, by the reference, to exactly the error the
// encoder counted, with the alpha of every pixel right.
TEST(Etc2PunchThrough, EveryModeDecodesToTheCountedError)
{
  Lcg rng{5};
  int modes[3] = {0, 0, 0};
  for (int n = 0; n < 200; ++n) {
    std::vector<uint32_t> px(16);
    switch (n % 3) {
    case 0:
      for (uint32_t& p : px) p = rng.Next() | (rng.Next() % 5 == 0 ? 0 : 0xFF000000u);
      break;
    default: px = TwoColourBlock(rng, n % 3 == 2);
    }
    for (uint32_t quality : {0u, 15u, 25u, 55u, 65u, 95u}) {
      SCOPED_TRACE(testing::Message() << "block " << n << " quality " << quality);
      const Checked c = EncodeAndCheck(px, quality);
      modes[c.mode == 'D' ? 0 : c.mode == 'T' ? 1 : 2]++;
    }
  }
  EXPECT_GT(modes[0], 0);
  EXPECT_GT(modes[1], 0);
  EXPECT_GT(modes[2], 0);
}

TEST(Etc2PunchThrough, QualitySelectsTheModes)
{
  Lcg rng{9};
  int tAt15 = 0;
  for (int n = 0; n < 200; ++n) {
    const std::vector<uint32_t> px = TwoColourBlock(rng, n & 1);
    const Checked q5 = EncodeAndCheck(px, 5), q15 = EncodeAndCheck(px, 15), q25 = EncodeAndCheck(px, 25);
    const Checked q100 = EncodeAndCheck(px, 100);
    // Two-colour blocks always have a differential candidate (each half borrows or
    // finds its brightest pixel, but the halves may differ too far): quality 5 stops
    // at it when there is one.
    EXPECT_TRUE(q5.mode == 'D' || q5.mode == 'T') << q5.mode;
    EXPECT_NE(q15.mode, 'H');
    tAt15 += q15.mode == 'T';
    EXPECT_LE(q15.error, q5.error);
    EXPECT_LE(q25.error, q15.error);
    EXPECT_LE(q100.error, q25.error);
  }
  EXPECT_GT(tAt15, 0);
}

TEST(Etc2PunchThrough, TransparentPixelsTakeIndexTwo)
{
  std::vector<uint32_t> px(16, Rgba(200, 30, 90, 255));
  for (int i : {0, 5, 10, 15}) px[i] = Rgba(200, 30, 90, 254);
  for (uint32_t quality : {0u, 100u}) {
    ke::ETC2PunchThroughBest best;
    ke::EncodeETC2PunchThroughBlock(px.data(), quality, best);
    EXPECT_EQ(best.block[3] & 2, 0) << "opaque bit clear";
    const uint32_t low = uint32_t(best.block[4]) << 24 | best.block[5] << 16 | best.block[6] << 8 | best.block[7];
    for (int i : {0, 5, 10, 15}) {
      const int bit = (i % 4) * 4 + i / 4;
      EXPECT_EQ((low >> (16 + bit) & 1) << 1 | (low >> bit & 1), 2u) << i;
    }
    EncodeAndCheck(px, quality);
  }
  // No opaque pixel at all: a block of error 0 that decodes fully transparent.
  EXPECT_EQ(EncodeAndCheck(std::vector<uint32_t>(16, Rgba(1, 2, 3, 0)), 100).error, 0);
}

// Mesa, an independent decoder, reads our blocks exactly as the reference decoding does,
// in every mode the qualities reach.
TEST(Etc2PunchThrough, MesaDecodesOurBlocksAsTheReferenceDoes)
{
  const int w = 32, h = 32;
  Lcg rng{23};
  std::vector<uint32_t> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t hole = rng.Next() % 6 == 0 ? 0 : 0xFF000000u;
      // Flat cells, two-colour cells and noise, so all three modes win somewhere.
      const int cell = (x / 4 + y / 4) % 3;
      const uint32_t c = cell == 0 ? 0x204080u : cell == 1 ? ((x + y) & 1 ? 0xF01010u : 0x10F0F0u) : rng.Next();
      px[size_t(y) * w + x] = (c & 0xFFFFFF) | hole;
    }
  for (uint32_t quality : {5u, 25u, 65u, 100u}) {
    SCOPED_TRACE(quality);
    std::vector<uint8_t> blocks(size_t(w / 4) * (h / 4) * 8);
    ke::EncodeETC2PunchThroughImage(w, h, px.data(), blocks.data(), quality);
    std::vector<uint8_t> mesa;
    std::string why;
    if (!ketest::MesaDecode(ketest::MesaBlockFormat::Etc2PunchThrough, blocks.data(), w, h, mesa, why))
      GTEST_SKIP() << "Mesa: " << why;
    int modes[3] = {0, 0, 0};
    for (int by = 0; by < h / 4; ++by)
      for (int bx = 0; bx < w / 4; ++bx) {
        uint8_t ref[16][4];
        const char mode = ReferenceDecode(&blocks[8 * (size_t(by) * (w / 4) + bx)], ref);
        modes[mode == 'D' ? 0 : mode == 'T' ? 1 : 2]++;
        for (int i = 0; i < 16; ++i) {
          const uint8_t* m = &mesa[4 * (size_t(by * 4 + i / 4) * w + bx * 4 + i % 4)];
          EXPECT_EQ(std::memcmp(m, ref[i], 4), 0) << bx << "," << by << " texel " << i << " mode " << mode;
        }
      }
    if (quality == 100) {
      EXPECT_TRUE(modes[0] > 0 && modes[1] > 0 && modes[2] > 0);
    }
  }
}

TEST(Etc2PunchThrough, EdgeBlocksStayInsideTheImage)
{
  const int sizes[][2] = {{1, 1}, {3, 5}, {5, 3}, {8, 4}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    Lcg rng{uint32_t(w * 7 + h)};
    std::vector<uint32_t> px(size_t(w) * h);
    for (uint32_t& p : px) p = rng.Next() | 0xFF000000u;
    const size_t count = size_t((w + 3) / 4) * ((h + 3) / 4);
    std::vector<uint8_t> blocks(8 * count + 1, 0xCD);
    ke::EncodeETC2PunchThroughImage(w, h, px.data(), blocks.data(), 30);
    EXPECT_EQ(blocks[8 * count], 0xCD);
    // Each block is the one of its clamped 4 x 4 pixels.
    for (size_t k = 0; k < count; ++k) {
      const int bx = int(k % size_t((w + 3) / 4)) * 4, by = int(k / size_t((w + 3) / 4)) * 4;
      std::vector<uint32_t> local(16);
      for (int i = 0; i < 16; ++i)
        local[i] = px[size_t(std::min(by + i / 4, h - 1)) * w + std::min(bx + i % 4, w - 1)];
      ke::ETC2PunchThroughBest best;
      ke::EncodeETC2PunchThroughBlock(local.data(), 30, best);
      EXPECT_EQ(std::memcmp(best.block, &blocks[8 * k], 8), 0) << k;
    }
  }
}

} // namespace
