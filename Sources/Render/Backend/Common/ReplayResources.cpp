#include "Render/Backend/Common/ReplayResources.h"

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/StorageBases.h"

#include <variant>

namespace ke::render {

namespace {

constexpr uint64_t kBudgetLimit = 0x7FFFFFFFFFFFFFFFull;

bool Add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// The creation list's admission test applied to the accounting.
bool Budget(const CreationAccounting& a, uint64_t cost)
{
  if (cost >= kInvalidCreationCost) return false;
  uint64_t total;
  return Add(a.descriptionBytes, a.extraBytes, total) && Add(total, cost, total) && total <= kBudgetLimit &&
         a.entries + a.extraEntries < kBudgetLimit;
}

struct KindCheck
{
  const CreationAccounting& accounting;
  bool operator()(const BufferDescription& d) const
  {
    if (!CheckBufferInitialData(d)) return false;
    uint64_t sum = 0, total;
    for (const BufferDataChunk& c : d.chunks) sum += c.data.size(); // chunks are bounded: no overflow
    return Add(accounting.dataBytes, sum, total) && total <= kBudgetLimit;
  }
  bool operator()(const SamplerDescription&) const { return true; }
  bool operator()(const TextureDescription& d) const
  {
    TextureDescriptionCheck check;
    const bool initial = !d.initialData.empty() || !d.chunks.empty();
    const PixelFormat dataFormat = d.dataFormat != PixelFormat::Unknown ? d.dataFormat : d.format;
    return CheckTextureDescription(d, dataFormat, initial, d.generateMipmaps, check) &&
           (!initial || CheckTextureInitialData(d));
  }
  bool operator()(const RenderTargetDescription&) const { return true; }
  bool operator()(const RenderTargetFromAttachmentsDescription&) const { return true; }
  bool operator()(const PipelineDescription&) const { return true; }
  bool operator()(const ShaderDescription& d) const { return !d.source.empty(); }
};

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

bool RecheckCreationEntry(CreationAccounting& accounting, const FrameResourceCreation& entry)
{
  if (!entry.Handle().IsValid()) return false;
  if (!std::visit(KindCheck{accounting}, entry.GetDescription())) return false;
  const uint64_t cost = entry.Cost();
  if (!Budget(accounting, cost)) return false;
  accounting.descriptionBytes += cost;
  const uint64_t data = entry.DataBytes();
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
  return accounting.descriptionBytes == list.DescriptionBytes() && accounting.dataBytes == list.DataBytes();
}

void CreationHeldBytes(uint64_t& total, const FrameResourceCreation& entry)
{
  const uint64_t held = std::visit(HeldBytes{}, entry.GetDescription());
  total = held > UINT64_MAX - total ? UINT64_MAX : total + held;
}

bool EnsureScratchBuffer(BackendBase& backend, ResourceRef& held, uint32_t firstWord, uint32_t usageFlags,
                         const void* bytes, uint64_t size, const char* debugName)
{
  if (held.IsValid())
    if (auto* storage = static_cast<BufferBase*>(held.GetStorage()); storage && storage->ByteSize() >= size)
      return backend.WriteBufferOnOwner(storage, 0, bytes, size, 0);
  uint64_t capacity = 256;
  while (capacity < size) {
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
  ResourceRef fresh(std::move(handle), storage);
  if (!fresh.IsValid() || !storage || !backend.WriteBufferOnOwner(storage, 0, bytes, size, 0)) return false;
  held = std::move(fresh);
  return true;
}

} // namespace ke::render
