// Resource creation through the pre-render on the Null backend, the upload chunk plan of
// a large texture, and the statistics service's work per frame.
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderParams.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace ke::render {
namespace {

std::unique_ptr<BackendNull> MakeNull()
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  return std::make_unique<BackendNull>(settings);
}

void BM_CreateTextureAndBuffer(benchmark::State& state)
{
  auto backend = MakeNull();
  PreRender pre;
  // The pre-render takes the backend by reference, so the backend must outlive the connection;
  // Disconnect below ends it while the backend still exists.
  pre.ConnectBackend(*backend);
  BufferDescription bd;
  bd.size = 4096;
  std::vector<uint8_t> bytes(bd.size, 1);
  for (auto _ : state) {
    ResourceHandle t = pre.CreateTextureAsset(TextureType::Texture2D, PixelFormat::RGBA8888, 256, 256, 1, 1,
                                              0xFFFFFFFFu, 0, "bench texture");
    ResourceHandle b = pre.CreateBuffer(bd, bytes, "bench buffer", 0);
    ResourceHandle s = pre.CreateSampler(SamplerParams{}, "bench sampler");
    // The three handles are still held here and drop at the end of the iteration, so anything
    // their release leaves to a service pass waits for the next iteration.
    backend->ServiceResources();
    benchmark::DoNotOptimize(t.GetId() + b.GetId() + s.GetId());
  }
  pre.Disconnect();
  // Three items an iteration: texture, buffer and sampler.
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_CreateTextureAndBuffer);

void BM_PlanTextureUploadChunks(benchmark::State& state)
{
  TextureDescription d;
  d.type = TextureType::Texture2D;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 4096;
  d.depth = d.layers = d.levelCount = 1;
  // 4096 * 4096 * 4 is 67108864 bytes; the cast makes the product 64-bit.
  std::vector<uint8_t> data(uint64_t(d.width) * d.height * 4, 3);
  for (auto _ : state) {
    // A new vector each iteration, so its growth is part of the measured cost.
    std::vector<TextureDataChunk> chunks;
    benchmark::DoNotOptimize(PlanTextureUploadChunks(d, PixelFormat::RGBA8888, false, data, chunks));
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}
BENCHMARK(BM_PlanTextureUploadChunks)->Unit(benchmark::kMillisecond);

void BM_StatsFrame(benchmark::State& state)
{
  auto backend = MakeNull();
  BackendBaseDiagnostics diag(*backend);
  RenderStats stats;
  // Argument 0 measures the frame with statistics off, argument 1 with them on.
  stats.SetEnabled(state.range(0) != 0);
  for (auto _ : state) {
    stats.RequestReset();
    // BeginFrame may give no record, so the pointer is tested before the counter is written.
    if (RenderStatsRecord* r = stats.BeginFrame(diag)) r->drawCalls = 100;
    stats.PublishFrame(diag);
    benchmark::DoNotOptimize(stats.GetSnapshot().get());
  }
}
BENCHMARK(BM_StatsFrame)->Arg(0)->Arg(1);

} // namespace
} // namespace ke::render
