// The bitmap records that the engine library's BMP writers read. The graphics
// helpers own _KmBitmap (creation, flags, ownership); only the fields the
// writers read are declared here, in their order.
#pragma once

#include <cstdint>

// 32 bits per pixel; the stride counts pixels.
struct _KmBitmap
{
  int32_t mWidth = 0;
  int32_t mHeight = 0;
  int32_t mStride = 0;
  uint32_t* mPixels = nullptr; // row r starts at mPixels + r * mStride
};

// 8 bits per pixel; the stride counts bytes.
struct _KmBitmap8
{
  int32_t mWidth = 0;
  int32_t mHeight = 0;
  int32_t mStride = 0;
  uint8_t* mPixels = nullptr;
};
