// What the manager offers the window scripts and the server windows: RPCs from a window's
// server part into its client object, the glyph names and the per-window statistics rows.
#include "UI.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/PuiRpc.h"

#include <cmath>
#include <exception>
#include <limits>

#include <lua.hpp>

namespace ke::ui {

namespace {

// The field lookup may run a userdata's __index, which can raise: keep it protected.
int GetFieldProtected(lua_State* L)
{
  // The object is argument 1 and the field name argument 2, on top: lua_gettable pops the name and
  // leaves the value in its place as the one result. A raise here ends in the protected call of
  // ReceiveRpc.
  lua_gettable(L, 1);
  return 1;
}

// Whole microseconds as a 32-bit value; beyond about 2147 s the value saturates.
int32_t Microseconds(double seconds)
{
  // Truncation goes toward zero, so 2.7 microseconds count as 2. NaN is caught first because it
  // fails both range tests below and would reach the cast.
  const double us = std::trunc(seconds * 1000000.0);
  if (std::isnan(us)) return 0;
  // The bounds are compared as doubles because casting a double outside the int32_t range is
  // undefined. 3000 s is 3e9 microseconds and gives 2147483647.
  if (us >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (us <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(us);
}

// The Window that holds w at the outside of its parent chain, and how many Windows
// enclose w.
const Window* OutermostWindow(const Widget& w, int& depth)
{
  // The walk begins at the parent, so w itself is not counted, and it runs to the root, so the
  // last Window met is the outermost. A sub-window inside a sub-window of a top-level window gets
  // depth 2; without an enclosing Window the result is null and depth 0.
  const Window* outer = nullptr;
  depth = 0;
  for (const Widget* p = w.mParent; p; p = p->mParent)
    if (p->GetType() == Window::kType) {
      outer = static_cast<const Window*>(p);
      ++depth;
    }
  return outer;
}

} // namespace

std::string ColorToText(const Colori& c)
{
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
}

// Depth first, the widget itself before its children, so nested sub-windows are found too. The
// result is a plain pointer into the widget tree and owns nothing.
Window* UIWindowList::FindByGuid(Widget* widget, const Guid& windowId)
{
  if (!widget) return nullptr;
  if (widget->GetType() == Window::kType && static_cast<Window*>(widget)->windowId == windowId)
    return static_cast<Window*>(widget);
  for (const auto& child : widget->mChildren)
    if (Window* w = FindByGuid(child.get(), windowId)) return w;
  return nullptr;
}

void UI::ReceiveRpc(const Guid& windowId, const std::string& function, const std::vector<uint8_t>& bytes)
{
  Window* target = nullptr;
  for (const auto& w : mWindowList.mWindows)
    if ((target = FindWindowByGuid(w.get(), windowId))) break;
  if (!target || !target->obj || !target->obj->Valid()) return;
  const lb::Object object(*target->obj);
  lua_State* L = object.State();
  if (!L || object.IsNil()) return;
  lb::StackGuard guard(L);
  if (!lua_checkstack(L, 4)) return;

  const int objectType = object.Type();
  if (objectType != LUA_TTABLE && objectType != LUA_TUSERDATA) return;
  lua_pushcfunction(L, GetFieldProtected);
  object.Push(L);
  lua_pushlstring(L, function.data(), function.size());
  if (lb::PCall(L, 2, 1, 0) != LUA_OK || lua_type(L, -1) != LUA_TFUNCTION) return;
  // fn refers to the function on its own, so the stack slot can go before the arguments are
  // decoded.
  const lb::Object fn(L, -1);
  lua_pop(L, 1);

  // The bytes come from the server: a list that does not decode is dropped whole.
  std::vector<lb::Object> args;
  try {
    XFile in(bytes.data(), bytes.size());
    PuiRpc::DecodeArgs(L, args, in, PuiRpc::Sender::Server);
  } catch (const std::exception&) {
    return;
  }
  // The call needs slots for the function, the object, the arguments and a traceback handler: 3
  // arguments take 6 of the 7 asked for here.
  if (!lua_checkstack(L, static_cast<int>(args.size()) + 4)) {
    KE_LOG_ERROR("UI::ReceiveRpc: no stack left for the {} arguments of RPC '{}' ({})", args.size(), function,
                 "refused");
    return;
  }

  lb::ProtectedFunction* safe = mWidgetHost.GetCallSafely();
  fn.Push(L);
  object.Push(L);
  for (const lb::Object& a : args) a.Push(L);
  const int nargs = static_cast<int>(args.size()) + 1;
  if (safe) {
    // The safe-call function reports a script error itself.
    safe->CallPushed(L, nargs + 1);
    return;
  }
  // base is the function's own index: with 2 arguments nargs is 3 (the object counts), and top - 3
  // is the function. The handler is inserted there, which moves the function and its arguments up
  // by one.
  const int base = lua_gettop(L) - nargs;
  lb::TracebackHandler(L).Push(L);
  lua_insert(L, base);
  lb::WorldCall call(L);
  if (call.PCall(nargs, 0, base) != LUA_OK)
    KE_LOG_ERROR("UI::ReceiveRpc: {}", lua_tostring(L, -1) ? lua_tostring(L, -1) : "error");
}

lb::Object UI::GetUIGlyphs(lua_State* L) const
{
  lb::StackGuard guard(L);
  luaL_checkstack(L, 3, "not enough Lua stack space to push this reference value");
  lua_createtable(L, mAtlas ? static_cast<int>(mAtlas->glyphNames.size()) : 0, 0);
  if (mAtlas) {
    lua_Integer i = 0;
    for (const std::string& name : mAtlas->glyphNames) {
      lua_pushlstring(L, name.data(), name.size());
      lua_rawseti(L, -2, ++i);
    }
  }
  return lb::Object(L, -1);
}

// Rows come window by window, each top-level window followed by the sub-windows whose outermost
// Window it is. A window hidden from scripts is left out together with its sub-windows.
lb::Object UI::GetUIStats(lua_State* L) const
{
  lb::StackGuard guard(L);
  luaL_checkstack(L, 8, "not enough Lua stack space to push this reference value");
  lua_createtable(L, static_cast<int>(mWindowList.mWindows.size() + mWindowList.mSubWindows.size()), 0);
  for (const auto& w : mWindowList.mWindows) {
    if (w->hiddenFromScripts) continue;
    PushWindowStatsRow(L, *w, 0);
    for (const Window* sub : mWindowList.mSubWindows) {
      int depth = 0;
      if (OutermostWindow(*sub, depth) == w.get()) PushWindowStatsRow(L, *sub, depth);
    }
  }
  return lb::Object(L, -1);
}

void UI::PushWindowStatsRow(lua_State* L, const Window& w, int depth) const
{
  luaL_checkstack(L, 4, "not enough Lua stack space to push this reference value");
  // The result table must be on top of the stack here: its length gives the next free row, and the
  // finished row is stored into it at the end.
  const lua_Integer index = static_cast<lua_Integer>(lua_rawlen(L, -1)) + 1;
  lua_createtable(L, 9, 0);
  std::string name = w.mName;
  if (name.empty()) name = w.IsPopup() ? "(unnamed popup)" : "(unnamed window)";
  if (depth > 0) name = std::string(static_cast<size_t>(depth) * 2, ' ') + "\xE2\x94\x94 " + name;
  const bool visible = w.IsVisibleInHierarchy();
  const std::string columns[9] = {
    name,
    visible && (w.redrawn || alwaysRedraw) ? "redraw" : "",
    visible ? "visible" : "",
    std::to_string(Microseconds(w.updateSeconds)),
    std::to_string(Microseconds(GetServerWindowSeconds(w.windowId))),
    std::to_string(w.trianglesBuilt),
    std::to_string(Microseconds(w.buildSeconds)),
    std::to_string(w.trianglesDrawn),
    std::to_string(visible ? w.drawCommands : 0),
  };
  for (int i = 0; i < 9; ++i) {
    lua_pushlstring(L, columns[i].data(), columns[i].size());
    lua_rawseti(L, -2, i + 1);
  }
  lua_rawseti(L, -2, index);
}

double UI::GetServerWindowSeconds(const Guid& windowId) const
{
  return PUIServerContext::GetWindowUpdateTime(windowId);
}

} // namespace ke::ui
