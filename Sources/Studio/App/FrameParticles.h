// The client scene's particles as one frame sees them, a part the Studio owns: the active
// systems and point lights collected from the client side each frame, and the sphere sort
// list kept between frames, handed to the particle drawing (ParticleDrawing.h). Only the
// frame thread touches it.
#pragma once

#include "ParticleDrawing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ke::studio {

class ClientSide;

class FrameParticles {
public:
  // The client scene's point lights and particle lights into `lights`; the number of
  // particle lights.
  uint32_t GatherLights(ClientSide& client, const render::FrustumPlanes& planes, const Vec3f& camera,
                        const std::function<int32_t(const ShadowCaster&)>& shadowSlot,
                        std::vector<ShadowCaster>& casters, std::vector<FrameLight>& lights);
  // The client scene's live particles into the studio's objects (planes null: no culling).
  ParticleDrawCounts Draw(ClientSide& client, const render::FrustumPlanes* planes, const Vec3f& camera,
                          const ParticleDrawTargets& targets, const ParticleTextureLookup& texture);

private:
  std::vector<std::shared_ptr<scene::Component>> mActiveParticles;
  std::vector<SphereSortRecord> mSphereSort;
  std::vector<scene::PointLightRecord> mFramePointLights;
};

} // namespace ke::studio
