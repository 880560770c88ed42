// An uploaded script that re-parents one object with 50,000 children back and forth,
// 5,000 moves, run as a client's upload runs on the server: its chunk listed in the
// budget of code from outside the process (50,000,000 instructions, the default).
// - "BM_UploadReparentWide/budgeted": the engine as it is. The nesting check asks the
//   moved object's kept subtree height, and the objects the move walks (its transforms)
//   are charged to the script: the budget stops the upload. Counters: moves done before
//   the stop, milliseconds the run held the thread.
// - "BM_UploadReparentWide/full_walks": the same upload with the nesting check walking
//   the moved subtree on each of a move's three checks (script binding, the scene's move
//   check, the link), as every move did before, and no charge: all 5,000 moves run.
#include "PairTiming.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneLua.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using ke::scene::Object;
using ke::scene::Scene;

constexpr int kChildren = 50000;
constexpr int kMoves = 5000;
constexpr uint64_t kUploadBudget = 50000000;

// The nesting check as it was: the whole subtree, level by level, on every move.
bool FullWalkFits(const Object& parent, const Object& child)
{
  const uint32_t depth = parent.GetDepth() + 1;
  if (depth >= Object::kMaxRecordDepth) return false;
  const uint32_t room = Object::kMaxRecordDepth - 1 - depth;
  std::vector<std::pair<const Object*, uint32_t>> pending{{&child, 0}};
  while (!pending.empty()) {
    const auto [o, level] = pending.back();
    pending.pop_back();
    for (const Object::Ref& c : o->GetChildren()) {
      if (!c) continue;
      if (level + 1 > room) return false;
      pending.emplace_back(c.get(), level + 1);
    }
  }
  return true;
}

int FullWalks(lua_State* L)
{
  Object* o = ke::lb::ClassPtr<Object>(L, 1);
  Object* target = ke::lb::ClassPtr<Object>(L, 2);
  bool fits = o && target;
  for (int i = 0; i < 3 && fits; ++i) fits = FullWalkFits(*target, *o);
  lua_pushboolean(L, fits);
  return 1;
}

struct Upload
{
  ke::lb::State state;
  lua_State* L = state.L();
  Scene scene{"ServerScene", nullptr, nullptr, false, nullptr};

  Upload()
  {
    scenebench::EnsureSceneTypes();
    static const bool filled = (KETypeFillLuaHandlers(), true);
    (void)filled;
    ke::lb::OpenLibraries(L, {ke::lb::Lib::Base});
    ke::LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Quatf(L);
    ke::scene::LuaReg_Scene(L, true);
    ke::lb::Push(L, std::shared_ptr<Scene>(std::shared_ptr<Scene>(), &scene));
    lua_setglobal(L, "Scene");
    const Object::Ref wide = scene.CreateObject(nullptr, "Wide");
    for (int i = 0; i < kChildren; ++i) scene.CreateObject(wide.get(), "leaf");
    for (const char* name : {"Wide", "A", "B"}) {
      const Object::Ref o = std::string(name) == "Wide" ? wide : scene.CreateObject(nullptr, name);
      ke::lb::Push(L, o);
      lua_setglobal(L, name);
    }
    lua_pushcfunction(L, &FullWalks);
    lua_setglobal(L, "FullWalks");
  }
  ~Upload() { scene.ForceDestroyAllObjects(); }

  // Runs the upload under the outside budget; the moves done and whether it was stopped.
  std::pair<int, bool> Run(bool fullWalks)
  {
    const std::string code = std::string("moves = 0\nfor i = 1, ") + std::to_string(kMoves / 2) +
                             " do\n" + (fullWalks ? "  FullWalks(Wide, A)\n" : "") +
                             "  Scene:MoveObject(Wide, A) moves = moves + 1\n" +
                             (fullWalks ? "  FullWalks(Wide, B)\n" : "") +
                             "  Scene:MoveObject(Wide, B) moves = moves + 1\nend\n";
    bool stopped = false;
    {
      ke::lb::SourceLimits limits(L, fullWalks ? ~uint64_t(0) >> 1 : kUploadBudget);
      limits.AddChunk("=upload");
      if (luaL_loadbuffer(L, code.data(), code.size(), "=upload") != LUA_OK) std::abort();
      stopped = lua_pcall(L, 0, 0, 0) != LUA_OK;
      if (stopped) {
        // The old engine charged nothing: its run is left to finish, so a stop there is a fault.
        if (fullWalks) std::fprintf(stderr, "reparent bench: the unbudgeted run stopped: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
        if (fullWalks) std::abort();
      }
    }
    lua_getglobal(L, "moves");
    const int moves = int(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return {moves, stopped};
  }
};

void BM_UploadReparentWide(benchmark::State& state)
{
  const bool fullWalks = state.range(0) != 0;
  Upload upload;
  int moves = 0;
  bool stopped = false;
  double ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::tie(moves, stopped) = upload.Run(fullWalks);
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["moves"] = moves;
  state.counters["stopped_by_budget"] = stopped ? 1 : 0;
  state.counters["ms_per_upload"] = ms / double(state.iterations());
}

BENCHMARK(BM_UploadReparentWide)->ArgName("full_walks")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
