// N16 normal generation from the occupancy of neighbours, and the content
// bounds of the occupancy layer.
#include "KmBoxI.h"
#include "kmVolumeBlockShape.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/Direction15.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;

// Derives two things from stored voxels: a packed direction for occupied voxels whose
// neighbourhood yields one, and the box that occupied blocks or voxels fill. GenNormals walks LOD
// 0 of one source layer, writes to the N16 layer, then post-processes the touched box. On the
// bounds side _GetLodContentAABB measures one LOD, and GetContentAABB and GetContentAABBDcFast
// call it over a LOD range and merge the results differently. Finished boxes are half-open, and
// min above max means empty, which is why accumulation starts from Box3<int>(true).
Box3<int> KmScaleBoxToLayerGrid(const Box3<int>& box, uint32_t attribBitExponent, uint32_t btEdgeExponent);

namespace {

// Grows b to hold a point, clamping 64-bit coordinates to the int range first. The point enters
// max unchanged, so max stays inclusive until GenNormals adds one voxel step.
void Extend(Box3<int>& b, int64_t x, int64_t y, int64_t z)
{
  auto c = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
  b.min = {std::min(b.min.x, c(x)), std::min(b.min.y, c(y)), std::min(b.min.z, c(z))};
  b.max = {std::max(b.max.x, c(x)), std::max(b.max.y, c(y)), std::max(b.max.z, c(z))};
}

// Widths must be one bit or whole bytes. At 2 or 4 bits the byte count would be 0 and each element
// would read as empty.
bool ValueNonZero(const uint8_t* m, uint32_t element, uint32_t bits)
{
  if (bits == 1) return (m[element >> 3] >> (element & 7)) & 1;
  const uint32_t bytes = bits / 8;
  for (uint32_t i = 0; i < bytes; ++i)
    if (m[element * bytes + i]) return true;
  return false;
}

} // namespace

// A false return means a needed layer, LOD or record is absent, and outAabb is then untouched.
// True does not promise that a normal was written: with nothing to convert, outAabb receives an
// empty box.
bool _KmVPlotterHead::GenNormals(const Box3<int>* aabb, bool rebuildLods, Box3<int>* outAabb)
{
  ILayer* n16 = mManager && mSlots[kSlotN16] >= 0 ? mManager->GetLayerSafe(mSlots[kSlotN16]) : nullptr;
  if (!n16) {
    KE_LOG_ERROR("N16 layer not initialized");
    return false;
  }
  ILayer* source = nullptr;
  // The first non-empty layer with a LOD 0 wins, so kSlotVolume serves only when the three before
  // it offer nothing.
  for (int32_t slot : {kSlotColor32, kSlotColor16, int32_t(4), kSlotVolume}) {
    ILayer* l = mSlots[slot] >= 0 ? mManager->GetLayerSafe(mSlots[slot]) : nullptr;
    if (l && !l->IsEmpty() && l->GetLod(0)) {
      source = l;
      break;
    }
  }
  if (!source || !n16->GetLod(0) || mRecordCount < 1 || !mRecords[0].slots[0].lod) return false;

  const uint32_t k = source->GetAttribBitExponent();
  const uint32_t bits = 1u << k;
  // Element box of the source's BT on its key axes, and the y/z exchange of 16-bit sources.
  const KmBlockShape shape = KmBlockShapeOf(k);
  const uint32_t (&edge)[3] = shape.edge;
  const bool exchanged = k == 4;
  LayerLod* src = source->GetLod(0);
  LayerLod* dst = n16->GetLod(0);
  ke::database::ReadBtIterator it;
  Box3<int> grid;
  if (aabb) {
    grid = KmScaleBoxToLayerGrid(*aabb, k, src->GetBtEdgeExponent());
    // Outwards: the iterator would drop the blocks the box only partly covers.
    KmBoxIAlign(grid, uint64_t(1) << src->GetBtEdgeExponent());
    src->ReadBtIteratorAabb(it, &grid, false);
  } else {
    src->ReadBtIterator(it, false);
  }
  Box3<int> W(true);
  const uint32_t level = src->GetLevel();
  const uint32_t elements = 512 / bits;
  for (; it.IsValid(); it.Next()) {
    if (it.HasNoMaskData()) continue;
    const uint8_t* m = it.GetMask();
    const BtKey key = it.GetBtPosition();
    for (uint32_t e = 0; e < elements; ++e) {
      if (!ValueNonZero(m, e, bits)) continue;
      // Undoes the Morton order: every third bit of e belongs to the same axis. For e = 13 (binary
      // 1101), bits 0 and 3 give a = 3, bit 1 gives b = 0 and bit 2 gives c = 1.
      uint32_t a = 0, b = 0, c = 0;
      for (uint32_t bit = 0; bit < 3; ++bit) {
        a |= ((e >> (3 * bit)) & 1) << bit;
        b |= ((e >> (3 * bit + 1)) & 1) << bit;
        c |= ((e >> (3 * bit + 2)) & 1) << bit;
      }
      // Block key plus local element, scaled to level-0 units in 64 bits. Key 2, edge 8, a = 3 and
      // level 1 give (16 + 3) * 2 = 38.
      int64_t v[3] = {(int64_t(key.x) * edge[0] + a) << level, (int64_t(key.y) * edge[1] + b) << level,
                      (int64_t(key.z) * edge[2] + c) << level};
      // A 16-bit source keeps z on its second key axis, so the swap restores x, y, z before the
      // neighbours are sampled.
      if (exchanged) std::swap(v[1], v[2]);
      const TVector3<int> p{int32_t(v[0]), int32_t(v[1]), int32_t(v[2])};
      TVector3<float> n;
      CalcVoxelNormalFromNeighbours(mRecords[0], n, p, false, nullptr);
      // A zero vector has no direction to pack, so the voxel stays unwritten and does not grow W.
      if (std::max({std::fabs(n.x), std::fabs(n.y), std::fabs(n.z)}) <= 0.0f) continue;
      // The N16 layer is addressed with y and z exchanged, while p itself stays in plain order for
      // W.
      KmWriteVoxel16(*dst, {p.x, p.z, p.y}, ke::math::PackDirection15(n.x, n.y, n.z));
      Extend(W, p.x, p.y, p.z);
    }
  }
  if (W.min.x <= W.max.x) {
    const int64_t step = int64_t(1) << level;
    // W.max still holds the lowest corner of the outermost voxels, so one voxel edge is added to
    // make it exclusive. At level 1, a last voxel at 10 gives 12. The 64-bit sum stops at INT_MAX
    // instead of wrapping.
    W.max = {int32_t(std::min<int64_t>(int64_t(W.max.x) + step, INT_MAX)),
             int32_t(std::min<int64_t>(int64_t(W.max.y) + step, INT_MAX)),
             int32_t(std::min<int64_t>(int64_t(W.max.z) + step, INT_MAX))};
    KmBoxIAlign(W, uint64_t(1) << dst->GetBtEdgeExponent());
    // Runs before the LOD rebuild, so the coarser LODs are derived from LOD 0 as this call leaves
    // it.
    RemoveHiddenVoxels({0, 0}, mSlots[kSlotN16], false, &W, true, 1);
    if (rebuildLods) {
      SpatialList list;
      list.mKind = 1;
      list.AddBox(W);
      RebuildLods(mSlots[kSlotN16], 0, int32_t(n16->GetLodCount()) - 1, true, list, false, 0);
    }
  }
  if (outAabb) *outAabb = W;
  return true;
}

// ---- content bounds

namespace {

bool Inside(const Box3<int>& b, int64_t x, int64_t y, int64_t z)
{
  return x >= b.min.x && x < b.max.x && y >= b.min.y && y < b.max.y && z >= b.min.z && z < b.max.z;
}

// Applies a 4x4 matrix stored by columns, with the translation in m[12] to m[14] and the bottom
// row ignored. The upper clamp is the largest float below 2^31, so the result fits an int32.
// Infinite or NaN values become 0, since converting them to an integer is undefined.
void TransformPoint(const float* m, int64_t x, int64_t y, int64_t z, int64_t out[3])
{
  const float fx = float(x), fy = float(y), fz = float(z);
  for (int i = 0; i < 3; ++i) {
    const float v = m[i] * fx + m[4 + i] * fy + m[8 + i] * fz + m[12 + i];
    out[i] = std::isfinite(v) ? int64_t(std::clamp(v, -2147483648.0f, 2147483520.0f)) : 0;
  }
}

// Corners of [lo, hi) (hi exclusive) inside b, through the transform when given.
bool BoxInside(const Box3<int>& b, const int64_t lo[3], const int64_t hi[3], const float* m)
{
  // hi is exclusive, so hi - 1 is the last point to test. With a transform the hi corners are
  // tested as they are, so a box flush with b's max face counts as outside; the caller then merely
  // repeats an extension that changes nothing.
  if (!m) return Inside(b, lo[0], lo[1], lo[2]) && Inside(b, hi[0] - 1, hi[1] - 1, hi[2] - 1);
  for (int c = 0; c < 8; ++c) {
    int64_t t[3];
    TransformPoint(m, c & 1 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 4 ? hi[2] : lo[2], t);
    if (!Inside(b, t[0], t[1], t[2])) return false;
  }
  return true;
}

// With a transform, b grows by the axis-aligned hull of all eight moved corners, because a
// rotation can make any of them the extreme one.
void ExtendBy(Box3<int>& b, const int64_t lo[3], const int64_t hi[3], const float* m)
{
  auto c = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
  if (!m) {
    b.min = {std::min(b.min.x, c(lo[0])), std::min(b.min.y, c(lo[1])), std::min(b.min.z, c(lo[2]))};
    b.max = {std::max(b.max.x, c(hi[0])), std::max(b.max.y, c(hi[1])), std::max(b.max.z, c(hi[2]))};
    return;
  }
  for (int k = 0; k < 8; ++k) {
    int64_t t[3];
    TransformPoint(m, k & 1 ? hi[0] : lo[0], k & 2 ? hi[1] : lo[1], k & 4 ? hi[2] : lo[2], t);
    b.min = {std::min(b.min.x, c(t[0])), std::min(b.min.y, c(t[1])), std::min(b.min.z, c(t[2]))};
    b.max = {std::max(b.max.x, c(t[0])), std::max(b.max.y, c(t[1])), std::max(b.max.z, c(t[2]))};
  }
}

// Both boxes are half-open, so sharing a face is no overlap: [0, 8) and [8, 16) give false.
bool Overlaps(const Box3<int>& b, const int64_t lo[3], const int64_t hi[3])
{
  return lo[0] < b.max.x && b.min.x < hi[0] && lo[1] < b.max.y && b.min.y < hi[1] && lo[2] < b.max.z &&
         b.min.z < hi[2];
}

} // namespace

// bounds selects blocks and, at voxel precision, voxels, but does not clip the result: a voxel
// straddling its edge adds its full extent. wholeBlocks overrides voxelPrecision and takes no
// account of finer.
Box3<int> _KmVPlotterHead::_GetLodContentAABB(const LodRecord& record, bool voxelPrecision, const LodRecord* finer,
                                              const Box3<int>* bounds, const float* transform, bool wholeBlocks)
{
  Box3<int> B(true);
  const LayerLod* lod = record.slots[kSlotVolume].lod;
  if (!lod || lod->GetBtCount() == 0) return B;
  const LayerLod* finerLod = finer ? finer->slots[kSlotVolume].lod : nullptr;
  ke::database::ReadBtHandle cursor;
  const bool useFiner = finerLod && finerLod->GetBtCount() > 0;
  // Attaches the cursor to the finer LOD, so that MoveTo can later step it from octant to octant.
  if (useFiner) finerLod->GetBt(cursor, {0, 0, 0});
  ke::database::ReadBtIterator it;
  if (bounds) {
    Box3<int> aligned = *bounds;
    KmBoxIAlign(aligned, uint64_t(1) << lod->GetBtEdgeExponent());
    lod->ReadBtIteratorAabb(it, &aligned, wholeBlocks);
  } else {
    lod->ReadBtIterator(it, wholeBlocks);
  }
  const uint32_t e = lod->GetBtEdgeExponent();
  const int64_t E = int64_t(1) << e;
  const int64_t vs = int64_t(1) << lod->GetLevel();
  for (; it.IsValid(); it.Next()) {
    const BtKey key = it.GetBtPosition();
    const int64_t lo[3] = {int64_t(key.x) * E, int64_t(key.y) * E, int64_t(key.z) * E};
    const int64_t hi[3] = {lo[0] + E, lo[1] + E, lo[2] + E};
    // A block already inside B cannot enlarge it, which saves reading its mask. The emptiness test
    // comes first because an inverted box has no inside.
    if (B.min.x <= B.max.x && BoxInside(B, lo, hi, transform)) continue;
    if (wholeBlocks) {
      ExtendBy(B, lo, hi, transform);
      continue;
    }
    if (voxelPrecision) {
      if (!it.Exists() || it.HasNoMaskData()) continue;
      const uint8_t* m = it.GetMask();
      const bool blockInBounds = !bounds || (lo[0] >= bounds->min.x && hi[0] <= bounds->max.x &&
                                             lo[1] >= bounds->min.y && hi[1] <= bounds->max.y &&
                                             lo[2] >= bounds->min.z && hi[2] <= bounds->max.z);
      for (int w = 0; w < 8; ++w) {
        // The mask is in Morton order, so word w holds the 4x4x4 voxels of octant w. With E = 16,
        // octant 5 starts 8 units along x and z. Testing bits in the loaded word relies on
        // little-endian byte order.
        uint64_t word;
        std::memcpy(&word, m + 8 * w, 8);
        if (!word) continue;
        const int64_t half = E / 2;
        const int64_t olo[3] = {lo[0] + (w & 1) * half, lo[1] + ((w >> 1) & 1) * half, lo[2] + ((w >> 2) & 1) * half};
        const int64_t ohi[3] = {olo[0] + half, olo[1] + half, olo[2] + half};
        if (B.min.x <= B.max.x && BoxInside(B, olo, ohi, transform)) continue;
        const bool boundsTest = bounds && !blockInBounds;
        if (boundsTest && !Overlaps(*bounds, olo, ohi)) continue;
        if (useFiner) {
          // The doubled key plus the octant bits names the finer BT over this octant: key.x 3 with
          // w = 1 gives 7. Where that BT exists, the finer LOD describes the octant more closely,
          // and the coarser voxels would only widen the box.
          cursor.MoveTo({2 * key.x + (w & 1), 2 * key.y + ((w >> 1) & 1), 2 * key.z + ((w >> 2) & 1)});
          if (cursor.Exists()) continue;
        }
        for (uint32_t z = 0; z < 4; ++z)
          for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
              const uint32_t local = ke::database::MortonIndex(x, y, z);
              if (!((word >> local) & 1)) continue;
              const int64_t plo[3] = {olo[0] + x * vs, olo[1] + y * vs, olo[2] + z * vs};
              const int64_t phi[3] = {plo[0] + vs, plo[1] + vs, plo[2] + vs};
              if (boundsTest && !Overlaps(*bounds, plo, phi)) continue;
              ExtendBy(B, plo, phi, transform);
            }
      }
      continue;
    }
    if (finer && it.HasBtOrChildren(true)) continue;
    ExtendBy(B, lo, hi, transform);
  }
  return B;
}

// Merges the boxes of the LODs by plain union. Each LOD after the first passes its predecessor as
// finer; the first passes null, because LODs below it do not contribute to this result. The range
// is clamped to the existing records, and an empty range yields an empty box.
Box3<int>& _KmVPlotterHead::GetContentAABB(Box3<int>& out, int32_t firstLod, int32_t lastLod, bool voxelPrecision,
                                           const Box3<int>* bounds, const float* transform, bool wholeBlocks)
{
  const auto start = std::chrono::steady_clock::now();
  out = Box3<int>(true);
  lastLod = std::min(lastLod, mRecordCount - 1);
  firstLod = std::max(firstLod, 0);
  for (int32_t l = firstLod; l <= lastLod; ++l) {
    const Box3<int> B = _GetLodContentAABB(mRecords[l], voxelPrecision, l > firstLod ? &mRecords[l - 1] : nullptr,
                                           bounds, transform, wholeBlocks);
    if (B.min.x > B.max.x) continue;
    out.min = {std::min(out.min.x, B.min.x), std::min(out.min.y, B.min.y), std::min(out.min.z, B.min.z)};
    out.max = {std::max(out.max.x, B.max.x), std::max(out.max.y, B.max.y), std::max(out.max.z, B.max.z)};
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0.75) KE_LOG_WARN("_KmVPlotterHead::GetContentAABB : duration is suspiciously long ({} s)", seconds);
  return out;
}

// Avoids per-octant lookups in the finer LOD by comparing whole boxes of consecutive non-empty
// LODs. A side of the result changes only where a LOD reaches further than rounding the previous
// box to its own grid explains.
Box3<int>& _KmVPlotterHead::GetContentAABBDcFast(Box3<int>& out, int32_t firstLod, int32_t lastLod,
                                                 bool voxelPrecision, const Box3<int>* bounds, bool wholeBlocks)
{
  const auto start = std::chrono::steady_clock::now();
  out = Box3<int>(true);
  Box3<int> P(true);
  lastLod = std::min(lastLod, mRecordCount - 1);
  firstLod = std::max(firstLod, 0);
  for (int32_t l = firstLod; l <= lastLod; ++l) {
    if (!mRecords[l].slots[kSlotVolume].lod) continue;
    const Box3<int> C = _GetLodContentAABB(mRecords[l], voxelPrecision, nullptr, bounds, nullptr, wholeBlocks);
    if (C.min.x > C.max.x) continue;
    if (P.min.x > P.max.x) {
      out = C;
      P = C;
      continue;
    }
    const uint32_t level = mRecords[l].slots[kSlotVolume].lod->GetLevel();
    // The rounding unit is one voxel at voxel precision, otherwise a block of 8 voxels: 2 or 16
    // units at level 1.
    const uint64_t c = voxelPrecision ? uint64_t(1) << level : uint64_t(8) << level;
    Box3<int> Pa = P;
    KmBoxIAlign(Pa, c);
    // With a unit of 2, a previous minimum of 3 aligns to 2. A coarser minimum of 2 is then mere
    // rounding and is ignored, while 0 is real extra content and is taken.
    if (C.min.x < Pa.min.x) out.min.x = C.min.x;
    if (C.min.y < Pa.min.y) out.min.y = C.min.y;
    if (C.min.z < Pa.min.z) out.min.z = C.min.z;
    if (C.max.x > Pa.max.x) out.max.x = C.max.x;
    if (C.max.y > Pa.max.y) out.max.y = C.max.y;
    if (C.max.z > Pa.max.z) out.max.z = C.max.z;
    P = C;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0.75)
    KE_LOG_WARN("_KmVPlotterHead::GetContentAABBDcFast : duration is suspiciously long ({} s)", seconds);
  return out;
}
