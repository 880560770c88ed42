#pragma once
// The draw bridge of fullscreen effects: an effect shader reads up to 12 named uniforms
// from two word areas of its pass and up to 4 named input samplers. PrepareSampledPipelineGL
// matches that description against what the pipeline's GL program reflects and gives the
// layout the fullscreen passes fill and bind from.
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/SampledPipeline.h"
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

namespace draw_bridge {
// Null when the program does not fit the description (the count and unexpected-constant
// rejections are logged, the rest silent).
std::unique_ptr<SampledPipelineLayout> PrepareSampledPipelineGL(BackendGL& backend, PipelineGL& pipeline,
                                                                const SampledPipelineParams& params);
} // namespace draw_bridge

}  // namespace ke::render
