/*
 * Turns picture files into byte bitmaps for readers that expect the bottom row first.
 * KmImportImage sends .exr files to KmImportEXRTo8Bit; other files are loaded by the images core,
 * converted to a plain 8-bit layout if needed, checked against the size limits and copied row by
 * row. The EXR route loads floats into a temporary bitmap, scales them to bytes and then flips the
 * rows. In both routes a bitmap's width and stride count bytes, not pixels. Zero means success,
 * and other codes are handed back to the caller.
 */
#include "kmImport2D.h"

#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageUtils.h"
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

const char* gLastStatus = "OK";

const char* FormatName(ke::PixelFormat format)
{
  return ke::pixelformat::GetPixelFormatDescriptor(format).name;
}

// Rounds down: a width of 9 gives 3. Zero is handled apart because __builtin_clz is undefined for
// it, and a negative width gives 31, as its top bit would when read as unsigned.
uint32_t WidthLog2(int32_t width)
{
  if (width <= 0) return width < 0 ? 31u : 0u;
  return 31u - uint32_t(__builtin_clz(uint32_t(width)));
}

bool HasExtensionEXR(const std::string& path)
{
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.size() - dot - 1 != 3) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == "exr";
}

} // namespace

const char* KmImport2DLastStatus()
{
  return gLastStatus;
}

int32_t KmImportImage(Bitmap<uint8_t>& bitmap, const std::string& path)
{
  ke::FilePath file(path);
  file.Normalize();
  if (!file.Exists()) return -1;
  if (HasExtensionEXR(path)) return KmImportEXRTo8Bit(bitmap, path);

  ke::Image image(file);
  if (!image.IsValid() || image.levels.empty() || !image.pixels.data()) return -2;
  using ke::PixelFormat;
  const PixelFormat source = image.format;
  // These four formats are copied as they are. Others are converted by component count, so
  // BGRA8888 with four becomes RGBA8888.
  if (source != PixelFormat::RGB888 && source != PixelFormat::RGBA8888 && source != PixelFormat::A8 &&
      source != PixelFormat::LA88) {
    const uint32_t components = ke::pixelformat::GetPixelFormatDescriptor(source).elementCount;
    const PixelFormat target = components == 1   ? PixelFormat::A8
                               : components == 2 ? PixelFormat::LA88
                               : components == 3 ? PixelFormat::RGB888
                                                 : PixelFormat::RGBA8888;
    KE_LOG_INFO("Converting {} from {} to {} format", path, FormatName(source), FormatName(target));
    if (!ke::ImageUtils::ConvertImageFormatIfNeeded(image, target)) {
      KE_LOG_WARN("KmImportImage: Can't convert {} from {} to {} format", path, FormatName(source),
                  FormatName(target));
      return -5;
    }
  }
  if (image.levels.empty() || !image.levels[0].data) return -3;
  const ke::Image::Level& level = image.levels[0];
  const uint32_t bits = ke::pixelformat::GetBitsPerPixel(image.format);
  if (bits < 8) {
    KE_LOG_WARN("KmImportImage: unable to process compressed texture {}, format is {}", path,
                FormatName(image.format));
    return -4;
  }
  // 64-bit arithmetic keeps the products below from overflowing before the limits are checked.
  const int64_t bpp = bits / 8, w = level.width, h = level.height;
  const int64_t row = bpp * w;
  if (w < 1 || h < 1 || w > kKmImportMaxSide || h > kKmImportMaxSide || row > Bitmap<uint8_t>::kMaxSide) {
    KE_LOG_WARN("KmImportImage: {} is {}x{} pixels of {} bytes, beyond {} pixels or {} bytes per row", path, w, h,
                bpp, kKmImportMaxSide, Bitmap<uint8_t>::kMaxSide);
    return -2;
  }
  // The copy below reads row * h bytes from the level, so a level that holds fewer is refused
  // before the caller's bitmap is touched.
  if (uint64_t(level.size) < uint64_t(row) * uint64_t(h)) return -3;

  const uint64_t need = uint64_t(row) * uint64_t(h);
  // A bitmap that already fits is reused, and a new buffer is made only when the old one is
  // missing or too small. An 18-byte buffer of 9 x 2 can take 6 x 2, which needs 12.
  if (bitmap.width != row || bitmap.height != h || !bitmap.data || bitmap.size < need) {
    if (bitmap.size < need || !bitmap.data) {
      if (bitmap.Create(int32_t(row), int32_t(h), true, nullptr) != 0 || !bitmap.data) return -2;
    } else {
      // A large enough buffer is kept with its ownership and recorded size.
      bitmap.width = bitmap.stride = int32_t(row);
      bitmap.height = int32_t(h);
      bitmap.flags = (bitmap.flags & ~Bitmap<uint8_t>::kWidthLog2Mask) | WidthLog2(int32_t(row));
    }
  }
  const uint32_t srcCode = bpp == 1 ? 0u : bpp == 2 ? 2u : bpp == 3 ? 4u : bpp == 4 ? 6u : 8u;
  bitmap.SetUCharsPerPixel(uint32_t(bpp));
  bitmap.SetTrueComponentC(uint32_t(bpp));
  bitmap.SetFmtSrc(srcCode);
  bitmap.SetFmt(4);
  bitmap.SetField(24, 4, 0);
  // The legacy readers expect the picture's bottom row first, as the EXR path gives it.
  // The images core already stores its rows bottom first, so they are copied in order.
  for (int64_t y = 0; y < h; ++y)
    std::memcpy(bitmap.data + size_t(bitmap.stride) * size_t(y), level.data + size_t(row) * size_t(y), size_t(row));
  gLastStatus = "KmImport2D: OK";
  return 0;
}

int32_t KmImportEXRTo8Bit(Bitmap<uint8_t>& bitmap, const std::string& path)
{
  Bitmap<uint8_t> tmp;
  struct Release
  {
    Bitmap<uint8_t>& b;
    // Frees the temporary float bitmap on every way out, including the early returns below.
    ~Release() { b.Create(0, 0, true, nullptr); }
  } release{tmp};

  const int32_t code = KmImportEXR(tmp, path, true);
  if (code != 0) {
    KE_LOG_WARN("KmImportImage: tinyexr failed to load {} (code {})", path, code);
    return code;
  }
  if (!tmp.data) return -2;
  // Halves were widened by the import above, so another format here means channels that are not
  // floating point, such as unsigned integers.
  if (tmp.Fmt() != 11) {
    KE_LOG_WARN("KmImportImage: {} has non-float .exr components, not supported", path);
    return -3;
  }
  const uint32_t c = tmp.TrueComponentC();
  if (c != 1 && c != 3 && c != 4) {
    KE_LOG_WARN("KmImportImage: {} has {} .exr components, not supported", path, c);
    return -4;
  }
  const uint32_t bpp = tmp.UCharsPerPixel() ? tmp.UCharsPerPixel() : 1u;
  // Recovers the pixel count from a row in bytes: a stride of 80 without padding at 16 bytes per
  // pixel gives 5.
  const int64_t w = (int64_t(tmp.stride) - int64_t(tmp.RowPadding())) / int64_t(bpp);
  const int64_t h = tmp.height;
  if (w < 1 || h < 1) return -5;
  if (w * c > Bitmap<uint8_t>::kMaxSide || bitmap.Create(int32_t(w * c), int32_t(h), true, nullptr) != 0 ||
      !bitmap.data) {
    KE_LOG_WARN("KmImportImage: failed to allocate {}x{}x{} for {}", w, h, c * 8, path);
    return -6;
  }
  bitmap.SetTrueComponentC(c);
  bitmap.SetUCharsPerPixel(c);
  const int64_t n = w * c;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* in = tmp.data + size_t(tmp.stride) * size_t(y);
    uint8_t* out = bitmap.data + size_t(bitmap.stride) * size_t(y);
    for (int64_t i = 0; i < n; ++i) {
      float f;
      std::memcpy(&f, in + size_t(i) * 4, 4);
      // The test is written as a negation so that NaN, for which f > 0 is false, becomes 0 and
      // never reaches the cast. Adding 0.5 rounds to nearest: 0.5 gives 128.
      out[i] = !(f > 0.0f) ? 0 : f >= 1.0f ? 255 : uint8_t(f * 255.0f + 0.5f);
    }
  }
  std::vector<uint8_t> swap(size_t(bitmap.width));
  // Swaps rows from both ends towards the middle. With an odd height the middle row stays put: for
  // h = 3 only rows 0 and 2 change places.
  for (int64_t y = 0; y < h / 2; ++y) {
    uint8_t* a = bitmap.data + size_t(bitmap.stride) * size_t(y);
    uint8_t* b = bitmap.data + size_t(bitmap.stride) * size_t(h - 1 - y);
    std::memcpy(swap.data(), a, swap.size());
    std::memcpy(a, b, swap.size());
    std::memcpy(b, swap.data(), swap.size());
  }
  return 0;
}
