// The theme functions, the "no value" sentinel and the redraw switches of the `UI` script
// object, driven from Lua: value kinds both ways, when a change takes effect, the
// binding's texts for values of the wrong kind, and the class registration.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <stdexcept>
#include <string>

namespace ke::ui {
namespace {

// The manager's own ids replace the registry's stand-ins, whichever suite registers first.
const bool kScriptTypes = (test::gExtraRegistrars = &RegisterUIScriptTypes, true);

// Gives each test its own Lua state and its own manager, with one window holding one panel;
// scripts reach these through the globals `UI` and `panel`. Tests mostly pass short chunks to Run
// and then compare the C++ side of the same manager, so script and C++ work on one object.
class UIGlueTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table, lb::Lib::Math});
    L = state;
    LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Color(L);
    LuaReg_Range(L);
    Asset::LuaReg(L);
    AssetLink::LuaReg(L);
    UI::LuaReg(L, true);
    LuaDocClass::LuaDocEnd();
    ui = std::make_unique<UI>(nullptr);
    // The pointer is built from an empty owner plus the raw address, so the script handle keeps
    // nothing alive: `ui` stays the sole owner, and the global must be gone before `ui` is reset.
    lb::Push(L, std::shared_ptr<UI>(std::shared_ptr<UI>(), ui.get()));
    lua_setglobal(L, "UI");
    panel = ui->CreateWindow("main")->AddChild<Panel>();
    panel->PushSelfLuaObj(L);
    lua_setglobal(L, "panel");
  }
  void TearDown() override
  {
    // The order matters: widgets drop their Lua references, the stack and globals are emptied, and
    // only then does a full collection run, while the manager still exists. Resetting `ui` first
    // would leave finalizers and script handles with a dead manager.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    lua_settop(L, 0);
    for (const char* g : {"UI", "panel", "link"}) {
      lua_pushnil(L);
      lua_setglobal(L, g);
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    ui.reset();
    LuaDocClass::LuaDocBegin();
  }
  // Compiles and runs a chunk in protected mode. The result is empty on success, otherwise the
  // error text, or "?" when the error value has no string form. The text is copied before the pop,
  // since Lua owns the characters, and the stack ends as it began.
  std::string Run(const std::string& code)
  {
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
      std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_pop(L, 1);
      return e;
    }
    return "";
  }

  lb::State state;
  lua_State* L = nullptr;
  std::unique_ptr<UI> ui;
  Panel* panel = nullptr;
};

TEST_F(UIGlueTest, GetCfgReadsEachKind)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  // The expected red byte is read from the live theme, so the script check of r against bgR / 255
  // holds whatever the default colour is.
  const Colori bg = ui->ThemeValues().mConfig.WindowBg;
  lua_pushinteger(L, bg.r);
  lua_setglobal(L, "bgR");
  // Each string is a separate chunk, so locals do not carry over but globals such as bgR do. Keys
  // are case-sensitive, and an unknown or empty one reads as nil. MenuItemFont is held as a float:
  // 0.95 becomes about 0.949999988, unequal to Lua's double yet within 1e-7 of it. The count of 50
  // must follow any key added to or removed from the config.
  for (const char* check : {
         "local m = UI:GetCfg('Margin'); assert(getmetatable(m).ketypestr == 'Vec2' and m.x == 3 and m.y == 3)",
         "local c = UI:GetCfg('WindowBg'); assert(getmetatable(c).ketypestr == 'Color')",
         "assert(math.abs(UI:GetCfg('WindowBg').r - bgR / 255) < 1e-6)",
         "assert(UI:GetCfg('Rounding') == 6 and UI:GetCfg('windowbg') == nil and UI:GetCfg('') == nil)",
         "assert(UI:GetCfg('MenuItemFont') ~= 0.95 and math.abs(UI:GetCfg('MenuItemFont') - 0.95) < 1e-7)",
         "local n = 0; for k, v in pairs(UI:GetCfgAll()) do n = n + 1; assert(UI:GetCfg(k) ~= nil) end; assert(n == 50)",
         // The table's functions take '.' as well as ':'.
         "assert(UI.GetCfg('Rounding') == 6 and UI.IsNoValue(UI.NoValue) and UI.GetCfgAll().Margin.x == 3)",
       }) {
    SCOPED_TRACE(check);
    EXPECT_EQ(Run(check), "");
  }
}

TEST_F(UIGlueTest, SetCfgShowsAfterTheThemeRefreshAndResetAtOnce)
{
  Config& map = ui->ThemeValues().mConfig.GetConfig();
  // A store goes into the override map while GetCfg reads the applied theme, so Rounding still
  // reads 6 here and becomes 3 only after ApplyThemeIfChanged.
  ASSERT_EQ(Run("UI:SetCfg('Rounding', 3); assert(UI:GetCfg('Rounding') == 6)"), "");
  EXPECT_TRUE(map.changed);
  EXPECT_TRUE(ui->ThemeValues().ApplyThemeIfChanged()); // the late update's theme step
  EXPECT_FALSE(map.changed);
  EXPECT_EQ(Run("assert(UI:GetCfg('Rounding') == 3)"), "");
  // Every store marks the map, the value it already holds too.
  ASSERT_EQ(Run("UI:SetCfg('Rounding', 3)"), "");
  EXPECT_TRUE(map.changed);
  EXPECT_TRUE(ui->ThemeValues().ApplyThemeIfChanged());

  // Channels scale by 255 and truncate: 0.5 gives 127.5 and is stored as 127, 0.25 gives 63.75 and
  // is stored as 63. A Vec3 has no alpha and gets 255, while a Vec4 keeps its own, even 0.
  struct Case
  {
    const char* value;
    Colori stored;
  } colours[] = {
    {"Vec3(1, 0, 0)", {255, 0, 0, 255}},
    {"Color(0.5, 0.25, 1, 0.5)", {127, 63, 255, 127}},
    {"Vec4(0, 1, 0, 0)", {0, 255, 0, 0}},
    {"Color(2, -1, 0.5, 1)", {255, 0, 127, 255}}, // clamped to [0, 1] first
  };
  for (const Case& c : colours) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(Run(std::string("UI:SetCfg('WindowBg', ") + c.value + ")"), "");
    // Looks in the map, not the theme, because nothing has been applied yet. The null and type
    // assertions stop the test before As<Colori> could read a value of another kind.
    const AnyVar* v = map.Find("WindowBg");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->GetType(), 100);
    EXPECT_EQ(v->As<Colori>(), c.stored);
  }
  ASSERT_EQ(Run("UI:SetCfg('Margin', Vec2(5, 6))"), "");
  ui->ThemeValues().ApplyThemeIfChanged();
  EXPECT_EQ(ui->ThemeValues().mConfig.Margin, Vec2f(5, 6));
  // Starts from a clear flag, so the next check shows only what the two unknown keys do: they
  // raise no error, add no entry and leave the map unmarked.
  map.changed = false;
  ASSERT_EQ(Run("UI:SetCfg('NoSuchKey', 1); UI:SetCfg('rounding', 1)"), "");
  EXPECT_FALSE(map.changed);
  EXPECT_EQ(map.Find("NoSuchKey"), nullptr);

  // No theme step follows: the reset itself must bring Rounding back from 3 to 6 and Margin from
  // (5, 6) to 3.
  ASSERT_EQ(Run("UI:ResetCfg()"), "");
  const Theme defaults;
  EXPECT_EQ(ui->ThemeValues().mConfig.Margin, defaults.Margin);
  EXPECT_EQ(ui->ThemeValues().mConfig.WindowBg, defaults.WindowBg);
  EXPECT_EQ(Run("assert(UI:GetCfg('Rounding') == 6 and UI:GetCfg('Margin').x == 3)"), "");
}

TEST_F(UIGlueTest, SetCfgRefusesValuesOfTheWrongKind)
{
  const struct
  {
    const char* call;
    const char* detail;
  } cases[] = {
    {"UI:SetCfg('Rounding', 'x')", "not a numeric type"},
    {"UI:SetCfg('Rounding')", "not a numeric type"},
    {"UI:SetCfg('WindowBg', 1)", "expected Color, Vec4 or Vec3"},
    {"UI:SetCfg('Margin', 1)", "value is not a valid userdata"},
    {"UI:SetCfg('Margin', Vec3(1, 2, 3))", "value at this index does not properly reflect the desired type"},
  };
  Config& map = ui->ThemeValues().mConfig.GetConfig();
  // A refusal arrives as a Lua error that Run returns as text, and only a fragment of it is
  // compared. The map starts empty in a new fixture, so a value that slipped in would also fail
  // the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string error = Run(c.call);
    EXPECT_NE(error.find(c.detail), std::string::npos) << error;
    EXPECT_FALSE(map.changed);
    EXPECT_TRUE(map.values.empty());
  }
}

// The manager and its sentinel cross between variants and scripts: the manager as the
// same object, the sentinel (held by value in scripts) as a sentinel; any other value is
// refused.
TEST_F(UIGlueTest, ManagerAndSentinelCrossBetweenVariantsAndScripts)
{
  // Runs a chunk and hands back its result as an object, taken before the pop while index -1 still
  // refers to it. EXPECT is used because the ASSERT macros cannot return from a function with a
  // result.
  const auto global = [&](const char* chunk) {
    EXPECT_EQ(luaL_dostring(L, chunk), LUA_OK) << lua_tostring(L, -1);
    lb::Object o(L, -1);
    lua_pop(L, 1);
    return o;
  };
  KEAny manager;
  ASSERT_TRUE(manager.FromLuaObj(global("return UI")));
  ASSERT_EQ(manager.GetType(), KETYPE_UI);
  EXPECT_EQ(manager.AsRef<UI>().get(), ui.get());
  lb::Push(L, manager.ToLuaObj(L));
  EXPECT_EQ(lb::ClassPtr(L, -1, lb::ClassOf<UI>()), ui.get());
  lua_pop(L, 1);

  for (const char* sentinel : {"return UI.NoValue", "return UINoValue()"}) {
    SCOPED_TRACE(sentinel);
    KEAny value;
    ASSERT_TRUE(value.FromLuaObj(global(sentinel)));
    EXPECT_EQ(value.GetType(), KETYPE_UINoValue);
    lb::Push(L, value.ToLuaObj(L));
    lua_setglobal(L, "back");
    EXPECT_EQ(Run("assert(UI:IsNoValue(back) == back)"), "");
  }

  // Starts null so that the last check can show that a refused conversion writes nothing to its
  // output.
  void* out = nullptr;
  EXPECT_FALSE(KETypeGetInfo(KETYPE_UINoValue)->FromLua(&out, global("return panel")));
  EXPECT_FALSE(KETypeGetInfo(KETYPE_UI)->FromLua(&out, global("return UI.NoValue")));
  EXPECT_EQ(out, nullptr);
}

TEST_F(UIGlueTest, NoValueSentinelAndMembers)
{
  // IsNoValue returns the sentinel it was given, not true, and false for other values, nil
  // included. The order counts: the defaults of both switches are checked before the last chunk
  // sets them for the C++ checks below.
  for (const char* check : {
         "assert(UI.IsNoValue ~= nil and UI:IsNoValue(UI.NoValue) == UI.NoValue)",
         "assert(UI:IsNoValue(UINoValue()))",
         "assert(UI:IsNoValue(nil) == false and UI:IsNoValue(false) == false and UI:IsNoValue(0) == false)",
         "assert(UI:IsNoValue(panel) == false)",
         "assert(UI.NoValue.typeStr == 'UINoValue' and UINoValue().typeStr == 'UINoValue')",
         "local m = getmetatable(UI.NoValue); assert(m.ketype == 323 and m.ketypestr == 'UINoValue')",
         "assert(getmetatable(UI).ketype == 314 and getmetatable(UI).ketypestr == 'UI')",
         "assert(UI.useFrameBuffers == false and UI.alwaysRedraw == false)",
         "UI.useFrameBuffers = true; UI.alwaysRedraw = true",
       }) {
    SCOPED_TRACE(check);
    EXPECT_EQ(Run(check), "");
  }
  EXPECT_TRUE(ui->useFrameBuffers);
  EXPECT_TRUE(ui->alwaysRedraw);
  EXPECT_NE(Run("UINoValue(1)").find("no matching function call"), std::string::npos) << Run("UINoValue(1)");
  EXPECT_NE(Run("UINoValue.new()"), "");
  // A number is refused for a boolean member; Lua's rule that 1 counts as true does not apply to
  // the binding.
  EXPECT_NE(Run("UI.alwaysRedraw = 1"), "");
  try {
    // SetUp has already registered this class in the same state, so a second registration must
    // throw.
    Lua::NewTypedUsertype<UI>(L, "UI", KETYPE_UI);
    ADD_FAILURE() << "registered twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LuaBindClass: class already registered: UI");
  }
}

TEST_F(UIGlueTest, AddSubWindowTakesNoLinkOrNumber)
{
  lb::Push(L, AssetLink("LuaFile"));
  lua_setglobal(L, "link");
  for (const char* call : {"UI:AddSubWindow(123, panel)", "UI:AddSubWindow(link, panel)", "UI:AddSubWindow({}, panel)"}) {
    SCOPED_TRACE(call);
    EXPECT_NE(Run(call).find("UI::AddSubWindow: expected a window, registered name, or LuaFile asset"),
              std::string::npos);
  }
  // The refused calls must leave the panel as SetUp made it, without children.
  EXPECT_EQ(panel->mChildren.size(), 0u);
}

} // namespace
} // namespace ke::ui
