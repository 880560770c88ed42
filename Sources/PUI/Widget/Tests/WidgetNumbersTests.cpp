/*
 * Pins the limits of the widget number helpers: conversions from double clamp to the integer range
 * and drop the fraction, and addition stops at the int64 ends instead of wrapping.
 */
#include "PUI/Widget/WidgetNumbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace ke::ui {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WidgetNumbers, OutsideValuesSaturate)
{
  struct Case { double in; int64_t i64; int32_t i32; };
  // 2^63 is the first double above kMax, so it has to clamp, while -2^63 is exactly kMin.
  // 3000000000 fits in 64 bits but exceeds 2147483647, so only its 32-bit result clamps.
  const Case cases[] = {
    {std::numeric_limits<double>::quiet_NaN(), 0, 0},
    {kInf, kMax, std::numeric_limits<int32_t>::max()},
    {-kInf, kMin, std::numeric_limits<int32_t>::min()},
    {1e300, kMax, std::numeric_limits<int32_t>::max()},
    {-1e300, kMin, std::numeric_limits<int32_t>::min()},
    {9223372036854775808.0, kMax, std::numeric_limits<int32_t>::max()},
    {-9223372036854775808.0, kMin, std::numeric_limits<int32_t>::min()},
    {3000000000.0, 3000000000LL, std::numeric_limits<int32_t>::max()},
    {-2.9, -2, -2},
    {42.7, 42, 42},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToI64(c.in), c.i64) << c.in;
    EXPECT_EQ(ToI32(c.in), c.i32) << c.in;
  }
}

TEST(WidgetNumbers, AddSaturatesAtBothEnds)
{
  EXPECT_EQ(SatAdd(kMax, 1), kMax);
  EXPECT_EQ(SatAdd(kMin, -1), kMin);
  // Opposite signs cannot overflow: kMin is -kMax - 1, so the exact sum is -1.
  EXPECT_EQ(SatAdd(kMax, kMin), -1);
  EXPECT_EQ(SatAdd(40, 2), 42);
}

} // namespace
} // namespace ke::ui
