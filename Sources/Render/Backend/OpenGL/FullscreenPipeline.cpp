/*
 * Turns a program's reflected constants and uniform blocks into a layout of texture units, uniform
 * offsets and block bindings, or refuses the program. Constants are matched by name first, as
 * samplers or as uniforms; blocks come second because they look up the uniform entries of that
 * first pass. Sampler objects are created last, once the program has passed each check. A mismatch
 * at any step returns null, so the caller gets a complete layout or none.
 */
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

std::string_view NameOf(const char (&name)[32]) { return SampledNameOf(name); }
uint32_t ExpectedType(const SampledPipelineParams::Uniform& u) { return SampledUniformType(u); }

// Type 2 expects a shadow array sampler and 3 a cube; every other value falls back to a plain 2D
// sampler.
uint32_t ExpectedSamplerType(uint32_t type)
{
  return type == 2 ? kGLSampler2DArrayShadow : type == 3 ? kGLSamplerCube : kGLSampler2D;
}

}  // namespace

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
  // Optional uniforms may be missing from the program, so the count is a range: 1 sampler and 3
  // uniforms, one of them optional, accept 3 or 4 constants.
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
      // Once name and data type agree, a different GL sampler type rejects the program instead of
      // trying the next entry.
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
      // Sizes go from words to bytes (4 words give 16), a negative offset becomes 0, and -1 marks
      // the entry as not yet claimed by a block.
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
  // The range check alone can't catch this: with 2 required and 1 optional uniform, a program
  // missing a required one but using the optional one still has enough constants.
  if (requiredMatched != required) return nullptr;
  for (const ProgramBlock& block : program->Blocks()) {
    if (block.dataSize < 1 || block.dataSize > 512) return nullptr;
    for (uint32_t m : block.members) {
      if (m >= R) return nullptr;
      auto it = std::find_if(layout->constants.begin(), layout->constants.end(),
                             [&](const SampledPipelineConstant& e) { return e.name == constants[m].name; });
      // A block member must be a matched uniform, belong to one block only and end inside it: 16
      // bytes at offset 48 fit a 64-byte block, at offset 52 they don't. The 64-bit sum can't
      // wrap.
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
    // The storage is looked up before the handle is moved into the layout, which leaves h
    // unusable.
    layout->samplerStorages[s] = backend.SamplerStorageOf(h);
    layout->samplers[s] = std::move(h);
  }
  return layout;
}

} // namespace draw_bridge

}  // namespace ke::render
