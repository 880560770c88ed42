// The scan's data test for children of voxel-database sources. The renderer's
// node rule takes a block to span 16 voxels of its LOD (block sdp = voxel sdp
// + 4) while a database BT holds 8 voxels per edge; the two meet because LOD
// l + 1 with l = child sdp - (LOD 0's voxel sdp + 4) has BTs exactly as large
// as the child node, and its octants are BTs of LOD l.
#include "kmRendKEVV.h"

#include "Database/Private/LayerManager.h"

namespace KERendVolume {

namespace {

// Present and with occupancy data.
bool HasVoxels(const ke::database::LayerLod* lod, const int32_t pos[3], const int32_t offset[3])
{
  const uint32_t shift = lod->GetBtEdgeExponent();
  const ke::database::BtKey key{(pos[0] >> shift) + offset[0], (pos[1] >> shift) + offset[1],
                                (pos[2] >> shift) + offset[2]};
  if (!ke::database::IsBtKeyInRange(lod->GetLodIndex(), key)) return false;
  ke::database::ReadBtHandle h;
  lod->GetBt(h, key);
  return h.IsValid() && !h.HasNoMaskData();
}

} // namespace

int32_t _KEVVRenderer::_CheckDbChildData(_Entity&, _Source& source, _RendKEVVGraphNode* node, int32_t i,
                                         const int32_t pos[3], int32_t childSdp, uint8_t& emptyGrandchildren)
{
  emptyGrandchildren = 0;
  const _RendCollection& rc = source.rendCollection;
  const int16_t first = rc.groups[_RendCollection::GROUP_BASE].first;
  const ke::database::ILayer* layer =
      first >= 0 && uint32_t(first) < rc.entryCount ? rc.entries[first].layer : nullptr;
  const ke::database::LayerLod* lod0 = layer ? layer->GetLod(0) : nullptr;
  if (!lod0) return 0;
  const int32_t l = childSdp - (int32_t(lod0->GetLevel()) + 4);
  // Finer than the finest block pair, or coarser than the layer's LODs: no
  // verdict, so the child is made and its own data decides.
  const ke::database::LayerLod* up = l + 1 >= 0 ? layer->GetLod(uint32_t(l + 1)) : nullptr;
  const ke::database::LayerLod* down = l >= 0 ? layer->GetLod(uint32_t(l)) : nullptr;
  if (!up || !down) return 0;
  const int32_t none[3] = {0, 0, 0};
  if (!HasVoxels(up, pos, none)) {
    ++stats.emptyChildren;
    _SetChildEmptyBits(node, 1u << i, true, true, kDbUserWord);
    return 1;
  }
  ++stats.childDataTests;
  for (int32_t k = 0; k < 8; ++k) {
    const int32_t offset[3] = {k & 1, (k >> 1) & 1, k >> 2};
    if (!HasVoxels(down, pos, offset)) emptyGrandchildren |= uint8_t(1u << k);
  }
  if (emptyGrandchildren == 255) {
    ++stats.emptyChildren;
    _SetChildEmptyBits(node, 1u << i, true, true, kDbUserWord);
    return 1;
  }
  return 0;
}

} // namespace KERendVolume
