// The particle script classes under hostile script arguments: the input is a run of calls,
// reads and writes of members of a system, its emit parameters, its emitters and updaters,
// and of a second system, with argument values picked from the edges of their types (NaN,
// infinities, huge integers, wrong classes, other systems' handles, tables with metatables);
// between them the listener globals may be overwritten, the system stepped or destroyed.
// Every call may raise a script error; none may crash, and the system keeps its limits.
//
// Bytes, each read as 0 once the input ends: an op byte (target = op % 8), then per target
// 0 system, 1 params, 2 emitter (index byte), 3 updater (index byte), 4 other system: a
// member byte, a mode byte (0 call, 1 read, 2 write) and an argument count byte (% 5), each
// argument a kind byte and a detail byte; 5 a listener global (name byte) set to an
// argument; 6 the system destroyed when the next byte is 0xD5; 7 a step (dt byte).
#include "FuzzCommon.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Scene/Object.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Scene.h"
#include "Scene/SceneLua.h"
#include "Scene/SceneTypeRegistration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ke::scene;

// Plays the input as up to 48 steps against two server-side particle systems, held by shared
// pointers in C++ and by the globals ps and other in Lua. Input hands out bytes, Fuzz turns them
// into Lua values and member accesses, and kDriver performs each access under lua_pcall, so script
// errors are dropped. Names and values come from fixed tables, so the order of their entries
// decides what an input means. Types are registered before the scene is made, and script classes
// before a system is pushed to Lua. After every step both systems are checked against their
// limits.
void EnsureTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace ke;
    KETypeInstallAssetRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeInstallSceneRegistrars();
    ke::fuzz::EnsureTypes();
    KETypeFillLuaHandlers();
  });
}

// Runs for every input, because each one gets a new Lua state. LuaDocEnd may throw, but the
// registrations come before it, so the state is used all the same.
void Register(lua_State* L)
{
  using namespace ke;
  LuaDocClass::LuaDocBegin();
  LuaReg_Vec2(L);
  LuaReg_Vec3(L);
  LuaReg_Vec4(L);
  LuaReg_Quatf(L);
  LuaReg_Color(L);
  LuaReg_Range(L);
  LuaReg_Interp(L);
  ke::AnyVar::LuaReg(L);
  LuaReg_Scene(L, true);
  // The records of the classes the studio registers around the scene's, for the check.
  for (const char* name : {"Asset", "AssetLink", "Material", "ResourceUsage", "PrimitiveTopology"})
    ke::LuaDocClass(name, true, true, false).Register(L);
  for (uint16_t id : {uint16_t(1104), uint16_t(1105)}) ke::LuaRegEnum(L, id);
  try {
    ke::LuaDocClass::LuaDocEnd();
  } catch (const std::exception&) {
    // The documentation check is the tests' business.
  }
}

// A call passes target as self, then the values from the fourth on. A write keeps the first of
// those values, or nil when there are none. The lookups happen inside the chunk, so an error they
// raise also ends in lua_pcall.
constexpr const char* kDriver = R"lua(
local target, name, mode = ...
if mode == 0 then return target[name](target, select(4, ...))
elseif mode == 1 then return target[name]
else target[name] = select(4, ...) end
)lua";

// One byte picks a name modulo the list's size, so a list longer than 256 would have names no
// input can reach.
const std::vector<const char*> kSystemMembers = {
  "params", "emitters", "emitterCount", "GetEmitter", "AddEmitter", "RemoveEmitter", "MoveEmitter", "Restart", "Play",
  "Pause", "paused", "simulationSpeed", "simulationSpace", "Burst", "ApplyPreset", "GetPresets", "Emit", "EmitAt",
  "BurstAt", "EmitAlong", "particleCount", "maxParticles", "ClearParticles", "renderMode", "blendMode",
  "flipbookColumns", "flipbookRows", "flipbookFrames", "flipbookMode", "flipbookCycles", "flipbookFps", "softDistance",
  "stretchLength", "stretchSpeed", "stretchMax", "stretchTravelLimit", "stretchTail", "texture", "bounce",
  "collisionMode", "hitMinSpeed", "simulationMode", "OnHit", "RemoveHitListener", "ClearHitListeners", "OnDeath",
  "RemoveDeathListener", "ClearDeathListeners", "bounceLoss", "GetEmitterTypes", "updaters", "updaterCount",
  "GetUpdater", "AddUpdater", "RemoveUpdater", "MoveUpdater", "GetUpdaterTypes", "active", "type", "object"};
const std::vector<const char*> kParamsMembers = {
  "color1", "color2", "size", "speed", "lifetime", "direction", "spreadAngle", "neckRadius", "rotation", "shape",
  "shapeRadius", "shapeSize", "shapeThickness", "shapeOutward", "inheritVelocity", "spin", "spreadNeck"};
const std::vector<const char*> kEmitterMembers = {
  "type", "active", "ownParams", "params", "Restart", "delay", "count", "emitsPerSecond", "Burst", "perMeter",
  "trigger", "generation", "rate", "inheritVelocity"};
const std::vector<const char*> kUpdaterMembers = {
  "type", "active", "curve", "color", "acceleration", "drag", "strength", "frequency", "scroll", "offset", "swirl",
  "axis", "radius", "maxLights", "selection", "intensity", "inner", "falloff", "useParticleColor", "fadeWithAlpha",
  "scaleWithSize"};

// Values sit on both sides of limits tested below: 64 and 65, 256 and 257, 262144 and 262145. 1 <<
// 32 has its low 32 bits clear, so cutting it to 32 bits gives 0.
const lua_Integer kIntegers[] = {0, 1, 2, 3, -1, -5, 8, 9, 64, 65, 255, 256, 257, 4096, 262144, 262145,
                                 std::numeric_limits<int32_t>::max(), lua_Integer(1) << 32,
                                 std::numeric_limits<lua_Integer>::max(), std::numeric_limits<lua_Integer>::min()};
// 1e300 is finite as a Lua number but beyond the range of float, 3e38 is just inside it, and 1e-40
// is under the smallest normal float.
const double kNumbers[] = {0.0, -0.0, 0.5, 2.0, 2.7, -5.5, 1e6, 1e30, 3e38, 1e300, -1e300,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), 1e-40, 262144.5, 16.0};
const char* const kTexts[] = {"Time", "Burst", "Sub", "Distance", "ParticleEmitterTime", "Drag", "Lights",
                              "SizeOverLife", "Sparks", "Fire", "Dust Puff", "Sphere", "Cube", "Stretched",
                              "Additive", "Fps", "Die", "Bounce", "Server", "Local", "Box", "Line", "Trail",
                              "Brightest", "", "time", "fire", "sphere"};
const char* const kOptionKeys[] = {"count", "dir", "speed", "size", "lifetime", "color", "color2", "emitter",
                                   "perMeter", "travelTime", "other"};

struct Input
{
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  // Reading at the end leaves the cursor where it is and does not fail, so a loop that reads must
  // be bounded by a count or by More.
  uint8_t Next() { return at < size ? data[at++] : 0; }
  bool More() const { return at < size; }
};

struct Fuzz
{
  lua_State* L;
  Input& in;
  int depth = 0;

  float Float() { return float(kNumbers[in.Next() % std::size(kNumbers)]); }

  // Pushes one argument value.
  void Value()
  {
    luaL_checkstack(L, 8, "fuzz");
    const uint8_t kind = in.Next() % 20;
    // Both bytes are read even where detail has no effect, as for nil. The bytes 1, 15 push the
    // integer 262145.
    const uint8_t detail = in.Next();
    switch (kind) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushinteger(L, kIntegers[detail % std::size(kIntegers)]); break;
    case 2: lua_pushnumber(L, kNumbers[detail % std::size(kNumbers)]); break;
    case 3:
      // A Lua string may hold a zero byte. The explicit length of 5 keeps all of it, where
      // lua_pushstring would stop after "Ti".
      if (detail == 255)
        lua_pushlstring(L, "Ti\0me", 5);
      else
        lua_pushstring(L, kTexts[detail % std::size(kTexts)]);
      break;
    case 4: lua_pushboolean(L, detail & 1); break;
    case 5: ke::lb::Push(L, TVector3<float>{Float(), Float(), Float()}); break;
    case 6: ke::lb::Push(L, TVector4<float>{Float(), Float(), Float(), Float()}); break;
    case 7: ke::lb::Push(L, ke::Colorf(Float(), Float(), Float(), Float())); break;
    case 8: ke::lb::Push(L, ke::Rangef(Float(), Float())); break;
    case 9:
      ke::lb::Push(L, ke::Rangei(kIntegers[in.Next() % std::size(kIntegers)], kIntegers[in.Next() % std::size(kIntegers)]));
      break;
    case 10: {
      ke::Interp curve;
      for (int i = 0; i < detail % 4; ++i) curve.AddKey({Float(), Float()});
      ke::lb::Push(L, curve);
      break;
    }
    case 11: Options(detail); break;
    case 12: Function(detail); break;
    case 13: lua_getglobal(L, "ps"); break;
    case 14: Global("ps", "GetEmitter", detail % 4 + 1); break;
    case 15: Global("other", "GetEmitter", 1); break;
    case 16: Global("ps", "GetUpdater", detail % 4 + 1); break;
    case 17: Global("ps", "params", 0); break;
    case 18: ke::lb::Push(L, TVector2<float>{Float(), Float()}); break;
    default: lua_getglobal(L, "other"); break;
    }
  }

  // A table of emit options, sometimes behind a metatable that raises.
  void Options(uint8_t detail)
  {
    lua_newtable(L);
    // Values may be option tables themselves. The first two levels are filled and the third stays
    // empty, so the nesting ends however long the input is.
    if (depth < 2) {
      ++depth;
      for (int i = 0; i < detail % 5; ++i) {
        lua_pushstring(L, kOptionKeys[in.Next() % std::size(kOptionKeys)]);
        Value();
        lua_rawset(L, -3);
      }
      --depth;
    }
    // Detail 0x84 is 132: 132 % 5 asks for two entries and the high bit adds the metatable. Its
    // __index and __newindex raise only for absent keys, so entries set above still read normally.
    if (detail & 0x80) {
      (void)luaL_dostring(L, "return {__index = function() error('index') end, __newindex = function() error('set') end,"
                             " __len = function() error('len') end}");
      lua_setmetatable(L, -2);
    }
  }

  // Pushes one value: a listener function, or nil if its chunk fails. The bodies do nothing,
  // raise, emit from inside the callback, or replace the listener globals, possibly while
  // listeners are being run.
  void Function(uint8_t detail)
  {
    static const char* const kBodies[] = {
      "return function() end", "return function() error('listener') end",
      "return function(t, s) for _, v in ipairs(t) do local _ = v.pos end; if s then s:Emit(3) end end",
      "return function() __ParticleHitListeners = 1; __ParticleDeathListeners = nil end"};
    if (luaL_dostring(L, kBodies[detail % std::size(kBodies)]) != LUA_OK) {
      lua_pop(L, 1);
      lua_pushnil(L);
    }
  }

  // global:member(index) (or global.member when index is 0), nil on any error.
  void Global(const char* global, const char* member, int index)
  {
    const int top = lua_gettop(L);
    lua_getglobal(L, global);
    lua_getfield(L, LUA_REGISTRYINDEX, "fuzz.driver");
    lua_pushvalue(L, -2);
    lua_pushstring(L, member);
    lua_pushinteger(L, index ? 0 : 1);
    if (index) lua_pushinteger(L, index);
    if (lua_pcall(L, index ? 4 : 3, 1, 0) != LUA_OK) {
      lua_pop(L, 1);
      lua_pushnil(L);
    }
    // The stack now holds the global and the result. The result takes the global's slot at top +
    // 1, so the caller gains exactly one value whether the call worked or not.
    lua_replace(L, top + 1);
    lua_settop(L, top + 1);
  }

  // targetIndex must be absolute, since the pushes here would shift a relative one. The member
  // runs protected and its results are dropped; resetting the top also clears an error message.
  void Member(int targetIndex, const std::vector<const char*>& members)
  {
    const int top = lua_gettop(L);
    const char* name = members[in.Next() % members.size()];
    const uint8_t mode = in.Next() % 3;
    const int argc = in.Next() % 5;
    lua_getfield(L, LUA_REGISTRYINDEX, "fuzz.driver");
    lua_pushvalue(L, targetIndex);
    lua_pushstring(L, name);
    lua_pushinteger(L, mode);
    for (int i = 0; i < argc; ++i) Value();
    (void)lua_pcall(L, 3 + argc, 0, 0);
    lua_settop(L, top);
  }
};

void CheckLimits(const Particles& p)
{
  ke::fuzz::Require(p.emitters.size() <= Particles::kMaxEmitters && p.updaters.size() <= Particles::kMaxUpdaters,
                    "at most 256 emitters and updaters");
  ke::fuzz::Require(p.maxParticles >= 1 && p.maxParticles <= Particles::kMaxParticles, "maxParticles 1..262144");
  // The largest grid, 64 by 64, has 4096 cells, which is the bound on flipbookFrames; 0 frames is
  // allowed.
  ke::fuzz::Require(p.flipbookColumns >= 1 && p.flipbookColumns <= 64 && p.flipbookRows >= 1 && p.flipbookRows <= 64 &&
                      p.flipbookFrames <= 4096,
                    "flipbook grid limits");
  // As negated tests these let NaN pass, while a simulationSpeed of 10.5 or -1 fails.
  ke::fuzz::Require(!(p.simulationSpeed < 0 || p.simulationSpeed > 10) && !(p.hitMinSpeed < 0) &&
                      !(p.bounceLoss.a < 0 || p.bounceLoss.a > 1 || p.bounceLoss.b < 0 || p.bounceLoss.b > 1),
                    "number limits");
  ke::fuzz::Require(p.queuedEmits.size() <= Particles::kMaxQueuedEmits, "at most 1024 queued commands");
  for (const ParticleEmitCommand& c : p.queuedEmits) {
    ke::fuzz::Require(c.count <= Particles::kMaxParticles, "a command's count within 0..262144");
    ke::fuzz::Require(std::isfinite(c.position.x) && std::isfinite(c.direction.y) && std::isfinite(c.speed.a) &&
                        std::isfinite(c.color.r) && std::isfinite(c.travelTime) && c.travelTime >= 0,
                      "queued commands are finite");
    // The bound is the maximum of 256, not the present length of the emitter list, so a queued
    // index past that length is accepted.
    ke::fuzz::Require(c.emitterIndex == -1 || (c.emitterIndex >= 0 && size_t(c.emitterIndex) < 256),
                      "a command names no emitter or one of the list");
  }
  for (const auto& e : p.emitters)
    if (auto* s = dynamic_cast<const ParticleEmitterSub*>(e.get()))
      ke::fuzz::Require(s->generation <= 8, "generation 0..8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  EnsureTypes();
  Scene scene("ServerScene", nullptr, nullptr, true, nullptr);
  // The returned shared pointer keeps the component's memory alive after the scene lets go of it,
  // which the limit checks rely on once a step has removed the system.
  auto makeSystem = [&](const char* name) {
    auto o = scene.CreateObject(nullptr, name);
    auto p = std::static_pointer_cast<Particles>(o->AddParticles());
    scene.AttachComponent(p.get());
    return p;
  };
  std::shared_ptr<Particles> p = makeSystem("a");
  std::shared_ptr<Particles> other = makeSystem("b");
  // Gives GetEmitter(1) on the second system something to return, so ps can be passed an emitter
  // it does not own.
  other->AddEmitterOfType(ParticleEmitterBurst::kType);
  {
    // The state lives in this inner block, so it closes, and drops its script handles, before the
    // scene's objects are destroyed below.
    ke::lb::State state;
    lua_State* L = state.L();
    ke::lb::OpenLibraries(L, {ke::lb::Lib::Base, ke::lb::Lib::String, ke::lb::Lib::Table, ke::lb::Lib::Math});
    Register(L);
    ke::fuzz::Require(luaL_loadstring(L, kDriver) == LUA_OK, "the driver loads");
    lua_setfield(L, LUA_REGISTRYINDEX, "fuzz.driver");
    p->PushToLua(L);
    lua_setglobal(L, "ps");
    other->PushToLua(L);
    lua_setglobal(L, "other");

    Input in{data, size};
    Fuzz f{L, in};
    for (int op = 0; op < 48 && in.More(); ++op) {
      const int top = lua_gettop(L);
      const uint8_t target = in.Next() % 8;
      switch (target) {
      case 0: lua_getglobal(L, "ps"); break;
      case 1: f.Global("ps", "params", 0); break;
      case 2: f.Global("ps", "GetEmitter", in.Next() % 4 + 1); break;
      case 3: f.Global("ps", "GetUpdater", in.Next() % 4 + 1); break;
      case 4: lua_getglobal(L, "other"); break;
      case 5:
        // The argument's bytes come before the byte that picks the name. lua_setglobal pops the
        // value, which leaves the stack at top.
        f.Value();
        lua_setglobal(L, in.Next() & 1 ? "__ParticleHitListeners" : "__ParticleDeathListeners");
        break;
      case 6:
        if (in.Next() == 0xD5) scene.RemoveComponent(p.get());
        break;
      default:
        // A byte of 64 gives a dt of 1.0 and 255 gives about 3.98. On a destroyed system the byte
        // is not read, so it becomes the next op byte.
        if (!p->IsDestroyed()) p->Simulate(float(in.Next()) / 64.0f, {0, 0, 0}, {0, 0, 0, 1}, nullptr);
        break;
      }
      if (target <= 4 && lua_gettop(L) == top + 1) {
        const std::vector<const char*>& members = target == 0 || target == 4 ? kSystemMembers
                                                  : target == 1               ? kParamsMembers
                                                  : target == 2               ? kEmitterMembers
                                                                              : kUpdaterMembers;
        // A nil here means the lookup gave no object. ps takes its place but the name list stays,
        // so emitter or updater names are then tried on a system.
        if (lua_isnil(L, -1)) lua_getglobal(L, "ps"), lua_replace(L, top + 1);
        f.Member(top + 1, target == 4 ? kSystemMembers : members);
      }
      lua_settop(L, top);
      // Both are checked after each step, since a call on one can be handed emitters of the other.
      CheckLimits(*p);
      CheckLimits(*other);
    }
  }
  scene.ForceDestroyAllObjects();
  return 0;
}
