/*
 * Turns boxes, quads, frustums, rays and text requests into calls on a replaceable debug-draw
 * sink. The renderer's front ends compute corners or end points and do nothing until SetDebugDraw
 * has installed a sink. Box-like shapes share one corner numbering, so a single edge table serves
 * them. Inside the sink, quads, boxes and frustums end in the virtual AddLine, which draws nothing
 * unless a derived sink overrides it.
 */
#include "kmRendDebugDraw.h"
#include "kmRendVScene.h"

#include "LegacyGraphics/KmGeometry.h"

#include <string>

namespace KERendVolume {

namespace {

// The box is stored as minimum x, y, z followed by maximum x, y, z. Corner k = 5 (binary 101)
// gives maximum x, minimum y, maximum z, the numbering kBoxEdges relies on.
void BoxCorner(const float box[6], int k, float out[3])
{
  out[0] = (k & 1) ? box[3] : box[0];
  out[1] = (k & 2) ? box[4] : box[1];
  out[2] = (k & 4) ? box[5] : box[2];
}

void DrawCorners(_KEVVRenderer::_DebugDraw& sink, const float corners[8][3], float width, const float rgb[3],
                 uint32_t lifetime)
{
  // The corners must come in BoxCorner's numbering, or the edge table joins diagonals; they may
  // form a skewed or rotated box.
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  for (const auto& e : kBoxEdges) sink.AddLine(corners[e[0]], corners[e[1]], colour, colour, width, lifetime);
}

} // namespace

// ---- the base sink

void _KEVVRenderer::_DebugDraw::AddLine(const float*, const float*, const float*, const float*, float, uint32_t) {}

void _KEVVRenderer::_DebugDraw::AddQuad(const float corners[4][3], bool gridOrder, const float colour[4], float width,
                                        uint32_t lifetime)
{
  AddQuad4(corners[0], corners[1], corners[2], corners[3], gridOrder, colour, width, lifetime);
}

void _KEVVRenderer::_DebugDraw::AddQuad4(const float p0[3], const float p1[3], const float p2[3], const float p3[3],
                                         bool gridOrder, const float colour[4], float width, uint32_t lifetime)
{
  // In grid order the points are two rows, 0 1 and 2 3, so the outline has to run 1-0, 1-3, 3-2,
  // 2-0. Joining them in sequence would draw the diagonals 1-2 and 3-0 instead of two sides.
  if (gridOrder) {
    AddLine(p1, p0, colour, colour, width, lifetime);
    AddLine(p1, p3, colour, colour, width, lifetime);
    AddLine(p3, p2, colour, colour, width, lifetime);
    AddLine(p2, p0, colour, colour, width, lifetime);
  } else {
    AddLine(p0, p1, colour, colour, width, lifetime);
    AddLine(p1, p2, colour, colour, width, lifetime);
    AddLine(p2, p3, colour, colour, width, lifetime);
    AddLine(p3, p0, colour, colour, width, lifetime);
  }
}

void _KEVVRenderer::_DebugDraw::AddBoxI(const int32_t box[6], const float colour[4], float width, uint32_t lifetime)
{
  float f[6];
  for (int i = 0; i < 6; ++i) f[i] = float(box[i]);
  AddBoxF(f, colour, width, lifetime);
}

void _KEVVRenderer::_DebugDraw::AddBoxF(const float box[6], const float colour[4], float width, uint32_t lifetime)
{
  for (const auto& e : kBoxEdges) {
    float a[3], b[3];
    BoxCorner(box, e[0], a);
    BoxCorner(box, e[1], b);
    AddLine(a, b, colour, colour, width, lifetime);
  }
}

void _KEVVRenderer::_DebugDraw::AddFrustum(const _KmFrustum& frustum, const float colour[4], float width,
                                           uint32_t lifetime)
{
  KmFrustumCounts counts;
  TVector3<float> corners[8];
  uint64_t edges[12] = {};
  // An edge packs two corner indices, the first in the low 32 bits and the second in the high 32:
  // 0x0000000300000001 joins corners 1 and 3.
  frustum.ComputeEdges(counts, corners, edges, nullptr);
  // The limit of 12 is the array's size and keeps the loop inside it whatever count is reported; a
  // corner index of 8 or more is dropped for the same reason.
  for (int32_t i = 0; i < counts.edges && i < 12; ++i) {
    const uint32_t a = uint32_t(edges[i]), b = uint32_t(edges[i] >> 32);
    if (a >= 8 || b >= 8) continue;
    const float pa[3] = {corners[a].x, corners[a].y, corners[a].z};
    const float pb[3] = {corners[b].x, corners[b].y, corners[b].z};
    AddLine(pa, pb, colour, colour, width, lifetime);
  }
}

void _KEVVRenderer::_DebugDraw::AddCapsule(const KmCapsule&, const float*, float, uint32_t, uint32_t) {}
void _KEVVRenderer::_DebugDraw::AddShape(const float*, const float*, float, uint32_t, uint32_t) {}
void _KEVVRenderer::_DebugDraw::AddText(const float*, const char*, const float*, uint32_t, uint32_t, const float*) {}

void _KEVVRenderer::_DebugDraw::DrawLine(const float from[3], const float to[3], float width, const float rgb[3])
{
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  AddLine(from, to, colour, colour, width, 300);
}

void _KEVVRenderer::_DebugDraw::DrawText(const float at[3], const char* text, const float rgb[3])
{
  static constexpr float kBackground[4] = {0.3f, 0.3f, 0.3f, 0.66f};
  AddText(at, text, rgb, 0, 300, kBackground);
}

// ---- the renderer's front ends

void _KEVVRenderer::SetDebugDraw(std::unique_ptr<_DebugDraw> sink)
{
  // The raw pointer has to be taken before the move, which leaves sink empty. mCallbackObject then
  // owns the object, while mDebugDraw is the pointer the front ends test; a null sink switches
  // them off.
  mDebugDraw = sink.get();
  mCallbackObject = std::move(sink);
}

void _KEVVRenderer::DebugDrawLine(const float from[3], const float to[3], const float colourFrom[4],
                                  const float colourTo[4], float width, uint32_t lifetime)
{
  if (mDebugDraw) mDebugDraw->AddLine(from, to, colourFrom, colourTo, width, lifetime);
}

void _KEVVRenderer::DebugDrawMarkerI(const int32_t box[6], float width, const float rgb[3], uint32_t lifetime)
{
  if (!mDebugDraw) return;
  // The maximum is drawn where it is: the box (0,0,0)-(1,1,1) is the unit cube.
  float f[6];
  for (int i = 0; i < 6; ++i) f[i] = float(box[i]);
  float corners[8][3];
  for (int k = 0; k < 8; ++k) BoxCorner(f, k, corners[k]);
  DrawCorners(*mDebugDraw, corners, width, rgb, lifetime);
}

void _KEVVRenderer::DebugDrawOrientedBox(const float origin[3], const float a[3], const float b[3], const float c[3],
                                         float width, const float rgb[3], uint32_t lifetime)
{
  if (!mDebugDraw) return;
  float corners[8][3];
  // a, b and c are whole edges starting at the origin corner, not unit axes or half sizes: corner
  // 3 is origin + a + b.
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 3; ++i)
      corners[k][i] = origin[i] + ((k & 1) ? a[i] : 0.0f) + ((k & 2) ? b[i] : 0.0f) + ((k & 4) ? c[i] : 0.0f);
  DrawCorners(*mDebugDraw, corners, width, rgb, lifetime);
}

void _KEVVRenderer::DebugDrawMarkerF(const float origin[3], const float axisX[3], const float axisY[3],
                                     const float axisZ[3], const float extents[3], float width, const float rgb[3],
                                     uint32_t lifetime)
{
  if (!mDebugDraw) return;
  float corners[8][3];
  // Extents are full lengths measured from the origin corner, in multiples of the axis vector: an
  // axis of length 2 with extent 4 reaches 8 units.
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 3; ++i)
      corners[k][i] = origin[i] + ((k & 1) ? axisX[i] * extents[0] : 0.0f) +
                      ((k & 2) ? axisY[i] * extents[1] : 0.0f) + ((k & 4) ? axisZ[i] * extents[2] : 0.0f);
  DrawCorners(*mDebugDraw, corners, width, rgb, lifetime);
}

void _KEVVRenderer::DebugDrawCenteredBox(const CenteredBox& box, float width, const float rgb[3], uint32_t lifetime)
{
  if (!mDebugDraw) return;
  float corners[8][3];
  for (int k = 0; k < 8; ++k) {
    float p[3];
    // Here the position is the middle, so a bit chooses plus or minus the half size: centre 10
    // with half size 3 spans 7 to 13.
    for (int i = 0; i < 3; ++i) p[i] = box.centre[i] + ((k >> i) & 1 ? box.halfSize[i] : -box.halfSize[i]);
    // The matrix is applied to the finished corner as a row vector, with the translation in
    // elements 12 to 14.
    if (box.transform) {
      const float* m = box.transform;
      for (int i = 0; i < 3; ++i) corners[k][i] = p[0] * m[i] + p[1] * m[4 + i] + p[2] * m[8 + i] + m[12 + i];
    } else {
      for (int i = 0; i < 3; ++i) corners[k][i] = p[i];
    }
  }
  DrawCorners(*mDebugDraw, corners, width, rgb, lifetime);
}

void _KEVVRenderer::DebugDrawRay(const Ray& ray, float width, const float rgb[3], uint32_t lifetime)
{
  if (!mDebugDraw) return;
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  float to[3];
  // The direction isn't normalised here, so its length scales the result: direction (0, 0, 2) with
  // length 5 ends 10 units away.
  for (int i = 0; i < 3; ++i) to[i] = ray.origin[i] + ray.direction[i] * ray.length;
  mDebugDraw->AddLine(ray.origin, to, colour, colour, width, lifetime);
}

void _KEVVRenderer::DebugDrawQuad(const float corners[4][3], bool gridOrder, float width, const float rgb[3],
                                  uint32_t lifetime)
{
  if (!mDebugDraw) return;
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  mDebugDraw->AddQuad(corners, gridOrder, colour, width, lifetime);
}

void _KEVVRenderer::DebugDrawCapsule(const KmCapsule& capsule, float width, const float rgb[3], uint32_t lifetime)
{
  if (!mDebugDraw) return;
  const float colour[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
  mDebugDraw->AddCapsule(capsule, colour, width, lifetime, 2);
}

void _KEVVRenderer::DebugDrawText(const float at[3], const char* text, const float rgb[3], uint32_t flags,
                                  uint32_t lifetime, const float background[4])
{
  if (mDebugDraw) mDebugDraw->AddText(at, text, rgb, flags, lifetime, background);
}

// Writes one label per node list, its index and record count, in a grid placed relative to the
// camera. Counting walks the linked lists, so the cost grows with the number of records.
void _KEVVRenderer::DebugDrawUsageListOverlay(int32_t columns, float d, float s)
{
  if (!mDebugDraw || columns <= 0) return;
  static constexpr float kWhite[3] = {1.0f, 1.0f, 1.0f};
  static constexpr float kBackground[4] = {0.3f, 0.3f, 0.3f, 0.66f};
  const float* m = RenderContext().viewParams.cameraToWorld;
  for (int32_t i = int32_t(_NodeMan::kLists) - 1; i >= 0; --i) {
    uint32_t count = 0;
    for (const NodeCameraRecord* r = nodeMan.lists[i].head; r; r = r->next) ++count;
    const int32_t row = i / columns, column = i % columns;
    // v is the offset along matrix row 0, h the one along matrix row 1. Grid row 0 lies at -0.4 d
    // and row 4 at 0; with 4 columns, column 0 gives h = 0.02 d s and column 2 gives 0.
    const float v = (float(row) * 0.1f - 0.4f) * d;
    const float h = (0.5f - float(column) / float(columns)) * float(columns) * d * s * 0.01f;
    float at[3];
    for (int k = 0; k < 3; ++k) at[k] = m[12 + k] - d * m[8 + k] + v * m[k] + h * m[4 + k];
    const std::string text = std::to_string(i) + ": " + std::to_string(count);
    mDebugDraw->AddText(at, text.c_str(), kWhite, 0, 1, kBackground);
  }
}

} // namespace KERendVolume
