// The scene's id registries and their self-check, the component hooks and the
// per-class component removals.
#include "Scene/Scene.h"

#include "Scene/MeshIndex.h"

#include "Core/Log/Log.h"
#include "Scene/Components.h"
#include "Scene/Object.h"

namespace ke::scene {

namespace {

// Maps a component type to the set that tracks it, or to null for types without one. Registration
// and removal both go through here, so they cannot pick different sets.
std::set<std::shared_ptr<Component>>* TypedSet(uint16_t type, std::set<std::shared_ptr<Component>>& voxel,
                                               std::set<std::shared_ptr<Component>>& lights,
                                               std::set<std::shared_ptr<Component>>& particles)
{
  switch (type) {
    case VoxelData::kType: return &voxel;
    case PointLight::kType: return &lights;
    case Particles::kType: return &particles;
    default: return nullptr;
  }
}

} // namespace

// An empty id is ignored without a message. On a duplicate id the first object stays registered
// and the second is only logged.
void Scene::RegisterObjectUid(const Guid& id, const std::shared_ptr<Object>& object)
{
  if (id.IsEmpty()) return;
  if (!object) {
    KE_LOG_ERROR("RegisterObjectUid - object is null. id: {}", id.ToString());
    return;
  }
  if (!mObjectsById.emplace(id, object).second)
    KE_LOG_ERROR("RegisterObjectUid - object already registered. id: {}", id.ToString());
}

// The entry is found by id alone. The object is checked for null but not compared with the one
// registered, so the caller must pass the id that belongs to it.
void Scene::UnregisterObjectUid(const Guid& id, const std::shared_ptr<Object>& object)
{
  if (id.IsEmpty()) return;
  if (!object) {
    KE_LOG_ERROR("UnregisterObjectUid - object is null. id: {}", id.ToString());
    return;
  }
  if (mObjectsById.erase(id) == 0) KE_LOG_ERROR("UnregisterObjectUid - object not found. id: {}", id.ToString());
}

void Scene::RegisterComponentUid(const std::shared_ptr<Component>& component)
{
  if (!component) {
    KE_LOG_ERROR("RegisterComponentUid - component is null.");
    return;
  }
  if (!mComponentsById.emplace(component->mUid, component).second)
    KE_LOG_ERROR("RegisterComponentUid - component already registered. id: {}", component->mUid.ToString());
  // The typed sets let lights, particles and voxel data be reached without a walk over the tree. A
  // component without a self reference is registered by id but enters no set.
  if (auto* set = TypedSet(component->GetType(), mVoxelDataSet, mPointLightSet, mParticlesSet))
    if (component->mSelf) set->insert(component->mSelf);
}

void Scene::UnregisterComponentUid(const std::shared_ptr<Component>& component)
{
  if (!component) {
    KE_LOG_ERROR("UnregisterComponentUid - component is null.");
    return;
  }
  if (mComponentsById.erase(component->mUid) == 0)
    KE_LOG_ERROR("UnregisterComponentUid - component not found. id: {}", component->mUid.ToString());
  if (auto* set = TypedSet(component->GetType(), mVoxelDataSet, mPointLightSet, mParticlesSet))
    set->erase(component);
}

// Replaces the contents of out. A light whose ToLightRecord returns false is left out, and the
// remote lights follow the local ones.
void Scene::CollectPointLights(std::vector<PointLightRecord>& out, bool includeRemote)
{
  out.clear();
  for (const auto& c : mPointLightSet) {
    PointLightRecord r;
    if (static_cast<PointLight*>(c.get())->ToLightRecord(r)) out.push_back(r);
  }
  if (includeRemote) out.insert(out.end(), mRemoteLights.begin(), mRemoteLights.end());
}

// Expects the id maps to be empty already. Leftovers are logged and then dropped anyway, together
// with the typed sets, so that no shared reference stays behind in the registries.
void Scene::ClearObjectsById()
{
  if (!mObjectsById.empty()) KE_LOG_ERROR("Scene::ClearObjectsById - objects not empty!");
  if (!mComponentsById.empty()) KE_LOG_ERROR("Scene::ClearObjectsById - components not empty!");
  mObjectsById.clear();
  mComponentsById.clear();
  mVoxelDataSet.clear();
  mPointLightSet.clear();
  mParticlesSet.clear();
}

// Compares a count over the tree with the registries and only reports. The ids are checked one by
// one only when the counts agree: 5 objects in the tree against 4 registered logs the mismatch and
// skips the id check.
void Scene::CheckObjsAndComponentsReg()
{
  const uint64_t objects = mRoot ? mRoot->CountObjects() : 0;
  const uint64_t components = mRoot ? mRoot->CountComponents() : 0;
  if (objects != mObjectsById.size()) {
    KE_LOG_ERROR("Scene::CheckObjsAndComponentsReg: object count mismatch: {} != {}", objects, mObjectsById.size());
  } else {
    for (const auto& [id, object] : mObjectsById)
      if (object && object->GetUid() != id)
        KE_LOG_ERROR("Scene::CheckObjsAndComponentsReg: object UID mismatch: {}", object->mName);
  }
  if (components != mComponentsById.size()) {
    KE_LOG_ERROR("Scene::CheckObjsAndComponentsReg: component count mismatch: {} != {}", components,
                 mComponentsById.size());
  } else {
    for (const auto& [id, component] : mComponentsById)
      if (component && component->mUid != id)
        KE_LOG_ERROR("Scene::CheckObjsAndComponentsReg: component UID mismatch: {}",
                     component->GetObject() ? component->GetObject()->mName : std::string());
  }
}

// --- Component hooks -------------------------------------------------------------------

void Scene::OnVoxelDataChanged(VoxelData* voxelData)
{
  // An attached component is left alone, so repeated calls do not set it up twice.
  if (!voxelData || voxelData->IsDestroyed() || voxelData->IsAttached()) return;
  // Static voxel data is only loaded, if needed, and attached. It takes none of the steps below
  // for the resource, the stream entity or the client registration.
  if (voxelData->mStatic) {
    if (!voxelData->mLoaded) voxelData->LoadStatic();
    voxelData->Attach();
    return;
  }
  if (!voxelData->mResource) voxelData->CreateResource();
  Object* object = voxelData->GetObject();
  if (object) object->WriteUidToVoxelObject();
  // Bound before the registration, which carries the entity to the clients.
  voxelData->BindStreamEntity();
  if (mIsServer && voxelData->GetSyncToClients()) voxelData->UpdateSyncRegistration(false);
  OnVoxelObjectChanged(object);
  voxelData->Attach();
}

// Returns false for a mesh already attached, which keeps it from entering the index twice. The
// bounds are computed before the insertion because the index receives them there.
bool Scene::OnMeshAdded(const std::shared_ptr<Component>& mesh)
{
  if (!mesh || mesh->IsDestroyed() || mesh->IsAttached()) return false;
  mesh->Attach();
  auto* m = static_cast<Mesh*>(mesh.get());
  m->UpdateWorldBounds();
  if (mMeshIndex) mMeshIndex->Insert(m, m->GetWorldBounds());
  InvalidateObjectMeshes(mesh->GetObject());
  return true;
}

// The object's uid is written and the voxel object change announced before the body is attached.
bool Scene::OnRigidBodyAdded(RigidBody* rigidBody)
{
  if (!rigidBody || rigidBody->IsDestroyed() || rigidBody->IsAttached()) return false;
  Object* object = rigidBody->GetObject();
  if (object) object->WriteUidToVoxelObject();
  OnVoxelObjectChanged(object);
  rigidBody->Attach();
  return true;
}

bool Scene::AttachComponent(Component* component) { return component && component->Attach(); }

void Scene::DetachComponent(Component* component)
{
  if (component) component->Detach();
}

bool Scene::CompileScript(Script* script) { return script && script->Compile(); }

bool Scene::DetachVoxelData(VoxelData* voxelData)
{
  if (!voxelData || voxelData->IsDestroyed() || !voxelData->IsAttached() || !voxelData->GetObject()) return false;
  Object* object = voxelData->GetObject();
  // Voxel data and rigid body share the object's entity id, so it is cleared only when no rigid
  // body is left to use it.
  if (!object->HasRigidBody()) object->mEntityId = -1;
  voxelData->Detach();
  return true;
}

bool Scene::SyncVoxelObjectUid(Object* object)
{
  return object && object->WriteUidToVoxelObject();
}

void Scene::OnObjectDeleted(Object* object)
{
  if (object) object->mEntityId = -1;
}

// Queues the object's mesh for UpdateMeshSystem and restarts its count towards batching. The walk
// ends at the first Mesh component.
void Scene::InvalidateObjectMeshes(Object* object)
{
  if (!object) return;
  for (const auto& c : object->mComponents) {
    if (!c || c->GetType() != Mesh::kType) continue;
    auto* mesh = static_cast<Mesh*>(c.get());
    // A batch holds vertices already transformed to world space, so a mesh whose object changed
    // has to leave it or it would be drawn at its old place.
    if (mesh->mStaticBatch >= 0) RemoveFromStaticBatch(mesh);
    mesh->mBatchEligibility = 0;
    // mQueued keeps a mesh that changes several times before the next flush from being listed more
    // than once.
    if (!mesh->mQueued && mesh->GetSelf()) {
      mesh->mQueued = 1;
      mDirtyMeshes.push_back(c);
    }
    return;
  }
}

// Undoes what the component's type set up and then takes it off the object's list. The result
// tells whether the list removal succeeded; by then the component may already be detached.
bool Scene::RemoveComponent(Component* component)
{
  if (!component) return false;
  const uint16_t type = component->GetType();
  if (type == Script::kType) {
    auto* script = static_cast<Script*>(component);
    // A script is detached before its object is checked, so this happens even when the function
    // then returns false.
    script->Detach();
    Object* object = component->GetObject();
    if (!object || object->mDestroyed) return false;
    if (mIsServer && script->GetSyncToClients()) {
      // The flag is cleared first so that the registration update finds syncing turned off.
      script->SetSyncToClients(false);
      script->UpdateSyncRegistration(false);
    }
    return object->RemoveComponentFromList(component);
  }
  Object* object = component->GetObject();
  if (component->IsDestroyed() || !object) return false;
  switch (type) {
    case Mesh::kType:
      // The mesh leaves its batch and the index before the object's list lets go of it, since the
      // index works with plain pointers. If it is still in mDirtyMeshes, UpdateMeshSystem sees it
      // detached and does not put it back.
      if (component->IsAttached()) {
        RemoveFromStaticBatch(static_cast<Mesh*>(component));
        component->Detach();
        if (mMeshIndex) mMeshIndex->Remove(static_cast<Mesh*>(component));
      }
      return object->RemoveComponentFromList(component);
    case RigidBody::kType: {
      if (component->IsAttached()) {
        // The mirror of the voxel data case: the entity id survives while the other of the two
        // components is still present.
        if (!object->GetVoxelData()) object->mEntityId = -1;
        component->Detach();
      }
      const bool removed = object->RemoveComponentFromList(component);
      // The object's direct reference is cleared only after a successful removal, so a refused one
      // leaves the list and the reference in agreement.
      if (removed) object->mRigidBody.reset();
      return removed;
    }
    case VoxelData::kType: {
      auto* vd = static_cast<VoxelData*>(component);
      if (component->IsAttached()) {
        if (!object->GetRigidBody()) object->mEntityId = -1;
        component->Detach();
      }
      if (mIsServer && vd->GetSyncToClients()) {
        vd->SetSyncToClients(false);
        vd->UpdateSyncRegistration(false);
      }
      const bool removed = object->RemoveComponentFromList(component);
      if (removed) object->mVoxelData.reset();
      return removed;
    }
    default:
      return object->RemoveComponentFromList(component);
  }
}

} // namespace ke::scene
