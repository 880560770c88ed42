// The plexa URL parameter reader (ke::studio::PushPlexaUrlParameters): whatever the text,
// the stack ends one table higher or unchanged, and a text it accepts is plain data that
// Lua's own reader, given the same constructor in an empty environment, turns into an
// equal table.
#include "FuzzCommon.h"

#include "ClientUrlParams.h"
#include "Core/Text/StringUtils.h"

#include <lua.hpp>

namespace {

// Both walks recurse once per level of nesting and push three values at each: every level
// makes room first, or a deep table writes past the Lua stack.
void NeedStack(lua_State* L) { ke::fuzz::Require(lua_checkstack(L, 4) != 0, "room on the Lua stack for a level"); }

bool HasTableKey(lua_State* L, int index)
{
  NeedStack(L);
  bool found = false;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_type(L, -2) == LUA_TTABLE) found = true;
    if (lua_type(L, -1) == LUA_TTABLE && HasTableKey(L, lua_gettop(L))) found = true;
    lua_pop(L, 1);
  }
  return found;
}

// Every key of one table is in the other with an equal value, and the other has no key
// more. Values are compared one way only: comparing them again from the other side would
// double the work at every level of nesting.
bool SameTable(lua_State* L, int a, int b)
{
  NeedStack(L);
  lua_pushnil(L);
  while (lua_next(L, a) != 0) {
    lua_pushvalue(L, -2);
    lua_rawget(L, b);
    bool same = false;
    if (lua_type(L, -1) == LUA_TTABLE && lua_type(L, -2) == LUA_TTABLE) {
      const int top = lua_gettop(L);
      same = SameTable(L, top - 1, top);
    } else if (lua_type(L, -1) == LUA_TNUMBER && lua_type(L, -2) == LUA_TNUMBER) {
      // Raw equality takes 1 and 1.0 as equal; the readers must agree on the subtype too.
      same = lua_rawequal(L, -1, -2) && lua_isinteger(L, -1) == lua_isinteger(L, -2);
    } else {
      same = lua_rawequal(L, -1, -2) != 0;
    }
    lua_pop(L, 2);
    if (!same) {
      lua_pop(L, 1);
      return false;
    }
  }
  lua_pushnil(L);
  while (lua_next(L, b) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawget(L, a);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!present) {
      lua_pop(L, 1);
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text = ke::fuzz::Text(data, size);
  lua_State* L = luaL_newstate();
  const int top = lua_gettop(L);
  std::string error;
  const bool ok = ke::studio::PushPlexaUrlParameters(L, "https://p/#" + text, error);
  ke::fuzz::Require(lua_gettop(L) == top + (ok ? 1 : 0), "the stack grows by the table or not at all");
  ke::fuzz::Require(ok ? lua_type(L, -1) == LUA_TTABLE && error.empty() : !error.empty(),
                    "a table on success, a reason on failure");
  const std::string body = ke::str::UrlDecode(text);
  if (ok && body.size() >= 3 && !HasTableKey(L, lua_gettop(L))) {
    // The accepted text is data only, so Lua's reader evaluates nothing but constructors.
    const std::string chunk = "return {" + body + "\n}";
    const int loaded = luaL_loadbufferx(L, chunk.data(), chunk.size(), "=params", "t");
    ke::fuzz::Require(loaded == LUA_OK, "Lua reads what the parameter reader accepts");
    lua_newtable(L);
    lua_setupvalue(L, -2, 1); // an empty environment
    ke::fuzz::Require(lua_pcall(L, 0, 1, 0) == LUA_OK, "Lua's constructor runs");
    ke::fuzz::Require(SameTable(L, top + 1, top + 2), "both readers give the same table");
  }
  lua_close(L);
  return 0;
}
