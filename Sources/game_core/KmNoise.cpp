// Gradient noise over the stored random table.
#include "KmNoise.h"

#include "km_t/KmRandTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace {

// Must be a power of two, since the lookups wrap indices with & (kSize - 1).
constexpr int32_t kSize = _KmRandTable::kCount;

// The indices ordered by their table values: a permutation fixed by the data.
const std::array<uint16_t, kSize>& Permutation()
{
  // Sorted once, on first use. The stable sort keeps equal table values in index order, so the
  // permutation does not depend on the library's sort.
  static const std::array<uint16_t, kSize> perm = [] {
    std::array<uint16_t, kSize> p{};
    std::iota(p.begin(), p.end(), uint16_t(0));
    std::stable_sort(p.begin(), p.end(),
                     [](uint16_t a, uint16_t b) { return _KmRandTable::sFloats[a] < _KmRandTable::sFloats[b]; });
    return p;
  }();
  return perm;
}

struct Gradients
{
  float g[16][2];
  Gradients()
  {
    for (int k = 0; k < 16; ++k) {
      const double a = 6.283185307179586 * k / 16.0;
      g[k][0] = float(std::cos(a));
      g[k][1] = float(std::sin(a));
    }
  }
};

float Fade(float t)
{
  // Runs from 0 to 1 with zero slope at both ends, which hides the cell borders; 0.5 maps to 0.5.
  return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f);
}

float Octave(float x, float y, const uint32_t wrap[2])
{
  static const Gradients grads;
  const auto& perm = Permutation();
  // Written as a negated test so that NaN, which fails both comparisons, also returns 0 before the
  // integer casts.
  if (!(std::fabs(x) < 1e9f && std::fabs(y) < 1e9f)) return 0.0f; // beyond the lattice's integers
  const float fx = std::floor(x), fy = std::floor(y);
  const int32_t ix = int32_t(fx), iy = int32_t(fy);
  const float dx = x - fx, dy = y - fy;
  auto corner = [&](int32_t cx, int32_t cy, float ox, float oy) {
    // Unsigned arithmetic lets negative cells wrap: -1 masks to the last table entry.
    uint32_t ux = uint32_t(cx), uy = uint32_t(cy);
    // The mask repeats the lattice cleanly when it is a power of two less one: 7 gives a period of
    // 8 cells.
    if (wrap[0]) ux &= wrap[0];
    if (wrap[1]) uy &= wrap[1];
    const uint32_t h = perm[(perm[ux & (kSize - 1)] + uy) & (kSize - 1)] & 15u;
    return grads.g[h][0] * ox + grads.g[h][1] * oy;
  };
  const float n00 = corner(ix, iy, dx, dy), n10 = corner(ix + 1, iy, dx - 1.0f, dy);
  const float n01 = corner(ix, iy + 1, dx, dy - 1.0f), n11 = corner(ix + 1, iy + 1, dx - 1.0f, dy - 1.0f);
  const float u = Fade(dx), v = Fade(dy);
  const float a = n00 + (n10 - n00) * u, b = n01 + (n11 - n01) * u;
  // The corner terms reach at most sqrt(2)/2; scaled to about -1 .. 1.
  return (a + (b - a) * v) * 1.4142135f;
}

} // namespace

void _KmNoiseParams::Init(uint32_t octaves, float g, float l0, float l1, float l2, float l3)
{
  octaveCount = std::clamp<uint32_t>(octaves, 1u, 16u);
  gain = g;
  lacunarity[0] = l0, lacunarity[1] = l1, lacunarity[2] = l2, lacunarity[3] = l3;
  wrap[0] = wrap[1] = 0;
}

float KmGradientNoise2D(float x, float y, const _KmNoiseParams& params)
{
  float sum = 0.0f, amp = 1.0f, freq = 1.0f;
  for (uint32_t k = 0; k < params.octaveCount; ++k) {
    // The factors apply from the second octave on, so the first always has amplitude and frequency
    // 1. With gain 0.5, three octaves weigh 1, 0.5 and 0.25, and the sum can reach about 1.75.
    sum += amp * Octave(x * freq, y * freq, params.wrap);
    amp *= params.gain;
    freq *= params.lacunarity[k % 4];
  }
  return sum;
}
