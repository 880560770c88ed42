#include "Scene/Components.h"

#include "Core/Script/LuaBind.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/KeptItem.h"

namespace ke::scene {

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::PushToLua(lua_State* L) const
{
  // Plain Component values until the class's own script class exists.
  lb::Push(L, mSelf);
}

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::XSer(XNode& node)
{
  if (node.loading) {
    Component::XSer(node);
    mKeptItem = CopyKeptItem(node);
    return;
  }
  if (!mKeptItem) {
    Component::XSer(node);
    return;
  }
  WriteKeptItem(*mKeptItem, node);
  XNode* active = node.FindChild("active");
  if (!active) return;
  // The kept text stays as it was unless the component's flag moved away from it.
  if (XNode::GetBool(active->value) != mActive) XNode::SetBool(active->value, mActive);
}

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::XSave(XFile& file) const
{
  // The version tells XLoad whether an item follows the base record: 2 with one, 1 without, where
  // XLoad clears the item it held.
  file.SaveTypeVer(TType, mKeptItem ? 2 : 1);
  Component::XSave(file);
  if (mKeptItem) SaveKeptItem(*mKeptItem, file);
}

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::XLoad(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(TType, 2);
  Component::XLoad(file);
  if (version >= 2) mKeptItem = LoadKeptItem(file);
  else mKeptItem.reset();
}

template class TComponentStandIn<703, false>;

std::shared_ptr<Component> CreateComponentOfType(uint16_t type)
{
  switch (type) {
    case Camera::kType: return std::make_shared<Camera>();
    case Script::kType: return std::make_shared<Script>();
    case Mesh::kType: return std::make_shared<Mesh>();
    case VoxelData::kType: return std::make_shared<VoxelData>();
    case RigidBody::kType: return std::make_shared<RigidBody>();
    case PointLight::kType: return std::make_shared<PointLight>();
    case Particles::kType: return std::make_shared<Particles>();
    default: return nullptr;
  }
}

} // namespace ke::scene
