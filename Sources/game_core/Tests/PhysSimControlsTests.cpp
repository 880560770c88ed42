/*
 * Checks the pause, gravity, speed and activity functions of the physics simulation against data
 * that the fixture owns. Binding hands the functions pointers to three stopwatches, four gravity
 * slots and an activity counter, and the clock id and gravity id choose the entries they work on.
 * The binding is global, so each test binds what it needs and the tear-down unbinds it before the
 * fixture's members go.
 */
#include "game_core/Vehicles/KmPhysSimControls.h"

#include "kmRendScene/TStopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

struct BoundPhysics : ::testing::Test
{
  TStopwatch clocks[3];
  KmPhysGravityRecord gravity;
  // Slot 2 alone has a record, so the table offers a filled slot, empty slots and ids outside it.
  KmPhysGravityRecord* props[4] = {nullptr, nullptr, &gravity, nullptr};
  int64_t activity = 0;

  void Bind(uint32_t clockId, int32_t gravityId)
  {
    KmBindPhysicsSimulation({clocks, 3, clockId, props, 4, gravityId, &activity});
  }
  void TearDown() override
  {
    KmBindPhysicsSimulation({});
    // The speed is not part of the binding, so unbinding does not restore it.
    SetPhysicsSimulationSpeed(1.0f);
  }
};

} // namespace

TEST_F(BoundPhysics, PauseExcludesThePausedTime)
{
  Bind(1, 2);
  clocks[1].Restart();
  EXPECT_FALSE(IsPhysicsSimulationPaused());
  SetPhysicsSimulationPaused(true);
  // Pauses do not nest: the single resume below must be enough after two of them.
  SetPhysicsSimulationPaused(true);
  EXPECT_TRUE(IsPhysicsSimulationPaused());
  EXPECT_FALSE(clocks[0].IsPaused());
  const int64_t atPause = clocks[1].GetElapsedUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(clocks[1].GetElapsedUs(), atPause);
  SetPhysicsSimulationPaused(false);
  EXPECT_FALSE(IsPhysicsSimulationPaused());
  // Had the sleep been counted, the difference would be at least 200000 us.
  EXPECT_LT(clocks[1].GetElapsedUs() - atPause, 200000);
  SetPhysicsSimulationPaused(false); // running already: nothing
  EXPECT_FALSE(IsPhysicsSimulationPaused());
}

TEST_F(BoundPhysics, GravityNeedsItsRecord)
{
  struct Case
  {
    int32_t gravityId;
    bool present;
  } cases[] = {{2, true}, {-1, false}, {3, false} /* null slot */, {4, false}, {INT32_MIN, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gravityId);
    gravity = {};
    Bind(0, c.gravityId);
    SetPhysicsGravity({0, -9.81f, 0});
    const TVector3<float> g = GetPhysicsGravity();
    if (c.present) {
      EXPECT_FLOAT_EQ(g.y, -9.81f);
      // The setter stores the vector's length beside it; for (3, 0, -4) below that is sqrt(9 + 16)
      // = 5.
      EXPECT_FLOAT_EQ(gravity.length, 9.81f);
      EXPECT_FLOAT_EQ(-g.y, 9.81f);
    } else {
      EXPECT_EQ(g.x, 0.0f);
      EXPECT_EQ(g.y, 0.0f);
      EXPECT_EQ(g.z, 0.0f);
      EXPECT_EQ(gravity.vector[1], 0.0f);
      EXPECT_EQ(gravity.length, 0.0f);
    }
  }
  Bind(0, 2);
  SetPhysicsGravity({3, 0, -4});
  EXPECT_FLOAT_EQ(gravity.length, 5.0f);
  EXPECT_FLOAT_EQ(GetPhysicsGravity().z, -4.0f);
}

TEST_F(BoundPhysics, SpeedActivityAndAnUnboundState)
{
  EXPECT_FLOAT_EQ(GetPhysicsSimulationSpeed(), 1.0f);
  SetPhysicsSimulationSpeed(7.5f); // stored unchanged; clamping is the scene setter's
  EXPECT_FLOAT_EQ(GetPhysicsSimulationSpeed(), 7.5f);

  Bind(5, 2); // a clock id beyond the table
  EXPECT_FALSE(IsPhysicsSimulationPaused());
  // Clock id 5 has no entry in a table of three, so the pause must not fall on another clock.
  SetPhysicsSimulationPaused(true);
  for (const TStopwatch& c : clocks) EXPECT_FALSE(c.IsPaused());
  for (int64_t a : {int64_t(-1), int64_t(0), int64_t(1)}) {
    activity = a;
    EXPECT_EQ(IsLegacyPhysicsActive(), a > 0) << a;
  }
  KmBindPhysicsSimulation({});
  EXPECT_FALSE(IsLegacyPhysicsActive());
  EXPECT_FALSE(IsPhysicsSimulationPaused());
  EXPECT_EQ(GetPhysicsGravity().y, 0.0f);
}
