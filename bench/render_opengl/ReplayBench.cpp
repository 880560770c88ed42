// Frames per second of a fixed scene (a clear and 200 tinted triangles with two constants
// each): recorded into a frame, published and replayed, against the same draws issued
// directly through the backend. Both present every frame; both pictures are checked equal
// to a direct drawing before a rate is reported.
#include "Render/Backend/OpenGL/Tests/ReplayScene.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ke::render;

constexpr uint32_t kTriangles = 200;
constexpr uint32_t kSize = 256;

std::unique_ptr<BackendBase> MakeBackend()
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::GL;
  s.stateCache = 1;
  s.uploadStaging = 1;
  return CreateBackendGL(s);
}

void RunScene(benchmark::State& state, bool recorded)
{
  auto backend = MakeBackend();
  if (!backend) {
    state.SkipWithError("no GL context");
    return;
  }
  auto* gl = static_cast<BackendGL*>(backend.get());
  {
    test::ReplayScene scene(*gl, kSize, kSize, false);
    if (!scene.Create() || !scene.RunDirectFrame(kTriangles)) {
      state.SkipWithError("the scene could not be made");
      return;
    }
    const std::vector<uint8_t> reference = scene.Read();
    FrameRecorder recorder;
    uint64_t index = 0;
    for (auto _ : state) {
      const bool ok = recorded ? scene.RunRecordedFrame(recorder, ++index, kTriangles) : scene.RunDirectFrame(kTriangles);
      if (!ok) {
        state.SkipWithError("a frame failed");
        break;
      }
    }
    gl->Finish();
    if (scene.Read() != reference) state.SkipWithError("the picture differs from the direct drawing");
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
}

void BM_SceneRecordedAndReplayed(benchmark::State& state) { RunScene(state, true); }
void BM_SceneDrawnDirectly(benchmark::State& state) { RunScene(state, false); }
BENCHMARK(BM_SceneRecordedAndReplayed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneDrawnDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
