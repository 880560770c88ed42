/*
 * Runs widget events through real Lua code and checks which handlers run, what they receive, how
 * results and errors come back and what keeps a widget alive. A widget can hold two kinds of
 * handler for an event: a name looked up in the window's script table, and a callable attached
 * directly with SetEventEx. Handlers append to a global Lua table that Calls reads and empties, so
 * a check sees only what ran since the previous one. Script objects also hold widgets, so tests
 * drop them and collect garbage before they expect a widget to be gone.
 */
#include "PUI/Widget/WidgetEvents.h"

#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/LuaBind.h"
#include "Core/Tests/LogCapture.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

using test::ScriptedWindow;

class WidgetScriptTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    test::RegisterTypesOnce();
  }

  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
    // The table must exist before a handler runs, since the handlers insert into it without
    // checking.
    Run("calls = {}");
    window = std::make_shared<ScriptedWindow>();
    window->mSelf = window;
    // OnMyPress returns false and so refuses, while OnMyHover returns nothing; the dispatch tests
    // rely on that difference. Check compares its first argument with the global script_obj, which
    // a test has to set beforehand.
    window->script = Eval("return { OnMyHover = function(self, w) table.insert(calls, 'named') end,"
                          "  OnMyPress = function(self, w, pos) table.insert(calls, 'named'); return false end,"
                          "  Check = function(self, w) table.insert(calls, tostring(self == script_obj)) end }");
    label = window->AddChild<Label>();
  }

  void TearDown() override
  {
    // Script references go before the state does, as the manager's reset does.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    window->script.Reset();
    test::DestroyTop(*window);
    window.reset();
  }

  void Run(const char* code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    // A failed ASSERT leaves only this function; the test that called it carries on.
    ASSERT_TRUE(r.Valid()) << r.ErrorMessage();
  }
  lb::Object Eval(const char* code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    // The ASSERT macros return void, so a function with a result has to use EXPECT.
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    return r.Value(0);
  }
  std::string Calls()
  {
    // The names are joined in the order the handlers ran, so "named,ex" and "ex,named" are
    // different results.
    lb::Object s = Eval("return table.concat(calls, ',')");
    Run("calls = {}");
    return s.As<std::string>();
  }

  // Declared before the window so that it is destroyed after it: members go in reverse order, and
  // the window holds a script reference into this state.
  lb::State state;
  std::shared_ptr<ScriptedWindow> window;
  Label* label = nullptr;
};

// The Trigger functions and SetEventEx take the numeric id, whereas SetEvent takes the event's
// name.
constexpr uint16_t kHover = static_cast<uint16_t>(WidgetEvent::OnHover);
constexpr uint16_t kPress = static_cast<uint16_t>(WidgetEvent::OnPress);

TEST_F(WidgetScriptTest, DispatchModes)
{
  label->SetEvent("OnHover", "OnMyHover");
  label->SetEvent("OnPress", "OnMyPress");
  label->SetEventEx(kHover, Eval("return function(w) table.insert(calls, 'ex') end"));
  label->SetEventEx(kPress, Eval("return function(w, pos) table.insert(calls, 'ex:' .. type(pos)) end"));

  // TriggerEvent stops at the named handler once that has run, so the directly attached one is not
  // called.
  EXPECT_TRUE(TriggerEvent(label, kHover));
  EXPECT_EQ(Calls(), "named");
  // The named handler refuses, the Ex one returns nothing and so decides.
  EXPECT_TRUE(TriggerEventComplete(label, kPress, Vec2f(1, 2)));
  EXPECT_EQ(Calls(), "named,ex:userdata");
  // An empty object removes the attached handler. The named one is then the last to run, and its
  // false becomes the result.
  label->SetEventEx(kPress, lb::Object());
  EXPECT_FALSE(TriggerEventComplete(label, kPress, Vec2f(1, 2)));
  EXPECT_EQ(Calls(), "named");
}

TEST_F(WidgetScriptTest, NamedHandlerGetsWindowScriptAndWidget)
{
  // The handler looks this global up when it is called, so setting it after the script table was
  // built is early enough.
  state.Globals().Set("script_obj", window->script);
  label->SetEvent("OnHover", "Check");
  EXPECT_TRUE(TriggerEvent(label, kHover));
  EXPECT_EQ(Calls(), "true");
}

TEST_F(WidgetScriptTest, DispatchErrorsAreLoggedEachTime)
{
  ke::test::LogCapture log;
  label->SetEvent("OnHover", "Missing");
  label->SetEventEx(kHover, Eval("return function(w) table.insert(calls, 'ex') end"));
  // A widget that was never added to a window has no script in which to look up its handler's
  // name.
  Label orphan; // outside any window
  orphan.SetEventFunction(kHover, "OnMyHover");
  // The func column expects the name of the entry point that was called, not of a shared helper.
  // In the "missing function" case the failed lookup is logged and dispatch goes on to the
  // attached handler, which gives "ex" and a handled event.
  const struct
  {
    const char* name;
    std::function<bool()> fire;
    const char* text;
    const char* calls;
    bool handled;
    const char* func;
  } cases[] = {
    {"null widget", [] { return TriggerEvent(nullptr, kHover); }, "CallEvent: widget is null", "", false, "TriggerEvent"},
    {"no window", [&] { return TriggerEventComplete(&orphan, kHover); }, "CallEvent: window is null", "", false,
     "TriggerEventComplete"},
    {"missing function", [&] { return TriggerEvent(label, kHover); }, "CallEvent: function Missing not found", "ex",
     true, "TriggerEvent"},
    {"invalid Ex", [&] { lb::ProtectedResult r; return TriggerEventEx(label, WidgetEventEx{kHover, nullptr}, r); },
     "CallEvent: function is not valid", "", false, "TriggerEventEx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second round shows that a repeated error is logged again and not suppressed as a
    // duplicate.
    for (int round = 0; round < 2; ++round) {
      log.Reset();
      EXPECT_EQ(c.fire(), c.handled);
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text, c.text);
      EXPECT_EQ(lines[0].level, spdlog::level::err);
      EXPECT_EQ(lines[0].func, c.func);
      EXPECT_EQ(Calls(), c.calls);
    }
  }
}

TEST_F(WidgetScriptTest, BindingOperations)
{
  // Names must match exactly, including case: "onPress" is refused although "OnPress" exists.
  const struct
  {
    const char* event;
    const char* text;
  } bad[] = {{"OnButtonPress", "Widget:SetEvent: invalid event type"}, {"onPress", "Widget:SetEvent: invalid event type"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.event);
    try {
      label->SetEvent(c.event, "F");
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  label->SetEvent("OnPress", "F");
  // An empty function name removes the binding instead of storing an empty one.
  label->SetEvent("OnPress", "");
  EXPECT_TRUE(label->mLuaEvents.empty());

  label->SetEventEx(kPress, lb::Object()); // nothing to remove
  EXPECT_TRUE(label->mEventsEx.empty());
  try {
    label->SetEventEx(kPress, Eval("return 42"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Widget::SetEventEx: invalid function type");
  }
  label->SetEventEx(kHover, Eval("return function() end"));
  // A table with a __call metamethod is accepted as well as a plain function.
  label->SetEventEx(kPress, Eval("return setmetatable({}, { __call = function() end })"));
  // Setting an event again replaces its entry in place: there are still two entries, with hover
  // first.
  label->SetEventEx(kHover, Eval("return function() end"));
  ASSERT_EQ(label->mEventsEx.size(), 2u);
  EXPECT_EQ(label->mEventsEx[0].event, kHover);
  EXPECT_EQ(label->mEventsEx[1].event, kPress);
  EXPECT_FALSE(label->GetEventHandler(20).Valid());
  EXPECT_TRUE(label->GetEventHandler(kPress).Valid());

  // Holds the label past its removal, so the call below reaches a widget that is destroyed but
  // still allocated.
  std::shared_ptr<Widget> keep = label->mSelf;
  window->RemoveChild(label);
  label = nullptr;
  try {
    keep->SetEvent("OnPress", "F");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Object is destroyed");
  }
}

// A handler that removes its own widget: the dispatch keeps it alive to the end.
Widget* gVictim = nullptr;
// Lua takes a plain C function, which cannot capture anything, so the widget to remove comes from
// the global.
int RemoveVictim(lua_State*)
{
  gVictim->mParent->RemoveChild(gVictim);
  return 0;
}

TEST_F(WidgetScriptTest, HandlerMayDestroyItsWidget)
{
  lua_register(state.L(), "removeVictim", &RemoveVictim);
  gVictim = label;
  // The handler goes on after the removal and records a value, which shows that its argument
  // outlives the widget's place in the tree.
  label->SetEventEx(kPress, Eval("return function(w) removeVictim(); table.insert(calls, tostring(w ~= nil)) end"));
  // A weak reference observes the label without keeping it alive itself.
  std::weak_ptr<Widget> watch = label->mSelf;
  EXPECT_TRUE(TriggerEventComplete(label, kPress, Vec2f(0, 0)));
  EXPECT_EQ(Calls(), "true");
  EXPECT_TRUE(window->mChildren.empty());
  // The handler's argument is a script object that can hold the widget until it is collected, so
  // the expiry check has to come after this.
  Run("collectgarbage()");
  EXPECT_TRUE(watch.expired());
}

TEST_F(WidgetScriptTest, ScriptObjectsRoundTrip)
{
  ke::test::LogCapture log;
  // Two script objects for one widget both lead back to the same pointer, and each holds the
  // widget on its own.
  lb::Object a = label->GetSelfIntoLuaObj(state);
  lb::Object b = label->GetSelfIntoLuaObj(state);
  EXPECT_EQ(Widget::GetWidgetFromLuaObj(a), label);
  EXPECT_EQ(Widget::GetWidgetFromLuaObj(b), label);
  EXPECT_TRUE(log.Texts().empty());

  // Scripts keep the widget alive past its parent's entry and its destruction.
  std::weak_ptr<Widget> watch = label->mSelf;
  window->RemoveChild(label);
  EXPECT_FALSE(watch.expired());
  Label* dead = label;
  label = nullptr;
  EXPECT_EQ(Widget::GetWidgetFromLuaObj(a), dead);
  // A destroyed widget hands out no new script objects, although the existing ones still resolve
  // to it.
  EXPECT_FALSE(dead->GetSelfIntoLuaObj(state).Valid());
  // Both objects have to go before the collection; either one left over would keep the widget
  // alive.
  a.Reset();
  b.Reset();
  Run("collectgarbage()");
  EXPECT_TRUE(watch.expired());

  // An empty handle is silent, but a real Lua value that is no widget, nil included, is logged.
  // Likewise a widget that was never placed quietly gives nil, while the base type, which has no
  // script type of its own, is logged.
  const struct
  {
    const char* name;
    std::function<bool()> call;
    const char* text; // empty: silent
  } cases[] = {
    {"empty object", [] { return Widget::GetWidgetFromLuaObj(lb::Object()) == nullptr; }, ""},
    {"number", [&] { return Widget::GetWidgetFromLuaObj(Eval("return 42")) == nullptr; },
     "Widget::GetWidgetFromLuaObj: unknown widget type"},
    {"nil", [&] { return Widget::GetWidgetFromLuaObj(Eval("return nil")) == nullptr; },
     "Widget::GetWidgetFromLuaObj: unknown widget type"},
    {"base type", [&] { Widget base; return !base.GetSelfIntoLuaObj(state).Valid(); },
     "Widget::GetSelfIntoLuaObj: unknown widget type"},
    {"never placed", [&] { Label l; return l.GetSelfIntoLuaObj(state).IsNil(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Reset();
    EXPECT_TRUE(c.call());
    const auto texts = log.Texts();
    if (*c.text) EXPECT_EQ(texts, std::vector<std::string>{c.text});
    else EXPECT_TRUE(texts.empty());
  }
}

TEST_F(WidgetScriptTest, BaseScriptType)
{
  Widget::CreateLuaUsertype(state, "Widget");
  Run("assert(Widget.ketype == 300 and Widget.ketypestr == 'Widget')");
  // The base type is registered without a constructor, so scripts can name it but not create one.
  lb::ProtectedResult r = lb::RunText(state, "return Widget.new()", "test", lb::Object());
  EXPECT_FALSE(r.Valid());
  // Registering the same type twice in one state throws.
  EXPECT_THROW(Widget::CreateLuaUsertype(state, "Widget"), std::runtime_error);
  Panel* panel = window->AddChild<Panel>();
  panel->AddChild<Label>()->mName = "x";
  state.Globals().Set("p", panel->GetSelfIntoLuaObj(state));
  lb::Object found = panel->FindChildLuaObj("x", state);
  EXPECT_EQ(Widget::GetWidgetFromLuaObj(found), panel->mChildren[0].get());
  EXPECT_FALSE(panel->FindChildLuaObj("y", state).Valid());
  // Clears the global so that the state no longer holds the panel when the fixture tears down.
  state.Globals().Set("p", lb::Object());
}

} // namespace
} // namespace ke::ui

#include "Core/Script/AnyVar.h"

namespace ke::ui {
namespace {

TEST_F(WidgetScriptTest, ResultFormsHandTheResultOut)
{
  const uint16_t over = static_cast<uint16_t>(WidgetEvent::OnDragOver);
  // Returns two values to show that all results are handed out: #items is 2 for the two letters,
  // and pos.x is 0.25.
  label->SetEventEx(over, Eval("return function(w, payload, items, pos) return #items, pos.x end"));
  auto payload = std::make_shared<AnyVar>();
  {
    lb::ProtectedResult result;
    lb::Object items = Widget::MakeLuaTable({Eval("return 'a'"), Eval("return 'b'")}, state);
    EXPECT_TRUE(TriggerEventRes(label, over, result, payload, items, Vec2f(0.25f, 0.5f)));
    ASSERT_TRUE(result.Valid());
    ASSERT_EQ(result.Count(), 2);
    EXPECT_EQ(result.Value(0).As<int64_t>(), 2);
    // Only a returned false is a refusal; the number 2 is not.
    EXPECT_FALSE(IsResultFalse(result));
  }
  EXPECT_EQ(payload.use_count(), 1); // the dispatch let its copy go
  EXPECT_EQ(lua_gettop(state), 0);   // discarding the result popped its values

  label->SetEventEx(over, Eval("return function() return false end"));
  lb::ProtectedResult refused;
  // True here means that a handler ran. Its refusal has to be read from the result, unlike with
  // TriggerEventComplete, which folds it into the return value. A null payload is accepted.
  EXPECT_TRUE(TriggerEventRes(label, over, refused, nullptr, Widget::MakeLuaTable({}, state), Vec2f()));
  EXPECT_TRUE(IsResultFalse(refused));
  lb::ProtectedResult none;
  // No handler is set for this event, so the call reports it as not handled.
  EXPECT_FALSE(TriggerEventRes(label, static_cast<uint16_t>(WidgetEvent::OnDragEnd), none, payload, {}, Vec2f()));
}

TEST_F(WidgetScriptTest, MakeLuaTableKeepsOrder)
{
  state.Globals().Set("t0", Widget::MakeLuaTable({}, state));
  state.Globals().Set("t2", Widget::MakeLuaTable({Eval("return 7"), Eval("return 'x'")}, state));
  // next raises an error on nil, so this also proves that an empty list gives a real table.
  Run("assert(next(t0) == nil and #t2 == 2 and t2[1] == 7 and t2[2] == 'x')");
}

} // namespace
} // namespace ke::ui

#include "Core/Script/LuaMath.h"

namespace ke::ui {
namespace {

int SetColorFromScript(lua_State* L)
{
  std::string error;
  try {
    const Colori c = LuaToColor(L, 1).ToColori();
    // Red goes into the top byte and alpha into the lowest. Widening from 32 unsigned bits keeps
    // the number positive even with red at 255, which leaves -1 free to mark an error in the table
    // below.
    lua_pushinteger(L, static_cast<lua_Integer>((uint32_t(c.r) << 24) | (uint32_t(c.g) << 16) | (uint32_t(c.b) << 8) | c.a));
    return 1;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // luaL_error does not return, so it is called after the catch block has ended and the exception
  // is released; only the copied text is needed by then.
  return luaL_error(L, "%s", error.c_str());
}

TEST_F(WidgetScriptTest, ColourArguments)
{
  // The fixture opens just the base, string and table libraries, so the constructors used in the
  // cases have to be registered here.
  LuaReg_Vec3(state);
  LuaReg_Vec4(state);
  Colorf::LuaReg(state);
  lua_register(state.L(), "setColor", &SetColorFromScript);
  const struct
  {
    const char* arg;
    int64_t packed; // -1: error
  } cases[] = {
    {"Vec3(1, 0, 0)", 0xFF0000FF},
    {"Vec4(0, 1, 0, 0.5)", 0x00FF0080}, // 127.5 rounds to 128
    {"Color(0, 0, 1, 0)", 0x0000FF00},
    {"42", -1},
    {"'red'", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const std::string code = std::string("return setColor(") + c.arg + ")";
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    if (c.packed < 0) {
      ASSERT_FALSE(r.Valid());
      // Searches for the text because Lua may put the script position in front of it.
      EXPECT_NE(r.ErrorMessage().find("expected Color, Vec4 or Vec3"), std::string::npos) << r.ErrorMessage();
    } else {
      ASSERT_TRUE(r.Valid()) << r.ErrorMessage();
      EXPECT_EQ(r.Value(0).As<int64_t>(), c.packed);
    }
  }
}

} // namespace
} // namespace ke::ui

namespace ke::ui {
namespace {

// Binding errors reach scripts as script errors with their texts.
TEST_F(WidgetScriptTest, ScriptCallsRaiseBindingErrors)
{
  // The leading plus turns the lambda into a plain function pointer. What SetEvent throws has to
  // come out of the script call as a Lua error.
  Lua::NewTypedUsertype<Label>(state, "Label", Label::kType)
    .Fn("SetEvent", +[](Label& w, const std::string& e, const std::string& f) { w.SetEvent(e, f); });
  state.Globals().Set("obj", label->GetSelfIntoLuaObj(state));
  Run("obj:SetEvent('OnPress', 'F')");
  EXPECT_EQ(label->mLuaEvents.size(), 1u);
  const struct
  {
    const char* code;
    const char* text;
    bool destroyFirst;
  } cases[] = {
    {"obj:SetEvent('onPress', 'F')", "Widget:SetEvent: invalid event type", false},
    {"obj:SetEvent('OnPress', 'G')", "Object is destroyed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The order of the cases matters: the label is still needed by the first one, and after its
    // removal the pointer is cleared so that nothing uses it again.
    if (c.destroyFirst && label) {
      window->RemoveChild(label); // the script object keeps the record alive
      label = nullptr;
    }
    lb::ProtectedResult r = lb::RunText(state, c.code, "test", lb::Object());
    ASSERT_FALSE(r.Valid());
    EXPECT_NE(r.ErrorMessage().find(c.text), std::string::npos) << r.ErrorMessage();
  }
  // Releases the last script reference to the removed label while the state is still open.
  state.Globals().Set("obj", lb::Object());
  Run("collectgarbage()");
}

} // namespace
} // namespace ke::ui
