#include "Direction15.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ke::math {

namespace {

constexpr float kPi = 3.14159265358979323846f;

inline float SignOf(float v) { return v < 0.0f ? -1.0f : 1.0f; }

// Halves away from zero, then toward zero: the rounding of every stored field.
inline int32_t Nearest(float v) { return static_cast<int32_t>(v + (v < 0.0f ? -0.5f : 0.5f)); }

// An angle field's magnitude for a component of magnitude m, the way every
// stored normal was packed: acos of 2m - 1 over steps steps. The field of -m
// is its negation (the rounding is symmetric), so the sign is applied after.
int32_t ArcSteps(float m, float steps)
{
  const float a = std::acos(std::clamp(2.0f * m - 1.0f, -1.0f, 1.0f));
  return Nearest(steps * ((kPi - a) / kPi));
}

float FloatOfBits(uint32_t b)
{
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// ArcSteps on [0, 1] without the acos: the field only grows with m, so it is
// known from the least magnitude of each step, found once by bisection over
// the floats of [0, 1] (ordered as their bit patterns) with ArcSteps itself;
// a bucket of [0, 1] gives the field at its lower end and the thresholds the
// rest. Exact for every float, as the packing's tests check against the acos.
template <int32_t TSteps>
class ArcStepTable
{
public:
  ArcStepTable()
  {
    constexpr uint32_t kOne = 0x3F800000u;
    mFirst[0] = 0.0f;
    uint32_t lo = 0;
    for (int32_t k = 1; k <= TSteps; ++k) {
      uint32_t hi = kOne;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (ArcSteps(FloatOfBits(mid), float(TSteps)) >= k) hi = mid;
        else lo = mid + 1;
      }
      mFirst[k] = FloatOfBits(lo);
    }
    mFirst[TSteps + 1] = std::numeric_limits<float>::infinity();
    int32_t k = 0;
    for (int32_t b = 0; b <= kBuckets; ++b) {
      const float m = float(b) / float(kBuckets);
      while (m >= mFirst[k + 1]) ++k;
      mStart[b] = uint8_t(k);
    }
  }

  // m in [0, 1].
  int32_t Steps(float m) const
  {
    int32_t k = mStart[int32_t(m * float(kBuckets))];
    while (m >= mFirst[k + 1]) ++k;
    return k;
  }

private:
  static constexpr int32_t kBuckets = 2048;
  float mFirst[TSteps + 2];
  uint8_t mStart[kBuckets + 1];
};

template <int32_t TSteps>
int32_t SignedArcSteps(float v)
{
  static const ArcStepTable<TSteps> table;
  const float m = std::fabs(v);
  // Beyond 1 and NaN take the acos, as they always did.
  const int32_t k = m <= 1.0f ? table.Steps(m) : ArcSteps(m, float(TSteps));
  return v < 0.0f ? -k : k;
}

} // namespace

uint16_t PackDirection15(float x, float y, float z)
{
  const float len = std::sqrt(x * x + y * y + z * z);
  if (len > 0.0f) x /= len, y /= len, z /= len;
  const int32_t A = std::clamp(SignedArcSteps<127>(y) + 128, 1, 255);
  const float s = std::max(std::sqrt(std::max(1.0f - y * y, 0.0f)), 0.001f);
  const float u = std::clamp(x / s, -1.0f, 1.0f);
  const int32_t B = std::clamp(SignedArcSteps<63>(u) + 64, 1, 127);
  uint32_t word = uint32_t(A) * 128u + uint32_t(B);
  if (z < 0.0f) word += 0x8000u;
  return static_cast<uint16_t>(word);
}

Direction3f UnpackDirection15(uint16_t n)
{
  const float a = (static_cast<float>(n & 0x7F80) - 16384.0f) / 16256.0f;
  const float y = SignOf(a) * (0.5f - 0.5f * std::cos(std::fabs(a) * kPi));
  const float b = (static_cast<float>(n & 0x7F) - 64.0f) / 63.0f;
  const float x = SignOf(b) * std::max(std::sqrt(1.0f - y * y), 0.001f) * (0.5f - 0.5f * std::cos(std::fabs(b) * kPi));
  float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
  if (n & 0x8000) z = -z;
  return {x, y, z};
}

} // namespace ke::math
