// The scene's point lights as the renderer keeps them: at most 512 per frame, each packed
// into a 32-byte GPU record, hashed into the shared light grid so that the world driver
// can ask which lights touch an object's box; and the six cube-face matrices of a light
// that casts shadows.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Render/Backend/Common/LightGrid.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ke::render {

inline constexpr uint32_t kMaxPointLights = 512;

// One light as the shaders read it.
struct PointLightRecord
{
  float position[3] = {0.0f, 0.0f, 0.0f};
  float radius = 0.0f;
  uint32_t colour = 0;       // PackRgb9e5
  uint32_t innerFalloff = 0; // half(min(inner, radius)) | half(falloff) << 16
  uint32_t shadowSlot = 0;   // shadow index + 1; 0 for none
  uint32_t reserved = 0;
};
static_assert(sizeof(PointLightRecord) == 32);

// Shared-exponent RGB with 9-bit mantissas and a 5-bit exponent; components clamp to
// [0, 65408].
uint32_t PackRgb9e5(const float colour[3]) noexcept;
// Half-float bits; overflow saturates to the largest finite half, NaN stays NaN.
uint16_t FloatToHalf(float value) noexcept;
PointLightRecord PackPointLight(const PointLight& light) noexcept;

class PointLightGrid
{
public:
  // Keeps the first 512 lights; records of unchanged lights are kept, an unchanged list
  // changes nothing.
  void Update(std::span<const PointLight> lights);
  // The lights touching the box (their spheres reach strictly inside it), in `out`; the
  // count, or -1 with `out` all 0 when more than 32 touch it.
  int32_t QueryBox(const TVector3<float>& boxMin, const TVector3<float>& boxMax,
                   std::array<uint16_t, kMaxObjectLights>& out);

  const std::vector<PointLight>& Lights() const noexcept { return mGrid.lights; }
  const std::vector<PointLightRecord>& Records() const noexcept { return mRecords; }
  const LightGrid& Grid() const noexcept { return mGrid; }
  // Records packed since the grid was made.
  uint64_t PackedRecords() const noexcept { return mPacked; }

private:
  LightGrid mGrid;
  std::vector<PointLightRecord> mRecords;
  std::vector<uint32_t> mStamps; // per light
  uint32_t mQueryStamp = 0;
  uint64_t mPacked = 0;
};

// Faces 0-5: +X, -X, +Y, -Y, +Z, -Z, with +Y up for the side faces and +Z for the others.
TVector3<float> PointShadowFaceDirection(uint32_t face) noexcept;
TVector3<float> PointShadowFaceUp(uint32_t face) noexcept;

// View and square perspective projection of one shadow cube face: near max(range / 1000,
// 0.05), far range. A face above 5 is refused with identity matrices.
void PointShadowFaceMatrices(const TVector3<float>& position, float range, uint32_t face, float tanHalfFov,
                             TMatrix4<float>& view, TMatrix4<float>& projection);

// out = in x B, B mapping clip coordinates -1..1 to texture coordinates 0..1; returns out.
TMatrix4<float>& ApplyShadowBias(TMatrix4<float>& out, const TMatrix4<float>& in) noexcept;

} // namespace ke::render
