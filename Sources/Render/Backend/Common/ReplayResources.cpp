/*
 * Replays recorded resource creations under a strict budget and keeps the buffers and targets that
 * later drawing reuses. ValidateCreationList starts a fresh accounting and passes each entry
 * through RecheckCreationEntry, which visits the description with KindCheck, tests the cost with
 * Budget and then charges it. The Ensure functions share one pattern: reuse what the caller's
 * reference holds if it fits, otherwise build a replacement and move it in only once it is
 * complete. EnsureUiWindowBuffers adds a per-window cache on top of EnsureScratchBuffer, and
 * constant data is copied into a bounded arena whose snapshots are referred to by index and
 * generation.
 */
#include "Render/Backend/Common/ReplayResources.h"

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/StorageBases.h"

#include <variant>

namespace ke::render {

namespace {

// The largest signed 64-bit value. A byte total may reach it exactly, while the entry count must
// stay below it.
constexpr uint64_t kBudgetLimit = 0x7FFFFFFFFFFFFFFFull;

bool Add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// The creation list's admission test applied to the accounting.
bool Budget(const CreationAccounting& a, uint64_t cost)
{
  // Costs from the invalid marker upwards are refused before any arithmetic.
  if (cost >= kInvalidCreationCost) return false;
  uint64_t total;
  // Both additions are checked, so a sum that wraps is refused instead of passing as a small
  // total. Nothing is charged here; the caller adds the cost afterwards.
  return Add(a.descriptionBytes, a.extraBytes, total) && Add(total, cost, total) && total <= kBudgetLimit &&
         a.entries + a.extraEntries < kBudgetLimit;
}

// Visitor with one overload per description kind, so std::visit stops compiling if a new kind is
// added without a check. It reads the running totals but never changes them.
struct KindCheck
{
  const CreationAccounting& accounting;
  bool operator()(const BufferDescription& d) const
  {
    if (!CheckBufferInitialData(d)) return false;
    uint64_t sum = 0, total;
    for (const BufferDataChunk& c : d.chunks) sum += c.data.size(); // chunks are bounded: no overflow
    // Only tests that the data would still fit; RecheckCreationEntry does the charging.
    return Add(accounting.dataBytes, sum, total) && total <= kBudgetLimit;
  }
  bool operator()(const SamplerDescription&) const { return true; }
  bool operator()(const TextureDescription& d) const
  {
    TextureDescriptionCheck check;
    const bool initial = !d.initialData.empty() || !d.chunks.empty();
    // Initial data may be in a different format from the texture; Unknown means it shares the
    // texture's own format.
    const PixelFormat dataFormat = d.dataFormat != PixelFormat::Unknown ? d.dataFormat : d.format;
    return CheckTextureDescription(d, dataFormat, initial, d.generateMipmaps, check) &&
           (!initial || CheckTextureInitialData(d));
  }
  bool operator()(const RenderTargetDescription&) const { return true; }
  bool operator()(const RenderTargetFromAttachmentsDescription&) const { return true; }
  bool operator()(const PipelineDescription&) const { return true; }
  bool operator()(const ShaderDescription& d) const { return !d.source.empty(); }
};

// Counts capacity, not size, because reserved but unused elements occupy memory too. Callers that
// pass elementBytes get a figure independent of the element's real layout: a chunk list with
// capacity 3 at 64 bytes counts as 192.
template <typename T>
uint64_t Held(const std::vector<T>& v, uint64_t elementBytes = sizeof(T))
{
  return v.capacity() * elementBytes;
}

struct HeldBytes
{
  uint64_t operator()(const BufferDescription& d) const
  {
    uint64_t n = d.name.capacity() + Held(d.initialData) + Held(d.chunks, 64);
    // Each chunk owns a separate allocation, which the 64 bytes per list element do not cover.
    for (const BufferDataChunk& c : d.chunks) n += Held(c.data);
    return n;
  }
  uint64_t operator()(const SamplerDescription& d) const { return d.name.capacity(); }
  uint64_t operator()(const TextureDescription& d) const
  {
    uint64_t n = d.name.capacity() + Held(d.initialData) + Held(d.chunks, 64);
    for (const TextureDataChunk& c : d.chunks) n += Held(c.data);
    return n;
  }
  uint64_t operator()(const RenderTargetDescription& d) const
  {
    return d.name.capacity() + Held(d.attachments, 24) + Held(d.attachmentHandles, 32);
  }
  uint64_t operator()(const RenderTargetFromAttachmentsDescription& d) const
  {
    return d.name.capacity() + Held(d.attachmentHandles, 32) + Held(d.attachmentWords, 4) + Held(d.attachmentLayers, 4);
  }
  uint64_t operator()(const PipelineDescription& d) const
  {
    uint64_t n = d.name.capacity() + Held(d.vertexStreams, 40) + Held(d.shaders, 32);
    for (const PipelineVertexStream& s : d.vertexStreams) n += Held(s.attributes, 16);
    return n;
  }
  uint64_t operator()(const ShaderDescription& d) const { return d.name.capacity() + d.source.capacity(); }
};

} // namespace

// The entry is tested against the totals of the entries before it, so the order of calls matters.
// The handle and description are checked first, and nothing is charged until the cost has passed
// the budget.
bool RecheckCreationEntry(CreationAccounting& accounting, const FrameResourceCreation& entry)
{
  if (!entry.Handle().IsValid()) return false;
  if (!std::visit(KindCheck{accounting}, entry.GetDescription())) return false;
  const uint64_t cost = entry.Cost();
  if (!Budget(accounting, cost)) return false;
  accounting.descriptionBytes += cost;
  const uint64_t data = entry.DataBytes();
  // On overflow the wrapped sum is still stored in dataBytes, and the description cost is already
  // added, so the accounting is unusable after this failure.
  if (!Add(accounting.dataBytes, data, accounting.dataBytes)) return false;
  ++accounting.entries;
  return true;
}

bool ValidateCreationList(const FrameResourceCreationList& list)
{
  if (list.Entries().size() >= list.Entries().max_size() || list.DescriptionBytes() > kBudgetLimit ||
      list.DataBytes() > kBudgetLimit)
    return false;
  CreationAccounting accounting;
  for (const FrameResourceCreation& entry : list.Entries())
    if (!RecheckCreationEntry(accounting, entry)) return false;
  // Passing every entry is not enough: totals that differ from the sums just recomputed also
  // reject the list.
  return accounting.descriptionBytes == list.DescriptionBytes() && accounting.dataBytes == list.DataBytes();
}

void CreationHeldBytes(uint64_t& total, const FrameResourceCreation& entry)
{
  const uint64_t held = std::visit(HeldBytes{}, entry.GetDescription());
  // Saturates instead of wrapping: with 10 left below UINT64_MAX, adding 20 gives UINT64_MAX.
  total = held > UINT64_MAX - total ? UINT64_MAX : total + held;
}

bool EnsureScratchBuffer(BackendBase& backend, ResourceRef& held, uint32_t firstWord, uint32_t usageFlags,
                         const void* bytes, uint64_t size, const char* debugName)
{
  // A large enough buffer is rewritten and never shrunk. If that write fails, the result is false
  // and no replacement is tried.
  if (held.IsValid())
    if (auto* storage = static_cast<BufferBase*>(held.GetStorage()); storage && storage->ByteSize() >= size)
      return backend.WriteBufferOnOwner(storage, 0, bytes, size, 0);
  // A size of 256 or less gives 256; 1000 steps through 512 to 1024. The spare room lets slowly
  // growing data reuse the buffer.
  uint64_t capacity = 256;
  while (capacity < size) {
    // Doubling 2^63 would wrap to 0 and the loop would never end.
    if (capacity > UINT64_MAX / 2) return false;
    capacity *= 2;
  }
  BufferDescription description;
  description.type = firstWord;
  description.usage = ResourceUsage::Dynamic;
  description.usageFlags = usageFlags | 4;
  description.size = capacity;
  ResourceHandle handle = backend.CreateBuffer(description, nullptr, debugName, 1);
  BufferBase* storage = handle.IsValid() ? backend.BufferStorageOf(handle) : nullptr;
  // The storage pointer is looked up before this line because the handle is moved from here. From
  // now on `fresh` holds the new buffer, so a failed write leaves `held` as it was.
  ResourceRef fresh(std::move(handle), storage);
  if (!fresh.IsValid() || !storage || !backend.WriteBufferOnOwner(storage, 0, bytes, size, 0)) return false;
  held = std::move(fresh);
  return true;
}

bool EnsureFullscreenOutputTarget(BackendBase& backend, ResourceRef& target, uint32_t width, uint32_t height,
                                  PixelFormat format)
{
  if (width == 0 || height == 0) return false; // never a target to draw into
  if (target.IsValid())
    if (auto* storage = static_cast<RenderTargetBase*>(target.GetStorage());
        storage && storage->Description().width == width && storage->Description().height == height)
      return true;
  TextureDescription texture;
  texture.type = TextureType::Texture2D;
  texture.format = format;
  texture.width = width;
  texture.height = height;
  texture.depth = 1;
  texture.layers = 1;
  texture.levelCount = 1;
  // A device that fixes a texture's uses at creation (WebGPU) must be told it is drawn into.
  texture.flags = uint32_t(GfxITextureUsage::UsageColorAttachmentBIT);
  using U = GfxITextureUsage;
  texture.usageFlags = uint32_t(U::UsageTransferSrcBIT) | uint32_t(U::UsageTransferDstBIT) |
                       uint32_t(U::UsageSampledBIT) | uint32_t(U::UsageColorAttachmentBIT); // 23
  ResourceRef colour = backend.CreateTextureRef(texture, format, nullptr, false, "Fullscreen output");
  if (!colour.IsValid()) return false;
  RenderTargetStorageDescription description;
  description.width = width;
  description.height = height;
  // The same bit that FullscreenInputSource passes to AttachmentTexture for colour 0.
  description.attachmentMask = 8;
  ResourceRef fresh;
  // On the render owner thread the target is built straight from the texture's storage. On other
  // threads only the handle is passed on, and the creation goes through CreateOnOwnerThread.
  if (backend.IsRenderOwnerThread()) {
    auto* colourStorage = static_cast<TextureBase*>(colour.GetStorage());
    if (!colourStorage) return false;
    fresh = backend.RegisterStorage(
        backend.CreateRenderTargetStorage(description, {colourStorage}, "Fullscreen output", nullptr, nullptr, false));
  } else {
    fresh = backend.CreateOnOwnerThread(description, {colour.Handle()}, "Fullscreen output");
  }
  if (!fresh.Handle().IsValid()) return false;
  target = std::move(fresh);
  return true;
}

// Looks for an entry with the same id and version, then for an entry of that window not yet used
// in this generation, and otherwise appends one. If a window appears with versions 5 and 6 in one
// generation, the second gets its own entry, so the buffers handed out for version 5 are not
// overwritten. Appending may move the vector's elements, so a returned pointer holds only until a
// later call adds an entry.
UiWindowBuffers* EnsureUiWindowBuffers(BackendBase& backend, UiWindowBufferCache& cache, UiWindowKey key,
                                       uint64_t generation, std::span<const uint8_t> vertices,
                                       std::span<const uint8_t> indices)
{
  // A failed upload leaves version 0, so version 0 never counts as uploaded.
  for (UiWindowBuffers& e : cache)
    if (e.id == key.id && e.version == key.version && key.version != 0) {
      e.generation = generation;
      return &e;
    }
  UiWindowBuffers* entry = nullptr;
  for (UiWindowBuffers& e : cache)
    if (e.id == key.id && e.generation != generation) {
      entry = &e;
      break;
    }
  if (!entry) {
    entry = &cache.emplace_back();
    entry->id = key.id;
  }
  // The index upload is skipped when the vertex upload fails. Either failure may leave the two
  // buffers out of step, hence the reset to version 0, which forces a new upload next time.
  if (!EnsureScratchBuffer(backend, entry->vertices, 1, 0x80, vertices.data(), vertices.size(), "UI window vertices") ||
      !EnsureScratchBuffer(backend, entry->indices, 2, 0x40, indices.data(), indices.size(), "UI window indices")) {
    entry->version = 0;
    return nullptr;
  }
  entry->version = key.version;
  // 24 bytes of indices give a count of 6.
  entry->indexCount = uint32_t(indices.size() / kUiIndexBytes);
  entry->generation = generation;
  return entry;
}

TextureBase* FullscreenInputSource(const RenderTargetBase* source, const RenderTargetBase* input,
                                   TextureBase* texture1, TextureBase* texture2, uint32_t inputKind) noexcept
{
  switch (inputKind) {
  case 1: return source ? source->AttachmentTexture(8) : nullptr;
  case 2: return source ? source->AttachmentTexture(16) : nullptr;
  case 3:
    if (!source) return nullptr;
    if (TextureBase* t = source->AttachmentTexture(4)) return t;
    return source->AttachmentTexture(2);
  // These four kinds are not told apart here; all sample the same texture.
  case 4:
  case 5:
  case 6:
  case 7: return input ? input->AttachmentTexture(8) : nullptr;
  case 8: return texture1;
  case 9: return texture2;
  default: return nullptr;
  }
}

// Always appends: adding the same key again stores a second snapshot, and the cache then points to
// the newer one. Looking in the cache first is up to the caller.
FrameAssetRef ConstantSnapshotTable::Add(ConstantSnapshotStore& table, const ConstantRangeKey& key, const void* bytes)
{
  if (table.generation == 0 || key.key == 0 || key.size == 0 || !bytes) return {};
  // The length is compared with the limit first, so the subtraction cannot wrap. With a limit of
  // 1000 and 900 used, a size of 200 exceeds the remaining 100 and is refused.
  if (table.snapshots.size() >= table.countLimit || table.arena.Length() > table.byteLimit ||
      key.size > table.byteLimit - table.arena.Length())
    return {};
  std::vector<ConstantSnapshot>& list = table.snapshots;
  // Capacity grows to 64, then doubles, capped at countLimit. The size is already known to be
  // below that limit, so the reserve always makes room for at least one more.
  if (list.size() == list.capacity())
    list.reserve(std::min<uint64_t>(std::max<uint64_t>(2 * list.size(), 64), table.countLimit));
  // Read before the allocation, while the length still marks where the new bytes will begin.
  const uint64_t offset = table.arena.Length();
  if (!table.arena.TryAllocate(bytes, key.size, 1, table.byteLimit)) return {};
  list.push_back({key.key, key.keyDetail, key.size, uint32_t(offset)});
  // Taken after the push, so indices start at 1 and 0 stays free to mean no snapshot.
  const FrameAssetRef ref{uint32_t(list.size()), table.generation};
  table.rangeCache[key] = ref;
  return ref;
}

} // namespace ke::render
