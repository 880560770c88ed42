// The graphics pipeline description under construction for the next draw and the cache
// from complete descriptions to backend pipelines. Setters compare before they write and
// raise the dirty flag only on a real change, so a run of draws with one state asks for
// the current pipeline without hashing anything.
#pragma once

#include "Render/PreRender/PipelineDesc.h"

#include <array>
#include <span>
#include <string>
#include <unordered_map>

namespace ke::render {

class PreRender;
struct RenderTargetInfo;

class GraphicsPipelineStateObject
{
public:
  // `preRender` is the one pipelines are validated and created through.
  explicit GraphicsPipelineStateObject(std::string name, PreRender* preRender = nullptr);
  ~GraphicsPipelineStateObject();
  GraphicsPipelineStateObject(const GraphicsPipelineStateObject&) = delete;
  GraphicsPipelineStateObject& operator=(const GraphicsPipelineStateObject&) = delete;

  // stage 0 vertex, 1 fragment; other stages are ignored.
  void SetShader(uint32_t stage, const ResourceHandle& handle);
  void SetRenderTarget(const ResourceHandle& handle);
  void SetVertexLayout(std::span<const StreamDescription> streams);
  // Colour, depth formats and the target word of `targetInfo`; zeros without one.
  void SetTargetFormats(const RenderTargetInfo* targetInfo);
  void SetBlendParams(const BlendParameters& params);
  void SetDepthStencilParams(const DepthStencilParameters& params);
  void SetAttachmentMask(uint64_t mask);
  void SetCullMode(CullMode mode);
  void SetTopology(PrimitiveTopology topology);
  void SetDrawFlag(uint8_t flag);

  // The pipeline for the description, or the process-wide empty handle.
  const ResourceHandle& GetPipeline();
  std::string BuildPipelineName() const;
  // Drops (and releases) every cached pipeline whose description names `target`, clears
  // the current pipeline and raises the dirty flag; the number dropped.
  size_t ReleaseTargetPipelines(const ResourceHandle& target);

  const PipelineDesc& GetDesc() const noexcept { return mDesc; }
  bool IsDirty() const noexcept { return mDirty; }
  size_t GetCacheSize() const noexcept { return mCache.size(); }
  const std::string& GetName() const noexcept { return mName; }

private:
  using Cache = std::unordered_map<PipelineDesc, ResourceHandle, PipelineDescHash, PipelineDescEqual>;

  PreRender& Pre() const;
  // Holds its own reference on `handle` in `slot` and writes its id (0 when not alive).
  bool Hold(ResourceHandle& slot, uint64_t& id, const ResourceHandle& handle);

  std::string mName;
  PreRender* mPreRender;
  const ResourceHandle* mCurrent = nullptr;
  Cache mCache;
  PipelineDesc mDesc;
  std::array<ResourceHandle, 2> mShaderHandles;
  ResourceHandle mTargetHandle;
  bool mDirty = true;
};

} // namespace ke::render
