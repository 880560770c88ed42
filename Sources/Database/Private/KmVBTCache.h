// A write-back window of BT masks of one LOD around an origin BT, for code
// that walks voxels BT by BT and needs each BT's face neighbours: reads are
// array lookups with a stamp compare, absent BTs are filled from the coarser
// LOD's octant, and modified masks go back to the layer in one flush. Two
// window edges exist: 4 (a 2x2x2 core) and 6 (a 4x4x4 core, with GetEntry).
#pragma once

#include "BtStorage/BtStorage.h"

#include <cstdint>

namespace ke::database {
class ILayer;
class LayerLod;
} // namespace ke::database

template <int W>
class _KmVBTCache
{
public:
  static constexpr int kEntries = W * W * W;
  static constexpr uint32_t kStampMask = 0x1FFFFFFF;
  static constexpr uint32_t kModified = 0x20000000;
  static constexpr uint32_t kDerived = 0x40000000;

  struct Entry
  {
    uint8_t mask[64];
    uint8_t full;
    uint8_t empty;
    uint8_t present;
    uint32_t word;
  };

  _KmVBTCache() = default;
  ~_KmVBTCache();
  _KmVBTCache(const _KmVBTCache&) = delete;
  _KmVBTCache& operator=(const _KmVBTCache&) = delete;

  int32_t Bind(ke::database::ILayer* layer, uint32_t lod, bool withParent);
  Entry* GetEntry(const ke::database::BtKey& p);
  Entry* LoadEntry(const ke::database::BtKey& rel, int index);
  void SetOrigin(const ke::database::BtKey& p, bool shift);
  void ShiftWindow(const ke::database::BtKey& delta, uint32_t previousGeneration);
  void SetEntry(int index, uint8_t empty, uint8_t full, uint8_t present, const uint8_t* mask, bool derived,
                bool modified);
  void SetEntryFromHandle(const ke::database::BtKey& rel, const ke::database::IReadBt& h, bool derived,
                          bool modified);
  bool GetSurfaceMask(const ke::database::BtKey& rel, uint8_t out[64]);
  void WriteBackEntry(int index);
  void Flush();
  void Reset();

  // Sets an entry's modified bit and counts it, the contract the flush trusts.
  void MarkModified(int index);

  static int IndexOf(int x, int y, int z) { return (x + 1) + W * (y + 1) + W * W * (z + 1); }
  Entry& EntryAt(int index) { return mEntries[index]; }
  bool IsValid(int index) const { return (mEntries[index].word & kStampMask) == mGeneration; }
  ke::database::BtKey GetOrigin() const { return mOrigin; }
  void SetFloor(int32_t floor) { mFloor = floor; }
  uint32_t GetGeneration() const { return mGeneration; }

  uint64_t mLoaded = 0, mDerivedCount = 0, mBelowFloor = 0, mHits = 0, mMoved = 0, mModifiedCount = 0,
           mWrittenBack = 0;

private:
  Entry* Fetch(const ke::database::BtKey& rel);
  void ClearEntry(Entry& e);
  ke::database::BtKey PositionOf(int index) const;

  ke::database::BtHandle mWrite;
  ke::database::ReadBtHandle mParent;
  const ke::database::LayerLod* mLod = nullptr;
  const ke::database::LayerLod* mParentLod = nullptr;
  uint32_t mGeneration = 1;
  ke::database::BtKey mOrigin{0, 0, 0};
  int32_t mFloor = int32_t(0x80000000);
  Entry mEntries[kEntries] = {};
};

extern template class _KmVBTCache<4>;
extern template class _KmVBTCache<6>;
