// The state cache's reason to exist: a redundant bind is a comparison, an issued one a
// driver call. Also the cost of creating a small texture through the backend.
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ke::render;
using ke::PixelFormat;

std::unique_ptr<BackendBase> MakeBackend()
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::GL;
  s.stateCache = 1;
  return CreateBackendGL(s);
}

void BindTexture(benchmark::State& state, bool cacheEnabled)
{
  auto backend = MakeBackend();
  if (!backend) {
    state.SkipWithError("no GL context");
    return;
  }
  auto& cache = static_cast<BackendGL*>(backend.get())->StateCache();
  cache.SetEnabled(cacheEnabled);
  GLuint textures[2] = {};
  glGenTextures(2, textures);
  uint32_t i = 0;
  for (auto _ : state) {
    // Same texture every time: skipped with the cache on, issued with it off.
    cache.BindTextureOnUnit(1, 2, textures[0]);
    benchmark::DoNotOptimize(++i);
  }
  cache.ForgetTexture(2, textures[0]);
  glDeleteTextures(2, textures);
}

void BM_StateCacheRedundantBindSkipped(benchmark::State& state) { BindTexture(state, true); }
void BM_StateCacheRedundantBindIssued(benchmark::State& state) { BindTexture(state, false); }
BENCHMARK(BM_StateCacheRedundantBindSkipped);
BENCHMARK(BM_StateCacheRedundantBindIssued);

void BM_CreateTexture2D(benchmark::State& state)
{
  auto backend = MakeBackend();
  if (!backend) {
    state.SkipWithError("no GL context");
    return;
  }
  auto* gl = static_cast<BackendGL*>(backend.get());
  TextureDescription d;
  d.type = TextureType::Texture2D, d.format = PixelFormat::RGBA8888;
  d.width = d.height = uint32_t(state.range(0)), d.depth = 1, d.layers = 1, d.levelCount = 1;
  for (auto _ : state) {
    auto t = gl->CreateTextureStorage(d, PixelFormat::Unknown, nullptr, false, nullptr);
    benchmark::DoNotOptimize(t.get());
  }
}
BENCHMARK(BM_CreateTexture2D)->Arg(64)->Arg(1024);

}  // namespace
