// Script class "Quat" (ke::TQuaternion<float>); every angle at this surface is in degrees.
#include "Core/Math/Quaternion.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <fmt/format.h>

namespace {

using namespace ke::Lua::MathScript;
namespace lb = ke::lb;
using Vec3 = TVector3<float>;
using Vec4 = TVector4<float>;
using Mat3 = TMatrix3<float>;
using Mat4 = TMatrix4<float>;
using Quat = ke::TQuaternion<float>;

// The class numbers used here and in the Range and Rect registrations all differ: 115 to 118
// there, 124 here. NewUsertype receives this one together with the script name "Quat".
constexpr uint16_t kQuatType = 124;

// Shows the rotation as its three angles rather than as x, y, z and w, so the text can't be read
// as arguments for the four-number constructor, which expects w, x, y, z.
std::string QuatText(const Quat& q)
{
  try {
    return fmt::format("Quat({},{},{})", q.GetPitch(), q.GetYaw(), q.GetRoll());
  } catch (...) {
    // Formatting can throw, for example when memory runs out. The exception ends here, and a
    // script's tostring gets an empty string instead.
    return {};
  }
}

// A function of the class table that values reach too (q:Slerp(b, t) passes q as a).
template <typename F>
void ClassFn(lb::Usertype<Quat>& ut, const char* name, F f)
{
  // The same callable is stored twice: as a method, where the value before the colon fills the
  // first parameter, and as a class function, where the script passes every argument itself.
  // Quat.Slerp(a, b, t) and a:Slerp(b, t) therefore run the same code.
  ut.Fn(name, f);
  ut.StaticFn(name, f);
}

} // namespace

// Binds the class first and then describes it in a separate LuaDocClass. Nothing links the two, so
// a changed signature or a new overload has to be entered in both halves by hand.
void LuaReg_Quatf(lua_State* L)
{
  // Scripts give w first, while the C++ constructor takes it last, so the four-number lambda
  // reorders: Quat(1, 0, 0, 0) in a script becomes Quat(0, 0, 0, 1) in C++, the identity. The
  // number and Vec3 form is an angle in degrees with its axis, and passing a Quat returns a copy
  // of it.
  auto ut = ke::Lua::NewUsertype<Quat>(
    L, "Quat", kQuatType,
    lb::Overload(lb::Ctor<Quat>(), +[](const Quat& q) { return q; },
                 +[](float w, float x, float y, float z) { return Quat(x, y, z, w); },
                 +[](const Mat3& a) { return Quat(a); }, +[](const Mat4& a) { return Quat(a); },
                 +[](float angle, const Vec3& axis) { return Quat::AngleAxis(angle, axis); }));

  ut.Prop("x", &Quat::x).Prop("y", &Quat::y).Prop("z", &Quat::z).Prop("w", &Quat::w);
  // The lambda builds a new Quat on each call, so there is no single shared identity object that a
  // script could alter for others.
  ut.Static("identity", +[] { return Quat(); });
  // The name must match the one given to Static in the line before. The doc lines mark the same
  // entry as readonly.
  ProtectClassStatics(ut, {"identity"});

  // Len and Length are two names for one method. Normalize and Invert are wrapped in lambdas that
  // return nothing, so they change the value in place and can't be chained; GetNormalized and
  // GetInversed are the forms that hand back a Quat.
  ut.Fn("Set", &Quat::Set)
    .Fn("Copy", &Quat::Copy)
    .Fn("Len", &Quat::Length)
    .Fn("Length", &Quat::Length)
    .Fn("SqrLength", &Quat::SqrLength)
    .Fn("IsZero", &Quat::IsZero)
    .Fn("Dot", &Quat::Dot)
    .Fn("Normalize", +[](Quat& q) { q.Normalize(); })
    .Fn("GetNormalized", &Quat::GetNormalized)
    .Fn("Invert", +[](Quat& q) { q.Invert(); })
    .Fn("GetInversed", &Quat::GetInversed)
    .Fn("RotateByEuler", &Quat::RotateByEuler)
    .Fn("Rotate", &Quat::Rotate)
    .Fn("GetRotated", &Quat::GetRotated)
    .Fn("GetConjugate", &Quat::GetConjugate)
    .Fn("GetPitch", &Quat::GetPitch)
    .Fn("GetYaw", &Quat::GetYaw)
    .Fn("GetRoll", &Quat::GetRoll)
    .Fn("GetEuler", &Quat::GetEuler)
    .Fn("GetAngle", &Quat::GetAngle)
    .Fn("GetAxis", &Quat::GetAxis);
  // Passing &Quat::Lerp or &Quat::Slerp directly compiles only while each has a single C++
  // overload, since F couldn't be deduced from a set. The overloaded functions that follow use
  // lambdas to pick one.
  ClassFn(ut, "Lerp", &Quat::Lerp);
  ClassFn(ut, "Slerp", &Quat::Slerp);
  // The twist axis is optional, but nil does not stand for it.
  ClassFn(ut, "Sterp", lb::Overload(+[](const Quat& a, const Quat& b, float t) { return Quat::Sterp(a, b, t); },
                                    +[](const Quat& a, const Quat& b, float t, const Vec3& axis) {
                                      // A default argument isn't part of a function pointer's
                                      // type, so the call with an axis and the one without each
                                      // need a lambda of their own.
                                      return Quat::Sterp(a, b, t, axis);
                                    }));
  // Accepts either three numbers or one Vec3 holding the three angles, in degrees both ways.
  ClassFn(ut, "Euler", lb::Overload(+[](float p, float y, float r) { return Quat::Euler(p, y, r); },
                                    +[](const Vec3& angles) { return Quat::Euler(angles); }));
  ClassFn(ut, "Axes", +[](const Vec3& u, const Vec3& v) { return Quat::Axes(u, v); });
  // Gives the same result as the constructor Quat(angle, axis), because both call Quat::AngleAxis.
  ClassFn(ut, "AngleAxis", +[](float angle, const Vec3& axis) { return Quat::AngleAxis(angle, axis); });
  ClassFn(ut, "LookAt", lb::Overload(+[](const Vec3& dir) { return Quat::LookAt(dir); },
                                     +[](const Vec3& dir, const Vec3& up) { return Quat::LookAt(dir, up); }));

  // A Vec4 (or Color) right operand keeps its w; any other Vec3 argument gives a Vec3.
  ut.Meta("__add", +[](const Quat& a, const Quat& b) { return a + b; })
    .Meta("__sub", +[](const Quat& a, const Quat& b) { return a - b; })
    .Meta("__mul", lb::Overload(+[](const Quat& a, const Quat& b) { return a * b; },
                                +[](const Quat& q, float s) { return q * s; },
                                +[](float s, const Quat& q) { return s * q; },
                                +[](const Quat& q, const Vec4& v) { return q * v; },
                                +[](const Quat& q, const Vec3& v) { return q * v; }))
    .Meta("__div", +[](const Quat& a, float s) { return a / s; })
    .Meta("__pow", +[](const Quat& a, float e) { return Quat::Pow(a, e); })
    .Meta("__unm", +[](const Quat& a) { return -a; })
    .Meta("__eq", +[](const Quat& a, const Quat& b) { return a == b; })
    .Meta("__tostring", &QuatText);

  ke::LuaDocClass doc("Quat", true, true, false);
  // The doc tables are static constexpr, so their entries live for the whole program and not just
  // for this call.
  static constexpr ke::LuaDocFnLine kQuatConstructors[] = {
    {"Quat", "", "Quat", ""},
    {"Quat", "w:float, x:float, y:float, z:float", "Quat", ""},
    {"Quat", "mat3:Mat3", "Quat", ""},
    {"Quat", "mat4:Mat4", "Quat", ""},
    {"Quat", "angle:float, axis:Vec3", "Quat", ""},
  };
  doc.AddConstructors(kQuatConstructors);
  static constexpr ke::LuaDocPropLine kQuatProperties[] = {
    {"x : float", "X component of the quaternion"},
    {"y : float", "Y component of the quaternion"},
    {"z : float", "Z component of the quaternion"},
    {"w : float", "W component of the quaternion"},
    {"identity : Quat : readonly", "Returns identity quaternion (0,0,0,1)"},
  };
  doc.AddProperties(kQuatProperties);
  // The argument text shows how a function is called: Dot names only the other operand because it
  // works on a value, while Lerp names both a and b because it also exists on the class table.
  static constexpr ke::LuaDocFnLine kQuatFunctions[] = {
    {"Len", "", "float", ""},
    {"Length", "", "float", ""},
    {"SqrLength", "", "float", ""},
    {"IsZero", "", "bool", ""},
    {"Set", "w:float, x:float, y:float, z:float", "", ""},
    {"Copy", "", "Quat", ""},
    {"Dot", "other:Quat", "float", ""},
    {"Lerp", "a:Quat, b:Quat, t:float", "Quat", ""},
    {"Slerp", "a:Quat, b:Quat, t:float", "Quat", ""},
    {"Sterp", "a:Quat, b:Quat, t:float, twistAxis:Vec3?", "Quat", ""},
    {"Normalize", "", "", ""},
    {"GetNormalized", "", "Quat", ""},
    {"Invert", "", "", ""},
    {"GetInversed", "", "Quat", ""},
    {"RotateByEuler", "ex:float, ey:float, ez:float", "", ""},
    {"Rotate", "angle:float, v:Vec3", "Quat", ""},
    {"GetRotated", "angle:float, v:Vec3", "Quat", ""},
    {"GetConjugate", "", "Quat", ""},
    {"GetPitch", "", "float", ""},
    {"GetYaw", "", "float", ""},
    {"GetRoll", "", "float", ""},
    {"GetEuler", "", "Vec3", ""},
    {"GetAngle", "", "float", ""},
    {"GetAxis", "", "Vec3", ""},
    {"Euler", "pitch:float, yaw:float, roll:float", "Quat", ""},
    {"Euler", "eulerAngles:Vec3", "Quat", ""},
    {"Axes", "u:Vec3, v:Vec3", "Quat", "Builds a quaternion that rotates u onto v."},
    {"AngleAxis", "angle:float, axis:Vec3", "Quat", ""},
    {"LookAt", "dir:Vec3, up:Vec3?", "Quat", ""},
  };
  doc.AddFunctions(kQuatFunctions);
  // One line for each __mul overload. The order here is only for reading and differs from the
  // binding, which lists the Vec4 operand ahead of Vec3.
  static constexpr ke::LuaDocFnLine kQuatOperators[] = {
    {"__add", "a : Quat, b : Quat", "Quat", "Adds two quaternions"},
    {"__sub", "a : Quat, b : Quat", "Quat", "Subtracts two quaternions"},
    {"__mul", "a : Quat, b : Quat", "Quat", "Multiplies two quaternions"},
    {"__mul", "q : Quat, s : float", "Quat", "Multiplies quaternion by scalar"},
    {"__mul", "s : float, q : Quat", "Quat", "Multiplies quaternion by scalar"},
    {"__mul", "q : Quat, v : Vec3", "Vec3", "Rotates vector by quaternion"},
    {"__mul", "q : Quat, v : Vec4", "Vec4", "Rotates vector by quaternion"},
    {"__div", "a : Quat, b : float", "Quat", "Divides quaternion by scalar"},
    {"__pow", "a : Quat, b : float", "Quat", "Raises quaternion to power"},
    {"__unm", "a : Quat", "Quat", "Negates quaternion"},
    {"__eq", "a:Quat, b:Quat", "bool", ""},
    {"__tostring", "", "string", ""},
  };
  doc.AddOperators(kQuatOperators);
  // Comes last, after constructors, properties, functions and operators have all been added to
  // doc.
  doc.Register(L);
}
