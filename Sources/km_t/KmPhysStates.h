// Texts of the legacy physics layer's sleep states and sleep/extrapolation
// reason codes, and the reset of a kinetic-properties record's sample history.
// The physics layer owns the records; the world driver's debug line prints the
// short names as reason "->" state.
#pragma once

#include <cstdint>

// One kinetic sample of a simulated legacy object.
struct _KmPhysKineticSample
{
  uint32_t stamp[4];   // 128-bit stamp; all ones = no sample
  float vector1[4];
  float rotation1[4];  // quaternions x, y, z, w
  float rotation2[4];
  float rotation3[4];
  float vector2[4];
  float scalars[2];
};

// The history block inside `_KmPhysKineticProps`: six samples, then a factor.
struct _KmPhysKineticHistory
{
  _KmPhysKineticSample samples[6];
  float factor;
};

// Static strings; "Invalid" for values outside the tables.
const char* KmPhysSleepStateName(int32_t state, bool shortForm);
const char* KmExtrapolationReasonName(int32_t reason, bool shortForm);

// Puts the history into its empty state; run on every record taken from the
// kinetic-properties pool, before the physics layer fills the rest. Returns 0.
int32_t KmPhysResetKineticHistory(_KmPhysKineticHistory* history);
