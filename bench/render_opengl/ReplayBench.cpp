// Frames per second of a fixed scene (a clear and 200 tinted triangles with two constants
// each): recorded into a frame, published and replayed, against the same draws issued
// directly through the backend, and against plain GL calls in the same context (the same
// program text, two glUniform4fv and one glDrawArrays a triangle, two frames in flight).
// Every side ends a frame with a fence and a flush; every picture is checked equal to the
// backend's direct drawing before a rate is reported.
// BM_SceneWithShadowMap: the recorded scene after a 2048 x 2048 depth map pass of the same
// triangles, as the studio's shadow cascades draw: map 1 no draw samples it, map 2 the
// first triangle samples it (the replay draws the map either way); beside BM_ScenePlainGL,
// which draws the colour pass alone as the picture needs.
#include "PlainGLPeer.h"

#include "Render/Backend/OpenGL/Tests/ReplayScene.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ke::render;
namespace bench = ke::bench;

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

constexpr uint32_t kShadowSize = 2048;

// map: 0 none, 1 a depth map nothing samples, 2 a depth map the first triangle samples.
void RunScene(benchmark::State& state, bool recorded, int map = 0)
{
  auto backend = MakeBackend();
  if (!backend) {
    state.SkipWithError("no GL context");
    return;
  }
  auto* gl = static_cast<BackendGL*>(backend.get());
  {
    test::ReplayScene scene(*gl, kSize, kSize, false);
    if (map > 0) scene.SetShadowPass(kShadowSize, map == 2);
    if (!scene.Create() || !scene.RunDirectFrame(kTriangles) || (map > 0 && !scene.ClearShadowDepth(1.0f))) {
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
    else if (map > 0 && scene.ReadShadowDepth(1, 1) != 0.5f) state.SkipWithError("the depth map was not drawn");
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
}

void BM_SceneWithShadowMap(benchmark::State& state) { RunScene(state, true, int(state.range(0))); }
BENCHMARK(BM_SceneWithShadowMap)->ArgName("map")->DenseRange(1, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SceneRecordedAndReplayed(benchmark::State& state) { RunScene(state, true); }
void BM_SceneDrawnDirectly(benchmark::State& state) { RunScene(state, false); }
BENCHMARK(BM_SceneRecordedAndReplayed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SceneDrawnDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scene's texts as the peer's program compiles them.
constexpr const char* kPeerVertex =
    "in vec3 v_position0;\nuniform vec4 u_offset;\n"
    "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n";
constexpr const char* kPeerFragment =
    "uniform vec4 u_tint;\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n";

void BM_ScenePlainGL(benchmark::State& state)
{
  auto backend = MakeBackend();
  if (!backend) {
    state.SkipWithError("no GL context");
    return;
  }
  auto* gl = static_cast<BackendGL*>(backend.get());
  test::ReplayScene scene(*gl, kSize, kSize, false);
  if (!scene.Create() || !scene.RunDirectFrame(kTriangles)) {
    state.SkipWithError("the scene could not be made");
    return;
  }
  const std::vector<uint8_t> reference = scene.Read();
  gl->Finish();
  {
    // From here on only plain GL runs in the backend's context.
    bench::PlainGLPeer peer;
    if (!peer.Create(kSize, kSize, kPeerVertex, kPeerFragment)) {
      state.SkipWithError(peer.Error().c_str());
      return;
    }
    const float triangle[] = {-1, -1, 0, -0.8f, -1, 0, -1, -0.8f, 0};
    const size_t mesh = peer.AddMesh(triangle, 9);
    const GLint tint = peer.Uniform("u_tint"), offset = peer.Uniform("u_offset");
    std::vector<float> values(size_t(kTriangles) * 8);
    for (uint32_t i = 0; i < kTriangles; ++i) scene.Values(i, &values[i * 8], &values[i * 8 + 4]);
    auto frame = [&] {
      peer.BeginFrame(test::ReplayScene::kClear);
      for (uint32_t i = 0; i < kTriangles; ++i) {
        glUniform4fv(tint, 1, &values[i * 8]);
        glUniform4fv(offset, 1, &values[i * 8 + 4]);
        peer.Draw(mesh, 0, 3);
      }
      peer.EndFrame();
    };
    frame();
    if (peer.Read() != reference) {
      state.SkipWithError("the peer's picture differs from the direct drawing");
      return;
    }
    for (auto _ : state) frame();
    if (peer.Read() != reference) state.SkipWithError("the peer's picture changed");
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  // The backend's state cache no longer knows the context: it is only torn down now.
  gl->StateCache().ApplyAll();
}
BENCHMARK(BM_ScenePlainGL)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
