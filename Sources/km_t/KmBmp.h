// Uncompressed BMP writers for debugging and tool output: 8-bit images as
// greyscale with a 256-entry palette, 32-bit bitmaps as 24-bit pictures. The
// raytracer's sky debug save and the game core's radius maps call them.
// No logging: the result says it all.
#pragma once

#include <cstdint>

#include "KmBitmap.h"

// 0, or -1 when the image cannot be written (unopenable path, short write,
// or a side outside 0 … 65535, which the 16-bit header fields cannot hold).
// bottomUp: row 0 of the image is the bottom of the picture. flush: flush the
// stream before closing it.
int32_t KmSaveBMP8(const _KmBitmap8& image, const char* path, bool flush, bool bottomUp);
// Pixels are written as their bytes 2, 1, 0 (blue, green, red for a pixel
// with red in its lowest byte); the fourth byte is dropped.
int32_t KmSaveBMP24(const _KmBitmap& image, const char* path, bool flush, bool bottomUp);
// The raytracer's name for the 32-bit writer.
inline int32_t KmSaveBMP(const _KmBitmap& image, const char* path, bool flush, bool bottomUp)
{
  return KmSaveBMP24(image, path, flush, bottomUp);
}
