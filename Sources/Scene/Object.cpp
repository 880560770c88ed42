#include "Scene/Object.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlers.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaState.h"
#include "Scene/Components.h"
#include "Scene/Scene.h"
#include "Scene/ScriptVars.h"
#include "Scene/Transform.h"
#include "kmLegacyScene/VmScene.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ke::scene {

Object::Object() = default;

Object::~Object()
{
  if (mScene) mScene->OnObjectDeleted(this);
  if (!mDestroyed) TearDown();
}

// --- Construction --------------------------------------------------------------------

Object* Object::CreateChild()
{
  auto child = std::make_shared<Object>();
  child->mScene = mScene;
  child->mSelf = child;
  child->RegisterUid(Guid::Generate());
  child->CreateTransform();
  child->mTransform->SetDirty();
  if (!Link(child)) {
    // A refused link leaves nothing behind: the child is withdrawn and destroyed.
    child->OnDestroy();
    return nullptr;
  }
  return child.get();
}

Object* Object::AppendChild(const Ref& child)
{
  mChildren.push_back(child);
  child->mParent = mSelf;
  BumpSubtreeVersion();
  return child.get();
}

Object* Object::AppendNewChild()
{
  auto child = std::make_shared<Object>();
  mChildren.push_back(child);
  BumpSubtreeVersion();
  return child.get();
}

// --- Tree ----------------------------------------------------------------------------

namespace {

// "Object Link child Object ..." with the operation's name in place of Link.
bool RefuseLink(const char* op, const Object* parent, const Object::Ref& child)
{
  bool refused = false;
  if (parent->mDestroyed) {
    KE_LOG_CRITICAL("Object {} child Object call on destroyed Object.", op);
    return true;
  }
  if (!child) {
    KE_LOG_CRITICAL("Object {} child Object call with nil object.", op);
    return true;
  }
  if (child->mDestroyed) {
    KE_LOG_CRITICAL("Object {} child Object call on destroyed child Object.", op);
    refused = true;
  }
  if (child->mParent) {
    KE_LOG_CRITICAL("Object {} child Object call on Object that is already linked.", op);
    refused = true;
  }
  if (!refused && !parent->CanHoldBelow(*child)) {
    KE_LOG_ERROR("Object::{}: objects nest at most {} levels deep ({})", op, Object::kMaxRecordDepth - 1, "refused");
    refused = true;
  }
  return refused;
}

} // namespace

bool Object::Link(const Ref& child)
{
  if (RefuseLink("Link", this, child)) return false;
  mChildren.push_back(child);
  child->mParent = mSelf;
  if (child->mTransform) child->mTransform->SetDirty();
  BumpSubtreeVersion();
  return true;
}

bool Object::LinkAt(const Ref& child, const Ref& sibling, bool after)
{
  const char* op = after ? "LinkAfter" : "LinkBefore";
  if (RefuseLink(op, this, child)) return false;
  auto it = std::find(mChildren.begin(), mChildren.end(), sibling);
  if (mChildren.empty() || !sibling || it == mChildren.end()) {
    KE_LOG_CRITICAL("Object {} child Object not found.", op);
    return false;
  }
  if (after) ++it;
  mChildren.insert(it, child);
  child->mParent = mSelf;
  if (child->mTransform) child->mTransform->SetDirty();
  BumpSubtreeVersion();
  return true;
}

bool Object::LinkAfter(const Ref& child, const Ref& sibling) { return LinkAt(child, sibling, true); }
bool Object::LinkBefore(const Ref& child, const Ref& sibling) { return LinkAt(child, sibling, false); }

bool Object::Unlink(const Ref& child)
{
  auto it = child ? std::find(mChildren.begin(), mChildren.end(), child) : mChildren.end();
  if (it == mChildren.end()) {
    KE_LOG_CRITICAL("Object Unlink Object failed.");
    return false;
  }
  const Ref keep = child;
  keep->mParent.reset();
  mChildren.erase(it);
  BumpSubtreeVersion();
  return true;
}

bool Object::RemoveParent()
{
  ThrowIfDestroyed();
  TVector3<float> pos{0.0f, 0.0f, 0.0f};
  TQuaternion<float> rot{0.0f, 0.0f, 0.0f, 1.0f};
  float scale = 1.0f;
  if (mTransform) {
    pos = mTransform->GetWorldPosition();
    rot = mTransform->GetWorldRotation();
    scale = mTransform->GetWorldScale();
  }
  if (!mScene || !mScene->MoveObject(this, nullptr)) return false;
  if (mTransform) {
    mTransform->SetDirty();
    mTransform->SetWorldScale(scale);
    mTransform->SetWorldPosition(pos);
    mTransform->SetWorldRotation(rot);
  }
  return true;
}

Object::Ref Object::GetChild(uint64_t index) const
{
  return index < mChildren.size() ? mChildren[index] : Ref();
}

int32_t Object::GetSiblingIndex() const
{
  if (!mParent) return -1;
  const auto& siblings = mParent->mChildren;
  for (size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i].get() == this) return static_cast<int32_t>(i + 1);
  return 0;
}

void Object::SetSiblingIndex(int32_t index)
{
  if (!mParent || !mScene || mParent->mChildren.size() < 2) return;
  const auto& siblings = mParent->mChildren;
  const int64_t count = static_cast<int64_t>(siblings.size());
  const int64_t target = std::max<int64_t>(std::min<int64_t>(index, count) - 1, 0);
  if (target == 0) {
    mScene->MoveObjectBefore(this, siblings[0].get());
    return;
  }
  const int64_t current = GetSiblingIndex() - 1;
  Object* reference = current > target ? siblings[target - 1].get() : siblings[target].get();
  mScene->MoveObjectAfter(this, reference);
}

bool Object::IsDescendantOf(const Object* other) const
{
  if (!other) return false;
  for (const Object* p = mParent.get(); p; p = p->mParent.get())
    if (p == other) return true;
  return false;
}

Object* Object::FindChild(const std::string& name, bool recursive) const
{
  // All direct children of a node before any grandchild; below that, one child's whole
  // subtree before the next child's children.
  std::vector<const Object*> pending{this};
  while (!pending.empty()) {
    const Object* node = pending.back();
    pending.pop_back();
    for (const Ref& c : node->mChildren)
      if (c && c->mName == name) return c.get();
    if (!recursive) return nullptr;
    for (auto it = node->mChildren.rbegin(); it != node->mChildren.rend(); ++it)
      if (*it) pending.push_back(it->get());
  }
  return nullptr;
}

namespace {

// Pre-order over the descendants (the start object excluded), children in list order.
template <typename F>
void ForEachDescendant(const Object* start, F&& visit)
{
  std::vector<const Object::Ref*> pending;
  for (auto it = start->mChildren.rbegin(); it != start->mChildren.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const Object::Ref& ref = *pending.back();
    pending.pop_back();
    if (!ref) continue;
    visit(ref);
    for (auto it = ref->mChildren.rbegin(); it != ref->mChildren.rend(); ++it) pending.push_back(&*it);
  }
}

} // namespace

void Object::GetDescendants(std::vector<Ref>& out) const
{
  ForEachDescendant(this, [&](const Ref& o) { out.push_back(o); });
}

void Object::FindDescendantsByName(std::vector<Ref>& out, const std::string& name) const
{
  ForEachDescendant(this, [&](const Ref& o) {
    if (o->mName == name) out.push_back(o);
  });
}

std::vector<Object*> Object::GetDescendantsRaw() const
{
  std::vector<Object*> out;
  ForEachDescendant(this, [&](const Ref& o) { out.push_back(o.get()); });
  return out;
}

uint64_t Object::CountObjects() const
{
  uint64_t n = 1;
  ForEachDescendant(this, [&](const Ref&) { ++n; });
  return n;
}

uint64_t Object::CountComponents() const
{
  uint64_t n = mComponents.size();
  ForEachDescendant(this, [&](const Ref& o) { n += o->mComponents.size(); });
  return n;
}

void Object::BumpSubtreeVersion()
{
  uint64_t walked = 0;
  for (Object* p = this; p; p = p->mParent.get(), ++walked) ++p->mSubtreeVersion;
  AddTreeWork(walked);
}

uint32_t Object::GetDepth() const
{
  uint32_t depth = 0;
  for (const Object* p = mParent.get(); p; p = p->mParent.get()) ++depth;
  return depth;
}

bool Object::CanHoldBelow(const Object& child) const
{
  const uint32_t depth = GetDepth() + 1; // the child's
  AddTreeWork(depth);
  if (depth >= kMaxRecordDepth) return false;
  const uint32_t room = kMaxRecordDepth - 1 - depth; // levels the child's subtree may add
  return child.GetSubtreeHeight() <= room;
}

void Object::AddTreeWork(uint64_t objects) noexcept { lb::AddNativeWork(objects * kInstructionsPerObjectWalked); }

uint32_t Object::GetSubtreeHeight() const
{
  const auto known = [](const Object* o) { return o->mHeightCacheSet && o->mHeightCacheVersion == o->mSubtreeVersion; };
  if (known(this)) return mHeightCache;
  // Post-order over the parts whose heights are not known; known subtrees are not entered.
  struct Frame
  {
    const Object* o;
    size_t next;
    uint32_t height;
  };
  std::vector<Frame> stack{{this, 0, 0}};
  uint64_t visited = 1;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.o->mChildren.size()) {
      const Object* c = top.o->mChildren[top.next++].get();
      if (!c) continue;
      ++visited;
      if (known(c)) top.height = std::max(top.height, c->mHeightCache + 1);
      else stack.push_back({c, 0, 0});
      continue;
    }
    const Frame done = top;
    stack.pop_back();
    done.o->mHeightCache = done.height;
    done.o->mHeightCacheVersion = done.o->mSubtreeVersion;
    done.o->mHeightCacheSet = true;
    if (!stack.empty()) stack.back().height = std::max(stack.back().height, done.height + 1);
  }
  AddTreeWork(visited);
  return mHeightCache;
}

// --- Flags and state -------------------------------------------------------------------

bool Object::IsActiveInHierarchy() const
{
  for (const Object* p = this; p; p = p->mParent.get())
    if (!p->mActive) return false;
  return true;
}

void Object::SetSaveRecursive(bool save)
{
  mSave = save;
  ForEachDescendant(this, [&](const Ref& o) { o->mSave = save; });
}

void Object::ThrowIfDestroyed() const
{
  if (mDestroyed) throw std::runtime_error("Object is destroyed already.");
  if (mBeingDestroyed) throw std::runtime_error("Object is being destroyed.");
}

void Object::SetBeingDestroyed()
{
  if (mBeingDestroyed) return;
  std::vector<Object*> pending{this};
  while (!pending.empty()) {
    Object* o = pending.back();
    pending.pop_back();
    if (o->mBeingDestroyed) continue; // an object already marked stops the descent
    o->mBeingDestroyed = true;
    for (auto it = o->mChildren.rbegin(); it != o->mChildren.rend(); ++it)
      if (*it) pending.push_back(it->get());
  }
}

void Object::OnDestroy()
{
  if (mDestroyed) return;
  const Ref keep = mSelf; // releasing mSelf below must not free this object mid-call
  TearDown();
}

void Object::TearDown()
{
  // Each object: withdraw and unregister, destroy its components, then each live child
  // in sibling order (the child's whole teardown before the next child), then release
  // its references. One explicit stack for the whole subtree.
  struct Frame
  {
    Object* object;
    Ref keep; // children are kept alive until their own teardown ends
    size_t next = 0;
  };
  auto begin = [](Object* o) {
    Scene* scene = o->mScene;
    if (o->mOwnerSet && scene && scene->IsServer() && scene->GetLuaState())
      scene->GetLuaState()->SyncObjectDestroyed(o->mUid);
    // While the object is being freed it cannot still be registered (the registry would
    // hold it); there is nothing to withdraw then.
    if (o->mSelf || !scene) o->RegisterUid(Guid());
    else o->mUid = Guid();
    const auto components = o->mComponents;
    for (const auto& c : components)
      if (c) c->OnDestroy();
    o->mComponents.clear();
  };
  auto finish = [](Object* o) {
    o->mScriptCharge.Release();
    o->mChildren.clear();
    o->mSelf.reset();
    o->mDestroyed = true;
    o->mParent.reset();
    o->mScene = nullptr;
    if (o->mTransform) {
      o->mTransform->SetObject(nullptr);
      o->mTransform->SetScene(nullptr);
    }
    o->mTransform.reset();
    o->mVoxelData.reset();
    o->mRigidBody.reset();
    if (o->mEntityId >= 0) KE_LOG_ERROR("Object::OnDestroy mEntityId valid");
    if (o->mVmObjId >= 0) KE_LOG_ERROR("Object::OnDestroy mVmObjId valid");
    o->mEntityId = -1;
    o->mVmObjId = -1;
  };
  std::vector<Frame> stack;
  begin(this);
  stack.push_back({this, nullptr, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    Object* o = top.object;
    if (top.next < o->mChildren.size()) {
      Ref child = o->mChildren[top.next++];
      if (child && !child->mDestroyed) {
        begin(child.get());
        stack.push_back({child.get(), std::move(child), 0});
      }
      continue;
    }
    finish(o);
    stack.pop_back();
  }
}

// --- Components ------------------------------------------------------------------------

Component* Object::AddComponentRaw(uint16_t type)
{
  std::shared_ptr<Component> c = CreateComponentOfType(type);
  if (!c) {
    KE_LOG_ERROR("Unknown component type");
    return nullptr;
  }
  mComponents.push_back(c);
  return c.get();
}

template <typename T>
std::shared_ptr<Component> Object::AddTyped()
{
  if (!IsLive()) return nullptr;
  auto c = std::make_shared<T>();
  c->BindTo(mSelf, mScene, c);
  mComponents.push_back(c);
  AttachComponent(c);
  return c;
}

std::shared_ptr<Component> Object::AddCamera()
{
  if (!IsLive() || FindComponentOfType(Camera::kType)) return nullptr;
  return AddTyped<Camera>();
}

std::shared_ptr<Component> Object::AddMesh() { return AddTyped<Mesh>(); }
std::shared_ptr<Component> Object::AddParticles() { return AddTyped<Particles>(); }
std::shared_ptr<Component> Object::AddPointLight() { return AddTyped<PointLight>(); }
std::shared_ptr<Component> Object::AddScript() { return AddTyped<Script>(); }

_VmObj2_* Object::GetVoxelObject() const { return mVmObjId < 0 ? nullptr : KmGetVmScene().GetObject(mVmObjId); }

bool Object::WriteUidToVoxelObject()
{
  if (!IsLive()) return false;
  _VmObj2_* vo = GetVoxelObject();
  if (!vo) return false;
  const Guid& uid = GetUid();
  vo->ownerUid[0] = uid.first;
  vo->ownerUid[1] = uid.second;
  return true;
}

std::shared_ptr<Component> Object::AddRigidBody()
{
  if (!IsLive() || GetRigidBody() || FindComponentOfType(RigidBody::kType)) return nullptr;
  auto c = AddTyped<RigidBody>();
  mRigidBody = c;
  return c;
}

std::shared_ptr<Component> Object::AddVoxelData()
{
  if (!IsLive() || GetVoxelData()) return nullptr;
  auto c = AddTyped<VoxelData>();
  mVoxelData = c;
  return c;
}

bool Object::CreateTransform()
{
  if (mTransform) return false;
  mTransform = std::make_shared<Transform>();
  mTransform->SetObject(this);
  mTransform->SetScene(mScene);
  return true;
}

void Object::AttachComponent(const std::shared_ptr<Component>& component)
{
  if (mScene) mScene->RegisterComponentUid(component);
}

bool Object::RemoveComponentFromList(Component* component)
{
  auto it = std::find_if(mComponents.begin(), mComponents.end(), [&](const auto& c) { return c.get() == component; });
  if (!component || it == mComponents.end()) return false;
  const std::shared_ptr<Component> keep = *it;
  std::erase_if(mComponents, [&](const auto& c) { return c.get() == component; });
  if (mScene) mScene->UnregisterComponentUid(keep);
  keep->OnDestroy();
  return true;
}

bool Object::MoveComponentBefore(Component* component, Component* other)
{
  auto find = [&](Component* c) {
    return std::find_if(mComponents.begin(), mComponents.end(), [&](const auto& e) { return e.get() == c; });
  };
  if (!component || !other || component == other) return false;
  auto from = find(component);
  if (from == mComponents.end() || find(other) == mComponents.end()) return false;
  const std::shared_ptr<Component> moved = *from;
  mComponents.erase(from);
  mComponents.insert(find(other), moved);
  return true;
}

Component* Object::FindComponentOfType(uint16_t type) const
{
  for (const auto& c : mComponents)
    if (c && c->GetType() == type) return c.get();
  return nullptr;
}

Component* Object::GetVoxelData()
{
  if (!mVoxelData)
    for (const auto& c : mComponents)
      if (c && c->GetType() == VoxelData::kType) {
        mVoxelData = c;
        break;
      }
  return mVoxelData.get();
}

Component* Object::GetRigidBody()
{
  if (!mRigidBody)
    for (const auto& c : mComponents)
      if (c && c->GetType() == RigidBody::kType) {
        mRigidBody = c;
        break;
      }
  return mRigidBody.get();
}

bool Object::HasRigidBody() const { return FindComponentOfType(RigidBody::kType) != nullptr; }

bool Object::HasActiveRigidBody()
{
  Component* rb = GetRigidBody();
  return rb && rb->IsActive();
}

bool Object::HasScript(const std::string& name) const
{
  if (name.empty()) return false;
  for (const auto& c : mComponents)
    if (c && c->GetType() == Script::kType && static_cast<const Script*>(c.get())->GetName() == name) return true;
  return false;
}

std::vector<std::shared_ptr<Script>> Object::GetScripts() const
{
  std::vector<std::shared_ptr<Script>> out;
  for (const auto& c : mComponents)
    if (c && c->GetType() == Script::kType) out.push_back(std::static_pointer_cast<Script>(c));
  return out;
}

bool Object::IsOnePerObjectTypeName(const std::string& typeName)
{
  return typeName == "VoxelData" || typeName == "RigidBody";
}

void Object::UpdateScriptActivation()
{
  if (mDestroyed) return;
  for (const auto& s : GetScripts()) s->UpdateActivation();
}

void Object::AccumulateScriptNetStats(uint64_t& inBytes, uint64_t& inCount, uint64_t& outBytes, uint64_t& outCount) const
{
  auto add = [&](const Object* o) {
    for (const auto& s : o->GetScripts()) s->AccumulateNetStats(inBytes, inCount, outBytes, outCount);
  };
  add(this);
  ForEachDescendant(this, [&](const Ref& o) { add(o.get()); });
}

double Object::GetScriptUpdateTime() const
{
  double total = 0.0;
  auto add = [&](const Object* o) {
    for (const auto& s : o->GetScripts()) total += s->AccumulateUpdateTime();
  };
  add(this);
  ForEachDescendant(this, [&](const Ref& o) { add(o.get()); });
  return total;
}

void Object::ClearScriptInstances()
{
  auto clear = [](const Object* o) {
    for (const auto& s : o->GetScripts()) s->ClearInstance();
  };
  clear(this);
  ForEachDescendant(this, [&](const Ref& o) { clear(o.get()); });
}

// --- Queries ---------------------------------------------------------------------------

uint64_t Object::GetMemoryFootprint() const
{
  auto own = [](const Object* o) {
    uint64_t n = sizeof(Object);
    for (const auto& c : o->mComponents)
      if (c) n += c->GetMemoryFootprint();
    return n;
  };
  uint64_t total = own(this);
  ForEachDescendant(this, [&](const Ref& o) { total += own(o.get()); });
  return total;
}

void Object::AddMemoryStatistics(std::map<std::string, uint64_t>& bytes, std::map<std::string, uint64_t>& counts) const
{
  auto add = [&](const Object* o) {
    bytes["Objects"] += sizeof(Object);
    counts["Objects"] += 1;
    for (const auto& c : o->mComponents) {
      if (!c) continue;
      const std::string key = std::string("Scene - ") + KETypeGetName(c->GetType());
      bytes[key] += c->GetMemoryFootprint();
      counts[key] += 1;
    }
  };
  add(this);
  ForEachDescendant(this, [&](const Ref& o) { add(o.get()); });
}

void Object::CollectAssetIds(AssetIdSet& ids) const
{
  auto collect = [&](const Object* o) {
    for (const auto& c : o->mComponents)
      if (c) c->CollectAssetIds(ids);
  };
  collect(this);
  ForEachDescendant(this, [&](const Ref& o) { collect(o.get()); });
}

namespace {

// The typed links behind a component's asset ids, for the expected type of a missing one.
void CollectTypedAssetLinks(const Component& c, KEAssetLinkSet& links)
{
  switch (c.GetType()) {
  case Mesh::kType: static_cast<const Mesh&>(c).CollectAssets(links); break;
  case VoxelData::kType: static_cast<const VoxelData&>(c).CollectAssets(links); break;
  case Script::kType: {
    const auto& s = static_cast<const Script&>(c);
    links.insert(s.GetLuaFile());
    if (s.GetOverrides()) s.GetOverrides()->CollectAssetLinks(links);
    if (s.GetEffectiveVars()) s.GetEffectiveVars()->CollectAssetLinks(links);
    break;
  }
  default: break;
  }
}

} // namespace

void Object::CollectAssetTypes(std::map<Guid, uint16_t>& types) const
{
  auto collect = [&](const Object& o) {
    for (const auto& c : o.mComponents) {
      if (!c) continue;
      KEAssetLinkSet links;
      CollectTypedAssetLinks(*c, links);
      for (const AssetLink& l : links)
        if (!l.mId.IsEmpty() && l.mType != 0) types.emplace(l.mId, l.mType);
    }
  };
  collect(*this);
  ForEachDescendant(this, [&](const Ref& o) { collect(*o); });
}

void Object::CollectMissingAssetRefs(std::vector<MissingAssetRef>& out, bool serverSide)
{
  auto collect = [&](Object& o) {
    for (const auto& c : o.mComponents) {
      if (!c) continue;
      AssetIdSet ids;
      c->CollectAssetIds(ids);
      KEAssetLinkSet typed;
      for (const Guid& id : ids) {
        if (id.IsEmpty()) continue;
        AssetLink link;
        link.mId = id;
        if (link.GetAsset(serverSide)) continue;
        if (typed.empty()) CollectTypedAssetLinks(*c, typed);
        uint16_t type = 0;
        for (const AssetLink& l : typed)
          if (l.mId == id && l.mType != 0) type = l.mType;
        // An id whose reference carries no type is reported as a plain asset.
        out.push_back({o.GetName(), o.GetUid().ToString(), KETypeGetName(c->GetType()),
                       type ? KETypeGetName(type) : KETypeGetName(KETYPE_Asset), id.ToString()});
      }
    }
  };
  collect(*this);
  ForEachDescendant(this, [&](const Ref& o) { collect(*o); });
}

} // namespace ke::scene
