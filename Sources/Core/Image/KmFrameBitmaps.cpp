/*
 * Allocates three bitmaps of one size, gives them start values and cuts them into windows, one set
 * for each grid cell. The constructor creates the bitmaps through CreateBitmap, then SplitTiles
 * works out the cell edges and MakeWindow points the tile headers into the shared texels. Flag bit
 * 0x40 marks a header that does not own its texels, and the freeing code relies on it. Windows
 * hold plain pointers into the bitmaps, so they must not be read once Release has run.
 */
#include "Core/Image/KmFrameBitmaps.h"

#include "km_t/TLogStream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr const char* kLeftAllocated = "Error: Bitmap data left allocated!\n";

// Rounds the base-2 logarithm down: 1920 has a bit width of 11 and gives 10. Negative widths give
// 0, so the call is valid before the range check.
uint32_t WidthLog2(int32_t width) { return width <= 1 ? 0u : uint32_t(std::bit_width(uint32_t(width)) - 1); }

void LogError(const char* name, int32_t width, int32_t height)
{
  gLog.SetAttr(KM_ATTR_RED);
  gLog << "Error: " << name << "::Create: refused a bitmap of " << width << " x " << height
       << " texels (each side 0 to 16384)\n";
  gLog.SetAttr(KM_ATTR_GREY);
}

// Success is judged by data alone, so an owned 0 x 0 request, the usual way to free a bitmap, also
// returns -1. Release ignores that result.
template <typename B, typename T>
int32_t CreateBitmap(B& b, const char* name, int32_t newWidth, int32_t newHeight, uint8_t own, T* memory,
                     bool fillNew, T fill)
{
  // Must be read before the flags are rewritten, which clears the not-owned bit. Without it,
  // replacing a window or adopted memory would free texels that belong to someone else.
  const bool owned = !(b.flags & B::kNotOwned);
  b.width = newWidth;
  b.height = newHeight;
  b.stride = newWidth;
  // Replaces bits 0 to 10 (width log2, ownership, kind code) and keeps the higher bits.
  b.flags = (b.flags & ~0x7FFu) | WidthLog2(newWidth) | B::kKindCode << 7;
  b.cleared0 = 0;
  b.cleared1 = 0;
  b.reserved1 = 0;
  if (own && owned) {
    ::operator delete(b.data);
    b.data = nullptr;
    b.size = 0;
  }
  if (newWidth < 0 || newHeight < 0 || newWidth > B::kMaxSide || newHeight > B::kMaxSide) {
    // Refused: no texels and no size for a reader to trust.
    if (owned && b.data) ::operator delete(b.data);
    b.data = nullptr;
    b.size = 0;
    b.width = b.height = b.stride = 0;
    b.flags &= ~B::kWidthLog2Mask;
    // Logs the arguments, since the header's sides are already zero.
    LogError(name, newWidth, newHeight);
    return -1;
  }
  // With both sides at most 16384 the count is at most 2^28, so the byte size cannot overflow.
  const uint64_t count = uint64_t(newWidth) * uint64_t(newHeight);
  if (own) {
    // A failed allocation gives null instead of throwing. Width, height and stride then keep the
    // requested values, so callers must test data.
    b.data = count == 0 ? nullptr : static_cast<T*>(::operator new(count * sizeof(T), std::nothrow));
    b.size = b.data ? count * sizeof(T) : 0;
    if (b.data && fillNew) std::fill(b.data, b.data + count, fill);
  } else {
    b.data = memory;
    b.size = count * sizeof(T);
    b.flags |= B::kNotOwned;
  }
  return b.data ? 0 : -1;
}

template <typename B>
void CheckBitmapReleased(B& b)
{
  if (b.data && !(b.flags & 0x40u)) {
    gLog << kLeftAllocated;
    b.Create(0, 0, true, nullptr);
  }
}

// A window of the rectangle [left, right) x [top, bottom) of parent, clamped into it.
template <typename B>
void MakeWindow(const B& parent, B& window, int64_t left, int64_t top, int64_t right, int64_t bottom)
{
  left = std::clamp<int64_t>(left, 0, parent.width);
  right = std::clamp<int64_t>(right, 0, parent.width);
  top = std::clamp<int64_t>(top, 0, parent.height);
  bottom = std::clamp<int64_t>(bottom, 0, parent.height);
  // A rectangle that is reversed or wholly outside the parent ends with right at or below left,
  // and becomes 0 wide.
  window.width = int32_t(std::max<int64_t>(right - left, 0));
  window.height = int32_t(std::max<int64_t>(bottom - top, 0));
  // The low bits still carry the parent's width log2, not the window's.
  window.flags = parent.flags | 0x40u;
  window.reserved0 = parent.reserved0;
  window.cleared0 = 0;
  window.cleared1 = 0;
  window.reserved1 = parent.reserved1;
  window.stride = parent.stride;
  window.size = ~uint64_t(0);
  // An empty rectangle (a frame smaller than its borders) points nowhere rather than
  // past the bitmap.
  window.data = parent.data && window.width > 0 && window.height > 0 ? parent.data + top * parent.stride + left : nullptr;
}

// C++ division truncates toward zero; this rounds down, so -3 / 2 gives -2. Negative values arise
// when a bitmap is narrower than its two borders. The divisor must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

int64_t AlignDown(int64_t v, int64_t a) { return FloorDiv(v, a) * a; }

} // namespace

int32_t _KmFrameBitmap::Create(int32_t newWidth, int32_t newHeight, uint8_t own, uint32_t* memory)
{
  return CreateBitmap(*this, "_KmFrameBitmap", newWidth, newHeight, own, memory, false, uint32_t(0));
}

void _KmFrameBitmap::CheckReleased() { CheckBitmapReleased(*this); }

int32_t _KmFrameBitmap64::Create(int32_t newWidth, int32_t newHeight, uint8_t own, uint64_t* memory)
{
  // The word pair (0, 0x7FFFFFFF) in memory order.
  return CreateBitmap(*this, "_KmFrameBitmap64", newWidth, newHeight, own, memory, true, uint64_t(0x7FFFFFFF) << 32);
}

void _KmFrameBitmap64::CheckReleased() { CheckBitmapReleased(*this); }

void _KmTileGrids::Init()
{
  static constexpr int32_t kDefault[20][2] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {3, 2}, {4, 2}, {5, 2},
                                              {4, 3}, {5, 3}, {6, 3}, {7, 3}, {6, 4}, {7, 4}, {8, 4},
                                              {9, 4}, {8, 5}, {9, 5}, {10, 5}, {8, 7}, {8, 8}};
  // Slot 3 is the 4 x 1 shape. Slots 20 to 29 are zeroed below, and SplitTiles treats them as
  // having no cells.
  mCurrent = 3;
  mCount = 20;
  mBorder = 2;
  mInset = 2;
  mAlignment = 2;
  for (int i = 0; i < kSlots; ++i) {
    mShapes[i][0] = i < 20 ? kDefault[i][0] : 0;
    mShapes[i][1] = i < 20 ? kDefault[i][1] : 0;
  }
}

_KmFrameTile::~_KmFrameTile()
{
  CheckBitmapReleased(mInsetBitmap);
  CheckBitmapReleased(mInset32);
  CheckBitmapReleased(mCell32);
  CheckBitmapReleased(mInset64);
  CheckBitmapReleased(mCell64);
}

_KmFrameBitmaps::_KmFrameBitmaps(int32_t width, int32_t height)
{
  mBitmap64.Create(0, 0, 1, nullptr);
  mBitmap32.Create(0, 0, 1, nullptr);
  mBitmap.Create(0, 0, true, nullptr);
  if (width < 1 || height < 1) return;

  mBitmap64.Create(width, height, 1, nullptr);
  mBitmap32.Create(width, height, 1, nullptr);
  mBitmap.Create(width, height, true, nullptr);
  // One missing bitmap empties all three, so the fill loops below can write to each without
  // further checks.
  if (!mBitmap64.data || !mBitmap32.data || !mBitmap.data) {
    Release();
    return;
  }
  SplitTiles();
  // The 8-byte texels were already filled by Create; these two bitmaps were not.
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      mBitmap32.data[int64_t(y) * mBitmap32.stride + x] = 0x00666666u;
      mBitmap.data[int64_t(y) * mBitmap.stride + x] = ke::Colori(0xFE, 0xFF, 0xFF, 0x7F); // the word 0x7FFFFFFE
    }
}

_KmFrameBitmaps::~_KmFrameBitmaps()
{
  // Frees the texels first, so the checks that follow find nothing to report.
  Release();
  mBitmap64.CheckReleased();
  mBitmap32.CheckReleased();
  CheckBitmapReleased(mBitmap);
}

void _KmFrameBitmaps::Release()
{
  mBitmap64.Create(0, 0, 1, nullptr);
  mBitmap32.Create(0, 0, 1, nullptr);
  mBitmap.Create(0, 0, true, nullptr);
}

void _KmFrameBitmaps::SplitTiles()
{
  const _KmTileGrids& g = mGrids;
  // The schedule is the renderer's to set: a shape outside the slots, or of no cells, has
  // nothing to split.
  if (g.mCurrent < 0 || g.mCurrent >= _KmTileGrids::kSlots) return;
  const int64_t columns = g.mShapes[g.mCurrent][0], rows = g.mShapes[g.mCurrent][1];
  if (columns < 1 || rows < 1) return;
  const int64_t b = g.mBorder, s = g.mInset, a = g.mAlignment < 1 ? 1 : g.mAlignment;
  // The area inside the borders. For 1920 x 1080 with border 2 it is 1916 x 1076.
  const int64_t u = int64_t(mBitmap32.width) - 2 * b, v = int64_t(mBitmap32.height) - 2 * b;

  for (int64_t j = 0; j < rows; ++j)
    for (int64_t i = 0; i < columns; ++i) {
      const int64_t index = j * columns + i;
      if (index >= kTileCount) continue; // more cells than records
      _KmFrameTile& tile = mTiles[index];
      // Edges are computed from the whole extent, so remainders spread over the cells and each
      // cell ends where the next begins. Four columns over 1916 give 0, 479, 958, 1437 and 1916.
      const int64_t x0 = FloorDiv(u * i, columns), x1 = FloorDiv(u * (i + 1), columns);
      const int64_t y0 = FloorDiv(v * j, rows), y1 = FloorDiv(v * (j + 1), rows);

      // Only columns are aligned. In that example cell 1 runs from 481, aligned to 480, up to 960.
      // Neighbours round the same shared edge, so no gap or overlap appears.
      const int64_t left = AlignDown(x0 + b, a), right = AlignDown(x1 + b, a);
      const int64_t top = y0 + b, bottom = y1 + b;
      MakeWindow(mBitmap64, tile.mCell64, left, top, right, bottom);
      MakeWindow(mBitmap32, tile.mCell32, left, top, right, bottom);

      // The inset is applied before aligning: cell 1 becomes 482 to 958. The left edge also rounds
      // down, so an odd position leaves a margin one texel smaller there.
      const int64_t inLeft = AlignDown(x0 + b + s, a), inRight = AlignDown(x1 + b - s, a);
      const int64_t inTop = y0 + b + s, inBottom = y1 + b - s;
      MakeWindow(mBitmap64, tile.mInset64, inLeft, inTop, inRight, inBottom);
      MakeWindow(mBitmap32, tile.mInset32, inLeft, inTop, inRight, inBottom);
      MakeWindow(mBitmap, tile.mInsetBitmap, inLeft, inTop, inRight, inBottom);
    }
}
