// Voxel volume segments as collision volumes: the per-query segment lookup
// that resolves a segment's cells and holds read handles on the database's
// BTs at two levels of detail, the cursor that fetches one BT's occupancy mask
// at a time, and the BT mask cache that keeps fetched masks (and the knowledge
// that a BT is absent) until the end of a physics step.
//
// The lookup takes the segment's layer from its caller: this folder stays
// below the scene, whose collections hold the layers. The physics world owns
// the one cache and empties it at the start of every step. Frame thread only.
#pragma once

#include "KmCDVolume.h"

#include "Database/Private/BtStorage/BtStorage.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ke::database {
class ILayer;
class LayerLod;
} // namespace ke::database

// Field accessors of a segment record.
struct KmVSegmFields
{
  static int32_t Level(const _KmVSegm& s) { return int32_t((s.flags >> 8) & 0xF); }
  static int32_t CellShift(const _KmVSegm& s) { return int32_t((s.flags >> 12) & 0x1F) + 4; }
  static int32_t CellCount(const _KmVSegm& s, int axis) { return int32_t((s.flags >> (17 + 2 * axis)) & 3) + 1; }
  // The packed position in cells, sign-extended (x and z 17 bits, y 15 bits).
  static int32_t CellX(const _KmVSegm& s) { return int32_t(s.xy << 15) >> 15; }
  static int32_t CellY(const _KmVSegm& s) { return int32_t(s.xy) >> 17; }
  static int32_t CellZ(const _KmVSegm& s) { return int32_t(s.z << 15) >> 15; }
  static uint64_t CellBit(int32_t x, int32_t y, int32_t z) { return uint64_t(1) << (x + 4 * y + 16 * z); }
};

class _KmVSegmBtCache
{
public:
  enum : uint8_t { kEmpty = 0, kAbsent = 1, kMask = 2, kOther = 3 };

  struct Key
  {
    int32_t x, y, z;
    uint16_t database;
    uint8_t level;
    uint8_t state;
  };
  static_assert(sizeof(Key) == 16);

  // A budget below 64 bytes switches the cache off; otherwise the largest
  // power of two not above it, in 64-byte entries.
  void Reset(int32_t budget);
  // kEmpty, kAbsent, kMask (copied out) or kOther (the slot holds another key).
  uint8_t Find(uint8_t maskOut[64], const int32_t key[3], uint8_t level, uint16_t database);
  void StoreMask(const uint8_t mask[64], const int32_t key[3], uint8_t level, uint16_t database);
  void StoreAbsent(const int32_t key[3], uint8_t level, uint16_t database);
  // The slot of a key; the eight BTs of one 2 x 2 x 2 group share a base.
  uint32_t Slot(const int32_t key[3], uint8_t level, uint16_t database) const;

  int32_t EntryCount() const { return mEntryCount; }
  int32_t IndexMask() const { return mIndexMask; }
  const Key& KeyAt(int32_t slot) const { return mKeys[size_t(slot)]; }

  int32_t mEntryCount = 0;
  int32_t mIndexMask = 0;
  std::vector<Key> mKeys;
  std::vector<std::array<uint8_t, 64>> mValues;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t overwrites = 0;
  uint64_t stores = 0;
  uint64_t& writes() { return stores; }
  uint64_t& collisions() { return overwrites; }

private:
  void Store(const int32_t key[3], uint8_t level, uint16_t database, uint8_t state, const uint8_t* mask);
};

class _KmVSegmLookup
{
public:
  // The layer must have levels L and L + 1 of the segment.
  _KmVSegmLookup(_KmVSegm* segment, ke::database::ILayer* layer, _KmVSegmBtCache* cache);
  _KmVSegmLookup(const _KmVSegmLookup&) = delete;
  _KmVSegmLookup& operator=(const _KmVSegmLookup&) = delete;

  // Moves the level L + 1 handle to the cell (clearing the cell's bit when
  // nothing is there), then the level L handle to the cell's first BT.
  ke::database::ReadBtHandle& PositionCell(int32_t cx, int32_t cy, int32_t cz, const int32_t corner[3]);

  int32_t origin[3];
  int32_t cellEdge;
  int32_t cellShift;
  int32_t cellRadius;
  int32_t cellCount[3];
  _KmVSegm* segment;
  ke::database::LayerLod* lod;
  ke::database::LayerLod* lodUp;
  ke::database::ReadBtHandle handle;
  ke::database::ReadBtHandle handleUp;
  _KmVSegmBtCache* cache;
  uint32_t btMoves = 0;
  uint32_t btFetches = 0;

  // Moves a handle of a level to the BT holding world position p.
  void MoveHandle(ke::database::ReadBtHandle& h, const ke::database::LayerLod* level, const int32_t p[3]);
};

struct _KmVSegmCursor
{
  enum : int32_t { kCellEmpty = 0, kBtAbsent = 1, kBtMask = 2 };

  ke::database::ReadBtHandle* handle;
  _KmVSegmBtCache* cache;
  uint8_t found;
  int32_t btShift;
  uint32_t database;
  uint8_t mask[64];

  static void Init(_KmVSegmCursor& cursor, const _KmVSegmLookup& lookup);
  // One cursor per segment cell: only its first fetch tests the cell.
  static int32_t FetchBt(_KmVSegmLookup& lookup, _KmVSegmCursor& cursor, int32_t cx, int32_t cy, int32_t cz,
                         const int32_t key[3]);
};
