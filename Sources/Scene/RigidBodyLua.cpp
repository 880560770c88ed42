// The "RigidBody" script class: angles in degrees on the script side, radians in the body.
#include "Scene/ComponentLua.h"
#include "Core/Script/LuaBindArray.h"
#include "Scene/Object.h"
#include "Scene/RigidBody.h"
#include "Scene/Scene.h"
#include "Scene/VoxelApi/VoxelQuery.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysDynamic.h"
#include "kmPhys/KmPhysKinetic.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace ke::scene {

namespace {

using V3 = const TVector3<float>&;
// Float roundings of 180/pi and its inverse. A value written in degrees and read back can differ
// in its last digits, so scripts should compare angular velocities with a tolerance.
constexpr float kToDegrees = 57.295776f;
constexpr float kToRadians = 0.017453292f;

// Hands back the same reference after the destroyed check, so a binding can check and use the
// component in one expression. A new binding that reads or writes the body should go through it,
// since scripts can hold a component longer than the scene does.
RigidBody& Live(RigidBody& rb)
{
  rb.ThrowIfDestroyed();
  return rb;
}
const RigidBody& Live(const RigidBody& rb)
{
  rb.ThrowIfDestroyed();
  return rb;
}

TVector3<float> Vec(const float v[3]) { return {v[0], v[1], v[2]}; }
void Store(float out[3], V3 v) { out[0] = v.x, out[1] = v.y, out[2] = v.z; }

// Joins the scene's two event lists for this body into one Lua array, primary list first, each in
// its stored order. An event present in both lists appears twice. No scene, no object or a
// negative body id raises a script error, while a body without events gives an empty table.
lb::Object Collisions(RigidBody& rb, lua_State* L, std::optional<lua_Integer> eventType)
{
  rb.ThrowIfDestroyed();
  Scene* scene = rb.GetScene();
  if (!scene) throw std::runtime_error("Object has no scene reference");
  Object* object = rb.GetObject();
  // Ids start at 0, so 0 is a valid body and only negative values mean there is none.
  if (!object || object->mVmObjId < 0) throw std::runtime_error("Not a valid RigidBody");
  // For an id without an entry both getters return a static empty list, so binding the results to
  // references is valid in either case.
  const auto& first = scene->GetBodyEvents(object->mVmObjId);
  const auto& second = scene->GetBodyEventsSecondary(object->mVmObjId);
  // Points at the shared pointers inside the scene's lists and takes no ownership. The lists must
  // not change until the array below is built.
  std::vector<const std::shared_ptr<PhysSimEvent>*> picked;
  // No filter and filter 0 both take everything, null entries included; any other value skips
  // nulls before reading their type. The comparison is done in 64 bits, so 4294967297 does not
  // wrap round and match type 1.
  for (const auto* list : {&first, &second})
    for (const std::shared_ptr<PhysSimEvent>& e : *list)
      if (!eventType || *eventType == 0 || (e && int64_t(e->eventType) == *eventType)) picked.push_back(&e);
  return lb::ArrayOf(L, picked, [](lua_State* S, const std::shared_ptr<PhysSimEvent>* e) { lb::Push(S, *e); });
}

// Text only: no binding is made from these rows. A property added, renamed or removed in LuaReg
// needs the same change here by hand, and the function table below works the same way.
constexpr LuaDocPropLine kProperties[] = {
  {"velocity : Vec3", "Gets or sets the linear velocity of the rigid body in meters per second."},
  {"angularVelocity : Vec3", "Gets or sets the angular velocity of the rigid body in degrees per second."},
  {"mass : float", "Gets or sets the mass of the rigid body in kilograms."},
  {"massByObject : bool", "If true, the mass is determined by the object's properties."},
  {"volume : float", "Gets the volume of the rigid body in cubic meters."},
  {"inertia : Vec3", "Gets or sets the inertia tensor of the rigid body."},
  {"inertiaByObject : bool", "If true, the inertia is determined by the object's properties."},
  {"inertiaMul : float", "Gets or sets the inertia multiplier."},
  {"sleeping : bool", "Gets or sets whether the rigid body is currently sleeping."},
  {"startSleeping : bool", "Gets or sets whether the rigid body starts in a sleeping state."},
  {"allowSleeping : bool", "Gets or sets whether the rigid body is allowed to sleep."},
  {"centerOfMass : Vec3", "Gets or sets the center of mass of the rigid body in object coordinates (meters)."},
  {"gravityScale : float", "Gets or sets the gravity scale applied to the rigid body."}};

constexpr LuaDocFnLine kFunctions[] = {
  {"AddImpulse", "atPointM : Vec3, impulse : Vec3", "",
   "Applies an impulse (kg*m/s) at a world-space point given in meters. The lever arm is taken from the body's "
   "world-space center of mass, so applying it at that center gives a pure linear push, while applying it at the "
   "object origin may also rotate a body whose center of mass is offset."},
  {"AddAngularImpulse", "impulse : Vec3", "", "Not implemented, does nothing. Use AddAngularAcceleration."},
  {"AddForce", "force : Vec3", "",
   "Applies a force (Newtons) for the next physics step only. Call every frame for a continuous force."},
  {"AddTorque", "torque : Vec3", "", "Not implemented, does nothing. Use AddAngularAcceleration."},
  {"AddAcceleration", "acceleration : Vec3", "", "Adds an instant velocity change in meters per second, ignoring mass."},
  {"AddAngularAcceleration", "acceleration : Vec3", "",
   "Adds an instant angular velocity change in degrees per second, ignoring inertia."},
  {"GetCollisions", "eventType : PhysSimEventType?", "PhysSimEvent[]",
   "Returns a table of current collisions involving this rigid body, optionally filtered by event type."}};

constexpr LuaDocFnLine kOperators[] = {
  {"__eq", "a: RigidBody, b: RigidBody", "bool", "True if both reference the same instance."}};

} // namespace

// Binds every name with a captureless lambda, turned into a plain function pointer by the leading
// plus, so no binding carries state of its own. Getters fall back to a stored field or a fixed
// value when the body is missing, and direct writes to the body are then dropped silently.
void RigidBody::LuaReg(lua_State* L)
{
  auto ut = LuaBindComponent<RigidBody>(L, "RigidBody", kType);
  ut.Prop(
    "velocity",
    +[](const RigidBody& rb) {
      const _KmPhysKineticProps* kin = Live(rb).GetKineticProps();
      return kin ? Vec(kin->linVel) : TVector3<float>{0, 0, 0};
    },
    +[](RigidBody& rb, V3 v) {
      if (_KmPhysKineticProps* kin = Live(rb).GetKineticProps()) {
        Store(kin->linVel, v);
        // The same activity that sleeping = false requests. Without it a body at rest could keep
        // sleeping despite its new velocity.
        kin->activity = 1;
      }
    });
  ut.Prop(
    "angularVelocity",
    +[](const RigidBody& rb) {
      const _KmPhysKineticProps* kin = Live(rb).GetKineticProps();
      if (!kin) return TVector3<float>{0, 0, 0};
      return TVector3<float>{kin->angVel[0] * kToDegrees, kin->angVel[1] * kToDegrees, kin->angVel[2] * kToDegrees};
    },
    +[](RigidBody& rb, V3 v) {
      if (_KmPhysKineticProps* kin = Live(rb).GetKineticProps()) {
        // Writing 90 stores about 1.5708 rad/s, which the getter above turns back into about 90.
        Store(kin->angVel, {v.x * kToRadians, v.y * kToRadians, v.z * kToRadians});
        kin->activity = 1;
      }
    });
  ut.Prop(
    "mass",
    +[](RigidBody& rb) {
      // Reading also refreshes the component's field from the body, which is why this getter takes
      // a non-const reference. Without a body the last stored mass is returned.
      if (const _KmPhysDynamicProps* dyn = Live(rb).GetDynamicProps()) rb.mass = dyn->mass;
      return rb.mass;
    },
    +[](RigidBody& rb, float v) { Live(rb).SetMass(v); });
  ut.Prop("massByObject", +[](const RigidBody& rb) { return Live(rb).massByObject; },
          +[](RigidBody& rb, bool v) { Live(rb).SetMassByObject(v); });
  ut.Readonly("volume", +[](const RigidBody& rb) {
    const _KmPhysDynamicProps* dyn = Live(rb).GetDynamicProps();
    return dyn ? dyn->volume : 0.0f;
  });
  ut.Prop(
    "inertia",
    +[](RigidBody& rb) {
      if (const _KmPhysDynamicProps* dyn = Live(rb).GetDynamicProps()) {
        float d[3];
        _KmPhysDynamicProps::GetInertiaDiagonal(dyn, d);
        // Takes out the factor that ApplyInertia multiplies in. With a source of 2 and a
        // multiplier of 3 the body holds 6 and the script reads 2; returning 6 would make a read
        // followed by a write apply the multiplier twice.
        rb.inertia = {d[0] / rb.inertiaMul, d[1] / rb.inertiaMul, d[2] / rb.inertiaMul};
      }
      return rb.inertia;
    },
    +[](RigidBody& rb, V3 v) { Live(rb).SetInertia(v); });
  ut.Prop("inertiaByObject", +[](const RigidBody& rb) { return Live(rb).inertiaByObject; },
          +[](RigidBody& rb, bool v) { Live(rb).SetInertiaByObject(v); });
  ut.Prop("inertiaMul", +[](const RigidBody& rb) { return Live(rb).inertiaMul; },
          +[](RigidBody& rb, float v) { Live(rb).SetInertiaMul(v); });
  ut.Prop(
    "sleeping",
    +[](const RigidBody& rb) {
      const _KmPhysKineticProps* kin = Live(rb).GetKineticProps();
      // A component without a body reports itself as sleeping.
      return !kin || !_KmPhysKineticProps::IsAwake(kin, 0);
    },
    +[](RigidBody& rb, bool v) {
      _KmPhysKineticProps* kin = Live(rb).GetKineticProps();
      if (!kin) return;
      if (v) _KmPhysKineticProps::ResetMotion(kin);
      else _KmPhysKineticProps::SetActivity(kin, 1.0f);
    });
  // Only stores the flag; unlike sleeping, the assignment leaves the current body untouched.
  ut.Prop("startSleeping", +[](const RigidBody& rb) { return Live(rb).startSleeping; },
          +[](RigidBody& rb, bool v) { Live(rb).startSleeping = v; });
  ut.Prop("allowSleeping", +[](const RigidBody& rb) { return Live(rb).allowSleeping; },
          +[](RigidBody& rb, bool v) { Live(rb).allowSleeping = v; });
  ut.Prop(
    "centerOfMass",
    +[](const RigidBody& rb) {
      const _KmPhysDynamicProps* dyn = Live(rb).GetDynamicProps();
      return dyn ? Vec(dyn->comOffset) : TVector3<float>{0, 0, 0};
    },
    +[](RigidBody& rb, V3 v) {
      _KmPhysDynamicProps* dyn = Live(rb).GetDynamicProps();
      if (!dyn) return;
      Store(dyn->comOffset, v);
      // The flag must follow the offset on each write. Absolute values matter: for (-0.2, 0, 0)
      // the largest is 0.2 and the flag becomes 1, whereas a signed maximum would be 0 and hide
      // the offset. A zero vector clears it.
      dyn->hasOffset = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}) > 0 ? 1 : 0;
    });
  ut.Prop("gravityScale", +[](const RigidBody& rb) { return Live(rb).gravityScale; },
          +[](RigidBody& rb, float v) { Live(rb).SetGravityScale(v); });
  ut.Fn("AddImpulse", +[](RigidBody& rb, V3 at, V3 impulse) { Live(rb).AddImpulse(at, impulse); });
  ut.Fn("AddAngularImpulse", +[](RigidBody&, V3) {});
  ut.Fn("AddForce", +[](RigidBody& rb, V3 force) { Live(rb).AddForce(force); });
  ut.Fn("AddTorque", +[](RigidBody&, V3) {});
  ut.Fn("AddAcceleration", +[](RigidBody& rb, V3 a) {
    if (_KmPhysKineticProps* kin = Live(rb).GetKineticProps()) {
      // Added once per call and not scaled by a time step: two calls with z = 1 raise the velocity
      // by 2 m/s. A script that wants a steady rate must multiply by its frame time.
      kin->linVel[0] += a.x, kin->linVel[1] += a.y, kin->linVel[2] += a.z;
      kin->activity = 1;
    }
  });
  ut.Fn("AddAngularAcceleration", +[](RigidBody& rb, V3 a) {
    if (_KmPhysKineticProps* kin = Live(rb).GetKineticProps()) {
      // The sum is made in radians, so adding 180 raises the stored component by about 3.1416.
      kin->angVel[0] += a.x * kToRadians, kin->angVel[1] += a.y * kToRadians, kin->angVel[2] += a.z * kToRadians;
      kin->activity = 1;
    }
  });
  // Passes the component on without Live because Collisions makes the destroyed check itself.
  ut.Fn("GetCollisions", +[](RigidBody& rb, lua_State* S, std::optional<lua_Integer> eventType) {
    return Collisions(rb, S, eventType);
  });
  // Compares addresses and skips the destroyed check, so a script can still compare a component
  // that is gone. The second overload answers false for operands that are not both RigidBody,
  // where the first alone would not match the arguments.
  ut.Meta("__eq", lb::Overload(+[](const RigidBody& a, const RigidBody& b) { return &a == &b; },
                               +[](const lb::Object&, const lb::Object&) { return false; }));

  LuaDocClass doc = scene::LuaRegCommon(ut, "RigidBody");
  doc.AddProperties(std::span<const LuaDocPropLine>(kProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kFunctions));
  doc.AddOperators(std::span<const LuaDocFnLine>(kOperators));
  doc.Register(L);
}

} // namespace ke::scene
