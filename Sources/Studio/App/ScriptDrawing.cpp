#include "ScriptDrawing.h"

#include "Context.h"
#include "Studio.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Studio/Render/PostprocessEffect.h"

#include <algorithm>

namespace ke::studio {

bool VoxelRenderingDisabled = false;

namespace {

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
  VoxelRenderingDisabled = !VoxelRenderingDisabled;
  RestartFade(type, duration);
}

void SetOutlineColor(const Vec4f& colour)
{
  if (OutlineEffect* outline = GetContext().mSceneRendering.GetOutline()) {
    const float values[4] = {colour.x, colour.y, colour.z, colour.w};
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

// The sphere sprite and billboard objects take these calls once they exist in their slots
// (0, 1, 3 and 4); until then there is nothing to draw them with.
void DrawPointSpriteSphere(const Vec3f&, float, const Vec4f&, bool) {}

void DrawBillboardSphere(const Vec3f&, float, const Vec4f&, bool) {}

void DrawBillboard(uint32_t, const Vec3f&, float, const Vec4f&, float) {}

void DrawBillboardTexture(const std::shared_ptr<Asset>&, const Vec3f&, float, const Vec4f&, float) {}

} // namespace ke::studio
