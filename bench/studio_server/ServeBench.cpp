// Building the startup scripts bundle for a plexa of generated Lua files against one
// libzstd level-5 compression of the same entries (both sides checked to produce the same
// plain entries and the same compressed bytes before anything is timed), at 100 and 1000
// scripts of about 2 KB; the used-asset set at 1k and 10k assets against one walk of the
// source's asset list.
#include "Studio/Server/Server.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/XFile.h"
#include "Scene/SceneTypeRegistration.h"
#include "Studio/Client/Common/ShellServices.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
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

class ServeShell final : public ShellServices {
public:
  FilePath appData;
  FilePath GetAppDataFolder() const override { return appData; }
};

struct Plexa {
  std::string root;
  ServeShell shell;
  std::unique_ptr<Server> server;
  std::string entries; // the bundle's plain entries, written as the bundle writes them

  explicit Plexa(int64_t scripts)
  {
    static std::once_flag once;
    std::call_once(once, [] {
      // Another benchmark of this binary may have filled the registry already.
      if (KETypeGetIdByName("LuaFile") == KETYPE_LuaFile) return;
      KETypeInstallMathRegistrars();
      KETypeInstallAssetRegistrars();
      KETypeInstallSceneRegistrars();
      KETypeRegisterAll();
      InstallAssetServices();
    });
    std::string tmpl = (fs::temp_directory_path() / "ke-bench-serve-XXXXXX").string();
    Require(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    const std::string plexa = root + "/Plexa";
    for (int64_t i = 0; i < scripts; ++i) {
      fs::create_directories(plexa + "/Scripts/G" + std::to_string(i / 100));
      std::ofstream out(plexa + "/Scripts/G" + std::to_string(i / 100) + "/S" + std::to_string(i) + ".lua");
      out << "local S = {}\n";
      for (int line = 0; line < 40; ++line)
        out << "function S:F" << line << "(x) return x * " << (i + line) << " + self.v" << line << " end\n";
      out << "return S\n";
    }
    shell.appData = FilePath(root);
    SetShellServices(&shell);
    // Each size is its own source, so the sizes can interleave.
    Require(Assets::Get().AddSource(plexa, "Plexa-Server", false, true, true, false) != nullptr, "source");
    server = std::make_unique<Server>();
    server->SetFolders(FilePath(plexa), FilePath(root + "/ScriptSys"));
    XFile plain;
    for (const auto& asset : server->GetStartupScriptAssets(FilePath(plexa))) {
      asset->mSidecar.Save(plain);
      plain.WriteString(PlexaRelativePath(*asset, FilePath(plexa)));
      plain.WriteString(asset->GetTextContent());
    }
    entries = std::move(plain.data);
    Require(server->GetStartupScriptAssets(FilePath(plexa)).size() == static_cast<size_t>(scripts), "script count");
    // Both sides agree: the bundle decompresses to these entries and compresses them to
    // the same bytes.
    auto bundle = server->GetStartupScriptsBundle(FilePath(plexa), 1);
    XFile back;
    Require(bundle->compressed == 1 && XFile::DecompressZstd(bundle->payload, back), "bundle decompresses");
    Require(back.data == entries, "same plain entries");
    XFile packed;
    Require(XFile::CompressZstd(entries, packed, 5) && packed.data == bundle->payload, "same compressed bytes");
  }
  ~Plexa()
  {
    server.reset();
    SetShellServices(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Plexa& Get(int64_t scripts)
{
  static std::map<int64_t, std::unique_ptr<Plexa>> plexas;
  auto& p = plexas[scripts];
  if (!p) p = std::make_unique<Plexa>(scripts);
  return *p;
}

void BM_StartupScriptsBundle(benchmark::State& state)
{
  Plexa& p = Get(state.range(0));
  const FilePath folder(p.root + "/Plexa");
  uint32_t version = 100;
  size_t bytes = 0;
  for (auto _ : state) {
    auto bundle = p.server->GetStartupScriptsBundle(folder, ++version); // a new version rebuilds
    bytes = bundle->payload.size();
    benchmark::DoNotOptimize(bundle);
  }
  Require(bytes > 0, "the bundle holds the plexa's scripts");
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["plain_bytes"] = static_cast<double>(p.entries.size());
}

void BM_ZstdLevel5OfTheSameEntries(benchmark::State& state)
{
  Plexa& p = Get(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    XFile packed;
    XFile::CompressZstd(p.entries, packed, 5);
    bytes = packed.data.size();
    benchmark::DoNotOptimize(packed.data);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  state.counters["plain_bytes"] = static_cast<double>(p.entries.size());
}

double gBenchNow = 0.0;
double BenchClock() { return gBenchNow; }

// The used-asset set rebuilt (the clock moves past its 2 s cache) against one walk of the
// source's asset list picking the same ids; no scene, so both take the plexa's scripts.
void BM_GetUsedAssetIds(benchmark::State& state)
{
  Plexa& p = Get(state.range(0));
  p.server->SetClock(&BenchClock);
  size_t count = 0;
  for (auto _ : state) {
    gBenchNow += 3.0;
    count = p.server->GetUsedAssetIds().size();
  }
  Require(count == static_cast<size_t>(state.range(0)), "every script is used");
}

void BM_OneWalkOfTheAssetList(benchmark::State& state)
{
  Plexa& p = Get(state.range(0));
  AssetSource* source = Assets::Get().FindSourceForPath(p.root + "/Plexa");
  std::set<Guid> ids;
  for (auto _ : state) {
    ids.clear();
    for (const auto& asset : source->GetAssetsUnder(""))
      if (!asset->IsDeleted() && asset->mType == KETYPE_LuaFile) ids.insert(asset->mId);
    benchmark::DoNotOptimize(ids);
  }
  Require(ids == p.server->GetUsedAssetIds(), "the same ids");
}

BENCHMARK(BM_GetUsedAssetIds)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWalkOfTheAssetList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupScriptsBundle)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdLevel5OfTheSameEntries)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
