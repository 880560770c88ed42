/*
 * Exercises the cache of BT masks on its own, then segment lookups that fetch BTs through it from
 * an in-memory layer. A lookup is built over a segment, a layer and an optional cache, and a
 * cursor set up from it by Init receives the mask that FetchBt finds. The tests check the returned
 * state and also the counters of moves, hits and stores. Fetching writes back: answers go into the
 * cache, and a cell found empty loses its bit in the segment.
 */
#include "kmVolumeCD/KmVSegm.h"

#include "Database/Private/LayerManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace ke::database;

namespace {

// One layer of an in-memory manager: level 0 BTs of 8 units (cells of 16),
// level 1 BTs of 16, with chosen masks.
struct SegmentFixture : ::testing::Test
{
  std::unique_ptr<LayerManager> manager = LayerManager::CreateInMemory(13);
  ILayer* layer = nullptr;
  _KmVSegmBtCache cache;

  void SetUp() override
  {
    layer = manager->GetLayer(int32_t(manager->AddLayer()));
    layer->AddLod(3, 0);
    layer->AddNextLod();
    cache.Reset(131072);
  }
  void Put(uint32_t lod, BtKey k, uint8_t first)
  {
    BtHandle h;
    layer->GetBtForWrite(h, lod, k);
    uint8_t* mask = h.GetMaskForWrite();
    std::memset(mask, 0, 64);
    mask[0] = first;
  }
  // A one-cell segment at cell (cx, 0, 0) of edge 16, level 0.
  static _KmVSegm Segment(int32_t cx)
  {
    _KmVSegm s{};
    // Keeps the low 17 bits, so a negative cx is stored in two's complement, as the field reader
    // expects.
    s.xy = uint32_t(cx) & 0x1FFFF;
    s.cellMask = 1;
    return s;
  }
};

} // namespace

TEST(SegmentCache, BudgetsAndSlots)
{
  _KmVSegmBtCache cache;
  const struct
  {
    // An entry holds 64 mask bytes and the count is rounded down to a power of two: 100000 / 64 =
    // 1562 gives 1024. Budgets below one entry, negative ones included, give an empty cache.
    int32_t budget, entries;
  } cases[] = {{131072, 2048}, {100000, 1024}, {64, 1}, {0, 0}, {32, 0}, {-5, 0}};
  for (const auto& c : cases) {
    cache.Reset(c.budget);
    EXPECT_EQ(cache.EntryCount(), c.entries) << c.budget;
    EXPECT_EQ(cache.IndexMask(), c.entries ? c.entries - 1 : 0) << c.budget;
  }
  cache.Reset(131072);
  const int32_t key[3] = {3, -2, 5};
  // The coordinates are halved first, rounding down: (3, -2, 5) gives (1, -1, 2) for the
  // multipliers. Their low bits (1, 0, 1) add 1 + 4. The sum 24985 less 12 * 2048 is 409.
  EXPECT_EQ(cache.Slot(key, 3, 1), 409u); // 1723 - 7159 + 2 * 13523 + 3 * 1019 + 313 + 1 + 4, mod 2048
  // The eight BTs of a 2 x 2 x 2 group take eight consecutive slots.
  const int32_t base[3] = {2, -2, 4};
  // The base is even on each axis, so i changes only the low bits: slots 404 to 411.
  for (int i = 0; i < 8; ++i) {
    const int32_t k[3] = {base[0] + (i & 1), base[1] + ((i >> 1) & 1), base[2] + ((i >> 2) & 1)};
    EXPECT_EQ(cache.Slot(k, 3, 1), cache.Slot(base, 3, 1) + uint32_t(i)) << i;
  }
  EXPECT_EQ(cache.KeyAt(0).state, _KmVSegmBtCache::kEmpty);
  EXPECT_EQ(cache.KeyAt(0).database, 0xFFFF);
}

TEST(SegmentCache, FindStoreAndMismatches)
{
  _KmVSegmBtCache cache;
  cache.Reset(4096);
  uint8_t mask[64] = {7}, out[64] = {};
  const int32_t key[3] = {10, 20, 30};
  EXPECT_EQ(cache.Find(out, key, 3, 0), _KmVSegmBtCache::kEmpty);
  cache.StoreMask(mask, key, 3, 0);
  EXPECT_EQ(cache.Find(out, key, 3, 0), _KmVSegmBtCache::kMask);
  EXPECT_EQ(out[0], 7);
  EXPECT_NE(cache.Find(out, key, 4, 0), _KmVSegmBtCache::kMask); // another level
  EXPECT_NE(cache.Find(out, key, 3, 1), _KmVSegmBtCache::kMask); // another database
  // Same slot, another key: an overwrite.
  cache.StoreAbsent(key, 3, 0);
  EXPECT_EQ(cache.Find(out, key, 3, 0), _KmVSegmBtCache::kAbsent);
  EXPECT_EQ(out[0], 0);
  // The first store went into an empty slot and is not counted here; storing over a filled slot
  // is, even for an equal key.
  EXPECT_EQ(cache.overwrites, 1u);
  EXPECT_EQ(cache.stores, 2u);
  // A remembered absence counts as a hit like a mask does; the empty slot and the two mismatches
  // do not.
  EXPECT_EQ(cache.hits, 2u);
  EXPECT_EQ(cache.writes(), cache.stores);
  // Resetting to the size it already has must still drop the entries and the counters.
  cache.Reset(cache.EntryCount() * 64);
  EXPECT_EQ(cache.EntryCount(), 64);
  EXPECT_EQ(cache.Find(out, key, 3, 0), _KmVSegmBtCache::kEmpty);
  EXPECT_EQ(cache.hits, 0u);
}

TEST_F(SegmentFixture, PackedFieldsAndLookupOrigin)
{
  _KmVSegm s{};
  // x takes the low 17 bits and y the 15 above them; all ones read as -1 after sign extension.
  s.xy = 0x1FFFFu | (0x7FFFu << 17); // x -1, y -1
  s.z = 0x10000;                     // z -65536
  // The shift field holds the cell shift less 4, and each 2-bit count field holds the count less
  // 1, so 3 means 4 cells.
  s.flags = (4u << 12) | (0x3Fu << 17); // cell shift 8, counts 4, 4, 4
  EXPECT_EQ(KmVSegmFields::CellX(s), -1);
  EXPECT_EQ(KmVSegmFields::CellY(s), -1);
  EXPECT_EQ(KmVSegmFields::CellZ(s), -65536);
  _KmVSegmLookup lookup(&s, layer, nullptr);
  EXPECT_EQ(lookup.origin[0], -256);
  EXPECT_EQ(lookup.origin[1], -256);
  EXPECT_EQ(lookup.cellEdge, 256);
  EXPECT_EQ(lookup.cellRadius, 256 - 32);
  EXPECT_EQ(lookup.cellCount[0], 4);
  EXPECT_EQ(lookup.cellCount[2], 4);
  EXPECT_EQ(lookup.btFetches, 2u);
}

TEST_F(SegmentFixture, FetchesComeFromTheCacheTheSecondTime)
{
  Put(0, {0, 0, 0}, 0x5A);
  Put(1, {0, 0, 0}, 1);
  _KmVSegm s = Segment(0);
  _KmVSegmLookup lookup(&s, layer, &cache);
  const int32_t key[3] = {0, 0, 0};
  _KmVSegmCursor first;
  _KmVSegmCursor::Init(first, lookup);
  EXPECT_EQ(first.btShift, 3);
  ASSERT_EQ(_KmVSegmCursor::FetchBt(lookup, first, 0, 0, 0, key), _KmVSegmCursor::kBtMask);
  EXPECT_EQ(first.mask[0], 0x5A);
  EXPECT_EQ(first.found, 1);
  const uint32_t moves = lookup.btMoves;
  EXPECT_EQ(moves, 3u);

  _KmVSegmCursor again;
  _KmVSegmCursor::Init(again, lookup);
  ASSERT_EQ(_KmVSegmCursor::FetchBt(lookup, again, 0, 0, 0, key), _KmVSegmCursor::kBtMask);
  EXPECT_EQ(again.mask[0], 0x5A);
  EXPECT_EQ(lookup.btMoves, moves);
  EXPECT_EQ(cache.hits, 1u);

  // A missing BT of a present cell is absent, and remembered as such.
  const int32_t empty[3] = {1, 0, 0};
  EXPECT_EQ(_KmVSegmCursor::FetchBt(lookup, first, 0, 0, 0, empty), _KmVSegmCursor::kBtAbsent);
  uint8_t out[64];
  // The cache key uses 3, the BT shift of level 0, not the level index 0.
  EXPECT_EQ(cache.Find(out, empty, 3, 0), _KmVSegmBtCache::kAbsent);
  EXPECT_EQ(s.cellMask, 1u);
}

TEST_F(SegmentFixture, AnEmptyCellIsClearedAndRemembered)
{
  Put(0, {10, 0, 0}, 1); // level 0 holds something, level 1 nothing there
  _KmVSegm s = Segment(5);
  _KmVSegmLookup lookup(&s, layer, &cache);
  _KmVSegmCursor cursor;
  _KmVSegmCursor::Init(cursor, lookup);
  const int32_t key[3] = {10, 0, 0};
  EXPECT_EQ(_KmVSegmCursor::FetchBt(lookup, cursor, 0, 0, 0, key), _KmVSegmCursor::kCellEmpty);
  EXPECT_EQ(s.cellMask, 0u);
  uint8_t out[64];
  for (int i = 0; i < 8; ++i) {
    // Cell 5 of edge 16 starts at 80, which is BT 10 of edge 8. Flipping the low bits gives all
    // eight BTs of the cell, x 10 and 11, y and z 0 and 1.
    const int32_t k[3] = {key[0] ^ (i & 1), key[1] ^ ((i >> 1) & 1), key[2] ^ ((i >> 2) & 1)};
    EXPECT_EQ(cache.Find(out, k, 3, 0), _KmVSegmBtCache::kAbsent) << i;
  }
  EXPECT_EQ(cache.stores, 8u);

  // PositionCell clears the bit the same way.
  _KmVSegm t = Segment(5);
  _KmVSegmLookup other(&t, layer, nullptr);
  const int32_t corner[3] = {80, 0, 0};
  other.PositionCell(0, 0, 0, corner);
  EXPECT_EQ(t.cellMask, 0u);
  EXPECT_EQ(other.btMoves, 2u);
}
