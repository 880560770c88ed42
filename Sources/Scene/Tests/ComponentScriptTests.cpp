// The script classes "Component" and the bare "Object": type entries, documentation
// that matches the binding, and the common members on live and destroyed components.
#include "SceneTestUtil.h"

#include "Core/Script/LuaMath.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/ComponentLua.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

// Checks what scripts can see of components: class entries, documentation, the shared members and
// removal from an object. Most tests use the fixture's Lua state and scene, placing a native
// component in a global and running short scripts whose assertions come back as error text. One
// test swaps in a second state to bind Camera through the generic helper. The closing test needs
// no fixture and passes script values straight to RemoveComponent.
class ComponentScriptTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    L = mState.L();
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String});
    LuaDocClass::LuaDocBegin();
    Object::LuaReg(L);
    Component::LuaReg(L);
    RigidBody::LuaReg(L);
    DocumentMissingNeighbours(L);
    LuaDocClass::LuaDocEnd();
  }
  // Destroys the objects while the Lua state, and the globals that name them, still exist.
  void TearDown() override { scene->ForceDestroyAllObjects(); }
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  void SetComponent(const char* name, const Component& c)
  {
    c.PushToLua(L);
    lua_setglobal(L, name);
  }
  lb::State mState;
  lua_State* L = nullptr;
  ScenePtr scene = MakeScene();
};

TEST_F(ComponentScriptTest, ClassesAreDocumentedAndTyped)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  EXPECT_EQ(Run("assert(Component.__name == 'Component' and Component.ketype == 700 and Component.ketypestr == 'Component')\n"
                "assert(Object.ketype == 600 and Object.__name == 'Object')"),
            "");
  // The base class must not be constructible from a script.
  EXPECT_NE(Run("return Component()"), "");
  const LuaDocClass doc = Component::LuaRegCommon("Camera");
  EXPECT_TRUE(doc.registered);
  ASSERT_EQ(doc.properties.size(), 7u);
  EXPECT_EQ(doc.properties[0].definition, "active : bool");
  EXPECT_EQ(doc.properties[6].definition, "onePerObject : bool : readonly");
  // "id" is bound but has no documentation entry, on the base class as on the derived ones.
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == "Component") {
      EXPECT_EQ(c.properties.size(), 7u);
      // rfind with start 0 can match only at the beginning, so this is a prefix test: "id " is
      // caught, while a name that merely contains it is not.
      for (const auto& p : c.properties)
        EXPECT_EQ(p.definition.rfind("id ", 0), std::string::npos) << p.definition;
    }
}

TEST_F(ComponentScriptTest, CommonMembers)
{
  auto o = scene->CreateObject(nullptr, "o");
  auto body = o->AddRigidBody();
  SetComponent("c", *body);
  lb::Push(L, o);
  lua_setglobal(L, "o");
  EXPECT_EQ(Run("assert(c.type == 'RigidBody')\n"
                "assert(c.onePerObject == true)\n"
                "assert(c.active == true and c.activeInHierarchy == true)\n"
                "assert(getmetatable(c.object).__name == 'Object' and c.obj ~= nil)\n"
                "assert(#c.id == 32 and c.id == '" + body->GetUid().ToString() + "')\n"
                "c.active = false\n"
                "assert(c.active == false)"),
            "");
  // The script has just set active to false, so the next assignment is a real attempt to enable
  // the body, which a non-zero owner must refuse.
  o->mOwner = 3;
  EXPECT_NE(Run("c.active = true").find("Clear Object.owner and enable Object.receiveTransform before enabling a RigidBody"),
            std::string::npos);
  // With the owner cleared, the refusal at the end of the test can come only from the destroyed
  // state.
  o->mOwner = 0;
  EXPECT_TRUE(scene->RemoveComponent(body.get()));
  // isDestroyed has to stay readable after removal, unlike the members below, so that a script can
  // test a component before using it.
  EXPECT_EQ(Run("assert(c.isDestroyed == true)"), "");
  for (const char* member : {"c.type", "c.active", "c.object", "c.id", "c.onePerObject", "c.activeInHierarchy"})
    EXPECT_NE(Run(std::string("return ") + member).find("Component is destroyed"), std::string::npos) << member;
  EXPECT_NE(Run("c.active = true").find("Component is destroyed"), std::string::npos);
}

TEST_F(ComponentScriptTest, BoundComponentClassesReachTheCommonMembers)
{
  // A separate state, because the fixture's has been registered already. L is pointed at it since
  // Run executes on L.
  lb::State other;
  L = other.L();
  lb::OpenLibraries(L, {lb::Lib::Base});
  LuaDocClass::LuaDocBegin();
  Object::LuaReg(L);
  Component::LuaReg(L);
  auto ut = LuaBindComponent<Camera>(L, "Camera", Camera::kType);
  LuaDocClass doc = LuaRegCommon(ut, "Camera");
  doc.Register(L);
  DocumentMissingNeighbours(L);
  LuaDocClass::LuaDocEnd();
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  auto camera = std::make_shared<Camera>();
  // This camera is made without a scene object, so the test sets its self reference by hand.
  camera->mSelf = camera;
  lb::Push(L, camera);
  lua_setglobal(L, "cam");
  EXPECT_EQ(Run("assert(cam.type == 'Camera' and Camera.ketype == 701)"), "");
  camera->OnDestroy();
  lua_settop(L, 0);
  // The local state ends with this test body; L must not go on pointing to it.
  L = mState.L();
}

} // namespace
} // namespace ke::scene::test

namespace ke::scene::test {
namespace {

// Separates three outcomes: another object's component throws, a value that is no component gives
// false, and the object's own component is removed and gives true.
TEST(ObjectRemoveComponent, ScriptValuesAndTypeNames)
{
  EnsureSceneTypes();
  lb::State state;
  lua_State* L = state.L();
  LuaDocClass::LuaDocBegin();
  Object::LuaReg(L);
  Component::LuaReg(L);
  ::LuaReg_Vec4(L);
  LuaReg_Color(L);
  PointLight::LuaReg(L);
  Mesh::LuaReg(L);
  DocumentMissingNeighbours(L);
  LuaDocClass::LuaDocEnd();
  ScenePtr scene = MakeScene();
  auto a = scene->CreateObject(nullptr, "a");
  auto b = scene->CreateObject(nullptr, "b");
  auto mine = a->AddMesh();
  auto theirs = b->AddPointLight();

  theirs->PushToLua(L);
  try {
    a->RemoveComponent(L, -1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Specified component is not linked to this Object.");
  }
  // Earlier values stay on the stack; index -1 names whichever was pushed last.
  lua_pushinteger(L, 5);
  EXPECT_FALSE(a->RemoveComponent(L, -1));
  mine->PushToLua(L);
  EXPECT_TRUE(a->RemoveComponent(L, -1));
  EXPECT_TRUE(mine->IsDestroyed());
  // The top of the stack is still the mesh removed just before, so a second removal throws instead
  // of returning false.
  EXPECT_THROW(a->RemoveComponent(L, -1), std::runtime_error); // destroyed: linked to no object
  lua_settop(L, 0);

  // By name, an absent type is an ordinary false, not an error.
  EXPECT_FALSE(b->RemoveComponentByTypeName("Mesh"));
  EXPECT_TRUE(b->RemoveComponentByTypeName("PointLight"));
  EXPECT_TRUE(b->HasNoComponents());
  EXPECT_FALSE(b->GetPrefabAsset());
}

} // namespace
} // namespace ke::scene::test
