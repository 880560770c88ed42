// The OpenGL render backend (device kind 3). It owns the GL context, which stays current on
// the thread that built the backend (its render owner), the state cache, the shader program
// cache, and the GL side of buffers, textures, samplers, shaders, pipelines and render
// targets. Frame replay and presentation belong to a later stage of this backend; until
// they exist those slots refuse with a log line.
#pragma once

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/RecordedDraw.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/FrameReplayGL.h"
#include "Render/Backend/OpenGL/Init.h"
#include "Render/Backend/OpenGL/ShaderProgramCache.h"
#include "Render/Backend/OpenGL/StateCacheGL.h"

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ke::render {

class BackendGL;
struct SampledPipelineLayout;

class BufferGL final : public BufferBase
{
public:
  BufferGL(BackendGL& backend, const BufferDescription& description, const char* name, uint32_t glName,
           uint32_t bindingKind);
  ~BufferGL() override;
  uint32_t GLName() const noexcept { return mGLName; }
  uint32_t BindingKind() const noexcept { return mBindingKind; }

private:
  friend class BackendGL;
  BackendGL& mGL;
  uint32_t mGLName;
  uint8_t mAdopted = 0;
  uint32_t mBindingKind;
};

class TextureGL final : public TextureBase
{
public:
  TextureGL(BackendGL& backend, const TextureDescription& description, const char* name, uint32_t glName,
            bool autoMipmaps, bool adopted);
  ~TextureGL() override;
  uint32_t GLName() const noexcept { return mGLName; }
  bool Adopted() const noexcept { return mAdopted != 0; }

private:
  friend class BackendGL;
  BackendGL& mGL;
  uint32_t mGLName;
  uint8_t mAdopted;
};

class SamplerGL final : public SamplerBase
{
public:
  SamplerGL(BackendGL& backend, const SamplerDescription& description, const char* name, uint32_t glName);
  ~SamplerGL() override;
  uint32_t GLName() const noexcept { return mGLName; }

private:
  friend class BackendGL;
  BackendGL& mGL;
  uint32_t mGLName;
  uint8_t mAdopted = 0;
};

class ShaderGL final : public ShaderBase
{
public:
  ShaderGL(BackendGL& backend, ShaderType stage, const char* name, uint32_t glName);
  ~ShaderGL() override;
  uint32_t GLName() const noexcept { return mGLName; }
  ShaderType Stage() const noexcept { return mStage; }
  // The complete text handed to GL, all pieces concatenated.
  const std::string& Source() const noexcept { return mSource; }

private:
  friend class BackendGL;
  BackendGL& mGL;
  uint32_t mGLName;
  uint8_t mAdopted = 0;
  ShaderType mStage;
  std::string mSource;
};

class RenderTargetGL final : public RenderTargetBase
{
public:
  RenderTargetGL(BackendGL& backend, const RenderTargetStorageDescription& description,
                 const std::vector<TextureBase*>& textures, const char* name, uint32_t framebuffer);
  ~RenderTargetGL() override;
  uint32_t Framebuffer() const noexcept { return mFramebuffer; }
  uint64_t DrawBufferSelection() const noexcept { return mDrawBuffers; }
  bool Resize(uint32_t width, uint32_t height) override;

private:
  friend class BackendGL;
  BackendGL& mGL;
  uint32_t mFramebuffer;
  uint8_t mAdopted = 0;
  uint64_t mDrawBuffers = ~0ull; // the colour bit glDrawBuffer(s) was last issued for
};

class PipelineGL final : public PipelineBase
{
public:
  PipelineGL(BackendGL& backend, const PipelineDescription& description, ShaderGL* vertex, ShaderGL* fragment,
             RenderTargetGL* target, const char* name, ResourceRef program);
  ~PipelineGL() override;
  ShaderProgramGL* Program() const noexcept { return static_cast<ShaderProgramGL*>(mProgram.GetStorage()); }
  RenderTargetGL* Target() const noexcept { return mTarget; }
  const PipelineFixedStateGL& FixedState() const noexcept { return mFixed; }
  uint64_t ColorAttachmentMask() const noexcept { return mColorMask; }
  uint32_t Mode() const noexcept { return mMode; }
  const std::shared_ptr<const PipelineLayout>& Layout() const noexcept { return mLayout; }
  // The fullscreen effect layout of a pipeline made for an effect kind; null otherwise.
  const SampledPipelineLayout* SampledLayout() const noexcept { return mSampled.get(); }
  void SetSampledLayout(std::unique_ptr<SampledPipelineLayout> layout);

private:
  friend class BackendGL;
  BackendGL& mGL;
  RenderTargetGL* mTarget;
  ResourceRef mProgram;
  std::shared_ptr<const PipelineLayout> mLayout;
  std::unique_ptr<SampledPipelineLayout> mSampled;
  PipelineFixedStateGL mFixed;
  uint64_t mColorMask = 0;
  uint32_t mMode = 0;
};

// One element of a vertex stream: semantic, format, offset in the vertex, normalised flag.
using VertexStreamElement = VertexAttribute;

// One vertex or index stream of a draw. `buffer` names a buffer of this backend.
struct VertexStreamBinding
{
  ResourceIdPair buffer;
  uint32_t word = 0; // the replay's; not read here
  uint32_t baseOffset = 0;
  const VertexStreamElement* elements = nullptr;
  uint32_t elementCount = 0;
  uint64_t stride = 0;
  uint32_t streamWord = 0; // compared by the binding memo only
  bool perInstance = false;
  BufferGL* storage = nullptr; // the buffer when the caller has resolved it; else found by id


  bool SameAs(const VertexStreamBinding& o) const noexcept;
};

// The last draw's binding, so a run of draws with the same inputs binds nothing again.
struct DrawBindingMemo
{
  bool valid = false;
  const PipelineGL* pipeline = nullptr;
  const RenderTargetGL* target = nullptr;
  bool indexed = false;
  VertexStreamBinding index;
  uint32_t streamCount = 0;
  std::array<VertexStreamBinding, 4> streams{};
  uint32_t baseVertex = 0;
  int32_t baseInstance = 0;
};

// The viewport record of SetViewportAndScissor.
struct ViewportRecordGL
{
  TargetRect viewport{};
  uint8_t scissorEnabled = 0;
  TargetRect scissor{};
};

struct GLVersion
{
  int32_t major = 0;
  int32_t minor = 0;
  uint8_t es = 0;
};

struct ShaderPrecisionGL
{
  ShaderPrecisionType type = ShaderPrecisionType::LowFloat;
  int32_t rangeMin = 0;
  int32_t rangeMax = 0;
  int32_t precision = 0;
};

// One row of the GL format table: compressed internal format, format, type, sized format.
struct GLFormatRow
{
  uint32_t internalFormat;
  uint32_t format;
  uint32_t type;
  uint32_t sizedFormat;
  uint32_t texelBytes; // one texel of format and type in client memory; 0 for compressed rows
};
const GLFormatRow& GLFormatOf(PixelFormat format) noexcept;
// Bytes of one texel (or block) as GL reads and writes client memory for the format. Differs
// from the pixel description only where the backend repacks (Depth24: 3 bytes on the CPU,
// a 32-bit word for GL).
uint64_t GLTransferBlockBytes(PixelFormat format) noexcept;
bool GLRepacksTexels(PixelFormat format) noexcept;
// Depth24 texels between the CPU's 3 little-endian bytes and GL's 32-bit normalised words.
void WidenTexelsForGL(PixelFormat format, const uint8_t* source, uint64_t texels, uint8_t* destination) noexcept;
void NarrowTexelsFromGL(PixelFormat format, const uint8_t* source, uint64_t texels, uint8_t* destination) noexcept;
// The first format whose internal or sized format is the GL enum; Unknown when none.
PixelFormat PixelFormatFromGLFormat(uint32_t glFormat) noexcept;
uint32_t GetBufferUsageGL(ResourceUsage usage);
// Formats GL reads and writes as integers (no filtering, integer clear values).
bool IsIntegerPixelFormat(PixelFormat format) noexcept;
// Largest shader text the backend hands on to the compiler.
inline constexpr uint64_t kMaxShaderSourceBytes = 4u << 20;

struct ReadbackTableGL;
struct ReadbackTableDeleter
{
  void operator()(ReadbackTableGL* table) const noexcept;
};
struct ReplayPassResourcesGL;
struct ReplayPassResourcesDeleter
{
  void operator()(ReplayPassResourcesGL* resources) const noexcept;
};
struct IdleCheckGL;
struct IdleCheckDeleter
{
  void operator()(IdleCheckGL* check) const noexcept;
};

class BackendGL : public BackendBase, private FrameResultSource
{
public:
  BackendGL();
  ~BackendGL() override;

  bool Init(const RenderDeviceSettings& settings);

  // --- query answers
  const BackendCapabilities& Capabilities() override { return mCapabilities; }
  uint64_t DefaultTargetAttachmentMask() override { return mDefaultAttachments; }
  bool IsDebugOutputEnabled() override { return Options().debugOutputLevel > 0; }
  int32_t PreparePipeline(const PipelineDescription&) override { return 0; }
  uint64_t PresentedFrameCount() override { return mPresentedFrames; }
  bool SuspendSurface() override { return true; }
  bool RestoreSurface() override { return true; }
  bool DestroyNativeContextForTest() override { return false; }
  bool QuerySwapChainInfo(SwapChainInfo& out) override;
  bool IsRenderOwnerThread() override { return std::this_thread::get_id() == mOwnerThread; }
  // Whether graphics-API error checks are wanted, per calling thread (on until switched).
  void SetErrorChecksEnabled(bool enabled) override;
  static bool ErrorChecksEnabledOnThisThread() noexcept;
  // Whether error checks were ever switched off on the calling thread.
  static bool ErrorChecksSwitchedOffOnThisThread() noexcept;
  BackendType DeviceKind() override { return BackendType::GL; }
  bool IsGpuBackend() override { return true; }

  // --- frames: publication, replay, present and frame fences
  bool PublishSealedFrame(std::unique_ptr<FrameRecording>& recording) override;
  void EnsureFrameReplay() override;
  // Set by EnsureFrameReplay; the program cache then logs every reflection's time.
  bool FrameReplayRequested() const noexcept { return mFrameReplayRequested; }
  FrameAdmission* GetFrameAdmission() override { return &Replay(); }
  FrameResultSource* GetFrameResultSource() override { return this; }
  void Poll() override;
  bool StartFrame(double, uint64_t, uint64_t) override;
  void EndFrame() override;
  void ClearFrameMarks() override { mFrameReplayed = mFrameStarted = false; }
  bool Present(uint64_t* frameNumber) override;
  bool SetSwapInterval(VSyncMode mode) override;
  bool WaitForFrameRenderingIsComplete(uint64_t frameNumber, uint64_t timeoutNs) override;
  // The frame replay, made on first use.
  RenderFrameReplayGL& Replay();
  bool HasReplay() const noexcept { return mReplay != nullptr; }
  // What the fullscreen and UI passes keep between frames, made on first use (UiPassGL.cpp).
  ReplayPassResourcesGL& PassResources();
  bool FrameReplayed() const noexcept { return mFrameReplayed; }
  size_t PendingFrameFences() const noexcept { return mFrameFences.size(); }

  // --- flush and finish (the caller waits for the owner when called elsewhere)
  bool Flush() override;
  bool Finish() override;

  // --- blits, clears and copies
  bool BlitRenderTarget(RenderTargetBase* source, const TargetRect& sourceRect, RenderTargetBase* destination,
                        const TargetRect& destinationRect, uint64_t attachmentMask, BlitOptions options) override;
  bool CopyColor(RenderTargetBase* source, RenderTargetBase* destination, const TargetRect& sourceRect,
                 const TargetRect& destinationRect) override;
  bool ClearTarget(RenderTargetBase* target, uint64_t attachmentMask,
                   const std::array<uint32_t, 4>* clearValues) override;
  bool ClearColor(RenderTargetBase* target, const std::array<float, 4>& rgba) override;
  bool ClearDepth(RenderTargetBase* target, float depth) override;
  bool CopyBuffer(BufferBase* source, uint64_t sourceOffset, BufferBase* destination, uint64_t destinationOffset,
                  uint64_t size) override;
  void SetViewportAndScissor(const ViewportRecordGL& record, bool force);

  // --- asynchronous readback (owner thread only; elsewhere 0, false or nothing)
  uint64_t RequestBufferReadback(BufferBase* buffer, uint64_t offset, uint64_t size) override;
  uint64_t RequestTextureReadback(TextureBase* texture) override;
  uint64_t RequestSurfaceReadback() override;
  void ServiceReadbacks() override;
  uint8_t IsReadbackReady(uint64_t id) override;
  bool TakeReadbackResult(uint64_t id, ReadbackResult& out) override;
  void ReleaseReadback(uint64_t id) override;
  ReadbackStatistics GetReadbackStatistics() override;
  bool RunIdleCompletionSelfCheck() override;

  // --- uploads and readback
  bool WriteBuffer(BufferBase* buffer, uint64_t offset, const void* data, uint64_t size, uint32_t mapFlags) override;
  bool ReadBuffer(BufferBase* buffer, uint64_t offset, uint64_t size, void* destination) override;
  bool WriteTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                    PixelFormat dataFormat, const void* data, uint32_t writeFlags) override;
  bool ReadTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                   PixelFormat dataFormat, void* destination, uint64_t destinationSize) override;
  bool GenerateMipmaps(TextureBase* texture) override;
  bool BeginStagedUploads(const void* data, uint64_t size);
  bool CopyStagedToBuffer(BufferBase* buffer, uint64_t dstOffset, uint64_t srcOffset, uint64_t size);
  bool WriteTextureFromStaging(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                               uint32_t levelCount, PixelFormat dataFormat, uint64_t srcOffset, uint64_t size);
  void EndStagedUploads();
  bool IsUploadStagingOn() const noexcept { return Options().uploadStaging != 0; }
  bool EnsureFallbackUniformBuffer(uint64_t minSize);
  uint64_t FallbackUniformBufferSize() const noexcept { return mFallbackUniformSize; }

  // --- shaders, pipelines, render targets
  std::unique_ptr<ShaderBase> CreateShaderStorage(const ShaderDescription& description, const char* source,
                                                  uint64_t length, const char* name) override;
  std::unique_ptr<PipelineBase> CreatePipelineStorage(const PipelineDescription& description, const char* name,
                                                      const SampledPipelineRequest* request) override;
  std::unique_ptr<PipelineBase> CreatePipelineStorageFrom(const PipelineDescription& description, ShaderGL* vertex,
                                                          ShaderGL* fragment, RenderTargetGL* target,
                                                          const char* name);
  std::unique_ptr<RenderTargetBase> CreateRenderTargetStorage(const RenderTargetStorageDescription& description,
                                                              const std::vector<TextureBase*>& textures,
                                                              const char* name, const uint32_t* mipLevels,
                                                              const uint32_t* layers, bool multiview) override;
  std::unique_ptr<RenderTargetBase> CreateRenderTargetViews(const RenderTargetDescription& description,
                                                            const std::vector<ResourceHandle>& textures,
                                                            const char* name) override;
  bool ResizeRenderTarget(RenderTargetGL& target, uint32_t width, uint32_t height);
  // --- VR runtimes (VrGL.cpp)
  bool OpenVRSubmit(int32_t eye, TextureBase* texture) override;
  uint64_t OculusCreateSwapchain(const VrSwapchainRequest& request) override;
  uint64_t OculusCreateMirrorTexture(const VrSwapchainRequest& request) override;
  uint64_t OpenXRGetSwapchainFormat(const VrSwapchainRequest& request) override;
  uint64_t OpenXRCreateSwapchain(const VrSwapchainRequest& request) override;
  uint64_t NativeRenderTargetHandle(RenderTargetBase* target) override;
  uint64_t NativeTextureHandle(TextureBase* texture) override;
  ResourceRef RefFromNativeRenderTarget(uint64_t native) override;
  ResourceRef FindRenderTargetByFramebuffer(uint32_t& framebuffer);
  void ReleaseShaderStorage(ShaderGL& shader);
  void ReleaseRenderTargetStorage(RenderTargetGL& target);
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle& pipeline) override;
  uint32_t PendingPipelineCount() override { return mPrograms ? mPrograms->PendingCount() : 0; }
  ShaderProgramCacheGL& Programs() noexcept { return *mPrograms; }

  // --- support routines
  std::string ListExtensionsContaining(const char* filter) const;
  std::shared_ptr<const PipelineLayout> BuildPipelineLayout(const ShaderProgramGL& program, uint64_t word);
  void SelectDrawBuffers(RenderTargetGL* target, uint64_t attachmentMask);
  void EnsureScratchBytes(size_t n);
  std::vector<uint8_t>& ScratchBytes() noexcept { return mScratch; }
  void ReserveConstantScratch(size_t n);
  int32_t MaxTextureUnits() const noexcept { return mMaxTextureUnits; }
  int32_t MaxUniformBufferBindings() const noexcept { return mMaxUniformBufferBindings; }
  int32_t MaxVertexAttribs() const noexcept { return mMaxVertexAttribs; }

  // --- draws
  bool BindConstant(const ProgramConstant& constant, const void* value, uint64_t byteCount);
  bool BindVertexData(const ShaderProgramGL& program, const VertexStreamBinding* streams, uint32_t streamCount,
                      uint32_t firstVertex, int32_t firstInstance);
  bool Draw(PipelineGL* pipeline, RenderTargetGL* target, const VertexStreamBinding* indexStream,
            const VertexStreamBinding* streams, uint32_t streamCount, const DrawRange* ranges, uint32_t rangeCount);
  void DrawArraysTimed(uint32_t mode, uint32_t first, uint32_t count, uint32_t baseInstance, uint32_t instanceCount);
  void DrawElementsTimed(uint32_t mode, uint32_t indexType, uint64_t byteOffset, uint32_t count,
                         uint32_t baseInstance, uint32_t instanceCount, uint32_t baseVertex);
  void DropDrawBindingMemo() noexcept { mDrawMemo.valid = false; }
  const BackendFrameStats& FrameStats() const noexcept { return mFrameStats; }
  const BackendFrameStats* CountedFrameStats() override { return &mFrameStats; }
  BackendFrameStats& MutableFrameStats() noexcept { return mFrameStats; }
  void InvalidateViewportCache() noexcept { mViewportValid = false; }

  // --- debug regions
  bool BeginRegion(const char* label) override;
  bool EndRegion() override;
  bool InsertMarker(const char* label) override;

  // --- storage
  std::unique_ptr<TextureBase> CreateTextureStorage(const TextureDescription& description, PixelFormat uploadFormat,
                                                    const void* data, bool generateMipmaps, const char* name) override;
  std::unique_ptr<TextureBase> CreateExternalTextureStorage(const TextureDescription& description, uint64_t native,
                                                            const char* name) override;
  std::unique_ptr<BufferBase> CreateBufferStorage(const BufferDescription& description, const void* data,
                                                  const char* name) override;
  std::unique_ptr<SamplerBase> CreateSamplerStorage(const SamplerDescription& description, const char* name) override;
  void ReleaseBufferStorage(BufferGL& buffer);
  // Test hook: run as a device without glBufferStorage or sub-image readback.
  void DisableFeaturesForTest(bool bufferStorage, bool subImageReadback);
  void SetDrawFeaturesForTest(uint32_t drawingCommands) { mCapabilities.drawingCommands = drawingCommands; }
  void ReleaseTextureStorage(TextureGL& texture);
  void ReleaseSamplerStorage(SamplerGL& sampler);

  // --- capabilities
  bool HasExtension(const char* name) const;
  bool HasAnyExtension(const char* a, const char* b) const { return HasExtension(a) || HasExtension(b); }
  bool IsVersionAtLeast(bool apiFlag, int major, int minor) const;
  bool IsVersionAtMost(bool apiFlag, int major, int minor) const;
  bool IsES() const { return mVersion.es != 0; }
  bool IsDesktopGL() const { return mVersion.es == 0; }
  bool TestCompileVertexShader(const char* header, const char* source);
  void SetObjectLabel(GLObjectLabelKind kind, uint32_t glName, const char* label);
  uint8_t InitDebugging(uint8_t level);

  const GLVersion& Version() const noexcept { return mVersion; }
  const std::string& ShaderVersionHeader() const noexcept { return mShaderHeader; }
  const LinuxGLContext& Context() const noexcept { return mContext; }
  StateCacheGL& StateCache() noexcept { return mStateCache; }
  uint32_t DefaultFramebuffer() const noexcept { return mDefaultFramebuffer; }
  bool CheckResources();

protected:
  void ServiceBackendWork() override
  {
    if (mPrograms) mPrograms->ServicePending();
  }
  void ProcessBackendTableReleases() override
  {
    if (mPrograms) mPrograms->Table().ProcessPendingReleases();
  }

private:
  // The half of Init after the context exists.
  bool InitFeatures(const RenderDeviceSettings& settings, bool depth, bool stencil);
  void InitCaps();
  void InitExtensions();
  void InitFormats();
  void InitPrecisions();
  void InitLimits();
  void ReleaseDeviceObjects();
  bool RefuseOffOwner() const;
  bool DrawInternal(PipelineGL* pipeline, const VertexStreamBinding* indexStream, const VertexStreamBinding* streams,
                    uint32_t streamCount, const DrawRange* ranges, uint32_t rangeCount, RenderTargetGL* target);
  void SelectColorDrawBuffer(RenderTargetGL* target, uint64_t bit);
  uint64_t AttachmentSetOf(const RenderTargetBase* target) const;
  uint32_t FramebufferOf(const RenderTargetBase* target) const;
  bool WriteRepackedFromStaging(TextureGL& texture, const TextureRegion& region, int32_t firstLevel,
                                uint32_t levelCount, PixelFormat dataFormat, uint64_t srcOffset, uint64_t size);
  bool ReadTextureOnOwner(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                          uint32_t levelCount, PixelFormat dataFormat, void* destination, uint64_t destinationSize);
  bool ReadBufferOnOwner(BufferBase* buffer, uint64_t offset, uint64_t size, void* destination);
  bool ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB) override;
  ReadbackTableGL& Readbacks();
  void ReleaseReadbacks();
  // Shared by StartFrame and EndFrame: binding memo, shader set, GL state refresh.
  void ResetFrameState();
  bool AttachRenderTarget(RenderTargetGL& target, const std::vector<TextureBase*>& textures,
                          const uint32_t* mipLevels, const uint32_t* layers, bool multiview);

  std::thread::id mOwnerThread;
  LinuxGLContext mContext;
  std::unordered_set<std::string> mExtensions;
  GLVersion mVersion;
  bool mForceStateRefresh = false;
  std::unordered_map<int32_t, std::vector<ShaderPrecisionGL>> mPrecisions;
  uint32_t mDefaultFramebuffer = 0;
  uint64_t mDefaultAttachments = 0;
  int32_t mMaxLabelLength = 0;
  int32_t mMaxDebugMessageLength = 0;
  int32_t mMaxTextureUnits = 0;
  int32_t mMaxUniformBufferBindings = 0;
  int32_t mMaxStorageBufferBindings = 0;
  int32_t mMaxVertexAttribs = 0;
  int32_t mMaxTextureSize = 0;
  int32_t mMax3DTextureSize = 0;
  int32_t mMaxCubeSize = 0;
  int32_t mMaxArrayLayers = 0;
  StateCacheGL mStateCache;
  uint32_t mGlobalVertexArray = 0;
  std::vector<uint32_t> mVertexAttribRecords;
  std::string mShaderHeader;
  uint64_t mPresentedFrames = 0;
  bool mSubImageReadback = false;
  std::unique_ptr<ShaderProgramCacheGL> mPrograms;
  bool mFrameReplayRequested = false;
  std::unordered_map<uint32_t, RenderTargetGL*> mFramebuffers;
  uint64_t mDefaultDrawBuffers = ~0ull;
  ViewportRecordGL mViewportCache;
  bool mViewportValid = false;
  DrawBindingMemo mDrawMemo;
  std::vector<uint8_t> mAttribInUse;
  std::vector<uint8_t> mConstantScratch;
  std::vector<uint8_t> mScratch;
  BackendFrameStats mFrameStats;
  std::unique_ptr<RenderFrameReplayGL> mReplay;
  std::unique_ptr<ReadbackTableGL, ReadbackTableDeleter> mReadbacks;
  std::unique_ptr<IdleCheckGL, IdleCheckDeleter> mIdleCheck;
  std::unique_ptr<ReplayPassResourcesGL, ReplayPassResourcesDeleter> mPassResources;
  std::unordered_map<uint64_t, void*> mFrameFences; // presented frame number -> GL sync
  bool mFrameReplayed = false;
  bool mFrameStarted = false;
  std::array<uint32_t, 4> mStagingBuffers{};
  uint32_t mStagingIndex = 0;
  uint32_t mStagingCurrent = 0;
  uint64_t mStagingSize = 0;
  bool mStagingLogged = false;
  uint32_t mFallbackUniformBuffer = 0;
  uint64_t mFallbackUniformSize = 0;
};

std::unique_ptr<BackendBase> CreateBackendGL(const RenderDeviceSettings& settings);
// Makes CreateBackend build this backend for device kind 3.
void InstallBackendGL() noexcept;

}  // namespace ke::render
