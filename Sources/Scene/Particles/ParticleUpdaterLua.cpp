// The script classes of the updaters: strong handles to the updater objects of a particle
// system (a change applies at its next step), one class per kind over the base
// "ParticleUpdater". Vec3, Color and Interp values are read as copies.
#include "Scene/Particles/ParticleUpdater.h"
#include "Scene/Particles/ParticleKindsLua.h"

#include "Core/Math/Color.h"
#include "Core/Math/Interp.h"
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

// These tables are the help text for the script classes, one table per class, handed to
// RegisterDoc next to the bindings in LuaReg. Nothing ties the text to the code: a property that
// is added, renamed or given another default or limit has to be changed here and in its binding or
// class.
constexpr LuaDocPropLine kBaseProps[] = {
  {"type : string : readonly",
   "The updater's type name, the name passed to the particle system's AddUpdater (see its GetUpdaterTypes)."},
  {"active : bool", "Whether the updater runs. Default true."},
};

// The default described here and for alpha, speed and spin is FallingCurve, (0, 1) -> (1, 0),
// which the constructors of those kinds pass to their base.
constexpr LuaDocPropLine kSizeProps[] = {
  {"curve : Interp",
   "Size as a fraction (0..1) of the start size over the particle's life (0 = birth, 1 = death). Default from 1 down "
   "to 0. Returns a copy, so assign a whole Interp to change it."}};
constexpr LuaDocPropLine kAlphaProps[] = {
  {"curve : Interp", "Alpha as a fraction (0..1) of the start alpha over the life. Default from 1 down to 0. Returns a copy."}};
constexpr LuaDocPropLine kSpeedProps[] = {
  {"curve : Interp",
   "How fast particles move along their velocity (0..1) over their life, the velocity itself being left to the force "
   "updaters. Default from full speed to a stop. Returns a copy."}};
constexpr LuaDocPropLine kSpinProps[] = {
  {"curve : Interp",
   "Spin as a fraction of the start spin over the life. Default from full spin to still. Returns a copy."}};

// The curve here starts as RisingCurve, (0, 0) -> (1, 1), the reverse of the other over-life
// kinds, because it measures progress toward the end colour and not what is left of a start value.
constexpr LuaDocPropLine kColorProps[] = {
  {"color : Color",
   "The end colour: each particle's rgb goes from its start colour toward it, alpha not used (see AlphaOverLife). "
   "Default white."},
  {"curve : Interp",
   "How far toward the end colour (0..1) over the particle's life. Default a straight blend from 0 to 1. Returns a copy."}};

constexpr LuaDocPropLine kAccelerationProps[] = {
  {"acceleration : Vec3",
   "m/s^2 added to every particle's velocity. Default gravity (0, -9.81, 0); sideways is wind, up is buoyancy."}};

// By this formula drag 1 keeps exp(-1), about 0.37 of the speed, after one second. Two half-second
// steps give exp(-0.5) * exp(-0.5), the same factor, which is why the step length does not matter.
constexpr LuaDocPropLine kDragProps[] = {
  {"drag : float",
   "Slowdown per second: velocity *= exp(-drag * dt), the same at any frame rate; 1 loses about 63% of the speed each "
   "second. At least 0, default 1."}};

constexpr LuaDocPropLine kTurbulenceProps[] = {
  {"strength : float", "m/s^2 with which the noise field pushes at its peaks. Default 3."},
  {"frequency : float", "Swirls per meter: higher gives smaller, busier swirls. Default 0.5."},
  {"scroll : Vec3", "m/s at which the field drifts, so the pattern keeps changing. Default (0, 0.5, 0)."}};

constexpr LuaDocPropLine kAttractorProps[] = {
  {"offset : Vec3", "The point, in meters from the emitter (world axes). Default (0, 2, 0)."},
  {"strength : float", "m/s^2 toward the point; negative pushes away. Default 5."},
  {"swirl : float", "m/s^2 around the axis through the point, the sign giving the direction. Default 0."},
  {"axis : Vec3", "The axis the swirl turns around. Default up."},
  {"radius : float", "Both forces fade to nothing at this distance; 0 = full strength everywhere. Default 0."}};

// The range 1 to 64 repeats kMaxLights by hand, and the 10% and 70% repeat the keys of
// LightsCurve. As an example of the falloff formula, halfway between inner and radius t is 0.5, so
// the default exponent 2 leaves 0.25 of the strength. The N in "every Nth" is the power-of-two
// stride CollectLights works out from the particle count.
constexpr LuaDocPropLine kLightsProps[] = {
  {"maxLights : integer",
   "Most particles of this system that carry a light at once, 1 to 64, default 4. Every client also caps all particle "
   "lights together (128) and lights only systems whose reach is in view."},
  {"selection : string",
   "'Spread' (default): every Nth particle by id, so a particle keeps its light all its life; 'Brightest': the "
   "brightest particles this frame (lights may move between particles)."},
  {"intensity : float", "Light strength, times the colour. At least 0, default 1."},
  {"radius : float", "Meters the light reaches; it fades to nothing there. Default 4."},
  {"inner : float", "Meters around the particle at full strength. Default 0."},
  {"falloff : float", "How the light fades from the inner radius to the radius: (1 - t)^falloff. 0.1 to 16, default 2."},
  {"useParticleColor : bool", "True (default): the light has the particle's current colour; false: color."},
  {"color : Color", "The light colour when useParticleColor is false. Default orange (1, 0.6, 0.25)."},
  {"fadeWithAlpha : bool",
   "The light is multiplied by the particle's alpha, so it fades out with the particle. Default true."},
  {"scaleWithSize : bool",
   "The radius is multiplied by the particle's size / start size (SizeOverLife shrinks or grows the light). Default "
   "false."},
  {"curve : Interp",
   "Intensity (0..1) over the particle's life. Default fades in by 10%, full, fades out from 70%. Returns a copy."}};

// Takes a span so that tables of different lengths share one function. The name must be the one
// the class was registered under, which is why callers pass the same string to both.
void RegisterDoc(lua_State* L, const char* name, std::span<const LuaDocPropLine> props)
{
  LuaDocClass doc(name, true, true, false);
  doc.AddProperties(props);
  doc.Register(L);
}

// Starts the script class of one kind with ParticleUpdater as its base. `type` and `active` are
// bound on that base alone, so a kind adds just its own properties to the result.
template <typename T>
lb::Usertype<T> UpdaterKind(lua_State* L, const char* name)
{
  // T has to declare its own kType. A kind without one would still compile, inheriting 726 from
  // ParticleUpdater, and would be registered under the base's id.
  lb::Usertype<T> ut = Lua::NewTypedUsertype<T>(L, name, T::kType);
  ut.template Base<ParticleUpdater>();
  return ut;
}

// Reading gives a copy of the keys, writing takes one: a script never holds the updater's own curve.
template <typename T>
void BindCurve(lb::Usertype<T>& ut)
{
  // To change a single key, a script reads the curve, edits its copy and assigns the whole value
  // back. T only needs a public `curve` member, so this also serves ParticleUpdaterLights, which
  // does not derive from ParticleUpdaterCurve.
  ut.Prop("curve", +[](const T& u) { return u.curve; }, +[](T& u, const Interp& c) { u.curve = c; });
}

// Complete registration for kinds whose only property of their own is the curve. ColorOverLife and
// Lights have further properties, so LuaReg builds those step by step.
template <typename T>
void CurveKind(lua_State* L, const char* name, std::span<const LuaDocPropLine> props)
{
  auto ut = UpdaterKind<T>(L, name);
  BindCurve(ut);
  RegisterDoc(L, name, props);
}

} // namespace

void ParticleUpdater::PushToLua(lua_State* L) const
{
  // The list is kept by hand, with the base first and then the concrete kinds. A new kind needs an
  // entry here as well as its registration in LuaReg.
  PushAsKind<ParticleUpdater, ParticleUpdaterSizeOverLife, ParticleUpdaterColorOverLife, ParticleUpdaterAlphaOverLife,
             ParticleUpdaterAcceleration, ParticleUpdaterDrag, ParticleUpdaterSpeedOverLife,
             ParticleUpdaterSpinOverLife, ParticleUpdaterTurbulence, ParticleUpdaterAttractor, ParticleUpdaterLights>(
    L, *this);
}

// Registers the base class first, since each kind names it as its base, then the kinds one by one:
// create the class, bind its properties, add its help. The braces let every block reuse the names
// `ut` and `U`.
void ParticleUpdater::LuaReg(lua_State* L)
{
  {
    auto ut = Lua::NewTypedUsertype<ParticleUpdater>(L, "ParticleUpdater", kType);
    ut.Readonly("type", +[](const ParticleUpdater& u) { return u.GetTypeName(); });
    // For the lights kind this flag takes effect in CollectLights, because its Apply is empty.
    ut.Prop("active", +[](const ParticleUpdater& u) { return u.active; }, +[](ParticleUpdater& u, bool v) { u.active = v; });
    RegisterDoc(L, "ParticleUpdater", kBaseProps);
  }
  CurveKind<ParticleUpdaterSizeOverLife>(L, "ParticleUpdaterSizeOverLife", kSizeProps);
  {
    using U = ParticleUpdaterColorOverLife;
    auto ut = UpdaterKind<U>(L, "ParticleUpdaterColorOverLife");
    ut.Prop("color", +[](const U& u) { return u.color; }, +[](U& u, const Colorf& c) { u.color = c; });
    BindCurve(ut);
    RegisterDoc(L, "ParticleUpdaterColorOverLife", kColorProps);
  }
  CurveKind<ParticleUpdaterAlphaOverLife>(L, "ParticleUpdaterAlphaOverLife", kAlphaProps);
  {
    using U = ParticleUpdaterAcceleration;
    auto ut = UpdaterKind<U>(L, "ParticleUpdaterAcceleration");
    ut.Prop("acceleration", +[](const U& u) { return u.acceleration; }, +[](U& u, V3 v) { u.acceleration = v; });
    RegisterDoc(L, "ParticleUpdaterAcceleration", kAccelerationProps);
  }
  {
    using U = ParticleUpdaterDrag;
    auto ut = UpdaterKind<U>(L, "ParticleUpdaterDrag");
    // Written through the setter, so its limit holds for scripts too, and reading the property
    // back shows the value that was kept, not necessarily the one assigned.
    ut.Prop("drag", +[](const U& u) { return u.drag; }, +[](U& u, float v) { u.SetDrag(v); });
    RegisterDoc(L, "ParticleUpdaterDrag", kDragProps);
  }
  CurveKind<ParticleUpdaterSpeedOverLife>(L, "ParticleUpdaterSpeedOverLife", kSpeedProps);
  CurveKind<ParticleUpdaterSpinOverLife>(L, "ParticleUpdaterSpinOverLife", kSpinProps);
  {
    using U = ParticleUpdaterTurbulence;
    auto ut = UpdaterKind<U>(L, "ParticleUpdaterTurbulence");
    ut.Prop("strength", +[](const U& u) { return u.strength; }, +[](U& u, float v) { u.SetStrength(v); });
    ut.Prop("frequency", +[](const U& u) { return u.frequency; }, +[](U& u, float v) { u.SetFrequency(v); });
    ut.Prop("scroll", +[](const U& u) { return u.scroll; }, +[](U& u, V3 v) { u.scroll = v; });
    RegisterDoc(L, "ParticleUpdaterTurbulence", kTurbulenceProps);
  }
  {
    using U = ParticleUpdaterAttractor;
    auto ut = UpdaterKind<U>(L, "ParticleUpdaterAttractor");
    ut.Prop("offset", +[](const U& u) { return u.offset; }, +[](U& u, V3 v) { u.offset = v; });
    // Strength and swirl are stored directly because their sign carries meaning: pull or push, and
    // the direction of turning. Of the attractor's properties only the radius goes through a
    // setter.
    ut.Prop("strength", +[](const U& u) { return u.strength; }, +[](U& u, float v) { u.strength = v; });
    ut.Prop("swirl", +[](const U& u) { return u.swirl; }, +[](U& u, float v) { u.swirl = v; });
    ut.Prop("axis", +[](const U& u) { return u.axis; }, +[](U& u, V3 v) { u.axis = v; });
    ut.Prop("radius", +[](const U& u) { return u.radius; }, +[](U& u, float v) { u.SetRadius(v); });
    RegisterDoc(L, "ParticleUpdaterAttractor", kAttractorProps);
  }
  {
    using U = ParticleUpdaterLights;
    auto ut = UpdaterKind<U>(L, "ParticleUpdaterLights");
    // The clamp is done on the wide script integer, before the cast to 32 bits. Casting first
    // would wrap 4294967297 to 1 and turn -1 into the largest count, which SetMaxLights would make
    // 64; here they become 64 and 1. A negative count in a node tree does load as 64.
    ut.Prop(
      "maxLights", +[](const U& u) { return lua_Integer(u.maxLights); },
      +[](U& u, lua_Integer v) { u.SetMaxLights(uint32_t(v < 1 ? 1 : (v > U::kMaxLights ? U::kMaxLights : v))); });
    // Scripts see the selection by name, not by number. An unknown name throws from
    // SetSelectionByName and the old selection stays.
    ut.Prop("selection", +[](const U& u) { return std::string(u.SelectionName()); },
            +[](U& u, std::string_view name) { u.SetSelectionByName(name); });
    ut.Prop("intensity", +[](const U& u) { return u.intensity; }, +[](U& u, float v) { u.SetIntensity(v); });
    ut.Prop("radius", +[](const U& u) { return u.radius; }, +[](U& u, float v) { u.SetRadius(v); });
    // An inner radius larger than the radius is accepted and read back unchanged. EvaluateLight
    // caps it for each light: inner 6 with radius 4 gives a light with inner 4, and raising the
    // radius later brings the 6 back into use.
    ut.Prop("inner", +[](const U& u) { return u.inner; }, +[](U& u, float v) { u.SetInner(v); });
    ut.Prop("falloff", +[](const U& u) { return u.falloff; }, +[](U& u, float v) { u.SetFalloff(v); });
    ut.Prop("useParticleColor", +[](const U& u) { return u.useParticleColor; },
            +[](U& u, bool v) { u.useParticleColor = v; });
    // Kept whatever useParticleColor says, so a script can set the two in either order and switch
    // back and forth without losing the colour.
    ut.Prop("color", +[](const U& u) { return u.color; }, +[](U& u, const Colorf& c) { u.color = c; });
    ut.Prop("fadeWithAlpha", +[](const U& u) { return u.fadeWithAlpha; }, +[](U& u, bool v) { u.fadeWithAlpha = v; });
    ut.Prop("scaleWithSize", +[](const U& u) { return u.scaleWithSize; }, +[](U& u, bool v) { u.scaleWithSize = v; });
    BindCurve(ut);
    RegisterDoc(L, "ParticleUpdaterLights", kLightsProps);
  }
}

} // namespace ke::scene
