// How long the state's own code is held when it calls a loop that an uploaded script made
// with load(): an uploaded chunk ("Scripts/Evil.lua", listed) runs
//   spin = load('while true do end')
// and the state's code later calls spin() in one outermost protected call.
//   Unnamed: the loaded chunk does not carry its maker's name (load reached without the
//            budget's guard), so only the per-call budget stops it: at the former default
//            of 10^9 instructions, and at the server's new default of 10^8 (a loop in the
//            state's own code still ends there).
//   Named:   the armed budget names the chunk after its maker, so the listed code's own
//            budget (the remote tools' 5 * 10^7 a frame) stops it, under either per-call
//            budget.
// Each iteration is one stall; the time per iteration is the stall.
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaSandbox.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <string>

namespace {

constexpr uint64_t kListedBudget = 50'000'000;

void Stall(benchmark::State& st, bool named, uint64_t callBudget)
{
  ke::lb::State S;
  ke::lb::OpenLibraries(S, {ke::lb::Lib::Base});
  lua_State* L = S.L();
  ke::lb::SourceLimits limits(L, kListedBudget);
  limits.AddChunk("Scripts/Evil.lua");
  limits.SetCallBudget(callBudget);
  if (named) {
    ke::lb::RunText(L, "spin = load('while true do end')", "Scripts/Evil.lua", {});
  } else {
    // What the unguarded load gave: a chunk under load's default name.
    luaL_loadstring(L, "while true do end");
    lua_setglobal(L, "spin");
  }
  std::string error;
  for (auto _ : st) {
    limits.Rearm();
    ke::lb::ProtectedResult r = ke::lb::RunText(L, "spin()", "Scripts/Own.lua", {});
    error = r.Valid() ? std::string() : r.ErrorMessage();
  }
  if (error.find("instruction limit reached") == std::string::npos) st.SkipWithError("the loop was not stopped");
  const size_t what = error.find("reached: ");
  st.SetLabel(what == std::string::npos ? error : error.substr(what + 9, 60));
}

void BM_LoadedLoopStall_Unnamed_CallBudget1e9(benchmark::State& st) { Stall(st, false, 1'000'000'000); }
void BM_LoadedLoopStall_Named_CallBudget1e9(benchmark::State& st) { Stall(st, true, 1'000'000'000); }
void BM_LoadedLoopStall_Named_CallBudget1e8(benchmark::State& st) { Stall(st, true, 100'000'000); }
void BM_LoadedLoopStall_Unnamed_CallBudget1e8(benchmark::State& st) { Stall(st, false, 100'000'000); }

BENCHMARK(BM_LoadedLoopStall_Unnamed_CallBudget1e9)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadedLoopStall_Named_CallBudget1e9)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadedLoopStall_Named_CallBudget1e8)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadedLoopStall_Unnamed_CallBudget1e8)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
