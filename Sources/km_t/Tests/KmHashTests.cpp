/*
 * Checks the functions that fold a block of bytes into an N-bit hash. ReferenceFold computes the
 * same fold slowly, one bit at a time, and the table's entries are compared with it over random
 * data. Further tests pin hand-worked values, the 16- and 32-bit functions with their own handling
 * of trailing bytes, and the lookup by width.
 */
#include "KmHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Straight from the definition: the word stream bit by bit into N-bit chunks.
uint32_t ReferenceFold(const std::vector<uint8_t>& bytes, int n)
{
  // Only whole 32-bit words count; one to three trailing bytes are dropped, so lengths 4 and 5
  // hash alike.
  const size_t words = bytes.size() / 4;
  uint32_t hash = 0;
  uint32_t chunk = 0;
  int filled = 0;
  uint32_t k = 0;
  auto emit = [&] {
    const uint32_t r = k % uint32_t(n);
    const uint64_t mask = (uint64_t(1) << n) - 1;
    // Chunk k is rotated left by k mod n within n bits, then XORed in. A rotation of 0 is split
    // off because at n = 32 the right shift would be by 32, which is undefined; the mask is 64-bit
    // for the same width.
    hash ^= uint32_t(r ? ((uint64_t(chunk) << r) | (chunk >> (n - r))) & mask : chunk);
    ++k;
    chunk = 0;
    filled = 0;
  };
  for (size_t bit = 0; bit < words * 32; ++bit) {
    chunk |= uint32_t((bytes[bit / 8] >> (bit % 8)) & 1) << filled;
    if (++filled == n) emit();
  }
  // The last chunk may be short; its missing high bits are zero and it is rotated like the others.
  if (filled) emit();
  return hash;
}

TEST(KmHash, GeneralFoldMatchesTheDefinition)
{
  std::mt19937 rng(7);
  for (int n = 1; n <= 31; ++n) {
    // Width 16 maps to HashBlock16, which also folds trailing bytes and so differs from the
    // reference at lengths such as 5 and 13.
    if (n == 16) continue;
    for (int length : {4, 5, 8, 12, 13, 44, 100}) {
      std::vector<uint8_t> bytes(static_cast<size_t>(length));
      for (auto& b : bytes) b = uint8_t(rng());
      SCOPED_TRACE(testing::Message() << "N=" << n << " length=" << length);
      const uint32_t h = gHashBlockBitsTable[n](bytes.data(), length);
      EXPECT_EQ(h, ReferenceFold(bytes, n));
      EXPECT_LT(uint64_t(h), uint64_t(1) << n);
    }
  }
}

TEST(KmHash, GivenExamples)
{
  const uint8_t bytes[] = {1, 2, 3, 4, 9, 9, 9, 9};
  // The bytes 1, 2, 3, 4 are rotated by 0, 1, 2, 3: 1 ^ 4 ^ 12 ^ 32 = 41 = 0x29.
  EXPECT_EQ(HashBlockBits<8>(bytes, 4), 0x29u);
  EXPECT_EQ(HashBlockBits<8>(bytes, 5), HashBlockBits<8>(bytes, 4));
  const uint32_t three = 3, one = 1, ones = 0xFFFFFFFF;
  EXPECT_EQ(HashBlockBits<1>(&three, 4), 0u);
  EXPECT_EQ(HashBlockBits<1>(&one, 4), 1u);
  // Six full chunks of 31 cancel out; the 2 bits left over are 3, rotated by 6 mod 5 = 1 to give
  // 6.
  EXPECT_EQ(HashBlockBits<5>(&ones, 4), 6u);
  for (int length = -1; length < 4; ++length) EXPECT_EQ(HashBlockBits<13>(bytes, length), 0u);
}

TEST(KmHash, DedicatedWidths)
{
  const uint8_t bytes[] = {0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xEF};
  EXPECT_EQ(HashBlock16(bytes, 1), 0xABu);
  EXPECT_EQ(HashBlock16(bytes, 2), 0xCDABu);
  EXPECT_EQ(HashBlock32(bytes, 1), 0xABu);
  EXPECT_EQ(HashBlock32(bytes, 2), 0xCDABu);
  uint32_t w0, w1;
  std::memcpy(&w0, bytes, 4);
  std::memcpy(&w1, bytes + 4, 4);
  EXPECT_EQ(HashBlock32(bytes, 4), w0);
  EXPECT_EQ(HashBlock32(bytes, 8), w0 ^ ((w1 << 1) | (w1 >> 31)));

  // On whole words the dedicated functions agree with the general fold.
  const std::vector<uint8_t> v(bytes, bytes + 8);
  EXPECT_EQ(HashBlock16(bytes, 8), ReferenceFold(v, 16));
  EXPECT_EQ(HashBlock32(bytes, 8), ReferenceFold(v, 32));
  // HashBlock16 folds the trailing byte as one more zero-padded word.
  const std::vector<uint8_t> padded = {0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xEF, 0, 0, 0};
  EXPECT_EQ(HashBlock16(bytes, 9), ReferenceFold(padded, 16));
  for (int length = 1; length <= 9; ++length) EXPECT_LE(HashBlock16(bytes, length), 0xFFFFu);
  EXPECT_EQ(HashBlock16(bytes, 0), 0u);
  EXPECT_EQ(HashBlock32(bytes, -4), 0u);
}

TEST(KmHash, Table)
{
  EXPECT_EQ(gHashBlockBitsTable[0], nullptr);
  EXPECT_EQ(gHashBlockBitsTable[16], &HashBlock16);
  EXPECT_EQ(gHashBlockBitsTable[32], &HashBlock32);
  EXPECT_EQ(gHashBlockBitsTable[7], &HashBlockBits<7>);
  EXPECT_EQ(HashBlockBitsFn(0), nullptr);
  EXPECT_EQ(HashBlockBitsFn(33), nullptr);
  EXPECT_EQ(HashBlockBitsFn(-1), nullptr);
  EXPECT_EQ(HashBlockBitsFn(32), &HashBlock32);
}

} // namespace
