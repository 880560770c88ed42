#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace ke::ui {

// Numbers from scripts, records and typed text can be NaN, infinite or far outside the
// integer range; converting them with a plain cast is undefined. These conversions clamp.

// NaN gives 0; values beyond the i64 range give its ends.
inline int64_t ToI64(double v) noexcept
{
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kTop = 9223372036854775808.0;
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// a + b clamped to the i64 range.
inline int64_t SatAdd(int64_t a, int64_t b) noexcept
{
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// v clamped to the i32 range (after ToI64 for floating values).
inline int32_t ToI32(int64_t v) noexcept
{
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

inline int32_t ToI32(double v) noexcept { return ToI32(ToI64(v)); }

} // namespace ke::ui
