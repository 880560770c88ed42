/*
 * Keeps a W x W x W block of 64-byte BT masks around an origin BT and writes changed masks back to
 * the layer. A lookup compares the entry's stamp with the current generation; on a mismatch
 * LoadEntry fills the entry from the floor, the layer or the parent LOD, tried in that order, or
 * marks it absent. Moving the window either flushes everything or slides the entries that stay
 * inside to their new index. Positions are computed from mOrigin, so pending masks must be written
 * before mOrigin changes. GetSurfaceMask builds on the same lookups.
 */
#include "KmVBTCache.h"

#include "LayerManager.h"
#include "VoxelAccess.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

using ke::database::BtKey;

namespace {

// Coordinates are relative to the origin and run from -1 to w - 2. For w = 4 that is -1 to 2: core
// BTs 0 and 1 with one border BT on either side.
bool InWindow(const BtKey& r, int w)
{
  return r.x >= -1 && r.x <= w - 2 && r.y >= -1 && r.y <= w - 2 && r.z >= -1 && r.z <= w - 2;
}

bool MaskBit(const uint8_t* m, uint32_t x, uint32_t y, uint32_t z)
{
  const uint32_t i = ke::database::MortonIndex(x, y, z);
  return (m[i >> 3] >> (i & 7)) & 1;
}

// One BT's voxels in rows of x: r[z][y] bit x.
struct Rows
{
  uint8_t r[8][8];
};

void ToRows(const uint8_t* m, Rows& out)
{
  for (uint32_t z = 0; z < 8; ++z)
    for (uint32_t y = 0; y < 8; ++y) {
      uint32_t row = 0;
      for (uint32_t x = 0; x < 8; ++x) row |= uint32_t(MaskBit(m, x, y, z)) << x;
      out.r[z][y] = uint8_t(row);
    }
}

} // namespace

template <int W>
_KmVBTCache<W>::~_KmVBTCache()
{
  // Reset flushes through mWrite, so it has to run before the handles are dropped.
  Reset();
  mParent = {};
  mWrite = {};
}

template <int W>
int32_t _KmVBTCache<W>::Bind(ke::database::ILayer* layer, uint32_t lod, bool withParent)
{
  mLod = layer ? layer->GetLod(lod) : nullptr;
  mParentLod = nullptr;
  if (!mLod) return -1;
  // Without withParent mParentLod stays null and LoadEntry skips the coarser LOD, although mParent
  // is bound below either way.
  if (withParent) mParentLod = layer->GetLod(lod + 1);
  layer->GetBtForWrite(mWrite, lod, {0, 0, 0});
  layer->GetBt(mParent, lod + 1, {0, 0, 0});
  return 0;
}

template <int W>
BtKey _KmVBTCache<W>::PositionOf(int i) const
{
  // Inverse of IndexOf, shifted by the origin. With W = 4 and origin (0, 0, 0), index 27 gives x =
  // 3 - 1 = 2, y = 2 - 1 = 1 and z = 1 - 1 = 0.
  return {mOrigin.x + i % W - 1, mOrigin.y + (i / W) % W - 1, mOrigin.z + i / (W * W) - 1};
}

template <int W>
void _KmVBTCache<W>::ClearEntry(Entry& e)
{
  std::memset(&e, 0, sizeof(Entry));
}

template <int W>
void _KmVBTCache<W>::WriteBackEntry(int index)
{
  Entry& e = mEntries[index];
  mWrite.MoveTo(PositionOf(index));
  if (uint8_t* m = mWrite.GetMaskForWrite()) std::memcpy(m, e.mask, 64);
  // The stamp and kDerived stay, so the entry can still be read after the write.
  e.word &= ~kModified;
  ++mWrittenBack;
}

// An entry is counted once however often it is marked, because mModifiedCount is compared with
// mWrittenBack, which grows by one per write-back.
template <int W>
void _KmVBTCache<W>::MarkModified(int index)
{
  if (mEntries[index].word & kModified) return;
  mEntries[index].word |= kModified;
  ++mModifiedCount;
}

template <int W>
void _KmVBTCache<W>::SetEntry(int index, uint8_t empty, uint8_t full, uint8_t present, const uint8_t* mask,
                              bool derived, bool modified)
{
  Entry& e = mEntries[index];
  // The slot may still hold an unwritten mask, which the copy below would destroy.
  if (e.word & kModified) WriteBackEntry(index);
  if (mask) std::memcpy(e.mask, mask, 64);
  else std::memset(e.mask, 0, 64);
  e.empty = empty;
  e.full = full;
  e.present = present;
  e.word = mGeneration | (derived ? kDerived : 0) | (modified ? kModified : 0);
}

template <int W>
void _KmVBTCache<W>::SetEntryFromHandle(const BtKey& rel, const ke::database::IReadBt& h, bool derived,
                                        bool modified)
{
  const bool exists = h.Exists();
  SetEntry(IndexOf(rel.x, rel.y, rel.z), uint8_t(!exists || h.HasNoMaskData()), uint8_t(exists && h.IsFull()),
           uint8_t(exists), exists ? h.GetMask() : nullptr, derived, modified);
}

template <int W>
typename _KmVBTCache<W>::Entry* _KmVBTCache<W>::LoadEntry(const BtKey& rel, int index)
{
  static const uint8_t kFull[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const BtKey p{mOrigin.x + rel.x, mOrigin.y + rel.y, mOrigin.z + rel.z};
  if (!mLod) {
    SetEntry(index, 1, 0, 0, nullptr, false, false);
    return &mEntries[index];
  }
  // The floor is a voxel height, shifted down to a BT row of this LOD. With mFloor = 20 at level 0
  // the row is 20 >> 3 = 2, so BTs with y below 2 read as full without asking the layer. The
  // lowest int32 value means no floor.
  if (mFloor != int32_t(0x80000000) && p.y < (mFloor >> (mLod->GetLevel() + 3))) {
    SetEntry(index, 0, 1, 1, kFull, false, false);
    ++mBelowFloor;
    return &mEntries[index];
  }
  if (!InWindow(rel, W) || IsValid(index)) return &mEntries[index];
  mWrite.MoveTo(p);
  if (mWrite.Exists()) {
    SetEntry(index, uint8_t(mWrite.HasNoMaskData()), uint8_t(mWrite.IsFull()), 1, mWrite.GetMask(), false, false);
    ++mLoaded;
    return &mEntries[index];
  }
  if (mParentLod && !mParent.IsUnbound()) {
    // The shift rounds down, so negative keys reach the right parent too. BT (5, 2, -1) has parent
    // (2, 1, -1), and its low bits 1, 0, 1 select octant 5, bytes 40 to 47 of the parent mask.
    mParent.MoveTo({p.x >> 1, p.y >> 1, p.z >> 1});
    if (mParent.Exists() && !mParent.HasNoMaskData()) {
      const int o = (p.x & 1) | (p.y & 1) << 1 | (p.z & 1) << 2;
      uint64_t word;
      std::memcpy(&word, mParent.GetMask() + 8 * o, 8);
      if (word == ~0ull) {
        SetEntry(index, 0, 1, 1, kFull, true, false);
        ++mDerivedCount;
      } else if (word != 0) {
        // Each parent voxel becomes a 2x2x2 sub-octant: byte j of the word, bit b widened to a byte.
        uint8_t up[64];
        // In effect bit k of the word fills byte k of up: bit 10 is bit 2 of byte 1 and sets
        // up[10] to 0xFF.
        for (int j = 0; j < 8; ++j) {
          const uint8_t byte = uint8_t(word >> (8 * j));
          for (int b = 0; b < 8; ++b) up[8 * j + b] = (byte >> b) & 1 ? 0xFF : 0x00;
        }
        SetEntry(index, 0, 0, 1, up, true, false);
        ++mDerivedCount;
      } else {
        // The parent exists but has nothing in this octant, so the entry is present and empty,
        // unlike the absent entry stored at the end.
        SetEntry(index, 1, 0, 1, nullptr, true, false);
      }
      return &mEntries[index];
    }
  }
  // Absence is stamped as well, so the next lookup is a hit instead of another search of both
  // LODs.
  SetEntry(index, 1, 0, 0, nullptr, false, false);
  return &mEntries[index];
}

template <int W>
void _KmVBTCache<W>::Flush()
{
  // Unequal counts mean some entry still waits to be written, so each one is checked. Equal counts
  // take the shortcut of clearing the whole array.
  if (mModifiedCount != mWrittenBack) {
    for (int i = 0; i < kEntries; ++i) {
      if (mEntries[i].word & kModified) WriteBackEntry(i);
      ClearEntry(mEntries[i]);
    }
  } else {
    std::memset(mEntries, 0, sizeof(mEntries));
  }
  // Cleared entries carry stamp 0, so restarting at 1 leaves all of them invalid.
  mGeneration = 1;
}

template <int W>
void _KmVBTCache<W>::Reset()
{
  Flush();
  static std::atomic<bool> reported{false};
  // The exchange lets one caller through, so the message appears at most once for each window
  // size.
  if (mModifiedCount != mWrittenBack && !reported.exchange(true)) {
    gLog.SetAttr(12) << "ERROR: _KmVBTCache: something went wrong - only " << mWrittenBack
                     << " modified BTs out of " << mModifiedCount << " have been written back!\n";
    gLog.SetAttr(7);
  }
  mWrite = {};
  mParent = {};
  mLod = mParentLod = nullptr;
}

template <int W>
typename _KmVBTCache<W>::Entry* _KmVBTCache<W>::GetEntry(const BtKey& p)
{
  BtKey rel{p.x - mOrigin.x, p.y - mOrigin.y, p.z - mOrigin.z};
  if (!InWindow(rel, W) && !(p == mOrigin)) {
    ++mGeneration;
    // The flush comes before the new origin is set, since PositionOf would otherwise send the old
    // masks to the wrong BTs. The requested BT then becomes the new origin.
    Flush();
    mOrigin = p;
    rel = {0, 0, 0};
  }
  const int i = IndexOf(rel.x, rel.y, rel.z);
  if (IsValid(i)) {
    ++mHits;
    return &mEntries[i];
  }
  return LoadEntry(rel, i);
}

template <int W>
void _KmVBTCache<W>::SetOrigin(const BtKey& p, bool shift)
{
  const BtKey delta{p.x - mOrigin.x, p.y - mOrigin.y, p.z - mOrigin.z};
  if (delta == BtKey{0, 0, 0}) return;
  const uint32_t g = mGeneration;
  mGeneration = (g + 1) & kStampMask;
  const int largest = std::max({std::abs(delta.x), std::abs(delta.y), std::abs(delta.z)});
  // A move of W or more leaves no overlap to keep. The last test restarts the stamps through Flush
  // before they could wrap to 0, the stamp of cleared entries.
  if (shift && largest < W && g != 0x1FFFFFFE) {
    ShiftWindow(delta, g);
  } else {
    Flush();
    mOrigin = p;
  }
}

template <int W>
void _KmVBTCache<W>::ShiftWindow(const BtKey& delta, uint32_t g)
{
  // Walks each axis in the direction of the move, as memmove does, so a source is read before its
  // slot is overwritten. With delta.x = 1, slot 0 takes slot 1 before slot 1 takes slot 2.
  auto order = [](int d, int k) { return d >= 0 ? k : W - 1 - k; };
  for (int kz = 0; kz < W; ++kz)
    for (int ky = 0; ky < W; ++ky)
      for (int kx = 0; kx < W; ++kx) {
        const int x = order(delta.x, kx), y = order(delta.y, ky), z = order(delta.z, kz);
        const int d = x + W * y + W * W * z;
        const int sx = x + delta.x, sy = y + delta.y, sz = z + delta.z;
        Entry& de = mEntries[d];
        auto writeAndClear = [&](int i) {
          if (mEntries[i].word & kModified) WriteBackEntry(i);
          ClearEntry(mEntries[i]);
        };
        if (sx < 0 || sx >= W || sy < 0 || sy >= W || sz < 0 || sz >= W) {
          writeAndClear(d);
          continue;
        }
        const int s = sx + W * sy + W * W * sz;
        Entry& se = mEntries[s];
        // Entries are moved if they were valid under the previous generation g, and restamped with
        // the new one. A modified entry moves unwritten and keeps its bit.
        if ((se.word & kStampMask) == g) {
          if (de.word & kModified) WriteBackEntry(d);
          de = se;
          de.word = (se.word & (kModified | kDerived)) | mGeneration;
          ClearEntry(se);
          ++mMoved;
        } else {
          writeAndClear(d);
          writeAndClear(s);
        }
      }
  // Set last, because the write-backs in the loop still need the old origin.
  mOrigin = {mOrigin.x + delta.x, mOrigin.y + delta.y, mOrigin.z + delta.z};
}

template <int W>
typename _KmVBTCache<W>::Entry* _KmVBTCache<W>::Fetch(const BtKey& rel)
{
  const int i = IndexOf(rel.x, rel.y, rel.z);
  if (IsValid(i)) {
    ++mHits;
    return &mEntries[i];
  }
  return LoadEntry(rel, i);
}

// Sets a bit in out for each solid voxel with an empty face neighbour, across BT borders too, and
// returns whether there is one. Keep rel in the core, 0 to W - 3, so that its six neighbours lie
// inside the window.
template <int W>
bool _KmVBTCache<W>::GetSurfaceMask(const BtKey& rel, uint8_t out[64])
{
  std::memset(out, 0, 64);
  const Entry* self = Fetch(rel);
  if (self->empty && !self->full) return false;
  if (self->full) {
    // A full BT among six full neighbours has no surface voxel.
    const BtKey faces[6] = {{rel.x - 1, rel.y, rel.z}, {rel.x + 1, rel.y, rel.z}, {rel.x, rel.y - 1, rel.z},
                            {rel.x, rel.y + 1, rel.z}, {rel.x, rel.y, rel.z - 1}, {rel.x, rel.y, rel.z + 1}};
    bool allFull = true;
    for (const BtKey& f : faces)
      if (!Fetch(f)->full) {
        allFull = false;
        break;
      }
    if (allFull) return false;
  }
  // The voxels as rows of x, r[z][y] bit x; the six face tests in their
  // order (-x, +x, -y, +y, -z, +z) as sweeps over all voxels at once. A voxel
  // leaves the sweep at its first open face, as the per-voxel test stopped
  // there, so a face BT is fetched only when a voxel still in the sweep
  // reaches it.
  Rows alive, solid, surface{};
  ToRows(self->mask, alive);
  if (self->full) std::memset(solid.r, 0xFF, sizeof solid.r);
  else solid = alive;
  auto face = [&](int axis, int side) {
    // Voxels on that face still in the sweep, before anything is fetched.
    bool reached = false;
    for (int z = 0; z < 8 && !reached; ++z)
      for (int y = 0; y < 8 && !reached; ++y) {
        const uint8_t row = alive.r[z][y];
        if (axis == 0) reached = (row & (side < 0 ? 0x01 : 0x80)) != 0;
        else if (axis == 1) reached = row && y == (side < 0 ? 0 : 7);
        else reached = row && z == (side < 0 ? 0 : 7);
      }
    // If no remaining voxel touches the face, beyond stays zero without harm, as its bits matter
    // just for voxels on that face.
    Rows beyond{};
    if (reached) {
      BtKey r = rel;
      (axis == 0 ? r.x : axis == 1 ? r.y : r.z) += side;
      const Entry* e = Fetch(r);
      if (e->full) std::memset(beyond.r, 0xFF, sizeof beyond.r);
      else if (!e->empty) ToRows(e->mask, beyond);
    }
    for (int z = 0; z < 8; ++z)
      for (int y = 0; y < 8; ++y) {
        uint8_t n;
        if (axis == 0) {
          // Bit x of n is the neighbour of voxel x on the tested side. For side -1, a solid row
          // 0x0F with nothing beyond gives n = 0x1E, so voxel 0 alone is open.
          n = side < 0 ? uint8_t(solid.r[z][y] << 1 | beyond.r[z][y] >> 7)
                       : uint8_t(solid.r[z][y] >> 1 | beyond.r[z][y] << 7);
        } else if (axis == 1) {
          const int ny = y + side;
          n = ny < 0 ? beyond.r[z][7] : ny > 7 ? beyond.r[z][0] : solid.r[z][ny];
        } else {
          const int nz = z + side;
          n = nz < 0 ? beyond.r[7][y] : nz > 7 ? beyond.r[0][y] : solid.r[nz][y];
        }
        surface.r[z][y] |= uint8_t(alive.r[z][y] & ~n);
        alive.r[z][y] &= n;
      }
  };
  for (int axis = 0; axis < 3; ++axis) {
    face(axis, -1);
    face(axis, 1);
  }
  bool any = false;
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 8; ++y)
      for (uint32_t bits = surface.r[z][y]; bits; bits &= bits - 1) {
        const uint32_t i = ke::database::MortonIndex(uint32_t(__builtin_ctz(bits)), uint32_t(y), uint32_t(z));
        out[i >> 3] |= uint8_t(1u << (i & 7));
        any = true;
      }
  return any;
}

template class _KmVBTCache<4>;
template class _KmVBTCache<6>;
