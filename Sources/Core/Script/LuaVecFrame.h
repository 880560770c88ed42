// The members the six vector script classes (LuaVec2/3/4.cpp) have in common, written
// once over the vector type: components, the direction constants, the basic methods,
// the float shape methods, the bit operators and the checked component index. Each
// class file keeps what is its own (constructors, mixed operators, documentation).
#pragma once

#include "Core/Script/LuaMathFrame.h"

#include <optional>

namespace ke::Lua::MathScript {

// How a read-only method takes its receiver. Self: only a value of the class, anything
// else is the 'self' error. Arg: as an ordinary argument, so whatever converts to the
// class passes (Vec3.Length takes a Vec4 or a Color); the Vec3 classes have always
// read it so, the others as Self.
enum class Receiver
{
  Self,
  Arg
};

template <auto kFn, typename = decltype(kFn)>
struct ArgReceiver;
template <auto kFn, typename R, typename C, typename... A>
struct ArgReceiver<kFn, R (C::*)(A...) const noexcept>
{
  static R Call(const C& v, A... a) { return (v.*kFn)(a...); }
};
template <auto kFn, typename R, typename C, typename... A>
struct ArgReceiver<kFn, R (C::*)(A...) const>
{
  static R Call(const C& v, A... a) { return (v.*kFn)(a...); }
};

template <Receiver kRecv, auto kFn>
constexpr auto Reader()
{
  if constexpr (kRecv == Receiver::Self)
    return kFn;
  else
    return &ArgReceiver<kFn>::Call;
}

template <typename V>
void BindComponents(lb::Usertype<V>& ut)
{
  ut.Prop("x", &V::x).Prop("y", &V::y);
  if constexpr (V::kSize >= 3) ut.Prop("z", &V::z);
  if constexpr (V::kSize >= 4) ut.Prop("w", &V::w);
}

template <typename V>
V Axis(int x, int y, int z)
{
  if constexpr (V::kSize == 3)
    return V(x, y, z);
  else
    return V(x, y, z, 0);
}

// The read-only direction constants; kForwardZ is the z of "forward" (-1 for Vec3,
// +1 for Vec4), "back" its opposite.
template <typename V, int kForwardZ>
void BindDirections(lb::Usertype<V>& ut)
{
  ut.Static("zero", +[] { return Axis<V>(0, 0, 0); })
    .Static("up", +[] { return Axis<V>(0, 1, 0); })
    .Static("right", +[] { return Axis<V>(1, 0, 0); })
    .Static("forward", +[] { return Axis<V>(0, 0, kForwardZ); })
    .Static("down", +[] { return Axis<V>(0, -1, 0); })
    .Static("left", +[] { return Axis<V>(-1, 0, 0); })
    .Static("back", +[] { return Axis<V>(0, 0, -kForwardZ); });
  ProtectClassStatics(ut, {"zero", "up", "right", "forward", "down", "left", "back"});
}

// Length, SqrLength, Copy, IsZero, GetAbs, Clamp, unary minus and tostring.
template <Receiver kRecv, typename V>
void BindBasics(lb::Usertype<V>& ut)
{
  using S = typename V::value_type;
  ut.Fn("Length", Reader<kRecv, &V::Length>())
    .Fn("SqrLength", Reader<kRecv, &V::SqrLength>())
    .Fn("Copy", Reader<kRecv, &V::Copy>())
    .Fn("IsZero", Reader<kRecv, &V::IsZero>())
    .Fn("GetAbs", Reader<kRecv, &V::GetAbs>())
    .Fn("Clamp", lb::Overload(+[](V& v, S lo, S hi) { v.Clamp(lo, hi); },
                              +[](V& v, const V& lo, const V& hi) { v.Clamp(lo, hi); }));
  ut.Meta("__unm", &Negate<V>).Meta("__tostring", Reader<kRecv, &V::ToString>());
}

// Dot with the own class and with the other number kind's class of the same size.
template <typename V, typename TOther>
void BindDot(lb::Usertype<V>& ut)
{
  ut.Fn("Dot", lb::Overload(+[](const V& v, const V& o) { return v.Dot(o); },
                            +[](const V& v, const TOther& o) { return v.Dot(o); }));
}

// The methods of the float 2- and 3-vectors beyond the basics.
template <Receiver kRecv, typename V>
void BindFloatShape(lb::Usertype<V>& ut)
{
  ut.Fn("IsAnyNaN", Reader<kRecv, &V::IsAnyNaN>())
    .Fn("Lerp", Reader<kRecv, &V::Lerp>())
    .Fn("Normalize", &V::Normalize)
    .Fn("GetNormalized", Reader<kRecv, &V::GetNormalized>())
    .Fn("Ceil", &V::Ceil)
    .Fn("GetCeiled", Reader<kRecv, &V::GetCeiled>())
    .Fn("Floor", &V::Floor)
    .Fn("GetFloored", Reader<kRecv, &V::GetFloored>())
    .Fn("Round", &V::Round)
    .Fn("GetRounded", Reader<kRecv, &V::GetRounded>())
    .Fn("DistanceTo", Reader<kRecv, &V::DistanceTo>())
    // One form in an overload set: a wrong receiver or count is the no-match error.
    .Fn("SmoothDamp", lb::Overload(+[](V& v, const V& target, V& velocity, float smoothTime, float deltaTime,
                                       std::optional<float> maxSpeed) {
          v.SmoothDamp(target, velocity, smoothTime, deltaTime, maxSpeed.value_or(ke::math::kFloatMax));
        }));
}

// The bit operators of the integer 2- and 3-vectors.
template <typename V>
void BindBitOps(lb::Usertype<V>& ut)
{
  namespace m = ke::math;
  ut.Meta("__band", Ops3<V, m::AndOp>())
    .Meta("__bor", Ops3<V, m::OrOp>())
    .Meta("__bxor", Ops3<V, m::XorOp>())
    .Meta("__bnot", +[](const V& a) { return ~a; })
    .Meta("__shl", Ops3<V, m::ShlOp>())
    .Meta("__shr", Ops3<V, m::ShrOp>());
}

// A component by 1-based index; prefix starts the error text of a bad one.
template <typename V>
typename V::value_type& Component(V& v, int64_t i, const char* prefix)
{
  if (i < 1 || i > V::kSize) FailIndex(prefix, i);
  return v[static_cast<int>(i - 1)];
}

} // namespace ke::Lua::MathScript
