// The render device of kind 1: a backend that owns no graphics API. It accepts every
// call, keeps real resource bookkeeping (handle tables, storages, statistics) so the front
// end and the studio run unchanged, paces its presents to the display's refresh rate,
// answers reads with zeros and refuses frame publication. It lets the whole frame path run
// without a GPU, and is the smallest complete backend: what it does not override is
// BackendBase's. Every thread may act as its render owner.
#pragma once

#include "Render/Backend/Common/BackendBase.h"

#include <atomic>
#include <memory>

namespace ke::render {

class BufferNull final : public BufferBase
{
public:
  using BufferBase::BufferBase;
};
class TextureNull final : public TextureBase
{
public:
  using TextureBase::TextureBase;
};
class RenderTargetNull final : public RenderTargetBase
{
public:
  using RenderTargetBase::RenderTargetBase;
};
class ShaderNull final : public ShaderBase
{
public:
  using ShaderBase::ShaderBase;
};
class SamplerNull final : public SamplerBase
{
public:
  using SamplerBase::SamplerBase;
};

class BackendNull : public BackendBase
{
public:
  explicit BackendNull(const RenderDeviceSettings& settings);
  ~BackendNull() override;

  void EndFrame() override {}
  bool Flush() override { return true; }
  bool Finish() override { return true; }
  bool Present(uint64_t* frameNumber) override;
  bool WaitForFrameRenderingIsComplete(uint64_t, uint64_t) override { return true; }
  uint64_t PresentedFrameCount() override { return mPresentedFrames.load(std::memory_order_acquire); }
  bool SuspendSurface() override { return true; }
  bool RestoreSurface() override { return true; }
  bool QuerySwapChainInfo(SwapChainInfo& out) override;
  bool BlitRenderTarget(RenderTargetBase*, const TargetRect&, RenderTargetBase*, const TargetRect&, uint64_t,
                        BlitOptions) override
  {
    return true;
  }
  bool WriteBuffer(BufferBase*, uint64_t, const void*, uint64_t, uint32_t) override { return true; }
  bool CopyBuffer(BufferBase*, uint64_t, BufferBase*, uint64_t, uint64_t) override { return true; }
  bool ReadBuffer(BufferBase* buffer, uint64_t offset, uint64_t size, void* destination) override;
  bool WriteTexture(TextureBase*, const TextureRegion&, int32_t, uint32_t, PixelFormat, const void*,
                    uint32_t) override
  {
    return true;
  }
  bool ReadTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                   PixelFormat dataFormat, void* destination, uint64_t destinationSize) override;
  bool GenerateMipmaps(TextureBase*) override { return true; }
  bool ClearTarget(RenderTargetBase*, uint64_t, const std::array<uint32_t, 4>*) override { return true; }
  bool BeginRegion(const char* label) override;
  bool EndRegion() override;
  bool InsertMarker(const char* label) override;

  std::unique_ptr<RenderTargetBase> CreateRenderTargetViews(const RenderTargetDescription& description,
                                                            const std::vector<ResourceHandle>& textures,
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
  std::unique_ptr<SamplerBase> CreateSamplerStorage(const SamplerDescription& description, const char* name) override;

  // RenderResourceOwner
  bool IsRenderOwnerThread() override { return true; }
  BackendType DeviceKind() override { return BackendType::Null; }

  double FrameInterval() const noexcept { return mFrameInterval; }

private:
  double mFrameInterval = 0.0; // seconds; 0 = no pacing
  double mLastPresent = 0.0;
  std::atomic<uint64_t> mPresentedFrames{0};
  void* mNativeWindow = nullptr;
};

std::unique_ptr<BackendBase> CreateBackendNull(const RenderDeviceSettings& settings);
// Makes CreateBackend build this backend for device kind 1.
void InstallBackendNull() noexcept;

// The bytes ReadTexture writes: the level arithmetic of the texture transfers over the
// normalised description, block counts rounding up; 0 when a level does not compute.
uint64_t NullReadTextureBytes(const TextureDescription& description, const TextureRegion& region, int32_t firstLevel,
                              uint32_t levelCount, PixelFormat dataFormat) noexcept;

} // namespace ke::render
