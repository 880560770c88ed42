// Helpers shared by the scene's script classes (SceneLua.cpp, ObjectLua.cpp,
// ScriptLua.cpp). Heavy (the binding layer): include from .cpp files only.
#pragma once

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaBindArray.h"
#include "Scene/Component.h"
#include "Scene/Object.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace ke::scene::lua {

// A new array (from 1) of the objects.
inline lb::Table ObjectArray(lua_State* L, const std::vector<Object::Ref>& objects)
{
  return lb::ArrayOf(L, objects);
}

// The component as its concrete class, nil for null.
inline lb::StackResults PushComponent(lua_State* L, const Component* c)
{
  luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
  if (c)
    c->PushToLua(L);
  else
    lua_pushnil(L);
  return {1};
}

inline lb::Table ComponentArray(lua_State* L, const std::vector<Component*>& components)
{
  return lb::ArrayOf(L, components, &PushComponent);
}

// "Nil Object passed.", then the destroyed texts.
inline void CheckObjectArg(const Object* o)
{
  if (!o) throw std::runtime_error("Nil Object passed.");
  o->ThrowIfDestroyed();
}

} // namespace ke::scene::lua
