/*
 * Packs point lights into compact records, finds the lights that touch a box and builds the
 * matrices for point shadow faces. PointLightGrid::Update keeps the light list, the packed records
 * and the grid in step, repacking only lights that changed; QueryBox then reads that grid and
 * returns light indices. The stamps tie the two together: Update clears them, and each query on a
 * non-empty grid takes the next stamp value. The packing and shadow functions keep no light state.
 */
#include "Render/PreRender/PointLights.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ke::render {

uint32_t PackRgb9e5(const float colour[3]) noexcept
{
  constexpr float kMax = 65408.0f;
  float c[3];
  for (int i = 0; i < 3; ++i) c[i] = colour[i] > 0.0f ? std::min(colour[i], kMax) : 0.0f; // NaN becomes 0
  const float largest = std::max({c[0], c[1], c[2]});
  if (!(largest > 0.0f)) return 0;
  // The exponent puts the largest channel's mantissa in 256 to 511: for 1.0 it is 0, the scale
  // 1/256 and the mantissa 256. The floor of -16 is stored as 0.
  int exponent = std::max(int(std::floor(std::log2(largest))), -16);
  float scale = std::exp2(float(exponent - 8));
  // Rounding can push the mantissa to 512, one more than nine bits hold. 0.9995 at scale 1/512
  // rounds to 512, so the scale doubles and the mantissa becomes 256.
  if (std::floor(largest / scale + 0.5f) >= 512.0f) {
    scale *= 2.0f;
    ++exponent;
  }
  uint32_t bits = uint32_t(std::clamp(exponent + 16, 0, 31)) << 27;
  for (int i = 0; i < 3; ++i) bits |= std::min(uint32_t(std::floor(c[i] / scale + 0.5f)), 511u) << (9 * i);
  return bits;
}

uint16_t FloatToHalf(float value) noexcept
{
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00u;
  const float absolute = std::fabs(value);
  // Large values and infinity saturate at 65504, the largest finite half, so no infinity is
  // written.
  if (absolute >= 65504.0f) return sign | 0x7BFFu;
  if (magnitude >= 0x38800000u) { // 2^-14, the smallest normal half
    // Moves the exponent bias from 127 to 15, a difference of 112: 1.0f, 0x3F800000, becomes
    // 0x3C00. The 13 dropped bits then round to nearest, ties to even.
    uint32_t h = (magnitude >> 13) - (112u << 10);
    const uint32_t dropped = magnitude & 0x1FFFu;
    if (dropped > 0x1000u || (dropped == 0x1000u && (h & 1u))) ++h;
    return sign | uint16_t(std::min(h, 0x7BFFu));
  }
  // Subnormal halves count in steps of 2^-24. A value just under 2^-14 may round up to 1024, which
  // is 0x0400, the smallest normal half, so the carry needs no extra case.
  return sign | uint16_t(std::floor(absolute * 16777216.0f + 0.5f));
}

PointLightRecord PackPointLight(const PointLight& light) noexcept
{
  PointLightRecord r;
  std::copy(light.position, light.position + 3, r.position);
  r.radius = light.radius;
  r.colour = PackRgb9e5(light.colour);
  // The inner distance never exceeds the radius; it takes the low 16 bits and falloff the high 16.
  r.innerFalloff = uint32_t(FloatToHalf(std::min(light.inner, light.radius))) |
                   uint32_t(FloatToHalf(light.falloff)) << 16;
  // Slot 0 means no shadow: any negative index gives 0, and index 3 gives 4.
  r.shadowSlot = uint32_t(std::max(light.shadowIndex, -1) + 1);
  return r;
}

// Lights beyond kMaxPointLights are dropped from the end. Lights are matched by position in the
// list, so removing the first one can repack all that follow.
void PointLightGrid::Update(std::span<const PointLight> lights)
{
  const size_t n = std::min<size_t>(lights.size(), kMaxPointLights);
  std::vector<PointLight>& current = mGrid.lights;
  const size_t old = current.size();
  const auto same = [&](size_t i) { return LightGrid::SameLight(lights[i], current[i]); };
  if (n == old && n != 0) {
    size_t i = 0;
    while (i < n && same(i)) ++i;
    if (i == n) return;
  }
  mRecords.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // Must run before current is overwritten below, since same() compares against the previous
    // list; the i < old test keeps it within that list.
    if (i < old && same(i)) continue;
    mRecords[i] = PackPointLight(lights[i]);
    ++mPacked;
  }
  current.assign(lights.begin(), lights.begin() + n);
  mStamps.assign(n, 0);
  mQueryStamp = 0;
  mGrid.Build();
}

int32_t PointLightGrid::QueryBox(const TVector3<float>& boxMin, const TVector3<float>& boxMax,
                                 std::array<uint16_t, kMaxObjectLights>& out)
{
  // Returns the number of indices written, or -1 when more lights touch than fit; out is then all
  // zeros.
  out.fill(0);
  const size_t n = mGrid.lights.size();
  if (n == 0) return 0;
  // A new stamp value makes marks from earlier queries stale without clearing them. When the
  // counter wraps to 0, old marks could match again, so they are cleared and counting restarts at
  // 1.
  if (++mQueryStamp == 0) {
    std::fill(mStamps.begin(), mStamps.end(), 0);
    mQueryStamp = 1;
  }
  LightQuery query;
  const float lo[3] = {boxMin.x, boxMin.y, boxMin.z}, hi[3] = {boxMax.x, boxMax.y, boxMax.z};
  std::copy(lo, lo + 3, query.boxMin);
  std::copy(hi, hi + 3, query.boxMax);
  query.stamps = mStamps.data();
  query.stamp = mQueryStamp;

  int32_t cellLo[3], cellHi[3];
  int64_t cells = 1;
  for (int a = 0; a < 3; ++a) {
    cellLo[a] = LightGridCell(lo[a]);
    cellHi[a] = LightGridCell(hi[a]);
    // A box covering 2 by 3 by 1 cells gives 6; an inverted axis gives -1. Leaving the loop early
    // keeps the product from overflowing.
    cells = cellHi[a] < cellLo[a] ? -1 : cells * (int64_t(cellHi[a]) - cellLo[a] + 1);
    if (cells < 0 || cells > int64_t(kLightGridMaxCellsPerLight)) break;
  }
  // A large (or inverted) box or few lights: testing every light is cheaper and exact.
  if (cells < 0 || cells > int64_t(kLightGridMaxCellsPerLight) || cells > int64_t(n)) {
    for (uint32_t i = 0; i < n && !query.overflow; ++i) mGrid.AddLightIfTouching(query, i);
  } else {
    for (uint16_t i : mGrid.largeLights) mGrid.AddLightIfTouching(query, i);
    for (int32_t z = cellLo[2]; z <= cellHi[2]; ++z)
      for (int32_t y = cellLo[1]; y <= cellHi[1]; ++y)
        for (int32_t x = cellLo[0]; x <= cellHi[0]; ++x) {
          // Different cells can share a bucket, so its lights are only candidates and still go
          // through the touch test.
          const uint32_t bucket = LightGridCellHash(x, y, z) & (kLightGridFineBuckets - 1);
          for (uint32_t k = mGrid.fineStart[bucket]; k < mGrid.fineStart[bucket + 1]; ++k)
            mGrid.AddLightIfTouching(query, mGrid.fineLights[k]);
        }
  }
  if (query.overflow) return -1;
  for (uint32_t i = 0; i < query.used; ++i) out[i] = query.Slot(i);
  return int32_t(query.used);
}

TVector3<float> PointShadowFaceDirection(uint32_t face) noexcept
{
  static const TVector3<float> kDirection[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  return face < 6 ? kDirection[face] : TVector3<float>(0, 0, 0);
}

TVector3<float> PointShadowFaceUp(uint32_t face) noexcept
{
  // The two Y faces use Z as up, because a Y up vector would be parallel to the view direction and
  // leave LookAt without a side axis.
  static const TVector3<float> kUp[6] = {{0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}};
  return face < 6 ? kUp[face] : TVector3<float>(0, 0, 0);
}

void PointShadowFaceMatrices(const TVector3<float>& position, float range, uint32_t face, float tanHalfFov,
                             TMatrix4<float>& view, TMatrix4<float>& projection)
{
  view = TMatrix4<float>::Identity();
  projection = TMatrix4<float>::Identity();
  if (face >= 6) {
    KE_LOG_ERROR("PointShadowFaceMatrices: face {} out of range (0..5)", face);
    return;
  }
  // Range 100 gives a near plane of 0.1, range 10 the minimum of 0.05. The range must be greater
  // than 0.05, or the depth terms divide by zero or change sign.
  const float nearPlane = std::max(range * 0.001f, 0.05f), farPlane = range;
  projection = TMatrix4<float>(0.0f);
  projection(0, 0) = 1.0f / tanHalfFov;
  projection(1, 1) = 1.0f / tanHalfFov;
  projection(2, 2) = -(farPlane + nearPlane) / (farPlane - nearPlane);
  projection(2, 3) = -1.0f;
  projection(3, 2) = -2.0f * farPlane * nearPlane / (farPlane - nearPlane);
  view = TMatrix4<float>::LookAt(position, position + PointShadowFaceDirection(face), PointShadowFaceUp(face));
}

TMatrix4<float>& ApplyShadowBias(TMatrix4<float>& out, const TMatrix4<float>& in) noexcept
{
  static const TMatrix4<float> kBias = [] {
    TMatrix4<float> b(0.0f);
    // Half scale plus half offset maps -1 to 0, 0 to 0.5 and 1 to 1, from clip range to texture
    // range, depth included.
    b(0, 0) = b(1, 1) = b(2, 2) = 0.5f;
    b(3, 0) = b(3, 1) = b(3, 2) = 0.5f;
    b(3, 3) = 1.0f;
    return b;
  }();
  out = in * kBias;
  return out;
}

} // namespace ke::render
