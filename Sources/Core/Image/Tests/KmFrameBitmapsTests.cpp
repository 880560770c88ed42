/*
 * Checks how a frame's three bitmaps are allocated, filled, divided into tile windows and
 * released. A frame is built at a given size, its windows are compared with pointers worked out
 * from the parent bitmaps, and a captured error log shows whether texels were left allocated. The
 * grid settings take effect through SplitTiles, so the test that edits them calls it again before
 * looking at the tiles. Bit 6 of a bitmap's flags separates borrowed memory from memory the bitmap
 * owns itself.
 */
#include "Core/Image/KmFrameBitmaps.h"

#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

TEST(KmFrameBitmaps, EmptyConstruction)
{
  // The capture outlives the inner scope, so the frame is already destroyed when the log is read
  // and an error reported by its destruction would fail the test too.
  kmtest::GLogCapture log;
  {
    auto frame = std::make_unique<_KmFrameBitmaps>(0, 0);
    EXPECT_EQ(frame->mBitmap64.data, nullptr);
    EXPECT_EQ(frame->mBitmap32.data, nullptr);
    EXPECT_EQ(frame->mBitmap.data, nullptr);
    // Empty and owned: bit 6 clear, kind codes 13, 13 and 7.
    EXPECT_EQ(frame->mBitmap64.flags & 0x7FF, 13u << 7);
    EXPECT_EQ(frame->mBitmap32.flags & 0x7FF, 13u << 7);
    EXPECT_EQ(frame->mBitmap.flags & 0x7FF, 7u << 7);
    for (const _KmFrameTile& t : frame->mTiles) {
      EXPECT_EQ(t.mCell64.data, nullptr);
      EXPECT_EQ(t.mInsetBitmap.data, nullptr);
      EXPECT_NE(t.mCell32.flags & 0x40, 0u); // windows never own
      EXPECT_EQ(t.mWord0 | t.mWord1, 0u);
    }
    const _KmTileGrids& g = frame->mGrids;
    EXPECT_EQ(g.mCurrent, 3);
    EXPECT_EQ(g.mCount, 20);
    EXPECT_EQ(g.mBorder, 2);
    EXPECT_EQ(g.mInset, 2);
    EXPECT_EQ(g.mAlignment, 2);
    // Shapes are columns by rows, in rising order of cell count from 1 to 64. The default index 3
    // therefore means 4 x 1, the shape the sized test below relies on.
    const int32_t shapes[20][2] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {3, 2}, {4, 2},  {5, 2}, {4, 3}, {5, 3}, {6, 3},
                                   {7, 3}, {6, 4}, {7, 4}, {8, 4}, {9, 4}, {8, 5}, {9, 5}, {10, 5}, {8, 7}, {8, 8}};
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(g.mShapes[i][0], shapes[i][0]) << i;
      EXPECT_EQ(g.mShapes[i][1], shapes[i][1]) << i;
    }
  }
  EXPECT_EQ(log.Text(), "");
}

TEST(KmFrameBitmaps, SizedConstructionSplitsTheDefaultGrid)
{
  kmtest::GLogCapture log;
  {
    auto frame = std::make_unique<_KmFrameBitmaps>(100, 50);
    ASSERT_NE(frame->mBitmap64.data, nullptr);
    ASSERT_NE(frame->mBitmap32.data, nullptr);
    ASSERT_NE(frame->mBitmap.data, nullptr);
    EXPECT_EQ(frame->mBitmap64.flags & 0x1F, 6u); // floor(log2(100))
    EXPECT_EQ(frame->mBitmap64.size, 100u * 50u * 8u);
    EXPECT_EQ(frame->mBitmap32.size, 100u * 50u * 4u);
    uint32_t words[2];
    // The last texel of the last row, index 4999 of 5000, shows that the initial fill reaches the
    // end of the bitmap.
    std::memcpy(words, &frame->mBitmap64.data[100 * 49 + 99], 8);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0x7FFFFFFFu);
    EXPECT_EQ(frame->mBitmap32.data[100 * 49 + 99], 0x00666666u);
    uint32_t word;
    std::memcpy(&word, &frame->mBitmap.data[100 * 49 + 99], 4);
    EXPECT_EQ(word, 0x7FFFFFFEu);

    // Shape 4 x 1, border 2, inset 2, alignment 2: U = 96, V = 46.
    struct Rect
    {
      int left, top, width, height;
    };
    // Each cell is 96 / 4 = 24 wide and starts 24 after the one before, from the border at 2. An
    // inset loses 2 on every side: 24 - 4 = 20 wide and 46 - 4 = 42 high.
    const Rect cells[4] = {{2, 2, 24, 46}, {26, 2, 24, 46}, {50, 2, 24, 46}, {74, 2, 24, 46}};
    const Rect insets[4] = {{4, 4, 20, 42}, {28, 4, 20, 42}, {52, 4, 20, 42}, {76, 4, 20, 42}};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const _KmFrameTile& t = frame->mTiles[i];
      EXPECT_EQ(t.mCell32.width, cells[i].width);
      EXPECT_EQ(t.mCell32.height, cells[i].height);
      // Offsets count texels, not bytes, because the pointers are typed: cell 1 starts at 2 * 100
      // + 26 = 226 in both the 32-bit and the 64-bit bitmap.
      EXPECT_EQ(t.mCell32.data, frame->mBitmap32.data + cells[i].top * 100 + cells[i].left);
      EXPECT_EQ(t.mCell64.data, frame->mBitmap64.data + cells[i].top * 100 + cells[i].left);
      EXPECT_EQ(t.mInset32.width, insets[i].width);
      EXPECT_EQ(t.mInset32.height, insets[i].height);
      EXPECT_EQ(t.mInset64.data, frame->mBitmap64.data + insets[i].top * 100 + insets[i].left);
      EXPECT_EQ(t.mInsetBitmap.data, frame->mBitmap.data + insets[i].top * 100 + insets[i].left);
      EXPECT_EQ(t.mInsetBitmap.width, insets[i].width);
      // The parent's header with bit 6 set, spares cleared and an all-ones size.
      EXPECT_EQ(t.mCell32.flags, frame->mBitmap32.flags | 0x40u);
      EXPECT_EQ(t.mInsetBitmap.flags, frame->mBitmap.flags | 0x40u);
      EXPECT_EQ(t.mCell32.stride, 100);
      EXPECT_EQ(t.mCell64.size, ~uint64_t(0));
      EXPECT_EQ(t.mCell32.cleared0, 0u);
    }
    EXPECT_EQ(frame->mTiles[4].mCell32.data, nullptr); // past the shape's cells

    // An odd border moves the columns down to even ones, not the rows.
    frame->mGrids.mBorder = 3;
    frame->mGrids.mCurrent = 0;
    // The constructor has already split the frame with the defaults, so the changed border and
    // shape need a second split to reach the tiles.
    frame->SplitTiles();
    const _KmFrameTile& t = frame->mTiles[0];
    EXPECT_EQ(t.mCell32.data, frame->mBitmap32.data + 3 * 100 + 2);
    EXPECT_EQ(t.mCell32.width, 94); // left 3 -> 2, right 97 -> 96
    EXPECT_EQ(t.mCell32.height, 44);
    EXPECT_EQ(t.mInset32.data, frame->mBitmap32.data + 5 * 100 + 4);
    EXPECT_EQ(t.mInset32.width, 90); // left 5 -> 4, right 95 -> 94

    frame->Release();
    EXPECT_EQ(frame->mBitmap32.data, nullptr);
    EXPECT_EQ(frame->mBitmap.data, nullptr);
  }
  EXPECT_EQ(log.Text(), ""); // released and windows not owned: nothing to report
}

TEST(KmFrameBitmaps, TinyFramesGiveEmptyWindowsInsideTheBitmap)
{
  // With a border of 2 on both sides, sides 1 and 3 leave -3 and -1 texels and side 5 leaves a
  // single one for four columns. The sizes must still not go below zero.
  for (int side : {1, 3, 5}) {
    auto frame = std::make_unique<_KmFrameBitmaps>(side, side);
    for (int i = 0; i < 4; ++i) {
      const _KmFrameTile& t = frame->mTiles[i];
      for (const _KmFrameBitmap* w : {&t.mCell32, &t.mInset32}) {
        EXPECT_GE(w->width, 0);
        EXPECT_GE(w->height, 0);
        // An empty window has to carry a null pointer, and it is skipped because the last-texel
        // sum below would point before its start.
        if (w->width == 0 || w->height == 0) {
          EXPECT_EQ(w->data, nullptr);
          continue;
        }
        // The window's last texel lies inside the bitmap.
        EXPECT_GE(w->data, frame->mBitmap32.data);
        EXPECT_LT(w->data + (w->height - 1) * w->stride + w->width - 1, frame->mBitmap32.data + side * side);
      }
    }
  }
}

TEST(KmFrameBitmaps, CreateAndCheckReleased)
{
  kmtest::GLogCapture log;
  _KmFrameBitmap b;
  // An empty size is refused with -1 but logs nothing, as the empty log further down confirms.
  EXPECT_EQ(b.Create(0, 0, 1, nullptr), -1);
  EXPECT_EQ(b.Create(3, 2, 1, nullptr), 0);
  EXPECT_EQ(b.flags & 0x7FF, 1u | 13u << 7);
  EXPECT_EQ(b.size, 24u);
  uint32_t memory[6] = {};
  _KmFrameBitmap adopted;
  // Passing memory makes the bitmap borrow it: the pointer is kept as given and bit 6 is set,
  // which is why CheckReleased stays quiet for it.
  EXPECT_EQ(adopted.Create(3, 2, 0, memory), 0);
  EXPECT_EQ(adopted.data, memory);
  EXPECT_NE(adopted.flags & 0x40, 0u);
  adopted.CheckReleased(); // caller memory: silent
  EXPECT_EQ(log.Text(), "");

  // Owned texels are reported and also let go, so the pointer is null afterwards.
  b.CheckReleased();
  EXPECT_EQ(log.Text(), "Error: Bitmap data left allocated!\n");
  EXPECT_EQ(b.data, nullptr);

  log.Clear();
  _KmFrameBitmap64 wide;
  // One more than the largest side allowed. The refusal leaves no data behind and names both sides
  // in the log.
  EXPECT_EQ(wide.Create(16385, 1, 1, nullptr), -1);
  EXPECT_EQ(wide.data, nullptr);
  EXPECT_EQ(log.Text(), "Error: _KmFrameBitmap64::Create: refused a bitmap of 16385 x 1 texels (each side 0 to 16384)\n");

  // A tile whose window was made to own texels reports and releases it.
  log.Clear();
  {
    _KmFrameTile tile;
    // Create turns the borrowed window into an owner; the tile's destruction at the end of this
    // scope then has something to report.
    tile.mCell32.Create(2, 2, 1, nullptr);
  }
  EXPECT_EQ(log.Text(), "Error: Bitmap data left allocated!\n");

  // A frame too large for the graphics helpers' bitmap ends empty.
  log.Clear();
  auto frame = std::make_unique<_KmFrameBitmaps>(16385, 1);
  EXPECT_EQ(frame->mBitmap64.data, nullptr);
  EXPECT_EQ(frame->mBitmap32.data, nullptr);
  EXPECT_EQ(frame->mBitmap.data, nullptr);
}

} // namespace
