/*
 * Holds an object by id and finds it again on demand: loading fills in the id alone, and a later
 * resolve against a scene fills in the pointer.
 */
#include "Scene/ObjectLink.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"

namespace ke::scene {

ObjectLink::ObjectLink(const std::shared_ptr<Object>& object) : mObject(object)
{
  if (!object) return;
  if (object->mUid.IsEmpty()) object->mUid = Guid::Generate();
  mUid = object->mUid;
}

ObjectLink& ObjectLink::Resolve(Scene* scene)
{
  // A pointer already held wins, so its id is not looked up again.
  if (mObject || mUid.IsEmpty() || !scene) return *this;
  mObject = scene->FindObjectRefByUid(mUid);
  return *this;
}

void ObjectLink::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, 1);
  mUid.Save(file);
}

void ObjectLink::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, 1);
  mUid.Load(file);
}

void ObjectLink::XSer(XNode& node)
{
  if (!node.loading) {
    mUid.XSer(node.AddChild("id"));
    return;
  }
  // Without an "id" child the present id stays.
  if (XNode* id = node.FindChild("id")) mUid.XSer(*id);
}

ObjectLink& ObjectLink::ResolveFromLua(lua_State* L) { return Resolve(Scene::GetFromLua(L)); }

} // namespace ke::scene
