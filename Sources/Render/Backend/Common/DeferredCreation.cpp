// Resource creation requested on any thread, carried out on the render owner: a request
// that cannot create at once reserves a pending handle, queues a creation entry and
// returns the handle; the owner's drain creates what is ready, waits for what depends on
// pending resources, and fails what nobody wants any more or what depends on a failure.
// Failures are not logged: they show as the handle's failed state.
#include "Render/Backend/Common/BackendBase.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

namespace ke::render {

namespace {
// TryCreateQueued passes an entry's Alternative() to TableOfKind as one of these kinds, so the
// values must stay equal to what Alternative() returns for each description type.
enum CreationKind : uint32_t {
  kBuffer = 0,
  kSampler = 1,
  kTexture = 2,
  kRenderTarget = 3,
  kRenderTargetFromAttachments = 4,
  kPipeline = 5,
  kShader = 6
};

// The Published overloads make the description that DescriptionOf hands out. This one copies field
// by field and leaves out initialData and chunks, so the upload bytes do not live as long as the
// handle. A new field stays invisible to readers until it is added here.
std::shared_ptr<const void> Published(const BufferDescription& d)
{
  auto p = std::make_shared<BufferDescription>();
  p->name = d.name, p->size = d.size, p->type = d.type, p->usageFlags = d.usageFlags, p->usage = d.usage;
  return p;
}
// As for buffers, everything but the upload data is copied, and a new field has to be listed by
// hand.
std::shared_ptr<const void> Published(const TextureDescription& d)
{
  auto p = std::make_shared<TextureDescription>();
  p->name = d.name, p->type = d.type, p->format = d.format, p->width = d.width, p->height = d.height;
  p->depth = d.depth, p->layers = d.layers, p->levelCount = d.levelCount, p->flags = d.flags;
  p->dataFormat = d.dataFormat, p->generateMipmaps = d.generateMipmaps, p->usage = d.usage;
  p->usageFlags = d.usageFlags;
  return p;
}
std::shared_ptr<const void> Published(const SamplerDescription& d) { return std::make_shared<SamplerDescription>(d); }
// Keeps stage and name; the source text is left out.
std::shared_ptr<const void> Published(const ShaderDescription& d)
{
  return std::make_shared<ShaderDescription>(ShaderDescription{d.stage, {}, d.name});
}
std::shared_ptr<const void> Published(const PipelineDescription& d) { return std::make_shared<PipelineDescription>(d); }
// Describes a target that does not exist yet, hence ready = false. CreateQueuedResource calls
// PublishRenderTargetSummary once the target was created.
std::shared_ptr<const void> Published(const RenderTargetDescription& d)
{
  auto s = std::make_shared<RenderTargetSummary>();
  s->width = d.width, s->height = d.height, s->ready = false;
  for (const RenderTargetAttachmentDescription& a : d.attachments) s->attachmentMask |= a.attachmentBit;
  // The summary lists the textures lowest bit first, whatever the description's order.
  for (uint64_t bits = s->attachmentMask; bits != 0; bits &= bits - 1)
    for (size_t i = 0; i < d.attachments.size() && i < d.attachmentHandles.size(); ++i)
      if (d.attachments[i].attachmentBit == (bits & (~bits + 1))) {
        // The outer loop takes the lowest set bit of the mask and then clears it. With attachments
        // of bits 4 and 1 the mask is 5: the first round isolates 1 and adds the second handle,
        // the next isolates 4 and adds the first.
        s->textures.push_back(d.attachmentHandles[i]);
        // One texture per bit: if two attachments name the same bit, the earlier one is listed.
        break;
      }
  return s;
}
// Mask and handles are taken over as given, without the reordering done for
// RenderTargetDescription.
std::shared_ptr<const void> Published(const RenderTargetFromAttachmentsDescription& d)
{
  auto s = std::make_shared<RenderTargetSummary>();
  s->width = d.width, s->height = d.height, s->attachmentMask = d.attachmentMask, s->ready = false;
  s->textures = d.attachmentHandles;
  return s;
}

// The Acceptable overloads run before a slot is reserved, so a description that cannot succeed
// yields an empty handle at once instead of a pending one that fails later.
bool Acceptable(const BufferDescription& d) { return d.size != 0; }
bool Acceptable(const TextureDescription& d)
{
  TextureDescriptionCheck check;
  // The data format, when given, is the one to check; otherwise the texture's own format stands
  // in.
  const PixelFormat f = d.dataFormat != PixelFormat::Unknown ? d.dataFormat : d.format;
  return CheckTextureDescription(d, f, false, d.generateMipmaps, check);
}
bool Acceptable(const PipelineDescription& d) { return CreationCost(d) < kInvalidCreationCost; }
// Catches the types without an overload of their own, such as samplers, shaders and render
// targets, which are reserved unchecked.
template <typename T>
bool Acceptable(const T&)
{
  return true;
}

const char* NameOr(const std::string& name) { return name.c_str(); }
} // namespace

// ---------------------------------------------------------------------------------------
// Request side

template <typename TDescription>
ResourceHandle BackendBase::Reserve(BackendHandleTable& table, const TDescription& description)
{
  if (!Acceptable(description)) return {};
  // The serial is drawn now, so the handle has its identity before the storage exists.
  // CreateQueuedResource later registers the storage under this same serial.
  return table.ReservePending(NextResourceSerial(), Published(description));
}

// The Reserve functions make a pending entry and queue nothing. The handle stays pending until
// something completes or fails it, which is the caller's concern.
ResourceHandle BackendBase::ReserveRenderTarget(const RenderTargetDescription& d) { return Reserve(*mRenderTargets, d); }
ResourceHandle BackendBase::ReserveRenderTargetFromAttachments(const RenderTargetFromAttachmentsDescription& d)
{
  return Reserve(*mRenderTargets, d);
}
ResourceHandle BackendBase::ReservePipeline(const PipelineDescription& d) { return Reserve(*mPipelines, d); }
ResourceHandle BackendBase::ReserveBuffer(const BufferDescription& d) { return Reserve(*mBuffers, d); }
ResourceHandle BackendBase::ReserveTexture(const TextureDescription& d) { return Reserve(*mTextures, d); }
ResourceHandle BackendBase::ReserveShader(const ShaderDescription& d) { return Reserve(*mShaders, d); }
ResourceHandle BackendBase::ReserveSampler(const SamplerDescription& d) { return Reserve(*mSamplers, d); }

// Reserves a pending handle, wraps it with the description in a queue entry and appends that for
// the owner's drain. The caller gets an empty handle if the description is not acceptable, the
// queue is closed or the append is refused.
template <typename TDescription>
ResourceHandle BackendBase::Defer(BackendHandleTable& table, TDescription&& description)
{
  // Must come before the next step, which moves the description away. From then on both this
  // handle and the entry's own count, and IsCreationWanted relies on that.
  ResourceHandle handle = Reserve(table, description);
  if (!handle.IsValid()) return {};
  FrameResourceCreation entry(handle, FrameResourceCreation::Description(std::move(description)));
  bool closed, appended = false;
  {
    // The closed flag is read and the entry appended under one lock. Otherwise CloseCreationQueue
    // could run in between, and the entry would land in a queue that was already emptied.
    std::lock_guard lock(mQueueMutex);
    closed = mQueueClosed;
    if (!closed) appended = mQueue.Append(std::move(entry));
  }
  // The entry left behind (closed queue or refused) fails its handle as it goes, unlocked.
  if (closed) table.MarkFailed(handle.GetId());
  if (!appended) return {};
  return handle;
}

ResourceHandle BackendBase::CreateRenderTargetFromAttachmentsDeferred(RenderTargetFromAttachmentsDescription d)
{
  return Defer(*mRenderTargets, std::move(d));
}
ResourceHandle BackendBase::CreateRenderTargetDeferred(RenderTargetDescription d) { return Defer(*mRenderTargets, std::move(d)); }
ResourceHandle BackendBase::CreatePipelineDeferred(PipelineDescription d) { return Defer(*mPipelines, std::move(d)); }
ResourceHandle BackendBase::CreateTextureDeferred(TextureDescription d) { return Defer(*mTextures, std::move(d)); }
ResourceHandle BackendBase::CreateShaderDeferred(ShaderDescription d) { return Defer(*mShaders, std::move(d)); }
ResourceHandle BackendBase::CreateBufferDeferred(BufferDescription d)
{
  // CreateQueuedResource can write chunks, but this entry point does not take them: the caller
  // gets an empty handle and nothing is queued.
  if (!d.chunks.empty()) return {};
  return Defer(*mBuffers, std::move(d));
}
ResourceHandle BackendBase::CreateSamplerDeferred(SamplerDescription d) { return Defer(*mSamplers, std::move(d)); }

// ---------------------------------------------------------------------------------------
// Immediate on the owner, deferred elsewhere

ResourceRef BackendBase::RegisterFinishedStorage(BackendHandleTable& table, std::unique_ptr<ResourceStorage> storage,
                                                 std::shared_ptr<const void> description)
{
  if (!storage) return {};
  // Kept because the unique pointer is moved into the table. It may be used only if Insert
  // returned a valid handle, since a refused storage is already destroyed.
  ResourceStorage* raw = storage.get();
  ResourceHandle handle = table.Insert(std::move(storage));
  if (!handle.IsValid()) return {};
  table.PublishDescription(handle, std::move(description));
  return ResourceRef(std::move(handle), raw);
}

ResourceHandle BackendBase::CreateShader(const ShaderDescription& description, const char* name)
{
  ShaderDescription d = description;
  if (name) d.name = name;
  if (!IsRenderOwnerThread()) return CreateShaderDeferred(std::move(d));
  std::unique_ptr<ShaderBase> s = CreateShaderStorage(d, d.source.c_str(), d.source.size(), d.name.c_str());
  // Moving the handle out of the temporary reference passes its count on to the caller. A null
  // storage is turned into an empty handle by RegisterFinishedStorage.
  return std::move(RegisterFinishedStorage(*mShaders, std::move(s), Published(d)).Handle());
}

ResourceHandle BackendBase::CreateBuffer(const BufferDescription& description, const void* data, const char* name,
                                         uint32_t)
{
  BufferDescription d = description;
  if (name) d.name = name;
  if (!IsRenderOwnerThread()) {
    // The data is copied because the creation runs later, when the caller's pointer may be gone.
    // It must cover d.size bytes. An initialData already filled in takes precedence over the
    // pointer.
    if (data && d.initialData.empty())
      d.initialData.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + d.size);
    return CreateBufferDeferred(std::move(d));
  }
  // The deferred path gets the same test from Acceptable.
  if (d.size == 0) return {};
  std::unique_ptr<BufferBase> s = CreateBufferStorage(d, data, d.name.c_str());
  if (!s) return {};
  // Published from the storage's description and not from the request, so readers see what was
  // created. It has to be read before the storage is moved on the next line.
  auto published = Published(s->Description());
  return std::move(RegisterFinishedStorage(*mBuffers, std::move(s), std::move(published)).Handle());
}

ResourceHandle BackendBase::CreateTexture(const TextureDescription& description, PixelFormat uploadFormat,
                                          const void* data, bool generateMipmaps, const char* name)
{
  TextureDescription d = description;
  if (name) d.name = name;
  if (!IsRenderOwnerThread()) {
    // Upload format and mipmap choice travel inside the description, where CreateQueuedResource
    // reads them back.
    d.dataFormat = uploadFormat;
    d.generateMipmaps = generateMipmaps;
    if (data && d.initialData.empty()) {
      TextureDescriptionCheck check;
      const PixelFormat f = uploadFormat != PixelFormat::Unknown ? uploadFormat : d.format;
      // The check also yields the number of bytes to copy, so a description it refuses returns
      // before the caller's data is read.
      if (!CheckTextureDescription(d, f, true, generateMipmaps, check)) return {};
      d.initialData.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + check.initialDataSize);
    }
    return CreateTextureDeferred(std::move(d));
  }
  std::unique_ptr<TextureBase> s = CreateTextureStorage(d, uploadFormat, data, generateMipmaps, d.name.c_str());
  if (!s) return {};
  auto published = Published(s->Description());
  return std::move(RegisterFinishedStorage(*mTextures, std::move(s), std::move(published)).Handle());
}

ResourceHandle BackendBase::CreateSampler(const SamplerDescription& description, const char* name)
{
  SamplerDescription d = description;
  if (name) d.name = name;
  if (!IsRenderOwnerThread()) return CreateSamplerDeferred(std::move(d));
  std::unique_ptr<SamplerBase> s = CreateSamplerStorage(d, d.name.c_str());
  return std::move(RegisterFinishedStorage(*mSamplers, std::move(s), Published(d)).Handle());
}

ResourceHandle BackendBase::CreatePipeline(const PipelineDescription& description)
{
  if (!IsRenderOwnerThread()) return CreatePipelineDeferred(description);
  std::unique_ptr<PipelineBase> s =
      CreatePipelineStorage(description, description.name.c_str(), description.sampledRequest.get());
  if (!s) return {};
  // A pipeline storage may bring a description of its own; the request is published only when it
  // has none. This too must happen before the storage is moved.
  std::shared_ptr<const void> published = s->PublishedDescription();
  if (!published) published = Published(description);
  return std::move(RegisterFinishedStorage(*mPipelines, std::move(s), std::move(published)).Handle());
}

ResourceHandle BackendBase::CreateRenderTarget(const RenderTargetDescription& description)
{
  if (!IsRenderOwnerThread()) return CreateRenderTargetDeferred(description);
  std::unique_ptr<RenderTargetBase> s =
      CreateRenderTargetViews(description, description.attachmentHandles, description.name.c_str());
  return std::move(RegisterStorage(std::move(s)).Handle());
}

// ---------------------------------------------------------------------------------------
// Owner side

BackendHandleTable* BackendBase::TableOfKind(uint32_t kind) const noexcept
{
  // Both render target kinds share one table. An unknown kind gives null, which TryCreateQueued
  // treats as a failure.
  switch (kind) {
  case kBuffer: return mBuffers.get();
  case kSampler: return mSamplers.get();
  case kTexture: return mTextures.get();
  case kRenderTarget:
  case kRenderTargetFromAttachments: return mRenderTargets.get();
  case kPipeline: return mPipelines.get();
  case kShader: return mShaders.get();
  default: return nullptr;
  }
}

// The queued entry holds one count itself, so a count of 2 or more means somebody else still holds
// the handle. After Defer the count is 2 (caller and entry); when the caller drops the handle it
// falls to 1 and the creation is given up.
bool BackendBase::IsCreationWanted(const BackendHandleTable& table, const ResourceHandle& handle) const
{
  return table.IsAlive() && table.RefCountOf(handle) >= 2;
}

// Entries that a running drain has taken out are not included.
size_t BackendBase::QueuedCreationCount() const
{
  std::lock_guard lock(mQueueMutex);
  return mQueue.Entries().size();
}

void BackendBase::CloseCreationQueue()
{
  FrameResourceCreationList taken;
  {
    std::lock_guard lock(mQueueMutex);
    // Set under the same lock as the swap: a concurrent Defer has either appended already, and its
    // entry is taken here, or it sees the closed flag.
    mQueueClosed = true;
    taken.Swap(mQueue);
  }
  taken.Clear(); // each entry fails its pending handle as it goes
}

namespace {
enum class Readiness { Ready, Wait, Fail };

// Fail outranks Wait, and Wait outranks Ready. One failed dependency therefore settles the entry
// at once, even if others are still pending.
Readiness Combine(Readiness a, Readiness b)
{
  if (a == Readiness::Fail || b == Readiness::Fail) return Readiness::Fail;
  if (a == Readiness::Wait || b == Readiness::Wait) return Readiness::Wait;
  return Readiness::Ready;
}

Readiness DependencyState(const BackendHandleTable& table, const ResourceHandle& h)
{
  // An empty handle or one from another table can never become ready, so waiting for it would keep
  // the entry queued forever.
  if (!table.Owns(h) || !h.IsValid()) return Readiness::Fail;
  // 1 is pending and 2 is created. Failed entries and stale handles (state 0) end up in the
  // default case.
  switch (table.GetState(h.GetId())) {
  case 1: return Readiness::Wait;
  case 2: return Readiness::Ready;
  default: return Readiness::Fail;
  }
}
} // namespace

// Takes one entry as far as it can go in this pass: it is created, failed or left pending.
// progress is set when the entry is settled either way, because a failure also lets the entries
// that depend on it be decided.
void BackendBase::TryCreateQueued(FrameResourceCreation& entry, bool& progress)
{
  const ResourceHandle& handle = entry.Handle();
  ResourceHandleTable* owner = handle.GetOwner();
  // Passes run over the same list again and again; entries settled earlier are skipped here.
  if (!owner || owner->GetState(handle.GetId()) != 1) return;
  const uint32_t kind = entry.Alternative();
  BackendHandleTable* table = TableOfKind(kind);
  bool closed;
  {
    std::lock_guard lock(mQueueMutex);
    closed = mQueueClosed;
  }
  if (closed || !table || owner != table || !handle.IsValid() || !IsCreationWanted(*table, handle)) {
    // Goes through the handle's owner and not through table, which may be null or a different
    // table here.
    owner->MarkFailed(handle.GetId());
    progress = true;
    return;
  }
  Readiness r = Readiness::Ready;
  if (auto* rt = std::get_if<RenderTargetDescription>(&entry.GetDescription())) {
    for (const ResourceHandle& a : rt->attachmentHandles) r = Combine(r, DependencyState(*mTextures, a));
  } else if (auto* rta = std::get_if<RenderTargetFromAttachmentsDescription>(&entry.GetDescription())) {
    for (const ResourceHandle& a : rta->attachmentHandles) r = Combine(r, DependencyState(*mTextures, a));
  } else if (auto* p = std::get_if<PipelineDescription>(&entry.GetDescription())) {
    // Empty shader handles are skipped, unlike an empty attachment of a render target, which fails
    // the entry in DependencyState.
    for (const ResourceHandle& s : p->shaders)
      if (s.IsValid()) r = Combine(r, DependencyState(*mShaders, s));
    if (p->renderTarget.IsValid()) r = Combine(r, DependencyState(*mRenderTargets, p->renderTarget));
    // PreparePipeline is asked only once the shaders and the render target exist. Its status 1
    // keeps the entry waiting, to be asked again in a later pass or drain, and 2 fails it.
    if (r == Readiness::Ready) {
      const int32_t status = PreparePipeline(*p);
      if (status == 1) r = Readiness::Wait;
      if (status == 2) r = Readiness::Fail;
    }
  }
  // Returns without touching progress, so a pass in which every entry only waits ends the drain's
  // loop.
  if (r == Readiness::Wait) return;
  progress = true;
  if (r == Readiness::Fail) {
    table->MarkFailed(handle.GetId());
    return;
  }
  // An exception fails this entry alone, and the rest of the queue is still worked on.
  try {
    CreateQueuedResource(entry, *table);
  } catch (...) {
    table->MarkFailed(handle.GetId());
  }
}

// Builds the storage for one entry whose dependencies are ready, completes the pending table entry
// with it and publishes its description. Each branch signals failure by leaving storage null,
// which is handled once after the visit.
void BackendBase::CreateQueuedResource(FrameResourceCreation& entry, BackendHandleTable& table)
{
  const ResourceHandle& handle = entry.Handle();
  std::unique_ptr<ResourceStorage> storage;
  std::shared_ptr<const void> published;
  bool renderTarget = false;

  std::visit(
      [&](auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, BufferDescription>) {
          std::unique_ptr<BufferBase> b =
              CreateBufferStorage(d, d.initialData.empty() ? nullptr : d.initialData.data(), NameOr(d.name));
          // Chunks are written in their listed order. One failed write drops the whole buffer, so
          // a partly filled one is never handed out.
          for (const BufferDataChunk& c : d.chunks)
            if (b && !WriteBuffer(b.get(), c.offset, c.data.data(), c.data.size(), 0)) b.reset();
          if (b) published = Published(b->Description());
          storage = std::move(b);
        } else if constexpr (std::is_same_v<T, TextureDescription>) {
          const PixelFormat f = d.dataFormat != PixelFormat::Unknown ? d.dataFormat : d.format;
          std::unique_ptr<TextureBase> t;
          if (!d.chunks.empty()) {
            TextureDescriptionCheck check;
            if (CheckTextureDescription(d, f, true, d.generateMipmaps, check)) {
              // Created without data and without mipmaps, as the contents arrive with the chunks
              // below; mipmaps made now would be made from an empty texture.
              t = CreateTextureStorage(check.normalised, f, nullptr, false, NameOr(d.name));
              for (const TextureDataChunk& c : d.chunks) {
                const TextureRegion region{c.xBegin, c.xEnd, c.yBegin, c.yEnd, c.zBegin, c.zEnd};
                if (t && !WriteTexture(t.get(), region, int32_t(c.level), 1, f, c.data.data(), 0)) t.reset();
              }
              // Generated only after the chunks are in, and only if the description asks for at
              // most one level. With levelCount 5 the levels stay as the chunks wrote them.
              if (t && d.generateMipmaps && d.levelCount <= 1 && !GenerateMipmaps(t.get())) t.reset();
            }
          } else {
            t = CreateTextureStorage(d, f, d.initialData.empty() ? nullptr : d.initialData.data(), d.generateMipmaps,
                                     NameOr(d.name));
          }
          if (t) published = Published(t->Description());
          storage = std::move(t);
        } else if constexpr (std::is_same_v<T, SamplerDescription>) {
          storage = CreateSamplerStorage(d, NameOr(d.name));
          published = Published(d);
        } else if constexpr (std::is_same_v<T, ShaderDescription>) {
          storage = CreateShaderStorage(d, d.source.c_str(), d.source.size(), NameOr(d.name));
          published = Published(d);
        } else if constexpr (std::is_same_v<T, PipelineDescription>) {
          std::unique_ptr<PipelineBase> p = CreatePipelineStorage(d, NameOr(d.name), d.sampledRequest.get());
          if (p) published = p->PublishedDescription() ? p->PublishedDescription() : Published(d);
          storage = std::move(p);
        } else if constexpr (std::is_same_v<T, RenderTargetDescription>) {
          storage = CreateRenderTargetViews(d, d.attachmentHandles, NameOr(d.name));
          renderTarget = true;
        } else if constexpr (std::is_same_v<T, RenderTargetFromAttachmentsDescription>) {
          std::vector<TextureBase*> textures;
          bool missing = false;
          for (size_t i = 0; i < d.attachmentHandles.size(); ++i) {
            const ResourceHandle& a = d.attachmentHandles[i];
            // Inside a drain this call returns at once, because mDrainRunning is already set. It
            // has an effect only when the creation was started outside of one.
            if (a.GetOwner() && a.GetOwner()->GetState(a.GetId()) == 1 && IsRenderOwnerThread()) DrainPendingQueue();
            TextureBase* t = TextureStorageOf(a);
            // A layer must lie inside its texture (six per cube).
            const bool layerOutside =
                t && i < d.attachmentLayers.size() && d.attachmentLayers[i] >= std::max(t->Description().layers, 1u);
            // A texture that reports 0 layers counts as having 1, so layer 0 passes and layer 1 is
            // outside. Attachments beyond the end of attachmentLayers are not checked.
            if (layerOutside)
              KE_LOG_ERROR("Render target {} draws into layer {} of a texture with {} layers", NameOr(d.name),
                           d.attachmentLayers[i], t->Description().layers);
            missing = missing || !t || layerOutside;
            textures.push_back(t);
          }
          // A single missing texture or a layer out of range gives up the whole target.
          if (!missing) {
            const RenderTargetStorageDescription rd{d.width, d.height, 1, 0, d.attachmentMask};
            storage = CreateRenderTargetStorage(rd, textures, NameOr(d.name),
                                                d.attachmentWords.empty() ? nullptr : d.attachmentWords.data(),
                                                d.attachmentLayers.empty() ? nullptr : d.attachmentLayers.data(),
                                                false);
          }
          renderTarget = true;
        }
      },
      entry.GetDescription());

  // Completing with null marks the entry as failed, so the handle does not stay pending.
  if (!storage) {
    table.CompleteCreation(handle, nullptr);
    return;
  }
  ResourceStorage* raw = storage.get();
  // Registered before CompleteCreation makes the storage reachable for other threads;
  // ResourceRef::Acquire needs the record to find the entry. The id and serial are those reserved
  // with the handle.
  raw->SetRegistration(handle.GetSerial(), handle.GetId(), table.Self());
  // On false the storage has been destroyed and raw must not be used any more.
  if (!table.CompleteCreation(handle, std::move(storage))) return;
  entry.MarkCarriedOut();
  // The render target branches leave published null, and publishing that would wipe the summary
  // stored at reservation.
  if (renderTarget)
    PublishRenderTargetSummary(static_cast<RenderTargetBase*>(raw));
  else
    table.PublishDescription(handle, std::move(published));
}

void BackendBase::KeepPendingQueued(FrameResourceCreation& entry, FrameResourceCreationList& keep)
{
  // The kept list accounts the entry's costs; a dropped entry takes its costs with it.
  const ResourceHandle& h = entry.Handle();
  // A settled entry is not moved and goes when the caller clears its list.
  if (h.GetOwner() && h.GetOwner()->GetState(h.GetId()) == 1) keep.Append(std::move(entry));
}

// Runs once over the entries in queue order. The result tells whether another pass could help, as
// something that others wait for may now be settled.
bool BackendBase::RunCreationPass(std::vector<FrameResourceCreation>& entries)
{
  bool progress = false;
  for (FrameResourceCreation& e : entries) TryCreateQueued(e, progress);
  return progress;
}

// Failed entries count as settled, and so do those whose table is gone; an empty list gives true.
bool BackendBase::AllCreationsSettled(const std::vector<FrameResourceCreation>& entries)
{
  for (const FrameResourceCreation& e : entries) {
    const ResourceHandle& h = e.Handle();
    if (h.GetOwner() && h.GetOwner()->GetState(h.GetId()) == 1) return false;
  }
  return true;
}

// Moves the pipelines still pending from source to destination and leaves the other entries in
// source, in their old order.
void BackendBase::TakePendingPipelineCreations(FrameResourceCreationList& source, FrameResourceCreationList& destination)
{
  FrameResourceCreationList kept;
  for (FrameResourceCreation& e : source.Entries()) {
    const ResourceHandle& h = e.Handle();
    const bool pendingPipeline =
        e.Alternative() == kPipeline && h.GetOwner() && h.GetOwner()->GetState(h.GetId()) == 1;
    FrameResourceCreationList& to = pendingPipeline ? destination : kept;
    // A refused append leaves the entry unmoved, so it can go back to the source's list.
    if (!to.Append(std::move(e)) && pendingPipeline) kept.Append(std::move(e));
  }
  // What is left in source are moved-from shells. They are dropped before the kept entries take
  // their place.
  source.Clear();
  source.Swap(kept);
}

void BackendBase::QueuePendingPipelineCreations(FrameResourceCreationList& source)
{
  std::lock_guard lock(mQueueMutex);
  // The mutex is held because mQueue itself is the destination. With the queue closed the entries
  // stay in source.
  if (!mQueueClosed) TakePendingPipelineCreations(source, mQueue);
}

void BackendBase::DrainPendingQueue()
{
  // Lets one drain run at a time. A nested or concurrent call returns immediately and leaves its
  // entries to the running drain or the next one.
  if (mDrainRunning.exchange(true, std::memory_order_acq_rel)) return;
  // Resets the flag on every way out, including the early return below and an exception; otherwise
  // no later drain would run.
  struct Guard
  {
    std::atomic<bool>& flag;
    ~Guard() { flag.store(false, std::memory_order_release); }
  } guard{mDrainRunning};

  FrameResourceCreationList local;
  {
    std::lock_guard lock(mQueueMutex);
    if (mQueue.Entries().empty()) return;
    // The entries are taken out under the lock and created without it, so other threads can go on
    // queueing during long creations.
    local.Swap(mQueue);
    // mQueue keeps the size of what was taken out on record until the drain ends, when both
    // counters return to 0.
    mQueue.mInFlightBytes = local.DescriptionBytes();
    mQueue.mInFlightEntries = local.Entries().size();
    local.mInFlightBytes = 0;
    local.mInFlightEntries = 0;
  }
  // A pass with progress settles at least one entry, so this bound suffices. Take a pipeline
  // queued ahead of its shader: pass 1 leaves the pipeline waiting and creates the shader, pass 2
  // creates the pipeline, and pass 3 finds nothing and ends the loop.
  const size_t passes = local.Entries().size() + 1;
  for (size_t i = 0; i < passes; ++i)
    if (!RunCreationPass(local.Entries())) break;

  // Entries still pending wait for the next drain; the others are done with.
  FrameResourceCreationList keep;
  for (FrameResourceCreation& e : local.Entries()) KeepPendingQueued(e, keep);
  local.Clear();
  {
    std::lock_guard lock(mQueueMutex);
    mQueue.mInFlightBytes = 0;
    mQueue.mInFlightEntries = 0;
    if (!mQueueClosed) {
      // Entries queued during the drain go behind the older ones still pending, which keeps the
      // order of request.
      for (FrameResourceCreation& e : mQueue.Entries()) keep.Append(std::move(e));
      mQueue.Clear();
      mQueue.Swap(keep);
    }
  }
  // `keep` now holds the emptied shells, or, with the queue closed, the entries to fail.
}

} // namespace ke::render
