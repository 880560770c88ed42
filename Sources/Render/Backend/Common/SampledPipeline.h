// The layout both backends give a fullscreen effect's pipeline: an effect shader reads up
// to 12 named uniforms from two word areas of its pass and up to 4 named input samplers.
// The two checks of the front end's parameter block and the matched layout are shared;
// each backend matches its own reflection against the block.
#pragma once

#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/ResourceHandle.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ke::render {

class SamplerBase;

// The two checks of a parameter block (pure).
bool CheckSampledUniformList(const SampledPipelineParams& params) noexcept;
bool CheckSampledSamplerList(const SampledPipelineParams& params) noexcept;

struct SampledPipelineConstant
{
  std::string name;
  uint32_t dataType = 0;
  uint32_t sourceWordOffset = 0;
  uint32_t byteSize = 0;
  uint32_t blockOffset = 0;
  int32_t blockBinding = -1; // -1 while not a block member
  uint32_t kind = 0;
  uint32_t constantIndex = 0;
};

struct SampledPipelineLayout
{
  std::array<ResourceHandle, kMaxSampledSamplers> samplers;
  std::array<SamplerBase*, kMaxSampledSamplers> samplerStorages{};
  std::vector<SampledPipelineConstant> constants;
  std::vector<std::pair<uint32_t, uint32_t>> blocks; // binding point, data size
  std::array<uint32_t, kMaxSampledSamplers> textureUnits{};
};

// A parameter name must be non-empty and end within its 32 bytes.
bool SampledNameOk(const char (&name)[32]) noexcept;
std::string_view SampledNameOf(const char (&name)[32]) noexcept;
// The reflected GfxShaderResourceType a uniform of the block must have; 0 for none.
uint32_t SampledUniformType(const SampledPipelineParams::Uniform& uniform) noexcept;

} // namespace ke::render
