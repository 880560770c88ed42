/*
 * Carries script calls over to the scene rendering's objects, fetched from the context on each
 * call. The fade calls set the voxel rendering flag first and then restart the screen transition,
 * which takes its direction from that flag. The draw calls unpack vectors into plain float arrays
 * and add one entry to the matching object.
 */
#include "ScriptDrawing.h"

#include "Context.h"
#include "Studio.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Studio/Render/BillboardObjects.h"
#include "Studio/Render/PostprocessEffect.h"

#include <algorithm>

namespace ke::studio {

bool VoxelRenderingDisabled = false;

namespace {

// The caller must have set VoxelRenderingDisabled already, since the fade direction is read from
// it. Without a transition effect this returns early: the flag keeps its new value and the switch
// happens with no fade.
void RestartFade(uint32_t type, float duration)
{
  Context& context = GetContext();
  ScreenTransitionEffect* effect = context.mSceneRendering.GetScreenTransition();
  if (!effect) return;
  effect->SetMode(static_cast<int32_t>(type));
  effect->mDuration = duration;
  // The effect follows its developer values when they differ from its state: the new type
  // and duration go there too, or the next frame would put the old ones back.
  KELog::SetValue("Dev/ScreenTransition/FadeType", static_cast<float>(static_cast<int32_t>(type)));
  KELog::SetValue("Dev/ScreenTransition/AnimationDuration", duration);
  // Switching rendering on fades the colour out; switching it off fades it in.
  effect->mReversed = !VoxelRenderingDisabled;
  effect->RestartAnimation(context.mSceneRendering.mBGColor);
}

} // namespace

// Sets the flag alone, without starting a transition.
void Studio::SetVoxelRenderingDisabled(bool on) { VoxelRenderingDisabled = on; }

void EnableRenderingWithFadeEffect(uint32_t type, float duration)
{
  VoxelRenderingDisabled = false;
  RestartFade(type, duration);
}

void DisableRenderingWithFadeEffect(uint32_t type, float duration)
{
  VoxelRenderingDisabled = true;
  RestartFade(type, duration);
}

void ToggleRenderingWithFadeEffect(uint32_t type, float duration)
{
  // Flipped before the fade restarts, so the transition runs in the direction of the new state.
  VoxelRenderingDisabled = !VoxelRenderingDisabled;
  RestartFade(type, duration);
}

void SetOutlineColor(const Vec4f& colour)
{
  if (OutlineEffect* outline = GetContext().mSceneRendering.GetOutline()) {
    const float values[4] = {colour.x, colour.y, colour.z, colour.w};
    // Copies all four components into the effect's own array, so the colour stays set after this
    // call.
    std::copy(values, values + 4, outline->mOutlineColor);
  }
}

void SetHighlightColor(const Vec4f& colour)
{
  if (OutlineEffect* outline = GetContext().mSceneRendering.GetOutline()) {
    const float values[4] = {colour.x, colour.y, colour.z, colour.w};
    std::copy(values, values + 4, outline->mHighlightColor);
  }
}

void SetScreenColor(const Colorf& colour, bool permanent)
{
  if (ScreenColorEffect* effect = GetContext().mSceneRendering.GetScreenColor()) {
    const float values[4] = {colour.r, colour.g, colour.b, colour.a};
    effect->Request(values, permanent);
  }
}

namespace {

// Pi divided by 180: script angles come in degrees and the billboard objects are given radians, so
// 90 becomes about 1.5708.
constexpr float kRadiansPerDegree = 0.017453292f;

// Shared by both sphere calls, which differ only in the object they pass; a null object draws
// nothing.
void AddSphere(SphereSpriteObject* object, const Vec3f& position, float radius, const Vec4f& colour, bool shade)
{
  if (!object) return;
  const float p[3] = {position.x, position.y, position.z};
  const float c[4] = {colour.x, colour.y, colour.z, colour.w};
  object->AddSphere(p, radius, c, shade ? 1 : 0, 1);
}

} // namespace

void DrawPointSpriteSphere(const Vec3f& position, float radius, const Vec4f& colour, bool shade)
{
  AddSphere(GetContext().mSceneRendering.GetPointSpriteSpheres(), position, radius, colour, shade);
}

void DrawBillboardSphere(const Vec3f& position, float radius, const Vec4f& colour, bool shade)
{
  AddSphere(GetContext().mSceneRendering.GetBillboardSpheres(), position, radius, colour, shade);
}

void DrawBillboard(uint32_t atlasIndex, const Vec3f& position, float size, const Vec4f& colour, float angleDeg)
{
  BillboardObject* object = GetContext().mSceneRendering.GetBillboards();
  if (!object) return;
  const float p[3] = {position.x, position.y, position.z};
  const float c[4] = {colour.x, colour.y, colour.z, colour.w};
  object->AddBillboard(atlasIndex, p, size, c, angleDeg * kRadiansPerDegree);
}

void DrawBillboardTexture(const std::shared_ptr<Asset>& texture, const Vec3f& position, float size,
                          const Vec4f& colour, float angleDeg)
{
  if (!texture) return;
  // Loads on first use. A texture whose resource is still empty afterwards is tried again on the
  // next draw call.
  if (!texture->mResource.HasValue()) texture->Load();
  // Checked after the load, because the type is that of the resource held now; anything but a
  // texture draws nothing.
  if (texture->mResource.GetType() != render::Texture::kType) return;
  std::shared_ptr<render::Texture> resource = texture->mResource.AsRef<render::Texture>();
  BillboardTextureObject* object = GetContext().mSceneRendering.GetBillboardTextures();
  if (!resource || !object) return;
  const float p[3] = {position.x, position.y, position.z};
  const float c[4] = {colour.x, colour.y, colour.z, colour.w};
  // The local reference is handed over rather than copied, so resource must not be used after this
  // line.
  object->AddBillboard(std::move(resource), p, size, c, angleDeg * kRadiansPerDegree);
}

} // namespace ke::studio
