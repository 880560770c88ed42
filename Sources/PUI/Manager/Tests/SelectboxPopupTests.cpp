// The Selectbox's list window through the UI manager: placement beside the box (below,
// above, shortened on the larger side, kept off the edges), the height cap with scrolling
// and the centred selection, open and close cycles through the pointer path that leave the
// window and widget counts steady, and the Colorbox's colour pick hand-back.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Inputbox.h" // RunFrameThreadTasks
#include "PUI/Widget/ScrollBars.h"
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "PUI/Window/UILayout.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

namespace ke::ui {
namespace {

class SelectboxPopupTest : public ::testing::Test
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
    main->SetPos(Vec2f(0, 0));
    main->SetSize(Vec2f(400, 300), 0);
    box = static_cast<Selectbox*>(main->AddByType(Selectbox::kType));
    box->PushSelfLuaObj(L);
    lua_setglobal(L, "box");
  }
  void TearDown() override
  {
    RunFrameThreadTasks();
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    lua_settop(L, 0);
    for (const char* g : {"box", "UI", "picked"}) {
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
  void Layout() { LayoutWindows(LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack); }
  // The box at a screen rectangle, pressed the way the manager delivers a press.
  Window* OpenAt(float x0, float y0)
  {
    box->mFrame.rect = {x0, y0, x0 + 200.0f, y0 + 30.0f};
    ui->HidePopups();
    box->OnPressStart(&box->mFrame, Vec2f(0, 0), 1);
    box->OnPress(&box->mFrame, Vec2f(0, 0));
    return box->GetListWindow();
  }
  void CloseAndRelease()
  {
    ui->HidePopups();
    RunFrameThreadTasks();
  }

  lb::State state;
  lua_State* L = nullptr;
  std::unique_ptr<UI> ui;
  Window* main = nullptr;
  Selectbox* box = nullptr;
};

TEST_F(SelectboxPopupTest, ListPlacementBesideTheBox)
{
  const Theme& t = Theme::Get();
  const float pad = 2.0f * t.MenuPad;
  const struct
  {
    const char* what;
    int entries;
    float x0, y0;
    Vec2f pos;
    bool fixedHeight;
    float height;
  } cases[] = {
    // Three rows of 30 px and the padding fit below, 5 px under the box.
    {"below", 3, 100, 200, {100, 235}, false, 0},
    {"above near the bottom", 3, 100, 540, {100, 540 - (90 + pad) - 5}, false, 0},
    {"moved left near the right edge", 3, 700, 200, {800 - 200 - 8, 235}, false, 0},
    {"never left of the margin", 3, -50, 200, {8, 235}, false, 0},
    // Twelve rows want more than ten and a half: the list is capped and scrolls.
    {"capped", 12, 100, 10, {100, 45}, true, pad + 315},
    // No room for the capped list on either side: the larger side, shortened.
    {"shortened below", 12, 100, 250, {100, 285}, true, 600 - 280 - 8 - 5},
    {"shortened above", 12, 100, 330, {100, 8}, true, 330 - 8 - 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string values = "box.values = {";
    for (int i = 0; i < c.entries; ++i) values += "'entry " + std::to_string(i) + "',";
    ASSERT_EQ(Run(values + "}"), "");
    Window* list = OpenAt(c.x0, c.y0);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->IsVisible());
    EXPECT_TRUE(list->IsPopup());
    EXPECT_TRUE(list->stayOnTop);
    EXPECT_EQ(list->relativeTo, UIRelativeTo::Window);
    EXPECT_EQ(list->mFrame.pos, c.pos);
    EXPECT_EQ(list->mChildren.size(), static_cast<size_t>(c.entries));
    if (c.fixedHeight) {
      EXPECT_EQ(list->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::Units));
      EXPECT_EQ(list->mFrame.size.y, c.height);
      EXPECT_TRUE(list->scrollY);
      EXPECT_GE(list->mFrame.size.x, 200.0f);
    } else {
      EXPECT_EQ(list->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::ByContent));
      EXPECT_EQ(list->mFrame.size.x, 200.0f);
    }
    CloseAndRelease();
    EXPECT_EQ(box->GetListWindow(), nullptr);
  }
}

TEST_F(SelectboxPopupTest, ScrollingListOpensWithTheSelectionCentred)
{
  ASSERT_EQ(Run("local t = {} for i = 1, 12 do t[i] = 'e' .. i end box.values = t"), "");
  // The visible part less the padding and one row: 327 - 12 - 30 = 285 px.
  const struct
  {
    int value;
    float offset;
  } cases[] = {{1, 0.0f}, {5, 0.0f}, {6, 7.5f}, {10, 127.5f}, {12, 187.5f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(Run("box.value = " + std::to_string(c.value)), "");
    Window* list = OpenAt(100, 10);
    ASSERT_NE(list, nullptr);
    ScrollBars* bars = list->GetScrollBars();
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->offset.y, c.offset);
    CloseAndRelease();
  }
}

TEST_F(SelectboxPopupTest, OpenAndCloseCyclesLeaveTheCountsSteady)
{
  ASSERT_EQ(Run("box.values = {'a', 'b', 'c'}; changes = 0"), "");
  lua_getglobal(L, "box");
  ASSERT_EQ(Run("function onChange() changes = changes + 1 end"), "");
  lua_pop(L, 1);
  lua_getglobal(L, "onChange");
  box->SetEventEx(static_cast<uint16_t>(WidgetEvent::OnValueChange), lb::Object(L, -1));
  lua_pop(L, 1);
  Layout();
  ASSERT_GT(box->mFrame.rect[2], box->mFrame.rect[0]);
  const size_t windows = ui->WindowList().mWindows.size();
  const size_t widgets = Widget::GetLiveWidgets().size();
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    // Every click on the closed box opens the list.
    ASSERT_TRUE(ui->ClickWidget(box));
    Window* list = box->GetListWindow();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->IsVisible());
    if (cycle % 2 == 0) {
      // A click on the box while the list is shown closes it.
      ASSERT_TRUE(ui->ClickWidget(box));
      EXPECT_FALSE(list->IsVisible());
      EXPECT_EQ(box->GetListWindow(), nullptr);
    } else {
      Layout();
      Widget* row = list->FindChildByName(std::to_string(1 + (cycle / 2) % 3));
      ASSERT_NE(row, nullptr);
      ASSERT_TRUE(ui->ClickWidget(row));
      EXPECT_FALSE(list->IsVisible());
    }
    RunFrameThreadTasks();
    EXPECT_EQ(ui->WindowList().mWindows.size(), windows);
    EXPECT_EQ(Widget::GetLiveWidgets().size(), widgets);
  }
  // Rows 1, 2, 3, 1, ... chosen from row 1: every pick but the first changes the value.
  lua_getglobal(L, "changes");
  EXPECT_EQ(lua_tointeger(L, -1), 49);
  lua_pop(L, 1);
}

TEST_F(SelectboxPopupTest, DeletedBoxWithItsListOpenIsReleased)
{
  ASSERT_EQ(Run("box.values = {'a', 'b'}"), "");
  std::weak_ptr<Widget> weak = box->mSelf;
  ASSERT_NE(OpenAt(10, 10), nullptr);
  const size_t windows = ui->WindowList().mWindows.size();
  ASSERT_EQ(Run("UI:DeleteWidget(box); box = nil; collectgarbage()"), "");
  RunFrameThreadTasks();
  EXPECT_EQ(ui->WindowList().mWindows.size(), windows - 1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(SelectboxPopupTest, PickedColourComesBackAsTheValueWithOneChange)
{
  Colorbox* c = static_cast<Colorbox*>(main->AddByType(Colorbox::kType));
  c->PushSelfLuaObj(L);
  lua_setglobal(L, "picked");
  ASSERT_EQ(Run("changes = 0; seen = nil"), "");
  ASSERT_EQ(Run("function onChange(w) changes = changes + 1; seen = picked.value end"), "");
  lua_getglobal(L, "onChange");
  c->SetEventEx(static_cast<uint16_t>(WidgetEvent::OnValueChange), lb::Object(L, -1));
  lua_pop(L, 1);
  // Without a picker window the manager's pick only records its target.
  c->OnPress(&c->mFrame, Vec2f(0, 0));
  EXPECT_EQ(ui->Overlays().mColorPickTarget.get(), c);
  ASSERT_EQ(Run("UI:OnColorPick(Color(0, 0.5, 1, 0.25))"), "");
  EXPECT_EQ(c->value, Colorf(0.0f, 0.5f, 1.0f, 0.25f));
  ASSERT_EQ(Run("assert(changes == 1 and seen.b == 1 and seen.a == 0.25)"), "");
}

} // namespace
} // namespace ke::ui
