// Array tables made from C++ ranges for script results (Object[], string[] ...): the
// table from index 1, one value an element in the range's order, either left on the
// stack or held as a reference. Part of the binding layer (LuaBind.h).
#pragma once

#include "Core/Script/LuaBindStack.h"

#include <iterator>
#include <utility>

namespace ke::lb {

// push(L, element) pushes one value; the default is lb::Push. Room is made for the
// table, an element and one slot an element's push may use on the way.
template <typename TRange, typename TPush>
void PushArray(lua_State* L, const TRange& values, TPush&& push)
{
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, static_cast<int>(std::size(values)), 0);
  lua_Integer i = 0;
  for (const auto& v : values) {
    push(L, v);
    lua_rawseti(L, -2, ++i);
  }
}
template <typename TRange>
void PushArray(lua_State* L, const TRange& values)
{
  PushArray(L, values, [](lua_State* S, const auto& v) { lb::Push(S, v); });
}

template <typename TRange, typename... TPush>
Table ArrayOf(lua_State* L, const TRange& values, TPush&&... push)
{
  PushArray(L, values, std::forward<TPush>(push)...);
  Table t(L, -1);
  lua_pop(L, 1);
  return t;
}

} // namespace ke::lb
