// The two backend interfaces usable from any thread: RenderResourceFactory (reservation
// and deferred creation of resources) and RenderResourceInfo (read-only queries on
// resources and formats). The recorder reserves through the first and resolves draw
// resources through the second; BackendBase implements both once for every backend.
// Operations beyond the recorder's own needs answer a refusal unless a backend overrides
// them, so a stand-in (a test's resolver) implements only what it is asked for.
#pragma once

#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/Backend/Common/StorageBases.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ke::render {

struct PipelineLayout; // the effects layer's matched pipeline layout

class RenderResourceInfo
{
public:
  virtual ~RenderResourceInfo() = default;
  // A new reference from the kind's table; empty when stale.
  virtual ResourceHandle AcquireBufferHandle(ResourceIdPair idPair) = 0;
  virtual ResourceHandle AcquireTextureHandle(ResourceIdPair idPair) = 0;
  virtual ResourceHandle AcquireSamplerHandle(ResourceIdPair idPair) = 0;
  virtual bool DescribePipeline(const ResourceHandle&, PipelineDescription&) { return false; }
  virtual bool IsPixelFormatSupported(PixelFormat) { return false; }
  virtual bool DescribeBuffer(const ResourceHandle&, BufferDescription&) { return false; }
  virtual bool DescribeTexture(const ResourceHandle&, TextureDescription&) { return false; }
  virtual bool DescribeShader(const ResourceHandle&, ShaderDescription&) { return false; }
  virtual bool DescribeSampler(const ResourceHandle&, SamplerDescription&) { return false; }
  virtual bool ValidatePipelineDescription(const PipelineDescription&) { return false; }
  virtual bool IsRenderTargetReady(const ResourceHandle&) { return false; }
  virtual bool DescribeRenderTarget(const ResourceHandle&, RenderTargetStorageDescription&,
                                    std::vector<ResourceHandle>&, uint64_t&)
  {
    return false;
  }
  // The matched layout of a pipeline, as draw capture binds it; null when none.
  virtual std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle& pipeline) = 0;
};

class RenderResourceFactory
{
public:
  virtual ~RenderResourceFactory() = default;
  // A pending entry for the description in the kind's table; empty when refused.
  virtual ResourceHandle ReserveRenderTarget(const RenderTargetDescription& description) = 0;
  virtual ResourceHandle ReserveRenderTargetFromAttachments(const RenderTargetFromAttachmentsDescription& d) = 0;
  virtual ResourceHandle ReservePipeline(const PipelineDescription& description) = 0;
  virtual bool IsGpuBackend() { return false; }
  virtual ResourceHandle ReserveBuffer(const BufferDescription& description) = 0;
  virtual ResourceHandle ReserveTexture(const TextureDescription& description) = 0;
  virtual ResourceHandle ReserveShader(const ShaderDescription& description) = 0;
  virtual ResourceHandle ReserveSampler(const SamplerDescription& description) = 0;
  // Reserve, then queue the creation for the render owner; the handle is usable at once.
  virtual ResourceHandle CreateRenderTargetFromAttachmentsDeferred(RenderTargetFromAttachmentsDescription) { return {}; }
  virtual ResourceHandle CreateRenderTargetDeferred(RenderTargetDescription) { return {}; }
  virtual ResourceHandle CreatePipelineDeferred(PipelineDescription) { return {}; }
  virtual ResourceHandle CreateTextureDeferred(TextureDescription) { return {}; }
  virtual ResourceHandle CreateShaderDeferred(ShaderDescription) { return {}; }
  virtual ResourceHandle CreateBufferDeferred(BufferDescription) { return {}; }
  virtual ResourceHandle CreateSamplerDeferred(SamplerDescription) { return {}; }
};

} // namespace ke::render
