// A UI window's render object: the CPU copy of the window's mesh (vertices, indices, draw
// commands and clip records taken over from its draw list), its GPU vertex buffer and the
// three ways it is drawn in the UI pass: one recorded UI-window operation (PrepareCommands,
// UIWindowPath.cpp), command by command through the two UI materials, or the whole mesh at
// once through the UI material. The renderer (UIRenderer.h) drives it once per frame; the
// window path reads an immutable snapshot of the mesh that recorded frames share.
//
// Also here: the process-wide list of live UI render objects, which owns every mesh object
// and which the shell's shut-down empties.
#pragma once

#include "PUI/UIMesh.h"
#include "PUI/UIShader.h"
#include "Render/PreRender/PostProcessPasses.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ke::render {
class Material;
class Texture;
class VertexBuffer;
struct VertexStreamLayoutEntry;
} // namespace ke::render

namespace ke::ui {

// A window's mesh as recorded frames keep it: made once, never changed.
class UIMeshSnapshot final : public render::UiWindowMesh
{
public:
  // Empty for meshId or generation 0, no vertices or more than 2^32 - 1, no indices or more
  // than 2^31 - 1, an index count that is not a multiple of 3, or an index past the vertices.
  static std::shared_ptr<const UIMeshSnapshot> Make(uint64_t meshId, uint64_t generation,
                                                    std::vector<UIVertex>&& vertices, std::vector<uint32_t>&& indices);

  std::span<const uint8_t> GetVertexData() const override;
  std::span<const uint32_t> GetIndices() const override { return mIndices; }
  uint64_t GetMeshId() const noexcept { return mMeshId; }
  uint64_t GetGeneration() const noexcept { return mGeneration; }
  const std::vector<UIVertex>& GetVertices() const noexcept { return mVertices; }
  uint64_t GetMemoryUsage() const noexcept;

  UIMeshSnapshot(uint64_t meshId, uint64_t generation, std::vector<UIVertex>&& vertices,
                 std::vector<uint32_t>&& indices)
      : mMeshId(meshId), mGeneration(generation), mVertices(std::move(vertices)), mIndices(std::move(indices))
  {}

private:
  uint64_t mMeshId;
  uint64_t mGeneration;
  std::vector<UIVertex> mVertices;
  std::vector<uint32_t> mIndices;
};

// What a draw list hands to its mesh object each frame: its arrays (the six optional
// streams are empty or one word per vertex), its four change stamps (positions,
// attributes, colours; indices) and its command list, whose commands are moved out.
struct UIMeshSource
{
  static constexpr size_t kOptionalStreams = 6;
  std::span<const Vec2f> positions;
  std::span<const Vec2f> texCoords;
  std::span<const uint32_t> colors;
  std::array<std::span<const uint32_t>, kOptionalStreams> optional;
  std::span<const uint32_t> indices;
  std::array<uint32_t, 4> versions{};
  UIMesh* mesh = nullptr;
};

enum class UIWindowPathResult : uint32_t { Drawn = 0, Fallback = 1, Abort = 2, Failed = 3 };

// Texture slots of a window batch besides the index of a texture entry.
inline constexpr uint32_t kUiNoTexture = 0xFFFFFFFFu;
inline constexpr uint32_t kUiPendingTexture = 0xFFFFFFFEu;

class UIMeshObject : public studio::SceneRenderObject
{
public:
  UIMeshObject();
  ~UIMeshObject() override;
  UIMeshObject(const UIMeshObject&) = delete;
  UIMeshObject& operator=(const UIMeshObject&) = delete;

  // The nine-entry layout of UIVertex, built once per process.
  static const std::vector<render::VertexStreamLayoutEntry>& GetVertexLayout();

  // Takes over the streams whose change stamps moved, and the commands when there are new ones.
  void Update(const UIMeshSource& source);
  // Zeroes the frame's statistics; always true.
  bool ResetFrameStatistics(uint64_t viewIndex);
  bool UseViewViewport(uint64_t viewIndex) override { return ResetFrameStatistics(viewIndex); }
  // The UI mesh render pass; false when nothing was drawn.
  bool Render() override;
  // Writes the dirty streams into the vertex buffer.
  bool Upload();
  // Sets "uiClipData" of the material from the clip record; false (and nothing written)
  // when the material already holds the same values.
  bool SetClipUniforms(render::Material* material, uint16_t clipIndex, render::Material* previousMaterial,
                       const UIClipRecord* previousRecord);
  // The window path (UIWindowPath.cpp).
  UIWindowPathResult PrepareCommands(bool& abort);
  render::VertexBuffer* GetVertexBuffer() override;
  uint64_t GetSizeInBytes() const override { return GetMemoryUsage(); }
  uint64_t GetMemoryUsage() const;

  // The shader text caches of both materials (the first one refreshed per frame by Render).
  void RefreshShaderMatches();

  std::shared_ptr<render::Material> plainMaterial;
  std::unique_ptr<render::VertexBuffer> vertexBuffer;
  uint64_t legacyUploadBytes = 0;
  uint64_t avoidedDirtyBytes = 0;
  uint32_t commandDraws = 0;
  uint32_t windowSubmissions = 0;
  uint32_t legacyDraws = 0;
  uint32_t attempts = 0;
  uint32_t fallbackDraws = 0;
  bool verticesChanged = false;
  bool indicesChanged = false;
  std::vector<UIVertex> vertices;
  bool verticesDirty = false;
  std::vector<uint32_t> indices;
  bool indicesDirty = false;
  std::vector<UIDrawCommand> commands;
  // One reference per texture command of `commands`, in order: commands name their texture
  // by address only.
  std::vector<std::shared_ptr<render::Texture>> commandTextures;
  std::vector<UIClipRecord> clipRecords;
  std::vector<Vec4f> clipUniforms;
  uint64_t meshId = 0;
  uint64_t snapshotGeneration = 0;
  std::shared_ptr<const UIMeshSnapshot> snapshot;
  std::string plainVertexText, plainFragmentText;
  bool plainShaderMatches = false;
  std::string uiVertexText, uiFragmentText;
  bool uiShaderMatches = false;
  std::array<uint32_t, 4> drawListVersions{};
  bool visible = true;
};

// --- the process-wide list of live UI render objects (frame thread only)
// Takes ownership; the plain pointer stays valid until the list releases the object.
UIMeshObject* AddUiRenderObject(std::unique_ptr<UIMeshObject> object);
size_t GetUiRenderObjectCount();
// The sum of the objects' GetMemoryUsage.
uint64_t GetUiRenderObjectsMemoryUsage();
// Releases one object (a closing window); false when it is not listed.
bool ReleaseUiRenderObject(const UIMeshObject* object);
// Releases every listed object; the number released.
size_t ReleaseUiRenderObjects();
// The shut-down's step: warns "Studio::Deinit: {} UI render objects still alive (leaked
// window?), releasing" when objects remain, then releases them.
size_t ReleaseUiRenderObjectsAtDeinit();

} // namespace ke::ui
