// The spring tool as the vehicle control reaches it when a user presses M. The tool
// itself is the legacy editing tools'; until they are linked in, a request only counts.
#include "VoxelFirstScene.h"

namespace ke::studio {

void VoxelFirstScene::PickLegacyObjectWithSpring(int32_t, const LegacyUserControl&) { ++legacySpringRequests; }

} // namespace ke::studio
