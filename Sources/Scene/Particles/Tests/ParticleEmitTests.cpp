/*
 * Exercises particle storage, seeded random draws, emit parameters and the four emitter kinds
 * through GoogleTest. The random state is a plain uint64_t that the caller owns and passes by
 * reference, so sequences repeat from run to run and a test can tell whether a call drew from it.
 * Serialization is checked in two forms: binary records in an XFile, often patched at fixed byte
 * offsets or cut short, and XNode trees that are saved, switched to loading and read back. Several
 * tests carry one object through successive steps, so the order of statements matters.
 */
#include "ParticleTestUtil.h"

#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticlePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

namespace ke::scene {
namespace {

using test::Child;
using test::ReadAt;
using test::SetLoading;
using Shape = ParticleEmitterParams::Shape;

// Compares the whole message, not a fragment, so rewording an error breaks its callers. Only
// std::runtime_error is caught here; another exception type escapes to GoogleTest, which fails the
// test. Failures in here are non-fatal, so the calling test carries on.
void ExpectThrowText(const std::function<void()>& f, const std::string& text)
{
  try {
    f();
    ADD_FAILURE() << "no throw, expected: " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// --- Storage ---

TEST(ParticlePool, AllocateRemoveAndResize)
{
  ParticlePool pool;
  pool.Resize(5);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pool.speedScale[i], 1.0f);
    EXPECT_EQ(pool.axis[i].y, 1.0f);
    EXPECT_EQ(pool.axis[i].x, 0.0f);
    EXPECT_EQ(pool.size[i], 0.0f);
  }
  uint32_t first = 99;
  // Allocate grants what fits rather than failing: of 5 slots, 2 are taken, then a request for 5
  // gets the remaining 3 starting at slot 2, and a full pool returns 0.
  EXPECT_EQ(pool.Allocate(2, first), 2u);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(pool.Allocate(5, first), 3u);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(pool.Allocate(1, first), 0u);
  // Each slot gets its own id, size and position, so the checks below can tell which particle
  // ended up where and that its attributes moved together.
  for (uint32_t i = 0; i < 5; ++i) {
    pool.id[i] = 10 + i;
    pool.size[i] = float(i);
    pool.position[i] = {float(i), 0, 0};
  }

  pool.Remove(7); // past the live ones
  EXPECT_EQ(pool.count, 5u);
  // Removal fills the hole with the last live particle, so order is not kept: ids 10 11 12 13 14
  // become 10 11 14 13. An index held across Remove may therefore name another particle.
  pool.Remove(2);
  ASSERT_EQ(pool.count, 4u);
  EXPECT_EQ(pool.id[2], 14u);
  EXPECT_EQ(pool.size[2], 4.0f);
  EXPECT_EQ(pool.position[2].x, 4.0f);
  pool.Remove(3); // the last live slot
  EXPECT_EQ(pool.count, 3u);
  EXPECT_EQ(pool.id[2], 14u);

  // Shrinking cuts from the end and lowers count to the new capacity: live ids 10 11 14 become 10
  // 11.
  pool.Resize(2);
  EXPECT_EQ(pool.count, 2u);
  EXPECT_EQ(pool.id[1], 11u);
  // Slots gained by growing again must hold the defaults, not what was there before the shrink.
  pool.Resize(4);
  EXPECT_EQ(pool.speedScale[3], 1.0f);
  EXPECT_EQ(pool.axis[3].y, 1.0f);
  // Every array exactly 4 long, the shrink to 2 given back: five Vec3, two Vec4, ten
  // 4-byte and three 1-byte attributes per slot.
  EXPECT_EQ(pool.GetMemoryFootprint(), sizeof(ParticlePool) + 4 * (12 * 5 + 16 * 2 + 4 * 10 + 3));
}

// --- Draws ---

TEST(ParticleRandom, SplitMixVectorsAndRanges)
{
  uint64_t s = 0;
  uint64_t copy = s;
  // Drawn on a copy so that s still sits at its seed. RandomUnit then uses this same first value,
  // as a fraction of 2^64 (about 0.8833), and the two draws after it show that it advanced the
  // state exactly once.
  EXPECT_EQ(RandomNext(copy), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(RandomUnit(s), 0.8833107948303223f);
  EXPECT_EQ(RandomNext(s), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(RandomNext(s), 0x06C45D188009454Full);

  // Equal ends and equal colours draw nothing.
  uint64_t a = 7, b = 7;
  // a and b start equal and b is left alone, so comparing them afterwards reveals a hidden draw.
  // One extra draw would shift every later value taken from the same state.
  EXPECT_EQ(RandomInRange(Rangei{4, 4}, a), 4);
  EXPECT_EQ(RandomInRange(Rangef{2.5f, 2.5f}, a), 2.5f);
  ParticleEmitterParams p;
  EXPECT_EQ(p.RandomColor(a), p.color1);
  EXPECT_EQ(a, b);

  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const int64_t v = RandomInRange(Rangei{2, 5}, a);
    ASSERT_GE(v, 2);
    ASSERT_LE(v, 5);
    seen.insert(v);
  }
  // Integer ranges include both ends, so 2 to 5 has four possible values.
  EXPECT_EQ(seen.size(), 4u);
  for (int i = 0; i < 200; ++i) {
    // Float ends given in reverse still work, and the upper end is excluded: the result lies in
    // [1, 3).
    const float v = RandomInRange(Rangef{3, 1}, a);
    ASSERT_GE(v, 1.0f);
    ASSERT_LT(v, 3.0f);
  }
  // The widest span cannot divide by zero.
  (void)RandomInRange(Rangei{INT64_MIN, INT64_MAX}, a);

  p.color2 = {0, 0, 0, 0};
  const Colorf c = p.RandomColor(b);
  EXPECT_FLOAT_EQ(c.r, c.a); // one t for all channels
  EXPECT_NE(a, b);
}

// --- Emit parameters ---

TEST(ParticleEmitterParams, BinaryLayoutAndVersions)
{
  ParticleEmitterParams p;
  p.spreadNeck = 0.5f;
  p.rotation = {10, 20};
  p.spin = {30, 40};
  p.inheritVelocity = 0.25f;
  p.shape = Shape::Ring;
  p.shapeOutward = true;
  XFile f;
  p.XSave(f);
  // The record is little-endian and opens with a 16-bit type, 0x02D5 = 725, then a 16-bit version,
  // 7. The offsets below are the file format: moving or resizing a field breaks records already
  // written.
  ASSERT_EQ(f.data.size(), 126u);
  EXPECT_EQ(f.data.substr(0, 4), std::string("\xD5\x02\x07\x00", 4));
  EXPECT_EQ(ReadAt<float>(f, 80), 0.5f);
  EXPECT_EQ(ReadAt<float>(f, 84), 10.0f);
  EXPECT_EQ(ReadAt<float>(f, 92), 30.0f);
  EXPECT_EQ(ReadAt<float>(f, 100), 0.25f);
  EXPECT_EQ(ReadAt<uint8_t>(f, 104), 3);
  EXPECT_EQ(ReadAt<uint8_t>(f, 125), 1);

  ParticleEmitterParams back;
  back.XLoad(f);
  EXPECT_EQ(back.shape, Shape::Ring);
  EXPECT_EQ(back.spin, p.spin);
  EXPECT_TRUE(back.shapeOutward);

  // Version 1 holds colours, size and speed; everything else stays.
  ParticleEmitterParams src;
  src.color1 = {0.5f, 0, 0, 1};
  src.size = {1, 2};
  src.speed = {3, 4};
  src.lifetime = {9, 9};
  XFile v1;
  src.XSave(v1);
  // 52 bytes = 4 header + two colours of 16 + size 8 + speed 8. The version word sits at offset 2,
  // so patching it to 1 turns the cut record into a complete old one.
  v1.data.resize(52);
  v1.PatchU16(2, 1);
  ParticleEmitterParams dst;
  // Set away from its default of 180 to show that a field absent from an old record keeps the
  // value the object had, rather than being reset.
  dst.spreadAngle = 30;
  dst.XLoad(v1);
  EXPECT_EQ(dst.color1, src.color1);
  EXPECT_EQ(dst.size, src.size);
  EXPECT_EQ(dst.speed, src.speed);
  EXPECT_EQ(dst.lifetime, Rangef(1, 2));
  EXPECT_EQ(dst.spreadAngle, 30.0f);

  XFile v8 = f;
  // Loading into back already moved the read position of f, and the copy inherits it, so it has to
  // be rewound.
  v8.readPos = 0;
  v8.PatchU16(2, 8);
  ExpectThrowText([&] { dst.XLoad(v8); }, "XFile: LoadTypeVer: Serializable version mismatch.");
  // 60 bytes end right after lifetime (52 + 8), while the header still announces version 7, so the
  // next field has nothing to read.
  XFile shortRecord(f.data.data(), 60);
  ExpectThrowText([&] { dst.XLoad(shortRecord); }, "XFile: File data load failed.");

  // Out-of-range bytes and values are mended on load.
  XFile bad = f;
  bad.readPos = 0;
  bad.data[104] = 9;
  const float negative = -3;
  std::memcpy(bad.data.data() + 72, &negative, 4); // spreadAngle
  back.XLoad(bad);
  EXPECT_EQ(back.shape, Shape::Cone);
  EXPECT_EQ(back.spreadAngle, 0.0f);
}

TEST(ParticleEmitterParams, LimitsOnSetAndLoad)
{
  ParticleEmitterParams p;
  p.SetSpreadAngle(400);
  EXPECT_EQ(p.spreadAngle, 180.0f);
  p.SetSpreadAngle(-5);
  EXPECT_EQ(p.spreadAngle, 0.0f);
  p.SetInheritVelocity(2);
  EXPECT_EQ(p.inheritVelocity, 1.0f);
  p.SetSize({-1, 3});
  EXPECT_EQ(p.size, Rangef(0, 3));
  p.SetShapeSize({-1, 2, 3});
  EXPECT_EQ(p.shapeSize.x, 0.0f);
  EXPECT_EQ(p.shapeSize.y, 2.0f);
  // NaN fails every ordered comparison, so a limit has to handle it deliberately; here it ends up
  // as 0.
  p.SetNeckRadius(std::nanf(""));
  EXPECT_EQ(p.neckRadius, 0.0f);

  ParticleEmitterParams q;
  // Direct assignment skips the limits that the setters apply, so the values read back show that
  // loading enforces them too.
  q.shape = Shape(9);
  q.spreadAngle = -3;
  q.size = {-1, 2};
  XFile f;
  q.XSave(f);
  ParticleEmitterParams r;
  r.XLoad(f);
  EXPECT_EQ(r.shape, Shape::Cone);
  EXPECT_EQ(r.spreadAngle, 0.0f);
  EXPECT_EQ(r.size, Rangef(0, 2));

  EXPECT_EQ(p.GetEmitDirection().y, 1.0f);
  // A direction this short cannot be normalised reliably, so the default up vector is used
  // instead. The length of a usable one is dropped: {0, 0, 5} gives z = 1.
  p.direction = {0, 0, 1e-7f};
  EXPECT_EQ(p.GetEmitDirection().y, 1.0f);
  p.direction = {0, 0, 5};
  EXPECT_EQ(p.GetEmitDirection().z, 1.0f);
}

TEST(ParticleEmitterParams, TreeFormAndShapeNames)
{
  ParticleEmitterParams p;
  XNode node;
  p.XSer(node);
  std::vector<std::string> names;
  for (auto& c : node.children) names.emplace_back(c->name);
  // These nine are written even at their defaults, in this order. Others, such as spreadAngle, are
  // left out while they hold their default.
  const std::vector<std::string> always = {"color1", "color2",   "size", "speed",    "lifetime",
                                           "direction", "rotation", "spin", "shapeSize"};
  EXPECT_EQ(names, always);

  SetLoading(node);
  ParticleEmitterParams q;
  q.spreadAngle = 30;
  q.XSer(node);
  // Unlike an old binary record, a tree without the field resets it to the default: 30 becomes
  // 180. That follows from leaving defaults out on save; otherwise loading into a used object
  // would keep stale values.
  EXPECT_EQ(q.spreadAngle, 180.0f);

  static const struct
  {
    const char* text;
    Shape shape;
  } cases[] = {{"Sphere", Shape::Sphere}, {"sphere", Shape::Cone}, {"Line", Shape::Line}, {"Box ", Shape::Cone}};
  // Names match exactly, including case and trailing spaces. The shape starts as Box, so a Cone
  // result shows that an unknown name selects the fallback instead of keeping the old shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    XNode n;
    XNode::SetString(n.AddChild("shape").value, c.text);
    XNode::SetDouble(n.AddChild("shapeThickness").value, 5);
    SetLoading(n);
    ParticleEmitterParams r;
    r.shape = Shape::Box;
    r.XSer(n);
    EXPECT_EQ(r.shape, c.shape);
    EXPECT_EQ(r.shapeThickness, 1.0f);
  }

  ParticleEmitterParams s;
  s.SetShapeByName("Ring");
  EXPECT_EQ(s.shape, Shape::Ring);
  // Setting by name is strict where loading is lenient: an unknown name throws, and the shape set
  // before it stays.
  ExpectThrowText([&] { s.SetShapeByName("ring"); },
                  "ParticleEmitterParams.shape: unknown shape 'ring' (Cone, Sphere, Box, Ring, Line)");
  EXPECT_EQ(s.shape, Shape::Ring);
  EXPECT_STREQ(ParticleEmitterParams::ShapeName(Shape(7)), "Cone");
}

TEST(ParticleEmitterParams, SampleShape)
{
  const TVector3<float> u{1, 0, 0}, w{0, 0, 1};
  TVector3<float> out;
  ParticleEmitterParams p;
  uint64_t s = 5, before = 5;

  p.shape = Shape::Box;
  p.shapeThickness = 0;
  p.shapeSize = {0, 0, 0};
  // A box with no extent has a single possible point, so the random state must stay untouched.
  const TVector3<float> origin = p.SampleShape(u, w, s, out);
  EXPECT_EQ(origin.Length(), 0.0f);
  EXPECT_EQ(s, before);

  // shapeThickness is still 0 from the box above, which puts sphere and ring samples exactly on
  // the radius instead of inside it.
  p.shape = Shape::Sphere;
  p.shapeRadius = 2;
  for (int i = 0; i < 50; ++i) {
    const TVector3<float> v = p.SampleShape(u, w, s, out);
    ASSERT_NEAR(v.Length(), 2.0f, 1e-4f);
    ASSERT_NEAR(out.Length(), 1.0f, 1e-4f);
  }
  p.shape = Shape::Ring;
  for (int i = 0; i < 50; ++i) {
    const TVector3<float> v = p.SampleShape(u, w, s, out);
    ASSERT_NEAR(v.Length(), 2.0f, 1e-4f);
    ASSERT_NEAR(v.y, 0.0f, 1e-6f); // in the plane of u and w
  }
  p.shape = Shape::Line;
  p.shapeSize = {2, 1, 1};
  // The bounds start at opposite ends so that the first sample replaces both. With size 2 the line
  // covers [-1, 1); each outer 0.05 of that span should be hit about 10 times in 200 samples,
  // which is why 0.9 is a fair threshold.
  float lo = 1, hi = -1;
  for (int i = 0; i < 200; ++i) {
    const TVector3<float> v = p.SampleShape(u, w, s, out);
    lo = std::min(lo, v.x);
    hi = std::max(hi, v.x);
    // A line has no outward side, so the outward vector is zero and callers cannot assume unit
    // length.
    ASSERT_EQ(out.Length(), 0.0f);
  }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LT(hi, 1.0f);
  EXPECT_LT(lo, -0.9f);
  EXPECT_GT(hi, 0.9f);

  // A flat box's shell uses only its two large faces.
  p.shape = Shape::Box;
  // Faces across x and z have area 2 * 0 = 0, those across y have 2 * 2 = 4, so the outward vector
  // must be plus or minus y.
  p.shapeSize = {2, 0, 2};
  for (int i = 0; i < 50; ++i) {
    const TVector3<float> v = p.SampleShape(u, w, s, out);
    ASSERT_EQ(std::fabs(out.y), 1.0f);
    ASSERT_EQ(v.y, 0.0f);
  }
  // Whole volume: the outward axis is the one nearest its face.
  p.shapeThickness = 1;
  p.shapeSize = {2, 2, 2};
  for (int i = 0; i < 50; ++i) {
    const TVector3<float> v = p.SampleShape(u, w, s, out);
    ASSERT_LE(std::fabs(v.x), 1.0f);
    const float along = out.x * v.x + out.y * v.y + out.z * v.z;
    // The dot product with a signed unit axis picks out one coordinate: for v = (0.2, -0.7, 0.1)
    // the outward vector is (0, -1, 0) and along is 0.7, the largest magnitude.
    ASSERT_GE(along, std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}) - 1e-6f);
  }
}

// --- Emitters ---

TEST(ParticleEmitter, TypeTableRecordsAndFactory)
{
  const auto& table = ParticleEmitter::GetTypeTable();
  ASSERT_EQ(table.size(), 4u);
  // Time, Burst, Sub and Distance, in table order. These numbers are stored in binary records, so
  // they must not change. 725 belongs to the parameters record, so the factory returns null for
  // it.
  const uint16_t ids[] = {723, 724, 736, 737};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(table[i].type, ids[i]);

  auto t = ParticleEmitter::CreateByName("ParticleEmitterTime");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->GetType(), 723);
  EXPECT_EQ(ParticleEmitter::CreateByName("Time")->GetType(), 723);
  EXPECT_FALSE(ParticleEmitter::CreateByName("Burst "));
  EXPECT_FALSE(ParticleEmitter::Create(725));
  EXPECT_EQ(ParticleEmitter::Create(737)->GetTypeName(), "Distance");

  XFile base;
  // The qualified call bypasses virtual dispatch and writes just the base part: 4 header + 1
  // active + 1 ownParams + 126 parameters = 132 bytes.
  t->ParticleEmitter::XSave(base);
  EXPECT_EQ(base.data.size(), 132u);

  // Each kind reads back what it wrote.
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    auto a = e.create();
    a->active = false;
    a->ownParams = true;
    a->params->spreadAngle = 45;
    XFile f;
    a->XSave(f);
    auto b = ParticleEmitter::Create(a->GetType());
    b->XLoad(f);
    // Each kind must consume its record exactly, or whatever follows in the same stream would be
    // read from the wrong position.
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_FALSE(b->active);
    EXPECT_TRUE(b->ownParams);
    EXPECT_EQ(b->params->spreadAngle, 45.0f);
    XFile wrong;
    a->XSave(wrong);
    wrong.PatchU16(4, 725); // the embedded base record's type
    ExpectThrowText([&] { b->XLoad(wrong); }, "XFile: LoadTypeVer: Serializable type mismatch.");
  }

  // A clone owns its parameters and starts over.
  auto time = std::static_pointer_cast<ParticleEmitterTime>(t);
  time->delay = {1, 1};
  // The countdown is running state, not a setting, so the clone is expected to have it back at 0
  // while delay is copied.
  time->timeToNextEmit = 0.5f;
  auto clone = std::static_pointer_cast<ParticleEmitterTime>(time->Clone());
  EXPECT_NE(clone->params, time->params);
  EXPECT_EQ(clone->delay, time->delay);
  EXPECT_EQ(clone->timeToNextEmit, 0.0f);
  clone->params->spreadAngle = 1;
  EXPECT_EQ(time->params->spreadAngle, 180.0f);
}

// Scenes that never set a field rely on these, so a stray default changes every effect.
TEST(ParticleEmitter, KindDefaults)
{
  const ParticleEmitterTime time;
  EXPECT_EQ(time.delay, Rangef(0.05f, 0.1f));
  EXPECT_EQ(time.count, Rangei(1, 2));
  const ParticleEmitterBurst burst;
  EXPECT_EQ(burst.count, Rangei(30, 30));
  EXPECT_FALSE(burst.burstPending);
  EXPECT_EQ(burst.burstSerial, 0u);
  EXPECT_EQ(ParticleEmitterDistance().perMeter, 10.0f);
  const ParticleEmitterSub sub;
  EXPECT_EQ(sub.trigger, ParticleEmitterSub::Trigger::Death);
  EXPECT_EQ(sub.generation, 0);
  EXPECT_EQ(sub.count, Rangei(10, 10));
  EXPECT_EQ(sub.rate, Rangef(20, 20));
  EXPECT_EQ(sub.inheritVelocity, 0.0f);
  for (const auto& e : ParticleEmitter::GetTypeTable()) {
    const auto made = e.create();
    EXPECT_TRUE(made->active) << e.name;
    EXPECT_FALSE(made->ownParams) << e.name;
    EXPECT_EQ(made->params->spreadAngle, 180.0f) << e.name;
  }
}

// A record cut short throws, and what it read before the end still keeps its limits.
TEST(ParticleEmitter, ShortRecordsKeepTheirLimits)
{
  ParticleEmitterParams p;
  p.shapeRadius = -5; // bypassing the setter, as a hostile file would
  XFile pf;
  p.XSave(pf);
  XFile pcut(pf.data.data(), 111); // inside shapeSize
  ParticleEmitterParams pl;
  EXPECT_THROW(pl.XLoad(pcut), std::runtime_error);
  EXPECT_EQ(pl.shapeRadius, 0.0f);

  ParticleEmitterSub sub;
  sub.generation = 200;
  XFile sf;
  sub.XSave(sf);
  // The kind's header and the base record take 4 + 132 = 136 bytes, then trigger and generation
  // one each, so count starts at 138 and is cut after two bytes.
  XFile scut(sf.data.data(), 140); // inside count
  ParticleEmitterSub sl;
  EXPECT_THROW(sl.XLoad(scut), std::runtime_error);
  EXPECT_EQ(sl.generation, 8);

  ParticleEmitterTime time;
  time.delay = {-1, -2};
  XFile tf;
  time.XSave(tf);
  // delay fills bytes 136 to 143 and count starts at 144, so delay is read in full before the
  // throw.
  XFile tcut(tf.data.data(), 150); // inside count
  ParticleEmitterTime tl;
  EXPECT_THROW(tl.XLoad(tcut), std::runtime_error);
  EXPECT_EQ(tl.delay, Rangef(0, 0));
}

TEST(ParticleEmitter, TimeSteps)
{
  uint64_t s = 1;
  ParticleEmitterTime def;
  // The countdown starts at 0, so the first batch is due at once. The next delay, 0.05 to 0.1, has
  // then already lost the 0.02 step, leaving 0.03 to 0.08.
  const int64_t n = def.Update(0.02f, s);
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 2);
  EXPECT_GE(def.timeToNextEmit, 0.03f - 1e-6f);
  EXPECT_LE(def.timeToNextEmit, 0.08f + 1e-6f);

  static const struct
  {
    Rangef delay;
    float dt;
    int64_t batches;
    float left;
  } cases[] = {{{0.02f, 0.02f}, 0.05f, 3, 0.01f}, {{0, 0}, 0.05f, 1, 0}, {{1e-6f, 1e-6f}, 1, 1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batches);
    ParticleEmitterTime e;
    e.count = {1, 1};
    e.delay = c.delay;
    EXPECT_EQ(e.Update(c.dt, s), c.batches);
    EXPECT_NEAR(e.timeToNextEmit, c.left, 1e-6f);
  }

  ParticleEmitterTime off;
  off.timeToNextEmit = 0.3f;
  // While inactive the countdown is frozen, not run down, so switching back on resumes where it
  // stopped.
  off.active = false;
  EXPECT_EQ(off.Update(1, s), 0);
  EXPECT_EQ(off.timeToNextEmit, 0.3f);

  // Huge counts saturate instead of overflowing the total.
  ParticleEmitterTime huge;
  // Two batches of 2^62 would already make 2^63, one past the int64_t maximum, and up to 1000
  // batches come due in this update.
  huge.SetCount({int64_t(1) << 62, int64_t(1) << 62});
  huge.delay = {1e-6f, 1e-6f};
  EXPECT_EQ(huge.Update(1, s), 262144);
}

TEST(ParticleEmitter, BurstDistanceAndSub)
{
  uint64_t s = 3;
  ParticleEmitterBurst b;
  b.count = {5, 5};
  // Requests do not queue: two calls before an update raise the serial twice but yield a single
  // batch of 5.
  b.Burst();
  b.Burst();
  EXPECT_EQ(b.burstSerial, 2u);
  EXPECT_EQ(b.Update(0.1f, s), 5);
  EXPECT_EQ(b.Update(0.1f, s), 0);
  b.active = false;
  // A request made while inactive is ignored outright and does not even raise the serial.
  b.Burst();
  EXPECT_EQ(b.burstSerial, 2u);
  b.active = true;
  b.Burst();
  b.active = false;
  // Updating while inactive also discards the request that was pending, so it cannot fire late
  // once the emitter is active again.
  EXPECT_EQ(b.Update(0.1f, s), 0);
  EXPECT_FALSE(b.burstPending);

  // Version 1 carries three words after the count; version 2 ends there.
  for (uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    XFile f;
    f.SaveTypeVer(724, version);
    ParticleEmitterBurst().ParticleEmitter::XSave(f);
    f.Write(int64_t(7));
    f.Write(int64_t(9));
    if (version == 1) f.data.append(12, '\x55');
    // A marker after the record: reading it back intact shows that the loader skipped the extra 12
    // bytes for version 1 and none for version 2.
    f.WriteU32(0xABCD);
    ParticleEmitterBurst r;
    // The serial is not part of the record, so loading must leave it as it is.
    r.burstSerial = 4;
    r.XLoad(f);
    EXPECT_EQ(r.count, Rangei(7, 9));
    EXPECT_EQ(r.burstSerial, 4u);
    EXPECT_EQ(f.ReadU32(), 0xABCDu);
  }

  ParticleEmitterDistance d;
  float offset = -1;
  // At 10 per metre, 0.25 m owes 2.5: two are emitted, the first 0.1 m along, and 0.5 is carried.
  // The next 0.25 m owes 2.5 + 0.5 = 3, the first after (1 - 0.5) / 10 = 0.05 m.
  EXPECT_EQ(d.EmitForDistance(0.25f, offset), 2);
  EXPECT_FLOAT_EQ(offset, 0.1f);
  EXPECT_FLOAT_EQ(d.distanceCarry, 0.5f);
  EXPECT_EQ(d.EmitForDistance(0.25f, offset), 3);
  EXPECT_FLOAT_EQ(offset, 0.05f);
  EXPECT_FLOAT_EQ(d.distanceCarry, 0.0f);
  d.distanceCarry = 0.4f;
  // A jump this long emits nothing and clears the carry, so no trail is drawn across it.
  EXPECT_EQ(d.EmitForDistance(150, offset), 0);
  EXPECT_EQ(d.distanceCarry, 0.0f);
  d.SetPerMeter(1000);
  // 5 m at 1000 per metre would be 5000; one call is held to 1000.
  EXPECT_EQ(d.EmitForDistance(5, offset), 1000);

  XFile f;
  f.SaveTypeVer(736, 1);
  ParticleEmitterSub().ParticleEmitter::XSave(f);
  // Written by hand in record order, with every value group breaking a limit: trigger 7,
  // generation 200, count from -4, rate from -1 and inheritVelocity 5. Bad ends are limited
  // separately, so the upper ends 3 and 2 survive.
  f.WriteU8(7);
  f.WriteU8(200);
  f.Write(int64_t(-4));
  f.Write(int64_t(3));
  f.Write(-1.0f);
  f.Write(2.0f);
  f.Write(5.0f);
  ParticleEmitterSub sub;
  sub.XLoad(f);
  EXPECT_EQ(sub.trigger, ParticleEmitterSub::Trigger::Death);
  EXPECT_EQ(sub.generation, 8);
  EXPECT_EQ(sub.count, Rangei(0, 3));
  EXPECT_EQ(sub.rate, Rangef(0, 2));
  EXPECT_EQ(sub.inheritVelocity, 1.0f);

  sub.SetTriggerByName("Trail");
  EXPECT_EQ(sub.trigger, ParticleEmitterSub::Trigger::Trail);
  ExpectThrowText([&] { sub.SetTriggerByName("trail"); },
                  "ParticleEmitterSub.trigger: unknown trigger 'trail' (Death, Bounce, Trail)");
  EXPECT_EQ(sub.trigger, ParticleEmitterSub::Trigger::Trail);
}

TEST(ParticleEmitter, TreeForms)
{
  ParticleEmitterSub sub;
  sub.SetTriggerByName("Bounce");
  sub.generation = 2;
  sub.ownParams = true;
  XNode node;
  sub.XSer(node);
  std::vector<std::string> names;
  for (auto& c : node.children) names.emplace_back(c->name);
  // inheritVelocity is missing because it still holds its default of 0.
  EXPECT_EQ(names, (std::vector<std::string>{"active", "ownParams", "params", "trigger", "generation", "count", "rate"}));
  SetLoading(node);
  ParticleEmitterSub back;
  back.XSer(node);
  EXPECT_EQ(back.trigger, ParticleEmitterSub::Trigger::Bounce);
  EXPECT_EQ(back.generation, 2);
  EXPECT_TRUE(back.ownParams);

  XNode odd;
  XNode::SetString(odd.AddChild("trigger").value, "Explode");
  // A negative generation ends at the upper limit of 8, not at 0.
  XNode::SetInt(odd.AddChild("generation").value, -1);
  XNode::SetBool(odd.AddChild("emitting").value, false);
  SetLoading(odd);
  back.XSer(odd);
  EXPECT_EQ(back.trigger, ParticleEmitterSub::Trigger::Death);
  EXPECT_EQ(back.generation, 8);
  EXPECT_FALSE(back.ownParams);
  ParticleEmitterTime t;
  // Loading moves the node's cursor, so it is rewound before a second object reads the same
  // children. The child named emitting is accepted as another name for active.
  odd.cursor = 0;
  t.XSer(odd);
  EXPECT_FALSE(t.active);
}

} // namespace
} // namespace ke::scene
