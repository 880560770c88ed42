// The script classes of the emit parameters and the emitters. Scripts never make them:
// they reach the engine objects of a particle system through its "params" and "emitters",
// so every write changes the running system at once. Value types (Color, Vec3, Range,
// Rangei) are read as copies.
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticleKindsLua.h"

#include "Core/Math/Color.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ke::scene {

namespace {

using V3 = const TVector3<float>&;
using Params = ParticleEmitterParams;

// These lines match the Prop calls in ParticleEmitterParams::LuaReg by name only. The defaults and
// ranges in the text are prose: the values come from the class's initializers and setters, so a
// change there needs the same change here.
constexpr LuaDocPropLine kParamsProps[] = {
  {"color1 : Color", "Start colour; each particle gets a random blend of color1 and color2. Default white."},
  {"color2 : Color", "Second start colour, see color1. Default white."},
  {"size : Range", "Start size in meters, random in the range. Default Range(0.1, 0.2)."},
  {"speed : Range", "Start speed in meters per second, random in the range. Default Range(1, 2)."},
  {"lifetime : Range", "Seconds a particle lives, random in the range. Default Range(1, 2)."},
  {"direction : Vec3",
   "Main emit direction in the object's space (turns with the object); any length, zero means up. Default Vec3(0, 1, 0)."},
  {"spreadAngle : number",
   "Degrees a particle's direction may tilt off direction, 0 to 180: 0 a straight jet, 90 a half sphere, 180 every "
   "direction (the default)."},
  {"neckRadius : number",
   "Meters: particles start on a disc this wide facing direction, tilting more the farther from its centre they start, "
   "the full spreadAngle at the rim (a nozzle). 0 (default) starts all at the object with directions spread evenly over "
   "the cone."},
  {"rotation : Range",
   "Start rotation in degrees, random in the range: billboards turn in the screen plane, cubes about a random axis per "
   "particle. Default Range(0, 0)."},
  {"shape : string",
   "Where particles start: 'Cone' (the default: at the object, or on the neck disc), 'Sphere' (a ball of shapeRadius), "
   "'Box' (shapeSize, object axes), 'Ring' (a disc of shapeRadius facing direction) or 'Line' (shapeSize.x long, along "
   "the object's X axis)."},
  {"shapeRadius : number", "Sphere, Ring: meters. Default 1."},
  {"shapeSize : Vec3", "Box: its size in meters; Line: x is its length. Default Vec3(1, 1, 1)."},
  {"shapeThickness : number",
   "Sphere, Ring, Box: 1 (default) = the whole volume / disc, 0 = only the surface / rim, between = a shell."},
  {"shapeOutward : bool",
   "Directions out of the shape, with the spread around them, instead of along direction: a sphere bursts, a ring "
   "spreads out, a box pushes from its faces. Default false."},
  {"inheritVelocity : number",
   "The fraction (0 to 1) of the object's velocity that the emitters' particles start with, so that a moving emitter's "
   "particles keep up with it. Default 0."},
  {"spin : Range",
   "Degrees per second the particles turn, random in the range; negative turns the other way (Range(-180, 180) spins "
   "both ways). Default Range(0, 0)."},
  {"spreadNeck : number",
   "Concentrates the spread toward direction: each particle's tilt is divided by 1 + random(0, spreadNeck). 0 (default) "
   "spreads evenly over spreadAngle; higher keeps more particles near direction while the full angle stays reachable."},
};

// Documents what all kinds share. The kinds take these members over through Base in EmitterKind,
// so their own tables list only what they add.
constexpr LuaDocPropLine kEmitterProps[] = {
  {"type : string : readonly", "The emitter type name, as passed to the system's AddEmitter ('Time', 'Burst')."},
  {"active : bool", "Whether the emitter emits. Default true."},
  {"ownParams : bool",
   "Emit with this emitter's own params instead of the Particles component's shared params. Default false."},
  {"params : ParticleEmitterParams : readonly",
   "This emitter's own emit parameters, edited in place. Used only while ownParams is true; kept while it is false."},
};
// The call is virtual, so the effect depends on the kind: Time emits on its next active update,
// Burst drops a pending burst, Distance forgets its carried fraction, and Sub, having no override,
// does nothing.
constexpr LuaDocFnLine kEmitterFns[] = {{"Restart", "", "", "Resets the emitter's timers to the start of the effect."}};

// delay and emitsPerSecond are two views of the one delay field, so whichever a script assigns
// last decides both.
constexpr LuaDocPropLine kTimeProps[] = {
  {"delay : Range",
   "Seconds between two emits, picked at random in the range for each emit; 0 emits once per update step. Default "
   "Range(0.05, 0.1). Reading returns a copy, so assign a whole Range to change it."},
  {"count : Rangei", "Particles per emit, picked at random in the range. Default Rangei(1, 2)."},
  {"emitsPerSecond : Range",
   "The same setting as delay, as a rate: Range(1 / delay.b, 1 / delay.a); 0 stands for delay 0 (once per update "
   "step). Default Range(10, 20)."},
};

// The number is drawn in Update, not when Burst is called, so a count assigned between the two
// already applies to that burst.
constexpr LuaDocPropLine kBurstProps[] = {
  {"count : Rangei",
   "Particles in one burst, picked at random in the range; emitted only when the system's Burst or this emitter's "
   "Burst is called. Default Rangei(30, 30)."},
};
// Calls do not add up: two before the same update still give one burst. A call on an inactive
// emitter is ignored, not kept for later.
constexpr LuaDocFnLine kBurstFns[] = {
  {"Burst", "", "",
   "This emitter alone emits its count on the next update, if it is active (also on the clients)."}};

// EmitForDistance adds two limits that a script can notice: one step gives at most 1000 particles,
// and a step longer than 100 meters gives none.
constexpr LuaDocPropLine kDistanceProps[] = {
  {"perMeter : number",
   "Particles for every meter the object moves, spread evenly along its path, none while it stands still. 0 to 1000, "
   "default 10."},
};

// Trigger names are compared exactly, so 'death' is an error. count and rate are both stored
// whatever the trigger is, so switching it back finds the earlier values.
constexpr LuaDocPropLine kSubProps[] = {
  {"trigger : string",
   "'Death' (the default): a burst where a particle dies; 'Bounce': a burst where one bounces (collisions are checked "
   "on clients only); 'Trail': a stream from every live particle."},
  {"generation : int",
   "The particles it reacts to: 0 (the default) those of the regular emitters and of the system's Emit, EmitAt and "
   "BurstAt; n those of a sub-emitter of generation n - 1. Its own particles are generation + 1. 0 to 8."},
  {"count : Rangei", "Death, Bounce: particles per event, random in the range. Default Rangei(10, 10)."},
  {"rate : Range", "Trail: particles per second from each live particle, random in the range. Default Range(20, 20)."},
  {"inheritVelocity : number", "Fraction (0..1) of the parent particle's velocity added to its particles. Default 0."},
};

// The spans only view their tables; the tables are constexpr at namespace scope and last for the
// whole run. Leaving fns out means the class has no functions of its own to document.
void RegisterDoc(lua_State* L, const char* name, std::span<const LuaDocPropLine> props,
                 std::span<const LuaDocFnLine> fns = {})
{
  LuaDocClass doc(name, true, true, false);
  doc.AddProperties(props);
  if (!fns.empty()) doc.AddFunctions(fns);
  doc.Register(L);
}

// 1 / x for x above 0, else 0 (a delay of 0 is the rate 0 and back).
float Inverse(float x) { return x > 0 ? 1.0f / x : 0.0f; }

// T::kType must be declared in the kind itself. A kind without one would still compile, picking up
// the base's constant and registering under the base's number.
template <typename T>
lb::Usertype<T> EmitterKind(lua_State* L, const char* name)
{
  lb::Usertype<T> ut = Lua::NewTypedUsertype<T>(L, name, T::kType);
  // Gives scripts active, ownParams, params, type and Restart on each kind without binding them
  // again. LuaReg registers ParticleEmitter before it comes here.
  ut.template Base<ParticleEmitter>();
  return ut;
}

} // namespace

// The unary plus turns each lambda into a plain function pointer, so accessors cannot capture
// anything and work only on the object passed in. Colours, direction, rotation, spin and
// shapeOutward are stored as given; the other fields go through their Set methods, and a direct
// assignment would bypass those.
void ParticleEmitterParams::LuaReg(lua_State* L)
{
  auto ut = Lua::NewTypedUsertype<Params>(L, "ParticleEmitterParams", kType);
  ut.Prop("color1", +[](const Params& p) { return p.color1; }, +[](Params& p, const Colorf& c) { p.color1 = c; });
  ut.Prop("color2", +[](const Params& p) { return p.color2; }, +[](Params& p, const Colorf& c) { p.color2 = c; });
  ut.Prop("size", +[](const Params& p) { return p.size; }, +[](Params& p, const Rangef& r) { p.SetSize(r); });
  ut.Prop("speed", +[](const Params& p) { return p.speed; }, +[](Params& p, const Rangef& r) { p.SetSpeed(r); });
  ut.Prop("lifetime", +[](const Params& p) { return p.lifetime; },
          +[](Params& p, const Rangef& r) { p.SetLifetime(r); });
  // Neither normalized nor checked for zero, so a script reads back the vector it wrote, and code
  // that uses the direction has to cope with any length.
  ut.Prop("direction", +[](const Params& p) { return p.direction; }, +[](Params& p, V3 v) { p.direction = v; });
  ut.Prop("spreadAngle", +[](const Params& p) { return p.spreadAngle; },
          +[](Params& p, float v) { p.SetSpreadAngle(v); });
  ut.Prop("neckRadius", +[](const Params& p) { return p.neckRadius; }, +[](Params& p, float v) { p.SetNeckRadius(v); });
  ut.Prop("rotation", +[](const Params& p) { return p.rotation; }, +[](Params& p, const Rangef& r) { p.rotation = r; });
  // The enum crosses into scripts as its name, so its numeric values can change without touching
  // scripts.
  ut.Prop("shape", +[](const Params& p) { return std::string(ShapeName(p.shape)); },
          +[](Params& p, std::string_view name) { p.SetShapeByName(name); });
  ut.Prop("shapeRadius", +[](const Params& p) { return p.shapeRadius; },
          +[](Params& p, float v) { p.SetShapeRadius(v); });
  ut.Prop("shapeSize", +[](const Params& p) { return p.shapeSize; }, +[](Params& p, V3 v) { p.SetShapeSize(v); });
  ut.Prop("shapeThickness", +[](const Params& p) { return p.shapeThickness; },
          +[](Params& p, float v) { p.SetShapeThickness(v); });
  ut.Prop("shapeOutward", +[](const Params& p) { return p.shapeOutward; }, +[](Params& p, bool v) { p.shapeOutward = v; });
  ut.Prop("inheritVelocity", +[](const Params& p) { return p.inheritVelocity; },
          +[](Params& p, float v) { p.SetInheritVelocity(v); });
  // No lower limit is applied, because a negative spin is meaningful: it turns the other way.
  ut.Prop("spin", +[](const Params& p) { return p.spin; }, +[](Params& p, const Rangef& r) { p.spin = r; });
  ut.Prop("spreadNeck", +[](const Params& p) { return p.spreadNeck; }, +[](Params& p, float v) { p.SetSpreadNeck(v); });
  RegisterDoc(L, "ParticleEmitterParams", kParamsProps);
}

void ParticleEmitter::PushToLua(lua_State* L) const
{
  // The kinds listed here are the ones in GetTypeTable. A new kind needs adding in both places,
  // plus a block of its own in LuaReg.
  PushAsKind<ParticleEmitter, ParticleEmitterTime, ParticleEmitterBurst, ParticleEmitterDistance, ParticleEmitterSub>(
    L, *this);
}

// Registers the base first and then the four kinds. Each block has its own scope, so ut and the
// alias E can be reused without one kind's accessors binding to another's type.
void ParticleEmitter::LuaReg(lua_State* L)
{
  {
    auto ut = Lua::NewTypedUsertype<ParticleEmitter>(L, "ParticleEmitter", kType);
    // Looked up from the virtual GetType, so it names the actual kind even when reached through
    // the base class.
    ut.Readonly("type", +[](const ParticleEmitter& e) { return e.GetTypeName(); });
    // Only the flag changes. A Time emitter resumes with the wait it had left and Distance keeps
    // its carry, but a pending burst is lost if an update runs while the flag is off.
    ut.Prop("active", +[](const ParticleEmitter& e) { return e.active; }, +[](ParticleEmitter& e, bool v) { e.active = v; });
    ut.Prop("ownParams", +[](const ParticleEmitter& e) { return e.ownParams; },
            +[](ParticleEmitter& e, bool v) { e.ownParams = v; });
    // Hands out the shared pointer, not a copy of the parameters. Read-only applies to the
    // pointer: scripts can edit the fields behind it but cannot swap in another emitter's object.
    ut.Readonly("params", +[](const ParticleEmitter& e) { return e.params; });
    ut.Fn("Restart", +[](ParticleEmitter& e) { e.Restart(); });
    RegisterDoc(L, "ParticleEmitter", kEmitterProps, kEmitterFns);
  }
  {
    using E = ParticleEmitterTime;
    auto ut = EmitterKind<E>(L, "ParticleEmitterTime");
    // The running wait is not shortened. If 10 seconds were just drawn, assigning Range(0.1, 0.1)
    // takes effect only after they pass, or at once after Restart.
    ut.Prop("delay", +[](const E& e) { return e.delay; }, +[](E& e, const Rangef& r) { e.SetDelay(r); });
    ut.Prop("count", +[](const E& e) { return e.count; }, +[](E& e, const Rangei& r) { e.SetCount(r); });
    // The ends swap because the longest delay is the lowest rate. Assigning Range(10, 20) stores
    // the delay Range(1 / 20, 1 / 10), which is 0.05 to 0.1, and reading swaps them back. Range(0,
    // 0) stores a delay of 0, hence one emit per step.
    ut.Prop(
      "emitsPerSecond", +[](const E& e) { return Rangef(Inverse(e.delay.b), Inverse(e.delay.a)); },
      +[](E& e, const Rangef& r) { e.SetDelay(Rangef(Inverse(r.b), Inverse(r.a))); });
    RegisterDoc(L, "ParticleEmitterTime", kTimeProps);
  }
  {
    using E = ParticleEmitterBurst;
    auto ut = EmitterKind<E>(L, "ParticleEmitterBurst");
    ut.Prop("count", +[](const E& e) { return e.count; }, +[](E& e, const Rangei& r) { e.SetCount(r); });
    // Only marks the burst as pending; the particles come from the next Update, which also checks
    // active again.
    ut.Fn("Burst", +[](E& e) { e.Burst(); });
    RegisterDoc(L, "ParticleEmitterBurst", kBurstProps, kBurstFns);
  }
  {
    using E = ParticleEmitterDistance;
    auto ut = EmitterKind<E>(L, "ParticleEmitterDistance");
    // A value of 0 stops emission. The carry from earlier steps stays valid after a change, as it
    // is a fraction of a particle and not a length.
    ut.Prop("perMeter", +[](const E& e) { return e.perMeter; }, +[](E& e, float v) { e.SetPerMeter(v); });
    RegisterDoc(L, "ParticleEmitterDistance", kDistanceProps);
  }
  {
    using E = ParticleEmitterSub;
    auto ut = EmitterKind<E>(L, "ParticleEmitterSub");
    // An unknown name throws before anything is assigned, so the old trigger stays in place.
    ut.Prop("trigger", +[](const E& e) { return std::string(e.TriggerName()); },
            +[](E& e, std::string_view name) { e.SetTriggerByName(name); });
    // Limited as a lua_Integer before the cast to 8 bits: 256 becomes 8, where casting first would
    // give 0. A negative number becomes 0 here, unlike in XSer, where it loads as the highest
    // generation.
    ut.Prop(
      "generation", +[](const E& e) { return lua_Integer(e.generation); },
      +[](E& e, lua_Integer v) { e.generation = uint8_t(v < 0 ? 0 : (v > E::kMaxGeneration ? E::kMaxGeneration : v)); });
    ut.Prop("count", +[](const E& e) { return e.count; }, +[](E& e, const Rangei& r) { e.SetCount(r); });
    ut.Prop("rate", +[](const E& e) { return e.rate; }, +[](E& e, const Rangef& r) { e.SetRate(r); });
    // The setter keeps the fraction within 0 to 1, so a script value of 2 is stored as 1.
    ut.Prop("inheritVelocity", +[](const E& e) { return e.inheritVelocity; },
            +[](E& e, float v) { e.SetInheritVelocity(v); });
    RegisterDoc(L, "ParticleEmitterSub", kSubProps);
  }
}

} // namespace ke::scene
