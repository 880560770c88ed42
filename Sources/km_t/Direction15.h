// N16 normals: a unit direction packed into 16 bits (bit 15 the sign of z,
// bits 7..14 the y angle, bits 0..6 the x angle). Both directions live here, at
// the bottom of the tree, because the direction sample sets build their N16
// maps with them; the volume plotter and the server pack and decode stored
// normals the same way.
#pragma once

#include <cstdint>

namespace ke::math {

struct Direction3f
{
  float x, y, z;
};

// Single-precision throughout, so every side decodes the same bits.
Direction3f UnpackDirection15(uint16_t n);

// The packing UnpackDirection15 inverts; n need not be unit length but must
// not be zero. Every packed direction is non-zero (the y field is at least 1),
// so 0 stays free for "no normal".
uint16_t PackDirection15(float x, float y, float z);

} // namespace ke::math
