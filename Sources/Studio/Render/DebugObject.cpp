/*
 * Draws debug boxes and spheres, as lines or solid, by instancing one unit mesh per shape, and
 * keeps a list of timed text labels. Items added go into a list per shape and style and mark the
 * shape as changed; Render then packs the changed shapes into instance streams and issues up to
 * four draws. Ageing is separate: Render does not call ExpireItems, so lifetimes advance only when
 * the owner calls it. Labels are not drawn here; their list only raises its changed flag.
 */
#include "DebugObject.h"

#include "Core/Script/FrameTime.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>

namespace ke::studio {

namespace {

using C = render::GfxVertexComponent;
using F = render::GfxVertexComponentFormat;

// Sizes of the two parts of each index list, lines first. Box: 12 edges x 2 = 24, then 6 faces x 6
// = 36. Sphere: 7 rings x 16 x 2 = 224 plus 16 meridians x 8 x 2 = 256 gives 480, then 8 bands x
// 16 x 6 = 768. Render starts the triangles at the line count, so these must match the lists
// below.
constexpr uint32_t kBoxLineIndices = 24, kBoxTriangleIndices = 36;
constexpr uint32_t kSphereLineIndices = 480, kSphereTriangleIndices = 768;

// The bits of the corner number choose the signs: 4 for x, 2 for y, 1 for z. Corner 5 (binary 101)
// is (0.5, -0.5, 0.5). BoxIndices relies on this numbering.
std::vector<float> BoxVertices()
{
  std::vector<float> v;
  for (int i = 0; i < 8; ++i) {
    v.push_back(i & 4 ? 0.5f : -0.5f);
    v.push_back(i & 2 ? 0.5f : -0.5f);
    v.push_back(i & 1 ? 0.5f : -0.5f);
  }
  return v;
}

const char* const kStreamNames[2][4] = {{"bbox_vb", "bbox_offset", "bbox_mat", "bbox_ib"},
                                        {"sphere_vb", "sphere_offset", "sphere_mat", "sphere_ib"}};

} // namespace

// The first 24 entries are the edges, each joining two corners whose numbers differ in one bit;
// the remaining 36 are two triangles per face.
const std::vector<uint16_t>& DebugObject::BoxIndices()
{
  static const std::vector<uint16_t> indices{
    0, 1, 1, 3, 3, 2, 2, 0, 0, 4, 2, 6, 3, 7, 1, 5, 4, 5, 5, 7, 7, 6, 6, 4,
    0, 4, 6, 6, 2, 0, 4, 5, 7, 7, 6, 4, 5, 1, 3, 3, 7, 5, 1, 0, 2, 2, 3, 1, 2, 6, 7, 7, 3, 2, 0, 1, 5, 5, 4, 0};
  return indices;
}

const std::vector<uint16_t>& DebugObject::SphereIndices()
{
  static const std::vector<uint16_t> indices = [] {
    std::vector<uint16_t> out;
    // Rings 0 and 8 are left out because their 16 vertices all lie on a pole and would give lines
    // of no length.
    for (int r = 1; r <= 7; ++r)
      for (int k = 0; k < 16; ++k) {
        out.push_back(uint16_t(16 * r + k));
        // The modulo closes the ring: in ring 1, k = 15 joins vertex 31 to 16, where a plain k + 1
        // would reach 32 in the next ring.
        out.push_back(uint16_t(16 * r + (k + 1) % 16));
      }
    for (int k = 0; k < 16; ++k)
      for (int r = 0; r < 8; ++r) {
        out.push_back(uint16_t(16 * r + k));
        out.push_back(uint16_t(16 * r + k + 16));
      }
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 16; ++k) {
        // p and q are neighbours on ring r, and adding 16 gives the vertices below them on ring r
        // + 1. The largest index is 16 * 7 + 15 + 16 = 143, the last of the 9 x 16 vertices.
        const uint16_t p = uint16_t(16 * r + k), q = uint16_t(16 * r + (k + 1) % 16);
        for (uint16_t i : {uint16_t(p + 16), uint16_t(q + 16), q, q, p, uint16_t(p + 16)}) out.push_back(i);
      }
    return out;
  }();
  return indices;
}

const std::vector<float>& DebugObject::SphereVertices()
{
  static const std::vector<float> vertices = [] {
    std::vector<float> out;
    const double pi = std::numbers::pi;
    for (int r = 0; r <= 8; ++r) {
      // The latitude runs from the top pole at r = 0 over the equator at r = 4 to the bottom pole
      // at r = 8. The factor 0.5 below gives a diameter of 1, matching the box's edge.
      const double a = pi / 2 - r * pi / 8;
      for (int k = 0; k < 16; ++k) {
        const double phi = k * 2 * pi / 16;
        out.push_back(float(std::sin(phi) * std::cos(a) * 0.5));
        out.push_back(float(std::sin(a) * 0.5));
        out.push_back(float(std::cos(a) * std::cos(phi) * 0.5));
      }
    }
    return out;
  }();
  return vertices;
}

DebugObject::DebugObject() : DebugPrimitivesObject("DebugObject", render::GetMaterialAsset(kDebugMaterialId)) {}

DebugObject::~DebugObject() = default;

bool DebugObject::Add(Shape shape, const float position[3], const float size[3], const TMatrix4<float>& matrix,
                      int32_t lifetime, bool solid)
{
  // Line and solid items share one limit, equal to the room CreateBuffers gives the instance
  // streams. With a capacity of 100, item 201 of a shape is refused whatever the mix, and the
  // caller gets false.
  if (mItems[shape][0].size() + mItems[shape][1].size() >= 2 * size_t(mCapacity[shape])) return false;
  mChanged[shape] = 1;
  mItems[shape][solid ? 1 : 0].push_back(
    {{position[0], position[1], position[2]}, {size[0], size[1], size[2]}, matrix, lifetime});
  return true;
}

bool DebugObject::AddBox(const float position[3], const float size[3], const TMatrix4<float>& matrix,
                         int32_t lifetime, bool solid)
{
  return Add(kBox, position, size, matrix, lifetime, solid);
}

bool DebugObject::AddSphere(const float position[3], const float size[3], const TMatrix4<float>& matrix,
                            int32_t lifetime, bool solid)
{
  return Add(kSphere, position, size, matrix, lifetime, solid);
}

bool DebugObject::AddBox(const float position[3], float s, bool solid)
{
  const float size[3] = {s, s, s};
  return Add(kBox, position, size, TMatrix4<float>(), kPermanent, solid);
}

bool DebugObject::AddSphere(const float position[3], float s, bool solid)
{
  const float size[3] = {s, s, s};
  return Add(kSphere, position, size, TMatrix4<float>(), kPermanent, solid);
}

// Removes first and ages afterwards, so an item survives at least one call: lifetime 0 passes the
// first call, becomes -16 and goes in the second. Lifetime 32 goes in the fourth.
void DebugObject::ExpireItems()
{
  for (uint32_t shape : {kBox, kSphere})
    for (std::vector<DebugItem>& list : mItems[shape]) {
      const size_t before = list.size();
      list.erase(std::remove_if(list.begin(), list.end(), [](const DebugItem& item) { return item.lifetime < 0; }),
                 list.end());
      // Only a removal makes the instance data stale; lifetimes are not uploaded, so ageing alone
      // needs no rewrite.
      if (list.size() != before) mChanged[shape] = 1;
      for (DebugItem& item : list) item.lifetime -= 16;
    }
}

// The colour is a property of the one material used for all draws, not of an item, so it also
// applies to items added earlier.
void DebugObject::SetLineColor(float r, float g, float b, float a)
{
  if (material) material->SetPropertyVec4("line_color", r, g, b, a);
}

// Packs the line items first and the solid ones directly after, in list order. Render depends on
// this when it takes the number of line items as the first solid instance.
void DebugObject::WriteInstanceData(Shape shape)
{
  const size_t count = mItems[shape][0].size() + mItems[shape][1].size();
  std::vector<float>& offsets = mOffsets[shape];
  std::vector<TMatrix4<float>>& matrices = mMatrices[shape];
  offsets.resize(count * 6);
  matrices.resize(count);
  // Position and size are adjacent in the item: one 24-byte copy, then the matrix.
  static_assert(offsetof(DebugItem, size) == offsetof(DebugItem, position) + 12);
  uint8_t* o = reinterpret_cast<uint8_t*>(offsets.data());
  uint8_t* m = reinterpret_cast<uint8_t*>(matrices.data());
  for (const std::vector<DebugItem>& list : mItems[shape])
    for (const DebugItem& item : list) {
      std::memcpy(o, item.position, 24);
      std::memcpy(m, &item.matrix, 64);
      o += 24;
      m += 64;
    }
  mChanged[shape] = 0;
}

// The order of the AddDataStream calls matters: Render updates the position and size stream as 1
// and the matrix stream as 2, behind the mesh.
void DebugObject::CreateBuffers()
{
  static const std::vector<render::VertexStreamLayoutEntry> mesh{
    {uint32_t(C::Position0), uint32_t(F::FloatVec3), 0, 1}};
  static const std::vector<render::VertexStreamLayoutEntry> offset{
    {uint32_t(C::Position1), uint32_t(F::FloatVec3), 0, 1}, {uint32_t(C::Position2), uint32_t(F::FloatVec3), 12, 1}};
  static const std::vector<render::VertexStreamLayoutEntry> matrix{
    {uint32_t(C::Data0), uint32_t(F::FloatMat4x4), 0, 1}};
  for (uint32_t shape : {kBox, kSphere}) {
    auto buffer = std::make_unique<render::VertexBuffer>(shape == kBox ? "DebugObject boxes" : "DebugObject spheres");
    const std::vector<float> vertices = shape == kBox ? BoxVertices() : SphereVertices();
    const std::vector<uint16_t>& indices = shape == kBox ? BoxIndices() : SphereIndices();
    const uint64_t room = 2 * uint64_t(mCapacity[shape]);
    const uint32_t v = buffer->AddDataStream(vertices.size() * 4, 12, 0, false, false, mesh, kStreamNames[shape][0]);
    if (v != ~0u) buffer->UpdateStreamRaw(v, 0, vertices.data(), vertices.size() * 4, true);
    // One zero instance with an identity matrix until the first items are written.
    const float zero[6] = {};
    const TMatrix4<float> identity;
    const uint32_t o = buffer->AddDataStream(room * 24, 24, 0, false, true, offset, kStreamNames[shape][1]);
    if (o != ~0u) buffer->UpdateStreamRaw(o, 0, zero, sizeof zero, false);
    const uint32_t m = buffer->AddDataStream(room * 64, 64, 0, false, true, matrix, kStreamNames[shape][2]);
    if (m != ~0u) buffer->UpdateStreamRaw(m, 0, &identity, sizeof identity, false);
    if (buffer->AddIndexStream(indices.size() * 2, 2, uint32_t(F::UInt16), 0, kStreamNames[shape][3]) &&
        buffer->indexStream)
      buffer->indexStream->UpdateRaw(0, indices.data(), indices.size() * 2, true);
    mBuffers[shape] = std::move(buffer);
    // New buffers hold only the placeholder instance, so the shape is marked for a full write in
    // the same Render.
    mChanged[shape] = 1;
  }
}

bool DebugObject::Render()
{
  render::PreRender& pre = render::PreRender::Get();
  if (!enabled || pre.drawsSuppressed) return true;
  bool empty = true;
  for (const auto& shape : mItems)
    for (const std::vector<DebugItem>& list : shape) empty = empty && list.empty();
  // Leaving here means the buffers are not made until there is something to draw. A pending change
  // flag stays set for a later call.
  if (empty) return true;
  if (!mBuffers[kBox] || !mBuffers[kSphere]) CreateBuffers();
  for (uint32_t shape : {kBox, kSphere}) {
    if (!mChanged[shape]) continue;
    WriteInstanceData(Shape(shape));
    // A shape that has lost its last item has nothing to upload; its old stream contents stay but
    // are not drawn, since the empty lists are skipped below.
    if (!mOffsets[shape].empty()) {
      mBuffers[shape]->UpdateStreamRaw(1, 0, mOffsets[shape].data(), mOffsets[shape].size() * 4, false);
      mBuffers[shape]->UpdateStreamRaw(2, 0, mMatrices[shape].data(), mMatrices[shape].size() * 64, false);
    }
  }
  pre.BeginDebugRegion(name.c_str());
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path && path->GetViewViewport(pre.currentView, viewport)) pre.SetViewport(viewport);
  const TMatrix4<float> identity;
  struct Draw {
    Shape shape;
    bool solid;
    uint32_t first, count;
  };
  const Draw draws[] = {{kBox, false, 0, kBoxLineIndices},
                        {kBox, true, kBoxLineIndices, kBoxTriangleIndices},
                        {kSphere, false, 0, kSphereLineIndices},
                        {kSphere, true, kSphereLineIndices, kSphereTriangleIndices}};
  for (const Draw& d : draws) {
    const std::vector<DebugItem>& list = mItems[d.shape][d.solid ? 1 : 0];
    if (list.empty() || !path) continue;
    render::VertexBuffer& buffer = *mBuffers[d.shape];
    // Both styles share one buffer, so the topology has to be set again before each draw.
    buffer.topology = uint32_t(d.solid ? render::PrimitiveTopology::Triangles : render::PrimitiveTopology::Lines);
    render::DrawRange range;
    range.first = d.first;
    range.count = d.count;
    // With 3 line boxes and 2 solid ones, the line draw covers instances 0 to 2 and the solid draw
    // starts at 3 with a count of 2.
    range.firstInstance = d.solid ? uint32_t(mItems[d.shape][0].size()) : 0;
    range.instanceCount = uint32_t(list.size());
    path->Draw(buffer, material, range, identity);
  }
  pre.EndDebugRegion();
  return true;
}

// Items are counted by list size, not by the memory the vectors have reserved.
uint64_t DebugObject::GetSizeInBytes() const
{
  uint64_t bytes = sizeof(DebugObject);
  for (const auto& buffer : mBuffers)
    if (buffer) bytes += buffer->GetSizeInBytes();
  for (const auto& shape : mItems)
    for (const std::vector<DebugItem>& list : shape) bytes += list.size() * sizeof(DebugItem);
  return bytes;
}

uint32_t TextLabelList::AddTextLabel(const float position[3], const std::string& text, uint32_t kind,
                                     uint32_t colour)
{
  // One past the highest id still present, so ids can come back: when 2 is removed from 0, 1, 2
  // the next label is 2 again, and an emptied list restarts at 0.
  const uint32_t id = mLabels.empty() ? 0 : mLabels.rbegin()->first + 1;
  TextLabel& label = mLabels[id];
  label.kind = kind;
  label.position[0] = position[0], label.position[1] = position[1], label.position[2] = position[2];
  label.colour = colour;
  label.text = text;
  // Infinity is later than any finite time, so a label added this way does not expire unless the
  // caller sets a time, as AddLabel does.
  label.expiresAt = std::numeric_limits<double>::infinity();
  changed = true;
  return id;
}

void TextLabelList::AddLabel(const float position[3], const std::string& text, uint32_t rgba, uint32_t lifetime)
{
  const uint32_t id = AddTextLabel(position, text, 0, rgba);
  // The lifetime is in milliseconds and the clock in seconds: 2500 expires 2.5 s from now.
  mLabels[id].expiresAt = GetAppTime() + double(lifetime) / 1000.0;
}

void TextLabelList::ExpireLabels() { ExpireLabelsAt(GetAppTime()); }

void TextLabelList::ExpireLabelsAt(double now)
{
  for (auto it = mLabels.begin(); it != mLabels.end();) {
    // The comparison includes equality, so a label with lifetime 0 goes even when the clock has
    // not moved since it was added.
    if (it->second.expiresAt <= now) {
      // Erasing invalidates the iterator, so the loop goes on from the one returned and advances
      // by itself only when the label is kept.
      it = mLabels.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
}

} // namespace ke::studio
