// Scalar rules shared by the math value types: float-to-int conversion,
// wrapping 32-bit integer arithmetic and the angle factors. Everything here is
// constexpr-friendly, allocation-free and never traps.
#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace ke::math {

// The element types that carry arithmetic (the others are only held and stored).
template <typename T>
concept VecScalar = std::same_as<T, float> || std::same_as<T, int>;

// Angle factors, bit-exact: scripts and stored data depend on the last bit.
inline constexpr float kDegToRad = std::bit_cast<float>(0x3C8EFA35u);       // 0.017453292
inline constexpr float kRadToDeg = std::bit_cast<float>(0x42652EE1u);       // 57.29578
inline constexpr float kRadToDegLow = std::bit_cast<float>(0x42652EE0u);    // 57.2957763671875, one ulp below
inline constexpr float kFloatEpsilon = std::bit_cast<float>(0x34000000u);   // 1.1920929e-7
inline constexpr float kOneMinusEpsilon = std::bit_cast<float>(0x3F7FFFFEu);  // 0.99999988
inline constexpr float kFloatMax = std::numeric_limits<float>::max();

// Truncation toward zero. NaN and values outside the target range give the most
// negative integer, as the x86 conversion instruction does at run time. Doing it
// by hand keeps constant folding and run-time results the same and avoids the
// undefined behaviour of an out-of-range cast.
constexpr int32_t TruncToInt(float f) noexcept
{
  if (!(f >= -2147483648.0f && f < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(f);
}

constexpr int32_t TruncToInt(double d) noexcept
{
  if (!(d > -2147483649.0 && d < 2147483648.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

constexpr int64_t TruncToInt64(double d) noexcept
{
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

constexpr int64_t TruncToInt64(float f) noexcept { return TruncToInt64(static_cast<double>(f)); }

// 32-bit two's-complement arithmetic done in unsigned so that overflow wraps
// instead of being undefined. Shift counts use their low five bits.
constexpr int WrapAdd(int a, int b) noexcept { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
constexpr int WrapSub(int a, int b) noexcept { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
constexpr int WrapMul(int a, int b) noexcept { return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
constexpr int WrapNeg(int a) noexcept { return static_cast<int>(0u - static_cast<uint32_t>(a)); }
constexpr int ShiftLeft(int a, int n) noexcept { return static_cast<int>(static_cast<uint32_t>(a) << (n & 31)); }
constexpr int ShiftRight(int a, int n) noexcept { return a >> (n & 31); }  // arithmetic in C++20
constexpr int WrapAbs(int a) noexcept { return a < 0 ? WrapNeg(a) : a; }

// Element conversion between vector element types: to float or double the
// nearest value; from floating point to a signed integer truncation (see
// TruncToInt); to unsigned the low 32 bits of the 64-bit truncation; to bool
// "not zero".
template <typename To, typename From>
constexpr To ConvertElement(From v) noexcept
{
  if constexpr (std::same_as<To, From>) {
    return v;
  } else if constexpr (std::same_as<To, bool>) {
    return v != From(0);
  } else if constexpr (std::floating_point<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::floating_point<From>) {
    if constexpr (std::same_as<To, int>)
      return TruncToInt(v);
    else
      return static_cast<To>(static_cast<uint64_t>(TruncToInt64(v)));
  } else {
    return static_cast<To>(v);  // integer to integer: modular
  }
}

// Component rules of the arithmetic operators, per element type.
template <VecScalar T>
constexpr T Add(T a, T b) noexcept
{
  if constexpr (std::same_as<T, int>) return WrapAdd(a, b); else return a + b;
}

template <VecScalar T>
constexpr T Sub(T a, T b) noexcept
{
  if constexpr (std::same_as<T, int>) return WrapSub(a, b); else return a - b;
}

template <VecScalar T>
constexpr T Mul(T a, T b) noexcept
{
  if constexpr (std::same_as<T, int>) return WrapMul(a, b); else return a * b;
}

// Integer division: b must not be 0, and INT_MIN / -1 is not representable;
// both stop the process on x86-64, so callers that can meet them test first.
template <VecScalar T>
constexpr T Div(T a, T b) noexcept { return a / b; }

// Remainder of the truncating division, with the sign of the dividend (not
// Lua's floored %). Integer form: same preconditions as Div.
template <VecScalar T>
inline T Rem(T a, T b) noexcept
{
  if constexpr (std::same_as<T, int>) return a % b; else return std::fmod(a, b);
}

template <VecScalar T>
inline T Pow(T a, T b) noexcept
{
  if constexpr (std::same_as<T, int>)
    return TruncToInt(std::pow(static_cast<double>(a), static_cast<double>(b)));
  else
    return std::pow(a, b);
}

template <VecScalar T>
constexpr T Neg(T a) noexcept
{
  if constexpr (std::same_as<T, int>) return WrapNeg(a); else return -a;
}

template <VecScalar T>
inline T Abs(T a) noexcept
{
  if constexpr (std::same_as<T, int>) return WrapAbs(a); else return std::fabs(a);
}

// Clamp orders of the vectors: they decide NaN components and crossed bounds.
template <VecScalar T>
constexpr T ClampComponent(T c, T lo, T hi) noexcept
{
  if constexpr (std::same_as<T, int>)
    return c < lo ? lo : (hi < c ? hi : c);
  else
    return lo > c ? lo : (hi < c ? hi : c);
}

} // namespace ke::math
