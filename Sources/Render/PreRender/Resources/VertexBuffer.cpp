/*
 * Groups the streams of a draw and derives its vertex count from them. The buffer owns the
 * streams, while its views are plain pointers into them; a stream updates its view in place when
 * its storage changes, so a pointer stays good as long as its stream lives. Adding or updating a
 * data stream takes the vertex count again.
 */
#include "Render/PreRender/Resources/VertexBuffer.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/RenderTypes.h"

#include <algorithm>
#include <fmt/format.h>

namespace ke::render {

uint64_t VertexLayoutStride(const std::vector<VertexStreamLayoutEntry>& layout) noexcept
{
  uint64_t stride = 0;
  for (const VertexStreamLayoutEntry& e : layout) stride += VertexFormatSize(GfxVertexComponentFormat(e.format));
  return stride;
}

VertexBuffer::VertexBuffer(std::string bufferName) : name(std::move(bufferName)) {}

VertexBuffer::~VertexBuffer() = default;

uint32_t VertexBuffer::AddDataStream(uint64_t size, uint64_t stride, uint32_t usage, bool persistent,
                                     bool perInstance, const std::vector<VertexStreamLayoutEntry>& layout,
                                     const char* streamName)
{
  // The index is the position in the list. DestroyStreams empties slots without removing them, so
  // indices handed out keep their meaning until Reset.
  const auto index = uint32_t(dataStreams.size());
  std::string full = streamName ? fmt::format("{} {}", name, streamName) : fmt::format("{} data stream {}", name, index);
  std::unique_ptr<VertexStream> stream =
      VertexStream::Create(index, stride, usage, persistent, perInstance, layout, full, size, nullptr);
  if (!stream) {
    KE_LOG_ERROR("Failed to add data stream '{}'", full);
    return 0xFFFFFFFFu;
  }
  // The view belongs to the stream object, which stays where it is when the owning pointer moves
  // on the next line.
  dataViews.push_back(stream->GetViewPtr());
  dataStreams.push_back(std::move(stream));
  UpdateVertexCount();
  return index;
}

bool VertexBuffer::AddIndexStream(uint64_t size, uint64_t stride, uint32_t format, uint32_t usage,
                                  const char* streamName)
{
  if (indexStream) return true;
  // The single Index entry is what makes VertexStream create an index buffer instead of a vertex
  // buffer.
  const std::vector<VertexStreamLayoutEntry> layout{{uint32_t(GfxVertexComponent::Index), format, 0, 1}};
  std::string full = fmt::format("{} {}", name, streamName ? streamName : "index stream");
  std::unique_ptr<VertexStream> stream = VertexStream::Create(0, stride, usage, false, false, layout, full, size, nullptr);
  if (!stream) {
    KE_LOG_ERROR("Failed to add index stream");
    return false;
  }
  indexStream = std::move(stream);
  indexView = indexStream->GetViewPtr();
  return true;
}

bool VertexBuffer::UpdateStreamRaw(uint32_t streamIndex, uint64_t offset, const void* data, uint64_t size,
                                   bool allowGrow)
{
  if (streamIndex >= dataStreams.size() || !dataStreams[streamIndex]) return false;
  if (!dataStreams[streamIndex]->UpdateRaw(offset, data, size, allowGrow)) return false;
  // Growth can change the stream's element count, so the minimum is taken again.
  UpdateVertexCount();
  return true;
}

void VertexBuffer::UpdateVertexCount()
{
  uint32_t count = 0xFFFFFFFFu;
  // The shortest stream sets the limit: 100 and 80 elements give 80. Per-instance streams count as
  // well.
  for (const VertexStreamView* view : dataViews) count = std::min(count, view->elementCount);
  vertexCount = count;
}

uint64_t VertexBuffer::GetSizeInBytes() const
{
  uint64_t total = kObjectBytes + (indexStream ? indexStream->capacity : 0);
  for (const auto& stream : dataStreams) total += stream ? stream->capacity : 0;
  return total;
}

bool VertexBuffer::IsValid() const
{
  if (dataViews.empty()) return false;
  const auto held = [](const VertexStreamView* v) {
    // Both halves of the buffer id and the low half of the storage word must be non-zero for a
    // view to count as backed by storage.
    return (v->bufferId & 0xFFFFFFFFu) != 0 && (v->bufferId >> 32) != 0 && (v->storageWord & 0xFFFFFFFFu) != 0;
  };
  if (indexView && !held(indexView)) return false;
  return std::all_of(dataViews.begin(), dataViews.end(), held);
}

void VertexBuffer::Reset()
{
  topology = uint32_t(PrimitiveTopology::Triangles);
  faceCulling = 1;
  drawFlag = 0;
  // The views go before the streams, so no pointer to a destroyed stream is left behind.
  indexView = nullptr;
  std::vector<const VertexStreamView*>().swap(dataViews);
  vertexCount = 0;
  indexStream.reset();
  dataStreams.clear();
}

void VertexBuffer::DestroyStreams(size_t first, size_t count)
{
  first = std::min(first, dataStreams.size());
  // Relies on first being clamped already, or the subtraction could wrap. With 3 streams, first 1
  // and count 10 give a count of 2.
  count = std::min(count, dataStreams.size() - first);
  for (size_t i = first; i < first + count; ++i) {
    // Taken while the stream still exists, as the address is the key for removing its view.
    const VertexStreamView* gone = dataStreams[i] ? &dataStreams[i]->GetView() : nullptr;
    dataViews.erase(std::remove(dataViews.begin(), dataViews.end(), gone), dataViews.end());
    dataStreams[i].reset();
  }
}

} // namespace ke::render
