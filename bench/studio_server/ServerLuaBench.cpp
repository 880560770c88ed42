// The server's plexa start-up and its judgement of changed scripts against the asset
// database work they build on, both sides of each pair in this binary and checked to
// agree before anything is timed:
// - start-up: adding the plexa as an asset source, opening the Lua state and the first
//   scene load (with the missing-asset check), against adding the same folder as a source
//   alone (its scan until ready); on a copy of the sample plexa and on a generated plexa
//   of 10k assets (Lua files and plain files);
// - 1k changed scripts that never ran in the server state, judged and recompiled in
//   place, against one GetAssetByPath per path.
#include "Studio/Server/Server.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Scene/SceneTypeRegistration.h"
#include "Studio/Client/Common/ShellServices.h"
#include "Studio/Kelvane/FirstScene.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: results differ: %s\n", what);
  std::abort();
}

class BenchShell final : public ShellServices {
public:
  FilePath appData;
  FilePath GetAppDataFolder() const override { return appData; }
};

class EmptyWorld final : public FirstScene {
public:
  void BeginFrame() override {}
  void EndFrame() override {}
  void PreUpdate() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  bool IsCommonDBInitialized() const override { return true; }
};

// A temporary app data folder: the system scripts, and a plexa that is the sample plexa
// (without its scene, whose script components need the whole script API) or a generated
// one of `assets` files.
struct Folder {
  std::string root;
  BenchShell shell;

  explicit Folder(int64_t assets)
  {
    static std::once_flag once;
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      KETypeInstallAssetRegistrars();
      KETypeInstallSceneRegistrars();
      KETypeRegisterAll();
      KETypeFillLuaHandlers();
      InstallAssetServices();
    });
    std::string tmpl = (fs::temp_directory_path() / "ke-bench-serverlua-XXXXXX").string();
    Require(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/ScriptSys", root + "/ScriptSys", fs::copy_options::recursive);
    fs::create_directories(root + "/Sdk");
    if (assets == 0) {
      fs::copy(std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa", Plexa(), fs::copy_options::recursive);
      fs::remove_all(Plexa() + "/Scenes");
    } else {
      for (int64_t i = 0; i < assets; ++i) {
        const std::string folder = Plexa() + "/Gen" + std::to_string(i % 50);
        fs::create_directories(folder);
        const bool lua = i % 2 == 0;
        std::ofstream(folder + "/F" + std::to_string(i) + (lua ? ".lua" : ".txt"))
          << (lua ? "return { n = " + std::to_string(i) + " }\n" : "data " + std::to_string(i) + "\n");
      }
    }
    shell.appData = FilePath(root);
    SetShellServices(&shell);
  }
  ~Folder()
  {
    Assets::Get().RemoveAllSources();
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Plexa() const { return root + "/Sdk/Plexa"; }
  // Drops what a run wrote (sidecars, the default scene) so each run starts alike.
  void Clean() const
  {
    fs::remove_all(Plexa() + "/Scenes");
  }
};

// The server's start-up: source, Lua state, scene, first load. The scene's root id.
size_t ServerStartup(const Folder& folder)
{
  Assets::Get().RemoveAllSources();
  AssetSource* source = Assets::Get().AddSource(folder.Plexa(), "Plexa-Server", false, true, true, false);
  Server server;
  server.SetFolders(FilePath(folder.Plexa()), FilePath(folder.root + "/ScriptSys"));
  server.RegisterLua();
  EmptyWorld world;
  server.CreateScene(world);
  server.ScheduleLoadPlexa();
  server.CheckLoadScene();
  Require(server.GetSceneLoadCount() == 1, "one load");
  // The default scene the load wrote is one more asset than the scan found.
  return source->GetAllAssets().size() - 1;
}

size_t SourceScanOnly(const Folder& folder)
{
  Assets::Get().RemoveAllSources();
  AssetSource* source = Assets::Get().AddSource(folder.Plexa(), "Plexa-Server", false, true, true, false);
  source->WaitReady();
  return source->GetAllAssets().size();
}

template <bool kServer>
void Startup(benchmark::State& state)
{
  Folder folder(state.range(0));
  {
    folder.Clean();
    const size_t a = ServerStartup(folder);
    folder.Clean();
    const size_t b = SourceScanOnly(folder);
    Require(a == b, "the same assets registered");
  }
  for (auto _ : state) {
    folder.Clean();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kServer ? ServerStartup(folder) : SourceScanOnly(folder));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

constexpr int kChangedScripts = 1000;

struct ChangedScripts {
  Folder folder{2 * kChangedScripts}; // half of them Lua files
  std::vector<std::string> paths;
  std::unique_ptr<Server> server;
  std::shared_ptr<ClientContext> context;

  ChangedScripts()
  {
    Assets::Get().AddSource(folder.Plexa(), "Plexa-Server", false, true, true, false);
    for (AssetPtr& asset : Assets::Get().FindSourceByName("Plexa-Server")->GetAllAssets())
      if (asset->mExtension == "lua") paths.push_back(asset->mFilePath);
    Require(paths.size() == kChangedScripts, "the generated scripts");
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(folder.Plexa()), FilePath(folder.root + "/ScriptSys"));
    server->RegisterLua();
    context = server->CreateClientContext(1, "Edit");
  }
  // Judged and recompiled: every path kept.
  size_t Judge()
  {
    for (const std::string& p : paths) server->QueueScriptChange(p, 0);
    context->mChangedScripts.clear();
    server->HandleLuaFileChanges();
    Require(!server->IsLuaReloadPending(), "never-run scripts skip the reset");
    return context->mChangedScripts.size();
  }
  size_t Lookups() const
  {
    size_t found = 0;
    for (const std::string& p : paths) found += Assets::Get().GetAssetByPath(p) ? 1 : 0;
    return found;
  }
};

void HandleLuaFileChanges(benchmark::State& state)
{
  ChangedScripts s;
  Require(s.Judge() == s.Lookups(), "every changed script resolved");
  for (auto _ : state) benchmark::DoNotOptimize(s.Judge());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.paths.size()));
}

void GetAssetByPathPerPath(benchmark::State& state)
{
  ChangedScripts s;
  Require(s.Judge() == s.Lookups(), "every changed script resolved");
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookups());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.paths.size()));
}

} // namespace

BENCHMARK(Startup<true>)->Name("ServerStartup")->Arg(0)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Startup<false>)->Name("SourceScanOnly")->Arg(0)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HandleLuaFileChanges)->Unit(benchmark::kMillisecond);
BENCHMARK(GetAssetByPathPerPath)->Unit(benchmark::kMillisecond);
