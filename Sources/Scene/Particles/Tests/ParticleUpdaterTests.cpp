/*
 * Checks the particle updaters: their type table, binary and tree forms, what Apply writes into a
 * pool, and the lights picked from one. Most pools come from FillPool, which puts particles half
 * way through their life, so many expected values are a curve read at 0.5. A test then overwrites
 * the attributes it is about and calls Apply with a context from Step. Saved forms go through
 * XFile or XNode, and a written tree needs SetLoading before it can be read back.
 */
#include "ParticleTestUtil.h"

#include "Scene/Particles/ParticlePool.h"
#include "Scene/Particles/ParticleUpdater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

namespace ke::scene {
namespace {

using test::FillPool;
using test::SetLoading;

// Sets the time step alone; the range stays at its default, which covers the live particles.
ParticleUpdateContext Step(float dt)
{
  ParticleUpdateContext c;
  c.dt = dt;
  return c;
}

TEST(ParticleUpdater, TypeTableAndRecords)
{
  // The table's order is fixed but not numeric: 735 stands before 733. Names are found with or
  // without the class prefix and are case-sensitive, and 726, the id of the base record, cannot be
  // created.
  const uint16_t order[] = {727, 728, 729, 730, 731, 732, 735, 733, 734, 738};
  const auto& table = ParticleUpdater::GetTypeTable();
  ASSERT_EQ(table.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(table[i].type, order[i]);
  EXPECT_EQ(ParticleUpdater::CreateByName("SizeOverLife")->GetType(), 727);
  EXPECT_EQ(ParticleUpdater::CreateByName("ParticleUpdaterSizeOverLife")->GetType(), 727);
  EXPECT_FALSE(ParticleUpdater::CreateByName("sizeoverlife"));
  EXPECT_FALSE(ParticleUpdater::Create(726));

  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    auto a = e.create();
    EXPECT_EQ(a->GetTypeName(), e.name);
    // Updaters start active, so false is the value that shows the flag passing through the file
    // and through Clone.
    a->active = false;
    XFile f;
    a->XSave(f);
    auto b = ParticleUpdater::Create(e.type);
    b->XLoad(f);
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_FALSE(b->active);
    EXPECT_FALSE(b->Clone()->active);

    XFile v2 = f;
    v2.readPos = 0;
    // A record starts with a u16 type followed by a u16 version, so offset 2 is the version; 1 is
    // expected and 2 must throw.
    v2.PatchU16(2, 2);
    try {
      b->XLoad(v2);
      ADD_FAILURE();
    } catch (const std::runtime_error& err) {
      EXPECT_STREQ(err.what(), "XFile: LoadTypeVer: Serializable version mismatch.");
    }
    // One byte short is enough to throw, so loading does read up to the last byte.
    XFile cut(f.data.data(), f.data.size() - 1);
    EXPECT_THROW(b->XLoad(cut), std::runtime_error);
  }

  // A one-key curve loads as the kind's own default.
  for (uint16_t type : {727, 728, 738}) {
    SCOPED_TRACE(type);
    XFile f;
    // The header is built by hand: two type and version pairs of 4 bytes each, then the active
    // flag, 9 bytes together.
    f.SaveTypeVer(type, 1);
    f.SaveTypeVer(726, 1);
    f.WriteU8(1);
    if (type == 728) Colorf(1, 0, 0, 1).XSave(f);
    if (type == 738) {
      auto l = ParticleUpdaterLights();
      XFile full;
      l.XSave(full);
      // The lights keep other fields between header and curve, so a full record is written and its
      // curve cut off: a u16, a u32 key count and four keys of 17 bytes, 74 bytes in all.
      f.data = full.data.substr(0, full.data.size() - (2 + 4 + 4 * 17)); // without its curve
    }
    // The curve follows: a u16, the key count 1, then that key as four floats and a byte. A curve
    // with a single key is replaced on load.
    f.WriteU16(1);
    f.WriteU32(1);
    for (int i = 0; i < 4; ++i) f.Write(0.5f);
    f.WriteU8(1);
    auto u = ParticleUpdater::Create(type);
    u->XLoad(f);
    const Interp& c = type == 738 ? static_cast<ParticleUpdaterLights&>(*u).curve
                                  : static_cast<ParticleUpdaterCurve&>(*u).curve;
    const Interp want = type == 738   ? ParticleUpdaterLights::LightsCurve()
                        : type == 728 ? ParticleUpdater::RisingCurve()
                                      : ParticleUpdater::FallingCurve();
    EXPECT_TRUE(c == want);
  }
}

// A record cut short throws, and what it read before the end still keeps its limits.
TEST(ParticleUpdater, ShortRecordsKeepTheirLimits)
{
  ParticleUpdaterTurbulence turb;
  // Written straight to the fields, past any setter, so the file really holds values outside the
  // limits.
  turb.strength = -1;
  ParticleUpdaterLights lights;
  lights.maxLights = 0;
  ParticleUpdaterSizeOverLife size;
  size.curve.keys.resize(1);
  const struct
  {
    ParticleUpdater* written;
    // For turbulence, 15 leaves 6 bytes after the header, one whole float and a half. For the size
    // curve, 20 leaves 11: the u16, the count and 5 bytes of a 17-byte key, so the curve falls
    // back to its default.
    size_t cut; // bytes kept: the header is 9
  } cases[] = {{&turb, 15}, {&lights, 16}, {&size, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written->GetTypeName());
    XFile f;
    c.written->XSave(f);
    XFile cut(f.data.data(), c.cut);
    auto u = ParticleUpdater::Create(c.written->GetType());
    EXPECT_THROW(u->XLoad(cut), std::runtime_error);
    if (auto* t = dynamic_cast<ParticleUpdaterTurbulence*>(u.get())) {
      EXPECT_EQ(t->strength, 0.0f);
    } else if (auto* l = dynamic_cast<ParticleUpdaterLights*>(u.get())) {
      EXPECT_EQ(l->maxLights, 1u);
    } else {
      EXPECT_TRUE(static_cast<ParticleUpdaterSizeOverLife&>(*u).curve == ParticleUpdater::FallingCurve());
    }
  }
}

TEST(ParticleUpdater, VelocityKinds)
{
  ParticlePool pool;
  FillPool(pool, 2);
  pool.velocity[0] = {1, 0, 0};
  pool.velocity[1] = {0, 2, 0};
  ParticleUpdaterDrag drag;
  drag.Apply(pool, Step(1));
  // Drag scales the velocity by exp(-drag x dt), here exp(-1) = 0.368 whatever the speed, so it
  // never turns a velocity round.
  EXPECT_NEAR(pool.velocity[0].x, std::exp(-1.0f), 1e-6f);
  EXPECT_NEAR(pool.velocity[1].y, 2 * std::exp(-1.0f), 1e-6f);
  drag.SetDrag(-1);
  EXPECT_EQ(drag.drag, 0.0f);

  // Order matters: accelerate then drag is not drag then accelerate.
  ParticleUpdaterAcceleration acc;
  // Both pools start at rest. In a the gained speed is damped by exp(-0.5); in b the drag finds
  // nothing to damp and the full gain remains.
  ParticleUpdaterDrag d2;
  ParticlePool a, b;
  FillPool(a, 1);
  FillPool(b, 1);
  acc.Apply(a, Step(0.5f));
  d2.Apply(a, Step(0.5f));
  d2.Apply(b, Step(0.5f));
  acc.Apply(b, Step(0.5f));
  EXPECT_NE(a.velocity[0].y, b.velocity[0].y);

  // A range past the live count stops at it; an inactive updater does nothing.
  ParticleUpdateContext ctx = Step(1);
  // The range is 1 to 50 with two live particles: particle 0 lies before it and must stay at rest.
  ctx.first = 1;
  ctx.end = 50;
  pool.velocity[0] = {0, 0, 0};
  acc.Apply(pool, ctx);
  EXPECT_EQ(pool.velocity[0].y, 0.0f);
  acc.active = false;
  const float vy = pool.velocity[1].y;
  acc.Apply(pool, Step(1));
  EXPECT_EQ(pool.velocity[1].y, vy);
}

TEST(ParticleUpdater, Attractor)
{
  ParticleUpdaterAttractor at;
  at.offset = {0, 0, 0};
  at.strength = 1;
  at.radius = 2;
  ParticlePool pool;
  FillPool(pool, 4);
  pool.position[0] = {0.00005f, 0, 0}; // inside 0.0001 of the centre
  pool.position[1] = {2, 0, 0};        // at the radius
  pool.position[2] = {3, 0, 0};        // past it
  // The pull fades linearly to zero at the radius: w = 1 - 1 / 2 = 0.5, so one second at strength
  // 1 gives a speed of 0.5 towards the centre, along -x.
  pool.position[3] = {1, 0, 0};        // half way: w = 0.5
  at.Apply(pool, Step(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.velocity[i].Length(), 0.0f) << i;
  EXPECT_FLOAT_EQ(pool.velocity[3].x, -0.5f);

  // A zero axis swirls about up.
  ParticleUpdaterAttractor sw;
  sw.offset = {0, 0, 0};
  // Without strength there is no pull, so what remains is the swirl.
  sw.strength = 0;
  sw.swirl = 1;
  sw.axis = {0, 0, 0};
  ParticlePool p;
  FillPool(p, 1);
  p.position[0] = {1, 0, 0};
  sw.Apply(p, Step(1));
  // up x (-x) = +z
  EXPECT_NEAR(p.velocity[0].z, 1.0f, 1e-6f);
  EXPECT_NEAR(p.velocity[0].x, 0.0f, 1e-6f);
}

// Curves are read at age / lifetime. Colour blends from the start colour to the target: 0.2 + (1 -
// 0.2) x 0.5 = 0.6, and keeps the current alpha. The alpha kind writes w alone, from the start
// alpha: 0.8 x 0.5 = 0.4.
TEST(ParticleUpdater, CurveKinds)
{
  ParticlePool pool;
  FillPool(pool, 2);
  pool.startColor[0] = {0.2f, 0.4f, 0.6f, 0.8f};
  pool.color[0] = {0, 0, 0, 0.3f};
  pool.lifetime[1] = 0; // counts as the end of its life
  ParticleUpdaterColorOverLife col;
  col.color = {1, 1, 1, 0};
  col.Apply(pool, Step(0));
  EXPECT_EQ(pool.color[0].w, 0.3f);
  EXPECT_NEAR(pool.color[0].x, 0.6f, 1e-6f);

  pool.color[0] = {0.1f, 0.2f, 0.3f, 1};
  ParticleUpdaterAlphaOverLife alpha;
  alpha.Apply(pool, Step(0));
  EXPECT_EQ(pool.color[0].x, 0.1f);
  EXPECT_NEAR(pool.color[0].w, 0.4f, 1e-6f);

  ParticleUpdaterSizeOverLife size;
  size.Apply(pool, Step(0));
  EXPECT_NEAR(pool.size[0], 0.5f, 1e-6f);
  // A lifetime of 0 is read as the end of the curve, where the falling curve is 0, instead of
  // dividing by zero.
  EXPECT_EQ(pool.size[1], 0.0f);

  ParticleUpdaterSpeedOverLife speed;
  speed.Apply(pool, Step(0));
  // Speed multiplies the scale already there, 1 x 0.5 x 0.5 = 0.25, unlike size, which restarts
  // from startSize. A scale not set back between steps would keep shrinking.
  speed.Apply(pool, Step(0));
  EXPECT_NEAR(pool.speedScale[0], 0.25f, 1e-6f);
}

// The curve kinds agree with the curve's own evaluation, whatever the age, for two-key
// curves with tangents and for longer ones.
TEST(ParticleUpdater, CurveValuesMatchTheCurve)
{
  Interp tangents = ParticleUpdater::FallingCurve();
  // Uneven tangents bend the curve, so a plain linear blend between the two keys would not match.
  tangents.keys[0].rt = 0.7f;
  tangents.keys[1].lt = -1.3f;
  Interp three;
  three.AddKey({0.4f, 0.9f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Paired by index with the lifetimes below: before birth, past the end, NaN, and as the last
  // pair a lifetime of 0.
  const float ages[] = {-1, 0, 0.3f, 0.5f, 1, 5, nan, 0.2f};
  const float lives[] = {1, 1, 1, 2, 1, 1, 1, 0};
  for (const Interp* curve : {&tangents, &three}) {
    ParticlePool pool;
    FillPool(pool, 8);
    for (uint32_t i = 0; i < 8; ++i) {
      pool.age[i] = ages[i];
      pool.lifetime[i] = lives[i];
      pool.startSize[i] = 2;
    }
    ParticleUpdaterSizeOverLife size;
    size.curve = *curve;
    size.Apply(pool, Step(0));
    for (uint32_t i = 0; i < 8; ++i) {
      const float t = lives[i] > 0 ? ages[i] / lives[i] : 1.0f;
      // Exact equality, so the updater must give the same bits as GetValue. NaN equals nothing, so
      // the NaN age also has to yield a real number.
      EXPECT_EQ(pool.size[i], 2 * curve->GetValue(t)) << i;
    }
  }
}

TEST(ParticleUpdater, TurbulenceNoise)
{
  const uint8_t* perm = ParticleUpdaterTurbulence::Permutation();
  // 256 distinct bytes mean that each value from 0 to 255 occurs once.
  std::set<int> values(perm, perm + 256);
  EXPECT_EQ(values.size(), 256u);
  const int head[] = {151, 160, 137, 91, 90, 15};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(perm[i], head[i]);

  EXPECT_NEAR(ParticleUpdaterTurbulence::Noise(3.14f, 42, 7), 0.136919958784, 1e-5);
  // The noise is zero wherever the three coordinates are whole numbers, and 1e12 as a float is
  // whole too.
  for (float x : {0.0f, 1.0f, -3.0f, 255.0f, 256.0f, 1e12f})
    EXPECT_EQ(ParticleUpdaterTurbulence::Noise(x, 2, -7), 0.0f) << x;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(ParticleUpdaterTurbulence::Noise(nan, 0.5f, 0.5f), 0.0f);
  EXPECT_EQ(ParticleUpdaterTurbulence::Noise(0.5f, std::numeric_limits<float>::infinity(), 0.5f), 0.0f);
  // Cells repeat every 256 in both directions.
  EXPECT_FLOAT_EQ(ParticleUpdaterTurbulence::Noise(-0.3f, 0.7f, 0.2f),
                  ParticleUpdaterTurbulence::Noise(255.7f, 0.7f, 0.2f));
  // Floats from 2^31 on are whole multiples of 256, so they share cell 0, on either side of
  // 2^53 where the cell stops coming from an integer conversion.
  for (float x : {-3e9f, 3e9f, 1e17f, -1e20f, 3e38f})
    EXPECT_EQ(ParticleUpdaterTurbulence::Noise(x, 0.7f, 0.2f), ParticleUpdaterTurbulence::Noise(0, 0.7f, 0.2f)) << x;

  ParticleUpdaterTurbulence t;
  ParticlePool pool;
  FillPool(pool, 3);
  pool.position[0] = {1e12f, 0.3f, 0.3f};
  pool.position[1] = {nan, 0, 0};
  // 1e12 x 1e30 overflows a float to infinity. The noise answers such input with 0, so one bad
  // position cannot make a velocity infinite or NaN.
  t.frequency = 1e30f;
  t.Apply(pool, Step(0.1f));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(pool.velocity[i].x)) << i;
  t.strength = 0;
  pool.velocity[2] = {0, 0, 0};
  // A point off the whole numbers, where the noise need not vanish, so the zero velocity is owed
  // to the strength.
  pool.position[2] = {0.3f, 0.4f, 0.5f};
  t.frequency = 1;
  t.Apply(pool, Step(0.1f));
  EXPECT_EQ(pool.velocity[2].Length(), 0.0f);
}

TEST(ParticleUpdater, TreeForms)
{
  ParticleUpdaterDrag drag;
  XNode empty;
  SetLoading(empty);
  // A tree without the value reads as 1; the negative one below is read and then raised to 0.
  drag.XSer(empty);
  EXPECT_EQ(drag.drag, 1.0f);

  XNode n;
  XNode::SetDouble(n.AddChild("drag").value, -4);
  SetLoading(n);
  drag.XSer(n);
  EXPECT_EQ(drag.drag, 0.0f);

  ParticleUpdaterAttractor at;
  at.radius = 3;
  at.swirl = -2;
  XNode w;
  // XSer goes both ways: on a new node it writes, and after SetLoading has set the flag and
  // rewound the cursors it reads.
  at.XSer(w);
  SetLoading(w);
  ParticleUpdaterAttractor back;
  back.XSer(w);
  EXPECT_EQ(back.radius, 3.0f);
  EXPECT_EQ(back.swirl, -2.0f);
}

// --- Lights ---

std::vector<ParticleLight> Collect(const ParticleUpdaterLights& l, const ParticlePool& pool, uint32_t limit = 128)
{
  std::vector<ParticleLight> out;
  const uint32_t n = l.CollectLights(pool, [&](uint32_t i) { return pool.position[i]; }, out, limit);
  EXPECT_EQ(n, out.size());
  return out;
}

TEST(ParticleUpdaterLights, SpreadAndBrightest)
{
  ParticleUpdaterLights l;
  ParticlePool pool;
  FillPool(pool, 1000);
  auto lights = Collect(l, pool);
  ASSERT_EQ(lights.size(), 4u);
  // Spread picks by multiples of 256 here; below 1000 these are 0, 256, 512 and 768, exactly the
  // four lights allowed.
  for (const auto& x : lights) EXPECT_EQ(uint32_t(x.position.x) % 256, 0u);
  EXPECT_TRUE(Collect(l, pool, 0).empty());

  ParticlePool few;
  FillPool(few, 3);
  // With fewer particles than lights allowed, each of them gets one.
  EXPECT_EQ(Collect(l, few).size(), 3u);

  l.selection = ParticleUpdaterLights::Selection::Brightest;
  // Brightness rises with the index, so the brightest four are 999 down to 996, and they come out
  // brightest first.
  for (uint32_t i = 0; i < 1000; ++i) pool.color[i] = {float(i) / 1000, float(i) / 1000, float(i) / 1000, 1};
  lights = Collect(l, pool);
  ASSERT_EQ(lights.size(), 4u);
  for (size_t j = 0; j < 4; ++j) EXPECT_EQ(lights[j].position.x, float(999 - j));

  l.SetSelectionByName("Spread");
  try {
    l.SetSelectionByName("brightest");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ParticleUpdaterLights.selection: unknown selection 'brightest' (Spread, Brightest)");
  }
}

TEST(ParticleUpdaterLights, EvaluateLight)
{
  ParticleUpdaterLights l;
  ParticlePool pool;
  FillPool(pool, 1);
  ParticleLight light;
  ASSERT_TRUE(l.EvaluateLight(pool, 0, light));
  EXPECT_EQ(light.radius, 4.0f);
  EXPECT_EQ(light.color[0], 1.0f);

  static const struct
  {
    const char* what;
    TVector4<float> color;
    // Three separate reasons for no light: zero alpha, a black colour, and an age of 0, where the
    // light curve itself is zero.
    float age;
  } dark[] = {{"alpha 0", {1, 1, 1, 0}, 1}, {"black", {0, 0, 0, 1}, 1}, {"just born", {1, 1, 1, 1}, 0}};
  for (const auto& c : dark) {
    SCOPED_TRACE(c.what);
    pool.color[0] = c.color;
    pool.age[0] = c.age;
    EXPECT_FALSE(l.EvaluateLight(pool, 0, light));
  }
  pool.color[0] = {1, 1, 1, 1};
  pool.age[0] = 1;

  l.scaleWithSize = true;
  // Scaled with size, the radius is 4 x 0.5 / 1 = 2, and the inner radius of 10 is cut to it.
  l.inner = 10;
  pool.size[0] = 0.5f;
  ASSERT_TRUE(l.EvaluateLight(pool, 0, light));
  EXPECT_EQ(light.radius, 2.0f);
  EXPECT_EQ(light.inner, 2.0f);
  // A start size of 0 cannot be divided by; the scale then counts as 1 and the full radius of 4
  // returns.
  pool.startSize[0] = 0;
  ASSERT_TRUE(l.EvaluateLight(pool, 0, light));
  EXPECT_EQ(light.radius, 4.0f);
}

TEST(ParticleUpdaterLights, TreeForm)
{
  static const struct
  {
    const char* what;
    // The result stays within 1..64. A negative count lands on the upper limit, as a huge unsigned
    // number would, and not on 1.
    int64_t maxLights; // -100 = absent
    const char* selection;
    uint32_t wantMax;
  } cases[] = {{"absent", -100, nullptr, 4}, {"zero", 0, nullptr, 1}, {"negative", -1, "brightest", 64},
               {"many", 1000, "Brightest", 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XNode n;
    if (c.maxLights != -100) XNode::SetInt(n.AddChild("maxLights").value, c.maxLights);
    if (c.selection) XNode::SetString(n.AddChild("selection").value, c.selection);
    SetLoading(n);
    ParticleUpdaterLights l;
    // Both fields start away from their defaults, so the absent case shows that loading resets
    // them instead of keeping old values. An unknown selection name in a tree reads as Spread and
    // does not throw, unlike SetSelectionByName.
    l.maxLights = 9;
    l.selection = ParticleUpdaterLights::Selection::Brightest;
    l.XSer(n);
    EXPECT_EQ(l.maxLights, c.wantMax);
    EXPECT_EQ(l.SelectionName(), std::string(c.selection && std::string(c.selection) == "Brightest" ? "Brightest" : "Spread"));
  }

  ParticleUpdaterLights l;
  // Above the limit: 40 comes back as 16 after the round trip.
  l.falloff = 40;
  l.scaleWithSize = true;
  XNode w;
  l.XSer(w);
  SetLoading(w);
  ParticleUpdaterLights back;
  back.XSer(w);
  EXPECT_EQ(back.falloff, 16.0f);
  EXPECT_TRUE(back.scaleWithSize);
  EXPECT_TRUE(back.curve == ParticleUpdaterLights::LightsCurve());
}

} // namespace
} // namespace ke::scene
