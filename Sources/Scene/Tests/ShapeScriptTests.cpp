// The shape script classes: constructor forms, the derived properties, the array
// conversions and their refusals, the polyhedron list and count, shared ownership.
#include "ScriptApiTestUtil.h"

#include "Core/Script/Script.h"
#include "Scene/Shape.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// The whole message raised when a script constructor has no form for the given arguments.
constexpr const char* kNoOverload = "sol: no matching function call takes this number of arguments and the specified types";

class ShapeScriptTest : public ScriptApiTest
{
protected:
  // The value of a script expression as a number.
  double Number(const std::string& expr)
  {
    // The value passes through the global __v, which each call overwrites, so expressions in the
    // tests must not depend on it.
    EXPECT_EQ(Run("__v = " + expr), "") << expr;
    lua_getglobal(L, "__v");
    // lua_tonumber gives 0 for a value that is not a number, so nil also reads as 0 here.
    const double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
  }
  std::string Text(const std::string& expr)
  {
    EXPECT_EQ(Run("__v = tostring(" + expr + ")"), "") << expr;
    lua_getglobal(L, "__v");
    // Copied before the pop, because the characters belong to the Lua value on the stack.
    std::string v = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return v;
  }
};

TEST_F(ShapeScriptTest, ConstructorFormsAndTheirRefusals)
{
  ASSERT_EQ(Run("b = Box() b4 = Box(Vec4(1, 2, 3, 9)) b3 = Box.new(Vec3(1, 1, 1), Quat(0, 0, 0, 1), Vec3(2, 3, 4))"), "");
  // A default box has size 1 on each axis and no rotation: 1 + 1 + 1 + 1 = 4.
  EXPECT_EQ(Number("b.size.x + b.size.y + b.size.z + b.rot.w"), 4);
  // Packs three coordinates into one number: 100 + 20 + 3. The fourth component, 9, is ignored.
  EXPECT_EQ(Number("b4.pos.x * 100 + b4.pos.y * 10 + b4.pos.z"), 123);
  EXPECT_EQ(Number("b3.size.z"), 4);
  ExpectError("Box(Vec3(1, 2, 3), 5)", kNoOverload);
  ExpectError("Sphere(Vec3(0, 0, 0), 0/0)", "Shape: NaN in constructor arguments");
  EXPECT_EQ(Text("Sphere()"), "Sphere(pos=[0, 0, 0], radius=0.5)");
  EXPECT_EQ(Number("#Polygon(1, 2, 3).points"), 0);
  // Metatable entries other parts of the script API read.
  EXPECT_EQ(Text("getmetatable(Box()).ketype"), "715");
  EXPECT_EQ(Text("getmetatable(Polyhedron()).ketypestr"), "Polyhedron");
  EXPECT_EQ(Text("Shape.ketype"), "714");
}

TEST_F(ShapeScriptTest, SecondRadiusFollowsTheFirstUntilSet)
{
  ASSERT_EQ(Run("c = Capsule(Vec3(0, 0, 0), Vec3(0, 1, 0), 0.2)"), "");
  EXPECT_FLOAT_EQ(float(Number("c.radius2")), 0.2f);
  ASSERT_EQ(Run("c.radius = 0.3"), "");
  EXPECT_FLOAT_EQ(float(Number("c.radius2")), 0.3f);
  // Setting the second diameter to 1 fixes radius2 at 0.5, so the following change of radius no
  // longer reaches it.
  ASSERT_EQ(Run("c.diameter2 = 1 c.radius = 0.1"), "");
  EXPECT_FLOAT_EQ(float(Number("c.radius2")), 0.5f);
  EXPECT_FLOAT_EQ(float(Number("c.diameter")), 0.2f);
  ASSERT_EQ(Run("y = Cylinder(Vec3(0, 0, 0), Vec3(0, 1, 0), 0.2, 0.4) s = Sphere() s.diameter = 3"), "");
  EXPECT_FLOAT_EQ(float(Number("y.diameter2")), 0.8f);
  EXPECT_FLOAT_EQ(float(Number("s.radius")), 1.5f);
}

TEST_F(ShapeScriptTest, PointArraysStopAtNilAndRefuseOtherTypes)
{
  // Reading stops at the first nil, so the point at index 3 is not taken.
  ASSERT_EQ(Run("p = Polygon() p.points = {Vec3(1, 0, 0), nil, Vec3(3, 0, 0)}"), "");
  EXPECT_EQ(Number("#p.points"), 1);
  ASSERT_EQ(Run("p:SetPoints({Vec3(1, 0, 0), Color(0, 2, 0, 1)}) p:AddPoint(Vec4(0, 0, 5, 1))"), "");
  // Color and Vec4 also count as points, giving y = 2 and z = 5, together 7.
  EXPECT_EQ(Number("p.points[2].y + p.points[3].z"), 7);
  {
    ke::test::LogCapture log;
    // The second element is a plain number, whose Lua type code is 3. The first, valid element
    // must not be applied either.
    ExpectError("p.points = {Vec3(9, 9, 9), 5}", "value of invalid type in table at key : 2 (lua_type : 3)");
    bool logged = false;
    for (const std::string& line : log.Texts())
      logged |= line.rfind("Unexpected type in table: ", 0) == 0 &&
                line.find(". Table elements supposed to be only of type: Vec3f") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(Number("#p.points"), 3) << "a refused array keeps the old points";
  // A copy read from the shape is not the shape's.
  ASSERT_EQ(Run("b = Box() v = b.pos v.x = 5"), "");
  EXPECT_EQ(Number("b.pos.x"), 0);
  ASSERT_EQ(Run("b.pos = v"), "");
  EXPECT_EQ(Number("b.pos.x"), 5);
}

TEST_F(ShapeScriptTest, PolyhedronListsCountsAndSides)
{
  // A flat list holds four numbers per plane, so eight numbers make two sides.
  ASSERT_EQ(Run("h = Polyhedron({1, 0, 0, -0.5, -1, 0, 0, -0.5})"), "");
  EXPECT_EQ(Number("h.sidesCount"), 2);
  ExpectError("Polyhedron({Vec4(1, 0, 0, 1)})", "not a numeric type");
  ExpectError("Polyhedron(setmetatable({}, {__len = function() return 1.5 end}))",
              "not a numeric type that fits exactly an integer");
  // Raising the count adds planes filled with zeros, which IsValid rejects for their missing
  // normal.
  ASSERT_EQ(Run("n = Polyhedron() n.sidesCount = 6 ok, err = n:IsValid()"), "");
  EXPECT_EQ(Text("ok"), "false");
  EXPECT_EQ(Text("err"), "Plane with zero-length normal");
  // Sides are numbered from 0, so with six sides both 6 and -1 are out of range and read as zeros.
  EXPECT_EQ(Number("n:GetSide(6).x + n:GetSide(-1).w"), 0);
  ExpectError("n.sidesCount = 65537", "Polyhedron.sidesCount: at most 65536 sides");
  EXPECT_EQ(Number("n.sidesCount"), 6);
  // The write to side 99 is ignored, while AddPlane appends one side: 6 + 1 = 7.
  ASSERT_EQ(Run("n:SetSide(0, Vec4(0, 1, 0, 2)) n:SetSide(99, Vec4(1, 1, 1, 1)) n:AddPlane(0, 0, 0, 'x', 1, 0)"), "");
  EXPECT_EQ(Number("n:GetSide(0).w + n.sidesCount"), 2 + 7);
  ASSERT_EQ(Run("n.sides = {Vec4(1, 0, 0, 1)}"), "");
  EXPECT_EQ(Number("n.sidesCount"), 1);
  ExpectError("n.sides = {Vec4(1, 0, 0, 1), Vec3(1, 0, 0)}", "value of invalid type in table at key : 2");
  EXPECT_EQ(Number("n.sidesCount"), 1);
  ExpectError("h:Transform(5, Quat(0, 0, 0, 1), 1)", "expected Vec3, Vec4 or Color");
  ASSERT_EQ(Run("t = h:Transform(Vec3(1, 0, 0), Quat(0, 0, 0, 1), 2)"), "");
  // Transform returns a new polyhedron with the two sides and leaves h at x = 0, so the sum is 2.
  EXPECT_EQ(Number("t.sidesCount + h.pos.x"), 2);
  // Six planes facing outwards, one unit from the origin, close a cube. Each passes the same
  // vector as both triples of arguments.
  ASSERT_EQ(Run("c = Polyhedron() for _, n in ipairs({Vec3(1, 0, 0), Vec3(-1, 0, 0), Vec3(0, 1, 0), Vec3(0, -1, 0), "
                "Vec3(0, 0, 1), Vec3(0, 0, -1)}) do c:AddPlane(n.x, n.y, n.z, n.x, n.y, n.z) end "
                "ok2, err2 = c:IsValid()"),
            "");
  EXPECT_EQ(Text("ok2"), "true");
  EXPECT_EQ(Text("err2"), "nil");
}

TEST_F(ShapeScriptTest, ScriptAndEngineShareOneShape)
{
  ASSERT_EQ(Run("b = Box()"), "");
  lua_getglobal(L, "b");
  ShapePtr shape = Shape::FromLua(lb::Object(L, -1));
  lua_pop(L, 1);
  ASSERT_TRUE(shape);
  // Must hold before the static_cast below, which does not check the type itself.
  ASSERT_EQ(shape->GetType(), BoxShape::kType);
  ASSERT_EQ(Run("b.size = Vec3(7, 7, 7)"), "");
  EXPECT_EQ(static_cast<BoxShape&>(*shape).size.x, 7);
  // Pushes the existing shape again, so both script names refer to one object, and a size set
  // through same shows up in b.
  Shape::ToLua(L, shape);
  lua_setglobal(L, "same");
  EXPECT_EQ(Text("same.size.x"), "7.0");
  ASSERT_EQ(Run("same.size = Vec3(1, 2, 3)"), "");
  EXPECT_EQ(Number("b.size.y"), 2);
  lua_pushnumber(L, 1);
  // A value that is not a shape is refused with a C++ exception, not with a null pointer.
  EXPECT_THROW(Shape::FromLua(lb::Object(L, -1)), std::runtime_error);
  lua_pop(L, 1);
}

} // namespace
} // namespace ke::scene::test
