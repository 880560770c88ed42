// The one abstract render backend. The front end, frame publication, the replay core and
// the studio shell reach the GPU only through it; the GL, WebGPU and Null backends
// implement it. The base carries everything independent of the graphics API: the six
// per-kind handle tables, the deferred creation queue, the run-on-owner hook by which
// other threads reach the render owner thread, the capability and device records, the
// resource statistics, and a default answer for every optional operation.
//
// Graphics-API work happens only on the backend's render owner thread. Other threads use
// the operations that are safe anywhere (lookups, descriptions, deferred creation) or the
// *OnOwner wrappers, which carry a call to the owner through the hook and return its
// result.
//
// Slot signatures settled here for every backend:
// - WaitForFrameRenderingIsComplete (frame number, timeout in nanoseconds) -> bool;
// - ReadTexture also takes the destination's size and refuses a smaller destination;
// - CopyColor takes both the source and the destination rectangle;
// - BlitRenderTarget ends with one named option word (BlitOptions, kBlitOptionsNone from
//   CopyColor; GL does not read it);
// - ServiceResources services the backend's own work (ServiceBackendWork), then drains
//   the pending creations and processes the pending releases, all on the owner thread.
#pragma once

#include "Render/Backend/Common/BackendHandleTable.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/RenderResourceInterfaces.h"
#include "Render/Backend/Common/StorageBases.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ke::render {

class BackendBase;
struct BackendFrameStats;   // the replay's per-frame statistics block
struct ShaderSourceSet;     // the studio's shader files
struct VrSwapchainRequest;  // the VR runtimes' swap-chain arguments (GL VR swap chains)

// The record CreateBackend receives and copies into the backend it builds.
struct RenderDeviceSettings
{
  BackendType deviceKind = BackendType::Unknown;
  uint8_t debugLevel = 0;
  uint8_t stateCache = 0;
  uint8_t forceStateRefresh = 0;
  uint8_t preferAsyncBufferTransfers = 0;
  int8_t uploadStaging = -1; // negative platform default, 0 off, positive on
  DepthBufferMode depthBufferMode = DepthBufferMode::DepthAndStencil;
  VSyncMode vsyncMode = VSyncMode::Default;
  uint32_t refreshRateHint = 0; // Hz
  std::string preferredDevice;
  std::shared_ptr<const ShaderSourceSet> shaderSources;
  std::shared_ptr<const void> sharedContext;
  void* nativeWindow = nullptr;
  uint64_t nativeWords[2] = {0, 0};
};

inline constexpr uint32_t kCapabilityPixelFormats = 47;

struct BackendCapabilities
{
  uint32_t drawingCommands = 0; // DrawingCommandsFlags bits
  std::array<uint8_t, kCapabilityPixelFormats> pixelFormats{};
  uint8_t includeDirectives = 0;
  uint8_t fp64 = 0;
  uint8_t clampToBorder = 0;
  uint8_t multiview = 0;
  uint32_t maxMultiviewViews = 0;
  uint8_t bufferStorage = 0;
  uint32_t uniformBufferAlignment = 1;
  std::string deviceName; // the driver's renderer name (GL_RENDERER); empty when unknown
};

struct BackendOptions
{
  uint8_t debugOutputLevel = 0;
  uint8_t preferAsyncBufferTransfers = 0;
  uint8_t uploadStaging = 0;
};

// Slot 15: starts with the device options.
struct DeviceRecord
{
  BackendOptions options;
  RenderDeviceSettings settings;
};

struct ReadbackResult
{
  uint8_t state = 0; // 2 ready, 3 failed
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;
};

struct ReadbackStatistics
{
  uint32_t requests = 0;
  uint64_t reserved = 0;
  uint64_t staging = 0;
  uint64_t results = 0;
};

struct SwapChainInfo
{
  uint32_t width = 0;
  uint32_t height = 0;
  PixelFormat format = PixelFormat::Unknown;
};

struct LiveTextureInfo
{
  std::string name;
  TextureType type = TextureType::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layers = 0;
  uint64_t byteSize = 0;
  uint64_t identity = 0;
};

// A rectangle of a blit or copy: x, y, width, height.
using TargetRect = std::array<int32_t, 4>;
// Blit options word; GL reads none of it.
using BlitOptions = uint32_t;
inline constexpr BlitOptions kBlitOptionsNone = 0;

// Texture region: x0, x1, y0, y1, z0, z1.
using TextureRegion = std::array<uint32_t, 6>;

// The studio's hook onto its owner thread. `thunk(closure)` runs the call. The hook answers
// false when it did not run the thunk and never will, true when the thunk ran or will run
// exactly once. The wrappers keep their closures on the heap, so a hook that answers true
// and runs the thunk later never reaches a finished caller's stack.
using RunOnOwnerThunk = void (*)(void* closure);
using RunOnOwnerHook = bool (*)(void* context, RunOnOwnerThunk thunk, void* closure);

class RenderResourceOwner
{
public:
  virtual ~RenderResourceOwner() = default;
  virtual bool IsRenderOwnerThread() { return true; }
  virtual void SetErrorChecksEnabled(bool) {}
  virtual BackendType DeviceKind() = 0;
  virtual std::string NativeApiName() { return {}; }
  virtual const ResourceStats* ResourceStatistics() = 0;
  virtual ReadbackStatistics GetReadbackStatistics() { return {}; }
  virtual void ListTextures(std::vector<LiveTextureInfo>& out) = 0;
  // The block the backend's replay counts into, totals since it started; null: it counts nothing.
  virtual const BackendFrameStats* CountedFrameStats() { return nullptr; }
};

class BackendBase : public FrameBackend, public RenderResourceOwner, public RenderResourceFactory,
                    public RenderResourceInfo
{
public:
  BackendBase();
  ~BackendBase() override; // slot 0
  BackendBase(const BackendBase&) = delete;
  BackendBase& operator=(const BackendBase&) = delete;

  // --- primary interface, in slot order
  bool PublishSealedFrame(std::unique_ptr<FrameRecording>&) override { return false; }        // 1
  void ServiceResources();                                                                   // 2
  virtual void EnsureFrameReplay() {}                                                        // 3
  virtual uint32_t PendingPipelineCount() { return 0; }                                      // 4
  virtual uint64_t RequestBufferReadback(BufferBase*, uint64_t, uint64_t) { return 0; }      // 5
  virtual uint64_t RequestTextureReadback(TextureBase*) { return 0; }                        // 6
  virtual uint64_t RequestSurfaceReadback() { return 0; }                                    // 7
  virtual void ServiceReadbacks() {}                                                         // 8
  virtual void Poll();                                                                       // 9
  virtual bool RunIdleCompletionSelfCheck() { return true; }                                 // 10
  virtual uint8_t IsReadbackReady(uint64_t) { return 0; }                                    // 11
  virtual bool TakeReadbackResult(uint64_t, ReadbackResult&) { return false; }               // 12
  virtual void ReleaseReadback(uint64_t) {}                                                  // 13
  virtual const BackendCapabilities& Capabilities() { return mCapabilities; }                // 14
  virtual const DeviceRecord& GetDeviceRecord() { return mDevice; }                          // 15
  virtual void EndFrame() = 0;                                                               // 16
  virtual bool StartFrame(double, uint64_t, uint64_t) { return false; }                      // 17
  FrameAdmission* GetFrameAdmission() override { return nullptr; }                           // 18
  FrameResultSource* GetFrameResultSource() override { return nullptr; }                     // 19
  virtual void ClearFrameMarks() {}                                                          // 20
  virtual bool Flush() = 0;                                                                  // 21
  virtual bool Finish() = 0;                                                                 // 22
  virtual bool Present(uint64_t* frameNumber) = 0;                                           // 23
  virtual bool SetSwapInterval(VSyncMode) { return false; }                                  // 24
  virtual bool WaitForFrameRenderingIsComplete(uint64_t frameNumber, uint64_t timeoutNs) = 0; // 25
  virtual uint64_t PresentedFrameCount() = 0;                                                // 26
  virtual bool SuspendSurface() = 0;                                                         // 27
  virtual bool DestroyNativeContextForTest() { return false; }                               // 28
  virtual bool RestoreSurface() = 0;                                                         // 29
  virtual bool QuerySwapChainInfo(SwapChainInfo& out) = 0;                                   // 30
  virtual uint64_t OculusCreateSwapchain(const VrSwapchainRequest&) { return 0; }            // 31
  virtual uint64_t OculusCreateMirrorTexture(const VrSwapchainRequest&) { return 0; }        // 32
  virtual uint64_t OpenXRGetSwapchainFormat(const VrSwapchainRequest&) { return 0; }         // 33
  virtual uint64_t OpenXRCreateSwapchain(const VrSwapchainRequest&) { return 0; }            // 34
  virtual bool OpenVRSubmit(int32_t, TextureBase*) { return false; }                         // 35
  ResourceHandle RenderTargetHandleOf(RenderTargetBase* target);                             // 36
  ResourceRef CreateRenderTargetRef(const RenderTargetStorageDescription& description,       // 37
                                    std::vector<ResourceHandle> attachments, const char* name);
  virtual bool BlitRenderTarget(RenderTargetBase* source, const TargetRect& sourceRect,      // 38
                                RenderTargetBase* destination, const TargetRect& destinationRect,
                                uint64_t attachmentMask, BlitOptions options) = 0;
  ResourceRef CreateTextureRef(const TextureDescription& description, PixelFormat uploadFormat, // 39
                               const void* data, bool generateMipmaps, const char* name);
  ResourceRef CreateExternalTextureRef(const TextureDescription& description, uint64_t native, // 40
                                       const char* name);
  uint64_t RequestTextureReadbackByHandle(const ResourceHandle& texture);                    // 41
  BufferBase* BufferStorageById(ResourceIdPair idPair);                                      // 42
  SamplerBase* SamplerStorageById(ResourceIdPair idPair);                                    // 43
  TextureBase* TextureStorageById(ResourceIdPair idPair);                                    // 44
  bool DescribeSampler(const ResourceHandle& sampler, SamplerDescription& out) override;     // 45
  bool DescribeBuffer(const ResourceHandle& buffer, BufferDescription& out) override;        // 46
  bool DescribeTexture(const ResourceHandle& texture, TextureDescription& out) override;     // 47
  bool ValidatePipelineDescription(const PipelineDescription& description) override;         // 48
  bool DescribeShader(const ResourceHandle& shader, ShaderDescription& out) override;        // 49
  void PublishRenderTargetSummary(RenderTargetBase* target);                                 // 50
  bool DescribeRenderTarget(const ResourceHandle& target, RenderTargetStorageDescription& out, // 51
                            std::vector<ResourceHandle>& attachments, uint64_t& mask) override;
  ResourceHandle CreateShader(const ShaderDescription& description, const char* name);       // 52
  ShaderBase* ShaderStorageOf(const ResourceHandle& shader);                                 // 53
  ResourceHandle CreateBuffer(const BufferDescription& description, const void* data,        // 54
                              const char* name, uint32_t flags);
  BufferBase* BufferStorageOf(const ResourceHandle& buffer);                                 // 55
  ResourceHandle CreatePipeline(const PipelineDescription& description);                     // 56
  PipelineBase* PipelineStorageOf(const ResourceHandle& pipeline);                           // 57
  ResourceHandle CreateRenderTarget(const RenderTargetDescription& description);             // 58
  RenderTargetBase* RenderTargetStorageOf(const ResourceHandle& target);                     // 59
  ResourceHandle CreateTexture(const TextureDescription& description, PixelFormat uploadFormat, // 60
                               const void* data, bool generateMipmaps, const char* name);
  TextureBase* TextureStorageOf(const ResourceHandle& texture);                              // 61
  RenderResourceInfo* GetResourceInfo() { return this; }                                     // 62
  RenderResourceFactory* GetResourceFactory() { return this; }                               // 63
  ResourceHandle CreateSampler(const SamplerDescription& description, const char* name);     // 64
  SamplerBase* SamplerStorageOf(const ResourceHandle& sampler);                              // 65
  virtual bool WriteBuffer(BufferBase* buffer, uint64_t offset, const void* data,            // 66
                           uint64_t size, uint32_t mapFlags) = 0;
  virtual bool CopyBuffer(BufferBase* source, uint64_t sourceOffset, BufferBase* destination, // 67
                          uint64_t destinationOffset, uint64_t size) = 0;
  virtual bool ReadBuffer(BufferBase* buffer, uint64_t offset, uint64_t size, void* destination) = 0; // 68
  ResourceHandle CreateExternalTexture(const TextureDescription& description, uint64_t native, // 69
                                       const char* name);
  virtual bool WriteTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, // 70
                            uint32_t levelCount, PixelFormat dataFormat, const void* data,
                            uint32_t writeFlags) = 0;
  bool WriteTextureAllLevels(TextureBase* texture, const TextureRegion& region,              // 71
                             PixelFormat dataFormat, const void* data, uint32_t writeFlags);
  virtual bool ReadTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, // 72
                           uint32_t levelCount, PixelFormat dataFormat, void* destination,
                           uint64_t destinationSize) = 0;
  virtual bool GenerateMipmaps(TextureBase* texture) = 0;                                    // 73
  virtual bool ClearTarget(RenderTargetBase* target, uint64_t attachmentMask,                // 74
                           const std::array<uint32_t, 4>* clearValues) = 0;
  virtual bool BeginRegion(const char* label) = 0;                                           // 75
  virtual bool EndRegion() = 0;                                                              // 76
  virtual bool InsertMarker(const char* label) = 0;                                          // 77
  virtual uint64_t DefaultTargetAttachmentMask() { return 12; }                              // 78
  virtual bool IsDebugOutputEnabled() { return false; }                                      // 79
  virtual bool ClearColor(RenderTargetBase*, const std::array<float, 4>&) { return false; }  // 80
  virtual bool ClearDepth(RenderTargetBase*, float) { return false; }                        // 81
  virtual bool CopyColor(RenderTargetBase*, RenderTargetBase*, const TargetRect&,            // 82
                         const TargetRect&)
  {
    return false;
  }
  bool DescribePipeline(const ResourceHandle& pipeline, PipelineDescription& out) override;  // 83
  virtual std::unique_ptr<RenderTargetBase> CreateRenderTargetViews(                         // 84
      const RenderTargetDescription&, const std::vector<ResourceHandle>&, const char*)
  {
    return nullptr;
  }
  virtual std::unique_ptr<PipelineBase> CreatePipelineStorage(const PipelineDescription&,    // 85
                                                              const char*, const SampledPipelineRequest*)
  {
    return nullptr;
  }
  virtual int32_t PreparePipeline(const PipelineDescription&) { return 0; }                  // 86
  virtual std::unique_ptr<RenderTargetBase> CreateRenderTargetStorage(                       // 87
      const RenderTargetStorageDescription& description, const std::vector<TextureBase*>& textures,
      const char* name, const uint32_t* mipLevels, const uint32_t* layers, bool multiview) = 0;
  virtual std::unique_ptr<ShaderBase> CreateShaderStorage(const ShaderDescription& description, // 88
                                                          const char* source, uint64_t length,
                                                          const char* name) = 0;
  virtual std::unique_ptr<TextureBase> CreateTextureStorage(const TextureDescription& description, // 89
                                                            PixelFormat uploadFormat, const void* data,
                                                            bool generateMipmaps, const char* name) = 0;
  virtual std::unique_ptr<TextureBase> CreateExternalTextureStorage(const TextureDescription&, // 90
                                                                    uint64_t, const char*)
  {
    return nullptr;
  }
  virtual std::unique_ptr<BufferBase> CreateBufferStorage(const BufferDescription& description, // 91
                                                          const void* data, const char* name) = 0;
  virtual std::unique_ptr<SamplerBase> CreateSamplerStorage(const SamplerDescription& description, // 92
                                                            const char* name) = 0;

  // --- VR swap-chain targets: the native handle of a render target or texture this
  // backend made (GL: the framebuffer or texture name; 0 when none), and a reference for
  // a render target's native handle (empty when it is not one of this backend's).
  virtual uint64_t NativeRenderTargetHandle(RenderTargetBase*) { return 0; }
  virtual uint64_t NativeTextureHandle(TextureBase*) { return 0; }
  virtual ResourceRef RefFromNativeRenderTarget(uint64_t) { return {}; }

  // --- RenderResourceOwner
  const ResourceStats* ResourceStatistics() override { return &mStats; }
  void ListTextures(std::vector<LiveTextureInfo>& out) override;

  // --- RenderResourceFactory (any thread)
  ResourceHandle ReserveRenderTarget(const RenderTargetDescription& description) override;
  ResourceHandle ReserveRenderTargetFromAttachments(const RenderTargetFromAttachmentsDescription& d) override;
  ResourceHandle ReservePipeline(const PipelineDescription& description) override;
  bool IsGpuBackend() override;
  ResourceHandle ReserveBuffer(const BufferDescription& description) override;
  ResourceHandle ReserveTexture(const TextureDescription& description) override;
  ResourceHandle ReserveShader(const ShaderDescription& description) override;
  ResourceHandle ReserveSampler(const SamplerDescription& description) override;
  ResourceHandle CreateRenderTargetFromAttachmentsDeferred(RenderTargetFromAttachmentsDescription d) override;
  ResourceHandle CreateRenderTargetDeferred(RenderTargetDescription description) override;
  ResourceHandle CreatePipelineDeferred(PipelineDescription description) override;
  ResourceHandle CreateTextureDeferred(TextureDescription description) override;
  ResourceHandle CreateShaderDeferred(ShaderDescription description) override;
  ResourceHandle CreateBufferDeferred(BufferDescription description) override;
  ResourceHandle CreateSamplerDeferred(SamplerDescription description) override;

  // --- RenderResourceInfo (any thread)
  ResourceHandle AcquireBufferHandle(ResourceIdPair idPair) override;
  ResourceHandle AcquireTextureHandle(ResourceIdPair idPair) override;
  ResourceHandle AcquireSamplerHandle(ResourceIdPair idPair) override;
  bool IsPixelFormatSupported(PixelFormat format) override;
  bool IsRenderTargetReady(const ResourceHandle& target) override;
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return nullptr; }

  // --- owner-thread wrappers: run the slot on the owner thread and return its result
  bool BeginRegionOnOwner(const char* label);
  bool BlitRenderTargetOnOwner(RenderTargetBase* source, const TargetRect& sourceRect, RenderTargetBase* destination,
                               const TargetRect& destinationRect, uint64_t attachmentMask, BlitOptions options);
  bool ClearColorOnOwner(RenderTargetBase* target, const std::array<float, 4>& colour);
  bool ClearDepthOnOwner(RenderTargetBase* target, float depth);
  bool ClearTargetOnOwner(RenderTargetBase* target, uint64_t attachmentMask, const std::array<uint32_t, 4>* values);
  bool CopyBufferOnOwner(BufferBase* source, uint64_t sourceOffset, BufferBase* destination,
                         uint64_t destinationOffset, uint64_t size);
  bool CopyColorOnOwner(RenderTargetBase* source, RenderTargetBase* destination, const TargetRect& sourceRect,
                        const TargetRect& destinationRect);
  bool EndRegionOnOwner();
  bool GenerateMipmapsOnOwner(TextureBase* texture);
  bool InsertMarkerOnOwner(const char* label);
  bool WriteBufferOnOwner(BufferBase* buffer, uint64_t offset, const void* data, uint64_t size, uint32_t mapFlags);
  bool WriteTextureOnOwner(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                           uint32_t levelCount, PixelFormat dataFormat, const void* data, uint32_t writeFlags);

  // --- run-on-owner hook (installed by the studio when it sets up video)
  void SetRunOnOwnerHook(void* context, RunOnOwnerHook hook) noexcept;
  // Runs `work` on the owner: here when this thread may act as owner, else through the
  // hook, waiting for it. False when the owner cannot be reached or did not run it.
  bool RunOnOwner(const std::function<void()>& work);

  // --- registration and deferred creation (owner side)
  ResourceRef RegisterStorage(std::unique_ptr<RenderTargetBase> storage);
  ResourceRef CreateOnOwnerThread(const RenderTargetStorageDescription& description,
                                  std::vector<ResourceHandle> attachments, const char* name);
  // Drains the deferred creation queue; render owner thread only.
  void DrainPendingQueue();
  // Fails every later deferred request and drops the queued entries uncreated.
  void CloseCreationQueue();
  bool IsCreationWanted(const BackendHandleTable& table, const ResourceHandle& handle) const;
  // Pass two: an entry still pending moves into `keep` for the next drain.
  static void KeepPendingQueued(FrameResourceCreation& entry, FrameResourceCreationList& keep);
  // Pass one over a list: true when any entry changed.
  bool RunCreationPass(std::vector<FrameResourceCreation>& entries);
  static bool AllCreationsSettled(const std::vector<FrameResourceCreation>& entries);
  static void TakePendingPipelineCreations(FrameResourceCreationList& source, FrameResourceCreationList& destination);
  // Moves the list's still-pending pipeline creations into the creation queue, unless it
  // is closed.
  void QueuePendingPipelineCreations(FrameResourceCreationList& source);
  // Processes the pending releases of every table, pipelines first.
  void ProcessAllPendingReleases();

  // --- shader sets and frame-boundary options
  void StorePendingShaderSet(std::shared_ptr<const ShaderSourceSet> set);
  void AdoptPendingShaderSet();
  std::shared_ptr<const ShaderSourceSet> CurrentShaderSet() const { return mShaderSet; }
  void SetFrameStatsBlock(BackendFrameStats* stats, bool strictValidation, bool gpuFinishTiming) noexcept
  {
    mFrameStats = stats;
    mStrictValidation = strictValidation;
    mGpuFinishTiming = gpuFinishTiming;
  }
  bool StrictValidation() const noexcept { return mStrictValidation; }
  bool GpuFinishTiming() const noexcept { return mGpuFinishTiming; }

  // --- accessors the storages and backends use
  const BackendOptions& Options() const noexcept { return mDevice.options; }
  ResourceStats& Stats() noexcept { return mStats; }
  void InsertLiveTexture(TextureBase* texture);
  void EraseLiveTexture(TextureBase* texture);
  BackendHandleTable& RenderTargetTable() const noexcept { return *mRenderTargets; }
  BackendHandleTable& PipelineTable() const noexcept { return *mPipelines; }
  BackendHandleTable& ShaderTable() const noexcept { return *mShaders; }
  BackendHandleTable& TextureTable() const noexcept { return *mTextures; }
  BackendHandleTable& BufferTable() const noexcept { return *mBuffers; }
  BackendHandleTable& SamplerTable() const noexcept { return *mSamplers; }
  // Entries and byte totals of the creation queue, for inspection.
  size_t QueuedCreationCount() const;

protected:
  // The backend's own per-loop work (program linking, pipeline variants); owner thread.
  virtual void ServiceBackendWork() {}
  // The pending releases of the backend's own handle tables (GL: the program cache's), run
  // between the buffers' and the shaders' in ProcessAllPendingReleases.
  virtual void ProcessBackendTableReleases() {}
  // Clears the six tables in the given order (backend destructors call it first).
  void ClearTables(std::initializer_list<BackendHandleTable*> order);

  BackendCapabilities mCapabilities;
  DeviceRecord mDevice;

private:
  struct OwnerCall;
  template <typename TDescription>
  ResourceHandle Reserve(BackendHandleTable& table, const TDescription& description);
  template <typename TDescription>
  ResourceHandle Defer(BackendHandleTable& table, TDescription&& description);
  void TryCreateQueued(FrameResourceCreation& entry, bool& progress);
  void CreateQueuedResource(FrameResourceCreation& entry, BackendHandleTable& table);
  BackendHandleTable* TableOfKind(uint32_t kind) const noexcept;
  ResourceRef RegisterFinishedStorage(BackendHandleTable& table, std::unique_ptr<ResourceStorage> storage,
                                      std::shared_ptr<const void> description);

  BackendFrameStats* mFrameStats = nullptr;
  bool mStrictValidation = false;
  bool mGpuFinishTiming = false;
  std::shared_ptr<const ShaderSourceSet> mShaderSet;
  std::atomic<std::shared_ptr<const ShaderSourceSet>> mPendingShaderSet;
  void* mHookContext = nullptr;
  RunOnOwnerHook mHook = nullptr;
  mutable std::mutex mQueueMutex;
  FrameResourceCreationList mQueue;
  bool mQueueClosed = false;
  std::atomic<bool> mDrainRunning{false};
  std::shared_ptr<BackendHandleTable> mRenderTargets;
  std::shared_ptr<BackendHandleTable> mPipelines;
  std::shared_ptr<BackendHandleTable> mShaders;
  std::shared_ptr<BackendHandleTable> mTextures;
  std::shared_ptr<BackendHandleTable> mBuffers;
  std::shared_ptr<BackendHandleTable> mSamplers;
  ResourceStats mStats;
  std::mutex mTextureSetMutex;
  std::set<TextureBase*> mLiveTextures;
};

// Builds the backend of the settings' device kind: Null, GL (Vulkan falls back to GL with
// a warning) or WebGPU (GL when it cannot be created); null for any other kind. The
// backends' folders install their constructors at start-up.
using BackendConstructor = std::unique_ptr<BackendBase> (*)(const RenderDeviceSettings& settings);
void SetBackendConstructor(BackendType kind, BackendConstructor constructor) noexcept;
std::unique_ptr<BackendBase> CreateBackend(const RenderDeviceSettings& settings);

} // namespace ke::render
