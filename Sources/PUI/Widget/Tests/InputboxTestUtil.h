// Shared by the Inputbox and Vectorbox tests: a script state with the widget types, a
// stand-in focus and held-key set behind the manager's host and the box's own, and a
// clipboard whose reads answer when the test says so.
#pragma once

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "PUI/UIText.h"
#include "PUI/Widget/Inputbox.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ke::ui::test {

inline Widget* gFocused = nullptr;
inline std::set<uint32_t> gHeld;
inline std::string gClipboard;
inline std::vector<std::function<void(const std::string&)>> gPendingReads;

// Answers the stand-in focus only, as the box asks it directly; no manager otherwise.
class FocusTestHost : public DefaultUIHost
{
public:
  bool IsFocused(const Widget* w) const override { return w && w == gFocused; }
};

inline void UnfocusStandIn()
{
  Widget* w = gFocused;
  gFocused = nullptr;
  if (w) w->NotifyFocusEnd();
}

// The box's own host: the held-key set, the stand-in focus and clipboard; a case may take
// the clipboard read and the scrub hand-off over.
class BoxTestHost : public DefaultInputboxHost
{
public:
  bool IsKeyDown(uint32_t key) const override { return gHeld.count(key) != 0; }
  void ClearFocus() override { UnfocusStandIn(); }
  void CopyText(const std::string& text) override { gClipboard = text; }
  void RequestClipboardText(std::function<void(const std::string&)> cb) override
  {
    if (readClipboard) readClipboard(std::move(cb));
    else gPendingReads.push_back(std::move(cb));
  }
  void StartScrub(Inputbox* box) override
  {
    if (onStartScrub) onStartScrub(box);
  }
  void EndScrub(Inputbox* box) override
  {
    if (onEndScrub) onEndScrub(box);
  }

  std::function<void(std::function<void(const std::string&)>)> readClipboard;
  std::function<void(Inputbox*)> onStartScrub, onEndScrub;
};

class InputboxFixture : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math});
    LuaDocClass::LuaDocBegin();
    LuaDocClass("Asset", true, true, false).Register(state);
    LuaReg_Vec2(state);
    LuaReg_Vec3(state);
    LuaReg_Vec4(state);
    LuaReg_Color(state);
    LuaReg_Range(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType); // named by the Slider, added after it as the UI does
    LuaDocClass::LuaDocEnd();
    InstallUIHost(&focusHost);
    InstallInputboxHost(&boxHost);
    window = MakeWindow();
    box = window->AddChild<Inputbox>();
    Bind("b", box);
    ASSERT_EQ(Run("changes = 0; commits = 0\n"
                  "function watch(w)\n"
                  "  w.onValueChangeEx = function(_, v) changes = changes + 1; changed = v end\n"
                  "  w.onValueCommitEx = function(_, v, old) commits = commits + 1; committed = v; before = old end\n"
                  "end\n"
                  "watch(b)"),
              "");
  }
  void TearDown() override
  {
    gFocused = nullptr;
    gHeld.clear();
    gPendingReads.clear();
    gClipboard.clear();
    RunFrameThreadTasks();
    focusHost.Pointer().mPressed.reset();
    RemoveUIHost(&focusHost);
    RemoveInputboxHost(&boxHost);
    for (const char* g : {"b", "v", "watch", "changed", "committed", "before"}) state.Globals().Set(g, lb::Object());
    lb::RunText(state, "collectgarbage()", "test", lb::Object());
    if (window) DestroyTop(*window);
    LuaDocClass::LuaDocBegin();
  }

  static void Focus(Widget* w)
  {
    gFocused = w;
    w->NotifyFocus();
  }
  static void Unfocus() { UnfocusStandIn(); }
  void Bind(const char* name, Widget* w) { state.Globals().Set(name, w->GetSelfIntoLuaObj(state)); }
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }
  // The error text without the chunk's position prefix.
  std::string Error(const std::string& code)
  {
    const std::string e = Run(code);
    const size_t at = e.find(": ");
    return at == std::string::npos || e.rfind("[string", 0) != 0 ? e : e.substr(at + 2);
  }
  int64_t Global(const char* name)
  {
    lua_getglobal(state, name);
    const int64_t v = lua_tointeger(state, -1);
    lua_pop(state, 1);
    return v;
  }
  double Number(const char* name)
  {
    lua_getglobal(state, name);
    const double v = lua_tonumber(state, -1);
    lua_pop(state, 1);
    return v;
  }
  static void Type(Widget* w, const std::string& s)
  {
    for (char c : s) w->NotifyTextInput(std::string(1, c));
  }
  static void Key(Widget* w, uint32_t key, std::set<uint32_t> held = {})
  {
    gHeld = std::move(held);
    w->NotifyKeyDown(key);
    gHeld.clear();
  }
  static const std::string& Shown(const Inputbox* b) { return b->mFrame.text->text; }

  lb::State state;
  std::shared_ptr<CountingWindow> window;
  Inputbox* box = nullptr;
  FocusTestHost focusHost;
  BoxTestHost boxHost;
};

} // namespace ke::ui::test
