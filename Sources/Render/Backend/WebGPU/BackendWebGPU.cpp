/*
 * Brings up a WebGPU device through a table of API functions, carries the frame's commands to its
 * queue and takes everything down again in a fixed order. Init creates the instance, surface,
 * adapter, device and queue in turn, and the factory functions at the end drop the backend if it
 * fails. Recording code shares one command encoder, made on first use and closed and submitted by
 * Flush or Finish. Poll runs the API's pending callbacks before it looks at replay and readback
 * progress, and Present advances the frame counters and trims caches. The frame replay is created
 * on demand, so much of the code has to cope with its absence.
 */
#include "Render/Backend/WebGPU/BackendWebGPU.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/Common/ShaderTranslator.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPU.h"
#include "Render/Backend/WebGPU/ReadbackWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// The request uses WaitAnyOnly, so this runs inside WaitFor, while the result record on
// RequestNativeDevice's stack is still alive. On success the adapter reference passes to that
// record.
void OnAdapterReady(uint32_t status, WGPUAdapter adapter, WGPUStringView message, void* userdata, void*)
{
  auto* result = static_cast<DeviceRequestResult*>(userdata);
  if (status == RequestStatus::Success) result->adapter = adapter;
  else result->message = BackendWebGPU::StringFromView(message);
}

// Writes into the same record as OnAdapterReady, since RequestNativeDevice makes its two requests
// one after the other with a single result.
void OnDeviceReady(uint32_t status, WGPUDevice device, WGPUStringView message, void* userdata, void*)
{
  auto* result = static_cast<DeviceRequestResult*>(userdata);
  if (status == RequestStatus::Success) result->device = device;
  else result->message = BackendWebGPU::StringFromView(message);
}

const char* AdapterTypeText(uint32_t type)
{
  switch (type) {
  case AdapterType::DiscreteGPU: return "discrete GPU";
  case AdapterType::IntegratedGPU: return "integrated GPU";
  case AdapterType::CPU: return "CPU";
  default: return "unknown";
  }
}

const char* BackendTypeText(uint32_t type)
{
  switch (type) {
  case BackendKind::Null: return "null";
  case BackendKind::WebGPU: return "WebGPU";
  case BackendKind::D3D11: return "D3D11";
  case BackendKind::D3D12: return "D3D12";
  case BackendKind::Metal: return "Metal";
  case BackendKind::Vulkan: return "Vulkan";
  case BackendKind::OpenGL: return "OpenGL";
  case BackendKind::OpenGLES: return "OpenGL ES";
  default: return "undefined";
  }
}

// These texts go into mGraphicsApiName, while BackendTypeText serves the log. A null or unlisted
// backend gives an empty string here, not a word.
const char* GraphicsApiText(uint32_t type)
{
  switch (type) {
  case BackendKind::WebGPU: return "browser";
  case BackendKind::D3D11: return "Direct3D 11";
  case BackendKind::D3D12: return "Direct3D 12";
  case BackendKind::Metal: return "Metal";
  case BackendKind::Vulkan: return "Vulkan";
  case BackendKind::OpenGL: return "OpenGL";
  case BackendKind::OpenGLES: return "OpenGL ES";
  default: return "";
  }
}

// FNV-1a over the bytes up to the terminator; a null pointer hashes like an empty string. The cast
// to uint8_t keeps bytes above 127 from being sign-extended into the upper bits of the hash.
uint64_t Fnv1a(const char* text)
{
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* p = text ? text : ""; *p; ++p) {
    hash ^= uint8_t(*p);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Blocks until the future's callback has run; false when the wait itself failed.
bool WaitFor(const WgpuTable& api, WGPUInstance instance, WGPUFuture future)
{
  // A wait with a timeout other than zero needs the timed-wait capability that CreateInstance
  // switches on; without it this call would fail at once.
  WGPUFutureWaitInfo wait{future, 0};
  return api.InstanceWaitAny(instance, 1, &wait, UINT64_MAX) == WaitStatus::Success;
}

} // namespace

BackendWebGPU::BackendWebGPU(std::shared_ptr<const WgpuTable> api)
    : mApi(std::move(api)), mOwnerThread(std::this_thread::get_id())
{
  // All bits set is the API's mark for an undefined limit, so an unread limit cannot pass for a
  // real value. The chain pointer has to be reset afterwards, or it would point at a garbage
  // address.
  std::memset(&mLimits, 0xFF, sizeof(mLimits));
  mLimits.nextInChain = nullptr;
}

// Objects go before what they depend on: replay, bind groups and encoder first, then the resource
// tables, then queue, device and instance. It also runs after a failed Init, so each handle is
// tested before it is released.
BackendWebGPU::~BackendWebGPU()
{
  // Without a table nothing was ever acquired; the tables hold only base records.
  const WgpuTable* api = mApi.get();
  // The replay's frames and captured targets hold storages of the tables below.
  mReplay.reset();
  if (api) mBindGroups.Release();
  if (api && mFrameEncoder) api->CommandEncoderRelease(mFrameEncoder);
  mFrameEncoder = nullptr;
  // The adapter served only to request the device, and nothing below needs it.
  if (api && mAdapter) api->AdapterRelease(mAdapter);
  mAdapter = nullptr;
  mPrepared.clear();
  if (api) DestroyReadbackQueue();
  mSurface.ReleaseTextures();
  // Storages release their WebGPU objects while the device still exists; render targets
  // let go of their attachments before the textures go.
  ClearTables({&PipelineTable(), &RenderTargetTable(), &ShaderTable(), &SamplerTable(), &BufferTable(),
               &TextureTable()});
  mPendingTranslations.clear();
  // Has to be read before the clear, which leaves the cache empty in any case. Events are pumped
  // only if there were variants whose creation could still be in flight.
  const bool hadVariants = !mVariantCache.empty();
  mVariantCache.clear();
  // Creations still in flight give their references back here, while the device lives.
  if (api && mInstance && hadVariants) api->InstanceProcessEvents(mInstance);
  if (api) mByteMerge.Release();
  if (api) mBlitPipelines.Release();
  if (api) mSurface.Release();
  // The queue and device go before the instance, whose event processing above still needed the
  // device alive.
  if (api && mQueue) api->QueueRelease(mQueue);
  if (api && mGpuDevice) api->DeviceRelease(mGpuDevice);
  if (api && mInstance) api->InstanceRelease(mInstance);
  mQueue = nullptr, mGpuDevice = nullptr, mInstance = nullptr;
  mTranslation.reset();
}

// ---------------------------------------------------------------------------------------
// Start-up

void BackendWebGPU::ApplySettings(const RenderDeviceSettings& settings)
{
  // Storing and adopting back to back makes the shader sources current before the rest of
  // start-up. A set stored later waits for the adoption in EndFrame.
  StorePendingShaderSet(settings.shaderSources);
  AdoptPendingShaderSet();
  // The process's one translation service comes with the settings; a device given none
  // makes its own.
  mTranslation = std::const_pointer_cast<ShaderTranslationService>(
      std::static_pointer_cast<const ShaderTranslationService>(settings.sharedContext));
  if (!mTranslation) mTranslation = ShaderTranslationService::Create(IsLocalShaderTranslationAvailable());

  mDevice.settings = settings;
  mDevice.options.debugOutputLevel = settings.debugLevel;
  mCapabilities.drawingCommands = uint32_t(DrawingCommandsFlags::BaseVertex) |
                                  uint32_t(DrawingCommandsFlags::BaseInstance) |
                                  uint32_t(DrawingCommandsFlags::BaseVertexBaseInstance);
  mCapabilities.bufferStorage = 1;
  // A starting value that LogAdapter replaces with the device's own offset alignment if the limits
  // can be read.
  mCapabilities.uniformBufferAlignment = 256;

  mSurface.ApplySettings(settings);
}

bool BackendWebGPU::Init(const RenderDeviceSettings& settings)
{
  ApplySettings(settings);
  if (!mApi) return false;
  // The order is fixed: the adapter request names the surface as the one it must be compatible
  // with, and the queue comes from the device. The first failure ends the chain, and the
  // destructor releases what was acquired up to then.
  if (!CreateInstance() || !mSurface.Create() || !RequestNativeDevice() || !AcquireQueue()) return false;
  LogAdapter();
  // Relies on mFeatures, which LogAdapter fills in, so the two calls cannot change places.
  FillFormatSupport();
  uint32_t width = 0, height = 0;
  // A surface cannot be configured with a zero extent, so a window whose size is unknown or zero,
  // such as a minimised one, starts at 1x1.
  if (!mSurface.QueryWindowPixelSize(width, height) || width == 0 || height == 0) width = height = 1;
  if (!mSurface.Configure(width, height)) return false;
  KE_LOG_INFO("WebGPU: surface {}x{} configured ({}), translation {}", mSurface.Width(), mSurface.Height(),
              mSurface.Format() == TextureFormat::BGRA8Unorm ? "bgra8unorm" : "rgba8unorm",
              mTranslation && mTranslation->TranslatesLocally() ? "local" : "by the server");
  return true;
}

bool BackendWebGPU::CreateInstance()
{
  WGPUInstanceDescriptor descriptor;
  // This generation's form of the "TimedWaitAny" instance feature.
  descriptor.capabilities.timedWaitAnyEnable = 1;
  // One is enough, because WaitFor passes a single future to each wait.
  descriptor.capabilities.timedWaitAnyMaxCount = 1;
  mInstance = mApi->CreateInstance(&descriptor);
  if (!mInstance) {
    KE_LOG_ERROR("WebGPU: failed to create the Dawn instance");
    return false;
  }
  return true;
}

bool BackendWebGPU::RequestNativeDevice()
{
  const WgpuTable& api = *mApi;
  DeviceRequestResult result;
  WGPURequestAdapterOptions options;
  options.powerPreference = PowerPreference::HighPerformance;
  options.compatibleSurface = mSurface.Handle();
  WGPURequestAdapterCallbackInfo adapterCallback;
  adapterCallback.mode = CallbackMode::WaitAnyOnly;
  adapterCallback.callback = &OnAdapterReady;
  adapterCallback.userdata1 = &result;
  // The general text is used only if the wait failed and the callback left neither an adapter nor
  // a message; a reason given by the API is kept.
  if (!WaitFor(api, mInstance, api.InstanceRequestAdapter(mInstance, &options, adapterCallback)) && !result.adapter &&
      result.message.empty())
    result.message = "the adapter request did not complete";
  if (result.adapter) {
    // Without a usable driver Dawn hands out its Null adapter, which draws nothing: that
    // is no adapter, so that the factory falls back to GL.
    WGPUAdapterInfo info;
    if (api.AdapterGetInfo(result.adapter, &info) == Status::Success) {
      // The answer is taken before the info's members are freed, and the adapter is released only
      // after that.
      const bool null = info.backendType == BackendKind::Null;
      api.AdapterInfoFreeMembers(info);
      if (null) {
        api.AdapterRelease(result.adapter);
        result.adapter = nullptr;
        result.message = "only the null adapter is available";
      }
    }
  }
  if (!result.adapter) {
    KE_LOG_ERROR("WebGPU: no adapter: {}", result.message);
    return false;
  }
  // The member owns the adapter from here on, so the failing exits below leave its release to the
  // destructor.
  mAdapter = result.adapter;

  std::vector<uint32_t> features;
  // Device creation fails if it requires a feature the adapter lacks, so only those the adapter
  // reports are listed. LogAdapter later asks the device which of them it has.
  for (uint32_t f : {FeatureName::TimestampQuery, FeatureName::Float32Filterable, FeatureName::TextureCompressionBC,
                     FeatureName::Depth32FloatStencil8})
    if (api.AdapterHasFeature(mAdapter, f)) features.push_back(f);

  std::vector<const char*> enabled;
#if defined(_WIN32)
  // The DirectX shader compiler beside the executable switches Dawn to it; other
  // platforms have no HLSL step.
  const std::string dxc = ExecutableFolder() + "/dxcompiler.dll";
  if (access(dxc.c_str(), F_OK) == 0) enabled.push_back("use_dxc");
  else KE_LOG_WARN("WebGPU: dxcompiler.dll is not beside the executable; HLSL compiles with FXC");
#endif
  if (DebugLevel() != 0) {
    enabled.push_back("dump_shaders_on_failure");
    enabled.push_back("disable_symbol_renaming");
  }
  enabled.push_back("disable_lazy_clear_for_mapped_at_creation_buffer");
  // With this toggle off, Dawn no longer zeroes a resource on first use, so code must not count on
  // reading zeros from memory it has not written.
  const char* const disabled[] = {"lazy_clear_resource_on_first_use"};
  WGPUDawnTogglesDescriptor toggles;
  toggles.chain.sType = SType::DawnTogglesDescriptor;
  // Taken after the last push_back, since a growing vector may move its storage and leave the
  // pointer dangling. The vector, the array and the descriptors have to outlive the device request
  // below.
  toggles.enabledToggleCount = enabled.size();
  toggles.enabledToggles = enabled.data();
  toggles.disabledToggleCount = 1;
  toggles.disabledToggles = disabled;

  WGPUDeviceDescriptor descriptor;
  descriptor.nextInChain = &toggles.chain;
  descriptor.label = MakeView("Kelvane");
  descriptor.requiredFeatureCount = features.size();
  descriptor.requiredFeatures = features.data();
  // This mode lets the callback run from InstanceProcessEvents, which Poll calls, so a lost device
  // is logged on the thread that polls.
  descriptor.deviceLostCallbackInfo.mode = CallbackMode::AllowProcessEvents;
  descriptor.deviceLostCallbackInfo.callback = &OnDeviceLost;
  descriptor.uncapturedErrorCallbackInfo.callback = &OnUncapturedError;

  WGPURequestDeviceCallbackInfo deviceCallback;
  deviceCallback.mode = CallbackMode::WaitAnyOnly;
  deviceCallback.callback = &OnDeviceReady;
  deviceCallback.userdata1 = &result;
  if (!WaitFor(api, mInstance, api.AdapterRequestDevice(mAdapter, &descriptor, deviceCallback)) && !result.device &&
      result.message.empty())
    result.message = "the device request did not complete";
  if (!result.device) {
    KE_LOG_ERROR("WebGPU: no device: {}", result.message);
    return false;
  }
  mGpuDevice = result.device;
  return true;
}

bool BackendWebGPU::AcquireQueue()
{
  if (mGpuDevice) mQueue = mApi->DeviceGetQueue(mGpuDevice);
  if (!mInstance || !mQueue) {
    KE_LOG_ERROR("WebGPU: failed to create the instance or get the device queue");
    return false;
  }
  return true;
}

// Does more than log: it records the API name, device name, features and limits that later code
// reads. If the info or the limits cannot be read, start-up goes on with the values set before.
void BackendWebGPU::LogAdapter()
{
  const WgpuTable& api = *mApi;
  WGPUAdapterInfo info;
  if (api.DeviceGetAdapterInfo(mGpuDevice, &info) == Status::Success) {
    KE_LOG_INFO("WebGPU adapter: vendor '{}', architecture '{}', device '{}', description '{}', {} via {}",
                StringFromView(info.vendor), StringFromView(info.architecture), StringFromView(info.device),
                StringFromView(info.description), AdapterTypeText(info.adapterType),
                BackendTypeText(info.backendType));
    mGraphicsApiName = GraphicsApiText(info.backendType);
    // The studio sizes its voxel texture budget by it: a CPU device's VRAM is system memory.
    mCapabilities.deviceName = StringFromView(info.device);
    api.AdapterInfoFreeMembers(info);
  } else {
    KE_LOG_WARN("WebGPU: adapter info unavailable");
  }

  // The device is asked, not the adapter, because a feature is usable only if it was enabled when
  // the device was created.
  mFeatures.float32Filterable = api.DeviceHasFeature(mGpuDevice, FeatureName::Float32Filterable) != 0;
  mFeatures.textureCompressionBC = api.DeviceHasFeature(mGpuDevice, FeatureName::TextureCompressionBC) != 0;
  mFeatures.depth32FloatStencil8 = api.DeviceHasFeature(mGpuDevice, FeatureName::Depth32FloatStencil8) != 0;
  mTimestampQuery = api.DeviceHasFeature(mGpuDevice, FeatureName::TimestampQuery) != 0;
  const auto yes = [](bool b) { return b ? "yes" : "no"; };
  KE_LOG_INFO("WebGPU features: timestamp-query {}, float32-filterable {}, texture-compression-bc {}, "
              "depth32float-stencil8 {}",
              yes(mTimestampQuery), yes(mFeatures.float32Filterable), yes(mFeatures.textureCompressionBC),
              yes(mFeatures.depth32FloatStencil8));

  WGPULimits limits;
  // Filled as in the constructor, so a limit the implementation leaves unwritten reads as
  // undefined and is passed over by the tests below.
  std::memset(&limits, 0xFF, sizeof(limits));
  limits.nextInChain = nullptr;
  if (api.DeviceGetLimits(mGpuDevice, &limits) == Status::Success) {
    KE_LOG_INFO("WebGPU limits: texture 2D {}, bind groups {}, uniform binding {} B, storage binding {} B, uniform "
                "offset alignment {}, dynamic uniform buffers {}, uniform buffers per stage {}",
                limits.maxTextureDimension2D, limits.maxBindGroups, limits.maxUniformBufferBindingSize,
                limits.maxStorageBufferBindingSize, limits.minUniformBufferOffsetAlignment,
                limits.maxDynamicUniformBuffersPerPipelineLayout, limits.maxUniformBuffersPerShaderStage);
    // A reported 64 replaces the starting 256, while 0 or undefined leaves 256 in place. Zero
    // could not serve as an alignment.
    if (limits.minUniformBufferOffsetAlignment != 0 && limits.minUniformBufferOffsetAlignment != WGPU_LIMIT_U32_UNDEFINED)
      mCapabilities.uniformBufferAlignment = limits.minUniformBufferOffsetAlignment;
    if (limits.maxDynamicUniformBuffersPerPipelineLayout != WGPU_LIMIT_U32_UNDEFINED)
      mMaxDynamicUniformBuffers = limits.maxDynamicUniformBuffersPerPipelineLayout;
    if (limits.maxUniformBuffersPerShaderStage != WGPU_LIMIT_U32_UNDEFINED)
      mMaxUniformBuffersPerStage = limits.maxUniformBuffersPerShaderStage;
    mLimits = limits;
    mLimitsKnown = true;
  }
}

// A format counts as supported if it has a WebGPU equivalent under the device's features, so the
// table differs between devices, for instance with BC compression present or absent.
void BackendWebGPU::FillFormatSupport()
{
  for (uint32_t f = 0; f < kCapabilityPixelFormats; ++f)
    mCapabilities.pixelFormats[f] = ToWGPUTextureFormat(PixelFormat(f), mFeatures) != TextureFormat::Undefined;
}

// ---------------------------------------------------------------------------------------
// Device callbacks: they only log and keep no state.

std::string BackendWebGPU::StringFromView(const WGPUStringView& view)
{
  if (!view.data) return {};
  // WGPU_STRLEN marks text that ends at its terminator. Any other length is exact, and such text
  // need not be terminated.
  if (view.length == WGPU_STRLEN) return std::string(view.data);
  return std::string(view.data, view.length);
}

void BackendWebGPU::OnDeviceLost(const WGPUDevice*, uint32_t reason, WGPUStringView message, void*, void*)
{
  // These two reasons accompany an ordinary shutdown, such as the destructor releasing the device,
  // and are no cause for an error message.
  if (reason == DeviceLostReason::Destroyed || reason == DeviceLostReason::CallbackCancelled) return;
  KE_LOG_ERROR("WebGPU: the device was lost ({}): {}. Nothing more is drawn this session; restart the application "
               "(--render-device GL runs it on OpenGL).",
               reason, StringFromView(message));
}

void BackendWebGPU::OnUncapturedError(const WGPUDevice*, uint32_t type, WGPUStringView message, void*, void*)
{
  KE_LOG_ERROR("WebGPU error ({}): {}", type, StringFromView(message));
}

// Takes ownership of the label, which has to be null or come from new char[]. It is freed whether
// or not the scope caught an error, so the code that opened the scope must not free it too.
void BackendWebGPU::OnErrorScope(uint32_t, uint32_t type, WGPUStringView message, void* label, void*)
{
  auto* text = static_cast<char*>(label);
  if (type != ErrorType::NoError) KE_LOG_ERROR("WebGPU: {}: {}", text ? text : "", StringFromView(message));
  delete[] text;
}

// ---------------------------------------------------------------------------------------
// Frame command encoder and debug regions

WGPUCommandEncoder BackendWebGPU::FrameEncoder()
{
  // The use count restarts at 1 with each new encoder and grows with each further request, so
  // three calls in a row leave it at 3. If creation fails the count is 0, the caller gets null and
  // the next call tries again.
  if (!mFrameEncoder) {
    if (!mGpuDevice) return nullptr;
    WGPUCommandEncoderDescriptor descriptor;
    descriptor.label = MakeView("Frame");
    mFrameEncoder = mApi->DeviceCreateCommandEncoder(mGpuDevice, &descriptor);
    mEncoderUseCount = mFrameEncoder ? 1 : 0;
  } else {
    ++mEncoderUseCount;
  }
  return mFrameEncoder;
}

void BackendWebGPU::PopOpenDebugGroups()
{
  if (mFrameEncoder)
    for (; mOpenDebugGroups > 0; --mOpenDebugGroups) mApi->CommandEncoderPopDebugGroup(mFrameEncoder);
  // Open groups belong to the encoder, so without one the count must be zero as well.
  mOpenDebugGroups = 0;
}

void BackendWebGPU::SubmitFrameEncoder()
{
  if (!mFrameEncoder) return;
  // Unbalanced regions would invalidate the whole command buffer.
  PopOpenDebugGroups();
  // A finished encoder cannot record again. It is released even if no command buffer came back,
  // and the next FrameEncoder call starts a new one.
  WGPUCommandBuffer commands = mApi->CommandEncoderFinish(mFrameEncoder, nullptr);
  mApi->CommandEncoderRelease(mFrameEncoder);
  mFrameEncoder = nullptr;
  if (commands) {
    mApi->QueueSubmit(mQueue, 1, &commands);
    mApi->CommandBufferRelease(commands);
  }
  mEncoderUseCount = 0;
}

// Returns true in every case, as debug groups are an aid and must not stop rendering. At a debug
// level other than 0 the call may itself create the frame's encoder.
bool BackendWebGPU::BeginRegion(const char* label)
{
  if (DebugLevel() == 0) return true;
  WGPUCommandEncoder encoder = FrameEncoder();
  if (!encoder) return true;
  mApi->CommandEncoderPushDebugGroup(encoder, label && *label ? MakeView(label) : EmptyView());
  ++mOpenDebugGroups;
  return true;
}

bool BackendWebGPU::EndRegion()
{
  // Popping a group that is not open would invalidate the encoder. If a region is open across a
  // Flush, the submit has already closed it and set the count to 0, so the matching EndRegion does
  // nothing.
  if (DebugLevel() != 0 && mOpenDebugGroups != 0 && mFrameEncoder) {
    mApi->CommandEncoderPopDebugGroup(mFrameEncoder);
    --mOpenDebugGroups;
  }
  return true;
}

bool BackendWebGPU::InsertMarker(const char* label)
{
  if (DebugLevel() == 0) return true;
  if (WGPUCommandEncoder encoder = FrameEncoder())
    mApi->CommandEncoderInsertDebugMarker(encoder, label && *label ? MakeView(label) : EmptyView());
  return true;
}

// Returns true the first time a topic and name pair is seen. Multiplying one hash by 31 makes the
// order count, so swapped texts give another key and equal ones do not cancel to 0.
bool BackendWebGPU::ReportOnce(const char* topic, const char* name)
{
  const uint64_t key = (Fnv1a(name) * 31u) ^ Fnv1a(topic);
  // Once 256 pairs are stored the answer is false even for new ones, which bounds both the list
  // and the linear search through it.
  if (mReportOnceKeys.size() >= 256) return false;
  if (std::find(mReportOnceKeys.begin(), mReportOnceKeys.end(), key) != mReportOnceKeys.end()) return false;
  mReportOnceKeys.push_back(key);
  return true;
}

// ---------------------------------------------------------------------------------------
// Per-frame entry points

void BackendWebGPU::Poll()
{
  ServiceResources();
  // Device-lost, mapping and work-done callbacks run here, on the owner thread.
  if (mInstance) mApi->InstanceProcessEvents(mInstance);
  // Replay and readbacks come after the event pump, so work whose callback has just run can be
  // noticed in the same poll.
  if (mReplay) mReplay->PollCompletion();
  ServiceReadbacks();
}

bool BackendWebGPU::StartFrame(double, uint64_t, uint64_t)
{
  // EndFrame does the work of opening a frame here: it adopts pending shaders, starts the
  // surface's frame and closes leftover groups. This call only adds the pending mark.
  EndFrame();
  mFramePending = 1;
  return true;
}

// Slot 16: the start of a frame without marking it pending.
void BackendWebGPU::EndFrame()
{
  if (mReplay) mReplay->PurgeCapturedTargets();
  AdoptPendingShaderSet();
  mSurface.BeginFrame();
  // Groups left open by the previous frame are closed rather than forgotten: a count of
  // zero over open groups would make the next finish fail and lose the frame's commands.
  PopOpenDebugGroups();
}

// Creates the replay on first use and keeps it until the destructor. Code that must not bring it
// into being tests mReplay directly, as PublishSealedFrame and Poll do.
RenderFrameReplayWebGPU& BackendWebGPU::Replay()
{
  if (!mReplay) mReplay = std::make_unique<RenderFrameReplayWebGPU>(*this);
  return *mReplay;
}

// Slot 1.
bool BackendWebGPU::PublishSealedFrame(std::unique_ptr<FrameRecording>& recording)
{
  // The replay comes with the first ticket or frame-replay call, never with a publication.
  if (!mReplay) return false;
  return mReplay->PublishSealedFrame(recording);
}

// Slot 3.
void BackendWebGPU::EnsureFrameReplay() { Replay().EnableProductionReplay(); }

// Both interfaces are the same replay object, owned by the backend, so neither pointer may be
// deleted or kept beyond the backend's life. Asking for either one creates the replay.
FrameAdmission* BackendWebGPU::GetFrameAdmission() { return &Replay(); }
FrameResultSource* BackendWebGPU::GetFrameResultSource() { return &Replay(); }

bool BackendWebGPU::Present(uint64_t* serial)
{
  mSurface.Present();
  // The caller gets the serial of the frame just presented, before the increment: if the counter
  // stands at 7, it receives 7 and the next present reports 8. A null pointer skips the report but
  // not the count.
  if (serial) *serial = mPresentSerial;
  ++mPresentSerial;
  mBindGroups.Evict();
  ++mPresentedFrames;
  TrimPipelineCaches();
  ServiceResources();
  return true;
}

bool BackendWebGPU::SetSwapInterval(VSyncMode mode) { return mSurface.SetSwapInterval(mode); }

bool BackendWebGPU::QuerySwapChainInfo(SwapChainInfo& out)
{
  mSurface.FillSwapChainInfo(out);
  return true;
}

bool BackendWebGPU::Flush()
{
  SubmitFrameEncoder();
  return true;
}

// Like Flush, this hands the recorded commands to the queue and returns without waiting for the
// GPU to complete them.
bool BackendWebGPU::Finish()
{
  SubmitFrameEncoder();
  return true;
}

// ---------------------------------------------------------------------------------------
// Factory

std::unique_ptr<BackendBase> CreateBackendWebGPU(const RenderDeviceSettings& settings,
                                                 std::shared_ptr<const WgpuTable> api)
{
  // The unique_ptr owns the backend throughout Init, so returning null on failure runs the
  // destructor, which releases whatever had been created.
  auto backend = std::make_unique<BackendWebGPU>(std::move(api));
  if (!backend->Init(settings)) {
    KE_LOG_ERROR("Failed to initialize WebGPU adapter");
    return nullptr;
  }
  return backend;
}

// Supplies the default function table; the overload above takes the table from its caller.
std::unique_ptr<BackendBase> CreateBackendWebGPU(const RenderDeviceSettings& settings)
{
  return CreateBackendWebGPU(settings, DefaultWebGPUTable());
}

void InstallBackendWebGPU() noexcept
{
  // CreateBackendWebGPU is overloaded, so the lambda settles on the form that takes settings
  // alone. Nothing is created here: the constructor is only registered for the WebGPU backend
  // type.
  SetBackendConstructor(BackendType::WebGPU,
                        static_cast<BackendConstructor>(
                            [](const RenderDeviceSettings& s) -> std::unique_ptr<BackendBase> {
                              return CreateBackendWebGPU(s);
                            }));
}

} // namespace ke::render
