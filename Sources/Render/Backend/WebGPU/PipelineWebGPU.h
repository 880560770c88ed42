// WebGPU pipelines: the binding layout of group 0 joined from the translation's binding
// declarations and the reflection, the vertex buffer layouts of a description's streams,
// the pipeline storage that holds both with its two shader modules, and the render
// pipeline variants (one per attachment-format key) that draws and preparation ask for.
// Also the labelled validation error scope every WebGPU creation of the backend opens.
#pragma once

#include "Render/Backend/Common/SampledPipeline.h"
#include "Render/Backend/Common/ShaderTranslation.h"
#include "Render/Backend/Common/StorageBases.h"
#include "Render/Backend/WebGPU/WgpuApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke::render {

class BackendWebGPU;
struct PipelineLayout;
struct WgpuTable;

enum class PipelineState : uint32_t { Translating = 0, Ready = 1, Failed = 2 };

enum class BindingEntryKind : uint8_t { UniformBuffer = 0, Texture = 1, Sampler = 2 };

struct BindingLayoutEntry
{
  std::string name;
  uint32_t binding = 0;
  uint8_t kind = 0; // BindingEntryKind
  uint32_t unit = 0;
  uint32_t size = 0; // uniform buffers: the block's bytes, the minimum binding size
  bool dynamic = false;
  uint32_t textureOrdinal = 0;
  uint8_t viewDimension = 1; // 0 1D, 1 2D, 2 2D array, 3 cube, 4 cube array, 5 3D
  uint8_t sampleKind = 0;    // 0 float, 1 depth, 2 signed integer, 3 unsigned integer
  bool comparison = false;
};

struct BindingLayout
{
  std::vector<BindingLayoutEntry> entries; // by binding number
  uint32_t uniformBufferCount = 0;
  uint32_t textureCount = 0;
  uint32_t dynamicUniformBufferCount = 0;
};

// False with one message in `error` when WebGPU cannot bind what the shaders declare.
bool BuildBindingLayout(const TranslatedShaderPair& result, uint32_t dynamicLimit, BindingLayout& layout,
                        std::string& error);

// The constants and blocks draw capture asks the front end for, from a validated plan:
// block members are filled with their block (the loose uniforms included, which WebGPU
// binds as the stage blocks), only standalone constants (textures) are asked for alone.
// Null when the plan is beyond what a recorded draw can carry.
std::shared_ptr<const PipelineLayout> BuildConstantLayout(const ShaderBindingPlan& plan);

// The WebGPU vertex input of a pipeline. The layouts point into `attributes`.
struct WebGPUVertexLayout
{
  std::vector<wgpu::WGPUVertexAttribute> attributes;
  std::vector<wgpu::WGPUVertexBufferLayout> layouts; // slots 0 to the highest used
  bool valid = false;
  const char* error = nullptr; // a static text; null when valid
};

bool BuildWebGPUVertexLayout(const std::vector<PipelineVertexStream>& streams, const ShaderBindingPlan& plan,
                             WebGPUVertexLayout& out);

// What a render pipeline adds to a pipeline storage.
struct PipelineVariantKey
{
  uint32_t colorFormats[4] = {0, 0, 0, 0};
  uint32_t depthFormat = 0;
  uint32_t sampleCount = 1;
  uint16_t unfilterableMask = 0;
  uint32_t stripIndexFormat = 0;

  bool operator==(const PipelineVariantKey& o) const noexcept
  {
    return colorFormats[0] == o.colorFormats[0] && colorFormats[1] == o.colorFormats[1] &&
           colorFormats[2] == o.colorFormats[2] && colorFormats[3] == o.colorFormats[3] &&
           depthFormat == o.depthFormat && sampleCount == o.sampleCount && unfilterableMask == o.unfilterableMask &&
           stripIndexFormat == o.stripIndexFormat;
  }
};

// One render pipeline with its layouts, shared by every storage whose shaders and state
// serialise to the same cache key.
struct PipelineVariantRecord
{
  PipelineVariantRecord(const WgpuTable& api, std::string name) : api(api), label(std::move(name)) {}
  ~PipelineVariantRecord();
  PipelineVariantRecord(const PipelineVariantRecord&) = delete;
  PipelineVariantRecord& operator=(const PipelineVariantRecord&) = delete;

  const WgpuTable& api;
  std::string label;
  wgpu::WGPUBindGroupLayout bindGroupLayout = nullptr;
  wgpu::WGPUPipelineLayout pipelineLayout = nullptr;
  wgpu::WGPURenderPipeline renderPipeline = nullptr;
  bool failed = false;
  uint64_t lastUsedFrame = 0;
};

struct PipelineVariantEntry
{
  PipelineVariantKey key;
  std::shared_ptr<PipelineVariantRecord> record;
};

// The backend's variant cache: cache-key bytes to the shared record.
using VariantCacheMap = std::unordered_map<std::string, std::shared_ptr<PipelineVariantRecord>>;

// The matched layout of a built-in pass pipeline.
using SampledPipeline = SampledPipelineLayout;

class PipelineStorageWebGPU final : public PipelineBase
{
public:
  PipelineStorageWebGPU(BackendWebGPU& backend, const PipelineDescription& description, ResourceStorage* vertexShader,
                        ResourceStorage* fragmentShader, ResourceStorage* target, const char* name,
                        uint64_t translationKey);
  ~PipelineStorageWebGPU() override;

  PipelineState state = PipelineState::Translating;
  const uint64_t translationKey;
  BindingLayout bindingLayout;
  std::shared_ptr<const ShaderBindingPlan> bindingPlan;
  std::shared_ptr<const PipelineLayout> constantLayout; // set with bindingPlan, never changed after
  wgpu::WGPUShaderModule vertexModule = nullptr;
  wgpu::WGPUShaderModule fragmentModule = nullptr;
  WebGPUVertexLayout vertexLayout;
  std::vector<PipelineVariantEntry> variants;
  std::unique_ptr<SampledPipeline> sampledPipeline;

private:
  BackendWebGPU& mOwner;
};

// Raw little-endian bytes of everything that goes into the render pipeline descriptor:
// shader identity, state (the engine's enum values), vertex layouts and the key.
std::string MakeVariantCacheKey(const PipelineStorageWebGPU& storage, const PipelineVariantKey& key);

// Opens a validation error scope; closing it hands the verdict to OnErrorScope, which
// logs "WebGPU: {label}: {message}" when there was an error.
class ScopedErrorScope
{
public:
  ScopedErrorScope(const WgpuTable& api, wgpu::WGPUDevice device, std::string label);
  ~ScopedErrorScope();
  // Pops the scope now and waits for its verdict (the device answers at once); true
  // when nothing was wrong. The destructor then does nothing.
  bool CloseAndWait(wgpu::WGPUInstance instance);
  ScopedErrorScope(const ScopedErrorScope&) = delete;
  ScopedErrorScope& operator=(const ScopedErrorScope&) = delete;

private:
  const WgpuTable& mApi;
  wgpu::WGPUDevice mDevice;
  std::string mLabel;
  bool mOpen = false;
};

// The WebGPU enum of an engine value (the tables the variants use).
uint32_t ToWGPUStencilOperation(StencilOp op) noexcept;
uint32_t ToWGPUBlendFactor(BlendFactor factor) noexcept;
uint32_t ToWGPUBlendOperation(BlendOp op) noexcept;
uint32_t ToWGPUCullMode(CullMode mode) noexcept;
// 0 for a topology WebGPU lacks (triangle fans).
uint32_t ToWGPUPrimitiveTopology(PrimitiveTopology topology) noexcept;

} // namespace ke::render
