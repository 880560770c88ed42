/*
 * Derives the shader constants of a camera view, a sun with its shadow cascades and a cube map
 * from a few inputs. Vectors stand on the left of matrices, so a product reads left to right in
 * the order its steps apply. The view constructor computes the derived matrices once and leaves
 * the pixel size to SetViewport; writing a camera or projection field afterwards refreshes none of
 * them.
 */
#include "Render/Backend/Common/ViewConstants.h"

#include <cmath>

namespace ke::render {

namespace {

template <typename T>
void CopyGrowing(std::vector<T>& list, std::span<const T> from)
{
  // Grows by at least half the old capacity: with room for 4, a list of 5 reserves 6.
  if (from.size() > list.capacity())
    list.reserve(std::max(from.size(), list.capacity() + list.capacity() / 2));
  list.assign(from.begin(), from.end());
}

} // namespace

ViewConstants::ViewConstants(const ViewRect& vp, const TMatrix4<float>& world, const TMatrix4<float>& proj,
                             const TMatrix4<float>& aux)
    : viewport(vp), cameraWorld(world), projection(proj), auxiliary(aux), frustum(proj)
{
  view = cameraWorld.GetInverted();
  viewProjection = view * projection;
  inverseViewProjection = viewProjection.GetInverted();
  TMatrix4<float> rotation = view;
  // With row vectors the last row holds the translation; resetting it keeps the rotation alone.
  rotation.row[3] = {0.0f, 0.0f, 0.0f, 1.0f};
  rotationViewProjection = rotation * projection;
  inverseProjection = projection.GetInverted();
  inverseAuxiliary = auxiliary.GetInverted();
  SetViewport(vp);
}

void ViewConstants::SetViewport(const ViewRect& vp)
{
  viewport = vp;
  // The factor turns degrees into radians: 90 degrees over a width of 1000 gives 2 * tan(45
  // degrees) / 1000 = 0.002.
  pixelSize = 2.0f * std::tan(0.5f * frustum.GetFovY() * 0.017453292f) / float(viewport.width);
}

void SunShadowConstants::SetSunAngles(float azimuth, float altitude) noexcept
{
  sunDirection[0] = -std::sin(azimuth) * std::cos(altitude);
  sunDirection[1] = -std::sin(altitude);
  sunDirection[2] = -std::cos(azimuth) * std::cos(altitude);
}

void SunShadowConstants::SetCascades(std::span<const TMatrix4<float>> matrices, std::span<const float> distances,
                                     float intensity)
{
  CopyGrowing(cascadeMatrices, matrices);
  CopyGrowing(cascadeDistances, distances);
  // Clip space to texture space, and the engine's world unit to the shadow pass's.
  static const TMatrix4<float> bias =
      TMatrix4<float>::Scaling({0.5f, 0.5f, 0.5f}) * TMatrix4<float>::Translation(0.5f, 0.5f, 0.5f);
  static const TMatrix4<float> unit = TMatrix4<float>::Scaling({0.00012207031f, 0.00012207031f, 0.00012207031f});
  // The unit scale applies first, then the cascade, then the bias, which takes clip -1 to 0 and 1
  // to 1.
  for (TMatrix4<float>& m : cascadeMatrices) m = (unit * m) * bias;
  // Fewer than three distances clear the whole vector, the intensity included.
  if (cascadeDistances.size() >= 3) {
    cascadeVector[0] = cascadeDistances[0];
    cascadeVector[1] = cascadeDistances[1];
    cascadeVector[2] = cascadeDistances[2];
    cascadeVector[3] = intensity;
  } else {
    cascadeVector[0] = cascadeVector[1] = cascadeVector[2] = cascadeVector[3] = 0.0f;
  }
}

void BuildCubeFaceViewProjections(std::array<TMatrix4<float>, 6>& out) noexcept
{
  static const TVector3<float> kDirection[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  // Up must not be parallel to the view direction, so the Y faces use Z.
  static const TVector3<float> kUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
  const TMatrix4<float> projection = TMatrix4<float>::Perspective(90.0f, 1.0f, 0.1f, 10.0f);
  const TVector3<float> origin(0.0f, 0.0f, 0.0f);
  for (size_t face = 0; face < 6; ++face)
    out[face] = TMatrix4<float>::LookAt(origin, kDirection[face], kUp[face]) * projection;
}

} // namespace ke::render
