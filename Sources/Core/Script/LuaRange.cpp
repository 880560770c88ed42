// Script classes "Range" (ke::Rangef) and "Rangei" (ke::Rangei, 64-bit bounds).
#include "Core/Math/Range.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <fmt/format.h>

namespace ke {

namespace {

using namespace ke::Lua::MathScript;

// Range and Rangei are separate classes with a number each, though they share the text function
// below.
constexpr uint16_t kRangeType = 118;
constexpr uint16_t kRangeiType = 117;

// Both classes print with the word Range.
template <typename R>
std::string RangeText(const R& r)
{
  // Range(1, 5) and Rangei(1, 5) give text with the same leading word, so printed output doesn't
  // tell the classes apart. A formatting failure becomes an empty string and doesn't reach Lua as
  // a C++ exception.
  try {
    return fmt::format("Range({},{})", r.a, r.b);
  } catch (...) {
    return {};
  }
}

void RegisterRangei(lua_State* L)
{
  // The bounds are handed on in the order given; the binding doesn't sort them or reject a greater
  // than b.
  auto ut = Lua::NewUsertype<Rangei>(
    L, "Rangei", kRangeiType,
    lb::Overload(lb::Ctor<Rangei>(), +[](int64_t a, int64_t b) { return Rangei(a, b); }));
  ut.IdentityEq();
  // toRange is a property, read without parentheses, and yields a value of the other class. Floats
  // hold whole numbers exactly only up to 2^24, so large bounds can come out rounded.
  ut.Prop("a", &Rangei::a)
    .Prop("b", &Rangei::b)
    .Readonly("toRange", &Rangei::ToRangef)
    .Fn("Copy", &Rangei::Copy)
    .Meta("__tostring", &RangeText<Rangei>);

  LuaDocClass doc("Rangei", true, true, false);
  static constexpr ke::LuaDocFnLine kRangeiConstructors[] = {
    {"Rangei", "", "Rangei", ""},
    {"Rangei", "a : int, b : int", "Rangei", ""},
  };
  doc.AddConstructors(kRangeiConstructors);
  static constexpr ke::LuaDocPropLine kRangeiProperties[] = {
    {"a : int", "Lower bound of the range"},
    {"b : int", "Upper bound of the range"},
    {"toRange : Range : readonly", "Converts the range to Range type"},
  };
  doc.AddProperties(kRangeiProperties);
  static constexpr ke::LuaDocFnLine kRangeiFunctions[] = {
    {"Copy", "", "Rangei", "Return a copy of this Rangei"},
  };
  doc.AddFunctions(kRangeiFunctions);
  doc.Register(L);
}

void RegisterRangef(lua_State* L)
{
  auto ut = Lua::NewUsertype<Rangef>(
    L, "Range", kRangeType, lb::Overload(lb::Ctor<Rangef>(), +[](float a, float b) { return Rangef(a, b); }));
  ut.IdentityEq();
  // The counterpart of toRange. How fractional bounds become integers is decided in
  // Rangef::ToRangei, not here.
  ut.Prop("a", &Rangef::a)
    .Prop("b", &Rangef::b)
    .Readonly("toRangei", &Rangef::ToRangei)
    .Fn("Copy", &Rangef::Copy)
    .Meta("__tostring", &RangeText<Rangef>);

  LuaDocClass doc("Range", true, true, false);
  static constexpr ke::LuaDocFnLine kRangeConstructors[] = {
    {"Range", "", "Range", ""},
    {"Range", "a : float, b : float", "Range", ""},
  };
  doc.AddConstructors(kRangeConstructors);
  static constexpr ke::LuaDocPropLine kRangeProperties[] = {
    {"a : float", "Lower bound of the range"},
    {"b : float", "Upper bound of the range"},
    {"toRangei : Rangei : readonly", "Converts the range to Rangei type"},
  };
  doc.AddProperties(kRangeProperties);
  static constexpr ke::LuaDocFnLine kRangeFunctions[] = {
    {"Copy", "", "Range", "Return a copy of this Range"},
  };
  doc.AddFunctions(kRangeFunctions);
  doc.Register(L);
}

} // namespace

void LuaReg_Range(lua_State* L)
{
  // Each class has a property returning the other, so scripts need both registrations before they
  // use those conversions.
  RegisterRangei(L);
  RegisterRangef(L);
}

} // namespace ke
