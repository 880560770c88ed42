#include "kmRendPrepStats.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace KERendVolume;

namespace {

double gClock = 0.0;
double TestClock() { return gClock; }

// A budget object on the test clock, ticking frames of the given length.
struct Stats : RAtomPrepStats
{
  Stats()
  {
    gClock = 100.0;
    now = &TestClock;
    lastTick = windowStart = gClock;
  }
  void Frame(double seconds = 0.02)
  {
    gClock += seconds;
    Tick();
  }
};

void Camera(float m[16], float x, float y, float z, float turn = 0.0f)
{
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
  m[1] = turn;
  m[12] = x;
  m[13] = y;
  m[14] = z;
}

TEST(PrepStats, Defaults)
{
  RAtomPrepStats s;
  EXPECT_EQ(s.stillTarget, 20000.0);
  EXPECT_EQ(s.movingTarget, 8000.0);
  EXPECT_EQ(s.frameTime.held, 1u);
  EXPECT_EQ(s.frameTime.sum, 33000.0);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(s.GetKindBudget(k), 30u);
  EXPECT_EQ(s.GetKindBudget(3), 0u);
  EXPECT_TRUE(s.timeBudget);
  EXPECT_FALSE(s.byteBudget);
}

TEST(PrepStats, TargetFollowsCameraMotion)
{
  struct Case
  {
    const char* name;
    float dx;     // DC units moved in one 20 ms frame
    float turn;   // change of one orientation row
    double want;
  };
  // 8192 DC units = 1 m; 10 m/s over 20 ms is 1638 units.
  for (const Case& c : {Case{"still", 0, 0, 20000.0}, Case{"jump", 20000, 0, 8000.0},
                        Case{"half the speed scale", 0.5f * 4 * 8192 * 0.02f, 0, 14000.0},
                        Case{"turn 0.5", 0, 0.5f, 8000.0}, Case{"turn beyond", 0, 3.0f, 8000.0}}) {
    Stats s;
    float m[16];
    Camera(m, 0, 0, 0);
    s.PushCamera(m);
    s.Frame();
    Camera(m, c.dx, 0, 0, c.turn);
    s.PushCamera(m);
    s.Frame();
    EXPECT_NEAR(s.target, c.want, 1.0) << c.name;
  }
  Stats off;
  off.SetMotionAdaptive(0);
  float m[16];
  Camera(m, 99999, 0, 0);
  off.PushCamera(m);
  off.Frame();
  EXPECT_EQ(off.target, 20000.0);
}

TEST(PrepStats, BudgetsSplitTheTargetByDemandAndCost)
{
  Stats s;
  s.SetMotionAdaptive(0);
  // Kind 1 alone with demand: all the 20 ms go to it at 500 us per item.
  s.SetKindCount(1, 100, 100);
  s.RecordKind(1, 10, 5000.0, 10 * 4096);
  s.Frame();
  EXPECT_EQ(s.GetKindBudget(1), 40u);
  EXPECT_EQ(s.GetKindBudget(0), 30u); // no demand: the previous budget
  EXPECT_EQ(s.GetKindBudget(2), 30u);

  // Two kinds with equal demand and weight but kind 0 twice as costly.
  s.SetKindCount(0, 100, 100);
  s.RecordKind(0, 10, 10000.0, 0);
  s.SetKindCount(1, 100, 100);
  s.RecordKind(1, 10, 5000.0, 0);
  s.Frame();
  // Mix: kind 0 (0.5 + 0.5 + 2/3), kind 1 (0.5 + 0.5 + 1/3) over 3.
  EXPECT_EQ(s.GetKindBudget(0), uint32_t(20000.0 * (5.0 / 9.0) / 1000.0));
  EXPECT_EQ(s.GetKindBudget(1), uint32_t(20000.0 * (4.0 / 9.0) / 500.0));

  // No done items this frame: the budget stays.
  s.SetKindCount(1, 100, 100);
  s.Frame();
  EXPECT_EQ(s.GetKindBudget(1), uint32_t(20000.0 * (4.0 / 9.0) / 500.0));
}

TEST(PrepStats, SwitchesAndFixedLimits)
{
  Stats s;
  s.SetKindCount(1, 10, 10);
  s.RecordKind(1, 5, 1e9, 1 << 30); // very costly: the time rule gives 0, raised to 1
  s.Frame();
  EXPECT_EQ(s.GetKindBudget(1), 1u);

  s.DisableBudgets();
  s.Frame();
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(s.GetKindBudget(k), 2147483647u) << k;

  s.SetFixedLimitsEnabled(1);
  s.SetKindBudget(0, 0);
  s.SetKindBudget(2, 12);
  s.Frame();
  EXPECT_EQ(s.GetKindBudget(0), 1u);
  EXPECT_EQ(s.GetKindBudget(1), 2147483647u);
  EXPECT_EQ(s.GetKindBudget(2), 12u);
}

TEST(PrepStats, ByteBudgetAndRate)
{
  Stats s;
  s.SetTimeBudgetEnabled(0);
  s.SetByteBudgetEnabled(1);
  s.SetMotionAdaptive(0);
  // Frame average: (33000 + 20000) / 2 us; 1 MiB/s gives 27787 bytes a frame.
  s.SetKindCount(0, 4, 4);
  s.RecordKind(0, 4, 400.0, 4 * 1000);
  s.Frame();
  EXPECT_EQ(s.GetKindBudget(0), uint32_t(uint64_t(1048576.0 * 0.0265) / 1000));
  // The byte-rate window closes after half a second.
  gClock += 0.6;
  s.RecordKind(0, 1, 1.0, 2000);
  EXPECT_GT(s.bytesPerSecond, 0u);
  EXPECT_EQ(s.windowBytes, 0u);

  // A kind whose done count is 0 adds nothing to its averages.
  const uint32_t held = s.costPerItem[2].held;
  s.RecordKind(2, 0, 50.0, 100);
  EXPECT_EQ(s.costPerItem[2].held, held);
  EXPECT_EQ(s.bytesPerItem[2].held, 0u);
}

TEST(PrepStats, RollingAverageDropsTheOverwrittenSample)
{
  RollingAvg16<uint64_t> a;
  for (uint64_t i = 1; i <= 20; ++i) a.Add(i);
  EXPECT_EQ(a.held, 16u);
  EXPECT_EQ(a.sum, (5u + 20u) * 16u / 2u);
  EXPECT_EQ(a.Newest(), 20u);
}

} // namespace
