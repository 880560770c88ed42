// The render enumerations and records shared by every render folder (recorder, replay
// core, backends, front end), and the render thread-locals the frame driver and the
// studio's render phases set. The enums the type registry names live in BackendEnums.h
// and Render/PreRender/RenderEnums.h (header-only, registered by the type library); this
// header gives them the names the render code uses and adds the records beside them.
#pragma once

#include "Core/Image/PixelFormat.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/RenderEnums.h"

#include <cstdint>

namespace ke::render {

// Vertex attribute semantics: the registry's GfxVertexComponent items, 0 Unknown .. 14 Data4.
using VertexSemantic = GfxVertexComponent;
// Shader constant data types, 0 Unknown .. 42 AccelerationStructure.
using ShaderDataType = GfxShaderResourceType;

inline constexpr uint32_t kMaxClearValues = 5;
inline constexpr uint32_t kMaxVertexAttributes = 16;

// Per-face stencil state, seven 32-bit fields in this order.
struct StencilParams
{
  StencilOp failOp = StencilOp::Keep;
  StencilOp passOp = StencilOp::Keep;
  StencilOp depthFailOp = StencilOp::Keep;
  CompareFunc compareOp = CompareFunc::Always;
  uint32_t compareMask = 0xFFFFFFFFu;
  uint32_t writeMask = 0xFFFFFFFFu;
  uint32_t reference = 0;
};
static_assert(sizeof(StencilParams) == 28);

// One vertex attribute of a stream: four 32-bit words.
struct VertexAttribute
{
  VertexSemantic semantic = VertexSemantic::Unknown;
  GfxVertexComponentFormat format = GfxVertexComponentFormat::Unknown;
  uint32_t offset = 0;
  uint32_t normalized = 0;
};
static_assert(sizeof(VertexAttribute) == 16);

// One vertex or index stream of a draw as the front end describes it: the fields draw
// capture reads.
struct StreamDescription
{
  ResourceIdPair buffer;           // both halves of the id and the serial non-zero
  uint32_t baseOffset = 0;         // bytes
  const VertexAttribute* attributes = nullptr;
  uint32_t attributeCount = 0;     // 1..16
  uint64_t stride = 0;             // bytes, at most 0xFFFFFFFF
  uint32_t streamWord = 0;
  uint32_t perInstance = 0;
};

// The leading fields of the front end's render-target record: what the recorder reads of
// a target. The front end's RenderTarget starts with this record.
struct RenderTargetRecord
{
  ResourceHandle handle;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t attachmentMask = 0; // RTAttachmentFlags bits
  uint64_t targetStamp = 0;
};

// Vertex attribute formats and semantics.
uint32_t VertexFormatComponentCount(GfxVertexComponentFormat format) noexcept; // per location, 0-4
uint32_t VertexFormatSize(GfxVertexComponentFormat format) noexcept;           // bytes; 0 when unknown
// "v_position0" .. "v_data4" to their semantic; Unknown for null or any other name.
VertexSemantic VertexSemanticFromName(const char* attributeName) noexcept;
// The attribute name of a semantic; null for Unknown, Index and anything above Data4.
const char* VertexSemanticToAttributeName(VertexSemantic semantic) noexcept;
// "Unknown", "Index", "Position0" .. "Data4"; "" above 14.
const char* VertexSemanticName(VertexSemantic semantic) noexcept;
// "Unknown", "Bool", .. "AccelerationStructure" for 0-42; "" otherwise.
const char* ShaderDataTypeName(ShaderDataType type) noexcept;
// "Vertex" .. "Callable" for 1 to 9, "MAX_ENUM" otherwise.
const char* ShaderStageToString(ShaderType stage) noexcept;

// Display name of a render stage (1 "Voxel color" .. 23 "God rays composite");
// "Unlabelled draw" for any other value.
const char* GetRenderStageName(uint32_t renderStage) noexcept;

// Name of one RTAttachmentFlags bit ("Depth" .. "Color3"), "MAX_BIT" for anything else.
const char* AttachmentBitName(uint64_t attachmentBit) noexcept;

// The render stages the recorder itself sets around voxel draws.
inline constexpr uint32_t kRenderStageVoxelColor = 1;
inline constexpr uint32_t kRenderStageShadowDepth = 2;

// The calling thread's current render stage (0 when none).
uint32_t GetCurrentRenderStage() noexcept;
void SetCurrentRenderStage(uint32_t renderStage) noexcept;

// The calling thread's frame-stage value, set by the frame driver per stage of a frame.
uint32_t GetFrameStage() noexcept;
void SetFrameStage(uint32_t frameStage) noexcept;

// Sets the thread's render stage for a scope and restores the previous one.
class ScopedRenderStage
{
public:
  explicit ScopedRenderStage(uint32_t renderStage) noexcept : mPrevious(GetCurrentRenderStage())
  {
    SetCurrentRenderStage(renderStage);
  }
  ~ScopedRenderStage() { SetCurrentRenderStage(mPrevious); }
  ScopedRenderStage(const ScopedRenderStage&) = delete;
  ScopedRenderStage& operator=(const ScopedRenderStage&) = delete;

private:
  uint32_t mPrevious;
};

// Sets the thread's frame-stage value for a scope and restores the previous one.
class ScopedFrameStage
{
public:
  explicit ScopedFrameStage(uint32_t frameStage) noexcept : mPrevious(GetFrameStage()) { SetFrameStage(frameStage); }
  ~ScopedFrameStage() { SetFrameStage(mPrevious); }
  ScopedFrameStage(const ScopedFrameStage&) = delete;
  ScopedFrameStage& operator=(const ScopedFrameStage&) = delete;

private:
  uint32_t mPrevious;
};

// Bytes of one pixel, or of one block for the block-compressed formats; 0 for Unknown.
uint64_t PixelFormatBlockBytes(PixelFormat format) noexcept;
// Block footprint in pixels; 1 x 1 x 1 for whole-pixel formats. No format has 3D blocks.
struct PixelBlockSize
{
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth = 1;
};
PixelBlockSize PixelFormatBlockSize(PixelFormat format) noexcept;

} // namespace ke::render
