/*
 * Drives Bitmap<T> mainly through Create(width, height, allocate, memory) and reads back its
 * public fields and packed flags word. The same call allocates a buffer, adopts the caller's
 * memory or, given 0 x 0, releases what is held; in that last case -1 is the expected answer. A
 * bitmap that owns a buffer has to be emptied this way before it goes out of scope, since the
 * destructor otherwise logs an error.
 */
#include "LegacyGraphics/LegacyBitmap.h"
#include "km_t/TLogStream.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Bitmap, CreateWritesFlagsAndSizes)
{
  struct Case
  {
    int32_t width, height;
    uint32_t log2;
  };
  const Case cases[] = {{5, 3, 2}, {256, 1, 8}, {0, 7, 0}, {1, 1, 0}, {16384, 2, 14}, {255, 2, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Bitmap<uint16_t> b;
    b.flags |= 0xABCD1800u; // bits 11-31 survive
    const int32_t result = b.Create(c.width, c.height, true, nullptr);
    // The low five bits hold the base-2 logarithm of the width, rounded down: 255 gives 7, 256
    // gives 8, and a width of 0 is stored as 0.
    EXPECT_EQ(b.flags & 0x1Fu, c.log2);
    EXPECT_EQ(b.flags & 0xFFFFF800u, 0xABCD1800u);
    EXPECT_EQ(b.Fmt(), 3u);
    EXPECT_FALSE(b.IsExternal());
    EXPECT_EQ(b.stride, c.width);
    EXPECT_EQ(b.size, uint64_t(c.width) * uint64_t(c.height) * 2);
    // An empty size such as 0 x 7 still gets its stride and size written, yet reports -1 just as a
    // refusal does.
    EXPECT_EQ(result, c.width * c.height > 0 ? 0 : -1);
    EXPECT_EQ(b.Create(0, 0, true, nullptr), -1);
    EXPECT_EQ(b.data, nullptr);
  }

  // The empty forms and each element type's format code.
  EXPECT_EQ(Bitmap<uint8_t>().flags, 0x40u);
  // 0x3C0 is bit 6, set while no buffer is owned, plus format code 7 shifted up by 7; code 0
  // leaves the byte bitmap at 0x40 alone.
  EXPECT_EQ(Bitmap<ke::Colori>().flags, 0x3C0u);
  Bitmap<uint8_t> b8;
  Bitmap<uint32_t> b32;
  Bitmap<ke::Colori> bc;
  b8.Create(1, 1, true, nullptr);
  b32.Create(1, 1, true, nullptr);
  bc.Create(1, 1, true, nullptr);
  EXPECT_EQ(b8.Fmt(), 0u);
  EXPECT_EQ(b32.Fmt(), 6u);
  EXPECT_EQ(bc.Fmt(), 7u);
  b8.Create(0, 0, true, nullptr);
  b32.Create(0, 0, true, nullptr);
  bc.Create(0, 0, true, nullptr);

  // The fields the image import writes.
  Bitmap<uint8_t> imported;
  imported.SetFmtSrc(4);
  imported.SetTrueComponentC(3);
  imported.SetUCharsPerPixel(3);
  EXPECT_EQ(imported.FmtSrc(), 4u);
  EXPECT_EQ(imported.TrueComponentC(), 3u);
  EXPECT_EQ(imported.UCharsPerPixel(), 3u);
  EXPECT_EQ(imported.flags, 0x40u | (4u << 11) | (3u << 15) | (3u << 19));
}

TEST(Bitmap, ColourPixelsHaveRedInTheLowestByte)
{
  Bitmap<ke::Colori> b;
  ASSERT_EQ(b.Create(7, 3, true, nullptr), 0);
  EXPECT_EQ(b.size, 7u * 3u * 4u);
  EXPECT_EQ(b.stride, 7);
  b.data[b.stride * 2 + 5] = ke::Colori(0x11, 0x22, 0x33, 0x44);
  uint32_t word;
  // Element 19 starts at byte 76, since stride counts elements, not bytes. On a little-endian
  // machine the first byte in memory becomes the lowest of the word.
  std::memcpy(&word, reinterpret_cast<const uint8_t*>(b.data) + (7 * 2 + 5) * 4, 4);
  EXPECT_EQ(word, 0x44332211u);
  b.Create(0, 0, true, nullptr);
}

TEST(Bitmap, OwnedAndAdoptedMemory)
{
  std::vector<uint32_t> pixels(12, 0xDEADBEEFu);

  // Re-creating an owned bitmap frees the old buffer (the leak checker would say otherwise).
  Bitmap<uint32_t> owned;
  ASSERT_EQ(owned.Create(4, 4, true, nullptr), 0);
  ASSERT_EQ(owned.Create(8, 2, true, nullptr), 0);
  EXPECT_EQ(owned.size, 64u);
  EXPECT_EQ(owned.Create(0, 0, true, nullptr), -1);
  EXPECT_EQ(owned.data, nullptr);
  EXPECT_EQ(owned.size, 0u);

  // Adopting sets bit 6; allocating afterwards lets the memory go unfreed and owns the new buffer.
  Bitmap<uint32_t> adopting;
  ASSERT_EQ(adopting.Create(4, 3, false, pixels.data()), 0);
  EXPECT_TRUE(adopting.IsExternal());
  EXPECT_EQ(adopting.data, pixels.data());
  EXPECT_EQ(adopting.size, 48u);
  ASSERT_EQ(adopting.Create(2, 2, true, nullptr), 0);
  EXPECT_FALSE(adopting.IsExternal());
  EXPECT_NE(adopting.data, pixels.data());
  adopting.Create(0, 0, true, nullptr);

  Bitmap<uint32_t> released;
  released.Create(4, 3, false, pixels.data());
  EXPECT_EQ(released.Create(0, 0, true, nullptr), -1);
  EXPECT_EQ(released.data, nullptr);
  EXPECT_EQ(pixels[11], 0xDEADBEEFu);

  kmtest::GLogCapture log;
  const uint16_t attr = gLog.mAttr, prevAttr = gLog.mPrevAttr;
  {
    // Both go out of scope still holding data, foreign first; only the one that owns its buffer is
    // reported.
    Bitmap<uint8_t> forgotten;
    forgotten.Create(16, 16, true, nullptr);
    Bitmap<uint32_t> foreign;
    foreign.Create(4, 3, false, pixels.data());
  }
  EXPECT_EQ(log.Text(), "Error: Bitmap data left allocated!\n");
  // The line comes without a colour of its own.
  EXPECT_EQ(gLog.mAttr, attr);
  EXPECT_EQ(gLog.mPrevAttr, prevAttr);
}

TEST(Bitmap, RefusesSidesPastTheLimitWithoutAllocating)
{
  struct Case
  {
    int32_t width, height;
    bool allocate;
    const char* message;
  };
  // The row limit follows the element size: 65536 four-byte elements and 262144 one-byte elements
  // both make 262144 bytes. The last case shows that adopted memory is held to the same limits.
  const Case cases[] = {
      {65537, 1, true, "Error: Bitmap::Create: refused a bitmap of 65537 x 1 elements (0 to 65536 a row, 0 to 16384 rows)\n"},
      {1, 16385, true, "Error: Bitmap::Create: refused a bitmap of 1 x 16385 elements (0 to 65536 a row, 0 to 16384 rows)\n"},
      {-1, 5, true, "Error: Bitmap::Create: refused a bitmap of -1 x 5 elements (0 to 65536 a row, 0 to 16384 rows)\n"},
      {INT32_MAX, INT32_MAX, true,
       "Error: Bitmap::Create: refused a bitmap of 2147483647 x 2147483647 elements (0 to 65536 a row, 0 to 16384 rows)\n"},
      {5, -70000, false, "Error: Bitmap::Create: refused a bitmap of 5 x -70000 elements (0 to 65536 a row, 0 to 16384 rows)\n"},
  };
  uint32_t memory[4] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    kmtest::GLogCapture log;
    Bitmap<uint32_t> b;
    // Starts from a live 3 x 3 buffer, so the zeroed fields below show that a refusal also drops
    // what was held.
    ASSERT_EQ(b.Create(3, 3, true, nullptr), 0);
    EXPECT_EQ(b.Create(c.width, c.height, c.allocate, memory), -1);
    EXPECT_EQ(log.Text(), c.message);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.width, 0);
    EXPECT_EQ(b.height, 0);
    EXPECT_EQ(b.stride, 0);
  }
  // A byte bitmap's row is an image's bytes: 16384 pixels of four float channels fit.
  Bitmap<uint8_t> widest, tallest;
  EXPECT_EQ(widest.Create(16384 * 16, 1, true, nullptr), 0);
  EXPECT_EQ(tallest.Create(1, 16384, true, nullptr), 0);
  kmtest::GLogCapture log;
  // One element past the widest row. The refusal already empties the bitmap, so its release below
  // finds nothing to free.
  EXPECT_EQ(widest.Create(16384 * 16 + 1, 1, true, nullptr), -1);
  EXPECT_EQ(log.Text(),
            "Error: Bitmap::Create: refused a bitmap of 262145 x 1 elements (0 to 262144 a row, 0 to 16384 rows)\n");
  widest.Create(0, 0, true, nullptr);
  tallest.Create(0, 0, true, nullptr);
}

} // namespace
