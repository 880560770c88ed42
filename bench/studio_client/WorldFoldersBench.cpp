// Removing a world's folder to make room, what the frame waits for: WorldFolders::Forget of
// a listed world whose folder holds 100,000 one-byte files (renamed into the trash, a worker
// removes it) versus removing the same folder in place with std::filesystem::remove_all.
// Each side checks that the folder is gone from its place; making the folder, and the
// worker's removal, are outside the timing.
// And what a Hello's budget costs the frame with that world listed: its folder's bytes
// known to the run (kept as stores change) versus counted again (a walk at every Hello).
#include "BenchSetup.h"
#include "Core/File/FilePath.h"
#include "Studio/Client/ClientWorldFolders.h"
#include "Studio/Client/ClientWorldsBudget.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

constexpr int kFiles = 100000;
const std::string kFolder = "Plexa-Client-0123456789abcdef0123456789abcdef";

fs::path UserData()
{
  static const fs::path dir = bench::MakeTempFolder("ke_world_folders_bench") / "user";
  return dir;
}

// The listed world's folder: kFiles files, 1000 to a subfolder.
void MakeWorld()
{
  const fs::path folder = UserData() / kFolder;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 1000 == 0) fs::create_directories(folder / std::to_string(i / 1000));
    std::ofstream(folder / std::to_string(i / 1000) / std::to_string(i)) << 'x';
  }
  std::ofstream(UserData() / WorldFolders::kRegistryFile) << kFolder << "\tbench.example:1/x\n";
}

void WaitForEmptyTrash()
{
  const fs::path trash = UserData() / WorldFolders::kTrashFolder;
  std::error_code ec;
  while (!fs::is_empty(trash, ec) && !ec) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void BM_ForgetAWorldOf100kFiles(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    MakeWorld();
    state.ResumeTiming();
    bench::Require(WorldFolders::Forget(FilePath(UserData()), kFolder), "Forget");
    state.PauseTiming();
    bench::Require(!fs::exists(UserData() / kFolder), "the folder is out of its place");
    WaitForEmptyTrash();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ForgetAWorldOf100kFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoveInPlaceAWorldOf100kFiles(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    MakeWorld();
    state.ResumeTiming();
    std::error_code ec;
    fs::remove_all(UserData() / kFolder, ec);
    state.PauseTiming();
    bench::Require(!fs::exists(UserData() / kFolder), "the folder is out of its place");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RemoveInPlaceAWorldOf100kFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The budget a Hello of another world builds; walk: the listed folder's bytes forgotten
// first, as every Hello counted them before.
void HelloBudget(benchmark::State& state, bool walk)
{
  if (!fs::exists(UserData() / kFolder)) MakeWorld();
  const FilePath user(UserData());
  const uint64_t bytes = WorldFolders::ListedFolderBytes(user, kFolder);
  for (auto _ : state) {
    if (walk) WorldFolders::RecordFolderBytes(user, kFolder, -1);
    AssetSync::UploadQuota quota;
    quota.mWorldName = "Plexa-Client-fedcba9876543210fedcba9876543210";
    quota.mStoredBytesLimit = 1ull << 30;
    const auto budget = WorldsBudget::Hook(quota, user);
    benchmark::DoNotOptimize(budget);
    bench::Require(quota.mStoredBytesLimit + bytes <= (4096ull << 20), "the listed world counts");
  }
}
void BM_HelloBudgetWithAWorldOf100kFilesListedKept(benchmark::State& state) { HelloBudget(state, false); }
void BM_HelloBudgetWithAWorldOf100kFilesListedWalked(benchmark::State& state) { HelloBudget(state, true); }
BENCHMARK(BM_HelloBudgetWithAWorldOf100kFilesListedKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HelloBudgetWithAWorldOf100kFilesListedWalked)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
