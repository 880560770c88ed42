// The sample plexa's "Widgets" window run by the UI manager with the real window script
// (copied out of the checkout): one widget of each class, the Button's press logs its
// line, the Selectbox opens on each click and takes the chosen row, and the Graph grows
// as Update pushes samples.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/File/FilePath.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace ke::ui {
namespace {

// Gives each test a scratch folder, a fresh Lua state and a UI bound to it. SetUp copies the
// scripts, opens Lua, registers the script classes, publishes the UI and then loads the window
// definitions; TearDown undoes this while Lua is still open. Tests drive the UI by calling Frame
// and judge the script by the lines it logs.
class SampleWidgetsWindowTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id may have left.
    mRoot = fs::temp_directory_path() / ("ke_sample_widgets_" + std::to_string(::getpid()));
    fs::remove_all(mRoot);
    fs::create_directories(mRoot / "Plexa");
    fs::create_directories(mRoot / "Data/UI");
    fs::copy(fs::path(KE_SOURCE_ROOT) / "Data/ScriptSys", mRoot / "ScriptSys", fs::copy_options::recursive);
    const fs::path sample = fs::path(KE_SOURCE_ROOT) / "Data/Sdk/Plexa/Scripts/Client/UI";
    for (const char* name : {"Widgets.lua", "Widgets.lua.qva"}) fs::copy_file(sample / name, mRoot / "Data/UI" / name);
    ASSERT_TRUE(lua.OpenLua(FilePath(mRoot / "Plexa"), FilePath(mRoot / "ScriptSys")));
    ASSERT_TRUE(lua.InitLua());
    ui = std::make_unique<UI>(&lua);
    lua_State* L = lua.GetL();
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
    // This shared pointer has an empty owner: scripts can use the UI, but dropping the reference
    // never deletes it. The fixture's unique_ptr stays the sole owner, so the global must be gone
    // before that is reset.
    lb::Push(L, std::shared_ptr<UI>(std::shared_ptr<UI>(), ui.get()));
    lua_setglobal(L, "UI");
    // A stub, so that cursor changes during a test do not reach the window system.
    ui->Platform().mSetSystemCursor = [](int) {};
    ui->mCursor = 0;
    ASSERT_NE(Assets::Get().AddSource((mRoot / "Data").generic_string() + "/", "App Data", false, false, true, true),
              nullptr);
    // Must follow AddSource, since the Widgets definition comes from the folder added there.
    ui->RefreshLuaWindowDefinitions(false);
  }
  void TearDown() override
  {
    // Order matters from here on: widgets let go of their Lua references while the state is open,
    // then the global is cleared and a full collection runs while the UI still exists. Only then
    // is the UI destroyed, and Lua, which it was given a pointer to, is closed after it.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    lua_State* L = lua.GetL();
    lua_pushnil(L);
    lua_setglobal(L, "UI");
    lua_gc(L, LUA_GCCOLLECT, 0);
    ui.reset();
    LuaDocClass::LuaDocBegin();
    Assets::Get().RemoveAllSources();
    lua.CloseLua();
    fs::remove_all(mRoot);
  }
  void Frame() { ui->LateUpdate(Vec2f(1280.0f, 900.0f)); }
  // Walks the whole tree below w; the type of w itself is not added.
  static void Collect(Widget* w, std::set<uint16_t>& types)
  {
    for (const auto& c : w->mChildren) {
      types.insert(c->GetType());
      Collect(c.get(), types);
    }
  }
  // Matches a whole log text, not a part of one.
  static bool Logged(ke::test::LogCapture& log, const std::string& text)
  {
    const std::vector<std::string> texts = log.Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  fs::path mRoot;
  LuaState lua{false, nullptr};
  std::unique_ptr<UI> ui;
};

TEST_F(SampleWidgetsWindowTest, TheWindowShowsEveryClassAndAnswersClicks)
{
  ke::test::LogCapture log;
  // The definition alone already puts the window in the list, before anything opens it.
  ASSERT_NE(ui->WindowList().FindByName("Widgets"), nullptr);
  ui->OpenWindow("Widgets");
  Window* w = ui->WindowList().FindByName("Widgets");
  ASSERT_NE(w, nullptr);
  Frame();
  Frame();
  ASSERT_TRUE(Logged(log, "Widgets: window started"));
  std::set<uint16_t> types;
  Collect(w, types);
  // Checks presence only; the trace prints the type number of a class that is missing.
  for (uint16_t t : {Button::kType, Panel::kType, Header::kType, Checkbox::kType, Inputbox::kType, Label::kType,
                     Vectorbox::kType, Slider::kType, Selectbox::kType, Colorbox::kType, ButtonPanel::kType,
                     Separator::kType, Graph::kType, InterpEdit::kType}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(types.count(t));
  }

  Widget* button = w->FindChildByName("Button");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(ui->ClickWidget(button));
  EXPECT_TRUE(Logged(log, "Widgets: the button was pressed"));

  auto* select = static_cast<Selectbox*>(w->FindChildByName("Selectbox"));
  ASSERT_NE(select, nullptr);
  // Large comes first and last, so the box is also asked to return to a row it had before.
  const char* picks[] = {"Large", "Medium", "Small", "Large"};
  // Taken while no list is open; each round must come back to this count, or list windows are
  // piling up.
  const size_t windows = ui->WindowList().mWindows.size();
  for (const char* pick : picks) {
    SCOPED_TRACE(pick);
    ASSERT_TRUE(ui->ClickWidget(select));
    Window* list = select->GetListWindow();
    ASSERT_NE(list, nullptr);
    Frame(); // lays the list out
    Widget* row = nullptr;
    // The cast relies on every child of the list window being a Button.
    for (const auto& r : list->mChildren)
      if (static_cast<Button*>(r.get())->text == pick) row = r.get();
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(ui->ClickWidget(row));
    EXPECT_EQ(select->GetValueStr(), pick);
    EXPECT_TRUE(Logged(log, std::string("Widgets: chose ") + pick));
    Frame(); // releases the hidden list
    EXPECT_EQ(ui->WindowList().mWindows.size(), windows);
  }

  auto* graph = static_cast<Graph*>(w->FindChildByName("Graph"));
  ASSERT_NE(graph, nullptr);
  const size_t before = graph->values.size();
  for (int i = 0; i < 60; ++i) Frame();
  // With 5 values before, the 60 frames must bring at least 14, while maxBars still caps the
  // total.
  EXPECT_GE(graph->values.size(), before + 9);
  EXPECT_LE(graph->values.size(), static_cast<size_t>(graph->maxBars));
}

TEST_F(SampleWidgetsWindowTest, ScriptResetLuaRestartsTheWindowScripts)
{
  ke::test::LogCapture log;
  ui->OpenWindow("Widgets");
  Window* w = ui->WindowList().FindByName("Widgets");
  ASSERT_NE(w, nullptr);
  Frame();
  Frame();
  ASSERT_TRUE(w->HasScriptObject());

  lua_State* L = lua.GetL();
  // The reset is called from a script, so it runs while a Lua call is in progress. The window must
  // have its script object again as soon as the call returns, before any frame.
  ASSERT_EQ(luaL_dostring(L, "UI:ResetLua()"), LUA_OK) << lua_tostring(L, -1);
  EXPECT_TRUE(w->HasScriptObject());
  // Drops the start line of the first run, so the one found below can only come from the restarted
  // script.
  log.Reset();
  Frame();
  Frame();
  EXPECT_TRUE(Logged(log, "Widgets: window started"));
  // Looked up afresh after the reset, while w is kept: the Window itself has to survive it.
  Widget* button = w->FindChildByName("Button");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(ui->ClickWidget(button));
  EXPECT_TRUE(Logged(log, "Widgets: the button was pressed"));
}

TEST_F(SampleWidgetsWindowTest, ClosedScriptPopupsLeaveNoWindowBehind)
{
  lua_State* L = lua.GetL();
  // A global, so that the later chunks can still reach it; each popup p below is a local and
  // unreachable once its chunk ends.
  ASSERT_EQ(luaL_dostring(L, "from = UI:AddWindow('from')"), LUA_OK) << lua_tostring(L, -1);
  Frame();
  // The baseline includes the from window.
  const size_t windows = ui->WindowList().mWindows.size();
  // A single window left behind per round would show up as 100 extra at the end.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(luaL_dostring(L, "local p = UI:AddWindow('p') UI:PopupWindow(p, from) UI:CloseWindow(p)"), LUA_OK)
      << lua_tostring(L, -1);
    Frame();
  }
  EXPECT_EQ(ui->WindowList().mWindows.size(), windows);
  // Compared with the same baseline, so the stack must hold as many entries as the window list.
  EXPECT_EQ(ui->WindowList().mWindowStack.size(), windows);

  // An open popup stays, and so does a definition's window once it is closed.
  ASSERT_EQ(luaL_dostring(L, "open = UI:AddWindow('open') UI:PopupWindow(open, from) "
                             "local w = UI:WindowByName('Widgets') UI:PopupWindow(w, from) UI:CloseWindow(w)"),
            LUA_OK)
    << lua_tostring(L, -1);
  // Closed windows are released during a frame, so these two give the cleanup its chance to remove
  // either window wrongly.
  Frame();
  Frame();
  EXPECT_NE(ui->WindowList().FindByName("open"), nullptr);
  Window* widgets = ui->WindowList().FindByName("Widgets");
  ASSERT_NE(widgets, nullptr);
  EXPECT_FALSE(widgets->mDestroyed);
}

} // namespace
} // namespace ke::ui
