// The atlas element of a voxel object's volume record, for the ray query
// (kept apart: the atlas agent's object records share names with the legacy
// scene's).
#include "KmVolumeIsect.h"

#include "game_volume/kmVolumeAgentAtlasGraph.h"

#include <cstring>

int32_t KmAtlasRefCollection(const _AtlasElmRef& ref) { return ref.collectionId; }

bool KmAtlasElmCopy(const _AtlasElmRef& ref, const _KmVPlotterHead& atlas, uint8_t out[32])
{
  const _AtlasElm e = KEPlotterAgent::_AtlasGraphAgent::GetAtlasElmCopy(ref, atlas, 0);
  std::memcpy(out, e.bytes, 32);
  return e.State() == _AtlasElm::kPresent;
}
