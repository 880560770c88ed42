/*
 * Turns small state and reason codes into fixed names through two tables indexed by the code
 * itself, and writes the empty state of a kinetic sample history. Both name functions share one
 * bounds-checked lookup and return string literals, so the caller has nothing to free. The reset
 * touches neither table.
 */
#include "KmPhysStates.h"

namespace {

struct NamePair
{
  const char* mLong;
  const char* mShort;
};

// A row's position is its code: 3 gives "Awake" or "Awk". Inserting or reordering rows would
// rename the codes after them.
constexpr NamePair kSleepStates[] = {
  {"Sleeping", "Slpng"},
  {"FallingAsleep", "FalSl"},
  {"WakingUp", "WakUp"},
  {"Awake", "Awk"},
};

// "HostoryTooShort" is the name as existing logs carry it: keep the spelling.
constexpr NamePair kReasons[] = {
  {"NotSet", "NotSet"},
  {"HostoryTooShort", "ShortHist"},
  {"HighVelocity", "HiVel"},
  {"Velocity", "Vel"},
  {"HighAngVelocity", "HiAngV"},
  {"AngVelocity", "AngV"},
  {"HighAcceleration", "HiAcc"},
  {"Acceleration", "Acc"},
  {"LargeDPos", "LrgDPos"},
  {"DPos", "DPos"},
  {"LargeDRot", "LrgDRot"},
  {"DRot", "DRot"},
  {"CollisionMagnitude", "CollMag"},
  {"ForceWhileStuck", "FrcStuck"},
};

template <int32_t N>
const char* Lookup(const NamePair (&table)[N], int32_t value, bool shortForm)
{
  // N comes from the table, so a new row widens the range by itself; with four sleep states, -1
  // and 4 both give "Invalid".
  if (value < 0 || value >= N) return "Invalid";
  return shortForm ? table[value].mShort : table[value].mLong;
}

} // namespace

const char* KmPhysSleepStateName(int32_t state, bool shortForm) { return Lookup(kSleepStates, state, shortForm); }

const char* KmExtrapolationReasonName(int32_t reason, bool shortForm) { return Lookup(kReasons, reason, shortForm); }

int32_t KmPhysResetKineticHistory(_KmPhysKineticHistory* history)
{
  for (_KmPhysKineticSample& s : history->samples) {
    for (uint32_t& w : s.stamp) w = 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) {
      s.vector1[i] = 0.0f;
      s.vector2[i] = 0.0f;
      // Component 3 is w, so each rotation becomes the identity 0, 0, 0, 1; an all-zero quaternion
      // would be no rotation at all.
      const float q = i == 3 ? 1.0f : 0.0f;
      s.rotation1[i] = q;
      s.rotation2[i] = q;
      s.rotation3[i] = q;
    }
    s.scalars[0] = 0.0f;
    s.scalars[1] = 0.0f;
  }
  history->factor = 0.9f;
  return 0;
}
