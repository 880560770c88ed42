#include "Direction15.h"

#include <algorithm>
#include <cmath>

namespace ke::math {

namespace {

inline float SignOf(float v) { return v < 0.0f ? -1.0f : 1.0f; }

} // namespace

Direction3f UnpackDirection15(uint16_t n)
{
  constexpr float kPi = 3.14159265358979323846f;
  const float a = (static_cast<float>(n & 0x7F80) - 16384.0f) / 16256.0f;
  const float y = SignOf(a) * (0.5f - 0.5f * std::cos(std::fabs(a) * kPi));
  const float b = (static_cast<float>(n & 0x7F) - 64.0f) / 63.0f;
  const float x = SignOf(b) * std::max(std::sqrt(1.0f - y * y), 0.001f) * (0.5f - 0.5f * std::cos(std::fabs(b) * kPi));
  float z = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y));
  if (n & 0x8000) z = -z;
  return {x, y, z};
}

} // namespace ke::math
