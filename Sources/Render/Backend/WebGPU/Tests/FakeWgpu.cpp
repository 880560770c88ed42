/*
 * Stands in for the WebGPU library with plain functions that hand out invented handles and, for
 * most calls, append their name to one shared list. Table() binds these functions into a
 * WgpuTable, the backend calls through it, and tests then read the list and the last recorded
 * arguments from State(). Switches in the same state make single steps fail. Adapter and device
 * requests answer before they return, while work-done requests wait for ProcessEvents or for the
 * release of the instance. The state has no lock, so calls must not overlap between threads, and
 * Reset() belongs before a backend is built.
 */
#include "FakeWgpu.h"

#include <cstring>

namespace ke::render::fake {

using namespace wgpu;

namespace {
// The only state of the fake, shared by every table that Table() returns.
FakeState gState;

// Makes a handle from a counter that advances by 0x10, so handles differ from each other until the
// next Reset(), which starts the numbering again. Nothing lies behind the address: it may be
// compared but not dereferenced.
template <typename T>
T NewObject()
{
  gState.nextObject += 0x10;
  return reinterpret_cast<T>(uintptr_t(gState.nextObject));
}

// Tests compare these names as text, so renaming one here breaks the expected lists. By convention
// it is the name of the table entry, not of the function in this file.
void Call(const char* name) { gState.calls.emplace_back(name); }

// The view points at the caller's text without a copy, so it is meant for literals. Null is not
// allowed, because of strlen.
WGPUStringView View(const char* text) { return WGPUStringView{text, std::strlen(text)}; }

WGPUInstance CreateInstance(const WGPUInstanceDescriptor* d)
{
  Call("CreateInstance");
  // Also refuses a descriptor that does not ask for timed waits, so a backend that forgot the
  // capability would fail at its first step. The call is recorded even when it is refused.
  if (gState.instanceFails || !d || !d->capabilities.timedWaitAnyEnable) return nullptr;
  return NewObject<WGPUInstance>();
}
WGPUFuture RequestAdapter(WGPUInstance, const WGPURequestAdapterOptions*, WGPURequestAdapterCallbackInfo info)
{
  Call("InstanceRequestAdapter");
  // The callback runs inside the request, so the user data must be ready before the call. The text
  // "nope" is the one the start-up test looks for in the log. An adapter of the null kind still
  // succeeds here and is told apart only by FillInfo.
  if (gState.adapterFails) info.callback(3, nullptr, View("nope"), info.userdata1, info.userdata2);
  else info.callback(1, NewObject<WGPUAdapter>(), WGPUStringView{nullptr, 0}, info.userdata1, info.userdata2);
  return WGPUFuture{1};
}
// Completes the first entry at once and ignores the others, the count and the timeout. The array
// must hold at least one entry.
uint32_t WaitAny(WGPUInstance, size_t, WGPUFutureWaitInfo* futures, uint64_t)
{
  Call("InstanceWaitAny");
  futures[0].completed = 1;
  return WaitStatus::Success;
}
void ProcessEvents(WGPUInstance)
{
  Call("InstanceProcessEvents");
  // Lets a test keep submitted work unfinished for as long as it likes; the requests stay queued.
  if (gState.holdWorkDone) return;
  std::vector<WGPUQueueWorkDoneCallbackInfo> due;
  // Empties the queue before any callback runs. A callback that registers new work then appends to
  // the emptied list, not to the one being walked, and the new request waits for the next
  // ProcessEvents.
  due.swap(gState.workDone);
  for (const WGPUQueueWorkDoneCallbackInfo& info : due)
    info.callback(gState.workDoneStatus, WGPUStringView{nullptr, 0}, info.userdata1, info.userdata2);
}
// Only queues the request: neither this call nor QueueSubmit finishes any work.
WGPUFuture OnSubmittedWorkDone(WGPUQueue, WGPUQueueWorkDoneCallbackInfo info)
{
  Call("QueueOnSubmittedWorkDone");
  gState.workDone.push_back(info);
  return WGPUFuture{3};
}
void InstanceRelease(WGPUInstance)
{
  Call("InstanceRelease");
  // As the library does, requests still waiting are cancelled when the instance goes.
  std::vector<WGPUQueueWorkDoneCallbackInfo> due;
  // Taken out first for the same reason as in ProcessEvents. The callbacks get the fixed status 2
  // here, whatever workDoneStatus says, and holdWorkDone does not keep them back.
  due.swap(gState.workDone);
  for (const WGPUQueueWorkDoneCallbackInfo& info : due)
    info.callback(2, WGPUStringView{nullptr, 0}, info.userdata1, info.userdata2);
}
// Every feature is present except BC compression, so DXT textures are refused on the fake while
// the other optional features count as available.
WGPUBool AdapterHasFeature(WGPUAdapter, uint32_t feature) { return feature != FeatureName::TextureCompressionBC; }
// Shared by the adapter and device queries, so both always tell the same. On failure it returns
// before writing, and the caller's structure stays as it was.
uint32_t FillInfo(WGPUAdapterInfo* info)
{
  if (gState.adapterInfoFails) return Status::Error;
  info->vendor = View("fake");
  info->architecture = View("arch");
  info->device = View("dev");
  info->description = View("desc");
  // The only trace of the nullAdapter switch: all the other fields are the same as for a usable
  // adapter.
  info->backendType = gState.nullAdapter ? BackendKind::Null : BackendKind::Vulkan;
  info->adapterType = AdapterType::CPU;
  return Status::Success;
}
uint32_t AdapterGetInfo(WGPUAdapter, WGPUAdapterInfo* info) { return FillInfo(info); }
// Works like RequestAdapter: the answer arrives before the return, and "bad" is the message the
// tests expect in the log.
WGPUFuture RequestDevice(WGPUAdapter, const WGPUDeviceDescriptor*, WGPURequestDeviceCallbackInfo info)
{
  Call("AdapterRequestDevice");
  if (gState.deviceFails) info.callback(3, nullptr, View("bad"), info.userdata1, info.userdata2);
  else info.callback(1, NewObject<WGPUDevice>(), WGPUStringView{nullptr, 0}, info.userdata1, info.userdata2);
  return WGPUFuture{2};
}
void AdapterRelease(WGPUAdapter) { Call("AdapterRelease"); }
// Nothing to free: the texts of FillInfo are literals.
void AdapterInfoFreeMembers(WGPUAdapterInfo) {}
// Not recorded, whether it succeeds or fails.
WGPUQueue GetQueue(WGPUDevice) { return gState.queueFails ? nullptr : NewObject<WGPUQueue>(); }
uint32_t DeviceGetAdapterInfo(WGPUDevice, WGPUAdapterInfo* info) { return FillInfo(info); }
// The adapter argument is unused, so null will do, and the device has exactly the adapter's
// features.
WGPUBool DeviceHasFeature(WGPUDevice, uint32_t feature) { return AdapterHasFeature(nullptr, feature); }
// Small limits that a test can exceed cheaply: a texture 4096 wide is over 2048, and a buffer over
// 1048576 bytes is too large. Fields not named here keep what the caller put in them. The creation
// functions below do not enforce the limits; that is left to the backend.
uint32_t GetLimits(WGPUDevice, WGPULimits* limits)
{
  limits->maxTextureDimension1D = limits->maxTextureDimension2D = limits->maxTextureDimension3D = 2048;
  limits->maxTextureArrayLayers = 256;
  limits->maxBufferSize = 1u << 20;
  limits->minUniformBufferOffsetAlignment = 256;
  return Status::Success;
}
WGPUCommandEncoder CreateEncoder(WGPUDevice, const WGPUCommandEncoderDescriptor*)
{
  Call("DeviceCreateCommandEncoder");
  return NewObject<WGPUCommandEncoder>();
}
WGPUBuffer CreateBuffer(WGPUDevice, const WGPUBufferDescriptor* d)
{
  Call("DeviceCreateBuffer");
  // Fills the memory with 0xAB, so that bytes the backend forgets to write show up in a test.
  // There is one array for all buffers: the next buffer mapped at creation replaces the contents
  // and may move them, so an older mapped pointer must not be used after that.
  if (d->mappedAtCreation) gState.mapped.assign(size_t(d->size), 0xAB);
  return NewObject<WGPUBuffer>();
}
WGPUTexture CreateTexture(WGPUDevice, const WGPUTextureDescriptor* d)
{
  Call("DeviceCreateTexture");
  // Keeps a shallow copy for tests to inspect. Pointers inside the descriptor are good only during
  // the call, so only its plain values should be read later.
  gState.lastTexture = *d;
  return NewObject<WGPUTexture>();
}
WGPUSampler CreateSampler(WGPUDevice, const WGPUSamplerDescriptor* d)
{
  Call("DeviceCreateSampler");
  // Each sampler overwrites the one before, so a test has to check a descriptor before it causes
  // another sampler to be made.
  gState.lastSampler = *d;
  return NewObject<WGPUSampler>();
}
void PushErrorScope(WGPUDevice, uint32_t) {}
// Error scopes are not recorded, so the exact call lists in the tests do not depend on how many
// the backend opens.
WGPUFuture PopErrorScope(WGPUDevice, WGPUPopErrorScopeCallbackInfo info)
{
  // Nothing the fake makes is invalid: every scope closes clean, at once.
  if (info.callback) info.callback(PopErrorScopeStatus::Success, ErrorType::NoError, WGPUStringView{nullptr, 0},
                                   info.userdata1, info.userdata2);
  return {};
}
void DeviceRelease(WGPUDevice) { Call("DeviceRelease"); }
void QueueSubmit(WGPUQueue, size_t, const WGPUCommandBuffer*) { Call("QueueSubmit"); }
void QueueRelease(WGPUQueue) { Call("QueueRelease"); }
void PushDebugGroup(WGPUCommandEncoder, WGPUStringView) { Call("CommandEncoderPushDebugGroup"); }
void PopDebugGroup(WGPUCommandEncoder) { Call("CommandEncoderPopDebugGroup"); }
void InsertDebugMarker(WGPUCommandEncoder, WGPUStringView) { Call("CommandEncoderInsertDebugMarker"); }
void CopyBufferToBuffer(WGPUCommandEncoder, WGPUBuffer, uint64_t, WGPUBuffer, uint64_t, uint64_t)
{
  Call("CommandEncoderCopyBufferToBuffer");
}
// Does not check that debug groups are balanced; a test sees that from the order of the recorded
// calls.
WGPUCommandBuffer Finish(WGPUCommandEncoder, const WGPUCommandBufferDescriptor*)
{
  Call("CommandEncoderFinish");
  return NewObject<WGPUCommandBuffer>();
}
void EncoderRelease(WGPUCommandEncoder) { Call("CommandEncoderRelease"); }
void CommandBufferRelease(WGPUCommandBuffer) { Call("CommandBufferRelease"); }
// Ignores the buffer, offset and size and returns the start of the shared array, so only the
// buffer mapped last has meaningful contents.
void* GetMappedRange(WGPUBuffer, size_t, size_t) { return gState.mapFails ? nullptr : gState.mapped.data(); }
// Unlike the writable range, this one does not follow mapFails.
const void* GetConstMappedRange(WGPUBuffer, size_t, size_t) { return gState.mapped.data(); }
// Never calls its callback, so a map request on the fake stays unanswered.
WGPUFuture MapAsync(WGPUBuffer, WGPUFlags, size_t, size_t, WGPUBufferMapCallbackInfo) { return {}; }
void Unmap(WGPUBuffer) { Call("BufferUnmap"); }
uint64_t GetSize(WGPUBuffer) { return 0; }
void BufferRelease(WGPUBuffer) { Call("BufferRelease"); }
WGPUTextureView CreateView(WGPUTexture, const WGPUTextureViewDescriptor*)
{
  Call("TextureCreateView");
  return NewObject<WGPUTextureView>();
}
// This query, like the usage and buffer size queries, answers 0 for every object; the fake keeps
// no record of what each was created with.
uint32_t MipLevelCount(WGPUTexture) { return 0; }
WGPUFlags TextureUsageOf(WGPUTexture) { return 0; }
void TextureRelease(WGPUTexture) { Call("TextureRelease"); }
void TextureViewRelease(WGPUTextureView) { Call("TextureViewRelease"); }
void SamplerRelease(WGPUSampler) { Call("SamplerRelease"); }
// Surfaces have only their teardown here: Table() assigns no call that creates one.
void SurfaceUnconfigure(WGPUSurface) { Call("SurfaceUnconfigure"); }
void SurfaceRelease(WGPUSurface) { Call("SurfaceRelease"); }
void SetVertexBuffer(WGPURenderPassEncoder, uint32_t, WGPUBuffer, uint64_t, uint64_t)
{
  Call("RenderPassEncoderSetVertexBuffer");
}
void SetIndexBuffer(WGPURenderPassEncoder, WGPUBuffer, uint32_t, uint64_t, uint64_t)
{
  Call("RenderPassEncoderSetIndexBuffer");
}
void DrawIndexed(WGPURenderPassEncoder, uint32_t, uint32_t instances, uint32_t, int32_t, uint32_t)
{
  Call("RenderPassEncoderDrawIndexed");
  // Shared with Draw, so it holds the instance count of the latest draw of either kind.
  gState.lastInstances = instances;
}
void Draw(WGPURenderPassEncoder, uint32_t, uint32_t instances, uint32_t, uint32_t)
{
  Call("RenderPassEncoderDraw");
  gState.lastInstances = instances;
}
void PassPushDebugGroup(WGPURenderPassEncoder, WGPUStringView) { Call("RenderPassEncoderPushDebugGroup"); }
void PassPopDebugGroup(WGPURenderPassEncoder) { Call("RenderPassEncoderPopDebugGroup"); }
void PassInsertDebugMarker(WGPURenderPassEncoder, WGPUStringView) { Call("RenderPassEncoderInsertDebugMarker"); }
void SetBlendConstant(WGPURenderPassEncoder, const WGPUColor*) { Call("RenderPassEncoderSetBlendConstant"); }
void SetPipeline(WGPURenderPassEncoder, WGPURenderPipeline) { Call("RenderPassEncoderSetPipeline"); }
void SetBindGroup(WGPURenderPassEncoder, uint32_t, WGPUBindGroup, size_t, const uint32_t*)
{
  Call("RenderPassEncoderSetBindGroup");
}
void SetStencilReference(WGPURenderPassEncoder, uint32_t) { Call("RenderPassEncoderSetStencilReference"); }
void SetViewport(WGPURenderPassEncoder, float, float, float, float, float, float)
{
  Call("RenderPassEncoderSetViewport");
}
void SetScissorRect(WGPURenderPassEncoder, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
  Call("RenderPassEncoderSetScissorRect");
  // Kept as x, y, width and height, in the order of the arguments. The rectangle is not checked
  // against any attachment.
  gState.lastScissor = {x, y, w, h};
}
WGPURenderPassEncoder BeginRenderPass(WGPUCommandEncoder, const WGPURenderPassDescriptor*)
{
  Call("CommandEncoderBeginRenderPass");
  return NewObject<WGPURenderPassEncoder>();
}
void PassEnd(WGPURenderPassEncoder) { Call("RenderPassEncoderEnd"); }
void PassRelease(WGPURenderPassEncoder) { Call("RenderPassEncoderRelease"); }
WGPUBindGroup CreateBindGroup(WGPUDevice, const WGPUBindGroupDescriptor*)
{
  Call("DeviceCreateBindGroup");
  return NewObject<WGPUBindGroup>();
}
void BindGroupRelease(WGPUBindGroup) { Call("BindGroupRelease"); }
// No query sets: frames on the fake run without pass timestamps.
WGPUQuerySet CreateQuerySet(WGPUDevice, const WGPUQuerySetDescriptor*)
{
  Call("DeviceCreateQuerySet");
  return nullptr;
}
void QuerySetRelease(WGPUQuerySet) {}
void ResolveQuerySet(WGPUCommandEncoder, WGPUQuerySet, uint32_t, uint32_t, WGPUBuffer, uint64_t) {}
// Reference changes and releases of layouts, pipelines and shader modules leave no trace in the
// call list, so it cannot be used to check their balance or order.
void LayoutAddRef(WGPUBindGroupLayout) {}
void LayoutRelease(WGPUBindGroupLayout) {}
void PipelineLayoutRelease(WGPUPipelineLayout) {}
void RenderPipelineRelease(WGPURenderPipeline) {}
void ModuleRelease(WGPUShaderModule) {}
// Keeps only the size of the latest write; the data is not read.
void QueueWriteBuffer(WGPUQueue, WGPUBuffer, uint64_t, const void*, size_t size)
{
  Call("QueueWriteBuffer");
  gState.lastWriteBytes = size;
}
// Added references are not recorded, though BufferRelease and SamplerRelease are. Releases may
// therefore outnumber creations in the list without an error.
void BufferAddRef(WGPUBuffer) {}
void SamplerAddRef(WGPUSampler) {}
void ViewAddRef(WGPUTextureView) {}
} // namespace

FakeState& State() { return gState; }
// Replaces the contents in place, so references from State() stay valid but show the new values.
// Work-done requests still queued are dropped without their callbacks, so no backend should be
// waiting for one.
void Reset() { gState = FakeState{}; }

// Builds a new table at each call, so a test may copy one and replace entries without affecting
// others. Entries not assigned here keep whatever WgpuTable gives them.
std::shared_ptr<const WgpuTable> Table()
{
  auto t = std::make_shared<WgpuTable>();
  t->CreateInstance = &CreateInstance;
  t->InstanceRequestAdapter = &RequestAdapter;
  t->InstanceWaitAny = &WaitAny;
  t->InstanceProcessEvents = &ProcessEvents;
  t->InstanceRelease = &InstanceRelease;
  t->AdapterHasFeature = &AdapterHasFeature;
  t->AdapterGetInfo = &AdapterGetInfo;
  t->AdapterRequestDevice = &RequestDevice;
  t->AdapterRelease = &AdapterRelease;
  t->AdapterInfoFreeMembers = &AdapterInfoFreeMembers;
  t->DeviceGetQueue = &GetQueue;
  t->DeviceGetAdapterInfo = &DeviceGetAdapterInfo;
  t->DeviceHasFeature = &DeviceHasFeature;
  t->DeviceGetLimits = &GetLimits;
  t->DeviceCreateCommandEncoder = &CreateEncoder;
  t->DeviceCreateBuffer = &CreateBuffer;
  t->DeviceCreateTexture = &CreateTexture;
  t->DeviceCreateSampler = &CreateSampler;
  t->DevicePushErrorScope = &PushErrorScope;
  t->DevicePopErrorScope = &PopErrorScope;
  t->DeviceRelease = &DeviceRelease;
  t->QueueSubmit = &QueueSubmit;
  t->QueueRelease = &QueueRelease;
  t->QueueOnSubmittedWorkDone = &OnSubmittedWorkDone;
  t->CommandEncoderPushDebugGroup = &PushDebugGroup;
  t->CommandEncoderPopDebugGroup = &PopDebugGroup;
  t->CommandEncoderInsertDebugMarker = &InsertDebugMarker;
  t->CommandEncoderCopyBufferToBuffer = &CopyBufferToBuffer;
  t->CommandEncoderFinish = &Finish;
  t->CommandEncoderRelease = &EncoderRelease;
  t->CommandBufferRelease = &CommandBufferRelease;
  t->BufferGetMappedRange = &GetMappedRange;
  t->BufferGetConstMappedRange = &GetConstMappedRange;
  t->BufferMapAsync = &MapAsync;
  t->BufferUnmap = &Unmap;
  t->BufferGetSize = &GetSize;
  t->BufferRelease = &BufferRelease;
  t->TextureCreateView = &CreateView;
  t->TextureGetMipLevelCount = &MipLevelCount;
  t->TextureGetUsage = &TextureUsageOf;
  t->TextureRelease = &TextureRelease;
  t->TextureViewRelease = &TextureViewRelease;
  t->SamplerRelease = &SamplerRelease;
  t->SurfaceUnconfigure = &SurfaceUnconfigure;
  t->SurfaceRelease = &SurfaceRelease;
  t->RenderPassEncoderSetVertexBuffer = &SetVertexBuffer;
  t->RenderPassEncoderSetIndexBuffer = &SetIndexBuffer;
  t->RenderPassEncoderDrawIndexed = &DrawIndexed;
  t->RenderPassEncoderDraw = &Draw;
  t->RenderPassEncoderPushDebugGroup = &PassPushDebugGroup;
  t->RenderPassEncoderPopDebugGroup = &PassPopDebugGroup;
  t->RenderPassEncoderInsertDebugMarker = &PassInsertDebugMarker;
  t->RenderPassEncoderSetBlendConstant = &SetBlendConstant;
  t->RenderPassEncoderSetPipeline = &SetPipeline;
  t->RenderPassEncoderSetBindGroup = &SetBindGroup;
  t->RenderPassEncoderSetStencilReference = &SetStencilReference;
  t->RenderPassEncoderSetViewport = &SetViewport;
  t->RenderPassEncoderSetScissorRect = &SetScissorRect;
  t->CommandEncoderBeginRenderPass = &BeginRenderPass;
  t->RenderPassEncoderEnd = &PassEnd;
  t->RenderPassEncoderRelease = &PassRelease;
  t->DeviceCreateBindGroup = &CreateBindGroup;
  t->BindGroupRelease = &BindGroupRelease;
  t->BindGroupLayoutAddRef = &LayoutAddRef;
  t->BindGroupLayoutRelease = &LayoutRelease;
  t->DeviceCreateQuerySet = &CreateQuerySet;
  t->QuerySetRelease = &QuerySetRelease;
  t->CommandEncoderResolveQuerySet = &ResolveQuerySet;
  t->PipelineLayoutRelease = &PipelineLayoutRelease;
  t->RenderPipelineRelease = &RenderPipelineRelease;
  t->ShaderModuleRelease = &ModuleRelease;
  if (!t->QueueWriteBuffer) t->QueueWriteBuffer = &QueueWriteBuffer;
  t->BufferAddRef = &BufferAddRef;
  t->SamplerAddRef = &SamplerAddRef;
  t->TextureViewAddRef = &ViewAddRef;
  return t;
}

// Returns the matching calls in the order they were made. Only the start of a name counts:
// "BufferRelease" does not match "CommandBufferRelease", while a short prefix such as
// "CommandEncoderP" gathers several calls.
std::vector<std::string> CallsStartingWith(const std::string& prefix)
{
  std::vector<std::string> out;
  for (const std::string& c : gState.calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

} // namespace ke::render::fake
