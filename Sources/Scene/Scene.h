// ke::scene::Scene: one side's world state. The object tree under one root, the
// registries that find every live object and registered component by id, the typed
// sets the frame systems walk (voxel data, point lights, particle systems), and the
// context the side hands in (Lua state, camera state, command line, voxel world,
// folders). The server side's scene has the kind "ServerScene", the client's
// "ClientScene"; a bare scene (type registry) starts without root.
//
// Objects are destroyed only through the scene: the subtree is marked, children go
// first (depth first, list order), then each component is withdrawn and destroyed, then
// the object leaves its parent. Registry faults are logged and skipped, never thrown.
//
// Scene.cpp: construction, tree, destroy, reset, the Lua-reset passes; SceneRegistry.cpp:
// registries, self-check, component hooks and removals; SceneSync.cpp: the client's
// application of the object path and object removal messages.
//
// Frame thread only; nothing is locked.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Math/Frustum.h"
#include "Core/XFile.h"
#include "Scene/DebugLegacyCodeMemLeakDetector.h"
#include "Scene/PointLight.h"
#include "Scene/SceneTypes.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct lua_State;

namespace ke {
class Asset;
class CommandLine;
class XNode;
class LuaState;
} // namespace ke

namespace ke::studio {
class IVoxelContext;
struct MemoryStatsRecord;
} // namespace ke::studio

namespace ke::render {
class Material;
class VertexBuffer;
} // namespace ke::render

namespace ke::scene {

class Camera;
class Component;
class Mesh;
class MeshIndex;
class Object;
class Particles;
class ParticleCollisionBudget;
class ParticleVoxelCaster;
class PointLight;
class RigidBody;
struct PhysSimEvent;
class Script;
class SkyRenderPass;
class VoxelData;

// Meshes unchanged for a while merged into one vertex buffer in world space, drawn with
// the identity matrix. Members refer to their batch by its index in the scene's list.
struct StaticBatch
{
  std::shared_ptr<render::Material> material;
  uint16_t sortKey1 = 0;
  uint16_t sortKey2 = 0;
  uint32_t topology = 5;
  std::vector<std::shared_ptr<Mesh>> meshes;
  std::unique_ptr<render::VertexBuffer> vertexBuffer;
  uint32_t elementCount = 0;
  uint32_t vertexCount = 0;
  bool dirty = true;
  bool visible = false;
  StaticBatch();
  ~StaticBatch();
};

// Running figures of one script name for the profiling table: Update, LateUpdate,
// FixedUpdate and remote-call time, in that order.
struct ScriptProfileStats
{
  double maxS[4] = {0, 0, 0, 0};
  double avgS[4] = {0, 0, 0, 0};
  bool started[4] = {false, false, false, false};
};

// One draw of a render, in the order recorded.
struct SceneDrawEntry
{
  render::Material* material = nullptr;
  uint16_t sortKey1 = 0;
  uint16_t sortKey2 = 0;
  Mesh* mesh = nullptr;
  StaticBatch* batch = nullptr;
  uint32_t elementCount = 0;
};

// The process-wide multiplier of the scene's own light on voxels (red, green, blue,
// intensity); (1, 1, 1, 1) leaves it unchanged. Reset, shut-down and loads restore it.
struct VoxelLightMultiplier
{
  float r = 1.0f, g = 1.0f, b = 1.0f, intensity = 1.0f;
};
VoxelLightMultiplier& GetVoxelLightMultiplier();

class Scene
{
public:
  static constexpr uint16_t kType = 609;

  Scene(const std::string& kind, LuaState* lua, CameraState* camera, bool voxelFlag, CommandLine* commandLine);

  // The scene of a Lua state: its global "Scene". Raises "requires scene" when that holds
  // something else, "invalid server scene" when it is nil or holds no scene.
  static Scene* GetFromLua(lua_State* L);
  // The script class "Scene" (SceneLua.cpp).
  static void LuaReg(lua_State* L);
  Scene();
  virtual ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // --- The frame phases, then the hooks ---
  // Attach, start and activation of the scripts.
  virtual void OnUpdate();
  virtual void FixedUpdate();
  // Scripts, then the scene's own systems (particles, voxel hooks, mesh bounds).
  virtual void Update();
  virtual void LateUpdate();
  virtual void OnVoxelObjectChanged(Object*) {}
  virtual void VoxelSystemHookA() {}
  virtual void VoxelSystemHookB() {}
  virtual void OnStaticVoxelPreLoad() {}
  virtual void OnCommonCollectionReload() {}

  // --- Script walks ---
  // The active objects' scripts (the root's whatever its flags), pre-order, in ascending
  // priority; equal priorities keep tree order.
  std::vector<std::shared_ptr<Script>> CollectScriptsByPriority() const;
  // Every script of the tree, pre-order, whatever the active flags.
  std::vector<std::shared_ptr<Script>> CollectAllScripts() const;
  void LoadScripts();
  void AttachAllScripts();
  // Script files of this scene whose last compile failed, with the first line of the
  // error ("<file>:<line>: <message>"): noted by each compile (an empty error clears its
  // file) and cleared with the Lua state the scripts ran in. The version changes with
  // the set, so a side can publish it only when it changed.
  void NoteScriptCompile(const std::string& file, const std::string& error);
  // A script's callback raised (its lifecycle callbacks, Callbacks.update): said as the
  // file's failure until the file compiles again; a file's first failure stands, so a
  // callback that raises every frame is said once.
  void NoteScriptRaised(const std::string& file, const std::string& error);
  void ClearScriptCompileProblems();
  // The earliest failure that still stands, or empty.
  std::string GetScriptCompileProblem() const;
  uint64_t GetScriptCompileProblemVersion() const { return mScriptProblemVersion; }
  void NotifyAssetSyncedIn(const Guid& id);
  // Turning profiling off resets every script's frame timing once.
  void SetProfileScriptsUpdate(bool on);

  // --- Rendering (SceneRender.cpp) ---
  // Culls the meshes against the view's frustum, batches the settled ones, records the
  // draws sorted by keys and material, then the sky.
  void RenderScene(int32_t view);
  bool TryAddToStaticBatch(Mesh* mesh);
  void RemoveFromStaticBatch(Mesh* mesh);
  void BuildStaticBatch(StaticBatch& batch);
  const std::vector<std::unique_ptr<StaticBatch>>& GetStaticBatches() const { return mStaticBatches; }
  // The sorted draws of the last render and whether its sky pass drew after them.
  const std::vector<SceneDrawEntry>& GetLastDraws() const { return mLastDraws; }
  bool WasSkyDrawnLast() const { return mSkyDrawnLast; }
  void CollectActiveParticles(std::vector<std::shared_ptr<Component>>& out);
  bool SetSkyAsset(const std::shared_ptr<Asset>& asset);
  void SetSkyEnabled(bool on);
  void SetSkyLook(const TVector4<float>& a, const TVector4<float>& b);
  bool GetSkyLook(TVector4<float>& a, TVector4<float>& b, bool assetOnly);
  void ResetSkyLook() { mSkyLookOverride = false; }
  void ClearSky();
  bool IsSkyShown() const;
  std::shared_ptr<Asset> GetSkyAsset() const;
  SkyRenderPass* GetSkyPass() const { return mSkyPass.get(); }
  // The built-in default sky among the app data assets.
  static const Guid kDefaultSkyAssetId;

  // --- Memory statistics (SceneMemory.cpp) ---
  // Adds the scene's estimates into the panel's named totals; "Memory KE" (the legacy
  // pools' total) only when the record has none yet, since both sides' scenes add here.
  void GetMemoryStats(studio::MemoryStatsRecord& stats) const;
  struct LegacyClassRow
  {
    std::string name;
    std::string group;
    uint64_t value = 0;
    bool hasRecord = false;
    uint64_t objSize = 0, allC = 0, usedC = 0;
  };
  static std::vector<LegacyClassRow> CollectLegacyClassRows(const DebugLegacyCodeMemLeakDetector::Measurement& m);
  std::map<std::string, uint64_t>& GetLogCounterBaseline() { return mLogCounterBaseline; }
  std::map<std::string, ScriptProfileStats>& GetScriptProfileStats() { return mScriptProfileStats; }

  // --- Camera ---
  std::shared_ptr<Camera> GetActiveCamera();
  // Depth first below the root: the first child active in its hierarchy whose first
  // Camera component is still owned; the root's own components are not searched.
  std::shared_ptr<Camera> FindFirstActiveCamera() const;
  void SetActiveCamera(const std::shared_ptr<Camera>& camera);
  // After a camera's field of view or clip planes changed: the active camera's frustum
  // becomes the camera state's.
  void OnCameraChanged(Camera* camera);
  void UpdateCameraState();
  void UpdateMeshSystem();
  void SetCameraOverride(bool on, const TVector3<float>& position, const TVector3<float>& angles);

  // --- Voxel preloading ---
  struct VoxelPreloadEntry
  {
    uint64_t requested = 0;
    bool physics = false;
    std::vector<std::shared_ptr<Object>> prepared; // an empty place is an instance not made yet
  };
  struct AssetKeyHash
  {
    size_t operator()(const std::shared_ptr<Asset>& asset) const noexcept;
  };
  // The prefab's voxel assets, server scenes only.
  void PreloadVoxelAssets(const std::shared_ptr<Asset>& prefab, uint64_t count);
  // The request for one voxel asset of a prefab object.
  void RecordVoxelPreload(const std::shared_ptr<Asset>& voxelAsset, uint64_t count, bool physics);
  const std::unordered_map<std::shared_ptr<Asset>, VoxelPreloadEntry, AssetKeyHash>& GetVoxelPreloads() const
  {
    return mVoxelPreloads;
  }
  const std::list<std::shared_ptr<Asset>>& GetVoxelPreloadQueue() const { return mVoxelPreloadQueue; }

  // --- Lifetime ---
  void Reset(bool recreateRoot);
  void Shutdown();

  // --- Tree ---
  void SetupRootObject();
  void InitRootObject();
  std::shared_ptr<Object> CreateObject(Object* parent, const std::string& name);

  // --- Scene records and files (SceneRecord.cpp) ---
  // Writing: "Scene" (added unless the node is one) holding the root's "Objects".
  // Reading: a document root element with "Scene" (its "Objects" beside or inside it) or
  // any node holding "Objects"; false, with the missing-nodes line, when they are absent.
  bool XSer(XNode& node);
  void XSave(XFile& file, bool skipUnsaved);
  // Replaces the tree with the record's and binds it (ids kept, components not attached).
  void XLoad(XFile& file);
  // The tree form as an XML document at path; the file's asset is refreshed.
  bool SaveToFile(const FilePath& path, bool rememberSaved);
  // True when the asset's document held a scene; an empty scene with a fresh root when
  // not (the previous content is gone either way once the asset is of the scene type).
  bool LoadFromAsset(const std::shared_ptr<Asset>& asset);
  void RememberSavedState();
  bool HasUnsavedChanges();
  // "clean", the added / changed / removed lines, or the child-order text.
  std::string CompareWithSaved();
  // A new copy of a prefab asset under the root, with fresh ids and the asset's id as its
  // prefab id; empty when nothing was made. The times are the copy's and the hand-over's.
  std::shared_ptr<Object> InstantiatePrefab(const std::shared_ptr<Asset>& asset, const std::string& name, bool attach,
                                            bool save, double* loadSeconds = nullptr, double* attachSeconds = nullptr);
  // A copy of the source's subtree with fresh ids, under target (else beside the source);
  // an empty name keeps the source's; keepSave false clears the copy's save flags;
  // initialize hands its components to the scene. Empty for a null or destroyed source.
  std::shared_ptr<Object> CloneObject(Object* source, Object* target, const std::string& name, bool keepSave,
                                      bool initialize);
  void DestroyObject(Object* object);
  // Charges the ledger of L's state (a world's scripts) for what the tree made roots holds
  // that no call was charged for yet: its objects, and its particle systems. Past a cap the
  // tree is destroyed and this raises, naming the script; nothing without a ledger.
  void ChargeScriptMade(lua_State* L, Object* made, const char* what);
  void DestroyObjectComponentsAndChildren(Object* object);
  void DestroyAllObjects();
  bool ForceDestroyAllObjects();
  void DestroyObjectsForLuaReset(bool keepEditorTools);
  Object* FindObjectByUid(const Guid& id) const;
  std::shared_ptr<Object> FindObjectRefByUid(const Guid& id) const;
  Component* FindComponentByUid(const Guid& id) const;
  VoxelData* FindStaticVoxelData() const;
  // The static VoxelData's object takes the terrain entity the voxel context bound its
  // content as (-1 while nothing is loaded); a server scene tells its clients when the id
  // changes, since a client that joined before the load was told of none.
  void UpdateStaticVoxelEntity();
  void CollectUsedAssetIds(AssetIdSet& ids) const;
  // The type each of those ids is referenced as, where its reference carries one.
  void CollectUsedAssetTypes(std::map<Guid, uint16_t>& types) const;
  const std::shared_ptr<Object>& GetRootObject() const { return mRoot; }

  // Unlink-and-relink moves. A null parent means the root; a move under the object
  // itself or one of its descendants is refused.
  bool MoveObject(Object* object, Object* newParent);
  bool MoveObjectBefore(Object* object, Object* sibling);
  bool MoveObjectAfter(Object* object, Object* sibling);
  bool MoveObjectToFirst(Object* object);
  // Refills a prefab object from its prefab asset with fresh ids, keeping its name and
  // local transform; server scenes only, false when refused.
  bool ResetPrefab(Object* object);

  // --- Registries ---
  void RegisterObjectUid(const Guid& id, const std::shared_ptr<Object>& object);
  void UnregisterObjectUid(const Guid& id, const std::shared_ptr<Object>& object);
  void RegisterComponentUid(const std::shared_ptr<Component>& component);
  void UnregisterComponentUid(const std::shared_ptr<Component>& component);
  void ClearObjectsById();
  void CheckObjsAndComponentsReg();
  const ObjectsById& GetObjectRegistry() const { return mObjectsById; }
  const ComponentsById& GetComponentRegistry() const { return mComponentsById; }
  const std::set<std::shared_ptr<Component>>& GetVoxelDataSet() const { return mVoxelDataSet; }
  const std::set<std::shared_ptr<Component>>& GetPointLightSet() const { return mPointLightSet; }
  const std::set<std::shared_ptr<Component>>& GetParticlesSet() const { return mParticlesSet; }
  // The records of the registered point lights in the set's order, then, with
  // includeRemote, the server's lights as last received.
  void CollectPointLights(std::vector<PointLightRecord>& out, bool includeRemote);
  const std::vector<PointLightRecord>& GetRemotePointLights() const { return mRemoteLights; }

  // --- Component hooks ---
  void OnVoxelDataChanged(VoxelData* voxelData);
  bool OnMeshAdded(const std::shared_ptr<Component>& mesh);
  bool OnRigidBodyAdded(RigidBody* rigidBody);
  bool AttachComponent(Component* component);
  void DetachComponent(Component* component);
  bool CompileScript(Script* script);
  bool DetachVoxelData(VoxelData* voxelData);
  bool SyncVoxelObjectUid(Object* object);
  void OnObjectDeleted(Object* object);
  // Takes the object's first mesh out of its static batch and queues it once in the
  // dirty mesh list. Every mesh index step is skipped while the scene has none.
  void InvalidateObjectMeshes(Object* object);
  const std::vector<std::shared_ptr<Component>>& GetDirtyMeshes() const { return mDirtyMeshes; }

  // The per-class removals behind the object's script "RemoveComponent".
  bool RemoveComponent(Component* component);

  // --- Client sync (frame thread of the client) ---
  // The body of an object path record (its length-prefixed block): finds or creates
  // each entry's object under the previous one and reads its owner. An entry count the
  // block cannot hold is refused before anything is made; a short block throws the
  // XFile load error and keeps what was applied.
  void ApplyObjectPath(XFile& record);
  // The body of an object removal record: destroys the object with that id, if any.
  void ApplyObjectRemoved(XFile& record);
  // One point-light payload (the block of a sync item 9): a full list clears the
  // received lights first, records replace or insert theirs, removals erase; then the
  // remote list is the received set. A payload that does not read throws the XFile load
  // error and changes nothing.
  void ApplyPointLightSync(XFile& payload);

  // The body of a particle sync message (ParticleSync.cpp): system entries with their
  // settings, removals, emit commands, then, when bytes remain, the sync states. Counts
  // the remaining bytes cannot hold are refused before anything is read; a short message
  // throws the XFile load error and keeps what was applied.
  void ApplyRemoteParticles(XFile& message);
  // Ours: what one client scene takes from its server at most.
  static constexpr size_t kMaxRemoteParticleSystems = 1024;
  static constexpr uint64_t kMaxRemoteParticles = 4194304;
  // The particle stage of Update (ParticleStage.cpp).
  void UpdateParticles(float dt);
  // The caster the stage's collision service casts through; null (the default) casts
  // through a voxel caster of this scene, made at the first stage and kept.
  void SetParticleCaster(std::shared_ptr<ParticleVoxelCaster> caster) { mParticleCaster = std::move(caster); }
  // Hands the systems' recorded deaths, then hits, to their script listeners in the
  // scene's Lua state; a system nobody listens to stops collecting that kind.
  void DispatchParticleEvents();
  struct RemoteParticleSystem
  {
    std::shared_ptr<Particles> system;
    float position[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};
    Guid objectId;
    bool active = false;
  };
  const std::unordered_map<Guid, RemoteParticleSystem, GuidHash>& GetRemoteParticles() const
  {
    return mRemoteParticles;
  }
  // Drops the client's copies of a server's particle systems and point lights: a client
  // whose connection ended shows nothing of that server any more.
  void ClearRemoteCopies();

  // --- Context and accessors ---
  void SetPlexaFolder(const FilePath& folder);
  void SetFolders(const FilePath& plexaFolder, const FilePath& secondFolder);
  void SetVoxelContext(studio::IVoxelContext* context) { mVoxelContext = context; }
  studio::IVoxelContext* GetVoxelContext() const { return mVoxelContext; }
  std::shared_ptr<void> GetVoxelDB(const std::string& name, uint64_t option, std::string* error) const;
  // Saves the static voxel content (the terrain) to a path under the Voxels folder. This
  // build has no voxel database to write from: the error says so and no asset comes back.
  std::shared_ptr<Asset> SaveStaticVoxelData(const std::string& path, bool overwrite, std::string& error) const;
  LuaState* GetLuaState() const { return mLuaState; }
  void SetProcessState(const std::string& state) { processState = state; }
  std::string GetProcessState() const { return processState; }
  void SetViewportSize(float width, float height);
  bool IsServer() const { return mIsServer; }
  bool HasVoxelFlag() const { return mVoxelFlag; }
  // Whether framing an object here needs voxels in its VoxelData's resource (off by default:
  // a streamed object's voxels are the renderer's, its resource may count none).
  bool IsVoxelContentRequired() const { return mVoxelContentRequired; }
  void SetVoxelContentRequired(bool on) { mVoxelContentRequired = on; }
  // The scene's call group in the process's async call scheduler (none: UINT32_MAX).
  uint32_t GetCallGroupId() const { return mCallGroupId; }
  bool HasMeshIndex() const { return mMeshIndex != nullptr; }
  MeshIndex* GetMeshIndex() const { return mMeshIndex.get(); }
  CameraState* GetCameraState() const { return mCameraState; }
  const FilePath& GetPlexaFolder() const { return mPlexaFolder; }
  const std::string& GetPlexaFolderText() const { return mPlexaFolderText; }
  const FilePath& GetVoxelsFolder() const { return mVoxelsFolder; }
  const FilePath& GetSecondFolder() const { return mSecondFolder; }
  void ResetSkyToDefault();
  bool IsDefaultSky() const { return mDefaultSky; }

  struct CollisionEntry
  {
    uint8_t bytes[16] = {};
  };
  using CollisionList = std::vector<CollisionEntry>;
  struct SlotHash
  {
    size_t operator()(int32_t slot) const noexcept;
  };
  const CollisionList& GetCollisionList1(int32_t slot) const;
  const CollisionList& GetCollisionList2(int32_t slot) const;
  // The physics events kept for a body, by its voxel object index; a shared empty list
  // when there are none. Nothing records into them yet.
  using BodyEventList = std::vector<std::shared_ptr<PhysSimEvent>>;
  const BodyEventList& GetBodyEvents(int32_t index) const;
  const BodyEventList& GetBodyEventsSecondary(int32_t index) const;
  std::unordered_map<int32_t, BodyEventList, SlotHash> mBodyEvents;
  std::unordered_map<int32_t, BodyEventList, SlotHash> mBodyEventsSecondary;

  bool mLuaReloading = false;
  uint64_t mStaticVoxelContentVersion = 0;
  bool mStaticVoxelUnsaved = false;

protected:
  void SetVoxelFlag(bool on) { mVoxelFlag = on; }

private:
  bool MoveCheck(Object* object, Object* target) const;
  // DestroyObject's walk; without unlinkTop the top stays in its parent's list (the
  // caller compacts the lists of a batch once).
  void DestroyTree(Object* object, bool unlinkTop);
  void SkyReset();

  std::shared_ptr<Object> mRoot;
  XFile mSavedImage;
  std::unordered_map<Guid, uint64_t, GuidHash> mSavedHashes;
  ObjectsById mObjectsById;
  ComponentsById mComponentsById;
  std::set<std::shared_ptr<Component>> mVoxelDataSet;
  std::set<std::shared_ptr<Component>> mPointLightSet;
  std::set<std::shared_ptr<Component>> mParticlesSet;
  std::map<Guid, PointLightRecord> mRemoteLightMap;
  std::vector<PointLightRecord> mRemoteLights;
  bool mIsServer = false;
  bool mVoxelFlag = false;
  uint32_t mCallGroupId = UINT32_MAX;
  bool mVoxelContentRequired = false;
  LuaState* mLuaState = nullptr;
  std::map<std::string, ScriptProfileStats> mScriptProfileStats;
  // File and error text, in the order the failures came.
  std::vector<std::pair<std::string, std::string>> mScriptProblems;
  uint64_t mScriptProblemVersion = 0;
  CameraState* mCameraState = nullptr;
  std::shared_ptr<Camera> mActiveCamera;
  CameraState mOwnCameraState;
  float mViewportSize[2] = {1920.0f, 1080.0f};
  std::vector<std::shared_ptr<Component>> mDirtyMeshes;
  // Only a full scene has one; a bare scene skips every mesh index step.
  std::unique_ptr<MeshIndex> mMeshIndex;
  std::unique_ptr<SkyRenderPass> mSkyPass;
  bool mSkyLookOverride = false;
  TVector4<float> mSkyLookA{0, 0, 0, 0};
  TVector4<float> mSkyLookB{0, 0, 0, 0};
  std::vector<std::unique_ptr<StaticBatch>> mStaticBatches;
  // Merge buffers of batch builds, kept so that a rebuild allocates nothing.
  struct BatchScratch;
  std::unique_ptr<BatchScratch> mBatchScratch;
  std::vector<SceneDrawEntry> mLastDraws;
  std::map<std::string, uint64_t> mLogCounterBaseline;
  std::unordered_map<Guid, RemoteParticleSystem, GuidHash> mRemoteParticles;
  struct ParticleStep
  {
    std::shared_ptr<Particles> system;
    TVector3<float> position;
    TQuaternion<float> rotation;
    ParticleCollisionBudget* collider = nullptr;
    bool remote = false;
  };
  std::vector<ParticleStep> mParticleSteps;
  std::shared_ptr<ParticleVoxelCaster> mParticleCaster;
  // The scene's own caster: it holds only this scene and a query with the stage's settings
  // (the renderer is looked up per ray), so nothing it keeps goes stale between stages.
  std::shared_ptr<ParticleVoxelCaster> mOwnParticleCaster;
  uint32_t mParticleStepCounter = 0;
  bool mSkyDrawnLast = false;
  bool mDefaultSky = true;
  std::string processState = "none";
  CommandLine* mCommandLine = nullptr;
  FilePath mPlexaFolder;
  std::string mPlexaFolderText;
  FilePath mVoxelsFolder;
  FilePath mSecondFolder;
  studio::IVoxelContext* mVoxelContext = nullptr;
  std::unordered_map<int32_t, CollisionList, SlotHash> mCollisions1;
  std::unordered_map<int32_t, CollisionList, SlotHash> mCollisions2;
  bool mCameraOverride = false;
  TVector3<float> mCameraOverridePosition{0, 0, 0};
  TVector3<float> mCameraOverrideAngles{0, 0, 0};
  std::unordered_map<std::shared_ptr<Asset>, VoxelPreloadEntry, AssetKeyHash> mVoxelPreloads;
  std::list<std::shared_ptr<Asset>> mVoxelPreloadQueue;
};

} // namespace ke::scene
