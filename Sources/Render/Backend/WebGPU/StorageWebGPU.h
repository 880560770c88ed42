// The WebGPU backend's storage records: one per resource kind, each a subclass of the
// base's record for that kind (which keeps the description, name, serial and the
// "Graphics Adapter/..." accounting) holding the WebGPU objects it owns and giving them
// back when it is destroyed. Also the fixed map from engine pixel formats to WebGPU
// formats and the texture-view cache that passes, clears and bindings ask for views.
#pragma once

#include "Render/Backend/Common/StorageBases.h"
#include "Render/Backend/WebGPU/WgpuApi.h"

#include <atomic>
#include <string>
#include <vector>

namespace ke::render {

class BackendWebGPU;
struct WgpuTable;

// The device's optional features that decide which formats exist.
struct WebGPUOptionalFeatures
{
  bool textureCompressionBC = false;
  bool depth32FloatStencil8 = false;
  bool float32Filterable = false;
};

// The WebGPU format of an engine pixel format; TextureFormat::Undefined when it has none.
uint32_t ToWGPUTextureFormat(PixelFormat format, const WebGPUOptionalFeatures& features) noexcept;
uint32_t ToWGPUCompareFunction(CompareFunc compare) noexcept;
// Formats the sampler must read without filtering.
bool IsUnfilterable(PixelFormat storageFormat, bool float32Filterable) noexcept;
// The format data is held in on the GPU (three-channel and two-channel formats widen).
PixelFormat StoragePixelFormat(PixelFormat format) noexcept;
bool IsDepthPixelFormat(PixelFormat format) noexcept;

class BufferStorageWebGPU final : public BufferBase
{
public:
  BufferStorageWebGPU(BackendWebGPU& backend, const BufferDescription& description, const char* name,
                      wgpu::WGPUBuffer buffer, uint64_t allocatedSize);
  ~BufferStorageWebGPU() override;

  wgpu::WGPUBuffer Buffer() const noexcept { return mBuffer; }
  uint64_t AllocatedSize() const noexcept { return mAllocatedSize; }

private:
  const WgpuTable& mApi;
  wgpu::WGPUBuffer mBuffer;
  uint64_t mAllocatedSize;
};

class TextureStorageWebGPU final : public TextureBase
{
public:
  TextureStorageWebGPU(BackendWebGPU& backend, const TextureDescription& description, bool automaticMips,
                       const char* name, wgpu::WGPUTexture texture, uint32_t wgpuFormat, bool renderAttachment,
                       bool borrowed);
  ~TextureStorageWebGPU() override;

  wgpu::WGPUTexture Texture() const noexcept { return mTexture; }
  uint32_t WGPUFormat() const noexcept { return mFormat; }
  PixelFormat StorageFormat() const noexcept { return mStorageFormat; }
  bool IsRenderAttachmentCapable() const noexcept { return mRenderAttachment; }
  bool IsBorrowed() const noexcept { return mBorrowed; }
  size_t CachedViewCount() const noexcept { return mViews.size(); }

  // A view of the six values, made once and kept as long as the record; null when the
  // record has no texture or WebGPU gives none.
  wgpu::WGPUTextureView CachedView(uint32_t dimension, uint32_t aspect, uint32_t baseLevel, uint32_t levelCount,
                                   uint32_t baseLayer, uint32_t layerCount);
  wgpu::WGPUTextureView AttachmentView(uint32_t level, uint32_t layer, uint32_t layerCount);
  wgpu::WGPUTextureView SampledLevelView(uint32_t level, uint32_t layer);
  wgpu::WGPUTextureView BindingView(uint32_t dimension);
  wgpu::WGPUTextureView StencilView(uint32_t level, uint32_t layer);

private:
  struct View
  {
    uint32_t dimension, aspect, baseLevel, levelCount, baseLayer, layerCount;
    wgpu::WGPUTextureView view;
  };
  uint32_t SampledAspect() const noexcept;

  const WgpuTable& mApi;
  wgpu::WGPUTexture mTexture;
  uint32_t mFormat;
  PixelFormat mStorageFormat;
  bool mRenderAttachment;
  bool mBorrowed;
  std::vector<View> mViews;
};

class SamplerStorageWebGPU final : public SamplerBase
{
public:
  SamplerStorageWebGPU(BackendWebGPU& backend, const SamplerDescription& description, wgpu::WGPUSampler sampler);
  ~SamplerStorageWebGPU() override;

  wgpu::WGPUSampler Sampler() const noexcept { return mSampler; }
  // The sampler variant a binding needs; made on first request.
  wgpu::WGPUSampler SamplerFor(bool comparison, bool nonFiltering);

private:
  BackendWebGPU& mOwner;
  wgpu::WGPUSampler mSampler;
  wgpu::WGPUSampler mNonFiltering = nullptr;
  wgpu::WGPUSampler mComparison = nullptr;
};

class ShaderStorageWebGPU final : public ShaderBase
{
public:
  ShaderStorageWebGPU(BackendWebGPU& backend, ShaderType stage, const char* name, std::string text);

  const std::string& ShaderText() const noexcept { return mText; }

private:
  std::string mText;
};

class RenderTargetStorageWebGPU final : public RenderTargetBase
{
public:
  RenderTargetStorageWebGPU(BackendWebGPU& backend, const RenderTargetStorageDescription& description,
                            const std::vector<TextureBase*>& textures, const char* name);

  bool Resize(uint32_t width, uint32_t height) override;
  uint64_t Generation() const noexcept { return mChangeCounter; }

private:
  friend class BackendWebGPU;
  BackendWebGPU& mOwner;
};

// The sampler description as the record keeps it: border clamps become edge clamps.
SamplerDescription SamplerDescriptionForWebGPU(const SamplerDescription& description);
// The descriptor of a sampler variant (creation, non-filtering or comparison).
wgpu::WGPUSamplerDescriptor SamplerDescriptorFor(const SamplerDescription& description, bool nonFiltering,
                                                 bool comparison);

} // namespace ke::render
