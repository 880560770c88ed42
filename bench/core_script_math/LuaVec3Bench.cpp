// 10^6 Vec3 operations in a Lua loop through the Vec3 script class, side by side with
// the same loop on plain Lua tables of three numbers: the ratio is our allocation and
// call overhead per operation. A third loop gives the tables a finaliser (every userdata
// of the binding layer has one), which tells how much of the gap finalisation explains;
// a fourth reuses one value with Set (no allocation).
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace lb = ke::lb;

namespace {

constexpr int kOps = 1'000'000;

constexpr const char* kLoops = R"(
local N = ...
function VecLoop()
  local v, w = Vec3(1, 2, 3), Vec3(0.5, 0.25, 0.125)
  for i = 1, N do v = v + w end
  return v.x
end
local function add(a, b) return {a[1] + b[1], a[2] + b[2], a[3] + b[3]} end
function TableLoop()
  local v, w = {1, 2, 3}, {0.5, 0.25, 0.125}
  for i = 1, N do v = add(v, w) end
  return v[1]
end
local gcmt = {__gc = function() end}
local function addgc(a, b) return setmetatable({a[1] + b[1], a[2] + b[2], a[3] + b[3]}, gcmt) end
function TableGcLoop()
  local v, w = {1, 2, 3}, {0.5, 0.25, 0.125}
  for i = 1, N do v = addgc(v, w) end
  return v[1]
end
function SetLoop()
  local v, w = Vec3(1, 2, 3), Vec3(0.5, 0.25, 0.125)
  for i = 1, N do v:Set(v.x + w.x, v.y + w.y, v.z + w.z) end
  return v.x
end
)";

struct Fixture
{
  lb::State S;
  Fixture()
  {
    for (uint16_t id : {103, 105, 107, 109, 111, 113}) {
      const KETypeInfo* info = KETypeGetInfo(id);
      if (info && info->type == 0) KETypeRegRecord(id, nullptr, 0);
    }
    lua_State* L = S.L();
    lb::OpenLibraries(L, {lb::Lib::Base});
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    if (lb::LoadText(L, kLoops, "=bench") != LUA_OK) throw std::runtime_error(lua_tostring(L, -1));
    lua_pushinteger(L, kOps);
    lua_call(L, 1, 0);
  }
  void Run(const char* fn)
  {
    lua_State* L = S.L();
    lua_getglobal(L, fn);
    lua_call(L, 0, 1);
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_pop(L, 1);
  }
};

Fixture& Shared()
{
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const char* fn)
{
  Fixture& f = Shared();
  for (auto _ : state) f.Run(fn);
  state.SetItemsProcessed(state.iterations() * kOps);
}

void BM_Vec3Add_ScriptClass(benchmark::State& state) { Run(state, "VecLoop"); }
void BM_Vec3Add_PlainTables(benchmark::State& state) { Run(state, "TableLoop"); }
void BM_Vec3Add_PlainTablesWithFinalizer(benchmark::State& state) { Run(state, "TableGcLoop"); }
void BM_Vec3Set_ScriptClassNoAlloc(benchmark::State& state) { Run(state, "SetLoop"); }

} // namespace

BENCHMARK(BM_Vec3Add_ScriptClass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vec3Add_PlainTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vec3Add_PlainTablesWithFinalizer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vec3Set_ScriptClassNoAlloc)->Unit(benchmark::kMillisecond);
