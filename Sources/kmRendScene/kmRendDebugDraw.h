// The renderer's debug-draw sink (KERendVolume::_KEVVRenderer::_DebugDraw): ten
// operations of which only lines, capsules, one further shape and text are
// primitive. The base leaves those empty and breaks quads, boxes and frustums into
// lines, so a derived sink that stores lines sees every shape. The renderer's
// DebugDraw* front ends (kmRendDebugDraw.cpp) build the shapes and hand them here.
// Also a DebugSink, so the collision queries' lines reach the same object.
#pragma once

#include "kmRendKEVV.h"

#include <cstdint>

struct _KmFrustum;

namespace KERendVolume {

// The twelve box edges by corner index (bit 0 x, bit 1 y, bit 2 z; set = maximum).
inline constexpr int kBoxEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 4}, {1, 5},
                                         {2, 6}, {3, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}};

class _KEVVRenderer::_DebugDraw : public DebugSink
{
public:
  ~_DebugDraw() override = default;

  virtual void AddLine(const float from[3], const float to[3], const float colourFrom[4], const float colourTo[4],
                       float width, uint32_t lifetime);
  virtual void AddQuad(const float corners[4][3], bool gridOrder, const float colour[4], float width,
                       uint32_t lifetime);
  virtual void AddQuad4(const float p0[3], const float p1[3], const float p2[3], const float p3[3], bool gridOrder,
                        const float colour[4], float width, uint32_t lifetime);
  virtual void AddBoxI(const int32_t box[6], const float colour[4], float width, uint32_t lifetime);
  virtual void AddBoxF(const float box[6], const float colour[4], float width, uint32_t lifetime);
  virtual void AddFrustum(const _KmFrustum& frustum, const float colour[4], float width, uint32_t lifetime);
  virtual void AddCapsule(const KmCapsule& capsule, const float colour[4], float width, uint32_t lifetime,
                          uint32_t detail);
  // Centre and radius; no renderer operation calls it.
  virtual void AddShape(const float sphere[4], const float colour[4], float width, uint32_t lifetime,
                        uint32_t detail);
  virtual void AddText(const float at[3], const char* text, const float rgb[3], uint32_t flags, uint32_t lifetime,
                       const float background[4]);

  // The collision queries' lines and labels: opaque, with the short marker lifetime.
  void DrawLine(const float from[3], const float to[3], float width, const float rgb[3]) override;
  void DrawText(const float at[3], const char* text, const float rgb[3]) override;
};

} // namespace KERendVolume
