/*
 * Dispatches widget events to script handlers and edits the bindings those handlers are found in.
 * The trigger overloads wrap their arguments in a closure and pass it to one of three strategies:
 * stop at the first handler called, run both and combine the answers, or hand back the call's
 * result. A strategy finds a binding by event id, stacks function, leading objects and event
 * arguments, and makes a protected call. A raised error is then reported to a window held across
 * that call. Handlers may rebind or destroy things, so names, functions and widgets are copied or
 * held first.
 */
#include "WidgetEvents.h"

#include "Core/Log/Log.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/ScriptProblem.h"
#include "UIHost.h"
#include "Widget.h"

#include <algorithm>
#include <functional>

namespace ke::ui {

namespace {

using PushArgs = std::function<int(lua_State*)>;

#define KE_EVENT_ERROR(func, ...) ::ke::Log(__FILE__, __LINE__, func, static_cast<uint32_t>(::ke::CoreMessageLevel::Error), __VA_ARGS__)

int PushFrame(lua_State* L, UIFrame* frame)
{
  // A frame is a script value without members: scripts only hand it back.
  lb::PushNewValue<UIFrame*>(L, frame);
  return 1;
}

// Returns a pointer into the widget's own list, so the callers copy the name before a handler can
// run and change that list.
const WidgetLuaEvent* FindNamed(const Widget& w, uint16_t event)
{
  for (const WidgetLuaEvent& e : w.mLuaEvents)
    if (e.event == event) return &e;
  return nullptr;
}

const WidgetEventEx* FindEx(const Widget& w, uint16_t event)
{
  for (const WidgetEventEx& e : w.mEventsEx)
    if (e.event == event) return &e;
  return nullptr;
}

// Calls the function pushed below its `nargs` arguments: through the manager's safe-call
// function while it exists, else under the binding's own handler (the traceback handler for
// named bindings, kept once per state in the registry).
lb::ProtectedResult CallPushed(lua_State* L, int nargs, const lb::Object* handler)
{
  // The safe-call function takes the handler as its own first argument: with 2 arguments pushed it
  // is called with 3. `handler` is not used on this route.
  if (const UIHost& host = GetUIHost(); host.IsManager())
    if (lb::ProtectedFunction* safe = host.GetCallSafely()) return safe->CallPushed(L, nargs + 1);
  // With 2 arguments and the top at 5, the function sits at 3; the message handler is inserted
  // there and the function moves to 4. Results then start at 4, and removing the handler shifts
  // them to 3, so two results leave the top at 4 and the count is 4 - 3 + 1 = 2.
  int fnIdx = lua_gettop(L) - nargs;
  if (handler && handler->Valid()) {
    handler->Push(L);
  } else {
    // The address of this static is the registry key, so no other key can collide with it. On a
    // miss the nil is popped, the new handler duplicated and the copy stored, so either path
    // leaves one handler on the stack.
    static const char kTracebackKey = 0;
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kTracebackKey) == LUA_TNIL) {
      lua_pop(L, 1);
      lb::TracebackHandler(L).Push(L);
      lua_pushvalue(L, -1);
      lua_rawsetp(L, LUA_REGISTRYINDEX, &kTracebackKey);
    }
  }
  lua_insert(L, fnIdx);
  const int h = fnIdx++;
  const int status = lb::PCall(L, nargs, LUA_MULTRET, h);
  lua_remove(L, h);
  --fnIdx;
  return lb::ProtectedResult(L, status, fnIdx, lua_gettop(L) - fnIdx + 1);
}

// A handler that raised was said in the log alone, once: the manager says it as its
// file's failure, as a raise in the window's Update is.
void TellRaised(lua_State* L, const Window* window, const std::string& file)
{
  const std::string raised = TakeHandledError(L);
  if (!raised.empty() && window) window->TellScriptRaised(raised, file);
}

// Returns true once the call was made, even if the handler raised; false means no window or no
// such function. A raising named handler therefore still counts as found, and the first-found
// forms do not go on to the Ex binding.
bool CallNamed(const char* func, Widget& w, const std::string& name, const PushArgs& push, lb::ProtectedResult& out)
{
  Window* window = w.GetWindow();
  if (!window) {
    KE_EVENT_ERROR(func, "CallEvent: window is null");
    return false;
  }
  // An earlier result leaves the stack before anything new is pushed.
  out = lb::ProtectedResult();
  Window* owner = nullptr;
  lua_State* L = window->PushScriptFunction(name, true, owner);
  if (!L) {
    KE_EVENT_ERROR(func, "CallEvent: function {} not found", name);
    return false;
  }
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  // A named handler receives the script object first, then the widget. Nil fills the first slot
  // when there is no object, so the event arguments still start at the third position.
  const lb::Object* obj = owner ? owner->GetScriptObject() : nullptr;
  if (obj) obj->Push(L);
  else lua_pushnil(L);
  w.PushSelfLuaObj(L);
  const int n = 2 + (push ? push(L) : 0);
  // The handler may delete its window: held for naming its file after the call.
  const std::shared_ptr<Widget> scriptWindow = owner ? owner->mSelf : window->mSelf;
  TakeHandledError(L); // an error of an earlier call is not this one's
  out = CallPushed(L, n, nullptr);
  TellRaised(L, static_cast<const Window*>(scriptWindow.get()), std::string());
  return true;
}

// An Ex handler gets the widget first and no window object, so its event arguments start at the
// second position. The return value means the same as in CallNamed.
bool CallEx(const char* func, Widget& w, const WidgetEventEx& e, const PushArgs& push, lb::ProtectedResult& out)
{
  if (!w.GetWindow()) {
    KE_EVENT_ERROR(func, "CallEvent: window is null");
    return false;
  }
  if (!e.function || !e.function->Valid()) {
    KE_EVENT_ERROR(func, "CallEvent: function is not valid");
    return false;
  }
  // The entry may be replaced by the handler itself; keep its function for the call.
  const std::shared_ptr<lb::ProtectedFunction> function = e.function;
  lua_State* L = function->Target().State();
  out = lb::ProtectedResult();
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  // The file is looked up while the function is on top: index -1 would name another value once the
  // widget is pushed.
  function->Target().Push(L);
  // The closure's own file is the one to fix (a window's or a scene's script).
  const std::string file = ScriptFileOfFunction(L, -1);
  w.PushSelfLuaObj(L);
  const int n = 1 + (push ? push(L) : 0);
  Window* window = w.GetWindow();
  const std::shared_ptr<Widget> held = window ? window->mSelf : nullptr;
  TakeHandledError(L); // an error of an earlier call is not this one's
  out = CallPushed(L, n, &function->Handler());
  TellRaised(L, static_cast<const Window*>(held.get()), file);
  return true;
}

// Prefers the named binding; the Ex one is tried when none is bound or when CallNamed could not
// make its call, for instance because the function was not found. At most one handler runs.
bool FirstFound(const char* func, Widget* widget, uint16_t event, const PushArgs& push)
{
  if (!widget) {
    KE_EVENT_ERROR(func, "CallEvent: widget is null");
    return false;
  }
  // A handler may destroy the widget; keep it alive until the dispatch is done.
  std::shared_ptr<Widget> hold = widget->mSelf;
  lb::ProtectedResult result;
  bool handled = false;
  if (const WidgetLuaEvent* named = FindNamed(*widget, event)) {
    const std::string name = named->function;
    handled = CallNamed(func, *widget, name, push, result);
  }
  if (!handled)
    if (const WidgetEventEx* ex = FindEx(*widget, event)) handled = CallEx(func, *widget, *ex, push, result);
  return handled;
}

// Runs both bindings, and one answer other than false is enough for handled: named false with Ex
// returning nothing gives true, false from both gives false. As push may run twice, its closure
// must not use up what it captured.
bool Complete(const char* func, Widget* widget, uint16_t event, const PushArgs& push)
{
  if (!widget) {
    KE_EVENT_ERROR(func, "CallEvent: widget is null");
    return false;
  }
  std::shared_ptr<Widget> hold = widget->mSelf;
  lb::ProtectedResult result;
  bool handled = false;
  if (const WidgetLuaEvent* named = FindNamed(*widget, event)) {
    const std::string name = named->function;
    handled = CallNamed(func, *widget, name, push, result) && !IsResultFalse(result);
  }
  // Looked up after the named handler has run, so a rebinding made there already counts.
  if (const WidgetEventEx* ex = FindEx(*widget, event))
    if (CallEx(func, *widget, *ex, push, result)) handled = handled || !IsResultFalse(result);
  return handled;
}

// The caller's result stays untouched when no call is made: the named call fills a local that is
// moved out on success, and CallEx resets its output only after its checks.
bool WithResult(const char* func, Widget* widget, uint16_t event, lb::ProtectedResult& result, const PushArgs& push)
{
  if (!widget) {
    KE_EVENT_ERROR(func, "CallEvent: widget is null");
    return false;
  }
  std::shared_ptr<Widget> hold = widget->mSelf;
  if (const WidgetLuaEvent* named = FindNamed(*widget, event)) {
    const std::string name = named->function;
    lb::ProtectedResult call;
    if (CallNamed(func, *widget, name, push, call)) {
      result = std::move(call);
      return true;
    }
  }
  if (const WidgetEventEx* ex = FindEx(*widget, event)) return CallEx(func, *widget, *ex, push, result);
  return false;
}

int PushPayload(lua_State* L, const std::shared_ptr<AnyVar>& payload)
{
  if (payload) payload->ToLuaObj(L).Push(L);
  else lua_pushnil(L);
  return 1;
}

PushArgs PushVec2(const Vec2f& p)
{
  return [p](lua_State* L) { return lb::Push(L, p); };
}

} // namespace

// Built on the first call and shared afterwards. The numbers are the ids bindings are matched by,
// so they must agree with the ids passed to the triggers; listing order means nothing, as
// OnDragLeave 15 before OnDragEnd 14 shows.
const std::map<std::string, uint16_t>& GetWidgetEventNames()
{
  static const std::map<std::string, uint16_t> names = {
    {"OnHover", 1},       {"OnHoverEnd", 2},    {"OnFocus", 3},       {"OnFocusEnd", 4},     {"OnPressStart", 5},
    {"OnPressCancel", 6}, {"OnPress", 7},       {"OnMouseMove", 8},   {"OnKeyDown", 9},      {"OnKeyUp", 10},
    {"OnValueChange", 11}, {"OnDragStart", 12}, {"OnDragOver", 13},   {"OnDragLeave", 15},   {"OnDragEnd", 14},
    {"OnRightPress", 16}, {"OnValueCommit", 17},
  };
  return names;
}

bool IsResultFalse(const lb::ProtectedResult& result)
{
  // A failed call or one without return values is not a refusal, so a raising handler counts as
  // handled in Complete.
  if (!result.Valid() || result.Count() < 1) return false;
  lua_State* L = result.State();
  const int idx = result.Index();
  // The type test keeps nil apart, for which lua_toboolean also yields 0.
  return lua_type(L, idx) == LUA_TBOOLEAN && !lua_toboolean(L, idx);
}

bool TriggerEvent(Widget* widget, const uint16_t& event) { return FirstFound("TriggerEvent", widget, event, nullptr); }

bool TriggerEvent(Widget* widget, const uint16_t& event, const Vec2f& position)
{
  return FirstFound("TriggerEvent", widget, event, PushVec2(position));
}

bool TriggerEvent(Widget* widget, const uint16_t& event, const lb::Object& value)
{
  return FirstFound("TriggerEvent", widget, event, [&value](lua_State* L) {
    value.Push(L);
    return 1;
  });
}

bool TriggerEvent(Widget* widget, const uint16_t& event, const lb::Object& value, const lb::Object& previous)
{
  return FirstFound("TriggerEvent", widget, event, [&value, &previous](lua_State* L) {
    value.Push(L);
    previous.Push(L);
    return 2;
  });
}

bool TriggerEvent(Widget* widget, const uint16_t& event, const std::string& text)
{
  return FirstFound("TriggerEvent", widget, event, [&text](lua_State* L) { return lb::Push(L, text); });
}

bool TriggerEventComplete(Widget* widget, const uint16_t& event)
{
  return Complete("TriggerEventComplete", widget, event, nullptr);
}

bool TriggerEventComplete(Widget* widget, const uint16_t& event, UIFrame* frame, const Vec2f& position, uint8_t clicks)
{
  // The returned 3 must match the pushes, because it is added to the argument count of the
  // protected call.
  return Complete("TriggerEventComplete", widget, event, [frame, position, clicks](lua_State* L) {
    PushFrame(L, frame);
    lb::Push(L, position);
    lua_pushinteger(L, clicks);
    return 3;
  });
}

bool TriggerEventComplete(Widget* widget, const uint16_t& event, const Vec2f& position)
{
  return Complete("TriggerEventComplete", widget, event, PushVec2(position));
}

bool TriggerEventComplete(Widget* widget, const uint16_t& event, bool flag)
{
  return Complete("TriggerEventComplete", widget, event, [flag](lua_State* L) {
    lua_pushboolean(L, flag ? 1 : 0);
    return 1;
  });
}

bool TriggerEventRes(Widget* widget, const uint16_t& event, lb::ProtectedResult& result)
{
  return WithResult("TriggerEventRes", widget, event, result, nullptr);
}

bool TriggerEventRes(Widget* widget, const uint16_t& event, lb::ProtectedResult& result,
                     std::shared_ptr<AnyVar> payload, lb::Object items, const Vec2f& position)
{
  return WithResult("TriggerEventRes", widget, event, result, [&](lua_State* L) {
    PushPayload(L, payload);
    items.Push(L);
    lb::Push(L, position);
    return 3;
  });
}

bool TriggerEventRes(Widget* widget, const uint16_t& event, lb::ProtectedResult& result, bool active,
                     std::shared_ptr<AnyVar> payload, lb::Object items)
{
  return WithResult("TriggerEventRes", widget, event, result, [&](lua_State* L) {
    lua_pushboolean(L, active ? 1 : 0);
    PushPayload(L, payload);
    items.Push(L);
    return 3;
  });
}

bool TriggerEventEx(Widget* widget, const WidgetEventEx& entry, lb::ProtectedResult& result)
{
  if (!widget) {
    KE_EVENT_ERROR("TriggerEventEx", "CallEvent: widget is null");
    return false;
  }
  std::shared_ptr<Widget> hold = widget->mSelf;
  return CallEx("TriggerEventEx", *widget, entry, nullptr, result);
}

// --- Binding operations of the widget. ---

void Widget::SetEvent(const std::string& eventName, const std::string& functionName)
{
  if (mDestroyed) throw std::runtime_error("Object is destroyed");
  const auto& names = GetWidgetEventNames();
  auto it = names.find(eventName);
  if (it == names.end()) throw std::runtime_error("Widget:SetEvent: invalid event type");
  // The id is stored with a function name, which CallNamed resolves at dispatch.
  SetEventFunction(it->second, functionName);
}

void Widget::SetEventEx(const uint16_t& event, const lb::Object& fn)
{
  // An existing entry for the event is reused, so a second binding replaces the first; nil or an
  // invalid object removes it.
  auto it = std::find_if(mEventsEx.begin(), mEventsEx.end(), [event](const WidgetEventEx& e) { return e.event == event; });
  if (!fn.Valid() || fn.IsNil()) {
    if (it != mEventsEx.end()) mEventsEx.erase(it);
    return;
  }
  lua_State* L = fn.State();
  fn.Push(L);
  bool callable = lua_isfunction(L, -1);
  // luaL_getmetafield pushes the field only when it exists, hence the extra pop inside. The stack
  // is level again before the throw below.
  if (!callable && luaL_getmetafield(L, -1, "__call") != LUA_TNIL) {
    callable = true;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (!callable) throw std::runtime_error("Widget::SetEventEx: invalid function type");
  auto function = std::make_shared<lb::ProtectedFunction>(fn, lb::TracebackHandler(L));
  // Swapping the pointer leaves a running call alone, since CallEx holds its own copy of the old
  // one.
  if (it != mEventsEx.end()) it->function = std::move(function);
  else mEventsEx.push_back({event, std::move(function)});
}

// Returns a copy, or an empty function when no Ex entry holds one; named bindings are not
// searched.
lb::ProtectedFunction Widget::GetEventHandler(uint16_t event) const
{
  for (const WidgetEventEx& e : mEventsEx)
    if (e.event == event && e.function) return *e.function;
  return lb::ProtectedFunction();
}

} // namespace ke::ui
