// Script classes "Vec2" (TVector2<float>) and "Vec2i" (TVector2<int>), with the mixed
// operators between the two.
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaVecFrame.h"

namespace {

using namespace ke::Lua::MathScript;
namespace lb = ke::lb;
namespace m = ke::math;
using Vec2 = TVector2<float>;
using Vec2i = TVector2<int>;
using Vec3 = TVector3<float>;
using Vec3i = TVector3<int>;
using Vec4i = TVector4<int>;

// Passed to NewUsertype together with the class name, so the value has to stay paired with its
// class: 105 goes with Vec2 and 103 with Vec2i below.
constexpr uint16_t kVec2Type = 105;
constexpr uint16_t kVec2iType = 103;

// Vec2 (op) Vec2i: the integer operand converted to float first.
template <typename TOp, typename TGuard = NoGuard>
Vec2 MixedF(const Vec2& a, const Vec2i& b)
{
  // Converting the integer side keeps the fractions of the float side: Vec2(1.5, 2) + Vec2i(1, 3)
  // adds (1.0, 3.0) and gives (2.5, 5). The result has the class of the left operand.
  const Vec2 fb(b);
  // Runs before Zip, so a refused operand stops the operation before a component is computed. The
  // result of Check is not used, which leaves raising an error as the way for a guard to refuse.
  TGuard::Check(a, fb);
  return Vec2::Zip(a, fb, TOp{});
}

// Vec2i (op) Vec2: the float operand truncated toward zero first.
template <typename TOp, typename TGuard = NoGuard>
Vec2i MixedI(const Vec2i& a, const Vec2& b)
{
  // The operand is truncated, not the result: Vec2i(5, 7) + Vec2(1.9, -1.9) adds (1, -1) and gives
  // (6, 6), whereas truncating the float sum (6.9, 5.1) would give (6, 5).
  const Vec2i ib(b);
  // The guard has to look at ib, not b. A divisor component of 0.5 is nonzero as a float but 0
  // once converted, and integer division by zero is undefined in C++.
  TGuard::Check(a, ib);
  return Vec2i::Zip(a, ib, TOp{});
}

// Builds the overload set of one Vec2 operator: the three forms from Bin, plus MixedF for a Vec2i
// on the right. A Vec2i on the left needs no form here, because Lua asks the left operand's
// metamethod first. So Vec2(0.5, 0.5) + Vec2i(1, 1) is handled here and gives (1.5, 1.5), while
// the swapped sum goes to the Vec2i class and gives (1, 1).
template <typename TOp, typename TGuard = NoGuard>
auto Ops4F()
{
  using B = Bin<Vec2, TOp, TGuard>;
  // The guard reaches the first three forms through the type B and the fourth through the template
  // arguments of MixedF. A form added here needs it as well, or a guarded operator would have one
  // unchecked path.
  return lb::Overload(&B::VV, &B::SV, &B::VS, &MixedF<TOp, TGuard>);
}

// Vec2i counterpart of Ops4F: with MixedI as the fourth form, a float vector on the right still
// gives an integer vector. TGuard defaults to NoGuard, so an operator that must refuse some right
// operands has to name its guard, as __div does below.
template <typename TOp, typename TGuard = NoGuard>
auto Ops4I()
{
  using B = Bin<Vec2i, TOp, TGuard>;
  return lb::Overload(&B::VV, &B::SV, &B::VS, &MixedI<TOp, TGuard>);
}

// Creates the Vec2 class in L, binds its methods and operators to it, and registers its
// documentation last. The documentation is plain text that nothing ties to the bindings, so a
// method or overload added or changed in the first half must be carried over to the tables in the
// second half by hand.
void RegisterVec2(lua_State* L)
{
  // The unary plus turns each lambda into a plain function pointer, which works only while the
  // lambda captures nothing. Constructing from a Vec2 returns by value, so the script gets a
  // separate copy. Larger vectors are narrowed to two components. A float Vec4 has no overload of
  // its own in this list; the binding layer's rule for a Vec3 parameter also takes a Vec4 or a
  // Color.
  auto ut = ke::Lua::NewUsertype<Vec2>(
    L, "Vec2", kVec2Type,
    lb::Overload(lb::Ctor<Vec2>(), +[](float n) { return Vec2(n); }, +[](const Vec2& v) { return v; },
                 +[](const Vec2i& v) { return Vec2(v); }, +[](const TVector2<double>& v) { return Vec2(v); },
                 +[](const Vec3& v) { return Vec2(v); }, +[](const Vec3i& v) { return Vec2(v); },
                 +[](const TVector3<double>& v) { return Vec2(v); }, +[](const Vec4i& v) { return Vec2(v); },
                 +[](const TVector4<double>& v) { return Vec2(v); }, +[](float x, float y) { return Vec2(x, y); }));

  BindComponents(ut);
  // The lambda builds a new vector on each call, so no shared C++ object stands behind the
  // constant that a script could change through a method such as Normalize.
  ut.Static("zero", +[] { return Vec2(0, 0); });
  // The names are matched as text, so the list has to repeat the name given to Static above.
  // Another constant that the documentation calls readonly would have to be added in both places.
  ProtectClassStatics(ut, {"zero"});

  // Len is a second script name for the length; the documentation lists Len and Length with the
  // same text, so the two must keep giving the same result.
  ut.Fn("Len", &Vec2::Length);
  BindBasics<Receiver::Self>(ut);
  // The second type is the other vector class that Dot takes, which is why the documentation gives
  // its parameter as Vec2 | Vec2i. RegisterVec2i passes the same two types the other way round.
  BindDot<Vec2, Vec2i>(ut);
  // Called for the float class but not for Vec2i, whose documentation has no Lerp, Normalize,
  // SmoothDamp or rounding methods. Those need fractions to be of use.
  BindFloatShape<Receiver::Self>(ut);
  // Rotation in the plane needs one angle, in degrees. Rotate changes the script's own vector,
  // while GetRotated leaves it alone and returns the turned copy.
  ut.Fn("GetAngle", &Vec2::GetAngle).Fn("Rotate", &Vec2::Rotate).Fn("GetRotated", &Vec2::GetRotated);

  // Division and modulus name Guard0, so a zero component on the right raises an error: Vec2(4, 6)
  // / Vec2(2, 0) fails as a whole instead of giving (2, inf). The other operators take the NoGuard
  // default. Lua calls __eq only for two different userdata or two different tables, so comparing
  // a vector with a number or nil is simply false and does not reach these overloads. The second
  // __eq overload makes Vec2(1, 2) == Vec2i(1, 2) true.
  ut.Meta("__add", Ops4F<m::AddOp>())
    .Meta("__sub", Ops4F<m::SubOp>())
    .Meta("__mul", Ops4F<m::MulOp>())
    .Meta("__div", Ops4F<m::DivOp, Guard0>())
    .Meta("__eq", lb::Overload(+[](const Vec2& a, const Vec2& b) { return a == b; },
                               +[](const Vec2& a, const Vec2i& b) { return a == b; }))
    .Meta("__mod", Ops4F<m::RemOp, Guard0>())
    .Meta("__pow", Ops4F<m::PowOp>());
  SetOrdering(ut);

  // Collects the documentation of the class, one table at a time, until Register hands it over at
  // the end. The tables are static constexpr, so they outlive this function and it does not matter
  // whether doc copies them or keeps pointers.
  ke::LuaDocClass doc("Vec2", true, true, false);
  // Columns are name, parameters, return type and description. A question mark after a type marks
  // an optional parameter, so the first row covers both Vec2() and Vec2(n), and a bar separates
  // accepted types.
  static constexpr ke::LuaDocFnLine kVec2Constructors[] = {
    {"Vec2", "xy : number?", "Vec2", ""},
    {"Vec2", "x : number, y : number", "Vec2", ""},
    {"Vec2", "v : Vec2 | Vec2i", "Vec2", ""},
    {"Vec2", "v : Vec3 | Vec3i", "Vec2", ""},
    {"Vec2", "v : Vec4 | Vec4i", "Vec2", ""},
  };
  doc.AddConstructors(kVec2Constructors);
  // The first string holds the name and the type, split by colons, with an optional third part for
  // readonly. Here x and y can be assigned and zero cannot.
  static constexpr ke::LuaDocPropLine kVec2Properties[] = {
    {"x : number", "X component of the vector."},
    {"y : number", "Y component of the vector."},
    {"zero : Vec2 : readonly", "Read-only. A vector with all components set to zero."},
  };
  doc.AddProperties(kVec2Properties);
  // An empty return column marks a method that works in place. Hence the pairs: Normalize, Ceil,
  // Floor, Round and Rotate change the vector, and their Get forms return a new one. SmoothDamp
  // writes to two vectors, self and outVelocity, so a script has to pass the same outVelocity on
  // the next step for the motion to carry on smoothly.
  static constexpr ke::LuaDocFnLine kVec2Functions[] = {
    {"Len", "", "number", "Returns the length (magnitude) of the vector."},
    {"Length", "", "number", "Returns the length (magnitude) of the vector."},
    {"Copy", "", "Vec2", "Returns a copy of the vector."},
    {"SqrLength", "", "number", "Returns the squared length of the vector."},
    {"IsZero", "", "bool", "Checks if the vector is a zero vector."},
    {"GetAbs", "", "Vec2", "Returns a vector with the absolute values of the components."},
    {"Clamp", "minValue : number | Vec2, maxValue : number | Vec2", "",
     "Clamps each component of the vector between minValue and maxValue."},
    {"Dot", "v : Vec2 | Vec2i", "number", "Calculates the dot product with another Vec2."},
    {"IsAnyNaN", "", "bool", "Checks if any component of the vector is NaN."},
    {"Lerp", "b : Vec2, t : number", "Vec2",
     "Linearly interpolates between this vector and vector b by t (clamped between 0 and 1)."},
    {"Normalize", "", "", "Normalizes the vector in place. If the vector is zero, it remains unchanged."},
    {"GetNormalized", "", "Vec2",
     "Returns a normalized copy of the vector. If the vector is zero, returns a zero vector."},
    {"Ceil", "", "", "Applies the ceiling function to each component of the vector in place."},
    {"GetCeiled", "", "Vec2", "Returns a new vector with each component rounded up to the nearest integer."},
    {"Floor", "", "", "Applies the floor function to each component of the vector in place."},
    {"GetFloored", "", "Vec2", "Returns a new vector with each component rounded down to the nearest integer."},
    {"Round", "", "", "Rounds each component of the vector to the nearest integer in place."},
    {"GetRounded", "", "Vec2", "Returns a new vector with each component rounded to the nearest integer."},
    {"DistanceTo", "v : Vec2", "number", "Calculates the distance to another Vec2."},
    {"GetAngle", "", "number", "Returns the angle of the vector in degrees."},
    {"Rotate", "angle : number", "", "Rotates the vector in place by the given angle in degrees."},
    {"GetRotated", "angle : number", "Vec2", "Returns a new vector rotated by the given angle in degrees."},
    {"SmoothDamp", "target : Vec2, outVelocity : Vec2, smoothTime : number, deltaTime : number, maxSpeed : number?", "",
     "Critically damped smoothing toward target. Mutates self and outVelocity in place."},
  };
  doc.AddFunctions(kVec2Functions);
  // One row per overload: a binary arithmetic operator has four rows, in step with the four forms
  // of Ops4F, and __eq has two. Changing Ops4F therefore means changing the rows of each operator
  // built with it.
  static constexpr ke::LuaDocFnLine kVec2Operators[] = {
    {"__add", "a : Vec2, b : Vec2", "Vec2", "Adds two vectors"},
    {"__add", "a : number, b : Vec2", "Vec2", "Adds a number to each component of the vector"},
    {"__add", "a : Vec2, b : number", "Vec2", "Adds a number to each component of the vector"},
    {"__add", "a : Vec2, b : Vec2i", "Vec2", "Adds a Vec2i to the Vec2"},
    {"__sub", "a : Vec2, b : Vec2", "Vec2", "Subtracts two vectors"},
    {"__sub", "a : number, b : Vec2", "Vec2", "Subtracts a vector from a number"},
    {"__sub", "a : Vec2, b : number", "Vec2", "Subtracts a number from each component of the vector"},
    {"__sub", "a : Vec2, b : Vec2i", "Vec2", "Subtracts a Vec2i from the Vec2"},
    {"__mul", "a : Vec2, b : Vec2", "Vec2", "Multiplies two vectors component-wise"},
    {"__mul", "a : number, b : Vec2", "Vec2", "Multiplies each component of the vector by a number"},
    {"__mul", "a : Vec2, b : number", "Vec2", "Multiplies each component of the vector by a number"},
    {"__mul", "a : Vec2, b : Vec2i", "Vec2",
     "Multiplies the components of the vector with corresponding components of a Vec2i"},
    {"__div", "a : Vec2, b : Vec2", "Vec2",
     "Divides two vectors component-wise. Throws if any component of b is zero."},
    {"__div", "a : number, b : Vec2", "Vec2",
     "Divides a number by each component of the vector. Throws if any component is zero."},
    {"__div", "a : Vec2, b : number", "Vec2",
     "Divides each component of the vector by a number. Throws if the number is zero."},
    {"__div", "a : Vec2, b : Vec2i", "Vec2",
     "Divides the components of the vector by corresponding components of a Vec2i."},
    {"__unm", "a : Vec2", "Vec2", "Negates the vector"},
    {"__eq", "a : Vec2, b : Vec2", "bool", "Checks if two vectors are equal"},
    {"__eq", "a : Vec2, b : Vec2i", "bool", "Checks if a Vec2 is equal to a Vec2i"},
    {"__mod", "a : Vec2, b : Vec2", "Vec2",
     "Calculates the modulus of two vectors component-wise. Throws if any component of b is zero."},
    {"__mod", "a : number, b : Vec2", "Vec2",
     "Calculates the modulus of a number by each component of the vector. Throws if any component is zero."},
    {"__mod", "a : Vec2, b : number", "Vec2",
     "Calculates the modulus of each component of the vector by a number. Throws if the number is zero."},
    {"__mod", "a : Vec2, b : Vec2i", "Vec2",
     "Calculates the modulus of the components of the vector by corresponding components of a Vec2i."},
    {"__pow", "a : Vec2, b : Vec2", "Vec2",
     "Raises each component of the vector to the power of corresponding components of another vector"},
    {"__pow", "a : number, b : Vec2", "Vec2", "Raises each component of the vector to the power of a number"},
    {"__pow", "a : Vec2, b : number", "Vec2", "Raises each component of the vector to the power of a number"},
    {"__pow", "a : Vec2, b : Vec2i", "Vec2",
     "Raises each component of the vector to the power of corresponding components of a Vec2i"},
    {"__tostring", "a : Vec2", "string", "Returns a string representation of the vector"},
  };
  doc.AddOperators(kVec2Operators);
  // Comes after the Add calls, so that the class is handed over with its tables complete.
  doc.Register(L);
}

// Follows the same steps as RegisterVec2 with a different set of operations: the float-only
// methods, __mod and __pow are left out, and the bitwise operators are added.
void RegisterVec2i(lua_State* L)
{
  // Float and double vectors are accepted and lose their fractions toward zero, so Vec2i(Vec2(2.7,
  // -2.7)) is (2, -2). Plain numbers follow the rule for int parameters, which takes integers
  // only: Vec2i(1.5) is refused, not truncated.
  auto ut = ke::Lua::NewUsertype<Vec2i>(
    L, "Vec2i", kVec2iType,
    lb::Overload(lb::Ctor<Vec2i>(), +[](int n) { return Vec2i(n); }, +[](const Vec2i& v) { return v; },
                 +[](const Vec2& v) { return Vec2i(v); }, +[](const TVector2<double>& v) { return Vec2i(v); },
                 +[](const Vec3i& v) { return Vec2i(v); }, +[](const Vec3& v) { return Vec2i(v); },
                 +[](const TVector3<double>& v) { return Vec2i(v); }, +[](const Vec4i& v) { return Vec2i(v); },
                 +[](const TVector4<double>& v) { return Vec2i(v); }, +[](int x, int y) { return Vec2i(x, y); }));

  BindComponents(ut);
  // "zero" is a float vector here too: scripts compare it with either class.
  ut.Static("zero", +[] { return Vec2(0, 0); });
  ProtectClassStatics(ut, {"zero"});

  ut.Fn("Len", &Vec2i::Length);
  BindBasics<Receiver::Self>(ut);
  // Own class first, then the other one, so a Vec2i can also be dotted with a float vector.
  BindDot<Vec2i, Vec2>(ut);

  // Division needs its guard for more than a tidy message, since an integer division by zero is
  // undefined in C++ and faults on x86. Because MixedI truncates before it checks, Vec2i(4, 4) /
  // Vec2(0.5, 2) is refused: the divisor has become (0, 2). Equality is declared for two Vec2i
  // values, without the mixed overload that Vec2 has.
  ut.Meta("__add", Ops4I<m::AddOp>())
    .Meta("__sub", Ops4I<m::SubOp>())
    .Meta("__mul", Ops4I<m::MulOp>())
    .Meta("__div", Ops4I<m::DivOp, GuardZero>())
    .Meta("__eq", +[](const Vec2i& a, const Vec2i& b) { return a == b; });
  // Used for the integer class alone, as C++ has no bitwise operators on floats. Vec2i(5, 6) & 3
  // works on each component and gives (1, 2).
  BindBitOps(ut);
  SetOrdering(ut);

  ke::LuaDocClass doc("Vec2i", true, true, false);
  // The rows group the overloads by source: one row for a float or integer vector of the same size
  // stands for several C++ constructors above.
  static constexpr ke::LuaDocFnLine kVec2iConstructors[] = {
    {"Vec2i", "xy : number?", "Vec2i", ""},
    {"Vec2i", "x : number, y : number", "Vec2i", ""},
    {"Vec2i", "v : Vec2 | Vec2i", "Vec2i", ""},
    {"Vec2i", "v : Vec3 | Vec3i", "Vec2i", ""},
    {"Vec2i", "v : Vec4 | Vec4i", "Vec2i", ""},
  };
  doc.AddConstructors(kVec2iConstructors);
  static constexpr ke::LuaDocPropLine kVec2iProperties[] = {
    {"x : number", "X component of the vector."},
    {"y : number", "Y component of the vector."},
    {"zero : Vec2i : readonly", "Read-only. A vector with all components set to zero."},
  };
  doc.AddProperties(kVec2iProperties);
  // Shorter than the Vec2 table, in line with the missing BindFloatShape call and angle methods
  // above. Clamp works in place and takes its limits as numbers or vectors: Clamp(0, 3) turns (5,
  // -5) into (3, 0).
  static constexpr ke::LuaDocFnLine kVec2iFunctions[] = {
    {"Len", "", "number", "Returns the length (magnitude) of the vector."},
    {"Length", "", "number", "Returns the length (magnitude) of the vector."},
    {"SqrLength", "", "number", "Returns the squared length of the vector."},
    {"Copy", "", "Vec2i", "Returns a copy of the vector."},
    {"IsZero", "", "bool", "Checks if the vector is a zero vector."},
    {"GetAbs", "", "Vec2i", "Returns a vector with the absolute values of the components."},
    {"Clamp", "minValue : number | Vec2i, maxValue : number | Vec2i", "",
     "Clamps each component of the vector between minValue and maxValue."},
    {"Dot", "v : Vec2i | Vec2", "number", "Calculates the dot product with another Vec2i or Vec2."},
  };
  doc.AddFunctions(kVec2iFunctions);
  // Arithmetic operators have four rows, as for Vec2, but the mixed row returns a Vec2i. The
  // two-operand bitwise operators have three rows, with no float vector among their operands.
  static constexpr ke::LuaDocFnLine kVec2iOperators[] = {
    {"__add", "a : Vec2i, b : Vec2i", "Vec2i", "Adds two vectors"},
    {"__add", "a : number, b : Vec2i", "Vec2i", "Adds a number to each component of the vector"},
    {"__add", "a : Vec2i, b : number", "Vec2i", "Adds a number to each component of the vector"},
    {"__add", "a : Vec2i, b : Vec2", "Vec2i", "Adds a Vec2 to the Vec2i (truncating)"},
    {"__sub", "a : Vec2i, b : Vec2i", "Vec2i", "Subtracts two vectors"},
    {"__sub", "a : number, b : Vec2i", "Vec2i", "Subtracts a vector from a number"},
    {"__sub", "a : Vec2i, b : number", "Vec2i", "Subtracts a number from each component of the vector"},
    {"__sub", "a : Vec2i, b : Vec2", "Vec2i", "Subtracts a Vec2 from the Vec2i (truncating)"},
    {"__mul", "a : Vec2i, b : Vec2i", "Vec2i", "Multiplies two vectors component-wise"},
    {"__mul", "a : number, b : Vec2i", "Vec2i", "Multiplies each component of the vector by a number"},
    {"__mul", "a : Vec2i, b : number", "Vec2i", "Multiplies each component of the vector by a number"},
    {"__mul", "a : Vec2i, b : Vec2", "Vec2i",
     "Multiplies the components of the vector with corresponding components of a Vec2 (truncating)"},
    {"__div", "a : Vec2i, b : Vec2i", "Vec2i",
     "Divides two vectors component-wise. Throws if any component of b is zero."},
    {"__div", "a : number, b : Vec2i", "Vec2i",
     "Divides a number by each component of the vector. Throws if any component is zero."},
    {"__div", "a : Vec2i, b : number", "Vec2i",
     "Divides each component of the vector by a number. Throws if the number is zero."},
    {"__div", "a : Vec2i, b : Vec2", "Vec2i",
     "Divides the components of the vector by corresponding components of a Vec2 (truncating)."},
    {"__unm", "a : Vec2i", "Vec2i", "Negates the vector"},
    {"__eq", "a : Vec2i, b : Vec2i", "bool", "Checks if two vectors are equal"},
    {"__band", "a : Vec2i, b : Vec2i", "Vec2i", "Bitwise AND operation"},
    {"__band", "a : Vec2i, b : int", "Vec2i", "Bitwise AND with an integer"},
    {"__band", "a : int, b : Vec2i", "Vec2i", "Bitwise AND with an integer"},
    {"__bor", "a : Vec2i, b : Vec2i", "Vec2i", "Bitwise OR operation"},
    {"__bor", "a : Vec2i, b : int", "Vec2i", "Bitwise OR with an integer"},
    {"__bor", "a : int, b : Vec2i", "Vec2i", "Bitwise OR with an integer"},
    {"__bxor", "a : Vec2i, b : Vec2i", "Vec2i", "Bitwise XOR operation"},
    {"__bxor", "a : Vec2i, b : int", "Vec2i", "Bitwise XOR with an integer"},
    {"__bxor", "a : int, b : Vec2i", "Vec2i", "Bitwise XOR with an integer"},
    {"__bnot", "a : Vec2i", "Vec2i", "Bitwise NOT operation"},
    {"__shl", "a : Vec2i, b : Vec2i", "Vec2i", "Left shift by another vector"},
    {"__shl", "a : Vec2i, b : int", "Vec2i", "Left shift by an integer"},
    {"__shl", "a : int, b : Vec2i", "Vec2i", "Left shift an integer by the vector"},
    {"__shr", "a : Vec2i, b : Vec2i", "Vec2i", "Right shift by another vector"},
    {"__shr", "a : Vec2i, b : int", "Vec2i", "Right shift by an integer"},
    {"__shr", "a : int, b : Vec2i", "Vec2i", "Right shift an integer by the vector"},
    {"__tostring", "a : Vec2i", "string", "Returns a string representation of the vector"},
  };
  doc.AddOperators(kVec2iOperators);
  doc.Register(L);
}

} // namespace

// The one function here visible outside the file; the rest sits in the unnamed namespace. It takes
// the state to register into and must run before scripts use either class.
void LuaReg_Vec2(lua_State* L)
{
  // Vec2 goes first because the static zero of Vec2i is a Vec2 value, so with this order its class
  // already exists when Vec2i is set up.
  RegisterVec2(L);
  RegisterVec2i(L);
}
