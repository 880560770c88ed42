// The "Random" table: random rotations and points in and on simple shapes.
#include "Core/Script/LuaRandom.h"

#include "Core/Math/Quaternion.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaMathFrame.h"

#include <cmath>

namespace ke::Random {

std::mt19937_64& GetEngine()
{
  // A function-local static: the language runs this lambda exactly once, even if several threads
  // arrive together. That protection covers construction only, not later draws.
  static std::mt19937_64 engine([] {
    std::random_device source;
    return static_cast<std::mt19937_64::result_type>(static_cast<uint32_t>(source()));
  }());
  // Handed out by reference, so whoever seeds or draws moves the one sequence that all other
  // callers continue from.
  return engine;
}

// The conversion to float does the rounding and the scaling by a power of two is exact. An output
// of 2^63 gives 0.5, and 2^64 - 1 rounds up to 2^64 and gives 1, so callers have to cope with both
// ends of the range.
float Uniform()
{
  // Not std::generate_canonical: the shared sequence depends on exactly this rounding.
  return static_cast<float>(GetEngine()()) * 0x1p-64f;
}

} // namespace ke::Random

namespace {

using namespace ke::Lua::MathScript;
namespace lb = ke::lb;
using Vec3 = TVector3<float>;
using Quat = ke::TQuaternion<float>;
using ke::Random::Uniform;

// A draw of exactly 1 makes an angle of this full turn, which lands on practically the same point
// as a draw of 0.
constexpr float kTwoPi = 6.2831855f;

// Being noreturn lets the argument checks call it and carry on without a return value after it.
[[noreturn]] void NoMatch()
{
  Fail(lb::kNoMatchText);
}

// The optional number of "Quat" and the diameter functions: none, one value (a number
// is used, anything else ignored), or any first value (the table of a colon call) and
// a number.
float OptionalNumber(const lb::Variadic& a, float fallback, bool& given)
{
  // Cleared first so that both early returns report that no number was supplied.
  given = false;
  if (a.count == 0) return fallback;
  // A lone value may be the table itself, as in Random:OnSphere(), so a non-number means the
  // fallback and not an error. lua_type is strict: the string "5" is not taken as a number.
  if (a.count == 1) {
    if (lua_type(a.L, a.Index(0)) != LUA_TNUMBER) return fallback;
  } else if (a.count != 2 || lua_type(a.L, a.Index(1)) != LUA_TNUMBER) {
    NoMatch();
  }
  given = true;
  // The last argument is the number in both accepted shapes: index 0 for Random.OnSphere(4) and
  // index 1 for Random:OnSphere(4).
  return static_cast<float>(lua_tonumber(a.L, a.Index(a.count - 1)));
}

float Diameter(const lb::Variadic& a)
{
  // The flag is dropped here because the fallback of 1 is itself a usable diameter.
  bool given = false;
  return OptionalNumber(a, 1.0f, given);
}

Vec3 BoxInside(const Vec3& d)
{
  // Separate declarators are evaluated left to right, which fixes the draw order. The first draw
  // goes to z and the last to x; swapping them would change the points a given seed produces.
  const float u1 = Uniform(), u2 = Uniform(), u3 = Uniform();
  return {d.x * (u3 - 0.5f), d.y * (u2 - 0.5f), d.z * (u1 - 0.5f)};
}

// A point on the surface, each face chosen in proportion to its area.
Vec3 BoxSurface(const Vec3& d)
{
  // One draw over the total area picks the face. With d = (1, 2, 3) the areas are ayz 6, axz 3,
  // axy 2 and the total is 22. r1 = 7 is below 12 but not below 6, giving the -x face; r1 = 13
  // leaves 1 of the y pair, below 3, giving +y; r1 = 19 leaves 1 of the z pair, giving +z.
  const Vec3 h = d * 0.5f;
  const float ayz = d.z * d.y, axy = d.y * d.x, axz = d.z * d.x;
  const float total = ((axz + ayz) + axy) * 2.0f;
  const float r1 = Uniform() * total;
  // Drawn before the face is known, so each call uses three draws whichever face is hit.
  const float u2 = Uniform(), u3 = Uniform();
  if (2.0f * ayz > r1) return {ayz > r1 ? h.x : -h.x, u3 * d.y - h.y, u2 * d.z - h.z};
  if (2.0f * (axz + ayz) > r1) return {u3 * d.x - h.x, axz > r1 - 2.0f * ayz ? h.y : -h.y, u2 * d.z - h.z};
  // Has no condition of its own, so it also takes r1 equal to the total, and a box with all
  // extents zero, which yields the origin.
  return {u3 * d.x - h.x, u2 * d.y - h.y, axy > r1 - 2.0f * (axz + ayz) ? h.z : -h.z};
}

// dimsOrBox: a Vec3 argument gives axis-aligned extents at the origin; any other value
// is read through its fields pos, rot and size (a Box shape, or a table like one).
Vec3 BoxPoint(lua_State* L, const lb::Variadic& a, Vec3 (*point)(const Vec3&))
{
  if (a.count != 1 && a.count != 2) NoMatch();
  // The shape is the last argument, for dot and colon calls alike. The index must be absolute,
  // because the fields pushed further down would shift a negative one.
  const int idx = a.Index(a.count - 1);
  // No failure record is passed, since not being a Vec3 is no error yet; the value is then tried
  // as a box.
  if (ke::Lua::CheckVec3Arg(L, idx, nullptr)) return point(ke::Lua::GetVec3Arg(L, idx));
  lb::ArgFail fail;
  lua_getfield(L, idx, "pos");
  if (!ke::Lua::CheckVec3Arg(L, -1, &fail)) lb::detail::ThrowArgError(idx, fail);
  const Vec3 pos = ke::Lua::GetVec3Arg(L, -1);
  lua_getfield(L, idx, "rot");
  if (!lb::CheckClassArg(L, -1, lb::ClassOf<Quat>(), &fail)) lb::detail::ThrowArgError(idx, fail);
  const Quat rot = *lb::ClassPtr<Quat>(L, -1);
  lua_getfield(L, idx, "size");
  if (!ke::Lua::CheckVec3Arg(L, -1, &fail)) lb::detail::ThrowArgError(idx, fail);
  const Vec3 size = ke::Lua::GetVec3Arg(L, -1);
  // Removes pos, rot and size together. They were copied into locals before this, so the result
  // doesn't depend on the stack.
  lua_pop(L, 3);
  // The point is taken around the origin in the box's own axes, then turned, then moved; moving
  // first would swing the box around the origin.
  return pos + rot * point(size);
}

Quat RandomQuat(const lb::Variadic& a)
{
  bool given = false;
  // The flag matters here: Random.Quat(0) must mean no rotation and give (0, 0, 0, 1), whereas
  // leaving the number out takes the other branch.
  const float maxAngle = OptionalNumber(a, 0.0f, given);
  if (!given) {
    // Not uniform over rotations: every component is non-negative.
    const float u1 = Uniform(), u2 = Uniform(), u3 = Uniform(), u4 = Uniform();
    Quat q(u3, u2, u1, u4);
    const float len = std::sqrt(((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w);
    // Four zero draws would make the length zero; the check avoids dividing by it and leaves q as
    // all zeros.
    if (len != 0.0f) q = q * (1.0f / len);
    return q;
  }
  // maxAngle bounds each Euler angle (degrees) on its own.
  const float lo = -(maxAngle * 0.5f);
  // Equals maxAngle: with 90, lo is -45 and span is 90, so each angle lies between -45 and 45
  // degrees.
  const float span = maxAngle * 0.5f - lo;
  const float az = Uniform() * span + lo, ay = Uniform() * span + lo, ax = Uniform() * span + lo;
  const float hx = ax * ke::math::kDegToRad * 0.5f, hy = ay * ke::math::kDegToRad * 0.5f,
              hz = az * ke::math::kDegToRad * 0.5f;
  const float cX = std::cos(hx), sX = std::sin(hx), cY = std::cos(hy), sY = std::sin(hy), cZ = std::cos(hz),
              sZ = std::sin(hz);
  // The product of the half-angle rotations about z, y and x, with the x turn applied first. If
  // only ax is set, to 90 degrees, this is about (0.707, 0, 0, 0.707). Factors of unit length give
  // a unit result, so nothing is normalized.
  return {sX * cY * cZ - cX * sY * sZ, cX * sY * cZ + sX * cY * sZ, cX * cY * sZ - sX * sY * cZ,
          cX * cY * cZ + sX * sY * sZ};
}

} // namespace

void LuaReg_Random(lua_State* L)
{
  lua_newtable(L);
  const int t = lua_gettop(L);
  // lua_setglobal pops what it stores, so a second reference is pushed; the first stays at t for
  // the SetFunction calls until the final pop.
  lua_pushvalue(L, t);
  lua_setglobal(L, "Random");
  lb::SetFunction(L, t, "Quat", +[](lb::Variadic a) { return RandomQuat(a); });
  // Choosing z evenly in [-1, 1] spreads points evenly over the surface, because slices of equal
  // height have equal area. u2 = 0.75 gives z = 0.5 and a ring of radius 0.866 r.
  lb::SetFunction(L, t, "OnSphere", +[](lb::Variadic a) {
    const float r = Diameter(a) * 0.5f;
    const float theta = Uniform() * kTwoPi, u2 = Uniform();
    const float z = (u2 + u2) - 1.0f;
    const float s = std::sqrt(1.0f - z * z) * r;
    return Vec3(std::cos(theta) * s, std::sin(theta) * s, z * r);
  });
  lb::SetFunction(L, t, "InSphere", +[](lb::Variadic a) {
    const float r = Diameter(a) * 0.5f;
    const float theta = Uniform() * kTwoPi, u2 = Uniform(), u3 = Uniform();
    const float z = (u2 + u2) - 1.0f;
    // The cube root offsets volume growing with the cube of the radius: u3 = 0.125 gives half the
    // radius, which encloses an eighth of the ball.
    const float rho = std::pow(u3, 0.33333334f) * r;
    const float s = std::sqrt(1.0f - z * z) * rho;
    return Vec3(std::cos(theta) * s, std::sin(theta) * s, z * rho);
  });
  lb::SetFunction(L, t, "OnCircle", +[](lb::Variadic a) {
    const float r = Diameter(a) * 0.5f;
    const float theta = Uniform() * kTwoPi;
    return Vec3(std::cos(theta) * r, 0.0f, std::sin(theta) * r);
  });
  lb::SetFunction(L, t, "InCircle", +[](lb::Variadic a) {
    const float r = Diameter(a) * 0.5f;
    const float theta = Uniform() * kTwoPi, u2 = Uniform();
    // The square root does the same for area: u2 = 0.25 gives half the radius, which encloses a
    // quarter of the disc.
    const float rho = std::sqrt(u2) * r;
    return Vec3(std::cos(theta) * rho, 0.0f, std::sin(theta) * rho);
  });
  lb::SetFunction(L, t, "Vec3", +[](lb::Variadic a) {
    // A single argument of any kind is ignored, which lets Random:Vec3() work.
    if (a.count > 1) NoMatch();
    const float u1 = Uniform(), u2 = Uniform(), u3 = Uniform();
    return Vec3(u3 - 0.5f, u2 - 0.5f, u1 - 0.5f);
  });
  lb::SetFunction(L, t, "OnBox", +[](lua_State* S, lb::Variadic a) { return BoxPoint(S, a, &BoxSurface); });
  lb::SetFunction(L, t, "InBox", +[](lua_State* S, lb::Variadic a) { return BoxPoint(S, a, &BoxInside); });
  lua_pop(L, 1);

  ke::LuaDocClass doc("Random", true, true, false);
  static constexpr ke::LuaDocFnLine kRandomFunctions[] = {
    {"Quat", "maxAngle : float?", "Quat",
     "Random rotation. With maxAngle (radians) limits the rotation magnitude; omit for a fully uniform rotation."},
    {"OnSphere", "diameter : float?", "Vec3", "Random point on the surface of a sphere. diameter defaults to 1."},
    {"InSphere", "diameter : float?", "Vec3",
     "Random point inside a sphere (uniform by volume). diameter defaults to 1."},
    {"OnCircle", "diameter : float?", "Vec3", "Random point on a circle in the XZ plane. diameter defaults to 1."},
    {"InCircle", "diameter : float?", "Vec3",
     "Random point inside a circle in the XZ plane (uniform by area). diameter defaults to 1."},
    {"Vec3", "", "Vec3", "Random point in the unit cube [-0.5, 0.5] on each axis."},
    {"OnBox", "dimsOrBox : Vec3|Box", "Vec3",
     "Random point on the surface of a box. Pass a Vec3 of centered dimensions, or a Box (uses its "
     "pos/rot/size)."},
    {"InBox", "dimsOrBox : Vec3|Box", "Vec3",
     "Random point inside a box. Pass a Vec3 of centered dimensions, or a Box (uses its pos/rot/size)."},
  };
  doc.AddFunctions(kRandomFunctions);
  doc.Register(L);
}
