// LOD rules of the 4-bit material attribute layers (mean over surface
// children) and of the skin cell layers (the four heaviest ids).
#include "KmBoxI.h"
#include "kmVolumePlotterHead.h"

#include "Database/Private/KmVBTCache.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <cstring>
#include <map>

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;

Box3<int> KmScaleBoxToLayerGrid(const Box3<int>& box, uint32_t attribBitExponent, uint32_t btEdgeExponent);

namespace {

inline bool MaskBit(const uint8_t* m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }
inline uint32_t Nibble(const uint8_t* m, uint32_t i) { return (m[i >> 1] >> (4 * (i & 1))) & 15; }

// Moves a cache's window so its origin is the BT (shifting when near, re-centring when far).
template <int W>
void MoveCache(_KmVBTCache<W>& cache, const BtKey& bt)
{
  cache.SetOrigin(bt, true);
}

} // namespace

int64_t _KmVPlotterHead::_CalcLodMaterial4bit(int32_t layerId, int32_t d, int32_t, const Box3<int>* box)
{
  if (box && box->min.x > box->max.x) return 0;
  ILayer* layer = mManager ? mManager->GetLayerSafe(layerId) : nullptr;
  if (!layer || d < 1) return -1;
  LayerLod* src = layer->GetLod(uint32_t(d - 1));
  LayerLod* dst = layer->GetLod(uint32_t(d));
  ILayer* occupancy = mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
  if (!src || !dst || !occupancy || !occupancy->GetLod(uint32_t(d)) || !occupancy->GetLod(uint32_t(d - 1)))
    return -1;
  const int64_t parentSize = int64_t(1) << dst->GetLevel();
  Box3<int> work = box ? *box : KmBoxIMake(-(1 << 29), -(1 << 29), -(1 << 29), 1 << 29, 1 << 29, 1 << 29);
  KmBoxIAlign(work, uint64_t(parentSize));
  work = KmScaleBoxToLayerGrid(work, layer->GetAttribBitExponent(), dst->GetBtEdgeExponent());
  KmBoxIAlign(work, uint64_t(1) << dst->GetBtEdgeExponent());

  _KmVBTCache<4> fine, coarse;
  coarse.Bind(occupancy, uint32_t(d), true);
  fine.Bind(occupancy, uint32_t(d - 1), true);
  const uint32_t e = dst->GetBtEdgeExponent(), es = src->GetBtEdgeExponent();
  // Occupancy BTs of the two LODs (8 voxels per axis).
  const uint32_t oe = occupancy->GetLod(uint32_t(d))->GetBtEdgeExponent();
  const uint32_t oes = occupancy->GetLod(uint32_t(d - 1))->GetBtEdgeExponent();
  int64_t result = 0;
  ke::database::BtIterator it;
  dst->BtIteratorAabb(it, &work, true);
  ke::database::ReadBtHandle child;
  src->GetBt(child, {0, 0, 0});
  for (; it.IsValid(); it.Next()) {
    const BtKey k = it.GetBtPosition();
    // The parent block covers 8x4x4 voxels of LOD d from this origin.
    const int64_t ox = int64_t(k.x) << e, oy = int64_t(k.y) << (e - 1), oz = int64_t(k.z) << (e - 1);
    uint8_t surface[64], fineSurface[2][64];
    MoveCache(coarse, {int32_t(ox >> oe), int32_t(oy >> oe), int32_t(oz >> oe)});
    if (!coarse.GetSurfaceMask({0, 0, 0}, surface)) continue;
    const BtKey fineBt{int32_t(ox >> oes), int32_t(oy >> oes), int32_t(oz >> oes)};
    MoveCache(fine, fineBt);
    const bool s0 = fine.GetSurfaceMask({0, 0, 0}, fineSurface[0]);
    const bool s1 = fine.GetSurfaceMask({1, 0, 0}, fineSurface[1]);
    if (!s0 && !s1) continue;
    uint8_t children[8][64];
    bool present[8] = {};
    for (int o = 0; o < 8; ++o) {
      const int i = o & 1, j = (o >> 1) & 1, kk = o >> 2;
      child.MoveTo({2 * k.x + i, 2 * k.y + j, 2 * k.z + kk});
      if (child.Exists() && !child.HasNoMaskData()) {
        std::memcpy(children[o], child.GetMask(), 64);
        present[o] = true;
      }
    }
    uint8_t parent[64] = {};
    int64_t nonZero = 0;
    for (int o = 0; o < 8; ++o) {
      if (!present[o]) continue;
      const int i = o & 1, j = (o >> 1) & 1, kk = o >> 2;
      // Child block o holds the 8x4x4 child voxels under parent voxels
      // (4i..4i+3, 2j..2j+1, 2kk..2kk+1) of the parent block.
      for (uint32_t pz = 0; pz < 2; ++pz)
        for (uint32_t py = 0; py < 2; ++py)
          for (uint32_t px = 0; px < 4; ++px) {
            uint32_t sum = 0, count = 0;
            for (uint32_t c = 0; c < 8; ++c) {
              const uint32_t cx = 2 * px + (c & 1), cy = 2 * py + ((c >> 1) & 1), cz = 2 * pz + (c >> 2);
              // The child voxel in LOD d - 1 occupancy: level-0 position over the fine BT grid.
              const int64_t vx = (int64_t(2 * k.x + i) << es) + (int64_t(cx) << (es - 3));
              const int64_t vy = (int64_t(2 * k.y + j) << (es - 1)) + (int64_t(cy) << (es - 3));
              const int64_t vz = (int64_t(2 * k.z + kk) << (es - 1)) + (int64_t(cz) << (es - 3));
              const int64_t bx = (vx >> oes) - fineBt.x, by = (vy >> oes) - fineBt.y, bz = (vz >> oes) - fineBt.z;
              if (by != 0 || bz != 0 || bx < 0 || bx > 1) continue;
              const uint32_t lx = uint32_t((vx >> (oes - 3)) & 7), ly = uint32_t((vy >> (oes - 3)) & 7),
                             lz = uint32_t((vz >> (oes - 3)) & 7);
              if (!MaskBit(fineSurface[bx], ke::database::MortonIndex(lx, ly, lz))) continue;
              sum += Nibble(children[o], ke::database::MortonIndex(cx, cy, cz));
              ++count;
            }
            const uint32_t value = sum / (count ? count : 1);
            const uint32_t pi = ke::database::MortonIndex(4 * uint32_t(i) + px, 2 * uint32_t(j) + py,
                                                          2 * uint32_t(kk) + pz);
            parent[pi >> 1] |= uint8_t(value << (4 * (pi & 1)));
            if (value) ++nonZero;
          }
    }
    if (nonZero == 0) continue;
    if (uint8_t* m = it.GetMaskForWrite()) std::memcpy(m, parent, 64);
    result += nonZero;
  }
  return result;
}

// ---- skin cells

namespace {

// A skin cell as stored: four 12-bit ids in 48 bits, four weights, six zero bytes.
void EncodeSkin(const _KmVPlotterHead::SkinCell& c, uint8_t out[16])
{
  uint64_t ids = 0;
  for (int i = 0; i < 4; ++i) ids |= uint64_t(c.id[i] & 0xFFF) << (12 * i);
  std::memset(out, 0, 16);
  for (int i = 0; i < 6; ++i) out[i] = uint8_t(ids >> (8 * i));
  for (int i = 0; i < 4; ++i) out[6 + i] = c.weight[i];
}

_KmVPlotterHead::SkinCell DecodeSkin(const uint8_t* in)
{
  uint64_t ids = 0;
  for (int i = 0; i < 6; ++i) ids |= uint64_t(in[i]) << (8 * i);
  _KmVPlotterHead::SkinCell c{};
  for (int i = 0; i < 4; ++i) {
    c.id[i] = uint16_t((ids >> (12 * i)) & 0xFFF);
    c.weight[i] = in[6 + i];
  }
  return c;
}

// 128-bit layers are addressed with y and z exchanged, like every layer of that width.
ke::database::VoxelAddress LocateSkin(const LayerLod& lod, const TVector3<int>& p)
{
  return ke::database::LocateVoxel(p.x, p.z, p.y, lod.GetLevel(), lod.GetBtEdgeExponent(), 7);
}

} // namespace

_KmVPlotterHead::SkinCell _KmVPlotterHead::ReadSkinCell(const LodRecord& record, int32_t slot, const TVector3<int>& p,
                                                        const SkinCell& defaultCell)
{
  const LayerLod* lod = record.slots[slot].lod;
  if (!lod) return defaultCell;
  const ke::database::VoxelAddress a = LocateSkin(*lod, p);
  ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(*lod, a.bt);
  if (!h.IsValid()) return defaultCell;
  return DecodeSkin(h.GetMask() + 16 * a.element);
}

int32_t _KmVPlotterHead::WriteSkinCell(const LodRecord& record, int32_t slot, const TVector3<int>& p,
                                       const SkinCell& cell)
{
  const LayerLod* lod = record.slots[slot].lod;
  if (!lod) return -1;
  const ke::database::VoxelAddress a = LocateSkin(*lod, p);
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(*lod, a.bt);
  uint8_t* m = h.GetMaskForWrite();
  if (!m) return -1;
  EncodeSkin(cell, m + 16 * a.element);
  return 0;
}

int32_t _KmVPlotterHead::MergeSkinCell(SkinCell& cell, uint16_t id, uint8_t weight)
{
  if (weight == 0) return 0;
  for (int i = 0; i < 4; ++i)
    if (cell.weight[i] != 0 && cell.id[i] == id) return -1;
  int p = 0;
  while (p < 4 && cell.weight[p] >= weight) ++p;
  if (p == 4) return 1;
  for (int i = 3; i > p; --i) cell.id[i] = cell.id[i - 1], cell.weight[i] = cell.weight[i - 1];
  cell.id[p] = id;
  cell.weight[p] = weight;
  return 0;
}

int32_t _KmVPlotterHead::_CalcLodSkin(int32_t layerId, int32_t d, const Box3<int>* box)
{
  ILayer* layer = mManager ? mManager->GetLayerSafe(layerId) : nullptr;
  if (!layer || d < 1 || d >= mRecordCount) return -1;
  LayerLod* src = layer->GetLod(uint32_t(d - 1));
  if (!src || !layer->GetLod(uint32_t(d))) return -1;
  const LodRecord& fine = mRecords[d - 1];
  const LodRecord& coarse = mRecords[d];
  if (!fine.slots[kSlotSkin128].lod || !coarse.slots[kSlotSkin128].lod) return -1;
  const int64_t s = int64_t(1) << src->GetLevel();
  const int64_t s2 = 2 * s;
  const uint32_t e = src->GetBtEdgeExponent();
  // The walk is over the parent positions that have children (LOD d with
  // parents), not over the blocks of LOD d - 1 looking for parent origins: a
  // parent's children lie in two blocks of d - 1 (one voxel thick on the single
  // axis), and the origins alone would skip a parent whose lower block is
  // absent, losing its upper block's cells at this LOD.
  Box3<int> scaled;
  if (box) {
    scaled = KmScaleBoxToLayerGrid(*box, layer->GetAttribBitExponent(), e + 1);
    KmBoxIAlign(scaled, uint64_t(1) << (e + 1));
  }
  LayerLod* parentLod = layer->GetLod(uint32_t(d));
  ke::database::ReadBtIterator it;
  parentLod->ReadBtIteratorAabb(it, box ? &scaled : nullptr, true);
  std::map<uint16_t, uint8_t> merge;
  const SkinCell none{};
  const uint32_t pe = parentLod->GetBtEdgeExponent();
  for (; it.IsValid(); it.Next()) {
    const BtKey k = it.GetBtPosition();
    // Exchanged block of 2x2x1 cells on the key axes (x, z, y): voxels (x, y, z) with y the single one.
    for (uint32_t el = 0; el < 4; ++el) {
      const int64_t vx = (int64_t(k.x) << (pe - 2)) + int64_t(el & 1) * s2;
      const int64_t vz = (int64_t(k.y) << (pe - 2)) + int64_t((el >> 1) & 1) * s2;
      const int64_t vy = int64_t(k.z) << (pe - 3);
      const TVector3<int> v{int32_t(vx), int32_t(vy), int32_t(vz)};
      if (box && (v.x < box->min.x || v.x >= box->max.x || v.y < box->min.y || v.y >= box->max.y ||
                  v.z < box->min.z || v.z >= box->max.z))
        continue;
      merge.clear();
      for (int kk = 0; kk < 2; ++kk)
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) {
            const TVector3<int> c{int32_t(v.x + i * s), int32_t(v.y + j * s), int32_t(v.z + kk * s)};
            const SkinCell cell = ReadSkinCell(fine, kSlotSkin128, c, none);
            for (int q = 0; q < 4 && cell.weight[q] != 0; ++q) {
              auto [pos, inserted] = merge.emplace(cell.id[q], cell.weight[q]);
              if (!inserted && pos->second < cell.weight[q]) pos->second = cell.weight[q];
            }
          }
      SkinCell parent{};
      for (const auto& [id, w] : merge) MergeSkinCell(parent, id, w);
      if (parent.weight[0] == 0) continue;
      if (int32_t r = WriteSkinCell(coarse, kSlotSkin128, v, parent); r < 0) return r;
    }
  }
  return 0;
}
