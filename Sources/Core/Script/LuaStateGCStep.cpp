// One incremental collection step: the client scene's shut-down runs it after its
// objects are gone, so their script values are collected soon.
#include "Core/Script/LuaState.h"

namespace ke {

void LuaState::GCStep()
{
  if (lua_State* L = GetL()) lua_gc(L, LUA_GCSTEP, 0);
}

} // namespace ke
