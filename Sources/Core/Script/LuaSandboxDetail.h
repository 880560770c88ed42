// What the sandbox's files share (see LuaSandbox.h); not for use outside them.
#pragma once

#include "Core/Script/LuaSandbox.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ke::lb::detail {

// Instructions between two calls of a budget's count hook while the budget lasts; once it
// is spent the hook is called at every instruction.
inline constexpr int kHookStep = 1000;

inline int64_t NowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

inline lua_State* MainThreadOf(lua_State* L)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* m = lua_tothread(L, -1);
  lua_pop(L, 1);
  return m ? m : L;
}

// Calls upvalue 1 with the arguments, keeping a yield inside it possible.
int CallOriginal(lua_State* L);
// A remote tool's run (RunLimits) is armed on L's state.
bool RunLimitsArmed(lua_State* L);
// The script a chunk name stands for, as a limit line names it.
std::string ScriptName(const char* source);
// Whether the nearest Lua function calling from L is of a chunk limits lists.
bool CallerIsListed(lua_State* L, const SourceLimits& limits, lua_Debug& ar);
// A budget's hook is about to raise on L: a coroutine so ended keeps its hooks off, and is
// never closed (its to-be-closed variables are dropped unrun). Allocates nothing for a
// thread resumed through the coroutine guards.
void NoteCut(lua_State* L);
// The guards SourceLimits puts over xpcall, setmetatable, load and the pattern functions.
void GuardWorldGlobals(lua_State* L);
// Whether fn is one of those guards (the charging layer leaves them as they are).
bool IsGuard(lua_CFunction fn);

} // namespace ke::lb::detail
