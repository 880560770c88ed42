// ke::scene::Object: the node of a scene's object tree. A name, an id, at most one
// parent, ordered children, ordered components and one built-in transform (not in the
// component list). Parent and children hold each other, components hold their object
// and the object holds itself (mSelf); OnDestroy breaks every cycle.
//
// The tree walks here (destroy, counts, collections, binding, descendant lists) use
// explicit stacks: a script or a hostile server can build a chain far deeper than the
// C++ stack.
//
// Object.cpp: the tree, flags, components and destroy; ObjectBinding.cpp: ids, scene
// binding, the component hand-over and the client sync path.
#pragma once

#include "Core/Guid.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Scene/SceneTypes.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace ke {
class Asset;
class XFile;
class XNode;
} // namespace ke

struct _VmObj2_;

namespace ke::scene {

class Component;
class Scene;
class Script;
class Transform;

class Object
{
public:
  static constexpr uint16_t kType = 600;
  using Ref = std::shared_ptr<Object>;
  using PathEntry = std::pair<std::string, Guid>;

  Object();
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // --- Construction ---
  // A wired child in the same scene: self reference, registered fresh id, transform.
  Object* CreateChild();
  Object* AppendChild(const Ref& child);
  // A bare child for the loaders (no self reference, id, transform or parent).
  Object* AppendNewChild();

  // --- Tree ---
  bool Link(const Ref& child);
  bool LinkAfter(const Ref& child, const Ref& sibling);
  bool LinkBefore(const Ref& child, const Ref& sibling);
  bool Unlink(const Ref& child);
  bool RemoveParent();
  const Ref& GetParent() const { return mParent; }
  Ref GetChild(uint64_t index) const;
  size_t GetChildCount() const { return mChildren.size(); }
  const std::vector<Ref>& GetChildren() const { return mChildren; }
  int32_t GetSiblingIndex() const;
  void SetSiblingIndex(int32_t index);
  bool IsRoot() const { return !mDestroyed && !mParent; }
  bool IsDescendantOf(const Object* other) const;
  Object* FindChild(const std::string& name, bool recursive) const;
  void GetDescendants(std::vector<Ref>& out) const;
  void FindDescendantsByName(std::vector<Ref>& out, const std::string& name) const;
  std::vector<Object*> GetDescendantsRaw() const;
  uint64_t CountObjects() const;
  uint64_t CountComponents() const;
  void BumpSubtreeVersion();
  // Levels above this object (the root's is 0). Live trees nest no deeper than the
  // readers accept (kMaxRecordDepth - 1 below the root): every tree can be saved and read
  // back, and each walk up or down a tree stays short.
  uint32_t GetDepth() const;
  // Whether child, with its whole subtree, fits below this object within that bound.
  // Asks the child's subtree height, so a move costs a walk up the tree, not down it.
  bool CanHoldBelow(const Object& child) const;
  // Levels below this object (a leaf's is 0). Kept per object against mSubtreeVersion,
  // which every change below it raises: only the parts of the tree changed since the
  // last question are walked again.
  uint32_t GetSubtreeHeight() const;
  // Objects visited by a tree walk (heights, versions, transform invalidation): charged
  // to the calling script's instruction budget when a script asked for the walk.
  static constexpr uint64_t kInstructionsPerObjectWalked = 10;
  static void AddTreeWork(uint64_t objects) noexcept;

  // --- Flags and state ---
  void SetName(const std::string& name)
  {
    if (&name != &mName) mName = name;
  }
  const std::string& GetName() const { return mName; }
  void SetActive(bool active) { mActive = active; }
  bool IsActive() const { return mActive; }
  bool IsActiveInHierarchy() const;
  void SetSave(bool save) { mSave = save; }
  bool GetSave() const { return mSave; }
  void SetSaveRecursive(bool save);
  bool IsLive() const { return !mDestroyed && !mBeingDestroyed; }
  // Script errors "Object is destroyed already." / "Object is being destroyed.".
  void ThrowIfDestroyed() const;
  void SetBeingDestroyed();
  void OnDestroy();
  Scene* GetScene() const { return mScene; }
  Transform* GetTransform() const { return mTransform.get(); }
  const std::shared_ptr<Transform>& GetTransformRef() const { return mTransform; }
  // The legacy scene's object at mVmObjId; null for a negative index or a free slot.
  _VmObj2_* GetVoxelObject() const;
  // Writes the uid (made on first use) into the legacy voxel object's owner id; false when
  // the object is destroyed or being destroyed, or has no voxel object.
  bool WriteUidToVoxelObject();
  const Ref& GetSelf() const { return mSelf; }

  // --- Components ---
  Component* AddComponentRaw(uint16_t type);
  Component* AddVoxelDataRaw() { return AddComponentRaw(706); }
  std::shared_ptr<Component> AddCamera();
  std::shared_ptr<Component> AddMesh();
  std::shared_ptr<Component> AddParticles();
  std::shared_ptr<Component> AddPointLight();
  std::shared_ptr<Component> AddRigidBody();
  std::shared_ptr<Component> AddScript();
  std::shared_ptr<Component> AddVoxelData();
  bool CreateTransform();
  void AttachComponent(const std::shared_ptr<Component>& component);
  bool RemoveComponentFromList(Component* component);
  bool MoveComponentBefore(Component* component, Component* other);
  Component* GetVoxelData();
  Component* GetRigidBody();
  bool HasRigidBody() const;
  bool HasActiveRigidBody();
  bool HasScript(const std::string& name) const;
  std::vector<std::shared_ptr<Script>> GetScripts() const;
  bool HasNoComponents() const { return mComponents.empty(); }
  const std::vector<std::shared_ptr<Component>>& GetComponents() const { return mComponents; }
  // The component behind the script value at index (a class bound with Component as its
  // base, of a component type id); null otherwise.
  static Component* ComponentFromScriptValue(lua_State* L, int index);
  // Script "RemoveComponent": errors "Specified component is not linked to this Object."
  // and those of ThrowIfDestroyed; false for a value that is no component.
  bool RemoveComponent(lua_State* L, int index);
  // The first component whose type name is the text, removed as RemoveComponent does.
  bool RemoveComponentByTypeName(const std::string& typeName);
  // The prefab asset of mPrefabId in "Plexa-Server" (else "App Data"); empty when none.
  std::shared_ptr<Asset> GetPrefabAsset() const;
  // The first component of a type, null when none.
  Component* FindComponentOfType(uint16_t type) const;
  static bool IsOnePerObjectTypeName(const std::string& typeName);
  // UpdateActivation of each own script, for an object that is not destroyed.
  void UpdateScriptActivation();
  // ClearInstance of every script of the subtree.
  void ClearScriptInstances();
  // The scripts' network statistics of the subtree added to the four totals.
  void AccumulateScriptNetStats(uint64_t& inBytes, uint64_t& inCount, uint64_t& outBytes, uint64_t& outCount) const;
  // The sum of the scripts' update times over the subtree.
  double GetScriptUpdateTime() const;

  // --- Queries ---
  uint64_t GetMemoryFootprint() const;
  void AddMemoryStatistics(std::map<std::string, uint64_t>& bytes, std::map<std::string, uint64_t>& counts) const;
  void CollectAssetIds(AssetIdSet& ids) const;
  // The type each asset id of the subtree's components is referenced as, where the
  // reference carries one.
  void CollectAssetTypes(std::map<Guid, uint16_t>& types) const;
  // A record per component asset reference of the subtree (this object first, then the
  // children in order) whose non-zero id resolves to no asset on the given side.
  struct MissingAssetRef
  {
    std::string object, objectId, component, assetType, assetId;
  };
  void CollectMissingAssetRefs(std::vector<MissingAssetRef>& out, bool serverSide);

  // --- Records (ObjectRecord.cpp) ---
  // Object nesting the readers accept: scene, prefab and record data come from
  // downloaded plexas and peers, and the tree form needs two node levels per object.
  static constexpr uint32_t kMaxRecordDepth = 200;
  // The record of the object and its subtree; with skipUnsaved, children whose mSave is
  // clear are left out with their subtrees.
  void XSave(XFile& file, bool skipUnsaved) const;
  // The object alone: up to and including the end of its components.
  void XSaveShallow(XFile& file) const;
  // Rebuilds this object, its components and children from a record; raises the XFile
  // errors, "Object XLoad failed, unknown component type" and "Object XLoad failed".
  void XLoad(XFile& file);
  // The tree form on the node itself, in the node's direction; never raises.
  void XSerNode(XNode& node);
  // The tree form under the named child of parent (found when reading, added otherwise).
  void XSer(XNode& parent, const char* name);
  // A deep copy through the record, with the source's ids and no scene.
  Ref Clone() const;
  static Ref CreateFromRecord(XFile& file);
  static void LoadInto(XFile& file, const Ref& target);

  // --- Ids, scene binding, client sync ---
  // mUid, given a fresh (unregistered) id first when it is zero.
  const Guid& GetUid();
  const Guid& PeekUid() const { return mUid; }
  void RegisterUid(const Guid& id);
  void AttachToScene(Scene* scene, bool regenerateIds);
  void AssignMissingUids();
  void RegenerateUids(bool regenerate);
  void RemapUids(const ObjectsById& objects, const ComponentsById& components, const UidRemap& remap);
  void CollectUids(ObjectsById& objects, ComponentsById& components);
  void BindToScene(Scene* scene);
  void NotifySceneOfComponents();
  void SetOwner(uint32_t client);
  // Client 0: every client.
  void SendSyncPath(int64_t client);
  std::vector<PathEntry> GetPathFromRoot();
  void XLoadOwner(XFile& file);
  // The payload of the sync path message (count, then id, name and owner per entry).
  std::string BuildSyncPathPayload();

  std::string mName;
  Guid mUid;
  Ref mSelf;
  Ref mParent;
  std::vector<Ref> mChildren;
  uint32_t mSubtreeVersion = 0;
  // GetSubtreeHeight's answer and the version it holds for (valid only when set).
  mutable uint32_t mHeightCache = 0;
  mutable uint32_t mHeightCacheVersion = 0;
  mutable bool mHeightCacheSet = false;
  std::vector<std::shared_ptr<Component>> mComponents;
  std::shared_ptr<Transform> mTransform;
  std::shared_ptr<Component> mVoxelData;
  std::shared_ptr<Component> mRigidBody;
  Guid mPrefabId;
  int32_t mVmObjId = -1;
  int32_t mEntityId = -1;
  uint32_t mOwner = 0;
  bool mOwnerSet = false;
  bool mReceiveTransform = true;
  bool mDestroyed = false;
  bool mBeingDestroyed = false;
  bool mActive = true;
  bool mSave = false;
  bool mPreserveOnLuaReset = false;
  Scene* mScene = nullptr;
  // What a world's script was charged for making this object; goes when it is destroyed.
  ScriptObjectCaps::Charge mScriptCharge;

  // The script class "Object" (members come with the object script API).
  static void LuaReg(lua_State* L);

private:
  template <typename T>
  std::shared_ptr<Component> AddTyped();
  void TearDown();
  bool LinkAt(const Ref& child, const Ref& sibling, bool after);
};

// Object("name"), or Destroyed Object("name") once destroyed.
std::ostream& operator<<(std::ostream& out, const Object& object);

} // namespace ke::scene
