// The image readers that work on bytes (PNG, JPEG, BMP, TGA, GIF, PNM, HDR, PSD, PIC,
// WebP, DDS, PVR), the information query and the file loader (TIFF, TGA by extension),
// over the same input.
#include "Core/Image/ImageFuzz.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  return ke::ImageFuzzOneInput(data, size);
}
