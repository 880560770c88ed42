// What the server's statistics tables read of the world: the voxel stream's client slots
// and the content of the registered collections, as plain records.
#include "VoxelFirstScene.h"

#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "game_core/Streaming/kmStreaming.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>

namespace ke::studio {

void VoxelFirstScene::GetStreamingSlotStats(std::vector<StreamingSlotStats>& out)
{
  const kmstreaming::_KmStreaming& streaming = kmstreaming::KmGetStreaming();
  for (const auto& slot : streaming.mClients) {
    if (!slot.IsLive()) continue;
    const kmstreaming::FlowControl::ConnectionRecord& r = slot.record;
    StreamingSlotStats s;
    s.clientId = slot.gid;
    s.stallingSendBPS = r.params.stallingSendBytesPerSec;
    s.freqRatio = r.silence.fraction;
    s.dataRatio = r.dataVolume.fraction;
    s.lagRatio = r.lag.fraction;
    s.lagDeviation = r.peer.lag;
    s.lagMult = r.peer.lagFraction;
    s.lagState = r.peer.lagState;
    s.freqMult = r.peer.frequencyFraction;
    s.freqState = r.peer.frequencyState;
    out.push_back(s);
  }
}

bool VoxelFirstScene::GetCollectionName(uint32_t id, std::string& name)
{
  const _KmProjCore* core = KmGetProjCore();
  if (!core || id >= uint32_t(std::max(core->mHeads.mCount, 0)) || !core->mHeads.mHeads[id]) return false;
  name = core->mHeads.mHeads[id]->GetName();
  return true;
}

void VoxelFirstScene::GetVolumeDbInfo(std::vector<VolumeCollectionInfo>& out)
{
  const _KmProjCore* core = KmGetProjCore();
  if (!core) return;
  // Collection 2 holds no content of its own.
  for (int32_t id : {0, 1, 3}) {
    if (id >= core->mHeads.mCount || !core->mHeads.mHeads[id]) continue;
    const _KmVPlotterHead& head = *core->mHeads.mHeads[id];
    VolumeCollectionInfo info;
    info.id = uint32_t(id);
    info.name = head.GetName();
    info.penCount = uint32_t(std::max(head.GetRecordCount(), 0));
    const database::ILayerManager* manager = head.GetLayerManager();
    for (uint32_t p = 0; p < info.penCount; ++p) {
      if (p >= uint32_t(_KmVPlotterHead::kLodRecordCount)) {
        info.penOutOfRange = true;
        break;
      }
      const _KmVPlotterHead::LodRecord& record = head.GetLodRecord(int32_t(p));
      VolumePenInfo pen;
      for (uint32_t d = 0; d < uint32_t(_KmVPlotterHead::kSlotCount); ++d) {
        const _KmVPlotterHead::SlotEntry& e = record.slots[d];
        if (e.id < 0) {
          ++pen.unusedCount;
          continue;
        }
        VolumeDescriptorInfo descriptor;
        descriptor.index = d;
        descriptor.layerIdx = uint32_t(e.id);
        descriptor.lodIndex = uint32_t(e.lodIndex);
        const database::ILayer* now = manager ? manager->GetLayerSafe(e.id) : nullptr;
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

} // namespace ke::studio
