// The demo vehicles' control step, the fall fix and the jointed moves.
#include "KmDemoVehicleCtrl.h"

#include "LegacyGraphics/KmCamState.h"
#include "KmProjCore.h"
#include "game_core/Query/KmVolumeIsect.h"
#include "LegacyVehicleSetup.h"

#include "Core/Math/Matrix.h"
#include "LegacyGraphics/KmGeometry.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysCD.h"
#include "kmPhys/KmPhysKinetic.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmRendScene/Shared/KmRendShared.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

// Runs the control step of a demo vehicle and moves objects together with what is joined to them.
// ControlVehicle turns the current vehicle's pedals into throttle and steering, aims turret and
// cannon on hulls with certain names, and refreshes wheel shapes and, if switched on, tracks. It
// ends with _FixFreeFall, which may put the vehicle elsewhere through GameMoveObj; that walks the
// joint groups so that wheels and pivoted parts follow. All of it works on the one scene and
// physics world that Lookup reaches.
constexpr float kUnits = 8192.0f;
// Degrees; entry 0 is entry 12, entries 13 to 15 repeat 1 to 3.
constexpr float kCannonLimits[16] = {0, -2, 10, -2, 0, 2, 0, -6, -8, -6, 0, 2, 0, -2, 10, -2};

// Asked before floats are cast to int32_t, since casting a NaN or an infinity is undefined;
// std::clamp alone would let a NaN through.
bool Finite3(const float v[3])
{
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The voxel renderer's current view camera: rows of axes, then the position.
bool RendererViewRay(_DemoVehicleCtrl::ViewRay& out)
{
  const float* m = KERendVolume::RenderContext().viewParams.cameraToWorld;
  if (!Finite3(m + 8) || !Finite3(m + 12)) return false;
  for (int k = 0; k < 3; ++k) out.origin[k] = m[12 + k], out.forward[k] = m[8 + k];
  return true;
}

// Never null: SetViewRaySource puts the renderer's source back when given null, so _FixFreeFall
// calls it without a test.
_DemoVehicleCtrl::ViewRaySource gViewRay = &RendererViewRay;

LegacyPhysics::LegacyVehicleSetup Lookup()
{
  VmScene& scene = KmGetVmScene();
  return LegacyPhysics::LegacyVehicleSetup(&scene.objects, &scene.volumes, gKmPhysWorld);
}


float Pedal(float v)
{
  return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

// Takes the three axis rows out of the joint's 4x4 world matrix, leaving out the fourth element of
// each row.
TMatrix3<float> Rotation(const _VmObj2_* o)
{
  if (!o || !o->joint) return TMatrix3<float>();
  const float* m = o->joint->world;
  return TMatrix3<float>(m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]);
}

// d in the object's frame.
TVector3<float> ToLocal(const _VmObj2_* o, const float d[3])
{
  TMatrix3<float> inv;
  Rotation(o).Inverse(inv);
  return TVector3<float>(d[0], d[1], d[2]) * inv;
}

// The 0 for an object without kinetics makes the spin correction in the aiming methods drop out.
float DomainStepS(const _VmObj2_* hull)
{
  if (!hull || !hull->kinetic) return 0.0f;
  return gKmPhysWorld->simParams.Domain(hull->kinetic->domain).stepS;
}

// The 'jgrp' ids of the object, in chain order, at most max.
int32_t JointGroups(_VmObj2_* o, uint32_t* out, int32_t max)
{
  int32_t n = 0;
  while (n < max) {
    const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(o, kKmPhysJointGroupTag, n);
    if (!p) break;
    out[n++] = p->id;
  }
  return n;
}

// Moves one object, then the objects joined to it, by recursion. The first object may be given an
// absolute place or an offset; the joined ones get the offset it really moved by, and no rotation.
// Returns -1 for an unknown object, otherwise the cell and joined results or-ed together.
int32_t MoveOne(int32_t objectId, const int32_t p[3], const float* R, bool relative, bool orthonormalise,
                std::unordered_set<int32_t>& moved)
{
  VmScene& scene = KmGetVmScene();
  _VmObj2_* obj = scene.GetObject(objectId);
  if (!obj) return -1;
  if (!moved.insert(objectId).second) return 0; // a joint cycle: each object moves once
  // Must run while pos still holds the old place, which is where the object is listed; UpdateCell
  // enters it again once pos is new.
  int32_t result = _VmObj2_::RemoveFromCells(scene.root, obj, obj->pos, false);
  int32_t next[3], delta[3];
  for (int k = 0; k < 3; ++k) {
    // The offset is worked out for both modes: from pos 1000, an absolute 1500 gives next 1500 and
    // delta 500, a relative 1500 gives next 2500 and delta 1500. The 64-bit sum avoids signed
    // overflow on the way.
    next[k] = relative ? int32_t(int64_t(obj->pos[k]) + p[k]) : p[k];
    delta[k] = int32_t(int64_t(next[k]) - obj->pos[k]);
  }
  if (R && obj->joint) {
    TMatrix3<float> r(R[0], R[1], R[2], R[3], R[4], R[5], R[6], R[7], R[8]);
    // Vectors are rows here, as in ToLocal, so r on the left acts first: a relative rotation turns
    // the object about its own axes, not the scene's.
    if (relative) r = r * Rotation(obj);
    if (orthonormalise) KmMat3Orthonormalize(r, 1);
    float m[16] = {};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[4 * i + j] = r.row[i][j];
    for (int k = 0; k < 3; ++k) m[12 + k] = float(next[k]);
    m[15] = 1.0f;
    _VmObj2_::AttachJointf(obj, m, true);
    // Leaves the joint's world matrix equal to m whatever AttachJointf stored, so that Rotation
    // reads the new axes.
    std::memcpy(obj->joint->world, m, sizeof m);
  } else {
    float f[3];
    // Half a unit away from zero, so that cutting back to an integer gives the same number despite
    // a small float error: 100 becomes 100.5 and -100 becomes -100.5.
    for (int k = 0; k < 3; ++k) f[k] = float(next[k]) + (next[k] >= 0 ? 0.5f : -0.5f);
    _VmObj2_::SetPosition(obj, f, true, false);
    if (obj->joint) std::memcpy(obj->joint->world + 12, f, sizeof f);
  }
  // Stores the exact integers. A float has 24 bits of precision, so 16777217 would come back from
  // one as 16777216.
  std::copy(next, next + 3, obj->pos);
  result |= _VmObj2_::UpdateCell(scene.root, obj, false);

  KmPhysWorld& world = *gKmPhysWorld;
  uint32_t groups[4];
  const int32_t n = JointGroups(obj, groups, 4);
  static bool warned = false;
  for (int32_t g = 0; g < n; ++g) {
    if (!world.jointGroups.IsValid(int32_t(groups[g]))) continue;
    auto* group = static_cast<_KmPhysJointGroup*>(world.jointGroups.At(int32_t(groups[g])));
    // A group with an owner is followed only from that owner. Together with the obj1Idx test below
    // this lets a vehicle take its wheels along, while moving a wheel leaves the vehicle where it
    // is.
    if (group->ownerObj >= 1 && group->ownerObj != objectId) continue;
    _KmPhysJoint* joints[128];
    const int32_t count = _KmPhysJointGroup::FindJointsOfObject(group, joints, 128, objectId);
    if (count == 128 && !warned) {
      warned = true;
      gLog << " WARN: reached 'jarr' max elms count via jgrp->LoadJoints(jarr, "
              "_KmPhysStepEntityStateCache::MAX_JOINT_C) in 'GameMoveObj'!\n";
    }
    for (int32_t j = 0; j < count; ++j)
      if (joints[j]->obj1Idx == objectId)
        result |= MoveOne(joints[j]->obj2Idx, delta, nullptr, true, orthonormalise, moved);
  }
  return result;
}

} // namespace

void _DemoVehicleCtrl::SetViewRaySource(ViewRaySource source)
{
  gViewRay = source ? source : &RendererViewRay;
}

// The set of moved objects lives for one call, so each call can move the same objects again.
int32_t GameMoveObj(int32_t objectId, const int32_t p[3], const float* R, bool relative, bool orthonormalise)
{
  std::unordered_set<int32_t> moved;
  return MoveOne(objectId, p, R, relative, orthonormalise, moved);
}

int32_t GameMoveObjByMatrix(int32_t objectId, const float m[16], bool relative, bool orthonormalise)
{
  // A position that is not finite is refused before anything moves. The clamp to 2.1e9 stays under
  // the int32_t maximum of 2147483647, so the casts are defined: 3e9 becomes 2100000000.
  if (!Finite3(m + 12)) return -1;
  const float R[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
  const int32_t p[3] = {int32_t(std::clamp(m[12], -2.1e9f, 2.1e9f)), int32_t(std::clamp(m[13], -2.1e9f, 2.1e9f)),
                        int32_t(std::clamp(m[14], -2.1e9f, 2.1e9f))};
  return GameMoveObj(objectId, p, R, relative, orthonormalise);
}

// Upper limit of the cannon angle, in radians, for a turret angle of any number of turns. The turn
// is cut into twelve steps of 30 degrees with a Catmull-Rom curve through the table: angle 0 gives
// x = 1 and -2 degrees, 30 degrees gives x = 2 and 10 degrees, half a turn gives x = 7 and -6
// degrees.
float _DemoVehicleCtrl::CannonLimit(float turretAngle)
{
  const float a = turretAngle / 6.2831855f;
  const float x = (a - std::floor(a)) * 12.0f + 1.0f;
  // A tiny negative angle can round up to a whole turn, giving x = 13. The clamp then keeps i at
  // 12 with u = 1, which lands on entry 13, the same value as entry 1, and keeps i + 2 inside the
  // table.
  const int32_t i = std::clamp(int32_t(x), 1, 12);
  const float u = x - float(i);
  return KmCatmullRom1(kCannonLimits[i - 1], kCannonLimits[i], kCannonLimits[i + 1], kCannonLimits[i + 2], u) *
         0.0174533f;
}

// Measures how far d lies from the turret's present heading and adds the joint's present angle,
// which gives a target for the joint. The hull's turning over 30 steps is taken off in advance:
// angle 0.3, yaw 0.5 and spin 0.2 with a step of 0.01 give 0.8 - 0.06 = 0.74.
float _DemoVehicleCtrl::_AimTurret(int32_t hull, int32_t turret, const float d[3]) const
{
  const LegacyPhysics::LegacyVehicleSetup s = Lookup();
  const _VmObj2_* h = s.GetObject(hull);
  const _VmObj2_* t = s.GetObject(turret);
  int32_t g = -1, go = -1, second = -1;
  const _KmPhysJoint* j =
      s.FindLegacyObjectJoint(hull, turret, -1, hull, 1u << KM_JOINT_PIVOTED, &go, &g, &second);
  const _KmPhysJointPivoted* data = j ? j->Data<_KmPhysJointPivoted>() : nullptr;
  const TVector3<float> l = ToLocal(t, d);
  // The small term avoids 0 / 0 when d points straight along the turret's y axis; the yaw is then
  // 0.
  const float len = std::sqrt(l.x * l.x + l.z * l.z) + 1e-18f;
  const float yaw = std::atan2(l.z / len, l.x / len);
  const float spin = h && h->kinetic ? h->kinetic->angVel[1] : 0.0f;
  float target = yaw + (data ? data->rot.value : 0.0f) - spin * DomainStepS(h) * 30.0f;
  if (data && data->rot.limits[1] != data->rot.limits[2])
    target = std::clamp(target, data->rot.limits[0], std::max(data->rot.limits[0], data->rot.limits[2]));
  return target;
}

// Works in the turret's frame, so the result is the whole angle and the joint's present value is
// not added. Raising the barrel is negative: a slope of 0.1 upwards gives about -0.0997. With the
// turret at 0 that passes the limit of -0.0349; at half a turn the limit of about -0.1047 wins and
// lifts the barrel further.
float _DemoVehicleCtrl::_AimCannon(int32_t hull, int32_t turret, int32_t cannon, const float d[3]) const
{
  const LegacyPhysics::LegacyVehicleSetup s = Lookup();
  const _VmObj2_* h = s.GetObject(hull);
  const _VmObj2_* t = s.GetObject(turret);
  int32_t g = -1, go = -1, second = -1;
  const _KmPhysJoint* tj = s.FindLegacyObjectJoint(hull, turret, -1, hull, 1u << KM_JOINT_PIVOTED, &go, &g, &second);
  const _KmPhysJoint* cj = s.FindLegacyObjectJoint(hull, cannon, -1, hull, 1u << KM_JOINT_PIVOTED, &go, &g, &second);
  const _KmPhysJointPivoted* td = tj ? tj->Data<_KmPhysJointPivoted>() : nullptr;
  _KmPhysJointPivoted* cd = cj ? cj->Data<_KmPhysJointPivoted>() : nullptr;
  const TVector3<float> l = ToLocal(t, d);
  const float spin = t && t->kinetic ? t->kinetic->angVel[2] : 0.0f;
  const float desired = std::atan2(-l.y, std::sqrt(l.x * l.x + l.z * l.z)) - spin * DomainStepS(h) * 30.0f;
  const float limit = CannonLimit(td ? td->rot.value : 0.0f);
  if (!cd) return std::min(desired, limit);
  // Written into the joint record although the method is const, so the joint's own limit follows
  // the turret.
  cd->rot.limits[2] = limit;
  return desired < cd->rot.limits[0] ? cd->rot.limits[0] : std::min(desired, limit);
}

void _DemoVehicleCtrl::_CtrlMMTankProc(int32_t objectId, _KmPhysCarProps* car)
{
  const LegacyPhysics::LegacyVehicleSetup s = Lookup();
  _VmObj2_* obj = s.GetObject(objectId);
  if (!obj || !car) return;
  uint32_t groups[16];
  const int32_t n = JointGroups(obj, groups, 16);
  std::vector<_KmPhysJoint*> pivots;
  for (int32_t g = 0; g < n; ++g) {
    _KmPhysJointGroup* group = s.GetJointGroup(int32_t(groups[g]));
    if (!group) continue;
    _KmPhysJoint* found[16];
    const int32_t k = _KmPhysJointGroup::FindJointsOfKind(group, found, 16, KM_JOINT_PIVOTED);
    pivots.insert(pivots.end(), found, found + k);
  }
  static uint32_t missing = 0;
  if (pivots.empty()) {
    // Logged on the first miss and then once in 1000, as this runs at each control step.
    if (missing++ % 1000 == 0)
      gLog << "Error: _DemoVehicleCtrl::_CtrlMMTankProc: couldn't find turret and/or cannon parts.\n";
    return;
  }
  // Brings (1, 0.1, 0) to unit length, since 1 + 0.01 = 1.01. The aim is a fixed direction in the
  // scene, slightly above the horizontal along +x.
  const float r = 1.0f / std::sqrt(1.01f);
  const float d[3] = {r, 0.1f * r, 0.0f};
  const char* name = obj->name.Get();
  const bool apc = pivots.size() >= 2 && name && std::strstr(name, "generated_apc");
  const int32_t turret = pivots[0]->obj2Idx;
  const float turretTarget = apc ? 0.0f : _AimTurret(objectId, turret, d);
  // The joint list and the pivot records are counted apart, because a part attached after the
  // records ran out has a joint only.
  if (car->pivotCount > 0) LegacyPivot::SetTarget(car->pivots[0], turretTarget);
  if (pivots.size() < 2) return;
  const float cannonTarget = apc ? 0.0f : _AimCannon(objectId, turret, pivots[1]->obj2Idx, d);
  if (car->pivotCount > 1) LegacyPivot::SetTarget(car->pivots[1], cannonTarget);
}

// With reposition set the current vehicle is moved at once. Any other case needs a vehicle that is
// both below fallHeight (metres) and falling faster than 5; it then uses the ray if reposition is
// set and a random place if not. A ray that meets nothing also ends in the random place.
void _DemoVehicleCtrl::_FixFreeFall(_VmObj2_* obj, _KmPhysCarProps*, bool isCurrent, const _Input& in)
{
  static uint32_t noKinetic = 0;
  if (!obj->kinetic) {
    if (noKinetic++ % 100 == 0) gLog << "_FixFreeFall: object doesn't have kin enabled!\n";
    return;
  }
  bool viaRay = in.reposition && isCurrent;
  if (!viaRay) {
    if (float(obj->pos[1]) >= in.fallHeight * kUnits || obj->kinetic->linVel[1] >= -5.0f) return;
    viaRay = in.reposition != 0;
  }

  int32_t target[3] = {0, 0, 0};
  bool placed = false;
  if (viaRay) {
    if (in.enforcePosition && Finite3(in.rayOrigin)) {
      for (int k = 0; k < 3; ++k) target[k] = int32_t(std::clamp(in.rayOrigin[k], -2.1e9f, 2.1e9f));
      gLog << "Vehicle spawning position enforced.\n";
      placed = true;
    } else {
      KmRayf ray{};
      const float* dir = in.rayDirection;
      const float d2 = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
      // No separate test of dir is needed: a NaN or infinity in it shows in d2. The lower bound
      // keeps the division sound, and (0, -2, 0) becomes (0, -1, 0). The override length is used
      // in scene units as given, whereas rayLength below is in metres.
      if (Finite3(in.rayOrigin) && std::isfinite(d2) && d2 > 0.1f && std::isfinite(in.rayLengthOverride)) {
        gLog << "Vehicle position-change ray specified.\n";
        const float len = std::sqrt(d2);
        for (int k = 0; k < 3; ++k) ray.o[k] = in.rayOrigin[k], ray.d[k] = dir[k] / len;
        ray.length = in.rayLengthOverride;
      } else {
        gLog << "Vehicle position-change ray is malformed.\n";
        ViewRay view{{0, 0, 0}, {0, -1, 0}};
        // A source that fails may have written part of the view, so the downward default is set
        // again.
        if (!gViewRay(view)) view = ViewRay{{0, 0, 0}, {0, -1, 0}};
        for (int k = 0; k < 3; ++k) ray.o[k] = view.origin[k], ray.d[k] = view.forward[k];
        ray.length = std::isfinite(in.rayLength) ? in.rayLength * kUnits : 0.0f;
      }
      _PrimVolumeIsectAgent agent(mCore, 0xFFFFFFFFu);
      const KESceneIsect::_VolumeIsectInfo hit =
          agent.Query(ray, _PrimVolumeIsectAgent::PackLevels(_PrimVolumeIsectAgent::kUnset, _PrimVolumeIsectAgent::kUnset), 0, 0);
      if (hit.collection_id < 0) {
        gLog << "Failed to find isect with scene to position vehicle.\n";
      } else {
        gLog << "Found isect with scene to position vehicle.\n";
        target[0] = hit.pos.x, target[1] = hit.pos.y, target[2] = hit.pos.z;
        placed = true;
      }
    }
  }

  if (!placed) {
    // Random placement: probes down from 50 m until one meets the scene.
    uint32_t cls = 0;
    KmPhysWorld& world = *gKmPhysWorld;
    for (uint32_t i = 1; i < world.classes.highWater && !cls; ++i) {
      const _KmPhysClass* c = world.GetClass(int32_t(i));
      if (c && c->name.Get() && std::strstr(c->name.Get(), "wheel")) cls = i;
    }
    // Set for the probes and cleared after them; a return added in between would leave it on the
    // object.
    obj->flags |= _VmObj2_::kOnChainFlag;
    float x = 0.0f, z = 0.0f, h = 50.0f;
    bool found = false;
    for (int attempt = 0; attempt < 10 && !found; ++attempt) {
      // The steps add up, so later attempts can wander further from the origin. A draw between 0
      // and 1 gives a step of -20 to +20 m on each axis.
      z += (KmRendRand().GetFloat(0, -1) * 40.0f - 20.0f) * kUnits;
      x += (KmRendRand().GetFloat(0, -1) * 40.0f - 20.0f) * kUnits;
      for (h = 50.0f; h > -10.0f; h -= 0.33f) {
        VmCDRay probe;
        // Starts 1.5 m below h and reaches 10 m down, so h = 50 covers 48.5 to 38.5 m. The vehicle
        // is later put at h, not at the point met, and so comes in from above.
        probe.origin = TVector3<float>(x, h * kUnits - 12288.0f, z);
        probe.dir = TVector3<float>(0.0f, -1.0f, 0.0f);
        probe.length = 81920.0f;
        VmCDRec rec;
        VmCDRec::Clear(rec, 0.0f, 0.0f);
        KmPhysCollideObjectWithScene(probe, cls, rec);
        if (rec.mCount > 0) {
          found = true;
          break;
        }
      }
    }
    // The loop lowers h once more before it ends, so the step is added back.
    if (!found) h += 0.33f; // the last tested height
    obj->flags &= ~_VmObj2_::kOnChainFlag;
    target[0] = int32_t(x), target[1] = int32_t(h * kUnits), target[2] = int32_t(z);
  }
  gLog << "Vehicle position change done to a " << (placed ? "ray-specified" : "random") << " position.\n";

  // Lifts the target by 0.7 of the radius for the other volume kinds: a radius of 10000 adds 7000
  // units.
  if (((obj->flags >> 4) & 3u) != V_BSPHERE_COMBI) target[1] += int32_t(0.7f * float(obj->radius));
  static const float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  GameMoveObj(obj->oidx, target, kIdentity, false, true);
  // Without this the old fall speed would still be under -5 at the next step and could set off
  // another move.
  for (int k = 0; k < 3; ++k) obj->kinetic->linVel[k] = obj->kinetic->angVel[k] = 0.0f;
}

void _DemoVehicleCtrl::ControlVehicle(int32_t objectId, const _Input& input, const uint32_t* extra)
{
  const LegacyPhysics::LegacyVehicleSetup s = Lookup();
  _VmObj2_* obj = s.GetObject(objectId);
  _KmPhysCarProps* car = s.GetLegacyObjectCarProps(objectId);
  if (!obj || !car) return;
  bool current = false;
  if (mCore) {
    const _KmProjCore::_VehicleMan& man = mCore->mVehicles;
    const int32_t slot = man.mCurrentVehicle;
    current = slot >= 0 && uint32_t(slot) < uint32_t(_KmProjCore::_VehicleMan::kSlotCount) &&
              man.GetVehicleObjectId(slot) == objectId;
  }
  // Other vehicles keep the throttle and steering they last had; they still go through the steps
  // below.
  if (current) {
    LegacyCar::Throttle(*car) = Pedal(input.up) - Pedal(input.dw);
    LegacyCar::Steering(*car) = Pedal(input.ri) - Pedal(input.le);
  }
  const char* name = obj->name.Get();
  if (name && (std::strstr(name, "blockout17_export.max/hull") || std::strstr(name, "generated_apc")))
    _CtrlMMTankProc(objectId, car);
  _UpdateWheelShapes(obj, car, 0);
  if (mCore && (mCore->mOptionFlags & 2u)) {
    _DemoVehicleTrackCtx ctx;
    ctx.core = mCore;
    ctx.head = mCore->mHeads.mCount > 0 ? mCore->mHeads.mHeads[0] : nullptr;
    // Clamped so that a large count cannot turn negative in the cast; without extra the interval
    // is 0.
    ctx.interval = extra ? int32_t(std::min<uint32_t>(*extra, 0x7FFFFFFFu)) : 0;
    // The tracks take (a value they do not read, maximum gap, width factor): the width
    // comes from the width coefficient, not from the once-in-frames value beside it,
    // which would leave the width setting without effect.
    const float trackParameters[3] = {mTrackSettings[0], mTrackSettings[1], mTrackSettings[3]};
    _DemoVehicleTracks::Update(ctx, objectId, mTrackSink, trackParameters);
  }
  // Comes last, so the wheel shapes and tracks above are worked out for the place the vehicle had
  // before a move.
  _FixFreeFall(obj, car, current, input);
}

void DemoResetWheelShape(const _VmObj2_* object)
{
  VmScene& scene = KmGetVmScene();
  _VmObj2_* obj = object ? scene.GetObject(object->oidx) : nullptr;
  // The pointer must be the scene's own record for that index; a copy or an outdated one is turned
  // away.
  if (!obj || obj != object) return;
  const int32_t objectId = obj->oidx;
  uint32_t groups[4];
  const int32_t n = JointGroups(obj, groups, 4);
  if (n == 0) return;
  const KmPhysWorldRef ref(gKmPhysWorld, &scene);
  _KmPhysJoint* joints[16];
  _VmObj2_* objects[16];
  KmPhysJointSearchResult result{0xFFFFFFFFu, nullptr, 0};
  // Each group is asked with its own owner, so the vehicle's group counts.
  for (int32_t g = 0; g < n && result.count <= 0; ++g) {
    const _KmPhysJointGroup* group = Lookup().GetJointGroup(int32_t(groups[g]));
    if (!group) continue;
    KmPhysFindGroupJoints(ref, result, group->ownerObj, &groups[g], 1, joints, objects, 16, KM_JOINT_WHEEL);
  }
  for (int32_t i = 0; i < result.count; ++i) {
    if (joints[i]->obj2Idx != objectId) continue;
    _KmPhysCarProps* car = Lookup().GetLegacyObjectCarProps(joints[i]->obj1Idx);
    // The joint's place in the list serves as the wheel's index in the car record, so the search
    // has to return wheel joints in the order of those records.
    if (car) LegacyWheel::SetSampled(car->wheels[i], 0);
    return;
  }
}
