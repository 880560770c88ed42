// The script class "UI" as scripts see it: the static name tables and the NoValue
// sentinel, the global enum tables, the safe-area insets, the external drag members,
// the selection and lookup members, and what a state without the UI holds.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaSandbox.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

namespace ke::ui {
namespace {

class UIScriptTableTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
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
    ui->mScreenSize = Vec2f(800, 600);
    lb::Push(L, std::shared_ptr<UI>(std::shared_ptr<UI>(), ui.get()));
    lua_setglobal(L, "UI");
    main = ui->CreateWindow("main");
    main->PushSelfLuaObj(L);
    lua_setglobal(L, "main");
  }
  void TearDown() override
  {
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    lua_settop(L, 0);
    for (const char* g : {"main", "UI"}) {
      lua_pushnil(L);
      lua_setglobal(L, g);
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    ui.reset();
    LuaDocClass::LuaDocBegin();
  }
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
  Window* main = nullptr;
};

TEST_F(UIScriptTableTest, StaticTablesAndGlobalEnums)
{
  const char* cases[] = {
    "assert(UI.InputType.Text == 1 and UI.InputType.Float == 3)",
    "assert(UI.WidgetEvent.OnValueChange == 11 and UI.WidgetEventName[11] == 'OnValueChange')",
    "assert(UI.WidgetEvent.None == nil and UI.WidgetEvent.OnValueCommit == 17)",
    "assert(UI.ButtonType.Gray == 1 and UI.ButtonTypeName[6] == 'Toggle' and #UI.ButtonTypeList == 6)",
    "assert(UI.LabelType.Normal == 0 and UI.LabelTypeList[2] == 'Label')",
    "assert(UI.PosTypeList[1] == 'Inline' and UI.RelativeTo.Window == 1 and UI.RelativeToList[2] == 'Window')",
    "assert(#UI.TextureScaleModeList == 5 and UI.TextureScaleModeList[5] == 'FrameStretch')",
    "assert(UI.SizeType.Ratio == 3 and UI.TextAlign.Stretch == 3 and UI.PropertyMode.Override == 2)",
    "assert(#UI.WidgetTypes == 15 and UI.WidgetTypes[1] == 'Window' and UI.WidgetTypes[15] == 'InterpEdit')",
    "assert(#UI.PropertyNames == 84 and UI.PropertyNames[84] == 'showNoValue')",
    // The sentinel and its test, with the dot syntax.
    "assert(UI.IsNoValue(UI.NoValue) == UI.NoValue and UI.IsNoValue(0) == false)",
    "assert(UI.NoValue.typeStr == 'UINoValue')",
    // The global event enum keeps None and has no OnValueCommit.
    "assert(WidgetEvent.None ~= nil and WidgetEvent.OnValueCommit == nil)",
    "assert(UIPosType.Fixed == 1 and UIInputType.Text == 1 and UIRelativeTo.Window == 1)",
    "assert(UITextureScaleMode == nil)",
    "assert(Widget ~= nil and Window ~= nil and UIConfig ~= nil and AnyVar ~= nil)",
  };
  for (const char* c : cases) EXPECT_EQ(Run(c), "") << c;
}

TEST_F(UIScriptTableTest, SafeAreaInsets)
{
  struct Case
  {
    UI::Recti area;
    const char* expect;
  };
  const Case cases[] = {
    {{0, 0, 0, 0}, "0,0,0,0"},
    {{0, 40, 800, 580}, "0,40,0,20"},
    {{10, 0, 790, 600}, "10,0,10,0"},
    {{-50, -50, 900, 900}, "0,0,0,0"},       // wider than the window: all of it is safe
    {{900, 900, 1000, 1000}, "0,0,0,0"},     // outside the window: ignored
  };
  for (const Case& c : cases) {
    ui->SetSafeArea(c.area);
    EXPECT_EQ(Run(std::string("local l, t, r, b = UI:GetSafeAreaInsets()\n"
                              "local s = string.format('%d,%d,%d,%d', l, t, r, b)\n"
                              "assert(s == '") +
                  c.expect + "', s)"),
              "")
      << c.expect;
  }
}

// A label or a hidden preview set by an OnDragStart handler belongs to that drag start: a
// handler that starts no drag leaves nothing for the next one.
TEST_F(UIScriptTableTest, ADragLabelSetWithoutAPayloadIsNotShownByTheNextDrag)
{
  UIDragDrop& drag = ui->DragDrop();
  EXPECT_EQ(Run("main.onDragStartEx = function(w) UI:SetDragLabel('Stale', 'Kind') UI:SetDragPreview(false) end"), "");
  EXPECT_TRUE(main->NotifyDragStart(nullptr));
  EXPECT_FALSE(drag.mDragActive);
  EXPECT_EQ(Run("main.onDragStartEx = function(w) return 5 end"), "");
  EXPECT_TRUE(main->NotifyDragStart(nullptr));
  ASSERT_TRUE(drag.mDragActive);
  EXPECT_NE(drag.mDragTitleLabel->GetText(), "Stale");
  EXPECT_NE(drag.mDragTypeLabel->GetText(), "Kind");
  EXPECT_TRUE(drag.mDragTooltipWindow->IsVisible());
  drag.EndDrag();
  // Set in the handler that returns the payload, they are shown.
  EXPECT_EQ(Run("main.onDragStartEx = function(w) UI:SetDragLabel('Named', 'Kind') return 5 end"), "");
  EXPECT_TRUE(main->NotifyDragStart(nullptr));
  EXPECT_EQ(drag.mDragTitleLabel->GetText(), "Named");
  EXPECT_EQ(drag.mDragTypeLabel->GetText(), "Kind");
  drag.EndDrag();
}

TEST_F(UIScriptTableTest, ExternalDragMembers)
{
  UIPointerState& seam = ui->mPointer;
  EXPECT_EQ(Run("UI:ExternalDragBegin({})"), "");
  EXPECT_FALSE(ui->DragDrop().mDragActive);

  EXPECT_EQ(Run("UI:ExternalDragBegin({'image/png', 5})"), "");
  ASSERT_TRUE(ui->DragDrop().mDragActive && ui->DragDrop().mDragExternal);
  ASSERT_EQ(seam.mDragItems.size(), 2u);
  std::string mime = "?";
  EXPECT_TRUE(seam.mDragItems[0].ExternalFileMime(mime));
  EXPECT_EQ(mime, "image/png");
  EXPECT_TRUE(seam.mDragItems[1].ExternalFileMime(mime));
  EXPECT_EQ(mime, "");
  // A second begin while one runs changes nothing.
  EXPECT_EQ(Run("UI:ExternalDragBegin({'text/plain'})"), "");
  EXPECT_EQ(seam.mDragItems.size(), 2u);
  EXPECT_EQ(Run("UI:ExternalDragMove(10, 10)"), "");
  EXPECT_EQ(Run("UI:ExternalDragEnd()"), "");
  EXPECT_FALSE(ui->DragDrop().mDragActive);
  EXPECT_TRUE(seam.mDragItems.empty());
  EXPECT_FALSE(seam.mDragPayload);

  // During an in-app drag the external members leave it alone.
  ui->DragDrop().StartDragNow(main, AnyVar(), {});
  ui->mCursor = 0;
  EXPECT_EQ(Run("UI:ExternalDragMove(5, 5) UI:ExternalDragEnd()"), "");
  EXPECT_TRUE(ui->DragDrop().mDragActive);
  EXPECT_FALSE(ui->DragDrop().mDragExternal);
  ui->DragDrop().EndDrag();

  // A length that is not an integer is the binding layer's error.
  EXPECT_NE(Run("UI:ExternalDragBegin(setmetatable({}, {__len = function() return 'x' end}))").find(
              "object length is not an integer"),
            std::string::npos);
  // The length is read once, and a list past the bound or a MIME type past its bytes is
  // refused before anything starts: a list whose __len says 10^9 and whose __index makes a
  // 1 MiB text each time had the program copy elements until the frame's clock ended it.
  struct Refused {
    const char* code;
    const char* error;
  };
  const Refused refused[] = {
    {"n = 0 UI:ExternalDragBegin(setmetatable({}, {__len = function() n = n + 1 return 1000000000 end, "
     "__index = function() return string.rep('m', 1 << 20) end}))",
     "UI::ExternalDragBegin: a drag of 1000000000 files (256 at most)"},
    {"local t = {} for i = 1, 257 do t[i] = 'text/plain' end UI:ExternalDragBegin(t)",
     "UI::ExternalDragBegin: a drag of 257 files (256 at most)"},
    {"UI:ExternalDragBegin({'text/plain', string.rep('m', 256)})",
     "UI::ExternalDragBegin: a MIME type of 256 bytes (255 at most)"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.code);
    const std::string got = Run(r.code);
    EXPECT_NE(got.find(r.error), std::string::npos) << got;
    EXPECT_FALSE(ui->DragDrop().mDragActive);
    EXPECT_TRUE(seam.mDragItems.empty());
  }
  EXPECT_EQ(Run("assert(n == 1)"), "");
  // At the bounds the drag starts, with the list's length read once.
  EXPECT_EQ(Run("local t = {} for i = 1, 256 do t[i] = string.rep('m', 255) end\n"
                "local reads = 0\n"
                "UI:ExternalDragBegin(setmetatable(t, {__len = function() reads = reads + 1 return 256 end}))\n"
                "assert(reads == 1)"),
            "");
  EXPECT_EQ(seam.mDragItems.size(), 256u);
  ui->DragDrop().EndDrag();
}

TEST_F(UIScriptTableTest, LookupSelectionAndRefusedMembers)
{
  const char* cases[] = {
    "assert(UI:WindowByName('main').id == main.id and UI:WindowByName('none') == nil)",
    "assert(UI:SelectedWidget() == nil) UI:SelectWidget(main) assert(UI:SelectedWidget().id == main.id)",
    "UI:SelectWidget(nil) assert(UI:SelectedWidget() == nil)",
    "assert(not pcall(UI.SelectWidget, UI, 5))",
    "UI:ToggleWindow(main) assert(main.visible == false) UI:ToggleWindow(main) assert(main.visible)",
    "UI.alwaysRedraw = true assert(UI.alwaysRedraw) UI.useFrameBuffers = false assert(not UI.useFrameBuffers)",
    "UI:SetDebugFrame(true) assert(UI:GetDebugFrame())",
    "assert(UI:GetUIScale() == 1 and UI:GetUserScale() == 1 and UI:GetUseDisplayScale())",
    "assert(type(UI:GetCfgAll()) == 'table' and UI:GetCfg('nope') == nil)",
    // Nothing hovered: empty inspection tables; the key tables refuse writes.
    "assert(#UI:DebugFrameInfo() == 0 and #UI:DebugWidgetInfo() == 0)",
    "assert(UI.Key.Ctrl == false and not pcall(function() UI.Key.Ctrl = true end))",
    // Members need the object; the class is no container.
    "assert(not pcall(UI.GetWindows))",
    "local ok, e = pcall(pairs, UI) assert(not ok and e:find('it is not recognized as a container'), e)",
  };
  for (const char* c : cases) EXPECT_EQ(Run(c), "") << c;
  EXPECT_TRUE(ui->alwaysRedraw);
}

// A world's script nests panels without end: the call past the bound raises, the tree it
// built stays and the frame update walks it; moves that would pass the bound raise too.
TEST_F(UIScriptTableTest, ScriptBuiltTreesStopAtTheDepthBound)
{
  const std::string tooDeep = "widget tree too deep";
  EXPECT_EQ(Run("local p, n = main, 0\n"
                "local ok, e = pcall(function() for i = 1, 1000 do p = UI:AddPanel(p); n = i end end)\n"
                "assert(not ok and e:find('UI::AddWidget: " + tooDeep + "', 1, true), e)\n"
                "assert(n == 256, n)\n"
                "deepest = p\n"
                "assert(UI:AddWidget('Label', p, false, false) ~= nil)"),
            "");
  ui->TickWidgetTree(main);
  // Two chains of 200 under a second window: either one moved under the other's end is too deep.
  EXPECT_EQ(Run("local other = UI:AddWindow('other')\n"
                "local a = UI:AddPanel(other) local p = a\n"
                "for i = 2, 200 do p = UI:AddPanel(p) end\n"
                "local ok, e = pcall(UI.MoveWidgetInto, UI, a, deepest)\n"
                "assert(not ok and e:find('UI::MoveWidgetInto: " + tooDeep + "', 1, true), e)\n"
                "ok, e = pcall(UI.MoveWidgetBy, UI, a, deepest)\n"
                "assert(not ok and e:find('UI::MoveWidgetBy: " + tooDeep + "', 1, true), e)\n"
                "assert(UI:MoveWidgetInto(UI:AddPanel(other), p))"),
            "");
}

// The window's script file of a destroyed window: the window's own error, not "no window".
TEST_F(UIScriptTableTest, OpenWindowLuaFileOnADestroyedWindowSaysSo)
{
  EXPECT_EQ(Run("local w = UI:AddWindow('gone') UI:DeleteWindow(w)\n"
                "local ok, e = pcall(UI.OpenWindowLuaFile, UI, w, true)\n"
                "assert(not ok and e:find('Object is destroyed', 1, true), e)\n"
                "ok, e = pcall(UI.OpenWindowLuaFile, UI, nil)\n"
                "assert(not ok and e:find('UI::OpenLuaFile: must specify window', 1, true), e)"),
            "");
}

// A world's script (all code from outside, on a client joined over the network) makes and
// changes no window script of the program's UI folder; the user's own still does.
TEST_F(UIScriptTableTest, AWorldsScriptWritesNoWindowScriptOutsideItsFolder)
{
  lb::SourceLimits outside(L, UINT64_MAX);
  outside.SetAllCodeFromOutside(true);
  ProgramSettings::SetScriptsAreAWorlds(true);
  const struct
  {
    const char* call;
    const char* what;
  } refusals[] = {
    {"UI:AutoCreateLuaFileForWindow(main)", "UI::AutoCreateLuaFileForWindow"},
    {"UI:OpenWindowLuaFile(main, true)", "UI::OpenWindowLuaFile"},
  };
  for (const auto& r : refusals)
    EXPECT_NE(Run(r.call).find(std::string(r.what) + ": a world's scripts may not write window scripts outside the "
                                                      "world's folder, in '"),
              std::string::npos)
      << r.call;
  ProgramSettings::SetScriptsAreAWorlds(false);
  EXPECT_EQ(Run("UI:OpenWindowLuaFile(main, false)"), "");
}

// Without the UI only AnyVar is bound, but the documentation is the client's: every UI
// record, and the UI enums the widget records name, pass the end-of-run type check.
TEST(UIScriptTableServer, OnlyAnyVarBoundAndAllOfTheUIDocumented)
{
  test::RegisterTypesOnce();
  lb::State server;
  lb::OpenLibraries(server, {lb::Lib::Base});
  LuaDocClass::LuaDocBegin();
  LuaReg_Vec2(server);
  LuaReg_Vec3(server);
  LuaReg_Vec4(server);
  LuaReg_Color(server);
  LuaReg_Range(server);
  LuaReg_Interp(server); // the client's InterpEdit binding brings it, the server's core API has it
  Asset::LuaReg(server);
  AssetLink::LuaReg(server);
  UI::LuaReg(server, false);
  LuaDocClass::LuaDocEnd();
  for (const char* name : {"UI", "Widget", "Window", "Label", "UIConfig", "UINoValue", "UIKey", "UISize", "UIPosType",
                           "UIPropertyMode", "WidgetEvent"}) {
    lua_getglobal(server, name);
    EXPECT_TRUE(lua_isnil(server, -1)) << name;
    lua_pop(server, 1);
  }
  lua_getglobal(server, "AnyVar");
  EXPECT_FALSE(lua_isnil(server, -1));
  lua_pop(server, 1);

  lb::Table bindings = LuaDocClass::CreateBindingsTable(server);
  bindings.Push(server);
  lua_setglobal(server, "bindings");
  ASSERT_EQ(luaL_dostring(server, "local c, e = bindings.Classes, bindings.Enums\n"
                                  "assert(c.AnyVar and c.UI and c.UINoValue and c.UIKeyDown and c.UISize)\n"
                                  "assert(c.Widget and c.Window and c.Vectorbox and c.InterpEdit and c.UIConfig)\n"
                                  "assert(e.UIPropertyMode.Override == 2 and e.UIRelativeTo and e.WidgetEvent)"),
            LUA_OK)
    << lua_tostring(server, -1);
  LuaDocClass::LuaDocBegin();
}

} // namespace
} // namespace ke::ui
