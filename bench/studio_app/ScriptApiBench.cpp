// The script API's two costs that every side pays. Registration: a side's fresh state
// with the whole API (open with the standard libraries, then LuaReg_Studio), beside its
// peer, a plain luaL_newstate + luaL_openlibs; reported per class. A call: KE:GetLogValue
// (name, default) from a script through the binding, beside a hand-written lua_CFunction
// doing the same conversions (receiver, string name, number default, float result) on a
// userdata of its own class; both loops must return the same sum before a time counts.
#include "BenchStudio.h"

#include "Core/Log/KELog.h"
#include "Studio/App/LuaReg.h"
#include "Studio/Client/Client.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaState.h"

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <filesystem>
#include <string>

namespace {

const std::filesystem::path& BenchRoots()
{
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::temp_directory_path() / "ke_bench_scriptapi";
    std::filesystem::create_directories(d / "Plexa");
    std::filesystem::create_directories(d / "ScriptSys");
    return d;
  }();
  return dir;
}

// The number of script classes the binding layer made in L.
lua_Integer ClassCount(lua_State* L)
{
  ke::lb::PushClassRecords(L);
  const auto n = static_cast<lua_Integer>(lua_rawlen(L, -1));
  lua_pop(L, 1);
  return n;
}

void BM_StudioLuaRegistration(benchmark::State& state)
{
  ke::bench::StudioFor("");
  const ke::FilePath plexa((BenchRoots() / "Plexa").string());
  const ke::FilePath sys((BenchRoots() / "ScriptSys").string());
  lua_Integer classes = 0;
  for (auto _ : state) {
    ke::LuaState side(false, nullptr);
    side.OpenLua(plexa, sys);
    ke::LuaRegisterStudioApi(side.GetL(), true, false);
    state.PauseTiming();
    classes = ClassCount(side.GetL());
    const bool complete = lua_getglobal(side.GetL(), "KE") == LUA_TTABLE && classes > 0;
    lua_pop(side.GetL(), 1);
    if (!complete) {
      state.SkipWithError("the registration did not make the KE class");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["classes"] = static_cast<double>(classes);
  state.counters["per_class_ns"] = benchmark::Counter(static_cast<double>(classes) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StudioLuaRegistration)->Unit(benchmark::kMicrosecond);

// The same registration with the Client slot emptied: the share of the Client table.
void BM_StudioLuaRegistrationWithoutClientTable(benchmark::State& state)
{
  ke::bench::StudioFor("");
  ke::studio::SetStudioLuaRegistrar(ke::studio::StudioLuaSlot::Client, nullptr);
  const ke::FilePath plexa((BenchRoots() / "Plexa").string());
  const ke::FilePath sys((BenchRoots() / "ScriptSys").string());
  for (auto _ : state) {
    ke::LuaState side(false, nullptr);
    side.OpenLua(plexa, sys);
    ke::LuaRegisterStudioApi(side.GetL(), true, false);
    state.PauseTiming();
    const bool noClient = lua_getglobal(side.GetL(), "Client") == LUA_TNIL;
    lua_pop(side.GetL(), 1);
    state.ResumeTiming();
    if (!noClient) {
      state.SkipWithError("the Client class was registered");
      break;
    }
  }
  ke::studio::SetStudioLuaRegistrar(ke::studio::StudioLuaSlot::Client, &ke::studio::Client::LuaReg);
}
BENCHMARK(BM_StudioLuaRegistrationWithoutClientTable)->Unit(benchmark::kMicrosecond);

void BM_PlainLuaOpenLibs(benchmark::State& state)
{
  for (auto _ : state) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    state.PauseTiming();
    const bool complete = lua_getglobal(L, "string") == LUA_TTABLE;
    state.ResumeTiming();
    lua_close(L);
    if (!complete) {
      state.SkipWithError("the standard libraries are missing");
      return;
    }
  }
}
BENCHMARK(BM_PlainLuaOpenLibs)->Unit(benchmark::kMicrosecond);

constexpr int kCallsPerRun = 1000;
constexpr const char* kCallLoop = R"lua(
  local obj, n = ...
  local s = 0
  for i = 1, n do s = s + obj:GetLogValue('bench/value', 2) end
  return s
)lua";

// The peer: the member written by hand on the C API, as a class is usually written
// there: a full userdata whose metatable's __index is its method table, the receiver
// checked with luaL_checkudata.
constexpr const char* kHandClass = "BenchHandKE";
template <bool kUserdata>
int HandGetLogValue(lua_State* L)
{
  if constexpr (kUserdata)
    luaL_checkudata(L, 1, kHandClass);
  else
    luaL_checktype(L, 1, LUA_TTABLE);
  if (lua_type(L, 2) != LUA_TSTRING) return luaL_argerror(L, 2, "expected string");
  size_t n = 0;
  const char* name = lua_tolstring(L, 2, &n);
  if (lua_type(L, 3) != LUA_TNUMBER) return luaL_argerror(L, 3, "not a numeric type");
  const auto fallback = static_cast<float>(lua_tonumber(L, 3));
  lua_pushnumber(L, ke::KELog::GetValue(std::string_view(name, n), fallback));
  return 1;
}

struct CallBench
{
  ke::LuaState side{false, nullptr};
  int loopRef = LUA_NOREF;
  int objRef = LUA_NOREF;

  // 0 the binding, 1 the hand-written class, 2 the hand-written function on a plain
  // table (no metamethod on the way, the floor of a colon call).
  explicit CallBench(int kind)
  {
    ke::bench::StudioFor("");
    side.OpenLua(ke::FilePath((BenchRoots() / "Plexa").string()), ke::FilePath((BenchRoots() / "ScriptSys").string()));
    lua_State* L = side.GetL();
    ke::LuaRegisterStudioApi(L, true, false);
    if (kind == 0) {
      ke::PushLuaStudioKE(L);
    } else if (kind == 1) {
      lua_newuserdatauv(L, 1, 0);
      luaL_newmetatable(L, kHandClass);
      lua_createtable(L, 0, 1);
      lua_pushcfunction(L, &HandGetLogValue<true>);
      lua_setfield(L, -2, "GetLogValue");
      lua_setfield(L, -2, "__index");
      lua_setmetatable(L, -2);
    } else {
      lua_createtable(L, 0, 1);
      lua_pushcfunction(L, &HandGetLogValue<false>);
      lua_setfield(L, -2, "GetLogValue");
    }
    objRef = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_loadstring(L, kCallLoop);
    loopRef = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  // One run of the loop; the sum, or a negative number when it failed.
  double Run()
  {
    lua_State* L = side.GetL();
    lua_rawgeti(L, LUA_REGISTRYINDEX, loopRef);
    lua_rawgeti(L, LUA_REGISTRYINDEX, objRef);
    lua_pushinteger(L, kCallsPerRun);
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
      lua_pop(L, 1);
      return -1.0;
    }
    const double sum = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return sum;
  }
};

void RunCalls(benchmark::State& state, int kind)
{
  CallBench binding(0), hand(kind);
  ke::KELog::SetValue("bench/value", 0.25f);
  // Both sides first give the same answer.
  const double a = binding.Run(), b = hand.Run();
  if (a < 0 || a != b || a != 0.25 * kCallsPerRun) {
    state.SkipWithError("the binding and the hand-written function disagree");
    return;
  }
  CallBench& mine = kind == 0 ? binding : hand;
  for (auto _ : state) benchmark::DoNotOptimize(mine.Run());
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

void BM_KEGetLogValueBinding(benchmark::State& state)
{
  RunCalls(state, 0);
}
void BM_KEGetLogValueHandWritten(benchmark::State& state)
{
  RunCalls(state, 1);
}
void BM_KEGetLogValueHandWrittenOnTable(benchmark::State& state)
{
  RunCalls(state, 2);
}
BENCHMARK(BM_KEGetLogValueBinding);
BENCHMARK(BM_KEGetLogValueHandWritten);
BENCHMARK(BM_KEGetLogValueHandWrittenOnTable);

} // namespace
