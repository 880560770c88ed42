// The atlas element reference of the vehicle bench's tire, made apart from
// the legacy scene's records (the atlas agent's object records share their
// names).
#include "game_volume/kmVolumeAgentAtlasGraph.h"

#include <cstdint>

void* VehicleBenchAtlasRef()
{
  static _AtlasElmRef ref{0, 0, 0, 0, 0};
  return &ref;
}

uint8_t VehicleBenchAtlasPresent()
{
  return _AtlasElm::kPresent;
}
