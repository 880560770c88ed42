/*
 * Shades a demo voxel from a list of lights. KmDemoShadeVoxel draws jitter for each light it
 * considers, weights the light by a jittered normal and by shadow-map visibility, adds ambient,
 * then blends the sum towards a far colour by distance. The height-map lookup is a separate query
 * built like the shadow one: both return a squared 0 to 1 factor, or -1 when the map has no
 * answer. The jitter state is advanced by every draw, so results depend on the order of calls.
 */
#include "KmDemoShading.h"

#include "km_t/KmRandTable.h"

#include <algorithm>
#include <cmath>

TVector3<float>& _DemoColorFalloff::Blend(const _DemoColorFalloff& f, TVector3<float>& out,
                                          const TVector3<float>& point, const TVector3<float>& a,
                                          const TVector3<float>& b)
{
  const float p[3] = {point.x, point.y, point.z};
  float u = 0.0f;
  for (int i = 0; i < 3; ++i) {
    // Offsets are scaled per axis, so u is the squared distance inside an ellipsoid and reaches 1
    // at its surface.
    const float e = std::fabs(p[i] - f.centre[i]) * f.inverseRadius[i];
    u += e * e;
  }
  u = std::min(u, 1.0f);
  // Halving the exponent makes up for u being squared, which saves a square root. With exponent 2,
  // strength 0.5 and a point at half radius, u is 0.25 and w is 0.125.
  const float w = std::pow(u, f.exponent * 0.5f) * f.strength;
  out = {a.x * (1 - w) + b.x * w, a.y * (1 - w) + b.y * w, a.z * (1 - w) + b.z * w};
  return out;
}

namespace {

// Float to int with the range of int32, NaN as 0: map coordinates come from
// caller matrices and must not overflow the conversion.
inline int32_t ToInt(float v)
{
  if (!(v == v)) return 0;
  // The bound is the largest float below 2^31; INT_MAX itself would round up to 2^31 as a float
  // and overflow the cast.
  return int32_t(std::clamp(v, -2147483520.0f, 2147483520.0f));
}

} // namespace

float _DemoHeightMap::Coverage(const _DemoHeightMap& map, const TVector3<int>& point, uint32_t level, float softness)
{
  const float* m = map.transform;
  const float px = float(point.x), py = float(point.y), pz = float(point.z);
  // The translation sits in elements 12 to 14 here, whereas the shadow matrix keeps it in 3, 7 and
  // 11.
  const float mx = m[0] * px + m[4] * py + m[8] * pz + m[12];
  const float my = m[1] * px + m[5] * py + m[9] * pz + m[13];
  const float mz = m[2] * px + m[6] * py + m[10] * pz + m[14];
  // Eight fraction bits: mx 3.25 gives U 832, hence cell 3 and weight 0.25. The shadow map's
  // matrix must deliver this scale itself.
  const int32_t U = ToInt(mx * 256.0f), V = ToInt(my * 256.0f);
  const int32_t i = U >> 8, j = V >> 8;
  const float fu = float(U & 255) / 256.0f, fv = float(V & 255) / 256.0f;
  const int64_t h = int64_t(ToInt(mz * 256.0f) >> 8) - int64_t(level) * map.levelStep;
  if (!map.heights || map.width < 2 || map.depth < 2 || uint32_t(i) >= uint32_t(map.width - 1) ||
      uint32_t(j) >= uint32_t(map.depth - 1))
    return -1.0f;
  const int16_t* row = map.heights + int64_t(j) * map.rowStride + i;
  const float c00 = row[0], c10 = row[1], c01 = row[map.width], c11 = row[map.width + 1];
  // Without softness each corner is tested first and the 0 or 1 results are blended, so half the
  // weight covered gives 0.5, squared to 0.25. The soft path blends the heights first and then
  // ramps over the difference.
  if (softness <= 0.0f) {
    auto below = [h](float c) { return float(h) <= c ? 1.0f : 0.0f; };
    const float v = ((1 - fu) * below(c00) + fu * below(c10)) * (1 - fv) + ((1 - fu) * below(c01) + fu * below(c11)) * fv;
    return v * v;
  }
  const float H = (c10 * fu + c00 * (1 - fu)) * (1 - fv) + (c11 * fu + c01 * (1 - fu)) * fv;
  const float t = (float(h) - H) * softness * map.softnessScale;
  const float c = t < 0 ? 0.0f : std::min(t, 1.0f);
  return (1 - c) * (1 - c);
}

float _DemoShadowMap::Sample(const _DemoShadowMap& map, const TVector3<int>& p, uint32_t level, float softness)
{
  const float* m = map.matrix;
  const float px = float(p.x), py = float(p.y), pz = float(p.z);
  const int32_t U = ToInt(m[0] * px + m[1] * py + m[2] * pz + m[3]);
  const int32_t V = ToInt(m[4] * px + m[5] * py + m[6] * pz + m[7]);
  const float depth = m[8] * px + m[9] * py + m[10] * pz + m[11] - map.biasPerLevel * float(level);
  const int32_t i = U >> 8, j = V >> 8;
  // The unsigned casts turn negative indices into huge ones, so one comparison rejects both sides.
  // The last column and row are excluded because the blend also reads the next texel each way.
  if (!map.depths || map.width < 2 || map.height < 2 || uint32_t(i) >= uint32_t(map.width - 1) ||
      uint32_t(j) >= uint32_t(map.height - 1))
    return -1.0f;
  const float fu = float(U & 255) / 256.0f, fv = float(V & 255) / 256.0f;
  const uint16_t* row = map.depths + int64_t(j) * map.width + i;
  const float d00 = row[0], d10 = row[1], d01 = row[map.width], d11 = row[map.width + 1];
  if (softness <= 0.0f) {
    auto lit = [depth](float d) { return depth <= d ? 1.0f : 0.0f; };
    const float v = ((1 - fu) * lit(d00) + fu * lit(d10)) * (1 - fv) + ((1 - fu) * lit(d01) + fu * lit(d11)) * fv;
    return v * v;
  }
  const float D = ((1 - fu) * d00 + fu * d10) * (1 - fv) + ((1 - fu) * d01 + fu * d11) * fv;
  // A point no deeper than the blended depth gets 1; beyond it the result falls to 0 as t reaches
  // 1, with t 0.5 giving 0.25.
  const float t = std::clamp((depth - D) * softness * map.softScale, 0.0f, 1.0f);
  return (1 - t) * (1 - t);
}

// Cycles through the first period entries of the table: period 3 from counter 0 yields entries 0,
// 1, 2, 0, 1. A zero period returns entry 0 once and then becomes 4007, so zeroed state starts
// itself.
float KmDemoJitter::Draw()
{
  float j;
  if (counter < period) {
    j = _KmRandTable::sFloats[counter & 4095u];
    ++counter;
  } else {
    j = _KmRandTable::sFloats[0];
    counter = 1;
  }
  if (period == 0) period = 4007;
  return j;
}

void KmDemoShadeVoxel(const _KmVPlotterHead::LodRecord& record, TVector3<float>& out, const _DemoLightSet& lights,
                      const TVector3<float>& albedo, const TVector3<int>& position0, const TVector3<int>& position1,
                      const TVector3<float>& normal0, const TVector3<float>& normal1, KmDemoJitter& jitter,
                      bool useNormal, bool useShadows, float softness)
{
  const uint32_t level = record.VoxelShift();
  double D[3] = {0, 0, 0};
  for (int32_t e = 0; e < lights.count && lights.entries; ++e) {
    const _DemoLightSet::Entry& light = lights.entries[e];
    // The first entry with bit 0 clear ends the list, so active lights must be packed at the
    // front.
    if (!(light.flags & 1u)) break;
    if (record.altLight && !(light.flags & 4u)) continue;
    const float* colour = record.altLight ? light.altColour : light.colour;
    // Both values are drawn before the facing and shadow tests, so a light that is turned away
    // uses up as many as a lit one.
    const float j1 = jitter.Draw();
    const float j2 = jitter.Draw();
    double w = 1.0;
    if (useNormal) {
      const float n[3] = {normal1.x * j1 + normal0.x * (1 - j1), normal1.y * j1 + normal0.y * (1 - j1),
                          normal1.z * j1 + normal0.z * (1 - j1)};
      // The minus sign means direction points from the light towards the scene. The blended normal
      // is not renormalised, so its length scales the weight.
      w = -(double(n[0]) * light.direction[0] + double(n[1]) * light.direction[1] + double(n[2]) * light.direction[2]);
      if (w <= 0) continue;
    }
    double v = 1.0;
    if (useShadows && light.shadowMapCount > 0 && light.shadowMaps) {
      const TVector3<int> p{int32_t(std::trunc(float(position0.x) * (1 - j2) + float(position1.x) * j2)),
                            int32_t(std::trunc(float(position0.y) * (1 - j2) + float(position1.y) * j2)),
                            int32_t(std::trunc(float(position0.z) * (1 - j2) + float(position1.z) * j2))};
      // Coarser voxels start at a later map: level 5 with offset 2 and three maps starts at index
      // 2. The search moves on while a map has no depths or does not contain the point; if none
      // answers, v stays 1 and the light is unshadowed.
      const int32_t k0 = std::clamp(int32_t(level) - light.levelOffset, 0, light.shadowMapCount - 1);
      for (int32_t k = k0; k < light.shadowMapCount; ++k) {
        const _DemoShadowMap& map = light.shadowMaps[k];
        if (!map.depths) continue;
        const float s = _DemoShadowMap::Sample(map, p, 1, softness);
        if (s >= 0) {
          v = std::fabs(s);
          break;
        }
      }
    }
    const float a[3] = {albedo.x, albedo.y, albedo.z};
    for (int c = 0; c < 3; ++c) D[c] += w * v * double(a[c]) * double(colour[c]);
  }
  // Ambient comes from entry 0 alone, even when that entry's flags keep it out of the loop.
  const float* ambient = lights.entries ? lights.entries[0].ambient : nullptr;
  const float amb[3] = {ambient ? ambient[0] : 0.0f, ambient ? ambient[1] : 0.0f, ambient ? ambient[2] : 0.0f};
  const TVector3<float> S{float(double(amb[0]) * albedo.x + D[0]), float(double(amb[1]) * albedo.y + D[1]),
                          float(double(amb[2]) * albedo.z + D[2])};
  const TVector3<float> far{lights.farColour[0], lights.farColour[1], lights.farColour[2]};
  _DemoColorFalloff::Blend(lights.falloff, out,
                           {float(position0.x), float(position0.y), float(position0.z)}, S, far);
  // Clamping comes after the falloff, so a surface brighter than 1 keeps its excess while it is
  // blended with the far colour.
  out = {std::clamp(out.x, 0.0f, 1.0f), std::clamp(out.y, 0.0f, 1.0f), std::clamp(out.z, 0.0f, 1.0f)};
}
