// The "Particles" script class: the script face of the particle system component, its
// settings, its emitter and updater lists, playback and presets. The emit calls and the
// listeners are bound from ParticleEmitLua.cpp. Every member but hitMinSpeed and the
// static lists refuses a destroyed component; numbers clamp, unknown names raise.
#include "Scene/Particles/ParticleScriptCalls.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaAssetValue.h"
#include "Core/Script/LuaBindArray.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/ComponentLua.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ke::scene {

namespace {

// SetTexture compares these with an asset's mType. The texture number has to equal the one the
// Particles constructor puts into an empty link, because both write the same field.
constexpr uint16_t kImageType = 130;
constexpr uint16_t kTextureType = 901;

// A script can still hold a component after it was destroyed, so the bindings pass it through here
// before they read or change anything. Returning the same reference lets the check sit inline, as
// in Live(p).paused. Once it has run in a binding, the later lines there may use p directly.
Particles& Live(Particles& p)
{
  p.ThrowIfDestroyed();
  return p;
}
const Particles& Live(const Particles& p)
{
  p.ThrowIfDestroyed();
  return p;
}

// Works on Lua's 64-bit integers, so it has to run before a cast to uint32_t. Cast first, -1 would
// become 4294967295 and end at the upper limit, and 4294967297 would become 1; here they end at lo
// and hi.
lua_Integer ClampInteger(lua_Integer v, lua_Integer lo, lua_Integer hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Parses into a local and writes the field only after a match, so an unknown name raises and
// leaves the mode as it was. The names text serves the error message alone and is not checked
// against the parser's table, so a new mode has to be added to both.
template <typename TSet>
void SetMode(uint8_t& field, std::string_view name, TSet parse, const char* what, const char* names)
{
  uint8_t v = 0;
  if (!parse(name, v))
    throw std::runtime_error(std::string("Particles.") + what + ": unknown mode '" + std::string(name) + "' (" + names + ")");
  field = v;
}

// The list as a new array, each element as its own kind.
template <typename T>
lb::StackResults PushList(lua_State* L, const std::vector<std::shared_ptr<T>>& list)
{
  // The callback has to push exactly one value per element. An empty entry is pushed as nil rather
  // than skipped, so that the later elements keep the index that GetEmitter or GetUpdater would
  // use for them.
  lb::PushArray(L, list, [](lua_State* S, const std::shared_ptr<T>& e) {
    if (e)
      e->PushToLua(S);
    else
      lua_pushnil(S);
  });
  return {1};
}

template <typename T>
lb::StackResults PushAt(lua_State* L, const std::vector<std::shared_ptr<T>>& list, lua_Integer index)
{
  luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
  // The index is known to be at least 1 before it is lowered by one and cast, so 0 and negative
  // numbers cannot turn into huge offsets. They give nil, as do an index past the end and an empty
  // entry; either branch pushes one value, which is the count returned.
  if (index >= 1 && lua_Integer(list.size()) >= index && list[size_t(index - 1)])
    list[size_t(index - 1)]->PushToLua(L);
  else
    lua_pushnil(L);
  return {1};
}

// RemoveEmitter / RemoveUpdater: a Lua integer is a 1-based index, a value of the list's
// class is searched by identity; anything else is refused.
template <typename T>
bool RemoveFrom(std::vector<std::shared_ptr<T>>& list, const lb::Variadic& args, const char* refusal)
{
  lua_State* L = args.L;
  const int i = args.Index(0);
  // lua_isinteger looks at the number's subtype and does not convert, so 2 is an index while 2.0
  // and "2" are not. Those fall through to the class test and end in the refusal. An index out of
  // range is a plain false, not an error.
  if (args.count >= 1 && lua_isinteger(L, i)) {
    const lua_Integer index = lua_tointeger(L, i);
    if (index < 1 || index > lua_Integer(list.size())) return false;
    list.erase(list.begin() + (index - 1));
    return true;
  }
  if (args.count >= 1) {
    // Compares addresses, so another emitter with equal settings does not match. An object of the
    // right class that is not in this list gives false. The loop returns straight after the erase,
    // because the erase invalidates the iterator.
    if (const T* target = lb::ClassPtr<T>(L, i)) {
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == target) {
          list.erase(it);
          return true;
        }
      return false;
    }
  }
  throw std::runtime_error(refusal);
}

template <typename T>
bool MoveIn(std::vector<std::shared_ptr<T>>& list, lua_Integer from, lua_Integer to)
{
  const lua_Integer n = lua_Integer(list.size());
  // Both positions are tested before anything changes, so a refused move leaves the list
  // untouched.
  if (from < 1 || from > n || to < 1 || to > n) return false;
  std::shared_ptr<T> moved = std::move(list[size_t(from - 1)]);
  // The target counts in the finished list. Moving 1 to 3 in A B C D first gives B C D, then
  // inserts at offset 2 for B C A D, with A third. Moving to the last place inserts at the end of
  // the shortened list. The entry left empty by the move is the one erased here, so no empty entry
  // remains.
  list.erase(list.begin() + (from - 1));
  list.insert(list.begin() + (to - 1), std::move(moved));
  return true;
}

template <typename TEntry>
lb::StackResults PushTypeNames(lua_State* L, const std::vector<TEntry>& table)
{
  // Works for the emitter and the updater type tables alike, as it needs only a name in each
  // entry. Lua makes its own copy of the string.
  lb::PushArray(L, table, [](lua_State* S, const TEntry& e) { lua_pushstring(S, e.name); });
  return {1};
}

// Takes nil, a Texture or an Image. The link is replaced only after the value has passed the
// checks, so a refused value raises and the earlier texture stays.
void SetTexture(Particles& p, const lb::Object& value)
{
  Live(p);
  if (value.IsNil()) {
    // A fresh link does not carry the texture type, so it is set again here, just as the
    // constructor does.
    p.texture = AssetLink();
    p.texture.mType = kTextureType;
    return;
  }
  std::shared_ptr<Asset> asset;
  // A value without a Lua state leaves asset empty and so ends in the error below. TryGetAsset
  // reads from a stack slot, which is why the value is pushed first and addressed by the top
  // index.
  if (lua_State* L = value.State()) {
    lb::StackGuard guard(L);
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    value.Push(L);
    asset = Lua::TryGetAsset(L, lua_gettop(L));
  }
  // An Image is swapped for its Texture before the type test, so one test covers the asset given
  // directly, the converted one and a conversion that returned nothing.
  if (asset && asset->mType == kImageType)
    asset = Assets::Get().MakeTextureForImageFromScript(value.State(), asset, "Particles.texture");
  if (!asset || asset->mType != kTextureType)
    throw std::runtime_error("Particles.texture expects a Texture or Image asset, or nil");
  p.texture = AssetLink(asset);
}

// Documentation text only: nothing here binds or limits a property. Each line gives the name, the
// type and, where it applies, readonly, followed by the description. The ranges and defaults
// quoted repeat the clamps in the setters and the initial values in the class, so a change to
// either has to be made here as well.
constexpr LuaDocPropLine kProperties[] = {
  {"params : ParticleEmitterParams : readonly",
   "Emit parameters shared by every emitter that does not use its own (ParticleEmitter.ownParams), edited in place."},
  {"emitters : ParticleEmitter[] : readonly",
   "The emitters in order, as their own types (ParticleEmitterTime, ParticleEmitterBurst). A new table per read."},
  {"emitterCount : int : readonly", "Number of emitters."},
  {"updaters : ParticleUpdater[] : readonly", "The updaters in the order they run, as their own types. A new table per read."},
  {"updaterCount : int : readonly", "Number of updaters."},
  {"particleCount : int : readonly", "Particles alive now (where the component is simulated)."},
  {"maxParticles : int",
   "Most particles alive at once; emitting past it drops the extra ones. 1 to 262144, default 1000."},
  {"renderMode : string",
   "How particles are drawn: 'Sphere' (shaded sphere sprites, the default), 'Billboard' (camera-facing textured quads), "
   "'Cube' (axis-aligned cubes with voxel-style face light; size is the edge length) or 'Stretched' (camera-turned quads "
   "stretched back along the velocity for tracers, sparks and rain; the texture's top edge is the head; without a "
   "texture a built-in streak with a round head; size is the width)."},
  {"stretchLength : number",
   "Stretched: the rest length in sizes; the length is size * clamp(stretchLength + speed * stretchSpeed, 1, "
   "stretchMax), never shorter than round. 0 to 1000, default 1."},
  {"stretchSpeed : number", "Stretched: the length added per m/s of speed, in sizes. 0 to 1000, default 0.5."},
  {"stretchMax : number", "Stretched: the longest length, in sizes. 1 to 1000, default 20."},
  {"stretchTravelLimit : bool",
   "Stretched: never longer than the distance flown (age * speed), so a shot's streak does not reach back past the "
   "muzzle. Default false."},
  {"stretchTail : number",
   "Stretched without a texture: the built-in streak's tail width as a fraction of its head width, 1 being a capsule. "
   "0 to 1, default 0.4."},
  {"flipbookColumns : int",
   "Billboard flipbook: the texture is a grid of frames, this many across (1 to 64). 1 x 1 (default) = no flipbook."},
  {"flipbookRows : int",
   "Billboard flipbook: frames down the texture (1 to 64); frames are read left to right, top to bottom. Default 1."},
  {"flipbookFrames : int", "Frames used, from the first cell; 0 (default) = every cell."},
  {"flipbookMode : string",
   "Which frame a particle shows: 'OverLife' (default; the frames play over its life, flipbookCycles times), 'Fps' "
   "(they loop at flipbookFps from its birth) or 'Random' (one random frame per particle)."},
  {"flipbookCycles : number", "OverLife: times through the frames over a life. Default 1."},
  {"flipbookFps : number", "Fps: frames per second. Default 10."},
  {"softDistance : number",
   "Billboard and Stretched soft particles: the meters over which a quad fades out where it meets the scene behind it "
   "instead of a hard cut line. 0 (default) is hard; 0 to 100."},
  {"blendMode : string",
   "Billboard and Stretched: how quads mix with what is behind: 'Alpha' (default) covers by alpha (smoke, dust); "
   "'Additive' adds their light scaled by alpha (fire, sparks, glow); 'Screen' is a softer additive that brightens "
   "without burning out to white; 'Premultiplied' is for textures whose colour already carries their alpha; 'Multiply' "
   "darkens what is behind by the particle colour (soot, scorch, shadows). Drawn in that order, covering ones first, "
   "light last."},
  {"texture : Asset",
   "Billboard and Stretched: the Texture asset each quad shows, tinted by the particle colour; an Image is taken "
   "through its Texture; nil is none (Billboard then draws spheres until set, Stretched the built-in streak). On a "
   "client it is nil until the asset has synced."},
  {"paused : bool",
   "Frozen: nothing ages, moves or is emitted and the live particles stay drawn. Synced to the clients; scene files "
   "always start playing. See Play, Pause."},
  {"simulationSpeed : number", "Multiplies the time step: 0.5 half speed, 2 double. 0 to 10, default 1."},
  {"simulationSpace : string",
   "'World' (default): the live particles stay where they were emitted. 'Local': they move and turn with the object."},
  {"bounce : bool", "Same as collisionMode = 'Bounce' (true) or 'None' (false)."},
  {"collisionMode : string",
   "What a particle does when it hits the world: 'None' (default, passes through), 'Bounce', 'Stick' (stops on the "
   "surface and stays) or 'Die'. Collisions are checked on clients against the voxels they render and, for systems a "
   "server script listens to with OnHit, on the server."},
  {"simulationMode : string",
   "'Client' (default): every client simulates its own copy, cheap and cosmetic, players may see different particles; "
   "'Server': the server's simulation is the truth, at a fixed 60 steps a second with its own collisions, clients "
   "replay its births and take its collision results and twice-a-second keyframes, so everyone sees the same "
   "particles and OnHit / OnDeath match them. For gameplay-sized systems (tens to a few hundred particles)."},
  {"hitMinSpeed : number",
   "Bounce: meters per second into the surface below which a hit is not reported to OnHit listeners (particles "
   "resting on the ground); hits in the other modes are always reported; slower hits never fire Bounce sub-emitters. "
   "Default 0.5."},
  {"bounceLoss : Range",
   "The fraction of speed a particle loses per bounce, random in the range: 0 keeps all of it, 0.5 half, 1 stops it. "
   "Clamped to 0..1, default Range(0.5, 0.5)."},
};

// Each entry holds the name, the parameters, the return type and the description; an empty return
// type means the call gives nothing back. The emit and listener entries describe functions that
// LuaReg adds through BindParticleEmitCalls and BindParticleListeners, so a change to their
// arguments has to be carried over to this table.
constexpr LuaDocFnLine kFunctions[] = {
  {"GetEmitter", "index : int", "ParticleEmitter", "Returns the emitter at index (1-based), or nil."},
  {"AddEmitter", "type : string", "ParticleEmitter",
   "Appends a new emitter of the type (one of Particles.GetEmitterTypes(): \"Time\", \"Burst\", \"Distance\", \"Sub\") "
   "with default settings and returns it."},
  {"RemoveEmitter", "indexOrEmitter : int|ParticleEmitter", "bool",
   "Removes the emitter at index (1-based) or the given emitter. Returns false if it was not found."},
  {"MoveEmitter", "from : int, to : int", "bool", "Moves the emitter at index from to index to (1-based)."},
  {"Restart", "", "",
   "Removes the live particles, resets the emitters and plays from the start (also on the clients, and unpaused)."},
  {"Play", "", "", "Unpauses (see paused)."},
  {"Pause", "", "", "Freezes the simulation (see paused)."},
  {"Burst", "", "",
   "Every active Burst emitter emits its count on the next update. Burst emitters emit nothing otherwise."},
  {"OnHit", "fn : fun(hits : table[], particles : Particles)", "int",
   "Calls fn after every step in which particles hit the world (collisionMode not 'None') with an array of hits {pos, "
   "normal, velocity (before the hit), impactSpeed (m/s into the surface), color, size, age, lifetime, generation, "
   "died}, and on the server also {surfaceColor, material, object} of what was hit; at most 512 a step. Returns an id "
   "for RemoveHitListener. On a server it also turns on the server's own collisions for this system. Listeners end "
   "with a Lua reset, so register them in Start."},
  {"RemoveHitListener", "id : int", "", "Stops the OnHit listener with that id."},
  {"ClearHitListeners", "", "", "Stops every OnHit listener of this system (in this Lua state)."},
  {"OnDeath", "fn : fun(deaths : table[], particles : Particles)", "int",
   "Calls fn after every step in which particles died with an array of deaths {pos, velocity, color, size, age, "
   "lifetime, generation, reason ('Lifetime' or 'Hit': a hit in collisionMode 'Die')}; at most 512 a step. Returns an "
   "id for RemoveDeathListener. On a server it also turns on the server's own collisions for this system (deaths by a "
   "hit). Listeners end with a Lua reset, so register them in Start."},
  {"RemoveDeathListener", "id : int", "", "Stops the OnDeath listener with that id."},
  {"ClearDeathListeners", "", "", "Stops every OnDeath listener of this system (in this Lua state)."},
  {"ApplyPreset", "name : string", "",
   "Replaces the settings (emitters, updaters, emit parameters, look) with a ready effect and restarts: one of "
   "Particles.GetPresets() (Fire, Smoke, Sparks, Explosion, Rain, Snow, Dust Puff, Magic), to be edited from there."},
  {"GetPresets", "", "string[]", "Static: the preset names ApplyPreset accepts."},
  {"Emit", "countOrOptions : int|table", "",
   "Emits count particles (default 1) at the object on the next update, with the shared emit parameters and the "
   "direction turned with the object. Options {count, dir, speed, size, lifetime, color, color2} as in EmitAt. A "
   "server's call reaches the clients too."},
  {"EmitAt", "pos : Vec3, dirOrCountOrOptions : Vec3|int|table, count : int", "",
   "Emits at pos (world) on the next update with the shared emit parameters, called as EmitAt(pos [, count]), "
   "EmitAt(pos, dir [, count]) or EmitAt(pos, options). dir (world) replaces the emit direction while the spread still "
   "applies; options {count = 1, dir : Vec3, speed, size, lifetime : number|Range, color, color2 : Color} replace "
   "those parameters for these particles. A server's call reaches the clients too."},
  {"EmitAlong", "from : Vec3, to : Vec3, perMeterOrOptions : number|table", "",
   "Emits evenly along the line from from to to (world) on the next update with the shared emit parameters (a "
   "hitscan shot's smoke or tracer), called as EmitAlong(from, to [, perMeter = 10]) or EmitAlong(from, to, options) "
   "with {perMeter, count (wins over perMeter), travelTime (seconds the shot took: particles nearer from start that "
   "much older, so the trail fades from the muzzle), dir, speed, size, lifetime, color, color2}. A server's call "
   "reaches the clients too."},
  {"BurstAt", "pos : Vec3, dirOrEmitterOrOptions : Vec3|int|ParticleEmitter|table, emitter : int|ParticleEmitter", "",
   "The active Burst emitters (or only the given emitter, by index or itself) emit their counts at pos (world) on the "
   "next update, each with its parameters, called as BurstAt(pos [, dir] [, emitter]) or BurstAt(pos, options), "
   "options as in EmitAt plus emitter. A server's call reaches the clients too."},
  {"ClearParticles", "", "", "Removes every live particle."},
  {"GetEmitterTypes", "", "string[]", "Static: the emitter type names AddEmitter accepts."},
  {"GetUpdater", "index : int", "ParticleUpdater", "Returns the updater at index (1-based), or nil."},
  {"AddUpdater", "type : string", "ParticleUpdater",
   "Appends a new updater of the type (one of Particles.GetUpdaterTypes(), such as \"SizeOverLife\") with default "
   "settings and returns it."},
  {"RemoveUpdater", "indexOrUpdater : int|ParticleUpdater", "bool",
   "Removes the updater at index (1-based) or the given updater."},
  {"MoveUpdater", "from : int, to : int", "bool",
   "Moves the updater at index from to index to (1-based); updaters run in list order."},
  {"GetUpdaterTypes", "", "string[]", "Static: the updater type names AddUpdater accepts."},
};

// Describes the __eq that LuaReg binds through Meta.
constexpr LuaDocFnLine kOperators[] = {
  {"__eq", "a: Particles, b: Particles", "bool", "True if both reference the same instance."}};

} // namespace

// First binds the members to the class, then registers the documentation for them; the two are
// matched by name only. The unary plus turns each lambda into a plain function pointer, so none
// can capture anything. What a binding needs from Lua therefore arrives as a parameter: S is the
// state handed in at the call, not the L of this registration.
void Particles::LuaReg(lua_State* L)
{
  using P = Particles;
  auto ut = LuaBindComponent<P>(L, "Particles", kType);
  // Read-only stops a script from replacing the object, not from editing it. It is the same object
  // ParamsFor returns for emitters without their own parameters, so an edit affects all of those.
  ut.Readonly("params", +[](const P& p) { return Live(p).params; });
  // Each read builds a table, so a loop that indexes particles.emitters[i] pays for a whole list
  // every time round. GetEmitter together with emitterCount walks the list without that, and
  // changing the returned table does not change the component's list.
  ut.Readonly("emitters", +[](const P& p, lua_State* S) { return PushList(S, Live(p).emitters); });
  ut.Readonly("emitterCount", +[](const P& p) { return lua_Integer(Live(p).emitters.size()); });
  ut.Fn("GetEmitter", +[](P& p, lua_State* S, lua_Integer index) { return PushAt(S, Live(p).emitters, index); });
  ut.Fn("AddEmitter", +[](P& p, lua_State* S, std::string_view name) {
    // Comes first so that a destroyed component is reported as such, even when the type name is
    // wrong too.
    Live(p);
    const ParticleEmitter::TypeEntry* entry = ParticleEmitter::FindType(name);
    // An unknown name and a full list get separate errors. Since the name has been found by the
    // time AddEmitterOfType runs, its empty result is reported as the limit of 256.
    if (!entry) throw std::runtime_error("Unknown particle emitter type: " + std::string(name));
    std::shared_ptr<ParticleEmitter> e = p.AddEmitterOfType(entry->type);
    if (!e) throw std::runtime_error("Particles can hold at most " + std::to_string(kMaxEmitters) + " emitters");
    luaL_checkstack(S, 1, "not enough space left on Lua stack to push valuees");
    // The script receives the emitter already in the list, so settings made on the returned value
    // apply to the system directly.
    e->PushToLua(S);
    return lb::StackResults{1};
  });
  // The argument is variadic because it may be an integer or an object; RemoveFrom sorts out
  // which, and raises this text for anything else, including a missing argument.
  ut.Fn("RemoveEmitter", +[](P& p, lb::Variadic args) {
    return RemoveFrom(Live(p).emitters, args, "Particles:RemoveEmitter expects an index or a ParticleEmitter");
  });
  ut.Fn("MoveEmitter", +[](P& p, lua_Integer from, lua_Integer to) { return MoveIn(Live(p).emitters, from, to); });
  ut.Fn("Restart", +[](P& p) { Live(p).Restart(); });
  // Play, Pause and the paused property write the same flag and leave particles and time alone, so
  // playing again continues where the system stopped. Restart is the call that begins anew.
  ut.Fn("Play", +[](P& p) { Live(p).paused = false; });
  ut.Fn("Pause", +[](P& p) { Live(p).paused = true; });
  ut.Prop("paused", +[](const P& p) { return Live(p).paused; }, +[](P& p, bool v) { Live(p).paused = v; });
  ut.Prop("simulationSpeed", +[](const P& p) { return Live(p).simulationSpeed; },
          +[](P& p, float v) { Live(p).SetSimulationSpeed(v); });
  ut.Prop(
    "simulationSpace", +[](const P& p) { return std::string(SimulationSpaceName(uint8_t(Live(p).simulationSpace))); },
    +[](P& p, std::string_view name) {
      // There is no parse function for this mode, so the two names are spelled out here and have
      // to agree with the table SimulationSpaceName reads for the getter. Only the setting
      // changes: positions already in the pool are not converted by this call.
      Live(p);
      if (name == "World")
        p.simulationSpace = SimulationSpace::World;
      else if (name == "Local")
        p.simulationSpace = SimulationSpace::Local;
      else
        throw std::runtime_error("Particles.simulationSpace: unknown space '" + std::string(name) + "' (World, Local)");
    });
  ut.Fn("Burst", +[](P& p) {
    // Calls Burst on each emitter present, whatever its type, and leaves it to the emitter what
    // that means.
    for (const auto& e : Live(p).emitters)
      if (e) e->Burst();
  });
  ut.Fn("ApplyPreset", +[](P& p, std::string_view name, lua_State* S) {
    // Has to be read before the preset is applied, since the preset may bring its own maximum and
    // the old one is needed to undo it.
    const uint32_t before = Live(p).maxParticles;
    if (!p.ApplyPreset(name))
      throw std::runtime_error("Particles:ApplyPreset: unknown preset '" + std::string(name) +
                               "' (see Particles.GetPresets())");
    try {
      // The charge can only follow the preset here, because the new maximum is not known earlier.
      // The maxParticles property does it the other way round: it charges first and then sets.
      p.ChargeScriptSlots(S, p.maxParticles, "Particles:ApplyPreset");
    } catch (...) {
      // Past the world's slots the system keeps its maximum (the rest of the preset stays).
      p.SetMaxParticles(before);
      // Passes the caps' error on to the script. The charge needs no undoing, as a refused one
      // leaves the earlier amount in place, which again fits the restored maximum.
      throw;
    }
  });
  // Static, so there is no component to check and it can be called on the class itself.
  ut.StaticFn("GetPresets", +[](lua_State* S) {
    luaL_checkstack(S, 3, "not enough space left on Lua stack to push valuees");
    const auto& names = GetPresetNames();
    lua_createtable(S, int(names.size()), 0);
    lua_Integer k = 0;
    for (const std::string& n : names) {
      lua_pushlstring(S, n.data(), n.size());
      // Takes the name off the stack and stores it in the table beneath. The counter is raised
      // before use, so the first name lands at index 1 as Lua arrays expect.
      lua_rawseti(S, -2, ++k);
    }
    return lb::StackResults{1};
  });
  // Adds the emit calls to the same class object, so a script sees them beside the members bound
  // here.
  BindParticleEmitCalls(ut);
  ut.Readonly("particleCount", +[](const P& p) { return lua_Integer(Live(p).pool.count); });
  ut.Prop("maxParticles", +[](const P& p) { return lua_Integer(Live(p).maxParticles); },
          +[](P& p, lua_State* S, lua_Integer v) {
            // Clamped before the charge so that the amount charged is the amount set: 300000
            // charges and sets 262144, and 0 becomes 1.
            const uint32_t max = uint32_t(ClampInteger(v, 1, kMaxParticles));
            // Raises when the world has too few slots left, so it stands before the change: a
            // refused value leaves both the maximum and the charge as they were. The check for a
            // destroyed component happens in this line too.
            Live(p).ChargeScriptSlots(S, max, "Particles.maxParticles");
            p.SetMaxParticles(max);
          });
  // The script name maps to ClearLiveParticles, not to the C++ method called ClearParticles.
  // Emitters keep their progress, and simTime and the random sequence run on, so emission
  // continues without a break. A script that wants the full clear uses Restart.
  ut.Fn("ClearParticles", +[](P& p) { Live(p).ClearLiveParticles(); });
  ut.Prop(
    "renderMode", +[](const P& p) { return std::string(RenderModeName(uint8_t(Live(p).renderMode))); },
    +[](P& p, std::string_view name) {
      // An enum class cannot bind to the uint8_t reference SetMode fills, so the mode goes through
      // a local and is cast back. An unknown name raises before the assignment, which keeps the
      // old mode. The other mode properties that use SetMode follow the same pattern.
      uint8_t v = uint8_t(Live(p).renderMode);
      SetMode(v, name, &ParseRenderMode, "renderMode", "Sphere, Billboard, Cube, Stretched");
      p.renderMode = ParticleRenderMode(v);
    });
  ut.Prop(
    "blendMode", +[](const P& p) { return std::string(BlendModeName(uint8_t(Live(p).blendMode))); },
    +[](P& p, std::string_view name) {
      uint8_t v = uint8_t(Live(p).blendMode);
      // This list is only shown in the error and has to name the same modes, in the same spelling,
      // as the table ParseBlendMode searches.
      SetMode(v, name, &ParseBlendMode, "blendMode", "Alpha, Additive, Premultiplied, Screen, Multiply");
      p.blendMode = ParticleBlendMode(v);
    });
  // Columns and rows are set together so that a grid read with a 0 (an old or damaged
  // record) never divides by it.
  ut.Prop("flipbookColumns", +[](const P& p) { return lua_Integer(Live(p).flipbookColumns); },
          +[](P& p, lua_Integer v) {
            Live(p).SetFlipbookColumns(uint32_t(ClampInteger(v, 1, 64)));
            // Rewrites the other side with its own value brought into range: a stored 0 becomes 1,
            // while a valid 8 stays 8.
            p.SetFlipbookRows(uint32_t(ClampInteger(p.flipbookRows, 1, 64)));
          });
  ut.Prop("flipbookRows", +[](const P& p) { return lua_Integer(Live(p).flipbookRows); },
          +[](P& p, lua_Integer v) {
            Live(p).SetFlipbookRows(uint32_t(ClampInteger(v, 1, 64)));
            p.SetFlipbookColumns(uint32_t(ClampInteger(p.flipbookColumns, 1, 64)));
          });
  // A count beyond the grid is stored as given and cut down only in GetFlipbookFrame. A script may
  // therefore set 16 frames on a 1 x 1 grid and choose 4 x 4 afterwards, in either order, with the
  // same result.
  ut.Prop("flipbookFrames", +[](const P& p) { return lua_Integer(Live(p).flipbookFrames); },
          +[](P& p, lua_Integer v) { Live(p).SetFlipbookFrames(uint32_t(ClampInteger(v, 0, 4096))); });
  ut.Prop(
    "flipbookMode", +[](const P& p) { return std::string(FlipbookModeName(uint8_t(Live(p).flipbookMode))); },
    +[](P& p, std::string_view name) {
      uint8_t v = uint8_t(Live(p).flipbookMode);
      SetMode(v, name, &ParseFlipbookMode, "flipbookMode", "OverLife, Fps, Random");
      p.flipbookMode = FlipbookMode(v);
    });
  // Cycles and fps have no setter in the class, so their lower limit is applied here. There is no
  // upper one; GetFlipbookFrame copes with large products by taking its modulo in double. At 0 the
  // frame stays at the first cell.
  ut.Prop("flipbookCycles", +[](const P& p) { return Live(p).flipbookCycles; },
          +[](P& p, float v) { Live(p).flipbookCycles = LimitAtLeast0(v); });
  ut.Prop("flipbookFps", +[](const P& p) { return Live(p).flipbookFps; },
          +[](P& p, float v) { Live(p).flipbookFps = LimitAtLeast0(v); });
  ut.Prop("softDistance", +[](const P& p) { return Live(p).softDistance; },
          +[](P& p, float v) { Live(p).SetSoftDistance(v); });
  ut.Prop("stretchLength", +[](const P& p) { return Live(p).stretchLength; },
          +[](P& p, float v) { Live(p).SetStretchLength(v); });
  // With 0 the streak no longer depends on speed: GetStretchVector then uses stretchLength alone,
  // still held between 1 and stretchMax.
  ut.Prop("stretchSpeed", +[](const P& p) { return Live(p).stretchSpeed; },
          +[](P& p, float v) { Live(p).SetStretchSpeed(v); });
  // The lowest value is 1, the same floor GetStretchVector applies, so the longest streak is at
  // least as long as the particle's size.
  ut.Prop("stretchMax", +[](const P& p) { return Live(p).stretchMax; }, +[](P& p, float v) { Live(p).SetStretchMax(v); });
  ut.Prop("stretchTravelLimit", +[](const P& p) { return Live(p).stretchTravelLimit; },
          +[](P& p, bool v) { Live(p).stretchTravelLimit = v; });
  ut.Prop("stretchTail", +[](const P& p) { return Live(p).stretchTail; },
          +[](P& p, float v) { Live(p).SetStretchTail(v); });
  // The getter takes a non-const component, unlike the other getters here, because it resolves the
  // stored link. It returns the asset behind the link, which can be empty although a texture has
  // been chosen.
  ut.Prop("texture", +[](P& p) { return Live(p).texture.Resolve().mAsset; }, &SetTexture);
  // A second view of collisionMode that knows only two of its four values. With 'Stick' or 'Die'
  // it reads false, and writing false then switches to 'None', so writing back the value just read
  // can change the mode.
  ut.Prop("bounce", +[](const P& p) { return Live(p).collisionMode == CollisionMode::Bounce; },
          +[](P& p, bool v) { Live(p).collisionMode = v ? CollisionMode::Bounce : CollisionMode::None; });
  ut.Prop(
    "collisionMode", +[](const P& p) { return std::string(CollisionModeName(uint8_t(Live(p).collisionMode))); },
    +[](P& p, std::string_view name) {
      uint8_t v = uint8_t(Live(p).collisionMode);
      SetMode(v, name, &ParseCollisionMode, "collisionMode", "None, Bounce, Stick, Die");
      p.collisionMode = CollisionMode(v);
    });
  // Readable and writable on a destroyed component too.
  ut.Prop("hitMinSpeed", +[](const P& p) { return p.GetHitMinSpeed(); }, +[](P& p, float v) { p.SetHitMinSpeed(v); });
  ut.Prop(
    "simulationMode", +[](const P& p) { return std::string(SimulationModeName(uint8_t(Live(p).simulationMode))); },
    +[](P& p, std::string_view name) {
      // The names are spelled out as for simulationSpace and have to agree with the table behind
      // SimulationModeName. This stores the setting only; the role the system currently plays is a
      // separate field and is not touched here.
      Live(p);
      if (name == "Client")
        p.simulationMode = SimulationMode::Client;
      else if (name == "Server")
        p.simulationMode = SimulationMode::Server;
      else
        throw std::runtime_error("Particles.simulationMode: unknown mode '" + std::string(name) + "' (Client, Server)");
    });
  // Adds the hit and death listener calls to the same class object.
  BindParticleListeners(ut);
  // The range goes through SetBounceLoss, which limits each end to 0..1, so a script may read back
  // other numbers than it wrote: Range(-1, 0.5) comes back as (0, 0.5).
  ut.Prop("bounceLoss", +[](const P& p) { return Live(p).bounceLoss; },
          +[](P& p, const Rangef& r) { Live(p).SetBounceLoss(r); });
  // Reads the type table at each call, so a type added there is listed without a change here.
  ut.StaticFn("GetEmitterTypes", +[](lua_State* S) { return PushTypeNames(S, ParticleEmitter::GetTypeTable()); });
  ut.Readonly("updaters", +[](const P& p, lua_State* S) { return PushList(S, Live(p).updaters); });
  ut.Readonly("updaterCount", +[](const P& p) { return lua_Integer(Live(p).updaters.size()); });
  ut.Fn("GetUpdater", +[](P& p, lua_State* S, lua_Integer index) { return PushAt(S, Live(p).updaters, index); });
  // Follows AddEmitter step by step, with its own limit and messages. The new updater goes to the
  // end of the list and so runs after the ones already there; MoveUpdater changes that.
  ut.Fn("AddUpdater", +[](P& p, lua_State* S, std::string_view name) {
    Live(p);
    const ParticleUpdater::TypeEntry* entry = ParticleUpdater::FindType(name);
    if (!entry) throw std::runtime_error("Unknown particle updater type: " + std::string(name));
    std::shared_ptr<ParticleUpdater> u = p.AddUpdaterOfType(entry->type);
    if (!u) throw std::runtime_error("Particles can hold at most " + std::to_string(kMaxUpdaters) + " updaters");
    luaL_checkstack(S, 1, "not enough space left on Lua stack to push valuees");
    u->PushToLua(S);
    return lb::StackResults{1};
  });
  ut.Fn("RemoveUpdater", +[](P& p, lb::Variadic args) {
    return RemoveFrom(Live(p).updaters, args, "Particles:RemoveUpdater expects an index or a ParticleUpdater");
  });
  // List order is run order for updaters, so a move can change the look of the effect and not
  // merely the listing.
  ut.Fn("MoveUpdater", +[](P& p, lua_Integer from, lua_Integer to) { return MoveIn(Live(p).updaters, from, to); });
  ut.StaticFn("GetUpdaterTypes", +[](lua_State* S) { return PushTypeNames(S, ParticleUpdater::GetTypeTable()); });
  // Two Lua values can stand for one component, so equality compares the component's address. The
  // second overload answers false when one side is some other kind of object, instead of raising.
  // Neither calls Live, which lets a script still compare a destroyed component.
  ut.Meta("__eq", lb::Overload(+[](const P& a, const P& b) { return &a == &b; },
                               +[](const lb::Object&, const lb::Object&) { return false; }));

  // Starts from the documentation shared by all components and appends this class's tables.
  // Register comes last, once all three have been added.
  LuaDocClass doc = Component::LuaRegCommon("Particles");
  doc.AddProperties(std::span<const LuaDocPropLine>(kProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kFunctions));
  doc.AddOperators(std::span<const LuaDocFnLine>(kOperators));
  doc.Register(L);
}

} // namespace ke::scene
