#pragma once
// The draw bridge of fullscreen effects: an effect shader reads up to 12 named uniforms
// from two word areas of its pass and up to 4 named input samplers. PrepareSampledPipelineGL
// matches that description against what the pipeline's GL program reflects and gives the
// layout the fullscreen passes fill and bind from.
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/ResourceStorage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {

class BackendGL;
class PipelineGL;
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

namespace draw_bridge {
// Null when the program does not fit the description (the count and unexpected-constant
// rejections are logged, the rest silent).
std::unique_ptr<SampledPipelineLayout> PrepareSampledPipelineGL(BackendGL& backend, PipelineGL& pipeline,
                                                                const SampledPipelineParams& params);
} // namespace draw_bridge

}  // namespace ke::render
