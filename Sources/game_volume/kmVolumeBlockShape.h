// The element box of a layer's BT, shared by the passes that walk a layer's elements.
#pragma once

#include <cstdint>

// The element box per key axis (halving z, then y, then x as the attribute exponent
// grows) and whether the layer is addressed with y and z exchanged.
struct KmBlockShape
{
  uint32_t edge[3];
  bool exchanged;
};

inline KmBlockShape KmBlockShapeOf(uint32_t attribBitExponent)
{
  KmBlockShape s{{8, 8, 8}, false};
  for (uint32_t i = 0; i < attribBitExponent && i < 9; ++i) s.edge[2 - (i % 3)] /= 2;
  s.exchanged = attribBitExponent == 1 || attribBitExponent == 4 || attribBitExponent == 7;
  return s;
}
