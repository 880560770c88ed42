// The voxel world driver's geometry-reload request: a script asks for it (KE:ReloadGeometry)
// and the driver's update honours it by reloading the geometry assets from disk. No
// geometry asset type is imported yet, so nothing takes the request so far.
#pragma once

#include <atomic>

namespace ke::studio {

inline std::atomic<bool> GeometryReloadRequest{false};

} // namespace ke::studio
