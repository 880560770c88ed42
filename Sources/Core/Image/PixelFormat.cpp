/*
 * Describes each pixel format by its numeric value: name, element size, element count and block
 * size, plus bits per pixel and a message for formats that are not supported. The descriptor table
 * is indexed directly by the format value, while bits per pixel come from a separate switch. Two
 * compile-time checks tie these together, so a change to one that disagrees with the other stops
 * the build. Lookups at run time only read constant data.
 */
#include "Core/Image/PixelFormatInfo.h"

#include "Core/BuiltinEnums.h"
#include "Core/Log/Log.h"

#include <array>

namespace ke::pixelformat {

namespace {

using D = PixelFormatDescriptor;

// Built at compile time: no thread ever writes it, so the first callers cannot race.
constexpr std::array<D, kPixelFormatCount> kDescriptors = {{
    {"PixelFormat::Unknown", 0, 0, 0, 0, 0, false},
    {"PixelFormat::RGB888", 1, 1, 3, 1, 1, true},
    {"PixelFormat::RGBA8888", 2, 1, 4, 1, 1, true},
    {"PixelFormat::RGB565", 3, 2, 1, 1, 1, true},
    {"PixelFormat::RGBA5551", 4, 2, 1, 1, 1, true},
    {"PixelFormat::RGBA4444", 5, 2, 1, 1, 1, true},
    {"PixelFormat::RGB10A2", 6, 4, 1, 1, 1, true},
    {"PixelFormat::BGR888", 7, 1, 3, 1, 1, true},
    {"PixelFormat::BGRA8888", 8, 1, 4, 1, 1, true},
    {"PixelFormat::SRGB888", 9, 1, 3, 1, 1, true},
    {"PixelFormat::SRGB888A8", 10, 1, 4, 1, 1, true},
    {"PixelFormat::Depth16", 11, 2, 1, 1, 1, true},
    {"PixelFormat::Depth24", 12, 3, 1, 1, 1, true},
    {"PixelFormat::Depth32", 13, 4, 1, 1, 1, true},
    {"PixelFormat::Depth24Stencil8", 14, 4, 1, 1, 1, true},
    {"PixelFormat::Depth32Stencil8X24", 15, 4, 2, 1, 1, true},
    {"PixelFormat::A8", 16, 1, 1, 1, 1, true},
    {"PixelFormat::LA88", 17, 2, 1, 1, 1, true},
    {"PixelFormat::RGB16U", 18, 2, 3, 1, 1, true},
    {"PixelFormat::RGBA16U", 19, 2, 4, 1, 1, true},
    {"PixelFormat::R32f", 20, 4, 1, 1, 1, true},
    {"PixelFormat::RGB32f", 21, 4, 3, 1, 1, true},
    {"PixelFormat::RGBA32f", 22, 4, 4, 1, 1, true},
    {"PixelFormat::R16f", 23, 2, 1, 1, 1, true},
    {"PixelFormat::RGB16f", 24, 2, 3, 1, 1, true},
    {"PixelFormat::RGBA16f", 25, 2, 4, 1, 1, true},
    {"PixelFormat::DXT1", 26, 8, 3, 4, 4, true},
    {"PixelFormat::DXT1_with_ALPHA", 27, 8, 4, 4, 4, true},
    {"PixelFormat::DXT3", 28, 16, 4, 4, 4, true},
    {"PixelFormat::DXT5", 29, 16, 4, 4, 4, true},
    {"PixelFormat::ATC_RGB", 30, 8, 3, 4, 4, true},
    {"PixelFormat::ATC_RGBEA", 31, 16, 4, 4, 4, true},
    {"PixelFormat::ATC_RGBIA", 32, 16, 4, 4, 4, true},
    {"PixelFormat::ETC_RGB", 33, 8, 3, 4, 4, true},
    {"PixelFormat::ETC2_RGB", 34, 8, 3, 4, 4, true},
    {"PixelFormat::ETC2_RGBA_PUNCHTHROUGH_ALPHA", 35, 8, 4, 4, 4, true},
    {"PixelFormat::ETC2_RGBA", 36, 16, 4, 4, 4, true},
    {"PixelFormat::PVRTC4_RGB", 37, 8, 3, 4, 4, true},
    {"PixelFormat::PVRTC2_RGB", 38, 8, 3, 8, 4, true},
    {"PixelFormat::PVRTC4_RGBA", 39, 8, 4, 4, 4, true},
    {"PixelFormat::PVRTC2_RGBA", 40, 8, 4, 8, 4, true},
    {"PixelFormat::Int8", 41, 1, 1, 1, 1, true},
    {"PixelFormat::Int16", 42, 2, 1, 1, 1, true},
    {"PixelFormat::Int32", 43, 4, 1, 1, 1, true},
    {"PixelFormat::UInt8", 44, 1, 1, 1, 1, true},
    {"PixelFormat::UInt16", 45, 2, 1, 1, 1, true},
    {"PixelFormat::UInt32", 46, 4, 1, 1, 1, true},
}};

// Proves that row i describes format i, which GetPixelFormatDescriptor relies on when it indexes
// without searching. A row inserted or moved out of order fails the build.
constexpr bool TableIsIndexed()
{
  for (uint32_t i = 0; i < kPixelFormatCount; ++i)
    if (kDescriptors[i].format != i) return false;
  return true;
}
static_assert(TableIsIndexed());

// A plain function of the value, kept apart from the descriptor table.
constexpr uint32_t BitsPerPixel(uint32_t v) noexcept
{
  // The case labels are the format values in the table's second column. A new format needs a case
  // here as well as a row there.
  switch (v) {
  case 16: case 41: case 44: return 8;
  case 3: case 4: case 5: case 11: case 17: case 23: case 42: case 45: return 16;
  case 1: case 7: case 9: case 12: return 24;
  case 2: case 6: case 8: case 10: case 13: case 14: case 20: case 43: case 46: return 32;
  case 18: case 24: return 48;
  case 15: case 19: case 25: return 64;
  case 21: return 96;
  case 22: return 128;
  // Block formats give the average over a block: 8 bytes over 4 x 4 pixels is 64 / 16 = 4 bits.
  case 26: case 27: case 30: case 33: case 34: case 35: case 37: case 39: return 4;
  case 28: case 29: case 31: case 32: case 36: return 8;
  // These blocks are 8 x 4 pixels, so 64 bits over 32 pixels gives 2.
  case 38: case 40: return 2;
  default: return 0;
  }
}

// Recomputes each format's bits from its descriptor and compares them with the switch.
constexpr bool BitsAgreeWithTable()
{
  for (uint32_t i = 1; i < kPixelFormatCount; ++i) {
    const D& d = kDescriptors[i];
    // For formats 26 to 40 bytesPerElement is the whole block, so the element count is left out:
    // DXT5 gives 16 * 8 / 16 = 8. Others multiply by it: RGB16U gives 2 * 3 * 8 = 48.
    const uint32_t bits = (i >= 26 && i <= 40) ? d.bytesPerElement * 8u / (d.blockWidth * d.blockHeight)
                                               : d.bytesPerElement * d.elementCount * 8u;
    if (bits != BitsPerPixel(i)) return false;
  }
  return BitsPerPixel(0) == 0;
}
static_assert(BitsAgreeWithTable());

} // namespace

// The result refers to constant static data, so it stays valid and is never null. An out-of-range
// value is logged and gets the Unknown descriptor, whose sizes are 0, so callers that divide by a
// size must allow for that.
const PixelFormatDescriptor& GetPixelFormatDescriptor(PixelFormat format)
{
  const auto v = static_cast<uint32_t>(format);
  if (v >= kPixelFormatCount) {
    KE_LOG_ERROR("Texture format ({}) is out of allowed range [0, {}]", v, kPixelFormatCount - 1);
    return kDescriptors[0];
  }
  return kDescriptors[v];
}

// Unlike the descriptor lookup, an out-of-range value gives 0 without a log line. For block
// formats this is an average and not a storage unit; GetBytesPerPixelOrBlock gives the block's
// bytes.
uint32_t GetBitsPerPixel(PixelFormat format) noexcept { return BitsPerPixel(static_cast<uint32_t>(format)); }

uint64_t GetBytesPerPixelOrBlock(const PixelFormatDescriptor& descriptor) noexcept
{
  // A block's byte count is already complete. Multiplying DXT1's 8 bytes by its element count of 3
  // would wrongly give 24.
  if (IsBlockCompressed(static_cast<PixelFormat>(descriptor.format))) return descriptor.bytesPerElement;
  return uint64_t(descriptor.bytesPerElement) * descriptor.elementCount;
}

} // namespace ke::pixelformat

namespace ke {

// The text comes from PixelFormatNameTable, not from the descriptors here. The pointer is valid
// only as long as the string that call returns.
const char* PixelFormatToString(PixelFormat format)
{
  return PixelFormatNameTable(static_cast<uint32_t>(format)).c_str();
}

// An empty result means the format is supported, which holds for RGB888 and RGBA8888 only;
// otherwise the text is the reason to show.
std::string PixelFormatUnsupportedReason(PixelFormat format)
{
  const auto v = static_cast<uint32_t>(format);
  if (v == 1 || v == 2) return {};
  if (v == 16) return "grayscale images are not supported yet - re-export as RGB";
  if (v == 18 || v == 19 || (v >= 41 && v <= 46)) return "16-bit images are not supported yet - re-export as 8-bit";
  if (v >= 20 && v <= 25) return "floating point (HDR) images are not supported yet";
  // Reached by what the tests above leave over, such as Unknown, the packed 16-bit colours, depth
  // and block formats, so the message has to name the format.
  return std::string("the pixel format '") + PixelFormatToString(format) + "' is not supported yet";
}

} // namespace ke
