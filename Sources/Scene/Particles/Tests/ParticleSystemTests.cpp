// The particle system component and its births: defaults and limits, the draw-side
// accessors, the emit queue, seeding, the emit requests and commands, sub-emitters and
// the clamps that keep random counts from wrapping.
#include "ParticleSystemTestUtil.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ke::scene {
namespace {

using test::Put;

// A new component has a particle limit but no pool memory yet: maxParticles is 1000 while the
// pool's capacity is 0. Tests that emit therefore call pool.Resize first, or go through Put, which
// grows the pool.
TEST(ParticleSystem, Defaults)
{
  Particles p;
  EXPECT_EQ(p.maxParticles, 1000u);
  EXPECT_EQ(p.renderMode, ParticleRenderMode::Sphere);
  EXPECT_EQ(p.blendMode, ParticleBlendMode::Alpha);
  EXPECT_EQ(p.flipbookColumns, 1);
  EXPECT_EQ(p.flipbookRows, 1);
  EXPECT_EQ(p.hitMinSpeed, 0.5f);
  EXPECT_EQ(p.bounceLoss, Rangef(0.5f, 0.5f));
  EXPECT_EQ(p.stretchMax, 20.0f);
  EXPECT_EQ(p.stretchTail, 0.4f);
  EXPECT_EQ(p.nextParticleId, 1u);
  EXPECT_EQ(p.interpolation, 1.0f);
  EXPECT_EQ(p.texture.mType, 901);
  EXPECT_EQ(p.pool.capacity, 0u);
  EXPECT_TRUE(p.emitters.empty() && p.updaters.empty());
  // Asserted rather than expected because the next line dereferences params.
  ASSERT_TRUE(p.params);
  EXPECT_EQ(p.params->spreadAngle, 180.0f);
  EXPECT_FALSE(p.IsOnePerObject());
}

TEST(ParticleSystem, SettersClamp)
{
  Particles p;
  // Both ends are clamped to 0..1, so {-1, 2} becomes {0, 1}.
  p.SetBounceLoss({-1, 2});
  EXPECT_EQ(p.bounceLoss, Rangef(0, 1));
  const struct
  {
    // NaN has to come out as 0, which a plain "less than 0" test would not do, since comparisons
    // with NaN are false.
    float in, out;
  } speeds[] = {{-3, 0}, {std::nanf(""), 0}, {2, 2}};
  for (const auto& c : speeds) {
    p.SetHitMinSpeed(c.in);
    EXPECT_EQ(p.GetHitMinSpeed(), c.out) << c.in;
  }
  const struct
  {
    // The limit stays within 1..262144 (2^18); 50 lies inside and passes unchanged.
    uint32_t in, out;
  } maxes[] = {{0, 1}, {300000, 262144}, {50, 50}};
  for (const auto& c : maxes) {
    p.SetMaxParticles(c.in);
    EXPECT_EQ(p.maxParticles, c.out) << c.in;
  }
  p.pool.Resize(10);
  p.SetMaxParticles(40);
  EXPECT_EQ(p.pool.capacity, 40u) << "a pool with a capacity follows at once";
}

// A frames value of 0 means every cell of the sheet, and a value above columns x rows is cut to
// the cell count. OverLife takes age / lifetime x frames: 0.5 x 16 = 8. Fps takes age x fps modulo
// the frames, and Random takes random x frames: 0.5 x 8 = 4.
TEST(ParticleSystem, FlipbookFrames)
{
  using FM = Particles::FlipbookMode;
  const struct
  {
    uint16_t cols, rows, frames;
    FM mode;
    float age, lifetime, random, fps;
    uint32_t frame;
  } cases[] = {
      {4, 4, 20, FM::OverLife, 0.5f, 1, 0, 10, 8},    // 20 frames asked, 16 cells used
      {4, 4, 20, FM::OverLife, 1, 1, 0, 10, 15},      // held at the last frame at death
      {4, 4, 0, FM::OverLife, 2, 1, 0, 10, 15},       // past the life, still the last
      {1, 1, 0, FM::OverLife, 0.5f, 1, 0, 10, 0},     // one cell
      {4, 4, 0, FM::OverLife, 0.5f, 0, 0, 10, 0},     // no lifetime
      {4, 4, 0, FM::Fps, 2.5f, 1, 0, 10, 9},          // 25 modulo 16
      {3, 3, 0, FM::Fps, 1, 1, 0, 1e38f, 2},          // too large for any integer: taken in double
      {3, 3, 0, FM::Fps, 1, 1, 0, 3e9f, 3},           // past 2^31, as in unsigned arithmetic
      {4, 2, 0, FM::Random, 0, 1, 0.5f, 10, 4},
  };
  for (const auto& c : cases) {
    Particles p;
    p.flipbookColumns = c.cols;
    p.flipbookRows = c.rows;
    p.flipbookFrames = c.frames;
    p.flipbookMode = c.mode;
    p.flipbookFps = c.fps;
    // Put sets the age to 0 and leaves random alone, so both are written after it.
    const uint32_t i = Put(p, {0, 0, 0}, {0, 0, 0}, 1, 1, c.lifetime);
    p.pool.age[i] = c.age;
    p.pool.random[i] = c.random;
    EXPECT_EQ(p.GetFlipbookFrame(i), c.frame) << c.cols << "x" << c.rows << " age " << c.age << " fps " << c.fps;
  }
  Particles p;
  p.flipbookColumns = 4;
  p.flipbookRows = 2;
  float uv[4];
  // Frame 5 of a 4 x 2 sheet is column 1, row 1. The result is the cell's offset followed by its
  // size: u starts at 1/4, and v at 0 because row 1 is the lower row; a cell is 1/4 wide and 1/2
  // high.
  p.GetFlipbookFrameUV(5, uv);
  EXPECT_EQ(uv[0], 0.25f);
  EXPECT_EQ(uv[1], 0.0f);
  EXPECT_EQ(uv[2], 0.25f);
  EXPECT_EQ(uv[3], 0.5f);
}

TEST(ParticleSystem, StretchVector)
{
  Particles p;
  const uint32_t rest = Put(p, {0, 0, 0}, {0, 0, 0}, 1, 0.5f);
  const uint32_t moving = Put(p, {0, 0, 0}, {0, 0, -2}, 2, 0.5f);
  // A particle at rest has no direction to stretch along, so the result is a zero vector and not a
  // NaN from normalizing zero.
  EXPECT_EQ(p.GetStretchVector(rest), TVector3<float>(0, 0, 0));
  // k = 1 + 2 x 0.5 = 2 sizes, pointing back along the path.
  EXPECT_EQ(p.GetStretchVector(moving), TVector3<float>(0, 0, 1));
  // Put leaves the age at 0, so nothing has been travelled and only the base length of one size is
  // left: 1 x 0.5 = 0.5.
  p.stretchTravelLimit = true;
  EXPECT_EQ(p.GetStretchVector(moving), TVector3<float>(0, 0, 0.5f)) << "a newborn stretches to its size";
}

TEST(ParticleSystem, QueueEmitKeepsTheNewestAndRefusesNonFinite)
{
  Particles p;
  // Each of the two lists holds 1024 commands, so 1030 pushes drop the oldest six (counts 0 to 5)
  // and leave 6 to 1029.
  for (uint32_t i = 0; i < 1030; ++i) {
    ParticleEmitCommand c;
    c.count = i;
    p.QueueEmit(c);
  }
  for (const auto* list : {&p.queuedEmits, &p.syncEmits}) {
    ASSERT_EQ(list->size(), 1024u);
    EXPECT_EQ(list->front().count, 6u);
    EXPECT_EQ(list->back().count, 1029u);
  }

  ke::test::LogCapture log;
  Particles q;
  ParticleEmitCommand bad;
  bad.position.x = std::numeric_limits<float>::infinity();
  q.QueueEmit(bad);
  // The position is made finite again so that the second refusal rests on travelTime alone.
  bad.position.x = 0;
  bad.travelTime = std::nanf("");
  q.QueueEmit(bad);
  EXPECT_TRUE(q.queuedEmits.empty() && q.syncEmits.empty());
  const std::string line = "Particles::QueueEmit: command with a number that is not finite refused (" + q.GetUidText() + ")";
  EXPECT_EQ(log.Texts(), std::vector<std::string>{line}) << "one line a frame";
  // Simulate begins the next frame for the log limit; without it the third refusal would add no
  // line.
  q.Simulate(0.01f, {0, 0, 0}, {0, 0, 0, 1}, nullptr);
  q.QueueEmit(bad);
  EXPECT_EQ(log.Texts().size(), 2u) << "and again in the next frame";
}

TEST(ParticleSystem, ListsAreCapped)
{
  Particles p;
  EXPECT_FALSE(p.AddEmitterOfType(999));
  // An emitter's type id is refused by the updater list: the two lists do not share their types.
  EXPECT_FALSE(p.AddUpdaterOfType(ParticleEmitterTime::kType));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(p.AddEmitterOfType(ParticleEmitterTime::kType));
  EXPECT_FALSE(p.AddEmitterOfType(ParticleEmitterTime::kType));
  EXPECT_EQ(p.emitters.size(), 256u);
  // The cap of 256 counts per list, so updaters still fit after the emitter list is full.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(p.AddUpdaterOfType(ParticleUpdaterDrag::kType));
  EXPECT_FALSE(p.AddUpdaterOfType(ParticleUpdaterDrag::kType));
}

TEST(ParticleSystem, UidTextFollowsTheGuid)
{
  Particles p;
  // Reading the text before the uid changes matters: a text kept from this first call would fail
  // the last check.
  const std::string before = p.GetUidText();
  EXPECT_EQ(before, p.GetUid().ToString());
  p.mUid = Guid(0x1234, 0xabcd);
  // The two 64-bit halves are printed first half first, as 16 lower-case hex digits each with
  // leading zeros.
  EXPECT_EQ(p.GetUidText(), "0000000000001234000000000000abcd");
}

// Three levels of reset. ClearLiveParticles drops the particles and keeps the random state;
// ClearParticles also resets rngSeeded and simTime but leaves paused and restartCounter; Restart
// unpauses and raises the counter.
TEST(ParticleSystem, RestartAndClears)
{
  Particles p;
  p.paused = true;
  Put(p, {0, 0, 0}, {0, 0, 0}, 1);
  p.rngSeeded = true;
  p.simTime = 3;
  p.ClearParticles();
  EXPECT_EQ(p.pool.count, 0u);
  EXPECT_FALSE(p.rngSeeded);
  EXPECT_EQ(p.simTime, 0.0);
  EXPECT_TRUE(p.paused);
  EXPECT_EQ(p.restartCounter, 0u);
  Put(p, {0, 0, 0}, {0, 0, 0}, 2);
  p.rngSeeded = true;
  p.ClearLiveParticles();
  EXPECT_EQ(p.pool.count, 0u);
  EXPECT_TRUE(p.rngSeeded) << "the live count only";
  p.Restart();
  EXPECT_FALSE(p.paused);
  EXPECT_EQ(p.restartCounter, 1u);
}

// The seed mixes the two halves a and b of the uid as a ^ (b + constant + (a << 6) + (a >> 2)).
// For (8, 5) the shifts add 512 and 2; for (0, 0) the constant itself remains, so the seed is not
// zero.
TEST(ParticleSpawning, SeedFromGuid)
{
  const struct
  {
    Guid id;
    uint64_t seed;
  } cases[] = {
      {Guid(0, 0), 0x9E3779B97F4A7C15ull},
      {Guid(1, 0), 1 ^ (0x9E3779B97F4A7C15ull + 64)},
      {Guid(8, 5), 8 ^ (5 + 0x9E3779B97F4A7C15ull + (8 << 6) + (8 >> 2))},
  };
  for (const auto& c : cases) {
    Particles p;
    p.mUid = c.id;
    // A step of zero seconds is enough to seed, and with no emitters nothing is drawn, so rng
    // still equals the seed afterwards.
    p.Simulate(0, {0, 0, 0}, {0, 0, 0, 1}, nullptr);
    EXPECT_EQ(p.seed, c.seed) << c.id.ToString();
    EXPECT_EQ(p.rng, c.seed);
  }
}

// What a birth looks like depends on the seed and the particle's id, not on earlier draws. Both
// systems therefore need the same seed, and the digest compares the attribute arrays byte for
// byte.
TEST(ParticleSpawning, OneRequestTwiceGivesTheSameParticles)
{
  Particles p;
  p.seed = 77;
  p.pool.Resize(8);
  p.SetSimulationMode(ParticleSimulationRole::Replica);
  ParticleEmitRequest q;
  q.firstId = 5;
  q.count = 3;
  q.position = {1, 2, 3};
  Particles other;
  other.seed = 77;
  other.pool.Resize(8);
  other.SetSimulationMode(ParticleSimulationRole::Replica);
  ParticleEmitRequest again = q;
  EXPECT_EQ(p.Emit(q), 3u);
  EXPECT_EQ(other.Emit(again), 3u);
  EXPECT_EQ(p.nextParticleId, 1u) << "a replica takes the ids from the request";
  EXPECT_EQ(p.pool.id[0], 5u);
  EXPECT_EQ(test::PoolDigest(p.pool), test::PoolDigest(other.pool));
  // Only the live count is reset here; the random state stays as the first emission left it, so
  // equal particles show that it plays no part.
  other.pool.count = 0;
  EXPECT_EQ(other.Emit(again), 3u);
  EXPECT_EQ(test::PoolDigest(p.pool), test::PoolDigest(other.pool)) << "twice in one system";
  EXPECT_NE(p.pool.velocity[0], p.pool.velocity[1]) << "consecutive ids differ";
}

// Ids are spent for the count requested, not for the count that fitted: five asked with two slots
// uses ids 1 to 5 and leaves 6 as the next. The ids of later requests so do not depend on how full
// the pool was.
TEST(ParticleSpawning, FullPoolStillUsesUpTheIds)
{
  Particles p;
  p.pool.Resize(2);
  ParticleEmitRequest q;
  q.count = 5;
  EXPECT_EQ(p.Emit(q), 2u);
  EXPECT_EQ(p.nextParticleId, 6u);
  EXPECT_EQ(q.firstId, 1u);
  EXPECT_EQ(p.Emit(q), 0u);
  EXPECT_EQ(p.nextParticleId, 11u);
}

// Four births over 8 units sit at the middles of equal parts, (i + 0.5) / 4 x 8 = 1, 3, 5, 7. The
// path runs from start to end in travelTime, so the first point is the oldest: 1 - 0.125 = 0.875.
TEST(ParticleSpawning, StartAges)
{
  Particles p;
  p.pool.Resize(8);
  ParticleEmitCommand c;
  c.kind = ParticleEmitCommand::kAlong;
  c.flags = ParticleEmitCommand::HasPosition | ParticleEmitCommand::HasLifetime;
  c.count = 4;
  c.position = {0, 0, 0};
  c.endPosition = {8, 0, 0};
  c.lifetime = {5, 5};
  c.travelTime = 1;
  // The system stands at x = 100, yet the particles land at 1 to 7: with HasPosition set, the
  // command's own points are used.
  p.RunEmitCommand(c, {100, 0, 0}, {0, 0, 0, 1});
  ASSERT_EQ(p.pool.count, 4u);
  const float xs[] = {1, 3, 5, 7}, ages[] = {0.875f, 0.625f, 0.375f, 0.125f};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.pool.position[i], TVector3<float>(xs[i], 0, 0)) << i;
    EXPECT_EQ(p.pool.age[i], ages[i]) << i;
  }

  ParticleEmitRequest q;
  q.count = 1;
  // An age of 10 on a life of 2 is cut to 0.999 of the life, 1.998.
  q.startAge = 10;
  q.command.flags = ParticleEmitCommand::HasLifetime;
  q.command.lifetime = {2, 2};
  p.Emit(q);
  EXPECT_EQ(p.pool.age[4], 2 * 0.999f) << "never dead on arrival";
}

TEST(ParticleSpawning, BurstCommands)
{
  Particles p;
  p.pool.Resize(64);
  p.AddEmitterOfType(ParticleEmitterTime::kType);
  static_cast<ParticleEmitterBurst&>(*p.AddEmitterOfType(ParticleEmitterBurst::kType)).SetCount({3, 3});
  static_cast<ParticleEmitterBurst&>(*p.AddEmitterOfType(ParticleEmitterBurst::kType)).SetCount({4, 4});
  const struct
  {
    // Index 0 is the Time emitter, which a burst command does not fire; -1 fires both bursts, 3 +
    // 4 = 7; 9 is past the list and emits nothing.
    int32_t emitter;
    uint32_t emitted;
  } cases[] = {{0, 0}, {1, 3}, {2, 4}, {-1, 7}, {9, 0}};
  for (const auto& c : cases) {
    // Emptied per case so that the count shows this command alone.
    p.pool.count = 0;
    ParticleEmitCommand cmd;
    cmd.kind = ParticleEmitCommand::kBurst;
    cmd.emitterIndex = c.emitter;
    p.RunEmitCommand(cmd, {0, 0, 0}, {0, 0, 0, 1});
    EXPECT_EQ(p.pool.count, c.emitted) << c.emitter;
  }
}

TEST(ParticleSpawning, RandomCountsAreClampedBeforeNarrowing)
{
  // Counts past 2^32 once wrapped into the u32 request and moved the ids by the wrapped value.
  const int64_t huge = (int64_t(1) << 32) + 5;
  Particles burst;
  // Four slots are enough: nextParticleId moves by the clamped count whether or not the particles
  // fit. Cut to 32 bits, the count would be 5 and the next id 6.
  burst.pool.Resize(4);
  static_cast<ParticleEmitterBurst&>(*burst.AddEmitterOfType(ParticleEmitterBurst::kType)).SetCount({huge, huge});
  ParticleEmitCommand cmd;
  cmd.kind = ParticleEmitCommand::kBurst;
  cmd.emitterIndex = -1;
  burst.RunEmitCommand(cmd, {0, 0, 0}, {0, 0, 0, 1});
  EXPECT_EQ(burst.nextParticleId, 1u + 262144u);
  EXPECT_EQ(burst.pool.count, 4u);

  Particles sub;
  sub.pool.Resize(4);
  static_cast<ParticleEmitterSub&>(*sub.AddEmitterOfType(ParticleEmitterSub::kType)).SetCount({huge, huge});
  sub.subEmitterEvents.push_back({{0, 0, 0}, {0, 0, 0}, 0, SubEmitterEvent::kDeath, 0});
  sub.RunSubEmitters({0, 0, 0, 1});
  EXPECT_EQ(sub.nextParticleId, 1u + 262144u);

  // A Trail rate of 1e30 per second once overflowed the float-to-int conversion.
  for (const float rate : {1e30f, std::numeric_limits<float>::infinity()}) {
    Particles trail;
    auto& e = static_cast<ParticleEmitterSub&>(*trail.AddEmitterOfType(ParticleEmitterSub::kType));
    e.trigger = ParticleEmitterSub::Trigger::Trail;
    e.SetRate({rate, rate});
    trail.maxParticles = 4;
    trail.pool.Resize(4);
    // The parent is placed by hand and leaves nextParticleId at 1. It takes one of the four slots,
    // so three children fill the pool.
    Put(trail, {0, 0, 0}, {0, 0, 0}, 1);
    // 0.01 s at 1e30 per second asks for 1e28 births, beyond even a 64-bit integer, so the clamp
    // has to come before the conversion.
    trail.Simulate(0.01f, {0, 0, 0}, {0, 0, 0, 1}, nullptr);
    EXPECT_EQ(trail.nextParticleId, 1u + 262144u) << rate;
    EXPECT_EQ(trail.pool.count, 4u);
  }
}

// An event fires the emitter when both its generation and its trigger match. The children get the
// parent's generation plus one, here 2, which keeps them from firing this same emitter again.
TEST(ParticleSpawning, SubEmitterGenerations)
{
  Particles p;
  p.pool.Resize(64);
  auto& e = static_cast<ParticleEmitterSub&>(*p.AddEmitterOfType(ParticleEmitterSub::kType));
  e.generation = 1;
  e.SetCount({2, 2});
  const struct
  {
    uint8_t generation, trigger;
    uint32_t emitted;
  } cases[] = {{0, SubEmitterEvent::kDeath, 0}, {1, SubEmitterEvent::kBounce, 0}, {1, SubEmitterEvent::kDeath, 2}};
  for (const auto& c : cases) {
    p.pool.count = 0;
    p.subEmitterEvents.push_back({{0, 0, 0}, {0, 0, 0}, c.generation, c.trigger, 0});
    p.RunSubEmitters({0, 0, 0, 1});
    // Events are used up even when no emitter answers them; a leftover would be counted in the
    // next case.
    EXPECT_TRUE(p.subEmitterEvents.empty());
    ASSERT_EQ(p.pool.count, c.emitted) << int(c.generation) << " " << int(c.trigger);
    for (uint32_t i = 0; i < p.pool.count; ++i) EXPECT_EQ(p.pool.generation[i], 2);
  }
}

TEST(ParticleSpawning, SpreadAndNeck)
{
  Particles p;
  p.pool.Resize(200);
  // With no spread the velocity follows the emit direction, which is +y under the identity
  // rotation.
  p.params->SetSpreadAngle(0);
  ParticleEmitRequest q;
  q.count = 50;
  q.rotation = {0, 0, 0, 1};
  p.Emit(q);
  for (uint32_t i = 0; i < p.pool.count; ++i) {
    const TVector3<float> d = p.pool.velocity[i].GetNormalized();
    EXPECT_NEAR(d.y, 1.0f, 1e-6f) << "straight along the direction";
  }
  // The first 50 particles were born without a neck and would fail the checks below.
  p.pool.count = 0;
  p.params->SetSpreadAngle(30);
  p.params->SetNeckRadius(0.5f);
  p.Emit(q);
  for (uint32_t i = 0; i < p.pool.count; ++i) {
    const TVector3<float> o = p.pool.position[i];
    EXPECT_NEAR(o.y, 0.0f, 1e-6f) << "on the disc across the direction";
    // Distance from the centre as a share of the neck radius, 0..1. At 0.25 from the centre rho is
    // 0.5 and the tilt is half the spread angle, 15 degrees.
    const float rho = std::sqrt(o.x * o.x + o.z * o.z) / 0.5f;
    ASSERT_LE(rho, 1.0f + 1e-5f);
    const TVector3<float> d = p.pool.velocity[i].GetNormalized();
    // Rounding can leave d.y just above 1, where acos returns NaN; min prevents that.
    EXPECT_NEAR(std::acos(std::min(d.y, 1.0f)), rho * 30 * 3.14159265f / 180, 1e-3f) << "tilted by the rim distance";
  }
}

} // namespace
} // namespace ke::scene
