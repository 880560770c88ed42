// The pixel formats' descriptor table and name queries, served by the image library
// (the enum itself is the leaf header PixelFormat.h, which the type registry includes).
#pragma once

#include "Core/Image/PixelFormat.h"

#include <cstdint>
#include <string>

namespace ke {

// The name under which the value is registered in the script enumeration ("RGB888");
// the empty text when it has none (or before the enum is registered).
const char* PixelFormatToString(PixelFormat format);
// Why the paint sampler cannot read an image of this format; empty for RGB888 and RGBA8888.
std::string PixelFormatUnsupportedReason(PixelFormat format);

} // namespace ke

namespace ke::pixelformat {

struct PixelFormatDescriptor
{
  const char* name;        // "PixelFormat::RGB888"
  uint32_t format;         // the value itself
  uint8_t bytesPerElement; // for a block format: bytes of one block
  uint8_t elementCount;    // for a block format: colour channels the block encodes
  uint8_t blockWidth;      // 1 for whole-pixel formats
  uint8_t blockHeight;
  bool isKnown;            // every value 1 to 46
};

// The descriptor of a value; a value of 47 or more logs the range error and gives the
// Unknown descriptor (all sizes 0).
const PixelFormatDescriptor& GetPixelFormatDescriptor(PixelFormat format);
// Bits per pixel (block bytes x 8 / block area for block formats); 0 for Unknown and
// every value outside 1..46.
uint32_t GetBitsPerPixel(PixelFormat format) noexcept;
// Block bytes for a block format, bytesPerElement x elementCount otherwise.
uint64_t GetBytesPerPixelOrBlock(const PixelFormatDescriptor& descriptor) noexcept;

} // namespace ke::pixelformat
