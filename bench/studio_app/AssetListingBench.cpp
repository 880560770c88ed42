// The script table's folder listing over one source of 10,000 assets, recursive ("*"),
// beside its peer: a plain loop that copies the same source's assets under its lock,
// keeps the live ones and std::sorts them with the same comparator. The listing is
// measured twice: the C++ function the member calls, and the member called from a
// script (which also builds the two Lua tables of Asset values). Every side must give the
// same names in the same order before a time counts.
#include "BenchStudio.h"

#include "Core/Asset/Assets.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaState.h"
#include "Studio/App/KEAssets.h"

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kAssets = 10000;
constexpr const char* kSource = "BenchListing";

using AssetPtr = std::shared_ptr<ke::Asset>;

ke::AssetSource& ListingSource()
{
  static ke::AssetSource* source = [] {
    ke::bench::StudioFor("");
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "ke_bench_asset_listing";
    std::filesystem::create_directories(root);
    ke::AssetSource* s = ke::Assets::Get().AddSource(root.string() + "/", kSource, false, false, false, true);
    // Names in mixed case and folders three deep, registered without files: the listing
    // reads only the records.
    for (int i = 0; i < kAssets; ++i) {
      const int k = (i * 7919) % kAssets;
      std::string name(k % 3 == 0 ? "Rock" : k % 3 == 1 ? "tree" : "GRASS");
      name += std::to_string(k);
      std::string rel("F");
      rel.append(std::to_string(k % 10)).append("/G").append(std::to_string(k % 7)).append("/").append(name).append(".png");
      s->AddAsset(rel, ke::Guid(0x1000 + static_cast<uint64_t>(i), 0xbe7c4), name);
    }
    return s;
  }();
  return *source;
}

std::vector<AssetPtr> PlainListing(const ke::AssetSource& source)
{
  std::vector<AssetPtr> out;
  {
    std::lock_guard lock(source.mAssetsMutex);
    out.reserve(source.mAssetsById.size());
    for (const auto& [id, asset] : source.mAssetsById)
      if (!asset->IsDeleted()) out.push_back(asset);
  }
  std::sort(out.begin(), out.end(), ke::studio::CompareAssetNamesNoCase);
  return out;
}

std::vector<std::string> Names(const std::vector<AssetPtr>& assets)
{
  std::vector<std::string> names;
  names.reserve(assets.size());
  for (const AssetPtr& a : assets) names.push_back(a->mName);
  return names;
}

// A client state with the API and the KE object, and the listing call as a chunk.
struct ScriptListing
{
  ke::LuaState side{false, nullptr};
  int callRef = LUA_NOREF;

  ScriptListing()
  {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ke_bench_asset_listing_state";
    std::filesystem::create_directories(dir / "Plexa");
    std::filesystem::create_directories(dir / "ScriptSys");
    side.OpenLua(ke::FilePath((dir / "Plexa").string()), ke::FilePath((dir / "ScriptSys").string()));
    lua_State* L = side.GetL();
    ke::LuaRegisterStudioApi(L, true, false);
    ke::PushLuaStudioKE(L);
    lua_setglobal(L, "KE");
    luaL_loadstring(L, "return KE:GetAssetsFiltered('BenchListing', '*', '')");
    callRef = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  // The number of assets the call returned (-1 when it failed); names gets them when given.
  int Run(std::vector<std::string>* names = nullptr)
  {
    lua_State* L = side.GetL();
    lua_rawgeti(L, LUA_REGISTRYINDEX, callRef);
    if (lua_pcall(L, 0, 2, 0) != LUA_OK) {
      lua_pop(L, 1);
      return -1;
    }
    const int n = static_cast<int>(lua_rawlen(L, -2));
    for (int i = 1; names && i <= n; ++i) {
      lua_rawgeti(L, -2, i);
      lua_getfield(L, -1, "name");
      names->push_back(lua_tostring(L, -1));
      lua_pop(L, 2);
    }
    lua_pop(L, 2);
    return n;
  }
};

bool SameResults(benchmark::State& state)
{
  const std::vector<std::string> plain = Names(PlainListing(ListingSource()));
  const std::vector<std::string> listed = Names(ke::studio::GetAssetsFiltered(kSource, "*", "").assets);
  ScriptListing script;
  std::vector<std::string> scripted;
  script.Run(&scripted);
  if (plain.size() != static_cast<size_t>(kAssets) || listed != plain || scripted != plain) {
    state.SkipWithError("the listing and the plain loop disagree");
    return false;
  }
  return true;
}

void BM_PlainAssetLoopSort(benchmark::State& state)
{
  if (!SameResults(state)) return;
  const ke::AssetSource& source = ListingSource();
  for (auto _ : state) benchmark::DoNotOptimize(PlainListing(source));
  state.SetItemsProcessed(state.iterations() * kAssets);
}
BENCHMARK(BM_PlainAssetLoopSort)->Unit(benchmark::kMicrosecond);

void BM_GetAssetsFiltered(benchmark::State& state)
{
  if (!SameResults(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(ke::studio::GetAssetsFiltered(kSource, "*", ""));
  state.SetItemsProcessed(state.iterations() * kAssets);
}
BENCHMARK(BM_GetAssetsFiltered)->Unit(benchmark::kMicrosecond);

void BM_ScriptGetAssetsFiltered(benchmark::State& state)
{
  if (!SameResults(state)) return;
  ScriptListing script;
  for (auto _ : state) {
    if (script.Run() != kAssets) {
      state.SkipWithError("the script call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kAssets);
}
BENCHMARK(BM_ScriptGetAssetsFiltered)->Unit(benchmark::kMicrosecond);

} // namespace
