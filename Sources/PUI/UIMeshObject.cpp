/*
 * Keeps a window's mesh on the CPU and draws it. Update copies changed streams, marks them dirty,
 * makes a new snapshot and takes over the command list; Render then tries the window path and, on
 * Fallback, replays the commands one by one, while a mesh without commands is drawn whole. Upload
 * runs only when a path needs the vertex buffer, so dirty flags can outlive a frame that was drawn
 * from the snapshot. The functions at the end manage the static list that owns the mesh objects,
 * without any locking.
 */
#include "UIMeshObject.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/RecordedDraw.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Resources/VertexStream.h"
#include "Render/PreRender/Scene/Effect.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace ke::ui {
namespace {

// Starts at 1 because UIMeshSnapshot::Make rejects mesh id 0.
std::atomic<uint64_t> gNextMeshId{1};

// Reading past the end gives 0, so an empty optional stream fills its vertex field with zeros
// instead of needing a case of its own.
uint32_t WordAt(std::span<const uint32_t> stream, size_t i)
{
  return i < stream.size() ? stream[i] : 0u;
}

// A resource the frame can sample now: a copy the owner accepts, both id halves set, ready.
bool IsTextureReady(render::Texture& texture)
{
  const render::ResourceHandle handle = texture.GetResourceHandle();
  if (!render::ResourceHandle::IsIdValid(handle.GetId()) || !handle.GetOwner()) return false;
  if (handle.GetOwner()->GetState(handle.GetId()) != 2) return false;
  const render::ResourceHandle& storage = texture.GetResourceHandle();
  return storage.GetId() != 0 && storage.GetOwner() != nullptr;
}

void SetTextureProperty(render::Material& material, const std::shared_ptr<render::Texture>& texture)
{
  render::MaterialProperty p;
  p.tag = render::MaterialProperty::TextureRef;
  p.texture = texture;
  material.SetProperty("tex", std::move(p));
}

// Algorithm of the shader text cache: refreshed only when the assembled texts change.
void RefreshMatch(render::Material* material, std::string& vertexCache, std::string& fragmentCache, bool& matches,
                  bool (*isStock)(std::string_view, bool))
{
  render::Effect* effect = material ? material->GetEffect() : nullptr;
  std::string_view vertex, fragment;
  if (effect && effect->GetVertexAndFragmentSource(vertex, fragment)) {
    // The cached texts decide whether the comparison with the stock shaders runs again; an empty
    // vertex cache never counts as a hit, so the first successful call always computes the result.
    if (vertex == vertexCache && fragment == fragmentCache && !vertexCache.empty()) return;
    vertexCache.assign(vertex);
    fragmentCache.assign(fragment);
    matches = isStock(vertex, true) && isStock(fragment, false);
    return;
  }
  matches = false;
  // Clearing the vertex text alone is enough to force a new comparison once the effect delivers
  // its sources again.
  vertexCache.clear();
}

const UIClipRecord& EmptyClipRecord()
{
  static const UIClipRecord empty;
  return empty;
}

std::vector<std::unique_ptr<UIMeshObject>>& RenderObjects()
{
  static std::vector<std::unique_ptr<UIMeshObject>> objects;
  return objects;
}

} // namespace

// --- snapshot

std::shared_ptr<const UIMeshSnapshot> UIMeshSnapshot::Make(uint64_t meshId, uint64_t generation,
                                                           std::vector<UIVertex>&& vertices,
                                                           std::vector<uint32_t>&& indices)
{
  // Every check comes before the move, so a rejected mesh leaves the caller's vectors untouched.
  // The index test keeps recorded frames from reading past the vertices: with 4 vertices, 0 1 2 2
  // 1 3 passes and an index of 4 yields null.
  if (meshId == 0 || generation == 0) return nullptr;
  if (vertices.empty() || vertices.size() > 0xFFFFFFFFull) return nullptr;
  if (indices.empty() || indices.size() > 0x7FFFFFFFull || indices.size() % 3 != 0) return nullptr;
  const size_t count = vertices.size();
  for (uint32_t i : indices)
    if (i >= count) return nullptr;
  return std::make_shared<const UIMeshSnapshot>(meshId, generation, std::move(vertices), std::move(indices));
}

std::span<const uint8_t> UIMeshSnapshot::GetVertexData() const
{
  return {reinterpret_cast<const uint8_t*>(mVertices.data()), mVertices.size() * sizeof(UIVertex)};
}

uint64_t UIMeshSnapshot::GetMemoryUsage() const noexcept
{
  return sizeof(UIVertex) * mVertices.capacity() + 4 * mIndices.capacity() + sizeof(UIMeshSnapshot);
}

// --- mesh object

const std::vector<render::VertexStreamLayoutEntry>& UIMeshObject::GetVertexLayout()
{
  // A function-local static: its initialisation is guarded for concurrent first use.
  static const std::vector<render::VertexStreamLayoutEntry> layout = [] {
    using C = render::GfxVertexComponent;
    using F = render::GfxVertexComponentFormat;
    // The order here defines the byte offsets, since each entry starts where the previous one
    // ends: position at 0, texture coordinate at 8, first colour at 16, then steps of 4. It has to
    // follow the memory order of UIVertex, which is uploaded as raw bytes.
    const std::pair<C, F> entries[] = {{C::Position0, F::FloatVec2}, {C::TexCoord0, F::FloatVec2},
                                       {C::Color0, F::UInt8Vec4},    {C::Color1, F::UInt8Vec4},
                                       {C::Data0, F::UInt8Vec4},     {C::Data1, F::UInt8Vec4},
                                       {C::Data2, F::UInt8Vec4},     {C::Data3, F::UInt8Vec4},
                                       {C::Data4, F::UInt8Vec4}};
    std::vector<render::VertexStreamLayoutEntry> out;
    uint32_t offset = 0;
    for (const auto& [component, format] : entries) {
      out.push_back({uint32_t(component), uint32_t(format), offset, 1});
      offset += render::VertexFormatSize(format);
    }
    return out;
  }();
  return layout;
}

UIMeshObject::UIMeshObject()
    : SceneRenderObject("UIMeshObject", render::GetMaterialAsset(kUiMaterialId)),
      vertexBuffer(std::make_unique<render::VertexBuffer>("ui mesh object"))
{
  vertexBuffer->topology = uint32_t(render::PrimitiveTopology::Triangles);
  // The window path requires the flag after the topology set and the one after it clear.
  vertexBuffer->faceCulling = 1;
  vertexBuffer->drawFlag = 0;
  vertexBuffer->AddDataStream(0, sizeof(UIVertex), 0, false, false, GetVertexLayout(), "ui vertices");
  vertexBuffer->AddIndexStream(0, 4, uint32_t(render::GfxVertexComponentFormat::UInt32), 0, "ui indices");
  plainMaterial = render::GetMaterialAsset(kUiPlainMaterialId);
  // Relaxed order is enough, as only the uniqueness of the number matters and no other data is
  // published with it.
  meshId = gNextMeshId.fetch_add(1, std::memory_order_relaxed);
}

UIMeshObject::~UIMeshObject() = default;

void UIMeshObject::Update(const UIMeshSource& source)
{
  bool changed = false;
  const std::array<uint32_t, 3> vertexVersions = {source.versions[0], source.versions[1], source.versions[2]};
  // A change in any of the first three stamps rebuilds the whole vertex array, because the streams
  // are interleaved. Stamps going from 5, 2, 6, 4 to 5, 2, 7, 4 rebuild the vertices and keep the
  // indices. The optional streams have no stamp of their own here, so a change to them is picked
  // up only when one of these three moves.
  if (!std::equal(vertexVersions.begin(), vertexVersions.end(), drawListVersions.begin())) {
    verticesDirty = true;
    verticesChanged = true;
    changed = true;
    const size_t n = source.positions.size();
    vertices.resize(n);
    const auto& o = source.optional;
    for (size_t i = 0; i < n; ++i) {
      UIVertex& v = vertices[i];
      v.position = source.positions[i];
      v.texCoord = i < source.texCoords.size() ? source.texCoords[i] : Vec2f{};
      v.color = WordAt(source.colors, i);
      v.color1 = WordAt(o[0], i);
      v.data0 = WordAt(o[1], i);
      v.data1 = WordAt(o[2], i);
      v.data2 = WordAt(o[3], i);
      // The last two streams cross over: optional stream 4 feeds data4 and stream 5 feeds data3.
      v.data4 = WordAt(o[4], i);
      v.data3 = WordAt(o[5], i);
    }
    // An empty stream has nothing to upload, so it must not stay dirty.
    if (vertices.empty()) verticesDirty = false;
    std::copy(vertexVersions.begin(), vertexVersions.end(), drawListVersions.begin());
  }
  if (source.versions[3] != drawListVersions[3]) {
    indicesDirty = true;
    indicesChanged = true;
    changed = true;
    indices.assign(source.indices.begin(), source.indices.end());
    if (indices.empty()) indicesDirty = false;
    drawListVersions[3] = source.versions[3];
  }
  if (changed) {
    // At the largest generation the snapshot is dropped rather than letting the counter wrap to 0
    // and reuse earlier numbers.
    if (snapshotGeneration == std::numeric_limits<uint64_t>::max()) {
      snapshot.reset();
    } else {
      // Make takes over the vectors it is given, so it gets copies; the object keeps its own
      // arrays for Upload. An invalid mesh leaves the snapshot null although the generation has
      // advanced.
      std::vector<UIVertex> v = vertices;
      std::vector<uint32_t> i = indices;
      ++snapshotGeneration;
      // A recorded frame may still hold the previous snapshot: it is released, not changed.
      snapshot = UIMeshSnapshot::Make(meshId, snapshotGeneration, std::move(v), std::move(i));
    }
  }
  // Without new commands the previous list stays in force. Commands, clip records and texture
  // references are replaced together, because a command names its clip by index and its texture
  // reference by position. The clip records are copied, so the draw list keeps its table, while
  // the explicit clears leave its moved lists empty.
  if (source.mesh && !source.mesh->commands.empty()) {
    clipRecords = source.mesh->clipRecords;
    commands = std::move(source.mesh->commands);
    source.mesh->commands.clear();
    commandTextures = std::move(source.mesh->textureRefs);
    source.mesh->textureRefs.clear();
  }
}

bool UIMeshObject::ResetFrameStatistics(uint64_t)
{
  legacyUploadBytes = 0;
  avoidedDirtyBytes = 0;
  commandDraws = 0;
  windowSubmissions = 0;
  legacyDraws = 0;
  attempts = 0;
  fallbackDraws = 0;
  return true;
}

bool UIMeshObject::Upload()
{
  // Each flag is cleared only after its write succeeded, so a failed stream is tried again on the
  // next call, and a call with nothing dirty returns true at once.
  if (verticesDirty) {
    const uint64_t bytes = uint64_t(vertices.size()) * sizeof(UIVertex);
    if (!vertexBuffer->UpdateStreamRaw(0, 0, vertices.data(), bytes, true)) return false;
    verticesDirty = false;
    legacyUploadBytes += bytes;
  }
  if (indicesDirty) {
    if (!vertexBuffer->indexStream) return false;
    const uint64_t bytes = uint64_t(indices.size()) * 4;
    if (!vertexBuffer->indexStream->UpdateRaw(0, indices.data(), bytes, true)) return false;
    indicesDirty = false;
    legacyUploadBytes += bytes;
  }
  return true;
}

render::VertexBuffer* UIMeshObject::GetVertexBuffer()
{
  if (vertices.empty() || indices.empty() || !Upload()) return nullptr;
  return vertexBuffer.get();
}

bool UIMeshObject::SetClipUniforms(render::Material* target, uint16_t clipIndex, render::Material* previousMaterial,
                                   const UIClipRecord* previousRecord)
{
  if (!target) return false;
  // An index past the table is treated as the empty record, with a count of 0.
  const UIClipRecord* record = clipIndex < clipRecords.size() ? &clipRecords[clipIndex] : nullptr;
  const UIClipRecord& src = record ? *record : EmptyClipRecord();
  const int32_t count = record ? record->count : 0;
  if (target == previousMaterial && previousRecord && previousRecord->count == count &&
      previousRecord->hasTransform == src.hasTransform) {
    bool same = true;
    const int32_t used = std::clamp(count, 0, kUiMaxClips);
    for (int32_t k = 0; k < used && same; ++k) same = previousRecord->shapes[k].SameAs(src.shapes[k]);
    if (same && src.hasTransform) {
      const float* a = &previousRecord->transform.row[0].x;
      const float* b = &src.transform.row[0].x;
      for (int j = 0; j < 16 && same; ++j) same = a[j] == b[j];
    }
    if (same) return false;
  }
  UIClipUniforms block;
  FillClipUniforms(record, block);
  // The values go into a member so that the memory handed to the property remains allocated after
  // this call; the next write replaces them.
  clipUniforms.assign(block.begin(), block.end());
  target->SetProperty("uiClipData", render::MaterialProperty::FromArray(render::MaterialProperty::FloatArray + 3,
                                                                        clipUniforms.data(),
                                                                        uint32_t(clipUniforms.size())));
  return true;
}

void UIMeshObject::RefreshShaderMatches()
{
  RefreshMatch(plainMaterial.get(), plainVertexText, plainFragmentText, plainShaderMatches, IsStockPlainShaderText);
  RefreshMatch(material.get(), uiVertexText, uiFragmentText, uiShaderMatches, IsStockUiShaderText);
}

bool UIMeshObject::Render()
{
  KELog::Scope scope("SUFi/UI mesh render", true);
  // Update may leave older commands in place when the mesh becomes empty, so the arrays are tested
  // here and not the command list.
  if (!visible || vertices.empty() || indices.empty()) return false;
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  const TMatrix4<float> identity;
  if (commands.empty()) {
    if (!Upload()) return false;
    ++legacyDraws;
    SetClipUniforms(material.get(), 0, nullptr, nullptr);
    render::DrawRange range;
    range.count = uint32_t(indices.size());
    range.instanceCount = 1;
    if (path) path->Draw(*vertexBuffer, material, range, identity);
  } else {
    RefreshShaderMatches();
    ++attempts;
    bool abort = false;
    const UIWindowPathResult result = PrepareCommands(abort);
    // Leaving here keeps the changed flags set, so the bytes of this frame are still considered by
    // the statistics of the next Render that reaches its end.
    if (abort || result == UIWindowPathResult::Failed || result == UIWindowPathResult::Abort) return false;
    if (result == UIWindowPathResult::Fallback) {
      ++fallbackDraws;
      bool textureReady = false;
      render::Material* previousMaterial = nullptr;
      UIClipRecord previousRecord = EmptyClipRecord();
      // Texture references in command order; the slot counter walks with the commands.
      size_t textureSlot = 0;
      for (const UIDrawCommand& c : commands) {
        if (c.kind == UIDrawCommand::kTexture) {
          textureReady = false;
          std::shared_ptr<render::Texture> texture;
          // The reference must belong to the address in the command. On a mismatch the draws up to
          // the next switch are skipped, but the slot still advances so that later switches find
          // their own references.
          if (textureSlot < commandTextures.size() && commandTextures[textureSlot].get() == c.texture)
            texture = commandTextures[textureSlot];
          ++textureSlot;
          if (!texture) continue;
          textureReady = IsTextureReady(*texture);
          // Both materials receive the texture because the draws after one switch may mix
          // distance-field and plain quads.
          if (material) SetTextureProperty(*material, texture);
          if (plainMaterial) SetTextureProperty(*plainMaterial, texture);
        } else if (c.kind == UIDrawCommand::kDraw) {
          if (!textureReady) continue;
          // Only the first drawable command does real work here, as the dirty flags are clear
          // afterwards. A frame whose textures are all unready uploads nothing, and a failure is
          // returned before any command was drawn.
          if (!Upload()) return false;
          ++legacyDraws;
          const std::shared_ptr<render::Material>& m = (!c.distanceField && plainMaterial) ? plainMaterial : material;
          // Only the last material written is remembered. Draws that alternate between the two
          // materials therefore write the clip values every time, even with one clip index, while
          // a run on one material with an equal record writes them once.
          if (SetClipUniforms(m.get(), c.clipIndex, previousMaterial, previousMaterial ? &previousRecord : nullptr)) {
            previousMaterial = m.get();
            previousRecord = c.clipIndex < clipRecords.size() ? clipRecords[c.clipIndex] : EmptyClipRecord();
          }
          render::DrawRange range;
          range.first = c.firstIndex;
          range.count = c.indexCount;
          range.instanceCount = 1;
          if (path) path->Draw(*vertexBuffer, m, range, identity);
        }
      }
    }
  }
  // What was taken over this frame and never uploaded went through the snapshot.
  if (verticesChanged && verticesDirty) avoidedDirtyBytes += uint64_t(vertices.size()) * sizeof(UIVertex);
  // The dirty flag stays set, so a later fallback frame still uploads the data, but clearing the
  // changed flag below counts it only once: 600 new indices that were not uploaded add 2400 bytes.
  if (indicesChanged && indicesDirty) avoidedDirtyBytes += uint64_t(indices.size()) * 4;
  verticesChanged = false;
  indicesChanged = false;
  return true;
}

uint64_t UIMeshObject::GetMemoryUsage() const
{
  // Sums capacities, not sizes, and counts the snapshot in full even while recorded frames share
  // it.
  uint64_t bytes = sizeof(UIMeshObject) + plainVertexText.capacity() + plainFragmentText.capacity() +
                   uiVertexText.capacity() + uiFragmentText.capacity();
  if (vertexBuffer) bytes += vertexBuffer->GetSizeInBytes();
  bytes += sizeof(UIVertex) * vertices.capacity() + 4 * indices.capacity();
  bytes += sizeof(UIDrawCommand) * commands.capacity() + sizeof(UIClipRecord) * clipRecords.capacity();
  bytes += 16 * clipUniforms.capacity();
  if (snapshot) bytes += snapshot->GetMemoryUsage();
  return bytes;
}

// --- the list of live UI render objects

UIMeshObject* AddUiRenderObject(std::unique_ptr<UIMeshObject> object)
{
  if (!object) return nullptr;
  UIMeshObject* plain = object.get();
  // The list may reallocate as it grows, but that moves only the owning pointers, so addresses
  // returned earlier remain valid.
  RenderObjects().push_back(std::move(object));
  return plain;
}

size_t GetUiRenderObjectCount()
{
  return RenderObjects().size();
}

uint64_t GetUiRenderObjectsMemoryUsage()
{
  uint64_t bytes = 0;
  for (const auto& o : RenderObjects()) bytes += o->GetMemoryUsage();
  return bytes;
}

bool ReleaseUiRenderObject(const UIMeshObject* object)
{
  auto& list = RenderObjects();
  // The argument is only compared, never dereferenced, so null or an object already released
  // simply finds no entry.
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& o) { return o.get() == object; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

size_t ReleaseUiRenderObjects()
{
  // Moved out first: a destructor that reaches the list finds it empty.
  std::vector<std::unique_ptr<UIMeshObject>> released = std::move(RenderObjects());
  RenderObjects().clear();
  // The count is taken before the destructors run, since clearing the vector sets its size to 0.
  const size_t n = released.size();
  released.clear();
  return n;
}

size_t ReleaseUiRenderObjectsAtDeinit()
{
  const size_t n = GetUiRenderObjectCount();
  if (n == 0) return 0;
  KE_LOG_WARN("Studio::Deinit: {} UI render objects still alive (leaked window?), releasing", n);
  return ReleaseUiRenderObjects();
}

} // namespace ke::ui
