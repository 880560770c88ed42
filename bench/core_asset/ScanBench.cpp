// The asset folder scan (ke::AssetList::LoadAndBuild with the walk on, the list file off)
// against a plain std::filesystem recursive walk of the same tree that collects the same
// relative paths with the same filters (".gitignore", ".git", "Agent Logs"). Both results
// are checked equal before the figures count. Reported: files per second (items) and
// file-system calls per file: ours from the program's own operation counters (stat, open,
// dir), the peer's counted as it makes them (one directory open per folder; the entry
// types come from the directory listing, so it needs no stat).
//
// The trees (10,000 and 100,000 empty files, 100 per folder) are made in a temporary
// folder on first use and removed at exit.
#include "Core/Asset/AssetList.h"
#include "Core/Asset/AssetSource.h"
#include "Core/File/FileSystem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Tree
{
public:
  explicit Tree(int files)
  {
    mRoot = (fs::temp_directory_path() / ("ke_scan_bench_" + std::to_string(::getpid()) + "_" + std::to_string(files)))
              .generic_string();
    fs::remove_all(mRoot);
    for (int i = 0; i < files; ++i) {
      const std::string folder = mRoot + "/Folder" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(folder);
      const char* ext = (i % 3 == 0) ? ".png" : (i % 3 == 1) ? ".lua" : ".ogg";
      std::FILE* f = std::fopen((folder + "/asset" + std::to_string(i) + ext).c_str(), "wb");
      if (f) std::fclose(f);
    }
    mRoot += "/";
  }
  ~Tree()
  {
    std::error_code ec;
    fs::remove_all(mRoot, ec);
  }
  const std::string& Root() const { return mRoot; }

private:
  std::string mRoot;
};

const Tree& TreeOf(int files)
{
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& tree = trees[files];
  if (!tree) tree = std::make_unique<Tree>(files);
  return *tree;
}

std::set<std::string> PlainWalk(const std::string& root, uint64_t& calls)
{
  std::set<std::string> found;
  std::error_code ec;
  calls += 1; // the root folder opened
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      calls += 1; // entered below
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string rel = it->path().generic_string().substr(root.size());
    if (it->path().filename() == ".gitignore" || ke::IsIgnoredAssetPath(rel)) continue;
    found.insert(std::move(rel));
  }
  return found;
}

std::set<std::string> OurScan(const std::string& root)
{
  ke::AssetList list;
  list.LoadAndBuild(root, false, true);
  std::set<std::string> paths;
  for (const auto& e : list.mEntries) paths.insert(e.relPath);
  return paths;
}

uint64_t Total(const ke::FileSystem::OpCounters& c)
{
  return c.stat + c.open + c.dir;
}

void BM_AssetFolderScan(benchmark::State& state)
{
  const Tree& tree = TreeOf(static_cast<int>(state.range(0)));
  uint64_t peerCalls = 0;
  const std::set<std::string> peer = PlainWalk(tree.Root(), peerCalls);
  if (OurScan(tree.Root()) != peer || peer.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("the scan and the plain walk found different files");
    return;
  }
  uint64_t calls = 0;
  for (auto _ : state) {
    const uint64_t before = Total(ke::FileSystem::GetOpCounters());
    ke::AssetList list;
    list.LoadAndBuild(tree.Root(), false, true);
    calls += Total(ke::FileSystem::GetOpCounters()) - before;
    benchmark::DoNotOptimize(list.mEntries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["fs_calls_per_file"] =
    static_cast<double>(calls) / static_cast<double>(state.iterations() * state.range(0));
}

void BM_PlainFilesystemWalk(benchmark::State& state)
{
  const Tree& tree = TreeOf(static_cast<int>(state.range(0)));
  uint64_t calls = 0;
  for (auto _ : state) {
    std::set<std::string> found = PlainWalk(tree.Root(), calls);
    benchmark::DoNotOptimize(found.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["fs_calls_per_file"] =
    static_cast<double>(calls) / static_cast<double>(state.iterations() * state.range(0));
}

// The whole source start-up on the same tree (scan, then one registration task per file
// with its sidecar read), no peer: files per second and file-system calls per file.
void BM_AssetSourceInit(benchmark::State& state)
{
  const Tree& tree = TreeOf(static_cast<int>(state.range(0)));
  uint64_t calls = 0;
  for (auto _ : state) {
    ke::AssetSource source;
    const uint64_t before = Total(ke::FileSystem::GetOpCounters());
    source.Init(tree.Root(), "Bench", false, false);
    calls += Total(ke::FileSystem::GetOpCounters()) - before;
    if (source.mAssetsById.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("not every file was registered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["fs_calls_per_file"] =
    static_cast<double>(calls) / static_cast<double>(state.iterations() * state.range(0));
}

BENCHMARK(BM_AssetSourceInit)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AssetFolderScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFilesystemWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
