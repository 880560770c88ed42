// Assembly of legacy physics vehicles out of legacy scene objects.
//
// A set-up object is a stateless tool pointed at the legacy scene's object and
// collision-volume tables and at the physics world: it creates objects, gives
// them collision volumes, files them into step domains, joins wheels and
// pivoted parts to a hull and fills the hull's car record. Everything it makes
// belongs to the scene and the world and outlives it, so callers build one on
// the stack for one task. The scene operations it calls act on the one legacy
// scene, so the tables must be that scene's. Frame thread only.
//
// Positions and sizes in the scene are internal units of 1/8192 m; builder
// arguments are metres. The physics step does not apply joints: wheels,
// turrets and cannons are joined records that the step does not move.
#pragma once

#include "kmPhys/KmPhysJoints.h"
#include "kmPhys/KmPhysVehicles.h"
#include "kmVolumeCD/DebugPrimitive.h"

#include <bit>
#include <cstdint>
#include <vector>

struct _VmObj2_;
struct _KmCDVolumeStruc;
struct _KmPhysDynamicProps;
struct KmSlotTable;
struct VmvHierarchyElm;
class KmPhysWorld;

// Below this a domain id means "in no step domain".
constexpr int32_t KMPHYS_STATIC_DOMAIN_ID = -1024;

// The game core's view of a car record's wheel: the wheel index and the
// sampled flag in head[0], the tire material in head[1], the rest in state
// (u32 fields stored by their bits).
namespace LegacyWheel {
enum : int32_t {
  kTireCoef = 0, // 3
  kTireWidth = 3,
  kRimRadius = 4,
  kRadius = 5,
  kInvThickness = 6,
  kCleared = 7, // u32
  kWheelFactor = 8,
  kContact = 9,    // i32
  kSteerFlags = 10, // u32: bit 0 steerable
  kSteerLimits = 11, // 2
  kSteerAngle = 13,
  kSteerRate1 = 14,
  kSteerRate2 = 15,
  kValueU = 16, // u32
  kValueF = 17,
  kTravel = 18, // 3: lowest, rest, highest
  kInvTravelRange = 21,
  kCompression = 22,
  kValues = 23,     // 3
  kSuspVector = 26, // 4
  kSuspCoef = 30,   // 3
  kSuspValue = 33,
  // Written by the vehicle step: the wheel's world position (m), its load
  // along the contact vector and its drive value.
  kWorldPos = 34,      // 3
  kContactValue = 37,
  kContactVector = 38, // 3
  kDriveValue = 41,
  kFields = 42,
};
static_assert(kFields <= int32_t(sizeof(_KmPhysWheelProps::state) / sizeof(float)), "the wheel state holds every field");

inline uint32_t Index(const _KmPhysWheelProps& w) { return uint32_t(w.head[0]); }
inline void SetIndex(_KmPhysWheelProps& w, uint32_t i) { w.head[0] = (w.head[0] & ~uint64_t(0xFFFFFFFFu)) | i; }
inline uint8_t Sampled(const _KmPhysWheelProps& w) { return uint8_t(w.head[0] >> 32); }
inline void SetSampled(_KmPhysWheelProps& w, uint8_t v)
{
  w.head[0] = (w.head[0] & ~(uint64_t(0xFF) << 32)) | (uint64_t(v) << 32);
}
inline int32_t TireMaterial(const _KmPhysWheelProps& w) { return int32_t(uint32_t(w.head[1])); }
inline void SetTireMaterial(_KmPhysWheelProps& w, int32_t m)
{
  w.head[1] = (w.head[1] & ~uint64_t(0xFFFFFFFFu)) | uint32_t(m);
}
inline uint32_t GetU(const _KmPhysWheelProps& w, int32_t f) { return std::bit_cast<uint32_t>(w.state[f]); }
inline void SetU(_KmPhysWheelProps& w, int32_t f, uint32_t v) { w.state[f] = std::bit_cast<float>(v); }
} // namespace LegacyWheel

// The car record's two control inputs, written by the vehicle control.
namespace LegacyCar {
inline float& Throttle(_KmPhysCarProps& c) { return c.tail[0]; }
inline float& Steering(_KmPhysCarProps& c) { return c.tail[1]; }
} // namespace LegacyCar

// Pivot records: flags bit 0 in use, limits[0..1] the angle limits, aux the
// two pivot rates (as two f32), state the cleared values.
namespace LegacyPivot {
inline float Rate(const _KmPhysPivotProps& p, int k) { return std::bit_cast<float>(uint32_t(p.aux >> (32 * k))); }
inline void SetRates(_KmPhysPivotProps& p, float a, float b)
{
  p.aux = uint64_t(std::bit_cast<uint32_t>(a)) | uint64_t(std::bit_cast<uint32_t>(b)) << 32;
}
// The target angle the vehicle control writes (radians), over the cleared value.
inline float Target(const _KmPhysPivotProps& p) { return std::bit_cast<float>(p.state); }
inline void SetTarget(_KmPhysPivotProps& p, float a) { p.state = std::bit_cast<uint32_t>(a); }
} // namespace LegacyPivot

namespace LegacyPhysics {

class LegacyObjectSetup
{
public:
  LegacyObjectSetup(KmSlotTable* objects, KmSlotTable* cdVolumes, KmPhysWorld* physics, void* user = nullptr)
      : mObjects(objects), mCDVolumes(cdVolumes), mPhysics(physics), mUser(user)
  {
  }
  virtual ~LegacyObjectSetup() = default;

  // The hierarchy's sphere about the origin (the centre never moves).
  virtual float* ComputeBoundingSphere(float sphere[4], const VmvHierarchyElm* hierarchy);
  // Two fresh volumes (local and world copies of the hierarchy, or empty ones
  // without); the sphere receives the world copy's bounds. The caller keeps
  // its hierarchy. On a shortage the object is left without volumes.
  virtual float* SetLegacyObjectCollisionVolume(float sphere[4], int32_t object, const VmvHierarchyElm* hierarchy);
  // Mass and inertia from the object's collision volume, or of a small sphere
  // when sampling finds nothing.
  virtual void RecomputeLegacyObjectDynProps(int32_t object, int32_t material, uint64_t budget, float densityFactor,
                                             float inertiaFactor);

  // Lookups: an invalid index reads as no record.
  _VmObj2_* GetObject(int32_t object) const;
  _KmPhysDynamicProps* GetLegacyObjectDynProps(int32_t object) const;
  // The object's dynamic-properties record, taken (zeroed) when it has none;
  // null when none can be had.
  _KmPhysDynamicProps* EnsureLegacyObjectDynProps(int32_t object);
  // The first material whose name begins with the pattern, or -1.
  int32_t FindMaterial(const char* pattern) const;

  // The object's bounding sphere, simple primitive and hierarchy appended as
  // debug primitives (kind 1 sphere, 2 capsule, 4 face; level in mStyle).
  void ExportPrimitives(uint32_t object, std::vector<DebugPrimitive>& out, bool world, bool leavesOnly,
                        const float sphereColour[4], const float volumeColour[4]) const;

  KmSlotTable* mObjects;
  KmSlotTable* mCDVolumes;
  KmPhysWorld* mPhysics;
  void* mUser; // the caller's; unused here

protected:
  _KmCDVolumeStruc* GetVolume(int32_t idx) const;
};

class LegacyVehicleSetup : public LegacyObjectSetup
{
public:
  using LegacyObjectSetup::LegacyObjectSetup;

  // Index of the new object, or -1 when no slot or record can be had.
  virtual int32_t CreateLegacyObject(const char* name, const float transform[16], int32_t radius);
  virtual void SetLegacyObjectDomain(int32_t object, int32_t domain);
  virtual void SetupLegacyObjectAsVehicle(int32_t vehicle, float forceFactor);
  virtual void RecomputeHullDynProps(int32_t object, uint64_t budget, float densityFactor, float inertiaFactor);
  virtual void ClearWheelCollisionVolume(int32_t object);
  virtual void ClearPivotedPartCollisionVolume(int32_t object);
  // 0, or -1 on refusal (two groups, or no record).
  virtual int32_t AttachLegacyObjectAsWheel(int32_t vehicle, int32_t wheel);
  virtual void SetupLegacyObjectAsTire(int32_t object, float size, float mass);
  virtual void SetWheelSuspension(int32_t vehicle, int32_t wheel, float scale, float value, const float travel[3],
                                  const float vector[4], const float coefficients[3]);
  virtual void SetWheelShape(int32_t vehicle, int32_t wheel, float radius, float thickness, float width,
                             const float coefficients[3], float factor, bool clearContact);
  virtual void SetWheelSteering(int32_t vehicle, int32_t wheel, bool steerable, const float limits[2], float rate1,
                                float rate2, float angle);
  virtual void RecomputePivotedPartDynProps(int32_t object, uint64_t budget, float densityFactor, float inertiaFactor);

  _KmPhysCarProps* GetLegacyObjectCarProps(int32_t object) const;
  _KmPhysCarProps* GetCarProps(int32_t object) const { return GetLegacyObjectCarProps(object); }
  // The first 'jgrp' group owned by the vehicle (other false) or not owned
  // by it (other true); -1 when none.
  int32_t FindLegacyObjectJointGroup(int32_t object, int32_t vehicle, bool other) const;
  // 0, or -1 when no group could be had.
  int32_t EnsureLegacyObjectJointGroup(int32_t object, bool own);
  // Walks the object's groups (owner all ones: any) and their joints of the
  // kind mask whose first object matches (-1: any).
  _KmPhysJoint* FindLegacyObjectJoint(int32_t object, int32_t second, int32_t owner, int32_t first, uint32_t kindMask,
                                      int32_t* groupOrdinal, int32_t* groupId, int32_t* jointOrdinal) const;
  int32_t CountLegacyObjectJoints(int32_t object, int32_t owner, int32_t first, int32_t second,
                                  uint32_t kindMask) const;
  int32_t CountJoints(int32_t object, int32_t owner, int32_t first, int32_t second, uint32_t kindMask) const
  {
    return CountLegacyObjectJoints(object, owner, first, second, kindMask);
  }
  _KmPhysJoint* GetLegacyObjectJoint(int32_t object, int32_t n, int32_t owner, int32_t first, uint32_t kindMask,
                                     int32_t* groupOrdinal, int32_t* groupId, int32_t* second) const;
  _KmPhysJoint* GetJoint(int32_t object, int32_t n, int32_t owner, int32_t first, uint32_t kindMask,
                         int32_t* groupOrdinal, int32_t* groupId, int32_t* second) const
  {
    return GetLegacyObjectJoint(object, n, owner, first, kindMask, groupOrdinal, groupId, second);
  }
  _KmPhysJointGroup* GetJointGroup(int32_t id) const;

protected:
  _KmPhysWheelProps* Wheel(int32_t vehicle, int32_t wheel) const;
  // A part joined to the vehicle: no volume, out of the simulation, with a
  // kinetic record in the first domain.
  int32_t CreateJoinedPart(const char* name, const float pos[3], int32_t radius, bool wheel);
  // The child's transform relative to the vehicle's rigid transform.
  void RelativeTransform(int32_t vehicle, int32_t child, float out[16]) const;
};

class DemoVehicleSetup : public LegacyVehicleSetup
{
public:
  using LegacyVehicleSetup::LegacyVehicleSetup;

  // The wheel's object index, or -1 when the vehicle has no car record.
  virtual int32_t AttachLightWheel(int32_t vehicle, const char* name, const float pos[3], bool front,
                                   float tireDiameter, float rimDiameter, float tireWidth, float suspensionValue,
                                   float wheelFactor);
  virtual void CreateDemoCar(const char* name);
  virtual void CreateDemoVan(const char* name);
  virtual void CreateDemoTruck(const char* name);
  virtual void CreateDemoSixWheeler(const char* name);
  virtual void CreateDemoRover(const char* name);
  virtual int32_t AttachHeavyWheel(int32_t vehicle, const char* name, const float pos[3], bool front,
                                   float tireDiameter, float rimDiameter, float tireWidth, int32_t divisor);
  // Always -1, also on success: no caller reads it as an error.
  virtual int32_t AttachPivotedPart(int32_t vehicle, const char* name, const float pos[3]);
  virtual void CreateDemoTank(const char* name);

protected:
  struct WheelArgs;
  int32_t AttachWheel(int32_t vehicle, const char* name, const float pos[3], bool front, float tireDiameter,
                      float rimDiameter, float tireWidth, const WheelArgs& args);
};

} // namespace LegacyPhysics

// Grows s (x, y, z, r) over t; with move the centre may shift.
void KmSphereGrow(float s[4], const float t[4], bool move);
