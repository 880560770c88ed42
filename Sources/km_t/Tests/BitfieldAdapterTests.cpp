/*
 * Checks that fields of a fixed bit width, packed into an array of unsigned words, read back as
 * written and leave their surroundings alone. The tests lay an adapter over a plain buffer, write
 * through Set, then look at the raw words as well as at Get, which pins the layout: fields run
 * from the low bit upward and spill into the next word. Set's last argument chooses between OR-ing
 * the value in (false) and replacing the field (true), so false needs a zeroed field to store an
 * exact value.
 */
#include "TBitfieldSizedArrayAdapter.h"

#include "KmTestLog.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(BitfieldAdapter, StraddlingFieldsLandInBothWords)
{
  {
    uint8_t bytes[4] = {};
    TBitfieldSizedArrayAdapter<3, uint8_t> a(bytes, sizeof bytes);
    // Field 2 covers bits 6..8. Of the value 5, binary 101, the low two bits 01 go to bits 6 and 7
    // of byte 0, giving 0x40, and the top bit goes to bit 0 of byte 1.
    a.Set(2, 5, false);
    EXPECT_EQ(bytes[0], 0x40);
    EXPECT_EQ(bytes[1], 0x01);
    EXPECT_EQ(a.Get(2), 5);
  }
  {
    uint16_t words[4] = {};
    TBitfieldSizedArrayAdapter<9, uint16_t> a(words, sizeof words);
    // Field 1 covers bits 9..17: seven ones fill the top of word 0 and two land at the bottom of
    // word 1.
    a.Set(1, 511, false);
    EXPECT_EQ(words[0], 0xFE00);
    EXPECT_EQ(words[1], 0x0003);
    EXPECT_EQ(a.Get(1), 511);
  }
  {
    // Field 1 of 47-bit fields: bits 47..63 of word 0 and 0..29 of word 1.
    uint64_t words[3] = {};
    TBitfieldSizedArrayAdapter<47, uint64_t> a(words, sizeof words);
    a.Set(1, (uint64_t(1) << 47) - 1, false);
    EXPECT_EQ(words[0], 0xFFFF800000000000ull);
    EXPECT_EQ(words[1], 0x000000003FFFFFFFull);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(a.Get(0), 0u);
    EXPECT_EQ(a.Get(1), (uint64_t(1) << 47) - 1);
  }
}

TEST(BitfieldAdapter, PartialTrailingWordIsNeverTouched)
{
  uint64_t words[32];
  std::memset(words, 0xAB, sizeof words);
  // 255 bytes hold 31 whole 8-byte words, so 31 * 64 = 1984 one-bit fields. Bytes 248..254 lie
  // within the given size but belong to no field.
  TBitfieldSizedArrayAdapter<1, uint64_t> a(words, 255);
  ASSERT_EQ(a.GetElmCount(), 1984u);
  for (size_t i = 0; i < a.GetElmCount(); ++i) a.Set(i, 0, true);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
  for (int i = 0; i < 248; ++i) ASSERT_EQ(bytes[i], 0) << i;
  for (int i = 248; i < 256; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
}

TEST(BitfieldAdapter, FullWidthFieldIsTheWord)
{
  uint32_t words[2] = {0x12345678u, 0};
  TBitfieldSizedArrayAdapter<32, uint32_t> a(words, sizeof words);
  EXPECT_EQ(a.Get(0), 0x12345678u);
  a.Set(0, 0x0F0F0F0Fu, false); // OR form
  EXPECT_EQ(words[0], 0x1F3F5F7Fu);
  a.Set(0, 0xCAFEBABEu, true);
  EXPECT_EQ(words[0], 0xCAFEBABEu);
  EXPECT_EQ(words[1], 0u);

  uint8_t bytes[2] = {0x81, 0};
  TBitfieldSizedArrayAdapter<8, uint8_t> b(bytes, sizeof bytes);
  b.Set(1, 0xFF, true);
  EXPECT_EQ(b.Get(0), 0x81);
  EXPECT_EQ(b.Get(1), 0xFF);
}

TEST(BitfieldAdapter, OverwriteKeepsNeighbourFields)
{
  // 7-bit fields over 2-byte words: field 2 (bits 14..20) straddles.
  uint16_t words[4];
  TBitfieldSizedArrayAdapter<7, uint16_t> a(words, sizeof words);
  std::memset(words, 0, sizeof words);
  const size_t n = a.GetElmCount();
  for (size_t i = 0; i < n; ++i) a.Set(i, static_cast<uint16_t>((i * 37 + 11) & 0x7F), false);
  // Field 2 already holds (2 * 37 + 11) & 0x7F = 0x55, so this write must change nothing. The
  // later 0x7F and 0x00 writes set and then clear the whole field across the word boundary.
  a.Set(2, 0x55, true);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(a.Get(i), i == 2 ? 0x55 : ((i * 37 + 11) & 0x7F)) << i;
  a.Set(2, 0x7F, true);
  a.Set(2, 0x00, true);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(a.Get(i), i == 2 ? 0 : ((i * 37 + 11) & 0x7F)) << i;
}

// bytes must be a multiple of sizeof(T), because the copy back reads that many bytes from bytes /
// sizeof(T) words. Equal bytes at each width also rely on a little-endian host.
template <typename T>
std::vector<uint8_t> PackFives(size_t bytes)
{
  std::vector<T> words(bytes / sizeof(T), 0);
  TBitfieldSizedArrayAdapter<5, T> a(words.data(), bytes);
  for (size_t i = 0; i < a.GetElmCount(); ++i) a.Set(i, static_cast<T>((i * 7 + 3) % 32), false);
  std::vector<uint8_t> out(bytes);
  std::memcpy(out.data(), words.data(), bytes);
  return out;
}

TEST(BitfieldAdapter, SameBytesWhateverTheWordWidth)
{
  const auto b8 = PackFives<uint8_t>(40);
  EXPECT_EQ(b8, PackFives<uint16_t>(40));
  EXPECT_EQ(b8, PackFives<uint32_t>(40));
  EXPECT_EQ(b8, PackFives<uint64_t>(40));
}

TEST(BitfieldAdapter, SelfTestInstanceCounts)
{
  struct Case
  {
    const char* name;
    std::pair<int64_t, int64_t> (*fn)(int32_t, int32_t);
    int32_t passes, span;
    int64_t ops;
  };
  const Case cases[] = {
    {"1-bit in bytes", &_KEDebugTestTBitfieldSizedArrayAdapter<1, uint8_t>, 4, 8, 72576},
    {"32-bit in 4-byte words", &_KEDebugTestTBitfieldSizedArrayAdapter<32, uint32_t>, 14, 64, 1856064},
    {"47-bit in 8-byte words", &_KEDebugTestTBitfieldSizedArrayAdapter<47, uint64_t>, 7, 64, 928872},
    {"negative span", &_KEDebugTestTBitfieldSizedArrayAdapter<3, uint8_t>, 6, -1, 0},
    {"no passes", &_KEDebugTestTBitfieldSizedArrayAdapter<9, uint16_t>, 0, 16, 0},
    // Sizes 0..256 bytes of one-bit fields: 8 * (0 + 1 + ... + 256) fields.
    {"span wider than the buffer", &_KEDebugTestTBitfieldSizedArrayAdapter<1, uint8_t>, 1, 100000, 263168},
  };
  kmtest::GLogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [failed, succeeded] = c.fn(c.passes, c.span);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(succeeded, c.ops);
  }
  EXPECT_EQ(log.Text(), "");
}

TEST(BitfieldAdapter, RunnerReportsAllOperationsSucceeded)
{
  kmtest::GLogCapture log;
  const uint16_t attr = gLog.mAttr;
  _KEDebugTestTBitfieldSizedArrayAdapter();
  EXPECT_EQ(log.Text(), "_KEDebugTestTBitfieldSizedArrayAdapter test run 26,464,846 write/read ops of which 0 failed "
                        "and 26464846 succeeded.\n");
  EXPECT_EQ(gLog.mAttr, attr);
}

} // namespace
