// The flush of an instant-edit cache into the voxel database: occupancy
// masks, the colour (and optionally albedo, normal and material) layers over
// the boxes of the cell's modification record, then the reconstruction call.
#include "KmEffectCache.h"

#include "game_core/Query/KmEditRefresh.h"
#include "KmEffectLayerGeometry.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "game_volume/KmBoxI.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

using ke::database::BtKey;
using ke::database::LayerLod;

namespace {

// Closes the log scope in its destructor, so the early returns of the flush methods cannot leave
// one open. The name is kept as a bare pointer and has to outlive the scope; the callers pass
// literals.
struct StatsScope
{
  const char* name;
  explicit StatsScope(const char* n) : name(n) { ke::KELog::ScopeBegin(name); }
  ~StatsScope() { ke::KELog::ScopeEnd(name); }
};

// One flag per message for the whole process, not per cache: after the first bad box, further ones
// of the same kind are skipped silently.
std::atomic<bool> gReportedBox{false}, gReportedAligned{false}, gReportedScaled{false};

bool Valid(const Box3<int>& b) { return !KmBoxIIsEmpty(b); }

Box3<int> Union(const Box3<int>& a, const Box3<int>& b)
{
  Box3<int> u(true);
  KmBoxIUnion(u, a, true);
  KmBoxIUnion(u, b, true);
  return u;
}

// The largest multiple of step not above v, also for negative v: FloorTo(-5, 8) is -8 and
// CeilTo(-5, 8) is 0. Truncating division would move a negative minimum inwards and lose the
// voxels at the edge.
int64_t FloorTo(int64_t v, int64_t step) { return (v >= 0 ? v / step : -((-v + step - 1) / step)) * step; }
int64_t CeilTo(int64_t v, int64_t step) { return -FloorTo(-v, step); }

// The box aligned outwards to per-axis steps; false when it leaves the 32-bit range.
bool AlignOut(const Box3<int>& in, const TVector3<int>& step, Box3<int>& out)
{
  // Works in 64 bits because rounding outwards near the ends of the int range can pass them. The
  // steps differ per axis since a layer BT need not be a cube.
  const int64_t lo[3] = {FloorTo(in.min.x, step.x), FloorTo(in.min.y, step.y), FloorTo(in.min.z, step.z)};
  const int64_t hi[3] = {CeilTo(in.max.x, step.x), CeilTo(in.max.y, step.y), CeilTo(in.max.z, step.z)};
  for (int a = 0; a < 3; ++a)
    if (lo[a] < INT_MIN || hi[a] > INT_MAX || lo[a] >= hi[a]) return false;
  out = KmBoxIMake(int32_t(lo[0]), int32_t(lo[1]), int32_t(lo[2]), int32_t(hi[0]), int32_t(hi[1]), int32_t(hi[2]));
  return true;
}

void WarnOnce(std::atomic<bool>& flag, const char* text)
{
  if (!flag.exchange(true)) KE_LOG_WARN(fmt::runtime(text), 64);
}

// An N-bit element of a layer BT; wider elements keep the value in their low bytes.
uint64_t ReadElement(const uint8_t* data, uint32_t n, uint32_t e)
{
  if (n >= 8) {
    uint64_t v = 0;
    std::memcpy(&v, data + size_t(e) * (n / 8), std::min<size_t>(n / 8, 8));
    return v;
  }
  // Elements of 1, 2 or 4 bits never straddle a byte, so one byte is enough. With n = 4, element 5
  // starts at bit 20, which is the high half of byte 2.
  const uint32_t bit = e * n;
  return (data[bit >> 3] >> (bit & 7)) & ((1u << n) - 1);
}

void WriteElement(uint8_t* data, uint32_t n, uint32_t e, uint64_t v)
{
  if (n >= 8) {
    uint8_t* at = data + size_t(e) * (n / 8);
    // Clears the whole element first, so the bytes of a wide element beyond the 8 that v can fill
    // do not keep old data.
    std::memset(at, 0, n / 8);
    std::memcpy(at, &v, std::min<size_t>(n / 8, 8));
    return;
  }
  const uint32_t bit = e * n, mask = (1u << n) - 1;
  data[bit >> 3] = uint8_t((data[bit >> 3] & ~(mask << (bit & 7))) | ((uint32_t(v) & mask) << (bit & 7)));
}

bool AllZero(const uint8_t* m)
{
  for (int i = 0; i < 64; ++i)
    if (m[i]) return false;
  return true;
}

// A null mask reads as all clear, so callers can pass on what MaskOf returns without a test of
// their own.
inline bool Bit(const uint8_t* m, uint32_t i) { return m && ((m[i >> 3] >> (i & 7)) & 1); }

// Group geometry of the two element types.
template <typename T>
struct TGroupShape;
// A colour group is 4 x 2 x 2 voxels of 4 bytes, a normal group 4 x 2 x 4 voxels of 2 bytes. Both
// come to 64 bytes, the size of one BT's data, which is why one group can fill one layer BT.
template <>
struct TGroupShape<uint32_t>
{
  static constexpr int kX = 4, kY = 2, kZ = 2;
  static int Of(int x, int y, int z) { return EffectCache<64>::ColourGroupOf(x, y, z); }
  static int ElementOf(int x, int y, int z) { return EffectCache<64>::ColourElementOf(x, y, z); }
};
template <>
struct TGroupShape<uint16_t>
{
  static constexpr int kX = 4, kY = 2, kZ = 4;
  static int Of(int x, int y, int z) { return EffectCache<64>::NormalGroupOf(x, y, z); }
  static int ElementOf(int x, int y, int z) { return (x & 3) + ((y & 1) + (z & 3) * 2) * 4; }
};

} // namespace

// ---- gather and filter of one group that fills its layer BT

bool GatherGroup32(const uint32_t group[16], const uint8_t surface[64], const TVector3<int>& pos, uint8_t out[64])
{
  std::memset(out, 0, 64);
  bool any = false;
  for (int k = 0; k < 16; ++k) {
    const int x = k & 3, y = (k >> 2) & 1, z = (k >> 3) & 1;
    const uint32_t v = ke::database::MortonIndex(uint32_t(pos.x + x), uint32_t(pos.y + y), uint32_t(pos.z + z)) ;
    // Skipped elements keep the zero from the memset above and do not count as content, so a group
    // whose colours all lie off the surface is reported as empty. The & 511 keeps the index inside
    // the 512 bits of one mask.
    if (!Bit(surface, v & 511)) continue;
    std::memcpy(out + 4 * ke::database::MortonIndex(uint32_t(x), uint32_t(y), uint32_t(z)), &group[k], 4);
    any |= group[k] != 0;
  }
  return !any;
}

bool GatherGroup16(const uint16_t group[32], const uint8_t surface[64], const TVector3<int>& pos, uint8_t out[64])
{
  std::memset(out, 0, 64);
  bool any = false;
  for (int k = 0; k < 32; ++k) {
    const int x = k & 3, y = (k >> 2) & 1, z = (k >> 3) & 3;
    const uint32_t v = ke::database::MortonIndex(uint32_t(pos.x + x), uint32_t(pos.y + y), uint32_t(pos.z + z));
    // The mask is indexed with the plain axis order and only the output below is exchanged. The
    // exchange also keeps the output index under 32: a group is 4 deep in z but 2 in y, and with z
    // in the last Morton place z = 2 would set bit 5 and land past the 64 bytes.
    if (!Bit(surface, v & 511)) continue;
    // 16-bit layers keep y and z exchanged.
    std::memcpy(out + 2 * ke::database::MortonIndex(uint32_t(x), uint32_t(z), uint32_t(y)), &group[k], 2);
    any |= group[k] != 0;
  }
  return !any;
}

bool FilterGroup32(uint8_t data[64], const uint8_t surface[64], const TVector3<int>& pos)
{
  // Works in place and needs no cached group: it is the case where only the surface changed.
  // Elements off the surface are wiped, and the rest decide whether anything is left to keep.
  bool any = false;
  for (int k = 0; k < 16; ++k) {
    const int x = k & 3, y = (k >> 2) & 1, z = (k >> 3) & 1;
    uint8_t* e = data + 4 * ke::database::MortonIndex(uint32_t(x), uint32_t(y), uint32_t(z));
    if (!Bit(surface, ke::database::MortonIndex(uint32_t(pos.x + x), uint32_t(pos.y + y), uint32_t(pos.z + z)) & 511))
      std::memset(e, 0, 4);
    else any |= e[0] | e[1] | e[2] | e[3];
  }
  return !any;
}

bool FilterGroup16(uint8_t data[64], const uint8_t surface[64], const TVector3<int>& pos)
{
  bool any = false;
  for (int k = 0; k < 32; ++k) {
    const int x = k & 3, y = (k >> 2) & 1, z = (k >> 3) & 3;
    uint8_t* e = data + 2 * ke::database::MortonIndex(uint32_t(x), uint32_t(z), uint32_t(y));
    if (!Bit(surface, ke::database::MortonIndex(uint32_t(pos.x + x), uint32_t(pos.y + y), uint32_t(pos.z + z)) & 511))
      std::memset(e, 0, 2);
    else any |= e[0] | e[1];
  }
  return !any;
}

namespace {

// A layer BT's data from the cache: each element is its voxel's cached value
// (the group's, when the group holds data in the cache, else the BT's own
// value in `existing`), 0 where the voxel is no surface voxel. For the
// element counts the layers use (one BT per group) this is the gather or the
// filter above; other element counts get the same rule voxel by voxel.
template <typename T, int kGroups>
bool ComposeLayerBt(const EffectCache<64>& cache, const GroupTable<kGroups>& table, const KmEffectLayerGeometry& geo,
                    const TVector3<int>& origin, const uint8_t* existing, uint8_t out[64])
{
  using Shape = TGroupShape<T>;
  // Bits per element, not a count: exponent 5 gives 32-bit elements, of which a 512-bit BT holds
  // 16.
  const uint32_t n = 1u << geo.exponent;
  const TVector3<int> per = geo.VoxelsPerBt();
  const int32_t s = cache.mVoxelSize;
  uint8_t result[64] = {};
  for (int z = 0; z < per.z; ++z)
    for (int y = 0; y < per.y; ++y)
      for (int x = 0; x < per.x; ++x) {
        const TVector3<int> w(origin.x + x * s, origin.y + y * s, origin.z + z * s);
        const TVector3<int> c = cache.CellOf(w);
        // The tables cover exactly 64 voxels per axis, so a coordinate outside would index beyond
        // them. Such a voxel keeps the 0 that result started with.
        if (c.x < 0 || c.y < 0 || c.z < 0 || c.x >= 64 || c.y >= 64 || c.z >= 64) continue;
        const uint32_t e = geo.ElementOf(w);
        const uint8_t* surface = cache.MaskOf(cache.mSurface, EffectCache<64>::BtIndexOf(c.x, c.y, c.z));
        if (!Bit(surface, ke::database::MortonIndex(uint32_t(c.x & 7), uint32_t(c.y & 7), uint32_t(c.z & 7)))) continue;
        const int g = Shape::Of(c.x, c.y, c.z);
        uint64_t v = 0;
        // The handle decides, not the dirty flag: a group with a block in the arena overrides the
        // database even when its value is 0. Only a group without one falls back to the BT's own
        // data, and without such data the voxel gets 0.
        if (table.handle[g] != EffectCacheBase::kNoHandle) {
          if (const uint8_t* d = cache.Resolve(table.handle[g])) {
            T t;
            std::memcpy(&t, d + sizeof(T) * Shape::ElementOf(c.x, c.y, c.z), sizeof(T));
            v = t;
          }
        } else if (existing) {
          v = ReadElement(existing, n, e);
        }
        WriteElement(result, n, e, v);
      }
  std::memcpy(out, result, 64);
  // True tells the caller that the BT has nothing to hold, so that it can erase the BT, or not
  // create it, instead of storing zeros.
  return AllZero(out);
}

} // namespace

// ---- occupancy

void EffectCache<64>::FlushVMaskChangesToDB(const Box3<int>& boxIn)
{
  StatsScope scope("FlushVMaskChangesToDB");
  const int64_t t0 = mStopwatch.GetElapsedUs();
  const LayerLod* lod = mHead ? mHead->GetLodRecord(mLod).slots[0].lod : nullptr;
  // The edge of one BT in world units: an mBtShift of 5 gives 32.
  const int32_t step = int32_t(1) << mBtShift;
  Box3<int> box;
  if (!lod || !Valid(boxIn) || !AlignOut(boxIn, TVector3<int>(step, step, step), box)) {
    mTiming.flushModif += mStopwatch.GetElapsedUs() - t0;
    return;
  }
  ke::database::BtHandle h;
  lod->GetBtForWrite(h, {0, 0, 0});
  // Cuts the box to the BTs the cell has loaded, so that every index computed in the loop lies in
  // the tables. mBase is BT-aligned, as Begin demands, so the cut leaves the start on a BT corner.
  // The upper ends and the loop counters are 64-bit because base plus extent, or the last step,
  // could pass INT_MAX.
  const int32_t lo[3] = {std::max(box.min.x, mBase.x), std::max(box.min.y, mBase.y), std::max(box.min.z, mBase.z)};
  const int64_t hi[3] = {std::min<int64_t>(box.max.x, int64_t(mBase.x) + int64_t(mBtCount.x) * step),
                         std::min<int64_t>(box.max.y, int64_t(mBase.y) + int64_t(mBtCount.y) * step),
                         std::min<int64_t>(box.max.z, int64_t(mBase.z) + int64_t(mBtCount.z) * step)};
  for (int64_t z = lo[2]; z < hi[2]; z += step)
    for (int64_t y = lo[1]; y < hi[1]; y += step)
      for (int64_t x = lo[0]; x < hi[0]; x += step) {
        const TVector3<int> c = CellOf(TVector3<int>(int32_t(x), int32_t(y), int32_t(z)));
        const int i = BtIndexOf(c.x, c.y, c.z);
        // BTs that no effect marked are left alone in the database. The flags are only read here,
        // so flushing the same box again writes the same masks again.
        if (!(mOccupancy.flags[i] & BtTable::kDirty)) continue;
        h.MoveTo({int32_t(x) >> mBtShift, int32_t(y) >> mBtShift, int32_t(z) >> mBtShift});
        const uint8_t state = mOccupancy.State(i);
        const uint8_t* cached = MaskOf(mOccupancy, i);
        // A partial BT that has lost its last voxel is erased like an empty one, so no BT with an
        // all-zero mask is written. This branch must come first: it also takes the partial BTs
        // without a block, which leaves cached non-null for the copy further down.
        if (state == BtTable::kEmpty || (state == BtTable::kPartial && (!cached || AllZero(cached)))) {
          if (h.Exists()) h.Erase();
        } else if (state == BtTable::kFull) {
          if (uint8_t* m = h.GetMaskForWrite()) std::memset(m, 0xFF, 64);
        } else if (state == BtTable::kPartial) {
          if (uint8_t* m = h.GetMaskForWrite()) std::memcpy(m, cached, 64);
        }
      }
  // Lets go of the handle before the clock is read, so that the cost of releasing it is counted in
  // flushModif.
  h = {};
  mTiming.flushModif += mStopwatch.GetElapsedUs() - t0;
}

// ---- group tables

template <int N, typename T, int kGroups>
void EffectCache<64>::FlushLayerChanges(GroupTable<kGroups>& table, const Box3<int>& box, const LayerLod* layer,
                                        uint32_t bit)
{
  if (!Valid(box)) {
    WarnOnce(gReportedBox, "EffectCache<{}>::FlushLayerChanges called with modifAABWc that is not a valid volume");
    return;
  }
  if (!layer) return;
  const KmEffectLayerGeometry geo = KmEffectLayerGeometry::Of(*layer);
  // The group code relies on N being this layer's element width in bits. FlushGroupLayers picks N
  // from the same layer, so this stops only a direct call with the wrong N.
  if ((1 << geo.exponent) != N) return;
  Box3<int> aligned;
  if (!AlignOut(box, geo.WorldPerBt(), aligned)) {
    WarnOnce(gReportedAligned,
             "EffectCache<{}>::FlushLayerChanges calculated modifAABBWcAligned that is not a valid volume");
    return;
  }
  // Key space: the layer's axis order, scaled so that the LOD's BT edge shift gives keys.
  const TVector3<int> omin = geo.Order(TVector3<int>(aligned.min.x, aligned.min.y, aligned.min.z));
  const TVector3<int> omax = geo.Order(TVector3<int>(aligned.max.x, aligned.max.y, aligned.max.z));
  int32_t inMin[3] = {omin.x, omin.y, omin.z}, inMax[3] = {omax.x, omax.y, omax.z}, sMin[3], sMax[3];
  bool fits = true;
  {
    int32_t unit[3] = {1, 1, 1}, f[3];
    // Scaling a unit extent yields the factor of each axis. The products are then tried in 64
    // bits, since the real scaling below returns 32-bit values.
    ke::database::ScaleExtentByCellCount(f, unit, N);
    for (int a = 0; a < 3; ++a)
      fits &= int64_t(inMin[a]) * f[a] >= INT_MIN && int64_t(inMax[a]) * f[a] <= INT_MAX;
  }
  Box3<int> scaled(true);
  if (fits) {
    ke::database::ScaleExtentByCellCount(sMin, inMin, N);
    ke::database::ScaleExtentByCellCount(sMax, inMax, N);
    scaled = KmBoxIMake(sMin[0], sMin[1], sMin[2], sMax[0], sMax[1], sMax[2]);
  }
  if (!fits || !Valid(scaled)) {
    WarnOnce(gReportedScaled, "EffectCache<{}>::FlushLayerChanges calculated modifAABBScaled that is not a valid volume");
    return;
  }
  using Shape = TGroupShape<T>;
  // Maps the layer's bit to its own dirty flag: bit 1 becomes kDirty1 (4), bit 2 becomes kDirty2
  // (8). Each layer clears only its own, so the second layer still sees as dirty what the first
  // has already handled.
  const uint8_t dirtyFlag = uint8_t(bit << 2);
  ke::database::BtIterator it;
  layer->BtIteratorAabb(it, &scaled, false);
  for (; it.IsValid(); it.Next()) {
    // Only BTs already in the layer are handled here; FlushGroupLayers creates the others after
    // its layers have run.
    if (!it.Exists()) continue;
    TVector3<int> origin;
    if (!geo.KeyOrigin(it.GetBtPosition(), origin)) continue;
    const TVector3<int> c = CellOf(origin);
    if (c.x < 0 || c.y < 0 || c.z < 0 || (c.x >> 3) >= mBtCount.x || (c.y >> 3) >= mBtCount.y ||
        (c.z >> 3) >= mBtCount.z)
      continue;
    const int g = Shape::Of(c.x, c.y, c.z), bt = BtIndexOf(c.x, c.y, c.z);
    const bool dirty = table.flags[g] & GroupTable<kGroups>::kDirty;
    const uint8_t state = table.State(g), surfaceState = mSurface.State(bt);
    // Two reasons to drop the BT: an effect emptied the group, or its BT has no surface voxel left
    // that could carry a value. A surface entry that was never loaded is state 0, not kEmpty, and
    // so does not erase anything.
    if ((dirty && state == GroupTable<kGroups>::kEmpty) || surfaceState == BtTable::kEmpty) {
      it.EraseCurrentBt();
      table.flags[g] &= uint8_t(~dirtyFlag);
      continue;
    }
    // Relies on kPartial being the highest state. A clean group is still rewritten under a partial
    // surface, because voxels may have left the surface and their elements must go to 0. Under a
    // full or unloaded surface a clean group needs no change.
    if (!(dirty && state == GroupTable<kGroups>::kPartial) && surfaceState < BtTable::kPartial) continue;
    // Composed data goes to the layer of bit 1 alone; for the second layer this pass either erases
    // a BT or just clears its flag.
    if (bit == 1) {
      uint8_t block[64];
      const bool cached = table.handle[g] != kNoHandle;
      const bool empty = ComposeLayerBt<T>(*this, table, geo, origin, it.GetMask(), block);
      if (empty) {
        it.EraseCurrentBt();
        // Sets both dirty flags again. The first layer's is cleared below, while the second
        // layer's stays, so the next pass finds the group dirty and empty and erases its BT there
        // too. This works only if the layer of bit 1 is flushed first.
        if (cached) table.SetState(g, GroupTable<kGroups>::kEmpty, true);
      } else if (uint8_t* d = it.GetMaskForWrite()) {
        std::memcpy(d, block, 64);
      }
    }
    table.flags[g] &= uint8_t(~dirtyFlag);
  }
}

template <int kGroups, typename T>
static void FlushGroupLayers(EffectCache<64>& cache, const Box3<int>& box, GroupTable<kGroups>& table,
                             const LayerLod* const* layers, int32_t count)
{
  const int64_t t0 = cache.mStopwatch.GetElapsedUs();
  if (!Valid(box) || !layers) {
    cache.mTiming.flushModif += cache.mStopwatch.GetElapsedUs() - t0;
    return;
  }
  // At most two layers: a third would get bit 4, whose dirty flag of 16 lies outside kDirty.
  for (int32_t i = 0; i < count; ++i) {
    const LayerLod* l = layers[i];
    if (!l) continue;
    const uint32_t bit = 1u << i;
    // Turns the layer's run-time width into the template argument. The cap of 15 keeps the shift
    // in range, and exponents from 10 up reach the default case, where the layer is skipped.
    switch (1u << std::min<uint32_t>(l->GetAttribBitExponent(), 15)) {
    case 1: cache.FlushLayerChanges<1, T>(table, box, l, bit); break;
    case 2: cache.FlushLayerChanges<2, T>(table, box, l, bit); break;
    case 4: cache.FlushLayerChanges<4, T>(table, box, l, bit); break;
    case 8: cache.FlushLayerChanges<8, T>(table, box, l, bit); break;
    case 16: cache.FlushLayerChanges<16, T>(table, box, l, bit); break;
    case 32: cache.FlushLayerChanges<32, T>(table, box, l, bit); break;
    case 64: cache.FlushLayerChanges<64, T>(table, box, l, bit); break;
    case 128: cache.FlushLayerChanges<128, T>(table, box, l, bit); break;
    case 256: cache.FlushLayerChanges<256, T>(table, box, l, bit); break;
    case 512: cache.FlushLayerChanges<512, T>(table, box, l, bit); break;
    default: break;
    }
  }
  // Groups the layer had no BT for: their BTs are made from the cache.
  const LayerLod* first = count > 0 ? layers[0] : nullptr;
  using Shape = TGroupShape<T>;
  const int32_t s = cache.mVoxelSize;
  Box3<int> aligned;
  // Walks the box group by group, since a missing BT cannot be found through the layer's iterator.
  // New BTs are made in the first layer only.
  if (first && AlignOut(box, TVector3<int>(Shape::kX * s, Shape::kY * s, Shape::kZ * s), aligned)) {
    const KmEffectLayerGeometry geo = KmEffectLayerGeometry::Of(*first);
    ke::database::BtHandle h;
    first->GetBtForWrite(h, {0, 0, 0});
    for (int64_t z = aligned.min.z; z < aligned.max.z; z += Shape::kZ * s)
      for (int64_t y = aligned.min.y; y < aligned.max.y; y += Shape::kY * s)
        for (int64_t x = aligned.min.x; x < aligned.max.x; x += Shape::kX * s) {
          const TVector3<int> w{int32_t(x), int32_t(y), int32_t(z)};
          const TVector3<int> c = cache.CellOf(w);
          if (c.x < 0 || c.y < 0 || c.z < 0 || (c.x >> 3) >= cache.mBtCount.x || (c.y >> 3) >= cache.mBtCount.y ||
              (c.z >> 3) >= cache.mBtCount.z)
            continue;
          const int g = Shape::Of(c.x, c.y, c.z);
          // Either dirty flag is enough, so this also meets groups whose BT the loop above has
          // already written. That is harmless: composing again from the same cache gives the same
          // data.
          if (!(table.flags[g] & GroupTable<kGroups>::kDirty) || table.State(g) != GroupTable<kGroups>::kPartial ||
              cache.mSurface.State(EffectCache<64>::BtIndexOf(c.x, c.y, c.z)) != BtTable::kPartial)
            continue;
          const ke::database::VoxelAddress a = geo.Locate(w);
          TVector3<int> origin;
          if (!geo.KeyOrigin(a.bt, origin)) continue;
          h.MoveTo(a.bt);
          const bool exists = h.Exists();
          uint8_t block[64];
          // Passes the BT's present data along, so that elements of groups the cache does not hold
          // survive the rewrite. An all-zero result creates nothing.
          if (ComposeLayerBt<T>(cache, table, geo, origin, exists ? h.GetMask() : nullptr, block)) continue;
          if (uint8_t* d = h.GetMaskForWrite()) std::memcpy(d, block, 64);
        }
  }
  cache.mTiming.flushModif += cache.mStopwatch.GetElapsedUs() - t0;
}

void EffectCache<64>::FlushColorLayers(const Box3<int>& box, GroupTable<kColourGroups>& table,
                                       const LayerLod* const* layers, int32_t count)
{
  // The element type selects the group shape, so it has to match the table: u32 with colour groups
  // here, u16 with normal groups below.
  FlushGroupLayers<kColourGroups, uint32_t>(*this, box, table, layers, count);
}

void EffectCache<64>::FlushNormalLayers(const Box3<int>& box, GroupTable<kNormalGroups>& table,
                                        const LayerLod* const* layers, int32_t count)
{
  FlushGroupLayers<kNormalGroups, uint16_t>(*this, box, table, layers, count);
}

// ---- materials

void EffectCache<64>::FlushMaterialChangesToDB(const Box3<int>& box, GroupTable<kMaterialGroups>& table,
                                               const LayerLod* layer, int32_t property)
{
  const int64_t t0 = mStopwatch.GetElapsedUs();
  const int32_t s = mVoxelSize;
  Box3<int> aligned;
  // A material group is 8 x 4 x 4 voxels of 4 bits each, again 64 bytes. The box is widened to
  // whole groups because a BT is always written as a whole.
  if (!layer || !Valid(box) || !AlignOut(box, TVector3<int>(8 * s, 4 * s, 4 * s), aligned)) {
    mTiming.flushModif += mStopwatch.GetElapsedUs() - t0;
    return;
  }
  const KmEffectLayerGeometry geo = KmEffectLayerGeometry::Of(*layer);
  const KmMaterialPrecedenceTable& mt = KmMaterialPrecedenceTable::Get();
  // Property 0 is roughness, any other value metallicity. A material index beyond the table counts
  // as 0, so masks may name materials that the table does not have.
  auto property4 = [&](uint32_t m) -> uint8_t {
    if (m >= mt.materials.size()) return 0;
    return uint8_t((property == 0 ? mt.materials[m].roughness : mt.materials[m].metallicity) & 15);
  };
  ke::database::BtHandle h;
  layer->GetBtForWrite(h, {0, 0, 0});
  for (int64_t z = aligned.min.z; z < aligned.max.z; z += 4 * s)
    for (int64_t y = aligned.min.y; y < aligned.max.y; y += 4 * s)
      for (int64_t x = aligned.min.x; x < aligned.max.x; x += 8 * s) {
        const TVector3<int> w{int32_t(x), int32_t(y), int32_t(z)};
        const TVector3<int> c = CellOf(w);
        if (c.x < 0 || c.y < 0 || c.z < 0 || (c.x >> 3) >= mBtCount.x || (c.y >> 3) >= mBtCount.y ||
            (c.z >> 3) >= mBtCount.z)
          continue;
        const int g = MaterialGroupOf(c.x, c.y, c.z), bt = BtIndexOf(c.x, c.y, c.z);
        if (!(table.flags[g] & GroupTable<kMaterialGroups>::kDirty)) continue;
        h.MoveTo(geo.Locate(w).bt);
        // Defaults per voxel in Morton order: the default material, then each
        // present material in ascending order where its mask is set.
        uint8_t defaults[128];
        std::fill(std::begin(defaults), std::end(defaults), property4(mt.defaultIndex));
        // Where the masks of several materials overlap, the highest index wins because it is
        // written last. The limit of 64 matches the bits of mMaterialPresence.
        for (uint32_t m = 0; m < mMaterialMasks.size() && m < 64; ++m) {
          if (!mMaterialMasks[m] || !((mMaterialPresence >> m) & 1)) continue;
          const BtTable& mask = *mMaterialMasks[m];
          const uint8_t ms = mask.State(bt);
          const uint8_t* bits = MaskOf(mask, bt);
          for (int k = 0; k < 128; ++k) {
            // Undoes the Morton order of a group: x takes bits 0, 3 and 6 of k, y bits 1 and 4, z
            // bits 2 and 5. For k = 75 (bits 0, 1, 3 and 6) that gives the voxel (7, 1, 0).
            const uint32_t lx = (k & 1) | ((k >> 3) & 1) << 1 | ((k >> 6) & 1) << 2,
                           ly = ((k >> 1) & 1) | ((k >> 4) & 1) << 1, lz = ((k >> 2) & 1) | ((k >> 5) & 1) << 1;
            // A group is half a BT in y and z, so its corner inside the BT has to be added before
            // the mask is indexed; the & 7 makes the cell coordinate local to the BT.
            const uint32_t v = ke::database::MortonIndex(uint32_t((c.x + int(lx)) & 7), uint32_t((c.y + int(ly)) & 7),
                                                         uint32_t((c.z + int(lz)) & 7));
            if (ms == BtTable::kFull || Bit(bits, v)) defaults[k] = property4(m);
          }
        }
        const uint8_t state = table.State(g);
        if (state == GroupTable<kMaterialGroups>::kEmpty) {
          if (h.Exists()) h.Erase();
        } else if (state == GroupTable<kMaterialGroups>::kPartial) {
          const uint8_t* data = Resolve(table.handle[g]);
          if (!data) continue;
          uint8_t out[64] = {};
          for (int k = 0; k < 128; ++k) {
            uint8_t v = uint8_t((data[k >> 1] >> ((k & 1) * 4)) & 15);
            // A stored 0 means "same as the default", so a real 0 that differs from the default is
            // stored as 1, the nearest value left. With a default of 7, a cached 7 becomes 0, a
            // cached 0 becomes 1 and a cached 3 stays 3.
            v = v == defaults[k] ? 0 : (v == 0 ? 1 : v);
            out[k >> 1] |= uint8_t(v << ((k & 1) * 4));
          }
          // When each voxel has its default value, the absence of the BT says the same, so it is
          // erased.
          if (AllZero(out)) {
            if (h.Exists()) h.Erase();
          } else if (uint8_t* d = h.GetMaskForWrite()) {
            std::memcpy(d, out, 64);
          }
        }
      }
  h = {};
  mTiming.flushModif += mStopwatch.GetElapsedUs() - t0;
}

bool EffectCache<64>::FlushMaterialMaskChangesToDB(uint32_t material, const Box3<int>& boxIn, const LayerLod* layer)
{
  const BtTable* table = material < mMaterialMasks.size() ? mMaterialMasks[material].get() : nullptr;
  const int32_t step = int32_t(1) << mBtShift;
  Box3<int> box;
  // A material without a mask table, or an index past the list, counts as unchanged.
  if (!table || !layer || !Valid(boxIn) || !AlignOut(boxIn, TVector3<int>(step, step, step), box)) return false;
  const KmEffectLayerGeometry geo = KmEffectLayerGeometry::Of(*layer);
  ke::database::BtHandle h;
  layer->GetBtForWrite(h, {0, 0, 0});
  bool changed = false;
  for (int64_t z = box.min.z; z < box.max.z; z += step)
    for (int64_t y = box.min.y; y < box.max.y; y += step)
      for (int64_t x = box.min.x; x < box.max.x; x += step) {
        const TVector3<int> w{int32_t(x), int32_t(y), int32_t(z)};
        const TVector3<int> c = CellOf(w);
        // The box is not cut to the cell beforehand, as it is in FlushVMaskChangesToDB, so each BT
        // is tested here before it indexes the table.
        if (c.x < 0 || c.y < 0 || c.z < 0 || (c.x >> 3) >= mBtCount.x || (c.y >> 3) >= mBtCount.y ||
            (c.z >> 3) >= mBtCount.z)
          continue;
        const int i = BtIndexOf(c.x, c.y, c.z);
        if (!(table->flags[i] & BtTable::kDirty)) continue;
        h.MoveTo(geo.Locate(w).bt);
        const uint8_t state = table->State(i);
        const uint8_t* cached = MaskOf(*table, i);
        if (state == BtTable::kEmpty || (state == BtTable::kPartial && (!cached || AllZero(cached)))) {
          // Erasing a BT that is not there does not count as a change. A write does count, even if
          // the mask it stores equals the old one.
          if (h.Exists()) {
            h.Erase();
            changed = true;
          }
        } else if (state == BtTable::kFull || state == BtTable::kPartial) {
          if (uint8_t* m = h.GetMaskForWrite()) {
            if (state == BtTable::kFull) std::memset(m, 0xFF, 64);
            else std::memcpy(m, cached, 64);
            changed = true;
          }
        }
      }
  return changed;
}

// ---- the whole flush

uint64_t EffectCache<64>::FlushChangesToDB(const ModifAABBSet& r, bool albedo, bool normals, bool materials,
                                           bool materialMasks, const std::vector<EffectMaterialLayer*>* materialLayers)
{
  StatsScope scope("FlushChangesToDB");
  if (!mHead) return 0;
  const _KmVPlotterHead::LodRecord& rec = mHead->GetLodRecord(mLod);
  // Boxes 0 and 1 drive the masks, 2 and 3 the attribute layers. A union may span BTs that no
  // effect touched, which the dirty flags then filter out.
  const Box3<int> occupancy = Union(r.boxes[0], r.boxes[1]), attributes = Union(r.boxes[2], r.boxes[3]);
  FlushVMaskChangesToDB(occupancy);
  {
    StatsScope colour("FlushColorChangesToDB");
    // The order matters: the first entry gets bit 1 and with it the composed data and the new BTs,
    // and its pass must run before the second one's.
    const LayerLod* layers[2] = {rec.slots[_KmVPlotterHead::kSlotColor32].lod, rec.slots[3].lod};
    FlushColorLayers(attributes, mColour, layers, 2);
  }
  if (albedo) {
    StatsScope s("FlushAlbedoChangesToDB");
    const LayerLod* layers[2] = {rec.slots[_KmVPlotterHead::kSlotColor32Bck].lod, rec.slots[7].lod};
    FlushColorLayers(attributes, mAlbedo, layers, 2);
  }
  if (normals) {
    StatsScope s("FlushNormalChangesToDB");
    const LayerLod* layers[1] = {rec.slots[_KmVPlotterHead::kSlotN16].lod};
    FlushNormalLayers(attributes, mNormal, layers, 1);
  }
  if (materials) {
    FlushMaterialChangesToDB(attributes, mRoughness, rec.slots[_KmVPlotterHead::kSlotRoughness4].lod, 0);
    FlushMaterialChangesToDB(attributes, mMetallicity, rec.slots[_KmVPlotterHead::kSlotMetallicity4].lod, 1);
  }
  // Bit i is set when the mask layer of material i had a BT written or erased: changes to
  // materials 0 and 5 return 33. The loop stops at 64 materials, the width of this word.
  uint64_t written = 0;
  if (materialMasks && materialLayers)
    for (uint32_t i = 0; i < mMaterialMasks.size() && i < materialLayers->size() && i < 64; ++i) {
      if (!mMaterialMasks[i] || !(*materialLayers)[i]) continue;
      if (const LayerLod* lod = (*materialLayers)[i]->GetLayerLod(0))
        if (FlushMaterialMaskChangesToDB(i, occupancy, lod)) written |= uint64_t(1) << i;
    }
  return written;
}

void EffectCache<64>::ReconstructDb(const ModifAABBSet& merged)
{
  // Without a bound head there is no LOD or collection to rebuild, so a cache that was never begun
  // does nothing here.
  if (!mHead) return;
  const int64_t t0 = mStopwatch.GetElapsedUs();
  DemoEditNotice n;
  n.mCollection = uint32_t(mHead->mCollectionIndex);
  n.mRemoveHidden = 1;
  // The attribute boxes travel as one union, the two occupancy boxes separately. Boxes 4 and 5 of
  // the record are not passed on.
  n.mBox1 = Union(merged.boxes[2], merged.boxes[3]);
  n.mBox2 = merged.boxes[0];
  n.mBox3 = merged.boxes[1];
  KmReconstructEditRegion(n, *mHead, -1);
  // Counted as flushDb, apart from the flushModif time of the layer writes, so the printed timings
  // show the rebuild on its own.
  mTiming.flushDb += mStopwatch.GetElapsedUs() - t0;
}
