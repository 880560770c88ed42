// The engine's stored random table: 4096 fixed floats in [0, 1) and the 4096
// unit directions built from them once per process. Direction sample sets,
// the bitfield self-test, the renderer's noise and dithering and the game
// core all read it, so servers and clients see the same numbers. Fixed data:
// nothing writes it. The renderer adds its channel cursors on top of it.
#pragma once

#include <cstdint>

class _KmRandTable
{
public:
  static constexpr int kCount = 4096;

  struct Dir
  {
    float x, y, z;
  };

  // Read directly by index by callers that keep cursors of their own.
  static const float sFloats[kCount];

  // Direction number (index & 4095) of the direction table.
  static const Dir& GetDir(uint32_t index);
};
