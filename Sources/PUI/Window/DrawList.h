// What a window records for the UI renderer: vertex arrays, triangle indices and, in its
// UIMesh, the draw commands with their clip state. Rectangle clipping happens here on the
// CPU (quads are cut and their texture coordinates interpolated); rounded shapes and border
// holes go to the renderer as interned clip records. A list is owned by one holder (a
// window, or a frame's cache) and used on the frame thread only.
#pragma once

#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "PUI/UIMesh.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ke::ui {

struct GlyphMesh;
class UIMeshObject;

using RoundedRect = UIClipShape;
using ClipRecord = UIClipRecord;

class DrawList
{
public:
  static constexpr size_t kParamArrays = 5;
  using TexturePtr = std::shared_ptr<render::Texture>;
  using Params = std::array<uint32_t, kParamArrays>;
  using CornerColors = std::array<uint32_t, 4>; // left-top, left-bottom, right-bottom, right-top

  static std::unique_ptr<DrawList> Create() { return std::make_unique<DrawList>(); }

  void EnsureMesh();
  // Empties the arrays, bumps every change stamp and resets the mesh; clipRect stays.
  void Clear();
  // Removes the render object from the process-wide list (which destroys it) and forgets it.
  void ReleaseMeshObject();
  uint64_t GetMemoryUsage() const;
  size_t GetCommandCount() const { return mesh ? mesh->commands.size() : 0; }
  size_t GetVertexCount() const { return positions.size(); }

  // Colours are RGBA8 words, red in the low byte. Every primitive does nothing without a mesh.
  void AddQuad(const Rectf& rect, const Rectf& uv, uint32_t color, const TexturePtr& texture,
               const Params& params = {}, const CornerColors* cornerColors = nullptr);
  void AddRect(const Rectf& rect, const Rectf& uv, uint32_t color, const TexturePtr& texture,
               const Params& params = {}, const CornerColors* cornerColors = nullptr);
  void AddText(const GlyphMesh& text, Vec2f position, float alpha, float scale = 1.0f, Vec2f pivot = {0.0f, 0.0f});
  void AddLine(Vec2f from, Vec2f to, float thickness, uint32_t color, const Rectf& uv, const TexturePtr& texture);
  bool SetQuad(const Rectf& rect, const Rectf& uv, uint32_t color);

  // False when the intersection with the current clip has no area; then nothing changes
  // and the caller must not pop.
  bool PushClip(const Rectf& rect);
  bool PushRoundedClip(const Rectf& rect, const RoundedRect& shape);
  void PopClip();
  bool IsClipEmpty() const { return mesh && mesh->clipEmpty; }
  void SetBorderHole(const RoundedRect* outer, const RoundedRect* hole);

  // p' = (p - pivot) * scale + pivot + offset; alpha bytes times opacity, truncated.
  void Merge(const DrawList& source, Vec2f scale, Vec2f pivot, Vec2f offset, float opacity);
  void ApplyTransform(Vec2f scale, Vec2f pivot, Vec2f offset, float opacity);

  Rectf clipRect{0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<Vec2f> positions;
  std::vector<Vec2f> texCoords;
  std::vector<uint32_t> colors;
  std::array<std::vector<uint32_t>, kParamArrays> params;
  std::vector<uint32_t> corners;
  std::vector<uint32_t> indices;
  uint32_t positionsVersion = 0;
  uint32_t attributesVersion = 0;
  uint32_t colorsVersion = 0;
  uint32_t indicesVersion = 0;
  std::unique_ptr<UIMesh> mesh;
  bool visible = true;
  // The window's render object (DrawListMesh.cpp): made on first use, owned by the
  // process-wide list of UI render objects; the list hands its arrays and stamps to it.
  // The window's render object, owned by the process-wide list: it moves with the list and
  // is released with it.
  struct MeshObjectHandle
  {
    UIMeshObject* ptr = nullptr;
    MeshObjectHandle() = default;
    MeshObjectHandle(const MeshObjectHandle&) = delete;
    MeshObjectHandle& operator=(const MeshObjectHandle&) = delete;
    MeshObjectHandle(MeshObjectHandle&& o) noexcept : ptr(o.ptr) { o.ptr = nullptr; }
    MeshObjectHandle& operator=(MeshObjectHandle&& o) noexcept
    {
      std::swap(ptr, o.ptr); // the old object goes with o
      return *this;
    }
    ~MeshObjectHandle() { Release(); }
    void Release();
  } meshObject;
  UIMeshObject* PrepareMeshObject();

private:
  void AddQuadIndices(uint32_t base);
  uint16_t RemapClipRecord(const DrawList& source, size_t index, std::vector<int32_t>& table, Vec2f scale,
                           Vec2f pivot, Vec2f offset);
};

} // namespace ke::ui
