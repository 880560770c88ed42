/*
 * Keeps the intersection display, the light-probe constants, the render size and the shadow-view
 * list of the voxel object. The intersection setters compare the input with the object's copy and,
 * only on a difference, write both that copy and the pre-render's scene uniforms; their result
 * tells the caller whether anything changed. SelectMaterial later reads the same tint, box and
 * sphere to decide which material draws. The light-probe functions take their values from the
 * shared probe atlas and write the uniforms on each call.
 */
#include "VPuzzleObject.h"

#include "LightprobeAgent.h"
#include "LegacyGraphics/LProbeTexture.h"

#include "Core/Log/Log.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ke::studio {

// A stored NaN never equals itself, so a setter given one stores it and reports a change on every
// call. 0.0 and -0.0 compare equal, so a change of sign alone is not stored.
bool Vec4Differs(const float a[4], const float b[4])
{
  for (int i = 0; i < 4; ++i)
    if (!(a[i] == b[i])) return true;
  return false;
}

// Defined here because the header only forward-declares Texture and Image, and the unique_ptr
// members need the complete types where the destructor is generated.
VPuzzleObject::~VPuzzleObject() = default;

bool VPuzzleObject::SetIntersectionTint(const float rgba[4])
{
  if (!Vec4Differs(intersectionTint, rgba)) return false;
  std::memcpy(intersectionTint, rgba, sizeof intersectionTint);
  render::PreRender::Get().scenePassState.sceneUniforms.intersectionTint = {rgba[0], rgba[1], rgba[2], rgba[3]};
  return true;
}

namespace {

bool MatricesDiffer(const TMatrix4<float>& a, const TMatrix4<float>& b)
{
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k)
      if (!(a(r, k) == b(r, k))) return true;
  return false;
}

} // namespace

bool VPuzzleObject::SetIntersectionBox(const Vec3f& centre, const Vec4f& rotation, const Vec3f& size)
{
  // All ten inputs are checked before anything is stored, so a refused box leaves the previous one
  // in place.
  const float in[10] = {centre.x, centre.y, centre.z, rotation.x, rotation.y, rotation.z, rotation.w,
                        size.x,   size.y,   size.z};
  for (float v : in)
    if (!std::isfinite(v)) {
      KE_LOG_WARN("VPuzzleObject::SetIntersectionBox: the box is not finite ({})", v);
      return false;
    }
  // The inverse rotation of the quaternion: its conjugate over its squared length, which
  // turns as the normalised conjugate does.
  const double len2 = double(rotation.x) * rotation.x + double(rotation.y) * rotation.y +
                      double(rotation.z) * rotation.z + double(rotation.w) * rotation.w;
  // The identity stays in force for a quaternion of length 1e-15 or less, which would otherwise be
  // divided by almost nothing.
  double x = 0, y = 0, z = 0, w = 1;
  if (len2 > 1e-30 && std::isfinite(len2)) {
    const double inv = 1.0 / std::sqrt(len2);
    x = rotation.x * inv, y = rotation.y * inv, z = rotation.z * inv, w = rotation.w * inv;
  }
  // Row vectors (p' = p * M): the rotation by the conjugate is the column form of q's own.
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  TMatrix4<float> m;
  const double c[3] = {centre.x, centre.y, centre.z};
  // Row 3 is the centre turned and negated, so that the centre lands on the origin. For a quarter
  // turn about z, R's first row is (0, -1, 0); a centre of (10, 0, 0) turns to (0, -10, 0) and row
  // 3 becomes (0, 10, 0).
  for (int k = 0; k < 3; ++k) {
    double t = 0;
    for (int i = 0; i < 3; ++i) {
      m(i, k) = float(R[i][k]);
      t -= c[i] * R[i][k];
    }
    m(3, k) = float(t);
  }
  // A size of (2, 4, 6) gives -1 to 1, -2 to 2 and -3 to 3. A negative x size puts max x below min
  // x, which HasIntersectionBox reads as no box.
  const Vec3f boxMin{-0.5f * size.x, -0.5f * size.y, -0.5f * size.z};
  const Vec3f boxMax{0.5f * size.x, 0.5f * size.y, 0.5f * size.z};
  const float next[6] = {boxMin.x, boxMin.y, boxMin.z, boxMax.x, boxMax.y, boxMax.z};
  const float stored[6] = {intersectionBoxMin[0], intersectionBoxMin[1], intersectionBoxMin[2],
                           intersectionBoxMax[0], intersectionBoxMax[1], intersectionBoxMax[2]};
  // Vec4Differs takes four values, so the six bounds are compared in two overlapping groups: 0 to
  // 3 and 2 to 5.
  const float nextTail[4] = {next[2], next[3], next[4], next[5]};
  const float storedTail[4] = {stored[2], stored[3], stored[4], stored[5]};
  const bool changed = Vec4Differs(stored, next) || Vec4Differs(storedTail, nextTail) ||
                       MatricesDiffer(intersectionBoxMatrix, m);
  if (changed) StoreIntersectionBox(boxMin, boxMax, m);
  return changed;
}

void VPuzzleObject::StoreIntersectionBox(const Vec3f& boxMin, const Vec3f& boxMax, const TMatrix4<float>& worldToBox)
{
  for (int i = 0; i < 3; ++i) {
    intersectionBoxMin[i] = boxMin[i];
    intersectionBoxMax[i] = boxMax[i];
  }
  intersectionBoxMatrix = worldToBox;
  render::SceneUniformBlock& u = render::PreRender::Get().scenePassState.sceneUniforms;
  u.intersectionBoxMin = boxMin;
  u.intersectionBoxMax = boxMax;
  u.intersectionBoxTM = worldToBox;
}

bool VPuzzleObject::SetIntersectionSphere(const float sphere[4])
{
  if (!Vec4Differs(intersectionSphere, sphere)) return false;
  std::memcpy(intersectionSphere, sphere, sizeof intersectionSphere);
  render::PreRender::Get().scenePassState.sceneUniforms.intersectionSphere = {sphere[0], sphere[1], sphere[2],
                                                                             sphere[3]};
  return true;
}

void VPuzzleObject::SetLightProbeGridScale()
{
  ++lightProbeGridScaleSets;
  const _LProbeTexture& atlas = LightprobeAgent::ProbeTexture();
  // A dimension of 0 counts as 1, which avoids a division by zero; a dimension of 64 gives
  // 0.015625.
  auto inv = [](int32_t n) { return 1.0f / float(std::max(1, n)); };
  render::PreRender::Get().scenePassState.sceneUniforms.lightProbeTexResInv = {inv(atlas.mWidth), inv(atlas.mHeight),
                                                                                inv(atlas.mDepth), 0.0f};
}

void VPuzzleObject::SetDefaultLProbeParams()
{
  ++defaultLProbeParamsSets;
  const _LProbeTexture& atlas = LightprobeAgent::ProbeTexture();
  // The shaders read the records as floats; the descriptor keeps the resolution in its low byte.
  auto record = [](const _LProbeDesc& d) {
    return TVector4<float>{float(d.mX), float(d.mY), float(d.mZ), float(d.mRes & 0xff)};
  };
  const TVector4<float> spec = record(atlas.mSpecularDefault), diff = record(atlas.mDiffuseDefault);
  auto& records = render::PreRender::Get().scenePassState.sceneUniforms.lightProbeUvw0Res;
  // Even records take the specular default and odd ones the diffuse default.
  for (size_t i = 0; i < records.size(); ++i) records[i] = i % 2 ? diff : spec;
  // The flag is static, so the line is logged once per process, while the uniforms above are
  // written on every call.
  if (defaultLProbeParamsLogged) return;
  defaultLProbeParamsLogged = true;
  auto text = [](const TVector4<float>& r) {
    return fmt::format("({}, {}, {}, {})", uint32_t(r.x), uint32_t(r.y), uint32_t(r.z), uint32_t(r.w));
  };
  gLog << ("VPuzzleObject::SetDefaultLProbeParams: (pos, res) \n\tspec: " + text(spec) + "\n\tdiff: " + text(diff) +
           "\n")
            .c_str();
}

void VPuzzleObject::SetRenderSizes(uint32_t width, uint32_t height, float scaleX, float scaleY)
{
  renderWidth = width;
  renderHeight = height;
  // The supersampling label and the camera hand-over read the scale: a NaN there would
  // reach the renderer's camera record.
  renderScaleX = std::isfinite(scaleX) && scaleX > 0.0f ? scaleX : 1.0f;
  renderScaleY = std::isfinite(scaleY) && scaleY > 0.0f ? scaleY : 1.0f;
}

void VPuzzleObject::SetShadowViewFromMatrices(uint64_t frame, uint32_t slot, const TMatrix4<float>& projection,
                                              const TMatrix4<float>& camera, uint32_t resolution, float scale)
{
  if (slot >= 64) return; // the renderer's passes
  // The list grows to reach the slot and is not shrunk here. Slot 5 on an empty list makes six
  // entries, and entries 0 to 4 keep the frame value that means none yet.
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
  // The matrices go back to their defaults so that a slot filled from matrices earlier does not
  // keep them beside the new planes.
  v.projection = TMatrix4<float>();
  v.camera = TMatrix4<float>();
  for (int i = 0; i < 6; ++i) v.planes[i] = planes[i];
  v.resolution = resolution;
  v.lodPixelScale = scale;
}

void VPuzzleObject::SelectMaterial()
{
  std::shared_ptr<render::Material> chosen;
  if (inShadowPass) {
    chosen = shadowMaterial;
  } else if (intersectionTint[3] == 1.0f || (intersectionSphere[3] == 0.0f && !HasIntersectionBox())) {
    chosen = skyIblUsable ? skyIblMaterial : material;
  } else {
    chosen = intersectionMaterial;
  }
  // A material that was never set is taken over as null, so currentMaterial can be empty after
  // this.
  if (chosen != currentMaterial) currentMaterial = std::move(chosen);
}

} // namespace ke::studio
