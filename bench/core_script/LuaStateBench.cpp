// The per-frame callback of a side's state (LuaState::CallbackUpdate: look up
// Callbacks.update, call it through __callSafely) side by side with the same call written
// by hand on the Lua C API (getglobal, getfield, lua_pcall with a traceback handler).
#include "Core/File/FilePath.h"
#include "Core/Script/LuaState.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kCallsPerRun = 1000;

constexpr const char* kHandler = R"lua(
function __callSafely(f, ...) return f(...) end
)lua";

struct StateFixture
{
  std::string root;
  ke::LuaState state{false, nullptr};
  StateFixture()
  {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the final directory name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ke-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
    std::ofstream(root + "/errorHandler.lua") << kHandler;
    state.OpenLua(ke::FilePath(root), ke::FilePath(root));
    state.InitLua();
    state.DoScript("t = 0; Callbacks = { update = function(dt) t = t + dt end }");
  }
  ~StateFixture()
  {
    state.CloseLua();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

int Traceback(lua_State* L)
{
  // Level 1 starts the trace at the function that raised the error, leaving this handler out.
  luaL_traceback(L, L, lua_tostring(L, 1), 1);
  return 1;
}

void BM_CallbackUpdate_LuaState(benchmark::State& st)
{
  StateFixture f;
  for (auto _ : st)
    for (int i = 0; i < kCallsPerRun; ++i) f.state.CallbackUpdate(0.016);
  st.SetItemsProcessed(st.iterations() * kCallsPerRun);
}

void BM_CallbackUpdate_HandWrittenCApi(benchmark::State& st)
{
  StateFixture f;
  lua_State* L = f.state.GetL();
  for (auto _ : st) {
    for (int i = 0; i < kCallsPerRun; ++i) {
      // The handler goes in below the function and its arguments because lua_pcall needs its stack
      // index, h. At the call the stack from h is handler, __callSafely, update, 0.016, hence two
      // arguments.
      lua_pushcfunction(L, &Traceback);
      const int h = lua_gettop(L);
      lua_getglobal(L, "__callSafely");
      if (lua_getglobal(L, "Callbacks") == LUA_TTABLE) {
        lua_getfield(L, -1, "update");
        lua_remove(L, -2);
        if (lua_isfunction(L, -1)) {
          lua_pushnumber(L, 0.016);
          lua_pcall(L, 2, LUA_MULTRET, h);
        }
      }
      // Drops the handler with whatever lies above it: any number of results, an error message, or
      // the values pushed when Callbacks or update was absent.
      lua_settop(L, h - 1);
    }
  }
  st.SetItemsProcessed(st.iterations() * kCallsPerRun);
}

} // namespace

BENCHMARK(BM_CallbackUpdate_LuaState);
BENCHMARK(BM_CallbackUpdate_HandWrittenCApi);
