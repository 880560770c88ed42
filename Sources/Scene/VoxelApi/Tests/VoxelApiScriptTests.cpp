// The voxel query script classes and the hit's stored forms.
#include "VoxelQueryTestSupport.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Shape.h"
#include "Scene/Tests/ScriptApiTestUtil.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// Drives the voxel query classes from Lua snippets and checks a hit's binary and tree forms by
// writing and reading them back. In the script tests a recording target receives the queries: a
// test sets its code and answer first, runs a snippet, then looks at the recorded calls or at Lua
// values turned to text. Constructors that need a scene work after SetGlobalScene. SetLoading
// turns a written tree into one to read, going down through the children because each node has its
// own loading flag.
void SetLoading(XNode& node)
{
  node.loading = true;
  for (auto& c : node.children) SetLoading(*c);
}

// This is sol's own wording, so it has to follow the library's text.
constexpr const char* kNotConstructible = "sol: cannot call this constructor (tagged as non-constructible)";

class VoxelApiScriptTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    ScriptApiTest::SetUp();
    a = scene->CreateObject(nullptr, "a");
    b = scene->CreateObject(nullptr, "b");
    lb::Push(L, a);
    lua_setglobal(L, "a");
    lb::Push(L, b);
    lua_setglobal(L, "b");
  }
  // Evaluates a Lua expression through the global __v and returns its tostring form, so numbers,
  // booleans and nil can all be compared as text. The characters belong to Lua, hence the copy
  // into v before the pop.
  std::string Text(const std::string& expr)
  {
    EXPECT_EQ(Run("__v = tostring(" + expr + ")"), "") << expr;
    lua_getglobal(L, "__v");
    std::string v = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return v;
  }
  RecordingTarget fake;
  // Declared after fake, so it is destroyed first and the global target is cleared while fake
  // still exists.
  ScopedTarget scoped{&fake};
  ScenePtr scene = MakeScene();
  Object::Ref a, b;
};

TEST_F(VoxelApiScriptTest, ConstructionNeedsASceneAndRecordsHaveNone)
{
  // These two must run before SetGlobalScene below, after which the same constructors succeed.
  ExpectError("Filter()", "Requires valid scene");
  ExpectError("VVCollision.new()", "Required valid scene");
  for (const char* cls : {"Hit", "Overlap", "PhysSimEvent"}) ExpectError(std::string(cls) + ".new()", kNotConstructible);
  SetGlobalScene(*scene);
  ASSERT_EQ(Run("f = Filter(false, true) g = Filter.new({a}, {b}) c = VVCollision()"), "");
  EXPECT_EQ(Text("f.useStatic") + Text("f.useNotStatic") + Text("f.useTmpStatic") + Text("f.useTmpNotStatic"),
            "falsetruefalsefalse");
  // A chain of Lua "and" gives its last operand when the others hold, so "1" proves both
  // comparisons and the list length at once; a failed comparison would give "false".
  EXPECT_EQ(Text("g.ignoreList[1] == a and g.forceList[1] == b and #g.ignoreList"), "1");
  EXPECT_EQ(Text("getmetatable(c).ketype"), "603");
  EXPECT_EQ(Text("Filter.ketypestr"), "Filter");
}

TEST_F(VoxelApiScriptTest, QueriesAnswerTables)
{
  SetGlobalScene(*scene);
  ASSERT_EQ(Run("c = VVCollision() r = c:Raycast()"), "");
  EXPECT_EQ(Text("type(r) == 'table' and #r"), "0");
  ASSERT_EQ(fake.calls.size(), 1u);
  // With no arguments the ray points along +x with length 1, which is 8192 in renderer units.
  EXPECT_EQ(fake.calls[0].ray.direction[0], 1.0f);
  EXPECT_EQ(fake.calls[0].ray.length, 8192.0f);
  ASSERT_EQ(Run("r = c:RaycastTo(Vec3(1, 1, 1), Vec3(1, 1, 1))"), "");
  EXPECT_EQ(fake.calls.size(), 1u) << "equal points ask nothing";
  fake.code = KERendVolume::kCDCollision;
  // The point's y of 8192 comes back as 1.0. The ray starts at y 5, so its distance is 5 - 1 =
  // 4.0, measured from the start to the hit and not taken from dist. The capsule query further
  // down does use dist: 8192 / 8192 = 1.0.
  fake.answer.point[1] = 8192;
  fake.answer.dist = 8192;
  ASSERT_EQ(Run("r = c:RaycastTo(Vec3(0, 5, 0), Vec3(0, -5, 0)) h = r[1]"), "");
  EXPECT_EQ(Text("#r .. ' ' .. h.pos.y .. ' ' .. h.distance .. ' ' .. h.type"), "1 1.0 4.0 0");
  ExpectError("return h.normal",
              "hit.normal is not available on the client - normal/color/material are read by the server raycast only");
  ExpectError("return h.material", "hit.material is not available");
  ASSERT_EQ(Run("o = c:CapsuleOverlap(Vec3(0, 0, 0), Vec3(0, 0, 0), 0.5)"), "");
  // Coinciding ends give no direction, so +y is sent.
  EXPECT_EQ(fake.calls.back().capsule.direction[1], 1.0f);
  EXPECT_EQ(Text("o[1].distance"), "1.0");
  // Both lists resolving is the script's error.
  a->mEntityId = 1;
  b->mEntityId = 2;
  // Entity ids 1 and 2 make both lists resolve; objects with a negative id would drop out and
  // raise nothing.
  ExpectError("c.filter = Filter({a}, {b}) c:Raycast(Vec3(0, 0, 0), Vec3(0, 1, 0))",
              "use either forceList or ignoreList, not both");
  // The filter with both lists is still set, so it has to be cleared before another cast can
  // succeed. A Vec4 is accepted as a direction, a plain number is not.
  ASSERT_EQ(Run("c.filter = nil r = c:Raycast(Vec3(0, 0, 0), Vec4(0, 1, 0, 0))"), "");
  EXPECT_EQ(Text("c.filter"), "nil");
  ExpectError("c:Raycast(Vec3(0, 0, 0), 5)", "expected Vec3, Vec4 or Color");
}

TEST_F(VoxelApiScriptTest, FilterListsAndHitObjects)
{
  SetGlobalScene(*scene);
  // The nil at key 2 ends the list, so b is not taken. Reading ignoreList gives a separate table:
  // writing t[2] leaves the filter at one entry until t is assigned back.
  ASSERT_EQ(Run("f = Filter() f.ignoreList = {a, nil, b} t = f.ignoreList t[2] = b"), "");
  EXPECT_EQ(Text("#f.ignoreList"), "1");
  ASSERT_EQ(Run("f.ignoreList = t"), "");
  EXPECT_EQ(Text("#f.ignoreList"), "2");
  {
    ke::test::LogCapture log;
    // Key 2 is the number 5, and lua_type 3 is Lua's number type.
    ExpectError("f.forceList = {a, 5}", "value of invalid type in table at key : 2 (lua_type : 3)");
    EXPECT_EQ(Text("#f.forceList"), "1") << "the entries before the bad one stay";
    bool logged = false;
    // rfind with position 0 matches at the start alone, so this is a prefix test.
    for (const std::string& line : log.Texts()) logged |= line.rfind("Unexpected type in table: ", 0) == 0;
    EXPECT_TRUE(logged);
  }
  fake.code = KERendVolume::kCDCollision;
  ASSERT_EQ(Run("h = VVCollision():Raycast(Vec3(0, 0, 0), Vec3(0, 1, 0))[1] h.obj = a"), "");
  EXPECT_EQ(Text("h.obj == a"), "true");
  ASSERT_EQ(Run("h.obj = nil"), "");
  EXPECT_EQ(Text("h.obj"), "nil");
  // The Ref b and the Lua global keep the object in memory after it is destroyed, so the script
  // passes a non-null object that is no longer live. The refused assignment leaves h.obj at nil.
  scene->DestroyObject(b.get());
  ExpectError("h.obj = b", "Hit::LuaSetObject - can't set destroyed object");
  EXPECT_EQ(Text("h.obj"), "nil");
}

TEST_F(VoxelApiScriptTest, OverlapCarriesAShapeOrNone)
{
  lb::Push(L, Overlap{{1, 2, 3}, 0.5f, a, nullptr});
  lua_setglobal(L, "o");
  EXPECT_EQ(Text("o.shape"), "nil");
  ASSERT_EQ(Run("s = Sphere() o.shape = s o.radius = 2"), "");
  ASSERT_EQ(Run("o.shape.radius = 3"), "");
  // s.radius is 3 through the shared shape, o.radius is 2 and center.z is 3, which makes 8.0; a
  // copied shape would have kept its own radius.
  EXPECT_EQ(Text("o.obj == a and s.radius + o.radius + o.center.z"), "8.0") << "the record holds the script's shape";
  ExpectError("o.shape = 5", "Shape: cannot convert sol::object to Shape");
  ASSERT_EQ(Run("o.shape = nil"), "");
  EXPECT_EQ(Text("o.shape"), "nil");

  // A holder of the base class names no kind of shape; nor does a shape of a kind outside
  // the six, which the record cannot hand to a script.
  lb::Push(L, ShapePtr(std::make_shared<SphereShape>()));
  lua_setglobal(L, "base");
  ExpectError("o.shape = base", "Shape Error: ShapePtr in sol::object");
  struct OddShape final : Shape
  {
    uint16_t GetType() const override { return 714; }
    Box3<int> ComputeAabb(float) const override { return {}; }
    void ApplyTransform(const TMatrix4<float>&) override {}
    ShapePtr Clone() const override { return std::make_shared<OddShape>(); }
    void Print(std::ostream&) const override {}
  };
  lb::Push(L, Overlap{{0, 0, 0}, 1.0f, a, std::make_shared<OddShape>()});
  lua_setglobal(L, "odd");
  // A bare field access is not a Lua statement, so the local is what makes the script read the
  // field.
  ExpectError("local s = odd.shape", "Shape: cannot convert Shape to sol object");
}

TEST(HitRecord, BinaryRecordsOfEveryVersion)
{
  EnsureSceneTypes();
  Hit plain;
  plain.pos = {1, 2, 3};
  XFile f;
  plain.XSave(f);
  // 4 bytes of type and version, 12 of position, 4 of distance, 20 for an empty object link and 4
  // single bytes.
  EXPECT_EQ(f.data.size(), 44u);
  Hit coloured;
  coloured.hasColor = true;
  coloured.color = {0.5f, 0.25f, 1, 0.75f};
  coloured.hasMaterial = true;
  coloured.material = "grass";
  coloured.type = HitType::ObjectVoxel;
  XFile g;
  coloured.XSave(g);
  Hit back;
  back.XLoad(g);
  EXPECT_EQ(back.color.a, 0.75f);
  EXPECT_EQ(back.color.g, 0.25f);
  EXPECT_EQ(back.material, "grass");
  EXPECT_EQ(back.type, HitType::ObjectVoxel);
  // Version 1: the colour has no alpha.
  const float body[4] = {0, 0, 0, 7};
  XFile old;
  old.SaveTypeVer(602, 1);
  old.WriteRaw(body, 16);
  ObjectLink().XSave(old);
  // Hit type 0, no normal, a colour, no material.
  for (uint8_t byte : {uint8_t(0), uint8_t(0), uint8_t(1), uint8_t(0)}) old.WriteU8(byte);
  const float rgb[3] = {0.5f, 0.25f, 1};
  old.WriteRaw(rgb, 12);
  Hit fromOld;
  fromOld.XLoad(old);
  EXPECT_EQ(fromOld.distance, 7);
  EXPECT_EQ(fromOld.color.b, 1);
  EXPECT_EQ(fromOld.color.a, 1);
  // Refusals: another type, a newer version, short data.
  const struct
  {
    uint16_t type, version;
    size_t keep;
    const char* text;
  } bad[] = {{603, 1, 44, "XFile: LoadTypeVer: Serializable type mismatch."},
             {602, 3, 44, "XFile: LoadTypeVer: Serializable version mismatch."},
             {602, 2, 30, "XFile: File data load failed."}};
  for (const auto& c : bad) {
    XFile r;
    r.SaveTypeVer(c.type, c.version);
    // Puts the plain hit's body behind a different header. Cut to 30 bytes, the record ends inside
    // the object link, which spans bytes 20 to 39.
    r.data += f.data.substr(4);
    r.data.resize(c.keep);
    Hit h;
    try {
      h.XLoad(r);
      // Reached when nothing was thrown; it records a failure without throwing, so the catch does
      // not swallow it.
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(HitRecord, TreeFormReadsFlagsFirst)
{
  EnsureSceneTypes();
  Hit h;
  h.pos = {1, 2, 3};
  h.distance = 2.5f;
  h.type = HitType::StaticTmp;
  h.hasNormal = true;
  h.normal = {0, 1, 0};
  h.hasColor = true;
  h.color = {0.5f, 0.25f, 1, 0.75f};
  XNode out;
  out.Clear(false);
  h.XSer(out);
  Hit back;
  // The same tree is read back, so its nodes must first be switched from writing to loading.
  SetLoading(out);
  back.XSer(out);
  EXPECT_EQ(back.pos.z, 3);
  EXPECT_EQ(back.distance, 2.5f);
  EXPECT_EQ(back.type, HitType::StaticTmp);
  EXPECT_EQ(back.normal.y, 1);
  EXPECT_EQ(back.color.a, 0.75f);
  // Without "HasColor" the colour child is not read.
  XNode tree;
  tree.Clear(false);
  Colorf red{1, 0, 0, 1};
  Colorf::XSer(tree.AddChild("Color"), red);
  SetLoading(tree);
  Hit fresh;
  fresh.XSer(tree);
  EXPECT_FALSE(fresh.hasColor);
  // The stored red has g 0, so a g of 1 shows the default colour was kept.
  EXPECT_EQ(fresh.color.g, 1);
}

} // namespace
} // namespace ke::scene::test
