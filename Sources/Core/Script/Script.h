// Script arrays as typed vectors: the array part of a table (keys 1, 2, 3 ... up to the
// first nil) read into a vector, refusing the first element of another type with a
// logged line and a script-facing error.
#pragma once

#include "Core/Math/Vector.h"
#include "Core/Script/LuaBindStack.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ke::Lua {

// The engine type name of a script value ("" when it has none).
std::string GetTypeNameFromSolObj(const lb::Object& object);
std::string GetTypeNameAt(lua_State* L, int index);

// Logs "Unexpected type in table: <value type>[. Table elements supposed to be only of
// type: <want>]" and throws "value of invalid type in table at key : k (lua_type : t)".
[[noreturn]] void RaiseTableElementType(lua_State* L, int valueIndex, lua_Integer key, const char* want);

// Vec3 elements accept a Vec3, a Vec4 or a Color; Vec4 elements a Vec4 only. The output
// is cleared first; on an error it holds the elements before the bad one.
void TableToVector(const lb::Table& table, std::vector<TVector3<float>>& out);
void TableToVector(const lb::Table& table, std::vector<TVector4<float>>& out);

// Elements that are shared references to values of the bound class T.
template <typename T>
void TableToVectorAny(const lb::Table& table, std::vector<std::shared_ptr<T>>& out)
{
  out.clear();
  lua_State* L = table.State();
  if (!L) return;
  lb::StackGuard guard(L);
  table.Push(L);
  const int t = lua_gettop(L);
  for (lua_Integer key = 1;; ++key) {
    if (lua_rawgeti(L, t, key) == LUA_TNIL) return;
    const int v = lua_gettop(L);
    if (lua_isnil(L, v) || !lb::Arg<std::shared_ptr<T>>::Check(L, v, nullptr))
      RaiseTableElementType(L, v, key, nullptr);
    out.push_back(lb::Arg<std::shared_ptr<T>>::Get(L, v));
    lua_settop(L, t);
  }
}

} // namespace ke::Lua
