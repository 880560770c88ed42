// The WebGPU entry points the backend calls, as one table of function pointers. The Dawn
// library ships no import library or header here, so the table is filled at run time by
// dlopen and dlsym; every WebGPU call of the backend goes through it, which also makes it
// the seam where tests put a recording fake. The production table is loaded once, from
// "libwebgpu_wrapper.so" beside the running executable and never from the working
// directory or the loader's search path.
#pragma once

#include "Render/Backend/WebGPU/WgpuApi.h"

#include <memory>
#include <string>

namespace ke::render {

// X-macro list: (member, exported name, return type, parameter list).
#define KE_WGPU_ENTRY_POINTS(X)                                                                                     \
  X(CreateInstance, wgpuCreateInstance, wgpu::WGPUInstance, (const wgpu::WGPUInstanceDescriptor*))                  \
  X(InstanceRequestAdapter, wgpuInstanceRequestAdapter, wgpu::WGPUFuture,                                           \
    (wgpu::WGPUInstance, const wgpu::WGPURequestAdapterOptions*, wgpu::WGPURequestAdapterCallbackInfo))              \
  X(InstanceWaitAny, wgpuInstanceWaitAny, uint32_t, (wgpu::WGPUInstance, size_t, wgpu::WGPUFutureWaitInfo*, uint64_t)) \
  X(InstanceProcessEvents, wgpuInstanceProcessEvents, void, (wgpu::WGPUInstance))                                   \
  X(InstanceRelease, wgpuInstanceRelease, void, (wgpu::WGPUInstance))                                               \
  X(AdapterHasFeature, wgpuAdapterHasFeature, wgpu::WGPUBool, (wgpu::WGPUAdapter, uint32_t))                        \
  X(AdapterGetInfo, wgpuAdapterGetInfo, uint32_t, (wgpu::WGPUAdapter, wgpu::WGPUAdapterInfo*))                      \
  X(AdapterRequestDevice, wgpuAdapterRequestDevice, wgpu::WGPUFuture,                                               \
    (wgpu::WGPUAdapter, const wgpu::WGPUDeviceDescriptor*, wgpu::WGPURequestDeviceCallbackInfo))                    \
  X(AdapterRelease, wgpuAdapterRelease, void, (wgpu::WGPUAdapter))                                                  \
  X(AdapterInfoFreeMembers, wgpuAdapterInfoFreeMembers, void, (wgpu::WGPUAdapterInfo))                              \
  X(DeviceGetQueue, wgpuDeviceGetQueue, wgpu::WGPUQueue, (wgpu::WGPUDevice))                                        \
  X(DeviceGetAdapterInfo, wgpuDeviceGetAdapterInfo, uint32_t, (wgpu::WGPUDevice, wgpu::WGPUAdapterInfo*))           \
  X(DeviceHasFeature, wgpuDeviceHasFeature, wgpu::WGPUBool, (wgpu::WGPUDevice, uint32_t))                           \
  X(DeviceGetLimits, wgpuDeviceGetLimits, uint32_t, (wgpu::WGPUDevice, wgpu::WGPULimits*))                          \
  X(DeviceCreateCommandEncoder, wgpuDeviceCreateCommandEncoder, wgpu::WGPUCommandEncoder,                          \
    (wgpu::WGPUDevice, const wgpu::WGPUCommandEncoderDescriptor*))                                                  \
  X(DeviceCreateBuffer, wgpuDeviceCreateBuffer, wgpu::WGPUBuffer, (wgpu::WGPUDevice, const wgpu::WGPUBufferDescriptor*)) \
  X(DeviceCreateTexture, wgpuDeviceCreateTexture, wgpu::WGPUTexture,                                                \
    (wgpu::WGPUDevice, const wgpu::WGPUTextureDescriptor*))                                                         \
  X(DeviceCreateSampler, wgpuDeviceCreateSampler, wgpu::WGPUSampler,                                                \
    (wgpu::WGPUDevice, const wgpu::WGPUSamplerDescriptor*))                                                         \
  X(DevicePushErrorScope, wgpuDevicePushErrorScope, void, (wgpu::WGPUDevice, uint32_t))                             \
  X(DevicePopErrorScope, wgpuDevicePopErrorScope, wgpu::WGPUFuture,                                                 \
    (wgpu::WGPUDevice, wgpu::WGPUPopErrorScopeCallbackInfo))                                                        \
  X(DeviceRelease, wgpuDeviceRelease, void, (wgpu::WGPUDevice))                                                     \
  X(QueueSubmit, wgpuQueueSubmit, void, (wgpu::WGPUQueue, size_t, const wgpu::WGPUCommandBuffer*))                 \
  X(QueueRelease, wgpuQueueRelease, void, (wgpu::WGPUQueue))                                                        \
  X(QueueOnSubmittedWorkDone, wgpuQueueOnSubmittedWorkDone, wgpu::WGPUFuture,                                     \
    (wgpu::WGPUQueue, wgpu::WGPUQueueWorkDoneCallbackInfo))                                                         \
  X(CommandEncoderPushDebugGroup, wgpuCommandEncoderPushDebugGroup, void,                                           \
    (wgpu::WGPUCommandEncoder, wgpu::WGPUStringView))                                                               \
  X(CommandEncoderPopDebugGroup, wgpuCommandEncoderPopDebugGroup, void, (wgpu::WGPUCommandEncoder))                 \
  X(CommandEncoderInsertDebugMarker, wgpuCommandEncoderInsertDebugMarker, void,                                     \
    (wgpu::WGPUCommandEncoder, wgpu::WGPUStringView))                                                               \
  X(CommandEncoderCopyBufferToBuffer, wgpuCommandEncoderCopyBufferToBuffer, void,                                   \
    (wgpu::WGPUCommandEncoder, wgpu::WGPUBuffer, uint64_t, wgpu::WGPUBuffer, uint64_t, uint64_t))                   \
  X(CommandEncoderFinish, wgpuCommandEncoderFinish, wgpu::WGPUCommandBuffer,                                        \
    (wgpu::WGPUCommandEncoder, const wgpu::WGPUCommandBufferDescriptor*))                                           \
  X(CommandEncoderRelease, wgpuCommandEncoderRelease, void, (wgpu::WGPUCommandEncoder))                             \
  X(CommandBufferRelease, wgpuCommandBufferRelease, void, (wgpu::WGPUCommandBuffer))                                \
  X(BufferGetMappedRange, wgpuBufferGetMappedRange, void*, (wgpu::WGPUBuffer, size_t, size_t))                      \
  X(BufferGetConstMappedRange, wgpuBufferGetConstMappedRange, const void*, (wgpu::WGPUBuffer, size_t, size_t))      \
  X(BufferMapAsync, wgpuBufferMapAsync, wgpu::WGPUFuture,                                                           \
    (wgpu::WGPUBuffer, wgpu::WGPUFlags, size_t, size_t, wgpu::WGPUBufferMapCallbackInfo))                           \
  X(BufferUnmap, wgpuBufferUnmap, void, (wgpu::WGPUBuffer))                                                         \
  X(BufferGetSize, wgpuBufferGetSize, uint64_t, (wgpu::WGPUBuffer))                                                 \
  X(BufferRelease, wgpuBufferRelease, void, (wgpu::WGPUBuffer))                                                     \
  X(TextureCreateView, wgpuTextureCreateView, wgpu::WGPUTextureView,                                                \
    (wgpu::WGPUTexture, const wgpu::WGPUTextureViewDescriptor*))                                                    \
  X(TextureGetMipLevelCount, wgpuTextureGetMipLevelCount, uint32_t, (wgpu::WGPUTexture))                            \
  X(TextureGetUsage, wgpuTextureGetUsage, wgpu::WGPUFlags, (wgpu::WGPUTexture))                                     \
  X(TextureRelease, wgpuTextureRelease, void, (wgpu::WGPUTexture))                                                  \
  X(TextureViewRelease, wgpuTextureViewRelease, void, (wgpu::WGPUTextureView))                                      \
  X(SamplerRelease, wgpuSamplerRelease, void, (wgpu::WGPUSampler))                                                  \
  X(SurfaceUnconfigure, wgpuSurfaceUnconfigure, void, (wgpu::WGPUSurface))                                          \
  X(SurfaceRelease, wgpuSurfaceRelease, void, (wgpu::WGPUSurface))                                                  \
  X(DeviceCreateShaderModule, wgpuDeviceCreateShaderModule, wgpu::WGPUShaderModule,                                \
    (wgpu::WGPUDevice, const wgpu::WGPUShaderModuleDescriptor*))                                                    \
  X(ShaderModuleRelease, wgpuShaderModuleRelease, void, (wgpu::WGPUShaderModule))                                   \
  X(DeviceCreateBindGroupLayout, wgpuDeviceCreateBindGroupLayout, wgpu::WGPUBindGroupLayout,                       \
    (wgpu::WGPUDevice, const wgpu::WGPUBindGroupLayoutDescriptor*))                                                 \
  X(BindGroupLayoutRelease, wgpuBindGroupLayoutRelease, void, (wgpu::WGPUBindGroupLayout))                          \
  X(DeviceCreatePipelineLayout, wgpuDeviceCreatePipelineLayout, wgpu::WGPUPipelineLayout,                          \
    (wgpu::WGPUDevice, const wgpu::WGPUPipelineLayoutDescriptor*))                                                  \
  X(PipelineLayoutRelease, wgpuPipelineLayoutRelease, void, (wgpu::WGPUPipelineLayout))                             \
  X(DeviceCreateRenderPipeline, wgpuDeviceCreateRenderPipeline, wgpu::WGPURenderPipeline,                          \
    (wgpu::WGPUDevice, const wgpu::WGPURenderPipelineDescriptor*))                                                  \
  X(DeviceCreateRenderPipelineAsync, wgpuDeviceCreateRenderPipelineAsync, wgpu::WGPUFuture,                        \
    (wgpu::WGPUDevice, const wgpu::WGPURenderPipelineDescriptor*, wgpu::WGPUCreateRenderPipelineAsyncCallbackInfo)) \
  X(RenderPipelineRelease, wgpuRenderPipelineRelease, void, (wgpu::WGPURenderPipeline))                             \
  X(CommandEncoderBeginRenderPass, wgpuCommandEncoderBeginRenderPass, wgpu::WGPURenderPassEncoder,                 \
    (wgpu::WGPUCommandEncoder, const wgpu::WGPURenderPassDescriptor*))                                              \
  X(CommandEncoderCopyTextureToBuffer, wgpuCommandEncoderCopyTextureToBuffer, void,                                 \
    (wgpu::WGPUCommandEncoder, const wgpu::WGPUTexelCopyTextureInfo*, const wgpu::WGPUTexelCopyBufferInfo*,        \
     const wgpu::WGPUExtent3D*))                                                                                    \
  X(RenderPassEncoderSetPipeline, wgpuRenderPassEncoderSetPipeline, void,                                           \
    (wgpu::WGPURenderPassEncoder, wgpu::WGPURenderPipeline))                                                        \
  X(RenderPassEncoderDraw, wgpuRenderPassEncoderDraw, void,                                                         \
    (wgpu::WGPURenderPassEncoder, uint32_t, uint32_t, uint32_t, uint32_t))                                          \
  X(RenderPassEncoderEnd, wgpuRenderPassEncoderEnd, void, (wgpu::WGPURenderPassEncoder))                            \
  X(RenderPassEncoderRelease, wgpuRenderPassEncoderRelease, void, (wgpu::WGPURenderPassEncoder))                    \
  X(QueueWriteBuffer, wgpuQueueWriteBuffer, void, (wgpu::WGPUQueue, wgpu::WGPUBuffer, uint64_t, const void*, size_t)) \
  X(QueueWriteTexture, wgpuQueueWriteTexture, void,                                                                 \
    (wgpu::WGPUQueue, const wgpu::WGPUTexelCopyTextureInfo*, const void*, size_t,                                  \
     const wgpu::WGPUTexelCopyBufferLayout*, const wgpu::WGPUExtent3D*))                                          \
  X(DeviceCreateComputePipeline, wgpuDeviceCreateComputePipeline, wgpu::WGPUComputePipeline,                       \
    (wgpu::WGPUDevice, const wgpu::WGPUComputePipelineDescriptor*))                                                 \
  X(ComputePipelineGetBindGroupLayout, wgpuComputePipelineGetBindGroupLayout, wgpu::WGPUBindGroupLayout,           \
    (wgpu::WGPUComputePipeline, uint32_t))                                                                          \
  X(ComputePipelineRelease, wgpuComputePipelineRelease, void, (wgpu::WGPUComputePipeline))                          \
  X(DeviceCreateBindGroup, wgpuDeviceCreateBindGroup, wgpu::WGPUBindGroup,                                         \
    (wgpu::WGPUDevice, const wgpu::WGPUBindGroupDescriptor*))                                                       \
  X(BindGroupRelease, wgpuBindGroupRelease, void, (wgpu::WGPUBindGroup))                                            \
  X(CommandEncoderBeginComputePass, wgpuCommandEncoderBeginComputePass, wgpu::WGPUComputePassEncoder,              \
    (wgpu::WGPUCommandEncoder, const void*))                                                                        \
  X(ComputePassEncoderSetPipeline, wgpuComputePassEncoderSetPipeline, void,                                         \
    (wgpu::WGPUComputePassEncoder, wgpu::WGPUComputePipeline))                                                      \
  X(ComputePassEncoderSetBindGroup, wgpuComputePassEncoderSetBindGroup, void,                                       \
    (wgpu::WGPUComputePassEncoder, uint32_t, wgpu::WGPUBindGroup, size_t, const uint32_t*))                         \
  X(ComputePassEncoderDispatchWorkgroups, wgpuComputePassEncoderDispatchWorkgroups, void,                           \
    (wgpu::WGPUComputePassEncoder, uint32_t, uint32_t, uint32_t))                                                   \
  X(ComputePassEncoderEnd, wgpuComputePassEncoderEnd, void, (wgpu::WGPUComputePassEncoder))                         \
  X(ComputePassEncoderRelease, wgpuComputePassEncoderRelease, void, (wgpu::WGPUComputePassEncoder))                \
  X(CommandEncoderCopyTextureToTexture, wgpuCommandEncoderCopyTextureToTexture, void,                               \
    (wgpu::WGPUCommandEncoder, const wgpu::WGPUTexelCopyTextureInfo*, const wgpu::WGPUTexelCopyTextureInfo*,       \
     const wgpu::WGPUExtent3D*))                                                                                    \
  X(CommandEncoderCopyBufferToTexture, wgpuCommandEncoderCopyBufferToTexture, void,                                 \
    (wgpu::WGPUCommandEncoder, const wgpu::WGPUTexelCopyBufferInfo*, const wgpu::WGPUTexelCopyTextureInfo*,        \
     const wgpu::WGPUExtent3D*))                                                                                    \
  X(RenderPassEncoderSetViewport, wgpuRenderPassEncoderSetViewport, void,                                           \
    (wgpu::WGPURenderPassEncoder, float, float, float, float, float, float))                                        \
  X(RenderPassEncoderSetScissorRect, wgpuRenderPassEncoderSetScissorRect, void,                                     \
    (wgpu::WGPURenderPassEncoder, uint32_t, uint32_t, uint32_t, uint32_t))                                          \
  X(RenderPassEncoderSetBindGroup, wgpuRenderPassEncoderSetBindGroup, void,                                         \
    (wgpu::WGPURenderPassEncoder, uint32_t, wgpu::WGPUBindGroup, size_t, const uint32_t*))                          \
  X(RenderPassEncoderSetStencilReference, wgpuRenderPassEncoderSetStencilReference, void,                           \
    (wgpu::WGPURenderPassEncoder, uint32_t))                                                                        \
  X(InstanceCreateSurface, wgpuInstanceCreateSurface, wgpu::WGPUSurface,                                           \
    (wgpu::WGPUInstance, const wgpu::WGPUSurfaceDescriptor*))                                                       \
  X(SurfaceGetCapabilities, wgpuSurfaceGetCapabilities, uint32_t,                                                   \
    (wgpu::WGPUSurface, wgpu::WGPUAdapter, wgpu::WGPUSurfaceCapabilities*))                                         \
  X(SurfaceCapabilitiesFreeMembers, wgpuSurfaceCapabilitiesFreeMembers, void, (wgpu::WGPUSurfaceCapabilities))      \
  X(SurfaceConfigure, wgpuSurfaceConfigure, void, (wgpu::WGPUSurface, const wgpu::WGPUSurfaceConfiguration*))       \
  X(SurfaceGetCurrentTexture, wgpuSurfaceGetCurrentTexture, void, (wgpu::WGPUSurface, wgpu::WGPUSurfaceTexture*))   \
  X(SurfacePresent, wgpuSurfacePresent, void, (wgpu::WGPUSurface))                                                  \
  X(RenderPassEncoderSetVertexBuffer, wgpuRenderPassEncoderSetVertexBuffer, void,                                 \
    (wgpu::WGPURenderPassEncoder, uint32_t, wgpu::WGPUBuffer, uint64_t, uint64_t))                                  \
  X(RenderPassEncoderSetIndexBuffer, wgpuRenderPassEncoderSetIndexBuffer, void,                                     \
    (wgpu::WGPURenderPassEncoder, wgpu::WGPUBuffer, uint32_t, uint64_t, uint64_t))                                  \
  X(RenderPassEncoderDrawIndexed, wgpuRenderPassEncoderDrawIndexed, void,                                           \
    (wgpu::WGPURenderPassEncoder, uint32_t, uint32_t, uint32_t, int32_t, uint32_t))                                 \
  X(RenderPassEncoderPushDebugGroup, wgpuRenderPassEncoderPushDebugGroup, void,                                     \
    (wgpu::WGPURenderPassEncoder, wgpu::WGPUStringView))                                                            \
  X(RenderPassEncoderPopDebugGroup, wgpuRenderPassEncoderPopDebugGroup, void, (wgpu::WGPURenderPassEncoder))        \
  X(RenderPassEncoderInsertDebugMarker, wgpuRenderPassEncoderInsertDebugMarker, void,                               \
    (wgpu::WGPURenderPassEncoder, wgpu::WGPUStringView))                                                            \
  X(RenderPassEncoderSetBlendConstant, wgpuRenderPassEncoderSetBlendConstant, void,                                 \
    (wgpu::WGPURenderPassEncoder, const wgpu::WGPUColor*))                                                          \
  X(DeviceCreateQuerySet, wgpuDeviceCreateQuerySet, wgpu::WGPUQuerySet,                                           \
    (wgpu::WGPUDevice, const wgpu::WGPUQuerySetDescriptor*))                                                        \
  X(QuerySetRelease, wgpuQuerySetRelease, void, (wgpu::WGPUQuerySet))                                               \
  X(CommandEncoderResolveQuerySet, wgpuCommandEncoderResolveQuerySet, void,                                         \
    (wgpu::WGPUCommandEncoder, wgpu::WGPUQuerySet, uint32_t, uint32_t, wgpu::WGPUBuffer, uint64_t))                 \
  X(BindGroupLayoutAddRef, wgpuBindGroupLayoutAddRef, void, (wgpu::WGPUBindGroupLayout))                            \
  X(BufferAddRef, wgpuBufferAddRef, void, (wgpu::WGPUBuffer))                                                       \
  X(SamplerAddRef, wgpuSamplerAddRef, void, (wgpu::WGPUSampler))                                                    \
  X(TextureViewAddRef, wgpuTextureViewAddRef, void, (wgpu::WGPUTextureView))                                        \
  X(TextureGetWidth, wgpuTextureGetWidth, uint32_t, (wgpu::WGPUTexture))                                            \
  X(TextureGetHeight, wgpuTextureGetHeight, uint32_t, (wgpu::WGPUTexture))

// One function pointer per row of the list above, named after the row's first column. Pointers
// start null, and LoadWebGPULibrary hands out a table only when they are all filled, so code using
// a loaded table need not test them. A table built by hand, such as a test fake, has to fill at
// least the entries its callers reach, because calling a null member is undefined. The table owns
// no WebGPU object and does not own the library: dropping the last shared_ptr frees the pointers
// only, and copies of them stay callable because the library remains loaded.
struct WgpuTable
{
// Turns a row into a member declaration. The row for BufferUnmap becomes "void(*BufferUnmap)
// (wgpu::WGPUBuffer) = nullptr;". The parameter list is written in its own parentheses so that its
// commas do not split it into several macro arguments, and those same parentheses then serve as
// the function type's parameter list. The symbol column is not needed for the declaration; the
// loader turns it into the string given to dlsym.
#define KE_WGPU_MEMBER(member, symbol, result, params) result(*member) params = nullptr;
  // Members and lookups are generated from the same list, so a new entry point takes one added
  // row: the member appears here and LoadWebGPULibrary starts to require the symbol. That
  // requirement is strict, so a row naming a function the installed library does not export makes
  // the whole load fail, not just that call. The result and parameter types must match the
  // library's real signature, since a mismatch compiles and resolves without complaint and goes
  // wrong only when called. Two rows with the same member name do not compile. Members follow row
  // order, which matters to code that initialises the table by position.
  KE_WGPU_ENTRY_POINTS(KE_WGPU_MEMBER)
#undef KE_WGPU_MEMBER
};

// The library's file name, looked for beside the executable.
inline constexpr const char* kWebGPULibraryName = "libwebgpu_wrapper.so";

// Loads the library at an absolute path and resolves every entry point. Null, with one
// error line, when the path is not absolute, the library cannot be loaded or an entry
// point is missing. The library stays loaded for the rest of the process.
std::shared_ptr<const WgpuTable> LoadWebGPULibrary(const std::string& path);

// The production table: "libwebgpu_wrapper.so" beside /proc/self/exe, loaded on first
// use; null (logged once) when it is not there or does not load.
std::shared_ptr<const WgpuTable> DefaultWebGPUTable();

// The folder of the running executable, without a trailing slash; empty when unknown.
std::string ExecutableFolder();

// The CPU Vulkan driver scripts/install-deps.sh fetches: the manifest "lvp_icd.json" in
// $KE_WEBGPU_DIR, or ~/.cache/kelvane/webgpu without it. Points the Vulkan loader at it
// (VK_ICD_FILENAMES) when the manifest is there and the user has named no driver of their
// own (VK_ICD_FILENAMES, VK_DRIVER_FILES or VK_ADD_DRIVER_FILES, even empty); the manifest
// chosen, empty when none. Changes the environment: call before any thread starts.
std::string UseInstalledVulkanDriver();

} // namespace ke::render
