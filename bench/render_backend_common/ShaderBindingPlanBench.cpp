// Binding plans per second for one lit-surface program (vertex + fragment, a frame block,
// a material block, six samplers, loose uniforms): the GL program cache's reflection with
// its persistent layout map, the WebGPU preparation of the same program (global uniform
// blocks, a fresh map per pair), and validating the finished plan on its own. No peer:
// nothing else produces these plans; the figure is the cost a program cache pays once per
// new program.
#include "Render/Backend/Common/ShaderBindingPlan.h"
#include "Render/Backend/Common/ShaderTranslation.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace ke::render;

// Times three steps on one lit-surface program: reflecting it for GL, preparing it for WebGPU, and
// validating a finished plan. The GL reflection and the validation put a version line before the
// two shader bodies, whereas the WebGPU benchmark has its own vertex text and patches locations
// into the fragment body. Stages packs either pair of texts into the list that the reflection and
// preparation calls take. Source text is assembled before the timed loops.
const char* kVertexBody = R"(
in vec3 v_position0;
in vec3 v_normal0;
in vec2 v_texCoord0;
in vec4 v_color0;
layout(std140) uniform FrameConstants { mat4 viewProj; vec4 cameraPos; vec4 sunDir; vec4 time; };
uniform mat4 world;
out vec3 worldPos;
out vec3 normal;
out vec2 uv;
out vec4 color;
void main()
{
  vec4 p = world * vec4(v_position0, 1.0);
  worldPos = p.xyz;
  normal = mat3(world) * v_normal0;
  uv = v_texCoord0;
  color = v_color0;
  gl_Position = viewProj * p;
}
)";

// The inputs repeat the vertex outputs by name and type, and FrameConstants must match the vertex
// stage's declaration for the program to link. Under std140 that block takes 112 bytes, a 64-byte
// matrix and three 16-byte vectors. Each sampler and the exposure uniform contribute to fragColor,
// so none of them is an unused uniform that reflection could leave out.
const char* kFragmentBody = R"(
in vec3 worldPos;
in vec3 normal;
in vec2 uv;
in vec4 color;
layout(std140) uniform FrameConstants { mat4 viewProj; vec4 cameraPos; vec4 sunDir; vec4 time; };
layout(std140) uniform MaterialObjectDraw { vec4 baseColor; vec4 emissive; float roughness; float metallic; };
uniform sampler2D albedoMap;
uniform sampler2D normalMap;
uniform sampler2D roughnessMap;
uniform sampler2DShadow shadowMap;
uniform samplerCube environment;
uniform sampler2DArray detail;
uniform float exposure;
out vec4 fragColor;
void main()
{
  vec3 n = normalize(normal + texture(normalMap, uv).xyz);
  float shadow = texture(shadowMap, vec3(uv, 0.5));
  vec3 env = texture(environment, reflect(worldPos - cameraPos.xyz, n)).rgb;
  vec4 albedo = texture(albedoMap, uv) * baseColor * color + texture(detail, vec3(uv, 1.0));
  float r = texture(roughnessMap, uv).r * roughness;
  fragColor = vec4((albedo.rgb * max(dot(n, sunDir.xyz), 0.0) * shadow + env * metallic * r + emissive.rgb) *
                   exposure, albedo.a);
}
)";

// The entries are made from the strings' own character pointers and lengths, so callers keep both
// strings in locals for as long as the list is in use.
std::vector<GlslStageSource> Stages(const std::string& vs, const std::string& fs)
{
  return {{ShaderType::Vertex, vs.c_str(), static_cast<uint32_t>(vs.size()), "bench"},
          {ShaderType::Fragment, fs.c_str(), static_cast<uint32_t>(fs.size()), "bench"}};
}

void BM_ReflectGlslProgramGL(benchmark::State& state)
{
  const std::string vs = std::string("#version 330 core\n") + kVertexBody;
  const std::string fs = std::string("#version 330 core\n") + kFragmentBody;
  const auto stages = Stages(vs, fs);
  // Declared outside the loop, so layouts stored by the first reflection are already there for the
  // later ones.
  BlockLayoutMap map;
  ShaderBindingPlan plan;
  std::string error;
  for (auto _ : state)
  {
    if (!ReflectGlslProgramGL(stages, map, {16, 16, 16}, plan, error))
    {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(plan.constants.data());
  }
  // Read from the plan that the last iteration left behind.
  state.counters["constants"] = static_cast<double>(plan.constants.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReflectGlslProgramGL)->Unit(benchmark::kMicrosecond);

void BM_PrepareWebGPUBindingPlan(benchmark::State& state)
{
  // WebGPU GLSL needs explicit locations on the inputs and varyings.
  const std::string vsText = MakeWebGPUShaderPrologue(ShaderType::Vertex, "", R"(
layout(location = 0) in vec3 v_position0;
layout(location = 3) in vec3 v_normal0;
layout(location = 5) in vec2 v_texCoord0;
layout(location = 6) in vec4 v_color0;
layout(std140) uniform FrameConstants { mat4 viewProj; vec4 cameraPos; vec4 sunDir; vec4 time; };
uniform mat4 world;
layout(location = 0) out vec3 worldPos;
layout(location = 1) out vec3 normal;
layout(location = 2) out vec2 uv;
layout(location = 3) out vec4 color;
void main()
{
  vec4 p = world * vec4(v_position0, 1.0);
  worldPos = p.xyz; normal = mat3(world) * v_normal0; uv = v_texCoord0; color = v_color0;
  gl_Position = viewProj * p;
}
)");
  std::string fsBody = kFragmentBody;
  // Each pair rewrites the first match only, which is the declaration, as the declarations come
  // before main. The text must be present: if find fails, it returns npos and replace throws
  // std::out_of_range. Renaming or respacing a declaration in kFragmentBody therefore means
  // changing this list too. Locations 0 to 3 have to agree with the vertex outputs worldPos,
  // normal, uv and color; the 0 on fragColor belongs to the separate set of fragment outputs.
  for (auto [from, to] : {std::pair{"in vec3 worldPos", "layout(location = 0) in vec3 worldPos"},
                          std::pair{"in vec3 normal", "layout(location = 1) in vec3 normal"},
                          std::pair{"in vec2 uv", "layout(location = 2) in vec2 uv"},
                          std::pair{"in vec4 color", "layout(location = 3) in vec4 color"},
                          std::pair{"out vec4 fragColor", "layout(location = 0) out vec4 fragColor"}})
    fsBody.replace(fsBody.find(from), std::string(from).size(), to);
  const std::string fsText = MakeWebGPUShaderPrologue(ShaderType::Fragment, "", fsBody);
  const auto stages = Stages(vsText, fsText);
  // Kept outside the loop so that the binding count can be read from the last result.
  TranslatedShaderPair pair;
  std::string error;
  for (auto _ : state)
  {
    if (!PrepareWebGPUBindingPlan(stages, pair, error))
    {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(pair.bindings.data());
  }
  state.counters["bindings"] = static_cast<double>(pair.bindings.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareWebGPUBindingPlan)->Unit(benchmark::kMicrosecond);

void BM_ValidateBindingPlan(benchmark::State& state)
{
  const std::string vs = std::string("#version 330 core\n") + kVertexBody;
  const std::string fs = std::string("#version 330 core\n") + kFragmentBody;
  BlockLayoutMap map;
  ShaderBindingPlan plan;
  std::string error;
  // Reflection runs once, before the loop, to supply the plan; its cost stays out of the timing,
  // and a failure ends the benchmark before anything is measured.
  if (!ReflectGlslProgramGL(Stages(vs, fs), map, {16, 16, 16}, plan, error))
  {
    state.SkipWithError(error.c_str());
    return;
  }
  // The plan stays the same between iterations, and DoNotOptimize keeps the otherwise unused
  // result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(ValidateBindingPlan(plan));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateBindingPlan);

} // namespace
