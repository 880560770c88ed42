// The particle step: collisions against a scripted caster (bounce, rest, wake-up, kills,
// the deferred sweep, what each role records), the frame driver (fixed and variable
// steps, clamps, the teleport rule, the Local carry, distance emission, the order of work)
// and the mended non-finite cases, then the presets and the determinism of a whole run,
// in one process and across two.
#include "ParticleSystemTestUtil.h"

#include "Core/XFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace ke::scene {
namespace {

using test::FakeCaster;
using test::Put;
using test::ScriptedBudget;
using CM = Particles::CollisionMode;

// Matches Particles::kFixedStep, so a pass with kDt covers the same time as one fixed step of the
// frame driver.
constexpr float kDt = 1.0f / 60.0f;
const TQuaternion<float> kIdentity{0, 0, 0, 1};

// A floor through the origin facing up, and a budget that casts against it. The budget is given
// the address of the rig's own caster, so caster is declared first, and a copied rig would hold a
// budget still pointing into the old one.
struct CollisionRig
{
  CollisionRig()
  {
    caster.planes.push_back({{0, 0, 0}, {0, 1, 0}});
  }
  FakeCaster caster;
  ParticleCollisionBudget budget{&caster, 0};
};

// --- Collisions ---

TEST(ParticleCollisions, BounceLeavesAtTheLostSpeedAboveTheHit)
{
  // The particle is 0.05 above the floor with size 0.2, so radius 0.1. At 5 m/s it travels 0.083
  // in the step, enough to hit. Half the speed is lost, so -5 becomes 2.5, and the centre ends one
  // radius plus a gap of 0.005 above the surface.
  CollisionRig rig;
  Particles p;
  p.collisionMode = CM::Bounce;
  Put(p, {0, 0.05f, 0}, {0, -5, 0}, 1, 0.2f);
  p.CollisionPass(kDt, 0, rig.budget);
  EXPECT_EQ(p.pool.velocity[0], TVector3<float>(0, 2.5f, 0));
  EXPECT_NEAR(p.pool.position[0].y, 0.1f + 0.005f, 1e-6f);
  EXPECT_EQ(p.pool.state[0], 0) << "a strong impact";
  ASSERT_EQ(rig.caster.rays.size(), 1u);
  EXPECT_NEAR(rig.caster.rays[0].ray.Length(), 5 * kDt + 0.1f, 1e-6f) << "lengthened by the radius";
}

TEST(ParticleCollisions, WeakBouncesRestAndAStrongOneResets)
{
  // The count of weak bounces in a row sits in the state from bit 2 up: 4 after one, 8 after two,
  // and the third puts the particle to rest. The impact at 5 m/s clears the count to 0, so three
  // new weak ones are needed after it.
  CollisionRig rig;
  Particles p;
  p.collisionMode = CM::Bounce;
  Put(p, {0, 0, 0}, {0, 0, 0}, 1, 0.2f);
  const struct
  {
    float speed;
    uint8_t state;
  } steps[] = {{0.3f, 4}, {0.3f, 8}, {5, 0}, {0.3f, 4}, {0.3f, 8}, {0.3f, ParticlePool::kResting}};
  for (const auto& s : steps) {
    // The pass moves the particle and turns its velocity round, so both are set again before each
    // impact while the state carries over.
    p.pool.position[0] = {0, 0.05f, 0};
    p.pool.velocity[0] = {0, -s.speed, 0};
    p.CollisionPass(kDt, 1, rig.budget);
    EXPECT_EQ(p.pool.state[0], s.state) << s.speed;
  }
  EXPECT_EQ(p.pool.velocity[0], TVector3<float>(0, 0, 0));
}

TEST(ParticleCollisions, RestingParticlesWakeOnceIn32Steps)
{
  // A resting particle looks for its floor only when id plus frame is a multiple of 32, which
  // spreads these casts over the frames. With id 5, frame 26 gives 31 and no ray is cast; frame 27
  // gives 32 and the check runs.
  FakeCaster noFloor;
  ParticleCollisionBudget budget(&noFloor, 0);
  Particles p;
  p.collisionMode = CM::Bounce;
  Put(p, {0, 1, 0}, {0, -1, 0}, 5);
  p.pool.state[0] = ParticlePool::kResting;
  p.CollisionPass(kDt, 26, budget); // 5 + 26 = 31
  EXPECT_EQ(p.pool.velocity[0], TVector3<float>(0, 0, 0));
  EXPECT_EQ(p.pool.state[0], ParticlePool::kResting);
  EXPECT_TRUE(noFloor.rays.empty());
  // The resting pass above left the velocity at zero, so it is set again to give the woken
  // particle a fall that shows in its position.
  p.pool.velocity[0] = {0, -1, 0};
  p.CollisionPass(kDt, 27, budget); // 32
  EXPECT_EQ(p.pool.state[0], 8 | 16) << "flying with w = 2 after one free step";
  EXPECT_LT(p.pool.position[0].y, 1.0f) << "its floor is gone: it falls";
}

TEST(ParticleCollisions, DieHitsRecordAndRemoveAfterThePass)
{
  // Two particles hit with a survivor stored between them. Hits are only noted during the loop and
  // removed when it ends, because closing the gap at once would move particles to other slots
  // while the pass still walks them by index.
  CollisionRig rig;
  Particles p;
  p.collisionMode = CM::Die;
  p.deathListenersOn = p.hitListenersOn = true;
  Put(p, {0, 0.05f, 0}, {0, -5, 0}, 10);
  Put(p, {0, 5, 0}, {0, -1, 0}, 11);
  Put(p, {1, 0.05f, 0}, {0, -5, 0}, 12);
  p.CollisionPass(kDt, 0, rig.budget);
  ASSERT_EQ(p.pool.count, 1u);
  EXPECT_EQ(p.pool.id[0], 11u);
  ASSERT_EQ(p.pendingDeaths.size(), 2u);
  for (const ParticleDeath& d : p.pendingDeaths) {
    EXPECT_EQ(d.reason, ParticleDeath::kHit);
    // The death is recorded at the contact point on the surface, not at a centre lifted by the
    // radius as after a bounce.
    EXPECT_NEAR(d.position.y, 0.0f, 1e-6f) << "at the hit";
  }
  EXPECT_EQ(p.pendingDeaths[1].position.x, 1.0f) << "the third particle kept its index in the pass";
  ASSERT_EQ(p.pendingHits.size(), 2u);
  EXPECT_TRUE(p.pendingHits[0].died);
  // The hit record keeps the incoming velocity, from before the impact changes it.
  EXPECT_EQ(p.pendingHits[0].velocity, TVector3<float>(0, -5, 0));
  EXPECT_TRUE(p.killList.empty());
}

TEST(ParticleCollisions, ExhaustedBudgetDefersAndTheSweepStillHits)
{
  // At 30 m/s each pass moves the particle 0.5, so three refused tests carry it from 0 to 1.5,
  // through the wall at x = 1. sweepSkips counts those refusals, and the next allowed test goes
  // back over all of them.
  FakeCaster wall;
  wall.planes.push_back({{1, 0, 0}, {-1, 0, 0}});
  ScriptedBudget budget(&wall);
  budget.answers = {false, false, false};
  Particles p;
  p.collisionMode = CM::Bounce;
  Put(p, {0, 0, 0}, {30, 0, 0}, 1, 0.02f);
  for (int i = 0; i < 3; ++i) p.CollisionPass(kDt, 0, budget);
  EXPECT_NEAR(p.pool.position[0].x, 1.5f, 1e-5f) << "moved untested past the wall";
  EXPECT_EQ(p.pool.sweepSkips[0], 3);
  EXPECT_EQ(budget.mDeferred, 3u);
  p.CollisionPass(kDt, 0, budget);
  ASSERT_EQ(wall.rays.size(), 1u);
  EXPECT_EQ(wall.rays[0].origin, TVector3<float>(0, 0, 0)) << "swept from where the tests stopped";
  // The size of 0.02 gives a radius of 0.01; with the gap of 0.005 the centre lands 0.015 in front
  // of the wall, back on the side it came from.
  EXPECT_NEAR(p.pool.position[0].x, 1 - 0.015f, 1e-5f);
  EXPECT_EQ(p.pool.velocity[0], TVector3<float>(-15, 0, 0));

  // The cursor: the first refused particle is where the next pass starts.
  FakeCaster none;
  ScriptedBudget b2(&none);
  Particles q;
  q.collisionMode = CM::Bounce;
  for (uint32_t i = 0; i < 3; ++i) Put(q, {float(i), 5, 0}, {0, -1, 0}, i);
  // Particle 0 gets its ray and particle 1 is refused, which sets the cursor to 1. The next pass
  // therefore goes 1, 2, 0, so the same particles are not starved each time. That pass has no
  // refusal and puts the cursor back to 0.
  b2.answers = {true, false};
  q.CollisionPass(kDt, 0, b2);
  EXPECT_EQ(q.collisionCursor, 1u);
  none.rays.clear();
  q.CollisionPass(kDt, 0, b2);
  ASSERT_EQ(none.rays.size(), 3u);
  EXPECT_EQ(none.rays[0].origin.x, 1.0f);
  EXPECT_EQ(none.rays[1].origin.x, 2.0f);
  EXPECT_EQ(none.rays[2].origin.x, 0.0f);
  EXPECT_EQ(q.collisionCursor, 0u);
}

TEST(ParticleCollisions, ReportsByModeAndRole)
{
  // The minimum speed filters weak bounces but not a stick: at 0.3 m/s Bounce reports nothing
  // while Stick still reports its hit. The two Replica rows use a strong impact, so only the role
  // can be what silences them.
  const struct
  {
    CM mode;
    float speed;
    ParticleSimulationRole role;
    size_t hits, events;
  } cases[] = {
      {CM::Bounce, 0.3f, ParticleSimulationRole::Local, 0, 0}, // below hitMinSpeed
      {CM::Bounce, 5, ParticleSimulationRole::Local, 1, 1},
      {CM::Stick, 0.3f, ParticleSimulationRole::Local, 1, 0},
      {CM::Die, 5, ParticleSimulationRole::Replica, 0, 0},
      {CM::Bounce, 5, ParticleSimulationRole::Replica, 0, 0},
  };
  for (const auto& c : cases) {
    CollisionRig rig;
    Particles p;
    p.SetSimulationMode(c.role);
    p.collisionMode = c.mode;
    p.hitListenersOn = p.deathListenersOn = true;
    // Only the bounce event is enabled, so the Stick row must leave the sub-emitter list empty
    // even though it reports a hit.
    p.subEmitterMask = 1u << SubEmitterEvent::kBounce;
    Put(p, {0, 0.05f, 0}, {0, -c.speed, 0}, 1);
    p.CollisionPass(kDt, 0, rig.budget);
    const auto trace = testing::Message() << int(c.mode) << " " << c.speed << " role " << int(c.role);
    EXPECT_EQ(p.pendingHits.size(), c.hits) << trace;
    EXPECT_EQ(p.subEmitterEvents.size(), c.events) << trace;
    // Neither Local nor Replica writes state records; the next test covers the Authority role,
    // which does.
    EXPECT_TRUE(p.stateChanges.empty()) << trace;
    if (c.role == ParticleSimulationRole::Replica) {
      EXPECT_TRUE(p.pendingDeaths.empty()) << trace;
      EXPECT_EQ(p.pool.count, c.mode == CM::Die ? 0u : 1u) << "a replica still moves and kills";
    }
  }
}

TEST(ParticleCollisions, AuthorityRecordsStateChanges)
{
  // One row for each way an impact can end. The second row starts at state 8, two weak bounces
  // already counted, so a single weak impact is enough to bring the particle to rest.
  const struct
  {
    CM mode;
    float speed;
    uint8_t startState, kind;
  } cases[] = {
      {CM::Bounce, 5, 0, ParticleStateRecord::kMoving},
      {CM::Bounce, 0.3f, 8, ParticleStateRecord::kRested},
      {CM::Stick, 0.3f, 0, ParticleStateRecord::kStuck},
      {CM::Die, 5, 0, ParticleStateRecord::kDied},
  };
  for (const auto& c : cases) {
    CollisionRig rig;
    Particles p;
    p.SetSimulationMode(ParticleSimulationRole::Authority);
    p.collisionMode = c.mode;
    p.frame = 7;
    Put(p, {0, 0.05f, 0}, {0, -c.speed, 0}, 42);
    p.pool.state[0] = c.startState;
    p.CollisionPass(kDt, 7, rig.budget);
    ASSERT_EQ(p.stateChanges.size(), 1u) << int(c.mode);
    const ParticleStateRecord& r = p.stateChanges[0];
    EXPECT_EQ(r.kind, c.kind) << int(c.mode);
    EXPECT_EQ(r.id, 42u);
    EXPECT_EQ(r.frame, 7u);
    // Records made by a collision hold -1 in place of an age, whatever their kind.
    EXPECT_EQ(r.age, -1.0f);
  }
}

// --- The frame driver ---

TEST(ParticleSteps, FixedSteps)
{
  EXPECT_EQ(Particles::kFixedStep, 0.016666668f);
  // Steps are the whole part of time over step length and interpolation is the rest: 0.04 s is 2.4
  // steps, giving 2 and 0.4. Two frames of 0.01 s add up to 1.2 steps. A full second would be 60,
  // but 15 run and no remainder is carried over. Negative and non-finite frames count as no time.
  const struct
  {
    std::vector<float> frames;
    uint32_t steps;
    float interpolation;
  } cases[] = {
      {{0.04f}, 2, 0.4f},
      {{0.01f}, 0, 0.6f},
      {{0.01f, 0.01f}, 1, 0.2f},
      {{1.0f}, 15, 0},
      {{-1.0f}, 0, 0},
      {{std::nanf("")}, 0, 0},
      {{std::numeric_limits<float>::infinity()}, 0, 0},
  };
  for (const auto& c : cases) {
    Particles p;
    p.SetSimulationMode(ParticleSimulationRole::Authority);
    for (float dt : c.frames) p.Simulate(dt, {0, 0, 0}, kIdentity, nullptr);
    EXPECT_EQ(p.frame, c.steps) << c.frames.back();
    EXPECT_NEAR(p.interpolation, c.interpolation, 1e-5f) << c.frames.back();
  }
  // A NaN speed would have reached the step count as an undefined conversion.
  Particles p;
  p.SetSimulationMode(ParticleSimulationRole::Authority);
  // With a valid speed of 1, the stored 0.01 s plus the frame's 0.04 s would make three steps. The
  // NaN must run none and also leave the accumulator at zero, so it cannot spoil later frames.
  p.stepAccumulator = 0.01f;
  p.simulationSpeed = std::nanf("");
  p.Simulate(0.04f, {0, 0, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.frame, 0u);
  EXPECT_EQ(p.stepAccumulator, 0.0f);
}

TEST(ParticleSteps, LocalStepLengths)
{
  // A Local system takes one step per frame, as long as the frame times the speed and at most 0.1
  // s: 0.5 s is cut to 0.1, and 0.05 s at half speed gives 0.025. Bad input gives a step of length
  // zero, which still counts in localSteps.
  const struct
  {
    float dt, speed, age;
  } cases[] = {{0.5f, 1, 0.1f}, {0.05f, 1, 0.05f}, {0.05f, 0.5f, 0.025f}, {-1, 1, 0},
               {std::nanf(""), 1, 0}, {0.05f, std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 1, 0}};
  for (const auto& c : cases) {
    Particles p;
    p.simulationSpeed = c.speed;
    Put(p, {0, 0, 0}, {1, 0, 0}, 1);
    p.Simulate(c.dt, {0, 0, 0}, kIdentity, nullptr);
    EXPECT_EQ(p.pool.age[0], c.age) << c.dt << " x " << c.speed;
    // The particle starts at 0 and moves at 1 m/s, so its distance must equal its age.
    EXPECT_EQ(p.pool.position[0].x, c.age);
    EXPECT_EQ(p.localSteps, 1u);
  }
}

TEST(ParticleSteps, EmitterVelocityAndTeleport)
{
  // Velocity comes from the change of position between frames, so the first frame has nothing to
  // compare with. It is smoothed: 1 m in 0.1 s is 10 m/s, of which one frame takes 1 - exp(-1),
  // about 6.3.
  Particles p;
  p.Simulate(0.1f, {0, 0, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.emitterVelocity, TVector3<float>(0, 0, 0)) << "the first frame has none";
  p.Simulate(0.1f, {0, 1, 0}, kIdentity, nullptr);
  EXPECT_NEAR(p.emitterVelocity.y, 10 * (1 - std::exp(-1.0f)), 1e-4f);
  // The move is 100.5 m. Taken as motion it would be about 1000 m/s and would fling new particles
  // away, so a jump this long sets the velocity to zero instead.
  p.Simulate(0.1f, {0, 101.5f, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.emitterVelocity, TVector3<float>(0, 0, 0)) << "a jump past 100 m";
}

TEST(ParticleSteps, AgeAtLifetimeDies)
{
  // The lifetime test includes equality: after one step of 0.05 s the age of the first particle
  // equals its lifetime and it dies, while the second, a hair longer, stays.
  Particles p;
  p.deathListenersOn = true;
  Put(p, {0, 0, 0}, {0, 0, 0}, 1, 0.2f, 0.05f);
  Put(p, {0, 0, 0}, {0, 0, 0}, 2, 0.2f, 0.0500001f);
  p.Simulate(0.05f, {0, 0, 0}, kIdentity, nullptr);
  ASSERT_EQ(p.pool.count, 1u);
  EXPECT_EQ(p.pool.id[0], 2u);
  ASSERT_EQ(p.pendingDeaths.size(), 1u);
  EXPECT_EQ(p.pendingDeaths[0].reason, ParticleDeath::kLifetime);
}

TEST(ParticleSteps, PausedLocalSpaceFollowsTheObject)
{
  Particles p;
  p.simulationSpace = Particles::SimulationSpace::Local;
  p.paused = true;
  Put(p, {1, 0, 0}, {0, 0, 1}, 1);
  // Above the pool's current 8 slots, so a resize during a paused frame would show in the capacity
  // checked at the end.
  p.maxParticles = 100;
  // This frame only stores the starting pose; the next one is carried by the difference from it.
  p.Simulate(0.1f, {0, 0, 0}, kIdentity, nullptr);
  const auto turn = TQuaternion<float>::AngleAxis(90, {0, 1, 0});
  p.Simulate(0.1f, {5, 0, 0}, turn, nullptr);
  // The quarter turn about Y takes the offset (1, 0, 0) to (0, 0, -1), and the move adds 5 in x.
  // The velocity is turned with it, from +z to +x, but gets no share of the move.
  EXPECT_NEAR(p.pool.position[0].x, 5, 1e-5f);
  EXPECT_NEAR(p.pool.position[0].z, -1, 1e-5f);
  EXPECT_NEAR(p.pool.velocity[0].x, 1, 1e-5f);
  EXPECT_EQ(p.pool.age[0], 0.0f) << "paused: no aging";
  EXPECT_EQ(p.pool.capacity, 8u) << "paused: no resize either";
}

TEST(ParticleSteps, DistanceEmitterSpreadsOverThePath)
{
  Particles p;
  p.AddEmitterOfType(ParticleEmitterDistance::kType);
  p.Simulate(0.1f, {0, 0, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.pool.count, 0u) << "nothing in the first frame";
  p.Simulate(0.1f, {0, 0, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.pool.count, 0u) << "nothing at rest";
  p.Simulate(0.1f, {1, 0, 0}, kIdentity, nullptr);
  ASSERT_EQ(p.pool.count, 10u);
  // One metre gives 10 particles, 0.1 m apart. Particle j was passed at fraction (j + 1) / 10 of
  // the frame and is already as old as the time left: 0.09 s for the first, 0 for the last, which
  // sits at the emitter's new position.
  for (uint32_t j = 0; j < 10; ++j) {
    EXPECT_NEAR(p.pool.position[j].x, 0.1f * float(j + 1), 1e-5f) << j;
    EXPECT_NEAR(p.pool.age[j], 0.1f * (0.9f - 0.1f * float(j)), 1e-6f) << j;
  }
  EXPECT_EQ(p.pool.age[9], 0.0f);
}

// Records each Apply: its context and the live count it saw.
class RecordingUpdater final : public ParticleUpdater
{
public:
  struct Call
  {
    float dt;
    uint32_t first, end, count;
  };
  RecordingUpdater() = default;
  RecordingUpdater(const RecordingUpdater&) = default;
  uint16_t GetType() const override { return 0; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override
  {
    calls.push_back({ctx.dt, ctx.first, ctx.end, pool.count});
  }
  uint64_t GetMemoryFootprint() const override { return sizeof(*this); }
  // Mutable because Apply is const, yet has to add to the record.
  mutable std::vector<Call> calls;
};

TEST(ParticleSteps, StepOrder)
{
  // One step with every source of births at once, plus a particle whose lifetime ends in that
  // step. Its death is what sets off the sub-emitter, so the ids handed out afterwards show the
  // order in which the sources ran.
  Particles p;
  auto& time = static_cast<ParticleEmitterTime&>(*p.AddEmitterOfType(ParticleEmitterTime::kType));
  time.SetCount({2, 2});
  // Far longer than the step, so the timer fires once, giving 2 particles, and not again.
  time.SetDelay({10, 10});
  static_cast<ParticleEmitterSub&>(*p.AddEmitterOfType(ParticleEmitterSub::kType)).SetCount({1, 1});
  auto recorder = std::make_shared<RecordingUpdater>();
  // The system shares the object the test holds, so the calls can be read back from recorder
  // afterwards.
  p.updaters.push_back(recorder);
  ParticleEmitCommand c;
  c.count = 1;
  p.QueueEmit(c);
  Put(p, {0, 0, 0}, {0, 0, 0}, 100, 0.2f, 0.1f);
  // Births now count from 1, well apart from the dying particle's id of 100.
  p.nextParticleId = 1;
  const TVector3<float> at{3, 4, 5};
  p.Simulate(0.1f, at, kIdentity, nullptr);

  // The dying particle is gone before the updaters run; the new ones get one pass at dt 0.
  ASSERT_EQ(recorder->calls.size(), 2u);
  EXPECT_EQ(recorder->calls[0].dt, 0.1f);
  EXPECT_EQ(recorder->calls[0].count, 0u);
  // The main pass has no upper bound on its range, while the pass for newborns covers just their
  // slots, from first up to but not including end.
  EXPECT_EQ(recorder->calls[0].end, 0xFFFFFFFFu);
  EXPECT_EQ(recorder->calls[1].dt, 0.0f);
  EXPECT_EQ(recorder->calls[1].first, 0u);
  EXPECT_EQ(recorder->calls[1].end, 4u);
  // Emitters, then queued commands, then sub-emitters.
  ASSERT_EQ(p.pool.count, 4u);
  // Two from the timer and one from the command are generation 0; the one born from a death is a
  // generation deeper.
  const uint8_t generations[] = {0, 0, 0, 1};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.pool.id[i], i + 1);
    EXPECT_EQ(p.pool.generation[i], generations[i]);
    EXPECT_EQ(p.pool.age[i], 0.0f) << "not aged in their step";
  }
  EXPECT_EQ(p.pool.position[0], at) << "not moved in their step";
  EXPECT_TRUE(p.queuedEmits.empty());
  // The command leaves the queue once it has run, but a copy is kept here for synchronisation.
  EXPECT_EQ(p.syncEmits.size(), 1u);

  // A replica's emitters and commands never emit.
  Particles r;
  r.SetSimulationMode(ParticleSimulationRole::Replica);
  r.AddEmitterOfType(ParticleEmitterTime::kType);
  r.QueueEmit(c);
  r.Simulate(0.1f, at, kIdentity, nullptr);
  EXPECT_EQ(r.pool.count, 0u);
  // The command is dropped, not held back until the role changes.
  EXPECT_TRUE(r.queuedEmits.empty());
}

TEST(ParticleSteps, RoleChangeResetsTheBookkeeping)
{
  // Every field is first given a value other than its reset value, so that the call with the
  // unchanged role and the real change can be told apart.
  Particles p;
  p.stepAccumulator = 0.01f;
  p.interpolation = 0.3f;
  p.stateChanges.resize(2);
  p.emittedThisStep.resize(2);
  p.remoteStates.resize(1);
  p.remoteSnapshot = "x";
  p.SetSimulationMode(ParticleSimulationRole::Local);
  EXPECT_EQ(p.stateChanges.size(), 2u) << "the same role changes nothing";
  p.SetSimulationMode(ParticleSimulationRole::Authority);
  EXPECT_EQ(p.role, ParticleSimulationRole::Authority);
  EXPECT_EQ(p.stepAccumulator, 0.0f);
  EXPECT_EQ(p.interpolation, 1.0f);
  EXPECT_TRUE(p.stateChanges.empty() && p.emittedThisStep.empty() && p.remoteStates.empty());
  EXPECT_TRUE(p.remoteSnapshot.empty());
  EXPECT_EQ(p.stepsSinceKeyframe, 30u);
}

// --- Presets ---

std::string Settings(const Particles& p)
{
  // Packs a system's settings into one string so that two states can be compared with a single ==.
  // The floats go in as raw bytes, so the slightest difference counts. restartCounter is left out
  // because each applied preset raises it.
  XFile f;
  p.params->XSave(f);
  for (const auto& e : p.emitters) e->XSave(f);
  for (const auto& u : p.updaters) u->XSave(f);
  std::string s(f.data.begin(), f.data.end());
  const float floats[] = {p.flipbookCycles, p.flipbookFps, p.softDistance, p.stretchLength, p.stretchSpeed,
                          p.stretchMax, p.stretchTail, p.hitMinSpeed, p.bounceLoss.a, p.bounceLoss.b,
                          p.simulationSpeed};
  s.append(reinterpret_cast<const char*>(floats), sizeof floats);
  s += std::to_string(p.maxParticles) + "/" + std::to_string(int(p.renderMode)) + std::to_string(int(p.blendMode)) +
       std::to_string(p.flipbookColumns) + "x" + std::to_string(p.flipbookRows) + std::to_string(p.flipbookFrames) +
       std::to_string(int(p.flipbookMode)) + std::to_string(int(p.collisionMode)) +
       std::to_string(int(p.simulationSpace)) + std::to_string(int(p.simulationMode)) + (p.paused ? "P" : "") +
       p.texture.mId.ToString() + std::to_string(p.texture.mType) + (p.stretchTravelLimit ? "T" : "");
  return s;
}

TEST(ParticlePresets, NamesAndUnknownNames)
{
  const std::vector<std::string> names = {"Fire", "Smoke", "Sparks", "Explosion", "Rain", "Snow", "Dust Puff", "Magic"};
  EXPECT_EQ(Particles::GetPresetNames(), names);
  Particles p;
  // A value no preset would leave in place, so a refused name that had already changed something
  // would show. Names must match exactly: case, a trailing space or a mere prefix is enough for a
  // refusal.
  p.renderMode = ParticleRenderMode::Cube;
  const std::string before = Settings(p);
  for (const char* bad : {"fire", "Fire ", "", "Dust"}) {
    EXPECT_FALSE(p.ApplyPreset(bad)) << bad;
    EXPECT_EQ(Settings(p), before) << bad;
    EXPECT_EQ(p.restartCounter, 0u);
  }
}

TEST(ParticlePresets, EveryPresetTwiceEqualsOnce)
{
  // The second call would give longer lists of emitters and updaters if a preset added to them
  // rather than replacing them. The render mode and pause set beforehand must also be overwritten
  // by each preset.
  for (const std::string& name : Particles::GetPresetNames()) {
    Particles p;
    p.renderMode = ParticleRenderMode::Stretched;
    p.paused = true;
    ASSERT_TRUE(p.ApplyPreset(name));
    const std::string once = Settings(p);
    EXPECT_EQ(p.restartCounter, 1u) << name;
    EXPECT_FALSE(p.paused) << name;
    EXPECT_EQ(p.renderMode, ParticleRenderMode::Billboard) << name;
    EXPECT_EQ(p.texture.mType, 901);
    ASSERT_TRUE(p.ApplyPreset(name));
    EXPECT_EQ(Settings(p), once) << name;
    EXPECT_EQ(p.restartCounter, 2u) << name;
  }
}

TEST(ParticlePresets, Values)
{
  // All presets go onto the same system in turn, so each check also shows that nothing of the
  // preset before it is left.
  Particles p;
  ASSERT_TRUE(p.ApplyPreset("Fire"));
  EXPECT_EQ(p.texture.mId.ToString(), "af9d05fae74e43ab8bd5cc74c1075b49");
  ASSERT_EQ(p.emitters.size(), 1u);
  // One fourteenth of a second, the same at both ends of the range, so the interval does not vary.
  EXPECT_EQ(static_cast<ParticleEmitterTime&>(*p.emitters[0]).delay, Rangef(0.071428575f, 0.071428575f));
  EXPECT_EQ(p.updaters.size(), 5u);
  EXPECT_EQ(p.blendMode, ParticleBlendMode::Additive);
  EXPECT_EQ(p.flipbookColumns * p.flipbookRows, 64);

  ASSERT_TRUE(p.ApplyPreset("Explosion"));
  ASSERT_EQ(p.emitters.size(), 2u);
  EXPECT_EQ(static_cast<ParticleEmitterTime&>(*p.emitters[0]).delay, Rangef(3, 3));
  EXPECT_EQ(p.emitters[1]->GetType(), ParticleEmitterBurst::kType);

  ASSERT_TRUE(p.ApplyPreset("Sparks"));
  EXPECT_EQ(p.collisionMode, CM::Bounce);
  EXPECT_EQ(p.bounceLoss, Rangef(0.4f, 0.6f));
  ASSERT_TRUE(p.ApplyPreset("Rain"));
  EXPECT_EQ(p.collisionMode, CM::None) << "reset by the next preset";
  EXPECT_TRUE(p.updaters.empty());
}

// A system's pool is sized once to its maximum: births never reallocate its arrays, and
// only a new maximum sizes them again (a world's scripts pay for the slots up front, out
// of a total over their systems: ScriptObjectCaps).
TEST(ParticleSteps, APoolIsSizedOnceToItsMaximum)
{
  Particles p;
  p.SetSimulationMode(ParticleSimulationRole::Local);
  p.SetMaxParticles(5000);
  ParticleEmitCommand c;
  // Far fewer births than slots: the capacity must follow the maximum of 5000, not the number of
  // live particles.
  c.count = 10;
  p.QueueEmit(c);
  p.Simulate(0.1f, {0, 0, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.pool.count, 10u);
  EXPECT_EQ(p.pool.capacity, 5000u);
  EXPECT_EQ(p.pool.position.size(), 5000u);
  EXPECT_EQ(p.pool.sweepSkips.size(), 5000u);
  const TVector3<float>* positions = p.pool.position.data();
  const float* ages = p.pool.age.data();
  uint32_t first = 0;
  // Allocate grants what fits instead of failing: with 10 live it hands out the other 4990 and
  // sets first to the slot after the last live one. Callers must use the returned count, which is
  // 0 once the pool is full.
  EXPECT_EQ(p.pool.Allocate(Particles::kMaxParticles, first), 5000u - 10u);
  EXPECT_EQ(first, 10u);
  EXPECT_EQ(p.pool.Allocate(1, first), 0u) << "full";
  EXPECT_EQ(p.pool.position.data(), positions) << "births do not reallocate";
  EXPECT_EQ(p.pool.age.data(), ages);
  EXPECT_EQ(p.pool.speedScale.back(), 1.0f) << "slots start as Resize makes them";
  EXPECT_EQ(p.pool.axis.back().y, 1.0f);
  p.Simulate(0.1f, {0, 0, 0}, kIdentity, nullptr);
  EXPECT_EQ(p.pool.position.data(), positions) << "nor does a step";
  // A lower maximum gives the slots back and keeps the first live particles.
  p.pool.count = 5000;
  // Takes effect at once, without waiting for a step, and cuts the live count so that it never
  // exceeds the arrays.
  p.SetMaxParticles(100);
  EXPECT_EQ(p.pool.position.size(), 100u);
  EXPECT_EQ(p.pool.count, 100u);
  EXPECT_LE(p.pool.GetMemoryFootprint(), sizeof(ParticlePool) + 100u * 135u);
}

TEST(ParticlePresets, RainResizesAFullPool)
{
  Particles p;
  p.SetSimulationMode(ParticleSimulationRole::Local);
  // Filled to the last slot at a size other than Rain's maximum. No step runs here, so ApplyPreset
  // itself has to clear the particles and resize the pool to 1500.
  p.pool.Resize(1000);
  uint32_t first = 0;
  p.pool.Allocate(1000, first);
  ASSERT_TRUE(p.ApplyPreset("Rain"));
  EXPECT_EQ(p.pool.capacity, 1500u);
  EXPECT_EQ(p.pool.count, 0u);
  EXPECT_EQ(p.maxParticles, 1500u);
}

// --- Determinism ---

// A Fire system stepped locally and an Explosion one in fixed steps, for 600 frames of
// uneven length along a moving path; the digest of both pools.
uint64_t RunDigest()
{
  uint64_t digest = 0;
  for (const auto role : {ParticleSimulationRole::Local, ParticleSimulationRole::Authority}) {
    Particles p;
    // A fixed id, so that nothing derived from the system's identity can differ between runs or
    // processes.
    p.mUid = Guid(0x0123456789abcdefull, 0x1122334455667788ull);
    p.ApplyPreset(role == ParticleSimulationRole::Local ? "Fire" : "Explosion");
    p.SetSimulationMode(role);
    for (int i = 0; i < 600; ++i) {
      const float t = float(i) * kDt;
      // Between 0.75 and 1.25 of a fixed step, so the Authority system sees frames with no step,
      // one or two, and its accumulator is put to use.
      const float dt = kDt * (1.0f + 0.25f * std::sin(float(i)));
      p.Simulate(dt, {std::cos(t) * 3, 0.1f * t, std::sin(t) * 3}, TQuaternion<float>::AngleAxis(t * 20, {0, 1, 0}),
                 nullptr);
    }
    // Guards the comparison: two empty pools would agree without proving anything.
    EXPECT_GT(p.pool.count, 0u);
    // Multiplying first makes the result depend on the order of the two pools as well as on their
    // contents.
    digest = digest * 31 + test::PoolDigest(p.pool);
  }
  return digest;
}

TEST(ParticleDeterminism, OneProcess)
{
  // The second run starts with whatever the first left behind in the process, so shared state
  // leaking from one system into another would change the digest.
  EXPECT_EQ(RunDigest(), RunDigest());
}

// Run by TwoProcesses in a child process of this binary.
TEST(ParticleDeterminism, ChildDigest)
{
  // The variable is set only by the parent test, so an ordinary run of the whole suite skips this
  // one.
  const char* out = std::getenv("KE_PARTICLE_DIGEST_FILE");
  if (!out) GTEST_SKIP() << "run by TwoProcesses";
  std::ofstream(out) << RunDigest();
}

TEST(ParticleDeterminism, TwoProcesses)
{
  // A fresh process has its own address layout and static state, so a result that hangs on either
  // would differ here though it agrees within one process. The path of the running binary comes
  // from Linux's /proc.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate the string; the byte held back from its size leaves room for this
  // zero.
  self[n] = 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "ke-particle-digest-XXXXXX").string();
  // Replaces the X's in tmpl with a unique name and creates the file. The descriptor is then
  // closed, because the child opens the file by name.
  const int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The variable is set for the child alone, and the quotes keep paths with spaces whole. The
  // filter matters: without it the child would run TwoProcesses too and start another child,
  // without end.
  const std::string command = "KE_PARTICLE_DIGEST_FILE='" + tmpl + "' '" + self +
                              "' --gtest_filter=ParticleDeterminism.ChildDigest > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // A skipped child also exits with 0, so the exit code alone proves little. In that case the file
  // is empty, this stays 0, and the comparison with the digest catches it.
  uint64_t child = 0;
  std::ifstream(tmpl) >> child;
  std::remove(tmpl.c_str());
  EXPECT_EQ(child, RunDigest());
}

} // namespace
} // namespace ke::scene
