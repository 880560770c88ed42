/*
 * Registers the scene's script classes on one Lua state by calling each class's own registration
 * function in turn, so the order of the calls is the order of registration.
 */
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

void LuaReg_Scene(lua_State* L, bool serverSide)
{
  ConfigMap::LuaReg(L);
  Object::LuaReg(L);
  Component::LuaReg(L);
  Camera::LuaReg(L);
  Script::LuaReg(L);
  VarTable::LuaReg(L);
  VarList::LuaReg(L);
  VarEnum::LuaReg(L);
  Mesh::LuaReg(L);
  VoxelData::LuaReg(L);
  RigidBody::LuaReg(L);
  PointLight::LuaReg(L);
  ParticleEmitterParams::LuaReg(L);
  ParticleEmitter::LuaReg(L);
  ParticleUpdater::LuaReg(L);
  Particles::LuaReg(L);
  VoxelDataResource::LuaReg(L);
  LuaReg_VoxelApi(L);
  // One call registers seven classes, from Shape to Polyhedron, which places them between the
  // voxel API and VoxelInspectData.
  LuaReg_Shapes(L);
  VoxelInspectData::LuaReg(L);
  Scene::LuaReg(L);
  // A client's scripts never see the server scene's classes; their documentation is
  // recorded on both sides.
  ServerSceneSettings::LuaReg(L, serverSide);
  ServerScene::LuaReg(L, serverSide);
}

} // namespace ke::scene
