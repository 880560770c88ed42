// N16 normals: a unit direction packed into 16 bits (bit 15 the sign of z,
// bits 7..14 the y angle, bits 0..6 the x angle). Decoding lives here, at the
// bottom of the tree, because the direction sample sets build their N16 maps
// with it; the voxel layers and the server decode stored normals the same way.
#pragma once

#include <cstdint>

namespace ke::math {

struct Direction3f
{
  float x, y, z;
};

// Single-precision throughout, so every side decodes the same bits.
Direction3f UnpackDirection15(uint16_t n);

} // namespace ke::math
