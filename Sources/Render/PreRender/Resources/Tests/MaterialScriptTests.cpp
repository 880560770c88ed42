// The script class "Material" through a Lua state: its documentation, the uniform getters,
// the property setters and their argument rules.
#include "MaterialFixture.h"

#include "Core/KEAny.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/Tests/LuaStateFixture.h"
#include "Render/PreRender/Resources/Material.h"

#include <algorithm>
#include <vector>

namespace ke::render {
namespace {

// Runs Lua snippets against one Material, visible to scripts as the global m and to the tests as
// the member material. SetUp registers the bindings and fills two uniforms, Run turns a snippet's
// outcome into an error text, and Stored looks at the C++ property table behind the script. The
// tests can therefore compare what a script sees with what the material holds.
class MaterialScript : public ke::test::LuaStateTest
{
protected:
  static void SetUpTestSuite() { test::EnsureResourceTypes(); }
  void SetUp() override
  {
    LuaStateTest::SetUp();
    // A fatal failure in the base set-up returns only from that function, so it is tested here
    // before the Lua state is used.
    if (HasFatalFailure()) return;
    LuaDocClass::LuaDocBegin();
    LuaReg_Core(L(), true);
    RunLuaCoreSlot(LuaCoreSlot::Material, L(), true);
    LuaDocClass("Box", true, true, false).Register(L()); // named by the Random documentation
    LuaDocClass::LuaDocEnd();
    material = std::make_shared<Material>();
    material->name = "Red";
    // One uniform of each vector type gives both getters a matching name and a mismatching one.
    material->uniforms["tint"].Set(Vec3f(0.5f, 0.25f, 1.0f), KETYPE_Vec3f);
    material->uniforms["edge"].Set(Vec4f(1, 2, 3, 4), KETYPE_Vec4f);
    KEAny value;
    // The material is shared with Lua, not copied, so a setter called on m shows up in Stored.
    value.SetShared(material, KETYPE_Material);
    lb::Object o = value.ToLuaObj(L());
    o.Push(L());
    // This pops the value pushed on the line before, leaving the Lua stack balanced.
    lua_setglobal(L(), "m");
  }
  // The error text of running code; empty on success.
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L(), code, "=test", {});
    // A failed assert inside a snippet is an error too, so comparing with "" checks the snippet's
    // own conditions as well.
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  const MaterialProperty* Stored(const char* name)
  {
    // Looks only in the material's own table, without the fallback to effect defaults that
    // FindProperty has, and adds no entry for an unknown name.
    auto it = material->properties.find(name);
    return it == material->properties.end() ? nullptr : &it->second;
  }

  std::shared_ptr<Material> material;
};

TEST_F(MaterialScript, TheClassCarriesItsTypeFieldsAndDocumentation)
{
  EXPECT_EQ(Eval("return Material.ketype"), "902");
  EXPECT_EQ(Eval("return getmetatable(m).ketypestr"), "Material");
  EXPECT_EQ(Run("assert(m:HasProperty('tint') and not m:HasProperty('nothing'))"), "");

  const auto& classes = LuaDocClass::ClassList();
  auto doc = std::find_if(classes.begin(), classes.end(), [](const LuaDocClass& c) { return c.name == "Material"; });
  ASSERT_NE(doc, classes.end());
  EXPECT_TRUE(doc->onServer && doc->onClient && !doc->isDeprecated);
  EXPECT_TRUE(doc->properties.empty());
  std::vector<std::string> names;
  for (const LuaDocFunction& f : doc->functions) {
    names.push_back(f.name);
    EXPECT_TRUE(f.description.empty()) << f.name;
  }
  // The comparison covers the order of registration as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"HasProperty", "GetPropertyVec3", "SetPropertyVec3", "GetPropertyVec4",
                                             "SetPropertyVec4", "SetProperty"}));
  // Only complaints that mention Material fail the test; those about other classes are ignored.
  for (const std::string& line : CheckBindingDocs(L())) EXPECT_EQ(line.find("Material"), std::string::npos) << line;
}

TEST_F(MaterialScript, GettersReadUniformsAndSettersWriteProperties)
{
  EXPECT_EQ(Run("local v = m:GetPropertyVec3('tint'); assert(v.x == 0.5 and v.y == 0.25 and v.z == 1)"), "");
  EXPECT_EQ(Run("local v = m:GetPropertyVec4('edge'); assert(v.x == 1 and v.w == 4)"), "");
  // An unknown name reads as a zero vector and raises no error, unlike a uniform of the wrong
  // type.
  EXPECT_EQ(Run("local v = m:GetPropertyVec3('absent'); assert(v.x == 0 and v.y == 0 and v.z == 0)"), "");

  // A set value is a property: the getter still answers the description's value.
  EXPECT_EQ(Run("m:SetPropertyVec3('tint', Vec3(7, 8, 9)); assert(m:GetPropertyVec3('tint').x == 0.5)"), "");
  ASSERT_NE(Stored("tint"), nullptr);
  EXPECT_EQ(Stored("tint")->tag, MaterialProperty::Float3);

  // SetPropertyVec3 stores three floats whatever it is given, so Vec4(1, 2, 3, 4) loses its 4.
  // SetProperty chooses by argument type: Vec4 becomes Float4, while Vec3 and Color become Float3,
  // so the alpha 0.5 of 'f' is not kept.
  const struct
  {
    const char* code;
    const char* name;
    uint8_t tag;
    float first;
  } stores[] = {
      {"m:SetPropertyVec3('a', Vec4(1, 2, 3, 4))", "a", MaterialProperty::Float3, 1},
      {"m:SetPropertyVec3('b', Color(0.5, 0.5, 0.5, 1))", "b", MaterialProperty::Float3, 0.5f},
      {"m:SetPropertyVec4('c', Vec4(2, 2, 2, 2))", "c", MaterialProperty::Float4, 2},
      {"m:SetProperty('d', Vec4(3, 2, 1, 0))", "d", MaterialProperty::Float4, 3},
      {"m:SetProperty('e', Vec3(4, 5, 6))", "e", MaterialProperty::Float3, 4},
      {"m:SetProperty('f', Color(0.25, 1, 1, 0.5))", "f", MaterialProperty::Float3, 0.25f},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.code);
    EXPECT_EQ(Run(s.code), "");
    const MaterialProperty* p = Stored(s.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tag, s.tag);
    // No expected value is 0, so a GetFloats that wrote nothing would be noticed.
    float v = 0;
    p->GetFloats(&v, 1);
    EXPECT_EQ(v, s.first);
  }
}

TEST_F(MaterialScript, WrongArgumentsRaiseScriptErrors)
{
  // The vector getters do not convert in either direction: the Vec3f "tint" fails as a Vec4 and
  // the Vec4f "edge" fails as a Vec3. Calling HasProperty with a dot passes nil as self.
  const struct
  {
    const char* code;
    const char* text;
  } cases[] = {
      {"m:SetPropertyVec3('a', 5)", "expected Vec3, Vec4 or Color"},
      {"m:SetPropertyVec3('a', 'x')", "expected Vec3, Vec4 or Color"},
      {"m:SetProperty('a', 5)", "sol: no matching function call takes this number of arguments and the specified types"},
      {"m:SetProperty('a')", "sol: no matching function call takes this number of arguments and the specified types"},
      {"m:SetProperty('a', Vec3(1, 2, 3), 4)",
       "sol: no matching function call takes this number of arguments and the specified types"},
      {"m:GetPropertyVec4('tint')", "Type mismatch"},
      {"m:GetPropertyVec3('edge')", "Type mismatch"},
      {"m.HasProperty(nil, 'tint')", "sol: received nil for 'self' argument"},
      {"m:HasProperty(3)", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string err = Run(c.code);
    // A substring search leaves the rest of the message, such as a script position, free to vary.
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
  // The setter cases all name 'a', so this one lookup shows that no rejected call left an entry
  // behind.
  EXPECT_EQ(Stored("a"), nullptr);
}

} // namespace
} // namespace ke::render
