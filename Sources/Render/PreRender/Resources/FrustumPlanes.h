// Camera geometry the frame set-up uses before the scene passes record: the six planes
// of a view frustum with the box and sphere tests that cull against them, and the
// directional light's shadow cascades. Row-vector convention of the math types: a point
// is a row vector times the matrix, the translation sits in the last row.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"

#include <array>
#include <vector>

namespace ke {
class CameraState;
}

namespace ke::render {

// Six planes (nx, ny, nz, d): left, right, top, bottom, near, far. A point p is inside a
// plane when n.p + d is not negative.
using FrustumPlanes = std::array<Vec4f, 6>;

class Frustum
{
public:
  // The planes of A x B (view A, projection B), normals of unit length.
  static void FromMatrices(FrustumPlanes& out, const TMatrix4<float>& a, const TMatrix4<float>& b);
  static void FromCamera(FrustumPlanes& out, CameraState& camera);
  // False when the box lies wholly outside one plane.
  static bool IntersectsBox(const FrustumPlanes& planes, const Vec3f& boxMin, const Vec3f& boxMax);
  static bool IntersectsSphere(const FrustumPlanes& planes, const Vec3f& centre, float radius);
};

// One light matrix, texel size and set of culling planes per split; `splits` (view
// distances) is replaced by the splits' normalised device depths.
void ComputeShadowCascades(const Vec3f& lightDirection, const TMatrix4<float>& projection,
                           const TMatrix4<float>& cameraWorld, std::vector<float>& splits, float depthMargin,
                           std::vector<TMatrix4<float>>& lightMatrices, float resolution,
                           std::vector<float>& texelSizes, std::vector<FrustumPlanes>& cullingPlanes);

} // namespace ke::render
