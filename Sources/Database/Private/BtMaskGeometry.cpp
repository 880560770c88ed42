/*
 * Reads the 512-bit Morton mask hierarchically: the bounds grow by whole octants or sub-octants
 * where these are full, and by voxels only in mixed bytes. The reordering works on 32-bit halves,
 * since the top z bit picks the half in both orders.
 */
#include "BtMaskGeometry.h"

#include <algorithm>
#include <cstring>

namespace ke::database {

namespace {

void AddCube(Box3<int>& b, int32_t x, int32_t y, int32_t z, int32_t edge)
{
  b.min = {std::min(b.min.x, x), std::min(b.min.y, y), std::min(b.min.z, z)};
  b.max = {std::max(b.max.x, x + edge), std::max(b.max.y, y + edge), std::max(b.max.z, z + edge)};
}

// Sixteen 2-bit fields: source field g goes to field h with h bits (g2, g0, g3, g1).
uint32_t HalfToLinear(uint32_t v)
{
  // Voxel (2, 1, 0) is Morton bit 10, the low bit of field 5. That field moves to h = 3, so the
  // voxel lands on bit 6 = 2 + 4 * 1.
  uint32_t r = 0;
  for (uint32_t g = 0; g < 16; ++g) {
    const uint32_t h = ((g >> 2) & 1) | ((g & 1) << 1) | (((g >> 3) & 1) << 2) | (((g >> 1) & 1) << 3);
    r |= ((v >> (2 * g)) & 3u) << (2 * h);
  }
  return r;
}

} // namespace

Box3<int>& GetBtMaskBounds(Box3<int>& out, const uint8_t mask[64], const int32_t c[3], uint32_t e)
{
  out = Box3<int>(true);
  // Octant, sub-octant and voxel edges: 4, 2 and 1 for e = 3, the smallest exponent with whole
  // voxels.
  const int32_t a = int32_t(1u << ((e - 1) & 31)), b = int32_t(1u << ((e - 2) & 31)),
                v = int32_t(1u << ((e - 3) & 31));
  for (int o = 0; o < 8; ++o) {
    uint64_t word;
    std::memcpy(&word, mask + 8 * o, 8);
    if (!word) continue;
    const int32_t px = c[0] + (o & 1) * a, py = c[1] + ((o >> 1) & 1) * a, pz = c[2] + ((o >> 2) & 1) * a;
    if (word == ~0ull) {
      AddCube(out, px, py, pz, a);
      continue;
    }
    for (int j = 0; j < 8; ++j) {
      const uint8_t byte = uint8_t(word >> (8 * j));
      if (!byte) continue;
      const int32_t qx = px + (j & 1) * b, qy = py + ((j >> 1) & 1) * b, qz = pz + ((j >> 2) & 1) * b;
      if (byte == 0xFF) {
        AddCube(out, qx, qy, qz, b);
        continue;
      }
      for (int k = 0; k < 8; ++k)
        if ((byte >> k) & 1) AddCube(out, qx + (k & 1) * v, qy + ((k >> 1) & 1) * v, qz + (k >> 2) * v, v);
    }
  }
  return out;
}

void OctantWordToLinearOrder(const uint32_t in[2], uint32_t out[2])
{
  out[0] = HalfToLinear(in[0]);
  out[1] = HalfToLinear(in[1]);
}

} // namespace ke::database
