#include "Direction15.h"
#include "KmRandTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace {

TEST(KmRandTable, FixedLeadingValuesAndRange)
{
  const float first[] = {0.71687f, 0.90726f, 0.62857f, 0.63470f, 0.59256f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(_KmRandTable::sFloats[i], first[i]) << i;
  for (int i = 0; i < _KmRandTable::kCount; ++i) {
    const float v = _KmRandTable::sFloats[i];
    ASSERT_GE(v, 0.0f) << i;
    ASSERT_LT(v, 1.0f) << i;
    // A multiple of 0.00001: five decimals reproduce it.
    const double scaled = static_cast<double>(v) * 100000.0;
    ASSERT_NEAR(scaled, std::round(scaled), 1e-2) << i;
  }
}

TEST(KmRandTable, DirectionsAreRejectionSampledUnitVectors)
{
  // The first candidate triple is (0.71687, 0.90726, 0.62857) -> 2r - 1.
  const float x = 2.0f * 0.71687f - 1.0f, y = 2.0f * 0.90726f - 1.0f, z = 2.0f * 0.62857f - 1.0f;
  const float len2 = x * x + y * y + z * z;
  ASSERT_LE(len2, 1.0f);
  const float len = std::sqrt(len2);
  const _KmRandTable::Dir& d0 = _KmRandTable::GetDir(0);
  EXPECT_EQ(d0.x, x / len);
  EXPECT_EQ(d0.y, y / len);
  EXPECT_EQ(d0.z, z / len);
  for (uint32_t i = 0; i < 4096; ++i) {
    const _KmRandTable::Dir& d = _KmRandTable::GetDir(i);
    ASSERT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0f, 1e-5f) << i;
  }
  EXPECT_EQ(&_KmRandTable::GetDir(4096 + 7), &_KmRandTable::GetDir(7));
}

TEST(UnpackDirection15, AxesAndSign)
{
  // y angle bits at 16384 and x angle bits at 64 are the zero angles.
  const ke::math::Direction3f up = ke::math::UnpackDirection15(0x4040);
  EXPECT_EQ(up.x, 0.0f);
  EXPECT_EQ(up.y, 0.0f);
  EXPECT_EQ(up.z, 1.0f);
  const ke::math::Direction3f down = ke::math::UnpackDirection15(0xC040);
  EXPECT_EQ(down.z, -1.0f);
  // Extreme y: (0x7F80 - 16384) / 16256 = 1.
  const ke::math::Direction3f pole = ke::math::UnpackDirection15(0x7F80 | 64);
  EXPECT_NEAR(pole.y, 1.0f, 1e-6f);
  for (uint32_t n = 0; n < 65536; n += 97) {
    const ke::math::Direction3f d = ke::math::UnpackDirection15(static_cast<uint16_t>(n));
    EXPECT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0f, 2e-3f) << n;
    EXPECT_EQ(std::signbit(d.z), (n & 0x8000) != 0) << n;
  }
}

TEST(PackDirection15, AxesAndEveryCodeBackToItself)
{
  struct Case {
    float x, y, z;
    uint16_t code;
  };
  const Case axes[] = {
    {0, 1, 0, 0x7FC0}, {0, -1, 0, 0x00C0}, {1, 0, 0, 0x407F}, {-1, 0, 0, 0x4001}, {0, 0, 1, 0x4040}, {0, 0, -1, 0xC040},
    {0, 2, 0, 0x7FC0}, // not unit length
  };
  for (const Case& c : axes) EXPECT_EQ(ke::math::PackDirection15(c.x, c.y, c.z), c.code) << c.x << c.y << c.z;
  // Every stored code (both angle fields non-zero) packs back to itself, but for the sign
  // of a direction in the z = 0 plane, which always packs as positive; 0 is never made.
  for (uint32_t n = 0; n < 65536; ++n) {
    if ((n & 0x7F) == 0 || (n & 0x7F80) == 0) continue;
    const ke::math::Direction3f d = ke::math::UnpackDirection15(static_cast<uint16_t>(n));
    const uint16_t packed = ke::math::PackDirection15(d.x, d.y, d.z);
    ASSERT_NE(packed, 0u) << n;
    if (d.z == 0.0f) EXPECT_EQ(packed, n & 0x7FFF) << n;
    else EXPECT_EQ(packed, n) << n;
  }
}

// The packing as it was before its angle fields came from a table: every
// normal stored so far was packed this way.
uint16_t PackDirection15WithAcos(float x, float y, float z)
{
  constexpr float kPi = 3.14159265358979323846f;
  auto nearest = [](float v) { return static_cast<int32_t>(v + (v < 0.0f ? -0.5f : 0.5f)); };
  const float len = std::sqrt(x * x + y * y + z * z);
  if (len > 0.0f) x /= len, y /= len, z /= len;
  const float a = std::acos(std::clamp(2.0f * std::fabs(y) - 1.0f, -1.0f, 1.0f));
  float t = (kPi - a) / kPi;
  if (y < 0.0f) t = -t;
  const int32_t A = std::clamp(nearest(127.0f * t) + 128, 1, 255);
  const float s = std::max(std::sqrt(std::max(1.0f - y * y, 0.0f)), 0.001f);
  const float u = std::clamp(x / s, -1.0f, 1.0f);
  const float b = std::acos(std::clamp(2.0f * std::fabs(u) - 1.0f, -1.0f, 1.0f));
  float t2 = (kPi - b) / kPi;
  if (u < 0.0f) t2 = -t2;
  const int32_t B = std::clamp(nearest(63.0f * t2) + 64, 1, 127);
  uint32_t word = uint32_t(A) * 128u + uint32_t(B);
  if (z < 0.0f) word += 0x8000u;
  return static_cast<uint16_t>(word);
}

TEST(PackDirection15, SameCodesAsTheAcosPacking)
{
  auto check = [](float x, float y, float z) {
    ASSERT_EQ(ke::math::PackDirection15(x, y, z), PackDirection15WithAcos(x, y, z)) << x << " " << y << " " << z;
  };
  auto bitsOf = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  auto floatOf = [](uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
  };
  // Unit directions whose y (or, in the y = 0 plane, x) runs densely over
  // [-1, 1]; where the code changes between two samples, the two floats it
  // changes between are found and checked too, so every step of both fields
  // is met at its edge.
  using Family = void (*)(float, float[3]);
  const Family families[] = {
    [](float v, float d[3]) { d[0] = 0.0f, d[1] = v, d[2] = std::sqrt(std::max(1.0f - v * v, 0.0f)); },
    [](float v, float d[3]) { d[0] = 0.6f * std::sqrt(std::max(1.0f - v * v, 0.0f)), d[1] = -v, d[2] = -0.8f; },
    [](float v, float d[3]) { d[0] = v, d[1] = 0.0f, d[2] = std::sqrt(std::max(1.0f - v * v, 0.0f)); },
    [](float v, float d[3]) { d[0] = -v, d[1] = 0.001f, d[2] = -std::sqrt(std::max(1.0f - v * v, 0.0f)); },
  };
  constexpr int kSamples = 1 << 16;
  for (const Family f : families) {
    auto code = [&](float v) {
      float d[3];
      f(v, d);
      return PackDirection15WithAcos(d[0], d[1], d[2]);
    };
    auto checkAt = [&](float v) {
      float d[3];
      f(v, d);
      check(d[0], d[1], d[2]);
    };
    float prev = 0.0f;
    ASSERT_NO_FATAL_FAILURE(checkAt(prev));
    for (int i = 1; i <= kSamples; ++i) {
      const float v = float(i) / float(kSamples);
      ASSERT_NO_FATAL_FAILURE(checkAt(v));
      if (code(v) != code(prev)) {
        uint32_t lo = bitsOf(prev), hi = bitsOf(v);
        const uint16_t below = code(prev);
        while (hi - lo > 1) {
          const uint32_t mid = lo + (hi - lo) / 2;
          (code(floatOf(mid)) == below ? lo : hi) = mid;
        }
        ASSERT_NO_FATAL_FAILURE(checkAt(floatOf(lo)));
        ASSERT_NO_FATAL_FAILURE(checkAt(floatOf(hi)));
      }
      prev = v;
    }
  }
  // The small magnitudes the dense steps pass over.
  for (uint32_t bits = 0; bits < 0x3A000000u; bits += 4093) {
    const float v = floatOf(bits);
    ASSERT_NO_FATAL_FAILURE(check(0.0f, v, 1.0f));
    ASSERT_NO_FATAL_FAILURE(check(-v, 0.0f, 1.0f));
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  for (int i = 0; i < 200000; ++i) ASSERT_NO_FATAL_FAILURE(check(d(rng), d(rng), d(rng)));
  // Not unit length, zero, tiny and huge.
  const float odd[][3] = {{0, 0, 0}, {1e-30f, 0, 0}, {0, -1e-30f, 0}, {1e20f, 1e20f, 0}, {0, 3, 4}, {-0.0f, -0.0f, -0.0f}};
  for (const auto& o : odd) ASSERT_NO_FATAL_FAILURE(check(o[0], o[1], o[2]));
}

} // namespace
