// Geometric reads of one BT occupancy mask (Morton order: u64 word o is
// octant o, byte j of it sub-octant j, bit k voxel k; x in bit 0, y in 1, z in 2).
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>

namespace ke::database {

// Bounds of the set voxels of a BT with minimum corner c and edge 2^e units;
// the invalid box for an empty mask.
Box3<int>& GetBtMaskBounds(Box3<int>& out, const uint8_t mask[64], const int32_t corner[3], uint32_t e);

// One octant word (low half first) from Morton order to row order: output
// bit x + 4y + 16z holds voxel (x, y, z), so 4-bit groups are rows along x.
void OctantWordToLinearOrder(const uint32_t in[2], uint32_t out[2]);

} // namespace ke::database
