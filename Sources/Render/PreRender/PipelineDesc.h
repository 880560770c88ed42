// The full description of a graphics pipeline as the front end builds it for a draw or a
// fullscreen pass: shaders, target, vertex layout and every fixed-function block. The
// pipeline-state cache keys on it, so equality and hash agree: floats compare by bit
// pattern with -0 taken as +0 (the records refuse non-finite values when read, and a NaN
// that does get in still matches itself instead of missing the cache for ever).
#pragma once

#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/RenderParams.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ke::render {

// One vertex attribute of a pipeline's stream; the last field is the stream's own flag.
struct PipelineVertexAttribute
{
  VertexSemantic semantic = VertexSemantic::Unknown;
  GfxVertexComponentFormat format = GfxVertexComponentFormat::Unknown;
  uint32_t offset = 0;
  uint8_t flag = 1;
};

struct PipelineVertexStreamLayout
{
  std::vector<PipelineVertexAttribute> attributes;
  uint64_t stride = 0; // bytes
  uint32_t streamWord = 0;
  uint8_t perInstance = 0;
};

struct PipelineRasterizerState
{
  uint8_t polygonOffsetEnable = 0;
  CullMode cullMode = CullMode::None;
  GfxFrontFaceWinding frontFace = GfxFrontFaceWinding::CounterClockwise;
  float polygonOffsetFactor = 0.0f;
  float polygonOffsetClamp = 0.0f; // the backend's; GL ignores it
  float polygonOffsetUnits = 0.0f;
};

inline constexpr uint64_t kAllAttachmentBits = ~uint64_t(0);

struct PipelineDesc
{
  std::array<uint64_t, 2> shaders{}; // ids of the vertex and fragment shader handles
  uint64_t target = 0;               // id of the render target's handle
  uint64_t attachmentMask = kAllAttachmentBits;
  std::vector<PipelineVertexStreamLayout> vertexStreams;
  PipelineRasterizerState rasterizer;
  BlendParameters blend;
  DepthStencilParameters depthStencil;
  PrimitiveTopology topology = PrimitiveTopology::Triangles;
  uint8_t drawFlag = 0;
  std::array<uint32_t, 4> colorFormats{};
  uint32_t depthFormat = 0;
  uint32_t targetWord = 0;
};

bool PipelineDescEquals(const PipelineDesc& a, const PipelineDesc& b) noexcept;
// The blend block under the same float rule.
bool BlendParamsEqual(const BlendParameters& a, const BlendParameters& b) noexcept;

struct PipelineDescHash
{
  size_t operator()(const PipelineDesc& desc) const noexcept;
};

struct PipelineDescEqual
{
  bool operator()(const PipelineDesc& a, const PipelineDesc& b) const noexcept { return PipelineDescEquals(a, b); }
};

// The backend's creation description of `desc`: streams, topology, raster and blend state,
// the colour bits of the attachment mask as colour-write flags, depth test, compare and
// write (Always and no write while the test is off), the stencil test and faces
// (pass-through while it is off) and the target formats. Shaders and name are the creator's.
PipelineDescription ToPipelineDescription(const PipelineDesc& desc, const ResourceHandle& renderTarget);

} // namespace ke::render
