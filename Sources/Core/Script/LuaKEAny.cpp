// The variant's conversions to and from script values, through its type's Lua slots.
#include "Core/KEAny.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <string>

namespace ke::Lua {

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
    uint16_t id = KETYPE_LuaTable;
    if (lua_getmetatable(L, index)) {
      lua_pushliteral(L, "ketype");
      lua_rawget(L, -2);
      if (lua_isinteger(L, -1)) {
        const lua_Integer v = lua_tointeger(L, -1);
        id = v > 0 && v <= 0xFFFF ? static_cast<uint16_t>(v) : uint16_t(0xFFFF);
      }
      lua_pop(L, 2);
    }
    return id;
  }
  default:
    kelogerr(std::string("GetTypeFromSolObj: a Lua ") + lua_typename(L, lua_type(L, index)) + " has no engine type");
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
