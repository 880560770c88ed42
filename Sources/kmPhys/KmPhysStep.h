// The physics step driver: KmPhysRunStep advances the legacy physics to a
// wall-clock stamp, running physics frames and in each the due domain steps;
// per step it applies the springs, then hands every due awake object of the
// stepped domain to its class's step operation. The world driver calls it
// once per displayed frame while the physics is active.
#pragma once

#include "KmPhysWorld.h"

#include <cstdint>
#include <string>

// Always 0.
int32_t KmPhysRunStep(uint32_t frameId, int64_t stampUs, uint64_t aux);
// 0 when the object was not handed to a step operation, the operation's
// result when it was, 0xFFFFFFFF for an object without kinetic properties.
uint32_t _KmPhysRunStep(_KmPhysSimParams* simParams, _KmPhysStepRec* step, uint32_t objIdx,
                        struct _KmPhysStepTally& tally);

struct _KmPhysStepTally
{
  int64_t frameId = -1;
  int64_t reserved = -1;
  uint64_t objects = 0;  // visited and counted
  uint64_t sleeping = 0; // of them, counted as sleeping
};
