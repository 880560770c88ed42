// Script classes of the matrices, the quaternion and the curve, and the Random table:
// tables of Lua chunks with the expected outcome (success, or a substring of the error).
#include "Core/Script/LuaRandom.h"
#include "Core/Script/Tests/LuaMathTestFixture.h"

#include <cmath>

namespace {

using namespace ke_test_math;

// Lua chunks pin down how the bound matrix, quaternion and curve classes construct, index, compute
// and fail, and C++ code checks the random functions against a reference generator. Tests that
// compare with a tolerance first run kNear, which leaves A and A3 as globals for the chunks that
// follow in the same Lua state. RunCases then takes pairs of a chunk and its expected error. The
// random functions draw from one engine shared by Lua and C++, so it must be reseeded right before
// any draws that are compared.
class LuaMathMat : public LuaMath
{};

// Within a tolerance, for results that float rounding leaves off by a few ulps.
constexpr const char* kNear = R"(
function A(a, b, eps) if math.abs(a - b) > (eps or 1e-5) then error("got " .. a .. ", want " .. b, 2) end end
function A3(v, x, y, z, eps) A(v.x, x, eps); A(v.y, y, eps); A(v.z, z, eps) end
)";

// A row read from a matrix is a copy: changing r.x or s.y leaves the matrix as it was, and only
// assigning a whole row writes to it. Transpose and Invert change the matrix and return that same
// object, while GetTransposed and GetInverted return a new one. Inverting a singular matrix raises
// no error but gives NaN and infinity, so a script has to ask IsSingular first.
TEST_F(LuaMathMat, Mat3)
{
  // This has to run before the table, whose chunks call A and A3. The default tolerance is 1e-5,
  // and error level 2 puts the blame on the line that called the helper.
  ASSERT_EQ(Run(kNear), "");
  // Scalars work on each element: 2 / Mat3(4) gives 2 / 4 = 0.5 on the diagonal and 2 / 0 = inf
  // elsewhere. An indexed write checks the value before the index, so m[5] = 7 complains about the
  // value and m[4] = Vec3() about the index. Vectors multiply from the left as rows, so (1,0,0)
  // times a matrix is its first row. Lua calls __eq only for two tables or two userdata, which is
  // why Mat3() ~= 1 is simply true while comparing with a Vec3 raises an error.
  RunCases({
    {"T(Mat3(), 'Mat3(1,0,0,0,1,0,0,0,1)'); T(Mat3(2), 'Mat3(2,0,0,0,2,0,0,0,2)'); assert(Mat3():IsIdentity())", ""},
    {"Mat3.new()", "sol: cannot call this constructor (tagged as non-constructible)"},
    {"Mat3(nil)", kNoMatch},
    {"Mat3('1')", kNoMatch},
    {"Mat3(1, 2)", kNoMatch},
    {"Mat3(1, 2, 3, 4, 5, 6, 7, 8)", kNoMatch},
    {"local m = Mat3(1, 2, 3, 4, 5, 6, 7, 8, 9); T(m.yaxis, 'Vec3(4,5,6)'); T(m[2], 'Vec3(4,5,6)'); N(m:GetDeterminant(), 0); assert(m:IsSingular())", ""},
    {"T(Mat3(Vec4(1, 2, 3, 9), Vec4(4, 5, 6, 9), Vec4(7, 8, 9, 9)), 'Mat3(1,2,3,4,5,6,7,8,9)'); T(Mat3(Vec3i(1, 0, 0), Vec3i(0, 2, 0), Vec3i(0, 0, 3)), 'Mat3(1,0,0,0,2,0,0,0,3)')", ""},
    {"Mat3(Vec3(), Vec3i(), Vec3())", kNoMatch},
    {"T(Mat3(Mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)), 'Mat3(1,2,3,5,6,7,9,10,11)'); T(Mat3(Quat()), 'Mat3(1,0,0,0,1,0,0,0,1)')", ""},
    {"local m = Mat3(); E(function() return m[0] end, 'Invalid index. Valid index is 1, 2 or 3'); E(function() return m[4] end, 'Invalid index. Valid index is 1, 2 or 3')", ""},
    {"local m = Mat3(); E(function() return m[1.0] end, 'Invalid index. Must be an integer'); E(function() return m.foo end, 'Invalid index. Must be an integer')", ""},
    {"local m = Mat3(); E(function() m[5] = 7 end, 'Invalid value. Must be a Vec3f'); E(function() m[1] = nil end, 'Invalid value. Must be a Vec3f'); E(function() m[4] = Vec3() end, 'Invalid index. Valid index is 1, 2 or 3'); assert(m:IsIdentity())", ""},
    {"local m = Mat3(); local r = m.xaxis; r.x = 5; local s = m[1]; s.y = 5; assert(m:IsIdentity()); m.xaxis = Vec3(2, 0, 0); m[2] = Color(0, 3, 0, 1); T(m, 'Mat3(2,0,0,0,3,0,0,0,1)')", ""},
    {"local m = Mat3(); m.row3 = 5", "expected Vec3, Vec4 or Color"},
    {"local m = Mat3(1, 2, 3, 4, 5, 6, 7, 8, 10); local t = m:Transpose(); assert(rawequal(t, m)); T(m, 'Mat3(1,4,7,2,5,8,3,6,10)'); t.row1 = Vec3(); N(m.row1.x, 0)", ""},
    {"local m = Mat3(1, 2, 3, 4, 5, 6, 7, 8, 10); local g = m:GetTransposed(); T(m, 'Mat3(1,2,3,4,5,6,7,8,10)'); T(g, 'Mat3(1,4,7,2,5,8,3,6,10)')", ""},
    {"local m = Mat3(0); m:Invert(); assert(m:IsAnyNaN()); local s = Mat3(1, 0, 0, 0, 1, 0, 0, 0, 0):GetInverted(); N(s.row3.z, math.huge); assert(s.row1.x ~= s.row1.x)", ""},
    {"local m = Mat3(2, 0, 0, 0, 4, 0, 0, 0, 8); assert(rawequal(m:Invert(), m)); T(m, 'Mat3(0.5,0,0,0,0.25,0,0,0,0.125)')", ""},
    {"assert(Mat3(1, 1e-20, 0, 0, 1, 0, 0, 0, 1):IsIdentity()); assert(not Mat3(1, 2e-20, 0, 0, 1, 0, 0, 0, 1):IsIdentity())", ""},
    {"local z = -Mat3(0); assert(z:IsZero()); T(z, 'Mat3(-0,-0,-0,-0,-0,-0,-0,-0,-0)')", ""},
    {"local n = Mat3(0 / 0); assert(n ~= n:Copy()); assert(Mat3() == Mat3():Copy()); assert(Mat3() ~= 1)", ""},
    {"return Mat3() == Vec3()", "value at this index does not properly reflect the desired type"},
    {"T(1 - Mat3(), 'Mat3(0,1,1,1,0,1,1,1,0)'); T(2 / Mat3(4), 'Mat3(0.5,inf,inf,inf,0.5,inf,inf,inf,0.5)'); T(Mat3() * 2 + 1, 'Mat3(3,1,1,1,3,1,1,1,3)')", ""},
    {"local m = Mat3(1, 2, 3, 4, 5, 6, 7, 8, 10); T(Mat3() * m, tostring(m)); local i = m * m:GetInverted(); assert((i - Mat3()):IsZero() or i:IsIdentity() or math.abs(i[1].x - 1) < 1e-5)", ""},
    {"local m = Mat3(1, 2, 3, 4, 5, 6, 7, 8, 10); T(getmetatable(m).__mul(Vec3(1, 0, 0), m), 'Vec3(1,2,3)')", ""},
    {"local m = Mat3(2); local v = getmetatable(m).__div(Vec4(2, 4, 6, 1), m); T(v, 'Vec3(1,2,3)')", ""},
    // A vector on the left reaches the vector's own operators, which take no matrix.
    {"return Vec3(1, 0, 0) * Mat3()", kNoMatch},
    {"return Mat3() * Vec3(1, 0, 0)", kNoMatch},
    {"local q = Quat.AngleAxis(90, Vec3(0, 0, 1)); local v = getmetatable(Mat3()).__mul(Vec3(1, 0, 0), Mat3(q)); A3(v, 0, 1, 0)", ""},
  });
}

// Translation sits in the fourth row: Translation(1, 2, 3) has 1 in m[4].x, and after transposing
// it is found in [1].w. Assigning the translation property takes three components and leaves w at
// 1, even from a Vec4 with w = 9, while assigning m[4] writes all four. Numeric indexing gives a
// Vec4 row, but xaxis and row1 give a Vec3. Indexed writes insist on a Vec4.
TEST_F(LuaMathMat, Mat4)
{
  ASSERT_EQ(Run(kNear), "");
  // Dividing by a matrix multiplies by its inverse, whereas a number divided by a matrix works on
  // each element. Angles are in degrees. RotationXYZ and RotationYawPitchRoll agree for a turn
  // about z alone but differ for 90 in the first argument, which is x for one and yaw for the
  // other. The determinant of Mat4(2) is 2 * 2 * 2 * 2 = 16. Negating the identity prints "-0"
  // entries, yet these compare equal to 0.
  RunCases({
    {"T(Mat4(), 'Mat4(1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1)'); T(Mat4(2), 'Mat4(2,0,0,0,0,2,0,0,0,0,2,0,0,0,0,2)')", ""},
    {"Mat4(1, 2)", kNoMatch},
    {"Mat4(Vec3(), Vec3(), Vec3(), Vec3())", kNoMatch},
    {"Mat4.new()", "tagged as non-constructible"},
    {"T(Mat4(Mat3(2)), 'Mat4(2,0,0,0,0,2,0,0,0,0,2,0,0,0,0,1)'); T(Mat4(Vec4(1), Vec4(2), Color(3, 3, 3, 3), Vec4(4)), 'Mat4(1,1,1,1,2,2,2,2,3,3,3,3,4,4,4,4)'); T(Mat4(Quat()), tostring(Mat4()))", ""},
    {"local m = Mat4(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16); T(m[1], 'Vec4(1,2,3,4)'); T(m.xaxis, 'Vec3(1,2,3)'); T(m.row1, 'Vec3(1,2,3)'); local r = m[1]; r.x = 9; N(m[1].x, 1)", ""},
    {"local m = Mat4(); m.translation = Vec4(1, 2, 3, 9); T(m[4], 'Vec4(1,2,3,1)'); m[4] = Vec4(1, 2, 3, 9); T(m[4], 'Vec4(1,2,3,9)')", ""},
    {"local m = Mat4(); m.translation = 5", kNoMatch},
    {"local m = Mat4(); E(function() return m[1.0] end, 'Invalid index. Must be an integer'); E(function() return m['a'] end, 'Invalid index. Must be an integer'); E(function() return m.foo end, 'Invalid index. Must be an integer')", ""},
    {"local m = Mat4(); assert(not pcall(function() return m[0] end)); assert(not pcall(function() return m[5] end)); E(function() m[5] = 7 end, 'Invalid value. Must be a Vec4f'); E(function() m[5] = Vec4() end, 'Invalid index. Valid index is 1, 2, 3 or 4')", ""},
    {"local m = Mat4(); E(function() m[1] = Vec3() end, 'Invalid value. Must be a Vec4f'); assert(m:IsIdentity())", ""},
    {"local m = Mat4.Translation(1, 2, 3); local t = m:Transpose(); assert(rawequal(t, m)); t:Transpose(); T(m, tostring(Mat4.Translation(Vec3(1, 2, 3)))); local g = m:GetTransposed(); N(m[4].x, 1); N(g[1].w, 1)", ""},
    {"local a, b = Mat4.RotationXYZ(10, 20, 30), Mat4.Scaling(1, 2, 4); T(a / b, tostring(a * b:GetInverted())); T(2 / Mat4(4), 'Mat4(0.5,inf,inf,inf,inf,0.5,inf,inf,inf,inf,0.5,inf,inf,inf,inf,0.5)')", ""},
    {"local z = Mat4.RotationXYZ(0, 0, 90); assert(z == Mat4.RotationYawPitchRoll(0, 0, 90)); assert(Mat4.RotationXYZ(90, 0, 0) ~= Mat4.RotationYawPitchRoll(90, 0, 0)); assert(Mat4.RotationXYZ(Vec3(0, 0, 90)) == z)", ""},
    {"local z = Mat4.RotationXYZ(0, 0, 90); A(z[1].y, 1); A(z[2].x, -1); A(Mat4.RotationYawPitchRoll(Vec3(90, 0, 0))[1].z, -1)", ""},
    {"local p = Mat4.Perspective(90, 1, 1, 3); N(p[3].w, -1); N(p[4].w, 0); T(Mat4.Scaling(Vec3(1, 2, 3)), 'Mat4(1,0,0,0,0,2,0,0,0,0,3,0,0,0,0,1)')", ""},
    {"local o = Mat4.Ortho(-1, 1, -1, 1, -1, 1); N(o[1].x, 1); local l = Mat4.LookAt(Vec3(0, 0, 5), Vec3(), Vec3(0, 1, 0)); N(l[4].z, -5)", ""},
    {"Mat4.LookAt(Vec3(), 1, Vec3())", "expected Vec3, Vec4 or Color"},
    {"Mat4.Translation(1, 2)", kNoMatch},
    {"N(Mat4:Translation(1, 2, 3)[4].x, 1)", ""}, // class functions also take a colon
    {"local z = -Mat4(); T(z, 'Mat4(-1,-0,-0,-0,-0,-1,-0,-0,-0,-0,-1,-0,-0,-0,-0,-1)'); assert(Mat4() == -(-Mat4())); local n = Mat4(0 / 0); assert(n ~= n:Copy())", ""},
    {"Mat4.GetDeterminant()", "sol: received nil for 'self' argument"},
    {"N(Mat4(2):GetDeterminant(), 16); assert(Mat4(0):IsSingular()); assert(Mat4(0):IsZero()); local i = Mat4(2); i:Invert(); N(i[1].x, 0.5)", ""},
    {"T(Mat4() + 1 - 1, tostring(Mat4())); T(3 * Mat4() * 2, tostring(Mat4(6)))", ""},
  });
}

TEST_F(LuaMathMat, Quat)
{
  ASSERT_EQ(Run(kNear), "");
  // AngleAxis does not normalize its axis: 90 degrees about (0, 0, 2) gives z = 2 * sin(45) =
  // 1.4142135. Expected values such as this pass through a Vec3 to be rounded to float, which
  // makes an exact comparison possible. Lerp does not normalize either, so halfway between the two
  // unit inputs lies (0.5, 0.5, 0, 0). Rotating a Vec4 keeps its w, and a Color comes back as a
  // Vec4. A power scales the angle: 90 degrees squared is 180.
  RunCases({
    {"local q = Quat(); N(q.x, 0); N(q.w, 1); assert(Quat(1, 0, 0, 0) == Quat()); local h = Quat(0, 1, 0, 0); N(h.x, 1); N(h.w, 0)", ""},
    {"T(Quat(), 'Quat(0,-0,0)')", ""},
    {"local q = Quat.Euler(0, 0, 90); N(q:GetPitch(), 0); N(1 / q:GetYaw(), -math.huge); A(q:GetRoll(), 90, 1e-4); T(q, string.format('Quat(0,-0,%s)', tostring(q:GetRoll()):gsub('%.0$', '')))", ""},
    {"Quat.new()", "tagged as non-constructible"},
    {"Quat(1, 2, 3)", kNoMatch},
    {"local q = Quat(); N(select('#', q:Rotate(90, Vec3(0, 0, 1))), 0); A(q:GetRoll(), 90, 1e-4); local p = Quat(); local g = p:GetRotated(90, Vec3(0, 0, 1)); assert(p == Quat()); A(g:GetRoll(), 90, 1e-4)", ""},
    {"Quat():Rotate(90, 1)", "expected Vec3, Vec4 or Color"},
    {"local a = Quat.AngleAxis(90, Vec3(0, 0, 2)); N(a.z, Vec3(1.4142135).x); N(a.w, Vec3(0.70710677).x); N(a.x, 0); assert(Quat(90, Vec3(0, 0, 2)) == a)", ""},
    {"local a, b = Quat(), Quat.Euler(0, 90, 0); return Quat.Sterp(a, b, 0.5, nil)", kNoMatch},
    {"local a, b = Quat(), Quat.Euler(0, 90, 0); assert(Quat.Sterp(a, b, 0.5) == Quat.Sterp(a, b, 0.5, Vec3(0, 1, 0)))", ""},
    {"local q = Quat.AngleAxis(90, Vec3(0, 0, 1)); local v = q * Vec3(1, 0, 0); N(getmetatable(v).ketypestr, 'Vec3'); A3(v, 0, 1, 0); local w = q * Vec4(1, 0, 0, 7); N(getmetatable(w).ketypestr, 'Vec4'); A3(w, 0, 1, 0); N(w.w, 7)", ""},
    {"local q = Quat.AngleAxis(90, Vec3(0, 0, 1)); N(getmetatable(q * Color(1, 0, 0, 0.5)).ketypestr, 'Vec4'); assert(2 * q == q * 2)", ""},
    {"local q = Quat(1, 2, 3, 4) / 0; assert(q.x == math.huge and q.w == math.huge)", ""},
    {"assert(Quat(0, 0, 0, 0) == Quat(0, 0, 0, 0)); local n = Quat(0 / 0, 0, 0, 0); assert(n ~= n:Copy())", ""},
    {"local q = Quat(); q.x = 'a'", "not a numeric type"},
    {"local q = Quat(); q.x = 2; N(q.x, 2); N(q.w, 1); N(q.y, 0)", ""},
    {"local i = Quat.identity; i.x = 5; N(Quat.identity.x, 0); assert(Quat.identity == Quat())", ""},
    {"Quat.identity = Quat(2, 0, 0, 0)", "sol: cannot write to a readonly property"},
    // GetAngle is NaN once |w| > 1.
    {"local a = Quat(1.5, 0, 0, 0):GetAngle(); assert(a ~= a); A(Quat.AngleAxis(60, Vec3(1, 0, 0)):GetAngle(), 60, 1e-3)", ""},
    {"A3(Quat.AngleAxis(90, Vec3(0, 0, 1)):GetAxis(), 0, 0, 1); T(Quat():GetAxis(), 'Vec3(0,0,1)')", ""},
    // Euler round trip, exact components or within about 0.05 degrees.
    {"local e = Quat.Euler(10, 20, 30):GetEuler(); A3(e, 10, 20, 30, 0.05); local f = Quat.Euler(Vec3(10, 20, 30)); assert(f == Quat.Euler(10, 20, 30))", ""},
    {"local q = Quat.Euler(90, 90, 0); local e = q:GetEuler(); assert(Quat.Euler(e):Dot(q) > 0.9999)", ""},
    {"local a, b = Quat(), Quat.AngleAxis(90, Vec3(0, 1, 0)); local s = Quat.Slerp(a, b, 0.5); A(s:GetAngle(), 45, 1e-3); local m = a:Slerp(b, 0.5); assert(m == s)", ""},
    {"local a, b = Quat(), Quat(0, 1, 0, 0); T(Quat.Lerp(a, b, 0.5), tostring(Quat(0.5, 0.5, 0, 0)))", ""},
    {"local q = Quat(2, 0, 0, 0); N(q:Length(), 2); N(q:Len(), 2); N(q:SqrLength(), 4); N(select('#', q:Normalize()), 0); N(q.w, 1); assert(Quat(0, 0, 0, 0):IsZero())", ""},
    {"local q = Quat.AngleAxis(40, Vec3(0, 1, 0)); local i = q:GetInversed(); A((q * i).w, 1); q:Invert(); assert(q == i); local c = q:GetConjugate(); local o = Quat.AngleAxis(40, Vec3(0, 1, 0)); A(c.y, o.y); A(c.w, o.w)", ""},
    {"local q = Quat(); q:RotateByEuler(0, 0, 90); A(q:GetRoll(), 90, 1e-4); local s = Quat(); s:Set(0, 1, 0, 0); N(s.x, 1); N(s:Dot(Quat(0, 1, 0, 0)), 1)", ""},
    {"local q = Quat.Axes(Vec3(1, 0, 0), Vec3(0, 1, 0)); A3(q * Vec3(1, 0, 0), 0, 1, 0); local l = Quat.LookAt(Vec3(0, 0, -1)); A3(l * Vec3(0, 0, -1), 0, 0, -1)", ""},
    {"local q = Quat.AngleAxis(90, Vec3(0, 0, 1)); local p = q ^ 2; A(p:GetAngle(), 180, 1e-3); N((-Quat()).w, -1); T(Quat() + Quat() - Quat(), tostring(Quat()))", ""},
    {"local m = Mat3(Quat.AngleAxis(90, Vec3(0, 0, 1))); local q = Quat(m); A(q.z, Vec3(0.70710677).x); local q4 = Quat(Mat4(m)); assert(q4 == q)", ""},
    {"Quat.GetPitch()", "sol: received nil for 'self' argument"},
    {"return Quat() * Vec3i(1, 2, 3)", kNoMatch},
  });
}

// The default curve runs from 0 to 1 with an S-shaped blend: at 0.25 it gives 3 * 0.0625 - 2 *
// 0.015625 = 0.15625. Times outside the keys take the value of the nearest end. The key count is
// readable but changes only through AddKey and RemoveKey, and a copy has its own keys.
TEST_F(LuaMathMat, Interp)
{
  // AddKey returns the one-based position of the new key, or 0 if a key with that time exists,
  // which includes both ends. Key values are limited to 1, so a key added with 2 reads back as 1.
  // The first and last key cannot be removed. The index 4294967298 is 2^32 + 2 and must be
  // refused; cut to 32 bits it would be 2 and remove the middle key.
  RunCases({
    {"local c = Interp(); N(c.keyCount, 2); T(c, 'Interp(2 keys)'); assert(Interp() == Interp())", ""},
    {"Interp(1)", kNoMatch},
    {"Interp.new()", "tagged as non-constructible"},
    {"local c = Interp(); N(c:GetValue(0), 0); N(c:GetValue(0.5), 0.5); N(c:GetValue(1), 1); N(c:GetValue(0.25), 0.15625); N(c:GetValue(-3), 0); N(c:GetValue(7), 1)", ""},
    // A NaN time gives 0 on a two-key curve as on longer ones.
    {"N(Interp():GetValue(0 / 0), 0); local c = Interp(); c:AddKey(Vec2(0.5, 1)); N(c:GetValue(0 / 0), 0)", ""},
    {"local c = Interp(); N(c:AddKey(Vec2(0.5, 2)), 2); N(c:AddKey(Vec2(0.5, 0.3)), 0); N(c:AddKey(Vec2(0, 0.5)), 0); N(c:AddKey(Vec2(1, 0.5)), 0); N(c.keyCount, 3); N(c:GetValue(0.5), 1)", ""},
    {"local c = Interp(); N(c:AddKey(Vec2(0.5, 1)), 2); N(c:GetValue(0.25), 0.5 * 0 + Vec2(0.5).x)", ""},
    {"local c = Interp(); assert(not c:RemoveKey(1)); c:AddKey(Vec2(0.5, 1)); assert(not c:RemoveKey(1)); assert(not c:RemoveKey(3)); assert(not c:RemoveKey(4294967298)); assert(c:RemoveKey(2)); N(c.keyCount, 2)", ""},
    {"local c = Interp(); local d = c:Copy(); d:AddKey(Vec2(0.5, 0.5)); N(c.keyCount, 2); assert(c ~= d)", ""},
    {"local c = Interp(); c.keyCount = 3", "readonly"},
    {"Interp():AddKey(Vec3(0.5, 0.5, 0))", "value at this index does not properly reflect the desired type"},
    {"Interp():RemoveKey(1.5)", "not a numeric type that fits exactly an integer"},
    {"Interp():GetValue('0.5')", "not a numeric type"},
  });
}

// The uniform draw of the shared engine, as the Random functions take it.
float U(std::mt19937_64& e)
{
  // Each call uses up one engine output and scales it by 2^-64. The order and number of calls
  // therefore decide which output goes where.
  return static_cast<float>(e()) * 0x1p-64f;
}

// No seed is set here, so every check must hold for whatever state the engine is in. The loops
// repeat the draws to cover more of each shape.
TEST_F(LuaMathMat, RandomShapesAndArguments)
{
  ASSERT_EQ(Run(kNear), "");
  // Sizes are full extents, so the default size of 1 puts points at distance 0.5 and OnCircle(4)
  // at 2. A point on the unit box has at least one coordinate at exactly 0.5 or -0.5. A box table
  // turns the point by rot and then adds pos: with a length of 4 along x and 90 degrees about z,
  // the points spread over -2 to 2 in y. OnCircle('2') does not read the string as a size and
  // gives the default 0.5. Random.Quat(20) keeps each angle within 10 degrees either way.
  RunCases({
    {"assert(getmetatable(Random) == nil); N(type(Random.Quat), 'function')", ""},
    {"for i = 1, 50 do local p = Random.OnCircle(); N(p.y, 0); A(p:Length(), 0.5) end; A(Random.OnCircle(4):Length(), 2, 1e-5)", ""},
    {"for i = 1, 50 do assert(Random.InCircle(3):Length() <= 1.5 + 1e-6); assert(Random.InSphere(3):Length() <= 1.5 + 1e-6); A(Random.OnSphere(2):Length(), 1) end", ""},
    {"for i = 1, 50 do local v = Random.Vec3(Vec3()); for _, c in ipairs({v.x, v.y, v.z}) do assert(c >= -0.5 and c <= 0.5) end end", ""},
    {"for i = 1, 50 do local p = Random.OnBox(Vec3(1, 1, 1)); local n = 0; for _, c in ipairs({p.x, p.y, p.z}) do assert(c >= -0.5 and c <= 0.5); if math.abs(c) == 0.5 then n = n + 1 end end; assert(n >= 1) end", ""},
    {"for i = 1, 20 do local p = Random.OnBox(Vec3(2, 0, 0)); assert(p.x >= -1 and p.x <= 1); N(p.y, 0); N(p.z, 0); N(1 / p.z, -math.huge) end", ""},
    {"for i = 1, 20 do local p = Random.InBox(Vec4(2, 4, 6, 1)); assert(math.abs(p.x) <= 1 and math.abs(p.y) <= 2 and math.abs(p.z) <= 3) end", ""},
    {"local box = {pos = Vec3(10, 0, 0), rot = Quat(), size = Vec3(1, 1, 1)}; for i = 1, 20 do local p = Random.OnBox(box) - box.pos; assert(math.max(math.abs(p.x), math.abs(p.y), math.abs(p.z)) == 0.5) end", ""},
    {"local box = {pos = Vec3(), rot = Quat.AngleAxis(90, Vec3(0, 0, 1)), size = Vec3(4, 0, 0)}; for i = 1, 10 do local p = Random.InBox(box); A(p.x, 0); assert(math.abs(p.y) <= 2 + 1e-6) end", ""},
    {"Random.OnBox({size = Vec3(1, 1, 1)})", "expected Vec3, Vec4 or Color"},
    {"Random.OnBox({pos = Vec3(), rot = 1, size = Vec3(1, 1, 1)})", "value is not a valid userdata"},
    {"Random.OnBox(nil)", "attempt to index a nil value"},
    {"Random.OnBox()", kNoMatch},
    {"Random.OnSphere(1, 2, 3)", kNoMatch},
    {"Random.Vec3(1, 2)", kNoMatch},
    {"Random.OnCircle(1, 'x')", kNoMatch},
    {"N(Random.Quat(0).w, 1); T(Random.Quat(0), tostring(Quat())); for i = 1, 20 do local q = Random.Quat(); A(q:Length(), 1); assert(q.x >= 0 and q.y >= 0 and q.z >= 0 and q.w >= 0) end", ""},
    {"for i = 1, 20 do local e = Random.Quat(20):GetEuler(); assert(math.abs(e.x) <= 10.01 and math.abs(e.y) <= 10.01 and math.abs(e.z) <= 10.01) end", ""},
    {"local p = Random:OnCircle(2); A(p:Length(), 1); local q = Random.OnCircle('2'); A(q:Length(), 0.5)", ""},
  });
}

TEST_F(LuaMathMat, RandomSequencesAreReproducibleAfterReseeding)
{
  // The runtime's randomseed re-seeds the shared engine with the standard routine.
  auto& engine = ke::Random::GetEngine();
  engine.seed(12345);
  // The results are kept as globals because the chunk that checks them runs separately and would
  // not see locals.
  ASSERT_EQ(Run("V1 = Random.Vec3(); C1 = Random.OnCircle(2); Q1 = Random.Quat(); B1 = Random.OnBox(Vec3(1, 2, 3))"), "");
  engine.seed(12345);
  // The calls repeat the earlier order exactly. Each one advances the engine, so swapping two
  // would hand them different outputs.
  ASSERT_EQ(Run("assert(Random.Vec3() == V1); assert(Random.OnCircle(2) == C1); assert(Random.Quat() == Q1); assert(Random.OnBox(Vec3(1, 2, 3)) == B1)"), "");

  // The draws follow the engine's outputs in the stated order: the first goes to z.
  std::mt19937_64 ref(777);
  // Declarators in one declaration are initialized from left to right, so u1 holds the first
  // output, u2 the second and u3 the third. As function arguments the order would be unspecified.
  const float u1 = U(ref), u2 = U(ref), u3 = U(ref);
  // The circle needs a single draw, the fourth in this sequence, scaled to a full turn in radians.
  const float th = U(ref) * 6.2831855f;
  // The shared engine gets the same seed as ref; both then deliver the same outputs independently
  // of each other.
  engine.seed(777);
  lb::ProtectedResult r = lb::RunText(L, "local v = Random.Vec3(); local c = Random.OnCircle(); return v.x, v.y, v.z, c.x, c.z", "=t", {});
  ASSERT_TRUE(r.Valid()) << r.ErrorMessage();
  // Exact equality is intended: both sides apply the same float operations to the same output.
  // Subtracting 0.5 centres the draw on zero.
  EXPECT_EQ(r.Value(0).As<float>(), u3 - 0.5f);
  EXPECT_EQ(r.Value(1).As<float>(), u2 - 0.5f);
  EXPECT_EQ(r.Value(2).As<float>(), u1 - 0.5f);
  // The factor 0.5 is the radius for the default size of 1.
  EXPECT_EQ(r.Value(3).As<float>(), std::cos(th) * 0.5f);
  EXPECT_EQ(r.Value(4).As<float>(), std::sin(th) * 0.5f);

  // Pinned: the first draws after seeding with 42.
  engine.seed(42);
  // The C++ standard fixes the output sequence of mt19937_64 for a given seed, so this text can be
  // constant. It also catches a change that the reference above would follow if both were edited
  // together.
  EXPECT_EQ(Run("T(Random.Vec3(), 'Vec3(0.25214517,0.13903141,0.2551555)')"), "");
}

// The range of Uniform includes 1, so code that scales a draw to an index has to cope with the
// upper end being reached.
TEST(LuaMathRandom, UniformRoundsTheOutputToFloat)
{
  // One output at or above 2^64 - 2^39 rounds to exactly 1; generate_canonical would not.
  EXPECT_EQ(static_cast<float>(UINT64_MAX) * 0x1p-64f, 1.0f);
  // 2^63 - 1 rounds up to 2^63 as a float, which scales to 0.5 and stays well below 1.
  EXPECT_LT(static_cast<float>((UINT64_C(1) << 63) - 1) * 0x1p-64f, 1.0f);
  std::mt19937_64 ref(9);
  ke::Random::GetEngine().seed(9);
  // Running a hundred draws in step also proves that Uniform takes exactly one engine output per
  // call; a second one would shift every later value.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ke::Random::Uniform(), U(ref));
}

} // namespace
