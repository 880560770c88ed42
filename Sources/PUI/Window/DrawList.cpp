/*
 * Collects the quads of a window as parallel vertex arrays, with an index array and a mesh that
 * holds the draw commands, clip stacks and clip records. The Add methods append four vertices and
 * six indices per quad, cut to clipRect, and record a draw with the active clip record. EnsureMesh
 * must come first, since without a mesh they add nothing. Merge appends another list, moving its
 * vertices, indices and clip records into this one's space, and ApplyTransform changes a finished
 * list in place. Clear, SetQuad, Merge and ApplyTransform raise the version counters of the arrays
 * they change; the Add methods do not.
 */
#include "DrawList.h"

#include "PUI/UIText.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {
namespace {

// One word per vertex in AddQuad's order: left top, left bottom, right bottom, right top. A change
// of that order needs the same change here.
constexpr std::array<uint32_t, 4> kCornerWords{0x0u, 0xFF00u, 0xFFFFu, 0xFFu};

// A rectangle of four zeros stands for "no clip" in AddQuad, AddText and AddLine.
bool IsZero(const Rectf& r) noexcept { return r.p1.x == 0.0f && r.p1.y == 0.0f && r.p2.x == 0.0f && r.p2.y == 0.0f; }

// Touching edges count as outside: with a clip that ends at x = 100, a quad that starts at 100 is
// dropped.
bool Outside(const Rectf& q, const Rectf& clip) noexcept
{
  return clip.p1.x >= q.p2.x || q.p1.x >= clip.p2.x || clip.p1.y >= q.p2.y || q.p1.y >= clip.p2.y;
}

// Truncated like the renderer's bytes; out-of-range factors are pinned so the cast is defined.
uint32_t ScaleAlpha(uint32_t c, float f) noexcept
{
  // Alpha is the top byte, as Pack lays it out, and the colour bytes stay as they are. Alpha 255
  // at factor 0.5 gives 127.5, stored as 127. The negated test below also turns a NaN into zero.
  float a = static_cast<float>(c >> 24) * f;
  if (!(a > 0.0f)) a = 0.0f;
  if (a > 255.0f) a = 255.0f;
  return (c & 0x00FFFFFFu) | (static_cast<uint32_t>(a) << 24);
}

uint32_t Pack(const Colori& c) noexcept
{
  // Red lands in the lowest byte: the colour (0x11, 0x22, 0x33, 0x44) becomes 0x44332211.
  return uint32_t(c.r) | (uint32_t(c.g) << 8) | (uint32_t(c.b) << 16) | (uint32_t(c.a) << 24);
}

Vec2f Transform(Vec2f p, Vec2f scale, Vec2f pivot, Vec2f offset) noexcept
{
  // The scale works around the pivot and the offset is added unscaled: x = 10 with pivot 4, scale
  // 2 and offset 3 gives (10 - 4) * 2 + 4 + 3 = 19.
  return {(p.x - pivot.x) * scale.x + pivot.x + offset.x, (p.y - pivot.y) * scale.y + pivot.y + offset.y};
}

void TransformShape(RoundedRect& s, Vec2f scale, Vec2f pivot, Vec2f offset) noexcept
{
  const Vec2f c = Transform({s.bounds.x, s.bounds.y}, scale, pivot, offset);
  // Sizes and radii take the absolute scale, so a mirroring scale moves the shape's point without
  // making its extents negative. The two radius sets scale by x and by y, so an uneven scale turns
  // round corners into elliptical ones.
  const float ax = std::fabs(scale.x), ay = std::fabs(scale.y);
  s.bounds = {c.x, c.y, s.bounds.z * ax, s.bounds.w * ay};
  s.radii = {s.radii.x * ax, s.radii.y * ax, s.radii.z * ax, s.radii.w * ax};
  s.radii2 = {s.radii2.x * ay, s.radii2.y * ay, s.radii2.z * ay, s.radii2.w * ay};
}

void TransformRecord(ClipRecord& r, Vec2f scale, Vec2f pivot, Vec2f offset) noexcept
{
  // The count is clamped before it is used as a loop limit, so the loop stays inside the fixed
  // shape array.
  const int used = std::clamp(r.count, 0, kUiMaxClips);
  for (int k = 0; k < used; ++k) TransformShape(r.shapes[k], scale, pivot, offset);
  if (r.hasHole) TransformShape(r.hole, scale, pivot, offset);
}

// The texture coordinates of the part [a', b'] of the span [a, b]; a span without length
// keeps its coordinates rather than dividing by zero.
void ClipSpan(float a, float b, float ca, float cb, float& ua, float& ub, float& outA, float& outB) noexcept
{
  // For the span 0 to 100 with coordinates 0 to 1, a clip from 25 to 75 gives k = 0.01 and the
  // coordinates 0.25 and 0.75. The old ua is saved first, because both results are computed from
  // it.
  outA = std::max(a, ca);
  outB = std::min(b, cb);
  if (b - a == 0.0f) return;
  const float k = (ub - ua) / (b - a);
  const float u0 = ua;
  ua = u0 + (outA - a) * k;
  ub = u0 + (outB - a) * k;
}

} // namespace

void DrawList::EnsureMesh()
{
  if (!mesh) mesh = std::make_unique<UIMesh>();
}

// Empties the arrays together, since they must keep matching vertex counts. The versions rise even
// if the list was already empty.
void DrawList::Clear()
{
  positions.clear();
  texCoords.clear();
  colors.clear();
  for (auto& p : params) p.clear();
  corners.clear();
  indices.clear();
  ++positionsVersion;
  ++attributesVersion;
  ++colorsVersion;
  ++indicesVersion;
  if (mesh) mesh->Clear();
}

uint64_t DrawList::GetMemoryUsage() const
{
  // Counts capacity, not size, so memory kept after Clear is still included. Index, colour, corner
  // and parameter entries take 4 bytes each, positions and texture coordinates 8.
  uint64_t words = indices.capacity() + colors.capacity() + corners.capacity();
  for (const auto& p : params) words += p.capacity();
  return sizeof(DrawList) + 4 * words + 8 * (positions.capacity() + texCoords.capacity()) +
         (mesh ? mesh->GetMemoryUsage() : 0);
}

void DrawList::AddQuadIndices(uint32_t base)
{
  // Two triangles that share the diagonal from vertex 0 to vertex 2. AddText reads compiled glyphs
  // by the same pattern, where entry 4 is the fourth vertex.
  indices.insert(indices.end(), {base, base + 1, base + 2, base + 2, base + 3, base});
}

void DrawList::AddQuad(const Rectf& rect, const Rectf& uv, uint32_t color, const TexturePtr& texture,
                       const Params& p, const CornerColors* cornerColors)
{
  if (!mesh) return;
  // Only drops quads wholly outside; one that crosses the edge is added uncut here. AddRect and
  // AddText do the cutting before they call this.
  if (!IsZero(clipRect) && Outside(rect, clipRect)) return;
  // Taken before the vertices are appended: it is the first new vertex's number and also the
  // length to which the optional arrays are filled below.
  const uint32_t base = static_cast<uint32_t>(positions.size());
  AddQuadIndices(base);
  const float l = rect.p1.x, t = rect.p1.y, r = rect.p2.x, b = rect.p2.y;
  positions.insert(positions.end(), {Vec2f{l, t}, Vec2f{l, b}, Vec2f{r, b}, Vec2f{r, t}});
  texCoords.insert(texCoords.end(),
                   {Vec2f{uv.p1.x, uv.p1.y}, Vec2f{uv.p1.x, uv.p2.y}, Vec2f{uv.p2.x, uv.p2.y}, Vec2f{uv.p2.x, uv.p1.y}});
  if (cornerColors)
    colors.insert(colors.end(), cornerColors->begin(), cornerColors->end());
  else
    colors.insert(colors.end(), 4, color);
  // A parameter array stays empty until a quad needs it, then gets zeros for the earlier vertices.
  // If the third quad (base 8) is the first with a value of 5, the array becomes eight zeros and
  // four fives. Once in use, it also grows for quads whose value is zero.
  for (size_t k = 0; k < kParamArrays; ++k) {
    if (p[k] == 0 && params[k].empty()) continue;
    params[k].resize(base, 0);
    params[k].insert(params[k].end(), 4, p[k]);
  }
  if (p[1] != 0 || p[2] != 0 || p[3] != 0 || p[4] != 0 || !corners.empty()) {
    corners.resize(base, 0);
    corners.insert(corners.end(), kCornerWords.begin(), kCornerWords.end());
  }
  // The six indices added above are the last ones, so the draw starts at size - 6.
  mesh->AddDraw(texture, static_cast<uint32_t>(indices.size() - 6), 6, p[0] != 0 ? 1 : 0, mesh->activeClipIndex);
}

void DrawList::AddRect(const Rectf& rect, const Rectf& uv, uint32_t color, const TexturePtr& texture,
                       const Params& p, const CornerColors* cornerColors)
{
  if (rect.Inside(clipRect)) {
    AddQuad(rect, uv, color, texture, p, cornerColors);
    return;
  }
  Rectf c, cuv = uv;
  // Each axis is cut separately, and the texture coordinates shrink in the same proportion, so the
  // visible part of the image does not shift or stretch.
  ClipSpan(rect.p1.x, rect.p2.x, clipRect.p1.x, clipRect.p2.x, cuv.p1.x, cuv.p2.x, c.p1.x, c.p2.x);
  ClipSpan(rect.p1.y, rect.p2.y, clipRect.p1.y, clipRect.p2.y, cuv.p1.y, cuv.p2.y, c.p1.y, c.p2.y);
  if (c.p2.x - c.p1.x > 0.0f || c.p2.y - c.p1.y > 0.0f) AddQuad(c, cuv, color, texture, p, cornerColors);
}

void DrawList::AddText(const GlyphMesh& text, Vec2f position, float alpha, float scale, Vec2f pivot)
{
  if (!mesh) return;
  TexturePtr texture;
  const size_t vertexCount = text.positions.size();
  for (const auto& cmd : text.commands) {
    // A command of kind 1 only sets the texture for the ranges after it; the others name a run of
    // indices.
    if (cmd.kind == 1) {
      texture = cmd.texture;
      continue;
    }
    // Computed in 64 bits so that first + count cannot wrap around. The loop also stops at the end
    // of the index array and ignores a last group of fewer than six.
    const uint64_t end = uint64_t(cmd.first) + cmd.count;
    for (uint64_t i = cmd.first; i + 6 <= end && i + 6 <= text.indices.size(); i += 6) {
      const uint32_t a = text.indices[i], b = text.indices[i + 1], c = text.indices[i + 2], d = text.indices[i + 4];
      // A compiled text with indices past its vertices is skipped, not read out of bounds.
      if (std::max({a, b, c, d}) >= vertexCount || text.uvs.size() < vertexCount || text.colors.size() < vertexCount)
        continue;
      // Opposite corners are enough to describe the glyph, since it is rebuilt below as an upright
      // rectangle.
      Vec2f pa = text.positions[a], pc = text.positions[c];
      if (scale != 1.0f) {
        pa = Transform(pa, {scale, scale}, pivot, {0.0f, 0.0f});
        pc = Transform(pc, {scale, scale}, pivot, {0.0f, 0.0f});
      }
      const Rectf quad{position.x + pa.x, position.y + pa.y, position.x + pc.x, position.y + pc.y};
      Rectf uv{text.uvs[a].x, text.uvs[a].y, text.uvs[c].x, text.uvs[c].y};
      CornerColors cc{Pack(text.colors[a]), Pack(text.colors[b]), Pack(text.colors[c]), Pack(text.colors[d])};
      if (alpha != 1.0f)
        for (auto& w : cc) w = ScaleAlpha(w, alpha);
      // Four equal corners go through the single colour path; otherwise the four packed colours
      // are passed in vertex order.
      const bool oneColor = cc[0] == cc[1] && cc[0] == cc[2] && cc[0] == cc[3];
      Params p{};
      // The parameters come from the glyph's first vertex and count for the whole quad; a text
      // without that array gives zero.
      for (size_t k = 0; k < kParamArrays; ++k) p[k] = a < text.params[k].size() ? text.params[k][a] : 0;
      const CornerColors* corner = oneColor ? nullptr : &cc;
      if (IsZero(clipRect) || quad.Inside(clipRect)) {
        AddQuad(quad, uv, cc[0], texture, p, corner);
        continue;
      }
      Rectf cq;
      ClipSpan(quad.p1.x, quad.p2.x, clipRect.p1.x, clipRect.p2.x, uv.p1.x, uv.p2.x, cq.p1.x, cq.p2.x);
      ClipSpan(quad.p1.y, quad.p2.y, clipRect.p1.y, clipRect.p2.y, uv.p1.y, uv.p2.y, cq.p1.y, cq.p2.y);
      if (cq.p2.x - cq.p1.x > 0.0f || cq.p2.y - cq.p1.y > 0.0f) AddQuad(cq, uv, cc[0], texture, p, corner);
    }
  }
}

void DrawList::AddLine(Vec2f from, Vec2f to, float thickness, uint32_t color, const Rectf& uv,
                       const TexturePtr& texture)
{
  if (!mesh) return;
  if (!IsZero(clipRect)) {
    const Vec2f d{to.x - from.x, to.y - from.y};
    float t0 = 0.0f, t1 = 1.0f;
    // Each row is one clip edge as a pair p, q: the part of the line with t * p <= q is inside.
    // For x from -10 to 30 and a clip from 0 to 20, the left edge gives t0 = 10 / 40 = 0.25 and
    // the right edge t1 = 30 / 40 = 0.75, which leaves x from 0 to 20.
    const float pq[4][2] = {{-d.x, from.x - clipRect.p1.x},
                            {d.x, clipRect.p2.x - from.x},
                            {-d.y, from.y - clipRect.p1.y},
                            {d.y, clipRect.p2.y - from.y}};
    for (const auto& [p, q] : pq) {
      // The line runs parallel to this edge, so it is wholly inside or outside it, and dividing by
      // p must be avoided.
      if (p == 0.0f) {
        if (q < 0.0f) return;
        continue;
      }
      const float r = q / p;
      if (p < 0.0f) {
        if (r > t1) return;
        t0 = std::max(t0, r);
      } else {
        if (r < t0) return;
        t1 = std::min(t1, r);
      }
    }
    // The end point is computed first, because both formulas need the original start point.
    to = {from.x + d.x * t1, from.y + d.y * t1};
    from = {from.x + d.x * t0, from.y + d.y * t0};
  }
  const float dx = to.x - from.x, dy = to.y - from.y;
  const float len = std::sqrt(dx * dx + dy * dy);
  // Also stops a NaN end point.
  if (!(len >= 0.0001f)) return;
  // The normal gets half the thickness as its length: the four vertices lie that far to either
  // side of the line.
  const float h = thickness * 0.5f / len;
  const Vec2f n{-dy * h, dx * h};
  const uint32_t base = static_cast<uint32_t>(positions.size());
  AddQuadIndices(base);
  positions.insert(positions.end(), {Vec2f{from.x + n.x, from.y + n.y}, Vec2f{to.x + n.x, to.y + n.y},
                                     Vec2f{to.x - n.x, to.y - n.y}, Vec2f{from.x - n.x, from.y - n.y}});
  texCoords.insert(texCoords.end(),
                   {Vec2f{uv.p1.x, uv.p1.y}, Vec2f{uv.p1.x, uv.p2.y}, Vec2f{uv.p2.x, uv.p2.y}, Vec2f{uv.p2.x, uv.p1.y}});
  colors.insert(colors.end(), 4, color);
  // A line has no parameters of its own, but arrays already in use must still cover its vertices.
  for (auto& p : params)
    if (!p.empty()) p.resize(positions.size(), 0);
  if (!corners.empty()) corners.resize(positions.size(), 0);
  mesh->AddDraw(texture, static_cast<uint32_t>(indices.size() - 6), 6, 0, mesh->activeClipIndex);
}

// Replaces the whole geometry with one quad and leaves the mesh's draw commands as they are. It
// needs no mesh and does not look at clipRect.
bool DrawList::SetQuad(const Rectf& rect, const Rectf& uv, uint32_t color)
{
  const float l = rect.p1.x, t = rect.p1.y, r = rect.p2.x, b = rect.p2.y;
  positions = {Vec2f{l, t}, Vec2f{l, b}, Vec2f{r, b}, Vec2f{r, t}};
  texCoords = {Vec2f{uv.p1.x, uv.p1.y}, Vec2f{uv.p1.x, uv.p2.y}, Vec2f{uv.p2.x, uv.p2.y}, Vec2f{uv.p2.x, uv.p1.y}};
  colors.assign(4, color);
  indices = {0, 1, 2, 0, 2, 3};
  // The optional arrays keep their words but follow the vertex count, so an uploader never
  // reads past them.
  for (auto& p : params)
    if (!p.empty()) p.resize(4, 0);
  if (!corners.empty()) corners.resize(4, 0);
  ++positionsVersion;
  ++attributesVersion;
  ++colorsVersion;
  ++indicesVersion;
  return true;
}

bool DrawList::PushClip(const Rectf& rect) { return PushRoundedClip(rect, RoundedRect{}); }

bool DrawList::PushRoundedClip(const Rectf& rect, const RoundedRect& shape)
{
  if (!mesh) return false;
  Rectf c = rect;
  // A nested clip can only shrink the area: 0 to 100 with 50 to 150 inside it gives 50 to 100.
  if (!mesh->scissorStack.empty()) {
    const Rectf& top = mesh->scissorStack.back();
    c = {std::max(c.p1.x, top.p1.x), std::max(c.p1.y, top.p1.y), std::min(c.p2.x, top.p2.x),
         std::min(c.p2.y, top.p2.y)};
  }
  // Written as "not above" so a NaN rectangle is refused too.
  if (!(c.p2.x - c.p1.x > 0.0f) || !(c.p2.y - c.p1.y > 0.0f)) return false;
  clipRect = c;
  mesh->clipEmpty = c.p1.x >= c.p2.x || c.p1.y >= c.p2.y;
  mesh->scissorStack.push_back(c);
  // A plain clip pushes an empty shape too, which keeps both stacks at the same depth for PopClip.
  mesh->clipStack.push_back(shape);
  if (shape.radii.x > 0.0f || shape.radii.y > 0.0f || shape.radii.z > 0.0f || shape.radii.w > 0.0f)
    mesh->activeClipIndex = mesh->BuildClipRecordFromStack();
  return true;
}

void DrawList::PopClip()
{
  if (!mesh || mesh->scissorStack.empty()) return;
  mesh->scissorStack.pop_back();
  if (!mesh->clipStack.empty()) {
    // Read before the pop, since only the loss of a rounded shape changes the clip record.
    const bool rounded = mesh->clipStack.back().IsRounded();
    mesh->clipStack.pop_back();
    if (rounded) mesh->activeClipIndex = mesh->BuildClipRecordFromStack();
  }
  if (!mesh->scissorStack.empty()) {
    clipRect = mesh->scissorStack.back();
    mesh->clipEmpty = clipRect.p1.x >= clipRect.p2.x || clipRect.p1.y >= clipRect.p2.y;
  }
}

void DrawList::SetBorderHole(const RoundedRect* outer, const RoundedRect* hole)
{
  if (!mesh) return;
  uint16_t r = mesh->BuildClipRecordFromStack();
  if (hole) {
    // Works on a copy, because the stored record may already be in use by earlier draws through
    // its index.
    ClipRecord copy = mesh->clipRecords[r];
    if (outer && outer->IsRounded()) {
      // Moves the shapes up by one, last first so that none is overwritten, to put the outer shape
      // in front. When the record is full, its last shape falls out and the count stays at the
      // limit.
      for (int k = kUiMaxClips - 1; k > 0; --k) copy.shapes[k] = copy.shapes[k - 1];
      copy.shapes[0] = *outer;
      copy.count = std::min(copy.count + 1, kUiMaxClips);
    }
    copy.hasHole = true;
    copy.hole = *hole;
    r = mesh->FindOrAddClipRecord(copy);
  }
  mesh->activeClipIndex = r;
}

// Turns a clip record of the source into one of this list and returns its index. The table
// remembers the answers, with -1 for "not yet done", so draws that share a record do the work
// once.
uint16_t DrawList::RemapClipRecord(const DrawList& source, size_t index, std::vector<int32_t>& table, Vec2f scale,
                                   Vec2f pivot, Vec2f offset)
{
  if (!mesh || !source.mesh) return 0;
  if (index < table.size() && table[index] >= 0) return static_cast<uint16_t>(table[index]);
  ClipRecord record;
  if (index < source.mesh->clipRecords.size()) {
    const ClipRecord& from = source.mesh->clipRecords[index];
    record.count = std::clamp(from.count, 0, kUiMaxClips);
    for (int k = 0; k < record.count; ++k) record.shapes[k] = from.shapes[k];
    record.hasHole = from.hasHole;
    record.hole = from.hole;
    TransformRecord(record, scale, pivot, offset);
  }
  // The clips open in this list are added after the transform, since they are already in its
  // coordinates. The innermost come first, and those beyond the limit are left out.
  for (auto it = mesh->clipStack.rbegin(); it != mesh->clipStack.rend() && record.count < kUiMaxClips; ++it)
    if (it->IsRounded()) record.shapes[record.count++] = *it;
  const uint16_t found = mesh->FindOrAddClipRecord(record);
  if (index < table.size()) table[index] = found;
  return found;
}

void DrawList::Merge(const DrawList& source, Vec2f scale, Vec2f pivot, Vec2f offset, float opacity)
{
  // Merging a list into itself is refused, because inserting a vector's own range into it is not
  // valid.
  if (!mesh || !source.mesh || &source == this) return;
  if (source.positions.empty() && source.mesh->commands.empty()) return;
  // Two separate bases: bv shifts the vertex numbers stored in the indices, bi shifts the place
  // where each draw starts in the index array.
  const size_t bv = positions.size();
  const uint32_t bi = static_cast<uint32_t>(indices.size());
  if (scale.x == 1.0f && scale.y == 1.0f && offset.x == 0.0f && offset.y == 0.0f) {
    positions.insert(positions.end(), source.positions.begin(), source.positions.end());
  } else {
    positions.reserve(bv + source.positions.size());
    for (const Vec2f& p : source.positions) positions.push_back(Transform(p, scale, pivot, offset));
  }
  texCoords.insert(texCoords.end(), source.texCoords.begin(), source.texCoords.end());
  if (opacity >= 1.0f) {
    colors.insert(colors.end(), source.colors.begin(), source.colors.end());
  } else {
    colors.reserve(bv + source.colors.size());
    for (uint32_t c : source.colors) colors.push_back(ScaleAlpha(c, opacity));
  }
  // Pads with zeros on both sides, so an array used by only one of the lists still covers all
  // vertices. With 4 vertices here and 4 in the source, an array used only by the source ends up
  // as four zeros and its four words.
  auto mergeOptional = [&](std::vector<uint32_t>& dst, const std::vector<uint32_t>& src) {
    if (dst.empty() && src.empty()) return;
    dst.resize(bv, 0);
    dst.insert(dst.end(), src.begin(), src.end());
    dst.resize(positions.size(), 0);
  };
  for (size_t k = 0; k < kParamArrays; ++k) mergeOptional(params[k], source.params[k]);
  mergeOptional(corners, source.corners);
  if (bv == 0) {
    // Into an empty list the indices need no offset: a plain copy.
    indices.insert(indices.end(), source.indices.begin(), source.indices.end());
  } else {
    const size_t bi0 = indices.size();
    indices.resize(bi0 + source.indices.size());
    for (size_t k = 0; k < source.indices.size(); ++k)
      indices[bi0 + k] = source.indices[k] + static_cast<uint32_t>(bv);
  }

  std::vector<int32_t> table(source.mesh->clipRecords.size(), -1);
  size_t textureRef = 0;
  // Commands are taken by value, so the shifted start and clip index do not alter the source list.
  for (UIDrawCommand cmd : source.mesh->commands) {
    if (cmd.kind == UIDrawCommand::kTexture) {
      // Each texture command has its reference, in order; keep the texture alive with ours.
      mesh->textureRefs.push_back(textureRef < source.mesh->textureRefs.size() ? source.mesh->textureRefs[textureRef]
                                                                               : TexturePtr{});
      ++textureRef;
    } else {
      cmd.firstIndex += bi;
      cmd.clipIndex = RemapClipRecord(source, cmd.clipIndex, table, scale, pivot, offset);
      // The mesh's current state follows each appended draw, so that it matches the last command
      // in the list when more draws are added.
      mesh->currentDistanceField = cmd.distanceField;
      mesh->currentClipIndex = cmd.clipIndex;
    }
    mesh->commands.push_back(cmd);
  }
  if (!source.mesh->commands.empty()) mesh->currentTexture = source.mesh->currentTexture;
  ++positionsVersion;
  ++attributesVersion;
  ++colorsVersion;
  ++indicesVersion;
}

void DrawList::ApplyTransform(Vec2f scale, Vec2f pivot, Vec2f offset, float opacity)
{
  if (scale.x != 1.0f || scale.y != 1.0f || offset.x != 0.0f || offset.y != 0.0f) {
    for (Vec2f& p : positions) p = Transform(p, scale, pivot, offset);
    ++positionsVersion;
    if (mesh) {
      // The stored clip records must move with the vertices they cut. They are edited in place, so
      // the mesh is told afterwards. clipRect and the open clip stacks keep their coordinates.
      for (ClipRecord& r : mesh->clipRecords) TransformRecord(r, scale, pivot, offset);
      mesh->ClipRecordsChanged();
    }
  }
  // An opacity of 1 or more leaves the colours and their version unchanged.
  if (opacity < 1.0f) {
    for (uint32_t& c : colors) c = ScaleAlpha(c, opacity);
    ++colorsVersion;
  }
}

} // namespace ke::ui
