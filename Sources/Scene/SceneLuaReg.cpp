#include "Scene/SceneLua.h"

#include "Scene/Component.h"
#include "Scene/ConfigStore.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"

namespace ke::scene {

void LuaReg_Scene(lua_State* L)
{
  ConfigMap::LuaReg(L);
  Object::LuaReg(L);
  Component::LuaReg(L);
  VarTable::LuaReg(L);
  VarList::LuaReg(L);
  VarEnum::LuaReg(L);
}

} // namespace ke::scene
