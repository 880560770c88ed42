/*
 * Holds a body's mass, inertia, gravity and sleep settings and passes them on to the physics
 * records of its object's voxel object. The records are looked up anew on each use and may be
 * absent; a setter then changes only the component's own fields. Loading fills those fields and
 * keeps a second copy of mass and inertia, which the by-object modes go back to. Forces and
 * impulses are not stored here but pushed as influence records.
 */
#include "Scene/RigidBody.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysDynamic.h"
#include "kmPhys/KmPhysKinetic.h"
#include "kmPhys/KmPhysWorld.h"

#include <cmath>

namespace ke::scene {

namespace {

// Converts integer voxel object positions and joint translations to the unit of atPointM: 16384
// becomes 2.0.
constexpr float kFromUnits = 1.0f / 8192.0f;

bool Finite(float v) { return std::isfinite(v); }

void SerBool(XNode& node, const char* name, bool& v)
{
  if (!node.loading) return XNode::SetBool(node.AddChild(name).value, v);
  if (XNode* c = node.FindChild(name)) v = XNode::GetBool(c->value);
}

// On loading, a missing child leaves v as it was, so the caller's current value acts as the
// default.
void SerFloat(XNode& node, const char* name, float& v)
{
  if (!node.loading) return XNode::SetDouble(node.AddChild(name).value, v);
  if (XNode* c = node.FindChild(name)) v = float(XNode::GetDouble(c->value));
}

} // namespace

void RigidBody::PushToLua(lua_State* L) const { lb::Push(L, std::static_pointer_cast<RigidBody>(mSelf)); }

_VmObj2_* RigidBody::GetVoxelObject() const
{
  Object* object = GetObject();
  return object ? object->GetVoxelObject() : nullptr;
}

_KmPhysKineticProps* RigidBody::GetKineticProps() const
{
  _VmObj2_* vo = GetVoxelObject();
  return vo ? vo->kinetic : nullptr;
}

_KmPhysDynamicProps* RigidBody::GetDynamicProps() const
{
  _VmObj2_* vo = GetVoxelObject();
  // The index is read as signed: a negative value means the object has no dynamic record.
  if (!vo || int32_t(vo->dynPropsIdx) < 0) return nullptr;
  return gKmPhysWorld->GetDynamicProps(int32_t(vo->dynPropsIdx));
}

bool RigidBody::Attach()
{
  if (mDestroyed || mAttached || !mScene) return false;
  mAttached = true;
  // startSleeping has no effect unless allowSleeping is set too.
  if (startSleeping && allowSleeping)
    if (_KmPhysKineticProps* kin = GetKineticProps()) _KmPhysKineticProps::SetSleeping(kin, true);
  return true;
}

void RigidBody::OnActiveChanged()
{
  Object* object = GetObject();
  if (mScene) {
    mScene->SyncVoxelObjectUid(object);
    mScene->OnVoxelObjectChanged(object);
  }
  bool simulated;
  // The body is simulated only if mOwner is 0, mReceiveTransform is set, and both the component
  // and its object's hierarchy are active. Otherwise stepping is turned off and the velocities are
  // zeroed, so old motion does not return when it is enabled again.
  if (object && (object->mOwner != 0 || !object->mReceiveTransform))
    simulated = false;
  else
    simulated = mActive && object && object->IsActiveInHierarchy();
  _KmPhysKineticProps* kin = GetKineticProps();
  if (!kin) return;
  kin->stepEnabled = simulated ? 1 : 0;
  if (!simulated) {
    for (float& v : kin->linVel) v = 0;
    kin->activity = 1;
    for (float& v : kin->angVel) v = 0;
    kin->activity = 1;
  }
}

// mass and invMass must change together. Callers must pass a nonzero value, as it is divided by
// here.
void RigidBody::ApplyMass(float value)
{
  mass = value;
  if (_KmPhysDynamicProps* dyn = GetDynamicProps()) {
    dyn->mass = value;
    dyn->invMass = 1.0f / value;
    massByObject = false;
  }
}

void RigidBody::SetMass(float value)
{
  // A mass of 0 or below would give the body an infinite or negative inverse mass.
  if (!Finite(value) || !(value > 0)) {
    KE_LOG_WARN("RigidBody.mass: {} is not a mass above 0, ignored", value);
    return;
  }
  ApplyMass(value);
}

void RigidBody::SetMassByObject(bool value)
{
  if (value == massByObject) return;
  if (value && loadedMass != 0) ApplyMass(loadedMass);
  // Set last, because ApplyMass may have just cleared the flag. A loadedMass of 0 means there is
  // nothing to go back to, and the mass stays.
  massByObject = value;
}

void RigidBody::ApplyInertia()
{
  _KmPhysDynamicProps* dyn = GetDynamicProps();
  if (!dyn) return;
  const TVector3<float>& source = inertiaByObject ? loadedInertia : inertia;
  // With inertiaMul 2 and a source of (0.5, 1, 2), d is (1, 2, 4) and the inverse becomes (1, 0.5,
  // 0.25). All three are tested before the first write, so the record is never half updated.
  const float d[3] = {inertiaMul * source.x, inertiaMul * source.y, inertiaMul * source.z};
  // Nothing loaded yet (0) or a value off the number line: the body keeps its inertia
  // rather than an infinite inverse.
  for (float v : d)
    if (!Finite(v) || v == 0) return;
  dyn->flags = (dyn->flags & ~1u) | 2u;
  for (int i = 0; i < 3; ++i) dyn->invInertia[i] = 1.0f / d[i];
}

void RigidBody::SetInertia(const TVector3<float>& value)
{
  inertia = value;
  // Cleared before ApplyInertia, which would otherwise take loadedInertia as its source.
  inertiaByObject = false;
  ApplyInertia();
}

void RigidBody::SetInertiaByObject(bool value)
{
  if (value == inertiaByObject) return;
  inertiaByObject = value;
  ApplyInertia();
}

void RigidBody::SetInertiaMul(float value)
{
  // Written as a negated test so that NaN is caught along with zero and negative values.
  if (!(value > 0)) value = 0.001f;
  if (value == inertiaMul) return;
  inertiaMul = value;
  ApplyInertia();
}

void RigidBody::SetGravityScale(float value)
{
  gravityScale = value;
  if (_KmPhysDynamicProps* dyn = GetDynamicProps()) dyn->scale = value;
}

void RigidBody::AddForce(const TVector3<float>& force)
{
  _KmPhysKineticProps* kin = GetKineticProps();
  if (!kin) return;
  KmPhysInfluenceNode* node = _KmPhysStepInfluenceRec::Push(kin);
  if (!node) return;
  _KmPhysStepInfluenceRec& r = node->value;
  r.flags = _KmPhysStepInfluenceRec::kForce;
  // A zero point means no lever arm, in the terms AddImpulse uses for this field.
  r.point[0] = r.point[1] = r.point[2] = 0;
  r.third[0] = r.third[1] = r.third[2] = 0;
  r.vector[0] = force.x, r.vector[1] = force.y, r.vector[2] = force.z;
  r.strength = 1.0f;
}

void RigidBody::AddImpulse(const TVector3<float>& atPointM, const TVector3<float>& impulse)
{
  _VmObj2_* vo = GetVoxelObject();
  _KmPhysKineticProps* kin = vo ? vo->kinetic : nullptr;
  if (!kin) return;
  // The lever arm from the body's world centre of mass.
  float c[3];
  // The joint matrix has its translation at 12 to 14 and its axes at 0, 4 and 8. With no rotation,
  // a translation of (8192, 0, 0) and a comOffset of (0, 0.5, 0), the centre is (1, 0.5, 0), and a
  // hit at (2, 0.5, 0) gets the arm (1, 0, 0).
  if (vo->joint) {
    const float* R = vo->joint->world;
    for (int k = 0; k < 3; ++k) c[k] = R[12 + k] * kFromUnits;
    if (const _KmPhysDynamicProps* dyn = GetDynamicProps()) {
      const float* com = dyn->comOffset;
      for (int k = 0; k < 3; ++k) c[k] += com[0] * R[k] + com[1] * R[4 + k] + com[2] * R[8 + k];
    }
  } else {
    for (int k = 0; k < 3; ++k) c[k] = float(vo->pos[k]) * kFromUnits;
  }
  KmPhysInfluenceNode* node = _KmPhysStepInfluenceRec::Push(kin);
  if (!node) return;
  _KmPhysStepInfluenceRec& r = node->value;
  r.flags = _KmPhysStepInfluenceRec::kImpulse;
  r.point[0] = atPointM.x - c[0], r.point[1] = atPointM.y - c[1], r.point[2] = atPointM.z - c[2];
  r.third[0] = r.third[1] = r.third[2] = 0;
  r.vector[0] = impulse.x, r.vector[1] = impulse.y, r.vector[2] = impulse.z;
  r.strength = 1.0f;
}

void RigidBody::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  Component::XSave(f);
  f.WriteU8(startSleeping);
  f.WriteU8(allowSleeping);
  f.Write(mass);
  f.WriteU8(massByObject);
  f.WriteU8(inertiaByObject);
  // Writes x, y and z in one go, which relies on them being adjacent floats. XLoad must read every
  // field in this same order.
  f.WriteRaw(&inertia.x, 12);
  f.Write(inertiaMul);
  f.Write(gravityScale);
}

void RigidBody::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  Component::XLoad(f);
  startSleeping = f.ReadU8() != 0;
  allowSleeping = f.ReadU8() != 0;
  f.Read(mass);
  massByObject = f.ReadU8() != 0;
  inertiaByObject = f.ReadU8() != 0;
  float i[3];
  f.ReadRaw(i, 12);
  inertia = {i[0], i[1], i[2]};
  f.Read(inertiaMul);
  f.Read(gravityScale);
  // Kept apart from the live values, so SetMassByObject and SetInertiaByObject can return to them
  // after a script has changed mass or inertia.
  loadedMass = mass;
  loadedInertia = inertia;
}

void RigidBody::XSer(XNode& node)
{
  Component::XSer(node);
  SerBool(node, "StartSleeping", startSleeping);
  SerBool(node, "AllowSleeping", allowSleeping);
  SerFloat(node, "Mass", mass);
  SerBool(node, "MassByObject", massByObject);
  SerBool(node, "InertiaByObject", inertiaByObject);
  if (!node.loading) TVector3<float>::XSer(node.AddChild("Inertia"), inertia);
  else if (XNode* c = node.FindChild("Inertia")) TVector3<float>::XSer(*c, inertia);
  SerFloat(node, "InertiaMul", inertiaMul);
  SerFloat(node, "GravityScale", gravityScale);
  // Only loading refreshes these copies; saving must not replace them with values edited since.
  if (node.loading) {
    loadedMass = mass;
    loadedInertia = inertia;
  }
}

} // namespace ke::scene
