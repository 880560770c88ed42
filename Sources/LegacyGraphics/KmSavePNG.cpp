// The PNG writer of legacy bitmaps, over LodePNG's 32-bit file encoder.
#include "LegacyBitmap.h"

#include <lodepng.h>

#include <cstring>
#include <vector>

namespace {
// LodePNG's own code for a picture without pixels.
constexpr unsigned kNoPixels = 93;
} // namespace

unsigned KmSaveBitmapPNG(const Bitmap<ke::Colori>& bitmap, const char* path)
{
  static_assert(sizeof(ke::Colori) == 4, "a colour element is four bytes");
  if (!bitmap.data || bitmap.width <= 0 || bitmap.height <= 0 || bitmap.stride < bitmap.width) return kNoPixels;
  if (!path) return 78; // LodePNG: failed to open the file for writing
  const size_t w = size_t(bitmap.width), h = size_t(bitmap.height);
  const unsigned char* pixels = reinterpret_cast<const unsigned char*>(bitmap.data);
  std::vector<unsigned char> packed;
  if (size_t(bitmap.stride) != w) {
    // Rows with unused elements at their ends are packed for the encoder.
    packed.resize(w * h * 4);
    for (size_t y = 0; y < h; ++y)
      std::memcpy(packed.data() + y * w * 4, bitmap.data + y * size_t(bitmap.stride), w * 4);
    pixels = packed.data();
  }
  return lodepng_encode32_file(path, pixels, unsigned(w), unsigned(h));
}
