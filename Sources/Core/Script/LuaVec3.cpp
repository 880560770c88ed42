// Script classes "Vec3" (TVector3<float>) and "Vec3i" (TVector3<int>).
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <optional>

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

constexpr uint16_t kVec3Type = 109;
constexpr uint16_t kVec3iType = 107;
constexpr const char* kInvalidIndex = "Invalid index: ";

float& Component(Vec3& v, int64_t i)
{
  if (i < 1 || i > 3) FailIndex(kInvalidIndex, i);
  return v[static_cast<int>(i - 1)];
}

float& Component(Vec3& v, std::string_view k)
{
  if (k == "x") return v.x;
  if (k == "y") return v.y;
  if (k == "z") return v.z;
  FailIndex(kInvalidIndex, k);
}

void RegisterVec3(lua_State* L)
{
  auto ut = ke::Lua::NewUsertype<Vec3>(
    L, "Vec3", kVec3Type,
    lb::Overload(lb::Ctor<Vec3>(), +[](float n) { return Vec3(n); }, +[](const Vec3& v) { return v; },
                 +[](float x, float y, float z) { return Vec3(x, y, z); },
                 +[](const Vec2& xy, float z) { return Vec3(xy, z); },
                 +[](float x, const Vec2& yz) { return Vec3(x, yz); }));

  ut.Prop("x", &Vec3::x).Prop("y", &Vec3::y).Prop("z", &Vec3::z);
  ut.Static("zero", +[] { return Vec3(0, 0, 0); })
    .Static("up", +[] { return Vec3(0, 1, 0); })
    .Static("right", +[] { return Vec3(1, 0, 0); })
    .Static("forward", +[] { return Vec3(0, 0, -1); })
    .Static("down", +[] { return Vec3(0, -1, 0); })
    .Static("left", +[] { return Vec3(-1, 0, 0); })
    .Static("back", +[] { return Vec3(0, 0, 1); });
  ProtectClassStatics(ut, {"zero", "up", "right", "forward", "down", "left", "back"});

  auto length = +[](const Vec3& v) { return v.Length(); };
  auto sqrLength = +[](const Vec3& v) { return v.SqrLength(); };
  auto distance = +[](const Vec3& v, const Vec3& p) { return v.DistanceTo(p); };
  ut.Fn("Len", length)
    .Fn("LenSqr", sqrLength)
    .Fn("Length", length)
    .Fn("SqrLength", sqrLength)
    .Fn("Copy", +[](const Vec3& v) { return v; })
    .Fn("IsZero", +[](const Vec3& v) { return v.IsZero(); })
    .Fn("IsAnyNaN", +[](const Vec3& v) { return v.IsAnyNaN(); })
    .Fn("GetAbs", +[](const Vec3& v) { return v.GetAbs(); })
    .Fn("Clamp", lb::Overload(+[](Vec3& v, float lo, float hi) { v.Clamp(lo, hi); },
                              +[](Vec3& v, const Vec3& lo, const Vec3& hi) { v.Clamp(lo, hi); }))
    .Fn("Dot", lb::Overload(+[](const Vec3& v, const Vec3& o) { return v.Dot(o); },
                            +[](const Vec3& v, const Vec3i& o) { return v.Dot(o); }))
    .Fn("Set", +[](Vec3& v, float x, float y, float z) { v.Set(x, y, z); })
    .Fn("SetFrom", +[](Vec3& v, const Vec3& o) { v.SetFrom(o); })
    .Fn("Lerp", +[](const Vec3& v, const Vec3& o, float t) { return v.Lerp(o, t); })
    .Fn("Normalize", +[](Vec3& v) -> Vec3& { return v.Normalize(); })
    .Fn("GetNormalized", +[](const Vec3& v) { return v.GetNormalized(); })
    .Fn("Ceil", +[](Vec3& v) { v.Ceil(); })
    .Fn("GetCeiled", +[](const Vec3& v) { return v.GetCeiled(); })
    .Fn("Floor", +[](Vec3& v) { v.Floor(); })
    .Fn("GetFloored", +[](const Vec3& v) { return v.GetFloored(); })
    .Fn("Round", +[](Vec3& v) { v.Round(); })
    .Fn("GetRounded", +[](const Vec3& v) { return v.GetRounded(); })
    .Fn("Min", +[](const Vec3& v) { return v.Min(); })
    .Fn("Max", +[](const Vec3& v) { return v.Max(); })
    .Fn("DistanceTo", distance)
    .Fn("Dist", distance)
    .Fn("DistSqr", +[](const Vec3& v, const Vec3& p) { return v.DistSqr(p); })
    .Fn("ToDeg", +[](const Vec3& v) { return v.ToDeg(); })
    .Fn("ToRad", +[](const Vec3& v) { return v.ToRad(); })
    .Fn("Cross", lb::Overload(+[](const Vec3& v, const Vec3& o) { return v.Cross(o); },
                              +[](const Vec3& v, const Vec3i& o) { return v.Cross(o); }))
    // One form in an overload set: a wrong receiver or count is the no-match error.
    .Fn("SmoothDamp", lb::Overload(+[](Vec3& v, const Vec3& target, Vec3& velocity, float smoothTime, float deltaTime,
                                       std::optional<float> maxSpeed) {
          v.SmoothDamp(target, velocity, smoothTime, deltaTime, maxSpeed.value_or(m::kFloatMax));
        }));

  ut.Meta("__add", Ops3<Vec3, m::AddOp>())
    .Meta("__sub", Ops3<Vec3, m::SubOp>())
    .Meta("__mul", Ops3<Vec3, m::MulOp>())
    .Meta("__div", Ops3<Vec3, m::DivOp, Guard0>())
    .Meta("__pow", Ops3<Vec3, m::PowOp>())
    .Meta("__mod", Ops3<Vec3, m::RemOp, Guard0>())
    .Meta("__unm", &Negate<Vec3>)
    .Meta("__eq", +[](const Vec3& a, const Vec3& b) { return a == b; })
    .Meta("__tostring", +[](const Vec3& v) { return v.ToString(); })
    .Index(lb::Overload(+[](Vec3& v, int64_t i) { return Component(v, i); },
                        +[](Vec3& v, std::string_view k) { return Component(v, k); }))
    .NewIndex(lb::Overload(+[](Vec3& v, int64_t i, float value) { Component(v, i) = value; },
                           +[](Vec3& v, std::string_view k, float value) { Component(v, k) = value; }));

  ke::LuaDocClass doc("Vec3", true, true, false);
  doc.AddConstructors({
    DocFn("Vec3", {"xyz : float?"}, {"Vec3"}, ""),
    DocFn("Vec3", {"x : float", "y : float", "z : float"}, {"Vec3"}, ""),
    DocFn("Vec3", {"xy : Vec2", "z : float"}, {"Vec3"}, ""),
    DocFn("Vec3", {"x : float", "yz : Vec2"}, {"Vec3"}, ""),
    DocFn("Vec3", {"vec3 : Vec3"}, {"Vec3"}, ""),
    DocFn("Vec3", {"vec4 : Vec4"}, {"Vec3"}, ""),
  });
  doc.AddProperties({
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
  });
  doc.AddFunctions({
    DocFn("Len", {}, {"number"}, "Returns the length (magnitude) of the vector. Deprecated, use Length()."),
    DocFn("LenSqr", {}, {"number"}, "Returns the squared length of the vector."),
    DocFn("Length", {}, {"number"}, "Returns the length (magnitude) of the vector."),
    DocFn("SqrLength", {}, {"number"}, "Returns the squared length of the vector."),
    DocFn("Copy", {}, {"Vec3"}, "Returns a copy of the vector."),
    DocFn("IsZero", {}, {"bool"}, "Returns true if the vector is zero."),
    DocFn("IsAnyNaN", {}, {"bool"}, "Returns true if any component of the vector is NaN."),
    DocFn("GetAbs", {}, {"Vec3"}, "Returns a vector with absolute values of each component."),
    DocFn("Clamp", {"min : number | Vec3", "max : number | Vec3"}, {},
          "Clamps each component of the vector between min and max values."),
    DocFn("Dot", {"vec : Vec3 | Vec3i"}, {"number"}, "Returns the dot product of this vector and another vector."),
    DocFn("Set", {"x : number", "y : number", "z : number"}, {},
          "Sets the components of the vector in-place. Use to mutate a pre-allocated Vec3 without allocating a new "
          "one."),
    DocFn("SetFrom", {"other : Vec3"}, {},
          "Copies components from another Vec3 in-place. Use to mutate a pre-allocated Vec3 without allocating a new "
          "one."),
    DocFn("Lerp", {"vec : Vec3", "t : number"}, {"Vec3"},
          "Returns the linear interpolation between this vector and another vector by t (clamped between 0 and 1)."),
    DocFn("Normalize", {}, {}, "Normalizes the vector in place. Safe to call on zero-length vectors."),
    DocFn("GetNormalized", {}, {"Vec3"},
          "Returns a normalized copy of the vector. Safe to call on zero-length vectors."),
    DocFn("Ceil", {}, {}, "Applies ceiling to each component of the vector in place."),
    DocFn("GetCeiled", {}, {"Vec3"}, "Returns a new vector with ceiling applied to each component."),
    DocFn("Floor", {}, {}, "Applies floor to each component of the vector in place."),
    DocFn("GetFloored", {}, {"Vec3"}, "Returns a new vector with floor applied to each component."),
    DocFn("Round", {}, {}, "Rounds each component of the vector in place."),
    DocFn("GetRounded", {}, {"Vec3"}, "Returns a new vector with each component rounded."),
    DocFn("Min", {}, {"number"}, "Returns the minimum component value of the vector."),
    DocFn("Max", {}, {"number"}, "Returns the maximum component value of the vector."),
    DocFn("DistanceTo", {"point : Vec3"}, {"number"}, "Returns the distance to another vector."),
    DocFn("Dist", {"point : Vec3"}, {"number"}, "Returns the distance to another vector."),
    DocFn("DistSqr", {"point : Vec3"}, {"number"}, "Returns the squared distance to another vector."),
    DocFn("ToDeg", {}, {}, "Converts each component from radians to degrees in place."),
    DocFn("ToRad", {}, {}, "Converts each component from degrees to radians in place."),
    DocFn("Cross", {"vec : Vec3 | Vec3i"}, {"Vec3"}, "Returns the cross product of this vector and another vector."),
    DocFn("SmoothDamp",
          {"target : Vec3", "outVelocity : Vec3", "smoothTime : number", "deltaTime : number", "maxSpeed : number?"},
          {}, "Critically damped smoothing toward target. Mutates self and outVelocity in place."),
  });
  doc.AddOperators({
    DocFn("__add", {"a : Vec3", "b : Vec3"}, {"Vec3"}, "Adds two vectors"),
    DocFn("__add", {"a : float", "b : Vec3"}, {"Vec3"}, "Adds a float to a vector"),
    DocFn("__add", {"a : Vec3", "b : float"}, {"Vec3"}, "Adds a vector to a float"),
    DocFn("__sub", {"a : Vec3", "b : Vec3"}, {"Vec3"}, "Subtracts two vectors"),
    DocFn("__sub", {"a : float", "b : Vec3"}, {"Vec3"}, "Subtracts a vector from a float"),
    DocFn("__sub", {"a : Vec3", "b : float"}, {"Vec3"}, "Subtracts a float from a vector"),
    DocFn("__mul", {"a : Vec3", "b : Vec3"}, {"Vec3"}, "Multiplies two vectors"),
    DocFn("__mul", {"a : float", "b : Vec3"}, {"Vec3"}, "Multiplies a vector by a float"),
    DocFn("__mul", {"a : Vec3", "b : float"}, {"Vec3"}, "Multiplies a vector by a float"),
    DocFn("__div", {"a : Vec3", "b : Vec3"}, {"Vec3"}, "Divides two vectors"),
    DocFn("__div", {"a : float", "b : Vec3"}, {"Vec3"}, "Divides a float by a vector"),
    DocFn("__div", {"a : Vec3", "b : float"}, {"Vec3"}, "Divides a vector by a float"),
    DocFn("__pow", {"a : Vec3", "b : Vec3"}, {"Vec3"},
          "Raises each component of the vector to the power of another vector's components."),
    DocFn("__pow", {"a : float", "b : Vec3"}, {"Vec3"},
          "Raises each component of the vector to the power of the float."),
    DocFn("__pow", {"a : Vec3", "b : float"}, {"Vec3"},
          "Raises each component of the vector to the power of the float."),
    DocFn("__mod", {"a : Vec3", "b : Vec3"}, {"Vec3"}, "Applies modulo operation between two vectors."),
    DocFn("__mod", {"a : float", "b : Vec3"}, {"Vec3"}, "Applies modulo operation between a float and a vector."),
    DocFn("__mod", {"a : Vec3", "b : float"}, {"Vec3"}, "Applies modulo operation between a vector and a float."),
    DocFn("__unm", {"a : Vec3"}, {"Vec3"}, "Negates the vector."),
    DocFn("__eq", {"a : Vec3", "b : Vec3"}, {"bool"}, "Checks if two vectors are equal."),
    DocFn("__index", {"v : Vec3", "i : int"}, {"float"}, "Accesses vector components by index (1-based)."),
    DocFn("__index", {"v : Vec3", "i : string"}, {"float"}, "Accesses vector components by name ('x', 'y', 'z')."),
    DocFn("__newindex", {"v : Vec3", "i : int", "value : float"}, {}, "Sets vector component by index (1-based)."),
    DocFn("__newindex", {"v : Vec3", "i : string", "value : float"}, {},
          "Sets vector component by name ('x', 'y', 'z')."),
    DocFn("__tostring", {"a : Vec3"}, {"string"}, "Returns a string representation of the vector"),
  });
  doc.Register(L);
}

int& Component(Vec3i& v, int64_t i)
{
  if (i < 1 || i > 3) FailIndex(kInvalidIndex, i);
  return v[static_cast<int>(i - 1)];
}

void RegisterVec3i(lua_State* L)
{
  auto ut = ke::Lua::NewUsertype<Vec3i>(
    L, "Vec3i", kVec3iType,
    lb::Overload(lb::Ctor<Vec3i>(), +[](int n) { return Vec3i(n); },
                 +[](int x, int y, int z) { return Vec3i(x, y, z); },
                 +[](const Vec2i& xy, int z) { return Vec3i(xy, z); },
                 +[](int x, const Vec2i& yz) { return Vec3i(x, yz); }, +[](const Vec3i& v) { return v; },
                 +[](const Vec4i& v) { return Vec3i(v.x, v.y, v.z); }));

  ut.Prop("x", &Vec3i::x).Prop("y", &Vec3i::y).Prop("z", &Vec3i::z);
  auto length = +[](const Vec3i& v) { return v.Length(); };
  ut.Fn("Len", length)
    .Fn("Length", length)
    .Fn("SqrLength", +[](const Vec3i& v) { return v.SqrLength(); })
    .Fn("IsZero", +[](const Vec3i& v) { return v.IsZero(); })
    .Fn("Copy", +[](const Vec3i& v) { return v; })
    .Fn("GetAbs", +[](const Vec3i& v) { return v.GetAbs(); })
    .Fn("Min", +[](const Vec3i& v) { return v.Min(); })
    .Fn("Max", +[](const Vec3i& v) { return v.Max(); })
    .Fn("Clamp", lb::Overload(+[](Vec3i& v, int lo, int hi) { v.Clamp(lo, hi); },
                              +[](Vec3i& v, const Vec3i& lo, const Vec3i& hi) { v.Clamp(lo, hi); }))
    .Fn("Dot", lb::Overload(+[](const Vec3i& v, const Vec3i& o) -> int64_t { return v.Dot(o); },
                            +[](const Vec3i& v, const Vec3& o) -> int64_t { return v.Dot(o); }));

  ut.Meta("__add", Ops3<Vec3i, m::AddOp>())
    .Meta("__sub", Ops3<Vec3i, m::SubOp>())
    .Meta("__mul", Ops3<Vec3i, m::MulOp>())
    .Meta("__div", Ops3<Vec3i, m::DivOp, Guard0>())
    .Meta("__pow", Ops3<Vec3i, m::PowOp>())
    .Meta("__mod", Ops3<Vec3i, RemNoTrap, RemGuard<Div0Text>>())
    .Meta("__band", Ops3<Vec3i, m::AndOp>())
    .Meta("__bor", Ops3<Vec3i, m::OrOp>())
    .Meta("__bxor", Ops3<Vec3i, m::XorOp>())
    .Meta("__bnot", +[](const Vec3i& a) { return ~a; })
    .Meta("__shl", Ops3<Vec3i, m::ShlOp>())
    .Meta("__shr", Ops3<Vec3i, m::ShrOp>())
    .Meta("__unm", &Negate<Vec3i>)
    .Meta("__eq", +[](const Vec3i& a, const Vec3i& b) { return a == b; })
    .Meta("__tostring", +[](const Vec3i& v) { return v.ToString(); })
    .Index(+[](Vec3i& v, int64_t i) { return Component(v, i); })
    .NewIndex(+[](Vec3i& v, int64_t i, int value) { Component(v, i) = value; });

  ke::LuaDocClass doc("Vec3i", true, true, false);
  doc.AddConstructors({
    DocFn("Vec3i", {"xyz : int?"}, {"Vec3i"}, ""),
    DocFn("Vec3i", {"x : int", "y : int", "z : int"}, {"Vec3i"}, ""),
    DocFn("Vec3i", {"xy : Vec2i", "z : int"}, {"Vec3i"}, ""),
    DocFn("Vec3i", {"x : int", "yz : Vec2i"}, {"Vec3i"}, ""),
    DocFn("Vec3i", {"vec3 : Vec3i"}, {"Vec3i"}, ""),
    DocFn("Vec3i", {"vec4 : Vec4i"}, {"Vec3i"}, ""),
  });
  doc.AddProperties({
    {"x : int", "X component of the vector."},
    {"y : int", "Y component of the vector."},
    {"z : int", "Z component of the vector."},
  });
  doc.AddFunctions({
    DocFn("Len", {}, {"int"}, "Returns the length (magnitude) of the vector."),
    DocFn("Length", {}, {"int"}, "Returns the length (magnitude) of the vector."),
    DocFn("SqrLength", {}, {"int"}, "Returns the squared length of the vector."),
    DocFn("IsZero", {}, {"bool"}, "Returns true if the vector is zero."),
    DocFn("Copy", {}, {"Vec3i"}, "Returns a copy of the vector."),
    DocFn("GetAbs", {}, {"Vec3i"}, "Returns a vector with absolute values of each component."),
    DocFn("Min", {}, {"int"}, "Returns the minimum component value of the vector."),
    DocFn("Max", {}, {"int"}, "Returns the maximum component value of the vector."),
    DocFn("Clamp", {"min : number | Vec3i", "max : number | Vec3i"}, {},
          "Clamps each component of the vector between min and max values."),
    DocFn("Dot", {"vec : Vec3i | Vec3"}, {"int"}, "Returns the dot product of this vector and another vector."),
  });
  struct OpDoc
  {
    const char* name;
    const char* vv;
    const char* sv;
    const char* vs;
  };
  static const OpDoc kOps[] = {
    {"__add", "Adds two vectors", "Adds an integer to a vector", "Adds a vector to an integer"},
    {"__sub", "Subtracts two vectors", "Subtracts a vector from an integer", "Subtracts an integer from a vector"},
    {"__mul", "Multiplies two vectors", "Multiplies a vector by an integer", "Multiplies a vector by an integer"},
    {"__div", "Divides two vectors", "Divides an integer by a vector", "Divides a vector by an integer"},
    {"__pow", "Raises each component of the vector to the power of another vector's components.",
     "Raises each component of the vector to the power of the integer.",
     "Raises each component of the vector to the power of the integer."},
    {"__mod", "Applies modulo operation between two vectors.",
     "Applies modulo operation between an integer and a vector.",
     "Applies modulo operation between a vector and an integer."},
  };
  static const OpDoc kBitOps[] = {
    {"__band", "Bitwise AND between two vectors.", "Bitwise AND between an integer and a vector.",
     "Bitwise AND between a vector and an integer."},
    {"__bor", "Bitwise OR between two vectors.", "Bitwise OR between an integer and a vector.",
     "Bitwise OR between a vector and an integer."},
    {"__bxor", "Bitwise XOR between two vectors.", "Bitwise XOR between an integer and a vector.",
     "Bitwise XOR between a vector and an integer."},
    {"__shl", "Left shift of the vector by another vector's components.",
     "Left shift of an integer by the vector's components.", "Left shift of the vector by an integer."},
    {"__shr", "Right shift of the vector by another vector's components.",
     "Right shift of an integer by the vector's components.", "Right shift of the vector by an integer."},
  };
  std::vector<ke::LuaDocFunction> ops;
  for (const OpDoc& o : kOps) {
    ops.push_back(DocFn(o.name, {"a : Vec3i", "b : Vec3i"}, {"Vec3i"}, o.vv));
    ops.push_back(DocFn(o.name, {"a : int", "b : Vec3i"}, {"Vec3i"}, o.sv));
    ops.push_back(DocFn(o.name, {"a : Vec3i", "b : int"}, {"Vec3i"}, o.vs));
  }
  for (const OpDoc& o : kBitOps) {
    ops.push_back(DocFn(o.name, {"a : Vec3i", "b : Vec3i"}, {"Vec3i"}, o.vv));
    ops.push_back(DocFn(o.name, {"a : Vec3i", "b : int"}, {"Vec3i"}, o.vs));
    ops.push_back(DocFn(o.name, {"a : int", "b : Vec3i"}, {"Vec3i"}, o.sv));
    if (std::string_view(o.name) == "__bxor")
      ops.push_back(DocFn("__bnot", {"a : Vec3i"}, {"Vec3i"}, "Bitwise NOT of the vector."));
  }
  ops.push_back(DocFn("__unm", {"a : Vec3i"}, {"Vec3i"}, "Negates the vector."));
  ops.push_back(DocFn("__eq", {"a : Vec3i", "b : Vec3i"}, {"bool"}, "Checks if two vectors are equal."));
  ops.push_back(DocFn("__index", {"v : Vec3i", "i : int"}, {"int"}, "Accesses vector components by index (1-based)."));
  ops.push_back(
    DocFn("__newindex", {"v : Vec3i", "i : int", "value : int"}, {}, "Sets vector component by index (1-based)."));
  ops.push_back(DocFn("__tostring", {"a : Vec3i"}, {"string"}, "Returns a string representation of the vector"));
  doc.AddOperators(ops);
  doc.Register(L);
}

} // namespace

void LuaReg_Vec3(lua_State* L)
{
  RegisterVec3(L);
  RegisterVec3i(L);
}
