// The AnyVar script class, its typed conversion through the converter slot, the
// external-file payload and the tree form.
#include "Core/Script/AnyVar.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/Tests/LuaCoreFixture.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <string>

namespace ke::test {
namespace {

// Registers the core classes, a Box class and AnyVar in a fresh state for each test.
class AnyVarTest : public LuaCoreTest
{
protected:
  void SetUp() override
  {
    // Calls LuaStateTest's SetUp, not LuaCoreTest's, and registers the classes itself, so that
    // AnyVar falls inside the same LuaDocBegin and LuaDocEnd pair as the core ones.
    LuaStateTest::SetUp();
    // A fatal failure in the base only returns from the base's function, so this stops before the
    // state is used.
    if (HasFatalFailure()) return;
    LuaDocClass::LuaDocBegin();
    LuaReg_Core(L(), true);
    LuaDocClass("Box", true, true, false).Register(L());
    AnyVar::LuaReg(L());
    LuaDocClass::LuaDocEnd();
  }
  // The converter is set by a free function that takes no state, so it would outlast this test's
  // state and reach the next test.
  void TearDown() override { SetAnyVarConverter({}); }
};

TEST_F(AnyVarTest, ClassEntriesAndTheEmptyValue)
{
  for (const char* code : {
         "AnyVar.ketype == 318 and AnyVar.ketypestr == 'AnyVar' and AnyVar.__name == 'AnyVar'",
         "AnyVar.new().valueType == 'Invalid' and AnyVar.new().value == nil",
         "AnyVar.new():IsType('Invalid') and not AnyVar.new():IsType('int64')",
         "not (AnyVar.new():IsAsset() or AnyVar.new():IsAsset('Image') or AnyVar.new():IsAssetLink()"
         " or AnyVar.new():IsExternalFile() or AnyVar.new():ExternalKindKnown() or AnyVar.new():IsServerObject()"
         " or AnyVar.new():IsServerComponent() or AnyVar.new():IsObject() or AnyVar.new():IsComponent())",
         "AnyVar.new():ExternalFileMime() == nil",
       }) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Check(code), "");
  }
  // new takes no arguments, so one argument matches no overload.
  EXPECT_NE(Error("AnyVar.new(1)").find(lb::kNoMatchText), std::string::npos);
  EXPECT_EQ(CheckBindingDocs(L()), std::vector<std::string>{});
}

TEST_F(AnyVarTest, SettingTheValueFollowsTheScriptValuesEngineType)
{
  struct Case
  {
    const char* assign;
    const char* type;
  };
  // Lua's number subtype decides the type: 7 gives int64 and 7.0 gives float. The two compare
  // equal in Lua, so the check on valueType is what tells them apart.
  const Case cases[] = {
    {"7", "int64"}, {"7.0", "float"}, {"'7'", "string"}, {"true", "bool"}, {"Vec3(1, 2, 3)", "Vec3f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assign);
    // The Vec3 case compares against a second, newly made Vec3, so it passes only if the class
    // compares by value.
    EXPECT_EQ(Check(std::string("(function() local a = AnyVar.new(); a.value = ") + c.assign + "; return a.valueType == '" +
                    c.type + "' and a:IsType('" + c.type + "') and a.value == " + c.assign + " end)()"),
              "");
  }
  // No engine type for a function: the value stays, and no script error.
  EXPECT_EQ(Check("(function() local a = AnyVar.new(); a.value = 3; a.value = print; return a.value == 3 end)()"), "");
  EXPECT_TRUE(LoggedContaining("Cannot determine KEType from Lua object"));
}

TEST_F(AnyVarTest, ExternalFilePayloads)
{
  struct Case
  {
    const char* mime;
    bool known;
    const char* prefix;
    bool matches;
  };
  // An empty prefix matches even a payload without a mime type. Any other prefix must start the
  // mime text, so 'image/png' passes 'image/' and fails 'video/'.
  const Case cases[] = {
    {"image/png", true, "", true}, {"image/png", true, "image/", true}, {"image/png", true, "video/", false},
    {"", false, "", true},         {"", false, "image/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + c.prefix);
    const AnyVar v = AnyVar::MakeExternalFile(c.mime, c.known);
    lb::Push(L(), v);
    lua_setglobal(L(), "payload");
    EXPECT_EQ(Check(std::string("payload:IsExternalFile('") + c.prefix + "') == " + (c.matches ? "true" : "false")), "");
    EXPECT_EQ(Check(std::string("payload:ExternalFileMime() == '") + c.mime + "'"), "");
    EXPECT_EQ(Check(std::string("payload:ExternalKindKnown() == ") + (c.known ? "true" : "false")), "");
    // Called without an argument, IsExternalFile asks for no particular mime type. The payload
    // also still counts as a string by type.
    EXPECT_EQ(Check("payload:IsExternalFile() and payload:IsType('string')"), "");
  }
  // A plain string that reads like a mime type is no payload: the mark comes from
  // MakeExternalFile, not from the text.
  EXPECT_EQ(Check("(function() local a = AnyVar.new(); a.value = 'image/png'; return a:ExternalFileMime() == nil"
                  " and not a:IsExternalFile() end)()"),
            "");
}

// A stand-in for the scene's variable types: a VarTable remembers nothing, a VarList
// remembers its item template's integer, both push as a marker text.
int64_t gListItem = 0;
bool FakeVarTable(KEAny& out, lua_State*, int) { return out.CreateDefault(KETYPE_VarTable); }
bool FakeVarList(KEAny& out, const AnyVar& item)
{
  // -1 stands for an item template that is no integer, so a wrong template cannot pass for the 3
  // expected later.
  gListItem = item.GetType() == KETYPE_int64 ? item.As<int64_t>() : -1;
  return out.CreateDefault(KETYPE_VarList);
}
lb::Object FakePush(const KEAny& value, lua_State* L)
{
  // The returned Object is built before the guard goes out of scope, so it must keep the string by
  // a reference of its own, not by its stack place.
  lb::StackGuard guard(L);
  lua_pushstring(L, value.GetType() == KETYPE_VarTable ? "table" : "list");
  return lb::Object(L, -1);
}

TEST_F(AnyVarTest, TypedConversionThroughTheConverterSlot)
{
  // Without the slot the table steps fail with one line and leave the variant empty.
  {
    AnyVar a;
    // Starts with a value, so that the empty variant below shows the failed conversion cleared it.
    a.Set<int64_t>(1, KETYPE_int64);
    log.Reset();
    EXPECT_FALSE(a.FromLuaTyped(Value("{ a = 2 }")));
    EXPECT_FALSE(a.HasValue());
    EXPECT_EQ(log.Texts().size(), 1u);
    // Makes the VarTable directly, since converting a table to one needs the missing slot. This
    // leaves only the push to fail.
    a.CreateDefault(KETYPE_VarTable);
    log.Reset();
    EXPECT_FALSE(a.PushToLua(L()).Valid());
    EXPECT_EQ(log.Texts().size(), 1u);
  }
  SetAnyVarConverter({&FakeVarTable, &FakeVarList, &FakePush});
  struct Case
  {
    const char* code;
    uint16_t type;
  };
  // A named key makes a VarTable even beside array items, as in { a = 1, 2 }; items from 1 on
  // without one make a VarList. Type 0 marks a conversion that must fail and leave the variant
  // empty.
  const Case cases[] = {
    {"{ a = 1, 2 }", KETYPE_VarTable},
    {"{ 3, 4 }", KETYPE_VarList},
    {"{}", KETYPE_LuaTable},            // the general conversion
    {"{ [2] = 5 }", KETYPE_LuaTable},   // no first element
    {"Vec3(1, 2, 3)", KETYPE_Vec3f},    // not a table
    {"setmetatable({ x = 1 }, { __index = { ketype = 109 } })", 0}, // an engine class table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    AnyVar a;
    const bool ok = a.FromLuaTyped(Value(c.code));
    EXPECT_EQ(ok, c.type != 0);
    EXPECT_EQ(a.GetType(), c.type);
  }
  // Of these cases only { 3, 4 } makes a list, so 3 shows that its first item, not its last,
  // served as the template.
  EXPECT_EQ(gListItem, 3);
  // A list that holds itself fails with one line; nothing is converted.
  {
    AnyVar a;
    log.Reset();
    // The first item of t is t again, so finding an item template would never end without the
    // depth limit.
    EXPECT_FALSE(a.FromLuaTyped(Value("(function() local t = {}; t[1] = t; return t end)()")));
    EXPECT_FALSE(a.HasValue());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"AnyVar::FromLuaTyped: list items nested too deep (more than 32 levels)"});
  }
  AnyVar t;
  ASSERT_TRUE(t.FromLuaTyped(Value("{ a = 1 }")));
  // "table" is FakePush's marker, so the push went through the slot.
  EXPECT_EQ(t.PushToLua(L()).As<std::string>(), "table");
  // The value property gives the variable object itself, not its script form.
  EXPECT_NE(t.GetLuaValue(L()).Type(), LUA_TSTRING);
}

TEST_F(AnyVarTest, TreeFormWithAndWithoutTheValueChild)
{
  AnyVar a;
  // 2.5 is exact in both float and double, so the exact comparisons below hold.
  a.Set<float>(2.5f, KETYPE_float);
  XNode node;
  // loading is not set on this node, so Serialize writes: the type goes into the attribute and the
  // value into a _Value child, while the node itself becomes an Object.
  a.Serialize(node);
  EXPECT_EQ(node.GetTypeAttribute(), "float");
  XNode* child = node.FindChild("_Value");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(XNode::GetDouble(child->value), 2.5);
  EXPECT_EQ(node.value.kind, XNode::ValueKind::Object);

  // The written form is built by hand here, so a fault in writing cannot hide one in reading.
  XNode reading;
  reading.loading = true;
  reading.SetAttribute("type", "float");
  XNode::SetDouble(reading.AddChild("_Value").value, 2.5);
  AnyVar b;
  b.Serialize(reading);
  ASSERT_EQ(b.GetType(), KETYPE_float);
  EXPECT_EQ(b.As<float>(), 2.5f);

  // The other form that reading accepts: the value on the node itself, with no _Value child.
  XNode plain;
  plain.loading = true;
  plain.SetAttribute("type", "float");
  XNode::SetDouble(plain.value, 2.5);
  AnyVar c;
  c.Serialize(plain);
  ASSERT_EQ(c.GetType(), KETYPE_float);
  EXPECT_EQ(c.As<float>(), 2.5f);

  EXPECT_EQ(AnyVar().GetMemoryUsage(), 16u);
}

} // namespace
} // namespace ke::test
