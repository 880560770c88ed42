// Eight ready-made effects by name. Applying one replaces the emitters, updaters, shared
// emit parameters and look, points the texture at a built-in common asset and restarts the
// system; nothing remembers which preset a system came from.
#include "Scene/Particles/Particles.h"

#include <functional>
#include <utility>

namespace ke::scene {

namespace {

using Keys = std::initializer_list<std::pair<float, float>>;

// Starts from an empty key list, so the curve holds just the pairs given, each as time and value.
// Nothing here sorts them, so list them by rising time.
Interp Curve(Keys keys)
{
  Interp c;
  c.keys.clear();
  for (const auto& [t, v] : keys) c.keys.push_back(Interp::Key{{t, v}});
  return c;
}

// The cast is unchecked: it relies on AddUpdaterOfType making a T for T::kType.
template <typename T>
T& Add(Particles& p)
{
  return static_cast<T&>(*p.AddUpdaterOfType(T::kType));
}

// Passes delay as both ends of the range, which fixes the interval; the count may still vary.
ParticleEmitterTime& AddTime(Particles& p, float delay, Rangei count)
{
  auto& e = static_cast<ParticleEmitterTime&>(*p.AddEmitterOfType(ParticleEmitterTime::kType));
  e.SetDelay({delay, delay});
  e.SetCount(count);
  return e;
}

void AddBurst(Particles& p, Rangei count)
{
  static_cast<ParticleEmitterBurst&>(*p.AddEmitterOfType(ParticleEmitterBurst::kType)).SetCount(count);
}

// Rate r as the delay 1/r, in single precision.
float Rate(float r) { return 1.0f / r; }

void SizeOverLife(Particles& p, Keys keys) { Add<ParticleUpdaterSizeOverLife>(p).curve = Curve(keys); }
void Acceleration(Particles& p, TVector3<float> a) { Add<ParticleUpdaterAcceleration>(p).acceleration = a; }
void Drag(Particles& p, float d) { Add<ParticleUpdaterDrag>(p).SetDrag(d); }

// A null scroll leaves the updater's own value. Otherwise the vector is copied here, so Fire and
// Snow can pass the address of a local.
void Turbulence(Particles& p, float strength, float frequency, const TVector3<float>* scroll)
{
  auto& u = Add<ParticleUpdaterTurbulence>(p);
  u.SetStrength(strength);
  u.SetFrequency(frequency);
  if (scroll) u.scroll = *scroll;
}

void ColorOverLife(Particles& p, Colorf color, Keys keys)
{
  auto& u = Add<ParticleUpdaterColorOverLife>(p);
  u.color = color;
  u.curve = Curve(keys);
}

void AlphaOverLife(Particles& p, Keys keys) { Add<ParticleUpdaterAlphaOverLife>(p).curve = Curve(keys); }

ParticleUpdaterLights& Lights(Particles& p, uint32_t maxLights, float intensity, float radius)
{
  auto& u = Add<ParticleUpdaterLights>(p);
  u.SetMaxLights(maxLights);
  u.SetIntensity(intensity);
  u.SetRadius(radius);
  return u;
}

// One cell count serves for columns and rows: 8 splits the texture into 64 cells, 1 leaves it
// whole. Look fields not set here, such as the stretch values, keep what ApplyPreset wrote just
// before.
void Look(Particles& p, uint32_t maxParticles, ParticleBlendMode blend, uint16_t cells,
          Particles::FlipbookMode mode, float soft)
{
  p.SetMaxParticles(maxParticles);
  p.blendMode = blend;
  p.flipbookColumns = p.flipbookRows = cells;
  p.flipbookMode = mode;
  p.softDistance = soft;
}

// A new effect needs a function of this signature and a row in kPresets. The texture is the text
// of an asset id, which ApplyPreset parses.
struct Preset
{
  const char* name;
  const char* texture;
  void (*apply)(Particles&, ParticleEmitterParams&);
};

using FM = Particles::FlipbookMode;
using BM = ParticleBlendMode;
using Shape = ParticleEmitterParams::Shape;

void Fire(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 120, BM::Additive, 8, FM::OverLife, 0.3f);
  // 14 particles a second; with lives up to 1.4 s about 20 are alive at once, well below the
  // maximum of 120.
  AddTime(s, 0.071428575f, {1, 1});
  p.SetLifetime({0.9f, 1.4f});
  p.SetSize({0.7f, 1.1f});
  p.SetSpeed({0.4f, 0.9f});
  p.SetSpreadAngle(12);
  p.shape = Shape::Ring;
  p.shapeRadius = 0.25f;
  p.color1 = {1, 0.9f, 0.75f, 1};
  p.color2 = {1, 0.7f, 0.5f, 1};
  p.rotation = {-15, 15};
  SizeOverLife(s, {{0, 0.55f}, {0.4f, 1}, {1, 0.8f}});
  Acceleration(s, {0, 1.8f, 0});
  Drag(s, 1.2f);
  const TVector3<float> scroll{0, -1.5f, 0};
  Turbulence(s, 0.8f, 0.8f, &scroll);
  auto& l = Lights(s, 3, 1.5f, 6);
  l.SetInner(0.5f);
  l.useParticleColor = false;
  l.color = {1, 0.55f, 0.2f, 1};
  // Zero at both ends, so a light fades in and out with its particle instead of popping.
  l.curve = Curve({{0, 0}, {0.25f, 1}, {0.6f, 1}, {1, 0}});
}

void Smoke(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 80, BM::Alpha, 8, FM::OverLife, 0.6f);
  AddTime(s, 0.2f, {1, 1});
  p.SetLifetime({4, 6});
  p.SetSize({1.8f, 2.8f});
  p.SetSpeed({0.3f, 0.6f});
  p.SetSpreadAngle(18);
  p.shape = Shape::Sphere;
  p.shapeRadius = 0.25f;
  p.color1 = {0.6f, 0.6f, 0.62f, 0.85f};
  p.color2 = {0.42f, 0.42f, 0.45f, 0.85f};
  p.rotation = {0, 360};
  p.spin = {-12, 12};
  SizeOverLife(s, {{0, 0.3f}, {1, 1}});
  Acceleration(s, {0.25f, 0.5f, 0});
  Drag(s, 0.4f);
  Turbulence(s, 0.35f, 0.35f, nullptr);
}

void Sparks(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 400, BM::Additive, 1, FM::OverLife, 0);
  // Takes effect only when Simulate is given a collision query; without one Step moves the sparks
  // straight on.
  s.collisionMode = Particles::CollisionMode::Bounce;
  s.SetBounceLoss({0.4f, 0.6f});
  AddTime(s, 0.016666668f, {1, 2});
  p.SetLifetime({0.8f, 1.6f});
  p.SetSize({0.08f, 0.16f});
  p.SetSpeed({3, 6});
  p.SetSpreadAngle(30);
  p.SetSpreadNeck(1.5f);
  p.color1 = {1, 0.9f, 0.5f, 1};
  p.color2 = {1, 0.6f, 0.2f, 1};
  // Keeps the acceleration a new updater starts with; the Acceleration helper would overwrite it.
  Add<ParticleUpdaterAcceleration>(s);
  ColorOverLife(s, {1, 0.15f, 0.02f, 1}, {{0, 0}, {1, 1}});
  AlphaOverLife(s, {{0, 1}, {0.7f, 0.8f}, {1, 0}});
  SizeOverLife(s, {{0, 1}, {1, 0.4f}});
  Lights(s, 6, 1.2f, 1.5f);
}

void Explosion(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 120, BM::Alpha, 8, FM::OverLife, 0.8f);
  // Rate turns a third of a firing per second into a 3 s delay. That is longer than the longest
  // life of 2.2 s, so the particles of one timed blast are gone before the next.
  AddTime(s, Rate(0.33333334f), {10, 14});
  AddBurst(s, {10, 14});
  p.SetLifetime({1.4f, 2.2f});
  p.SetSize({2, 3.2f});
  p.SetSpeed({2, 4.5f});
  p.shape = Shape::Sphere;
  p.shapeRadius = 0.4f;
  p.shapeOutward = true;
  p.SetSpreadAngle(25);
  p.color1 = {1, 1, 1, 1};
  p.color2 = {1, 0.85f, 0.75f, 1};
  p.rotation = {0, 360};
  p.spin = {-30, 30};
  Drag(s, 2.5f);
  SizeOverLife(s, {{0, 0.35f}, {0.3f, 0.85f}, {1, 1}});
  Acceleration(s, {0, 1.2f, 0});
  auto& l = Lights(s, 4, 4, 12);
  l.selection = ParticleUpdaterLights::Selection::Brightest;
  l.useParticleColor = false;
  l.color = {1, 0.6f, 0.3f, 1};
  l.SetInner(1);
  l.curve = Curve({{0, 1}, {0.15f, 0.7f}, {0.45f, 0}, {1, 0}});
}

void Rain(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 1500, BM::Alpha, 1, FM::OverLife, 0);
  // 600 a second for up to 1.4 s is about 840 alive, under the maximum of 1500. At 9 to 11 m/s,
  // with no acceleration or drag, a drop travels about 11 to 15 m before it dies.
  AddTime(s, Rate(600), {1, 1});
  p.SetLifetime({1.2f, 1.4f});
  p.SetSize({0.35f, 0.5f});
  p.SetSpeed({9, 11});
  p.direction = {0.08f, -1, 0};
  p.SetSpreadAngle(2);
  p.shape = Shape::Box;
  p.shapeSize = {16, 0.5f, 16};
  p.color1 = {0.75f, 0.82f, 0.95f, 0.55f};
  p.color2 = {0.85f, 0.9f, 1, 0.4f};
}

void Snow(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 1500, BM::Alpha, 2, FM::Random, 0);
  // 120 a second for up to 11 s is about 1320 alive, close to the maximum of 1500: raise that too
  // when raising the rate or the lifetime.
  AddTime(s, Rate(120), {1, 1});
  p.SetLifetime({9, 11});
  p.SetSize({0.07f, 0.15f});
  p.SetSpeed({0.4f, 0.8f});
  p.direction = {0, -1, 0};
  p.SetSpreadAngle(15);
  p.shape = Shape::Box;
  p.shapeSize = {16, 0.5f, 16};
  p.color1 = {1, 1, 1, 0.95f};
  p.color2 = {0.9f, 0.95f, 1, 0.8f};
  p.rotation = {0, 360};
  p.spin = {-60, 60};
  const TVector3<float> scroll{0.3f, 0, 0.1f};
  Turbulence(s, 0.6f, 0.3f, &scroll);
  Drag(s, 0.6f);
}

void DustPuff(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 60, BM::Alpha, 8, FM::OverLife, 0.4f);
  // Firings 1 s apart with lives up to 2.3 s overlap: three of them, up to 30 particles, can be
  // alive at once, besides the burst.
  AddTime(s, Rate(1), {8, 10});
  AddBurst(s, {8, 10});
  p.SetLifetime({1.5f, 2.3f});
  p.SetSize({0.9f, 1.4f});
  p.SetSpeed({1.5f, 2.5f});
  p.shape = Shape::Ring;
  p.shapeRadius = 0.3f;
  p.SetShapeThickness(0);
  p.shapeOutward = true;
  p.SetSpreadAngle(15);
  p.color1 = {0.62f, 0.52f, 0.4f, 0.75f};
  p.color2 = {0.5f, 0.42f, 0.32f, 0.75f};
  p.rotation = {0, 360};
  p.spin = {-25, 25};
  Drag(s, 2.2f);
  SizeOverLife(s, {{0, 0.35f}, {1, 1}});
  Acceleration(s, {0, 0.3f, 0});
}

void Magic(Particles& s, ParticleEmitterParams& p)
{
  Look(s, 200, BM::Additive, 2, FM::Random, 0);
  AddTime(s, Rate(40), {1, 1});
  p.SetLifetime({1.2f, 2});
  p.SetSize({0.12f, 0.3f});
  p.SetSpeed({0.2f, 0.5f});
  p.shape = Shape::Ring;
  p.shapeRadius = 0.7f;
  p.SetShapeThickness(0.3f);
  p.SetSpreadAngle(20);
  p.color1 = {0.75f, 0.45f, 1, 1};
  p.color2 = {0.55f, 0.6f, 1, 1};
  p.rotation = {0, 360};
  p.spin = {-90, 90};
  auto& a = Add<ParticleUpdaterAttractor>(s);
  a.strength = 0.4f;
  a.swirl = 3;
  a.axis = {0, 1, 0};
  Acceleration(s, {0, 0.8f, 0});
  ColorOverLife(s, {0.3f, 0.95f, 1, 1}, {{0, 0}, {1, 1}});
  // Starts at 0, and Step runs the updaters on new particles at once, so a particle does not flash
  // at full alpha in its first frame.
  AlphaOverLife(s, {{0, 0}, {0.15f, 1}, {1, 0}});
  Lights(s, 4, 1.5f, 2.5f);
}

// GetPresetNames returns the names in this order. They are matched exactly, so Dust Puff needs its
// space and capitals.
const Preset kPresets[] = {
    {"Fire", "af9d05fae74e43ab8bd5cc74c1075b49", Fire},
    {"Smoke", "c216908e42054a50a3b0a6e03eff32db", Smoke},
    {"Sparks", "099067ece1fe4329912e88b9704660cb", Sparks},
    {"Explosion", "88e7d7bfc609423198b631c7fa936a34", Explosion},
    {"Rain", "4017d194028642ca92c4288c1fd97ef4", Rain},
    {"Snow", "6d7cdcb7d22d43aabc0be59f28591f5a", Snow},
    {"Dust Puff", "c216908e42054a50a3b0a6e03eff32db", DustPuff},
    {"Magic", "35ffc0b1094144af8cfa48f6298bd278", Magic},
};

} // namespace

// Built from kPresets on the first call and then kept, so the returned reference stays valid.
const std::vector<std::string>& Particles::GetPresetNames()
{
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Preset& p : kPresets) v.emplace_back(p.name);
    return v;
  }();
  return names;
}

// Looks the name up before touching anything: an unknown one returns false and leaves the system
// as it was. After that the order matters: clear, reset, let the preset write its differences,
// restart.
bool Particles::ApplyPreset(std::string_view name)
{
  const Preset* preset = nullptr;
  for (const Preset& p : kPresets)
    if (name == p.name) preset = &p;
  if (!preset) return false;

  // The preset functions add to these lists, so anything left here would run beside the new
  // effect.
  emitters.clear();
  updaters.clear();
  *params = ParticleEmitterParams();

  // A preset sets only what differs from this block. A setting missing here would carry over from
  // the effect used before, for example the bounce of Sparks into Smoke.
  renderMode = ParticleRenderMode::Billboard;
  blendMode = ParticleBlendMode::Alpha;
  flipbookColumns = flipbookRows = 1;
  flipbookFrames = 0;
  flipbookMode = FlipbookMode::OverLife;
  flipbookCycles = 1;
  flipbookFps = 10;
  softDistance = 0;
  stretchLength = 1;
  stretchSpeed = 0.5f;
  stretchMax = 20;
  stretchTravelLimit = false;
  stretchTail = 0.4f;
  collisionMode = CollisionMode::None;
  bounceLoss = {0.5f, 0.5f};
  simulationSpace = SimulationSpace::World;
  simulationSpeed = 1;

  texture.mAsset.reset();
  texture.mId = Guid::FromString(preset->texture);
  texture.mType = 901;
  preset->apply(*this, *params);
  Restart();
  return true;
}

} // namespace ke::scene
