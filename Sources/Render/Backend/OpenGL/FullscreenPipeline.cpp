#include "Render/Backend/OpenGL/FullscreenPipeline.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/BackendGL.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ke::render {

namespace {

constexpr uint32_t kTexture = 40;
constexpr uint32_t kGLSampler2D = 0x8B5E;
constexpr uint32_t kGLSamplerCube = 0x8B60;
constexpr uint32_t kGLSampler2DArrayShadow = 0x8DC4;

// A name must be non-empty and end within its 32 bytes.
bool NameOk(const char (&name)[32]) { return name[0] != 0 && memchr(name, 0, 32) != nullptr; }
std::string_view NameOf(const char (&name)[32]) { return std::string_view(name, strnlen(name, 32)); }

uint32_t ExpectedType(const SampledPipelineParams::Uniform& u)
{
  switch (u.kind) {
    case 0: return u.wordCount >= 1 && u.wordCount <= 4 ? 12 + u.wordCount : 0;
    case 1: return u.wordCount >= 1 && u.wordCount <= 4 ? 4 + u.wordCount : 0;
    case 2: return 25;
    case 3: return 1;
    default: return 0;
  }
}

uint32_t ExpectedSamplerType(uint32_t type)
{
  return type == 2 ? kGLSampler2DArrayShadow : type == 3 ? kGLSamplerCube : kGLSampler2D;
}

}  // namespace

bool CheckSampledUniformList(const SampledPipelineParams& p) noexcept
{
  // A pass that only generates (no input) has no sampler; the front end describes such kinds.
  if (p.samplerCount > 0 && !NameOk(p.samplers[0].name)) return false;
  if (p.uniformCount > kMaxSampledUniforms || p.mainWords > kMaxSampledMainWords ||
      p.smallWords > kMaxSampledSmallWords)
    return false;
  std::array<bool, kMaxSampledMainWords> mainUsed{};
  std::array<bool, kMaxSampledSmallWords> smallUsed{};
  for (uint32_t i = 0; i < p.uniformCount; ++i) {
    const auto& u = p.uniforms[i];
    if (u.kind > 3 || !NameOk(u.name) || (p.samplerCount > 0 && NameOf(u.name) == NameOf(p.samplers[0].name)))
      return false;
    for (uint32_t j = 0; j < i; ++j)
      if (NameOf(p.uniforms[j].name) == NameOf(u.name)) return false;
    if (u.kind == 2 ? u.wordCount != 16 : (u.wordCount < 1 || u.wordCount > 4)) return false;
    if (u.kind == 3 && u.wordCount != 1) return false;
    const bool small = u.kind == 1 || u.kind == 3;
    const uint32_t area = small ? p.smallWords : p.mainWords;
    if (u.wordOffset > area || u.wordCount > area - u.wordOffset) return false;
    for (uint32_t w = u.wordOffset; w < u.wordOffset + u.wordCount; ++w) {
      bool& used = small ? smallUsed[w] : mainUsed[w];
      if (used) return false;
      used = true;
    }
  }
  for (uint32_t w = 0; w < p.mainWords; ++w)
    if (!mainUsed[w]) return false;
  for (uint32_t w = 0; w < p.smallWords; ++w)
    if (!smallUsed[w]) return false;
  return true;
}

bool CheckSampledSamplerList(const SampledPipelineParams& p) noexcept
{
  if (p.samplerCount > kMaxSampledSamplers || p.uniformCount > kMaxSampledUniforms) return false;
  if (p.effectKind == 1 && p.samplerCount != 1) return false;
  for (uint32_t i = 0; i < p.samplerCount; ++i) {
    const auto& s = p.samplers[i];
    if (s.type > 3 || s.arrayCount < 1 || s.arrayCount > 16 || (s.type != 2 && s.arrayCount != 1)) return false;
    if ((s.params.compareEnable != 0) != (s.type == 2)) return false;
    if (!NameOk(s.name)) return false;
    for (uint32_t j = 0; j < i; ++j)
      if (NameOf(p.samplers[j].name) == NameOf(s.name)) return false;
    for (uint32_t j = 0; j < p.uniformCount; ++j)
      if (NameOf(p.uniforms[j].name) == NameOf(s.name)) return false;
    // Fullscreen inputs are sampled plainly: no anisotropy.
    if (s.params.maxAnisotropy > 1.0f || s.params.filter == TextureFiltering::Anisotropic) return false;
  }
  return true;
}

namespace draw_bridge {

std::unique_ptr<SampledPipelineLayout> PrepareSampledPipelineGL(BackendGL& backend, PipelineGL& pipeline,
                                                                const SampledPipelineParams& params)
{
  const ShaderProgramGL* program = pipeline.Program();
  if (!program || !CheckSampledUniformList(params) || !CheckSampledSamplerList(params)) return nullptr;
  const std::string_view layoutName = NameOf(params.samplers[0].name);
  uint32_t required = 0;
  for (uint32_t i = 0; i < params.uniformCount; ++i)
    if (!params.uniforms[i].optional) ++required;
  const uint32_t S = params.samplerCount, U = params.uniformCount;
  const auto& constants = program->Constants();
  const uint32_t R = uint32_t(constants.size()), B = uint32_t(program->Blocks().size());
  if (R < S + required || R > S + U || B > 4) {
    KE_LOG_WARN("Render pipeline layout rejected for '{}': expected {}..{} constants, reflected {}, blocks {}",
                layoutName, S + required, S + U, R, B);
    for (uint32_t i = 0; i < std::min(R, 8u); ++i)
      KE_LOG_WARN("Render reflected constant: '{}' (type {}, array {})", constants[i].name,
                  uint32_t(constants[i].dataType), constants[i].arraySize);
    return nullptr;
  }
  auto layout = std::make_unique<SampledPipelineLayout>();
  std::array<bool, kMaxSampledSamplers> samplerMatched{};
  uint32_t requiredMatched = 0;
  for (uint32_t c = 0; c < R; ++c) {
    const ProgramConstant& k = constants[c];
    if (k.arraySize != 1) return nullptr;
    bool matched = false;
    for (uint32_t s = 0; s < S && !matched; ++s) {
      if (NameOf(params.samplers[s].name) != k.name || uint32_t(k.dataType) != kTexture || k.location < 0) continue;
      if (k.glType != ExpectedSamplerType(params.samplers[s].type)) return nullptr;
      layout->textureUnits[s] = uint32_t(k.location);
      samplerMatched[s] = true;
      matched = true;
    }
    if (matched) continue;
    for (uint32_t u = 0; u < U && !matched; ++u) {
      const auto& uniform = params.uniforms[u];
      if (NameOf(uniform.name) != k.name || ExpectedType(uniform) != uint32_t(k.dataType)) continue;
      if (uniform.kind == 2 && k.location < 0 && (k.rowMajor || k.matrixStride != 16)) return nullptr;
      layout->constants.push_back({k.name, uint32_t(k.dataType), uniform.wordOffset, uniform.wordCount * 4,
                                   uint32_t(std::max(k.offset, 0)), -1, uniform.kind, c});
      if (!uniform.optional) ++requiredMatched;
      matched = true;
    }
    if (!matched) {
      KE_LOG_WARN("Render pipeline layout rejected for '{}': unexpected constant '{}' (type {}, array {})", layoutName,
                  k.name, uint32_t(k.dataType), k.arraySize);
      return nullptr;
    }
  }
  for (uint32_t s = 0; s < S; ++s)
    if (!samplerMatched[s]) return nullptr;
  if (requiredMatched != required) return nullptr;
  for (const ProgramBlock& block : program->Blocks()) {
    if (block.dataSize < 1 || block.dataSize > 512) return nullptr;
    for (uint32_t m : block.members) {
      if (m >= R) return nullptr;
      auto it = std::find_if(layout->constants.begin(), layout->constants.end(),
                             [&](const SampledPipelineConstant& e) { return e.name == constants[m].name; });
      if (it == layout->constants.end() || it->blockBinding != -1 ||
          uint64_t(it->blockOffset) + it->byteSize > block.dataSize)
        return nullptr;
      it->blockBinding = int32_t(block.binding);
    }
    for (const auto& [binding, size] : layout->blocks)
      if (binding == block.binding) return nullptr;
    layout->blocks.emplace_back(block.binding, block.dataSize);
  }
  for (uint32_t s = 0; s < S; ++s) {
    ResourceHandle h = backend.CreateSampler(params.samplers[s].params, "Render immutable sampler");
    if (!h.IsValid()) return nullptr;
    layout->samplerStorages[s] = backend.SamplerStorageOf(h);
    layout->samplers[s] = std::move(h);
  }
  return layout;
}

} // namespace draw_bridge

}  // namespace ke::render
