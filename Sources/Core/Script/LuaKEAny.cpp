// The variant's conversions to and from script values, through its type's Lua slots.
#include "Core/KEAny.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/LuaWorldCall.h"

#include <string>

namespace ke::Lua {

namespace {

// The "ketype" entry as an engine type: the low 16 bits of an integer; none otherwise.
bool KETypeEntry(lua_State* L, int index, uint16_t& id)
{
  if (!lua_isinteger(L, index)) return false;
  id = static_cast<uint16_t>(static_cast<lua_Unsigned>(lua_tointeger(L, index)) & 0xFFFFu);
  return true;
}

int IndexKETypeField(lua_State* L)
{
  lua_getfield(L, 1, "ketype");
  return 1;
}

} // namespace

uint16_t GetTypeFromLuaValue(lua_State* L, int index)
{
  switch (lua_type(L, index)) {
  case LUA_TNONE:
  case LUA_TNIL: return KETYPE_LuaNil;
  case LUA_TBOOLEAN: return KETYPE_bool;
  case LUA_TNUMBER: return lua_isinteger(L, index) ? KETYPE_int64 : KETYPE_float;
  case LUA_TSTRING: return KETYPE_string;
  case LUA_TTABLE:
  case LUA_TUSERDATA: {
    // The tag inside a block cannot be rewritten by scripts; a metatable can.
    if (const lb::ClassInfo* cls = lb::ClassAt(L, index))
      if (uint16_t id = cls->keType.load(std::memory_order_relaxed)) return id;
    index = lua_absindex(L, index);
    luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
    uint16_t id = KETYPE_LuaTable;
    if (!lua_getmetatable(L, index)) {
      // Without a metatable ordinary indexing is the raw field (a userdata has none).
      if (lua_type(L, index) == LUA_TTABLE) {
        lua_getfield(L, index, "ketype");
        KETypeEntry(L, -1, id);
        lua_pop(L, 1);
      }
      return id;
    }
    const int mt = lua_gettop(L);
    // Ordinary indexing runs the value's __index, which a script may have written to
    // raise: protected, and a failure counts as no entry.
    lua_pushcfunction(L, &IndexKETypeField);
    lua_pushvalue(L, index);
    bool found = false;
    if (lb::PCall(L, 1, 1, 0) == LUA_OK) found = KETypeEntry(L, -1, id);
    lua_pop(L, 1);
    if (!found) {
      lua_pushliteral(L, "ketype");
      lua_rawget(L, mt);
      KETypeEntry(L, -1, id);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return id;
  }
  default:
    kelogerr("Cannot determine KEType from Lua object");
    return 0;
  }
}

uint16_t GetTypeFromSolObj(const lb::Object& object)
{
  lua_State* L = object.State();
  if (!L) return KETYPE_LuaNil; // the empty object counts as nil
  lb::StackGuard guard(L);
  object.Push(L);
  return GetTypeFromLuaValue(L, lua_gettop(L));
}

} // namespace ke::Lua

namespace ke {

lb::Object KEAny::ToLuaObj(lua_State* L) const
{
  lb::Object result;
  if (!L || !HasValue() || !info->ToLua) return result;
  info->ToLua(result, ValuePtr(), L);
  return result;
}

bool KEAny::FromLuaObj(lb::Object object)
{
  const uint16_t type = Lua::GetTypeFromSolObj(object);
  if (type == 0 || type >= KETYPE_COUNT) return false; // already logged, or no such id
  const KETypeInfo* record = GetTypeInfo(type);
  KEAny temporary;
  temporary.info = record;
  bool ok = false;
  if (record && record->type != 0 && record->FromLua) {
    if (temporary.IsTrivialType()) {
      ok = record->FromLuaInto && record->FromLuaInto(&temporary.value, std::move(object));
    } else {
      void* made = nullptr;
      ok = record->FromLua(&made, std::move(object));
      temporary.value = reinterpret_cast<uint64_t>(made);
    }
  }
  object.Reset();
  if (!ok) {
    kelogerr(std::string("Error converting Lua object to KEAny of type ") + KETypeGetName(type));
    return false;
  }
  Assign(std::move(temporary));
  return true;
}

} // namespace ke
