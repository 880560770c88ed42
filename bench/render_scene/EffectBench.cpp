// Effect variant assembly and compilation through the pre-render on the Null backend, with
// the per-state variant cache (GetShaderAsset: one hash and one map lookup once compiled)
// against the same work without it (every request assembles both stage texts and creates
// both shaders). Both peers serve the same cycle of renderer states; before timing, each
// state's texts are checked equal between the two paths.
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/Effect.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace ke::render {
namespace {

constexpr uint64_t kStates[] = {0, 1, 1 | 8, 1 | 8 | 16, 1 | 2 | 8 | 16 | 32, 0x20000, 0x20000 | 8, 4 | 64 | 8};

// A stage text of a few hundred lines, as include expansion leaves it.
std::string MakeSource(const char* stage)
{
  std::string text = std::string("#line 1 0 // 0 refers to file 'bench.") + stage + "'\n";
  for (int i = 0; i < 300; ++i)
    text += "vec4 helper" + std::to_string(i) + "(vec4 v) { return v * " + std::to_string(i) + ".0 + vec4(0.5); }\n";
  text += "void main() {}\n";
  return text;
}

struct Fixture
{
  Fixture()
  {
    RenderDeviceSettings settings;
    settings.deviceKind = BackendType::Null;
    backend = std::make_unique<BackendNull>(settings);
    PreRender::Get().ConnectBackend(*backend);
    effect.SetNameIfEmpty("bench");
    effect.mDefines = {"#define QUALITY 2", "#define USE_DETAIL 1"};
    effect.mSources[ShaderType::Vertex] = MakeSource("vert");
    effect.mSources[ShaderType::Fragment] = MakeSource("frag");
    effect.mRendererFlagMask = ~0ull;
    effect.mLoaded = true;
  }
  ~Fixture()
  {
    PreRender::Get().ClearStateFlags(~0ull);
    PreRender::Get().Disconnect();
  }
  static void SetState(uint64_t flags)
  {
    PreRender::Get().ClearStateFlags(~0ull);
    PreRender::Get().SetStateFlags(flags);
  }

  // The uncached path: assemble and create both stages for the current state.
  bool CompileUncached(std::string& vertex, std::string& fragment)
  {
    const uint64_t flags = effect.EffectiveFlags(PreRender::Get().GetStateFlags());
    effect.BuildShaderSource(vertex, flags, effect.mSources[ShaderType::Vertex]);
    effect.BuildShaderSource(fragment, flags, effect.mSources[ShaderType::Fragment]);
    ResourceHandle v = PreRender::Get().CreateShader(1, vertex.data(), vertex.size(), "bench");
    ResourceHandle f = PreRender::Get().CreateShader(2, fragment.data(), fragment.size(), "bench");
    return v.IsValid() && f.IsValid();
  }

  // Both paths give valid shaders and the same texts for every state.
  bool Agree()
  {
    std::string vertex, fragment;
    for (uint64_t flags : kStates) {
      SetState(flags);
      std::string_view cachedVertex, cachedFragment;
      if (!effect.GetShaderAsset(ShaderType::Vertex).IsValid() || !effect.GetShaderAsset(ShaderType::Fragment).IsValid())
        return false;
      if (!effect.GetVertexAndFragmentSource(cachedVertex, cachedFragment)) return false;
      if (!CompileUncached(vertex, fragment) || vertex != cachedVertex || fragment != cachedFragment) return false;
    }
    backend->ServiceResources();
    return true;
  }

  std::unique_ptr<BackendNull> backend;
  Effect effect;
};

void BM_EffectVariantsCached(benchmark::State& state)
{
  Fixture f;
  if (!f.Agree()) {
    state.SkipWithError("cached and uncached paths disagree");
    return;
  }
  for (auto _ : state) {
    for (uint64_t flags : kStates) {
      Fixture::SetState(flags);
      benchmark::DoNotOptimize(f.effect.GetShaderAsset(ShaderType::Vertex).GetId());
      benchmark::DoNotOptimize(f.effect.GetShaderAsset(ShaderType::Fragment).GetId());
    }
    f.backend->ServiceResources();
  }
  state.SetItemsProcessed(state.iterations() * std::size(kStates));
}
BENCHMARK(BM_EffectVariantsCached);

void BM_EffectVariantsUncached(benchmark::State& state)
{
  Fixture f;
  if (!f.Agree()) {
    state.SkipWithError("cached and uncached paths disagree");
    return;
  }
  std::string vertex, fragment;
  for (auto _ : state) {
    for (uint64_t flags : kStates) {
      Fixture::SetState(flags);
      benchmark::DoNotOptimize(f.CompileUncached(vertex, fragment));
    }
    f.backend->ServiceResources();
  }
  state.SetItemsProcessed(state.iterations() * std::size(kStates));
}
BENCHMARK(BM_EffectVariantsUncached);

// Assembly alone: one stage text for a changing state (the renderer-state memo misses).
void BM_EffectBuildShaderSource(benchmark::State& state)
{
  Fixture f;
  std::string text;
  size_t i = 0;
  for (auto _ : state) {
    f.effect.BuildShaderSource(text, kStates[i++ % std::size(kStates)], f.effect.mSources[ShaderType::Vertex]);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_EffectBuildShaderSource);

} // namespace
} // namespace ke::render
