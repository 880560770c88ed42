// The member definitions of Bitmap<T>, for the folders that instantiate it
// over pixel types of their own (the raytracer's property pixels); the
// library instantiates the common ones in LegacyBitmap.cpp.
#pragma once

#include "LegacyBitmap.h"

#include "km_t/TLogStream.h"

#include <bit>
#include <cstring>

namespace km_bitmap_detail {

// Index of the highest set bit; 0 for 0 (the table's 32 modulo 32), 31 for a
// negative width.
inline uint32_t WidthLog2(int32_t width)
{
  const uint32_t u = static_cast<uint32_t>(width);
  return u == 0 ? 0u : static_cast<uint32_t>(std::bit_width(u) - 1);
}

} // namespace km_bitmap_detail

template <typename T>
Bitmap<T>::~Bitmap()
{
  if (data && !IsExternal()) {
    // Uncoloured, like the release check of every other bitmap record.
    gLog << "Error: Bitmap data left allocated!\n";
    Create(0, 0, true, nullptr);
  }
}

template <typename T>
int32_t Bitmap<T>::Create(int32_t newWidth, int32_t newHeight, bool allocate, T* memory)
{
  const bool owned = !IsExternal();
  width = newWidth;
  stride = newWidth;
  height = newHeight;
  flags = (flags & ~kCreateMask) | km_bitmap_detail::WidthLog2(newWidth) | (BitmapFormat<T>::kFmt << 7);
  cleared0 = 0;
  cleared1 = 0;
  if (owned && allocate) {
    ::operator delete(data);
    data = nullptr;
    size = 0;
  }

  if (newWidth < 0 || newHeight < 0 || newWidth > kMaxSide || newHeight > kMaxRows) {
    // Refused: the bitmap ends released, with no stale size for a reader to trust.
    if (owned && data) ::operator delete(data);
    data = nullptr;
    size = 0;
    width = height = stride = 0;
    flags &= ~kWidthLog2Mask;
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: Bitmap::Create: refused a bitmap of " << newWidth << " x " << newHeight
         << " elements (0 to " << kMaxSide << " a row, 0 to " << kMaxRows << " rows)\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return -1;
  }

  const uint64_t bytes = uint64_t(newWidth) * uint64_t(newHeight) * sizeof(T);
  if (allocate) {
    data = bytes == 0 ? nullptr : static_cast<T*>(::operator new(bytes));
    size = data ? bytes : 0;
    if constexpr (requires { BitmapFormat<T>::kZeroed; }) {
      if (data && BitmapFormat<T>::kZeroed) std::memset(static_cast<void*>(data), 0, bytes);
    }
  } else {
    data = memory;
    size = bytes;
    flags |= kExternal;
  }
  return data ? 0 : -1;
}

