// ke::scene::Component: the abstract base of every component an object carries
// (Camera, Script, Mesh, VoxelData, RigidBody, PointLight, Particles). One id, the back
// references (object, scene, itself), the active and destroyed flags and the one virtual
// interface through which the scene drives the lifecycle and the serialisers reach the
// records.
//
// An added component holds itself (mSelf) and its object until OnDestroy breaks the
// cycles; script values may keep a destroyed component in memory.
#pragma once

#include "Core/Guid.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Scene/SceneTypes.h"

#include <cstdint>
#include <memory>
#include <string>

struct lua_State;

namespace ke {
class LuaDocClass;
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

class Object;
class Scene;

class Component
{
public:
  static constexpr uint16_t kType = 700;

  Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // --- The virtual interface, in its fixed order ---
  virtual ~Component();
  virtual uint16_t GetType() const = 0;
  virtual bool IsOnePerObject() const = 0;
  // Pushes mSelf as a value of the concrete script class; nil when mSelf is empty.
  virtual void PushToLua(lua_State* L) const = 0;
  virtual void OnDestroy();
  virtual void OnActiveChanged() {}
  virtual bool Attach();
  virtual void Detach();
  virtual void Start() {}
  virtual void FixedUpdate() {}
  virtual void Update() {}
  virtual void LateUpdate() {}
  virtual void OnActivate() {}
  virtual void OnDeactivate() {}
  virtual void RemapUid(const ObjectsById& objects, const ComponentsById& components, const UidRemap& remap);
  virtual bool RenderCollect(SceneDrawEntry&, SceneRenderContext&) { return false; }
  virtual void RenderBegin(SceneRenderContext&) {}
  virtual void RenderAfterSort(SceneRenderContext&) {}
  virtual void RenderAfterSky(SceneRenderContext&) {}
  virtual void CollectAssetIds(AssetIdSet&) const {}
  virtual void XSer(XNode& node);
  virtual void XSave(XFile& file) const;
  virtual void XLoad(XFile& file);
  virtual uint64_t GetMemoryFootprint() const = 0;

  // --- Non-virtual operations ---
  bool IsActive() const { return mActive; }
  void SetActive(bool active);
  bool IsActiveInHierarchy() const;
  bool IsDestroyed() const { return mDestroyed; }
  bool IsAttached() const { return mAttached; }
  Object* GetObject() const { return mObject.get(); }
  std::shared_ptr<Object> GetObjectRef() const { return mObject; }
  Scene* GetScene() const { return mScene; }
  const Guid& GetUid() const { return mUid; }
  // Changes the id and keeps the scene's registry in step.
  void SetUid(const Guid& id);
  void CollectUid(ObjectsById& objects, ComponentsById& components) const;
  std::shared_ptr<Component> GetSelf() const { return mSelf; }

  // Binding by the object's add operations and scene binding.
  void BindTo(const std::shared_ptr<Object>& object, Scene* scene, const std::shared_ptr<Component>& self);

  // The script class "Component" (no constructor; the derived classes use it as base).
  static void LuaReg(lua_State* L);
  // The documentation record every component class starts from: the seven common
  // properties, already marked registered.
  static LuaDocClass LuaRegCommon(const std::string& name);

  // The script setter of "active": refuses to enable a RigidBody whose object has an
  // owner or does not receive transforms.
  void ScriptSetActive(bool active);
  // "Component is destroyed" when destroyed.
  void ThrowIfDestroyed() const;

protected:
  // The base steps of OnDestroy, shared with the destructor (no virtual call there).
  void DestroyBase();

public:
  std::shared_ptr<Component> mSelf;
  Guid mUid;
  bool mDestroyed = false;
  bool mAttached = false;
  std::shared_ptr<Object> mObject;
  Scene* mScene = nullptr;
  bool mActive = true;
  // What a world's script was charged for this component (a particle system); goes when
  // it is destroyed.
  ScriptObjectCaps::Charge mScriptCharge;
};

} // namespace ke::scene
