#include "Scene/Components.h"

#include "Core/Script/LuaBind.h"
#include "Core/XFile.h"

namespace ke::scene {

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::PushToLua(lua_State* L) const
{
  // Plain Component values until the class's own script class exists.
  lb::Push(L, mSelf);
}

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::XSave(XFile& file) const
{
  file.SaveTypeVer(TType, 1);
  Component::XSave(file);
}

template <uint16_t TType, bool TOnePerObject>
void TComponentStandIn<TType, TOnePerObject>::XLoad(XFile& file)
{
  file.LoadTypeVer(TType, 1);
  Component::XLoad(file);
}

template class TComponentStandIn<701, false>;
template class TComponentStandIn<703, false>;
template class TComponentStandIn<704, false>;
template class TComponentStandIn<706, true>;
template class TComponentStandIn<710, true>;
template class TComponentStandIn<711, false>;
template class TComponentStandIn<721, false>;

uint64_t Mesh::GetMemoryFootprint() const
{
  return sizeof(Mesh) + mVertices.capacity() + mIndices.capacity() * sizeof(uint32_t);
}

bool RigidBody::Attach()
{
  if (!mScene) return false;
  return Component::Attach();
}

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
