// Component-wise operators shared by TVector2, TVector3 and TVector4 in their
// float and int forms. Each vector type supplies Zip/Map; the operators here
// apply the element rules of MathScalar.h (wrapping int arithmetic, IEEE
// float arithmetic, fmod remainders, masked shift counts).
#pragma once

#include "Core/Math/MathScalar.h"

#include <type_traits>

template <typename T> struct TVector2;
template <typename T> struct TVector3;
template <typename T> struct TVector4;

namespace ke::math {

template <typename V> struct IsTVector : std::false_type {};
template <typename T> struct IsTVector<TVector2<T>> : std::true_type {};
template <typename T> struct IsTVector<TVector3<T>> : std::true_type {};
template <typename T> struct IsTVector<TVector4<T>> : std::true_type {};

// A vector whose element type carries arithmetic (float or int).
template <typename V>
concept ArithVector = IsTVector<V>::value && VecScalar<typename V::value_type>;

template <typename V>
concept IntVector = IsTVector<V>::value && std::same_as<typename V::value_type, int>;

struct AddOp { template <typename T> constexpr T operator()(T a, T b) const noexcept { return Add(a, b); } };
struct SubOp { template <typename T> constexpr T operator()(T a, T b) const noexcept { return Sub(a, b); } };
struct MulOp { template <typename T> constexpr T operator()(T a, T b) const noexcept { return Mul(a, b); } };
struct DivOp { template <typename T> constexpr T operator()(T a, T b) const noexcept { return Div(a, b); } };
struct RemOp { template <typename T> T operator()(T a, T b) const noexcept { return Rem(a, b); } };
struct PowOp { template <typename T> T operator()(T a, T b) const noexcept { return Pow(a, b); } };
struct AndOp { constexpr int operator()(int a, int b) const noexcept { return a & b; } };
struct OrOp { constexpr int operator()(int a, int b) const noexcept { return a | b; } };
struct XorOp { constexpr int operator()(int a, int b) const noexcept { return a ^ b; } };
struct ShlOp { constexpr int operator()(int a, int b) const noexcept { return ShiftLeft(a, b); } };
struct ShrOp { constexpr int operator()(int a, int b) const noexcept { return ShiftRight(a, b); } };

} // namespace ke::math

// v (op) v, v (op) s and s (op) v keep the operand order: s - v is (s - v.x, ...).
#define KE_VEC_BINARY_OPERATOR(op, Op, Concept)                                                        \
  template <Concept V>                                                                                   \
  constexpr V operator op(const V& a, const V& b) noexcept { return V::Zip(a, b, ke::math::Op{}); }      \
  template <Concept V>                                                                                   \
  constexpr V operator op(const V& a, typename V::value_type s) noexcept                                 \
  {                                                                                                      \
    return V::Zip(a, V(s), ke::math::Op{});                                                              \
  }                                                                                                      \
  template <Concept V>                                                                                   \
  constexpr V operator op(typename V::value_type s, const V& b) noexcept                                 \
  {                                                                                                      \
    return V::Zip(V(s), b, ke::math::Op{});                                                              \
  }                                                                                                      \
  template <Concept V>                                                                                   \
  constexpr V& operator op##=(V& a, const V& b) noexcept { return a = V::Zip(a, b, ke::math::Op{}); }    \
  template <Concept V>                                                                                   \
  constexpr V& operator op##=(V& a, typename V::value_type s) noexcept                                   \
  {                                                                                                      \
    return a = V::Zip(a, V(s), ke::math::Op{});                                                          \
  }

KE_VEC_BINARY_OPERATOR(+, AddOp, ke::math::ArithVector)
KE_VEC_BINARY_OPERATOR(-, SubOp, ke::math::ArithVector)
KE_VEC_BINARY_OPERATOR(*, MulOp, ke::math::ArithVector)
// Int forms: every divisor component must be non-zero and INT_MIN / -1 must
// not occur (both trap on x86-64); callers that can meet them test first.
KE_VEC_BINARY_OPERATOR(/, DivOp, ke::math::ArithVector)
KE_VEC_BINARY_OPERATOR(%, RemOp, ke::math::ArithVector)
KE_VEC_BINARY_OPERATOR(&, AndOp, ke::math::IntVector)
KE_VEC_BINARY_OPERATOR(|, OrOp, ke::math::IntVector)
KE_VEC_BINARY_OPERATOR(^, XorOp, ke::math::IntVector)
KE_VEC_BINARY_OPERATOR(<<, ShlOp, ke::math::IntVector)
KE_VEC_BINARY_OPERATOR(>>, ShrOp, ke::math::IntVector)

#undef KE_VEC_BINARY_OPERATOR

// Power per component: powf for float; for int pow on doubles, truncated
// (out of range, NaN and infinity give -2147483648).
template <ke::math::ArithVector V>
inline V Pow(const V& a, const V& b) noexcept { return V::Zip(a, b, ke::math::PowOp{}); }
template <ke::math::ArithVector V>
inline V Pow(const V& a, typename V::value_type s) noexcept { return V::Zip(a, V(s), ke::math::PowOp{}); }
template <ke::math::ArithVector V>
inline V Pow(typename V::value_type s, const V& b) noexcept { return V::Zip(V(s), b, ke::math::PowOp{}); }

template <ke::math::ArithVector V>
constexpr V operator-(const V& a) noexcept
{
  return V::Map(a, [](auto c) { return ke::math::Neg(c); });
}

template <ke::math::IntVector V>
constexpr V operator~(const V& a) noexcept
{
  return V::Map(a, [](int c) { return ~c; });
}
