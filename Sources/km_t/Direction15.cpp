#include "Direction15.h"

#include <algorithm>
#include <cmath>

namespace ke::math {

namespace {

inline float SignOf(float v) { return v < 0.0f ? -1.0f : 1.0f; }

// Halves away from zero, then toward zero: the rounding of every stored field.
inline int32_t Nearest(float v) { return static_cast<int32_t>(v + (v < 0.0f ? -0.5f : 0.5f)); }

} // namespace

uint16_t PackDirection15(float x, float y, float z)
{
  constexpr float kPi = 3.14159265358979323846f;
  const float len = std::sqrt(x * x + y * y + z * z);
  if (len > 0.0f) x /= len, y /= len, z /= len;
  const float a = std::acos(std::clamp(2.0f * std::fabs(y) - 1.0f, -1.0f, 1.0f));
  float t = (kPi - a) / kPi;
  if (y < 0.0f) t = -t;
  const int32_t A = std::clamp(Nearest(127.0f * t) + 128, 1, 255);
  const float s = std::max(std::sqrt(std::max(1.0f - y * y, 0.0f)), 0.001f);
  const float u = std::clamp(x / s, -1.0f, 1.0f);
  const float b = std::acos(std::clamp(2.0f * std::fabs(u) - 1.0f, -1.0f, 1.0f));
  float t2 = (kPi - b) / kPi;
  if (u < 0.0f) t2 = -t2;
  const int32_t B = std::clamp(Nearest(63.0f * t2) + 64, 1, 127);
  uint32_t word = uint32_t(A) * 128u + uint32_t(B);
  if (z < 0.0f) word += 0x8000u;
  return static_cast<uint16_t>(word);
}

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
