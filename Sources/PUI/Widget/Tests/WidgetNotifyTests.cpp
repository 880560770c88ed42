/*
 * Calls the widgets' Notify methods directly and checks which hooks, Lua handlers and parent
 * widgets they reach, and in what order. Probe hooks and Lua handlers append to one log, as
 * "name:hook" and "name:number", which TakeLog reads and empties. The pressed widget and the drag
 * payload and items live in the UI host rather than in the fixture, so TearDown has to clear them
 * between tests.
 */
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetEvents.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Hooks, events and placeholder changes in one order, as the widgets see them.
std::vector<std::string> gLog;
// What the Lua function kill does; a test sets it to remove a widget from inside that widget's own
// handler.
std::function<void()> gKill;

int Note(lua_State* L)
{
  // luaL_checkstring raises a Lua error for anything but a string or number, so a bad entry fails
  // the calling handler instead of being logged.
  gLog.push_back(luaL_checkstring(L, 1));
  return 0;
}

// A container object: a userdata that enumerates the table it wraps through __pairs.
int BagPairs(lua_State* L)
{
  // A generic for loop wants an iterator, a state and a first key: here next, the wrapped table
  // and nil. For bag(nil) this call still succeeds, and the error comes when next is given nil.
  lua_getglobal(L, "next");
  lua_getiuservalue(L, 1, 1);
  lua_pushnil(L);
  return 3;
}

int MakeBag(lua_State* L)
{
  // The userdata has no bytes of its own; its single user value holds the argument, which keeps
  // the wrapped table alive as long as the bag.
  lua_newuserdatauv(L, 0, 1);
  lua_pushvalue(L, 1);
  lua_setiuservalue(L, -2, 1);
  lua_newtable(L);
  lua_pushcfunction(L, &BagPairs);
  lua_setfield(L, -2, "__pairs");
  lua_setmetatable(L, -2);
  return 1;
}

int Kill(lua_State*)
{
  if (gKill) gKill();
  return 0;
}

// A value widget standing in for the concrete classes: its hooks log, its value is intVar.
template <typename TBase>
class Probe : public TBase
{
public:
  using TBase::TBase;
  // The logging hooks share one text, so only an entry's place in the log tells which hook ran.
  void OnHoverStart() override { gLog.push_back(this->mName + ":hook"); }
  void OnFocus() override { gLog.push_back(this->mName + ":hook"); }
  void OnPressStart(UIFrame*, const Vec2f&, uint8_t) override { gLog.push_back(this->mName + ":hook"); }
  void OnMouseMove(UIFrame*, const Vec2f&) override { gLog.push_back(this->mName + ":hook"); }
  void OnKeyDown(uint32_t) override { gLog.push_back(this->mName + ":hook"); }
  void OnTextInput(const std::string&) override { gLog.push_back(this->mName + ":hook"); }
  void OnDragStart() override { gLog.push_back(this->mName + ":hook"); }
  void ShowNoValueText(bool show) override { gLog.push_back(this->mName + (show ? ":show" : ":hide")); }
  lb::Object GetValue(lua_State* L) const override
  {
    // Without a state there is nothing to push on, so the value is an empty object.
    if (!L) return lb::Object();
    lua_pushinteger(L, this->mIntVar);
    // Wrapped before the pop, while the integer is still on the stack; the pop then leaves the
    // stack as it was found.
    lb::Object v(L, -1);
    lua_pop(L, 1);
    return v;
  }
};

class WidgetNotifyTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    gLog.clear();
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
    LuaReg_Vec2(state);
    lua_register(state, "note", &Note);
    lua_register(state, "kill", &Kill);
    lua_register(state, "bag", &MakeBag);
    window = std::make_shared<test::ScriptedWindow>();
    // mSelf is a shared pointer, so the window now holds itself and resetting the fixture's
    // pointer alone would not free it.
    window->mSelf = window;
    // Handlers bound by name with SetEvent are looked up here, so "Kill" ends in gKill. They take
    // the script table as self before the widget.
    window->script = Eval("return { Named = function(self, w) note(w.name .. ':named') end,"
                          "  Kill = function(self, w) kill() end }");
    LuaDocClass::LuaDocBegin();
    LuaRegWidgetTypes(state, true);
  }
  void TearDown() override
  {
    // The lambdas capture locals of the test body by reference, and those are gone by now.
    gKill = nullptr;
    GetUIHost().Pointer().mPressed.reset();
    GetUIHost().Pointer().mDragPayload.reset();
    GetUIHost().Pointer().mDragItems.clear();
    // Bound handlers refer to the Lua state, so they are released while it is still open.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    window->script.Reset();
    test::DestroyTop(*window);
    window.reset();
  }
  // Returns the chunk's first result. A failing chunk is reported but does not stop the test, as
  // EXPECT_TRUE carries on.
  lb::Object Eval(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    return r.Value(0);
  }
  template <typename T>
  T* Add(Widget* parent, const char* name)
  {
    // The parent owns the new widget and the caller gets a plain pointer. The name matters because
    // log entries start with it.
    T* w = parent->AddChild<T>();
    w->mName = name;
    return w;
  }
  // Every event of the list logs "<name>:<event>" through an Ex binding.
  void Bind(Widget* w, std::initializer_list<uint16_t> events)
  {
    // The number is fixed when the handler is built, the name is read when it runs: event 7 on
    // widget "a" logs "a:7".
    for (uint16_t e : events)
      w->SetEventEx(e, Eval("return function(w, ...) note(w.name .. ':" + std::to_string(e) + "') end"));
  }
  std::vector<std::string> TakeLog()
  {
    std::vector<std::string> out;
    // The swap empties the log, so each expectation covers only what happened since the previous
    // call.
    out.swap(gLog);
    return out;
  }

  // Declared before the window so that it is destroyed after it.
  lb::State state;
  std::shared_ptr<test::ScriptedWindow> window;
};

using Strings = std::vector<std::string>;
constexpr uint16_t Ev(WidgetEvent e) { return static_cast<uint16_t>(e); }

TEST_F(WidgetNotifyTest, InputGateStopsHookAndEventButNotValues)
{
  Panel* off = Add<Panel>(window.get(), "off");
  // Only being enabled up the hierarchy counts: a hidden widget (one that held the focus, say)
  // still gets its hooks and events.
  const struct
  {
    const char* name;
    // Applied after the widget is bound, to the widget itself or to its parent panel.
    std::function<void(Widget*)> close;
    bool open;
  } gates[] = {
    {"open", [](Widget*) {}, true},
    {"hidden", [](Widget* w) { w->mVisible = false; }, true},
    {"in a hidden ancestor", [off](Widget*) { off->mVisible = false; }, true},
    {"disabled", [](Widget* w) { w->mEnabled = false; }, false},
    {"in a disabled ancestor", [off](Widget*) { off->mEnabled = false; }, false},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.name);
    // The ancestor rows change the shared panel, so its flags are restored for each row; the
    // widget is created anew.
    off->mEnabled = true;
    off->mVisible = true;
    auto* w = Add<Probe<Label>>(off, "w");
    Bind(w, {Ev(WidgetEvent::OnHover), Ev(WidgetEvent::OnFocus), Ev(WidgetEvent::OnPressStart),
             Ev(WidgetEvent::OnMouseMove), Ev(WidgetEvent::OnKeyDown), Ev(WidgetEvent::OnValueChange)});
    g.close(w);
    const bool open = g.open;
    w->NotifyHoverStart();
    w->NotifyFocus();
    w->NotifyPressStart(nullptr, Vec2f(1, 1), 1);
    w->NotifyMouseMove(nullptr, Vec2f(1, 1));
    w->NotifyKeyDown(4);
    w->NotifyTextInput("a");
    // Each hook comes before its event, as in "w:hook", "w:1" for the hover. The last entry is the
    // text input, which logs its hook alone.
    if (open)
      EXPECT_EQ(TakeLog(), (Strings{"w:hook", "w:1", "w:hook", "w:3", "w:hook", "w:5", "w:hook", "w:8", "w:hook",
                                    "w:9", "w:hook"}));
    else
      EXPECT_EQ(TakeLog(), Strings{});
    // A closed gate also keeps the press from being recorded. The pointer is then reset by hand,
    // since no release follows here.
    EXPECT_EQ(GetUIHost().Pointer().mPressed.get(), open ? w : nullptr);
    GetUIHost().Pointer().mPressed.reset();
    if (!w->mDestroyed) {
      // A value change is not input and passes the gate: event 11 is logged for the disabled rows
      // too.
      w->NotifyValueChanged();
      EXPECT_EQ(TakeLog(), Strings{"w:11"});
    }
    w->mDestroyed = false;
    off->RemoveChild(w);
  }
}

// The key events carry key codes (Return is 13, a letter its character); the handler
// gets the name of the key's position.
TEST_F(WidgetNotifyTest, KeyHandlersGetTheNameOfTheKey)
{
  Label* w = Add<Label>(window.get(), "w");
  w->SetEventEx(Ev(WidgetEvent::OnKeyDown), Eval("return function(w, name) note('down ' .. tostring(name)) end"));
  w->SetEventEx(Ev(WidgetEvent::OnKeyUp), Eval("return function(w, name) note('up ' .. tostring(name)) end"));
  w->NotifyKeyDown('\r');
  w->NotifyKeyUp('\r');
  w->NotifyKeyDown('a');
  w->NotifyKeyDown(0x40000000u | 82u); // the Up arrow's code carries its position
  EXPECT_EQ(TakeLog(), (Strings{"down Return", "up Return", "down A", "down Up"}));
}

TEST_F(WidgetNotifyTest, PressesAndHoversReachTheNearestButtonPanel)
{
  // The nesting is outer, bp, inner, deep, with label and button directly in bp. The plain panel
  // outer is bound as well, to show that nothing climbs past a ButtonPanel.
  Panel* outer = Add<Panel>(window.get(), "outer");
  ButtonPanel* bp = Add<ButtonPanel>(outer, "bp");
  auto* label = Add<Probe<Label>>(bp, "label");
  Button* button = Add<Button>(bp, "button");
  ButtonPanel* inner = Add<ButtonPanel>(bp, "inner");
  Label* deep = Add<Label>(inner, "deep");
  const uint16_t start = Ev(WidgetEvent::OnPressStart);
  const uint16_t hover = Ev(WidgetEvent::OnHover);
  for (Widget* w : std::initializer_list<Widget*>{outer, bp, label, button, inner, deep}) Bind(w, {start, hover});

  // The label's own hook and event come first, then the panel's event.
  label->NotifyPressStart(nullptr, Vec2f(), 1);
  EXPECT_EQ(TakeLog(), (Strings{"label:hook", "label:5", "bp:5"}));
  // A Button keeps its press to itself, so bp logs nothing.
  button->NotifyPressStart(nullptr, Vec2f(), 1);
  EXPECT_EQ(TakeLog(), Strings{"button:5"});
  // Passing on stops at the first ButtonPanel: inner hears the hover and bp does not.
  deep->NotifyHoverStart();
  EXPECT_EQ(TakeLog(), (Strings{"deep:1", "inner:1"}));
  bp->mEnabled = false; // the ButtonPanel's own gate applies to what it is passed
  button->NotifyHoverStart();
  EXPECT_EQ(TakeLog(), Strings{});
}

TEST_F(WidgetNotifyTest, PressNeedsThePressedWidgetAndClearsIt)
{
  Label* a = Add<Label>(window.get(), "a");
  Label* b = Add<Label>(window.get(), "b");
  Bind(a, {Ev(WidgetEvent::OnPress), Ev(WidgetEvent::OnPressCancel)});
  Bind(b, {Ev(WidgetEvent::OnPress)});
  a->NotifyPressStart(nullptr, Vec2f(), 1);
  // The press belongs to a, so this release is ignored and must leave a pressed; otherwise the
  // next release would log nothing.
  b->NotifyPress(nullptr, Vec2f());
  EXPECT_EQ(TakeLog(), Strings{});
  a->NotifyPress(nullptr, Vec2f(2, 3));
  EXPECT_EQ(TakeLog(), Strings{"a:7"});
  EXPECT_EQ(GetUIHost().Pointer().mPressed, nullptr);
  a->NotifyPressStart(nullptr, Vec2f(), 1);
  a->NotifyPressCancel();
  EXPECT_EQ(TakeLog(), Strings{"a:6"});
  EXPECT_EQ(GetUIHost().Pointer().mPressed, nullptr);
  // The first cancel cleared the pressed widget, so a second one has nothing to report.
  a->NotifyPressCancel();
  EXPECT_EQ(TakeLog(), Strings{});
}

TEST_F(WidgetNotifyTest, FocusTogglesThePlaceholderBeforeItsEvent)
{
  auto* w = Add<Probe<Label>>(window.get(), "w");
  Bind(w, {Ev(WidgetEvent::OnFocus), Ev(WidgetEvent::OnFocusEnd)});
  // With this flag set, focus hides the placeholder between the hook and event 3, and losing focus
  // shows it before event 4. Probe does not log a hook for the end of focus.
  w->mShowNoValue = true;
  w->NotifyFocus();
  w->NotifyFocusEnd();
  EXPECT_EQ(TakeLog(), (Strings{"w:hook", "w:hide", "w:3", "w:show", "w:4"}));
}

TEST_F(WidgetNotifyTest, CompoundPartsReportValuesThroughTheirWidget)
{
  auto* box = Add<Probe<Vectorbox>>(window.get(), "box");
  auto* part = Add<Probe<Inputbox>>(box, "part");
  const uint16_t commit = kWidgetEventOnValueCommit;
  Bind(part, {Ev(WidgetEvent::OnValueChange)});
  Bind(box, {Ev(WidgetEvent::OnValueChange)});
  // One call on the part raises two events, its own first and then that of the Vectorbox around
  // it.
  part->NotifyValueChanged();
  EXPECT_EQ(TakeLog(), (Strings{"part:11", "box:11"}));

  // Logs the new value and the previous one, so "part:2<1" reads as a commit of 2 over 1.
  for (Widget* w : std::initializer_list<Widget*>{part, box})
    w->SetEventEx(commit, Eval("return function(w, v, old) note(w.name .. ':' .. tostring(v) .. '<' .. tostring(old)) end"));
  part->mIntVar = 1;
  box->mIntVar = 10;
  part->NotifyValueCommitted(); // no edit began: no previous value
  EXPECT_EQ(TakeLog(), (Strings{"part:1<nil", "box:10<nil"}));
  part->mIntVar = 2;
  // The last committed value serves as the previous one: part goes from 1 to 2, while box was not
  // changed and reports 10 over 10.
  part->NotifyValueCommitted();
  EXPECT_EQ(TakeLog(), (Strings{"part:2<1", "box:10<10"}));
  // Called while part is 2 and box is 10, which are the old values both commits report once the
  // edit has made them 3 and 30.
  part->BeginValueEdit();
  part->mIntVar = 3;
  box->mIntVar = 30;
  part->NotifyValueCommitted();
  EXPECT_EQ(TakeLog(), (Strings{"part:3<2", "box:30<10"}));
}

TEST_F(WidgetNotifyTest, HandlerMayDestroyItsWidget)
{
  ButtonPanel* bp = Add<ButtonPanel>(window.get(), "bp");
  Label* label = Add<Label>(bp, "label");
  label->SetEvent("OnHover", "Kill");
  label->SetEvent("OnPress", "Kill");
  Bind(bp, {Ev(WidgetEvent::OnHover)});
  gKill = [&] { bp->RemoveChild(label); };
  label->NotifyHoverStart(); // the handler frees the last owner but the notification holds it
  EXPECT_TRUE(bp->mChildren.empty());

  Label* again = Add<Label>(window.get(), "again");
  again->SetEvent("OnPress", "Kill");
  gKill = [&] { window->RemoveChild(again); };
  // The press must be recorded first, or the release would not run the handler that removes the
  // widget.
  again->NotifyPressStart(nullptr, Vec2f(), 1);
  again->NotifyPress(nullptr, Vec2f());
  // The pressed widget is cleared even though its handler destroyed it, so the host keeps no
  // reference to it. The one child left in the window is bp.
  EXPECT_EQ(GetUIHost().Pointer().mPressed, nullptr);
  EXPECT_EQ(window->mChildren.size(), 1u);

  Label* checked = Add<Label>(window.get(), "checked");
  std::shared_ptr<Widget> scriptRef = checked->mSelf; // as a script object would keep it
  window->RemoveChild(checked);
  // The extra reference keeps the object valid after its removal, so the call can detect the
  // destroyed state and throw.
  EXPECT_THROW(checked->FireValueChangeChecked(), std::runtime_error);
}

TEST_F(WidgetNotifyTest, DropTargetsResolveUpward)
{
  Panel* panel = Add<Panel>(window.get(), "panel");
  // The rectangle is left, top, right, bottom. The handler gets the position as a fraction of it:
  // for (200, 150), x is (200 - 100) / 100 = 1.0 and y is (150 - 100) / 200 = 0.25.
  panel->mFrame.rect = {100, 100, 200, 300};
  Label* label = Add<Label>(panel, "label");
  auto* box = Add<Vectorbox>(panel, "box");
  Inputbox* part = Add<Inputbox>(box, "part");
  ButtonPanel* bp = Add<ButtonPanel>(panel, "bp");
  Button* button = Add<Button>(bp, "button");
  const uint16_t over = Ev(WidgetEvent::OnDragOver);
  Eval("last = nil");
  const char* record = "return function(w, var, list, pos) last = w.name .. ' ' .. pos.x .. ' ' .. pos.y end";
  panel->SetEventEx(over, Eval(record));

  std::shared_ptr<Widget> target;
  // The label has no handler, so the search climbs to the panel, which becomes the target.
  EXPECT_TRUE(label->NotifyDragOver(&target, Vec2f(200, 150)));
  EXPECT_EQ(target.get(), panel);
  EXPECT_EQ(Eval("return last").As<std::string>(), "panel 1.0 0.25");

  const struct
  {
    Widget* from;
    Widget* expected;
  } cases[] = {{part, box}, {button, bp}, {label, panel}};
  // Once box and bp have handlers too, the nearest one wins over the panel; label sits outside
  // both and still resolves to the panel.
  for (Widget* w : {static_cast<Widget*>(box), static_cast<Widget*>(bp)}) w->SetEventEx(over, Eval(record));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from->mName);
    target.reset();
    EXPECT_TRUE(c.from->NotifyDragOver(&target, Vec2f(150, 200)));
    EXPECT_EQ(target.get(), c.expected);
  }
  Label* outside = Add<Label>(window.get(), "outside");
  // Neither this label nor the window above it has a handler, so there is no target to accept
  // anything.
  EXPECT_FALSE(outside->NotifyDragOver(&target, Vec2f()));
  EXPECT_FALSE(outside->NotifyDragDrop(Vec2f()));
}

TEST_F(WidgetNotifyTest, DragOverAnswersDecideTheDrop)
{
  Panel* panel = Add<Panel>(window.get(), "panel");
  const uint16_t over = Ev(WidgetEvent::OnDragOver);
  const uint16_t end = Ev(WidgetEvent::OnDragEnd);
  Bind(panel, {end});
  GetUIHost().Pointer().mDragPayload = std::make_shared<AnyVar>();
  GetUIHost().Pointer().mDragPayload->Set(5.0, 2);
  const struct
  {
    // Only false or an error refuses the drop. No result and nil both accept, and so does 0, which
    // is true in Lua.
    const char* handler;
    bool accepts;
  } cases[] = {
    {"return function() end", true},
    {"return function() return nil end", true},
    {"return function() return 0 end", true},
    {"return function() return false end", false},
    {"return function() error('boom') end", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    panel->SetEventEx(over, Eval(c.handler));
    // The target pointer is optional; null asks only for the answer.
    EXPECT_EQ(panel->NotifyDragOver(nullptr, Vec2f()), c.accepts);
    // The drop follows the same answer as the drag over it, and event 14 is logged only when it is
    // accepted.
    EXPECT_EQ(panel->NotifyDragDrop(Vec2f()), c.accepts);
    EXPECT_EQ(TakeLog(), c.accepts ? Strings{"panel:14"} : Strings{});
  }
  // The payload and the items reach the handler as script values.
  GetUIHost().Pointer().mDragItems.resize(2);
  GetUIHost().Pointer().mDragItems[0].Set(1.0, 2);
  GetUIHost().Pointer().mDragItems[1].Set(2.0, 2);
  // The payload 5.0 prints as "5.0" and the list holds the two items, hence "5.0:2".
  panel->SetEventEx(over, Eval("return function(w, var, list) note(tostring(var) .. ':' .. #list) end"));
  EXPECT_TRUE(panel->NotifyDragOver(nullptr, Vec2f()));
  EXPECT_EQ(TakeLog(), Strings{"5.0:2"});
}

TEST_F(WidgetNotifyTest, DragStartTakesThePayloadAndItems)
{
  ButtonPanel* bp = Add<ButtonPanel>(window.get(), "bp");
  Button* button = Add<Button>(bp, "button");
  const uint16_t start = Ev(WidgetEvent::OnDragStart);
  Widget* source = nullptr;
  EXPECT_FALSE(button->NotifyDragStart(&source)); // no binding anywhere: no drag
  EXPECT_EQ(source, nullptr);

  const struct
  {
    // Items that cannot be carried are dropped one by one, so a number and a function leave one
    // item. A second result that is not a container, or whose enumeration fails, gives an empty
    // list but keeps the payload. A function as the payload gives no session.
    const char* handler;
    size_t items;
    bool session;
  } cases[] = {
    {"return function() return 'payload', {1, 'two', 3.5} end", 3, true},
    {"return function() return 'payload', {1, function() end} end", 1, true},
    {"return function() return 'payload', 'not a table' end", 0, true},
    {"return function() return 'payload', bag({'a', 'b'}) end", 2, true},
    {"return function() return 'payload', bag(nil) end", 0, true}, // its enumeration fails
    {"return function() return function() end end", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    // Cleared for each row so that a payload left by the previous one cannot pass for a new
    // session.
    GetUIHost().Pointer().mDragPayload.reset();
    GetUIHost().Pointer().mDragItems.clear();
    bp->SetEventEx(start, Eval(c.handler));
    source = nullptr;
    // True means that a handler was found, not that a drag began: the last row returns true and
    // leaves no payload.
    EXPECT_TRUE(button->NotifyDragStart(&source));
    EXPECT_EQ(source, bp); // a Button inside a ButtonPanel drags the ButtonPanel
    EXPECT_EQ(GetUIHost().Pointer().mDragPayload != nullptr, c.session);
    EXPECT_EQ(GetUIHost().Pointer().mDragItems.size(), c.items);
  }
}

TEST_F(WidgetNotifyTest, SessionEventsReachTheWidget)
{
  Label* label = Add<Label>(window.get(), "label");
  // Both calls below arrive at this one event, with their flag as the active argument and the
  // host's items as the list.
  label->SetEventEx(18, Eval("return function(w, active, var, list) note(tostring(active) .. ':' .. #list) end"));
  GetUIHost().Pointer().mDragItems.resize(1);
  GetUIHost().Pointer().mDragItems[0].Set(1.0, 2);
  label->NotifyDragSession(true);
  label->NotifyDragState(false);
  EXPECT_EQ(TakeLog(), (Strings{"true:1", "false:1"}));
}

} // namespace
} // namespace ke::ui
