#include "Scene/Scene.h"
#include "Scene/SceneRenderScratch.h"

#include "Core/Log/Log.h"
#include "Core/Thread/AsyncCallScheduler.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Scene/Components.h"
#include "Scene/MeshIndex.h"
#include "Scene/SkyRenderPass.h"
#include "Scene/Object.h"
#include "Scene/Transform.h"
#include "Scene/VoxelApi/IVoxelContext.h"

#include <stdexcept>
#include <unordered_set>
#include <vector>

#include <lua.hpp>

namespace ke::scene {

VoxelLightMultiplier& GetVoxelLightMultiplier()
{
  static VoxelLightMultiplier multiplier;
  return multiplier;
}

Scene::Scene(const std::string& kind, LuaState* lua, CameraState* camera, bool voxelFlag, CommandLine* commandLine)
    : mIsServer(kind == "ServerScene"),
      mVoxelFlag(voxelFlag),
      mLuaState(lua),
      mCameraState(camera),
      mCommandLine(commandLine)
{
  KE_LOG_INFO("Scene::Scene created");
  // The scene's own call group (value 0) in the process's scheduler, kept for its life.
  if (AsyncCallScheduler* scheduler = AsyncCallScheduler::GetProcessScheduler())
    mCallGroupId = scheduler->AddCallGroup(0);
  SetupRootObject();
  mMeshIndex = std::make_unique<MeshIndex>();
}

Scene::Scene() : mCameraState(&mOwnCameraState) {}

Scene::~Scene()
{
  // Meshes outliving the scene must not reach a freed index.
  mMeshIndex.reset();
  KE_LOG_INFO("Scene::Scene destroyed");
}

// --- Tree ----------------------------------------------------------------------------

void Scene::SetupRootObject()
{
  CheckObjsAndComponentsReg();
  if (mRoot) {
    KE_LOG_ERROR("Root object already exists!");
    DestroyObject(mRoot.get());
    mRoot.reset();
  }
  auto root = std::make_shared<Object>();
  root->mScene = this;
  root->mSelf = root;
  root->mName = "Root";
  root->mActive = true;
  root->mSave = true;
  root->mUid = Guid::Generate();
  root->CreateTransform();
  mRoot = root;
  mObjectsById[root->mUid] = root;
  CheckObjsAndComponentsReg();
}

void Scene::InitRootObject()
{
  processState = "LoadPlexa - init all objects and scripts";
  KE_LOG_INFO("=== Scene - LoadPlexa - InitRecursive");
  if (mRoot) mRoot->NotifySceneOfComponents();
}

std::shared_ptr<Object> Scene::CreateObject(Object* parent, const std::string& name)
{
  if (!mRoot) return nullptr;
  Object* under = parent ? parent : mRoot.get();
  Object* child = under->CreateChild();
  if (!child) return nullptr;
  child->mName = name;
  return child->mSelf;
}

std::shared_ptr<Object> Scene::CloneObject(Object* source, Object* target, const std::string& name, bool keepSave,
                                           bool initialize)
{
  if (!source || source->mDestroyed) return nullptr;
  const Object::Ref parent = target ? target->mSelf : source->mParent;
  if (parent && !parent->CanHoldBelow(*source)) {
    KE_LOG_ERROR("Scene::CloneObject: objects nest at most {} levels deep ({})", Object::kMaxRecordDepth - 1,
                 "refused");
    return nullptr;
  }
  Object::Ref clone;
  try {
    clone = source->Clone();
  } catch (const std::exception& e) {
    KE_LOG_ERROR("Scene::CloneObject: the copy could not be read back ({})", e.what());
    return nullptr;
  }
  if (parent) parent->AppendChild(clone);
  clone->AttachToScene(this, true);
  if (!name.empty()) clone->mName = name;
  if (!keepSave) clone->SetSaveRecursive(false);
  if (initialize) clone->NotifySceneOfComponents();
  return clone;
}

namespace {

// The component pass of a scene-level destroy for one component; true when it was
// removed from the object's list.
bool DestroyComponentStep(Scene& scene, Object& object, const std::shared_ptr<Component>& c)
{
  const uint16_t type = c->GetType();
  switch (type) {
    case Script::kType: {
      auto* script = static_cast<Script*>(c.get());
      script->Detach();
      Object* owner = c->GetObject();
      if (!owner || owner->mDestroyed) return false;
      if (scene.IsServer() && script->GetSyncToClients()) {
        script->SetSyncToClients(false);
        script->UpdateSyncRegistration(false);
      }
      return object.RemoveComponentFromList(c.get());
    }
    case Mesh::kType: {
      if (c->IsDestroyed() || !c->GetObject()) return false;
      auto* mesh = static_cast<Mesh*>(c.get());
      if (c->GetSelf() && c->IsAttached()) {
        scene.RemoveFromStaticBatch(mesh);
        c->Detach();
        if (auto* index = scene.GetMeshIndex()) index->Remove(mesh);
      }
      return object.RemoveComponentFromList(c.get());
    }
    case VoxelData::kType: {
      if (c->IsDestroyed() || !c->GetObject()) return false;
      auto* vd = static_cast<VoxelData*>(c.get());
      if (c->IsAttached()) {
        if (!object.HasRigidBody()) object.mEntityId = -1;
        c->Detach();
      }
      if (scene.IsServer() && vd->GetSyncToClients()) {
        vd->SetSyncToClients(false);
        vd->UpdateSyncRegistration(false);
      }
      const bool found = object.RemoveComponentFromList(c.get());
      if (found) object.mVoxelData.reset();
      return found;
    }
    case RigidBody::kType: {
      if (c->IsDestroyed() || !c->GetObject()) return false;
      if (c->IsAttached()) {
        if (!object.FindComponentOfType(VoxelData::kType)) object.mEntityId = -1;
        c->Detach();
      }
      const bool found = object.RemoveComponentFromList(c.get());
      if (found) object.mRigidBody.reset();
      return found;
    }
    case Camera::kType:
    case PointLight::kType:
    case Particles::kType:
      if (c->IsDestroyed() || !c->GetObject()) return false;
      return object.RemoveComponentFromList(c.get());
    default:
      // Every component class has its case above; a new one without its own is a missing case here.
      KE_LOG_CRITICAL("DestroyObjectComponentsAndChildren - unknown component type");
      return false;
  }
}

void DestroyComponentsPass(Scene& scene, Object& object)
{
  const size_t n = object.mComponents.size();
  for (size_t attempt = 0; attempt <= n; ++attempt) {
    if (object.mComponents.empty()) break;
    const std::shared_ptr<Component> first = object.mComponents.front();
    if (first) DestroyComponentStep(scene, object, first);
    else object.mComponents.erase(object.mComponents.begin());
  }
}

} // namespace

void Scene::DestroyObjectComponentsAndChildren(Object* object)
{
  if (!object) return;
  const auto children = object->mChildren;
  for (const auto& child : children) DestroyObject(child.get());
  DestroyComponentsPass(*this, *object);
}

void Scene::DestroyObject(Object* object)
{
  DestroyTree(object, true);
}

void Scene::DestroyTree(Object* object, bool unlinkTop)
{
  if (!object || object->mDestroyed) return;
  // Depth first in list order with an explicit stack: each frame holds a copy of its
  // object's child list and a reference to the object until it is finished.
  struct Frame
  {
    Object* object;
    Object::Ref keep;
    std::vector<Object::Ref> children;
    size_t next = 0;
  };
  auto open = [](Object* o) {
    o->SetBeingDestroyed();
    return Frame{o, o->mSelf, o->mChildren, 0};
  };
  std::vector<Frame> stack;
  stack.push_back(open(object));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      Object* child = top.children[top.next++].get();
      if (child && !child->mDestroyed) stack.push_back(open(child));
      continue;
    }
    Object* o = top.object;
    const Object::Ref keep = std::move(top.keep);
    stack.pop_back();
    // Children leave the list of a parent that goes too all at once, when it is finished:
    // one by one, each would shift its siblings and count up every ancestor's version,
    // which makes a wide or a deep tree cost the square of its size.
    std::erase_if(o->mChildren, [](const Object::Ref& c) { return !c || c->mDestroyed; });
    DestroyComponentsPass(*this, *o);
    if (!o->mChildren.empty()) KE_LOG_CRITICAL("DestroyObject - failed on child objects.");
    if (!o->mComponents.empty()) KE_LOG_CRITICAL("DestroyObject - not all components were removed.");
    if (o->mParent && (o == object ? unlinkTop : !o->mParent->mBeingDestroyed)) {
      const Object::Ref parent = o->mParent;
      parent->Unlink(keep ? keep : o->mSelf);
    }
    o->OnDestroy();
  }
}

void Scene::DestroyAllObjects()
{
  KE_LOG_INFO("Scene DestroyAllObjects");
  if (!mRoot) return;
  const auto children = mRoot->mChildren;
  for (const auto& child : children) DestroyObject(child.get());
}

bool Scene::ForceDestroyAllObjects()
{
  KE_LOG_INFO("ForceDestroyAllObjects");
  processState = "ForceDestroyAllObjects";
  if (mRoot) DestroyObject(mRoot.get());
  mRoot.reset();
  CheckObjsAndComponentsReg();
  return true;
}

namespace {

// A descendant of the root, in pre-order, with what its ancestors below the root are.
struct ResetEntry
{
  Object::Ref object;
  bool unsavedAbove = false;   // an ancestor below the root is not saved
  bool preservedAbove = false; // an ancestor below the root is preserved
};

// One walk that carries the ancestors' flags down: asking each object's ancestors would
// cost a deep tree the square of its depth.
std::vector<ResetEntry> ResetEntries(const Object& root)
{
  std::vector<ResetEntry> out;
  std::vector<ResetEntry> pending;
  for (auto it = root.mChildren.rbegin(); it != root.mChildren.rend(); ++it) pending.push_back({*it});
  while (!pending.empty()) {
    ResetEntry e = std::move(pending.back());
    pending.pop_back();
    if (!e.object) continue;
    const Object& o = *e.object;
    const bool unsaved = e.unsavedAbove || !o.mSave;
    const bool preserved = e.preservedAbove || o.mPreserveOnLuaReset;
    for (auto it = o.mChildren.rbegin(); it != o.mChildren.rend(); ++it) pending.push_back({*it, unsaved, preserved});
    out.push_back(std::move(e));
  }
  return out;
}

} // namespace

void Scene::DestroyObjectsForLuaReset(bool keepEditorTools)
{
  CheckObjsAndComponentsReg();
  // The scripts compile again in the next state; their old failures end with this one.
  ClearScriptCompileProblems();
  if (!mRoot) return;
  const Object::Ref root = mRoot;
  // Moving a preserved object to the root changes only its own subtree's ancestors, which
  // hold a preserved one before and after: the flags of one walk stay right for both passes.
  const std::vector<ResetEntry> all = ResetEntries(*root);
  // Rescue: a preserved object below an unsaved, unpreserved ancestor moves to the root.
  for (const ResetEntry& e : all) {
    Object* o = e.object.get();
    if (!o->mPreserveOnLuaReset || o->mDestroyed) continue;
    if (e.unsavedAbove && !e.preservedAbove) {
      try {
        o->RemoveParent();
      } catch (const std::exception& ex) {
        KE_LOG_ERROR("Scene::DestroyObjectsForLuaReset: cannot move a preserved object ({})", ex.what());
      }
    }
  }
  // The objects that go leave their parents' lists once, at the end (see DestroyTree).
  std::vector<Object::Ref> parents;
  std::unordered_set<Object*> seen;
  for (const ResetEntry& e : all) {
    Object* o = e.object.get();
    if (o->mDestroyed || o->mSave) continue;
    if (o->mPreserveOnLuaReset || e.preservedAbove || root->mPreserveOnLuaReset) continue;
    if (keepEditorTools && o->mName == "Editor Tools") continue;
    if (Object::Ref parent = o->mParent; parent && seen.insert(parent.get()).second) parents.push_back(std::move(parent));
    DestroyTree(o, false);
  }
  for (const Object::Ref& parent : parents) {
    if (parent->mDestroyed) continue;
    const size_t before = parent->mChildren.size();
    std::erase_if(parent->mChildren, [](const Object::Ref& c) { return !c || c->mDestroyed; });
    if (parent->mChildren.size() != before) parent->BumpSubtreeVersion();
  }
  if (mRoot) {
    // Collected as references before any Detach runs: a callback may make or destroy
    // objects, and the pass must not walk the tree those callbacks change.
    for (const auto& s : CollectAllScripts()) s->Detach();
    if (mRoot) mRoot->ClearScriptInstances();
  }
  mScriptProfileStats.clear();
}

Object* Scene::FindObjectByUid(const Guid& id) const
{
  if (id.IsEmpty()) return nullptr;
  auto it = mObjectsById.find(id);
  return it == mObjectsById.end() ? nullptr : it->second.get();
}

std::shared_ptr<Object> Scene::FindObjectRefByUid(const Guid& id) const
{
  if (id.IsEmpty()) return nullptr;
  auto it = mObjectsById.find(id);
  return it == mObjectsById.end() ? nullptr : it->second;
}

Component* Scene::FindComponentByUid(const Guid& id) const
{
  auto it = mComponentsById.find(id);
  return it == mComponentsById.end() ? nullptr : it->second.get();
}

void Scene::UpdateStaticVoxelEntity()
{
  VoxelData* data = FindStaticVoxelData();
  Object* object = data ? data->GetObject() : nullptr;
  if (!object) return;
  const int32_t entity = data->mLoaded && mVoxelContext ? mVoxelContext->GetTerrainEntity() : -1;
  // A rigid body keeps the entity it shares with the object.
  if (object->mEntityId == entity || (entity < 0 && object->HasRigidBody())) return;
  object->mEntityId = entity;
  if (mIsServer && data->GetSyncToClients()) data->UpdateSyncRegistration(0);
}

VoxelData* Scene::FindStaticVoxelData() const
{
  if (!mVoxelFlag || !mVoxelContext || !mRoot) return nullptr;
  std::vector<Object*> pending;
  for (auto it = mRoot->mChildren.rbegin(); it != mRoot->mChildren.rend(); ++it) pending.push_back(it->get());
  while (!pending.empty()) {
    Object* o = pending.back();
    pending.pop_back();
    if (!o || !o->mActive) continue; // an inactive object hides its whole subtree
    if (Component* c = o->GetVoxelData()) {
      auto* vd = static_cast<VoxelData*>(c);
      if (vd->mStatic && !vd->IsDestroyed()) return vd;
    }
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it) pending.push_back(it->get());
  }
  return nullptr;
}

void Scene::CollectUsedAssetIds(AssetIdSet& ids) const
{
  if (mRoot) mRoot->CollectAssetIds(ids);
}

void Scene::CollectUsedAssetTypes(std::map<Guid, uint16_t>& types) const
{
  if (mRoot) mRoot->CollectAssetTypes(types);
}

// --- Moves -----------------------------------------------------------------------------

bool Scene::MoveCheck(Object* object, Object* target) const
{
  if (!object || !target || !object->IsLive() || !target->IsLive()) return false;
  if (object == mRoot.get() || object == target || target->IsDescendantOf(object)) return false;
  // Asked before the object leaves its parent: a refused link must not leave it unlinked.
  return object->mScene == this && target->mScene == this && target->CanHoldBelow(*object);
}

bool Scene::MoveObject(Object* object, Object* newParent)
{
  Object* target = newParent ? newParent : mRoot.get();
  if (!object || !object->mParent || !MoveCheck(object, target)) return false;
  const Object::Ref keep = object->mSelf;
  if (const Object::Ref parent = object->mParent) parent->Unlink(keep);
  return target->Link(keep);
}

bool Scene::MoveObjectBefore(Object* object, Object* sibling)
{
  if (!sibling || !sibling->mParent || !MoveCheck(object, sibling->mParent.get()) || sibling == object) return false;
  const Object::Ref keep = object->mSelf;
  const Object::Ref parent = sibling->mParent;
  if (const Object::Ref old = object->mParent) old->Unlink(keep);
  return parent->LinkBefore(keep, sibling->mSelf);
}

bool Scene::MoveObjectAfter(Object* object, Object* sibling)
{
  if (!sibling || !sibling->mParent || !MoveCheck(object, sibling->mParent.get()) || sibling == object) return false;
  const Object::Ref keep = object->mSelf;
  const Object::Ref parent = sibling->mParent;
  if (const Object::Ref old = object->mParent) old->Unlink(keep);
  return parent->LinkAfter(keep, sibling->mSelf);
}

bool Scene::MoveObjectToFirst(Object* object)
{
  if (!object || !object->mParent || object->mParent->mChildren.empty()) return false;
  Object* first = object->mParent->mChildren.front().get();
  if (first == object) return true;
  return MoveObjectBefore(object, first);
}

// --- Lifetime ------------------------------------------------------------------------

void Scene::SkyReset()
{
  // The pass's destructor frees its targets only: Release also takes its bindings off the
  // sky asset's shared material, withdraws the environment lighting and the pending value.
  if (mSkyPass) mSkyPass->Release();
  mSkyPass.reset();
  mDefaultSky = true;
}

void Scene::ResetSkyToDefault() { SkyReset(); }

void Scene::Reset(bool recreateRoot)
{
  CheckObjsAndComponentsReg();
  ClearScriptCompileProblems();
  SkyReset();
  GetVoxelLightMultiplier() = VoxelLightMultiplier{};
  ForceDestroyAllObjects();
  ClearObjectsById();
  if (recreateRoot) SetupRootObject();
  CheckObjsAndComponentsReg();
}

void Scene::Shutdown()
{
  SkyReset();
  GetVoxelLightMultiplier() = VoxelLightMultiplier{};
  ForceDestroyAllObjects();
  if (mLuaState) mLuaState->GCStep();
}

// --- Context ---------------------------------------------------------------------------

void Scene::SetPlexaFolder(const FilePath& folder)
{
  mPlexaFolder = folder;
  mVoxelsFolder = folder.Join(std::string_view("Voxels"));
  mPlexaFolderText = folder.ToString() + "/";
}

void Scene::SetFolders(const FilePath& plexaFolder, const FilePath& secondFolder)
{
  SetPlexaFolder(plexaFolder);
  mSecondFolder = secondFolder;
}

std::shared_ptr<void> Scene::GetVoxelDB(const std::string&, uint64_t, std::string* error) const
{
  if (error) *error = "voxel DB not available in this build";
  return nullptr;
}

std::shared_ptr<Asset> Scene::SaveStaticVoxelData(const std::string& path, bool, std::string& error) const
{
  error.clear();
  GetVoxelDB(path, 0, &error);
  return nullptr;
}

void Scene::SetViewportSize(float width, float height)
{
  mViewportSize[0] = width;
  mViewportSize[1] = height;
  if (!mRoot) return;
  auto apply = [&](Object* o) {
    for (const auto& c : o->mComponents)
      if (c && c->GetType() == Camera::kType) static_cast<Camera*>(c.get())->SetAspectRatio(width / height);
  };
  apply(mRoot.get());
  for (Object* o : mRoot->GetDescendantsRaw()) apply(o);
}

size_t Scene::SlotHash::operator()(int32_t slot) const noexcept
{
  uint64_t h = 0xcbf29ce484222325ull;
  const uint32_t v = static_cast<uint32_t>(slot);
  for (int i = 0; i < 4; ++i) {
    h ^= (v >> (8 * i)) & 0xFFu;
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h);
}

const Scene::BodyEventList& Scene::GetBodyEvents(int32_t index) const
{
  static const BodyEventList empty;
  auto it = mBodyEvents.find(index);
  return it == mBodyEvents.end() ? empty : it->second;
}

const Scene::BodyEventList& Scene::GetBodyEventsSecondary(int32_t index) const
{
  static const BodyEventList empty;
  auto it = mBodyEventsSecondary.find(index);
  return it == mBodyEventsSecondary.end() ? empty : it->second;
}

const Scene::CollisionList& Scene::GetCollisionList1(int32_t slot) const
{
  static const CollisionList empty;
  auto it = mCollisions1.find(slot);
  return it == mCollisions1.end() ? empty : it->second;
}

const Scene::CollisionList& Scene::GetCollisionList2(int32_t slot) const
{
  static const CollisionList empty;
  auto it = mCollisions2.find(slot);
  return it == mCollisions2.end() ? empty : it->second;
}

Scene* Scene::GetFromLua(lua_State* L)
{
  lua_getglobal(L, "Scene");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    throw std::runtime_error("invalid server scene");
  }
  const bool isScene = lb::Is<Scene>(L, -1);
  Scene* scene = isScene ? lb::ClassPtr<Scene>(L, -1) : nullptr;
  lua_pop(L, 1);
  if (!isScene) throw std::runtime_error("requires scene");
  if (!scene) throw std::runtime_error("invalid server scene");
  return scene;
}

} // namespace ke::scene
