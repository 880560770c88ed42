// The scene's script classes against their peers, each pair in one loop (interleaved),
// with the ratio ours / peer as the counter "ratio":
// - reading and writing o.pos through the Object class against the same transform calls
//   written on the Lua C API: a userdata with a C __index / __newindex ("ratio"), and two
//   plain C functions ("ratio_to_plain_calls"); 1,000 of each per iteration, in Lua;
// - Config:SetInt / Config:GetInt from Lua against ConfigMapBasic called directly from
//   C++ (1,000 pairs per iteration), alone and while a second thread writes the store.
// Each pair checks that both sides agree before it is timed.
#include "Core/ConfigMapBasic.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Scene/ConfigStore.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneLua.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Transform.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

using ke::scene::ConfigMap;
using ke::scene::Object;
using ke::scene::Scene;
using Clock = std::chrono::steady_clock;
using Vec3 = TVector3<float>;

constexpr int kCalls = 1000;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "script api bench: results differ: %s\n", what);
  std::abort();
}

void EnsureTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    ke::KETypeInstallSceneRegistrars();
    KETypeRegisterAll();
    KETypeFillLuaHandlers();
  });
}

// A state with the math classes and the scene's classes.
struct ApiState
{
  ke::lb::State state;
  lua_State* L = state.L();
  ApiState()
  {
    EnsureTypes();
    ke::lb::OpenLibraries(L, {ke::lb::Lib::Base});
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Quatf(L);
    ke::scene::LuaReg_Scene(L, true);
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

// The peer: the same transform calls as bare C functions.
int PeerGetPos(lua_State* L)
{
  Object* o = ke::lb::ClassPtr<Object>(L, 1);
  if (!o || !o->GetTransform()) return luaL_error(L, "object expected");
  ke::lb::PushNewValue<Vec3>(L, o->GetTransform()->GetWorldPosition());
  return 1;
}

int PeerSetPos(lua_State* L)
{
  Object* o = ke::lb::ClassPtr<Object>(L, 1);
  const Vec3* v = ke::lb::ClassPtr<Vec3>(L, 2);
  if (!o || !v || !o->GetTransform()) return luaL_error(L, "object and Vec3 expected");
  o->GetTransform()->SetWorldPosition(*v);
  return 0;
}

// The hand-written form of the property: a userdata holding the object, with a C
// __index and __newindex that compare the key.
struct PeerHandle
{
  std::shared_ptr<Object> object;
};

int PeerIndex(lua_State* L)
{
  auto* h = static_cast<PeerHandle*>(luaL_checkudata(L, 1, "PeerObject"));
  size_t n = 0;
  const char* key = luaL_checklstring(L, 2, &n);
  if (n == 3 && key[0] == 'p' && key[1] == 'o' && key[2] == 's' && h->object->GetTransform()) {
    ke::lb::PushNewValue<Vec3>(L, h->object->GetTransform()->GetWorldPosition());
    return 1;
  }
  lua_pushnil(L);
  return 1;
}

int PeerNewIndex(lua_State* L)
{
  auto* h = static_cast<PeerHandle*>(luaL_checkudata(L, 1, "PeerObject"));
  size_t n = 0;
  const char* key = luaL_checklstring(L, 2, &n);
  const Vec3* v = ke::lb::ClassPtr<Vec3>(L, 3);
  if (n != 3 || key[0] != 'p' || key[1] != 'o' || key[2] != 's' || !v || !h->object->GetTransform())
    return luaL_error(L, "pos expects a Vec3");
  h->object->GetTransform()->SetWorldPosition(*v);
  return 0;
}

int PeerGc(lua_State* L)
{
  static_cast<PeerHandle*>(luaL_checkudata(L, 1, "PeerObject"))->~PeerHandle();
  return 0;
}

void PushPeerHandle(lua_State* L, std::shared_ptr<Object> object)
{
  new (lua_newuserdatauv(L, sizeof(PeerHandle), 0)) PeerHandle{std::move(object)};
  if (luaL_newmetatable(L, "PeerObject")) {
    lua_pushcfunction(L, &PeerIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &PeerNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, &PeerGc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
}

void BM_ObjectPosReadWrite(benchmark::State& state)
{
  ApiState api;
  Scene scene("ServerScene", nullptr, nullptr, true, nullptr);
  auto parent = scene.CreateObject(nullptr, "parent");
  parent->GetTransform()->SetLocalPos({1, 2, 3});
  auto o = scene.CreateObject(parent.get(), "o");
  ke::lb::Push(api.L, o);
  lua_setglobal(api.L, "o");
  lua_register(api.L, "getpos", &PeerGetPos);
  lua_register(api.L, "setpos", &PeerSetPos);
  PushPeerHandle(api.L, o);
  lua_setglobal(api.L, "h");
  const auto ours = api.Load("local o = o for i = 1, 1000 do local p = o.pos; p.x = p.x + 1; o.pos = p end");
  // The peer with the same syntax, and the cheaper form of two plain functions.
  const auto peer = api.Load("local h = h for i = 1, 1000 do local p = h.pos; p.x = p.x + 1; h.pos = p end");
  const auto calls = api.Load("local o, g, s = o, getpos, setpos "
                              "for i = 1, 1000 do local p = g(o); p.x = p.x + 1; s(o, p) end");

  // Each moves the object by 1,000 along x.
  for (const auto* f : {&ours, &peer, &calls}) {
    o->GetTransform()->SetWorldPosition({0, 0, 0});
    api.Call(*f);
    const Vec3 p = o->GetTransform()->GetWorldPosition();
    Check(p.x == 1000.0f && p.y == 0.0f && p.z == 0.0f, "o.pos");
  }

  double oursNs = 0, peerNs = 0, callsNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    api.Call(ours);
    auto t1 = Clock::now();
    api.Call(peer);
    auto t2 = Clock::now();
    api.Call(calls);
    auto t3 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    callsNs += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  state.counters["ours_ns_per_pair"] = oursNs / state.iterations() / kCalls;
  state.counters["peer_ns_per_pair"] = peerNs / state.iterations() / kCalls;
  state.counters["ratio"] = oursNs / peerNs;
  state.counters["ratio_to_plain_calls"] = oursNs / callsNs;
  scene.ForceDestroyAllObjects();
}

// With a second thread writing another key of the same store when `contended`.
void ConfigPair(benchmark::State& state, bool contended)
{
  ApiState api;
  auto config = std::make_shared<ConfigMap>();
  ke::lb::Push(api.L, config);
  lua_setglobal(api.L, "Config");
  const auto ours = api.Load("local C = Config local s = 0 "
                             "for i = 1, 1000 do C:SetInt('Bench/k', i); s = s + C:GetInt('Bench/k') end "
                             "total = s");
  ke::ConfigMapBasic& store = config->Persistent();
  auto peerLoop = [&store] {
    int64_t s = 0;
    for (int64_t i = 1; i <= kCalls; ++i) {
      ke::KEAny v;
      v.Set(i, KETYPE_int64);
      store.StoreValue("Bench/k", std::move(v));
      s += store.Get<int64_t>("Bench/k", 0);
    }
    return s;
  };
  api.Call(ours);
  lua_getglobal(api.L, "total");
  const int64_t oursTotal = lua_tointeger(api.L, -1);
  lua_pop(api.L, 1);
  Check(oursTotal == peerLoop() && oursTotal == int64_t(kCalls) * (kCalls + 1) / 2, "Config sums");

  std::atomic<bool> stop{false};
  std::thread writer;
  if (contended)
    writer = std::thread([&] {
      int64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ke::KEAny v;
        v.Set(++i, KETYPE_int64);
        store.StoreValue("Bench/other", std::move(v));
      }
    });

  double oursNs = 0, peerNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    api.Call(ours);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(peerLoop());
    auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  stop = true;
  if (writer.joinable()) writer.join();
  state.counters["ours_ns_per_pair"] = oursNs / state.iterations() / kCalls;
  state.counters["peer_ns_per_pair"] = peerNs / state.iterations() / kCalls;
  state.counters["ratio"] = oursNs / peerNs;
}

void BM_ConfigSetGetInt(benchmark::State& state) { ConfigPair(state, false); }
void BM_ConfigSetGetIntWhileAnotherThreadWrites(benchmark::State& state) { ConfigPair(state, true); }

} // namespace

BENCHMARK(BM_ObjectPosReadWrite);
BENCHMARK(BM_ConfigSetGetInt);
BENCHMARK(BM_ConfigSetGetIntWhileAnotherThreadWrites)->UseRealTime();
