/*
 * Checks the lookups that turn sleep states and extrapolation reasons into long or short names,
 * and the reset of a kinetic history. The names are compared letter for letter, and numbers
 * outside the known range must give "Invalid" in either form. The reset is checked field by field
 * on memory filled with junk beforehand.
 */
#include "KmPhysStates.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(KmPhysStates, SleepStateNames)
{
  struct Case
  {
    int32_t state;
    bool shortForm;
    const char* name;
  };
  // States 4 and -1 lie just outside the range 0 to 3, one on each side.
  const Case cases[] = {
    {0, false, "Sleeping"}, {0, true, "Slpng"}, {1, false, "FallingAsleep"}, {1, true, "FalSl"},
    {2, false, "WakingUp"}, {2, true, "WakUp"}, {3, false, "Awake"},         {3, true, "Awk"},
    {4, false, "Invalid"},  {-1, true, "Invalid"},
  };
  for (const Case& c : cases) EXPECT_STREQ(KmPhysSleepStateName(c.state, c.shortForm), c.name) << c.state;
}

TEST(KmPhysStates, ReasonNames)
{
  struct Case
  {
    int32_t reason;
    const char* longName;
    const char* shortName;
  };
  const Case cases[] = {
    {0, "NotSet", "NotSet"},        {1, "HostoryTooShort", "ShortHist"},  {2, "HighVelocity", "HiVel"},
    {3, "Velocity", "Vel"},         {4, "HighAngVelocity", "HiAngV"},     {5, "AngVelocity", "AngV"},
    {6, "HighAcceleration", "HiAcc"}, {7, "Acceleration", "Acc"},         {8, "LargeDPos", "LrgDPos"},
    {9, "DPos", "DPos"},            {10, "LargeDRot", "LrgDRot"},         {11, "DRot", "DRot"},
    {12, "CollisionMagnitude", "CollMag"}, {13, "ForceWhileStuck", "FrcStuck"}, {14, "Invalid", "Invalid"},
    {-5, "Invalid", "Invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(KmExtrapolationReasonName(c.reason, false), c.longName) << c.reason;
    EXPECT_STREQ(KmExtrapolationReasonName(c.reason, true), c.shortName) << c.reason;
  }
}

TEST(KmPhysStates, ResetKineticHistory)
{
  _KmPhysKineticHistory h;
  // With zeroed memory a field the reset forgot could still pass; the 0x5A pattern makes each
  // expected value prove a write.
  std::memset(&h, 0x5A, sizeof h);
  EXPECT_EQ(KmPhysResetKineticHistory(&h), 0);
  for (const _KmPhysKineticSample& s : h.samples) {
    for (uint32_t w : s.stamp) EXPECT_EQ(w, 0xFFFFFFFFu);
    // Rotations reset to (0, 0, 0, 1), the identity quaternion with w last, and not to all zeros
    // like the vectors.
    for (const float* q : {s.rotation1, s.rotation2, s.rotation3}) {
      EXPECT_EQ(q[0], 0.0f);
      EXPECT_EQ(q[1], 0.0f);
      EXPECT_EQ(q[2], 0.0f);
      EXPECT_EQ(q[3], 1.0f);
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(s.vector1[i], 0.0f);
      EXPECT_EQ(s.vector2[i], 0.0f);
    }
    EXPECT_EQ(s.scalars[0], 0.0f);
    EXPECT_EQ(s.scalars[1], 0.0f);
  }
  EXPECT_EQ(h.factor, 0.9f);
}

} // namespace
