/*
 * Keeps one vertex or index buffer together with the view that draws read. New storage is made as
 * a separate buffer and then adopted, which brings the handle, the view's ids, the capacity and
 * the element count into line in one step. Updates write in place while they fit and otherwise
 * replace the buffer if growth is allowed. The element count follows the capacity, not the bytes
 * written so far.
 */
#include "Render/PreRender/Resources/VertexStream.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/PreRender/PreRender.h"

#include <algorithm>

namespace ke::render {

namespace {

// Growth copies from the old buffer into a new one, so each stream buffer needs both transfer
// directions.
constexpr uint32_t kCopyBits = uint32_t(GfxIBufferUsage::UsageTransferSrcBIT) |
                               uint32_t(GfxIBufferUsage::UsageTransferDstBIT) |
                               uint32_t(GfxIBufferUsage::UsageStorageBufferBIT);

} // namespace

std::unique_ptr<VertexStream> VertexStream::Create(uint32_t streamIndex, uint64_t stride, uint32_t usage,
                                                   bool persistent, bool perInstance,
                                                   const std::vector<VertexStreamLayoutEntry>& layout,
                                                   std::string name, uint64_t size, const void* data)
{
  auto stream =
      std::make_unique<VertexStream>(streamIndex, stride, usage, persistent, perInstance, layout, std::move(name), size);
  // With a size of 0 the stream comes back without storage and data is ignored; a later UpdateRaw
  // that may grow makes the buffer.
  if (size != 0 && !stream->CreateStorage(size, data)) {
    KE_LOG_ERROR("Failed to create graphics resource for VertexStream");
    return nullptr;
  }
  return stream;
}

VertexStream::VertexStream(uint32_t streamIndex, uint64_t stride, uint32_t streamUsage, bool isPersistent,
                           bool perInstance, const std::vector<VertexStreamLayoutEntry>& streamLayout,
                           std::string streamName, uint64_t size)
  : capacity(size), usage(streamUsage), persistent(isPersistent ? 1 : 0), layout(streamLayout),
    name(std::move(streamName))
{
  // A stride of 0 would make every element count a division by zero.
  view.stride = std::max<uint64_t>(stride, 1);
  // A partial element at the end is not counted: 1000 bytes at a stride of 24 give 41. The clamp
  // keeps a huge quotient from wrapping in the cast.
  view.elementCount = uint32_t(std::min<uint64_t>(size / view.stride, 0xFFFFFFFFu));
  // Points into the stream's own copy of the layout, so the caller's list may go away, but this
  // copy must not be resized afterwards.
  view.layoutEntries = layout.empty() ? nullptr : layout.data();
  view.layoutCount = layout.size();
  view.streamIndex = streamIndex;
  view.perInstance = perInstance ? 1 : 0;
}

VertexStream::~VertexStream()
{
  ReleaseStorage();
}

void VertexStream::ReleaseStorage()
{
  storage.Release();
}

bool VertexStream::IsIndexStream() const noexcept
{
  return layout.size() == 1 && layout[0].component == uint32_t(GfxVertexComponent::Index);
}

// Leaves the stream's current storage alone, so a caller can fail here and keep the old buffer.
// When data is given it must hold at least size bytes.
ResourceHandle VertexStream::CreateBuffer(uint64_t size, const void* data)
{
  const bool index = IsIndexStream();
  BufferDescription d;
  d.type = uint32_t(index ? GfxIBufferType::Index : GfxIBufferType::Vertex);
  d.usage = ResourceUsage(usage);
  d.usageFlags = kCopyBits | uint32_t(index ? GfxIBufferUsage::UsageIndexBufferBIT : GfxIBufferUsage::UsageVertexBufferBIT) |
                 (persistent ? kBufferUsagePersistent : 0u);
  d.size = size;
  std::span<const uint8_t> bytes;
  if (data) bytes = {static_cast<const uint8_t*>(data), size_t(size)};
  ResourceHandle buffer = PreRender::Get().CreateBuffer(d, bytes, name.c_str(), 1);
  if (buffer.IsValid()) return buffer;
  KE_LOG_ERROR("Failed to create stream buffer named {}", name);
  return {};
}

void VertexStream::Adopt(ResourceHandle&& buffer, uint64_t size)
{
  // Moved first, because the ids below are read from storage. The view is changed in place, so
  // holders of its pointer see the new buffer without asking again.
  storage = std::move(buffer);
  view.bufferId = storage.GetId();
  view.storageWord = storage.GetSerial();
  capacity = size;
  view.elementCount = uint32_t(std::min<uint64_t>(size / view.stride, 0xFFFFFFFFu));
}

bool VertexStream::CreateStorage(uint64_t size, const void* data)
{
  ResourceHandle buffer = CreateBuffer(size, data);
  if (!buffer.IsValid()) return false;
  Adopt(std::move(buffer), size);
  return true;
}

bool VertexStream::UpdateRaw(uint64_t offset, const void* data, uint64_t size, bool allowGrow)
{
  if (size == 0 || !data) {
    KE_LOG_WARN("VertexStream::UpdateRaw: Invalid input parameters");
    return false;
  }
  // Tested before the addition, since a wrapped sum would look small and pass the capacity check.
  if (offset > ~uint64_t(0) - size) {
    KE_LOG_ERROR("Failed to update stream buffer named '{}'. The update of {} bytes at offset {} overflows.", name,
                 size, offset);
    return false;
  }
  const uint64_t end = offset + size;
  if (end > capacity && !allowGrow) {
    KE_LOG_ERROR("Failed to update stream buffer named '{}'. The buffer has capacity of {}, but the update operation "
                 "requested to update data of size {} at offset {}.",
                 name, capacity, size, offset);
    return false;
  }
  PreRender& pre = PreRender::Get();
  if (storage.IsValid()) {
    if (end <= capacity) return pre.WriteBuffer(storage, offset, data, size, 0);
    if (offset != 0) {
      // The new buffer gets exactly the bytes needed and no spare room, so each append past the
      // end makes another buffer and another copy.
      ResourceHandle grown = CreateBuffer(end, nullptr);
      if (!grown.IsValid()) {
        KE_LOG_ERROR("Failed to update stream buffer named '{}'. Unable to create new buffer of size {} (offset={}, "
                     "dataSize={})",
                     name, end, offset, size);
        return false;
      }
      // Old bytes from offset on are about to be overwritten, so only those before it are copied.
      // With a capacity of 1000, 200 bytes at 900 make a buffer of 1100 and keep 900.
      const uint64_t kept = std::min(capacity, offset);
      if (!pre.CopyBuffer(storage, 0, grown, 0, kept)) {
        KE_LOG_ERROR("Failed to update stream buffer named '{}'. Failed to copy old contents to new buffer", name);
        return false;
      }
      // Adopted only after the copy succeeded; on either failure above, the old buffer and its
      // contents stay in use.
      Adopt(std::move(grown), end);
      return pre.WriteBuffer(storage, offset, data, size, 0);
    }
    // The write starts at 0 and runs past the old end, so no old byte survives and no copy is
    // needed.
    if (!CreateStorage(size, nullptr)) return false;
    return pre.WriteBuffer(storage, 0, data, size, 0);
  }
  // Without storage, a write that covers the whole capacity goes in as initial data and saves a
  // separate write.
  if (offset == 0 && size == capacity) return CreateStorage(size, data);
  // A smaller write keeps the declared capacity: 100 bytes at offset 50 with a capacity of 1000
  // still make a buffer of 1000.
  if (!CreateStorage(std::max(capacity, end), nullptr)) return false;
  return pre.WriteBuffer(storage, offset, data, size, 0);
}

} // namespace ke::render
