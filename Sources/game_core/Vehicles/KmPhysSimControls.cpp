/*
 * Controls the legacy physics through one binding record, which KmBindPhysicsSimulation replaces
 * whole. Clock and Gravity check the bound ids on each call and give null when an id or table does
 * not fit, so the public functions then answer neutrally or do nothing. The speed takes another
 * path: it lives in the project core, with a copy here.
 */
#include "KmPhysSimControls.h"

#include "game_core/KmProjCore.h"
#include "kmRendScene/TStopwatch.h"

#include <cmath>

namespace {

// Frame thread only, like the rest of the legacy physics.
KmPhysSimBinding gBinding;
float gSpeed = 1.0f;

TStopwatch* Clock()
{
  return gBinding.clocks && gBinding.clockId < gBinding.clockCount ? &gBinding.clocks[gBinding.clockId] : nullptr;
}

KmPhysGravityRecord* Gravity()
{
  const int32_t id = gBinding.gravityId;
  if (!gBinding.dynamicProps || id < 0 || uint32_t(id) >= gBinding.dynamicPropsCount) return nullptr;
  return gBinding.dynamicProps[id];
}

} // namespace

void KmBindPhysicsSimulation(const KmPhysSimBinding& binding) { gBinding = binding; }

bool IsPhysicsSimulationPaused()
{
  const TStopwatch* clock = Clock();
  return clock && clock->IsPaused();
}

void SetPhysicsSimulationPaused(bool paused)
{
  TStopwatch* clock = Clock();
  // Asking for the state the clock is already in ends here, so Pause and Resume are called on a
  // change only.
  if (!clock || clock->IsPaused() == paused) return;
  if (paused) clock->Pause();
  else clock->Resume();
}

// The project core's physics settings hold the speed factor the world driver's step
// reads; the process-wide copy serves once the core is gone.
float GetPhysicsSimulationSpeed()
{
  const _KmProjCore* core = KmGetProjCore();
  return core ? core->mPhysicsSettings.b : gSpeed;
}

void SetPhysicsSimulationSpeed(float speed)
{
  // Both copies are written, so the last value set still reads back once the core is gone.
  gSpeed = speed;
  if (_KmProjCore* core = KmGetProjCore()) core->mPhysicsSettings.b = speed;
}

TVector3<float> GetPhysicsGravity()
{
  const KmPhysGravityRecord* g = Gravity();
  if (!g) return {0, 0, 0};
  return {g->vector[0], g->vector[1], g->vector[2]};
}

void SetPhysicsGravity(const TVector3<float>& gravity)
{
  KmPhysGravityRecord* g = Gravity();
  if (!g) return;
  g->vector[0] = gravity.x;
  g->vector[1] = gravity.y;
  g->vector[2] = gravity.z;
  // Kept in step with the vector: (0, -9.81, 0) stores 9.81.
  g->length = std::sqrt(gravity.x * gravity.x + gravity.y * gravity.y + gravity.z * gravity.z);
}

bool IsLegacyPhysicsActive() { return gBinding.activity && *gBinding.activity > 0; }
