// The OpenGL render backend (device kind 3). It owns the GL context, which stays current on
// the thread that built the backend (its render owner), the state cache, and the GL side of
// buffers, textures and samplers. Frame replay, presentation, transfers, blits, shaders,
// pipelines and render targets belong to later stages of this backend; until they exist
// those slots refuse with a log line.
#pragma once

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/Init.h"
#include "Render/Backend/OpenGL/StateCacheGL.h"

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ke::render {

class BackendGL;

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
};
const GLFormatRow& GLFormatOf(PixelFormat format) noexcept;
// The first format whose internal or sized format is the GL enum; Unknown when none.
PixelFormat PixelFormatFromGLFormat(uint32_t glFormat) noexcept;
uint32_t GetBufferUsageGL(ResourceUsage usage);

class BackendGL : public BackendBase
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
  BackendType DeviceKind() override { return BackendType::GL; }
  bool IsGpuBackend() override { return true; }

  // --- slots of later stages: refused until they exist
  void EndFrame() override {}
  bool Flush() override;
  bool Finish() override;
  bool Present(uint64_t* frameNumber) override;
  bool WaitForFrameRenderingIsComplete(uint64_t frameNumber, uint64_t timeoutNs) override;
  bool BlitRenderTarget(RenderTargetBase*, const TargetRect&, RenderTargetBase*, const TargetRect&, uint64_t,
                        BlitOptions) override;
  bool WriteBuffer(BufferBase*, uint64_t, const void*, uint64_t, uint32_t) override;
  bool CopyBuffer(BufferBase*, uint64_t, BufferBase*, uint64_t, uint64_t) override;
  bool ReadBuffer(BufferBase*, uint64_t, uint64_t, void*) override;
  bool WriteTexture(TextureBase*, const TextureRegion&, int32_t, uint32_t, PixelFormat, const void*,
                    uint32_t) override;
  bool ReadTexture(TextureBase*, const TextureRegion&, int32_t, uint32_t, PixelFormat, void*, uint64_t) override;
  bool GenerateMipmaps(TextureBase*) override;
  bool ClearTarget(RenderTargetBase*, uint64_t, const std::array<uint32_t, 4>*) override;
  std::unique_ptr<RenderTargetBase> CreateRenderTargetStorage(const RenderTargetStorageDescription&,
                                                              const std::vector<TextureBase*>&, const char*,
                                                              const uint32_t*, const uint32_t*, bool) override;
  std::unique_ptr<ShaderBase> CreateShaderStorage(const ShaderDescription&, const char*, uint64_t,
                                                  const char*) override;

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
};

std::unique_ptr<BackendBase> CreateBackendGL(const RenderDeviceSettings& settings);
// Makes CreateBackend build this backend for device kind 3.
void InstallBackendGL() noexcept;

}  // namespace ke::render
