// Atlas element references for the object tests, made apart from the legacy
// scene's records (the atlas agent's object records share their names).
#include "game_volume/kmVolumeAgentAtlasGraph.h"

#include <deque>

namespace mtest {

void* NewAtlasRef(int32_t x, int32_t y, int32_t z, int16_t collection, int8_t lod)
{
  static std::deque<_AtlasElmRef> refs;
  refs.push_back({x, y, z, collection, lod});
  return &refs.back();
}

uint8_t AtlasElmPresent() { return _AtlasElm::kPresent; }

} // namespace mtest
