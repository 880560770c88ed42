#include "VPuzzleObject.h"

#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

#include <cstring>

namespace ke::studio {

bool Vec4Differs(const float a[4], const float b[4])
{
  for (int i = 0; i < 4; ++i)
    if (!(a[i] == b[i])) return true;
  return false;
}

VPuzzleObject::~VPuzzleObject() = default;

bool VPuzzleObject::SetIntersectionTint(const float rgba[4])
{
  if (!Vec4Differs(intersectionTint, rgba)) return false;
  std::memcpy(intersectionTint, rgba, sizeof intersectionTint);
  return true;
}

bool VPuzzleObject::SetIntersectionBox(const Vec3f& centre, const Vec4f& rotation, const Vec3f& size)
{
  const float next[10] = {centre.x, centre.y, centre.z, rotation.x, rotation.y, rotation.z, rotation.w,
                          size.x,   size.y,   size.z};
  const float tail[4] = {next[6], next[7], next[8], next[9]};
  const bool changed = Vec4Differs(intersectionBox, next) || Vec4Differs(intersectionBox + 3, next + 3) ||
                       Vec4Differs(intersectionBox + 6, tail);
  std::memcpy(intersectionBox, next, sizeof intersectionBox);
  return changed;
}

bool VPuzzleObject::SetIntersectionSphere(const float sphere[4])
{
  if (!Vec4Differs(intersectionSphere, sphere)) return false;
  std::memcpy(intersectionSphere, sphere, sizeof intersectionSphere);
  return true;
}

void VPuzzleObject::SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const TMatrix4<float>& projection,
                                              const TMatrix4<float>& camera, uint32_t resolution, float scale)
{
  if (slot >= 64) return; // the renderer's passes
  if (shadowViews.size() < size_t(slot) + 1) shadowViews.resize(size_t(slot) + 1);
  ShadowViewDesc& v = shadowViews[slot];
  v.frame = frame;
  v.fromPlanes = false;
  v.projection = projection;
  v.camera = camera;
  v.resolution = resolution;
  v.lodPixelScale = scale;
}

void VPuzzleObject::SetShadowViewFromPlanes(uint64_t frame, uint32_t slot, const TVector4<float> planes[6],
                                            uint32_t resolution, float scale)
{
  if (slot >= 64) return;
  if (shadowViews.size() < size_t(slot) + 1) shadowViews.resize(size_t(slot) + 1);
  ShadowViewDesc& v = shadowViews[slot];
  v.frame = frame;
  v.fromPlanes = true;
  v.projection = TMatrix4<float>();
  v.camera = TMatrix4<float>();
  for (int i = 0; i < 6; ++i) v.planes[i] = planes[i];
  v.resolution = resolution;
  v.lodPixelScale = scale;
}

void VPuzzleObject::SelectMaterial()
{
  // The box is held as centre, rotation and size; no size means no box.
  std::shared_ptr<render::Material> chosen;
  if (inShadowPass) {
    chosen = shadowMaterial;
  } else if (intersectionTint[3] == 1.0f || (intersectionSphere[3] == 0.0f && !(intersectionBox[7] > 0.0f))) {
    chosen = skyIblUsable ? skyIblMaterial : material;
  } else {
    chosen = intersectionMaterial;
  }
  if (chosen != currentMaterial) currentMaterial = std::move(chosen);
}

} // namespace ke::studio
