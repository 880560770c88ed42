// Pipeline-state cache lookups on the Null backend. Three peers over one object:
// unchanged state (the setters see no change, GetPipeline answers without a lookup),
// cache hits (the state cycles through eight cached shader pairs: one hash and one deep
// comparison per request) and cache misses (every request carries a description never
// seen, so it is hashed, missed and a backend pipeline created). Before timing, the hit
// peer's answers are checked equal to the pipelines the first round created.
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/PipelineStateObject.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {
namespace {

constexpr int kPairs = 8;

struct Fixture
{
  Fixture()
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    pre.ConnectBackend(*backend);
    for (int i = 0; i < kPairs; ++i) {
      const std::string vs = "void main(){ /* v" + std::to_string(i) + " */ }";
      const std::string fs = "void main(){ /* f" + std::to_string(i) + " */ }";
      shaders.push_back(pre.CreateShader(1, vs.data(), vs.size(), "v"));
      shaders.push_back(pre.CreateShader(2, fs.data(), fs.size(), "f"));
    }
    const VertexAttribute attributes[2] = {{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0},
                                           {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 12, 0}};
    std::copy(attributes, attributes + 2, streamAttributes);
    stream.attributes = streamAttributes;
    stream.attributeCount = 2;
    stream.stride = 20;
  }
  ~Fixture()
  {
    pso.reset();
    shaders.clear();
    pre.Disconnect();
  }

  void Bind(GraphicsPipelineStateObject& p, int pair)
  {
    p.SetShader(0, shaders[size_t(pair) * 2]);
    p.SetShader(1, shaders[size_t(pair) * 2 + 1]);
    p.SetVertexLayout({&stream, 1});
    p.SetBlendParams(blend);
    p.SetDepthStencilParams(depthStencil);
  }

  std::unique_ptr<BackendNull> backend;
  PreRender pre;
  std::vector<ResourceHandle> shaders;
  VertexAttribute streamAttributes[2];
  StreamDescription stream;
  BlendParameters blend;
  DepthStencilParameters depthStencil;
  std::unique_ptr<GraphicsPipelineStateObject> pso;
};

void BM_PsoUnchangedState(benchmark::State& state)
{
  Fixture f;
  f.pso = std::make_unique<GraphicsPipelineStateObject>("Graphics PSO - ", &f.pre);
  f.Bind(*f.pso, 0);
  const uint64_t expected = f.pso->GetPipeline().GetId();
  for (auto _ : state) {
    f.Bind(*f.pso, 0);
    const ResourceHandle& h = f.pso->GetPipeline();
    benchmark::DoNotOptimize(&h);
  }
  if (f.pso->GetPipeline().GetId() != expected) state.SkipWithError("unchanged state changed pipeline");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PsoUnchangedState);

void BM_PsoCacheHit(benchmark::State& state)
{
  Fixture f;
  f.pso = std::make_unique<GraphicsPipelineStateObject>("Graphics PSO - ", &f.pre);
  std::vector<uint64_t> created;
  for (int i = 0; i < kPairs; ++i) {
    f.Bind(*f.pso, i);
    created.push_back(f.pso->GetPipeline().GetId());
  }
  for (int i = 0; i < kPairs; ++i) { // checked equal before timing
    f.Bind(*f.pso, i);
    if (f.pso->GetPipeline().GetId() != created[size_t(i)] || created[size_t(i)] == 0) {
      state.SkipWithError("cache hit returned another pipeline");
      return;
    }
  }
  int pair = 0;
  for (auto _ : state) {
    pair = (pair + 1) & (kPairs - 1);
    f.Bind(*f.pso, pair);
    const ResourceHandle& h = f.pso->GetPipeline();
    benchmark::DoNotOptimize(&h);
  }
  if (f.pso->GetCacheSize() != size_t(kPairs)) state.SkipWithError("a hit created a pipeline");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PsoCacheHit);

void BM_PsoCacheMiss(benchmark::State& state)
{
  Fixture f;
  f.pso = std::make_unique<GraphicsPipelineStateObject>("Graphics PSO - ", &f.pre);
  f.Bind(*f.pso, 0);
  RenderTargetInfo target;
  RenderTargetAttachmentInfo color;
  color.attachmentBit = uint64_t(RTAttachmentFlags::Color0);
  target.attachmentInfos = {color};
  uint32_t format = 0;
  size_t created = 0;
  for (auto _ : state) {
    // A new colour format word each time: a description never seen.
    target.attachmentInfos[0].description.format = PixelFormat(++format);
    f.pso->SetTargetFormats(&target);
    const ResourceHandle& h = f.pso->GetPipeline();
    created += h.IsValid();
    if ((format & 4095) == 0) {
      state.PauseTiming();
      f.pso = std::make_unique<GraphicsPipelineStateObject>("Graphics PSO - ", &f.pre);
      f.Bind(*f.pso, 0);
      f.backend->ServiceResources();
      state.ResumeTiming();
    }
  }
  if (created != size_t(state.iterations())) state.SkipWithError("a miss failed to create its pipeline");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PsoCacheMiss);

} // namespace
} // namespace ke::render
