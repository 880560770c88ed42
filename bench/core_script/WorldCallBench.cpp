// What the one call scope of the program into a state costs (lb::WorldCall): an outermost
// call of a small function, and the same call made from inside a script's call (a binding
// that calls back, nested: a counter, no fresh budget), in the user's own state, a world's
// (a client joined to a world, every script under the outside budget) and a server's with a
// client's upload listed (whose calls look the called function up).
#include "Core/File/FilePath.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

enum Kind : int64_t { kOwn = 0, kWorld = 1, kServerUpload = 2 };

struct Fixture
{
  std::string root;
  ke::LuaState state{false, nullptr};
  explicit Fixture(int64_t kind)
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ke-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
    std::ofstream(root + "/errorHandler.lua") << "function __callSafely(f, ...) return f(...) end\n";
    state.OpenLua(ke::FilePath(root), ke::FilePath(root));
    state.InitLua();
    ke::ProgramSettings::SetScriptsAreAWorlds(kind == kWorld);
    if (kind == kWorld) state.LimitAllCodeAsOutside(0, 0);
    if (kind == kServerUpload) state.OutsideLimits()->AddChunk("=upload");
    lua_State* L = state.GetL();
    // Calls the global function Small through the scope, as a binding calling back does.
    lua_pushcfunction(L, +[](lua_State* S) -> int {
      lua_getglobal(S, "Small");
      if (ke::lb::PCall(S, 0, 0, 0) != LUA_OK) lua_pop(S, 1);
      return 0;
    });
    lua_setglobal(L, "CallBack");
    const char* chunk = kind == kServerUpload ? "=upload" : "=own";
    ke::lb::LoadText(L, "function Small() return 1 end function Nested(n) for i = 1, n do CallBack() end end", chunk);
    ke::lb::PCall(L, 0, 0, 0);
  }
  ~Fixture()
  {
    state.CloseLua();
    ke::ProgramSettings::SetScriptsAreAWorlds(false);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void BM_OutermostCall(benchmark::State& st)
{
  Fixture f(st.range(0));
  lua_State* L = f.state.GetL();
  for (auto _ : st) {
    f.state.RearmOutsideLimits();
    lua_getglobal(L, "Small");
    if (ke::lb::PCall(L, 0, 0, 0) != LUA_OK) lua_pop(L, 1);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_NestedCalls(benchmark::State& st)
{
  Fixture f(st.range(0));
  lua_State* L = f.state.GetL();
  constexpr int kCalls = 1000;
  for (auto _ : st) {
    f.state.RearmOutsideLimits();
    lua_getglobal(L, "Nested");
    lua_pushinteger(L, kCalls);
    if (ke::lb::PCall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
  }
  st.SetItemsProcessed(st.iterations() * kCalls);
}

} // namespace

BENCHMARK(BM_OutermostCall)->Arg(kOwn)->Arg(kWorld)->Arg(kServerUpload)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestedCalls)->Arg(kOwn)->Arg(kWorld)->Arg(kServerUpload)->Unit(benchmark::kMicrosecond);
