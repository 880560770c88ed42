// The front end's frame in which the voxel world last drew an R-atom with its draw flag (an
// object marked for outlining). Written by the world's draw, read by the studio's outline
// effect, which lives in a folder above this one and adopts the value.
#pragma once

#include <cstdint>

namespace ke::studio {

// No frame matches the initial value.
inline uint64_t gOutlinedFrame = ~uint64_t(0);

} // namespace ke::studio
