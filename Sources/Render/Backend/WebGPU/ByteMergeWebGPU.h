// The one-workgroup compute program that merges the partly covered end words of an
// unaligned buffer write on the GPU, so the bytes beside the write keep their contents
// (WebGPU writes and copies whole 32-bit words only). Made on first use; once it failed it
// is not tried again. Render owner thread only.
#pragma once

#include "Render/Backend/WebGPU/WgpuApi.h"

#include <cstdint>

namespace ke::render {

class BackendWebGPU;

class ByteMergeWebGPU
{
public:
  explicit ByteMergeWebGPU(BackendWebGPU& backend) : mBackend(backend) {}
  ByteMergeWebGPU(const ByteMergeWebGPU&) = delete;
  ByteMergeWebGPU& operator=(const ByteMergeWebGPU&) = delete;

  // Writes the bytes of `data` that fall into the end words of [offset, offset + size) on
  // the frame encoder; true when there were none or they were written.
  bool MergeUnalignedEnds(wgpu::WGPUBuffer buffer, uint64_t offset, const uint8_t* data, uint64_t size);
  bool EnsurePipeline();
  // Releases everything made; the device must still exist.
  void Release();

private:
  BackendWebGPU& mBackend;
  wgpu::WGPUComputePipeline mPipeline = nullptr;
  wgpu::WGPUBindGroup mBindGroup = nullptr;
  wgpu::WGPUBuffer mWords = nullptr;
  wgpu::WGPUBuffer mInput = nullptr;
};

} // namespace ke::render
