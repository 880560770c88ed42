// Code from outside under its budget (SourceLimits): what a hostile uploaded Update costs
// each frame once its library loop is charged, against one unpaid call of the same
// library work, and what the charging layer costs an honest script, listed or the state's own.
#include "Core/File/FilePath.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaState.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr const char* kHandler = R"lua(
function __callSafely(f, ...) return f(...) end
)lua";

constexpr const char* kHostile = R"lua(
local Spinner = {}
function Spinner:Update(dt) for i = 1, 1e7 do local _ = table.unpack(T, 1, 900000) end end
return Spinner
)lua";

// A component's honest frame: a few small strings, a table, a format.
constexpr const char* kHonest = R"lua(
local Spinner = {}
function Spinner:Update(dt)
  local parts = {}
  for i = 1, 20 do parts[#parts + 1] = string.format('%d:%s', i, tostring(dt)) end
  self.angle = (self.angle or 0) + #table.concat(parts, ',') * dt
  return ('spin'):upper() .. #parts
end
return Spinner
)lua";

struct Fixture
{
  std::string root;
  ke::LuaState state{false, nullptr};
  ke::lb::Object instance;
  ke::lb::Object update;
  explicit Fixture(const char* script, bool listed)
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ke-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) ? tmpl : std::string("/tmp");
    std::ofstream(root + "/errorHandler.lua") << kHandler;
    state.OpenLua(ke::FilePath(root), ke::FilePath(root));
    state.InitLua();
    state.DoScript("T = {} for i = 1, 900000 do T[i] = i end");
    ke::lb::SourceLimits* limits = state.OutsideLimits();
    if (listed) limits->AddChunk("Scripts/Components/Spinner.lua");
    lua_State* L = state.GetL();
    ke::lb::LoadText(L, script, "@/plexa/Scripts/Components/Spinner.lua");
    ke::lb::Object chunk(L, -1);
    lua_pop(L, 1);
    ke::lb::ProtectedResult made = ke::lb::ProtectedFunction(chunk)();
    instance = made.Value(0);
    lua_getfield(L, made.Index(), "Update");
    update = ke::lb::Object(L, -1);
    lua_pop(L, 1);
  }
  ~Fixture()
  {
    instance.Reset();
    update.Reset();
    state.CloseLua();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void Frame()
  {
    state.RearmOutsideLimits();
    const ke::lb::ProtectedFunction fn(update);
    fn(instance, 0.016);
  }
};

// One frame of the hostile Update: it runs until its budget is spent (unpaid, the loop
// would run 1e7 times the call below).
void BM_HostileUnpackUpdateFrame(benchmark::State& st)
{
  Fixture f(kHostile, true);
  for (auto _ : st) f.Frame();
}

// One unpaid call of the same work, by the state's own code.
void BM_UnpackOnceOwnCode(benchmark::State& st)
{
  Fixture f(kHonest, false);
  for (auto _ : st) f.state.DoScript("local _ = table.unpack(T, 1, 900000)");
}

void BM_HonestUpdate_Listed(benchmark::State& st)
{
  Fixture f(kHonest, true);
  for (auto _ : st) f.Frame();
}

void BM_HonestUpdate_OwnCode(benchmark::State& st)
{
  Fixture f(kHonest, false);
  for (auto _ : st) f.Frame();
}

} // namespace

BENCHMARK(BM_HostileUnpackUpdateFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackOnceOwnCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HonestUpdate_Listed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HonestUpdate_OwnCode)->Unit(benchmark::kMicrosecond);
