// The byte merge of unaligned buffer writes: a compute pass over the one or two end words,
// copied out of the target, merged under the write's byte masks and copied back.
#include "Render/Backend/WebGPU/ByteMergeWebGPU.h"

#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// Merges the partly covered first and last 32-bit words of an unaligned buffer write on the GPU,
// so their other bytes survive. MergeUnalignedEnds finds those words, puts the new bytes and masks
// into mInput, copies the words from the target into mWords, runs this shader and copies them
// back. EnsurePipeline builds the shared objects on first need and Release drops them. Whole words
// between the two ends are not written here.
constexpr const char* kByteMergeWgsl =
    "@group(0) @binding(0) var<storage, read_write> words : array<u32, 2>;\n"
    "@group(0) @binding(1) var<storage, read> merge : array<u32, 4>; // bytes of word 0 and 1, then their masks\n"
    "@compute @workgroup_size(1) fn mergeBytes() {\n"
    "  for (var i = 0u; i < 2u; i++) {\n"
    "    words[i] = (words[i] & ~merge[2u + i]) | (merge[i] & merge[2u + i]);\n"
    "  }\n"
    "}\n";

} // namespace

bool ByteMergeWebGPU::MergeUnalignedEnds(WGPUBuffer target, uint64_t offset, const uint8_t* data, uint64_t size)
{
  const uint64_t end = offset + size;
  uint64_t words[2];
  size_t count = 0;
  if (offset % 4 != 0) words[count++] = offset & ~uint64_t(3);
  if (end % 4 != 0) {
    const uint64_t last = end & ~uint64_t(3);
    // A short write can start and end in one word, which must be listed once: offset 5 and size 2
    // give end 7, and both ends round down to 4.
    if (count == 0 || words[0] != last) words[count++] = last;
  }
  if (count == 0) return true;
  if (!EnsurePipeline()) return false;
  const WgpuTable& api = mBackend.Api();
  uint32_t block[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < count; ++i)
    for (uint32_t k = 0; k < 4; ++k) {
      const uint64_t at = words[i] + k;
      if (at < offset || at >= end) continue;
      // Byte k of a word sits at bits 8k, in data and mask alike. Offset 6 and size 7 touch words
      // 4 and 12: word 4 takes data[0] and data[1] under mask 0xFFFF0000, word 12 takes data[6]
      // under 0x000000FF.
      block[i] |= uint32_t(data[at - offset]) << (8 * k);
      block[2 + i] |= 0xFFu << (8 * k);
    }
  // A queue write takes effect before any command buffer submitted later, so this block is in
  // place when the pass below runs. With one end word the second mask stays 0 and the shader
  // leaves words[1] as it was.
  api.QueueWriteBuffer(mBackend.Queue(), mInput, 0, block, sizeof(block));
  WGPUCommandEncoder encoder = mBackend.FrameEncoder();
  if (!encoder) return false;
  // The copy is recorded behind the frame's earlier commands and so sees their writes to the
  // target. It moves whole words, so the target must reach to the end of its last touched word.
  for (size_t i = 0; i < count; ++i)
    api.CommandEncoderCopyBufferToBuffer(encoder, target, words[i], mWords, 4 * i, 4);
  WGPUComputePassEncoder pass = api.CommandEncoderBeginComputePass(encoder, nullptr);
  api.ComputePassEncoderSetPipeline(pass, mPipeline);
  api.ComputePassEncoderSetBindGroup(pass, 0, mBindGroup, 0, nullptr);
  api.ComputePassEncoderDispatchWorkgroups(pass, 1, 1, 1);
  api.ComputePassEncoderEnd(pass);
  api.ComputePassEncoderRelease(pass);
  for (size_t i = 0; i < count; ++i)
    api.CommandEncoderCopyBufferToBuffer(encoder, mWords, 4 * i, target, words[i], 4);
  // Submitting now closes this use of mInput. Were the commands left open, the next merge's queue
  // write would replace the block before this dispatch had read it.
  mBackend.SubmitFrameEncoder();
  return true;
}

bool ByteMergeWebGPU::EnsurePipeline()
{
  const WGPUDevice device = mBackend.Device();
  // The bind group is made last, so having it means that the pipeline and both buffers exist too.
  if (mBindGroup) return true;
  // A pipeline without its bind group failed half-way: no retry. A module or pipeline that
  // failed left no pipeline and is tried again.
  if (mPipeline || !device) return false;
  const WgpuTable& api = mBackend.Api();
  const WGPUInstance instance = mBackend.Instance();
  {
    // One scope spans the shader module and the pipeline, so an error in either discards the
    // pipeline.
    ScopedErrorScope scope(api, device, "internal byte merge");
    WGPUShaderSourceWGSL source;
    source.chain.sType = SType::ShaderSourceWGSL;
    source.code = WGPUStringView{kByteMergeWgsl, std::strlen(kByteMergeWgsl)};
    WGPUShaderModuleDescriptor md;
    md.nextInChain = &source.chain;
    md.label = MakeView("Byte merge");
    WGPUShaderModule module = api.DeviceCreateShaderModule(device, &md);
    WGPUComputePipelineDescriptor pd;
    pd.label = MakeView("Byte merge");
    pd.compute.module = module;
    pd.compute.entryPoint = MakeView("mergeBytes");
    mPipeline = module ? api.DeviceCreateComputePipeline(device, &pd) : nullptr;
    if (module) api.ShaderModuleRelease(module);
    // Dawn gives an error object for a refused pipeline: the scope decides.
    if (!scope.CloseAndWait(instance) && mPipeline) {
      api.ComputePipelineRelease(mPipeline);
      mPipeline = nullptr;
    }
  }
  if (!mPipeline) return false;
  WGPUBufferDescriptor wd;
  wd.label = MakeView("Byte merge words");
  wd.usage = BufferUsage::Storage | BufferUsage::CopyDst | BufferUsage::CopySrc;
  wd.size = 8;
  mWords = api.DeviceCreateBuffer(device, &wd);
  WGPUBufferDescriptor id;
  id.label = MakeView("Byte merge input");
  id.usage = BufferUsage::Storage | BufferUsage::CopyDst;
  id.size = 16;
  mInput = api.DeviceCreateBuffer(device, &id);
  if (!mWords || !mInput) return false;
  // The layout is taken from the pipeline itself, so the bindings below must match the shader's
  // group 0.
  WGPUBindGroupLayout layout = api.ComputePipelineGetBindGroupLayout(mPipeline, 0);
  WGPUBindGroupEntry entries[2];
  entries[0].binding = 0;
  entries[0].buffer = mWords;
  entries[0].size = 8;
  entries[1].binding = 1;
  entries[1].buffer = mInput;
  entries[1].size = 16;
  WGPUBindGroupDescriptor bd;
  bd.label = MakeView("Byte merge");
  bd.layout = layout;
  bd.entryCount = 2;
  bd.entries = entries;
  mBindGroup = layout ? api.DeviceCreateBindGroup(device, &bd) : nullptr;
  if (layout) api.BindGroupLayoutRelease(layout);
  return mBindGroup != nullptr;
}

void ByteMergeWebGPU::Release()
{
  const WgpuTable& api = mBackend.Api();
  if (mBindGroup) api.BindGroupRelease(mBindGroup);
  if (mPipeline) api.ComputePipelineRelease(mPipeline);
  if (mWords) api.BufferRelease(mWords);
  if (mInput) api.BufferRelease(mInput);
  // Cleared handles make a second call harmless and let EnsurePipeline build everything anew, even
  // after a half-way failure.
  mBindGroup = nullptr, mPipeline = nullptr, mWords = nullptr, mInput = nullptr;
}

} // namespace ke::render
