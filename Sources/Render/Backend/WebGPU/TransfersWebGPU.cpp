// Buffer writes, copies and the synchronous read. WebGPU takes queue writes and copies in
// whole 32-bit words only: an unaligned write has its aligned middle written directly and
// its one or two partly covered end words merged on the GPU by a one-workgroup compute
// program, so the bytes beside the write keep their GPU contents.
#include "Core/Log/Log.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

constexpr const char* kByteMergeWgsl =
    "@group(0) @binding(0) var<storage, read_write> words : array<u32, 2>;\n"
    "@group(0) @binding(1) var<storage, read> merge : array<u32, 4>; // bytes of word 0 and 1, then their masks\n"
    "@compute @workgroup_size(1) fn mergeBytes() {\n"
    "  for (var i = 0u; i < 2u; i++) {\n"
    "    words[i] = (words[i] & ~merge[2u + i]) | (merge[i] & merge[2u + i]);\n"
    "  }\n"
    "}\n";

// offset + size inside the buffer, computed without wrapping.
bool InsideBuffer(const BufferStorageWebGPU& buffer, uint64_t offset, uint64_t size)
{
  const uint64_t limit = buffer.AllocatedSize();
  return offset <= limit && size <= limit - offset;
}

} // namespace

bool BackendWebGPU::WriteBuffer(BufferBase* base, uint64_t offset, const void* data, uint64_t size, uint32_t)
{
  if (!data) return true;
  auto* buffer = static_cast<BufferStorageWebGPU*>(base);
  if (!buffer || !buffer->Buffer() || !mQueue) return false;
  if (!InsideBuffer(*buffer, offset, size) || size > SIZE_MAX) {
    if (ReportOnce("buffer write outside", buffer->Name()))
      KE_LOG_WARN("WebGPU: buffer write into {} lies outside the buffer (offset {}, {} bytes) and is skipped",
                  buffer->Name(), offset, size);
    return false;
  }
  SubmitFrameEncoder();
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (offset % 4 == 0 && size % 4 == 0) {
    mApi->QueueWriteBuffer(mQueue, buffer->Buffer(), offset, bytes, size_t(size));
    return true;
  }
  const uint64_t start = (offset + 3) & ~uint64_t(3);
  const uint64_t end = (offset + size) & ~uint64_t(3);
  if (end > start) mApi->QueueWriteBuffer(mQueue, buffer->Buffer(), start, bytes + (start - offset), size_t(end - start));
  if (MergeUnalignedEnds(buffer->Buffer(), offset, bytes, size)) return true;
  if (ReportOnce("unaligned buffer write", buffer->Name()))
    KE_LOG_ERROR("WebGPU: the ends of an unaligned write into buffer {} (offset {}, {} bytes) were not written",
                 buffer->Name(), offset, size);
  return false;
}

bool BackendWebGPU::MergeUnalignedEnds(WGPUBuffer target, uint64_t offset, const uint8_t* data, uint64_t size)
{
  const uint64_t end = offset + size;
  uint64_t words[2];
  size_t count = 0;
  if (offset % 4 != 0) words[count++] = offset & ~uint64_t(3);
  if (end % 4 != 0) {
    const uint64_t last = end & ~uint64_t(3);
    if (count == 0 || words[0] != last) words[count++] = last;
  }
  if (count == 0) return true;
  if (!EnsureByteMergePipeline()) return false;
  uint32_t block[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < count; ++i)
    for (uint32_t k = 0; k < 4; ++k) {
      const uint64_t at = words[i] + k;
      if (at < offset || at >= end) continue;
      block[i] |= uint32_t(data[at - offset]) << (8 * k);
      block[2 + i] |= 0xFFu << (8 * k);
    }
  mApi->QueueWriteBuffer(mQueue, mMergeInput, 0, block, sizeof(block));
  WGPUCommandEncoder encoder = FrameEncoder();
  if (!encoder) return false;
  for (size_t i = 0; i < count; ++i)
    mApi->CommandEncoderCopyBufferToBuffer(encoder, target, words[i], mMergeWords, 4 * i, 4);
  WGPUComputePassEncoder pass = mApi->CommandEncoderBeginComputePass(encoder, nullptr);
  mApi->ComputePassEncoderSetPipeline(pass, mMergePipeline);
  mApi->ComputePassEncoderSetBindGroup(pass, 0, mMergeBindGroup, 0, nullptr);
  mApi->ComputePassEncoderDispatchWorkgroups(pass, 1, 1, 1);
  mApi->ComputePassEncoderEnd(pass);
  mApi->ComputePassEncoderRelease(pass);
  for (size_t i = 0; i < count; ++i)
    mApi->CommandEncoderCopyBufferToBuffer(encoder, mMergeWords, 4 * i, target, words[i], 4);
  SubmitFrameEncoder();
  return true;
}

bool BackendWebGPU::EnsureByteMergePipeline()
{
  if (mMergeBindGroup) return true;
  if (mMergeFailed || !mGpuDevice) return false; // an earlier attempt failed: no retry
  mMergeFailed = true;
  {
    ScopedErrorScope scope(*mApi, mGpuDevice, "internal byte merge");
    WGPUShaderSourceWGSL source;
    source.chain.sType = SType::ShaderSourceWGSL;
    source.code = WGPUStringView{kByteMergeWgsl, std::strlen(kByteMergeWgsl)};
    WGPUShaderModuleDescriptor md;
    md.nextInChain = &source.chain;
    md.label = MakeView("Byte merge");
    WGPUShaderModule module = mApi->DeviceCreateShaderModule(mGpuDevice, &md);
    WGPUComputePipelineDescriptor pd;
    pd.label = MakeView("Byte merge");
    pd.compute.module = module;
    pd.compute.entryPoint = MakeView("mergeBytes");
    mMergePipeline = module ? mApi->DeviceCreateComputePipeline(mGpuDevice, &pd) : nullptr;
    if (module) mApi->ShaderModuleRelease(module);
    // Dawn gives an error object for a refused pipeline: the scope decides. A failure
    // stays failed.
    if (!scope.CloseAndWait(mInstance) && mMergePipeline) {
      mApi->ComputePipelineRelease(mMergePipeline);
      mMergePipeline = nullptr;
    }
  }
  if (!mMergePipeline) return false;
  WGPUBufferDescriptor wd;
  wd.label = MakeView("Byte merge words");
  wd.usage = BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc;
  wd.size = 8;
  mMergeWords = mApi->DeviceCreateBuffer(mGpuDevice, &wd);
  WGPUBufferDescriptor id;
  id.label = MakeView("Byte merge input");
  id.usage = BufferUsage::Storage | BufferUsage::CopyDst;
  id.size = 16;
  mMergeInput = mApi->DeviceCreateBuffer(mGpuDevice, &id);
  if (!mMergeWords || !mMergeInput) return false;
  WGPUBindGroupLayout layout = mApi->ComputePipelineGetBindGroupLayout(mMergePipeline, 0);
  WGPUBindGroupEntry entries[2];
  entries[0].binding = 0;
  entries[0].buffer = mMergeWords;
  entries[0].size = 8;
  entries[1].binding = 1;
  entries[1].buffer = mMergeInput;
  entries[1].size = 16;
  WGPUBindGroupDescriptor bd;
  bd.label = MakeView("Byte merge");
  bd.layout = layout;
  bd.entryCount = 2;
  bd.entries = entries;
  mMergeBindGroup = layout ? mApi->DeviceCreateBindGroup(mGpuDevice, &bd) : nullptr;
  if (layout) mApi->BindGroupLayoutRelease(layout);
  mMergeFailed = mMergeBindGroup == nullptr;
  return mMergeBindGroup != nullptr;
}

bool BackendWebGPU::CopyBuffer(BufferBase* sourceBase, uint64_t sourceOffset, BufferBase* destinationBase,
                               uint64_t destinationOffset, uint64_t size)
{
  auto* source = static_cast<BufferStorageWebGPU*>(sourceBase);
  auto* destination = static_cast<BufferStorageWebGPU*>(destinationBase);
  if (!source || !destination || !source->Buffer() || !destination->Buffer()) return false;
  if (sourceOffset % 4 != 0 || destinationOffset % 4 != 0 || size % 4 != 0) {
    if (ReportOnce("unaligned buffer copy", destination->Name()))
      KE_LOG_WARN("WebGPU: buffer copy into {} is not 4-byte aligned and is skipped", destination->Name());
    return false;
  }
  if (!InsideBuffer(*source, sourceOffset, size) || !InsideBuffer(*destination, destinationOffset, size)) {
    if (ReportOnce("buffer copy outside", destination->Name()))
      KE_LOG_WARN("WebGPU: buffer copy into {} lies outside a buffer and is skipped", destination->Name());
    return false;
  }
  WGPUCommandEncoder encoder = FrameEncoder();
  if (!encoder) return false;
  mApi->CommandEncoderCopyBufferToBuffer(encoder, source->Buffer(), sourceOffset, destination->Buffer(),
                                         destinationOffset, size);
  return true;
}

bool BackendWebGPU::ReadBuffer(BufferBase*, uint64_t, uint64_t size, void* out)
{
  if (ReportOnce("buffer readback", ""))
    KE_LOG_WARN("WebGPU: synchronous buffer reads cannot wait for a map in the browser; zeros are returned (use "
                "RequestBufferReadback)");
  if (out && size <= SIZE_MAX) std::memset(out, 0, size_t(size));
  return false;
}

} // namespace ke::render
