// The client's calls into its scripts' global Callbacks table; heavy (Lua bindings), so
// only the client's own sources include it.
#pragma once

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"

namespace ke::studio {

// Calls Callbacks[name](args...) through the state's safe call when the script defines it;
// an error in the callback is reported by the Lua state and goes no further.
template <typename... A>
void CallGlobalCallback(LuaState* lua, const char* name, const A&... args)
{
  if (!lua || !lua->IsOpen() || !lua->HasCallback(name)) return;
  lua_State* L = lua->GetL();
  lb::StackGuard guard(L);
  luaL_checkstack(L, static_cast<int>(sizeof...(A)) + 3, "not enough space left on Lua stack to push valuees");
  lua_getglobal(L, "Callbacks");
  lua_getfield(L, -1, name);
  lua_remove(L, -2);
  (lb::Push(L, args), ...);
  lua->GetCallSafely().CallPushed(L, static_cast<int>(sizeof...(A)) + 1);
}

} // namespace ke::studio
