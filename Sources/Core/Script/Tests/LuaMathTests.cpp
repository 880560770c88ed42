// Script classes of the math values: tables of Lua chunks with the expected outcome
// (success, or a substring of the error).
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Math/Vector.h"
#include "Core/Script/Tests/LuaMathTestFixture.h"

namespace {

using namespace ke_test_math;

// Checks the metatable fields of the classes, how instances are built and which errors the class
// tables raise. The text "two Vec3 values" in the comparison case comes from Lua itself, which
// puts the metatable's __name into its message, so a changed __name breaks that case as well as
// the direct check. Instances are made by calling the class table; .new is refused for Vec3 and
// Rangei but works for Color.
TEST_F(LuaMath, FrameClassEntriesAndConstruction)
{
  // All chunks of a test run one after another on the same state, so they keep their values in
  // locals; a global would stay visible to later rows. N compares with Lua's ~=, for which 109 and
  // 109.0 are equal, so a separate row asks math.type whether ketype is an integer.
  RunCases({
    {"N(getmetatable(Vec3(1, 2, 3)).ketype, 109); N(getmetatable(Vec3(1, 2, 3)).ketypestr, 'Vec3')", ""},
    {"N(math.type(getmetatable(Vec3()).ketype), 'integer'); N(getmetatable(Vec3()).__name, 'Vec3')", ""},
    {"N(getmetatable(Vec2i()).ketype, 103); N(getmetatable(Vec4i()).ketype, 111)", ""},
    {"N(getmetatable(Rect()).ketype, 116); N(getmetatable(Recti()).ketypestr, 'Recti')", ""},
    {"N(getmetatable(Rangei()).ketype, 117); N(getmetatable(Range()).ketype, 118)", ""},
    {"N(getmetatable(Color()).ketype, 101); N(Vec3.ketypestr, 'Vec3')", ""},
    {"Vec3.new(1, 2, 3)", "sol: cannot call this constructor (tagged as non-constructible)"},
    {"Rangei.new()", "tagged as non-constructible"},
    {"Vec3(1, 2, 3, 4)", kNoMatch},
    {"T(Color.new(1, 0.5, 0, 1), 'Color(1,0.5,0,1)')", ""}, // Color is not one of the math classes
    // Handles share the value; Copy does not.
    {"local a = Vec3(1, 2, 3); local b = a; b.x = 9; N(a.x, 9); local c = a:Copy(); c.x = 1; N(a.x, 9)", ""},
    {"return Vec3(1, 2, 3) < Vec3(4, 5, 6)", "attempt to compare two Vec3 values"},
    {"pairs(Vec3())", "sol: cannot call '__pairs/pairs' on type 'TVector3<float>': it is not recognized as a container"},
    {"pairs(Rect())", "it is not recognized as a container"},
    {"Vec3.Length(nil)", "expected Vec3, Vec4 or Color"},
    {"Vec2.Length(nil)", "sol: received nil for 'self' argument"},
    {"Vec2(1, 2).w = 1", "sol: cannot set (new_index) into this object: no defined new_index operation on usertype"},
  });
  // A second registration on the same state is refused and the class stays.
  try {
    // SetUp has already registered Vec3 on this state. The call is made straight from C++ with no
    // script around it, so the refusal arrives as a C++ exception and not as an error text from
    // Run.
    LuaReg_Vec3(L);
    // Reached only when the second registration did not throw. It ends the test at once, so the
    // check after the try block is skipped.
    FAIL();
  } catch (const std::runtime_error& e) {
    // Compares the whole message, while the rows of RunCases accept a substring.
    EXPECT_STREQ(e.what(), "LuaBindClass: class already registered: Vec3");
  }
  // The refused call must not have damaged the first registration: this chunk needs the
  // constructor, and T needs the text form, to work as before.
  EXPECT_EQ(Run("T(Vec3(1, 2, 3), 'Vec3(1,2,3)')"), "");
}

// The expected numbers are the ones the metatables carry in ketype, such as 109 for Vec3 and 103
// for Vec2i, so both sources of the type must stay in step. The last row is a plain table, which
// has no class and still gets a type number of its own.
TEST_F(LuaMath, FrameEngineTypeOfScriptValues)
{
  // The engine's type query reads the class of a math value.
  const struct
  {
    const char* code;
    uint16_t type;
  } cases[] = {
    {"return Vec3(1, 2, 3)", 109}, {"return Vec2i()", 103}, {"return Rangei(1, 2)", 117}, {"return Color()", 101},
    {"return Vec4.up", 113},       {"return Rect()", 116},   {"return {}", 133},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // RunText is called directly because Run keeps only the error text and drops the returned
    // value that is needed here.
    lb::ProtectedResult r = lb::RunText(L, c.code, "=t", {});
    // Value(0) is meaningful only if the chunk ran, so a failing chunk ends the whole test here,
    // rows after it included.
    ASSERT_TRUE(r.Valid()) << r.ErrorMessage();
    EXPECT_EQ(ke::Lua::GetTypeFromSolObj(r.Value(0)), c.type);
  }
}

// Covers what the bindings accept as arguments and assigned values, and which text a refusal
// carries. The text depends on the route: Dot(nil) fails while a matching overload is sought and
// gives the no-match message, whereas DistanceTo(1) fails in the conversion of its argument and
// names the accepted classes. Vec3i is refused by DistanceTo, although Dot and Cross take it.
TEST_F(LuaMath, FrameArgumentRules)
{
  // Strings are not converted to numbers: assigning '2' to a field of a Range raises, and the
  // field keeps its old 1. For an integer field 2.0 is refused too, even though its value is
  // whole. An unknown name on a Vec4, such as foo, is treated as an index, hence the integer text.
  // E compares the complete message, so a position prefix added in front of 'Division by 0' would
  // fail the last row, which a substring row would not notice.
  RunCases({
    // The Vec3 argument: Vec3, Vec4 (x, y, z), Color (r, g, b).
    {"T(Vec3(Vec4(1, 2, 3, 4)), 'Vec3(1,2,3)'); T(Vec3(Color(0.5, 0.25, 1, 1)), 'Vec3(0.5,0.25,1)')", ""},
    {"T(Vec3(1, 2, 3) + Vec4(1, 1, 1, 9), 'Vec3(2,3,4)')", ""},
    {"Vec3(1, 2, 3):Dot(nil)", kNoMatch},
    {"Vec3(1, 2, 3):DistanceTo(1)", "expected Vec3, Vec4 or Color"},
    {"Vec3(1, 2, 3):DistanceTo(Vec3i(1, 2, 3))", "expected Vec3, Vec4 or Color"},
    // A Color passes as a Vec4.
    {"T(Vec4(Color(0.5, 0.25, 1, 0.75)), 'Vec4(0.5,0.25,1,0.75)'); N(Vec4(1, 1, 1, 1):Dot(Color(1, 2, 3, 4)), 10)", ""},
    // Integers and numbers.
    {"local r = Rangei(1, 2); r.a = 2.0", "not a numeric type that fits exactly an integer"},
    {"local r = Range(1, 2); r.a = '2'", "not a numeric type"},
    {"local r = Range(1, 2); pcall(function() r.a = '2' end); N(r.a, 1)", ""},
    {"local v = Vec2(1, 2); v.x = 'a'", "not a numeric type"},
    {"local v = Vec2i(1, 2); v.x = 1.5", "not a numeric type that fits exactly an integer"},
    // An integer parameter given no number at all gives the integer text too.
    {"local v = Vec2i(1, 2); v.x = 'a'", lb::kNotInteger},
    {"local r = Rangei(1, 2); r.b = {}", lb::kNotInteger},
    {"local v = Vec4(1, 2, 3, 4); return v.foo", lb::kNotInteger},
    // Read-only properties refuse writes on values and on the class table alike.
    {"local v = Vec3(); v.zero = Vec3(1, 1, 1)", "sol: cannot write to a readonly property"},
    {"Vec3.zero = 5", "sol: cannot write to a readonly property"},
    {"pcall(function() Vec3.up = 5 end); T(Vec3.up, 'Vec3(0,1,0)')", ""},
    // The class table's __newindex, fetched from its metatable and called on a value that
    // is no table, raises (it set raw into the value and read outside it).
    {"getmetatable(Color).__newindex('x', 'k', 1)", "table expected, got string"},
    {"getmetatable(Vec3).__newindex(5, 'k', 1)", "table expected, got number"},
    {"local r = Rect(); r.size = Vec2(1, 1)", "readonly"},
    // Errors thrown by members reach the script with exactly their text.
    {"E(function() return Vec3(1, 2, 3) / 0 end, 'Division by 0')", ""},
  });
}

// Float division and remainder raise when a divisor component is 0 or -0.0, but a NaN divisor
// passes through into the result. The remainder takes the sign of the dividend: -7.5 % 2 is -1.5,
// where Lua's own operator gives 0.5. Equality is tested on n and n:Copy() because Lua finds a
// userdata equal to itself without calling __eq, which would hide the NaN. Against a Vec4 only x,
// y and z count, so the 9 in w does not matter.
TEST_F(LuaMath, Vec3)
{
  // Indices start at 1. The key 4294967297 is 2^32 + 1, which would become 1 and read x if it were
  // narrowed to 32 bits, so the error must show the full number. Components are floats while Lua
  // numbers are doubles; expected values such as Vec3(math.pi).x pass through a vector to get the
  // same rounding before the exact comparison. Normalize returns the receiver itself, Floor, Ceil
  // and Clamp change it in place, and the Get forms leave it alone. SmoothDamp also writes to its
  // velocity argument, which must be a real Vec3.
  RunCases({
    {"T(Vec3(), 'Vec3(0,0,0)'); T(Vec3(5), 'Vec3(5,5,5)'); T(Vec3(1, 2.5, -3), 'Vec3(1,2.5,-3)')", ""},
    {"T(Vec3(Vec2(1, 2), 3), 'Vec3(1,2,3)'); T(Vec3(1, Vec2(2, 3)), 'Vec3(1,2,3)'); T(Vec3(1, 0.5, -2), 'Vec3(1,0.5,-2)')", ""},
    {"T(Vec3.forward, 'Vec3(0,0,-1)'); T(Vec3.back, 'Vec3(0,0,1)'); T(Vec3.left, 'Vec3(-1,0,0)')", ""},
    {"local a, b = Vec3.up, Vec3.up; assert(rawequal(a, b) == false); a.y = 5; N(b.y, 1); N(Vec3.up.y, 1)", ""},
    {"local v = Vec3(); T(v.right, 'Vec3(1,0,0)')", ""},
    {"return Vec3(1, 2, 3) / Vec3(1, 0, 1)", "Division by 0"},
    {"return Vec3(1, 2, 3) / 0", "Division by 0"},
    {"local x = 2 / Vec3(1, 0, 1)", "Division by 0"},
    {"return Vec3(1, 2, 3) % 0", "Division by 0"},
    {"return Vec3(1, 2, 3) % Vec3(1, -0.0, 1)", "Division by 0"},
    {"T(Vec3(-7.5, 7.5, 1) % 2, 'Vec3(-1.5,1.5,1)'); T(2 - Vec3(1, 2, 3), 'Vec3(1,0,-1)'); T(2 * Vec3(1, 2, 3), 'Vec3(2,4,6)')", ""},
    {"T(Vec3(1, 2, 3) / Vec3(-(0 / 0), 1, 1), 'Vec3(nan,2,3)')", ""},
    {"T(Vec3(2, 3, 4) ^ 2, 'Vec3(4,9,16)'); T(2 ^ Vec3(1, 2, 3), 'Vec3(2,4,8)'); T(-Vec3(1, 0, -2), 'Vec3(-1,-0,2)')", ""},
    {"assert(Vec3(1, 2, 3) == Vec3(1, 2, 3)); assert(Vec3(1, 2, 3) ~= Vec3(1, 2, 4)); assert(Vec3(1, 2, 3) ~= 1)", ""},
    {"local n = Vec3(0 / 0, 0, 0); assert(n ~= n:Copy()); assert(Vec3(1, 2, 3) == Vec4(1, 2, 3, 9))", ""},
    {"return Vec3(1, 2, 3) + Vec3i(1, 2, 3)", kNoMatch},
    {"return Vec3(1, 2, 3) + '1'", kNoMatch},
    // Index access.
    {"local v = Vec3(1, 2, 3); N(v[2], 2); N(v['z'], 3); v[3] = 7; N(v.z, 7); v['x'] = 4; N(v[1], 4)", ""},
    {"local v = Vec3(1, 2, 3); E(function() return v[4] end, 'Invalid index: 4'); E(function() return v[0] end, 'Invalid index: 0')", ""},
    {"local v = Vec3(1, 2, 3); E(function() return v.w end, 'Invalid index: w'); E(function() v[5] = 1 end, 'Invalid index: 5')", ""},
    {"local v = Vec3(1, 2, 3); E(function() return v[4294967297] end, 'Invalid index: 4294967297')", ""},
    {"local v = Vec3(1, 2, 3); return v[1.0]", kNoMatch},
    {"local v = Vec3(1, 2, 3); v[2] = 'a'", kNoMatch},
    // Members.
    {"N(Vec3(3, 0, 4):Length(), 5); N(Vec3(3, 0, 4):SqrLength(), 25); N(Vec3(3, 0, 4):Len(), 5); N(Vec3(1, 2, 3):LenSqr(), 14)", ""},
    {"local v = Vec3(0, 0, 0); local n = v:Normalize(); assert(rawequal(n, v)); T(v, 'Vec3(0,0,0)')", ""},
    {"local v = Vec3(3, 0, 4); local n = v:Normalize(); n.x = 9; N(v.x, 9)", ""},
    {"local v = Vec3(3, 0, 4); local g = v:GetNormalized(); T(g, 'Vec3(0.6,0,0.8)'); g.x = 1; N(v.x, 3)", ""},
    {"local v = Vec3(math.pi, 0, 0); local d = v:ToDeg(); N(v.x, Vec3(math.pi).x); N(d.x, Vec3(Vec3(math.pi).x * 57.2957763671875).x)", ""},
    {"N(Vec3(180, 0, 0):ToRad().x, Vec3(180 * Vec3(0.017453292).x).x)", ""},
    {"T(Vec3(0, 0, 0):Lerp(Vec3(10, 10, 10), 2), 'Vec3(10,10,10)'); T(Vec3(0, 0, 0):Lerp(Vec3(10, 10, 10), -1), 'Vec3(0,0,0)')", ""},
    {"T(Vec3(2.5, -2.5, 0.4):GetRounded(), 'Vec3(3,-3,0)'); local v = Vec3(1.5, -1.5, 0.2); v:Floor(); T(v, 'Vec3(1,-2,0)')", ""},
    {"local v = Vec3(1.2, -1.2, 0); N(select('#', v:Ceil()), 0); T(v, 'Vec3(2,-1,0)'); T(Vec3(1.5):GetCeiled(), 'Vec3(2,2,2)')", ""},
    {"local v = Vec3(5, -5, 0); N(select('#', v:Clamp(0, 1)), 0); T(v, 'Vec3(1,0,0)')", ""},
    {"local v = Vec3(5, -5, 0); v:Clamp(Vec3(0, 0, 1), Vec3(1, 1, 2)); T(v, 'Vec3(1,0,1)')", ""},
    {"Vec3(5, -5, 0):Clamp(0, Vec3(1, 1, 1))", kNoMatch},
    {"N(Vec3(1, 2, 3):Dot(Vec3(4, 5, 6)), 32); N(Vec3(1, 2, 3):Dot(Vec3i(1, 1, 1)), 6)", ""},
    {"T(Vec3(1, 0, 0):Cross(Vec3(0, 1, 0)), 'Vec3(0,0,1)'); T(Vec3(1, 0, 0):Cross(Vec3i(0, 0, 1)), 'Vec3(0,-1,0)')", ""},
    {"N(Vec3(3, 1, 2):Min(), 1); N(Vec3(3, 1, 2):Max(), 3); N(Vec3(0, 0, 0):DistanceTo(Vec3(3, 4, 0)), 5)", ""},
    {"N(Vec3(1, 1, 1):Dist(Vec3(1, 1, 3)), 2); N(Vec3(1, 1, 1):DistSqr(Vec3(1, 1, 3)), 4)", ""},
    {"assert(Vec3(-0.0, 0, 0):IsZero()); assert(not Vec3(0 / 0, 0, 0):IsZero()); assert(Vec3(0 / 0, 0, 0):IsAnyNaN())", ""},
    {"T(Vec3(-1, 2, -3):GetAbs(), 'Vec3(1,2,3)'); local v = Vec3(); v:Set(1, 2, 3); T(v, 'Vec3(1,2,3)'); v:SetFrom(Vec4(4, 5, 6, 7)); T(v, 'Vec3(4,5,6)')", ""},
    {"Vec3():Set(1, 2)", "not a numeric type"},
    // In-place members need a real Vec3 receiver, and say so with the receiver text.
    {"Vec3.Normalize(Vec4(1, 2, 3, 4))", "sol: received nil for 'self' argument"},
    {"Vec3.Normalize()", "sol: received nil for 'self' argument"},
    {"Vec3.Set(nil, 1, 2, 3)", "sol: received nil for 'self' argument"},
    {"Vec3.Floor(Color())", "sol: received nil for 'self' argument"},
    {"Vec4(1, 2, 3, 4):Normalize()", "not a numeric type"}, // not a member: the integer index rule
    {"N(Vec3.Length(Vec4(3, 0, 4, 9)), 5)", ""},
    // SmoothDamp at the target with zero velocity changes nothing; a missing velocity matches nothing.
    {"local v, vel = Vec3(1, 2, 3), Vec3(); v:SmoothDamp(Vec3(1, 2, 3), vel, 0.3, 0.016); T(v, 'Vec3(1,2,3)'); T(vel, 'Vec3(0,0,0)')", ""},
    {"local v, vel = Vec3(0, 0, 0), Vec3(); v:SmoothDamp(Vec3(10, 0, 0), vel, 0.3, 0.016, 1); assert(v.x > 0 and v.x <= 0.3 + 1e-6 and vel.x > 0)", ""},
    {"Vec3():SmoothDamp(Vec3(), nil, 0.3, 0.016)", kNoMatch},
    {"Vec3():SmoothDamp(Vec3(), Vec4(), 0.3, 0.016)", kNoMatch},
  });
}

// Components are 32-bit and sums wrap: 2147483647 + 1 gives -2147483648, and negating or taking
// the absolute value of -2147483648 returns it unchanged. Division truncates toward zero, so -7 /
// 2 is -3 where Lua's // gives -4, and -7 % 3 is -1. A zero divisor raises, also when the vector
// is the divisor of a plain number.
TEST_F(LuaMath, Vec3i)
{
  // Shift counts are taken modulo 32, so << 33 shifts by 1 and gives 2; >> keeps the sign, so -8
  // >> 1 is -4. Powers and lengths are cut to integers: 2 ^ -1 is 0.5 and becomes 0, and the
  // length of (1, 1, 0) is about 1.41 and becomes 1. Dot with a float vector keeps the fractions
  // while summing: 0.5 + 1 + 1.5 is 3. Float arguments are refused by the constructor even when
  // whole, as in Vec3i(2.0).
  RunCases({
    {"T(Vec3i(2), 'Vec3i(2,2,2)'); T(Vec3i(), 'Vec3i(0,0,0)'); T(Vec3i(1, -2, 3), 'Vec3i(1,-2,3)')", ""},
    {"T(Vec3i(Vec2i(1, 2), 3), 'Vec3i(1,2,3)'); T(Vec3i(1, Vec2i(2, 3)), 'Vec3i(1,2,3)'); T(Vec3i(Vec4i(1, 2, 3, 4)), 'Vec3i(1,2,3)')", ""},
    {"Vec3i(2.0)", kNoMatch},
    {"Vec3i(1.5, 2, 3)", kNoMatch},
    {"Vec3i(Vec3(1, 2, 3))", kNoMatch},
    {"T(Vec3i(7, -7, 9) / 2, 'Vec3i(3,-3,4)'); T(Vec3i(7, -7, 9) % 2, 'Vec3i(1,-1,1)'); T(Vec3i(-7, 7, 1) % 3, 'Vec3i(-1,1,1)')", ""},
    {"T(Vec3i(-8, 8, 1) >> 1, 'Vec3i(-4,4,0)'); T(Vec3i(1, 1, 1) << 33, 'Vec3i(2,2,2)'); T(1 << Vec3i(1, 2, 3), 'Vec3i(2,4,8)')", ""},
    {"T(Vec3i(2, 2, 2) ^ -1, 'Vec3i(0,0,0)'); T(Vec3i(2, 3, 4) ^ 2, 'Vec3i(4,9,16)')", ""},
    {"T(Vec3i(6, 5, 3) & 3, 'Vec3i(2,1,3)'); T(Vec3i(4, 0, 1) | Vec3i(1, 1, 1), 'Vec3i(5,1,1)'); T(5 ~ Vec3i(1, 4, 5), 'Vec3i(4,1,0)'); T(~Vec3i(0, -1, 1), 'Vec3i(-1,0,-2)')", ""},
    {"T(Vec3i(2147483647, 0, 0) + 1, 'Vec3i(-2147483648,1,1)'); T(-Vec3i(-2147483648, 1, 0), 'Vec3i(-2147483648,-1,0)')", ""},
    {"E(function() return Vec3i(1, 2, 3) / 0 end, 'Division by 0'); E(function() return Vec3i(1, 2, 3) % Vec3i(1, 0, 1) end, 'Division by 0')", ""},
    {"E(function() return 5 / Vec3i(1, 0, 1) end, 'Division by 0')", ""},
    // The one quotient without a 32-bit value is a script error; its remainder is 0.
    {"E(function() return Vec3i(-2147483648, 1, 1) / -1 end, 'Division overflow'); T(Vec3i(-2147483648, 1, 1) % -1, 'Vec3i(0,0,0)')", ""},
    {"return Vec3i(1, 2, 3) + 1.5", kNoMatch},
    {"local w = Vec3i(1, 2, 3); N(w[3], 3); w[1] = 5; N(w.x, 5); E(function() return w[0] end, 'Invalid index: 0')", ""},
    {"local w = Vec3i(1, 2, 3); w[1] = 1.5", "not a numeric type that fits exactly an integer"},
    {"getmetatable(Vec3i()).__newindex(Vec3(), 1, 2)", "sol: received nil for 'self' argument"},
    {"getmetatable(Vec3i()).__index(nil, 1)", "sol: received nil for 'self' argument"},
    {"N(Vec3i(1, 1, 0):Length(), 1); N(Vec3i(3, 4, 0):Length(), 5); N(math.type(Vec3i(3, 4, 0):Length()), 'integer'); N(Vec3i(3, 4, 0):SqrLength(), 25)", ""},
    {"N(Vec3i(1, 2, 3):Dot(Vec3i(4, 5, 6)), 32); N(Vec3i(1, 2, 3):Dot(Vec3(0.5, 0.5, 0.5)), 3)", ""},
    {"local v = Vec3i(5, -5, 0); v:Clamp(0, 1); T(v, 'Vec3i(1,0,0)'); T(Vec3i(-2147483648, -3, 3):GetAbs(), 'Vec3i(-2147483648,3,3)')", ""},
    {"N(Vec3i(3, 1, 2):Min(), 1); N(Vec3i(3, 1, 2):Max(), 3); assert(Vec3i():IsZero()); assert(Vec3i(1, 2, 3) == Vec3i(1, 2, 3))", ""},
  });
}

// Double-precision vectors reach scripts as engine values: both classes take their first
// two components, rounded for Vec2 and truncated for Vec2i.
TEST_F(LuaMath, Vec2AndVec2iFromDoubleVectors)
{
  // The value is pushed from C++ and given a global name, since the chunks are compiled separately
  // and can reach it only through the state. lua_setglobal pops it, so the stack is level again
  // before the next push.
  lb::Push(L, TVector2<double>(1.5, -2.75));
  lua_setglobal(L, "d2");
  lb::Push(L, TVector3<double>(3.25, -4.5, 5));
  lua_setglobal(L, "d3");
  // The numbers tell truncation from other conversions: -6.5 must become -6, where flooring gives
  // -7, and 7.9 must become 7, where rounding gives 8.
  lb::Push(L, TVector4<double>(-6.5, 7.9, 8, 9));
  lua_setglobal(L, "d4");
  // Must follow the three lua_setglobal calls; before them d2, d3 and d4 would be nil in the
  // chunks.
  RunCases({
    {"T(Vec2(d2), 'Vec2(1.5,-2.75)'); T(Vec2(d3), 'Vec2(3.25,-4.5)'); T(Vec2(d4), 'Vec2(-6.5,7.9)')", ""},
    {"T(Vec2i(d2), 'Vec2i(1,-2)'); T(Vec2i(d3), 'Vec2i(3,-4)'); T(Vec2i(d4), 'Vec2i(-6,7)')", ""},
  });
}

// In mixed arithmetic the left operand decides the class, and a Vec2 on the right of a Vec2i is
// truncated before the operation. Vec2i(1, 2) + Vec2(1.9, -1.9) is (1 + 1, 2 - 1) = (2, 1);
// truncating the sum instead would give 0 for y. For the same reason dividing by Vec2(0.5, 1)
// raises, as 0.5 becomes 0. Vec2i says 'Division by zero' where Vec2 says 'Division by 0', and
// scripts see both texts.
TEST_F(LuaMath, Vec2AndVec2i)
{
  // SqrLength of a Vec2i goes through float: 4097 squared is 16785409 but comes back as 16785408,
  // and 46341 squared exceeds the 32-bit range and gives -2147483648. Clamp applies one bound per
  // component, testing the lower first: with 5 and 1, the 3 rises to 5 and the 7 drops to 1. Lua
  // asks the left operand's __eq first, so Vec2 == Vec2i works while the reverse order raises.
  // Since one smaller component is enough for <, two vectors can each be less than the other, as
  // with (1, 5) and (2, 0).
  RunCases({
    {"T(Vec2(3), 'Vec2(3,3)'); T(Vec2(), 'Vec2(0,0)'); T(Vec2(Vec3(1, 2, 3)), 'Vec2(1,2)'); T(Vec2(Vec2i(1, 2)), 'Vec2(1,2)')", ""},
    {"T(Vec2(Color(0.5, 0.25, 1, 1)), 'Vec2(0.5,0.25)'); T(Vec2(Vec4i(1, 2, 3, 4)), 'Vec2(1,2)'); T(Vec2(Vec3i(4, 5, 6)), 'Vec2(4,5)')", ""},
    {"Vec2(1, 2, 3)", kNoMatch},
    {"Vec2i(2.0)", kNoMatch},
    {"Vec2i(1, 2.5)", kNoMatch},
    {"T(Vec2i(Vec2(1.9, -1.9)), 'Vec2i(1,-1)'); T(Vec2i(Vec2(3e9, 0)), 'Vec2i(-2147483648,0)'); T(Vec2i(Vec3(1.5, 2.5, 3)), 'Vec2i(1,2)')", ""},
    {"T(Vec2i.zero, 'Vec2(0,0)'); N(getmetatable(Vec2i.zero).ketypestr, 'Vec2'); T(Vec2(1, 1).zero, 'Vec2(0,0)')", ""},
    {"N(Vec2(3, 4):Length(), 5); N(Vec2i(1, 1):Length(), 1); N(Vec2i(4097, 0):SqrLength(), 16785408); N(Vec2i(46341, 0):SqrLength(), -2147483648)", ""},
    {"N(Vec2(0, 1):GetAngle(), 90); N(Vec2(-1, 0):GetAngle(), 180); N(Vec2(0, -1):GetAngle(), -90); N(Vec2(0, 0):GetAngle(), 0)", ""},
    {"T(Vec2(1, 0):GetRotated(90), 'Vec2(-4.371139e-08,1)'); local v = Vec2(1, 0); v:Rotate(90); T(v, 'Vec2(-4.371139e-08,1)')", ""},
    {"local a = Vec2(1, 1); T(a:Lerp(Vec2(3, 3), 2), 'Vec2(3,3)'); T(a:Lerp(Vec2(3, 3), -1), 'Vec2(1,1)')", ""},
    {"local v = Vec2(0, 0); assert(rawequal(v:Normalize(), v)); T(v, 'Vec2(0,0)'); T(Vec2(3, 4):GetNormalized(), 'Vec2(0.6,0.8)')", ""},
    {"local v = Vec2(3, 7); v:Clamp(5, 1); T(v, 'Vec2(5,1)'); local w = Vec2i(3, 7); w:Clamp(Vec2i(0, 0), Vec2i(4, 4)); T(w, 'Vec2i(3,4)')", ""},
    {"Vec2(3, 7):Clamp(1, Vec2(1, 1))", kNoMatch},
    {"E(function() return Vec2(1, 1) / Vec2(1, 0) end, 'Division by 0'); E(function() return Vec2(1, 1) / 0 end, 'Division by 0')", ""},
    {"E(function() return Vec2(1, 2) / Vec2(-0.0, 1) end, 'Division by 0'); E(function() return Vec2(1, 1) % Vec2i(0, 1) end, 'Division by 0')", ""},
    {"T(Vec2(1, 1) / Vec2(-(0 / 0), 1), 'Vec2(nan,1)'); T(Vec2i(7, -7) / 2, 'Vec2i(3,-3)'); T(Vec2i(7, -7) / Vec2i(2, 2), 'Vec2i(3,-3)')", ""},
    {"E(function() return Vec2i(1, 1) / Vec2(0.5, 1) end, 'Division by zero'); E(function() return Vec2i(1, 1) / 0 end, 'Division by zero')", ""},
    {"E(function() return 3 / Vec2i(1, 0) end, 'Division by zero'); E(function() return Vec2i(-2147483648, 0) / -1 end, 'Division overflow')", ""},
    {"T(Vec2(-1, 5) % 3, 'Vec2(-1,2)'); T(Vec2(-7, 7) % Vec2(3, 3), 'Vec2(-1,1)'); T(2 ^ Vec2(3, 0.5), 'Vec2(8,1.4142135)'); T(Vec2(3, 4) ^ 2, 'Vec2(9,16)')", ""},
    {"T(Vec2(1, 2) + Vec2i(1, 1), 'Vec2(2,3)'); T(Vec2i(1, 2) + Vec2(1.9, -1.9), 'Vec2i(2,1)'); T(Vec2i(3, 3) * Vec2(2.5, 1), 'Vec2i(6,3)')", ""},
    {"T(Vec2i(1, 1) << 33, 'Vec2i(2,2)'); T(Vec2i(-8, 8) >> 1, 'Vec2i(-4,4)'); T(Vec2i(1, 1) << -1, 'Vec2i(-2147483648,-2147483648)')", ""},
    {"T(-Vec2i(-2147483648, 0), 'Vec2i(-2147483648,0)'); T(Vec2i(2147483647, 0) + Vec2i(1, 0), 'Vec2i(-2147483648,0)')", ""},
    {"T(Vec2i(6, 5) & 3, 'Vec2i(2,1)'); T(1 | Vec2i(2, 4), 'Vec2i(3,5)'); T(Vec2i(1, 2) ~ Vec2i(3, 3), 'Vec2i(2,1)'); T(~Vec2i(0, 1), 'Vec2i(-1,-2)')", ""},
    {"return Vec2i(1, 1) % 2", "attempt to perform arithmetic on a Vec2i value"},
    {"return Vec2i(1, 1) + 1.5", kNoMatch},
    {"assert(Vec2(1, 2) == Vec2i(1, 2)); assert(Vec2(1, 2) == Vec2(1, 2)); assert(not (Vec2(0 / 0, 1) == Vec2(0 / 0, 1)))", ""},
    {"return Vec2i(1, 2) == Vec2(1, 2)", "value at this index does not properly reflect the desired type"},
    {"N(Vec2i(1, 2):Dot(Vec2i(3, 4)), 11); N(math.type(Vec2i(1, 2):Dot(Vec2i(3, 4))), 'integer'); N(Vec2i(1, 2):Dot(Vec2(0.5, 0.5)), 1.5)", ""},
    {"N(Vec2(1, 2):Dot(Vec2i(3, 4)), 11); N(Vec2(1, 2):Dot(Vec2(3, 4)), 11)", ""},
    // Ordering of the value type: either component smaller; other classes give false.
    {"assert(Vec2(1, 5) < Vec2(2, 0)); assert(not (Vec2(2, 2) < Vec2(1, 1))); assert(Vec2(1, 1) <= Vec2(1, 0)); local v = Vec2(0 / 0, 0 / 0); assert(v <= v)", ""},
    {"assert(Vec2(3, 3) > Vec2(1, 9)); assert(not (Vec2(1, 1) < Vec2i(2, 2))); assert(Vec2i(1, 2) < Vec2i(0, 3))", ""},
    {"T(Vec2(1, 2.5), 'Vec2(1,2.5)'); T(Vec2i(3, -4), 'Vec2i(3,-4)'); T(Vec2(0.1, 2), 'Vec2(0.1,2)')", ""},
    {"local v, vel = Vec2(1, 2), Vec2(); v:SmoothDamp(Vec2(1, 2), vel, 0.5, 0.1); T(v, 'Vec2(1,2)'); T(vel, 'Vec2(0,0)')", ""},
    {"Vec2():SmoothDamp(Vec2(), nil, 1, 1)", kNoMatch},
    {"Vec2(1, 1):Lerp(Vec3(), 1)", "value at this index does not properly reflect the desired type"},
  });
}

// Unlike Vec2 and Vec3, a Vec4 divided by 0 raises nothing and yields infinities, or NaN for 0 /
// 0; Vec4i still raises. A Vec4 also passes as a Vec3 argument, so Vec4(9, Vec4(1, 2, 3, 4)) drops
// the inner 4 and gives (9, 1, 2, 3). The forward constant is +z here, whereas Vec3.forward is -z.
TEST_F(LuaMath, Vec4AndVec4i)
{
  // MakePlane takes a point and then a normal: (0, 5, 0) is normalized to (0, 1, 0), and w is
  // minus its dot product with (0, 2, 0), which is -2. A zero normal turns all four components
  // into NaN, with no special case like the one in Normalize. Vec4i results outside the 32-bit
  // range come out as -2147483648, as for 0 ^ -1 or 50000 squared. Comparing with nil or a number
  // is simply unequal because Lua calls __eq only when both operands are userdata or both are
  // tables.
  RunCases({
    {"T(Vec4(), 'Vec4(0,0,0,0)'); T(Vec4(2), 'Vec4(2,2,2,2)'); T(Vec4(Vec3(1, 2, 3), 4), 'Vec4(1,2,3,4)')", ""},
    {"T(Vec4(9, Vec4(1, 2, 3, 4)), 'Vec4(9,1,2,3)'); T(Vec4(Vec2(1, 2), Vec2(3, 4)), 'Vec4(1,2,3,4)')", ""},
    {"T(Vec4(Vec2(1, 2), 3, 4), 'Vec4(1,2,3,4)'); T(Vec4(1, Vec2(2, 3), 4), 'Vec4(1,2,3,4)'); T(Vec4(1, 2, Vec2(3, 4)), 'Vec4(1,2,3,4)')", ""},
    {"Vec4(1, 2, 3)", kNoMatch},
    {"T(Vec4i(2), 'Vec4i(2,2,2,2)'); T(Vec4i(Vec4i(1, 2, 3, 4)), 'Vec4i(1,2,3,4)')", ""},
    {"Vec4i(2.0)", kNoMatch},
    {"Vec4i(1.5, 2, 3, 4)", kNoMatch},
    {"local z = Vec4.zero; T(-z, 'Vec4(-0,-0,-0,-0)'); assert(-z == z)", ""},
    {"local q = Vec4(1, 0, -1, 2) / 0; assert(q.x == math.huge and q.y ~= q.y and q.z == -math.huge and q.w == math.huge); T(Vec4(5, -5, 5, -5) % 3, 'Vec4(2,-2,2,-2)')", ""},
    {"T(Vec4i(7, -7, 7, -7) / 2, 'Vec4i(3,-3,3,-3)'); T(Vec4i(7, -7, 7, -7) % 2, 'Vec4i(1,-1,1,-1)')", ""},
    {"E(function() return Vec4i(1, 2, 3, 4) / Vec4i(1, 0, 1, 1) end, 'Division by 0'); E(function() return Vec4i(1, 2, 3, 4) % 0 end, 'Division by 0')", ""},
    {"T(Vec4i(2, 2, 2, 2) ^ -1, 'Vec4i(0,0,0,0)'); T(Vec4i(0, 0, 0, 0) ^ -1, 'Vec4i(-2147483648,-2147483648,-2147483648,-2147483648)')", ""},
    {"N(Vec4i(3, 4, 0, 0):Length(), 5); N(Vec4i(50000, 0, 0, 0):SqrLength(), -2147483648); N(Vec4(1, 2, 3, 4):Length(), Vec4(math.sqrt(30)).x)", ""},
    {"local v = Vec4(1, 2, 3, 4); E(function() return v[0] end, 'Vec4f index out of range: 0'); N(v[4], 4)", ""},
    {"local v = Vec4(1, 2, 3, 4); E(function() v[5] = 1 end, 'Vec4f index out of range: 5'); T(v, 'Vec4(1,2,3,4)')", ""},
    {"local v = Vec4(1, 2, 3, 4); return v[1.5]", "not a numeric type that fits exactly an integer"},
    {"local v = Vec4(1, 2, 3, 4); return v.q", lb::kNotInteger},
    {"local v = Vec4i(1, 2, 3, 4); E(function() return v[9] end, 'Vec4i index out of range: 9'); v[2] = 7; N(v.y, 7)", ""},
    {"local v = Vec4(0.5, 2, -1, 0); v:Clamp(0, 1); T(v, 'Vec4(0.5,1,0,0)'); local w = Vec4(0.5, 2, -1, 0); w:Clamp(1, 0); T(w, 'Vec4(1,0,1,1)')", ""},
    {"local v = Vec4(); N(select('#', v:MakePlane(Vec3(0, 2, 0), Vec3(0, 5, 0))), 0); T(v, 'Vec4(0,1,0,-2)'); v:MakePlane(Vec3(), Vec3()); assert(v.x ~= v.x and v.y ~= v.y and v.z ~= v.z and v.w ~= v.w)", ""},
    {"local u = Vec4.up; u.y = 5; T(Vec4.up, 'Vec4(0,1,0,0)'); T(Vec4.forward, 'Vec4(0,0,1,0)'); T(Vec4i.back, 'Vec4i(0,0,-1,0)')", ""},
    {"return Vec4(1, 2, 3, 4) == Vec4i(1, 2, 3, 4)", "value at this index does not properly reflect the desired type"},
    {"assert(Vec4(1, 2, 3, 4) ~= nil); assert(Vec4(1, 2, 3, 4) ~= 1); assert(Vec4(1, 2, 3, 4) == Color(1, 2, 3, 4))", ""},
    {"local v = Vec4(); v:Set(1, 2, 3, 4); T(v, 'Vec4(1,2,3,4)'); N(Vec4(1, 2, 3, 4):Dot(Vec4(1, 1, 1, 1)), 10); N(Vec4i(1, 2, 3, 4):Dot(Vec4i(1, 1, 1, 1)), 10)", ""},
    {"T(Vec4(-1, -0.0, 2, -3):GetAbs(), 'Vec4(1,0,2,3)'); assert(Vec4(-0.0, 0, 0, 0):IsZero()); T(Vec4i(2, 3, 4, 5) ^ 2, 'Vec4i(4,9,16,25)')", ""},
    {"T(Vec4(1, 2, 3, 4) ^ 2, 'Vec4(1,4,9,16)'); T(1 - Vec4(1, 2, 3, 4), 'Vec4(0,-1,-2,-3)')", ""},
  });
}

// The two classes differ in more than their number type. Rect compares by value, while two Recti
// with the same numbers are unequal and only the same object equals itself. A Rect of zero size is
// valid, but a Recti needs a positive size. Both print as 'Rect(...)', so T cannot tell them
// apart.
TEST_F(LuaMath, RectAndRecti)
{
  // p1 and p2 are views into the rectangle: writing p.x changes r.p1x, and a view kept after its
  // rectangle has gone out of scope must still read (3, 4) after two full collections. MoveTo
  // places the center: a 4 by 2 rectangle moved to (0, 0) becomes (-2, -1, 2, 1). Rectangles that
  // share only an edge do not overlap. ClampPoint changes its argument, and with reversed corners
  // the second one wins, so (5, 5) ends at (0, 0).
  RunCases({
    {"assert(Rect(0, 0, 0, 0).isValid); assert(not Recti(0, 0, 0, 0).isValid); assert(Recti(0, 0, 1, 1).isValid)", ""},
    {"assert(Rect(1, 2, 3, 4) == Rect(1, 2, 3, 4)); assert(Recti(1, 2, 3, 4) ~= Recti(1, 2, 3, 4)); local r = Recti(); assert(r == r)", ""},
    {"assert(not (Rect() == Vec2())); assert(Rect(0 / 0, 0, 0, 0) ~= Rect(0 / 0, 0, 0, 0))", ""},
    {"local r = Rect(10, 10, 0, 0); assert(not r.isValid); T(r.size, 'Vec2(-10,-10)'); N(r.sizeX, -10)", ""},
    {"assert(not Rect(0, 0, 10, 10):Overlaps(Rect(10, 0, 20, 10))); assert(Rect(0, 0, 10, 10):Overlaps(Rect(9.5, 0, 20, 10)))", ""},
    {"assert(Rect(2, 2, 4, 4):Inside(Rect(2, 2, 4, 4))); assert(Rect(2, 2, 4, 4):Inside(Rect(0, 0, 10, 10))); assert(not Rect(0, 0, 10, 10):Inside(Rect(2, 2, 4, 4)))", ""},
    {"local r = Rect(2, 2, 6, 4); r:MoveTo(Vec2(0, 0)); T(r, 'Rect(-2,-1,2,1)'); r:Move(Vec2(1, 1)); T(r, 'Rect(-1,0,3,2)'); r:MoveX(1); r:MoveY(-1); T(r, 'Rect(0,-1,4,1)')", ""},
    {"local p = Vec2(-5, 20); N(select('#', Rect(0, 0, 10, 10):ClampPoint(p)), 0); T(p, 'Vec2(0,10)'); local q = Vec2(5, 5); Rect(10, 10, 0, 0):ClampPoint(q); T(q, 'Vec2(0,0)')", ""},
    {"local r = Rect(1, 2, 3, 4); local p = r.p1; p.x = 3; N(r.p1x, 3); r.p2 = Vec2(7, 8); T(r, 'Rect(3,2,7,8)'); r.p2y = 9; N(r.p2.y, 9)", ""},
    {"local p; do local r = Rect(1, 2, 3, 4); p = r.p2 end; collectgarbage(); collectgarbage(); T(p, 'Vec2(3,4)')", ""},
    {"local r = Recti(1, 2, 3, 4); r.p1.x = 0; T(r, 'Rect(0,2,3,4)'); T(r.size, 'Vec2i(3,2)'); N(r.sizeY, 2); N(math.type(r.sizeX), 'integer')", ""},
    {"T(Recti(1, 2, 3, 4), 'Rect(1,2,3,4)'); T(Rect(0.5, 0, 1, 1), 'Rect(0.5,0,1,1)'); T(Rect(Vec2(1, 2), Vec2(3, 4)), 'Rect(1,2,3,4)')", ""},
    {"local c = Rect(1, 2, 3, 4); local d = c:Copy(); d.p1x = 0; N(c.p1x, 1); T(Recti(1, 2, 3, 4):Copy(), 'Rect(1,2,3,4)')", ""},
    {"Recti(0, 0, 4.0, 4)", kNoMatch},
    {"Rect(Rect())", kNoMatch},
    {"Recti(Vec2i(), Vec2i())", kNoMatch},
    {"Rect():MoveX('1')", "not a numeric type"},
    {"Rect():Overlaps(Recti())", "value at this index does not properly reflect the desired type"},
    {"Rect():Move(nil)", "value is not a valid userdata"},
    {"local r = Rect(); r.p1x = 'a'", "not a numeric type"},
    {"Rect.Copy(nil)", "sol: received nil for 'self' argument"},
  });
}

// Rangei holds 64-bit integers, as 1 << 40 and math.maxinteger show, while Range holds floats, so
// 0.1 reads back as 0.100000001. Equality is by identity in both classes; a copy with the same
// bounds is not equal. Bounds are kept in the order given, so Range(5, 1) is not swapped.
TEST_F(LuaMath, RangeAndRangei)
{
  // The conversions are read-only properties, read without a call, and can lose information.
  // toRangei truncates toward zero, -1.9 to -1, and gives the smallest 64-bit integer for NaN or
  // for values out of range such as 3e19. toRange rounds to float: 16777217 is 2^24 + 1, which a
  // float cannot hold, so it becomes 16777216.
  RunCases({
    {"local r = Rangei(1, 5); N(r.a, 1); N(r.b, 5); T(r, 'Range(1,5)'); T(Range(0.5, 2), 'Range(0.5,2)')", ""},
    {"Rangei(1.0, 5)", kNoMatch},
    {"local r = Rangei(1 << 40, -(1 << 40)); N(r.a, 1099511627776); N(r.b, -1099511627776); r.a = math.maxinteger; N(r.a, math.maxinteger)", ""},
    {"N(string.format('%.9g', Range(0.1, 2).a), '0.100000001'); N(Range(0.1, 2).b, 2)", ""},
    {"T(Range(-1.9, 2.9).toRangei, 'Range(-1,2)'); T(Range(3e19, 0 / 0).toRangei, 'Range(-9223372036854775808,-9223372036854775808)')", ""},
    {"T(Rangei(16777217, 0).toRange, 'Range(16777216,0)'); T(Range(5, 1), 'Range(5,1)')", ""},
    {"assert(Range(1, 2) ~= Range(1, 2)); assert(Rangei(1, 2) ~= Rangei(1, 2)); local r = Range(); assert(r == r); assert(not (Range() == Rangei()))", ""},
    {"local r = Rangei(1, 2); local c = r:Copy(); c.a = 7; N(r.a, 1); N(getmetatable(c).ketypestr, 'Rangei')", ""},
    {"local r = Rangei(1, 2); pcall(function() r.b = 2.5 end); N(r.b, 2)", ""},
    {"local r = Rangei(); r.toRange = Range()", "readonly"},
  });
}

// The number of arguments decides the alpha: one number fills all four components, two are a grey
// and its alpha, and three set alpha to 1. Named colors are one shared object, which rawequal
// confirms, whereas Vec3.up makes a new value on each read.
TEST_F(LuaMath, Color)
{
  // Hue runs from 0 to 1 and wraps: for (1, 0, 0.5) red is largest, (g - b) is -0.5, a sixth of
  // that is about -0.083, and adding 1 gives 1 - 0.5 / 6. FromHsv keeps the alpha of 0.5, but
  // FromHsl sets it to 1, so the two setters are not interchangeable on translucent colors.
  RunCases({
    {"T(Color(), 'Color(0,0,0,0)'); T(Color(0.5), 'Color(0.5,0.5,0.5,0.5)'); T(Color(0.5, 1), 'Color(0.5,0.5,0.5,1)')", ""},
    {"T(Color(1, 0.5, 0), 'Color(1,0.5,0,1)'); T(Color(1, 0.5, 0, 1), 'Color(1,0.5,0,1)')", ""},
    {"N(Color(Vec3(1, 0, 0)).a, 1); N(Color(Vec4(1, 0, 0, 0)).a, 0); T(Color(Color.Red), 'Color(1,0,0,1)')", ""},
    {"Color(1, 2, 3, 4, 5)", kNoMatch},
    {"Color('red')", kNoMatch},
    {"N(Color.White.r, 1); N(Color.Transparent.a, 0); N(Color.GreyDark.r, Vec4(64 / 255).x); assert(rawequal(Color.Red, Color.Red))", ""},
    {"local c = Color(1, 0, 0.5, 1); N(c.hue, Vec4(1 - 0.5 / 6).x); N(Color(0, 1, 0, 1).hue, Vec4(0.33333334).x)", ""},
    {"local c = Color(0.2, 0.4, 0.6, 1); N(c:ToHslT().s, c.saturationHsl); local h, s, l = c:ToHsl(); N(s, c.saturationHsl); N(l, c.lightness)", ""},
    {"local c = Color(0.2, 0.4, 0.6, 0.5); local h, s, v = c:ToHsv(); N(h, c.hue); N(s, c.saturation); N(v, c.value)", ""},
    {"local c = Color(1, 1, 1, 0.5); c:FromHsv(0, 0, 0.25); T(c, 'Color(0.25,0.25,0.25,0.5)'); c:FromHsl(0, 0, 0.5); T(c, 'Color(0.5,0.5,0.5,1)')", ""},
    {"local c = Color(0, 0, 0, 1); c.value = 0.5; T(c, 'Color(0.5,0.5,0.5,1)'); assert(Color(0, 0, 0, 0.1).visible); assert(not Color().visible)", ""},
    {"local c = Color(1, 0, 0, 0.25); local s = c.solid; N(s.a, 1); N(c.a, 0.25); local d = c:Copy(); d.r = 0; N(c.r, 1)", ""},
    {"assert(Color(1, 0, 0, 1) == Color(1, 0, 0, 1)); assert(Color(1, 0, 0, 1) ~= Color(1, 0, 0, 0.5))", ""},
    // A Color is a Vec4 (and a Vec3 argument) to every binding.
    {"N(Vec4.Dot(Color(1, 1, 1, 1), Vec4(1, 2, 3, 4)), 10); T(Vec3(Color(1, 0.5, 0, 1)), 'Vec3(1,0.5,0)'); T(Color(1, 2, 3, 4) + Vec4(1), 'Vec4(2,3,4,5)')", ""},
    {"local c = Color(); c.r = 'x'", "not a numeric type"},
    {"Color.Red = Color()", "sol: cannot write to a readonly property"},
    {"pcall(function() Color.Red = Color() end); T(Color.Red, 'Color(1,0,0,1)'); local c = Color(); T(c.Blue, 'Color(0,0,1,1)')", ""},
  });
}

TEST_F(LuaMath, DocumentationRecordsPassTheCheck)
{
  // Every record of the classes was registered and its lines use known type words.
  ASSERT_FALSE(ke::LuaDocClass::ClassList().empty());
  std::vector<std::string> names;
  for (const ke::LuaDocClass& c : ke::LuaDocClass::ClassList()) names.push_back(c.name);
  // The names stand in the order in which SetUp registers the classes; adding or moving a LuaReg
  // call there means changing this list as well.
  const std::vector<std::string> want = {"Vec2",   "Vec2i", "Vec3", "Vec3i",  "Vec4",  "Vec4i",  "Mat3",  "Mat4",
                                         "Quat",   "Random", "Rect", "Recti",  "Rangei", "Range", "Interp", "Color"};
  EXPECT_EQ(names, want);
  // The text forms of the rectangles, ranges and curves and the vectors' ordering are
  // bound but not documented; the check knows them.
  const std::pair<const char*, const char*> undocumented[] = {
    {"Rect", "__tostring"}, {"Recti", "__tostring"}, {"Range", "__tostring"}, {"Rangei", "__tostring"},
    {"Interp", "__tostring"}, {"Vec2", "__lt"}, {"Vec2", "__le"}, {"Vec2i", "__lt"}, {"Vec2i", "__le"},
  };
  for (const auto& [cls, op] : undocumented) {
    for (const ke::LuaDocClass& c : ke::LuaDocClass::ClassList()) {
      // A class without a record would pass this loop unnoticed; the comparison of names above is
      // what rules that out.
      if (c.name != cls) continue;
      for (const auto& entry : c.operators) EXPECT_NE(entry.name, op) << cls;
    }
  }
  // Comparing with an empty list instead of testing for emptiness makes a failure print the
  // reported problems. The check runs before the Box record is added, so that record plays no part
  // in it.
  EXPECT_EQ(ke::CheckBindingDocs(L), std::vector<std::string>{});
  // Shows the other half: the text form and the ordering work in scripts although no record lists
  // them.
  ASSERT_EQ(Run("T(Rect(1, 2, 3, 4), 'Rect(1,2,3,4)') assert(Vec2(1, 1) < Vec2(2, 2))"), "");
  // Random documents its box parameter as "Vec3|Box"; the shape classes are not part of
  // this state, so a stand-in record names the type.
  ke::LuaDocClass("Box", true, true, false).Register(L);
  // Has to come after the Box record, because the type words used by Random must be known by the
  // time the documentation is closed.
  EXPECT_NO_THROW(ke::LuaDocClass::LuaDocEnd());
}

} // namespace
