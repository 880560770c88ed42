// Atlas objects as renderer entities: the legacy voxel scene's object table as the atlas
// binding reads it, and where an atlas element keeps its box. The legacy scene keeps no
// object table in this system yet; a world without one (the default) finds every object
// slot free, so atlas specs fail to bind (-1) without a log line.
#pragma once

#include "game_volume/kmVolumeAgentAtlasGraph.h"
#include "LegacyGraphics/KmTransform.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ke::studio {

// One legacy voxel object: its name, its transform, and its extension list, whose first
// entry tagged _AtlasGraphAgent::kAtlasRefTag holds its database segment pointer
// (an _AtlasElmRef: block position, collection, level).
struct LegacyAtlasObject
{
  std::string name;
  _KmTransform transform;
  _KmLegacyVoxelObject object{nullptr};
  // The physics body while the legacy physics moves the object: its velocity (metres per
  // second), its extrapolation weight (used only while extrapolate is set) and its last
  // step on the legacy simulation clock (microseconds).
  struct Body
  {
    TVector3<float> velocity{0.0f, 0.0f, 0.0f};
    float extrapolationWeight = 0.0f;
    bool extrapolate = false;
    int64_t lastStepUs = 0;
  };
  std::optional<Body> body;
};

class ILegacyObjectTable
{
public:
  virtual ~ILegacyObjectTable() = default;
  // The object in the slot; null for a free slot or an index outside the table.
  virtual const LegacyAtlasObject* GetObject(int32_t index) const = 0;
};

// The element's box: bytes 4..27 as six little-endian i32 (minimum x, y, z, maximum x,
// y, z) in voxel units; bytes 0..3 are the state, entry sdp, depth and level bytes.
KmAabbI AtlasElementBox(const _AtlasElm& element);
void SetAtlasElementBox(_AtlasElm& element, const KmAabbI& box);

} // namespace ke::studio
