// The bodies of the client's immediate drawing and fade script functions: each turns its
// arguments into an entry of one of the scene rendering's objects (doing nothing while
// that object does not exist) or switches voxel rendering with a screen transition.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>

namespace ke {
class Asset;
}

namespace ke::studio {

// Set while a script has switched voxel rendering off; the frame rendering then locks the
// scene passes' material binding. Only the fade calls change it.
extern bool VoxelRenderingDisabled;

void EnableRenderingWithFadeEffect(uint32_t type, float duration);
void DisableRenderingWithFadeEffect(uint32_t type, float duration);
void ToggleRenderingWithFadeEffect(uint32_t type, float duration);
void SetOutlineColor(const Vec4f& colour);
void SetHighlightColor(const Vec4f& colour);
// colour is the script's colour with its alpha already turned into 1 - alpha.
void SetScreenColor(const Colorf& colour, bool permanent);
void DrawPointSpriteSphere(const Vec3f& position, float radius, const Vec4f& colour, bool shade);
void DrawBillboardSphere(const Vec3f& position, float radius, const Vec4f& colour, bool shade);
void DrawBillboard(uint32_t atlasIndex, const Vec3f& position, float size, const Vec4f& colour, float angleDeg);
// The binding has checked that the asset is a Texture asset.
void DrawBillboardTexture(const std::shared_ptr<Asset>& texture, const Vec3f& position, float size,
                          const Vec4f& colour, float angleDeg);

} // namespace ke::studio
