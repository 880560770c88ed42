// ke::scene::RigidBody: steers the physics body of its object's legacy voxel object. It
// owns no body: the body's kinetic and dynamic records belong to the physics engine; the
// component stores its overrides, decides whether the body is simulated and gives scripts
// its velocities, mass properties, sleeping state, pushes and simulation events.
#pragma once

#include "Core/Math/Vector.h"
#include "Scene/Component.h"
#include "Scene/SceneEnums.h"

#include <optional>

struct _KmPhysKineticProps;
struct _KmPhysDynamicProps;
struct _VmObj2_;

namespace ke::scene {

class RigidBody : public Component
{
public:
  static constexpr uint16_t kType = 710;
  static constexpr uint16_t kVersion = 1;

  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return true; }
  void PushToLua(lua_State* L) const override;
  void OnActiveChanged() override;
  // Refuses also while the component has no scene.
  bool Attach() override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override { return 128; }

  // The body's records; null when a link is missing.
  _VmObj2_* GetVoxelObject() const;
  _KmPhysKineticProps* GetKineticProps() const;
  _KmPhysDynamicProps* GetDynamicProps() const;

  // A value not finite or not above 0 changes nothing (one log line).
  void SetMass(float value);
  // The unchecked store: the field, and with a body its mass and inverse mass.
  void ApplyMass(float value);
  void SetMassByObject(bool value);
  void SetInertia(const TVector3<float>& value);
  void SetInertiaByObject(bool value);
  // Values of 0 and below become 0.001.
  void SetInertiaMul(float value);
  // Writes the inertia source times inertiaMul into the body as a diagonal; a zero or
  // non-finite product leaves the body's inertia as it is.
  void ApplyInertia();
  void SetGravityScale(float value);
  void AddImpulse(const TVector3<float>& atPointM, const TVector3<float>& impulse);
  void AddForce(const TVector3<float>& force);

  static void LuaReg(lua_State* L);

  bool allowSleeping = true;
  bool startSleeping = false;
  bool massByObject = true;
  float mass = 0;
  float loadedMass = 0;
  bool inertiaByObject = true;
  TVector3<float> inertia{1, 1, 1};
  TVector3<float> loadedInertia{0, 0, 0};
  float inertiaMul = 1;
  float gravityScale = 1;
};

} // namespace ke::scene
