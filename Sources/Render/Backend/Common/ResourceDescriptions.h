// Creation descriptions of backend resources, as a frame carries them for resources made
// while it records and as the backends' reservation reads them. Only the fields the
// recorder checks and costs are named here; the storage bases add what they keep.
#pragma once

#include "Render/Backend/Common/RenderTypes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {

// Buffer usage bit under which a buffer may not be written from nothing.
inline constexpr uint32_t kBufferUsageNoBlankWrite = 0x40000;
// The same bit asks for a persistently mapped store where the device has buffer storage.
inline constexpr uint32_t kBufferUsagePersistentlyMapped = kBufferUsageNoBlankWrite;
// Largest initial-data chunk of a buffer or texture creation.
inline constexpr uint64_t kMaxCreationChunkBytes = 4194304;

struct BufferDataChunk
{
  uint64_t offset = 0;
  std::vector<uint8_t> data;
};

struct BufferDescription
{
  std::string name;
  uint64_t size = 0;
  uint32_t type = 0;        // GfxIBufferType
  uint32_t usageFlags = 0;  // GfxIBufferUsage bits and kBufferUsageNoBlankWrite
  ResourceUsage usage = ResourceUsage::Static;
  std::vector<uint8_t> initialData;
  std::vector<BufferDataChunk> chunks;
  uint8_t readback = 0; // 1: GPU data is copied into it for reading back
};

struct TextureDataChunk
{
  uint64_t offset = 0;
  uint32_t level = 0;
  uint32_t xBegin = 0, xEnd = 0, yBegin = 0, yEnd = 0, zBegin = 0, zEnd = 0;
  std::vector<uint8_t> data;
};

struct TextureDescription
{
  std::string name;
  TextureType type = TextureType::Unknown;
  PixelFormat format = PixelFormat::Unknown;
  ResourceUsage usage = ResourceUsage::Static; // how often the contents change
  uint32_t usageFlags = 0; // GfxITextureUsage bits (attachment, sampled, transfer); 3 added for generated mips
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t layers = 0;
  uint32_t levelCount = 0;
  uint32_t flags = 0; // creators leave it 0; fullscreen sources and readbacks take only 0 or 1
  PixelFormat dataFormat = PixelFormat::Unknown; // format of the initial data
  bool generateMipmaps = false;
  std::vector<uint8_t> initialData;
  std::vector<TextureDataChunk> chunks;
};

struct SamplerDescription
{
  std::string name;
  TextureFiltering filter = TextureFiltering::None;
  TextureWrap wrapU = TextureWrap::ClampToEdge;
  TextureWrap wrapV = TextureWrap::ClampToEdge;
  TextureWrap wrapW = TextureWrap::ClampToEdge;
  CompareFunc compare = CompareFunc::Always;
  float maxAnisotropy = 1.0f;
  uint8_t compareEnable = 0; // depth comparison with `compare`
  SamplerBorderColor borderColor = SamplerBorderColor::BlackTransparentFloat;
};

struct RenderTargetAttachmentDescription
{
  uint64_t attachmentBit = 0; // one RTAttachmentFlags bit
  PixelFormat format = PixelFormat::Unknown;
  uint32_t layer = 0; // the array layer of the attachment texture the target draws into
  uint32_t level = 0; // the mip level it draws into
};

struct RenderTargetDescription
{
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<RenderTargetAttachmentDescription> attachments;
  std::vector<ResourceHandle> attachmentHandles;
};

struct RenderTargetFromAttachmentsDescription
{
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t attachmentMask = 0;
  std::vector<ResourceHandle> attachmentHandles; // one per bit of the mask, lowest bit first
  std::vector<uint32_t> attachmentWords;         // empty or one per attachment
  std::vector<uint32_t> attachmentLayers;        // empty or one per attachment: the array layer it draws into
};

// A stream without its own buffer slot reads from the slot of its index in the list.
inline constexpr uint32_t kStreamSlotAtIndex = 0xFFFFFFFFu;

struct PipelineVertexStream
{
  std::vector<VertexAttribute> attributes;
  uint32_t stride = 0;
  uint32_t perInstance = 0;
  uint32_t slot = kStreamSlotAtIndex;
};

// The vertex buffer slot of stream `index` of a list.
inline uint32_t StreamBufferSlot(const PipelineVertexStream& stream, size_t index) noexcept
{
  return stream.slot == kStreamSlotAtIndex ? uint32_t(index) : stream.slot;
}

inline constexpr uint32_t kMaxSampledSamplers = 4;
inline constexpr uint32_t kMaxSampledUniforms = 12;
inline constexpr uint32_t kMaxSampledMainWords = 128;
inline constexpr uint32_t kMaxSampledSmallWords = 16;

// What a fullscreen effect shader binds: up to 12 named uniforms read from two word areas
// of its pass and up to 4 named input samplers, as the front end fills them for a kind.
struct SampledPipelineParams
{
  struct Sampler
  {
    char name[32] = {};
    SamplerDescription params;
    uint32_t type = 0; // 0 and 1 2D, 2 2D array with depth comparison, 3 cube
    uint32_t arrayCount = 1;
  };
  struct Uniform
  {
    char name[32] = {};
    uint32_t wordCount = 0;
    uint32_t wordOffset = 0;
    uint32_t kind = 0; // 0 float vector, 1 int vector, 2 4x4 float matrix, 3 bool
    uint8_t optional = 0;
  };
  uint32_t effectKind = 0;
  uint32_t samplerCount = 0;
  std::array<Sampler, kMaxSampledSamplers> samplers{};
  uint32_t uniformCount = 0;
  std::array<Uniform, kMaxSampledUniforms> uniforms{};
  uint32_t mainWords = 0;  // kinds 0 and 2
  uint32_t smallWords = 0; // kinds 1 and 3
};

// Asks for a pipeline of a fullscreen effect kind: the backend matches its program against
// the kind's parameters and refuses the pipeline when they do not fit. The backends sit
// below the front end, so the front end hands the parameters in with the kind.
struct SampledPipelineRequest
{
  uint32_t effectKind = 0; // 0: not an effect pipeline
  SampledPipelineParams params;
};

// Bits of a pipeline's flag word. Bits 3 to 6 are the RTAttachmentFlags colour bits: the
// pipeline writes colour targets 0 to 3 (and only those its target has).
inline constexpr uint64_t kPipelineColorWriteBits = 0x78;

struct PipelineBlendState
{
  uint8_t enabled = 0;
  uint8_t writeRed = 1, writeGreen = 1, writeBlue = 1, writeAlpha = 1;
  BlendFactor srcColorFactor = BlendFactor::SrcAlpha;
  BlendFactor dstColorFactor = BlendFactor::OneMinusSrcAlpha;
  BlendOp colorOp = BlendOp::Add;
  BlendFactor srcAlphaFactor = BlendFactor::SrcAlpha;
  BlendFactor dstAlphaFactor = BlendFactor::OneMinusSrcAlpha;
  BlendOp alphaOp = BlendOp::Add;
  std::array<float, 4> constants{}; // for the Constant* factors
};

struct PipelineDescription
{
  std::string name;
  std::vector<PipelineVertexStream> vertexStreams;
  std::vector<ResourceHandle> shaders;
  ResourceHandle renderTarget; // empty when the pipeline names no target
  uint64_t flags = kPipelineColorWriteBits;
  PrimitiveTopology topology = PrimitiveTopology::Triangles;
  uint32_t drawFlag = 0; // the vertex buffer's flag byte, as the front end keeps it
  // Raster state. GL takes the slope scale as its offset factor and the constant as units.
  uint8_t depthBiasEnable = 0;
  CullMode cullMode = CullMode::None;
  GfxFrontFaceWinding frontFace = GfxFrontFaceWinding::CounterClockwise;
  float depthBiasConstant = 0.0f;
  float depthBiasClamp = 0.0f;
  float depthBiasSlopeScale = 0.0f;
  PipelineBlendState blend;
  // Depth-stencil state; the test only runs on a target with a depth (or stencil) attachment.
  uint8_t depthTestEnable = 1;
  CompareFunc depthCompare = CompareFunc::Lequal;
  uint8_t depthWrite = 1;
  uint8_t stencilEnable = 0;
  StencilParams stencilFront;
  StencilParams stencilBack;
  std::array<PixelFormat, 4> colorFormats{}; // of the target's Color0 to Color3, Unknown when absent
  PixelFormat depthFormat = PixelFormat::Unknown;
  uint32_t targetWord = 0;
  std::shared_ptr<const SampledPipelineRequest> sampledRequest; // set for fullscreen effect pipelines
};

// Equal when everything a backend builds from is equal: shader and target ids, flag word,
// streams, raster, blend and depth-stencil state, topology, formats and the two words
// beside them. Name and sampled request are not compared. Floats compare by bit pattern
// with -0 taken as +0, so a NaN matches itself.
bool operator==(const PipelineDescription& a, const PipelineDescription& b) noexcept;

struct ShaderDescription
{
  ShaderType stage = ShaderType::Unknown;
  std::string source;
  std::string name;
};

// The outcome of CheckTextureDescription.
struct TextureDescriptionCheck
{
  TextureDescription normalised; // without its initial data
  uint32_t levelCount = 0;
  uint64_t fullSize = 0;
  uint64_t initialDataSize = 0;
};

// Checks and normalises a texture description: type, sizes, cube rules, level count, the
// full size in the texture's format and, when wanted, the initial data size in the data
// format. Block counts round up, so a level smaller than a block still takes one block.
bool CheckTextureDescription(const TextureDescription& description, PixelFormat dataFormat, bool wantInitialDataSize,
                             bool generateMipmaps, TextureDescriptionCheck& out);

// The chunk split a texture creation's initial data must follow, and the buffer rules.
bool CheckTextureInitialData(const TextureDescription& description);
bool CheckBufferInitialData(const BufferDescription& description);

} // namespace ke::render
