// The backend's internal blit programs: the colour, depth and bit-by-bit stencil blit
// pipelines per destination format, with the shader modules, bind group layouts and
// samplers they share. Each family is made on first use; a shader module Dawn refuses (by
// its error scope's verdict) is tried again at the next request, while a family's layouts
// and a format's pipeline that failed stay failed. Render owner thread only. The draws
// with them are the backend's (BlitsWebGPU.cpp).
#pragma once

#include "Render/Backend/WebGPU/WgpuApi.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ke::render {

class BackendWebGPU;

class BlitPipelinesWebGPU
{
public:
  explicit BlitPipelinesWebGPU(BackendWebGPU& backend) : mBackend(backend) {}
  BlitPipelinesWebGPU(const BlitPipelinesWebGPU&) = delete;
  BlitPipelinesWebGPU& operator=(const BlitPipelinesWebGPU&) = delete;

  // The pipeline for this destination format; false (out null) when it cannot be made.
  bool EnsureBlitPipeline(uint32_t format, wgpu::WGPURenderPipeline& out);
  bool EnsureDepthBlitPipeline(uint32_t format, bool depthSource, wgpu::WGPURenderPipeline& out);
  // The nine stencil pipelines (all bits, then one per bit); false unless all nine exist.
  bool EnsureStencilBlitPipelines(uint32_t format, const std::array<wgpu::WGPURenderPipeline, 9>*& out);
  // Releases everything made; the device must still exist.
  void Release();

  // What the draws bind; null until the family's first Ensure call made it.
  wgpu::WGPUBindGroupLayout ColourGroupLayout() const noexcept { return mBlitGroupLayout; }
  wgpu::WGPUSampler Sampler(bool linear) const noexcept { return linear ? mLinearSampler : mNearestSampler; }
  wgpu::WGPUBindGroupLayout DepthGroupLayout(bool depthSource) const noexcept
  {
    return depthSource ? mDepthGroupLayout : mFloatGroupLayout;
  }
  wgpu::WGPUBindGroupLayout StencilGroupLayout() const noexcept { return mStencilGroupLayout; }

private:
  wgpu::WGPUShaderModule CreateInternalModule(const std::string& wgsl, const char* label);
  wgpu::WGPUBindGroupLayout CreateInternalGroupLayout(const char* label, const wgpu::WGPUBindGroupLayoutEntry* entries,
                                                      size_t count, wgpu::WGPUPipelineLayout& pipelineLayout);
  bool CreateModuleOnce(wgpu::WGPUShaderModule& module, const std::string& wgsl, const char* label,
                        const char* scopeLabel);
  void ReleaseLayouts(wgpu::WGPUBindGroupLayout& group, wgpu::WGPUPipelineLayout& layout);

  BackendWebGPU& mBackend;
  wgpu::WGPUShaderModule mBlitModule = nullptr, mDepthBlitModule = nullptr, mStencilBlitModule = nullptr;
  wgpu::WGPUBindGroupLayout mBlitGroupLayout = nullptr, mDepthGroupLayout = nullptr, mFloatGroupLayout = nullptr,
                            mStencilGroupLayout = nullptr;
  wgpu::WGPUPipelineLayout mBlitPipelineLayout = nullptr, mDepthPipelineLayout = nullptr,
                           mFloatPipelineLayout = nullptr, mStencilPipelineLayout = nullptr;
  wgpu::WGPUSampler mLinearSampler = nullptr, mNearestSampler = nullptr;
  std::vector<std::pair<uint32_t, wgpu::WGPURenderPipeline>> mBlitPipelines;
  std::vector<std::pair<uint32_t, wgpu::WGPURenderPipeline>> mDepthBlitPipelines;
  std::vector<std::pair<uint32_t, wgpu::WGPURenderPipeline>> mDepthWritePipelines;
  std::vector<std::pair<uint32_t, std::array<wgpu::WGPURenderPipeline, 9>>> mStencilBlitPipelines;
};

} // namespace ke::render
