// Mat4 and Quat operations from Lua per second (a loop of products in a script), and
// Interp evaluation per second in C++ on a ramp and on a curve of eight keys.
#include "Core/KEType.h"
#include "Core/Math/Interp.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace lb = ke::lb;

namespace {

constexpr int kOps = 100'000;

constexpr const char* kLoops = R"(
local N = ...
function Mat4Mul()
  local m, r = Mat4.RotationXYZ(1, 2, 3), Mat4()
  for i = 1, N do r = r * m end
  return r[1].x
end
function Mat4Row()
  local m, s = Mat4.Translation(1, 2, 3), 0
  for i = 1, N do s = s + m[4].x end
  return s
end
function QuatMul()
  local q, r = Quat.Euler(1, 2, 3), Quat()
  for i = 1, N do r = r * q end
  return r.w
end
function QuatRotate()
  local q, v = Quat.Euler(1, 2, 3), Vec3(1, 0, 0)
  for i = 1, N do v = q * v end
  return v.x
end
)";

struct Fixture
{
  lb::State S;
  Fixture()
  {
    // Registers just those ids that have an entry whose type is still 0, so an entry that already
    // has a type is left as it is.
    for (uint16_t id : {103, 105, 107, 109, 111, 113, 122, 123, 124}) {
      const KETypeInfo* info = KETypeGetInfo(id);
      if (info && info->type == 0) KETypeRegRecord(id, nullptr, 0);
    }
    lua_State* L = S.L();
    lb::OpenLibraries(L, {lb::Lib::Base});
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Mat3f(L);
    LuaReg_Mat4f(L);
    LuaReg_Quatf(L);
    // On failure the message on top of the stack becomes the exception's text; on success the
    // loaded chunk is there, and the call below runs it with kOps as N, which defines the four
    // global functions.
    if (lb::LoadText(L, kLoops, "=bench") != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    lua_pushinteger(L, kOps);
    lua_call(L, 1, 0);
  }
};

void RunLua(benchmark::State& state, const char* fn)
{
  // Static, so the four Lua benchmarks share one state, built on the first call and outside the
  // timed loop. It outlives each run, so every iteration must leave its stack level.
  static Fixture f;
  lua_State* L = f.S.L();
  for (auto _ : state) {
    lua_getglobal(L, fn);
    lua_call(L, 0, 1);
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_pop(L, 1);
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}

void BM_Lua_Mat4Multiply(benchmark::State& state) { RunLua(state, "Mat4Mul"); }
void BM_Lua_Mat4RowRead(benchmark::State& state) { RunLua(state, "Mat4Row"); }
void BM_Lua_QuatMultiply(benchmark::State& state) { RunLua(state, "QuatMul"); }
void BM_Lua_QuatRotateVec3(benchmark::State& state) { RunLua(state, "QuatRotate"); }

void EvalCurve(benchmark::State& state, const ke::Interp& curve)
{
  float t = 0.0f, sum = 0.0f;
  for (auto _ : state) {
    // Summing the values and handing sum to DoNotOptimize keeps the evaluations from being
    // discarded. t climbs from 0 in steps of 0.001 and returns to 0 once past 1, so about a
    // thousand positions are sampled in turn.
    sum += curve.GetValue(t);
    t += 0.001f;
    if (t > 1.0f) t = 0.0f;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_Interp_GetValue_TwoKeys(benchmark::State& state)
{
  EvalCurve(state, ke::Interp());
}

void BM_Interp_GetValue_EightKeys(benchmark::State& state)
{
  ke::Interp c;
  // Adds six keys strictly between 0 and 1 with alternating values: i = 1 gives (1/7, 0.8), i = 2
  // gives (2/7, 0.2), and so on to (6/7, 0.2).
  for (int i = 1; i < 7; ++i) c.AddKey({i / 7.0f, (i % 2) ? 0.8f : 0.2f});
  EvalCurve(state, c);
}

} // namespace

BENCHMARK(BM_Lua_Mat4Multiply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_Mat4RowRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_QuatMultiply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lua_QuatRotateVec3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interp_GetValue_TwoKeys);
BENCHMARK(BM_Interp_GetValue_EightKeys);
