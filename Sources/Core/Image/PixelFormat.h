// The pixel format enumeration of images and textures, with one constant descriptor per
// value from which the image layer derives every size (bytes per pixel or per block, the
// block footprint, bits per pixel). The item names and values are stored in documents
// and must not change; ImageEnumRegistration.h registers the enum (type 200) with its
// items in this order, and the type library includes this header for the enum alone.
//
// The descriptor queries are defined in PixelFormat.cpp (ke_core_image).
#pragma once

#include <cstdint>

namespace ke {

enum class PixelFormat : uint32_t {
  Unknown = 0,
  RGB888 = 1,
  RGBA8888 = 2,
  RGB565 = 3,
  RGBA5551 = 4,
  RGBA4444 = 5,
  RGB10A2 = 6,
  BGR888 = 7,
  BGRA8888 = 8,
  SRGB888 = 9,
  SRGB888A8 = 10,
  Depth16 = 11,
  Depth24 = 12,
  Depth32 = 13,
  Depth24Stencil8 = 14,
  Depth32Stencil8X24 = 15,
  A8 = 16,
  LA88 = 17,
  RGB16U = 18,
  RGBA16U = 19,
  R32f = 20,
  RGB32f = 21,
  RGBA32f = 22,
  R16f = 23,
  RGB16f = 24,
  RGBA16f = 25,
  DXT1 = 26,
  DXT1_with_ALPHA = 27,
  DXT3 = 28,
  DXT5 = 29,
  ATC_RGB = 30,
  ATC_RGBEA = 31,
  ATC_RGBIA = 32,
  ETC_RGB = 33,
  ETC2_RGB = 34,
  ETC2_RGBA_PUNCHTHROUGH_ALPHA = 35,
  ETC2_RGBA = 36,
  PVRTC4_RGB = 37,
  PVRTC2_RGB = 38,
  PVRTC4_RGBA = 39,
  PVRTC2_RGBA = 40,
  Int8 = 41,
  Int16 = 42,
  Int32 = 43,
  UInt8 = 44,
  UInt16 = 45,
  UInt32 = 46,
};

inline constexpr uint32_t kPixelFormatCount = 47;

// Values 26 to 40 store pixels in fixed-size blocks; every other format stores whole pixels.
constexpr bool IsBlockCompressed(PixelFormat format) noexcept
{
  const auto v = static_cast<uint32_t>(format);
  return v >= 26 && v <= 40;
}

} // namespace ke
