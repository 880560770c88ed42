// The cost of one frame of the application shell with nothing to drive (no window,
// renderer, client, server or voxel world) and the throttle off: the frame clock, the
// frame statistics roll-over, the update body's scopes and steps, the pre-update (config
// save check, viewport scale read, changed-file scan), the loading-results drain and the
// frame end. The frame clock's own step is measured beside it as the floor.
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

std::unique_ptr<ke::studio::Studio>& BenchStudio()
{
  static std::unique_ptr<ke::studio::Studio> studio;
  return studio;
}

void StartStudio()
{
  if (BenchStudio()) return;
  // A data folder of its own, so the developer's settings and logs are never touched.
  std::string folder = (std::filesystem::temp_directory_path() / "ke_bench_XXXXXX").string();
  if (!::mkdtemp(folder.data())) std::abort();
  ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  static ke::CommandLine cmd("-windowless -disable-main-thread-watchdog -log-level Warn", "/opt/kelvane/KelvaneStudio");
  BenchStudio() = std::make_unique<ke::studio::Studio>(cmd, ke::studio::Studio::CallerDriven{});
}

void BM_EmptyStudioFrame(benchmark::State& state)
{
  StartStudio();
  ke::studio::Studio& studio = *BenchStudio();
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
