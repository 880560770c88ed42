// Shared pieces of the math script classes (LuaMath.h): the guarded component-wise
// operators, the division and index errors, the documentation line builders and the
// ordering metamethods of the 2-vectors. Included by the sources of the math script
// classes only (LuaVec*, LuaMat, LuaQuat, LuaRect, LuaRange, LuaInterp, LuaColor,
// LuaRandom).
#pragma once

#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace ke::Lua::MathScript {

inline constexpr const char* kDivBy0 = "Division by 0";
inline constexpr const char* kDivByZero = "Division by zero";
// The one integer quotient without a 32-bit value: -2147483648 / -1.
inline constexpr const char* kDivOverflow = "Division overflow";

[[noreturn]] inline void Fail(const std::string& text)
{
  throw std::runtime_error(text);
}

// ---------------------------------------------------------------------------
// Divisor guards, run on both operands (as vectors) before any component is computed.

struct NoGuard
{
  template <typename V>
  static void Check(const V&, const V&) noexcept
  {}
};

template <typename TText>
struct ZeroGuard
{
  template <typename V>
  static void Check(const V& a, const V& b)
  {
    for (int i = 0; i < V::kSize; ++i)
      if (b[i] == 0) Fail(TText::kText);
    if constexpr (std::is_same_v<typename V::value_type, int>) {
      for (int i = 0; i < V::kSize; ++i)
        if (a[i] == INT_MIN && b[i] == -1) Fail(kDivOverflow);
    }
  }
};
struct Div0Text
{
  static constexpr const char* kText = kDivBy0;
};
struct DivZeroText
{
  static constexpr const char* kText = kDivByZero;
};
using Guard0 = ZeroGuard<Div0Text>;
using GuardZero = ZeroGuard<DivZeroText>;

// The remainder guard of the integer vectors: the zero test only, since the remainder
// of -2147483648 by -1 is 0 and RemNoTrap gives it without the trapping instruction.
template <typename TText>
struct RemGuard
{
  template <typename V>
  static void Check(const V&, const V& b)
  {
    for (int i = 0; i < V::kSize; ++i)
      if (b[i] == 0) Fail(TText::kText);
  }
};

struct RemNoTrap
{
  template <typename T>
  T operator()(T a, T b) const noexcept
  {
    if constexpr (std::is_same_v<T, int>)
      return b == -1 ? 0 : a % b;
    else
      return ke::math::Rem(a, b);
  }
};

// The three operand shapes of a component-wise operator: vector op vector, number op
// vector and vector op number; a number takes part as a vector of that number.
template <typename V, typename TOp, typename TGuard = NoGuard>
struct Bin
{
  using S = typename V::value_type;
  static V VV(const V& a, const V& b)
  {
    TGuard::Check(a, b);
    return V::Zip(a, b, TOp{});
  }
  static V SV(S a, const V& b)
  {
    const V va(a);
    TGuard::Check(va, b);
    return V::Zip(va, b, TOp{});
  }
  static V VS(const V& a, S b)
  {
    const V vb(b);
    TGuard::Check(a, vb);
    return V::Zip(a, vb, TOp{});
  }
};

// VV, SV, VS in that order (the shapes are disjoint, so the order decides nothing).
template <typename V, typename TOp, typename TGuard = NoGuard>
auto Ops3()
{
  using B = Bin<V, TOp, TGuard>;
  return lb::Overload(&B::VV, &B::SV, &B::VS);
}

template <typename V>
V Negate(const V& a)
{
  return -a;
}

// ---------------------------------------------------------------------------
// Index errors

[[noreturn]] void FailIndex(const char* prefix, int64_t key);
[[noreturn]] void FailIndex(const char* prefix, std::string_view key);

// ---------------------------------------------------------------------------
// Documentation entries

inline LuaDocFunction DocFn(std::string name, std::vector<std::string> params, std::vector<std::string> returns,
                            std::string description)
{
  return LuaDocFunction{std::move(name), std::move(params), std::move(returns), std::move(description), false};
}

// ---------------------------------------------------------------------------
// Ordering of the 2-vectors: the value type's own < and <=; "<=" holds for the same
// value; an operand of another class gives false rather than an error.

template <typename V>
int OrderLt(lua_State* L)
{
  const V* a = lb::ClassPtr<V>(L, 1);
  const V* b = lb::ClassPtr<V>(L, 2);
  lua_pushboolean(L, a && b && *a < *b);
  return 1;
}

template <typename V>
int OrderLe(lua_State* L)
{
  const V* a = lb::ClassPtr<V>(L, 1);
  const V* b = lb::ClassPtr<V>(L, 2);
  lua_pushboolean(L, a && b && (a == b || *a <= *b));
  return 1;
}

template <typename V>
void SetOrdering(lb::Usertype<V>& ut)
{
  lua_State* L = ut.State();
  ut.PushMetatable();
  lua_pushcfunction(L, &OrderLt<V>);
  lua_setfield(L, -2, "__lt");
  lua_pushcfunction(L, &OrderLe<V>);
  lua_setfield(L, -2, "__le");
  lua_pop(L, 1);
}

// Makes the static read-only properties of the class table refuse writes, as they are
// refused on values; other keys are still stored on the class table.
void ProtectClassStatics(lb::UsertypeBase& ut, std::initializer_list<const char*> names);

} // namespace ke::Lua::MathScript
