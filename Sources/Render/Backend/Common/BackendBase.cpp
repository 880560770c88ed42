#include "Render/Backend/Common/BackendBase.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/RenderTypes.h"

#include <exception>

namespace ke::render {

// ---------------------------------------------------------------------------------------
// Construction and destruction

BackendBase::BackendBase()
    : mRenderTargets(BackendHandleTable::Create()), mPipelines(BackendHandleTable::Create()),
      mShaders(BackendHandleTable::Create()), mTextures(BackendHandleTable::Create()),
      mBuffers(BackendHandleTable::Create()), mSamplers(BackendHandleTable::Create())
{
  mCapabilities.pixelFormats[0] = 1;
  mCapabilities.uniformBufferAlignment = 1;
}

BackendBase::~BackendBase()
{
  // Queued creations hold pending handles; they go before the tables they name.
  CloseCreationQueue();
  ClearTables({mSamplers.get(), mBuffers.get(), mTextures.get(), mShaders.get(), mPipelines.get(),
               mRenderTargets.get()});
}

void BackendBase::ClearTables(std::initializer_list<BackendHandleTable*> order)
{
  for (BackendHandleTable* table : order) table->Clear();
}

// ---------------------------------------------------------------------------------------
// Per-loop service

namespace {
struct ServiceCall
{
  BackendBase* backend;
  uint32_t frameStage;
};
} // namespace

void BackendBase::ServiceResources()
{
  if (IsRenderOwnerThread()) {
    ServiceBackendWork();
    DrainPendingQueue();
    // Storage destructors may call the graphics API: releases run here, on the owner.
    ProcessAllPendingReleases();
    return;
  }
  if (!mHook) return;
  // Handed over without waiting: the call is owned on the heap and freed by whoever ends it.
  auto* call = new ServiceCall{this, GetFrameStage()};
  auto thunk = [](void* closure) {
    std::unique_ptr<ServiceCall> owned(static_cast<ServiceCall*>(closure));
    ScopedFrameStage stage(owned->frameStage);
    BackendBase& b = *owned->backend;
    if (!b.IsRenderOwnerThread()) return;
    b.ServiceBackendWork();
    b.DrainPendingQueue();
    b.ProcessAllPendingReleases();
  };
  if (!mHook(mHookContext, thunk, call)) delete call;
}

void BackendBase::ProcessAllPendingReleases()
{
  for (BackendHandleTable* t : {mPipelines.get(), mRenderTargets.get(), mBuffers.get()}) t->ProcessPendingReleases();
  // A released pipeline releases its program: freed in the same pass, before its shaders.
  ProcessBackendTableReleases();
  for (BackendHandleTable* t : {mShaders.get(), mTextures.get(), mSamplers.get()}) t->ProcessPendingReleases();
}

void BackendBase::Poll()
{
  ServiceResources();
  ServiceReadbacks();
}

// ---------------------------------------------------------------------------------------
// Run-on-owner

struct BackendBase::OwnerCall
{
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;
  uint32_t frameStage = 0;
  const std::function<void()>* work = nullptr;
};

void BackendBase::SetRunOnOwnerHook(void* context, RunOnOwnerHook hook) noexcept
{
  mHookContext = context;
  mHook = hook;
}

bool BackendBase::RunOnOwner(const std::function<void()>& work)
{
  if (IsRenderOwnerThread()) {
    work();
    return true;
  }
  if (!mHook) return false;
  // The call lives on the heap, shared by this caller and the thunk: a hook that runs the
  // thunk after we gave up finds the call abandoned and touches nothing of ours.
  auto call = std::make_shared<OwnerCall>();
  call->frameStage = GetFrameStage();
  call->work = &work;
  auto* box = new std::shared_ptr<OwnerCall>(call);
  auto thunk = [](void* closure) {
    std::unique_ptr<std::shared_ptr<OwnerCall>> owned(static_cast<std::shared_ptr<OwnerCall>*>(closure));
    OwnerCall& c = **owned;
    std::lock_guard lock(c.mutex);
    if (c.abandoned) return;
    ScopedFrameStage stage(c.frameStage);
    // The thunk runs inside the owner thread's task loop, not on the caller's stack: an
    // exception passed on from here would unwind that loop and end the owner thread, and
    // could never reach the waiting caller. It is logged, and the call reports failure.
    try {
      (*c.work)();
      c.done = true;
    } catch (const std::exception& e) {
      KE_LOG_ERROR("BackendBase::RunOnOwner: the owner call failed ({})", e.what());
    } catch (...) {
      KE_LOG_ERROR("BackendBase::RunOnOwner: the owner call failed ({})", "unknown exception");
    }
  };
  if (!mHook(mHookContext, thunk, box)) {
    delete box; // the thunk has not run and never will
    return false;
  }
  std::lock_guard lock(call->mutex);
  if (!call->done) call->abandoned = true;
  return call->done;
}

// ---------------------------------------------------------------------------------------
// Owner-thread wrappers

namespace {
bool OwnsBuffer(const BackendBase* backend, const BufferBase* buffer)
{
  return buffer && &buffer->Backend() == backend;
}
} // namespace

#define KE_ON_OWNER(call)                                                                                       \
  do {                                                                                                          \
    bool result = false;                                                                                        \
    if (!RunOnOwner([&] { result = call; })) return false;                                                      \
    return result;                                                                                              \
  } while (0)

bool BackendBase::BeginRegionOnOwner(const char* label)
{
  if (IsRenderOwnerThread()) return BeginRegion(label);
  KE_ON_OWNER(BeginRegionOnOwner(label));
}

bool BackendBase::EndRegionOnOwner()
{
  if (IsRenderOwnerThread()) return EndRegion();
  KE_ON_OWNER(EndRegionOnOwner());
}

bool BackendBase::InsertMarkerOnOwner(const char* label)
{
  if (IsRenderOwnerThread()) return InsertMarker(label);
  KE_ON_OWNER(InsertMarkerOnOwner(label));
}

bool BackendBase::BlitRenderTargetOnOwner(RenderTargetBase* source, const TargetRect& sourceRect,
                                          RenderTargetBase* destination, const TargetRect& destinationRect,
                                          uint64_t attachmentMask, BlitOptions options)
{
  if (IsRenderOwnerThread())
    return BlitRenderTarget(source, sourceRect, destination, destinationRect, attachmentMask, options);
  KE_ON_OWNER(BlitRenderTargetOnOwner(source, sourceRect, destination, destinationRect, attachmentMask, options));
}

bool BackendBase::ClearColorOnOwner(RenderTargetBase* target, const std::array<float, 4>& colour)
{
  if (IsRenderOwnerThread()) return ClearColor(target, colour);
  KE_ON_OWNER(ClearColorOnOwner(target, colour));
}

bool BackendBase::ClearDepthOnOwner(RenderTargetBase* target, float depth)
{
  if (IsRenderOwnerThread()) return ClearDepth(target, depth);
  KE_ON_OWNER(ClearDepthOnOwner(target, depth));
}

bool BackendBase::ClearTargetOnOwner(RenderTargetBase* target, uint64_t attachmentMask,
                                     const std::array<uint32_t, 4>* values)
{
  if (IsRenderOwnerThread()) return ClearTarget(target, attachmentMask, values);
  KE_ON_OWNER(ClearTargetOnOwner(target, attachmentMask, values));
}

bool BackendBase::CopyColorOnOwner(RenderTargetBase* source, RenderTargetBase* destination,
                                   const TargetRect& sourceRect, const TargetRect& destinationRect)
{
  if (IsRenderOwnerThread()) return CopyColor(source, destination, sourceRect, destinationRect);
  KE_ON_OWNER(CopyColorOnOwner(source, destination, sourceRect, destinationRect));
}

bool BackendBase::CopyBufferOnOwner(BufferBase* source, uint64_t sourceOffset, BufferBase* destination,
                                    uint64_t destinationOffset, uint64_t size)
{
  if (IsRenderOwnerThread()) {
    if (!OwnsBuffer(this, source) || !OwnsBuffer(this, destination) || size == 0) return false;
    const uint64_t s = source->ByteSize(), d = destination->ByteSize();
    if (sourceOffset > s || size > s - sourceOffset) return false;
    if (destinationOffset > d || size > d - destinationOffset) return false;
    if (source == destination) {
      const uint64_t distance =
          sourceOffset > destinationOffset ? sourceOffset - destinationOffset : destinationOffset - sourceOffset;
      if (distance < size) return false;
    }
    return CopyBuffer(source, sourceOffset, destination, destinationOffset, size);
  }
  KE_ON_OWNER(CopyBufferOnOwner(source, sourceOffset, destination, destinationOffset, size));
}

bool BackendBase::GenerateMipmapsOnOwner(TextureBase* texture)
{
  if (IsRenderOwnerThread()) {
    if (!texture || &texture->Backend() != this) return false;
    return GenerateMipmaps(texture);
  }
  KE_ON_OWNER(GenerateMipmapsOnOwner(texture));
}

bool BackendBase::WriteBufferOnOwner(BufferBase* buffer, uint64_t offset, const void* data, uint64_t size,
                                     uint32_t mapFlags)
{
  if (IsRenderOwnerThread()) {
    if (!OwnsBuffer(this, buffer) || size == 0) return false;
    const uint64_t total = buffer->ByteSize();
    if (offset > total || size > total - offset) return false;
    if (!data && (offset != 0 || size != total || (buffer->Description().usageFlags & kBufferUsageNoBlankWrite)))
      return false;
    return WriteBuffer(buffer, offset, data, size, mapFlags);
  }
  KE_ON_OWNER(WriteBufferOnOwner(buffer, offset, data, size, mapFlags));
}

bool BackendBase::WriteTextureOnOwner(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                                      uint32_t levelCount, PixelFormat dataFormat, const void* data,
                                      uint32_t writeFlags)
{
  if (IsRenderOwnerThread()) {
    if (!texture || &texture->Backend() != this || !data || dataFormat == PixelFormat::Unknown) return false;
    return WriteTexture(texture, region, firstLevel, levelCount, dataFormat, data, writeFlags);
  }
  KE_ON_OWNER(WriteTextureOnOwner(texture, region, firstLevel, levelCount, dataFormat, data, writeFlags));
}

#undef KE_ON_OWNER

uint64_t BackendBase::RequestTextureReadbackByHandle(const ResourceHandle& texture)
{
  if (IsRenderOwnerThread()) {
    TextureBase* storage = TextureStorageOf(texture);
    return storage ? RequestTextureReadback(storage) : 0;
  }
  uint64_t id = 0;
  if (!RunOnOwner([&] { id = RequestTextureReadbackByHandle(texture); })) return 0;
  return id;
}

// ---------------------------------------------------------------------------------------
// Shader sets

void BackendBase::StorePendingShaderSet(std::shared_ptr<const ShaderSourceSet> set)
{
  mPendingShaderSet.store(std::move(set));
  mPendingShaderSet.notify_all();
}

void BackendBase::AdoptPendingShaderSet()
{
  std::shared_ptr<const ShaderSourceSet> pending = mPendingShaderSet.exchange(nullptr);
  if (pending) {
    mShaderSet = std::move(pending);
    mPendingShaderSet.notify_all();
  }
}

// ---------------------------------------------------------------------------------------
// Texture set and statistics

void BackendBase::InsertLiveTexture(TextureBase* texture)
{
  std::lock_guard lock(mTextureSetMutex);
  mLiveTextures.insert(texture);
}

void BackendBase::EraseLiveTexture(TextureBase* texture)
{
  std::lock_guard lock(mTextureSetMutex);
  mLiveTextures.erase(texture);
}

void BackendBase::ListTextures(std::vector<LiveTextureInfo>& out)
{
  std::lock_guard lock(mTextureSetMutex);
  for (TextureBase* t : mLiveTextures) {
    const TextureDescription& d = t->Description();
    out.push_back({t->Name(), d.type, d.width, d.height, d.layers, t->ByteSize(), t->Identity()});
  }
}

// ---------------------------------------------------------------------------------------
// Lookups and descriptions

namespace {
template <typename TStorage>
TStorage* As(ResourceStorage* storage)
{
  return static_cast<TStorage*>(storage);
}

template <typename TDescription>
bool CopyDescription(const BackendHandleTable& table, const ResourceHandle& handle, TDescription& out)
{
  std::shared_ptr<const void> d = table.DescriptionOf(handle);
  if (!d) return false;
  out = *static_cast<const TDescription*>(d.get());
  return true;
}
} // namespace

ShaderBase* BackendBase::ShaderStorageOf(const ResourceHandle& h) { return As<ShaderBase>(mShaders->StorageOf(h)); }
BufferBase* BackendBase::BufferStorageOf(const ResourceHandle& h) { return As<BufferBase>(mBuffers->StorageOf(h)); }
PipelineBase* BackendBase::PipelineStorageOf(const ResourceHandle& h)
{
  return As<PipelineBase>(mPipelines->StorageOf(h));
}
RenderTargetBase* BackendBase::RenderTargetStorageOf(const ResourceHandle& h)
{
  return As<RenderTargetBase>(mRenderTargets->StorageOf(h));
}
TextureBase* BackendBase::TextureStorageOf(const ResourceHandle& h) { return As<TextureBase>(mTextures->StorageOf(h)); }
SamplerBase* BackendBase::SamplerStorageOf(const ResourceHandle& h) { return As<SamplerBase>(mSamplers->StorageOf(h)); }

BufferBase* BackendBase::BufferStorageById(ResourceIdPair idPair)
{
  return IsRenderOwnerThread() ? As<BufferBase>(mBuffers->StorageById(idPair)) : nullptr;
}
SamplerBase* BackendBase::SamplerStorageById(ResourceIdPair idPair)
{
  return IsRenderOwnerThread() ? As<SamplerBase>(mSamplers->StorageById(idPair)) : nullptr;
}
TextureBase* BackendBase::TextureStorageById(ResourceIdPair idPair)
{
  return IsRenderOwnerThread() ? As<TextureBase>(mTextures->StorageById(idPair)) : nullptr;
}

ResourceHandle BackendBase::AcquireBufferHandle(ResourceIdPair idPair) { return mBuffers->AcquireHandle(idPair); }
ResourceHandle BackendBase::AcquireTextureHandle(ResourceIdPair idPair) { return mTextures->AcquireHandle(idPair); }
ResourceHandle BackendBase::AcquireSamplerHandle(ResourceIdPair idPair) { return mSamplers->AcquireHandle(idPair); }

bool BackendBase::DescribeSampler(const ResourceHandle& h, SamplerDescription& out)
{
  return CopyDescription(*mSamplers, h, out);
}
bool BackendBase::DescribeBuffer(const ResourceHandle& h, BufferDescription& out)
{
  return CopyDescription(*mBuffers, h, out);
}
bool BackendBase::DescribeTexture(const ResourceHandle& h, TextureDescription& out)
{
  return CopyDescription(*mTextures, h, out);
}
bool BackendBase::DescribeShader(const ResourceHandle& h, ShaderDescription& out)
{
  return CopyDescription(*mShaders, h, out);
}
bool BackendBase::DescribePipeline(const ResourceHandle& h, PipelineDescription& out)
{
  return CopyDescription(*mPipelines, h, out);
}

bool BackendBase::DescribeRenderTarget(const ResourceHandle& h, RenderTargetStorageDescription& out,
                                       std::vector<ResourceHandle>& attachments, uint64_t& mask)
{
  std::shared_ptr<const void> d = mRenderTargets->DescriptionOf(h);
  if (!d) return false;
  const auto& s = *static_cast<const RenderTargetSummary*>(d.get());
  out = {s.width, s.height, s.layers, 0, s.attachmentMask};
  attachments = s.textures;
  mask = s.attachmentMask;
  return true;
}

bool BackendBase::IsRenderTargetReady(const ResourceHandle& h)
{
  std::shared_ptr<const void> d = mRenderTargets->DescriptionOf(h);
  return d && static_cast<const RenderTargetSummary*>(d.get())->ready;
}

bool BackendBase::IsPixelFormatSupported(PixelFormat format)
{
  const uint32_t f = uint32_t(format);
  return f < kCapabilityPixelFormats && mCapabilities.pixelFormats[f] != 0;
}

bool BackendBase::IsGpuBackend()
{
  const BackendType kind = DeviceKind();
  return kind == BackendType::GL || kind == BackendType::WebGPU;
}

bool BackendBase::ValidatePipelineDescription(const PipelineDescription& description)
{
  auto accepted = [](const BackendHandleTable& table, const ResourceHandle& h) {
    if (!table.Owns(h)) return false;
    const uint32_t state = table.GetState(h.GetId());
    return state == 1 || state == 2;
  };
  for (const ResourceHandle& shader : description.shaders)
    if (shader.IsValid() && !accepted(*mShaders, shader)) return false;
  if (description.renderTarget.IsValid() && !accepted(*mRenderTargets, description.renderTarget)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
// Render targets

ResourceHandle BackendBase::RenderTargetHandleOf(RenderTargetBase* target)
{
  if (!target) return {};
  std::shared_ptr<ResourceHandleTable> owner = target->Registration().owner.lock();
  if (owner.get() != mRenderTargets.get()) return {};
  ResourceRef ref = ResourceRef::Acquire(target);
  return std::move(ref.Handle());
}

void BackendBase::PublishRenderTargetSummary(RenderTargetBase* target)
{
  ResourceHandle handle = RenderTargetHandleOf(target);
  if (!handle.IsValid()) return;
  auto summary = std::make_shared<RenderTargetSummary>();
  const RenderTargetStorageDescription& d = target->Description();
  summary->width = d.width;
  summary->height = d.height;
  summary->layers = d.layers;
  summary->attachmentMask = d.attachmentMask;
  for (const RenderTargetAttachment& a : target->Attachments()) summary->textures.push_back(a.texture.Handle());
  mRenderTargets->PublishDescription(handle, std::move(summary));
}

ResourceRef BackendBase::RegisterStorage(std::unique_ptr<RenderTargetBase> storage)
{
  if (!storage) return {};
  RenderTargetBase* raw = storage.get();
  ResourceHandle handle = mRenderTargets->Insert(std::move(storage));
  if (!handle.IsValid()) return {};
  PublishRenderTargetSummary(raw);
  return ResourceRef(std::move(handle), raw);
}

ResourceRef BackendBase::CreateOnOwnerThread(const RenderTargetStorageDescription& description,
                                             std::vector<ResourceHandle> attachments, const char* name)
{
  ResourceRef result;
  auto create = [&] {
    std::vector<TextureBase*> textures;
    for (const ResourceHandle& h : attachments) textures.push_back(TextureStorageOf(h));
    for (TextureBase* t : textures)
      if (!t) return;
    result = RegisterStorage(CreateRenderTargetStorage(description, textures, name, nullptr, nullptr, false));
  };
  if (!RunOnOwner(create)) result.Reset();
  attachments.clear();
  return result;
}

ResourceRef BackendBase::CreateRenderTargetRef(const RenderTargetStorageDescription& description,
                                               std::vector<ResourceHandle> attachments, const char* name)
{
  return CreateOnOwnerThread(description, std::move(attachments), name);
}

// ---------------------------------------------------------------------------------------
// Textures

ResourceRef BackendBase::CreateTextureRef(const TextureDescription& description, PixelFormat uploadFormat,
                                          const void* data, bool generateMipmaps, const char* name)
{
  ResourceHandle h = CreateTexture(description, uploadFormat, data, generateMipmaps, name);
  ResourceStorage* storage = TextureStorageOf(h);
  return ResourceRef(std::move(h), storage);
}

ResourceRef BackendBase::CreateExternalTextureRef(const TextureDescription& description, uint64_t native,
                                                  const char* name)
{
  ResourceHandle h = CreateExternalTexture(description, native, name);
  ResourceStorage* storage = TextureStorageOf(h);
  return ResourceRef(std::move(h), storage);
}

ResourceHandle BackendBase::CreateExternalTexture(const TextureDescription& description, uint64_t native,
                                                  const char* name)
{
  ResourceHandle result;
  RunOnOwner([&] {
    std::unique_ptr<TextureBase> storage = CreateExternalTextureStorage(description, native, name);
    if (!storage) return;
    auto published = std::make_shared<TextureDescription>(storage->Description());
    result = std::move(RegisterFinishedStorage(*mTextures, std::move(storage), std::move(published)).Handle());
  });
  return result;
}

bool BackendBase::WriteTextureAllLevels(TextureBase* texture, const TextureRegion& region, PixelFormat dataFormat,
                                        const void* data, uint32_t writeFlags)
{
  if (!texture) return false;
  return WriteTexture(texture, region, 0, texture->Description().levelCount, dataFormat, data, writeFlags);
}

// ---------------------------------------------------------------------------------------
// CreateBackend

namespace {
BackendConstructor gConstructors[6] = {};
std::mutex gConstructorMutex;

BackendConstructor ConstructorOf(BackendType kind)
{
  std::lock_guard lock(gConstructorMutex);
  const auto k = uint32_t(kind);
  return k < 6 ? gConstructors[k] : nullptr;
}

std::unique_ptr<BackendBase> Construct(const RenderDeviceSettings& settings)
{
  BackendConstructor c = ConstructorOf(settings.deviceKind);
  if (!c) {
    KE_LOG_ERROR("CreateBackend: the render device {} is not built into this program", int32_t(settings.deviceKind));
    return nullptr;
  }
  return c(settings);
}
} // namespace

void SetBackendConstructor(BackendType kind, BackendConstructor constructor) noexcept
{
  std::lock_guard lock(gConstructorMutex);
  const auto k = uint32_t(kind);
  if (k < 6) gConstructors[k] = constructor;
}

std::unique_ptr<BackendBase> CreateBackend(const RenderDeviceSettings& settings)
{
  switch (settings.deviceKind) {
  case BackendType::Null:
  case BackendType::GL:
    return Construct(settings);
  case BackendType::Vulkan: {
    KE_LOG_WARN("The Vulkan render device is not available in this build; using GL instead");
    RenderDeviceSettings gl = settings;
    gl.deviceKind = BackendType::GL;
    return Construct(gl);
  }
  case BackendType::WebGPU: {
    std::unique_ptr<BackendBase> backend = ConstructorOf(BackendType::WebGPU) ? Construct(settings) : nullptr;
    if (backend) return backend;
    KE_LOG_WARN("The WebGPU render device could not be created; using GL instead");
    RenderDeviceSettings gl = settings;
    gl.deviceKind = BackendType::GL;
    return Construct(gl);
  }
  default:
    return nullptr;
  }
}

} // namespace ke::render
