// The wheel and pivoted-part builders and the six demo vehicle presets.
#include "LegacyVehicleSetup.h"

#include "game_core/Query/KmVolumeIsect.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmJoint.h"
#include "km_t/KmLegacyScene.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmVolumeCD/KmCDVolume.h"
#include "km_t/TLogStream.h"

#include <cstring>
#include <string>
#include <vector>

namespace LegacyPhysics {
namespace {

// Builds the six demo vehicles as legacy scene objects joined to one another. A preset hands a
// table of capsules to BuildHull, which makes the hull, its collision volume and its car record;
// wheels and, for the tank, two pivoted parts are then attached. The hull must come first, since
// both attach methods refuse a vehicle without a car record before they create a part.
// CreateJoinedPart makes the separate object behind a wheel or part. Capsules and hull
// translations are in scene units, 8192 per metre, while wheel positions and tyre sizes are in
// metres.
constexpr const char* kJoinedPartWarning =
  "Warning: possible problem here - kin in included, but wheel should not enter simulation as cldr (see "
  "KMPHYS_STATIC_DOMAIN_ID above) - that feels dirty and also it needs to be tested against the older legacy "
  "vehicles (whether this is the right way actually).\n";

// The translation sits in elements 12 to 14. The scale turns the caller's unit into scene units: x
// = 0.5 with scale 8192 gives m[12] = 4096, while BuildHull passes 1 because its presets are in
// scene units already.
void Translation(float m[16], const float pos[3], float scale)
{
  static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::memcpy(m, kIdentity, sizeof kIdentity);
  for (int k = 0; k < 3; ++k) m[12 + k] = pos[k] * scale;
}

// Runs from start along +x; BuildHull supplies that direction, so a table row holds no axis.
struct Capsule
{
  float start[3];
  float length;
  float radius;
};

// One pair of wheels, d to either side of z = 0. The place is in the scene, not relative to the
// hull's translation, so a change to a preset's translation does not carry its wheels along.
struct WheelPos
{
  float x, y, d;
};

} // namespace

struct DemoVehicleSetup::WheelArgs
{
  float tireMass;
  float wheelFactor;
  float suspensionValue;
  float travel[3];
  float vector[4];
};

// Takes pos in metres but radius in scene units. The object goes into the static domain while its
// kinetic record names simParams.lo, the same domain BuildHull gives the hull.
int32_t LegacyVehicleSetup::CreateJoinedPart(const char* name, const float pos[3], int32_t radius, bool wheel)
{
  float m[16];
  Translation(m, pos, 8192.0f);
  const int32_t part = CreateLegacyObject(name, m, radius);
  if (part < 0) return -1;
  // Each kind through its own virtual, so that a derived set-up can treat them apart.
  if (wheel)
    ClearWheelCollisionVolume(part);
  else
    ClearPivotedPartCollisionVolume(part);
  SetLegacyObjectDomain(part, KMPHYS_STATIC_DOMAIN_ID);
  gLog.SetAttr(14) << kJoinedPartWarning;
  gLog.SetAttr(7);
  _VmObj2_* obj = GetObject(part);
  // A record the object already has is kept. The test after it covers an allocation that gives
  // none: the part then stays without kinetics.
  if (!obj->kinetic) obj->kinetic = _KmPhysKineticProps::Alloc();
  if (obj->kinetic) obj->kinetic->domain = mPhysics->simParams.lo;
  return part;
}

// Once the part is made, its index is returned even if a later step fails, so a result of 0 or
// more tells that the wheel object exists, not that it is joined or has a wheel record.
int32_t DemoVehicleSetup::AttachWheel(int32_t vehicle, const char* name, const float pos[3], bool front,
                                      float tireDiameter, float rimDiameter, float tireWidth, const WheelArgs& a)
{
  if (!GetLegacyObjectCarProps(vehicle)) return -1;
  // The radius is 0.6 of the diameter, a little over half: a 1.3 m tyre gives 1.3 * 0.6 * 8192 =
  // 6389.76, cut to 6389 units, against 5324.8 for the tyre itself.
  const int32_t wheel = CreateJoinedPart(name, pos, int32_t(tireDiameter * 0.6f * 8192.0f), true);
  if (wheel < 0) return -1;
  SetupLegacyObjectAsTire(wheel, tireDiameter, a.tireMass);
  if (AttachLegacyObjectAsWheel(vehicle, wheel) < 0) return wheel;

  int32_t ordinal = -1;
  // The joint's ordinal becomes the index into the car's wheel records, so it can be asked for
  // only after the joining. The range test below keeps a wheel beyond kWheels from reaching past
  // those records.
  FindLegacyObjectJoint(vehicle, wheel, vehicle, vehicle, 1u << KM_JOINT_WHEEL, nullptr, nullptr, &ordinal);
  if (ordinal < 0 || ordinal >= _KmPhysCarProps::kWheels) return wheel; // joined, but no wheel record
  LegacyWheel::SetIndex(*Wheel(vehicle, ordinal), uint32_t(ordinal));

  static constexpr float kTireCoef[3] = {0.03f, 3.0f, 7.0f};
  // The second measure is the height of the tyre above its rim: 1.3 m on a 0.8 m rim gives a
  // radius of 0.65 and a height of 0.25.
  SetWheelShape(vehicle, ordinal, tireDiameter / 2, (tireDiameter - rimDiameter) / 2, tireWidth, kTireCoef,
                a.wheelFactor, true);
  LegacyWheel::SetTireMaterial(*Wheel(vehicle, ordinal), int32_t(GetObject(wheel)->materialId));
  static constexpr float kSuspCoef[3] = {3.0f, 3.0f, 0.0f};
  SetWheelSuspension(vehicle, ordinal, tireDiameter / 2, a.suspensionValue, a.travel, a.vector, kSuspCoef);
  // Radians: 36 degrees to either side; the two values passed after the limits are 54 and 90
  // degrees.
  static constexpr float kLimits[2] = {-0.62831855f, 0.62831855f};
  SetWheelSteering(vehicle, ordinal, front, kLimits, 0.94247788f, 1.5707964f, 0.0f);
  return wheel;
}

int32_t DemoVehicleSetup::AttachLightWheel(int32_t vehicle, const char* name, const float pos[3], bool front,
                                           float tireDiameter, float rimDiameter, float tireWidth,
                                           float suspensionValue, float wheelFactor)
{
  const WheelArgs a{20.0f, wheelFactor, suspensionValue, {-0.17f, 0.0f, 0.83f}, {0, 0, 0.75f, 0}};
  return AttachWheel(vehicle, name, pos, front, tireDiameter, rimDiameter, tireWidth, a);
}

int32_t DemoVehicleSetup::AttachHeavyWheel(int32_t vehicle, const char* name, const float pos[3], bool front,
                                           float tireDiameter, float rimDiameter, float tireWidth, int32_t divisor)
{
  // With the number of wheels as divisor the shares add up to 4: four wheels get 1 each, six get
  // 0.667. A divisor of 0 gives 0 instead of a division by zero.
  const float share = divisor != 0 ? 4.0f / float(divisor) : 0.0f;
  const WheelArgs a{70.0f, 1.0f, 0.225f, {-0.1f, 0.0f, 0.63f}, {0, 0, share, 0}};
  return AttachWheel(vehicle, name, pos, front, tireDiameter, rimDiameter, tireWidth, a);
}

// Joins the part through the first joint group on the vehicle's property chain and gives the part
// the same group id, so that a search from either object reaches the joint.
int32_t DemoVehicleSetup::AttachPivotedPart(int32_t vehicle, const char* name, const float pos[3])
{
  _KmPhysCarProps* car = GetLegacyObjectCarProps(vehicle);
  _VmObj2_* v = GetObject(vehicle);
  if (!car || !v) return -1;
  const _VmObjSpecialProps_* first = _VmObj2_::FindSpecialProps(v, kKmPhysJointGroupTag, 0);
  const int32_t g = first ? int32_t(first->id) : -1;
  _KmPhysJointGroup* group = GetJointGroup(g);
  if (!group) return -1;

  const int32_t part = CreateJoinedPart(name, pos, 19660, false);
  if (part < 0) return -1;
  RecomputePivotedPartDynProps(part, 10000, 1.0f, 1.0f);
  _KmPhysJoint* joint = _KmPhysJointGroup::AddJoint(group, KM_JOINT_PIVOTED);
  if (!joint || _VmObj2_::AddSpecialProps(GetObject(part), kKmPhysJointGroupTag, uint32_t(g)) < 0) {
    KE_LOG_ERROR("LegacyVehicleSetup: no joint record could be had");
    return -1;
  }
  _KmPhysJoint::SetObjects(joint, vehicle, part);
  if (auto* d = joint->Data<_KmPhysJointPivoted>()) {
    // Taken from where the two objects stand now, so the part must be in its place before it is
    // joined.
    RelativeTransform(vehicle, part, d->transform);
    d->pivot[0] = 0.0f;
    d->rot.axis = 1;
  }
  // Records fill in the order of the calls, and _CtrlMMTankProc drives record 0 as the turret and
  // record 1 as the cannon. When all kPivots records are in use, a further part keeps its joint
  // but gets no record. The limits are 60 degrees to either side, in radians.
  if (car->pivotCount < uint32_t(_KmPhysCarProps::kPivots)) {
    _KmPhysPivotProps& p = car->pivots[car->pivotCount++];
    p.flags |= 1u;
    p.limits[0] = -1.0471976f;
    p.limits[1] = 1.0471976f;
    p.state = 0;
    LegacyPivot::SetRates(p, 2.0943952f, 2.0943952f);
  }
  return -1;
}

namespace {

// Filled by position. The scale is applied to the capsules but not to the translation, which must
// be given scaled already: the van takes the rover's capsules at 0.8, and its 2621.44 is the
// rover's 3276.8 * 0.8.
struct Preset
{
  std::vector<Capsule> capsules;
  float scale; // 0: none
  float translation[3];
  float inertiaFactor;
  float forceFactor;
};

// The hull of a preset: object, volume, domain, dynamic properties and car
// record; its index, or -1.
int32_t BuildHull(DemoVehicleSetup& s, const char* name, const Preset& p)
{
  // The list stays BuildHull's own: it is released on both failures and, once the collision volume
  // has been made from it, on success.
  VmvHierarchyElm* root = nullptr;
  VmvHierarchyElm* last = nullptr;
  for (const Capsule& c : p.capsules) {
    const float k = p.scale > 0.0f ? p.scale : 1.0f;
    VmvCapsf32 caps;
    KmCapsuleFromSegment(caps, {{c.start[0], c.start[1], c.start[2]}, {1.0f, 0.0f, 0.0f}, c.length, c.radius}, k);
    VmvHierarchyElm* e = VmvHierarchyElm::Create(VmvHierarchyElm::kCaps, nullptr, nullptr, &caps);
    if (!e) {
      VmvHierarchyElm::ReleaseTree(root);
      KE_LOG_ERROR("LegacyVehicleSetup: no hierarchy record could be had");
      return -1;
    }
    (last ? last->next : root) = e;
    last = e;
  }
  float sphere[4];
  s.ComputeBoundingSphere(sphere, root);
  const float r = sphere[3];
  float m[16];
  Translation(m, p.translation, 1.0f);
  const int32_t hull = s.CreateLegacyObject(name, m, int32_t(r * 1.6f * 0.6f * 8192.0f));
  if (hull < 0) {
    VmvHierarchyElm::ReleaseTree(root);
    return -1;
  }
  _VmObj2_* obj = s.GetObject(hull);
  if (obj->SimpleType() != 1) {
    // The sphere was computed from the capsules in the hull's own frame, so the translation is
    // added to get its centre in the scene.
    for (int k = 0; k < 3; ++k) obj->bsphere[k] = int32_t(m[12 + k] + sphere[k]);
    obj->bsphere[3] = int32_t(r);
  }
  float wc[4];
  s.SetLegacyObjectCollisionVolume(wc, hull, root);
  VmvHierarchyElm::ReleaseTree(root);
  s.SetLegacyObjectDomain(hull, s.mPhysics->simParams.lo);
  s.RecomputeHullDynProps(hull, 10000, 1.0f, p.inertiaFactor);
  s.SetupLegacyObjectAsVehicle(hull, p.forceFactor);
  return hull;
}

// A null name counts as empty and gives "/wheel0"; "van" with 2 gives "van/wheel2".
std::string WheelName(const char* name, int k)
{
  return std::string(name ? name : "") + "/wheel" + std::to_string(k);
}

// Wheel positions: each pair at (x, y, -d) then (x, y, +d).
std::vector<float> Positions(std::initializer_list<WheelPos> pairs)
{
  std::vector<float> out;
  // Flat triples, so wheel k starts at k * 3 and wheels 0 and 1 are the first pair listed. The
  // presets mark the front wheels with k < 2, so the front pair must come first.
  for (const WheelPos& w : pairs)
    for (float z : {-w.d, w.d}) out.insert(out.end(), {w.x, w.y, z});
  return out;
}

std::vector<Capsule> ThreeAlongZ(float x, float y, float dz, float length, float radius)
{
  return {{{x, y, -dz}, length, radius}, {{x, y, 0.0f}, length, radius}, {{x, y, dz}, length, radius}};
}

} // namespace

void DemoVehicleSetup::CreateDemoTank(const char* name)
{
  const Preset p{ThreeAlongZ(-20480.0f, 10649.6f, 5406.72f, 40960.0f, 4915.2f), 0.0f, {0, 0, 0}, 1.1f, 70.0f};
  const int32_t hull = BuildHull(*this, name, p);
  if (hull < 0) return;
  const std::vector<float> pos = Positions({{1.29011f, 0.534431f, 0.75226f}, {-1.29011f, 0.534431f, 0.75226f}});
  for (size_t k = 0; k < pos.size() / 3; ++k)
    AttachHeavyWheel(hull, WheelName(name, int(k)).c_str(), &pos[k * 3], k < 2, 1.3f, 0.8f, 0.4f, 4);
  const float origin[3] = {0, 0, 0};
  const std::string base = name ? name : "";
  // The turret goes before the cannon because the control step tells the two apart by order alone.
  AttachPivotedPart(hull, (base + "/turret").c_str(), origin);
  AttachPivotedPart(hull, (base + "/cannon").c_str(), origin);
}

void DemoVehicleSetup::CreateDemoCar(const char* name)
{
  const Preset p{ThreeAlongZ(-12288.0f, -819.2f, 5406.72f, 24576.0f, 2703.36f), 0.0f, {0, 4096, 0}, 1.1f, 40.0f};
  const int32_t hull = BuildHull(*this, name, p);
  if (hull < 0) return;
  const std::vector<float> pos = Positions({{1.2f, -0.2f, 0.7f}, {-1.0f, -0.2f, 0.7f}});
  for (size_t k = 0; k < pos.size() / 3; ++k)
    AttachLightWheel(hull, WheelName(name, int(k)).c_str(), &pos[k * 3], k < 2, 0.7f, 0.3f, 0.2f, 0.125f, 1.0f);
}

void DemoVehicleSetup::CreateDemoRover(const char* name)
{
  const Preset p{ThreeAlongZ(-20480.0f, 2048.0f, 7372.8f, 37683.2f, 3686.4f), 1.0f, {0, 3276.8f, 0}, 1.1f, 40.0f};
  const int32_t hull = BuildHull(*this, name, p);
  if (hull < 0) return;
  const std::vector<float> pos = Positions({{1.65f, -0.1f, 0.9f}, {-1.15f, -0.1f, 0.9f}});
  for (size_t k = 0; k < pos.size() / 3; ++k)
    AttachLightWheel(hull, WheelName(name, int(k)).c_str(), &pos[k * 3], k < 2, 0.6f, 0.35f, 0.45f, 0.25f,
                     k < 2 ? 1.0f : 0.5f);
}

void DemoVehicleSetup::CreateDemoVan(const char* name)
{
  const Preset p{ThreeAlongZ(-20480.0f, 2048.0f, 7372.8f, 37683.2f, 3686.4f), 0.8f, {0, 2621.44f, 0}, 1.1f, 100.0f};
  const int32_t hull = BuildHull(*this, name, p);
  if (hull < 0) return;
  const std::vector<float> pos = Positions({{1.084f, 0.0f, 0.9328f}, {-1.8304f, 0.08f, 0.96f}});
  for (size_t k = 0; k < pos.size() / 3; ++k)
    AttachLightWheel(hull, WheelName(name, int(k)).c_str(), &pos[k * 3], k < 2, 1.04f, 0.48f, 0.432f, 0.125f, 1.0f);
}

void DemoVehicleSetup::CreateDemoTruck(const char* name)
{
  // One thick capsule in the middle, two long ones beside it and three short ones further forward.
  // At 0.7 the long ones come to 47513.6 * 0.7 = 33259.52 units, about 4.06 m.
  const Preset p{{{{-5734.4f, 16998.4f, 0.0f}, 11468.8f, 9830.4f},
                  {{-27033.6f, 25395.2f, -8683.52f}, 47513.6f, 8192.0f},
                  {{-27033.6f, 25395.2f, 8683.52f}, 47513.6f, 8192.0f},
                  {{20480.0f, 24576.0f, -8683.52f}, 9830.4f, 4096.0f},
                  {{20480.0f, 24576.0f, 0.0f}, 9830.4f, 4096.0f},
                  {{20480.0f, 24576.0f, 8683.52f}, 9830.4f, 4096.0f}},
                 0.7f,
                 {0, -3440.64f, 0},
                 1.5f,
                 140.0f};
  const int32_t hull = BuildHull(*this, name, p);
  if (hull < 0) return;
  const std::vector<float> pos = Positions({{2.345f, 0.21f, 1.47f}, {-2.065f, 0.21f, 1.75f}});
  for (size_t k = 0; k < pos.size() / 3; ++k)
    AttachHeavyWheel(hull, WheelName(name, int(k)).c_str(), &pos[k * 3], k < 2, 1.47f, 1.26f, 0.7f, 4);
}

void DemoVehicleSetup::CreateDemoSixWheeler(const char* name)
{
  const Preset p{{{{-24576.0f, 16998.4f, 0.0f}, 49152.0f, 9830.4f}}, 0.0f, {0, -1638.4f, 0}, 1.1f, 100.0f};
  const int32_t hull = BuildHull(*this, name, p);
  if (hull < 0) return;
  const std::vector<float> pos = Positions({{2.7f, 0.5f, 1.4f}, {-1.3f, 0.5f, 1.4f}, {-3.2f, 0.5f, 1.4f}});
  // The divisor follows the wheel count here; a preset with another number of wheels has to change
  // both together.
  for (size_t k = 0; k < pos.size() / 3; ++k)
    AttachHeavyWheel(hull, WheelName(name, int(k)).c_str(), &pos[k * 3], k < 2, 1.55f, 1.0f, 0.67f, 6);
}

} // namespace LegacyPhysics
