// The render device of kind 5: the backend on the WebGPU C API of the Dawn library, loaded
// at run time (WgpuTable.h). It acquires instance, adapter, device and queue, collects all
// GPU work of a frame in one command encoder, and creates the GPU side of buffers,
// textures, samplers, shaders and render targets (StorageWebGPU.h) on its render owner
// thread, the thread that constructed it. Other threads reach it through the base's
// owner-thread wrappers and run-on-owner hook.
//
// Pipelines are built from the translation service's answer (PipelineWebGPU.h): a storage
// per description, render pipelines per attachment-format variant.
//
// The long-lived objects are parts the backend owns, each a class of its own: the window
// surface, presented from its own surface colour texture (SurfaceWebGPU.h); the internal
// blit pipelines that blits and mipmaps draw with (BlitPipelinesWebGPU.h, drawn in
// BlitsWebGPU.cpp); the byte merge of unaligned buffer writes (ByteMergeWebGPU.h); and the
// bind-group cache (BindGroupCacheWebGPU.h).
//
// Sealed frames are published to and replayed by RenderFrameReplayWebGPU
// (FrameReplayWebGPU.h), which binds through the backend's bind-group cache.
// Synchronous texture reads answer zeros; the readback queue reads textures.
#pragma once

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/WebGPU/BindGroupCacheWebGPU.h"
#include "Render/Backend/WebGPU/BlitPipelinesWebGPU.h"
#include "Render/Backend/WebGPU/ByteMergeWebGPU.h"
#include "Render/Backend/WebGPU/PipelineWebGPU.h"
#include "Render/Backend/WebGPU/StorageWebGPU.h"
#include "Render/Backend/WebGPU/SurfaceWebGPU.h"
#include "Render/Backend/WebGPU/WgpuApi.h"

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ke::render {

class ShaderTranslationService;
class RenderFrameReplayWebGPU;
struct ReadbackQueue;
struct WgpuTable;

// One description that the pending-creation queue prepared ahead of its creation.
struct PreparedPipelineEntry
{
  PipelineDescription description;
  std::unique_ptr<PipelineStorageWebGPU> storage;
  uint64_t lastUsedFrame = 0;
  bool ready = false;
};

// The attachment views of one render pass: a render target's, or the window surface's.
struct PassAttachments
{
  std::array<wgpu::WGPUTextureView, 4> colorViews{};
  std::array<uint32_t, 4> colorFormats{};
  std::array<uint32_t, 4> colorDepthSlices{wgpu::WGPU_DEPTH_SLICE_UNDEFINED, wgpu::WGPU_DEPTH_SLICE_UNDEFINED,
                                           wgpu::WGPU_DEPTH_SLICE_UNDEFINED, wgpu::WGPU_DEPTH_SLICE_UNDEFINED};
  uint32_t colorCount = 0;
  wgpu::WGPUTextureView depthView = nullptr;
  uint32_t depthFormat = 0;
  uint8_t hasStencil = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t identity = 0;
  std::string name;
};

// What the adapter and device request callbacks fill.
struct DeviceRequestResult
{
  wgpu::WGPUAdapter adapter = nullptr;
  wgpu::WGPUDevice device = nullptr;
  std::string message;
};

class BackendWebGPU final : public BackendBase
{
public:
  BackendWebGPU(std::shared_ptr<const WgpuTable> api);
  ~BackendWebGPU() override;

  // The whole start-up; false when any step fails (what was acquired is released by the
  // destructor).
  bool Init(const RenderDeviceSettings& settings);
  // Start-up steps, in the order Init runs them.
  void ApplySettings(const RenderDeviceSettings& settings);
  bool CreateInstance();
  bool RequestNativeDevice();
  bool AcquireQueue();
  void LogAdapter();
  void FillFormatSupport();

  // --- primary interface
  void ServiceBackendWork() override { ServicePipelines(); }
  uint32_t PendingPipelineCount() override { return uint32_t(mPendingTranslations.size()); }
  void Poll() override;
  uint64_t RequestBufferReadback(BufferBase* buffer, uint64_t offset, uint64_t size) override;
  uint64_t RequestTextureReadback(TextureBase* texture) override;
  uint64_t RequestSurfaceReadback() override;
  void ServiceReadbacks() override;
  uint8_t IsReadbackReady(uint64_t id) override;
  bool TakeReadbackResult(uint64_t id, ReadbackResult& out) override;
  void ReleaseReadback(uint64_t id) override;
  void EndFrame() override;
  bool StartFrame(double, uint64_t, uint64_t) override;
  void ClearFrameMarks() override { mFramePending = 0; }
  bool PublishSealedFrame(std::unique_ptr<FrameRecording>& recording) override;
  void EnsureFrameReplay() override;
  FrameAdmission* GetFrameAdmission() override;
  FrameResultSource* GetFrameResultSource() override;
  // Draw capture's view of a pipeline's constants; null until the pipeline's storage exists.
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle& pipeline) override;
  bool Flush() override;
  bool Finish() override;
  bool Present(uint64_t* serial) override;
  bool SetSwapInterval(VSyncMode mode) override;
  bool WaitForFrameRenderingIsComplete(uint64_t, uint64_t) override { return true; }
  uint64_t PresentedFrameCount() override { return mPresentSerial; }
  bool SuspendSurface() override { return true; }
  bool DestroyNativeContextForTest() override { return false; }
  bool RestoreSurface() override { return true; }
  bool QuerySwapChainInfo(SwapChainInfo& out) override;
  bool BlitRenderTarget(RenderTargetBase* source, const TargetRect& sourceRect, RenderTargetBase* destination,
                        const TargetRect& destinationRect, uint64_t mask, BlitOptions options) override;
  bool CopyColor(RenderTargetBase* source, RenderTargetBase* destination, const TargetRect& sourceRect,
                 const TargetRect& destinationRect) override;
  bool WriteBuffer(BufferBase* buffer, uint64_t offset, const void* data, uint64_t size, uint32_t flags) override;
  bool CopyBuffer(BufferBase* source, uint64_t sourceOffset, BufferBase* destination, uint64_t destinationOffset,
                  uint64_t size) override;
  bool ReadBuffer(BufferBase* buffer, uint64_t offset, uint64_t size, void* out) override;
  bool WriteTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                    PixelFormat dataFormat, const void* data, uint32_t flags) override;
  bool ReadTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                   PixelFormat format, void* destination, uint64_t destinationSize) override;
  bool GenerateMipmaps(TextureBase* texture) override;
  bool ClearTarget(RenderTargetBase* target, uint64_t mask, const std::array<uint32_t, 4>* values) override;
  bool ClearColor(RenderTargetBase* target, const std::array<float, 4>& colour) override;
  bool ClearDepth(RenderTargetBase* target, float depth) override;
  bool BeginRegion(const char* label) override;
  bool EndRegion() override;
  bool InsertMarker(const char* label) override;
  uint64_t DefaultTargetAttachmentMask() override { return mSurface.AttachmentFlags(); }
  bool IsDebugOutputEnabled() override { return false; }

  std::unique_ptr<RenderTargetBase> CreateRenderTargetViews(const RenderTargetDescription& description,
                                                            const std::vector<ResourceHandle>& handles,
                                                            const char* name) override;
  std::unique_ptr<RenderTargetBase> CreateRenderTargetStorage(const RenderTargetStorageDescription& description,
                                                              const std::vector<TextureBase*>& textures,
                                                              const char* name, const uint32_t* mipLevels,
                                                              const uint32_t* layers, bool multiview) override;
  std::unique_ptr<ShaderBase> CreateShaderStorage(const ShaderDescription& description, const char* source,
                                                  uint64_t length, const char* name) override;
  std::unique_ptr<TextureBase> CreateTextureStorage(const TextureDescription& description, PixelFormat uploadFormat,
                                                    const void* data, bool generateMipmaps, const char* name) override;
  std::unique_ptr<BufferBase> CreateBufferStorage(const BufferDescription& description, const void* data,
                                                  const char* name) override;
  std::unique_ptr<PipelineBase> CreatePipelineStorage(const PipelineDescription& description, const char* name,
                                                      const SampledPipelineRequest* request) override;
  int32_t PreparePipeline(const PipelineDescription& description) override;
  std::unique_ptr<SamplerBase> CreateSamplerStorage(const SamplerDescription& description, const char* name) override;

  // --- resource-owner interface
  bool IsRenderOwnerThread() override { return std::this_thread::get_id() == mOwnerThread; }
  BackendType DeviceKind() override { return BackendType::WebGPU; }
  std::string NativeApiName() override { return mGraphicsApiName; }
  ReadbackStatistics GetReadbackStatistics() override;
  // The transfers' and the replay's block: what the render statistics read per frame.
  const BackendFrameStats* CountedFrameStats() override { return &mTransferStats; }

  // --- used by the storages and the later parts of the backend
  wgpu::WGPUCommandEncoder FrameEncoder();
  void SubmitFrameEncoder();
  // True exactly once per (topic, name), for at most 256 pairs; the gate in front of
  // messages that would otherwise repeat every frame.
  bool ReportOnce(const char* topic, const char* name);
  static std::string StringFromView(const wgpu::WGPUStringView& view);
  static void OnDeviceLost(const wgpu::WGPUDevice* device, uint32_t reason, wgpu::WGPUStringView message, void*,
                           void*);
  static void OnUncapturedError(const wgpu::WGPUDevice* device, uint32_t type, wgpu::WGPUStringView message, void*,
                                void*);
  // The error-scope pop callback; userdata1 is a label the scope handed over with new[].
  static void OnErrorScope(uint32_t status, uint32_t type, wgpu::WGPUStringView message, void* label, void*);

  // Common construction of both render-target slots; levels and layers may be null.
  std::unique_ptr<RenderTargetBase> BuildRenderTarget(const RenderTargetStorageDescription& description,
                                                      const std::vector<TextureBase*>& textures, const char* name,
                                                      const int32_t* layers, const uint32_t* levels);
  bool ResizeRenderTarget(RenderTargetStorageWebGPU& target, uint32_t width, uint32_t height);
  wgpu::WGPUTextureView AttachmentViewAt(RenderTargetBase* target, size_t index);
  int32_t AttachmentDepthSlice(RenderTargetBase* target, size_t index);

  // --- the window surface (SurfaceWebGPU.h)
  SurfaceWebGPU& Surface() noexcept { return mSurface; }
  const SurfaceWebGPU& Surface() const noexcept { return mSurface; }

  // --- texture uploads (TexturesWebGPU.cpp)
  bool UploadTextureLevels(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                           PixelFormat sourceFormat, const void* data);
  bool UploadDepthLevels(TextureStorageWebGPU* texture, const TextureRegion& region, int32_t firstLevel,
                         uint32_t levelCount, PixelFormat sourceFormat, const void* data);
  const BackendFrameStats& TransferStats() const noexcept { return mTransferStats; }
  // The block the frame replay counts into (the same as the transfers').
  BackendFrameStats& ReplayStats() noexcept { return mTransferStats; }
  // The frame replay, made the first time any of its entry points is used.
  RenderFrameReplayWebGPU& Replay();
  RenderFrameReplayWebGPU* ExistingReplay() noexcept { return mReplay.get(); }
  // Texture uploads per resource name.
  const UploadStats& UploadStatistics() const noexcept { return mTransferStats.textureUploads; }
  // One buffer write of `bytes` into `buffer`: the totals, its kind's entry and its name's.
  void CountBufferWrite(const BufferStorageWebGPU& buffer, uint64_t bytes);

  // --- clears (ClearsWebGPU.cpp)
  bool ResolvePassAttachments(RenderTargetBase* target, PassAttachments& out);
  bool ClearPass(const PassAttachments& attachments, uint64_t mask, const std::array<uint32_t, 4>* values);
  uint32_t ClearPassCount() const noexcept { return mClearPassCount; }

  // --- blits (BlitsWebGPU.cpp)
  bool BlitLevel(TextureStorageWebGPU* source, uint32_t sourceLevel, uint32_t sourceLayer, const TargetRect& sourceRect,
                 TextureStorageWebGPU* destination, uint32_t destinationLevel, uint32_t destinationLayer,
                 const TargetRect& destinationRect, bool linear, bool flip);
  bool DrawDepthBlit(wgpu::WGPUTextureView sourceView, bool depthSource, const std::array<float, 4>& rect,
                     TextureStorageWebGPU* destination, uint32_t level, uint32_t layer, const TargetRect& destinationRect);
  // What the last drawn blit used, for tests: its normalised source rectangle and its
  // clipped destination rectangle; and how many blits and texture copies were recorded.
  std::array<float, 4> LastBlitSourceRect() const noexcept { return mLastBlitRect; }
  TargetRect LastBlitDestination() const noexcept { return mLastBlitClip; }
  uint32_t BlitCount() const noexcept { return mBlitCount; }
  uint32_t TextureCopyCount() const noexcept { return mTextureCopyCount; }
  // The timestamp pair the frame replay offers a copy-back: the next internal blit pass
  // writes it and takes it away; a plain texture copy leaves it offered.
  void OfferTimestampWrites(const wgpu::WGPUPassTimestampWrites* writes) noexcept { mPendingTimestampWrites = writes; }
  bool TimestampWritesOffered() const noexcept { return mPendingTimestampWrites != nullptr; }

  // --- bind groups (BindGroupCacheWebGPU.h)
  BindGroupCacheWebGPU& BindGroups() noexcept { return mBindGroups; }
  const BindGroupCacheWebGPU& BindGroups() const noexcept { return mBindGroups; }

  // --- pipelines (PipelinesWebGPU.cpp)
  std::unique_ptr<PipelineStorageWebGPU> BuildPipeline(const PipelineDescription& description, const char* name,
                                                       const SampledPipelineRequest* request);
  bool RequestPipelineTranslation(ShaderStorageWebGPU* vertex, ShaderStorageWebGPU* fragment, const char* name,
                                  uint64_t& key, TranslatedShaderPair& result, std::string& error);
  bool CompilePipelineModules(PipelineStorageWebGPU& storage, const TranslatedShaderPair& result);
  wgpu::WGPUShaderModule CreateShaderModule(PipelineStorageWebGPU& storage, const std::string& wgsl,
                                            const std::vector<uint32_t>& spirv, const char* stage);
  void ServicePipelines();
  bool BuildVertexLayout(PipelineStorageWebGPU& storage);
  std::shared_ptr<PipelineVariantRecord> PipelineVariant(PipelineStorageWebGPU* storage, const PipelineVariantKey& key,
                                                         bool& pending, bool synchronous);
  bool CreateVariant(PipelineStorageWebGPU& storage, const PipelineVariantKey& key,
                     const std::shared_ptr<PipelineVariantRecord>& record, bool synchronous);
  static void OnVariantCreated(uint32_t status, wgpu::WGPURenderPipeline pipeline, wgpu::WGPUStringView message,
                               void* record, void*);
  std::unique_ptr<SampledPipeline> PrepareSampledPipeline(const ShaderBindingPlan& plan,
                                                          const SampledPipelineParams& layout);
  // After every present: prepared entries unasked for 600 frames, and cache records only
  // the cache holds that were unused for 3600.
  void TrimPipelineCaches();
  void ForgetPendingTranslation(PipelineStorageWebGPU* storage);
  size_t PendingTranslationCount() const noexcept { return mPendingTranslations.size(); }
  size_t PreparedPipelineCount() const noexcept { return mPrepared.size(); }
  size_t VariantCacheSize() const noexcept { return mVariantCache.size(); }
  // Variants still being made in the background (neither made nor failed yet).
  uint32_t PendingVariantCount() const noexcept
  {
    uint32_t n = 0;
    for (const auto& [key, record] : mVariantCache) n += record && !record->renderPipeline && !record->failed ? 1 : 0;
    return n;
  }
  // Tests set the limits a device reports.
  void SetPipelineLimitsForTest(uint32_t dynamicUniformBuffers, uint32_t uniformBuffersPerStage)
  {
    mMaxDynamicUniformBuffers = dynamicUniformBuffers;
    mMaxUniformBuffersPerStage = uniformBuffersPerStage;
  }

  const WgpuTable& Api() const noexcept { return *mApi; }
  wgpu::WGPUInstance Instance() const noexcept { return mInstance; }
  wgpu::WGPUAdapter Adapter() const noexcept { return mAdapter; }
  wgpu::WGPUDevice Device() const noexcept { return mGpuDevice; }
  wgpu::WGPUQueue Queue() const noexcept { return mQueue; }
  uint8_t DebugLevel() const noexcept { return Options().debugOutputLevel; }
  const WebGPUOptionalFeatures& Features() const noexcept { return mFeatures; }
  const wgpu::WGPULimits& Limits() const noexcept { return mLimits; }
  uint32_t MaxDynamicUniformBuffers() const noexcept { return mMaxDynamicUniformBuffers; }
  uint32_t MaxUniformBuffersPerStage() const noexcept { return mMaxUniformBuffersPerStage; }
  uint32_t OpenDebugGroupCount() const noexcept { return mOpenDebugGroups; }
  uint32_t EncoderUseCount() const noexcept { return mEncoderUseCount; }
  bool HasOpenEncoder() const noexcept { return mFrameEncoder != nullptr; }
  bool IsFramePending() const noexcept { return mFramePending != 0; }
  size_t ReportOnceKeyCount() const noexcept { return mReportOnceKeys.size(); }
  const std::shared_ptr<ShaderTranslationService>& TranslationService() const noexcept { return mTranslation; }

private:
  struct BlitSide
  {
    TextureStorageWebGPU* texture = nullptr;
    uint32_t level = 0;
    uint32_t layer = 0;
  };
  bool ResolveBlitSide(RenderTargetBase* target, uint64_t flag, BlitSide& out);
  bool DrawStencilBlit(TextureStorageWebGPU* source, uint32_t sourceLevel, uint32_t sourceLayer,
                       const TargetRect& sourceRect, TextureStorageWebGPU* destination, uint32_t level, uint32_t layer,
                       const TargetRect& destinationRect);
  bool RefuseUnfilterable(TextureStorageWebGPU& texture);
  // Readback queue (ReadbackWebGPU.cpp).
  ReadbackQueue& Readbacks();
  void DestroyReadbackQueue();
  size_t ReadbackSlotOf(uint64_t id);
  void StartReadbackMap(uint64_t id, bool setUp);
  wgpu::WGPUBuffer CreateStagingBuffer(uint64_t size);
  uint64_t RequestTexturePixels(TextureStorageWebGPU* texture, uint32_t width, uint32_t height);
  bool RefuseOffOwner() const;
  // Pops the open debug groups of the open encoder, so that it still finishes.
  void PopOpenDebugGroups();
  // False, with the Part's refusal line, for what the device would hand back as an error
  // object instead of null.
  bool TextureFitsDevice(const TextureDescription& normalised, uint32_t format, uint64_t usage) const;

  std::shared_ptr<const WgpuTable> mApi;
  wgpu::WGPUAdapter mAdapter = nullptr;
  std::thread::id mOwnerThread;
  wgpu::WGPUInstance mInstance = nullptr;
  wgpu::WGPUDevice mGpuDevice = nullptr;
  wgpu::WGPUQueue mQueue = nullptr;
  SurfaceWebGPU mSurface{*this};
  uint64_t mPresentSerial = 0;
  uint64_t mPresentedFrames = 0;
  WebGPUOptionalFeatures mFeatures;
  bool mTimestampQuery = false;
  std::string mGraphicsApiName;
  uint32_t mMaxDynamicUniformBuffers = 8;
  uint32_t mMaxUniformBuffersPerStage = 12;
  wgpu::WGPULimits mLimits{};
  bool mLimitsKnown = false;
  std::shared_ptr<ShaderTranslationService> mTranslation;
  std::vector<PipelineStorageWebGPU*> mPendingTranslations;
  std::vector<PreparedPipelineEntry> mPrepared;
  VariantCacheMap mVariantCache;
  ByteMergeWebGPU mByteMerge{*this};
  BlitPipelinesWebGPU mBlitPipelines{*this};
  std::array<float, 4> mLastBlitRect{};
  TargetRect mLastBlitClip{};
  uint32_t mBlitCount = 0;
  const wgpu::WGPUPassTimestampWrites* mPendingTimestampWrites = nullptr;
  uint32_t mTextureCopyCount = 0;
  uint32_t mClearPassCount = 0;
  std::vector<uint8_t> mConversionScratch;
  BackendFrameStats mTransferStats;
  std::unique_ptr<RenderFrameReplayWebGPU> mReplay;
  std::unique_ptr<ReadbackQueue> mReadbacks;
  wgpu::WGPUCommandEncoder mFrameEncoder = nullptr;
  uint32_t mEncoderUseCount = 0;
  uint32_t mOpenDebugGroups = 0;
  uint8_t mFramePending = 0;
  std::vector<uint64_t> mReportOnceKeys;
  BindGroupCacheWebGPU mBindGroups{*this};
};

// Builds and initialises the backend on the production table; null (after "Failed to
// initialize WebGPU adapter") when that fails. The second form takes the table to use.
std::unique_ptr<BackendBase> CreateBackendWebGPU(const RenderDeviceSettings& settings);
std::unique_ptr<BackendBase> CreateBackendWebGPU(const RenderDeviceSettings& settings,
                                                 std::shared_ptr<const WgpuTable> api);
// Makes CreateBackend build this backend for device kind 5.
void InstallBackendWebGPU() noexcept;

} // namespace ke::render
