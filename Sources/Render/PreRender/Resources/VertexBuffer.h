// ke::render::VertexBuffer: the unit every draw of the front end takes: a topology, two
// draw flags, an optional index stream, any number of data streams and the vertex count
// a draw without indices covers. Owners add streams once and update their bytes as their
// content changes.
#pragma once

#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/Resources/VertexStream.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {

// The element size of a layout: the sum of its formats' sizes.
uint64_t VertexLayoutStride(const std::vector<VertexStreamLayoutEntry>& layout) noexcept;

class VertexBuffer
{
public:
  // The object's own share of GetSizeInBytes.
  static constexpr uint64_t kObjectBytes = 112;

  explicit VertexBuffer(std::string name = {});
  ~VertexBuffer();
  VertexBuffer(const VertexBuffer&) = delete;
  VertexBuffer& operator=(const VertexBuffer&) = delete;

  // The new stream's index, or all ones on failure. `name` may be null.
  uint32_t AddDataStream(uint64_t size, uint64_t stride, uint32_t usage, bool persistent, bool perInstance,
                         const std::vector<VertexStreamLayoutEntry>& layout, const char* name);
  // True without change when the buffer has an index stream already. `name` may be null.
  bool AddIndexStream(uint64_t size, uint64_t stride, uint32_t format, uint32_t usage, const char* name);
  bool UpdateStreamRaw(uint32_t streamIndex, uint64_t offset, const void* data, uint64_t size, bool allowGrow);
  void UpdateVertexCount();
  uint64_t GetSizeInBytes() const;
  bool IsValid() const;
  void Reset();
  // Destroys the owned data streams [first, first + count) (clamped to the list).
  void DestroyStreams(size_t first, size_t count);

  uint32_t topology = uint32_t(PrimitiveTopology::Triangles);
  uint8_t faceCulling = 1;
  uint8_t drawFlag = 0;
  const VertexStreamView* indexView = nullptr;
  std::vector<const VertexStreamView*> dataViews;
  uint32_t vertexCount = 0;
  std::unique_ptr<VertexStream> indexStream;
  std::vector<std::unique_ptr<VertexStream>> dataStreams;
  std::string name;
};

} // namespace ke::render
