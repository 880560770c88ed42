// Client-side dynamics: received samples, the arrival record and the motion
// extrapolation (soft time limit, rest fade, blends, rotation factors).
#include "kmRendScene/kmRendKEVV.h"

#include "RendTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace KERendVolume;

namespace {

// The id used in received records. SetUp maps it to the client's own entity index; an id left out
// of the map is refused with -1.
constexpr uint32_t kServerEntity = 3;

// A client with one received entity (keep-transform set, a full matrix) whose
// box centre is the origin, so its transform is the extrapolated pose.
class Dynamics : public ::testing::Test
{
protected:
  void SetUp() override
  {
    r = std::make_unique<_KEVVRenderer>();
    r->clientStreaming = 1;
    const int32_t s = r->AllocSource();
    r->SetSource(s, 0, nullptr, 0, 0, {{0, 0, 0}, {1, 1, 1}});
    e = r->CreateEntity(s, 16);
    E = r->GetEntity(e);
    E->SetAabb({{-100, -100, -100}, {100, 100, 100}});
    E->mRenderFlags |= 8;
    E->mTransformRec.xf.SetMatrix(1, TMatrix4<float>());
    r->streaming.entityMap.Set(int32_t(kServerEntity), e);
  }
  // Builds a valid, predicted sample with an identity rotation, placed one metre (8192 voxels)
  // along x. The velocity is in metres per second, and a small weight marks the entity as resting.
  EntityDynamicsRecord Sample(int64_t t, float vx, float weight = 1.0f)
  {
    EntityDynamicsRecord d{};
    d.flags = EntityDynamicsRecord::kValid | EntityDynamicsRecord::kPredicted;
    d.sampleTime = t;
    d.weight = weight;
    d.carried = 1.0f;
    d.velocity[0] = vx;
    for (int i = 0; i < 4; ++i) d.pose[5 * i] = 1.0f;
    d.pose[12] = 8192.0f;
    return d;
  }
  // The arrival time is taken from the frame clock, so the clock is set first. Times here are in
  // microseconds.
  int32_t Receive(int64_t at, const EntityDynamicsRecord& d)
  {
    r->streaming.frameClock.updateStamp = at;
    return r->ReceiveEntityDynamics(0, kServerEntity, d, 0, false);
  }
  const ExtrapolatedState& State() { return r->streaming.Motion(e)->state; }
  float X() { return E->mTransformRec.xf.m(3, 0); }

  // Owns the entity; E below is borrowed from it, and e is the index used to look up its motion.
  std::unique_ptr<_KEVVRenderer> r;
  int32_t e = -1;
  _Entity* E = nullptr;
};

// Up to 0.1 s the displacement follows time exactly, then flattens. The expected values fit 0.1 +
// 0.2 * atan((dt - 0.1) / 0.2): one second gives 0.370, and the limit is about 0.4142, just under
// the bound checked below.
TEST_F(Dynamics, TheSoftLimitCompressesLongGaps)
{
  const struct
  {
    double dt, expected, tolerance;
  } cases[] = {{0.05, 0.05, 1e-6}, {0.1, 0.1, 1e-6}, {1.0, 0.370, 0.001}, {100.0, 0.414, 0.001}};
  int64_t t = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt);
    ASSERT_EQ(Receive(t * 1000, Sample(t, 1.0f)), 0);
    r->ExtrapolateEntitiesOnClient(t * 1000 + int64_t(c.dt * 1e6));
    EXPECT_NEAR(State().dt, c.dt, 1e-6);
    EXPECT_NEAR(State().displacement[0], c.expected, c.tolerance);
    EXPECT_NEAR(X(), 8192.0 + c.expected * 8192.0, c.tolerance * 8192.0 + 0.5) << "metres to voxels";
    EXPECT_LT(State().displacement[0], 0.4143f);
    // Moves the next arrival 1000 s on, past the longest gap tested, so no case blends with the
    // one before; the sample time must grow too, or the sample would be ignored.
    t += 1000000;
  }
}

TEST_F(Dynamics, OlderSamplesAreIgnoredUnlessFlagsOnly)
{
  ASSERT_EQ(Receive(1000, Sample(50, 1.0f)), 0);
  // Activates the state first, so that the reset checked at the end is a real change.
  r->ExtrapolateEntitiesOnClient(1000);
  ASSERT_TRUE(State().active);
  Receive(2000, Sample(40, 9.0f));
  Receive(2000, Sample(50, 9.0f));
  EXPECT_EQ(r->streaming.Motion(e)->latest.velocity[0], 1.0f) << "older and as old are ignored";
  // It has the same sample time as the stored record, which would get a normal sample ignored.
  // Velocity 9 shows whether more than the flags was copied.
  EntityDynamicsRecord flagsOnly = Sample(50, 9.0f);
  flagsOnly.flags = EntityDynamicsRecord::kValid | EntityDynamicsRecord::kFlagsOnly;
  Receive(2000, flagsOnly);
  EXPECT_EQ(r->streaming.Motion(e)->latest.flags & EntityDynamicsRecord::kPredicted, 0u);
  EXPECT_EQ(r->streaming.Motion(e)->latest.velocity[0], 1.0f) << "only the flag is taken";
  EXPECT_FALSE(State().valid) << "the state was reset";
  EXPECT_EQ(r->ReceiveEntityDynamics(0, 99, Sample(60, 1.0f), 0, false), -1) << "unmapped";
}

TEST_F(Dynamics, ARestingEntityFadesOutOverAFifthOfASecond)
{
  ASSERT_EQ(Receive(0, Sample(10, 1.0f, 0.01f)), 0);
  // The fade is timed from this first extrapolation, not from the sample, so 100000 us later it
  // stands at 0.1 / 0.2 = 0.5.
  r->ExtrapolateEntitiesOnClient(0); // rest starts now
  const float atStart = X();
  r->ExtrapolateEntitiesOnClient(100000);
  EXPECT_NEAR(State().restFade, 0.5f, 1e-6);
  EXPECT_GT(X(), atStart) << "still moving, slower";
  r->ExtrapolateEntitiesOnClient(200000);
  EXPECT_EQ(State().restFade, 1.0f);
  EXPECT_FALSE(State().active);
  EXPECT_EQ(X(), 8192.0f) << "the sample's pose";
  r->ExtrapolateEntitiesOnClient(900000);
  EXPECT_EQ(X(), 8192.0f) << "inactive: no more changes";
}

TEST_F(Dynamics, RotationFactorsAndCentreOfMass)
{
  EntityDynamicsRecord d = Sample(10, 0.0f);
  d.angularVelocity[2] = 1.0f;
  d.flags |= EntityDynamicsRecord::kAboutCentreOfMass;
  d.centreOfMass[0] = 1.0f;
  ASSERT_EQ(Receive(0, d), 0);
  r->ExtrapolateEntitiesOnClient(50000);
  EXPECT_EQ(State().pose[0], 1.0f) << "the centre-of-mass factor is 0 by default: position only";
  EXPECT_EQ(State().comCorrection[1], 0.0f);
  r->comAngularPredictionFactor = 1.0f;
  // The sample time must pass 10 or the record would be dropped as old. One radian per second over
  // 50000 us is 0.05 rad, which shifts a centre of mass one metre out by about 409 voxels.
  d.sampleTime = 11;
  Receive(1000000, d); // long after the first: no blend
  r->ExtrapolateEntitiesOnClient(1050000);
  EXPECT_NEAR(State().pose[1], -std::sin(0.05f), 1e-4) << "x axis turned about z";
  EXPECT_NEAR(State().comCorrection[1], -std::sin(0.05f) * 8192.0f, 0.5f);
}

// The two samples share a pose but move in opposite directions, so the side of 8192 on which X
// falls tells which motion dominates.
TEST_F(Dynamics, ANewSampleIsBlendedIn)
{
  ASSERT_EQ(Receive(0, Sample(10, 1.0f)), 0);
  r->ExtrapolateEntitiesOnClient(100000);
  const float shown = X();
  ASSERT_EQ(Receive(100000, Sample(20, -1.0f)), 0);
  EXPECT_NEAR(State().blendTime, 0.1f, 1e-6) << "the time since the previous sample, within 0.05..0.15";
  r->ExtrapolateEntitiesOnClient(125000);
  // 25000 us into a blend of 0.1 s is a quarter.
  EXPECT_NEAR(State().blendFraction, 0.25f, 1e-3);
  EXPECT_GT(X(), 8192.0f) << "still mostly the previous motion";
  // Switching at once would give about 8192 - 205 = 7987, more than 1000 below the position last
  // shown.
  EXPECT_LT(std::fabs(X() - shown), 300.0f) << "no jump";
  r->ExtrapolateEntitiesOnClient(300000);
  EXPECT_EQ(State().blendFraction, 1.0f);
  EXPECT_LT(X(), 8192.0f) << "the new motion alone";
}

// An even mix of 1 and -1 is a zero row, which has no direction to normalise, so the new sample's
// rotation has to be used as it is.
TEST_F(Dynamics, ADegenerateBlendFallsBackToTheNewPose)
{
  ASSERT_EQ(Receive(0, Sample(10, 0.0f)), 0);
  r->ExtrapolateEntitiesOnClient(100000);
  EntityDynamicsRecord turned = Sample(20, 0.0f);
  turned.pose[0] = turned.pose[5] = -1.0f; // half a turn about z
  ASSERT_EQ(Receive(100000, turned), 0);
  r->ExtrapolateEntitiesOnClient(150000); // halfway through the blend: the x and y rows cancel
  EXPECT_NEAR(State().blendFraction, 0.5f, 1e-3);
  EXPECT_NEAR(State().pose[0], -1.0f, 1e-5);
  EXPECT_NEAR(State().pose[5], -1.0f, 1e-5);
}

TEST(ClientDynamicsRecordSync, LooksBackOneSecond)
{
  ClientDynamicsRecordSync s;
  s.AddEntry(1, 100000, 500);
  s.AddEntry(1, 105000, 700);
  s.AddEntry(2, 300000, 900);
  s.Update(3, 400000);
  ASSERT_TRUE(s.valid);
  // The largest deltas are 700 in the older window and 900 in the newer, so a mean strictly
  // between them shows that neither is dropped.
  EXPECT_GT(s.meanMaxDelta, 700);
  EXPECT_LT(s.meanMaxDelta, 900) << "recent windows weigh more, both count";
  EXPECT_EQ(s.estimateCount, 3);
  EXPECT_EQ(s.latest.timeMin, 300000);
  // The frame number repeats, so the call changes nothing, although the newest entry is by now 4.7
  // s old. The next frame number makes the same time count.
  s.Update(3, 5000000);
  EXPECT_TRUE(s.valid) << "once per frame";
  s.Update(4, 5000000);
  EXPECT_FALSE(s.valid) << "nothing within the last second";
  // Sixty entries 20 ms apart need more windows than the record has, so old ones must be reused
  // while all stay filled.
  for (int i = 0; i < 60; ++i) s.AddEntry(5, int64_t(i) * 20000, 1);
  int filled = 0;
  for (const auto& w : s.windows) filled += w.Filled();
  EXPECT_EQ(filled, ClientDynamicsRecordSync::kWindows) << "the oldest windows are recycled";
}

} // namespace
