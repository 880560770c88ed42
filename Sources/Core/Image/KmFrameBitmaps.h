// _KmFrameBitmaps: the legacy voxel renderer's frame record. Three full-frame bitmaps of
// one size (8-byte texels, 4-byte texels, and the graphics helpers' 32-bit bitmap) and 64
// tile records whose windows cut one cell of a grid out of them, so that each cell can
// be worked on apart from the others. The grid comes from a fixed schedule of shapes.
//
// The renderer constructs, owns and destroys the record; the record owns the texels of
// its three bitmaps, the windows own nothing. The two frame-bitmap kinds live here until
// the renderer's client brings its own; the third bitmap is the graphics helpers'
// Bitmap<ke::Colori> (kind code 7), which shares the header layout.
#pragma once

#include "LegacyGraphics/LegacyBitmap.h"

#include <cstdint>

// The shared bitmap header, in the layout of the graphics helpers' Bitmap<T>.
template <typename TTexel>
struct TKmFrameBitmapHeader
{
  static constexpr uint32_t kWidthLog2Mask = 0x1Fu;
  static constexpr uint32_t kNotOwned = 0x40u; // caller memory or a window
  static constexpr uint32_t kKindCode = 13u;   // bits 7-10
  static constexpr int32_t kMaxSide = 16384;   // the graphics helpers' limit, so all three bitmaps agree

  int32_t width = 0; // texels per row
  int32_t height = 0;
  uint32_t flags = kNotOwned | kKindCode << 7;
  uint32_t reserved0 = 0; // the renderer's attribute word, copied into windows
  uint32_t cleared0 = 0;
  uint16_t cleared1 = 0; // windowing clears cleared0 and this half of the second spare
  uint16_t reserved1 = 0;
  int32_t stride = 0;  // texels from one row to the next
  uint64_t size = 0;   // texel bytes; all ones in a window
  TTexel* data = nullptr;

  bool Owned() const { return data && !(flags & kNotOwned); }
};

// 4-byte texels, kind code 13.
struct _KmFrameBitmap : TKmFrameBitmapHeader<uint32_t>
{
  _KmFrameBitmap() = default;
  ~_KmFrameBitmap() { CheckReleased(); }
  _KmFrameBitmap(const _KmFrameBitmap&) = delete;
  _KmFrameBitmap& operator=(const _KmFrameBitmap&) = delete;

  // own: frees texels the bitmap owned and allocates width x height texels (left
  // uninitialised; none for an empty size). Otherwise adopts memory, not owned. 0 when
  // the bitmap ends with texels, else -1 (0xFFFFFFFF); sides outside 0..16384 are
  // refused with a log line and leave the bitmap empty.
  int32_t Create(int32_t newWidth, int32_t newHeight, uint8_t own, uint32_t* memory);
  // Reports and releases texels still owned.
  void CheckReleased();
};

// 8-byte texels, kind code 13; new texels hold the word pair (0, 0x7FFFFFFF).
struct _KmFrameBitmap64 : TKmFrameBitmapHeader<uint64_t>
{
  _KmFrameBitmap64() = default;
  ~_KmFrameBitmap64() { CheckReleased(); }
  _KmFrameBitmap64(const _KmFrameBitmap64&) = delete;
  _KmFrameBitmap64& operator=(const _KmFrameBitmap64&) = delete;

  int32_t Create(int32_t newWidth, int32_t newHeight, uint8_t own, uint64_t* memory);
  void CheckReleased();
};

// The grid schedule: which shape (columns x rows) a split uses, the border left around
// the grid, the inset of the inner cells and the column alignment (a power of two).
struct _KmTileGrids
{
  static constexpr int32_t kSlots = 30;

  int32_t mCurrent = 3;
  int32_t mCount = 20;
  int32_t mBorder = 2;
  int32_t mInset = 2;
  int32_t mAlignment = 2;
  int32_t mShapes[kSlots][2] = {}; // columns, rows

  _KmTileGrids() { Init(); }
  void Init();
};

// One cell's windows: the cell and its inset cell in the 8-byte and 4-byte bitmaps, and
// the inset cell in the 32-bit bitmap.
struct _KmFrameTile
{
  uint64_t mWord0 = 0;
  uint64_t mWord1 = 0;
  _KmFrameBitmap64 mCell64;
  _KmFrameBitmap64 mInset64;
  _KmFrameBitmap mCell32;
  _KmFrameBitmap mInset32;
  Bitmap<ke::Colori> mInsetBitmap;

  _KmFrameTile() = default;
  // A window that claims to own texels is reported and released, last window first.
  ~_KmFrameTile();
  _KmFrameTile(const _KmFrameTile&) = delete;
  _KmFrameTile& operator=(const _KmFrameTile&) = delete;
};

struct _KmFrameBitmaps
{
  static constexpr int kTileCount = 64;

  _KmFrameBitmap64 mBitmap64;
  _KmFrameBitmap mBitmap32;
  Bitmap<ke::Colori> mBitmap;
  _KmTileGrids mGrids;
  _KmFrameTile mTiles[kTileCount];

  // Empty unless both sides are 1 or more; then the three bitmaps are allocated (8-byte
  // texels (0, 0x7FFFFFFF), 4-byte 0x00666666, 32-bit 0x7FFFFFFE) and split into tiles.
  // A failed allocation leaves all three empty.
  _KmFrameBitmaps(int32_t width = 0, int32_t height = 0);
  ~_KmFrameBitmaps();
  _KmFrameBitmaps(const _KmFrameBitmaps&) = delete;
  _KmFrameBitmaps& operator=(const _KmFrameBitmaps&) = delete;

  // Frees the three bitmaps' texels (each re-created 0 x 0, owned).
  void Release();
  // Sets the windows of the tile records for the current grid shape; records past the
  // shape's cell count keep theirs.
  void SplitTiles();
};
