// Script class "Interp" over the keyed curve ke::Interp.
#include "Core/Math/Interp.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <climits>
#include <cmath>
#include <fmt/format.h>

namespace ke {

namespace {

using namespace ke::Lua::MathScript;
constexpr uint16_t kInterpType = 156;

} // namespace

// Binds ke::Interp as a script class first, then describes the same members in a LuaDocClass
// record. CheckBindingDocs compares the two both ways, so a member added to one half has to be
// added to the other.
void LuaReg_Interp(lua_State* L)
{
  auto ut = Lua::NewUsertype<Interp>(L, "Interp", kInterpType, lb::Overload(lb::Ctor<Interp>()));
  ut.Meta("__eq", +[](const Interp& a, const Interp& b) { return a == b; })
    .Meta("__tostring", +[](const Interp& c) { return fmt::format("Interp({} keys)", c.GetKeyCount()); })
    .Readonly("keyCount", &Interp::GetKeyCount)
    .Fn("AddKey", &Interp::LuaAddKey)
    // The whole Lua integer is the index: an index past the 32-bit range is simply invalid.
    .Fn("RemoveKey", +[](Interp& c, int64_t index) {
      // The range test has to come before the cast: 4294967298 would otherwise narrow to 2 and
      // could remove the second key.
      return index >= INT_MIN && index <= INT_MAX && c.LuaRemoveKey(static_cast<int>(index));
    })
    .Fn("GetValue", +[](const Interp& c, float time) { return c.GetValue(time); })
    .Fn("Copy", &Interp::Copy);

  // Control has to reach Register from here on, because the destructor of an unregistered record
  // ends the program.
  LuaDocClass doc("Interp", true, true, false);
  static constexpr ke::LuaDocFnLine kInterpConstructors[] = {
    {"Interp", "", "Interp", ""},
  };
  doc.AddConstructors(kInterpConstructors);
  // A definition reads name, type, access. The documented "int" becomes "integer" when the type
  // token is normalised.
  static constexpr ke::LuaDocPropLine kInterpProperties[] = {
    {"keyCount : int : readonly", "Number of keys, the first and last key included."},
  };
  doc.AddProperties(kInterpProperties);
  static constexpr ke::LuaDocFnLine kInterpFunctions[] = {
    {"AddKey", "pnt : Vec2", "int",
     "Adds a key at time pnt.x with value pnt.y. The time must be strictly between 0 and 1 and not equal to an "
     "existing key's time, the value is clamped to 0..1. Returns the 1-based index of the new key, which is "
     "determined by its time among the existing keys, or 0 when the key could not be added."},
    {"RemoveKey", "index : int", "boolean",
     "Removes the key with the given 1-based index. Returns false when the index is invalid or points to the "
     "first or last key, those cannot be removed."},
    {"GetValue", "time : number", "number", "Returns the interpolated value of the curve at the given time 0..1."},
    {"Copy", "", "Interp", "Returns a copy of this curve."},
  };
  doc.AddFunctions(kInterpFunctions);
  static constexpr ke::LuaDocFnLine kInterpOperators[] = {
    {"__eq", "a : Interp, b : Interp", "boolean", "True if both curves have the same keys and tangents."},
  };
  doc.AddOperators(kInterpOperators);
  // Register stores a copy in the class list, so the local record and its strings may go away when
  // the function returns.
  doc.Register(L);
}

} // namespace ke

// The static member only forwards, which keeps the binding code out of the curve class.
void ke::Interp::LuaReg(lua_State* L) { ke::LuaReg_Interp(L); }
