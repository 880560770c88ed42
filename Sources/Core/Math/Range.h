// Intervals: ke::Rangef over floats ("Range") and ke::Rangei over signed 64-bit
// integers ("Rangei"). a is documented as the lower and b as the upper bound;
// nothing orders or checks them, a > b is a legal value.
#pragma once

#include "Core/Math/MathScalar.h"

#include <cstdint>

namespace ke {

class XNode;
struct Rangei;

struct Rangef
{
  float a = 0.0f;
  float b = 0.0f;

  constexpr Rangef() noexcept = default;
  constexpr Rangef(float a_, float b_) noexcept : a(a_), b(b_) {}

  // Each bound truncated toward zero; NaN or out of the 64-bit range gives INT64_MIN.
  constexpr Rangei ToRangei() const noexcept;
  constexpr Rangef Copy() const noexcept { return *this; }
  constexpr bool operator==(const Rangef&) const noexcept = default;

  // Tree form: children "a", "b".
  static void XSer(XNode& node, Rangef& r);
};

struct Rangei
{
  int64_t a = 0;
  int64_t b = 0;

  constexpr Rangei() noexcept = default;
  constexpr Rangei(int64_t a_, int64_t b_) noexcept : a(a_), b(b_) {}

  // Each bound to the nearest float (exact up to 2^24).
  constexpr Rangef ToRangef() const noexcept { return {static_cast<float>(a), static_cast<float>(b)}; }
  constexpr Rangei Copy() const noexcept { return *this; }
  constexpr bool operator==(const Rangei&) const noexcept = default;

  static void XSer(XNode& node, Rangei& r);
};

constexpr Rangei Rangef::ToRangei() const noexcept { return {math::TruncToInt64(a), math::TruncToInt64(b)}; }

static_assert(sizeof(Rangef) == 8 && sizeof(Rangei) == 16);

} // namespace ke
