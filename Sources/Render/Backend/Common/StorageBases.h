// The backend-independent bases of the storage objects every backend creates: what each
// kind keeps and answers, texture description normalisation, render-target attachment
// records, and the accounting of live resources. Accounting has two sides: the backend's
// own ResourceStats record (with its live-texture set) and the process-wide statistic
// values named "Graphics Adapter/..." that the studio's statistics display reads.
// Construction counts a storage, destruction uncounts it, so the counts describe live
// storages. The Null backend creates storages on any thread, so the counters are atomic.
#pragma once

#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/ResourceStorage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {

class BackendBase;
class BufferBase;
class TextureBase;

inline constexpr const char* kStatBuffersTotal = "Graphics Adapter/Buffers Total";
inline constexpr const char* kStatBuffersSizeTotal = "Graphics Adapter/Buffers Size Total";
inline constexpr const char* kStatTexturesTotal = "Graphics Adapter/Textures Total";
inline constexpr const char* kStatTexturesSizeTotal = "Graphics Adapter/Textures Size Total";
inline constexpr const char* kStatShadersTotal = "Graphics Adapter/Shaders Total";
inline constexpr const char* kStatSamplersTotal = "Graphics Adapter/Samplers Total";
inline constexpr const char* kStatPipelinesTotal = "Graphics Adapter/Pipelines Total";
inline constexpr const char* kStatRenderTargetsTotal = "Graphics Adapter/Render Targets Total";

// Live counts and byte totals per kind. Kinds without a slot (buffer kind above 6, texture
// type above 7, stage above 9) are counted only in the named values.
struct ResourceStats
{
  std::atomic<uint32_t> textureCount[8]{};
  std::atomic<uint64_t> textureBytes[8]{};
  std::atomic<uint32_t> bufferCount[7]{};
  std::atomic<uint64_t> bufferBytes[7]{};
  std::atomic<uint32_t> shaderCount[10]{};
  std::atomic<uint32_t> pipelineCount{0};
  std::atomic<uint32_t> renderTargetCount{0};
  std::atomic<uint32_t> samplerCount{0};

  static void AddBuffer(BackendBase& backend, const BufferBase& buffer);
  static void RemoveBuffer(BackendBase& backend, const BufferBase& buffer);
  static void AddTexture(BackendBase& backend, TextureBase& texture);
  static void RemoveTexture(BackendBase& backend, TextureBase& texture);
};

// Texture rules shared by the storages and the Null backend's reads.
TextureDescription NormaliseTextureDescription(const TextureDescription& description, bool generateMipmaps);
// Bytes of `levelCount` levels from level 0 of a normalised description, in `format`;
// block counts round up, so a level smaller than a block still takes one block.
uint64_t TextureLevelsByteSize(const TextureDescription& description, PixelFormat format, uint32_t levelCount) noexcept;

class BufferBase : public ResourceStorage
{
public:
  BufferBase(BackendBase& backend, const BufferDescription& description, const char* name);
  ~BufferBase() override;

  uint64_t ByteSize() const noexcept { return mDescription.size; }
  const char* Name() const noexcept { return mName.c_str(); }
  uint32_t State() const noexcept { return mState.load(std::memory_order_acquire); }
  uint32_t ExchangeState(uint32_t value) noexcept { return mState.exchange(value, std::memory_order_acq_rel); }
  BackendBase& Backend() const noexcept { return mBackend; }
  const BufferDescription& Description() const noexcept { return mDescription; }

private:
  BackendBase& mBackend;
  BufferDescription mDescription; // without initial data or chunks
  std::string mName;
  std::atomic<uint32_t> mState{1};
};

class TextureBase : public ResourceStorage
{
public:
  TextureBase(BackendBase& backend, const TextureDescription& description, bool generateMipmaps, const char* name);
  ~TextureBase() override;

  BackendBase& Backend() const noexcept { return mBackend; }
  uint64_t ByteSize() const noexcept { return mByteSize; }
  const char* Name() const noexcept { return mName.c_str(); }
  uint32_t State() const noexcept { return mState.load(std::memory_order_acquire); }
  uint32_t ExchangeState(uint32_t value) noexcept { return mState.exchange(value, std::memory_order_acq_rel); }
  const TextureDescription& Description() const noexcept { return mDescription; }

private:
  BackendBase& mBackend;
  TextureDescription mDescription; // normalised, without initial data or chunks
  std::string mName;
  uint64_t mByteSize = 0;
  std::atomic<uint32_t> mState{1};
};

// The stored type less one: 0 for Texture1D .. 6 for TextureCubeArray.
int32_t TextureTypeIndex(const TextureBase& texture) noexcept;

struct RenderTargetStorageDescription
{
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layers = 1;
  uint32_t word = 0;
  uint64_t attachmentMask = 0; // RTAttachmentFlags bits
};

struct RenderTargetAttachment
{
  ResourceRef texture;
  uint64_t attachmentBit = 0;
  uint32_t mipLevel = 0;
  uint32_t firstLayer = 0;
  uint32_t layerCount = 0;
  uint8_t layered = 0;
  uint8_t multiview = 0;
};

// What the render-target table publishes for a target: sizes, attachments and one handle
// per attachment bit, lowest bit first.
struct RenderTargetSummary
{
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layers = 1;
  uint64_t attachmentMask = 0;
  std::vector<ResourceHandle> textures;
  bool ready = true;
};

class RenderTargetBase : public ResourceStorage
{
public:
  // One texture per set bit of the description's attachment mask, lowest bit first.
  RenderTargetBase(BackendBase& backend, const RenderTargetStorageDescription& description,
                   const std::vector<TextureBase*>& textures, const char* name);
  ~RenderTargetBase() override;

  BackendBase& Backend() const noexcept { return mBackend; }
  uint64_t ByteSize() const;
  const char* Name() const noexcept { return mName.c_str(); }
  uint64_t ChangeCounter() const noexcept { return mChangeCounter; }
  const RenderTargetStorageDescription& Description() const noexcept { return mDescription; }
  bool IsPlain2D() const;
  // The base refuses; backends that can resize override it.
  virtual bool Resize(uint32_t width, uint32_t height);
  const RenderTargetAttachment& AttachmentRecord(uint64_t attachmentBit) const noexcept;
  TextureBase* AttachmentTexture(uint64_t attachmentBit) const noexcept;
  const std::vector<RenderTargetAttachment>& Attachments() const noexcept { return mAttachments; }

  // Appends one record per set bit, taking the next texture for each.
  void SetAttachments(const std::vector<TextureBase*>& textures);
  // Per attachment, lowest bit first, the mip level and array layer drawn into; either
  // list may be null (level 0, layer 0).
  void SetAttachmentViews(const uint32_t* mipLevels, const uint32_t* layers);

protected:
  // For backends that resize a target or complete its attachment records in place.
  void SetSize(uint32_t width, uint32_t height) noexcept
  {
    mDescription.width = width;
    mDescription.height = height;
  }
  RenderTargetAttachment* MutableAttachment(size_t index) noexcept
  {
    return index < mAttachments.size() ? &mAttachments[index] : nullptr;
  }
  void ClearAttachments() noexcept { mAttachments.clear(); }

  uint64_t mChangeCounter = 1;

private:
  BackendBase& mBackend;
  RenderTargetStorageDescription mDescription;
  std::string mName;
  std::vector<RenderTargetAttachment> mAttachments;
};

class ShaderBase : public ResourceStorage
{
public:
  ShaderBase(BackendBase& backend, ShaderType stage, const char* name);
  ~ShaderBase() override;

  BackendBase& Backend() const noexcept { return mBackend; }
  uint64_t ByteSize() const noexcept { return 0; }
  const char* Name() const noexcept { return mName.c_str(); }
  ShaderType Description() const noexcept { return mStage; }

private:
  BackendBase& mBackend;
  ShaderType mStage;
  std::string mName;
};

class SamplerBase : public ResourceStorage
{
public:
  // A sampler keeps no debug name.
  SamplerBase(BackendBase& backend, const SamplerDescription& description, const char* name);
  ~SamplerBase() override;

  const SamplerDescription& Description() const noexcept { return mDescription; }
  BackendBase& Backend() const noexcept { return mBackend; }

private:
  BackendBase& mBackend;
  BackendBase& mCountOwner;
  SamplerDescription mDescription;
};

class PipelineBase : public ResourceStorage
{
public:
  PipelineBase(BackendBase& backend, const PipelineDescription& description, ResourceStorage* shaderA,
               ResourceStorage* shaderB, ResourceStorage* renderTarget, const char* name);
  ~PipelineBase() override;

  BackendBase& Backend() const noexcept { return mBackend; }
  uint64_t ByteSize() const noexcept { return 0; }
  const char* Name() const noexcept { return mName.c_str(); }
  const PipelineDescription& Description() const noexcept { return mDescription; }
  const std::shared_ptr<const PipelineDescription>& PublishedDescription() const noexcept { return mPublished; }

private:
  std::shared_ptr<const PipelineDescription> mPublished;
  BackendBase& mBackend;
  PipelineDescription mDescription;
  std::string mName;
  ResourceRef mShaders[2];
  ResourceRef mRenderTarget;
};

} // namespace ke::render
