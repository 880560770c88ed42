#include "Scene/VoxelDataResource.h"

#include <cmath>

namespace ke::scene {

float VoxelDataResource::GetLoadLodScale() const { return std::ldexp(1.0f, mLoadLod); }

float VoxelDataResource::GetVoxelSize() const { return 1.0f / std::ldexp(1.0f, 7 - mLoadLod); }

} // namespace ke::scene
