// Integer box helpers on Box3<int> (half-open, level-0 voxel units) shared by
// the plotter head, the raytracer and the game core. Boxes can come from
// scripts (the whole-space default among them), so the arithmetic runs in 64
// bits and the results are clamped to the 32-bit coordinate range.
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>

// Widens the box in place to the grid of cell (a power of two): min down, max
// up. A max that would pass the 32-bit range stops at the last whole cell
// below it, so the box stays non-empty and cell-aligned.
void KmBoxIAlign(Box3<int>& box, uint64_t cell);

// out = box grown by margin on every side, clamped to the 32-bit range; returns out.
Box3<int>& KmBoxIExpand(const Box3<int>& box, Box3<int>& out, int64_t margin);

// True when min >= max on some axis.
inline bool KmBoxIIsEmpty(const Box3<int>& b)
{
  return b.min.x >= b.max.x || b.min.y >= b.max.y || b.min.z >= b.max.z;
}

inline bool KmBoxIOverlaps(const Box3<int>& a, const Box3<int>& b)
{
  return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y && a.min.z < b.max.z &&
         b.min.z < a.max.z;
}

inline Box3<int> KmBoxIMake(int x0, int y0, int z0, int x1, int y1, int z1)
{
  Box3<int> b;
  b.min = {x0, y0, z0};
  b.max = {x1, y1, z1};
  return b;
}

inline bool operator==(const Box3<int>& a, const Box3<int>& b)
{
  return a.min.x == b.min.x && a.min.y == b.min.y && a.min.z == b.min.z && a.max.x == b.max.x &&
         a.max.y == b.max.y && a.max.z == b.max.z;
}
