// The emit calls of the "Particles" script class and its hit and death listeners.
//
// An emit call builds one command and queues it for the next step (and, on a server, for
// the sync to the clients); nothing is emitted at once. The arguments are read straight
// off the stack: these calls run every frame in effect scripts.
//
// Listeners live in two plain globals of the calling state, keyed by the system's uid text
// and then by listener id. Any script may overwrite those globals, so every access here is
// raw and tests for a table: a global that is no table counts as no listeners, and a
// registration replaces it.
#include "Scene/Particles/ParticleScriptCalls.h"

#include "Core/Log/Log.h"
#include "Core/Math/Color.h"
#include "Core/Script/LuaArgs.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ke::scene {

namespace {

using V3 = const TVector3<float>&;
using Command = ParticleEmitCommand;

constexpr const char* kHitListeners = "__ParticleHitListeners";
constexpr const char* kDeathListeners = "__ParticleDeathListeners";

[[noreturn]] void Fail(const char* context, const char* text) { throw std::runtime_error(std::string(context) + text); }

bool IsVec3(lua_State* L, int i) { return Lua::CheckVec3Arg(L, i, nullptr); }

// The raw field of the table at t, pushed; its Lua type.
int RawField(lua_State* L, int t, const char* key)
{
  lua_pushstring(L, key);
  return lua_rawget(L, t);
}

Command NewCommand(uint8_t kind, uint32_t count)
{
  Command c;
  c.kind = kind;
  c.count = count;
  c.emitterIndex = -1;
  return c;
}

Command PositionedCommand(uint8_t kind, uint32_t count, V3 position)
{
  Command c = NewCommand(kind, count);
  c.flags = Command::HasPosition;
  c.position = position;
  return c;
}

// An optional direction at args[i]: a vector value; the index of what follows.
int ReadDirection(const lb::Variadic& args, int i, Command& c)
{
  if (i < args.count && IsVec3(args.L, args.Index(i))) {
    c.direction = Lua::GetVec3Arg(args.L, args.Index(i));
    c.flags |= Command::HasDirection;
    return i + 1;
  }
  return i;
}

// A count or an options table at index.
void ReadCountOrOptions(lua_State* L, int index, const char* context, Command& c)
{
  if (lua_type(L, index) == LUA_TTABLE)
    Particles::ParseEmitOverrides(L, index, context, c);
  else
    c.count = Particles::CheckCountArg(L, index, context);
}

void Emit(Particles& p, lb::Variadic args)
{
  p.ThrowIfDestroyed();
  Command c = NewCommand(Command::kEmit, 1);
  if (args.count >= 1) ReadCountOrOptions(args.L, args.Index(0), "Particles:Emit", c);
  p.QueueEmit(c);
}

void EmitAt(Particles& p, V3 pos, lb::Variadic args)
{
  p.ThrowIfDestroyed();
  Command c = PositionedCommand(Command::kEmit, 1, pos);
  const int i = ReadDirection(args, 0, c);
  if (i < args.count) ReadCountOrOptions(args.L, args.Index(i), "Particles:EmitAt", c);
  p.QueueEmit(c);
}

void BurstAt(Particles& p, V3 pos, lb::Variadic args)
{
  p.ThrowIfDestroyed();
  lua_State* L = args.L;
  Command c = PositionedCommand(Command::kBurst, 0, pos);
  const int i = ReadDirection(args, 0, c);
  if (i < args.count) {
    const int at = args.Index(i);
    if (lua_type(L, at) == LUA_TTABLE) {
      Particles::ParseEmitOverrides(L, at, "Particles:BurstAt", c);
      lb::StackGuard guard(L);
      luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
      if (RawField(L, at, "emitter") != LUA_TNIL) c.emitterIndex = p.ResolveBurstEmitter(L, lua_gettop(L));
    } else {
      c.emitterIndex = p.ResolveBurstEmitter(L, at);
    }
  }
  p.QueueEmit(c);
}

// floor(distance * perMeter + 0.5) within 0..262144 (in double: finite ends give no infinity).
uint32_t CountAlong(V3 from, V3 to, double perMeter)
{
  const double dx = double(to.x) - from.x, dy = double(to.y) - from.y, dz = double(to.z) - from.z;
  const double n = std::sqrt(dx * dx + dy * dy + dz * dz) * (perMeter > 0 ? perMeter : 0.0) + 0.5;
  if (!(n >= 1)) return 0;
  if (n >= double(Particles::kMaxParticles)) return Particles::kMaxParticles;
  return uint32_t(n);
}

void EmitAlong(Particles& p, V3 from, V3 to, lb::Variadic args)
{
  p.ThrowIfDestroyed();
  lua_State* L = args.L;
  Command c = PositionedCommand(Command::kAlong, 0, from);
  c.endPosition = to;
  double perMeter = 10;
  bool counted = false;
  if (args.count >= 1) {
    const int at = args.Index(0);
    const int type = lua_type(L, at);
    if (type == LUA_TNUMBER) {
      perMeter = lua_tonumber(L, at);
    } else if (type == LUA_TTABLE) {
      counted = Particles::ParseEmitOverrides(L, at, "Particles:EmitAlong", c);
      lb::StackGuard guard(L);
      luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
      const int fieldType = RawField(L, at, "perMeter");
      if (fieldType != LUA_TNIL) {
        if (fieldType != LUA_TNUMBER) throw std::runtime_error("Particles:EmitAlong: perMeter must be a number");
        perMeter = lua_tonumber(L, -1);
      }
      lua_pop(L, 1);
      const int travelType = RawField(L, at, "travelTime");
      if (travelType != LUA_TNIL) {
        if (travelType != LUA_TNUMBER) throw std::runtime_error("Particles:EmitAlong: travelTime must be a number");
        const double t = lua_tonumber(L, -1);
        c.travelTime = t > 0 ? float(t) : 0.0f;
      }
    } else {
      throw std::runtime_error("Particles:EmitAlong: the third argument must be perMeter or an options table");
    }
  }
  if (!counted) c.count = CountAlong(from, to, perMeter);
  p.QueueEmit(c);
}

// --- Listeners ---

// Pushes global[name] when it is a table; with `create`, a new table in its place otherwise
// (a value that is no table is replaced with a warning, once per state and name). Without
// `create` returns false, pushing nothing, when there is no table.
bool PushListenerGlobal(lua_State* L, const char* name, bool create)
{
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  const int type = lua_rawget(L, -2);
  if (type == LUA_TTABLE) {
    lua_remove(L, -2);
    return true;
  }
  lua_pop(L, 1);
  if (!create) {
    lua_pop(L, 1);
    return false;
  }
  if (type != LUA_TNIL) {
    // One line per state: the address of the name (a constant) keys the registry flag.
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, name) == LUA_TNIL) {
      KE_LOG_WARN("Particles: the global {} held a {}, not the listener table; it is replaced", name,
                     lua_typename(L, type));
      lua_pushboolean(L, 1);
      lua_rawsetp(L, LUA_REGISTRYINDEX, name);
    }
    lua_pop(L, 1);
  }
  lua_newtable(L);
  lua_pushstring(L, name);
  lua_pushvalue(L, -2);
  lua_rawset(L, -4);
  lua_remove(L, -2);
  return true;
}

lua_Integer AddListener(Particles& p, lua_State* L, const lb::Object& fn, const char* global, const char* refusal,
                        uint64_t& nextId)
{
  p.ThrowIfDestroyed();
  if (fn.Type() != LUA_TFUNCTION) throw std::runtime_error(refusal);
  lb::StackGuard guard(L);
  PushListenerGlobal(L, global, true);
  const std::string& uid = p.GetUidText();
  lua_pushlstring(L, uid.data(), uid.size());
  if (lua_rawget(L, -2) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushlstring(L, uid.data(), uid.size());
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  const lua_Integer id = lua_Integer(++nextId);
  fn.Push(L);
  lua_rawseti(L, -2, id);
  return id;
}

void RemoveListener(Particles& p, lua_State* L, lua_Integer id, const char* global)
{
  p.ThrowIfDestroyed();
  lb::StackGuard guard(L);
  if (!PushListenerGlobal(L, global, false)) return;
  const std::string& uid = p.GetUidText();
  lua_pushlstring(L, uid.data(), uid.size());
  if (lua_rawget(L, -2) != LUA_TTABLE) return;
  lua_pushnil(L);
  lua_rawseti(L, -2, id);
}

void ClearListeners(Particles& p, lua_State* L, const char* global)
{
  p.ThrowIfDestroyed();
  lb::StackGuard guard(L);
  if (!PushListenerGlobal(L, global, false)) return;
  const std::string& uid = p.GetUidText();
  lua_pushlstring(L, uid.data(), uid.size());
  lua_pushnil(L);
  lua_rawset(L, -3);
}

} // namespace

uint32_t Particles::CheckCountArg(lua_State* L, int index, const char* context)
{
  if (lua_type(L, index) != LUA_TNUMBER) Fail(context, ": count must be a number");
  if (lua_isinteger(L, index)) {
    const lua_Integer n = lua_tointeger(L, index);
    return n <= 0 ? 0u : (n >= lua_Integer(kMaxParticles) ? kMaxParticles : uint32_t(n));
  }
  const double v = std::floor(lua_tonumber(L, index));
  if (!(v > 0)) return 0; // NaN too
  return v >= double(kMaxParticles) ? kMaxParticles : uint32_t(v);
}

Rangef Particles::ParseRangeArg(lua_State* L, int index, const char* context, const char* field)
{
  if (lua_type(L, index) == LUA_TNUMBER) {
    const float n = float(lua_tonumber(L, index));
    return {n, n};
  }
  if (const Rangef* r = lb::ClassPtr<Rangef>(L, index)) return *r;
  throw std::runtime_error(std::string(context) + ": " + field + " must be a number or a Range");
}

bool Particles::ParseEmitOverrides(lua_State* L, int index, const char* context, ParticleEmitCommand& c)
{
  lb::StackGuard guard(L);
  luaL_checkstack(L, 2, "not enough space left on Lua stack to push valuees");
  const int t = lua_absindex(L, index);
  if (RawField(L, t, "dir") != LUA_TNIL) {
    if (!IsVec3(L, -1)) Fail(context, ": dir must be a Vec3");
    c.direction = Lua::GetVec3Arg(L, -1);
    c.flags |= ParticleEmitCommand::HasDirection;
  }
  lua_pop(L, 1);
  struct RangeField
  {
    const char* name;
    Rangef ParticleEmitCommand::*field;
    uint8_t flag;
  };
  static constexpr RangeField kRanges[] = {{"speed", &ParticleEmitCommand::speed, ParticleEmitCommand::HasSpeed},
                                           {"size", &ParticleEmitCommand::size, ParticleEmitCommand::HasSize},
                                           {"lifetime", &ParticleEmitCommand::lifetime, ParticleEmitCommand::HasLifetime}};
  for (const RangeField& f : kRanges) {
    if (RawField(L, t, f.name) != LUA_TNIL) {
      c.*f.field = ParseRangeArg(L, -1, context, f.name);
      c.flags |= f.flag;
    }
    lua_pop(L, 1);
  }
  if (RawField(L, t, "color") != LUA_TNIL) {
    if (!Lua::CheckColorArg(L, -1, nullptr)) Fail(context, ": color must be a Color");
    c.color = c.color2 = Lua::GetColorArg(L, -1);
    c.flags |= ParticleEmitCommand::HasColors;
    lua_pop(L, 1);
    if (RawField(L, t, "color2") != LUA_TNIL) {
      if (!Lua::CheckColorArg(L, -1, nullptr)) Fail(context, ": color2 must be a Color");
      c.color2 = Lua::GetColorArg(L, -1);
    }
  }
  lua_pop(L, 1);
  bool counted = false;
  if (RawField(L, t, "count") != LUA_TNIL) {
    c.count = CheckCountArg(L, -1, context);
    counted = true;
  }
  return counted;
}

int32_t Particles::ResolveBurstEmitter(lua_State* L, int index) const
{
  int64_t at = -1;
  if (lua_type(L, index) == LUA_TNUMBER) {
    // Truncated toward zero; far out of range stays out of range.
    const double v = std::trunc(lua_tonumber(L, index));
    at = v > -2e9 && v < 2e9 ? int64_t(v) - 1 : -1;
  } else if (const ParticleEmitter* e = lb::ClassPtr<ParticleEmitter>(L, index)) {
    for (size_t i = 0; i < emitters.size(); ++i)
      if (emitters[i].get() == e) at = int64_t(i);
  } else {
    throw std::runtime_error("Particles:BurstAt: emitter must be an index or a ParticleEmitter");
  }
  if (at < 0 || uint64_t(at) >= emitters.size() || !emitters[size_t(at)] ||
      emitters[size_t(at)]->GetType() != ParticleEmitterBurst::kType)
    throw std::runtime_error("Particles:BurstAt: the emitter is not a Burst emitter of this component");
  return int32_t(at);
}

void BindParticleEmitCalls(lb::Usertype<Particles>& ut)
{
  ut.Fn("Emit", &Emit);
  ut.Fn("EmitAt", &EmitAt);
  ut.Fn("BurstAt", &BurstAt);
  ut.Fn("EmitAlong", &EmitAlong);
}

void BindParticleListeners(lb::Usertype<Particles>& ut)
{
  using P = Particles;
  ut.Fn("OnHit", +[](P& p, lua_State* L, const lb::Object& fn) {
    const lua_Integer id = AddListener(p, L, fn, kHitListeners, "Particles:OnHit expects a function", p.nextHitListenerId);
    p.hitListenersOn = true;
    return id;
  });
  ut.Fn("RemoveHitListener", +[](P& p, lua_State* L, lua_Integer id) { RemoveListener(p, L, id, kHitListeners); });
  ut.Fn("ClearHitListeners", +[](P& p, lua_State* L) {
    ClearListeners(p, L, kHitListeners);
    p.SetHitListening(false);
  });
  ut.Fn("OnDeath", +[](P& p, lua_State* L, const lb::Object& fn) {
    const lua_Integer id =
      AddListener(p, L, fn, kDeathListeners, "Particles:OnDeath expects a function", p.nextDeathListenerId);
    p.deathListenersOn = true;
    return id;
  });
  ut.Fn("RemoveDeathListener", +[](P& p, lua_State* L, lua_Integer id) { RemoveListener(p, L, id, kDeathListeners); });
  ut.Fn("ClearDeathListeners", +[](P& p, lua_State* L) {
    ClearListeners(p, L, kDeathListeners);
    p.deathListenersOn = false;
    p.pendingDeaths.clear();
  });
}

} // namespace ke::scene
