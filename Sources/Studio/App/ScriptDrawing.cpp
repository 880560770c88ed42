#include "ScriptDrawing.h"

#include "Context.h"
#include "Studio.h"

#include "Core/Asset/Asset.h"
#include "Core/Script/FrameTime.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

#include <algorithm>
#include <cmath>

namespace ke::studio {

bool VoxelRenderingDisabled = false;

namespace {

constexpr float kRadiansPerDegree = 0.017453292f;

// size is the side of the square quad; the entries keep half of its diagonal.
float HalfDiagonal(float size) { return size * 0.5f * std::sqrt(2.0f); }

void RestartFade(uint32_t type, float duration)
{
  Context& context = GetContext();
  ScreenTransitionEffect* effect = context.mSceneRendering.mScreenTransition.get();
  if (!effect) return;
  effect->SetMode(type);
  effect->duration = duration;
  effect->direction = VoxelRenderingDisabled ? 0 : 1;
  effect->RestartAnimation(context.mBGColor, GetAppTime());
}

void AddSphere(SphereObject* object, const Vec3f& position, float radius, const Vec4f& colour, bool shade)
{
  if (!object) return;
  object->Add(SphereEntry{{position.x, position.y, position.z}, radius, {colour.x, colour.y, colour.z, colour.w},
                          shade ? 1u : 0u},
              1);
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
  if (OutlineEffect* outline = GetContext().mSceneRendering.mOutline.get()) {
    const float values[4] = {colour.x, colour.y, colour.z, colour.w};
    std::copy(values, values + 4, outline->outlineColour);
  }
}

void SetHighlightColor(const Vec4f& colour)
{
  if (OutlineEffect* outline = GetContext().mSceneRendering.mOutline.get()) {
    const float values[4] = {colour.x, colour.y, colour.z, colour.w};
    std::copy(values, values + 4, outline->highlightColour);
  }
}

void DrawPointSpriteSphere(const Vec3f& position, float radius, const Vec4f& colour, bool shade)
{
  AddSphere(GetContext().mSceneRendering.mPointSpriteSpheres.get(), position, radius, colour, shade);
}

void DrawBillboardSphere(const Vec3f& position, float radius, const Vec4f& colour, bool shade)
{
  AddSphere(GetContext().mSceneRendering.mBillboardSpheres.get(), position, radius, colour, shade);
}

void DrawBillboard(uint32_t atlasIndex, const Vec3f& position, float size, const Vec4f& colour, float angleDeg)
{
  BillboardObject* object = GetContext().mSceneRendering.mBillboards.get();
  if (!object) return;
  const float radians = angleDeg * kRadiansPerDegree;
  object->entries.push_back(BillboardEntry{{position.x, position.y, position.z}, atlasIndex, HalfDiagonal(size),
                                           std::sin(radians), std::cos(radians), 0.0f,
                                           {colour.x, colour.y, colour.z, colour.w}});
}

void DrawBillboardTexture(const std::shared_ptr<Asset>& texture, const Vec3f& position, float size,
                          const Vec4f& colour, float angleDeg)
{
  if (!texture) return;
  if (!texture->mResource.HasValue()) texture->Load();
  if (texture->mResource.GetType() != render::Texture::kType) return;
  std::shared_ptr<render::Texture> resource = texture->mResource.AsRef<render::Texture>();
  if (!resource) return;
  BillboardTextureObject* object = GetContext().mSceneRendering.mBillboardTextures.get();
  if (!object) return;
  const float radians = angleDeg * kRadiansPerDegree;
  object->entries.push_back(BillboardTextureEntry{std::move(resource), {position.x, position.y, position.z}, 0.0f,
                                                  HalfDiagonal(size), std::sin(radians), std::cos(radians), 0.0f,
                                                  {colour.x, colour.y, colour.z, colour.w}});
}

} // namespace ke::studio
