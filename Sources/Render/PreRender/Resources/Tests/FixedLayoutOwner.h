/*
 * Wraps another RenderResourceInfo and passes its queries straight through, except
 * GetPipelineLayout, which ignores the handle and returns the layout built in the constructor.
 * That layout holds one constant per name, in list order, so code that looks up pipeline uniforms
 * finds the names a test chose. The wrapped object is held by reference and must outlive the
 * wrapper, while the layout is shared and can outlive both.
 */
#pragma once
// Test helper: the Null backend's resource queries with one matched layout for every
// pipeline (the Null backend reflects no programs), so that constant captures have
// uniforms to read: each named uniform is one float.
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/RenderResourceInterfaces.h"

#include <initializer_list>
#include <memory>
#include <vector>

namespace ke::render::test {

class FixedLayoutOwner : public RenderResourceInfo
{
public:
  FixedLayoutOwner(RenderResourceInfo& inner, std::initializer_list<const char*> uniforms) : mInner(inner)
  {
    auto l = std::make_shared<PipelineLayout>();
    l->flags = 8;
    // Entries differ only in their name; a repeated name is added twice, since nothing filters the
    // list.
    for (const char* name : uniforms) l->constants.push_back({name, 13, 1, 0, 0, 1});
    // Filled in through the mutable pointer first, because the member gives only const access to
    // the layout.
    layout = l;
  }
  ResourceHandle AcquireBufferHandle(ResourceIdPair p) override { return mInner.AcquireBufferHandle(p); }
  ResourceHandle AcquireTextureHandle(ResourceIdPair p) override { return mInner.AcquireTextureHandle(p); }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair p) override { return mInner.AcquireSamplerHandle(p); }
  bool DescribePipeline(const ResourceHandle& h, PipelineDescription& d) override
  {
    return mInner.DescribePipeline(h, d);
  }
  bool IsPixelFormatSupported(PixelFormat f) override { return mInner.IsPixelFormatSupported(f); }
  bool DescribeBuffer(const ResourceHandle& h, BufferDescription& d) override { return mInner.DescribeBuffer(h, d); }
  bool DescribeTexture(const ResourceHandle& h, TextureDescription& d) override
  {
    return mInner.DescribeTexture(h, d);
  }
  bool DescribeShader(const ResourceHandle& h, ShaderDescription& d) override { return mInner.DescribeShader(h, d); }
  bool DescribeSampler(const ResourceHandle& h, SamplerDescription& d) override
  {
    return mInner.DescribeSampler(h, d);
  }
  bool ValidatePipelineDescription(const PipelineDescription& d) override
  {
    return mInner.ValidatePipelineDescription(d);
  }
  bool IsRenderTargetReady(const ResourceHandle& h) override { return mInner.IsRenderTargetReady(h); }
  bool DescribeRenderTarget(const ResourceHandle& h, RenderTargetStorageDescription& d,
                            std::vector<ResourceHandle>& t, uint64_t& w) override
  {
    return mInner.DescribeRenderTarget(h, d, t, w);
  }
  // The handle is not looked at, so an invalid one gets the layout too.
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return layout; }

  std::shared_ptr<const PipelineLayout> layout;

private:
  RenderResourceInfo& mInner;
};

} // namespace ke::render::test
