// Shared by the pressable-widget tests: a manager stand-in host that finds glyphs by name
// and answers the hovered widget, and a script state whose handlers log events in order.
#pragma once

#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "PUI/UIGlyph.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke::ui::test {

// One log takes both the script handlers' notes and the host's hide entries, so a test can check
// their relative order. It is a global because PressNote is a plain C function that Lua calls
// without any fixture to reach.
inline std::vector<std::string> gPressLog;
// Not owned. It is nulled before and after each test so that no pointer to a destroyed widget is
// carried over.
inline Widget* gHovered = nullptr;
inline float gScale = 1.0f;

struct NoValueMarker
{
};

// Glyphs by name (names beginning "missing" stand for names the atlas lacks), the hovered
// widget, the scale, and hides that are logged.
class PressTestHost : public DefaultUIHost
{
public:
  bool IsManager() const override { return true; }
  const UIGlyph* FindGlyph(const std::string& name) const override
  {
    // With a start position of 0, rfind can match only at the beginning: "missing_icon" gives
    // null, while "icon_missing" gets a glyph.
    if (name.rfind("missing", 0) == 0) return nullptr;
    // The lookup inserts an empty slot for a new name, which is filled just below. Later lookups
    // return the same address, so glyph pointers can be compared.
    auto& g = Glyphs()[name];
    if (!g) {
      g = std::make_unique<UIGlyph>();
      g->name = name;
    }
    return g.get();
  }
  // The null test matters: while nothing is hovered, a null widget would otherwise equal gHovered
  // and count as hovered.
  bool IsHovered(const Widget* w) const override { return w && w == gHovered; }
  float GetScale() const override { return gScale; }
  void HideWindow(Window* w) override
  {
    gPressLog.push_back(w->mName + ":hide");
    w->SetVisible(false);
  }
  static std::map<std::string, std::unique_ptr<UIGlyph>>& Glyphs()
  {
    static std::map<std::string, std::unique_ptr<UIGlyph>> glyphs;
    return glyphs;
  }
};

inline int PressNote(lua_State* L)
{
  // A value that is neither string nor number raises a Lua error here, before anything is logged.
  gPressLog.push_back(luaL_checkstring(L, 1));
  return 0;
}

class PressWidgetTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { RegisterTypesOnce(); }
  void SetUp() override
  {
    gPressLog.clear();
    gHovered = nullptr;
    gScale = 1.0f;
    savedTheme = Theme::Get();
    InstallUIHost(&host);

    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math});
    LuaDocClass::LuaDocBegin();
    LuaDocClass("Asset", true, true, false).Register(state);
    LuaReg_Vec2(state);
    LuaReg_Vec3(state);
    LuaReg_Vec4(state);
    LuaReg_Color(state);
    LuaReg_Range(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    AssetLink::LuaReg(state);
    Lua::NewTypedUsertype<NoValueMarker>(state, "UINoValue", KETYPE_UINoValue)
      .Constructors(lb::Overload(+[] { return NoValueMarker{}; }));
    static constexpr LuaDocFnLine kMarkerCtor[] = {{"UINoValue", "", "UINoValue", "Creates a no-value marker."}};
    LuaDocClass("UINoValue", true, true, false).AddConstructors(kMarkerCtor).Register(state);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType); // named by the Slider, added after it as the UI does
    LuaDocClass::LuaDocEnd();
    lua_register(state, "note", &PressNote);
    window = std::make_shared<ScriptedWindow>();
    window->mSelf = window;
    window->mName = "win";
    window->script = Eval("return {}");
  }
  void TearDown() override
  {
    // Script references are dropped and collected while the Lua state still exists. The window is
    // destroyed after that, and the host is removed only later, so widget destruction still has it
    // to call.
    host.Pointer().mPressed.reset();
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    window->script.Reset();
    state.Globals().Set("w", lb::Object());
    lb::RunText(state, "collectgarbage()", "test", lb::Object());
    DestroyTop(*window);
    window.reset();
    LuaDocClass::LuaDocBegin();
    RemoveUIHost(&host);
    gHovered = nullptr;
    Theme::Get() = savedTheme;
  }

  static std::map<std::string, std::unique_ptr<UIGlyph>>& Glyphs() { return PressTestHost::Glyphs(); }

  lb::Object Eval(const std::string& code)
  {
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. A failing chunk
    // marks the test as failed and yields an empty object.
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    return r.Valid() ? r.Value(0) : lb::Object();
  }
  std::string Error(const std::string& code)
  {
    // A script error is a result here, not a test failure: "" means the chunk ran, and other text
    // is the message to compare.
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }
  template <typename T>
  T* Add(Widget* parent, const char* name)
  {
    T* w = parent->AddChild<T>();
    w->mName = name;
    return w;
  }
  // Each listed event logs "<name>:<event>", with the value when it has one.
  void Bind(Widget* w, std::initializer_list<uint16_t> events)
  {
    // For a widget named "ok" and event 7, true logs "ok:7=true". A value that is not a boolean
    // adds nothing after the number.
    for (uint16_t e : events)
      w->SetEventEx(e, Eval("return function(w, v) note(w.name .. ':" + std::to_string(e) +
                            "' .. (type(v) == 'boolean' and (v and '=true' or '=false') or '')) end"));
  }
  void Global(const char* name, Widget* w) { state.Globals().Set(name, w->GetSelfIntoLuaObj(state)); }
  std::vector<std::string> TakeLog()
  {
    std::vector<std::string> out;
    // Swapping empties the log, so each call returns just the entries since the one before.
    out.swap(gPressLog);
    return out;
  }
  // A full click as the manager routes it: press start, then the press ending on frame.
  void Click(Widget* w, UIFrame* at = nullptr)
  {
    w->NotifyPressStart(at ? at : &w->mFrame, Vec2f(0, 0), 1);
    w->NotifyPress(at ? at : &w->mFrame, Vec2f(0, 0));
  }

  PressTestHost host;
  Theme savedTheme;
  lb::State state;
  std::shared_ptr<ScriptedWindow> window;
};

inline std::string GlyphOf(const UIFrame* f) { return f && f->glyph ? f->glyph->name : std::string(); }

using Strings = std::vector<std::string>;
constexpr uint16_t Ev(WidgetEvent e) { return static_cast<uint16_t>(e); }

} // namespace ke::ui::test
