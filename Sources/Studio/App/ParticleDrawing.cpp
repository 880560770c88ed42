/*
 * Each particle system takes one drawing path: cubes, stretched quads, billboards, or spheres when
 * the wanted object or texture is missing. Cubes and quads are handed to their objects at once, in
 * system order, while spheres first go into a sort list and are added after the last system.
 * Lights are gathered separately: scene lights, then particle lights, then a cut to the frame's
 * limit. Every component passed in must be a Particles, because the casts are unchecked.
 */
#include "ParticleDrawing.h"

#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Scene/Particles/Particles.h"
#include "Scene/PointLight.h"
#include "Studio/Render/BillboardObjects.h"

#include <algorithm>
#include <cmath>

namespace ke::studio {

namespace {

// A NaN position would give a NaN distance, which breaks the strict ordering std::sort needs.
bool Finite(const Vec3f& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void ToArray(const Vec3f& v, float out[3])
{
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

void ToArray(const TVector4<float>& v, float out[4])
{
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
  out[3] = v.w;
}

// The particle's flipbook cell when the flipbook has two or more cells, else the whole texture.
void Rect(const scene::Particles& p, uint32_t i, float out[4])
{
  // A 4 by 1 flipbook gives 4 and uses a cell; 1 by 1, or a zero in either count, stays below 2
  // and uses the whole texture.
  if (uint32_t(p.flipbookColumns) * p.flipbookRows >= 2) {
    p.GetFlipbookFrameUV(p.GetFlipbookFrame(i), out);
    return;
  }
  out[0] = out[1] = 0;
  out[2] = out[3] = 1;
}

// With null planes nothing counts as outside, so callers need no check of their own.
bool Outside(const render::FrustumPlanes* planes, const Vec3f& centre, float radius)
{
  return planes && !render::Frustum::IntersectsSphere(*planes, centre, radius);
}

} // namespace

ParticleDrawCounts DrawParticleSystems(const std::vector<std::shared_ptr<scene::Component>>& systems,
                                       const render::FrustumPlanes* planes, const Vec3f& camera,
                                       const ParticleDrawTargets& targets, const ParticleTextureLookup& texture,
                                       std::vector<SphereSortRecord>& sortList)
{
  ParticleDrawCounts counts;
  // Cleared before the early return, so no indices from an earlier frame's systems remain.
  sortList.clear();
  if (!targets.spheres) return counts;
  for (uint32_t s = 0; s < systems.size(); ++s) {
    const auto& p = static_cast<const scene::Particles&>(*systems[s]);
    const scene::ParticlePool& pool = p.pool;
    const uint32_t n = pool.count;
    if (n == 0) continue;
    if (planes) {
      // The margin is three times boundsRadius on each side: with 0.5, an x range of 0 to 10 is
      // tested as -1.5 to 11.5. A system that misses the view counts all its particles as culled.
      const float m = 1.5f * p.boundsRadius * 2.0f;
      const Vec3f lo{p.boundsMin.x - m, p.boundsMin.y - m, p.boundsMin.z - m};
      const Vec3f hi{p.boundsMax.x + m, p.boundsMax.y + m, p.boundsMax.z + m};
      if (!render::Frustum::IntersectsBox(*planes, lo, hi)) {
        counts.culled += n;
        continue;
      }
    }
    // Runs add for the particles with a finite position and counts the result, so a particle that
    // reaches this loop ends up in exactly one of drawn or culled. add returns false for a culled
    // particle.
    auto each = [&](auto&& add) {
      for (uint32_t i = 0; i < n; ++i) {
        const Vec3f at = p.GetDrawPosition(i);
        if (!Finite(at)) {
          ++counts.culled;
          continue;
        }
        if (add(i, at)) ++counts.drawn;
        else ++counts.culled;
      }
    };

    if (p.renderMode == scene::ParticleRenderMode::Cube && targets.cubes) {
      each([&](uint32_t i, const Vec3f& at) {
        const float size = pool.size[i];
        if (Outside(planes, at, 0.75f * size)) return false;
        const float half = pool.rotation[i] * 0.5f;
        const float sine = std::sin(half);
        const Vec3f& axis = pool.axis[i];
        // Axis and angle become a quaternion in x, y, z, w order, with the angle in radians. Half
        // a turn about (0, 0, 1) gives about (0, 0, 1, 0). The result has unit length only if the
        // axis has.
        const float q[4] = {axis.x * sine, axis.y * sine, axis.z * sine, std::cos(half)};
        float centre[3], colour[4];
        ToArray(at, centre);
        ToArray(pool.color[i], colour);
        targets.cubes->AddCube(centre, size, colour, q);
        return true;
      });
      continue;
    }

    // Looked up once per system, not per particle; an empty lookup function counts as no texture.
    std::shared_ptr<render::Texture> own = texture ? texture(p) : nullptr;
    if (p.renderMode == scene::ParticleRenderMode::Stretched && targets.quads) {
      std::shared_ptr<render::Texture> t = own;
      float tail = -1.0f;
      if (!t) {
        t = targets.defaultTexture ? targets.defaultTexture : targets.quads->GetStreakTexture();
        tail = p.stretchTail;
      }
      // With no own, default or streak texture, the system falls through to the spheres below.
      if (t) {
        each([&](uint32_t i, const Vec3f& at) {
          const float size = pool.size[i];
          const TVector3<float> v = p.GetStretchVector(i);
          // The test sphere is centred halfway along the stretch vector to cover head and tail: a
          // length of 4 and size 1 give radius 2.75.
          if (Outside(planes, at + v * 0.5f, v.Length() * 0.5f + 0.75f * size)) return false;
          float head[3], stretch[3], colour[4], rect[4];
          ToArray(at, head);
          ToArray(v, stretch);
          ToArray(pool.color[i], colour);
          Rect(p, i, rect);
          targets.quads->AddStretchedParticle(t, uint8_t(p.blendMode), head, stretch, size, colour, rect,
                                              p.softDistance, tail);
          return true;
        });
        continue;
      }
    }

    if (p.renderMode == scene::ParticleRenderMode::Billboard && targets.quads && own) {
      each([&](uint32_t i, const Vec3f& at) {
        const float size = pool.size[i];
        if (Outside(planes, at, 0.75f * size)) return false;
        float centre[3], colour[4], rect[4];
        ToArray(at, centre);
        ToArray(pool.color[i], colour);
        Rect(p, i, rect);
        targets.quads->AddBillboardParticle(own, uint8_t(p.blendMode), centre, size, colour, pool.rotation[i], rect,
                                            p.softDistance);
        return true;
      });
      continue;
    }

    // Spheres: every other case, a Billboard or Stretched system whose object or texture
    // is missing included.
    each([&](uint32_t i, const Vec3f& at) {
      if (Outside(planes, at, 0.75f * pool.size[i])) return false;
      // Squared distance gives the same order without a square root. The indices are resolved
      // again after sorting, so systems and their pools must not change in between.
      sortList.push_back({(at - camera).SqrLength(), s, i});
      return true;
    });
  }

  // All systems are sorted together, so spheres of overlapping systems interleave by distance. The
  // order of equal distances is unspecified.
  std::sort(sortList.begin(), sortList.end(),
            [](const SphereSortRecord& a, const SphereSortRecord& b) { return a.distanceSqr > b.distanceSqr; });
  for (const SphereSortRecord& r : sortList) {
    const auto& p = static_cast<const scene::Particles&>(*systems[r.system]);
    float centre[3], colour[4];
    ToArray(p.GetDrawPosition(r.particle), centre);
    ToArray(p.pool.color[r.particle], colour);
    targets.spheres->AddSphere(centre, p.pool.size[r.particle] * 0.5f, colour, 1, 1);
  }
  return counts;
}

// The returned count is taken before the final limit, so fewer particle lights may remain in the
// list. The casters are not trimmed by that limit either.
uint32_t GatherFrameLights(const std::vector<scene::PointLightRecord>& sceneLights,
                           const std::vector<std::shared_ptr<scene::Component>>& systems,
                           const render::FrustumPlanes& planes, const Vec3f& camera,
                           const std::function<int32_t(const ShadowCaster&)>& shadowSlot,
                           std::vector<ShadowCaster>& casters, std::vector<FrameLight>& lights)
{
  lights.clear();
  casters.clear();
  for (const scene::PointLightRecord& r : sceneLights) {
    // Written as negated comparisons so that NaN is rejected along with zero and negative values.
    if (!(r.intensity > 0) || !(r.radius > 0)) continue;
    FrameLight l;
    std::copy(r.worldPos, r.worldPos + 3, l.position);
    l.radius = r.radius;
    // Intensity is folded into the colour: 0.5 at intensity 4 becomes 2.
    l.colour[0] = r.color.r * r.intensity;
    l.colour[1] = r.color.g * r.intensity;
    l.colour[2] = r.color.b * r.intensity;
    l.innerRadius = r.inner;
    l.falloff = r.falloff;
    if (r.shadows) {
      ShadowCaster c;
      c.id[0] = r.componentUid.first;
      c.id[1] = r.componentUid.second;
      c.position = {r.worldPos[0], r.worldPos[1], r.worldPos[2]};
      c.radius = r.radius;
      casters.push_back(c);
      l.shadowSlot = shadowSlot ? shadowSlot(c) : -1;
    }
    lights.push_back(l);
  }

  std::vector<scene::ParticleLight> particleLights;
  for (const auto& c : systems) {
    // Stopping here also keeps the remaining room passed to CollectLights at 1 or more: with 100
    // lights collected, the next system is offered 28.
    if (particleLights.size() >= kMaxParticleLights) break;
    const auto& p = static_cast<const scene::Particles&>(*c);
    const float reach = p.GetLightReach();
    if (!(reach > 0) || p.pool.count == 0) continue;
    const Vec3f lo{p.boundsMin.x - reach, p.boundsMin.y - reach, p.boundsMin.z - reach};
    const Vec3f hi{p.boundsMax.x + reach, p.boundsMax.y + reach, p.boundsMax.z + reach};
    if (!render::Frustum::IntersectsBox(planes, lo, hi)) continue;
    p.CollectLights(particleLights, kMaxParticleLights - uint32_t(particleLights.size()));
  }
  if (particleLights.size() > kMaxParticleLights) particleLights.resize(kMaxParticleLights);
  for (const scene::ParticleLight& pl : particleLights) {
    FrameLight l;
    ToArray(pl.position, l.position);
    l.radius = pl.radius;
    std::copy(pl.color, pl.color + 3, l.colour);
    l.innerRadius = pl.inner;
    l.falloff = pl.falloff;
    lights.push_back(l);
  }
  LimitFrameLights(lights, planes, camera);
  return uint32_t(particleLights.size());
}

void LimitFrameLights(std::vector<FrameLight>& lights, const render::FrustumPlanes& planes, const Vec3f& camera)
{
  if (lights.size() <= kMaxFrameLights) return;
  std::vector<std::pair<float, uint32_t>> keys(lights.size());
  for (uint32_t i = 0; i < lights.size(); ++i) {
    const FrameLight& l = lights[i];
    const Vec3f at{l.position[0], l.position[1], l.position[2]};
    // The distance to the edge of the light's reach, negative when the camera is inside it. A
    // light of radius 10 at distance 12 gets 2 and beats one of radius 1 at distance 5, which gets
    // 4.
    float key = (at - camera).Length() - l.radius;
    // Lights out of view rank behind those in view but still fill spare places.
    if (!render::Frustum::IntersectsSphere(planes, at, l.radius)) key += 1e9f;
    // A NaN key sorts last, so that the comparison stays a strict order.
    keys[i] = {std::isnan(key) ? INFINITY : key, i};
  }
  // The early return guarantees more entries than the limit, which partial_sort needs here. Equal
  // keys fall back to the lower index, so the choice is repeatable.
  std::partial_sort(keys.begin(), keys.begin() + kMaxFrameLights, keys.end());
  std::vector<FrameLight> kept;
  kept.reserve(kMaxFrameLights);
  for (size_t k = 0; k < kMaxFrameLights; ++k) kept.push_back(lights[keys[k].second]);
  lights.swap(kept);
}

} // namespace ke::studio
