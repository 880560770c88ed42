// Bitmap<T>: the legacy engine's plain 2D pixel buffer of 1-byte (uint8_t),
// 2-byte (uint16_t), 4-byte (uint32_t) or colour (ke::Colori: R in the lowest
// byte) elements. The image import, the world driver's sky dome loader, the
// raytracer, the voxel renderer and physics fill and read it directly.
// Separate from ke::Image (Core/Image): this one carries no format object,
// only the packed flags word.
//
// A bitmap owns its buffer (allocated by Create) or adopts memory that the
// caller keeps owning (flags bit 6). Owners release explicitly with
// Create(0, 0, true, nullptr); the destructor reports an owner that forgot.
// Sizes come from peers' images, so Create refuses rows longer than kMaxSide
// elements, more than kMaxRows rows (and negative sizes) with a logged reason and
// allocates nothing.
#pragma once

#include "Core/Math/Color.h"

#include <cstdint>

template <typename T> struct BitmapFormat;
template <> struct BitmapFormat<uint8_t> { static constexpr uint32_t kFmt = 0; };
template <> struct BitmapFormat<uint16_t> { static constexpr uint32_t kFmt = 3; };
template <> struct BitmapFormat<uint32_t> { static constexpr uint32_t kFmt = 6; };
template <> struct BitmapFormat<ke::Colori> { static constexpr uint32_t kFmt = 7; };

// The raytracer's typed pixels: three half floats (IEEE 754 binary16 bits) and
// three floats. Bitmaps of a format that sets kZeroed are created zero-filled.
struct KmHalf3
{
  uint16_t c[3];
};
struct KmFloat3
{
  float c[3];
};
static_assert(sizeof(KmHalf3) == 6 && sizeof(KmFloat3) == 12);
template <> struct BitmapFormat<KmHalf3> { static constexpr uint32_t kFmt = 13; static constexpr bool kZeroed = true; };
template <> struct BitmapFormat<KmFloat3> { static constexpr uint32_t kFmt = 11; static constexpr bool kZeroed = true; };

template <typename T>
struct Bitmap
{
  // flags: bits 0-4 width log2, 5 clear, 6 external memory, 7-10 Fmt,
  // 11-14 FmtSrc, 15-18 TrueComponentC, 19-23 UCharsPerPixel, 24-27 row padding.
  static constexpr uint32_t kWidthLog2Mask = 0x1Fu;
  static constexpr uint32_t kExternal = 0x40u;
  static constexpr uint32_t kCreateMask = 0x7FFu; // the bits every Create replaces
  // A row holds up to 16384 pixels of the widest pixel an image brings (four float
  // channels, 16 bytes): an imported image's byte bitmap has one element per byte, so
  // a limit of 16384 elements would refuse a 4096-pixel float image.
  static constexpr int32_t kMaxRows = 16384;
  static constexpr int32_t kMaxSide = int32_t(int64_t(kMaxRows) * 16 / int64_t(sizeof(T)));
  static_assert(int64_t(kMaxSide) * int64_t(sizeof(T)) <= INT32_MAX, "a row's bytes must fit in 32 bits");

  int32_t width = 0; // elements per row (an imported image: bytes per row)
  int32_t height = 0;
  uint32_t flags = kExternal | (BitmapFormat<T>::kFmt == 7 ? 7u << 7 : 0u);
  uint32_t reserved0 = 0; // not used here
  uint32_t cleared0 = 0;  // set to 0 by Create
  uint16_t cleared1 = 0;  // set to 0 by Create
  uint16_t reserved1 = 0; // not used here
  int32_t stride = 0;     // elements from one row to the next; element (x, y) is data[stride * y + x]
  uint64_t size = 0;      // buffer bytes
  T* data = nullptr;

  Bitmap() = default;
  // Logs "Error: Bitmap data left allocated!" and frees when the bitmap still
  // owns pixels; adopted memory is never reported or freed.
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // allocate: frees an owned buffer and allocates width * height elements
  // (contents undefined unless the format is kZeroed; nothing for 0 elements). Otherwise adopts memory,
  // which must stay alive and large enough; an owned buffer is not freed then,
  // so callers release first. 0 when data ends non-null, else -1.
  int32_t Create(int32_t newWidth, int32_t newHeight, bool allocate, T* memory);

  static uint32_t Field(uint32_t flags, int shift, int bits) { return (flags >> shift) & ((1u << bits) - 1u); }
  uint32_t Fmt() const { return Field(flags, 7, 4); }
  uint32_t FmtSrc() const { return Field(flags, 11, 4); }
  uint32_t TrueComponentC() const { return Field(flags, 15, 4); }
  uint32_t UCharsPerPixel() const { return Field(flags, 19, 5); }
  uint32_t RowPadding() const { return Field(flags, 24, 4); }
  void SetField(int shift, int bits, uint32_t value)
  {
    const uint32_t mask = ((1u << bits) - 1u) << shift;
    flags = (flags & ~mask) | ((value << shift) & mask);
  }
  void SetFmt(uint32_t code) { SetField(7, 4, code); }
  void SetFmtSrc(uint32_t code) { SetField(11, 4, code); }
  void SetTrueComponentC(uint32_t count) { SetField(15, 4, count); }
  void SetUCharsPerPixel(uint32_t bytes) { SetField(19, 5, bytes); }
  bool IsExternal() const { return (flags & kExternal) != 0; }
};

extern template struct Bitmap<uint8_t>;
extern template struct Bitmap<uint16_t>;
extern template struct Bitmap<uint32_t>;
extern template struct Bitmap<ke::Colori>;
extern template struct Bitmap<KmHalf3>;
extern template struct Bitmap<KmFloat3>;

// Writes a bitmap of colour elements as an 8-bit RGBA PNG file: row 0 is the
// picture's top row, each element gives R, G, B, A in byte order. Returns the
// PNG encoder's code (0 = written); logs nothing.
unsigned KmSaveBitmapPNG(const Bitmap<ke::Colori>& bitmap, const char* path);
// The raytracer's name for the same writer.
inline unsigned KmSavePNG(const Bitmap<ke::Colori>& bitmap, const char* path)
{
  return KmSaveBitmapPNG(bitmap, path);
}
