// The client's application of the server's object path and object removal records.
// Both come from the network: sizes are checked against the bytes that are there before
// anything is made, and a short record stops with the XFile load error, keeping what
// was already applied.
#include "Scene/Scene.h"

#include "Core/Log/Log.h"
#include "Scene/Object.h"

namespace ke::scene {

namespace {

// Id, a name of at least its length byte, the owner.
constexpr uint64_t kMinPathEntryBytes = 16 + 1 + 4;

} // namespace

void Scene::ApplyObjectPath(XFile& record)
{
  XFile body;
  record.ReadBytes(body.data);
  const uint32_t count = body.ReadU32();
  if (count > body.Remaining() / kMinPathEntryBytes) {
    KE_LOG_ERROR("Scene::ApplyObjectPath: refused a path of {} entries ({} bytes left)", count, body.Remaining());
    return;
  }
  Object* previous = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    Guid id;
    id.Load(body);
    std::string name;
    body.ReadString(name);
    // The owner is read before anything is made, so an entry is applied whole or not
    // at all.
    const uint64_t ownerAt = body.readPos;
    body.ReadU32();
    Object* object = FindObjectByUid(id);
    if (!object) {
      const std::shared_ptr<Object> made = CreateObject(previous, name);
      if (!made) {
        KE_LOG_ERROR("Scene::ApplyObjectPath: cannot create object {} ({})", name,
                     GetRootObject() ? "nested too deep" : "the scene has no root");
        return;
      }
      // A zero id would leave the object unregistered: it keeps the id it was made with.
      if (!id.IsEmpty()) made->RegisterUid(id);
      object = made.get();
    }
    const uint64_t next = body.readPos;
    body.readPos = ownerAt;
    object->XLoadOwner(body);
    body.readPos = next;
    previous = object;
  }
}

void Scene::ApplyObjectRemoved(XFile& record)
{
  Guid id;
  id.Load(record);
  Object* object = FindObjectByUid(id);
  if (!object) return;
  if (object == mRoot.get()) {
    // The root belongs to this side; without it nothing further could be applied.
    KE_LOG_ERROR("Scene::ApplyObjectRemoved: refused to remove the root ({})", id.ToString());
    return;
  }
  DestroyObject(object);
}

void Scene::ApplyPointLightSync(XFile& payload)
{
  bool full = false;
  std::vector<PointLightRecord> records;
  std::vector<Guid> removed;
  PointLight::ReadSync(payload, full, records, removed);
  if (full) mRemoteLightMap.clear();
  for (const PointLightRecord& r : records) mRemoteLightMap[r.componentUid] = r;
  for (const Guid& id : removed) mRemoteLightMap.erase(id);
  mRemoteLights.clear();
  mRemoteLights.reserve(mRemoteLightMap.size());
  for (const auto& [id, r] : mRemoteLightMap) mRemoteLights.push_back(r);
}

} // namespace ke::scene

namespace ke::scene {

void Scene::ClearRemoteCopies()
{
  mRemoteParticles.clear();
  mRemoteLightMap.clear();
  mRemoteLights.clear();
}

} // namespace ke::scene
