// Script values of built-in types pushed to a state and read back through the variant
// (KEAny::ToLuaObj, then KEAny::FromLuaObj: the registry slots, a registry reference
// each way), side by side with the same values pushed and read by hand on the Lua C API
// (lua_pushinteger / lua_tointeger, a userdata of three floats made and checked with
// luaL_checkudata). Items are values per second, one push and one read-back each.
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

namespace lb = ke::lb;

namespace {

constexpr int kValuesPerRun = 1000;

struct Fixture
{
  Fixture()
  {
    static std::once_flag once;
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      KETypeRegisterAll();
      KETypeFillLuaHandlers();
    });
    L = S.L();
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::Math});
    LuaReg_Vec3(L);
    LuaReg_Mat4f(L);
  }
  lb::State S;
  lua_State* L = nullptr;
};

template <typename T>
void RoundTrip(benchmark::State& st, T value, uint16_t type)
{
  Fixture f;
  ke::KEAny a;
  a.Set<T>(value, type);
  ke::KEAny back;
  for (auto _ : st) {
    for (int i = 0; i < kValuesPerRun; ++i) {
      if (!back.FromLuaObj(a.ToLuaObj(f.L))) st.SkipWithError("conversion refused");
    }
    benchmark::DoNotOptimize(back.value);
  }
  st.SetItemsProcessed(st.iterations() * kValuesPerRun);
}

void BM_KEAny_int32(benchmark::State& st) { RoundTrip<int32_t>(st, 42, KETYPE_int32); }
void BM_KEAny_double(benchmark::State& st) { RoundTrip<double>(st, 0.5, KETYPE_double); }
void BM_KEAny_string(benchmark::State& st) { RoundTrip<std::string>(st, "some text", KETYPE_string); }
void BM_KEAny_Vec3f(benchmark::State& st) { RoundTrip<Vec3f>(st, Vec3f(1, 2, 3), KETYPE_Vec3f); }
void BM_KEAny_Mat4(benchmark::State& st) { RoundTrip<Mat4f>(st, Mat4f(), KETYPE_Mat4); }

// The peers: the same values with the bare C API, a registry reference each way like
// the variant's script objects.
void BM_CApi_integer(benchmark::State& st)
{
  Fixture f;
  lua_State* L = f.L;
  lua_Integer sum = 0;
  for (auto _ : st) {
    for (int i = 0; i < kValuesPerRun; ++i) {
      lua_pushinteger(L, 42);
      const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
      lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
      if (lua_isinteger(L, -1)) sum += lua_tointeger(L, -1);
      lua_pop(L, 1);
      luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * kValuesPerRun);
}

void BM_CApi_Vec3Userdata(benchmark::State& st)
{
  Fixture f;
  lua_State* L = f.L;
  luaL_newmetatable(L, "HandVec3");
  lua_pop(L, 1);
  float sum = 0;
  for (auto _ : st) {
    for (int i = 0; i < kValuesPerRun; ++i) {
      auto* p = static_cast<float*>(lua_newuserdatauv(L, 3 * sizeof(float), 0));
      p[0] = 1;
      p[1] = 2;
      p[2] = 3;
      luaL_setmetatable(L, "HandVec3");
      const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
      lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
      auto* q = static_cast<float*>(luaL_testudata(L, -1, "HandVec3"));
      if (q) sum += q[0] + q[1] + q[2];
      lua_pop(L, 1);
      luaL_unref(L, LUA_REGISTRYINDEX, ref);
    }
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * kValuesPerRun);
}

} // namespace

BENCHMARK(BM_KEAny_int32);
BENCHMARK(BM_CApi_integer);
BENCHMARK(BM_KEAny_double);
BENCHMARK(BM_KEAny_string);
BENCHMARK(BM_KEAny_Vec3f);
BENCHMARK(BM_CApi_Vec3Userdata);
BENCHMARK(BM_KEAny_Mat4);
