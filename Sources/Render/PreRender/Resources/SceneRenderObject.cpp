/*
 * Draws a studio object through a replaceable, process-wide draw path that falls back to the
 * pre-render's own when none is installed. Render takes the buffer from the derived class, applies
 * the current view's viewport, sets the element count and passes the result to the path.
 */
#include "Render/PreRender/Resources/SceneRenderObject.h"

#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <atomic>

namespace ke::render {

namespace {
// Not owned: whoever installs a path must keep it alive until it is replaced or uninstalled.
std::atomic<SceneDrawPath*> gDrawPath{nullptr};
}

void SetSceneDrawPath(SceneDrawPath* path) noexcept
{
  gDrawPath.store(path);
}

SceneDrawPath* GetSceneDrawPath() noexcept
{
  // Loaded once, so the test and the return use the same pointer even if another thread swaps the
  // path in between.
  SceneDrawPath* path = gDrawPath.load();
  return path ? path : &DefaultSceneDrawPath();
}

} // namespace ke::render

namespace ke::studio {

SceneRenderObject::SceneRenderObject(std::string objectName, std::shared_ptr<render::Material> objectMaterial)
    : material(std::move(objectMaterial)), name(std::move(objectName))
{
}

SceneRenderObject::~SceneRenderObject() = default;

uint64_t SceneRenderObject::GetSizeInBytes() const
{
  return sizeof(SceneRenderObject) + name.capacity();
}

bool SceneRenderObject::UseViewViewport(uint64_t viewIndex)
{
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  return path && path->GetViewViewport(viewIndex, viewport);
}

uint32_t SceneRenderObject::FillDrawArgs(const render::VertexBuffer& vertexBuffer, render::DrawRange& range)
{
  range.count = vertexBuffer.indexView ? vertexBuffer.indexView->elementCount : vertexBuffer.vertexCount;
  return range.count;
}

bool SceneRenderObject::Render()
{
  if (!enabled) return true;
  render::VertexBuffer* vertexBuffer = GetVertexBuffer();
  if (!vertexBuffer) return true;
  render::PreRender& pre = render::PreRender::Get();
  // Opened after the early returns, so a skipped object leaves no empty region.
  pre.BeginDebugRegion(name.c_str());
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path && UseViewViewport(pre.currentView)) pre.SetViewport(viewport);
  render::DrawRange range;
  FillDrawArgs(*vertexBuffer, range);
  if (path) path->Draw(*vertexBuffer, material, range, transform);
  pre.EndDebugRegion();
  return true;
}

} // namespace ke::studio
