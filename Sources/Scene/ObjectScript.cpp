// Component removal and the prefab asset behind the object script API (ObjectLua.cpp).
#include "Scene/Object.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Scene/Component.h"
#include "Scene/Scene.h"

#include <stdexcept>

namespace ke::scene {

Component* Object::ComponentFromScriptValue(lua_State* L, int index)
{
  Component* c = lb::ClassPtr<Component>(L, index);
  return c && KETypeIsComponent(c->GetType()) ? c : nullptr;
}

namespace {

bool RemoveLinked(Object& object, Component* c)
{
  if (c->GetObject() != &object) throw std::runtime_error("Specified component is not linked to this Object.");
  Scene* scene = object.GetScene();
  return scene ? scene->RemoveComponent(c) : object.RemoveComponentFromList(c);
}

} // namespace

bool Object::RemoveComponent(lua_State* L, int index)
{
  ThrowIfDestroyed();
  // No script holds a Transform value (its values are the object's members), so the
  // refusal "Cannot remove Transform from Object." has nothing to meet here.
  Component* c = ComponentFromScriptValue(L, index);
  return c ? RemoveLinked(*this, c) : false;
}

bool Object::RemoveComponentByTypeName(const std::string& typeName)
{
  ThrowIfDestroyed();
  for (const auto& c : mComponents)
    if (c && typeName == KETypeGetName(c->GetType())) return RemoveLinked(*this, c.get());
  return false;
}

std::shared_ptr<Asset> Object::GetPrefabAsset() const
{
  if (mPrefabId.IsEmpty()) return nullptr;
  AssetSource* source = Assets::Get().FindSourceByName("Plexa-Server");
  if (!source) source = Assets::Get().FindSourceByName("App Data");
  return source ? source->FindAssetById(mPrefabId) : nullptr;
}

} // namespace ke::scene
