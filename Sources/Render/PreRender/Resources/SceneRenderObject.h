// ke::studio::SceneRenderObject: the small base of the studio's simple drawable objects
// (a transform, a viewport, a material, a name, an enabled flag and the hooks that hand
// over the vertex buffer to draw). Its Render draws the object in one debug region with
// the current view's viewport.
//
// The view list and the material's binding (its effect through Material::GetEffect, the
// pipeline and constants) belong to the draw state, which is not part of this library:
// Render reaches them through ke::render::SceneDrawPath: the pre-render's own draws unless
// another path is installed (SetSceneDrawPath).
#pragma once

#include "Core/Math/Matrix.h"
#include "Render/Backend/Common/RecordedDraw.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke::render {

class Material;
class VertexBuffer;

class SceneDrawPath
{
public:
  virtual ~SceneDrawPath() = default;
  // The viewport of view `viewIndex` of the innermost view list; false without it.
  virtual bool GetViewViewport(uint64_t viewIndex, Viewport& out) = 0;
  // Binds the material and records the draw of the vertex buffer's range.
  virtual bool Draw(const VertexBuffer& vertexBuffer, const std::shared_ptr<Material>& material,
                    const DrawRange& range, const TMatrix4<float>& transform) = 0;
};

// The process-wide draw path: the installed one, else the pre-render's (null uninstalls).
void SetSceneDrawPath(SceneDrawPath* path) noexcept;
SceneDrawPath* GetSceneDrawPath() noexcept;
// The pre-render's path: the innermost view list's viewports and PreRender::Draw.
SceneDrawPath& DefaultSceneDrawPath();

} // namespace ke::render

namespace ke::studio {

class SceneRenderObject
{
public:
  SceneRenderObject() = default;
  // Both are taken over: the caller's string and pointer are left empty.
  SceneRenderObject(std::string objectName, std::shared_ptr<render::Material> objectMaterial);
  virtual ~SceneRenderObject();

  // Copies the viewport of view `viewIndex` of the innermost view list; false without it.
  virtual bool UseViewViewport(uint64_t viewIndex);
  virtual bool Render();
  // Sets the range's element count (the index count with an index stream, else the
  // vertex count) and returns it.
  virtual uint32_t FillDrawArgs(const render::VertexBuffer& vertexBuffer, render::DrawRange& range);
  virtual render::VertexBuffer* GetVertexBuffer() = 0;
  // The base object and its name's capacity; objects with buffers and lists add theirs.
  virtual uint64_t GetSizeInBytes() const;

  TMatrix4<float> transform;
  render::Viewport viewport;
  uint8_t flag = 0;        // not read by the base
  uint32_t block[4] = {}; // not read by the base
  std::shared_ptr<render::Material> material;
  std::string name;
  uint8_t enabled = 1;
};

} // namespace ke::studio
