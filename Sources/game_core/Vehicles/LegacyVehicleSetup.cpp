/*
 * Builds legacy physics vehicles out of scene objects. Objects, volumes, joint groups and property
 * records sit in slot tables and are passed around as indices, which the lookups turn into a
 * record or null. The order of calls matters: create the objects, set one up as the vehicle, which
 * gives it a joint group and a car record, then attach the wheels, then set shape, suspension and
 * steering. The last two write the car's wheel record and copy part of it into the wheel's joint.
 * A call that runs short of records logs it and returns early.
 */
#include "LegacyVehicleSetup.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "kmPhys/KmPhysPools.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace LegacyPhysics {
namespace {

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr uint32_t kWheelMask = 1u << KM_JOINT_WHEEL;
constexpr uint32_t kSizeLevelFixedBits = 1u | (1u << 26);
constexpr uint32_t kCreateClearedFlags = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 9);

void LogShortage(const char* what)
{
  KE_LOG_ERROR("LegacyVehicleSetup: no {} record could be had", what);
}

// A slot of the table with a zeroed pooled record of T; -1 (slot given back)
// when either cannot be had.
template <typename T>
int32_t TakeSlotRecord(KmSlotTable& table, uint32_t grow)
{
  const int32_t idx = table.GrowBy(grow, true);
  if (idx < 0) return -1;
  T* rec = KmPhysTake<T>(); // the pool marks itself busy while it hands out
  if (!rec) {
    table.Free(idx);
    return -1;
  }
  // All-zero bytes must be a valid empty state of T. The record enters the table only after this,
  // so the slot does not show stale contents.
  std::memset(static_cast<void*>(rec), 0, sizeof(T));
  table.Set(idx, rec);
  return idx;
}

} // namespace

// ---- object-level lookups

_VmObj2_* LegacyObjectSetup::GetObject(int32_t object) const
{
  // Null for a missing table as well as for an invalid index; the methods below test only this
  // result.
  return mObjects && mObjects->IsValid(object) ? static_cast<_VmObj2_*>(mObjects->At(object)) : nullptr;
}

_KmCDVolumeStruc* LegacyObjectSetup::GetVolume(int32_t idx) const
{
  return mCDVolumes && mCDVolumes->IsValid(idx) ? static_cast<_KmCDVolumeStruc*>(mCDVolumes->At(idx)) : nullptr;
}

_KmPhysDynamicProps* LegacyObjectSetup::GetLegacyObjectDynProps(int32_t object) const
{
  const _VmObj2_* obj = GetObject(object);
  return obj && mPhysics ? mPhysics->GetDynamicProps(int32_t(obj->dynPropsIdx)) : nullptr;
}

_KmPhysDynamicProps* LegacyObjectSetup::EnsureLegacyObjectDynProps(int32_t object)
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || !mPhysics) return nullptr;
  // An existing record comes back with its values untouched, so repeated calls are harmless and a
  // caller that wants new values must write them.
  if (_KmPhysDynamicProps* dyn = mPhysics->GetDynamicProps(int32_t(obj->dynPropsIdx))) return dyn;
  const int32_t id = _KmPhysDynamicProps::Alloc(mPhysics->dynamicProps, true);
  if (id < 0) {
    LogShortage("dynamic-properties");
    return nullptr;
  }
  obj->dynPropsIdx = uint32_t(id);
  return mPhysics->GetDynamicProps(id);
}

// Returns the lowest slot whose name begins with the pattern, or -1. A pattern ending in
// "hull/normal" would also accept a name that goes on after it, such as "hull/normal_2".
int32_t LegacyObjectSetup::FindMaterial(const char* pattern) const
{
  if (!mPhysics) return -1;
  const KmSlotTable& t = mPhysics->materials;
  const size_t n = std::strlen(pattern);
  for (uint32_t i = 0; i < t.highWater; ++i) {
    // Slots below highWater can be free, so each is tested before it is read.
    if (!t.IsValid(int32_t(i))) continue;
    const char* name = static_cast<const _KmPhysMaterial*>(t.At(int32_t(i)))->name.Get();
    if (name && std::strncmp(name, pattern, n) == 0) return int32_t(i);
  }
  return -1;
}

// Gives the object two new volumes, one with a plain copy of the hierarchy and one with a
// transformed copy. A null hierarchy still binds two volumes, but empty ones. When the object or
// the volume table is missing, the sphere is returned unwritten.
float* LegacyObjectSetup::SetLegacyObjectCollisionVolume(float sphere[4], int32_t object,
                                                         const VmvHierarchyElm* hierarchy)
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || !mCDVolumes) return sphere;
  // The old volumes go first, so a shortage further down leaves the object with none.
  _VmObj2_::ClearCDVolumes(obj, true);
  sphere[0] = float(obj->bsphere[0]);
  sphere[1] = float(obj->bsphere[1]);
  sphere[2] = float(obj->bsphere[2]);
  sphere[3] = 0.0f;

  int32_t ids[2] = {-1, -1};
  for (int32_t& id : ids) {
    id = TakeSlotRecord<_KmCDVolumeStruc>(*mCDVolumes, 1024);
    // Slot 0 means "no volume" to the scene: keep it taken, use the next one.
    if (id == 0) id = TakeSlotRecord<_KmCDVolumeStruc>(*mCDVolumes, 1024);
  }
  VmvHierarchyElm* copies[2] = {nullptr, nullptr};
  bool ok = ids[0] > 0 && ids[1] > 0;
  if (ok && hierarchy) {
    // Each volume gets a tree of its own, and the caller keeps the one passed in.
    copies[0] = VmvHierarchyElm::CloneTree(hierarchy);
    copies[1] = VmvHierarchyElm::CloneTree(hierarchy);
    ok = copies[0] && copies[1];
    if (ok) VmvHierarchyElm::TransformToWC(hierarchy, copies[1], obj->joint ? obj->joint->local : kIdentity, sphere);
  }
  if (!ok) {
    LogShortage("collision-volume");
    VmvHierarchyElm::ReleaseTree(copies[0]);
    VmvHierarchyElm::ReleaseTree(copies[1]);
    VmScene& scene = KmGetVmScene();
    // Only real slots are given back: -1 means none was had, and slot 0 stays taken.
    for (int32_t id : ids)
      if (id > 0) scene.FreeVolumeSlot(id);
    return sphere;
  }
  for (int k = 0; k < 2; ++k)
    if (copies[k]) GetVolume(ids[k])->SetComplexVolume(1, copies[k]);
  // Bound last, once both volumes are filled, so the object does not refer to a half-made pair.
  _VmObj2_::SetCDVolumes(obj, ids[0], ids[1]);
  return sphere;
}

// ---- vehicle-level lookups

_KmPhysJointGroup* LegacyVehicleSetup::GetJointGroup(int32_t id) const
{
  return mPhysics && mPhysics->jointGroups.IsValid(id)
           ? static_cast<_KmPhysJointGroup*>(mPhysics->jointGroups.At(id))
           : nullptr;
}

// Null when the object carries no car record, which is also how the methods below tell that an
// object has not been set up as a vehicle.
_KmPhysCarProps* LegacyVehicleSetup::GetLegacyObjectCarProps(int32_t object) const
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || !mPhysics) return nullptr;
  const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(obj, kKmPhysCarPropsTag, 0);
  if (!p || !mPhysics->carProps.IsValid(int32_t(p->id))) return nullptr;
  return static_cast<_KmPhysCarProps*>(mPhysics->carProps.At(int32_t(p->id)));
}

// With other false this finds the group owned by the vehicle, with other true the first group
// owned by anything else. It returns the group's id, not its ordinal, and an invalid group ends
// the search with -1.
int32_t LegacyVehicleSetup::FindLegacyObjectJointGroup(int32_t object, int32_t vehicle, bool other) const
{
  _VmObj2_* obj = GetObject(object);
  if (!obj) return -1;
  for (int32_t n = 0;; ++n) {
    const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(obj, kKmPhysJointGroupTag, n);
    if (!p) return -1;
    const _KmPhysJointGroup* g = GetJointGroup(int32_t(p->id));
    if (!g) return -1;
    // The comparison flips with other: for vehicle 7 and owner 7 it is true when other is false
    // and false when other is true.
    if ((g->ownerObj == vehicle) != other) return int32_t(p->id);
  }
}

// Returns 0 both when a fitting group was there already and when one was made, so the id has to be
// looked up afterwards.
int32_t LegacyVehicleSetup::EnsureLegacyObjectJointGroup(int32_t object, bool own)
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || !mPhysics) return -1;
  if (FindLegacyObjectJointGroup(object, object, !own) >= 0) return 0;
  const int32_t id = TakeSlotRecord<_KmPhysJointGroup>(mPhysics->jointGroups, 1024);
  if (id < 0 || _VmObj2_::AddSpecialProps(obj, kKmPhysJointGroupTag, uint32_t(id)) < 0) {
    // The id is valid here when only the link to the object failed; the group would otherwise stay
    // taken with nothing referring to it.
    if (id >= 0) mPhysics->ReleaseJointGroup(id);
    LogShortage("joint-group");
    return -1;
  }
  // An owner of -1 differs from the object's index, so a later call with own false finds this
  // group instead of making another.
  GetJointGroup(id)->ownerObj = own ? object : -1;
  return 0;
}

namespace {

// One walk over the object's groups and their considered joints; visit
// returns true to stop.
template <typename Visit>
_KmPhysJoint* WalkJoints(const LegacyVehicleSetup& s, _VmObj2_* obj, int32_t owner, int32_t first, uint32_t kindMask,
                         Visit visit)
{
  // Runs on across the groups and is not reset for each, so a joint's ordinal counts all earlier
  // joints that passed the same filters.
  int32_t considered = 0;
  for (int32_t n = 0;; ++n) {
    const _VmObjSpecialProps_* p = _VmObj2_::FindSpecialProps(obj, kKmPhysJointGroupTag, n);
    if (!p) return nullptr;
    const _KmPhysJointGroup* g = s.GetJointGroup(int32_t(p->id));
    if (!g) return nullptr;
    // A skipped group still raises n, so the group ordinal is its place among all groups of the
    // object.
    if (owner != -1 && g->ownerObj != owner) continue;
    for (const KmPhysJointChain* c = g->joints; c; c = c->next) {
      _KmPhysJoint* j = c->value;
      if (!j || (j->kind & 0x1F) > 31 || !((kindMask >> (j->kind & 0x1F)) & 1u)) continue;
      if (first != -1 && j->obj1Idx != first) continue;
      // The chain's next link is read after the visit, so visit must not unlink the joint when it
      // returns false.
      if (visit(j, n, int32_t(p->id), considered)) return j;
      ++considered;
    }
  }
}

} // namespace

// Here second must match exactly; -1 is no wildcard as it is for owner and first. The joint
// ordinal handed out can be passed to GetLegacyObjectJoint as n with the same filters. The outputs
// stay unwritten when nothing is found.
_KmPhysJoint* LegacyVehicleSetup::FindLegacyObjectJoint(int32_t object, int32_t second, int32_t owner, int32_t first,
                                                        uint32_t kindMask, int32_t* groupOrdinal, int32_t* groupId,
                                                        int32_t* jointOrdinal) const
{
  _VmObj2_* obj = GetObject(object);
  if (!obj) return nullptr;
  return WalkJoints(*this, obj, owner, first, kindMask, [&](_KmPhysJoint* j, int32_t gOrd, int32_t gId, int32_t k) {
    if (j->obj2Idx != second) return false;
    if (groupOrdinal) *groupOrdinal = gOrd;
    if (groupId) *groupId = gId;
    if (jointOrdinal) *jointOrdinal = k;
    return true;
  });
}

int32_t LegacyVehicleSetup::CountLegacyObjectJoints(int32_t object, int32_t owner, int32_t first, int32_t second,
                                                    uint32_t kindMask) const
{
  _VmObj2_* obj = GetObject(object);
  if (!obj) return 0;
  int32_t count = 0;
  WalkJoints(*this, obj, owner, first, kindMask, [&](_KmPhysJoint* j, int32_t, int32_t, int32_t) {
    if (second == -1 || j->obj2Idx == second) ++count;
    // Returning false for each joint keeps the walk going to the end, so its result is null and
    // only count matters.
    return false;
  });
  return count;
}

// n counts the joints that pass the filters, from 0 and across groups. The outputs are written
// only when that joint exists.
_KmPhysJoint* LegacyVehicleSetup::GetLegacyObjectJoint(int32_t object, int32_t n, int32_t owner, int32_t first,
                                                       uint32_t kindMask, int32_t* groupOrdinal, int32_t* groupId,
                                                       int32_t* second) const
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || n < 0) return nullptr;
  return WalkJoints(*this, obj, owner, first, kindMask, [&](_KmPhysJoint* j, int32_t gOrd, int32_t gId, int32_t k) {
    if (k != n) return false;
    if (groupOrdinal) *groupOrdinal = gOrd;
    if (groupId) *groupId = gId;
    if (second) *second = j->obj2Idx;
    return true;
  });
}

// ---- objects

int32_t LegacyVehicleSetup::CreateLegacyObject(const char* name, const float transform[16], int32_t radius)
{
  if (!mObjects) return -1;
  const int32_t idx = mObjects->GrowBy(1024, true);
  if (idx < 0) {
    LogShortage("object slot");
    return -1;
  }
  _VmObj2_* obj = _VmObj2_::Alloc(true);
  if (!obj || _VmObj2_::CreateJointf(obj, kIdentity, false) < 0) {
    // The slot is still empty at this point, so object and slot are given back separately.
    if (obj) _VmObj2_::Release(obj);
    mObjects->Free(idx);
    LogShortage("object");
    return -1;
  }
  mObjects->Set(idx, obj);
  // Marks the object as having no dynamic record; EnsureLegacyObjectDynProps makes one when it is
  // first needed.
  obj->dynPropsIdx = _VmObj2_::kNoDynProps;
  obj->materialId = ~0u;

  // The size level follows the highest set bit of 3.2 times the radius. A radius of 100000 gives
  // 320000, highest bit 18, level 17; a radius of 8192 gives bit 14 and is raised to the minimum
  // of 16. A radius of zero or less keeps level 20.
  const int64_t x = int64_t(double(radius) * 1.6 * 2.0);
  int32_t level = 20;
  if (x > 0) {
    const int32_t h = 31 - std::countl_zero(uint32_t(x));
    level = std::clamp(h - 1, 16, 20);
  }
  _VmObj2_::SetOidx(obj, idx);
  obj->cellInfo = kSizeLevelFixedBits | uint32_t(level) << 3 | uint32_t(level + 3) << 8;

  obj->flags = (obj->flags & ~kCreateClearedFlags) | 1u;
  if (name) obj->name.Set(name);
  _VmObj2_::CreateJointf(obj, transform ? transform : kIdentity, false);
  // Written by hand so that the world matrix agrees with the local one from the start.
  std::memcpy(obj->joint->world, transform ? transform : kIdentity, sizeof obj->joint->world);
  _VmObj2_::ClearCDVolumes(obj, false);

  if (obj->SimpleType() != 1) {
    const float* m = transform ? transform : kIdentity;
    // The matrices are column-major, so elements 12 to 14 are the translation; the cast drops its
    // fraction.
    for (int k = 0; k < 3; ++k) obj->bsphere[k] = int32_t(m[12 + k]);
    obj->bsphere[3] = radius;
  }
  return idx;
}

// Moves the object between domains by removing it, exchanging its kinetic record and adding it
// again. A domain above the static one makes it stepped, with a newly allocated record even if it
// had one before.
void LegacyVehicleSetup::SetLegacyObjectDomain(int32_t object, int32_t domain)
{
  _VmObj2_* obj = GetObject(object);
  if (!obj || !mPhysics) return;
  _KmPhysSimParams* sp = &mPhysics->simParams;
  const bool stepped = domain > KMPHYS_STATIC_DOMAIN_ID;
  // Leaving the domain gives the kinetic record back; a static object keeps
  // its record, so it leaves its bucket by hand first.
  _KmPhysKineticProps* kept = nullptr;
  if (!stepped && obj->kinetic) {
    // The bucket is found through the record's domain, so this must come before the record is
    // detached.
    KmIntChain::Remove(sp->Domain(obj->kinetic->domain).BucketOf(object), object);
    kept = obj->kinetic;
    obj->kinetic = nullptr;
  }
  KmPhysRemoveObject(sp, object, true, false, false);
  if (stepped) {
    obj->kinetic = _KmPhysKineticProps::Alloc();
    if (!obj->kinetic) {
      LogShortage("kinetic");
      return;
    }
    obj->kinetic->domain = sp->Clamp(domain);
    obj->kinetic->stepEnabled = 1;
  } else {
    obj->kinetic = kept;
  }
  // The object is already out of its old domain here, so a failure leaves it in none.
  if (!EnsureLegacyObjectDynProps(object)) return;
  obj->flags |= _VmObj2_::kSimulatedFlag;
  KmPhysAddObject(sp, object, stepped, false);
}

// Makes the joint group first, then the car record with neutral wheels. An object that already has
// a car record keeps it unchanged, forceFactor included.
void LegacyVehicleSetup::SetupLegacyObjectAsVehicle(int32_t vehicle, float forceFactor)
{
  _VmObj2_* obj = GetObject(vehicle);
  if (!obj || !mPhysics) return;
  if (EnsureLegacyObjectJointGroup(vehicle, true) < 0) return;
  if (GetLegacyObjectCarProps(vehicle)) return;
  const int32_t id = KmPhysAllocCarProps(mPhysics->carProps, true);
  if (id < 0 || _VmObj2_::AddSpecialProps(obj, kKmPhysCarPropsTag, uint32_t(id)) < 0) {
    if (id >= 0) mPhysics->ReleaseCarProps(id);
    LogShortage("car");
    return;
  }
  _KmPhysCarProps* car = static_cast<_KmPhysCarProps*>(mPhysics->carProps.At(id));
  // Stands only when the vehicle has no dynamic record; otherwise the last line replaces it by
  // forceFactor times the mass. The mass should therefore be computed before this call.
  car->massCf = 100000.0f;
  car->scale = 1.0f;
  car->flags = 0;
  car->wheelCount = 0;
  using namespace LegacyWheel;
  // All records are filled, not just those of attached wheels. The defaults agree with each other:
  // travel from -0.5 to 0.5 is a range of 1, so its inverse is 1.
  for (_KmPhysWheelProps& w : car->wheels) {
    SetSampled(w, 0);
    SetTireMaterial(w, 0);
    std::fill(std::begin(w.state), std::end(w.state), 0.0f);
    w.state[kWheelFactor] = 1.0f;
    w.state[kValueF] = 1.0f;
    w.state[kTravel + 0] = -0.5f;
    w.state[kTravel + 2] = 0.5f;
    w.state[kInvTravelRange] = 1.0f;
    w.state[kValues + 2] = 1.0f;
    w.state[kSuspVector + 0] = 0.1f;
    w.state[kSuspVector + 2] = 1.0f;
    for (int k = 0; k < 3; ++k) w.state[kSuspCoef + k] = 1.0f;
  }
  car->pivotCount = 0;
  car->tail[0] = car->tail[1] = 0.0f;
  if (const _KmPhysDynamicProps* dyn = GetLegacyObjectDynProps(vehicle)) car->massCf = forceFactor * dyn->mass;
}

// A null hierarchy replaces the volumes by two empty ones; the sphere is only there to satisfy the
// call.
void LegacyVehicleSetup::ClearWheelCollisionVolume(int32_t object)
{
  float sphere[4];
  SetLegacyObjectCollisionVolume(sphere, object, nullptr);
}

void LegacyVehicleSetup::ClearPivotedPartCollisionVolume(int32_t object)
{
  float sphere[4];
  SetLegacyObjectCollisionVolume(sphere, object, nullptr);
}

// Computes inverse(vehicle) * child from the local matrices, an object without a joint counting as
// identity. Without rotation, a vehicle at x = 10 and a child at x = 12 give a translation of 2.
// The child's matrix is read while out is written, so out must not be that matrix.
void LegacyVehicleSetup::RelativeTransform(int32_t vehicle, int32_t child, float out[16]) const
{
  const _VmObj2_* v = GetObject(vehicle);
  const _VmObj2_* c = GetObject(child);
  const float* a = v && v->joint ? v->joint->local : kIdentity;
  const float* b = c && c->joint ? c->joint->local : kIdentity;
  // The inverse of a rigid transform: transposed rotation, translation -R^T t.
  float inv[16] = {};
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) inv[col * 4 + row] = a[row * 4 + col];
  for (int row = 0; row < 3; ++row)
    inv[12 + row] = -(inv[row] * a[12] + inv[4 + row] * a[13] + inv[8 + row] * a[14]);
  inv[15] = 1.0f;
  for (int col = 0; col < 4; ++col)
    for (int row = 0; row < 4; ++row) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += inv[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = s;
    }
}

// The vehicle must have been set up before, or its group and car record are missing and the result
// is -1. Attaching the same wheel again makes no second joint but takes its transform anew and
// resets its damper and steering values.
int32_t LegacyVehicleSetup::AttachLegacyObjectAsWheel(int32_t vehicle, int32_t wheel)
{
  _VmObj2_* w = GetObject(wheel);
  const int32_t g = FindLegacyObjectJointGroup(vehicle, vehicle, false);
  _KmPhysJointGroup* group = GetJointGroup(g);
  _KmPhysCarProps* car = GetLegacyObjectCarProps(vehicle);
  if (!w || !group || !car) return -1;
  const int32_t wg = FindLegacyObjectJointGroup(wheel, vehicle, false);
  if (wg < 0) {
    // The wheel gets the id of the vehicle's own group, so both objects refer to one group and its
    // joints.
    if (_VmObj2_::AddSpecialProps(w, kKmPhysJointGroupTag, uint32_t(g)) < 0) {
      LogShortage("special-properties");
      return -1;
    }
  } else if (wg != g) {
    KE_LOG_ERROR("Error: wheel and vehicle joined with two separate joint groups - this may be fine in the future "
                 "(too many joints to use with a single one) but not accepted now!");
    return -1;
  }
  _KmPhysJoint* joint = nullptr;
  // Looks for a joint with this wheel first, so wheelCount rises only when a joint is really
  // added.
  if (_KmPhysJointGroup::FindJointsOf(group, &joint, 1, wheel) < 1) {
    joint = _KmPhysJointGroup::AddJoint(group, KM_JOINT_WHEEL);
    if (!joint) {
      LogShortage("joint");
      return -1;
    }
    // The vehicle goes first and the wheel second; the wheel lookups in the setters below filter
    // on the vehicle as first object.
    _KmPhysJoint::SetObjects(joint, vehicle, wheel);
    ++car->wheelCount;
  }
  // The joint found above can be of another kind, whose data must not be read as wheel data.
  if (joint->kind == KM_JOINT_WHEEL && joint->data) {
    auto* d = joint->Data<_KmPhysJointWheel>();
    RelativeTransform(vehicle, wheel, d->transform);
    d->damper.value = 0.0f;
    d->damper.axis = 1;
    d->steer.value = 0.0f;
    d->steer.limits[0] = 1.0f; // the steering sign
    d->steer.axis = 0;
    d->rot.axis = 2;
  }
  return 0;
}

_KmPhysWheelProps* LegacyVehicleSetup::Wheel(int32_t vehicle, int32_t wheel) const
{
  _KmPhysCarProps* car = GetLegacyObjectCarProps(vehicle);
  // Checked against the fixed array size and not wheelCount, so a wheel record can be filled
  // before its wheel is attached. The joint part of the setters is then skipped.
  if (!car || wheel < 0 || wheel >= _KmPhysCarProps::kWheels) return nullptr;
  return &car->wheels[wheel];
}

void LegacyVehicleSetup::SetWheelShape(int32_t vehicle, int32_t wheel, float radius, float thickness, float width,
                                       const float coefficients[3], float factor, bool clearContact)
{
  using namespace LegacyWheel;
  _KmPhysWheelProps* w = Wheel(vehicle, wheel);
  if (!w) return;
  w->state[kRadius] = radius;
  SetU(*w, kCleared, 0);
  w->state[kRimRadius] = radius - thickness;
  // The floor avoids a division by zero: thickness 0.1 gives 10, thickness 0 gives 1000.
  w->state[kInvThickness] = 1.0f / std::max(thickness, 0.001f);
  w->state[kTireWidth] = width;
  for (int k = 0; k < 3; ++k) w->state[kTireCoef + k] = coefficients[k];
  w->state[kWheelFactor] = factor;
  // Optional, so that a wheel can be given a new shape while it keeps its current contact.
  if (clearContact) SetU(*w, kContact, uint32_t(-1));
}

void LegacyVehicleSetup::SetWheelSuspension(int32_t vehicle, int32_t wheel, float scale, float value,
                                            const float travel[3], const float vector[4], const float coefficients[3])
{
  using namespace LegacyWheel;
  _KmPhysWheelProps* w = Wheel(vehicle, wheel);
  if (!w) return;
  for (int k = 0; k < 3; ++k) w->state[kTravel + k] = scale * travel[k];
  // Taken from the scaled travel, so it has to follow the loop above. Scale 1 with travel from
  // -0.2 to 0.3 gives a range of 0.5 and an inverse of 2.
  w->state[kInvTravelRange] = 1.0f / std::max(w->state[kTravel + 2] - w->state[kTravel], 0.001f);
  w->state[kCompression] = 0.0f;
  for (int k = 0; k < 4; ++k) w->state[kSuspVector + k] = vector[k];
  for (int k = 0; k < 3; ++k) w->state[kSuspCoef + k] = coefficients[k];
  w->state[kSuspValue] = value;
  // The wheel number serves twice, as index of the wheel record and as ordinal among the vehicle's
  // wheel joints, so the two orders have to agree.
  _KmPhysJoint* j = GetLegacyObjectJoint(vehicle, wheel, vehicle, vehicle, kWheelMask, nullptr, nullptr, nullptr);
  if (j && j->kind == KM_JOINT_WHEEL && j->data) {
    auto* d = j->Data<_KmPhysJointWheel>();
    // The joint holds lengths in 1/8192 m while the wheel record holds metres: a limit of -0.2
    // becomes -1638.4. Both copies must be changed together.
    for (int k = 0; k < 3; ++k) d->damper.limits[k] = w->state[kTravel + k] * 8192.0f;
    d->damper.value = w->state[kCompression] * 8192.0f;
  }
}

void LegacyVehicleSetup::SetWheelSteering(int32_t vehicle, int32_t wheel, bool steerable, const float limits[2],
                                          float rate1, float rate2, float angle)
{
  using namespace LegacyWheel;
  _KmPhysWheelProps* w = Wheel(vehicle, wheel);
  if (!w) return;
  // Bit 1 ends up cleared either way and bit 0 follows steerable; the higher bits are kept.
  uint32_t flags = GetU(*w, kSteerFlags) & ~2u;
  flags = steerable ? (flags | 1u) : (flags & ~3u);
  SetU(*w, kSteerFlags, flags);
  w->state[kSteerLimits] = limits[0];
  w->state[kSteerLimits + 1] = limits[1];
  w->state[kSteerAngle] = angle;
  w->state[kSteerRate1] = rate1;
  w->state[kSteerRate2] = rate2;
  _KmPhysJoint* j = GetLegacyObjectJoint(vehicle, wheel, vehicle, vehicle, kWheelMask, nullptr, nullptr, nullptr);
  if (j && j->kind == KM_JOINT_WHEEL && j->data) {
    auto* d = j->Data<_KmPhysJointWheel>();
    // This entry holds the sign and not a limit; the steering limits go only into the wheel
    // record. Attaching sets it to 1, and a wheel that does not steer gets -1 here.
    d->steer.limits[0] = (flags & 3u) == 1u ? 1.0f : -1.0f;
    d->steer.value = angle;
  }
}

} // namespace LegacyPhysics
