// The kinetic state of a simulated legacy object and the records other code
// pushes onto it between its steps.
//
// An object takes part in the simulation while it carries a _KmPhysKineticProps
// record: velocities, step domain and how far it has been stepped, activity and
// sleep state, a sample history and two chains: influences (forces and
// impulses from springs and the rigid-body component, consumed by the object's
// step operation) and step events. All records come from their TCont pools;
// frame thread only.
#pragma once

#include "km_t/KmPhysStates.h"
#include "km_t/TCont.h"

#include <cstdint>
#include <string>

struct _KmPhysKineticProps;
struct _KmPhysDynamicProps;

struct _KmPhysStepInfluenceRec
{
  static constexpr uint32_t kForce = 0x1;
  static constexpr uint32_t kImpulse = 0x4;
  static constexpr uint32_t kKindMask = 0x3F;

  uint32_t flags;
  float point[3]; // relative to the object's position, metres
  float third[3]; // written by no pusher
  float vector[3];
  float strength; // how strongly the influence keeps the object awake

  // A node linked at the head of the object's chain, with its old contents
  // (the caller fills every field); null when the pool cannot deliver.
  static _TSimpleChain_<_KmPhysStepInfluenceRec>* Push(_KmPhysKineticProps* kin);
};
using KmPhysInfluenceNode = _TSimpleChain_<_KmPhysStepInfluenceRec>;

struct _KmPhysStepEventRec
{
  uint8_t data[64];
};
using KmPhysEventNode = _TSimpleChain_<_KmPhysStepEventRec>;

enum KmPhysSleepState : uint32_t {
  kKmPhysSleeping = 0,
  kKmPhysFallingAsleep = 1,
  kKmPhysWakingUp = 2,
  kKmPhysAwake = 3,
};

// The reason code shown with the sleep state.
enum KmPhysSleepReason : uint32_t {
  kKmPhysReasonNotSet = 0,
  kKmPhysReasonHistoryTooShort = 1,
  kKmPhysReasonHighVelocity = 2,
  kKmPhysReasonVelocity = 3,
  kKmPhysReasonHighAngVelocity = 4,
  kKmPhysReasonAngVelocity = 5,
  kKmPhysReasonHighAcceleration = 6,
  kKmPhysReasonAcceleration = 7,
  kKmPhysReasonLargeDPos = 8,
  kKmPhysReasonDPos = 9,
  kKmPhysReasonLargeDRot = 10,
  kKmPhysReasonDRot = 11,
  kKmPhysReasonCollisionMagnitude = 12,
  kKmPhysReasonForceWhileStuck = 13,
};

// The sleep-reason names are the extrapolation reasons'.
inline const char* KmPhysSleepReasonName(int32_t reason, bool shortForm)
{
  return KmExtrapolationReasonName(reason, shortForm);
}

struct _KmPhysKineticProps
{
  float linVel[3]; // metres per second
  float angVel[3]; // in the object's own frame
  int32_t domain;
  int32_t unitsDone; // the object is due in a step whose units are greater
  int32_t stampMs;
  // Read by the world driver's extrapolation: a second velocity pair and the
  // resting state.
  float linVel2[3];
  float angVel2[3];
  float restingFactor;
  uint32_t restingFlag;
  uint32_t reserved;
  _KmPhysKineticHistory history; // its factor is the history factor, 0.9 after Alloc
  float activity;                // 0..1; non-zero keeps the object awake
  uint8_t reservedFlag;
  uint8_t stepEnabled; // 0: not stepped, counted as sleeping
  uint32_t sleepState;
  uint32_t sleepReason;
  int32_t slots[4][3];
  KmPhysInfluenceNode* influences; // newest first
  KmPhysEventNode* events;

  float& historyFactor() { return history.factor; }

  // A fresh awake record, or null when the pool cannot deliver.
  static _KmPhysKineticProps* Alloc();
  // Both chains back to their pools; with freeRecord the record too.
  static void Release(_KmPhysKineticProps* kin, bool freeRecord);
  static void ReleaseInfluences(_KmPhysKineticProps* kin);
  static bool IsAwake(const _KmPhysKineticProps* kin, float threshold);
  static void SetSleeping(_KmPhysKineticProps* kin, bool sleeping);
  static void ResetMotion(_KmPhysKineticProps* kin);
  // Clamped into [0, 1]; a NaN is stored as it is.
  static void SetActivity(_KmPhysKineticProps* kin, float value);
  // The dynamic properties' mass text (an older name of
  // _KmPhysDynamicProps::MassToString).
  static void MassToString(const _KmPhysDynamicProps* dyn, std::string& out);
};
template <>
struct TContLabel<_KmPhysKineticProps>
{
  static constexpr const char* kName = "KmPhysKineticProps";
};
