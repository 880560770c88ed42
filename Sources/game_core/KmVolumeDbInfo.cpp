/*
 * Reads the plotter heads held by the project core and appends one plain record per registered
 * collection to the caller's vector. Each pen's slots are sorted into descriptors in use and a
 * count of unused ones. A slot's layer pointer is compared with the layer manager's current answer
 * before anything is read through it.
 */
#include "KmVolumeDbInfo.h"

#include "Database/Private/LayerManager.h"
#include "KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>

void KmCollectVolumeDbInfo(std::vector<KmVolumeCollectionInfo>& out)
{
  const _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  for (int32_t id : {0, 1, 3}) {
    if (id >= core->mHeads.mCount || !core->mHeads.mHeads[id]) continue;
    const _KmVPlotterHead& head = *core->mHeads.mHeads[id];
    KmVolumeCollectionInfo info;
    info.id = uint32_t(id);
    info.name = head.GetName();
    // Clamped before the cast, as a negative count would wrap to a huge unsigned number.
    info.penCount = uint32_t(std::max(head.GetRecordCount(), 0));
    const ke::database::ILayerManager* manager = head.GetLayerManager();
    for (uint32_t p = 0; p < info.penCount; ++p) {
      // penCount keeps the head's full count, so after this stop it is larger than pens.size().
      if (p >= uint32_t(_KmVPlotterHead::kLodRecordCount)) {
        info.penOutOfRange = true;
        break;
      }
      const _KmVPlotterHead::LodRecord& record = head.GetLodRecord(int32_t(p));
      KmVolumePenInfo pen;
      for (uint32_t d = 0; d < uint32_t(_KmVPlotterHead::kSlotCount); ++d) {
        const _KmVPlotterHead::SlotEntry& e = record.slots[d];
        if (e.id < 0) {
          ++pen.unusedCount;
          continue;
        }
        KmVolumeDescriptorInfo descriptor;
        descriptor.index = d;
        descriptor.layerIdx = uint32_t(e.id);
        descriptor.lodIndex = uint32_t(e.lodIndex);
        const ke::database::ILayer* now = manager ? manager->GetLayerSafe(e.id) : nullptr;
        // Without a manager, now is null and no descriptor counts as consistent; its name, hasLod
        // and btCount then keep their defaults.
        descriptor.consistent = e.layer && now == e.layer;
        if (descriptor.consistent) {
          descriptor.layerName = e.layer->GetName();
          descriptor.hasLod = e.lod != nullptr;
          if (e.lod) descriptor.btCount = e.lod->GetBtCount();
        }
        pen.layers.push_back(std::move(descriptor));
      }
      info.pens.push_back(std::move(pen));
    }
    out.push_back(std::move(info));
  }
}
