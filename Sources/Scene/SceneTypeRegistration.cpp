#include "Scene/SceneTypeRegistration.h"

#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Scene/Components.h"
#include "Scene/ConfigStore.h"
#include "Scene/Object.h"
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticleUpdater.h"
#include "Scene/Particles/Particles.h"
#include "Scene/ObjectLink.h"
#include "Scene/Prefab.h"
#include "Scene/Scene.h"
#include "Scene/SceneEnumRegistration.h"
#include "Scene/Script.h"
#include "Scene/ServerScene.h"
#include "Scene/Shape.h"
#include "Scene/ScriptVars.h"
#include "Scene/Transform.h"
#include "Scene/VoxelApi/VoxelQuery.h"
#include "Scene/VoxelData.h"
#include "Scene/VoxelDataResource.h"
#include "Scene/VoxelInspectData.h"

namespace ke {

namespace {

// Script values of a class whose holder is the shared pointer of a family's base: the
// object goes to scripts as its own kind's class (nil for an empty holder) and comes back
// from a script object that holds the base by shared ownership.
template <typename Base, void (*PushFn)(lua_State*, const std::shared_ptr<Base>&)>
lb::Object& PushFamilyMember(lb::Object& result, const void* holder, lua_State* L)
{
  result.Reset();
  if (!L || !holder) return result;
  lb::StackGuard guard(L);
  luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
  const auto& object = *static_cast<const std::shared_ptr<Base>*>(holder);
  if (object) PushFn(L, object);
  else lua_pushnil(L);
  result = lb::Object(L, -1);
  return result;
}

template <typename Base, void (*PushFn)(lua_State*, const std::shared_ptr<Base>&)>
void FillLuaFamilySlots(KETypeInfo& info)
{
  info.ToLua = &PushFamilyMember<Base, PushFn>;
  info.FromLua = &KETypeFromLuaObjSharedImpl<Base>;
}

template <typename Part>
void PushPart(lua_State* L, const std::shared_ptr<Part>& part)
{
  part->PushToLua(L);
}

void RegisterTransform(uint16_t id)
{
  types::FillLuaSharedSlots<scene::Transform>(types::TSharedHandlers<scene::Transform>::RegisterClass(id));
}

template <typename C>
void LinksFromIds(const C& c, KEAssetLinkSet& links);

// A component reports the assets it refers to through its own id collection.
template <typename C>
struct ComponentOps : types::TMemberOps<C>
{
  static void CollectAssetLinks(const C& c, KEAssetLinkSet& l) { LinksFromIds(c, l); }
};

template <typename C>
void RegisterComponent(uint16_t id)
{
  using H = types::TSharedHandlers<C, ComponentOps<C>>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<C>(info);
}

// The link itself, so the registry keeps its expected type.
struct VoxelDataOps : types::TMemberOps<scene::VoxelData>
{
  static void CollectAssetLinks(const scene::VoxelData& v, KEAssetLinkSet& l) { v.CollectAssets(l); }
};

void RegisterVoxelData(uint16_t id)
{
  using H = types::TSharedHandlers<scene::VoxelData, VoxelDataOps>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::VoxelData>(info);
}

struct MeshOps : types::TMemberOps<scene::Mesh>
{
  static void CollectAssetLinks(const scene::Mesh& m, KEAssetLinkSet& l) { m.CollectAssets(l); }
};

void RegisterMesh(uint16_t id)
{
  using H = types::TSharedHandlers<scene::Mesh, MeshOps>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::Mesh>(info);
}

void RegisterVoxelDataParams(uint16_t id)
{
  types::FillLuaSharedSlots<scene::VoxelDataParams>(types::TSharedHandlers<scene::VoxelDataParams>::RegisterClass(id));
}

// Its content lives in the voxel world: no record of its own.
void RegisterVoxelDataResource(uint16_t id)
{
  types::FillLuaSharedSlots<scene::VoxelDataResource>(
    types::TSharedHandlers<scene::VoxelDataResource>::RegisterNoFileForm(id));
}

// Scripts only read it: no file or network form, loading gives an empty record.
void RegisterVoxelInspectData(uint16_t id)
{
  KETypeInfo& info = types::TSharedHandlers<scene::VoxelInspectData>::RegisterNoFileForm(id);
  types::FillLuaSharedSlots<scene::VoxelInspectData>(info);
  lb::ClassOf<scene::VoxelInspectData>().keType.store(id, std::memory_order_relaxed);
}

// The registry collects links; objects and prefabs know only the ids they refer to.
template <typename C>
void LinksFromIds(const C& c, KEAssetLinkSet& links)
{
  scene::AssetIdSet ids;
  c.CollectAssetIds(ids);
  for (const Guid& id : ids) {
    AssetLink link;
    link.mId = id;
    links.insert(link);
  }
}

struct ParticlesOps : types::TMemberOps<scene::Particles>
{
  static void CollectAssetLinks(const scene::Particles& p, KEAssetLinkSet& l) { LinksFromIds(p, l); }
};

void RegisterParticles(uint16_t id)
{
  using H = types::TSharedHandlers<scene::Particles, ParticlesOps>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::Particles>(info);
}

// Emitters and updaters are made by their Particles component and only passed around, held
// as their base class: the footprint is the part's own virtual one.
struct EmitterOps : types::TMemberOps<scene::ParticleEmitter>
{
  static uint64_t Footprint(const scene::ParticleEmitter& e) { return e.GetFootprint(); }
};

template <typename Base, typename Ops, typename C>
void RegisterParticlePart(uint16_t id)
{
  using H = types::TSharedHandlers<Base, Ops>;
  KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<C>(), 1);
  info.Destroy = &H::Destroy;
  info.Clone = &H::Clone;
  info.GetFootprint = &H::GetFootprint;
  FillLuaFamilySlots<Base, &PushPart<Base>>(info);
}

template <typename C>
void RegisterEmitter(uint16_t id)
{
  RegisterParticlePart<scene::ParticleEmitter, EmitterOps, C>(id);
}

template <typename C>
void RegisterUpdater(uint16_t id)
{
  RegisterParticlePart<scene::ParticleUpdater, types::TMemberOps<scene::ParticleUpdater>, C>(id);
}

void RegisterEmitterParams(uint16_t id)
{
  using H = types::TSharedHandlers<scene::ParticleEmitterParams>;
  KETypeInfo& info = H::RegisterReference(id);
  info.GetFootprint = &H::GetSizeFootprint;
  types::FillLuaSharedSlots<scene::ParticleEmitterParams>(info);
}

// Whole subtrees, unsaved children included; the tree form on the node itself.
struct ObjectOps
{
  static void CollectAssetLinks(const scene::Object& o, KEAssetLinkSet& l) { LinksFromIds(o, l); }
  static void Save(const scene::Object& o, XFile& f) { o.XSave(f, false); }
  static void Load(scene::Object& o, XFile& f) { o.XLoad(f); }
  static void Ser(XNode& n, scene::Object& o) { o.XSerNode(n); }
  static uint64_t Footprint(const scene::Object& o) { return o.GetMemoryFootprint(); }
};

void RegisterObject(uint16_t id)
{
  using H = types::TSharedHandlers<scene::Object, ObjectOps>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::Object>(info);
}

// Scripts hold a copy of the link as a userdata value.
void RegisterObjectLink(uint16_t id)
{
  KETypeInfo& info = types::RegisterRecordValue<scene::ObjectLink>(id);
  types::FillLuaValueSlots<scene::ObjectLink>(info);
  lb::ClassOf<scene::ObjectLink>().keType.store(id, std::memory_order_relaxed);
}

struct PrefabOps : types::TMemberOps<scene::Prefab>
{
  static void CollectAssetLinks(const scene::Prefab& p, KEAssetLinkSet& l) { LinksFromIds(p, l); }
};

// No binary form: saving writes nothing after the id, loading gives an empty Prefab.
void RegisterPrefab(uint16_t id)
{
  using H = types::TSharedHandlers<scene::Prefab, PrefabOps>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::Prefab>(info);
}

// A scene held by shared reference tears its tree down before it goes, as a side does.
struct SceneOps
{
  static void Teardown(scene::Scene* s)
  {
    s->ForceDestroyAllObjects();
    delete s;
  }
  static std::shared_ptr<scene::Scene> Make() { return {new scene::Scene(), &Teardown}; }
  // The registry writes every object; writing may give a scene without root its root.
  static void Save(const scene::Scene& s, XFile& f) { const_cast<scene::Scene&>(s).XSave(f, false); }
  static void Load(scene::Scene& s, XFile& f) { s.XLoad(f); }
  static void Ser(XNode& n, scene::Scene& s) { s.XSer(n); }
  static void CollectAssetLinks(const scene::Scene& s, KEAssetLinkSet& l)
  {
    scene::AssetIdSet ids;
    s.CollectUsedAssetIds(ids);
    for (const Guid& id : ids) {
      AssetLink link;
      link.mId = id;
      l.insert(link);
    }
  }
  static uint64_t Footprint(const scene::Scene&) { return sizeof(scene::Scene); }
};

void RegisterScene(uint16_t id)
{
  using H = types::TSharedHandlers<scene::Scene, SceneOps>;
  using Holder = H::Holder;
  KETypeInfo& info = H::RegisterClass(id);
  info.Create = +[](void** out) { *out = new Holder(SceneOps::Make()); };
  info.XLoad = +[](void** out, XFile& file) {
    auto holder = std::make_unique<Holder>(SceneOps::Make());
    SceneOps::Load(**holder, file);
    *out = holder.release();
  };
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::Scene>(info);
}

// A map the registry makes owns its persistent store: a loaded record never replaces the
// user's settings.
void RegisterConfigMap(uint16_t id)
{
  using H = types::TSharedHandlers<scene::ConfigMap>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  types::FillLuaSharedSlots<scene::ConfigMap>(info);
}

struct ServerSceneOps : types::TMemberOps<scene::ServerScene>
{
  static void CollectAssetLinks(const scene::ServerScene& s, KEAssetLinkSet& l) { SceneOps::CollectAssetLinks(s, l); }
};

void RegisterServerScene(uint16_t id)
{
  using H = types::TSharedHandlers<scene::ServerScene, ServerSceneOps>;
  KETypeInfo& info = H::RegisterNoFileForm(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<scene::ServerScene>(info);
}
void RegisterServerSceneSettings(uint16_t id)
{
  types::FillLuaSharedSlots<scene::ServerSceneSettings>(
    types::TSharedHandlers<scene::ServerSceneSettings>::RegisterNoFileForm(id));
}

// A shape value holds a ShapePtr (the base holder), so the stored forms reach the kind
// through the held shape; loading makes a default shape of the kind first.
template <typename C>
struct ShapeHandlers
{
  using Holder = scene::ShapePtr;
  static C* Held(const void* value)
  {
    const Holder* h = static_cast<const Holder*>(value);
    return h && *h && (*h)->GetType() == C::kType ? static_cast<C*>(h->get()) : nullptr;
  }
  static void Create(void** out) { *out = new Holder(std::make_shared<C>()); }
  static void Destroy(void* value) { delete static_cast<Holder*>(value); }
  static void Clone(void** out, const void* value) { *out = new Holder(*static_cast<const Holder*>(value)); }
  static void XSave(const void* value, XFile& file)
  {
    if (const C* c = Held(value)) c->XSave(file);
  }
  static void XLoad(void** out, XFile& file)
  {
    auto shape = std::make_shared<C>();
    shape->XLoad(file);
    *out = new Holder(std::move(shape));
  }
  static void XSer(XNode& node, void* value)
  {
    if (C* c = Held(value)) c->XSer(node);
  }
  static void Register(uint16_t id)
  {
    KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<C>(), 1);
    info.Create = &Create;
    info.Destroy = &Destroy;
    info.Clone = &Clone;
    info.XSave = &XSave;
    info.XLoad = &XLoad;
    info.XSer = &XSer;
    info.ToLua = &PushFamilyMember<scene::Shape, &scene::Shape::ToLua>;
    info.FromLua = &FromLua;
  }
  // Only a script shape of this kind.
  static bool FromLua(void** out, lb::Object object)
  {
    Holder shape = scene::Shape::FromLua(object);
    object.Reset();
    if (!shape || shape->GetType() != C::kType) {
      kelogerr("Type Mismatch - KETypeFromLuaObjSharedImpl");
      return false;
    }
    *out = new Holder(std::move(shape));
    return true;
  }
};

// The physics queries: a default object has no scene, so it asks nothing of the world
// until a script makes one for its scene; no file form.
template <typename C>
void RegisterSceneQuery(uint16_t id)
{
  using H = types::TSharedHandlers<C>;
  using Holder = typename H::Holder;
  KETypeInfo& info = H::RegisterReference(id);
  info.Create = +[](void** out) { *out = new Holder(std::make_shared<C>(nullptr)); };
  info.XSave = &types::NothingXSave;
  info.XLoad = +[](void** out, XFile&) { *out = new Holder(std::make_shared<C>(nullptr)); };
  info.XSer = &types::NothingXSer;
  types::FillLuaSharedSlots<C>(info);
}

template <typename C>
void RegisterQueryResult(uint16_t id)
{
  types::FillLuaSharedSlots<C>(types::TSharedHandlers<C>::RegisterNoFileForm(id));
}

// Copied as a value, to scripts as a Hit value.
void RegisterHit(uint16_t id)
{
  KETypeInfo& info = types::RegisterRecordValue<scene::Hit>(id);
  types::FillLuaValueSlots<scene::Hit>(info);
  lb::ClassOf<scene::Hit>().keType.store(id, std::memory_order_relaxed);
}

} // namespace

void KETypeInstallSceneRegistrars()
{
  KETypeSetRegistrar(scene::Hit::kType, &RegisterHit);
  KETypeSetRegistrar(scene::Filter::kType, &RegisterSceneQuery<scene::Filter>);
  KETypeSetRegistrar(scene::VVCollision::kType, &RegisterSceneQuery<scene::VVCollision>);
  KETypeSetRegistrar(scene::Overlap::kType, &RegisterQueryResult<scene::Overlap>);
  KETypeSetRegistrar(scene::PhysSimEvent::kType, &RegisterQueryResult<scene::PhysSimEvent>);
  KETypeSetRegistrar(scene::RigidBody::kType, &RegisterComponent<scene::RigidBody>);
  KETypeSetRegistrar(scene::BoxShape::kType, &ShapeHandlers<scene::BoxShape>::Register);
  KETypeSetRegistrar(scene::SphereShape::kType, &ShapeHandlers<scene::SphereShape>::Register);
  KETypeSetRegistrar(scene::CapsuleShape::kType, &ShapeHandlers<scene::CapsuleShape>::Register);
  KETypeSetRegistrar(scene::CylinderShape::kType, &ShapeHandlers<scene::CylinderShape>::Register);
  KETypeSetRegistrar(scene::PolygonShape::kType, &ShapeHandlers<scene::PolygonShape>::Register);
  KETypeSetRegistrar(scene::PolyhedronShape::kType, &ShapeHandlers<scene::PolyhedronShape>::Register);
  KETypeSetRegistrar(scene::ServerSceneSettings::kType, &RegisterServerSceneSettings);
  KETypeSetRegistrar(scene::ServerScene::kType, &RegisterServerScene);
  KETypeSetRegistrar(scene::ConfigMap::kType, &RegisterConfigMap);
  KETypeSetRegistrar(scene::Scene::kType, &RegisterScene);
  KETypeSetRegistrar(scene::ObjectLink::kType, &RegisterObjectLink);
  KETypeSetRegistrar(scene::Prefab::kType, &RegisterPrefab);
  KETypeSetRegistrar(scene::Object::kType, &RegisterObject);
  KETypeSetRegistrar(scene::Transform::kType, &RegisterTransform);
  KETypeSetRegistrar(scene::Script::kType, &RegisterComponent<scene::Script>);
  KETypeSetRegistrar(scene::Camera::kType, &RegisterComponent<scene::Camera>);
  KETypeSetRegistrar(scene::VoxelData::kType, &RegisterVoxelData);
  KETypeSetRegistrar(scene::Mesh::kType, &RegisterMesh);
  KETypeSetRegistrar(scene::PointLight::kType, &RegisterComponent<scene::PointLight>);
  KETypeSetRegistrar(scene::Particles::kType, &RegisterParticles);
  KETypeSetRegistrar(scene::ParticleEmitterParams::kType, &RegisterEmitterParams);
  KETypeSetRegistrar(scene::ParticleEmitter::kType, &RegisterEmitter<scene::ParticleEmitter>);
  KETypeSetRegistrar(scene::ParticleEmitterTime::kType, &RegisterEmitter<scene::ParticleEmitterTime>);
  KETypeSetRegistrar(scene::ParticleEmitterBurst::kType, &RegisterEmitter<scene::ParticleEmitterBurst>);
  KETypeSetRegistrar(scene::ParticleEmitterSub::kType, &RegisterEmitter<scene::ParticleEmitterSub>);
  KETypeSetRegistrar(scene::ParticleEmitterDistance::kType, &RegisterEmitter<scene::ParticleEmitterDistance>);
  KETypeSetRegistrar(scene::ParticleUpdater::kType, &RegisterUpdater<scene::ParticleUpdater>);
  KETypeSetRegistrar(scene::ParticleUpdaterSizeOverLife::kType, &RegisterUpdater<scene::ParticleUpdaterSizeOverLife>);
  KETypeSetRegistrar(scene::ParticleUpdaterColorOverLife::kType, &RegisterUpdater<scene::ParticleUpdaterColorOverLife>);
  KETypeSetRegistrar(scene::ParticleUpdaterAlphaOverLife::kType, &RegisterUpdater<scene::ParticleUpdaterAlphaOverLife>);
  KETypeSetRegistrar(scene::ParticleUpdaterAcceleration::kType, &RegisterUpdater<scene::ParticleUpdaterAcceleration>);
  KETypeSetRegistrar(scene::ParticleUpdaterDrag::kType, &RegisterUpdater<scene::ParticleUpdaterDrag>);
  KETypeSetRegistrar(scene::ParticleUpdaterSpeedOverLife::kType, &RegisterUpdater<scene::ParticleUpdaterSpeedOverLife>);
  KETypeSetRegistrar(scene::ParticleUpdaterTurbulence::kType, &RegisterUpdater<scene::ParticleUpdaterTurbulence>);
  KETypeSetRegistrar(scene::ParticleUpdaterAttractor::kType, &RegisterUpdater<scene::ParticleUpdaterAttractor>);
  KETypeSetRegistrar(scene::ParticleUpdaterSpinOverLife::kType, &RegisterUpdater<scene::ParticleUpdaterSpinOverLife>);
  KETypeSetRegistrar(scene::ParticleUpdaterLights::kType, &RegisterUpdater<scene::ParticleUpdaterLights>);
  KETypeSetRegistrar(scene::VoxelDataParams::kType, &RegisterVoxelDataParams);
  KETypeSetRegistrar(scene::VoxelDataResource::kType, &RegisterVoxelDataResource);
  KETypeSetRegistrar(scene::VoxelInspectData::kType, &RegisterVoxelInspectData);
  for (uint16_t id : {scene::VarTable::kType, scene::VarList::kType, scene::VarEnum::kType})
    KETypeSetRegistrar(id, &scene::RegisterVarTypes);
  // The typed conversions of script tables make the scene's variable types.
  scene::InstallVarConverter();
  KETypeInstallSceneEnumRegistrars();
}

} // namespace ke
