// Script classes "Vec3" (TVector3<float>) and "Vec3i" (TVector3<int>).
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
using Vec4 = TVector4<float>;
using Vec4i = TVector4<int>;

// Handed to NewUsertype beside the name "Vec3". It must differ from the value for Vec3i on the
// next line, since the two classes are registered separately and hold different component types.
constexpr uint16_t kVec3Type = 109;
constexpr uint16_t kVec3iType = 107;
// Start of the error text for a bad component key, shared by the integer and the string lookups so
// that both fail with the same wording. It ends in a colon and a space so that the key can follow
// directly.
constexpr const char* kInvalidIndex = "Invalid index: ";

// Finds a component by name and returns a reference to it, so one lookup serves both reading and
// writing. The match is exact: "x" is found, while "X", "xy" and an empty key all end in
// FailIndex. A method name such as "Len" would end there too, so this lookup relies on the members
// bound to the class being found before it is asked.
float& NamedComponent(Vec3& v, std::string_view k)
{
  if (k == "x") return v.x;
  if (k == "y") return v.y;
  if (k == "z") return v.z;
  // Must not return. There is no return statement after it, and running off the end of a function
  // that returns a reference is undefined behaviour.
  FailIndex(kInvalidIndex, k);
}

// Sets up the Vec3 class in L, with methods first, then operators and component access, and the
// documentation last. The documentation tables are written by hand and do not follow from the
// bindings, so a change to one half has to be repeated in the other.
void RegisterVec3(lua_State* L)
{
  // A Vec2 can supply either the first two or the last two components: Vec3(Vec2(1, 2), 3) and
  // Vec3(1, Vec2(2, 3)) both give (1, 2, 3). The overload taking a Vec3 returns a copy by value,
  // and it also serves the documented Vec4 form, because the binding layer's rule for a Vec3
  // parameter accepts a Vec4 or a Color.
  auto ut = ke::Lua::NewUsertype<Vec3>(
    L, "Vec3", kVec3Type,
    lb::Overload(lb::Ctor<Vec3>(), +[](float n) { return Vec3(n); }, +[](const Vec3& v) { return v; },
                 +[](float x, float y, float z) { return Vec3(x, y, z); },
                 +[](const Vec2& xy, float z) { return Vec3(xy, z); },
                 +[](float x, const Vec2& yz) { return Vec3(x, yz); }));

  BindComponents(ut);
  // The -1 goes with the direction of forward along z: the documentation gives forward as (0, 0,
  // -1) and back as (0, 0, 1). Changing the sign here would turn both around for scripts and make
  // those texts untrue.
  BindDirections<Vec3, -1>(ut);

  // Extra script names for Length and SqrLength, bound to the same C++ members, so either name
  // gives the same number. They use the Receiver::Arg mode, like the shared binders called next.
  ut.Fn("Len", Reader<Receiver::Arg, &Vec3::Length>()).Fn("LenSqr", Reader<Receiver::Arg, &Vec3::SqrLength>());
  BindBasics<Receiver::Arg>(ut);
  // Dot takes both vector classes of this size, so a script can pass a Vec3i without converting it
  // first.
  BindDot<Vec3, Vec3i>(ut);
  // The methods that need fractions, such as Lerp, Normalize and the rounding pairs; Vec3i is
  // registered without them.
  BindFloatShape<Receiver::Arg>(ut);
  // Set and SetFrom take the vector by non-const reference and write into the script's own object,
  // which is how a loop can reuse one vector. Min and Max return a single number, not a vector:
  // for (3, -1, 2) they give -1 and 3. Dist is another name for DistanceTo, and DistSqr skips the
  // square root: from (0, 0, 0) to (3, 4, 0) they give 5 and 25, so compare DistSqr with a squared
  // radius. Cross depends on the order of its operands: right (1, 0, 0) crossed with up (0, 1, 0)
  // is (0, 0, 1), which is back, and swapping them gives forward.
  ut.Fn("Set", +[](Vec3& v, float x, float y, float z) { v.Set(x, y, z); })
    .Fn("SetFrom", +[](Vec3& v, const Vec3& o) { v.SetFrom(o); })
    .Fn("Min", +[](const Vec3& v) { return v.Min(); })
    .Fn("Max", +[](const Vec3& v) { return v.Max(); })
    .Fn("Dist", Reader<Receiver::Arg, &Vec3::DistanceTo>())
    .Fn("DistSqr", +[](const Vec3& v, const Vec3& p) { return v.DistSqr(p); })
    .Fn("ToDeg", +[](const Vec3& v) { return v.ToDeg(); })
    .Fn("ToRad", +[](const Vec3& v) { return v.ToRad(); })
    .Fn("Cross", lb::Overload(+[](const Vec3& v, const Vec3& o) { return v.Cross(o); },
                              +[](const Vec3& v, const Vec3i& o) { return v.Cross(o); }));

  // Guard0 makes division and modulus raise an error on a zero divisor component, so Vec3(2, 4, 6)
  // / 2 is (1, 2, 3) but dividing by Vec3(1, 0, 1) fails. Component access has one overload per
  // key type: integers count from 1, so v[2] is y, and strings go to NamedComponent. The read
  // lambdas return by value, so a script gets a number and not a link into the vector. The write
  // lambdas assign through the returned reference. An unknown name such as v.w = 1 raises an error
  // instead of quietly adding a field.
  ut.Meta("__add", Ops3<Vec3, m::AddOp>())
    .Meta("__sub", Ops3<Vec3, m::SubOp>())
    .Meta("__mul", Ops3<Vec3, m::MulOp>())
    .Meta("__div", Ops3<Vec3, m::DivOp, Guard0>())
    .Meta("__pow", Ops3<Vec3, m::PowOp>())
    .Meta("__mod", Ops3<Vec3, m::RemOp, Guard0>())
    .Meta("__eq", +[](const Vec3& a, const Vec3& b) { return a == b; })
    .Index(lb::Overload(+[](Vec3& v, int64_t i) { return Component(v, i, kInvalidIndex); },
                        +[](Vec3& v, std::string_view k) { return NamedComponent(v, k); }))
    .NewIndex(lb::Overload(+[](Vec3& v, int64_t i, float value) { Component(v, i, kInvalidIndex) = value; },
                           +[](Vec3& v, std::string_view k, float value) { NamedComponent(v, k) = value; }));

  // Starts the documentation of the class under the same name that NewUsertype received. The name
  // is written out in both places, so a rename has to touch both, as well as the type names inside
  // the tables.
  ke::LuaDocClass doc("Vec3", true, true, false);
  // Rows show what a script may pass, not the C++ overloads one for one: the first row covers the
  // empty and the single-number constructors, and the Vec4 row has no separate lambda above.
  static constexpr ke::LuaDocFnLine kVec3Constructors[] = {
    {"Vec3", "xyz : float?", "Vec3", ""},
    {"Vec3", "x : float, y : float, z : float", "Vec3", ""},
    {"Vec3", "xy : Vec2, z : float", "Vec3", ""},
    {"Vec3", "x : float, yz : Vec2", "Vec3", ""},
    {"Vec3", "vec3 : Vec3", "Vec3", ""},
    {"Vec3", "vec4 : Vec4", "Vec3", ""},
  };
  doc.AddConstructors(kVec3Constructors);
  // The six directions form three opposite pairs: up and down on y, right and left on x, forward
  // and back on z. They are marked readonly along with zero, while x, y and z can be assigned.
  static constexpr ke::LuaDocPropLine kVec3Properties[] = {
    {"x : float", "X component of the vector."},
    {"y : float", "Y component of the vector."},
    {"z : float", "Z component of the vector."},
    {"zero : Vec3 : readonly", "Returns a vector with all components set to zero."},
    {"up : Vec3 : readonly", "Returns a vector pointing up (0, 1, 0)."},
    {"right : Vec3 : readonly", "Returns a vector pointing right (1, 0, 0)."},
    {"forward : Vec3 : readonly", "Returns a vector pointing forward (0, 0, -1)."},
    {"down : Vec3 : readonly", "Returns a vector pointing down (0, -1, 0)."},
    {"left : Vec3 : readonly", "Returns a vector pointing left (-1, 0, 0)."},
    {"back : Vec3 : readonly", "Returns a vector pointing back (0, 0, 1)."},
  };
  doc.AddProperties(kVec3Properties);
  // Several operations appear under two names, Len with Length, LenSqr with SqrLength and Dist
  // with DistanceTo, so a change in behaviour has to be described in both rows. By its text Lerp
  // clamps t, so a t of 1.5 gives the same result as 1, the other vector itself.
  static constexpr ke::LuaDocFnLine kVec3Functions[] = {
    {"Len", "", "number", "Returns the length (magnitude) of the vector. Deprecated, use Length()."},
    {"LenSqr", "", "number", "Returns the squared length of the vector."},
    {"Length", "", "number", "Returns the length (magnitude) of the vector."},
    {"SqrLength", "", "number", "Returns the squared length of the vector."},
    {"Copy", "", "Vec3", "Returns a copy of the vector."},
    {"IsZero", "", "bool", "Returns true if the vector is zero."},
    {"IsAnyNaN", "", "bool", "Returns true if any component of the vector is NaN."},
    {"GetAbs", "", "Vec3", "Returns a vector with absolute values of each component."},
    {"Clamp", "min : number | Vec3, max : number | Vec3", "",
     "Clamps each component of the vector between min and max values."},
    {"Dot", "vec : Vec3 | Vec3i", "number", "Returns the dot product of this vector and another vector."},
    {"Set", "x : number, y : number, z : number", "",
     "Sets the components of the vector in-place. Use to mutate a pre-allocated Vec3 without allocating a new "
     "one."},
    {"SetFrom", "other : Vec3", "",
     "Copies components from another Vec3 in-place. Use to mutate a pre-allocated Vec3 without allocating a new "
     "one."},
    {"Lerp", "vec : Vec3, t : number", "Vec3",
     "Returns the linear interpolation between this vector and another vector by t (clamped between 0 and 1)."},
    {"Normalize", "", "", "Normalizes the vector in place. Safe to call on zero-length vectors."},
    {"GetNormalized", "", "Vec3", "Returns a normalized copy of the vector. Safe to call on zero-length vectors."},
    {"Ceil", "", "", "Applies ceiling to each component of the vector in place."},
    {"GetCeiled", "", "Vec3", "Returns a new vector with ceiling applied to each component."},
    {"Floor", "", "", "Applies floor to each component of the vector in place."},
    {"GetFloored", "", "Vec3", "Returns a new vector with floor applied to each component."},
    {"Round", "", "", "Rounds each component of the vector in place."},
    {"GetRounded", "", "Vec3", "Returns a new vector with each component rounded."},
    {"Min", "", "number", "Returns the minimum component value of the vector."},
    {"Max", "", "number", "Returns the maximum component value of the vector."},
    {"DistanceTo", "point : Vec3", "number", "Returns the distance to another vector."},
    {"Dist", "point : Vec3", "number", "Returns the distance to another vector."},
    {"DistSqr", "point : Vec3", "number", "Returns the squared distance to another vector."},
    {"ToDeg", "", "", "Converts each component from radians to degrees in place."},
    {"ToRad", "", "", "Converts each component from degrees to radians in place."},
    {"Cross", "vec : Vec3 | Vec3i", "Vec3", "Returns the cross product of this vector and another vector."},
    {"SmoothDamp", "target : Vec3, outVelocity : Vec3, smoothTime : number, deltaTime : number, maxSpeed : number?", "",
     "Critically damped smoothing toward target. Mutates self and outVelocity in place."},
  };
  doc.AddFunctions(kVec3Functions);
  // Arithmetic operators have three rows here, not the four of Vec2: no row pairs a Vec3 with a
  // Vec3i. The __index and __newindex rows come in two versions, matching the integer and string
  // overloads above.
  static constexpr ke::LuaDocFnLine kVec3Operators[] = {
    {"__add", "a : Vec3, b : Vec3", "Vec3", "Adds two vectors"},
    {"__add", "a : float, b : Vec3", "Vec3", "Adds a float to a vector"},
    {"__add", "a : Vec3, b : float", "Vec3", "Adds a vector to a float"},
    {"__sub", "a : Vec3, b : Vec3", "Vec3", "Subtracts two vectors"},
    {"__sub", "a : float, b : Vec3", "Vec3", "Subtracts a vector from a float"},
    {"__sub", "a : Vec3, b : float", "Vec3", "Subtracts a float from a vector"},
    {"__mul", "a : Vec3, b : Vec3", "Vec3", "Multiplies two vectors"},
    {"__mul", "a : float, b : Vec3", "Vec3", "Multiplies a vector by a float"},
    {"__mul", "a : Vec3, b : float", "Vec3", "Multiplies a vector by a float"},
    {"__div", "a : Vec3, b : Vec3", "Vec3", "Divides two vectors"},
    {"__div", "a : float, b : Vec3", "Vec3", "Divides a float by a vector"},
    {"__div", "a : Vec3, b : float", "Vec3", "Divides a vector by a float"},
    {"__pow", "a : Vec3, b : Vec3", "Vec3",
     "Raises each component of the vector to the power of another vector's components."},
    {"__pow", "a : float, b : Vec3", "Vec3", "Raises each component of the vector to the power of the float."},
    {"__pow", "a : Vec3, b : float", "Vec3", "Raises each component of the vector to the power of the float."},
    {"__mod", "a : Vec3, b : Vec3", "Vec3", "Applies modulo operation between two vectors."},
    {"__mod", "a : float, b : Vec3", "Vec3", "Applies modulo operation between a float and a vector."},
    {"__mod", "a : Vec3, b : float", "Vec3", "Applies modulo operation between a vector and a float."},
    {"__unm", "a : Vec3", "Vec3", "Negates the vector."},
    {"__eq", "a : Vec3, b : Vec3", "bool", "Checks if two vectors are equal."},
    {"__index", "v : Vec3, i : int", "float", "Accesses vector components by index (1-based)."},
    {"__index", "v : Vec3, i : string", "float", "Accesses vector components by name ('x', 'y', 'z')."},
    {"__newindex", "v : Vec3, i : int, value : float", "", "Sets vector component by index (1-based)."},
    {"__newindex", "v : Vec3, i : string, value : float", "", "Sets vector component by name ('x', 'y', 'z')."},
    {"__tostring", "a : Vec3", "string", "Returns a string representation of the vector"},
  };
  doc.AddOperators(kVec3Operators);
  // Last step, once constructors, properties, functions and operators have been added to doc.
  doc.Register(L);
}

// Integer counterpart of RegisterVec3. It adds the bitwise operators and leaves out the direction
// constants, the float-only methods, Cross, and component lookup by string key.
void RegisterVec3i(lua_State* L)
{
  // The overloads take integers and integer vectors, with none for a float vector, so unlike Vec2i
  // this class offers no truncating conversion. The Vec4i form copies x, y and z by name and drops
  // the fourth component: Vec3i(Vec4i(1, 2, 3, 9)) is (1, 2, 3).
  auto ut = ke::Lua::NewUsertype<Vec3i>(
    L, "Vec3i", kVec3iType,
    lb::Overload(lb::Ctor<Vec3i>(), +[](int n) { return Vec3i(n); },
                 +[](int x, int y, int z) { return Vec3i(x, y, z); },
                 +[](const Vec2i& xy, int z) { return Vec3i(xy, z); },
                 +[](int x, const Vec2i& yz) { return Vec3i(x, yz); }, +[](const Vec3i& v) { return v; },
                 +[](const Vec4i& v) { return Vec3i(v.x, v.y, v.z); }));

  // The names x, y and z come from here. The Index function below handles integer keys and knows
  // nothing of names.
  BindComponents(ut);
  ut.Fn("Len", Reader<Receiver::Arg, &Vec3i::Length>());
  BindBasics<Receiver::Arg>(ut);
  // Accepts a float Vec3 as the other operand too, the mirror image of the call in RegisterVec3.
  BindDot<Vec3i, Vec3>(ut);
  // As for Vec3, these give the smallest and largest component as one number; they do not combine
  // two vectors.
  ut.Fn("Min", +[](const Vec3i& v) { return v.Min(); }).Fn("Max", +[](const Vec3i& v) { return v.Max(); });

  // Modulus has its own operation and guard where the other operators use the common ones. For int
  // a zero divisor is not the sole bad case: the quotient of INT_MIN and -1 does not fit in an
  // int, so even INT_MIN % -1 is undefined in C++ and faults on x86. Index and NewIndex take
  // integer keys only, counted from 1, so v[3] is z. The value written is an int parameter, so
  // v[1] = 1.5 is refused, not truncated.
  ut.Meta("__add", Ops3<Vec3i, m::AddOp>())
    .Meta("__sub", Ops3<Vec3i, m::SubOp>())
    .Meta("__mul", Ops3<Vec3i, m::MulOp>())
    .Meta("__div", Ops3<Vec3i, m::DivOp, Guard0>())
    .Meta("__pow", Ops3<Vec3i, m::PowOp>())
    .Meta("__mod", Ops3<Vec3i, RemNoTrap, RemGuard<Div0Text>>())
    .Meta("__eq", +[](const Vec3i& a, const Vec3i& b) { return a == b; })
    .Index(+[](Vec3i& v, int64_t i) { return Component(v, i, kInvalidIndex); })
    .NewIndex(+[](Vec3i& v, int64_t i, int value) { Component(v, i, kInvalidIndex) = value; });
  // Works component by component, with a vector or a single integer on either side: Vec3i(5, 6, 7)
  // & 3 is (1, 2, 3). For shifts the order matters: Vec3i(1, 2, 3) << 1 is (2, 4, 6), while 1 <<
  // Vec3i(0, 1, 2) is (1, 2, 4).
  BindBitOps(ut);

  ke::LuaDocClass doc("Vec3i", true, true, false);
  // Parameter types are written as int because the C++ overloads take int, and a script value with
  // a fraction does not match them.
  static constexpr ke::LuaDocFnLine kVec3iConstructors[] = {
    {"Vec3i", "xyz : int?", "Vec3i", ""},
    {"Vec3i", "x : int, y : int, z : int", "Vec3i", ""},
    {"Vec3i", "xy : Vec2i, z : int", "Vec3i", ""},
    {"Vec3i", "x : int, yz : Vec2i", "Vec3i", ""},
    {"Vec3i", "vec3 : Vec3i", "Vec3i", ""},
    {"Vec3i", "vec4 : Vec4i", "Vec3i", ""},
  };
  doc.AddConstructors(kVec3iConstructors);
  // Just the three components: this class calls neither BindDirections nor Static, so there is no
  // zero or up to list.
  static constexpr ke::LuaDocPropLine kVec3iProperties[] = {
    {"x : int", "X component of the vector."},
    {"y : int", "Y component of the vector."},
    {"z : int", "Z component of the vector."},
  };
  doc.AddProperties(kVec3iProperties);
  // Names here must be a subset of what RegisterVec3i binds. Cross, Set, SetFrom and the distance
  // methods belong to Vec3 and would mislead script writers if copied over.
  static constexpr ke::LuaDocFnLine kVec3iFunctions[] = {
    {"Len", "", "int", "Returns the length (magnitude) of the vector."},
    {"Length", "", "int", "Returns the length (magnitude) of the vector."},
    {"SqrLength", "", "int", "Returns the squared length of the vector."},
    {"IsZero", "", "bool", "Returns true if the vector is zero."},
    {"Copy", "", "Vec3i", "Returns a copy of the vector."},
    {"GetAbs", "", "Vec3i", "Returns a vector with absolute values of each component."},
    {"Min", "", "int", "Returns the minimum component value of the vector."},
    {"Max", "", "int", "Returns the maximum component value of the vector."},
    {"Clamp", "min : number | Vec3i, max : number | Vec3i", "",
     "Clamps each component of the vector between min and max values."},
    {"Dot", "vec : Vec3i | Vec3", "int", "Returns the dot product of this vector and another vector."},
  };
  doc.AddFunctions(kVec3iFunctions);
  // Three rows for each two-operand arithmetic or bitwise operator: vector with vector, and a
  // number on either side. __index and __newindex have one row each, for the integer key, in
  // contrast to the two in the Vec3 table.
  static constexpr ke::LuaDocFnLine kVec3iOperators[] = {
    {"__add", "a : Vec3i, b : Vec3i", "Vec3i", "Adds two vectors"},
    {"__add", "a : int, b : Vec3i", "Vec3i", "Adds an integer to a vector"},
    {"__add", "a : Vec3i, b : int", "Vec3i", "Adds a vector to an integer"},
    {"__sub", "a : Vec3i, b : Vec3i", "Vec3i", "Subtracts two vectors"},
    {"__sub", "a : int, b : Vec3i", "Vec3i", "Subtracts a vector from an integer"},
    {"__sub", "a : Vec3i, b : int", "Vec3i", "Subtracts an integer from a vector"},
    {"__mul", "a : Vec3i, b : Vec3i", "Vec3i", "Multiplies two vectors"},
    {"__mul", "a : int, b : Vec3i", "Vec3i", "Multiplies a vector by an integer"},
    {"__mul", "a : Vec3i, b : int", "Vec3i", "Multiplies a vector by an integer"},
    {"__div", "a : Vec3i, b : Vec3i", "Vec3i", "Divides two vectors"},
    {"__div", "a : int, b : Vec3i", "Vec3i", "Divides an integer by a vector"},
    {"__div", "a : Vec3i, b : int", "Vec3i", "Divides a vector by an integer"},
    {"__pow", "a : Vec3i, b : Vec3i", "Vec3i",
     "Raises each component of the vector to the power of another vector's components."},
    {"__pow", "a : int, b : Vec3i", "Vec3i", "Raises each component of the vector to the power of the integer."},
    {"__pow", "a : Vec3i, b : int", "Vec3i", "Raises each component of the vector to the power of the integer."},
    {"__mod", "a : Vec3i, b : Vec3i", "Vec3i", "Applies modulo operation between two vectors."},
    {"__mod", "a : int, b : Vec3i", "Vec3i", "Applies modulo operation between an integer and a vector."},
    {"__mod", "a : Vec3i, b : int", "Vec3i", "Applies modulo operation between a vector and an integer."},
    {"__band", "a : Vec3i, b : Vec3i", "Vec3i", "Bitwise AND between two vectors."},
    {"__band", "a : Vec3i, b : int", "Vec3i", "Bitwise AND between a vector and an integer."},
    {"__band", "a : int, b : Vec3i", "Vec3i", "Bitwise AND between an integer and a vector."},
    {"__bor", "a : Vec3i, b : Vec3i", "Vec3i", "Bitwise OR between two vectors."},
    {"__bor", "a : Vec3i, b : int", "Vec3i", "Bitwise OR between a vector and an integer."},
    {"__bor", "a : int, b : Vec3i", "Vec3i", "Bitwise OR between an integer and a vector."},
    {"__bxor", "a : Vec3i, b : Vec3i", "Vec3i", "Bitwise XOR between two vectors."},
    {"__bxor", "a : Vec3i, b : int", "Vec3i", "Bitwise XOR between a vector and an integer."},
    {"__bxor", "a : int, b : Vec3i", "Vec3i", "Bitwise XOR between an integer and a vector."},
    {"__bnot", "a : Vec3i", "Vec3i", "Bitwise NOT of the vector."},
    {"__shl", "a : Vec3i, b : Vec3i", "Vec3i", "Left shift of the vector by another vector's components."},
    {"__shl", "a : Vec3i, b : int", "Vec3i", "Left shift of the vector by an integer."},
    {"__shl", "a : int, b : Vec3i", "Vec3i", "Left shift of an integer by the vector's components."},
    {"__shr", "a : Vec3i, b : Vec3i", "Vec3i", "Right shift of the vector by another vector's components."},
    {"__shr", "a : Vec3i, b : int", "Vec3i", "Right shift of the vector by an integer."},
    {"__shr", "a : int, b : Vec3i", "Vec3i", "Right shift of an integer by the vector's components."},
    {"__unm", "a : Vec3i", "Vec3i", "Negates the vector."},
    {"__eq", "a : Vec3i, b : Vec3i", "bool", "Checks if two vectors are equal."},
    {"__index", "v : Vec3i, i : int", "int", "Accesses vector components by index (1-based)."},
    {"__newindex", "v : Vec3i, i : int, value : int", "", "Sets vector component by index (1-based)."},
    {"__tostring", "a : Vec3i", "string", "Returns a string representation of the vector"},
  };
  doc.AddOperators(kVec3iOperators);
  doc.Register(L);
}

} // namespace

// Entry point for both classes of three components; the two register functions have internal
// linkage and can be reached only through it. Scripts can use Vec3 and Vec3i in L once it has run.
void LuaReg_Vec3(lua_State* L)
{
  RegisterVec3(L);
  RegisterVec3i(L);
}
