// Ids, binding a loaded or cloned tree to a scene, handing its components to the scene,
// and the object path and removal messages of the client sync.
#include "Scene/Object.h"

#include "Core/Script/LuaState.h"
#include "Core/XFile.h"
#include "Scene/Components.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <unordered_set>

namespace ke::scene {

namespace {

// Pre-order over an object and its descendants with the reference each is held by (the
// start object's own mSelf, the parent's list entry for the others).
template <typename F>
void ForEachInSubtree(Object* start, F&& visit)
{
  std::vector<std::pair<Object*, Object::Ref>> pending;
  pending.emplace_back(start, start->mSelf);
  while (!pending.empty()) {
    auto [o, ref] = std::move(pending.back());
    pending.pop_back();
    visit(o, ref);
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it)
      if (*it) pending.emplace_back(it->get(), *it);
  }
}

} // namespace

const Guid& Object::GetUid()
{
  if (mUid.IsEmpty()) mUid = Guid::Generate();
  return mUid;
}

void Object::RegisterUid(const Guid& id)
{
  if (mScene) mScene->UnregisterObjectUid(mUid, mSelf);
  mUid = id;
  if (mScene && !id.IsEmpty()) mScene->RegisterObjectUid(id, mSelf);
  // A zero id only unregisters (the object is going): no fresh id is drawn for its legacy object.
  if (!id.IsEmpty()) WriteUidToVoxelObject();
}

void Object::AttachToScene(Scene* scene, bool regenerateIds)
{
  AssignMissingUids();
  RegenerateUids(regenerateIds);
  BindToScene(scene);
}

void Object::AssignMissingUids()
{
  // A record may give two of its objects (or components) one id; the registry holds
  // one entry per id, so every one after the first gets an id of its own.
  std::unordered_set<Guid, GuidHash> objects, components;
  const auto own = [](std::unordered_set<Guid, GuidHash>& seen, Guid& id) {
    if (id.IsEmpty() || !seen.insert(id).second) {
      id = Guid::Generate();
      seen.insert(id);
    }
  };
  ForEachInSubtree(this, [&](Object* o, const Ref&) {
    own(objects, o->mUid);
    for (const auto& c : o->mComponents)
      if (c) own(components, c->mUid);
  });
}

void Object::CollectUids(ObjectsById& objects, ComponentsById& components)
{
  ForEachInSubtree(this, [&](Object* o, const Ref& ref) {
    if (!o->mUid.IsEmpty()) objects[o->mUid] = ref;
    for (const auto& c : o->mComponents)
      if (c && !c->mUid.IsEmpty()) components[c->mUid] = c;
  });
}

void Object::RegenerateUids(bool regenerate)
{
  ObjectsById objects;
  ComponentsById components;
  CollectUids(objects, components);
  UidRemap remap;
  if (regenerate) {
    for (const auto& [id, o] : objects) remap[id] = Guid::Generate();
    for (const auto& [id, c] : components) remap[id] = Guid::Generate();
  }
  RemapUids(objects, components, remap);
}

void Object::RemapUids(const ObjectsById& objects, const ComponentsById& components, const UidRemap& remap)
{
  ForEachInSubtree(this, [&](Object* o, const Ref&) {
    if (auto it = remap.find(o->mUid); it != remap.end()) o->mUid = it->second;
    for (const auto& c : o->mComponents)
      if (c) c->RemapUid(objects, components, remap);
  });
}

void Object::BindToScene(Scene* scene)
{
  std::vector<Object*> pending{this};
  while (!pending.empty()) {
    Object* o = pending.back();
    pending.pop_back();
    o->mScene = scene;
    if (scene) scene->RegisterObjectUid(o->mUid, o->mSelf);
    for (const auto& c : o->mComponents) {
      if (!c) continue;
      c->BindTo(o->mSelf, scene, c);
      if (scene) scene->RegisterComponentUid(c);
    }
    if (o->mTransform) {
      o->mTransform->SetObject(o);
      o->mTransform->SetScene(scene);
    }
    o->mRigidBody.reset();
    o->mVoxelData.reset();
    o->GetRigidBody();
    o->GetVoxelData();
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it) {
      if (!*it) continue;
      (*it)->mParent = o->mSelf;
      (*it)->mSelf = *it;
      pending.push_back(it->get());
    }
  }
}

void Object::NotifySceneOfComponents()
{
  if (mDestroyed) return;
  // Hand-over over the subtree; copies of the lists, so what the scene changes does not
  // disturb the walk.
  std::vector<Ref> pending{mSelf};
  {
    std::vector<Object*> stack{this};
    while (!stack.empty()) {
      Object* o = stack.back();
      stack.pop_back();
      if (!o->IsLive()) continue;
      if (Scene* scene = o->mScene) {
        if (Component* vd = o->GetVoxelData()) scene->OnVoxelDataChanged(static_cast<VoxelData*>(vd));
        const auto components = o->mComponents;
        for (const auto& c : components) {
          if (!c) continue;
          if (c->GetType() == Mesh::kType) scene->OnMeshAdded(c);
          else if (c->GetType() == RigidBody::kType) scene->OnRigidBodyAdded(static_cast<RigidBody*>(c.get()));
        }
      }
      const auto children = o->mChildren;
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (*it) {
          pending.push_back(*it); // keeps the copy's objects alive for the walk
          stack.push_back(it->get());
        }
    }
  }
  Scene* scene = mScene;
  if (!scene) return;
  std::vector<std::shared_ptr<Script>> scripts;
  for (const auto& s : GetScripts()) scripts.push_back(s);
  for (Object* o : GetDescendantsRaw())
    for (const auto& s : o->GetScripts()) scripts.push_back(s);
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) scene->CompileScript(s.get());
  for (const auto& s : scripts)
    if (!s->IsDestroyed()) s->Attach();
  if (scene->IsServer())
    for (const auto& s : scripts)
      if (!s->IsDestroyed() && s->GetSyncToClients()) s->UpdateSyncRegistrationForClient(0);
}

void Object::SetOwner(uint32_t client)
{
  if (client == mOwner) return;
  mOwner = client;
  mOwnerSet = true;
  SendSyncPath(0);
}

namespace {

// The path walk: the object itself first, up to (not including) the root; a destroyed
// ancestor is added even without a parent. Reversed, so it runs from the top down.
std::vector<Object*> PathObjects(Object* start)
{
  std::vector<Object*> path;
  for (Object* cur = start; cur;) {
    cur->GetUid();
    path.push_back(cur);
    Object* parent = cur->mParent.get();
    if (!parent || (!parent->mDestroyed && !parent->mParent)) break;
    cur = parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

} // namespace

std::vector<Object::PathEntry> Object::GetPathFromRoot()
{
  std::vector<PathEntry> out;
  for (Object* o : PathObjects(this)) out.emplace_back(o->mName, o->mUid);
  return out;
}

std::string Object::BuildSyncPathPayload()
{
  const std::vector<Object*> path = PathObjects(this);
  XFile payload;
  payload.WriteU32(static_cast<uint32_t>(path.size()));
  for (Object* o : path) {
    o->mUid.Save(payload);
    payload.WriteString(o->mName);
    payload.WriteU32(o->mOwner);
  }
  return std::move(payload.data);
}

void Object::SendSyncPath(int64_t client)
{
  if (!mScene || !mScene->IsServer() || !mScene->GetLuaState()) return;
  mScene->GetLuaState()->SyncObjectPath(client, BuildSyncPathPayload());
}

void Object::XLoadOwner(XFile& file) { mOwner = file.ReadU32(); }

} // namespace ke::scene
