// The window and widget management calls of the `UI` script object, driven from Lua: the
// argument checks with their texts (nothing changes on a refusal), where created and
// moved widgets land, window visibility, focus and stacking, popups, deletion, the
// synthetic click and destroyed widgets as arguments.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/Input.h"
#include "PUI/Atlas.h"
#include "PUI/Window/UILayout.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// lb::Get runs only after ClassPtr has found an Asset at index, so nil, a string or a widget gives
// null here and never reaches Get.
std::shared_ptr<Asset> AssetOfValue(lua_State* L, int index)
{
  return lb::ClassPtr(L, index, lb::ClassOf<Asset>()) ? lb::Get<std::shared_ptr<Asset>>(L, index) : nullptr;
}

// Tests run short Lua chunks against the global UI and then check the C++ side directly. Run
// returns the error text, R fetches the widget a chunk left in the global r, and Snapshot shows
// whether a refused call changed anything. Each test gets its own Lua state, UI and widget tree.
class UIManageTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    test::RegisterTypesOnce();
    // Calls that take an asset, such as AddWindow(luaAsset), get at it through these callbacks.
    // They are set statically rather than per state, which is why TearDownTestSuite puts empty
    // ones back.
    Lua::AssetArgServices s;
    s.assetOf = &AssetOfValue;
    s.typeOf = [](const Asset& a) { return a.mType; };
    s.resolveLink = [](const AssetLink& link) { return link.mAsset; };
    Lua::SetAssetArgServices(s);
  }
  static void TearDownTestSuite() { Lua::SetAssetArgServices({}); }
  void SetUp() override
  {
    // Base, String and Table cover what the chunks use: assert, ipairs, getmetatable and
    // string.rep.
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
    L = state;
    // The classes register between LuaDocBegin and LuaDocEnd, and
    // BindingAgreesWithItsDocumentation later reads the entries through ClassList. A class bound
    // outside the pair would not be part of that round.
    LuaDocClass::LuaDocBegin();
    // Scripts pass Vec2 to PopupWindow and Color to OnColorPick, so these value types have to be
    // bound in the same state as the UI.
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Color(L);
    LuaReg_Range(L);
    Asset::LuaReg(L);
    AssetLink::LuaReg(L);
    UI::LuaReg(L, true); // the widget classes come with it
    LuaDocClass::LuaDocEnd();
    ui = std::make_unique<UI>(nullptr);
    // The same size as the 800 by 600 given to LayoutContext::ForScreen in the click test.
    ui->mScreenSize = Vec2f(800, 600);
    // Aliasing an empty shared_ptr yields one that points at the UI without owning it. Lua can
    // collect its handle without deleting anything, and the unique_ptr stays the sole owner.
    lb::Push(L, std::shared_ptr<UI>(std::shared_ptr<UI>(), ui.get()));
    lua_setglobal(L, "UI");

    // main: a window holding a panel (with a label) and a vectorbox; side: a second window.
    main = ui->CreateWindow("main");
    // AddByType returns a base pointer; the kType passed in is what makes each static_cast here
    // valid.
    panel = static_cast<Panel*>(main->AddByType(Panel::kType));
    label = static_cast<Label*>(panel->AddByType(Label::kType));
    vectorbox = static_cast<Vectorbox*>(main->AddByType(Vectorbox::kType));
    side = ui->CreateWindow("side");
    Global("main", main);
    Global("panel", panel);
    Global("label", label);
    Global("vb", vectorbox);
    Global("side", side);
  }
  void TearDown() override
  {
    // Order matters in this teardown: widgets drop their Lua references, the stack and globals
    // drop theirs to the widgets, and the collection then frees the handles. All of it happens
    // before ui.reset(), so finalizers still find a living UI.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    lua_settop(L, 0);
    for (const char* g : {"main", "panel", "label", "vb", "side", "r", "UI"}) {
      lua_pushnil(L);
      lua_setglobal(L, g);
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    ui.reset();
    LuaDocClass::LuaDocBegin();
  }
  // PushSelfLuaObj leaves the widget's Lua object on the stack and lua_setglobal takes it off
  // again, so the stack height is unchanged.
  void Global(const char* name, Widget* w)
  {
    w->PushSelfLuaObj(L);
    lua_setglobal(L, name);
  }
  // Runs code; the error text, or "" when it ran.
  std::string Run(const std::string& code)
  {
    // A chunk that fails to compile leaves its message on the stack just as a failing call does,
    // so both are read and popped the same way. The short circuit keeps lua_pcall from running
    // after a failed load.
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
      // An error value that is neither string nor number has no text. It becomes "?", because an
      // empty result would read as success.
      std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
      lua_pop(L, 1);
      return e;
    }
    return "";
  }
  // The widget the global `r` holds (null for nil).
  Widget* R()
  {
    lua_getglobal(L, "r");
    // The pointer is borrowed: neither the pop nor the caller owns the widget. A value of another
    // class gives null as well, just like nil.
    Widget* w = static_cast<Widget*>(lb::ClassPtr(L, -1, lb::ClassOf<Widget>()));
    lua_pop(L, 1);
    return w;
  }
  // What a refused call must leave as it was: windows, their order and flags, the tree.
  std::string Snapshot() const
  {
    std::string s;
    // A hidden popup named side adds "side-p," and a visible ordinary window adds "side+,". The
    // order is that of mWindows, so a reordering shows up too.
    for (const auto& w : ui->WindowList().mWindows) s += w->mName + (w->IsVisible() ? "+" : "-") + (w->IsPopup() ? "p" : "") + ",";
    s += "|";
    // The stack is written separately from the list above, since bringing a window to the front
    // changes the stacking and not necessarily the list.
    for (const Window* w : ui->WindowList().mWindowStack) s += w->mName + ",";
    // The four child counts are joined without separators. The string is meant to be compared with
    // another snapshot, not taken apart.
    s += "|" + std::to_string(main->mChildren.size()) + std::to_string(panel->mChildren.size()) +
         std::to_string(vectorbox->mChildren.size()) + std::to_string(side->mChildren.size());
    // The active window and the focused widget are separate records, each written as "-" when
    // there is none.
    s += ui->InputFocus().GetActiveWindow() ? ui->InputFocus().GetActiveWindow()->mName : "-";
    s += ui->InputFocus().GetFocused() ? ui->InputFocus().GetFocused()->mName : "-";
    return s;
  }
  // Only the type is filled in, which is all that the checks telling a LuaFile from an Atlas need.
  static std::shared_ptr<Asset> MakeAsset(uint16_t type)
  {
    auto a = std::make_shared<Asset>();
    a->mType = type;
    return a;
  }

  lb::State state;
  lua_State* L = nullptr;
  std::unique_ptr<UI> ui;
  Window* main = nullptr;
  Window* side = nullptr;
  Panel* panel = nullptr;
  Label* label = nullptr;
  Vectorbox* vectorbox = nullptr;
};

// Compares the bound functions and properties with their documentation entries, then pins the
// exported texts that scripts' authors rely on word for word.
TEST_F(UIManageTest, BindingAgreesWithItsDocumentation)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == "UI") {
      EXPECT_TRUE(c.onServer && c.onClient);
      // Both counts have to be raised or lowered together with the binding whenever a UI function
      // or property is added or removed.
      EXPECT_EQ(c.functions.size(), 68u);
      EXPECT_EQ(c.properties.size(), 25u);
      // The exported entries as they stand, though some describe the calls otherwise.
      const struct
      {
        const char* name;
        std::vector<std::string> params, returns;
        const char* sentence;
      } kEntries[] = {
        {"DeleteWidget", {"widget : Widget"}, {}, "Destroys a widget and all its children."},
        {"MoveWidgetInto", {"widget : Widget", "target : Widget"}, {}, "Moves widget to become the last child of target."},
        {"MoveWidgetBy", {"widget : Widget", "delta : int"}, {}, "Shifts widget by delta positions among its siblings."},
        {"ResetLua", {}, {}, "Closes and reopens the Lua state, hot-reloading all UI scripts."},
        // A joined world's editor starts wait for the user's own press or key: the two texts say so.
        {"OpenLuaFile", {"path : string"}, {},
         "Opens a Lua file in the IDE. On a client joined to a world over the network it works only while the script "
         "handles the user's own press or key on the UI (a widget event), one program started per press; otherwise "
         "nothing is opened and the log says so once a session."},
        {"OpenWindowLuaFile", {"window : Window"}, {},
         "Opens the Lua script file associated with a window. With create true a window without one gets a copy of "
         "the window template in the program's UI folder first; a world's scripts (on a client joined to a world "
         "over the network) may not ask for that: the call raises an error. On a client joined to a world over the "
         "network it works only while the script handles the user's own press or key on the UI (a widget event), one "
         "program started per press; otherwise nothing is opened and the log says so once a session."},
        {"DebugWidgetInfo", {"widget : Widget"}, {}, "Logs debug info for a widget to the console."},
      };
      for (const auto& e : kEntries) {
        SCOPED_TRACE(e.name);
        const auto f = std::find_if(c.functions.begin(), c.functions.end(), [&](const auto& x) { return x.name == e.name; });
        // Stops the test here when the name is not listed, because the lines below dereference f.
        ASSERT_NE(f, c.functions.end());
        EXPECT_EQ(f->params, e.params);
        EXPECT_EQ(f->returns, e.returns);
        EXPECT_EQ(f->description, e.sentence);
      }
      // The whole definition is matched, so a change to the property's name, its type or its
      // readonly mark makes the search fail.
      const auto event = std::find_if(c.properties.begin(), c.properties.end(), [](const auto& p) {
        return p.definition == "WidgetEvent : table<string, int> : readonly";
      });
      ASSERT_NE(event, c.properties.end());
      EXPECT_EQ(event->description, "Widget event name -> enum value ('OnPress', ...); WidgetEventName is the reverse mapping.");
    }
  // Members take the manager object: the dot form is refused by the binding.
  EXPECT_NE(Run("UI.GetWindows()").find("use ':' for accessing member functions"), std::string::npos);
  EXPECT_EQ(Run("assert(#UI:GetWindows() == 2 and UI:GetWindows()[1].type == 'Window')"), "");
  // Nothing is bound on a state without the UI.
  lb::State server;
  // With false as the second argument the call binds nothing, and reading the global UI gives nil
  // instead of a table.
  UI::LuaReg(server, false);
  lua_getglobal(server, "UI");
  EXPECT_TRUE(lua_isnil(server, -1));
}

// Runs each bad call and looks for two things: the expected text in the error, and a snapshot
// equal to the one taken before the first call.
TEST_F(UIManageTest, RefusedCallsRaiseTheirTextAndChangeNothing)
{
  // With Def registered, the 'Def' cases get past the check of the source and fail on their target
  // instead.
  ui->WindowList().mWindowDefinitions["Def"] = MakeAsset(KETYPE_LuaFile);
  // This window comes from CreateWindow and has no Lua file, which is what AddSubWindow(plain,
  // panel) is refused for.
  Global("plain", ui->CreateWindow("plain"));
  // The global keeps a handle to a panel that the next line destroys. The cases with dead show
  // that such a handle is answered with the same text as nil.
  Global("dead", static_cast<Panel*>(panel->AddByType(Panel::kType)));
  ASSERT_EQ(Run("UI:DeleteWidget(dead)"), "");
  lb::Push(L, MakeAsset(KETYPE_LuaFile));
  lua_setglobal(L, "luaAsset");
  lb::Push(L, MakeAsset(Atlas::kType));
  lua_setglobal(L, "atlas");
  // error is searched for inside the message, not compared with all of it, since Lua messages
  // usually start with the chunk and line.
  struct Case
  {
    const char* code;
    std::string error;
  };
  // Takes the type's printed name from the registry, so the expected text follows the name used in
  // the message.
  const std::string atlasName = KETypeGetName(Atlas::kType);
  // Some rows also fix the order of checks. AddWidget('Foo', nil) has both a bad type and no
  // target and reports the type, so the type is checked first. AddButton(vb) and AddLabel(nil,
  // 'x') report as UI::AddWidget, which means the typed adders share that function's checks.
  const Case cases[] = {
    {"UI:AddWidget('Foo', nil)", "UI::AddWidget: invalid widget type: Foo"},
    {"UI:AddWidget('Foo', panel, true, false)", "UI::AddWidget: invalid widget type: Foo"},
    {"UI:AddWidget('Button', nil)", "UI::AddWidget: must specify target widget"},
    {"UI:AddWidget('Button', 5)", "UI::AddWidget: must specify target widget"},
    {"UI:AddWidget('Button', dead)", "UI::AddWidget: must specify target widget"},
    {"UI:AddWidget('Button', label)", "UI::AddWidget: target widget must be container when 'putInside' was specified"},
    {"UI:AddButton(vb)", "UI::AddWidget: target widget must be container when 'putInside' was specified"},
    {"UI:AddLabel(nil, 'x')", "UI::AddWidget: must specify target widget"},
    {"UI:AddSubWindow(5, panel)", "UI::AddSubWindow: expected a window, registered name, or LuaFile asset"},
    {"UI:AddSubWindow(label, panel)", "UI::AddSubWindow: expected a window, registered name, or LuaFile asset"},
    {"UI:AddSubWindow('Def', nil)", "UI::AddSubWindow: must specify target widget"},
    {"UI:AddSubWindow('Def', label, true)", "UI::AddSubWindow: target widget must be container"},
    {"UI:AddSubWindow(plain, panel)", "UI::AddSubWindow: source window has no Lua definition: plain"},
    {"UI:AddSubWindow(nil, panel)", "UI::AddSubWindow: expected a window, registered name, or LuaFile asset"},
    {"UI:AddSubWindow(atlas, panel)", "UI::AddSubWindow: expected a LuaFile asset, got " + atlasName},
    {"UI:AddSubWindow(luaAsset, vb)", "UI::AddSubWindow: target widget must be container"},
    {"UI:AddWindow(nil)", "expected a LuaFile Asset, got nil"},
    {"UI:AddWindow(atlas)", "LuaFile"},
    {"UI:OpenWindow(nil)", "UI::OpenWindow: must specify window"},
    {"UI:OpenWindow(label, true, true)", "UI::OpenWindow: must specify window"},
    {"UI:OpenWindow('nope')", "UI::OpenWindow: invalid window name: nope"},
    {"UI:OpenWindow('nope', true, false)", "UI::OpenWindow: invalid window name: nope"},
    {"UI:CloseWindow(nil)", "UI::CloseWindow: must specify window"},
    {"UI:ToggleWindow(nil)", "UI::ToggleWindow: must specify window"},
    {"UI:ToggleWindow(label)", "UI::ToggleWindow: must specify window"},
    {"UI:CloseAllWindows(nil)",
     "UI::CloseAllWindows: the except window is nil (omit the argument to close all windows)"},
    {"UI:DeleteWindow(panel)", "UI::DeleteWindow: must specify window"},
    {"UI:BringToFront(nil)", "UI::BringToFront: must specify window"},
    {"UI:FocusWindow('main')", "UI::FocusWindow: must specify window"},
    {"UI:PopupWindow(nil, label, Vec2(0, 0), Vec2(0, 0))", "UI::PopupWindow: must specify window"},
    {"UI:PopupWindow(side, nil, Vec2(0, 0), Vec2(0, 0))", "UI::PopupWindow: must specify from widget"},
    {"UI:PopupWindow(side, label)", "UI::PopupWindow: must specify from window"},
    {"UI:PopupWindow(side, label, 1, 2)", "sol: no matching function call"},
    {"UI:CanMoveWidgetInto(nil, nil)", "UI::CanMoveWidgetInto: must specify widget"},
    {"UI:CanMoveWidgetInto(label, nil)", "UI::CanMoveWidgetInto: must specify target widget"},
    {"UI:MoveWidgetInto(dead, panel)", "UI::MoveWidgetInto: must specify widget"},
    {"UI:MoveWidgetInto(label, 'panel')", "UI::MoveWidgetInto: must specify target widget"},
    {"UI:MoveWidgetBy(nil, label)", "UI::MoveWidgetBy: must specify widget"},
    {"UI:MoveWidgetBy(label, 1)", "UI::MoveWidgetBy: must specify target widget"},
    {"UI:CloneWidget(nil)", "UI::CloneWidget: must specify widget"},
    {"UI:DeleteWidget({})", "UI::DeleteWidget: invalid widget"},
    {"UI:DeleteWidgets(nil)", "UI::DeleteWidgets: invalid widget"},
    {"UI:FocusWidget(5)", "UI::FocusWidget: invalid widget"},
    {"UI:FocusWidget(dead)", "UI::FocusWidget: invalid widget"},
    {"UI:ClickWidget('label')", "UI::ClickWidget: invalid widget"},
    {"UI:OnColorPick(5)", "expected Color, Vec4 or Vec3"},
  };
  // Taken once, after the setup above. Since every case is compared with this same string, a
  // change left behind by one case would also fail the cases after it.
  const std::string before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string error = Run(c.code);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(Snapshot(), before);
  }
}

// Follows the position of each new widget in its parent's child list. The cases build on each
// other, so their order and indexes belong together.
TEST_F(UIManageTest, CreatedWidgetsLandWhereAsked)
{
  // label is the panel's only child at this point, and its index moves as widgets are put in front
  // of it.
  Widget* first = label;
  // A null parent means the test accepts whatever parent the widget got, and index -2 stands for
  // the last child, whatever its number.
  struct Case
  {
    const char* code;
    Widget* parent;
    int index; // in parent's children; -1: no widget made
    uint16_t type;
  };
  // The third argument puts the widget inside the target or beside it, the fourth puts it first or
  // before. The panel starts as [label]. Appending gives [Button, at 1]; inside and first gives a
  // Button at 0; after label, now at 1, gives the Checkbox at 2; before label gives the Slider at
  // 1. A top-level window has no parent to stand beside, so that call returns nil.
  const Case cases[] = {
    {"r = UI:AddButton(panel)", panel, 1, Button::kType},
    {"r = UI:AddWidget('Button', panel, true, true)", panel, 0, Button::kType},
    {"r = UI:AddWidget('Checkbox', label, false, false)", panel, 2, Checkbox::kType},
    {"r = UI:AddWidget('Slider', label, false, true)", panel, 1, Slider::kType},
    {"r = UI:AddWidget('Window', panel)", panel, -2, Window::kType}, // the last child
    {"r = UI:AddWidget('Button', main, false, false)", nullptr, -1, 0},
    {"r = UI:AddButton(UI:AddButtonPanel(main))", nullptr, 0, Button::kType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(Run(c.code), "");
    Widget* made = R();
    if (c.index == -1) {
      EXPECT_EQ(made, nullptr);
      continue;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), c.type);
    // For the ButtonPanel case the parent was created inside the chunk and has no C++ variable, so
    // it is read from the new widget.
    Widget* parent = c.parent ? c.parent : made->mParent;
    ASSERT_EQ(made->mParent, parent);
    const int index = c.index == -2 ? static_cast<int>(parent->mChildren.size()) - 1 : c.index;
    EXPECT_EQ(parent->GetChildIndex(made), index);
    // The pushed value is typed as the widget's own class.
    EXPECT_EQ(Run("assert(getmetatable(r).ketypestr == r.type)"), "");
  }
  // One Button and the Slider went in front of label, moving it from 0 to 2; the others landed
  // behind it.
  EXPECT_EQ(panel->GetChildIndex(first), 2);
  // Each typed adder makes its own class as the parent's last child.
  const std::pair<const char*, uint16_t> adders[] = {
    {"Button", 301},   {"ButtonPanel", 312}, {"Checkbox", 305}, {"Colorbox", 311}, {"Graph", 335},
    {"Header", 304},   {"Inputbox", 306},    {"InterpEdit", 336}, {"Label", 307},  {"Panel", 303},
    {"Selectbox", 310}, {"Separator", 334},  {"Slider", 309},   {"Vectorbox", 308},
  };
  for (const auto& [cls, id] : adders) {
    SCOPED_TRACE(cls);
    // For Button the chunk reads: r = UI:AddButton(side); assert(r.type == 'Button').
    ASSERT_EQ(Run(std::string("r = UI:Add") + cls + "(side); assert(r.type == '" + cls + "')"), "");
    EXPECT_EQ(R()->GetType(), id);
    EXPECT_EQ(side->mChildren.back().get(), R());
  }
  // A name is a plain assignment; an empty one keeps the class's.
  ASSERT_EQ(Run("r = UI:AddLabel(panel, 'caption')"), "");
  EXPECT_EQ(R()->mName, "caption");
  ASSERT_EQ(Run("r = UI:AddLabel(panel, '')"), "");
  // A fresh Label supplies the expected default, so the test does not depend on what that name is.
  EXPECT_EQ(R()->mName, Label().mName);
}

// One long sequence in which each step starts from the state the previous one left: which window
// is active, which are hidden and what r holds.
TEST_F(UIManageTest, WindowsOpenCloseStackAndDelete)
{
  // AddWindow's three forms make script windows at the end of both lists.
  ASSERT_EQ(Run("a = UI:AddWindow(); b = UI:AddWindow('Tools')"), "");
  lb::Push(L, MakeAsset(KETYPE_LuaFile));
  lua_setglobal(L, "luaAsset");
  ASSERT_EQ(Run("c = UI:AddWindow(luaAsset); assert(c.type == 'Window')"), "");
  // The list now reads main, side, a, b, c, so b, named Tools, is at index 3 and c at index 4. The
  // checks below use these positions.
  ASSERT_EQ(ui->WindowList().mWindows.size(), 5u);
  const auto linked = MakeAsset(KETYPE_LuaFile);
  lb::Push(L, AssetLink(linked));
  lua_setglobal(L, "luaLink");
  // The link form is made and deleted in one chunk, so the count stays at five for the checks that
  // follow.
  ASSERT_EQ(Run("UI:DeleteWindow(UI:AddWindow(luaLink))"), "");
  EXPECT_EQ(ui->WindowList().mWindows.size(), 5u);
  EXPECT_EQ(ui->WindowList().mWindows[3]->mName, "Tools");
  EXPECT_EQ(ui->WindowList().mWindows[3]->GetTitle(), "Tools");
  // Starts at 2 to skip main and side, which were created from C++ and not by a script.
  for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(ui->WindowList().mWindows[i]->scriptCreated) << i;
  EXPECT_FALSE(ui->WindowList().mWindows[4]->luaFile.mAsset == nullptr);
  EXPECT_EQ(Run("local t = UI:GetWindows(); assert(#t == 5 and t[4].text == 'Tools')"), "");
  // Borrowed from the list, which owns the window. It stays good because Tools is never deleted in
  // this test.
  Window* tools = ui->WindowList().mWindows[3].get();

  // OpenWindow by name finds the script window; a sub-window of that name is not found.
  tools->SetVisible(false);
  // Without further arguments OpenWindow both shows the window and makes it the active one.
  ASSERT_EQ(Run("UI:OpenWindow('Tools')"), "");
  EXPECT_TRUE(tools->IsVisible());
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), tools);
  // Inner is registered as a definition and exists as a sub-window, yet OpenWindow refuses the
  // name: it looks among top-level windows and does not create one from a definition.
  ui->WindowList().mWindowDefinitions["Inner"] = MakeAsset(KETYPE_LuaFile);
  ASSERT_EQ(Run("r = UI:AddSubWindow('Inner', panel)"), "");
  EXPECT_NE(Run("UI:OpenWindow('Inner')").find("invalid window name: Inner"), std::string::npos);

  // Closing the active window keeps it active and stacked; the window forms of OpenWindow.
  ASSERT_EQ(Run("UI:CloseWindow(b)"), "");
  EXPECT_FALSE(tools->IsVisible());
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), tools);
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), tools);
  // The second argument decides whether the opened window becomes active. With false Tools stays
  // active although side is shown; with true in the next call side takes over.
  ASSERT_EQ(Run("UI:OpenWindow(side, false, false)"), "");
  EXPECT_TRUE(side->IsVisible());
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), tools);
  ASSERT_EQ(Run("UI:OpenWindow('side', true, false)"), "");
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), side);
  ASSERT_EQ(Run("UI:OpenWindow(main)"), "");
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), main);
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), main);

  // OpenWindow turns a popup back into an ordinary window.
  ui->PopupWindow(side, main, Vec2f(1, 1));
  ASSERT_TRUE(side->IsPopup());
  ASSERT_EQ(Run("UI:OpenWindow(side)"), "");
  EXPECT_FALSE(side->IsPopup());
  // A popup is set to stay on top. The flag is cleared here so that side stacks like the other
  // windows in the steps below.
  side->SetStayOnTop(false);

  // FocusWindow and BringToFront leave keyboard focus and visibility alone.
  ui->InputFocus().SetFocus(label, &label->mFrame);
  side->SetVisible(false);
  ASSERT_EQ(Run("UI:FocusWindow(side)"), "");
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), side);
  EXPECT_EQ(ui->InputFocus().GetFocused(), label);
  EXPECT_FALSE(side->IsVisible());
  ASSERT_EQ(Run("UI:BringToFront(a)"), "");
  // Index 2 is window a, the one just brought to the front.
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), ui->WindowList().mWindows[2].get());
  EXPECT_FALSE(side->IsVisible());

  // CloseAllWindows(except) leaves `except` as it is (hidden stays hidden); the sub-window
  // keeps its state; without an argument every top-level window is hidden.
  Window* sub = static_cast<Window*>(R());
  // side was hidden a few steps earlier and main is opened just before the call, so one check
  // shows that the exception is not reopened and the other that a visible window is closed.
  ASSERT_EQ(Run("UI:OpenWindow(main); UI:CloseAllWindows(side)"), "");
  EXPECT_FALSE(side->IsVisible());
  EXPECT_FALSE(main->IsVisible());
  EXPECT_TRUE(sub->IsVisible());
  ASSERT_EQ(Run("UI:OpenWindow(side); UI:CloseAllWindows(side)"), "");
  EXPECT_TRUE(side->IsVisible());
  ASSERT_EQ(Run("UI:CloseAllWindows()"), "");
  for (const auto& w : ui->WindowList().mWindows) EXPECT_FALSE(w->IsVisible()) << w->mName;
  EXPECT_TRUE(sub->IsVisible());

  // DeleteWindow drops the window from both lists and its focus; DeleteWidget refuses it.
  ASSERT_EQ(Run("assert(UI:DeleteWidget(main) == false)"), "");
  // Refusal here is a false result, not a raised error, and the window lives on until DeleteWindow
  // is called.
  EXPECT_FALSE(main->mDestroyed);
  ASSERT_EQ(Run("UI:DeleteWindow(main)"), "");
  // The global main still holds the object, so its flag can be read after the deletion.
  EXPECT_TRUE(main->mDestroyed);
  // The focus was on label, inside main, and had to go together with its window.
  EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
  EXPECT_EQ(std::count(ui->WindowList().mWindowStack.begin(), ui->WindowList().mWindowStack.end(), main), 0);
  EXPECT_EQ(Run("assert(#UI:GetWindows() == 4)"), "");
  // The destroyed window as an argument counts as none.
  EXPECT_NE(Run("UI:OpenWindow(main)").find("must specify window"), std::string::npos);
}

// The app's own window (the client's notices) is no world's: no call lists, finds, stacks,
// closes or deletes it or reaches into it, even given its object (which no call hands out).
TEST_F(UIManageTest, AWindowHiddenFromScriptsIsNoWorldsToListDeleteOrRestack)
{
  // Created from C++ like an app window and marked afterwards. The flags are set before the
  // snapshot, so they are part of the state every case must preserve.
  Window* notices = ui->CreateWindow("__client_notices");
  notices->hiddenFromScripts = true;
  // Keeps the window last in the stack, which each case checks, so a call that lowered it or
  // raised another window above it would be noticed.
  notices->SetStayOnTop(true);
  notices->noInput = true;
  ui->ShowWindow(notices, false, true);
  Label* line = static_cast<Label*>(notices->AddByType(Label::kType));
  line->SetText("The world's scripts are stopped: ...");
  // Handing the objects to Lua on purpose shows that the calls test the window itself and do not
  // rely on its name being hard to find.
  Global("notices", notices);
  Global("line", line);
  const std::string before = Snapshot();
  // A hidden window or a widget in it is treated like a missing argument, so the texts match those
  // for nil. CloseAllWindows(notices) is therefore refused rather than closing everything without
  // an exception. AddSubWindow('x', notices) complains about the target although 'x' is not
  // registered either, so the target is checked before the name.
  const struct
  {
    const char* code;
    const char* error; // "" when the call runs and leaves the window as it was
  } kCases[] = {
    {"assert(#UI:GetWindows() == 2); for _, w in ipairs(UI:GetWindows()) do assert(w.name ~= '__client_notices') end", ""},
    {"assert(UI:WindowByName('__client_notices') == nil)", ""},
    {"assert(UI:HoveredWidget() == nil and UI:SelectedWidget() == nil)", ""},
    {"for _, row in ipairs(UI:GetUIStats()) do assert(row[1] ~= '__client_notices') end", ""},
    {"UI:OpenWindow('__client_notices')", "UI::OpenWindow: invalid window name: __client_notices"},
    {"UI:DeleteWindow(notices)", "UI::DeleteWindow: must specify window"},
    {"UI:BringToFront(notices)", "UI::BringToFront: must specify window"},
    {"UI:CloseWindow(notices)", "UI::CloseWindow: must specify window"},
    {"UI:FocusWindow(notices)", "UI::FocusWindow: must specify window"},
    {"UI:ToggleWindow(notices)", "UI::ToggleWindow: must specify window"},
    {"UI:OpenWindow(notices, true, false)", "UI::OpenWindow: must specify window"},
    {"UI:PopupWindow(notices, label)", "UI::PopupWindow: must specify window"},
    {"UI:CloseAllWindows(notices)", "UI::CloseAllWindows: the except window is nil"},
    {"UI:DeleteWidget(line)", "UI::DeleteWidget: invalid widget"},
    {"UI:DeleteWidgets(notices)", "UI::DeleteWidgets: invalid widget"},
    {"UI:AddLabel(notices)", "UI::AddWidget: must specify target widget"},
    {"UI:MoveWidgetInto(line, panel)", "UI::MoveWidgetInto: must specify widget"},
    {"UI:MoveWidgetInto(label, notices)", "UI::MoveWidgetInto: must specify target widget"},
    {"UI:CloneWidget(notices)", "UI::CloneWidget: must specify widget"},
    {"UI:SelectWidget(line)", "UI::SelectWidget: invalid widget"},
    {"UI:FocusWidget(line)", "UI::FocusWidget: invalid widget"},
    {"UI:ClickWidget(line)", "UI::ClickWidget: invalid widget"},
    {"UI:AddSubWindow('x', notices)", "UI::AddSubWindow: must specify target widget"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const std::string error = Run(c.code);
    // Tests the first character: an empty expected text means that the chunk has to run without an
    // error.
    if (*c.error) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else EXPECT_EQ(error, "");
    // Snapshot reads the C++ lists directly, so the hidden window is included although
    // UI:GetWindows() leaves it out.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(notices->mDestroyed);
    EXPECT_TRUE(notices->IsVisible());
    EXPECT_TRUE(notices->stayOnTop);
    EXPECT_FALSE(notices->stayOnBottom);
    EXPECT_EQ(ui->WindowList().mWindowStack.back(), notices);
    ASSERT_EQ(notices->mChildren.size(), 1u);
  }
  // Closing every window closes the world's own.
  ASSERT_EQ(Run("UI:CloseAllWindows()"), "");
  // Without an argument the call hides main and passes over notices, which stays visible.
  EXPECT_FALSE(main->IsVisible());
  EXPECT_TRUE(notices->IsVisible());
  ASSERT_EQ(Run("UI:OpenWindow(side); UI:CloseAllWindows(side)"), "");
  EXPECT_TRUE(notices->IsVisible());
  // A world's window of the same name is its own, found by its name.
  Window* own = ui->CreateWindow("__client_notices");
  // Two windows now share the name. The lookup skips the hidden one, although it was created
  // first, and returns the new one.
  EXPECT_EQ(ui->FindWindowByName("__client_notices"), own);
}

// Covers the three kinds of source, a registered name, a window with a script and a LuaFile asset,
// and what the last argument does to the result.
TEST_F(UIManageTest, SubWindowForms)
{
  ui->WindowList().mWindowDefinitions["Def"] = MakeAsset(KETYPE_LuaFile);
  // made is false where the call returns nil; open repeats the third argument of the call, false
  // when it is left out.
  struct Case
  {
    const char* code;
    bool made;
    bool open;
  };
  // Made from a LuaFile asset, so it has the script definition that a source window needs. A
  // window from CreateWindow would raise an error here.
  Window* scripted = ui->CreateWindowFromLuaFile(MakeAsset(KETYPE_LuaFile));
  scripted->mName = "scripted";
  Global("scripted", scripted);
  lb::Push(L, MakeAsset(KETYPE_LuaFile));
  lua_setglobal(L, "luaAsset");
  // An unregistered name returns nil without an error once the target is valid, unlike a bad
  // window argument, which raises one.
  const Case cases[] = {
    {"r = UI:AddSubWindow('Def', panel, true)", true, true},
    {"r = UI:AddSubWindow('Def', panel)", true, false},
    {"r = UI:AddSubWindow('Unknown', panel, true)", false, false},
    {"r = UI:AddSubWindow(scripted, panel, true)", true, true},
    {"r = UI:AddSubWindow(luaAsset, panel, false)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t children = panel->mChildren.size();
    // Compared after the call to show that a sub-window is not added to the top-level list but to
    // mSubWindows.
    const size_t windows = ui->WindowList().mWindows.size();
    ASSERT_EQ(Run(c.code), "");
    auto* sub = static_cast<Window*>(R());
    EXPECT_EQ(ui->WindowList().mWindows.size(), windows);
    if (!c.made) {
      EXPECT_EQ(sub, nullptr);
      EXPECT_EQ(panel->mChildren.size(), children);
      continue;
    }
    ASSERT_NE(sub, nullptr);
    // The sub-window goes to the front, ahead of label and of the sub-windows from earlier cases.
    EXPECT_EQ(panel->GetChildIndex(sub), 0);
    EXPECT_FALSE(sub->header);
    EXPECT_NE(std::find(ui->WindowList().mSubWindows.begin(), ui->WindowList().mSubWindows.end(), sub), ui->WindowList().mSubWindows.end());
    // Opened in place, the sub-window flows with its parent: inline position, width as a
    // percentage, height from its content and no scrolling of its own. When it is not opened, at
    // least one of these three settings differs.
    const bool inlineFull = sub->mFrame.posType == static_cast<uint8_t>(UIPosType::Inline) &&
                            sub->mFrame.sizeTypeX == static_cast<uint8_t>(UISizeType::Percent) &&
                            sub->mFrame.sizeTypeY == static_cast<uint8_t>(UISizeType::ByContent);
    EXPECT_EQ(inlineFull, c.open);
    if (c.open) {
      EXPECT_TRUE(!sub->scrollX && !sub->scrollY);
    }
  }
}

// Checks the arithmetic of the popup position, the opener it records and the place it takes in the
// stack.
TEST_F(UIManageTest, PopupsAreAnchoredToTheAnchorRectangle)
{
  // With a scale of 2 an offset in the script's units counts double in the result, which sets
  // offsets apart from anchors.
  ui->mScale = 2.0f;
  // The rectangle is left, top, right, bottom: 200 wide and 30 high. It is set by hand, so no
  // layout has to run.
  label->mFrame.rect = {100, 50, 300, 80};
  struct Case
  {
    const char* code;
    Vec2f pos;
  };
  // The anchor picks a point on the rectangle and the offset is scaled and added. Anchor x runs
  // from left to right, y from bottom (0) to top (1). First case: x = 100, y = 80 + 4 * 2 = 88.
  // Third: x = 200 - 10 * 2 = 180, y = 65. In the last case 0/0 and 1/0 are no finite numbers and
  // count as 0, giving the bottom left corner 100, 80.
  const Case cases[] = {
    {"UI:PopupWindow(side, label, Vec2(0, 0), Vec2(0, 4))", {100, 88}},
    {"UI:PopupWindow(side, label, Vec2(1, 1), Vec2(0, 0))", {300, 50}},
    {"UI:PopupWindow(side, label, Vec2(0.5, 0.5), Vec2(-10, 0))", {180, 65}},
    {"UI:PopupWindow(side, label, Vec2(0/0, 1/0), Vec2(0, 0))", {100, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared each time so that the check of the opener proves this call set it and not an earlier
    // one.
    side->opener.reset();
    ASSERT_EQ(Run(c.code), "");
    EXPECT_EQ(side->mFrame.pos.x, c.pos.x);
    EXPECT_EQ(side->mFrame.pos.y, c.pos.y);
    EXPECT_TRUE(side->IsVisible() && side->stayOnTop);
    // The anchor is a label, but the opener recorded is the window it belongs to.
    EXPECT_EQ(side->opener.lock().get(), main);
    EXPECT_EQ(side->mFrame.posType, static_cast<uint8_t>(UIPosType::Fixed));
    EXPECT_EQ(side->relativeTo, UIRelativeTo::Window);
    EXPECT_EQ(ui->WindowList().mWindowStack.back(), side);
  }
  // From a window: at the mouse, owned by that window.
  Input::Get().mUIMousePosF = Vec2f(42, 24);
  Window* third = ui->CreateWindow("third");
  Global("third", third);
  ASSERT_EQ(Run("UI:PopupWindow(third, side)"), "");
  EXPECT_EQ(third->opener.lock().get(), side);
  // The mouse position is used as it is: 42 stays 42 although the scale is still 2.
  EXPECT_EQ(third->mFrame.pos.x, 42);
  EXPECT_EQ(third->mFrame.pos.y, 24);
  Input::Get().mUIMousePosF = Vec2f(0, 0);
}

// First asks about moves that are mostly refused, then carries out allowed ones and follows the
// child order.
TEST_F(UIManageTest, MovingWidgets)
{
  // Added straight to the Vectorbox, this label counts as a part of a compound widget, which
  // scripts may not move out.
  Widget* part = vectorbox->AddChild<Label>();
  Global("part", part);
  Global("inner", panel->AddByType(Panel::kType));
  Global("button", main->AddByType(Button::kType));
  struct Case
  {
    const char* widget;
    const char* target;
    bool can;
  };
  // The refused rows each have their own reason: a widget cannot go into its own descendant or
  // into itself, a part cannot leave its compound widget, a Vectorbox and a Button take no
  // children from scripts, and a top-level window cannot be put into a panel.
  const Case cases[] = {
    {"label", "side", true},  {"panel", "inner", false}, {"panel", "panel", false}, {"part", "panel", false},
    {"label", "vb", false},   {"side", "panel", false},  {"label", "button", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.widget) + " into " + c.target);
    const std::string before = Snapshot();
    ASSERT_EQ(Run(std::string("assert(UI:CanMoveWidgetInto(") + c.widget + ", " + c.target + ") == " +
                  (c.can ? "true)" : "false)")),
              "");
    // Only refused moves are tried, so label is still in the panel for the later rows.
    // MoveWidgetInto answers them with false and no error.
    if (!c.can) {
      ASSERT_EQ(Run(std::string("assert(UI:MoveWidgetInto(") + c.widget + ", " + c.target + ") == false)"), "");
      EXPECT_EQ(Snapshot(), before);
    }
  }
  // Into: the first child, also when the target has children already.
  ASSERT_EQ(Run("assert(UI:MoveWidgetInto(button, panel))"), "");
  // The panel held label and inner, so the button at index 0 has pushed both back by one.
  EXPECT_EQ(panel->mChildren[0]->GetType(), Button::kType);
  EXPECT_EQ(panel->mChildren[0]->mWindow, main);
  ASSERT_EQ(Run("assert(UI:MoveWidgetInto(label, side))"), "");
  EXPECT_EQ(label->mParent, side);
  // mWindow has to change along with mParent, because label now belongs to another top-level
  // window.
  EXPECT_EQ(label->mWindow, side);
  // By: directly after the target in the target's parent.
  ASSERT_EQ(Run("assert(UI:MoveWidgetBy(label, button))"), "");
  EXPECT_EQ(label->mParent, panel);
  // The panel reads button, inner before the move. label goes directly behind button, so it gets
  // index 1.
  EXPECT_EQ(panel->GetChildIndex(label), 1);
  // Placing panel beside label would make the panel its own child, and part may not leave its
  // Vectorbox; both calls return false.
  ASSERT_EQ(Run("assert(UI:MoveWidgetBy(panel, label) == false and UI:MoveWidgetBy(part, label) == false)"), "");
  EXPECT_EQ(part->mParent, vectorbox);
}

// Walks through copying, emptying and focusing. The steps share the panel, so the children left by
// one are what the next works on.
TEST_F(UIManageTest, CloneDeleteAndFocus)
{
  // A copy of a plain widget lands after it; a part of a compound widget has none.
  Global("part", vectorbox->AddChild<Label>());
  label->mName = "original";
  ASSERT_EQ(Run("r = UI:CloneWidget(label)"), "");
  ASSERT_NE(R(), nullptr);
  EXPECT_EQ(R()->mName, "original");
  // The panel had only label, at 0, so the copy directly behind it is at 1.
  EXPECT_EQ(panel->GetChildIndex(R()), 1);
  ASSERT_EQ(Run("r = UI:CloneWidget(part)"), "");
  EXPECT_EQ(R(), nullptr);
  // A window copy is a new top-level script window: a fresh instance of the script when it
  // has one, otherwise a copy of the record (its name included).
  Window* scripted = ui->CreateWindowFromLuaFile(MakeAsset(KETYPE_LuaFile));
  scripted->mName = "scripted";
  Global("scripted", scripted);
  // The first source has a Lua file and the second has none, which takes both ways of copying a
  // window.
  for (const auto& [source, name] : {std::pair{"scripted", "scripted"}, std::pair{"side", "side"}}) {
    SCOPED_TRACE(source);
    const size_t windows = ui->WindowList().mWindows.size();
    ASSERT_EQ(Run(std::string("r = UI:CloneWidget(") + source + ")"), "");
    ASSERT_EQ(ui->WindowList().mWindows.size(), windows + 1);
    EXPECT_EQ(R(), ui->WindowList().mWindows.back().get());
    EXPECT_EQ(R()->mName, name);
    EXPECT_TRUE(ui->WindowList().mWindows.back()->scriptCreated);
  }
  // The loop copied side last, so the last window is the copy without a script. The one before it
  // is the copy of scripted and shares that window's asset.
  EXPECT_EQ(ui->WindowList().mWindows.back()->luaFile.mAsset, nullptr);
  EXPECT_EQ(ui->WindowList().mWindows[ui->WindowList().mWindows.size() - 2]->luaFile.mAsset, scripted->luaFile.mAsset);

  // DeleteWidgets empties the parent without a log line; deleting a dead widget is true.
  ke::test::LogCapture log;
  // Keeps a handle to label beyond the emptying of the panel, to have a destroyed widget to delete
  // once more.
  Global("gone", panel->mChildren[0].get());
  ASSERT_EQ(Run("UI:AddButton(panel); UI:DeleteWidgets(panel)"), "");
  EXPECT_TRUE(panel->mChildren.empty());
  EXPECT_EQ(log.Texts(), std::vector<std::string>{});
  EXPECT_EQ(Run("assert(UI:DeleteWidget(gone) == true and gone.isDestroyed)"), "");
  ASSERT_EQ(Run("UI:DeleteWidgets(vb)"), ""); // the parts of a compound widget go too
  EXPECT_TRUE(vectorbox->mChildren.empty());

  // A child that cannot be removed ends the loop with the guard's line instead of spinning.
  Widget* stuck = panel->AddByType(Label::kType);
  // The panel still lists the child, but the child no longer names it as its parent, so removing
  // it fails each time it is tried.
  stuck->mParent = nullptr;
  log.Reset();
  ASSERT_EQ(Run("UI:DeleteWidgets(panel)"), "");
  // Puts the link back before anything else, so that TearDown destroys a consistent tree.
  stuck->mParent = panel;
  EXPECT_EQ(panel->mChildren.size(), 1u);
  const std::vector<ke::test::LogLine> lines = log.Lines();
  // Needed before lines.back(), which may not be called on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text,
            "UI::DeleteWidgets: a child widget could not be removed, aborting to avoid an infinite loop");
  EXPECT_EQ(lines.back().func, "ke::ui::UI::DeleteWidgets");
  EXPECT_EQ(lines.back().level, spdlog::level::err);

  // FocusWidget: a widget takes keyboard focus; nil or nothing clears it.
  Global("box", main->AddByType(Inputbox::kType));
  // nil and no argument both mean clearing the focus here, whereas a number or a destroyed widget
  // raises an error in the refusal test. The focus is set again in each round, so the second form
  // has something to clear.
  for (const char* clear : {"UI:FocusWidget(nil)", "UI:FocusWidget()"}) {
    SCOPED_TRACE(clear);
    ASSERT_EQ(Run("UI:FocusWidget(box)"), "");
    EXPECT_EQ(ui->InputFocus().GetFocused()->GetType(), Inputbox::kType);
    ASSERT_EQ(Run(clear), "");
    EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
  }
  // HoveredWidget: nil, then the hovered widget as its own class.
  ASSERT_EQ(Run("assert(UI:HoveredWidget() == nil)"), "");
  // The hover is set from C++ directly, with no mouse movement or layout involved.
  ui->InputFocus().SetHovered(vectorbox, &vectorbox->mFrame);
  ASSERT_EQ(Run("assert(UI:HoveredWidget().type == 'Vectorbox')"), "");
}

// Counts presses in a Lua global and compares the counter after each click, so a click that
// returns false but still fires the event is caught.
TEST_F(UIManageTest, ClickWidgetLandsOnlyWhereAClickWould)
{
  Button* button = static_cast<Button*>(main->AddByType(Button::kType));
  Global("button", button);
  ASSERT_EQ(Run("presses = 0; function onPress() presses = presses + 1 end"), "");
  lua_getglobal(L, "onPress");
  // The handler is given as a Lua function object. It is built from the stack slot before the pop
  // below removes that slot.
  button->SetEventEx(static_cast<uint16_t>(WidgetEvent::OnPress), lb::Object(L, -1));
  lua_pop(L, 1);
  // Reads the counter afresh on each call and leaves the stack as it was.
  auto presses = [this] {
    lua_getglobal(L, "presses");
    const int64_t n = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return n;
  };
  // Never laid out: no rectangle to click.
  ASSERT_EQ(Run("assert(UI:ClickWidget(button) == false)"), "");
  EXPECT_EQ(presses(), 0);

  // main is wide enough for its Vectorbox (400 units), so the button is not pushed out.
  for (Window* w : {main, side}) {
    w->SetPos(Vec2f(w == main ? 0.0f : 490.0f, 0.0f));
    w->SetSize(Vec2f(w == main ? 480.0f : 300.0f, 300.0f), 0);
  }
  // Fills in the frames' rectangles. Before this the button has none, which is why the click above
  // returned false.
  LayoutWindows(LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack);
  ASSERT_GT(button->mFrame.rect[2], button->mFrame.rect[0]);
  ASSERT_EQ(Run("assert(UI:ClickWidget(button))"), "");
  EXPECT_EQ(presses(), 1);
  // A synthetic click has the side effects of a real one: the window becomes active and the button
  // takes the keyboard focus.
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), main);
  EXPECT_EQ(ui->InputFocus().GetFocused(), button);

  // Hidden, disabled, destroyed or covered at its centre: false, nothing fires.
  const std::array<float, 4> r = button->mFrame.rect;
  struct Case
  {
    const char* what;
    std::function<void()> apply, undo;
  };
  const Case cases[] = {
    {"hidden", [&] { button->SetVisible(false); }, [&] { button->SetVisible(true); }},
    {"disabled parent", [&] { main->mEnabled = false; }, [&] { main->mEnabled = true; }},
    {"covered",
     [&] {
       // The window's corner is placed on the button's, so its 300 by 300 area lies over the
       // button's centre. The layout has to run before the click for the new rectangle to count,
       // and Restack deals with the order. This case stands last because its undo restores
       // nothing.
       side->SetPos(Vec2f(r[0], r[1]));
       LayoutWindows(LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack);
       ui->WindowList().Restack(side);
     },
     [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply();
    ASSERT_EQ(Run("assert(UI:ClickWidget(button) == false)"), "");
    EXPECT_EQ(presses(), 1);
    c.undo();
  }
  // A destroyed button gives false, whereas an argument that is no widget at all, such as a
  // string, raises an error.
  ASSERT_EQ(Run("UI:DeleteWidget(button); assert(UI:ClickWidget(button) == false)"), "");
  EXPECT_EQ(presses(), 1);
}

// The colour picker remembers its target by reference, and the target may be removed before a
// colour arrives.
TEST_F(UIManageTest, ColorPickWithoutLiveTargetOnlyForgetsIt)
{
  Colorbox* box = static_cast<Colorbox*>(main->AddByType(Colorbox::kType));
  ui->Overlays().mColorPickTarget = box->mSelf;
  // box is removed while the overlay still refers to it, so the first pick finds a target that is
  // no longer alive.
  main->RemoveChild(box);
  ASSERT_EQ(Run("UI:OnColorPick(Color(1, 0, 0, 1))"), "");
  EXPECT_EQ(ui->Overlays().mColorPickTarget, nullptr);
  // The second pick starts with no target at all and has to run without an error too.
  ASSERT_EQ(Run("UI:OnColorPick(Color(1, 0, 0, 1))"), "");
}

// --- The caps on what a world's scripts make. ---

// Runs code as a chunk of the given script; the error text, or "" when it ran.
std::string RunAs(lua_State* L, const char* script, const std::string& code)
{
  // A chunk name starting with '=' is used by Lua as it stands, without the sign, so
  // "=Scripts/Client/UI/Flood.lua" appears in messages as Scripts/Client/UI/Flood.lua. The length
  // is passed, so the code need not end at a null byte.
  if (luaL_loadbuffer(L, code.data(), code.size(), script) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
    std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return e;
  }
  return "";
}

// Installs a ledger on the state and returns the same object, so that a test can read the counts
// the bindings keep.
std::shared_ptr<ScriptObjectCaps> InstallCaps(lua_State* L, uint64_t widgets, uint64_t textBytes)
{
  ScriptObjectCaps::Limits limits{};
  // Kinds a test does not name get room for 1000, so that only the caps passed in are reached.
  limits.fill(1000);
  limits[size_t(ScriptObjectCaps::Kind::Widgets)] = widgets;
  limits[size_t(ScriptObjectCaps::Kind::WidgetTextBytes)] = textBytes;
  auto caps = std::make_shared<ScriptObjectCaps>(limits);
  ScriptObjectCaps::Install(L, caps);
  return caps;
}

// Floods the UI in each way a script can make widgets and checks the refusal, the count and the
// release of the count after deletion.
TEST_F(UIManageTest, AWorldsWidgetsStopAtTheirCapNamingTheScriptAndCountAgainOnceDeleted)
{
  using K = ScriptObjectCaps::Kind;
  // Six widgets at most. The 1000 bytes for text are ample, so the widget cap is what stops the
  // loops.
  const auto caps = InstallCaps(L, 6, 1000);
  // Every way a script makes widgets is counted, a copied tree by its size.
  struct Case
  {
    const char* loop;
    const char* refusal;
  };
  // Each row loops far beyond the cap, so it ends only by the error. The panel is emptied after
  // each round, so by the clone row it has no children and each copy costs a single widget.
  const Case cases[] = {
    {"UI:AddPanel(panel, 'p')", "UI:AddPanel"},
    {"UI:AddLabel(panel)", "UI:AddLabel"},
    {"UI:AddWidget('Button', panel)", "UI:AddWidget"},
    {"UI:AddWindow('w')", "UI:AddWindow"},
    {"UI:CloneWidget(panel)", "UI:CloneWidget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    const std::string error =
      RunAs(L, "=Scripts/Client/UI/Flood.lua", std::string("for i = 1, 100000 do ") + c.loop + " end");
    // The whole message is compared, including the calling function, the cap and the script's name
    // taken from the chunk.
    EXPECT_EQ(error, std::string(c.refusal) +
                       ": widget limit reached: a world's scripts may hold at most 6 widgets, in "
                       "'Scripts/Client/UI/Flood.lua'");
    EXPECT_LE(caps->Count(K::Widgets), 6u);
    // The count goes with the widgets, though the script's handles still hold them.
    EXPECT_EQ(RunAs(L, "=Scripts/Client/UI/Flood.lua",
                    "UI:DeleteWidgets(panel)\n"
                    "for _, c in ipairs(main.children) do if c.id ~= panel.id and c.id ~= vb.id then "
                    "UI:DeleteWidget(c) end end\n"
                    "for _, w in ipairs(UI:GetWindows()) do if w.name ~= 'main' and w.name ~= 'side' then "
                    "UI:DeleteWindow(w) end end"),
              "");
    // Zero although main, side, panel and vb still stand: they were made before the ledger was
    // installed and carry no charge.
    EXPECT_EQ(caps->Count(K::Widgets), 0u);
    EXPECT_EQ(caps->Count(K::WidgetTextBytes), 0u);
  }
  // A clone of a tree larger than the room left is refused whole: nothing of it stays.
  ASSERT_EQ(RunAs(L, "=Scripts/Client/UI/Flood.lua", "for i = 1, 4 do UI:AddPanel(panel) end"), "");
  // The panel now holds four widgets, so a clone needs five while only two of the six are free.
  const size_t before = main->mChildren.size();
  EXPECT_NE(RunAs(L, "=Scripts/Client/UI/Flood.lua", "UI:CloneWidget(panel)"), "");
  EXPECT_EQ(main->mChildren.size(), before);
  // Still four, so the refused clone kept no charge for a part of its tree.
  EXPECT_EQ(caps->Count(K::Widgets), 4u);
  // The studio's own scripts (a state without a ledger) are not counted.
  ScriptObjectCaps::Install(L, nullptr);
  EXPECT_EQ(RunAs(L, "=Scripts/Studio.lua", "for i = 1, 50 do UI:AddPanel(panel, 'p') end"), "");
  // The four panels made under the cap plus these fifty, many more than the six allowed before.
  EXPECT_EQ(panel->mChildren.size(), 54u);
}

// Text is charged by the byte, whichever property or argument it comes in through, and a refused
// text must change neither the count nor the widget.
TEST_F(UIManageTest, TheTextsAWorldsScriptSetsOnWidgetsStopAtTheirCap)
{
  using K = ScriptObjectCaps::Kind;
  // 100 bytes of text are the cap under test; the 1000 widgets are never reached.
  const auto caps = InstallCaps(L, 1000, 100);
  const char* script = "=Scripts/Client/UI/Texts.lua";
  // Setting a text again replaces its charge.
  ASSERT_EQ(RunAs(L, script, "label.text = string.rep('x', 60)"), "");
  // Were the two texts added up, 60 + 90 = 150 would exceed the cap. It is accepted because the 90
  // replace the 60.
  ASSERT_EQ(RunAs(L, script, "label.text = string.rep('y', 90)"), "");
  EXPECT_EQ(caps->Count(K::WidgetTextBytes), 90u);
  struct Case
  {
    const char* set;
    const char* refusal;
  };
  // Ten bytes are left and each row asks for twenty. In the Selectbox row each value alone would
  // fit, so the list is counted as a sum. Names given to the adders count as text as well, and the
  // error names the property or the function that was used.
  const Case cases[] = {
    {"UI:AddButton(panel).text = string.rep('z', 20)", "Button.text"},
    {"UI:AddLabel(panel).text = string.rep('z', 20)", "Label.text"},
    {"UI:AddInputbox(panel).value = string.rep('z', 20)", "Inputbox.value"},
    {"UI:AddPanel(panel).tooltip = string.rep('z', 20)", "Widget.tooltip"},
    {"UI:AddPanel(panel, string.rep('z', 20))", "UI:AddPanel"},
    {"UI:AddSelectbox(panel).values = {string.rep('z', 10), string.rep('z', 10)}", "Selectbox.values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(RunAs(L, script, c.set), std::string(c.refusal) +
                                         ": widget text limit reached: a world's scripts may hold at most 100 "
                                         "bytes of widget text, in 'Scripts/Client/UI/Texts.lua'");
    // Unchanged after each refusal, so the next row again starts with ten free bytes.
    EXPECT_EQ(caps->Count(K::WidgetTextBytes), 90u);
  }
  EXPECT_EQ(label->GetText(), std::string(90, 'y')) << "a refused text leaves the widget as it was";
  // The label's text goes with it.
  EXPECT_EQ(RunAs(L, script, "UI:DeleteWidget(label)"), "");
  // The widgets the refused rows left in the panel carry no text charge, so deleting label brings
  // the count to zero.
  EXPECT_EQ(caps->Count(K::WidgetTextBytes), 0u);
}

} // namespace
} // namespace ke::ui
