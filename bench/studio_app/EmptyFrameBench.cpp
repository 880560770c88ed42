// The cost of one frame of the application shell with nothing to drive (no window, client,
// server or voxel world) on the Null render device, unpaced, with the throttle off: the
// frame clock, the frame statistics roll-over, the update body's scopes and steps, the
// pre-update (config save check, viewport scale, view camera, developer render settings),
// the loading-results drain, the render path (targets, clears, blit, present) and the
// frame end. The frame clock's own step is measured beside it as the floor. The worker
// modes are measured in RenderPathBench.cpp.
#include "BenchStudio.h"
#include "Context.h"
#include "Studio.h"

#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

void BM_EmptyStudioFrame(benchmark::State& state)
{
  ke::studio::Studio& studio = ke::bench::StudioFor("-render-device-vsyncmode Disabled");
  const uint64_t before = studio.GetStudioFrameCounter();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  // Every iteration was one whole frame.
  if (studio.GetStudioFrameCounter() - before != static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("frame counter does not match the iterations");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyStudioFrame);

void BM_FrameClockOnly(benchmark::State& state)
{
  ke::Time clock;
  for (auto _ : state) {
    clock.BeginFrame();
    while (clock.FixedStepDue()) clock.AdvanceFixedStep();
    clock.EndFrame();
    benchmark::DoNotOptimize(clock.mAppFrame);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameClockOnly);

} // namespace
