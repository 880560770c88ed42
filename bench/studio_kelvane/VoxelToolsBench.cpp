// How long the server's voxel tools hold the frame: the triangle-stack test scene (over four
// million coloured voxels plotted, then the geometry, hidden-voxel and colour rebuilds) on a
// fresh terrain collection, and the per-voxel normal display over a 64^3 banded pattern.
// Items are voxels plotted and normal lines drawn. Measurements of one implementation: no
// peer does the same work.
#include "kmLegacyScene/VmScene.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/File/FilePath.h"
#include "Database/Private/LayerManager.h"
#include "game_core/KmProjCore.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"

#include <benchmark/benchmark.h>

using namespace ke;

namespace {

studio::VoxelFirstScene& ToolWorld()
{
  static studio::VoxelFirstScene* sWorld = [] {
    KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
    while (heads.mCount < 4) {
      heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount);
      ++heads.mCount;
    }
    studio::VoxelWorldSetup setup;
    return new studio::VoxelFirstScene(false, false, setup); // kept for the process
  }();
  return *sWorld;
}

bool FreshTerrain()
{
  return ToolWorld().SetupCollection(0, 0, true, FilePath()) == 0;
}

class CountingSink final : public studio::FirstSceneDebugDraw
{
public:
  void DrawLine(const float*, const float*, const float*, const float*, float, int32_t) override { ++lines; }
  uint64_t lines = 0;
};

void BM_GenTestVoxelScene(benchmark::State& state)
{
  for (auto _ : state) {
    state.PauseTiming();
    const bool fresh = FreshTerrain();
    state.ResumeTiming();
    if (!fresh || !ToolWorld().GenTestVoxelScene()) {
      state.SkipWithError("no terrain collection to plot into");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 4227072);
}
BENCHMARK(BM_GenTestVoxelScene)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ShowAllNormalsPerVoxel(benchmark::State& state)
{
  if (!FreshTerrain() || !ToolWorld().MakeVoxelScene(64, 64, 64, 8)) {
    state.SkipWithError("no terrain collection to plot into");
    return;
  }
  CountingSink sink;
  studio::FirstSceneDebugDraw* previous = studio::FirstSceneDebugDraw::Get();
  studio::FirstSceneDebugDraw::Install(&sink);
  for (auto _ : state) benchmark::DoNotOptimize(ToolWorld().ShowAllNormalsPerVoxel(0));
  studio::FirstSceneDebugDraw::Install(previous);
  state.SetItemsProcessed(int64_t(sink.lines));
  state.counters["lines_per_call"] = double(sink.lines) / double(state.iterations());
}
BENCHMARK(BM_ShowAllNormalsPerVoxel)->Unit(benchmark::kMillisecond);

} // namespace
