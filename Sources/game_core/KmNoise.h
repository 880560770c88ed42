// Two-dimensional gradient noise for the vehicle manager's sideways offsets:
// a fixed 4096-entry lattice permutation drawn from the stored random table,
// 16 gradient directions and the quintic fade, summed over octaves.
#pragma once

#include <cstdint>

struct _KmNoiseParams
{
  uint32_t octaveCount = 1;
  float gain = 0.5f;          // amplitude factor from one octave to the next
  float lacunarity[4] = {2, 2, 2, 2}; // frequency factors, used in turn
  // Lattice coordinates are ANDed with these when nonzero (a tiling noise).
  uint32_t wrap[2] = {0, 0};

  void Init(uint32_t octaves, float gain, float l0, float l1, float l2, float l3);
};

// About -1 .. 1 per octave; 0 on every lattice point.
float KmGradientNoise2D(float x, float y, const _KmNoiseParams& params);
