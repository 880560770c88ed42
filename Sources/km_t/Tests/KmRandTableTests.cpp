#include "Direction15.h"
#include "KmRandTable.h"

#include <cmath>
#include <gtest/gtest.h>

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

} // namespace
