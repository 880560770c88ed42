#include "Scene/SceneLua.h"

#include "Core/Script/LuaDoc.h"
#include "Scene/Component.h"
#include "Scene/Components.h"
#include "Scene/ConfigStore.h"
#include "Scene/Object.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/ServerScene.h"
#include "Scene/ScriptVars.h"
#include "Scene/VoxelApi/VoxelApiLua.h"
#include "Scene/VoxelDataResource.h"
#include "Scene/VoxelInspectData.h"

namespace ke::scene {

void LuaReg_Scene(lua_State* L)
{
  ConfigMap::LuaReg(L);
  Object::LuaReg(L);
  Component::LuaReg(L);
  Script::LuaReg(L);
  VarTable::LuaReg(L);
  VarList::LuaReg(L);
  VarEnum::LuaReg(L);
  Scene::LuaReg(L);
  ServerScene::LuaReg(L, true);
  ServerSceneSettings::LuaReg(L, true);
  RigidBody::LuaReg(L);
  Camera::LuaReg(L);
  ParticleEmitterParams::LuaReg(L);
  ParticleEmitter::LuaReg(L);
  ParticleUpdater::LuaReg(L);
  Particles::LuaReg(L);
  VoxelDataResource::LuaReg(L);
  LuaReg_VoxelApi(L);
  LuaReg_Shapes(L);
  VoxelData::LuaReg(L);
  VoxelInspectData::LuaReg(L);
  PointLight::LuaReg(L);
  Mesh::LuaReg(L);
}

} // namespace ke::scene
