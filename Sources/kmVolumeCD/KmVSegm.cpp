/*
 * Finds the 64-byte mask of one BT at a time for a voxel segment, asking a direct-mapped cache
 * before the database. A lookup is built for the segment first and binds a read handle at each of
 * two levels; Init then ties a cursor to it, and FetchBt tries the cache, moves the lookup's
 * handles on a miss and stores what it learns. Cells found empty are also cleared from the
 * segment's own cellMask, so that knowledge outlives the lookup.
 */
#include "KmVSegm.h"

#include "Database/Private/LayerManager.h"

#include <cstring>

using ke::database::BtKey;
using ke::database::ReadBtHandle;

void _KmVSegmBtCache::Reset(int32_t budget)
{
  mKeys.clear();
  hits = misses = overwrites = stores = 0;
  if (budget < 64) {
    mEntryCount = mIndexMask = 0;
    mValues.clear();
    return;
  }
  // Comparing with half the budget keeps the doubling from overflowing. A budget of 100000 stops
  // at 65536, which gives 1024 entries and an index mask of 1023.
  uint32_t pow = 1;
  while (pow <= uint32_t(budget) / 2) pow <<= 1;
  mEntryCount = int32_t(pow / 64);
  mIndexMask = mEntryCount - 1;
  // The state alone marks a slot as unused; -1 is also a valid coordinate.
  mKeys.assign(size_t(mEntryCount), Key{-1, -1, -1, 0xFFFF, 0xFF, kEmpty});
  mValues.resize(size_t(mEntryCount));
  for (auto& v : mValues) v.fill(0);
}

// Halving each coordinate gives a 2 x 2 x 2 group one base, and the low bits add 0 to 7. With at
// least eight entries the group therefore never collides with itself. The shift floors, so -2 and
// -1 fall in the same pair.
uint32_t _KmVSegmBtCache::Slot(const int32_t k[3], uint8_t level, uint16_t database) const
{
  // Wrapping 32-bit arithmetic with flooring shifts.
  const uint32_t h = uint32_t(k[0] >> 1) * 1723u + uint32_t(k[1] >> 1) * 7159u + uint32_t(k[2] >> 1) * 13523u +
                     uint32_t(level) * 1019u + uint32_t(database) * 313u + uint32_t(k[0] & 1) +
                     2u * uint32_t(k[1] & 1) + 4u * uint32_t(k[2] & 1);
  return h & uint32_t(mIndexMask);
}

uint8_t _KmVSegmBtCache::Find(uint8_t maskOut[64], const int32_t k[3], uint8_t level, uint16_t database)
{
  // A cache that is switched off answers like an empty slot, which sends FetchBt on to the
  // database.
  if (mEntryCount == 0) {
    ++misses;
    return kEmpty;
  }
  const uint32_t slot = Slot(k, level, database);
  const Key& e = mKeys[slot];
  if (e.state == kEmpty) {
    ++misses;
    return kEmpty;
  }
  // Different keys can share a slot, so the full key has to match.
  if (e.x == k[0] && e.y == k[1] && e.z == k[2] && e.level == level && e.database == database) {
    // An absent entry copies zeros, because Store clears the value when it gets no mask.
    std::memcpy(maskOut, mValues[slot].data(), 64);
    ++hits;
    return e.state;
  }
  ++misses;
  return kOther;
}

void _KmVSegmBtCache::Store(const int32_t k[3], uint8_t level, uint16_t database, uint8_t state, const uint8_t* mask)
{
  if (mEntryCount == 0) return;
  const uint32_t slot = Slot(k, level, database);
  Key& e = mKeys[slot];
  // Counts each reuse of a filled slot, even by the same key.
  if (e.state != kEmpty) ++overwrites;
  e = Key{k[0], k[1], k[2], database, level, state};
  if (mask) std::memcpy(mValues[slot].data(), mask, 64);
  else mValues[slot].fill(0);
  ++stores;
}

void _KmVSegmBtCache::StoreMask(const uint8_t mask[64], const int32_t k[3], uint8_t level, uint16_t database)
{
  Store(k, level, database, kMask, mask);
}

void _KmVSegmBtCache::StoreAbsent(const int32_t k[3], uint8_t level, uint16_t database)
{
  Store(k, level, database, kAbsent, nullptr);
}

_KmVSegmLookup::_KmVSegmLookup(_KmVSegm* seg, ke::database::ILayer* layer, _KmVSegmBtCache* c)
    : segment(seg), cache(c)
{
  cellShift = KmVSegmFields::CellShift(*seg);
  // The shift is done unsigned because cells may be negative: cell -2 with shift 5 gives -64.
  origin[0] = int32_t(uint32_t(KmVSegmFields::CellX(*seg)) << cellShift);
  origin[1] = int32_t(uint32_t(KmVSegmFields::CellY(*seg)) << cellShift);
  origin[2] = int32_t(uint32_t(KmVSegmFields::CellZ(*seg)) << cellShift);
  const uint32_t level = uint32_t(KmVSegmFields::Level(*seg));
  lod = layer->GetLodUnchecked(level);
  lodUp = layer->GetLodUnchecked(level + 1);
  const int32_t sh = int32_t(lod->GetBtEdgeExponent()), shUp = int32_t(lodUp->GetBtEdgeExponent());
  lod->GetBt(handle, BtKey{origin[0] >> sh, origin[1] >> sh, origin[2] >> sh});
  ++btFetches;
  lodUp->GetBt(handleUp, BtKey{origin[0] >> shUp, origin[1] >> shUp, origin[2] >> shUp});
  ++btFetches;
  cellEdge = int32_t(1) << cellShift;
  // Seven eighths of the edge is just above half the cube's diagonal: edge 32 gives 28 against
  // about 27.7. A sphere of this radius at the cell's centre holds the cell.
  cellRadius = cellEdge - cellEdge / 8;
  for (int a = 0; a < 3; ++a) cellCount[a] = KmVSegmFields::CellCount(*seg, a);
}

void _KmVSegmLookup::MoveHandle(ReadBtHandle& h, const ke::database::LayerLod* level, const int32_t p[3])
{
  const int32_t sh = int32_t(level->GetBtEdgeExponent());
  const BtKey key{p[0] >> sh, p[1] >> sh, p[2] >> sh};
  // An unbound handle has to be bound through its level before MoveTo can be used on it.
  if (h.IsUnbound()) level->GetBt(h, key);
  else h.MoveTo(key);
  ++btMoves;
}

ReadBtHandle& _KmVSegmLookup::PositionCell(int32_t cx, int32_t cy, int32_t cz, const int32_t corner[3])
{
  MoveHandle(handleUp, lodUp, corner);
  if (!handleUp.Exists()) segment->cellMask &= ~KmVSegmFields::CellBit(cx, cy, cz);
  MoveHandle(handle, lod, corner);
  return handle;
}

void _KmVSegmCursor::Init(_KmVSegmCursor& cursor, const _KmVSegmLookup& lookup)
{
  // The null handle tells FetchBt that this cell has not been tested yet, so each new cell needs
  // its own Init.
  cursor.handle = nullptr;
  cursor.cache = lookup.cache;
  cursor.found = 0;
  // BT edges are half a cell edge, so a cell spans two BTs per axis, eight in all.
  cursor.btShift = lookup.cellShift - 1;
  cursor.database = lookup.segment->database;
}

int32_t _KmVSegmCursor::FetchBt(_KmVSegmLookup& lookup, _KmVSegmCursor& cursor, int32_t cx, int32_t cy, int32_t cz,
                                const int32_t key[3])
{
  cursor.found = 0;
  const uint8_t level = uint8_t(cursor.btShift);
  const uint16_t db = uint16_t(cursor.database);
  if (cursor.cache) {
    // A cached answer returns before any handle moves, leaving the cell test for the first miss.
    // kOther and kEmpty both go on to the database.
    const uint8_t r = cursor.cache->Find(cursor.mask, key, level, db);
    if (r == _KmVSegmBtCache::kAbsent) return kBtAbsent;
    if (r == _KmVSegmBtCache::kMask) {
      cursor.found = 1;
      return kBtMask;
    }
  }
  if (!cursor.handle) {
    const int32_t p[3] = {int32_t(uint32_t(key[0]) << cursor.btShift), int32_t(uint32_t(key[1]) << cursor.btShift),
                          int32_t(uint32_t(key[2]) << cursor.btShift)};
    lookup.MoveHandle(lookup.handleUp, lookup.lodUp, p);
    const uint64_t bit = KmVSegmFields::CellBit(cx, cy, cz);
    if (!lookup.handleUp.Exists()) lookup.segment->cellMask &= ~bit;
    lookup.MoveHandle(lookup.handle, lookup.lod, p);
    cursor.handle = &lookup.handle;
    if (!(lookup.segment->cellMask & bit)) {
      // Flipping the low key bits visits all eight BTs of the cell: key (5, 2, 7) covers x 4-5, y
      // 2-3 and z 6-7. Later fetches in the cell can then be answered from the cache.
      if (cursor.cache)
        for (int i = 0; i < 8; ++i) {
          const int32_t k[3] = {key[0] ^ (i & 1), key[1] ^ ((i >> 1) & 1), key[2] ^ ((i >> 2) & 1)};
          cursor.cache->StoreAbsent(k, level, db);
        }
      return kCellEmpty;
    }
  }
  cursor.handle->MoveTo(BtKey{key[0], key[1], key[2]});
  ++lookup.btMoves;
  // A BT that exists but has no mask data is reported and cached as absent.
  if (cursor.handle->Exists() && !cursor.handle->HasNoMaskData()) {
    std::memcpy(cursor.mask, cursor.handle->GetMask(), 64);
    ++lookup.btFetches;
    cursor.found = 1;
    if (cursor.cache) cursor.cache->StoreMask(cursor.mask, key, level, db);
    return kBtMask;
  }
  if (cursor.cache) cursor.cache->StoreAbsent(key, level, db);
  return kBtAbsent;
}
