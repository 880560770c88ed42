// The renderer's mesh preparation: each collected draw list hands its arrays, its four
// change stamps and its command list to the window's mesh object, which is made the first
// time a list is collected.
#include "DrawList.h"

#include "PUI/UIMeshObject.h"
#include "PUI/UIRenderer.h"

namespace ke::ui {

void DrawList::MeshObjectHandle::Release()
{
  if (!ptr) return;
  ReleaseUiRenderObject(ptr);
  ptr = nullptr;
}

void DrawList::ReleaseMeshObject() { meshObject.Release(); }

UIMeshObject* DrawList::PrepareMeshObject()
{
  if (!meshObject.ptr) meshObject.ptr = AddUiRenderObject(std::make_unique<UIMeshObject>());
  UIMeshObject* object = meshObject.ptr;
  if (!object) return nullptr;
  object->visible = visible;
  if (!visible) return object;
  UIMeshSource source;
  source.positions = positions;
  source.texCoords = texCoords;
  source.colors = colors;
  for (size_t i = 0; i < kParamArrays; ++i) source.optional[i] = params[i];
  source.optional[kParamArrays] = corners;
  source.indices = indices;
  source.versions = {positionsVersion, attributesVersion, colorsVersion, indicesVersion};
  source.mesh = mesh.get();
  object->Update(source);
  return object;
}

void UIRenderer::PrepareMeshes(std::span<DrawList* const> entries)
{
  drawLists.assign(entries.begin(), entries.end());
  meshObjects.clear();
  for (DrawList* list : drawLists) meshObjects.push_back(list ? list->PrepareMeshObject() : nullptr);
}

} // namespace ke::ui
