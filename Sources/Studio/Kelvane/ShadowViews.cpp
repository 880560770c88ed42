#include "ShadowViews.h"

#include "Core/Math/Frustum.h"

namespace ke::studio {

namespace {

// p * m for a row vector with w = 1, divided by w.
TVector3<float> Project(const TMatrix4<float>& m, float x, float y, float z)
{
  float o[4];
  for (int a = 0; a < 4; ++a) o[a] = x * m(0, a) + y * m(1, a) + z * m(2, a) + m(3, a);
  const float w = o[3] != 0.0f ? o[3] : 1.0f;
  return {o[0] / w, o[1] / w, o[2] / w};
}

} // namespace

void BuildPassView(const ShadowViewDesc& desc, KERendVolume::RenderPassView& out, bool convert, bool /*isCascade*/)
{
  out = KERendVolume::RenderPassView();
  const int32_t res[2] = {int32_t(desc.resolution), int32_t(desc.resolution)};
  if (desc.fromPlanes) {
    KmPlane planes[6];
    for (int i = 0; i < 6; ++i) {
      planes[i].n = {desc.planes[i].x, desc.planes[i].y, desc.planes[i].z};
      planes[i].d = desc.planes[i].w;
    }
    out.SetFromPlanes(planes, convert, res, desc.lodPixelScale);
    return;
  }
  TVector3<float> corners[8];
  const TMatrix4<float>& p = desc.projection;
  if (p(2, 3) == 0.0f) {
    // An orthographic projection (the cascades): its unit cube's corners
    // back through the inverse projection and the camera matrix, in the
    // corner order of the pass view (near rectangle, then far).
    const TMatrix4<float> inv = p.GetInverted();
    static constexpr float kXY[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int k = 0; k < 2; ++k)
      for (int c = 0; c < 4; ++c) {
        const TVector3<float> v = Project(inv, kXY[c][0], kXY[c][1], k == 0 ? -1.0f : 1.0f);
        corners[k * 4 + c] = Project(desc.camera, v.x, v.y, v.z);
      }
  } else {
    const FrustumGeometry g = Frustum(p).BuildGeometry(desc.camera);
    for (int i = 0; i < 8; ++i) corners[i] = g.points[i];
  }
  out.SetFromCorners(corners, convert, res, desc.lodPixelScale);
}

bool BuildShadowPassView(const VPuzzleObject& object, int32_t k, uint64_t frame, KERendVolume::RenderPassView& out,
                         bool convert, bool isCascade)
{
  if (k < 0 || size_t(k) >= object.shadowViews.size()) return false;
  const ShadowViewDesc& desc = object.shadowViews[size_t(k)];
  if (desc.frame != frame) return false;
  BuildPassView(desc, out, convert, isCascade);
  return true;
}

} // namespace ke::studio
