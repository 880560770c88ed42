// Script classes "Vec4" (TVector4<float>, also planes) and "Vec4i" (TVector4<int>).
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaVecFrame.h"

namespace {

using namespace ke::Lua::MathScript;
namespace lb = ke::lb;
namespace m = ke::math;
using Vec2 = TVector2<float>;
using Vec3 = TVector3<float>;
using Vec4 = TVector4<float>;
using Vec4i = TVector4<int>;

constexpr uint16_t kVec4Type = 113;
constexpr uint16_t kVec4iType = 111;

// Members shared by both classes.
template <typename V>
void RegisterCommon(lb::Usertype<V>& ut)
{
  BindComponents(ut);
  // w = 0 in every constant; forward is +z here (the opposite of the Vec3 constant).
  BindDirections<V, 1>(ut);
  BindBasics<Receiver::Self>(ut);
  ut.Fn("Dot", +[](const V& a, const V& b) { return a.Dot(b); });

  ut.Meta("__add", Ops3<V, m::AddOp>())
    .Meta("__sub", Ops3<V, m::SubOp>())
    .Meta("__mul", Ops3<V, m::MulOp>())
    .Meta("__eq", +[](const V& a, const V& b) { return a == b; });
}

std::vector<ke::LuaDocProperty> PropertyDocs(const std::string& cls, const std::string& num)
{
  return {
    {"x : " + num, "X component of the vector."},
    {"y : " + num, "Y component of the vector."},
    {"z : " + num, "Z component of the vector."},
    {"w : " + num, "W component of the vector."},
    {"zero : " + cls + " : readonly", "Returns vector (0,0,0,0)."},
    {"up : " + cls + " : readonly", "Returns vector (0,1,0,0)."},
    {"right : " + cls + " : readonly", "Returns vector (1,0,0,0)."},
    {"forward : " + cls + " : readonly", "Returns vector (0,0,1,0)."},
    {"down : " + cls + " : readonly", "Returns vector (0,-1,0,0)."},
    {"left : " + cls + " : readonly", "Returns vector (-1,0,0,0)."},
    {"back : " + cls + " : readonly", "Returns vector (0,0,-1,0)."},
  };
}

// The 23 operator entries; `word` names the number ("float" or "int").
std::vector<ke::LuaDocFunction> OperatorDocs(const std::string& c, const std::string& num, const std::string& word)
{
  const std::string powWord = num == "float" ? "the float" : word;
  const std::string a = "a : " + c, b = "b : " + c, an = "a : " + num, bn = "b : " + num;
  const std::string ret = num == "float" ? "number" : "int";
  return {
    DocFn("__add", {a, b}, {c}, "Adds two vectors"),
    DocFn("__add", {an, b}, {c}, "Adds " + word + " to a vector"),
    DocFn("__add", {a, bn}, {c}, "Adds a vector to " + word),
    DocFn("__sub", {a, b}, {c}, "Subtracts two vectors"),
    DocFn("__sub", {an, b}, {c}, "Subtracts a vector from " + word),
    DocFn("__sub", {a, bn}, {c}, "Subtracts " + word + " from a vector"),
    DocFn("__mul", {a, b}, {c}, "Multiplies two vectors"),
    DocFn("__mul", {an, b}, {c}, "Multiplies a vector by " + word),
    DocFn("__mul", {a, bn}, {c}, "Multiplies a vector by " + word),
    DocFn("__div", {a, b}, {c}, "Divides two vectors"),
    DocFn("__div", {an, b}, {c}, "Divides a vector by " + word),
    DocFn("__div", {a, bn}, {c}, "Divides a vector by " + word),
    DocFn("__mod", {a, b}, {c}, "Modulus of two vectors"),
    DocFn("__mod", {an, b}, {c}, "Modulus of a vector by " + word),
    DocFn("__mod", {a, bn}, {c}, "Modulus of a vector by " + word),
    DocFn("__pow", {a, b}, {c}, "Raises each component of the vector to the power of another vector's components."),
    DocFn("__pow", {an, b}, {c}, "Raises each component of the vector to the power of " + powWord + "."),
    DocFn("__pow", {a, bn}, {c}, "Raises each component of the vector to the power of " + powWord + "."),
    DocFn("__unm", {a}, {c}, "Negates the vector."),
    DocFn("__eq", {a, b}, {"bool"}, "Checks if two vectors are equal."),
    DocFn("__tostring", {a}, {"string"}, "Returns a string representation of the vector."),
    DocFn("__index", {"v : " + c, "i : int"}, {ret}, "Indexing operator to access vector components by 1-based index."),
    DocFn("__newindex", {"v : " + c, "i : int", "value : " + (num == "float" ? std::string("number") : num)}, {},
          "New indexing operator to set vector components by 1-based index."),
  };
}

void RegisterVec4(lua_State* L)
{
  auto ut = ke::Lua::NewUsertype<Vec4>(
    L, "Vec4", kVec4Type,
    lb::Overload(lb::Ctor<Vec4>(), +[](const Vec4& v) { return v; }, +[](float n) { return Vec4(n); },
                 +[](const Vec3& xyz, float w) { return Vec4(xyz, w); },
                 +[](float x, const Vec3& yzw) { return Vec4(x, yzw); },
                 +[](const Vec2& xy, const Vec2& zw) { return Vec4(xy.x, xy.y, zw.x, zw.y); },
                 +[](const Vec2& xy, float z, float w) { return Vec4(xy, z, w); },
                 +[](float x, const Vec2& yz, float w) { return Vec4(x, yz, w); },
                 +[](float x, float y, const Vec2& zw) { return Vec4(x, y, zw); },
                 +[](float x, float y, float z, float w) { return Vec4(x, y, z, w); }));
  RegisterCommon(ut);
  ut.Fn("Set", &Vec4::Set).Fn("MakePlane", &Vec4::MakePlane);
  // Float division follows IEEE: no divisor test.
  ut.Meta("__div", Ops3<Vec4, m::DivOp>())
    .Meta("__mod", Ops3<Vec4, m::RemOp>())
    .Meta("__pow", Ops3<Vec4, m::PowOp>())
    .Index(+[](Vec4& v, int64_t i) { return Component(v, i, "Vec4f index out of range: "); })
    .NewIndex(+[](Vec4& v, int64_t i, float value) { Component(v, i, "Vec4f index out of range: ") = value; });

  ke::LuaDocClass doc("Vec4", true, true, false);
  static constexpr ke::LuaDocFnLine kVec4Constructors[] = {
    {"Vec4", "value : float?", "Vec4", ""},
    {"Vec4", "v : Vec4", "Vec4", ""},
    {"Vec4", "x : float, y : float, z : float, w : float", "Vec4", ""},
    {"Vec4", "xyz : Vec3, w : float", "Vec4", ""},
    {"Vec4", "x : float, yzw : Vec3", "Vec4", ""},
    {"Vec4", "xy : Vec2, z : float, w : float", "Vec4", ""},
    {"Vec4", "x : float, yz : Vec2, w : float", "Vec4", ""},
    {"Vec4", "x : float, y : float, zw : Vec2", "Vec4", ""},
    {"Vec4", "xy : Vec2, zw : Vec2", "Vec4", ""},
  };
  doc.AddConstructors(kVec4Constructors);
  doc.AddProperties(PropertyDocs("Vec4", "float"));
  static constexpr ke::LuaDocFnLine kVec4Functions[] = {
    {"Set", "x : number, y : number, z : number, w : number", "",
     "Sets the components of the vector in-place. Use to mutate a pre-allocated Vec4 without allocating a new "
     "one."},
    {"Length", "", "number", "Returns the length of the vector."},
    {"SqrLength", "", "number", "Returns the squared length of the vector."},
    {"IsZero", "", "bool", "Returns true if the vector is zero."},
    {"GetAbs", "", "Vec4", "Returns vector with absolute component values."},
    {"Copy", "", "Vec4", "Returns a copy of the vector."},
    {"Clamp", "minValue : number | Vec4, maxValue : number | Vec4", "",
     "Clamps each component of the vector between minValue and maxValue."},
    {"Dot", "other : Vec4", "number", "Returns the dot product of this vector and another vector."},
    {"MakePlane", "pos : Vec3, dir : Vec3", "Vec4", "Returns a plane defined by a point and a normal direction."},
  };
  doc.AddFunctions(kVec4Functions);
  doc.AddOperators(OperatorDocs("Vec4", "float", "a float"));
  doc.Register(L);
}

void RegisterVec4i(lua_State* L)
{
  auto ut = ke::Lua::NewUsertype<Vec4i>(
    L, "Vec4i", kVec4iType,
    lb::Overload(lb::Ctor<Vec4i>(), +[](const Vec4i& v) { return v; }, +[](int n) { return Vec4i(n); },
                 +[](int x, int y, int z, int w) { return Vec4i(x, y, z, w); }));
  RegisterCommon(ut);
  ut.Meta("__div", Ops3<Vec4i, m::DivOp, Guard0>())
    .Meta("__mod", Ops3<Vec4i, RemNoTrap, RemGuard<Div0Text>>())
    .Meta("__pow", Ops3<Vec4i, m::PowOp>())
    .Index(+[](Vec4i& v, int64_t i) { return Component(v, i, "Vec4i index out of range: "); })
    .NewIndex(+[](Vec4i& v, int64_t i, int value) { Component(v, i, "Vec4i index out of range: ") = value; });

  ke::LuaDocClass doc("Vec4i", true, true, false);
  static constexpr ke::LuaDocFnLine kVec4iConstructors[] = {
    {"Vec4i", "value : int?", "", ""},
    {"Vec4i", "v : Vec4i", "", ""},
    {"Vec4i", "x : int, y : int, z : int, w : int", "", ""},
  };
  doc.AddConstructors(kVec4iConstructors);
  doc.AddProperties(PropertyDocs("Vec4i", "int"));
  static constexpr ke::LuaDocFnLine kVec4iFunctions[] = {
    {"Length", "", "int", "Returns the length of the vector."},
    {"SqrLength", "", "int", "Returns the squared length of the vector."},
    {"IsZero", "", "bool", "Returns true if the vector is zero."},
    {"GetAbs", "", "Vec4i", "Returns vector with absolute component values."},
    {"Copy", "", "Vec4i", "Returns a copy of the vector."},
    {"Clamp", "minValue : number | Vec4i, maxValue : number | Vec4i", "",
     "Clamps each component of the vector between minValue and maxValue."},
    {"Dot", "other : Vec4i", "int", "Returns the dot product of this vector and another vector."},
  };
  doc.AddFunctions(kVec4iFunctions);
  doc.AddOperators(OperatorDocs("Vec4i", "int", "an int"));
  doc.Register(L);
}

} // namespace

void LuaReg_Vec4(lua_State* L)
{
  RegisterVec4(L);
  RegisterVec4i(L);
}
