// ke::render::VertexStream: one GPU buffer of a vertex buffer (vertex or instance
// attributes, or the indices), the layout of one element inside it and the small view
// that draws read. Writes grow the buffer exactly to the write's end when allowed,
// keeping the bytes in front of the written range. Creation, writes and copies go
// through the process-wide pre-render.
#pragma once

#include "Render/Backend/Common/ResourceHandle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {

struct VertexStreamLayoutEntry
{
  uint32_t component = 0;  // GfxVertexComponent
  uint32_t format = 0;     // GfxVertexComponentFormat
  uint32_t offset = 0;     // bytes into one element
  uint32_t normalized = 0; // lowest byte non-zero: integers read as normalized values
};

// What draws read of a stream without touching the rest of it.
struct VertexStreamView
{
  uint64_t bufferId = 0;    // the storage's id while it is valid
  uint64_t storageWord = 0; // the storage handle's second word
  uint32_t elementCount = 0;
  const VertexStreamLayoutEntry* layoutEntries = nullptr;
  uint64_t layoutCount = 0;
  uint64_t stride = 0;
  uint32_t streamIndex = 0;
  uint8_t perInstance = 0;
};

// Usage bit of persistently mapped buffers (where the device supports them).
inline constexpr uint32_t kBufferUsagePersistent = 0x40000;

class VertexStream
{
public:
  // Null (with an error line) when `size` is not 0 and the storage cannot be made.
  static std::unique_ptr<VertexStream> Create(uint32_t streamIndex, uint64_t stride, uint32_t usage, bool persistent,
                                              bool perInstance, const std::vector<VertexStreamLayoutEntry>& layout,
                                              std::string name, uint64_t size, const void* data);

  VertexStream(uint32_t streamIndex, uint64_t stride, uint32_t usage, bool persistent, bool perInstance,
               const std::vector<VertexStreamLayoutEntry>& layout, std::string name, uint64_t size);
  ~VertexStream();
  VertexStream(const VertexStream&) = delete;
  VertexStream& operator=(const VertexStream&) = delete;

  // A new buffer for this stream, not adopted; empty (with an error line) on failure.
  ResourceHandle CreateBuffer(uint64_t size, const void* data);
  bool CreateStorage(uint64_t size, const void* data);
  bool UpdateRaw(uint64_t offset, const void* data, uint64_t size, bool allowGrow);
  void ReleaseStorage();

  bool IsIndexStream() const noexcept;
  const VertexStreamView& GetView() const noexcept { return view; }
  VertexStreamView* GetViewPtr() noexcept { return &view; }

  uint64_t capacity = 0;
  uint32_t usage = 0;
  uint8_t persistent = 0;
  std::vector<VertexStreamLayoutEntry> layout;
  std::string name;
  ResourceHandle storage;
  VertexStreamView view;

private:
  void Adopt(ResourceHandle&& buffer, uint64_t size);
};

} // namespace ke::render
