// Vehicle property records of the legacy vehicles and the objects' special
// properties that lead to them.
//
// The world keeps one _KmPhysCarProps per vehicle in its car-properties table;
// the physics only allocates, clears and releases them, the game core's
// vehicle code owns what they hold. An object finds its records through tagged
// special properties on its chain: "pcar" (the car-properties slot) and
// "jgrp" (the joint-group slot). Frame thread only.
#pragma once

#include "KmPhysJoints.h"

#include "LegacyGraphics/LegacyBitmap.h"
#include "km_t/KmSlotTable.h"
#include "km_t/TContLabel.h"

#include <cstdint>

// Four characters, the first in the highest byte.
constexpr uint32_t KmPhysTag(char a, char b, char c, char d)
{
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}
constexpr uint32_t kKmPhysCarPropsTag = KmPhysTag('p', 'c', 'a', 'r');
constexpr uint32_t kKmPhysJointGroupTag = KmPhysTag('j', 'g', 'r', 'p');

struct _KmPhysWheelProps
{
  uint64_t head[2];
  Bitmap<uint8_t> shape; // the sampled wheel radius map
  float state[48];       // the game core's wheel state
};

struct _KmPhysPivotProps
{
  uint32_t flags;
  _KmPhysJoint* joint;
  uint64_t aux;
  uint32_t state;
  float limits[2]; // rotation limits
};

struct _KmPhysCarProps
{
  static constexpr int32_t kWheels = 16;
  static constexpr int32_t kPivots = 4;

  // The pool's free-list link lies over the first two fields while free.
  float massCf = 0.0f; // the vehicle's mass times the game core's factor
  float scale = 0.0f;  // the game core sets 1
  uint32_t flags = 0;
  uint32_t wheelCount = 0;
  _KmPhysWheelProps wheels[kWheels] = {};
  uint32_t pivotCount = 0; // at most kPivots
  _KmPhysPivotProps pivots[kPivots] = {};
  float tail[2] = {};

  // Every field zero, the wheels' bitmaps empty with their storage released.
  void Clear();
};
template <>
struct TContLabel<_KmPhysCarProps>
{
  static constexpr const char* kName = "KmPhysCarProps";
};

// A slot of the car-properties table with a record from the pool (cleared
// when asked); -1 when no slot or record can be had (the table keeps no slot
// then). The table grows by 16 slots.
int32_t KmPhysAllocCarProps(KmSlotTable& table, bool clear);
// The record back to its pool and the slot freed; nothing for a free slot.
void KmPhysReleaseCarProps(KmSlotTable& table, int32_t idx);
