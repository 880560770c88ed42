/*
 * Checks what is known about each pixel format: sizes and block shape from the descriptor table,
 * the name scripts use, and the reason given when an image in that format cannot be painted.
 * Descriptor lookups work without any setup, while the names and the reasons are tested after the
 * type table has been registered. Values past the last format, 46, must give harmless results
 * instead of reading outside the table.
 */
#include "Core/Image/PixelFormatInfo.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Image/Tests/ImageTestRegistry.h"

#include <gtest/gtest.h>

namespace {

using ke::PixelFormat;
using namespace ke::pixelformat;

TEST(PixelFormat, DescriptorTable)
{
  // Bits per pixel follow from the block: DXT1 has 8 bytes for 4 x 4 pixels, 64 / 16 = 4, and
  // PVRTC2_RGBA has 8 bytes for 8 x 4, 64 / 32 = 2.
  const struct { PixelFormat f; uint64_t bytes; uint32_t bits; uint8_t bw, bh; const char* name; } cases[] = {
      {PixelFormat::Unknown, 0, 0, 0, 0, "PixelFormat::Unknown"},
      {PixelFormat::RGB888, 3, 24, 1, 1, "PixelFormat::RGB888"},
      {PixelFormat::RGB565, 2, 16, 1, 1, "PixelFormat::RGB565"},
      {PixelFormat::RGB32f, 12, 96, 1, 1, "PixelFormat::RGB32f"},
      {PixelFormat::Depth32Stencil8X24, 8, 64, 1, 1, "PixelFormat::Depth32Stencil8X24"},
      {PixelFormat::DXT1, 8, 4, 4, 4, "PixelFormat::DXT1"},
      {PixelFormat::DXT5, 16, 8, 4, 4, "PixelFormat::DXT5"},
      {PixelFormat::ETC2_RGBA, 16, 8, 4, 4, "PixelFormat::ETC2_RGBA"},
      {PixelFormat::PVRTC2_RGBA, 8, 2, 8, 4, "PixelFormat::PVRTC2_RGBA"},
      {PixelFormat::UInt32, 4, 32, 1, 1, "PixelFormat::UInt32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelFormatDescriptor& d = GetPixelFormatDescriptor(c.f);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_EQ(d.format, uint32_t(c.f));
    EXPECT_EQ(GetBytesPerPixelOrBlock(d), c.bytes);
    EXPECT_EQ(GetBitsPerPixel(c.f), c.bits);
    EXPECT_EQ(d.blockWidth, c.bw);
    EXPECT_EQ(d.blockHeight, c.bh);
    EXPECT_EQ(d.isKnown, c.f != PixelFormat::Unknown);
  }
  // The loop runs on past 46 to show that values outside the enumeration do not count as block
  // formats.
  for (uint32_t v = 0; v < 60; ++v) EXPECT_EQ(ke::IsBlockCompressed(PixelFormat(v)), v >= 26 && v <= 40) << v;
  EXPECT_EQ(GetBitsPerPixel(PixelFormat(47)), 0u);
}

TEST(PixelFormat, OutOfRangeLogsAndGivesUnknown)
{
  ke::test::LogCapture log;
  const PixelFormatDescriptor& d = GetPixelFormatDescriptor(PixelFormat(47));
  EXPECT_FALSE(d.isKnown);
  EXPECT_EQ(GetBytesPerPixelOrBlock(d), 0u);
  // Called for its message alone; each bad lookup logs its own value.
  GetPixelFormatDescriptor(PixelFormat(1000));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Texture format (47) is out of allowed range [0, 46]",
                                                   "Texture format (1000) is out of allowed range [0, 46]"}));
}

TEST(PixelFormat, ScriptNames)
{
  ke::test::EnsureImageTypes();
  // Script names lack the "PixelFormat::" prefix that descriptor names carry, and an unknown value
  // gives an empty string, not null.
  EXPECT_STREQ(ke::PixelFormatToString(PixelFormat::RGB888), "RGB888");
  EXPECT_STREQ(ke::PixelFormatToString(PixelFormat::ETC2_RGBA_PUNCHTHROUGH_ALPHA), "ETC2_RGBA_PUNCHTHROUGH_ALPHA");
  EXPECT_STREQ(ke::PixelFormatToString(PixelFormat(47)), "");
}

TEST(PixelFormat, WhyAnImageCannotBePainted)
{
  // The last two reasons quote the format's script name, so the types have to be registered first.
  ke::test::EnsureImageTypes();
  struct Case {
    PixelFormat format;
    const char* reason;
  };
  // An empty reason means the format can be painted. UInt32 shares the 16-bit message.
  const Case cases[] = {
    {PixelFormat::RGB888, ""},
    {PixelFormat::RGBA8888, ""},
    {PixelFormat::A8, "grayscale images are not supported yet - re-export as RGB"},
    {PixelFormat::RGBA16U, "16-bit images are not supported yet - re-export as 8-bit"},
    {PixelFormat::UInt32, "16-bit images are not supported yet - re-export as 8-bit"},
    {PixelFormat::R32f, "floating point (HDR) images are not supported yet"},
    {PixelFormat::RGBA16f, "floating point (HDR) images are not supported yet"},
    {PixelFormat::LA88, "the pixel format 'LA88' is not supported yet"},
    {PixelFormat::DXT5, "the pixel format 'DXT5' is not supported yet"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ke::PixelFormatUnsupportedReason(c.format), c.reason) << static_cast<uint32_t>(c.format);
}

} // namespace
