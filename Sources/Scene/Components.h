// The component classes the scene knows by type id. Until their subsystems fill them in
// place they carry their fields and defaults, keep the base behaviour and push
// themselves as plain Component values. Script has its own header (Script.h), the
// particle system its folder (Particles/Particles.h).
#pragma once

#include "Core/AssetLink.h"
#include "Core/Math/Frustum.h"
#include "Scene/Component.h"
#include "Scene/Mesh.h"
#include "Scene/Particles/Particles.h"
#include "Scene/PointLight.h"
#include "Scene/RigidBody.h"
#include "Scene/Script.h"
#include "Scene/VoxelData.h"

#include <memory>
#include <string>
#include <vector>

namespace ke::scene {

// The shared parts of the stand-ins: a record of their own type around the base record.
// A stand-in read from a file item keeps that item and writes it back unchanged (only
// "active" follows the component), so files round-trip before the class is built; its
// binary record (version 2) carries the item, so clones and change detection keep it.
template <uint16_t TType, bool TOnePerObject>
class TComponentStandIn : public Component
{
public:
  static constexpr uint16_t kType = TType;
  uint16_t GetType() const override { return TType; }
  bool IsOnePerObject() const override { return TOnePerObject; }
  void PushToLua(lua_State* L) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;

  // The item as read; null for a stand-in made in this process.
  std::shared_ptr<const XNode> mKeptItem;
};

// A perspective projection for its object's transform; the pose is the transform's.
class Camera : public Component
{
public:
  static constexpr uint16_t kType = 701;
  static constexpr uint16_t kVersion = 1;

  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return false; }
  void PushToLua(lua_State* L) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override { return 168; }

  // Stale projection; no check, no notification (the viewport size drives it).
  void SetAspectRatio(float aspect) { mFrustum.SetAspectRatio(aspect); }
  // A whole copy, cached matrix and its flag included.
  void SetFrustum(const Frustum& frustum) { mFrustum = frustum; }
  const Frustum& GetFrustum() const { return mFrustum; }
  Frustum& GetFrustum() { return mFrustum; }
  float GetAspectRatio() const { return mFrustum.GetAspectRatio(); }

  // Screen coordinates run 0..1 from the top-left corner, y downwards. Without an object
  // transform the answers are zero vectors; a point in the camera plane or behind it
  // projects to (-1, -1, -1).
  TVector3<float> ScreenToWorldRay(const TVector2<float>& screen);
  TVector3<float> WorldToScreen3f(const TVector3<float>& world);
  TVector2<float> WorldToScreen(const TVector3<float>& world);
  bool IsPointVisible(const TVector3<float>& world);

  // The script setters: out-of-range and unchanged values are ignored.
  void ScriptSetFovY(float v);
  void ScriptSetNear(float v);
  void ScriptSetFar(float v);

  static void LuaReg(lua_State* L);

  Frustum mFrustum;
};

// A new component of one of the seven class ids; null for any other id.
std::shared_ptr<Component> CreateComponentOfType(uint16_t type);

} // namespace ke::scene
