// The cost of one frame of the application shell with nothing to drive (no window, client,
// server or voxel world) on the Null render device, unpaced, with the throttle off: the
// frame clock, the frame statistics roll-over, the update body's scopes and steps, the
// pre-update (config save check, viewport scale, view camera, developer render settings),
// the loading-results drain, the render path (targets, clears, blit, present) and the
// frame end. The frame clock's own step is measured beside it as the floor; the frame on
// the GL device beside a plain clear-and-swap loop. The worker modes are measured in
// RenderPathBench.cpp.
#include "BenchStudio.h"
#include "Context.h"
#include "Studio.h"

#include "Core/Math/Color.h"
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

// The same empty frame on the GL device with a 640x360 window, unpaced: the frame is
// recorded, replayed (the window cleared to the background colour) and swapped. Its peer
// is BM_PlainGLClearAndSwap (PlainGLClearSwapBench.cpp); both check the picture.
void BM_EmptyStudioFrameGL(benchmark::State& state)
{
  if (!ke::bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return;
  }
  ke::studio::Studio& studio =
    ke::bench::StudioFor("-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled", nullptr, true);
  if (studio.GetBackendType() != ke::render::BackendType::GL || studio.GetClient() || studio.GetServer()) {
    state.SkipWithError("the GL device did not start, or a side exists");
    ke::bench::ReleaseStudio();
    return;
  }
  const uint8_t* colour = ke::bench::BenchBackground();
  ke::studio::GetContext().SetBGColor(
    ke::Colorf(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f));
  for (int i = 0; i < 3; ++i) studio.StepFrame(); // targets, first replays
  const uint64_t before = studio.GetPresentedFrames();
  const uint64_t droppedBefore = studio.Overlapped().GetTotalDropped();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  // A GPU device may drop a frame now and then: they are counted beside the rate.
  const uint64_t presented = studio.GetPresentedFrames() - before;
  const uint64_t dropped = studio.Overlapped().GetTotalDropped() - droppedBefore;
  if (presented + dropped < static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("frames neither presented nor dropped");
  else if (!ke::bench::WindowShows("Kelvane Studio", 640, 360, colour))
    state.SkipWithError("the window does not show the background colour");
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations());
  ke::bench::ReleaseStudio();
}
BENCHMARK(BM_EmptyStudioFrameGL)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
