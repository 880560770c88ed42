// The client's particle drawing and particle lights, apart from the shell so that tests
// and benchmarks drive them directly: the live particles of the client scene's systems
// become entries of the studio's sphere, cube and particle-quad objects (culled against
// the view, spheres sorted far to near), and their lights join the scene's point lights
// in the frame's light list (at most 128 particle lights, 512 lights in all).
#pragma once

#include "Render/PreRender/Resources/FrustumPlanes.h"
#include "Scene/PointLight.h"
#include "StudioRender.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ke::render {
class Texture;
}

namespace ke::scene {
class Component;
class Particles;
} // namespace ke::scene

namespace ke::studio {

class SphereSpriteObject;
class ParticleCubeObject;
class ParticleBillboardObject;

struct ParticleDrawTargets {
  SphereSpriteObject* spheres = nullptr; // required: nothing is drawn without it
  ParticleCubeObject* cubes = nullptr;
  ParticleBillboardObject* quads = nullptr;
  // The default particle texture 'Stretched' systems without one of their own are drawn
  // with; null when its asset is not there, and the quad object's built-in streak stands
  // in for it.
  std::shared_ptr<render::Texture> defaultTexture;
};

struct SphereSortRecord {
  float distanceSqr;
  uint32_t system;
  uint32_t particle;
};

struct ParticleDrawCounts {
  uint32_t drawn = 0;
  uint32_t culled = 0;
};

// A system's own texture, or null when it has none (or it is not loaded as a texture).
using ParticleTextureLookup = std::function<std::shared_ptr<render::Texture>(const scene::Particles&)>;

inline constexpr uint32_t kMaxParticleLights = 128;

// planes null: no culling. `sortList` is scratch kept by the caller between frames.
ParticleDrawCounts DrawParticleSystems(const std::vector<std::shared_ptr<scene::Component>>& systems,
                                       const render::FrustumPlanes* planes, const Vec3f& camera,
                                       const ParticleDrawTargets& targets, const ParticleTextureLookup& texture,
                                       std::vector<SphereSortRecord>& sortList);

// The scene's lights (with their shadow casters and slots), then up to 128 particle lights
// of the systems whose light reach meets the view, into `lights`; past 512 the lights
// nearest the view are kept. Returns the number of particle lights.
uint32_t GatherFrameLights(const std::vector<scene::PointLightRecord>& sceneLights,
                           const std::vector<std::shared_ptr<scene::Component>>& systems,
                           const render::FrustumPlanes& planes, const Vec3f& camera,
                           const std::function<int32_t(const ShadowCaster&)>& shadowSlot,
                           std::vector<ShadowCaster>& casters, std::vector<FrameLight>& lights);

// Keeps the 512 lights with the smallest (distance - radius, plus 1e9 outside the view),
// by ascending key; a list of 512 or fewer stays as it is.
void LimitFrameLights(std::vector<FrameLight>& lights, const render::FrustumPlanes& planes, const Vec3f& camera);

} // namespace ke::studio
