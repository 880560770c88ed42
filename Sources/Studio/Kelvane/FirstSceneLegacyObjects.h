// The legacy scene's objects behind the world's two object seams: the table the atlas
// binding and the entity moves read, and the mover through which the renderer applies a
// client's entity transform to a legacy object on the server.
#pragma once

#include "FirstSceneAtlas.h"

#include "kmRendScene/kmRendStream.h"

#include <cstdint>
#include <map>
#include <string>

namespace ke::studio {

// VmScene's object table; an object's transform is its transform record's world matrix.
class VmSceneObjectTable final : public ILegacyObjectTable
{
public:
  const LegacyAtlasObject* GetObject(int32_t index) const override;

private:
  // The view of each object asked for, refreshed by every lookup.
  mutable std::map<int32_t, LegacyAtlasObject> mViews;
};

// Moves through the game core, which carries what is jointed along; objects the physics
// simulates are not moved from outside.
class VmSceneObjectMover final : public KERendVolume::LegacyObjectMover
{
public:
  bool Exists(uint32_t objectId) const override;
  bool IsExternallyDriven(uint32_t objectId) const override;
  void KmLegacyObjectSetTransform(uint32_t objectId, const float m[16], uint8_t relative, bool orthonormalise) override;
  void SetObjectFlags(uint32_t objectId, uint32_t flags) override;
  std::string ObjectName(uint32_t objectId) const override;
  std::string ObjectPath(uint32_t objectId) const override;
};

} // namespace ke::studio
