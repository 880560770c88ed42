// The script component against plain peers, each pair in one loop (interleaved), with
// the ratio ours / peer as the counter "ratio":
// - Update of one script component with a (nearly) empty Lua function, against a direct
//   protected call of that function through the same safe-call handler;
// - the four phases over 1,000 and 10,000 scripts, against as many bare protected calls
//   (lua_pcall of each callback with its instance);
// - CollectScriptsByPriority against a pre-order walk plus a stable sort;
// - VarTable::Instantiate of 100 variables against writing and reading their record.
// Each pair checks that both sides give the same result before it is timed. The Lua
// state runs the shipped error handler; the script file lives in a temporary folder.
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Script.h"
#include "Scene/ScriptVars.h"

#include "PairTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using ke::scene::Object;
using ke::scene::Scene;
using ke::scene::Script;
namespace fs = std::filesystem;

void Check(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "script bench: results differ: %s\n", what);
  std::abort();
}

// Counts its calls only while `counting` is set, so the timed calls do no work.
const char* kScript = R"lua(
local S = {}
function S:FixedUpdate(dt) if counting then calls = calls + 1 end end
function S:Update(dt) if counting then calls = calls + 1 end end
function S:LateUpdate(dt) if counting then calls = calls + 1 end end
return S
)lua";

struct World
{
  std::string root;
  ke::LuaState lua{false, nullptr};
  ke::CameraState camera;
  std::unique_ptr<Scene> scene;

  World()
  {
    static std::once_flag once;
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      ke::KETypeInstallSceneRegistrars();
      KETypeRegisterAll();
    });
    std::string tmpl = (fs::temp_directory_path() / "ke-script-bench-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    fs::create_directories(root + "/Plexa/Scripts");
    std::ofstream(root + "/Plexa/Scripts/Empty.lua") << kScript;
    ke::Assets::Get().RemoveAllSources();
    ke::Assets::Get().AddSource(root + "/Plexa", "Plexa-Server", false, true, true, true);
    lua.OpenLua(ke::FilePath(root + "/Plexa"), ke::FilePath(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys"));
    Check(lua.InitLua(), "error handler");
    Set("calls", 0);
    Set("counting", false);
    scene = std::make_unique<Scene>("ServerScene", &lua, &camera, true, nullptr);
  }
  ~World()
  {
    scene->ForceDestroyAllObjects();
    scene.reset();
    lua.CloseLua();
    ke::Assets::Get().RemoveAllSources();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  template <typename T>
  void Set(const char* name, T value)
  {
    ke::lb::Push(lua.GetL(), value);
    lua_setglobal(lua.GetL(), name);
  }
  int64_t Calls()
  {
    lua_getglobal(lua.GetL(), "calls");
    const int64_t n = lua_tointeger(lua.GetL(), -1);
    lua_pop(lua.GetL(), 1);
    Set("calls", 0);
    return n;
  }
  std::shared_ptr<Script> AddScript(Object* parent, int32_t priority)
  {
    ke::AssetLink link("LuaFile");
    link.mId = ke::Assets::Get().FindAssetByPath(root + "/Plexa/Scripts/Empty.lua")->mId;
    auto object = scene->CreateObject(parent, "o");
    auto s = std::static_pointer_cast<Script>(object->AddScript());
    s->SetLuaFile(link);
    s->SetPriority(priority);
    Check(s->Compile(), "compile");
    return s;
  }
  void Frame()
  {
    ke::Time& t = ke::Time::Get();
    scene->OnUpdate();
    scene->FixedUpdate();
    t.mDeltaTime = 1.0 / 60.0;
    scene->Update();
    scene->LateUpdate();
  }
};

void BM_ScriptUpdateEmpty(benchmark::State& state)
{
  World w;
  auto s = w.AddScript(nullptr, 0);
  w.Frame(); // attached and started
  ke::lb::Object fn = s->mCallbacks[Script::kUpdate];
  ke::lb::Object instance = s->GetInstance();
  ke::lb::ProtectedFunction& safe = w.lua.GetCallSafely();
  const double dt = 1.0 / 60.0;
  w.Set("counting", true);
  w.Calls();
  for (int i = 0; i < 100; ++i) s->Update();
  const int64_t ours = w.Calls();
  for (int i = 0; i < 100; ++i) safe(fn, instance, dt);
  Check(ours == 100 && w.Calls() == 100, "calls made");
  w.Set("counting", false);

  const scenebench::PairTimes t = scenebench::TimeInterleaved(
    state, [&] { for (int i = 0; i < 100; ++i) s->Update(); },
    [&] { for (int i = 0; i < 100; ++i) safe(fn, instance, dt); });
  scenebench::ReportPair(state, t, "ns_per_call", 100.0);
}

void BM_FourPhases(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  World w;
  std::vector<std::shared_ptr<Script>> scripts;
  for (int i = 0; i < n; ++i) scripts.push_back(w.AddScript(nullptr, i % 7));
  w.Frame();
  lua_State* L = w.lua.GetL();
  // The peer: each callback called bare with its instance, three a frame per script.
  auto peer = [&] {
    for (Script::Slot slot : {Script::kFixedUpdate, Script::kUpdate, Script::kLateUpdate})
      for (const auto& s : scripts) {
        s->mCallbacks[slot].Push(L);
        s->GetInstance().Push(L);
        lua_pushnumber(L, 1.0 / 60.0);
        if (lua_pcall(L, 2, 0, 0) != LUA_OK) lua_pop(L, 1);
      }
  };
  w.Set("counting", true);
  w.Calls();
  w.Frame();
  const int64_t ours = w.Calls();
  peer();
  Check(ours == 3 * n && w.Calls() == 3 * n, "callbacks run");
  w.Set("counting", false);

  const scenebench::PairTimes t = scenebench::TimeInterleaved(state, [&] { w.Frame(); }, [&] { peer(); });
  scenebench::ReportPair(state, t, "us", 1000.0);
}

void BM_CollectScriptsByPriority(benchmark::State& state)
{
  World w;
  // 1,000 objects, ten per parent, one script each with one of seven priorities.
  std::vector<Object*> objects{nullptr};
  for (int i = 0; i < 1000; ++i) {
    Object* parent = objects[static_cast<size_t>(i / 10)];
    auto s = w.AddScript(parent, (i * 5) % 7);
    objects.push_back(s->GetObject());
  }
  auto peer = [&] {
    std::vector<std::shared_ptr<Script>> out;
    std::vector<Object*> stack{w.scene->GetRootObject().get()};
    while (!stack.empty()) {
      Object* o = stack.back();
      stack.pop_back();
      if (o != w.scene->GetRootObject().get() && !o->IsActive()) continue;
      for (const auto& s : o->GetScripts()) out.push_back(s);
      const auto& children = o->GetChildren();
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(it->get());
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->GetPriority() < b->GetPriority(); });
    return out;
  };
  Check(w.scene->CollectScriptsByPriority() == peer(), "script order");

  const scenebench::PairTimes t = scenebench::TimeInterleaved(
    state, [&] { benchmark::DoNotOptimize(w.scene->CollectScriptsByPriority()); },
    [&] { benchmark::DoNotOptimize(peer()); });
  scenebench::ReportPair(state, t, "us", 1000.0);
}

void BM_InstantiateVars100(benchmark::State& state)
{
  World w; // the registry
  auto declared = std::make_shared<ke::scene::VarTable>();
  auto stored = std::make_shared<ke::scene::VarTable>();
  for (int i = 0; i < 100; ++i) {
    auto d = std::make_shared<ke::AnyVar>();
    d->Set<int64_t>(i, KETYPE_int64);
    declared->SetVar("v" + std::to_string(i), d);
    auto s = std::make_shared<ke::AnyVar>();
    s->Set<int64_t>(1000 + i, KETYPE_int64);
    if (i % 2 == 0) stored->SetVar("v" + std::to_string(i), s);
  }
  // The peer: the stored values' record written and read back into a fresh table.
  auto peer = [&] {
    ke::XFile f;
    stored->XSave(f);
    auto t = std::make_shared<ke::scene::VarTable>();
    t->XLoad(f);
    return t;
  };
  {
    auto r = ke::scene::VarTable::Instantiate(declared, stored);
    auto p = peer();
    Check(r->mVars.size() == 100, "every declared variable");
    for (const auto& [name, v] : p->mVars) Check(r->Find(name)->GetInt64() == v->GetInt64(), "stored values");
  }
  const scenebench::PairTimes t = scenebench::TimeInterleaved(
    state, [&] { benchmark::DoNotOptimize(ke::scene::VarTable::Instantiate(declared, stored)); },
    [&] { benchmark::DoNotOptimize(peer()); });
  scenebench::ReportPair(state, t, "us", 1000.0);
}

} // namespace

BENCHMARK(BM_ScriptUpdateEmpty);
BENCHMARK(BM_FourPhases)->Arg(1000)->Arg(10000);
BENCHMARK(BM_CollectScriptsByPriority);
BENCHMARK(BM_InstantiateVars100);
