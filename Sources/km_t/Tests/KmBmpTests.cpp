/*
 * Saves small in-memory images through KmSaveBMP8 and KmSaveBMP24, reads the files back as raw
 * bytes and compares sizes, header fields, padding and row order with numbers worked out by hand.
 * The fixture gives each test its own temporary directory, so a file found there was written by
 * that test. The last test checks that refused calls return -1 and leave no file behind.
 */
#include "KmBmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

class KmBmpTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/km_bmp_XXXXXX";
    // mkdtemp rewrites the X characters in place, so the pattern must be a writable array and is
    // copied to mDir only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }

  std::vector<unsigned char> Read(const std::filesystem::path& path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  static uint32_t U32(const std::vector<unsigned char>& b, size_t at)
  {
    uint32_t v;
    // Offsets such as 10 and 18 are not multiples of 4, so the bytes are copied rather than read
    // through a cast pointer. The value has the host's byte order, which suits a little-endian
    // machine.
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }

  std::filesystem::path mDir;
};

TEST_F(KmBmpTest, EightBitRowsArePaddedAndBottomRowFirst)
{
  struct Case
  {
    int width;
    size_t rowBytes;
  };
  // Rows are padded to a multiple of 4 bytes: width 5 gains 3 bytes, width 4 none, width 2 gains
  // 2.
  for (const Case c : {Case{5, 8}, Case{4, 4}, Case{2, 4}}) {
    SCOPED_TRACE(c.width);
    std::vector<uint8_t> pixels(size_t(c.width) * 2);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(10 + i);
    const _KmBitmap8 image{c.width, 2, c.width, pixels.data()};
    const auto path = mDir / "grey.bmp";
    ASSERT_EQ(KmSaveBMP8(image, path.c_str(), true, false), 0);
    const auto file = Read(path);
    // 1078 is 54 header bytes plus 256 palette entries of 4 bytes. Width 5 gives 1078 + 16 = 1094.
    ASSERT_EQ(file.size(), 1078 + 2 * c.rowBytes);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(U32(file, 2), file.size());
    EXPECT_EQ(U32(file, 10), 1078u);
    EXPECT_EQ(U32(file, 18), uint32_t(c.width));
    EXPECT_EQ(U32(file, 22), 2u);
    EXPECT_EQ(U32(file, 34), 2 * c.rowBytes);
    EXPECT_EQ(U32(file, 46), 256u);
    EXPECT_EQ(U32(file, 54 + 4 * 200), 0x00C8C8C8u); // grey palette
    // The image's last row comes first.
    EXPECT_EQ(file[1078], pixels[size_t(c.width)]);
    EXPECT_EQ(file[1078 + c.rowBytes], pixels[0]);
    for (size_t pad = size_t(c.width); pad < c.rowBytes; ++pad) EXPECT_EQ(file[1078 + pad], 0);
  }
}

TEST_F(KmBmpTest, TwentyFourBitRowsAndBottomUp)
{
  std::vector<uint32_t> pixels(5 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xAA000000u | uint32_t(i) << 16 | 0x2200u | 0x11u;
  pixels[0] = 0x00332211; // bytes 11 22 33 in memory: written 33 22 11
  const _KmBitmap image{5, 3, 5, pixels.data()};
  const auto path = mDir / "rgb.bmp";
  ASSERT_EQ(KmSaveBMP24(image, path.c_str(), false, true), 0);
  const auto file = Read(path);
  // A row of 5 pixels takes 15 bytes and is padded to 16.
  ASSERT_EQ(file.size(), 54 + 16 * 3u);
  EXPECT_EQ(U32(file, 34), 16 * 3u);
  EXPECT_EQ(U32(file, 2), 16 * 3u + 54);
  EXPECT_EQ(U32(file, 46), 16777216u);
  // bottomUp: row 0 is the bottom, so it is written first.
  EXPECT_EQ(file[54], 0x33);
  EXPECT_EQ(file[55], 0x22);
  EXPECT_EQ(file[56], 0x11);
  // Pixel 5 is 0xAA052211, stored as 11 22 05 AA; the writer reverses the first three bytes and
  // drops the fourth, so 05 leads.
  EXPECT_EQ(file[54 + 16], 5); // row 1, pixel 0: byte 2 is the index
}

TEST_F(KmBmpTest, FailuresCreateNothing)
{
  uint8_t px[4] = {};
  const _KmBitmap8 image{2, 2, 2, px};
  const auto missing = mDir / "no" / "such.bmp";
  EXPECT_EQ(KmSaveBMP8(image, missing.c_str(), false, false), -1);
  EXPECT_FALSE(std::filesystem::exists(missing));
  const auto tooWide = mDir / "wide.bmp";
  // The claimed row is far longer than px, so the call has to be refused before a pixel is read.
  EXPECT_EQ(KmSaveBMP8(_KmBitmap8{70000, 1, 70000, px}, tooWide.c_str(), false, false), -1);
  EXPECT_EQ(KmSaveBMP24(_KmBitmap{2, 2, 2, nullptr}, tooWide.c_str(), false, false), -1);
  EXPECT_FALSE(std::filesystem::exists(tooWide));
  EXPECT_EQ(KmSaveBMP8(image, nullptr, false, false), -1);
}

} // namespace
