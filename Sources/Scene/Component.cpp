/*
 * Carries the state that component classes share: identity, back references and the active,
 * attached and destroyed flags. BindTo ties a component to its object and scene, and OnDestroy or
 * the destructor ends it through DestroyBase. After that it can neither attach nor count as active
 * in the hierarchy, and ThrowIfDestroyed turns script access away.
 */
#include "Scene/Component.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Core/KEType.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"

#include <stdexcept>

namespace ke::scene {

Component::Component() : mUid(Guid::Generate()) {}

Component::~Component()
{
  if (!mDestroyed) DestroyBase();
}

void Component::DestroyBase()
{
  mDestroyed = true;
  mScriptCharge.Release();
  // The caller holds a reference for the duration of the call (the list entry or its
  // own copy), so dropping mSelf never frees this object mid-call.
  mSelf.reset();
  mObject.reset();
  mScene = nullptr;
}

void Component::OnDestroy()
{
  if (mDestroyed) return;
  DestroyBase();
}

// True only for the call that moves the component from detached to attached; a repeat or a
// destroyed component gets false.
bool Component::Attach()
{
  if (mAttached || mDestroyed) return false;
  mAttached = true;
  return true;
}

void Component::Detach()
{
  if (mAttached && !mDestroyed) mAttached = false;
}

void Component::RemapUid(const ObjectsById&, const ComponentsById&, const UidRemap& remap)
{
  if (mUid.IsEmpty()) return;
  if (auto it = remap.find(mUid); it != remap.end()) mUid = it->second;
}

void Component::XSer(XNode& node)
{
  if (node.loading) {
    // The flag is set without OnActiveChanged, and an item with no active child keeps the present
    // value.
    if (XNode* active = node.FindChild("active")) mActive = XNode::GetBool(active->value);
    return;
  }
  XNode::SetBool(node.AddChild("active").value, mActive);
  node.SetAttribute("type", KETypeGetName(GetType()));
}

void Component::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, 1);
  mUid.Save(file);
  file.WriteU8(mActive ? 1 : 0);
}

void Component::XLoad(XFile& file)
{
  file.LoadTypeVer(kType, 1);
  mUid.Load(file);
  mActive = file.ReadU8() != 0;
}

void Component::SetActive(bool active)
{
  if (active == mActive) return;
  mActive = active;
  OnActiveChanged();
}

bool Component::IsActiveInHierarchy() const
{
  return mActive && !mDestroyed && mObject && mScene && mObject->IsActiveInHierarchy();
}

void Component::SetUid(const Guid& id)
{
  // Unregistering has to come first, while mUid still holds the id the scene knows the component
  // by.
  if (mScene) mScene->UnregisterComponentUid(mSelf);
  mUid = id;
  if (mScene) mScene->RegisterComponentUid(mSelf);
}

void Component::CollectUid(ObjectsById&, ComponentsById& components) const
{
  if (!mUid.IsEmpty()) components[mUid] = mSelf;
}

void Component::BindTo(const std::shared_ptr<Object>& object, Scene* scene, const std::shared_ptr<Component>& self)
{
  mObject = object;
  mScene = scene;
  mSelf = self;
}

void Component::ThrowIfDestroyed() const
{
  if (mDestroyed) throw std::runtime_error("Component is destroyed");
}

void Component::ScriptSetActive(bool active)
{
  ThrowIfDestroyed();
  // Checked before the flag changes, so a refusal leaves the component as it was; switching off is
  // never refused here.
  if (active && active != mActive && mObject && GetType() == 710) {
    if (mObject->mOwner != 0 || !mObject->mReceiveTransform)
      throw std::runtime_error("Clear Object.owner and enable Object.receiveTransform before enabling a RigidBody");
  }
  if (active != mActive) {
    mActive = active;
    OnActiveChanged();
  }
}

} // namespace ke::scene
