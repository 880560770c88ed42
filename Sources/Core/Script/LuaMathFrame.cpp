#include "Core/Script/LuaMathFrame.h"

#include <fmt/format.h>

namespace ke::Lua::MathScript {

void FailIndex(const char* prefix, int64_t key)
{
  Fail(fmt::format("{}{}", prefix, key));
}

void FailIndex(const char* prefix, std::string_view key)
{
  Fail(std::string(prefix).append(key));
}

namespace {
// Class table's __newindex: upvalue 1 is the set of read-only names. Stack: table, key, value.
int ClassTableNewIndex(lua_State* L)
{
  // A script may fetch the function from the metatable and call it on any value: a raw set
  // into one that is no table read outside the value.
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 3);
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) {
    lua_pushstring(L, lb::kReadonlyText);
    return lua_error(L);
  }
  lua_pop(L, 1);
  lua_rawset(L, 1);
  return 0;
}
} // namespace

void ProtectClassStatics(lb::UsertypeBase& ut, std::initializer_list<const char*> names)
{
  lua_State* L = ut.State();
  lb::StackGuard guard(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  ut.PushClassTable();
  if (!lua_getmetatable(L, -1)) return;
  lua_createtable(L, 0, static_cast<int>(names.size()));
  for (const char* n : names) {
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, n);
  }
  lua_pushcclosure(L, &ClassTableNewIndex, 1);
  lua_setfield(L, -2, "__newindex");
}

} // namespace ke::Lua::MathScript
