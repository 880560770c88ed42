// Hidden voxel removal: attribute values of voxels that are not surface voxels
// of the occupancy layer are cleared, BT by BT, over pieces run on the
// frame-task pool.
#include "kmVolumeBlockShape.h"
#include "KmBoxI.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/KmVBTCache.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "Database/Private/VoxelMaterials.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;

// Defined in kmVolumeLodRebuild.cpp and declared by hand here, so a change to its parameters has
// to be made in both places.
Box3<int> KmScaleBoxToLayerGrid(const Box3<int>& box, uint32_t attribBitExponent, uint32_t btEdgeExponent);

namespace {

// True until the first attribute width warning is printed. Reading it with exchange(false) lets
// just one of several concurrent callers print, once per process.
std::atomic<bool> gNotTestedWarning{true};

// Tally of one run. Pieces fill their own and merge it with Add under a mutex. cleared counts
// elements in general, but one per block for 1-bit layers and for blocks wiped whole.
struct Counts
{
  int64_t cleared = 0, erased = 0, visited = 0;
  void Add(const Counts& o) { cleared += o.cleared, erased += o.erased, visited += o.visited; }
};

// Least significant bit first: index 10 is bit 2 of byte 1.
inline bool Bit(const uint8_t* m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }

// One LOD range of one layer over an iterator-grid box (null = all).
Counts RemoveCore(ILayer* layer, ILayer* occupancy, int32_t first, int32_t last, const Box3<int>* gridBox,
                  bool eraseEmpty, int32_t cacheMode)
{
  Counts c;
  // Also the normal exit of a piece when the requested range starts above the LOD the caller split
  // at.
  if (first > last) return c;
  const uint32_t k = layer->GetAttribBitExponent();
  const KmBlockShape shape = KmBlockShapeOf(k);
  // A block holds 64 bytes, or 512 bits: exponent 5 gives 32-bit elements, 16 per block.
  const uint32_t bits = 1u << k;
  const uint32_t elements = 512 / bits;
  for (int32_t l = first; l <= last; ++l) {
    LayerLod* lod = layer->GetLod(uint32_t(l));
    if (!lod || lod->GetBtCount() == 0) continue;
    _KmVBTCache<4> cache;
    // A LOD whose occupancy cannot be bound is skipped with its values kept, since there is no
    // surface mask to judge them by.
    if (cache.Bind(occupancy, uint32_t(l), cacheMode != 0) != 0) continue;
    struct Memo
    {
      uint8_t mask[64];
      bool any;
    };
    // Declared inside the LOD loop because the memo key carries no LOD. The map stores indexes
    // instead of pointers, as the vector moves its entries when it grows.
    std::vector<Memo> memo;
    std::unordered_map<uint64_t, size_t> memoIndex;
    ke::database::BtIterator it;
    if (gridBox) lod->BtIteratorAabb(it, gridBox, false);
    else lod->BtIterator(it, false);
    for (; it.IsValid(); it.Next()) {
      const BtKey key = it.GetBtPosition();
      // Origin in voxels of this LOD, in (x, y, z) order.
      int64_t o[3] = {int64_t(key.x) * shape.edge[0], int64_t(key.y) * shape.edge[1], int64_t(key.z) * shape.edge[2]};
      // The block's y and z edges are stored swapped here. They are put back before the split into
      // BT and offset, and p gets the same swap further down so that both add up in voxel axes.
      if (shape.exchanged) std::swap(o[1], o[2]);
      // Shift and mask together round down for negative origins: -4 gives BT -1 and offset 4, that
      // is -8 + 4.
      const BtKey bt{int32_t(o[0] >> 3), int32_t(o[1] >> 3), int32_t(o[2] >> 3)};
      const uint32_t off[3] = {uint32_t(o[0] & 7), uint32_t(o[1] & 7), uint32_t(o[2] & 7)};
      // Many blocks share an occupancy BT: its surface mask is computed once
      // per call (the occupancy is only read).
      const uint64_t memoKey = (uint64_t(uint32_t(bt.x) & 0x1FFFFF) << 42) |
                               (uint64_t(uint32_t(bt.y) & 0x1FFFFF) << 21) | uint64_t(uint32_t(bt.z) & 0x1FFFFF);
      // emplace keeps an existing entry, so pos holds either the old index or the one the new memo
      // is about to get. The key takes 21 bits per axis and stays unique while a LOD spans at most
      // 2^21 BTs along an axis.
      auto [pos, fresh] = memoIndex.emplace(memoKey, memo.size());
      if (fresh) {
        memo.emplace_back();
        cache.SetOrigin(bt, true);
        memo.back().any = cache.GetSurfaceMask({0, 0, 0}, memo.back().mask);
      }
      const uint8_t* surface = memo[pos->second].mask;
      const bool any = memo[pos->second].any;
      ++c.visited;
      uint8_t block[64];
      int64_t cleared = 0;
      if (!any) {
        // No surface voxel in this BT: the block is wiped without looking at its elements and
        // counts as one, even if it was zero before, so it still reaches the erase test below.
        std::memset(block, 0, 64);
        cleared = 1;
      } else {
        // The edits go to a copy, so a block that turns out unchanged never asks for write access.
        std::memcpy(block, it.GetMask(), 64);
        if (bits == 1) {
          bool changed = false;
          for (int i = 0; i < 64; ++i) {
            const uint8_t v = uint8_t(block[i] & surface[i]);
            changed = changed || v != block[i];
            block[i] = v;
          }
          cleared = changed ? 1 : 0;
        } else {
          const uint32_t bytesPer = bits >= 8 ? bits / 8 : 0;
          uint32_t hiddenCount = 0;
          for (uint32_t e = 0; e < elements; ++e) {
            // De-interleave the element index into the block's key axes.
            uint32_t a = 0, b = 0, cc = 0;
            // Bits 0, 3, 6 of e form a, bits 1, 4, 7 form b and bits 2, 5, 8 form cc. For e = 13
            // (binary 1101) that gives a = 3, b = 0, cc = 1.
            for (uint32_t bit = 0; bit < 3; ++bit) {
              a |= ((e >> (3 * bit)) & 1) << bit;
              b |= ((e >> (3 * bit + 1)) & 1) << bit;
              cc |= ((e >> (3 * bit + 2)) & 1) << bit;
            }
            uint32_t p[3] = {a, b, cc};
            if (shape.exchanged) std::swap(p[1], p[2]);
            // The voxel at the element's low corner decides, as an index into the surface mask.
            // off + p must stay below 8 per axis, for example 4 + 3 = 7.
            const uint32_t idx = ke::database::MortonIndex(off[0] + p[0], off[1] + p[1], off[2] + p[2]);
            if (Bit(surface, idx)) continue;
            ++hiddenCount;
            if (bits < 8) {
              // Widths are powers of two, so an element stays within one byte. With 4 bits, e = 3
              // starts at bit 12: byte 1, mask 0xF0.
              const uint32_t bitPos = e * bits;
              const uint8_t mask = uint8_t(((1u << bits) - 1) << (bitPos & 7));
              if (block[bitPos >> 3] & mask) {
                block[bitPos >> 3] &= uint8_t(~mask);
                ++cleared;
              }
            } else {
              uint8_t* v = block + e * bytesPer;
              bool nonzero = false;
              for (uint32_t i = 0; i < bytesPer; ++i) nonzero = nonzero || v[i] != 0;
              if (nonzero) {
                std::memset(v, 0, bytesPer);
                ++cleared;
              }
            }
          }
          // The widest elements: a block of only hidden voxels is cleared whole.
          if (bits >= 256 && hiddenCount == elements) {
            // The count is set to 1 whether two elements were cleared or none, so a block that was
            // already zero also goes on to the erase test.
            std::memset(block, 0, 64);
            cleared = 1;
          }
        }
      }
      if (cleared == 0) continue;
      c.cleared += cleared;
      bool zero = true;
      for (int i = 0; i < 64 && zero; ++i) zero = block[i] == 0;
      // Erasing happens during the walk; the iterator is next used by the loop's Next(). Without
      // eraseEmpty a zeroed block stays in the LOD.
      if (eraseEmpty && zero) {
        it.EraseCurrentBt();
        ++c.erased;
      } else if (uint8_t* m = it.GetMaskForWrite()) {
        std::memcpy(m, block, 64);
      }
    }
  }
  return c;
}

// The box aligned outwards to the cell and cut into n parts per axis (z outer, then y, then x).
std::vector<Box3<int>> SplitBox(Box3<int> box, uint64_t cell, int n)
{
  KmBoxIAlign(box, cell);
  std::vector<Box3<int>> out;
  auto parts = [&](int32_t lo, int32_t hi, std::vector<std::pair<int32_t, int32_t>>& r) {
    // The box was aligned first, so the division by cell is exact. The first parts take the
    // remainder: 10 cells in 4 parts give 3, 3, 2, 2. With fewer cells than parts the empty ones
    // are dropped, and an axis without cells leaves no box at all.
    const int64_t cells = (int64_t(hi) - lo) / int64_t(cell);
    int64_t start = lo;
    for (int i = 0; i < n; ++i) {
      const int64_t size = cells / n + (i < cells % n ? 1 : 0);
      if (size > 0) r.emplace_back(int32_t(start), int32_t(start + size * int64_t(cell)));
      start += size * int64_t(cell);
    }
  };
  std::vector<std::pair<int32_t, int32_t>> px, py, pz;
  parts(box.min.x, box.max.x, px);
  parts(box.min.y, box.max.y, py);
  parts(box.min.z, box.max.z, pz);
  for (auto& z : pz)
    for (auto& y : py)
      for (auto& x : px) out.push_back(KmBoxIMake(x.first, y.first, z.first, x.second, y.second, z.second));
  return out;
}

// Runs body(i) for every piece on the frame-task pool (or here without one), one chunk per thread.
template <typename TBody>
void RunPieces(size_t count, TBody body)
{
  ke::FramePool* pools = ke::GetAppFramePool();
  // Zero pieces end here as well, so count - 1 below cannot become -1.
  if (!pools || count == 0) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  ke::ThreadPool& pool = pools->GetPool(false);
  // body and the totals it adds to are held by reference, so every chunk has to finish before this
  // call returns. Chunks run at the same time, hence the callers' mutex.
  pool.ParallelFor(0, int(count) - 1, uint64_t(std::max<int64_t>(pool.GetThreadCount(), 1)), true,
                   [&](int from, int to) {
                     for (int i = from; i < to; ++i) body(size_t(i));
                   });
}

} // namespace

// Returns {cleared, erased, visited, 0}, with -1 in x when the layer or the occupancy layer is not
// found. With a box, the box is cut into pieces; without one, the layer's own coarse BTs serve as
// pieces.
TVector4<int> _KmVPlotterHead::RemoveHiddenVoxels(const TVector2<int>& lods, int32_t layerId, bool useSurfaceLod,
                                                  const Box3<int>* aabb, bool eraseEmpty, int32_t cacheMode)
{
  if (useSurfaceLod) {
    gLog << "WARN: _KmVPlotterHead::_RemoveHiddenVoxels: cannot use surface LOD data, branch not tested and "
            "probably broken!\n";
  }
  ILayer* layer = mManager ? mManager->GetLayerSafe(layerId) : nullptr;
  if (!layer) return {-1, 0, 0, 0};
  // mManager needs no test here: a null one has already left layer null and returned.
  ILayer* occupancy = mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
  if (!occupancy) {
    KE_LOG_ERROR("_KmVPlotterHead::RemoveHiddenVoxels: no occupancy layer ({})", mName);
    return {-1, 0, 0, 0};
  }
  const uint32_t N = 1u << layer->GetAttribBitExponent();
  // The width is tested first, so the flag is used up only when a warning is really due.
  if ((N < 4 || N > 64) && gNotTestedWarning.exchange(false)) {
    gLog << "WARN: _KmVPlotterHead::_RemoveHiddenVoxels: Not tested for attribBitC=" << N << "!\n";
  }
  if (lods.x > lods.y) return {0, 0, 0, 0};
  Counts total;
  std::mutex totalMutex;
  const int64_t threads = ke::GetAppFramePool() ? ke::GetAppFramePool()->GetPool(false).GetThreadCount() : 1;
  if (aabb) {
    LayerLod* occLod = occupancy->GetLod(uint32_t(std::max(lods.x, 0)));
    // Voxel edge at the first LOD: level 2 gives 4, so a corner at 6 is reported. The box is still
    // processed after the warning.
    const int64_t v = occLod ? int64_t(1) << occLod->GetLevel() : 1;
    auto aligned = [v](int32_t a) { return (int64_t(a) % v) == 0; };
    if (!aligned(aabb->min.x) || !aligned(aabb->min.y) || !aligned(aabb->min.z))
      KE_LOG_WARN("Low corner ({}) of the input aabb is not aligned to voxel boundary ({})",
                  fmt::format("[{}, {}, {}]", aabb->min.x, aabb->min.y, aabb->min.z), v);
    if (!aligned(aabb->max.x) || !aligned(aabb->max.y) || !aligned(aabb->max.z))
      KE_LOG_WARN("Upper corner ({}) of the input aabb is not aligned to voxel boundary (({})",
                  fmt::format("[{}, {}, {}]", aabb->max.x, aabb->max.y, aabb->max.z), v);
    const uint64_t cell = occLod ? uint64_t(1) << occLod->GetBtEdgeExponent() : 8;
    const int64_t extent = std::max({int64_t(aabb->max.x) - aabb->min.x, int64_t(aabb->max.y) - aabb->min.y,
                                     int64_t(aabb->max.z) - aabb->min.z});
    // At most 2 x 2 x 2 = 8 pieces below an extent of 2048, otherwise at most 64. The extent is
    // taken in 64 bits because the difference of two ints can overflow.
    const std::vector<Box3<int>> pieces = SplitBox(*aabb, cell, extent < 2048 ? 2 : 4);
    RunPieces(pieces.size(), [&](size_t i) {
      Counts sum;
      for (int32_t l = lods.x; l <= lods.y; ++l) {
        LayerLod* lod = layer->GetLod(uint32_t(l));
        if (!lod) continue;
        Box3<int> grid = KmScaleBoxToLayerGrid(pieces[i], layer->GetAttribBitExponent(), lod->GetBtEdgeExponent());
        // Both corners down to the LOD's BT grid: a coarse BT that several
        // pieces touch then belongs to exactly one of them.
        const int32_t mask = ~int32_t((uint64_t(1) << lod->GetBtEdgeExponent()) - 1);
        // With exponent 5 the neighbours [0, 40) and [40, 96) become [0, 32) and [32, 96). A piece
        // that lies inside one BT collapses to nothing and is skipped.
        grid.min = {grid.min.x & mask, grid.min.y & mask, grid.min.z & mask};
        grid.max = {grid.max.x & mask, grid.max.y & mask, grid.max.z & mask};
        if (KmBoxIIsEmpty(grid)) continue;
        sum.Add(RemoveCore(layer, occupancy, l, l, &grid, eraseEmpty, cacheMode));
      }
      std::lock_guard<std::mutex> lock(totalMutex);
      total.Add(sum);
    });
  } else {
    std::vector<Box3<int>> pieces;
    int32_t floor = 0;
    // floor goes in as the lowest LOD not to split at and comes back as the LOD whose BTs became
    // the pieces. The inverted box asks for the entire layer.
    SplitIntoBtPieces(pieces, layer, floor, uint64_t(std::max<int64_t>(threads, 1)),
                      KmBoxIMake(0, 0, 0, -1, -1, -1));
    const int32_t L = floor;
    // The inverted box coming back means no LOD had enough BTs to split, so the range runs in one
    // go on the calling thread.
    const bool whole = pieces.size() == 1 && pieces[0].min.x > pieces[0].max.x;
    if (whole) {
      total.Add(RemoveCore(layer, occupancy, lods.x, lods.y, nullptr, eraseEmpty, cacheMode));
    } else {
      // A BT above LOD L can span several pieces, so the pieces stop at L and the coarser LODs
      // follow afterwards on this thread. With L = 2 and LODs 0 to 4, the pieces do 0 to 2 and the
      // last call does 3 and 4.
      const int32_t top = std::min(L, lods.y);
      RunPieces(pieces.size(), [&](size_t i) {
        const Counts sum = RemoveCore(layer, occupancy, lods.x, top, &pieces[i], eraseEmpty, cacheMode);
        std::lock_guard<std::mutex> lock(totalMutex);
        total.Add(sum);
      });
      const int32_t f = std::max(L + 1, lods.x);
      if (f <= lods.y) total.Add(RemoveCore(layer, occupancy, f, lods.y, nullptr, eraseEmpty, cacheMode));
    }
  }
  // Counting is done in 64 bits; results beyond the int range are reported as INT32_MAX.
  auto clampInt = [](int64_t v) { return int(std::min<int64_t>(v, INT32_MAX)); };
  return {clampInt(total.cleared), clampInt(total.erased), clampInt(total.visited), 0};
}

TVector4<int> _KmVPlotterHead::RemoveHiddenVoxelsInLayers(const TVector2<int>& lods, const int32_t* layers,
                                                          int32_t count, bool allMaterialLayers, bool useSurfaceLod,
                                                          const Box3<int>* aabb, bool eraseEmpty, int32_t cacheMode)
{
  std::vector<int32_t> ids;
  // A null list selects the four slots below instead, and a negative count is read as zero. Layers
  // run one after another; only the work within a layer is spread over threads.
  if (layers) ids.assign(layers, layers + std::max(count, 0));
  else ids = {mSlots[kSlotColor32], mSlots[kSlotN16], mSlots[kSlotMetallicity4], mSlots[kSlotRoughness4]};
  TVector4<int> sum{0, 0, 0, 0};
  auto add = [&sum](const TVector4<int>& r) { sum.x += r.x, sum.y += r.y, sum.z += r.z, sum.w += r.w; };
  for (int32_t id : ids) add(RemoveHiddenVoxels(lods, id, useSurfaceLod, aabb, eraseEmpty, cacheMode));
  if (allMaterialLayers && mManager) {
    std::vector<KE_VOLUME_MAT::MaterialLayer> mats;
    KE_VOLUME_MAT::gBaseMatTable.GetMaterialLayers(mManager, 0, mats);
    for (const KE_VOLUME_MAT::MaterialLayer& m : mats)
      if (m.layer) add(RemoveHiddenVoxels(lods, m.id, useSurfaceLod, aabb, eraseEmpty, cacheMode));
  }
  return sum;
}
