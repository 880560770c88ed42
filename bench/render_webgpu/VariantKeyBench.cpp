// The variant cache's look-up as a draw pays it on a miss of its storage's list: the key
// bytes are serialised from the storage and the key, then found in the backend's cache
// map. The baseline serialises the same bytes and finds them in a plain
// std::unordered_map keyed by std::string; a third case finds bytes already made, to
// show what the serialisation itself costs. 256 cached variants.
#include "Render/Backend/WebGPU/BackendWebGPU.h"

#include <benchmark/benchmark.h>

#include <unordered_map>

namespace {

using namespace ke::render;

constexpr uint32_t kVariants = 256;

struct Fixture
{
  BackendWebGPU backend{nullptr}; // no device: only the storage record is needed
  std::unique_ptr<PipelineStorageWebGPU> storage;
  std::vector<PipelineVariantKey> keys;
  std::vector<std::string> bytes;
  VariantCacheMap cache;
  std::unordered_map<std::string, std::shared_ptr<PipelineVariantRecord>> plain;

  Fixture()
  {
    PipelineDescription d;
    PipelineVertexStream s;
    s.stride = 32;
    s.attributes = {VertexAttribute{GfxVertexComponent::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0},
                    VertexAttribute{GfxVertexComponent::Normal0, GfxVertexComponentFormat::FloatVec3, 12, 0},
                    VertexAttribute{GfxVertexComponent::TexCoord0, GfxVertexComponentFormat::FloatVec2, 24, 0}};
    d.vertexStreams = {s};
    storage = std::make_unique<PipelineStorageWebGPU>(backend, d, nullptr, nullptr, nullptr, "bench", 0x1234);
    BuildWebGPUVertexLayout(d.vertexStreams, ShaderBindingPlan{}, storage->vertexLayout);
    for (uint32_t i = 0; i < kVariants; ++i) {
      PipelineVariantKey k;
      k.colorFormats[0] = 0x12 + (i & 7);
      k.depthFormat = 0x27 + (i >> 3 & 3);
      k.unfilterableMask = uint16_t(i >> 5);
      keys.push_back(k);
      bytes.push_back(MakeVariantCacheKey(*storage, k));
      cache.emplace(bytes.back(), nullptr);
      plain.emplace(bytes.back(), nullptr);
    }
  }
};

Fixture& Get()
{
  static Fixture f;
  return f;
}

void BM_VariantKeyAndCacheLookup(benchmark::State& state)
{
  Fixture& f = Get();
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = f.cache.find(MakeVariantCacheKey(*f.storage, f.keys[i++ % kVariants]));
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_VariantKeyAndCacheLookup);

void BM_VariantKeyAndPlainStringMap(benchmark::State& state)
{
  Fixture& f = Get();
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = f.plain.find(MakeVariantCacheKey(*f.storage, f.keys[i++ % kVariants]));
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_VariantKeyAndPlainStringMap);

void BM_PreparedBytesLookup(benchmark::State& state)
{
  Fixture& f = Get();
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = f.plain.find(f.bytes[i++ % kVariants]);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_PreparedBytesLookup);

} // namespace
