// The legacy physics simulation as a whole, for the scene script API and the
// world driver: pause, speed relative to real time, gravity, and whether the
// legacy physics runs at all. The physics state owns the clock table, the
// gravity record and the activity counter and binds them here; until it does
// the simulation reads as running, without gravity and inactive.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>

class TStopwatch;

// The gravity part of the physics state's dynamic-properties record: the
// vector in m/s2, then its length.
struct KmPhysGravityRecord
{
  float vector[3] = {0, 0, 0};
  float length = 0;
};

// What the controls reach of the physics state. Every id is checked against
// its table before use; a null slot counts as no record.
struct KmPhysSimBinding
{
  TStopwatch* clocks = nullptr;
  uint32_t clockCount = 0;
  uint32_t clockId = 0;
  KmPhysGravityRecord* const* dynamicProps = nullptr;
  uint32_t dynamicPropsCount = 0;
  int32_t gravityId = -1;
  const int64_t* activity = nullptr;
};

void KmBindPhysicsSimulation(const KmPhysSimBinding& binding);

bool IsPhysicsSimulationPaused();
// Pauses or resumes the physics clock; the paused interval does not count.
void SetPhysicsSimulationPaused(bool paused);
// 1.0 at start; stored as given (the scene setter clamps).
float GetPhysicsSimulationSpeed();
void SetPhysicsSimulationSpeed(float speed);
// (0, 0, 0) without a gravity record.
TVector3<float> GetPhysicsGravity();
// Stores the vector and its length; nothing without a gravity record.
void SetPhysicsGravity(const TVector3<float>& gravity);
bool IsLegacyPhysicsActive();
