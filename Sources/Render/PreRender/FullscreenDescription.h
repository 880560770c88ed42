// What the shaders of each fullscreen pass kind bind: the fullscreen vertex format, the
// textures with their names, sampler states and types, the constants with their names,
// types and slots in the pass record's constant areas, and six fixed-function switches.
// One pure function gives it; the pre-render (pipeline builds) and the backends (pipeline
// builds and the replay of recorded passes) must all get the same answer for a kind.
#pragma once

#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PipelineDesc.h"
#include "Render/PreRender/RenderParams.h"

#include <array>
#include <cstdint>

namespace ke::render {

inline constexpr uint32_t kFullscreenNameSize = 32;
inline constexpr uint32_t kFullscreenMaxConstants = 12;
inline constexpr uint32_t kFullscreenMaxTextures = 4;
inline constexpr uint32_t kFullscreenMaxFloatSlots = 128;
inline constexpr uint32_t kFullscreenMaxIntSlots = 16;
inline constexpr uint32_t kFullscreenMaxVertexAttributes = 9;

// Constant kinds: float and matrix live in the float area, integer and boolean in the
// integer area.
inline constexpr uint32_t kFullscreenConstantFloat = 0;
inline constexpr uint32_t kFullscreenConstantInt = 1;
inline constexpr uint32_t kFullscreenConstantMatrix = 2;
inline constexpr uint32_t kFullscreenConstantBool = 3;

// Texture types: 2D, 2D read without filtering (depth), 2D array with depth comparison,
// cube.
inline constexpr uint32_t kFullscreenTexture2D = 0;
inline constexpr uint32_t kFullscreenTextureDepth = 1;
inline constexpr uint32_t kFullscreenTextureShadowArray = 2;
inline constexpr uint32_t kFullscreenTextureCube = 3;

struct FullscreenConstant
{
  std::array<char, kFullscreenNameSize> name{};
  uint32_t componentCount = 0;
  uint32_t slot = 0;
  uint32_t kind = 0;
  uint8_t optional = 0; // 1: the shader may leave it out
  bool operator==(const FullscreenConstant&) const = default;
};

struct FullscreenConstantLayout
{
  std::array<char, kFullscreenNameSize> texture0Name{};
  std::array<FullscreenConstant, kFullscreenMaxConstants> entries{};
  uint32_t constantCount = 0;
  uint32_t floatSlotCount = 0;
  uint32_t intSlotCount = 0;
  bool operator==(const FullscreenConstantLayout&) const = default;
};

struct FullscreenTexture
{
  std::array<char, kFullscreenNameSize> name{};
  SamplerParams sampler = FullscreenDefaultSamplerParams();
  uint32_t type = 0;
  uint32_t count = 1;
  bool operator==(const FullscreenTexture&) const = default;
};

struct FullscreenDescription
{
  uint32_t vertexFormat = 2;
  uint32_t model = 1;
  FullscreenConstantLayout constants;
  SamplerParams texture0Sampler = FullscreenDefaultSamplerParams();
  std::array<FullscreenTexture, 3> textures1to3{};
  uint32_t textureCount = 1;
  uint32_t texture0Type = 0;
  uint32_t texture0Count = 1;
  uint32_t blend = 0;
  uint32_t stencil = 0;
  uint32_t stencilReference = 0;
  uint32_t stencilCompareMask = 0;
  uint32_t cull = 0;
  uint32_t winding = 0;
  bool operator==(const FullscreenDescription&) const = default;
};

// The description of a pass kind; kinds 0, 1 and above 20 get the default.
FullscreenDescription& GetFullscreenDescription(FullscreenDescription& out, uint32_t passKind);

// The attributes of a fullscreen vertex format (0 to 6) into `out`; the count, 0 for
// formats above 6.
uint32_t GetFullscreenVertexAttributes(uint32_t vertexFormat,
                                       std::array<PipelineVertexAttribute, kFullscreenMaxVertexAttributes>& out);
// Stride in bytes of a fullscreen vertex format; 0 for formats above 6.
uint32_t FullscreenVertexStride(uint32_t vertexFormat) noexcept;

// The whole-description builders, each starting from the default.
void InitDefaultConstantLayout(FullscreenConstantLayout& layout);
void InitDefaultFullscreenDescription(FullscreenDescription& out);
void DescribeScreenColorPass(FullscreenDescription& out);
void DescribeFxaaPass(FullscreenDescription& out);
void DescribeDepthOfFieldPass(FullscreenDescription& out);
void DescribeBlurPass(FullscreenDescription& out);
void DescribeSsaoPass(FullscreenDescription& out);
void DescribeSsaoCompositePass(FullscreenDescription& out, bool fog, bool sky);
void DescribeHyperDepthPass(FullscreenDescription& out);
void DescribeSsrPass(FullscreenDescription& out);
void DescribeOutlineMaskPass(FullscreenDescription& out);
void DescribeOutlinePass(FullscreenDescription& out);
// The UI window's own description: texture, transform and clip constants (84 + 16 float
// slots); kinds 13 and 14 add the effect time and the vertex format on top.
void DescribeUiWindowPass(FullscreenDescription& out);
void DescribeEnvironmentPass(FullscreenDescription& out, bool specular);
void DescribeBrdfPass(FullscreenDescription& out);
void DescribeGodRaysPass(FullscreenDescription& out);
void DescribeGodRaysCompositePass(FullscreenDescription& out);

// The invariants the backends hold a description to; false with the first broken rule in
// `reason` (when given).
bool ValidateFullscreenDescription(const FullscreenDescription& description, const char** reason = nullptr);

// The sampled-pipeline parameters of an effect kind, from its description: the textures as
// input samplers in slot order, the constants as uniforms of the two areas. `out` is
// returned; a description the backends would refuse gives no samplers and no uniforms.
SampledPipelineParams& SetScreenColorPassUniforms(SampledPipelineParams& out, uint32_t effectKind);

// Fills a pipeline description for a fullscreen pass from its kind's description: the
// vertex stream of its format, blend, stencil, cull and winding from the switches, depth
// test and write off, and the attachments drawn into.
void BuildFullscreenPipelineDesc(PipelineDesc& description, const FullscreenDescription& fullscreen);

} // namespace ke::render
