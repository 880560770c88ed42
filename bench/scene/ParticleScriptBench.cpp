// The particle script calls against their peers written on the bare Lua C API, each pair in
// one loop (interleaved), with the ratio ours / peer as the counter "ratio":
// - ps:Emit(3) through the Particles class, 1,000 calls per iteration from Lua, against a
//   plain C function that reads the same arguments and queues the same command ("ratio"),
//   and against that function as a method of a hand-made handle ("ratio_to_method_call");
// - the scene's dispatch of 512 recorded hits to one OnHit listener, against building the
//   same 512 hit tables with the C API and calling the listener with them.
// Each pair checks that both sides give the same result before it is timed.
#include "PairTiming.h"

#include "Core/File/FilePath.h"
#include "Core/Math/Color.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Scene/Object.h"
#include "Scene/Particles/Particles.h"
#include "Scene/Scene.h"
#include "Scene/SceneLua.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <stdlib.h>

namespace {

namespace fs = std::filesystem;
using ke::scene::Particles;
using ke::scene::ParticleEmitCommand;
using ke::scene::ParticleHit;

constexpr int kCalls = 1000;
constexpr int kHits = 512;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "particle script bench: results differ: %s\n", what);
  std::abort();
}

// A scene with its own Lua state (the dispatch calls through its safe call) holding one system.
struct World
{
  std::string root;
  ke::LuaState lua{false, nullptr};
  std::unique_ptr<ke::scene::Scene> scene;
  std::shared_ptr<Particles> system;
  lua_State* L = nullptr;

  World()
  {
    scenebench::EnsureSceneTypes();
    static std::once_flag once;
    std::call_once(once, [] { KETypeFillLuaHandlers(); });
    std::string tmpl = (fs::temp_directory_path() / "ke-particle-script-bench-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    fs::create_directories(root + "/Plexa");
    lua.OpenLua(ke::FilePath(root + "/Plexa"), ke::FilePath(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys"));
    Check(lua.InitLua(), "error handler");
    L = lua.GetL();
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Quatf(L);
    ke::LuaReg_Color(L);
    ke::LuaReg_Range(L);
    ke::LuaReg_Interp(L);
    ke::scene::LuaReg_Scene(L, true);
    scene = std::make_unique<ke::scene::Scene>("ServerScene", &lua, nullptr, true, nullptr);
    auto o = scene->CreateObject(nullptr, "fountain");
    system = std::static_pointer_cast<Particles>(o->AddParticles());
    scene->AttachComponent(system.get());
    system->PushToLua(L);
    lua_setglobal(L, "ps");
  }
  ~World()
  {
    system.reset();
    scene->ForceDestroyAllObjects();
    scene.reset();
    lua.CloseLua();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ke::lb::Function Load(const char* code)
  {
    Check(luaL_loadstring(L, code) == LUA_OK, code);
    ke::lb::Function f(L, -1);
    lua_pop(L, 1);
    return f;
  }
  void Call(const ke::lb::Function& f)
  {
    f.Push(L);
    Check(lua_pcall(L, 0, 0, 0) == LUA_OK, "chunk runs");
  }
};

// The peer of Emit(count): the same checks (a system, a number count rounded down within
// 0..262144) and the same command, written by hand.
int PeerEmit(lua_State* L)
{
  Particles* p = ke::lb::ClassPtr<Particles>(L, 1);
  if (!p || p->IsDestroyed()) return luaL_error(L, "Particles expected");
  ParticleEmitCommand c;
  c.kind = ParticleEmitCommand::kEmit;
  c.count = 1;
  c.emitterIndex = -1;
  if (lua_gettop(L) >= 2) {
    if (lua_type(L, 2) != LUA_TNUMBER) return luaL_error(L, "Particles:Emit: count must be a number");
    const double v = std::floor(lua_tonumber(L, 2));
    c.count = !(v > 0) ? 0u : (v >= double(Particles::kMaxParticles) ? Particles::kMaxParticles : uint32_t(v));
  }
  p->QueueEmit(c);
  return 0;
}

// The same function reached as a method of a hand-made handle, whose metatable's __index is
// a table (the cheapest method lookup Lua has).
struct PeerHandle
{
  Particles* system;
};

int PeerHandleEmit(lua_State* L)
{
  auto* h = static_cast<PeerHandle*>(luaL_checkudata(L, 1, "PeerParticles"));
  Particles* p = h->system;
  if (!p || p->IsDestroyed()) return luaL_error(L, "Particles expected");
  ParticleEmitCommand c;
  c.kind = ParticleEmitCommand::kEmit;
  c.count = 1;
  c.emitterIndex = -1;
  if (lua_gettop(L) >= 2) {
    if (lua_type(L, 2) != LUA_TNUMBER) return luaL_error(L, "Particles:Emit: count must be a number");
    const double v = std::floor(lua_tonumber(L, 2));
    c.count = !(v > 0) ? 0u : (v >= double(Particles::kMaxParticles) ? Particles::kMaxParticles : uint32_t(v));
  }
  p->QueueEmit(c);
  return 0;
}

void PushPeerHandle(lua_State* L, Particles* p)
{
  new (lua_newuserdatauv(L, sizeof(PeerHandle), 0)) PeerHandle{p};
  if (luaL_newmetatable(L, "PeerParticles")) {
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &PeerHandleEmit);
    lua_setfield(L, -2, "Emit");
    lua_setfield(L, -2, "__index");
  }
  lua_setmetatable(L, -2);
}

void BM_EmitFromLua(benchmark::State& state)
{
  World w;
  lua_register(w.L, "emit", &PeerEmit);
  PushPeerHandle(w.L, w.system.get());
  lua_setglobal(w.L, "handle");
  const auto ours = w.Load("local ps = ps for i = 1, 1000 do ps:Emit(3) end");
  const auto peer = w.Load("local ps, emit = ps, emit for i = 1, 1000 do emit(ps, 3) end");
  const auto method = w.Load("local h = handle for i = 1, 1000 do h:Emit(3) end");
  auto& queue = w.system->queuedEmits;
  auto run = [&](const ke::lb::Function& f) {
    queue.clear();
    w.system->syncEmits.clear();
    w.Call(f);
  };
  run(ours);
  const auto oursQueue = queue;
  run(peer);
  Check(oursQueue.size() == size_t(kCalls) && queue.size() == oursQueue.size(), "queued commands");
  for (size_t i = 0; i < queue.size(); ++i)
    Check(queue[i].count == 3 && oursQueue[i].count == 3 && queue[i].kind == oursQueue[i].kind &&
            queue[i].flags == oursQueue[i].flags && queue[i].emitterIndex == oursQueue[i].emitterIndex,
          "the same commands");

  run(method);
  Check(queue.size() == size_t(kCalls) && queue.back().count == 3, "the method's commands");

  using Clock = std::chrono::steady_clock;
  double oursNs = 0, peerNs = 0, methodNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    run(ours);
    auto t1 = Clock::now();
    run(peer);
    auto t2 = Clock::now();
    run(method);
    auto t3 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    methodNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  state.counters["ours_ns_per_call"] = oursNs / state.iterations() / kCalls;
  state.counters["peer_ns_per_call"] = peerNs / state.iterations() / kCalls;
  state.counters["ratio"] = oursNs / peerNs;
  state.counters["ratio_to_method_call"] = oursNs / methodNs;
}
BENCHMARK(BM_EmitFromLua)->Unit(benchmark::kMicrosecond);

std::vector<ParticleHit> Hits()
{
  std::vector<ParticleHit> hits(kHits);
  for (int i = 0; i < kHits; ++i) {
    ParticleHit& h = hits[size_t(i)];
    h.position = {float(i), 1, 2};
    h.normal = {0, 1, 0};
    h.velocity = {0.5f, -float(i % 7) - 1, 0};
    h.color = {1, 0.5f, 0.25f, 1};
    h.size = 0.2f;
    h.age = 0.5f;
    h.lifetime = 2;
    h.generation = uint8_t(i % 3);
    h.died = (i & 1) != 0;
  }
  return hits;
}

template <typename T>
void Field(lua_State* L, const char* key, const T& value)
{
  ke::lb::Push(L, value);
  lua_setfield(L, -2, key);
}

// The peer of the dispatch: the same 512 tables built with the C API and one call of the
// listener with (array, system), protected.
void PeerDispatch(lua_State* L, const std::vector<ParticleHit>& hits, const ke::lb::Object& listener,
                  const ke::lb::Object& system)
{
  const int top = lua_gettop(L);
  listener.Push(L);
  lua_createtable(L, int(hits.size()), 0);
  lua_Integer k = 0;
  for (const ParticleHit& h : hits) {
    lua_createtable(L, 0, 13);
    Field(L, "pos", h.position);
    Field(L, "normal", h.normal);
    Field(L, "velocity", h.velocity);
    lua_pushnumber(L, -double(h.velocity.Dot(h.normal)));
    lua_setfield(L, -2, "impactSpeed");
    Field(L, "color", h.color);
    lua_pushnumber(L, h.size);
    lua_setfield(L, -2, "size");
    lua_pushnumber(L, h.age);
    lua_setfield(L, -2, "age");
    lua_pushnumber(L, h.lifetime);
    lua_setfield(L, -2, "lifetime");
    lua_pushinteger(L, h.generation);
    lua_setfield(L, -2, "generation");
    lua_pushboolean(L, h.died);
    lua_setfield(L, -2, "died");
    lua_rawseti(L, -2, ++k);
  }
  system.Push(L);
  Check(lua_pcall(L, 2, 0, 0) == LUA_OK, "the listener runs");
  lua_settop(L, top);
}

void BM_DispatchHits(benchmark::State& state)
{
  World w;
  const std::vector<ParticleHit> hits = Hits();
  // The listener sums what scripts read of a hit, so both sides must hand it the same fields.
  w.Call(w.Load("total = 0\n"
                "listener = function(hits, s)\n"
                "  local t = 0\n"
                "  for i = 1, #hits do local h = hits[i]; t = t + h.impactSpeed + h.pos.x + h.generation "
                "+ (h.died and 1 or 0) end\n"
                "  total = t\n"
                "end\n"
                "ps:OnHit(listener)"));
  lua_getglobal(w.L, "listener");
  const ke::lb::Object listener(w.L, -1);
  lua_pop(w.L, 1);
  w.system->PushToLua(w.L);
  const ke::lb::Object system(w.L, -1);
  lua_pop(w.L, 1);
  auto total = [&] {
    lua_getglobal(w.L, "total");
    const double v = lua_tonumber(w.L, -1);
    lua_pop(w.L, 1);
    return v;
  };
  auto ours = [&] {
    w.system->pendingHits = hits;
    w.scene->DispatchParticleEvents();
  };
  auto peer = [&] { PeerDispatch(w.L, hits, listener, system); };
  ours();
  const double oursTotal = total();
  Check(w.system->pendingHits.empty(), "the dispatch takes the hits");
  w.Call(w.Load("total = 0"));
  peer();
  Check(oursTotal == total() && oursTotal > 0, "the listener's sums");

  // Handing the records to the system stays outside the timing.
  using Clock = std::chrono::steady_clock;
  scenebench::PairTimes t;
  for (auto _ : state) {
    w.system->pendingHits = hits;
    auto t0 = Clock::now();
    w.scene->DispatchParticleEvents();
    auto t1 = Clock::now();
    peer();
    auto t2 = Clock::now();
    t.oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    t.peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  scenebench::ReportPair(state, t, "us", 1000);
}
BENCHMARK(BM_DispatchHits)->Unit(benchmark::kMicrosecond);

} // namespace
