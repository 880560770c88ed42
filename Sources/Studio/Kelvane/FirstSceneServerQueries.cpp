// What the server's statistics tables read of the world: the voxel stream's client slots
// and the content of the registered collections (game_core's reader), as plain records.
#include "VoxelFirstScene.h"

#include "game_core/KmProjCore.h"
#include "game_core/KmVolumeDbInfo.h"
#include "game_core/Streaming/kmStreaming.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <algorithm>

namespace ke::studio {

// Copies engine state out of global singletons into records the caller owns, so the statistics
// side never holds engine pointers. Live slots and their flow control figures are appended to the
// vector, which is not cleared here, so a reused one must be emptied first. Names are looked up by
// collection index.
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
  // The count is raised to at least 0 before the cast, since a negative one would become a huge
  // unsigned bound. On false, name is left untouched.
  if (!core || id >= uint32_t(std::max(core->mHeads.mCount, 0)) || !core->mHeads.mHeads[id]) return false;
  name = core->mHeads.mHeads[id]->GetName();
  return true;
}

void VoxelFirstScene::GetVolumeDbInfo(std::vector<VolumeCollectionInfo>& out) { KmCollectVolumeDbInfo(out); }

} // namespace ke::studio
