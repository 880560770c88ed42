// The constants that describe one rendered view to the shaders (viewport, camera and
// projection with every derived matrix, the frustum and the size of a pixel), and the
// pre-render's sun direction and shadow cascade constants.
#pragma once

#include "Core/Math/Frustum.h"
#include "Core/Math/Matrix.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ke::render {

struct ViewRect
{
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Matrices are row-major with row vectors on the left.
struct ViewConstants
{
  ViewConstants() = default;
  ViewConstants(const ViewRect& viewport, const TMatrix4<float>& cameraWorld, const TMatrix4<float>& projection,
                const TMatrix4<float>& auxiliary);

  // Replaces the viewport and recomputes the pixel size.
  void SetViewport(const ViewRect& viewport);
  // The world size of `value` pixels at unit distance.
  float ScaleByPixelSize(float value) const noexcept { return value * pixelSize; }

  ViewRect viewport;
  TMatrix4<float> cameraWorld;
  TMatrix4<float> projection;
  TMatrix4<float> view;
  TMatrix4<float> viewProjection;
  TMatrix4<float> inverseViewProjection;
  TMatrix4<float> rotationViewProjection; // the view without its translation, for sky passes
  TMatrix4<float> inverseProjection;
  TMatrix4<float> auxiliary;
  TMatrix4<float> inverseAuxiliary;
  ke::Frustum frustum; // qualified: ke::render::Frustum (the plane tests) is another class
  float pixelSize = 0.0f; // at unit distance; divided by the viewport width
};

// The fields of the pre-render's sun and shadow block that follow the lighting settings.
struct SunShadowConstants
{
  // Both in radians.
  void SetSunAngles(float azimuth, float altitude) noexcept;
  // Stores both lists, moves each cascade matrix into shadow-map texture space and
  // derives the cascade vector.
  void SetCascades(std::span<const TMatrix4<float>> matrices, std::span<const float> distances, float intensity);

  float sunDirection[3] = {0.0f, 0.0f, 0.0f}; // from the sun towards the scene
  std::vector<TMatrix4<float>> cascadeMatrices;
  std::vector<float> cascadeDistances;
  float cascadeVector[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

// The view-projections of the six faces of a cube map seen from the origin, in the order
// +X, -X, +Y, -Y, +Z, -Z: 90-degree square perspective, near 0.1, far 10. Row-major with
// row vectors on the left, which is the column-vector matrix stored column by column.
void BuildCubeFaceViewProjections(std::array<TMatrix4<float>, 6>& out) noexcept;

} // namespace ke::render
