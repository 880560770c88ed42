// Binding of component script classes: a class with Component as its base and no
// script constructor, and the documentation overload that starts from the common
// members. Heavy (the binding layer): include from .cpp files only.
#pragma once

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/Component.h"

#include <string>

namespace ke::scene {

// The record of a class bound with LuaBindComponent: the common members reach it through
// its base and are documented there, so the record starts empty (marked registered).
LuaDocClass LuaRegCommon(lb::UsertypeBase& cls, const std::string& name);

template <typename T>
lb::Usertype<T> LuaBindComponent(lua_State* L, const char* name, uint16_t keType)
{
  lb::Usertype<T> ut = Lua::NewUsertype<T>(L, name, keType);
  ut.template Base<Component>();
  return ut;
}

} // namespace ke::scene
