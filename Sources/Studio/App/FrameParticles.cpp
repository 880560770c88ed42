/*
 * Collects the client scene's point lights and active particle systems into vectors kept as
 * members, then hands them to the free functions that gather the frame's lights and draw the
 * particles.
 */
#include "FrameParticles.h"

#include "Studio/Client/ClientSide.h"

namespace ke::studio {

uint32_t FrameParticles::GatherLights(ClientSide& client, const render::FrustumPlanes& planes, const Vec3f& camera,
                                      const std::function<int32_t(const ShadowCaster&)>& shadowSlot,
                                      std::vector<ShadowCaster>& casters, std::vector<FrameLight>& lights)
{
  client.CollectPointLights(mFramePointLights);
  client.CollectActiveParticles(mActiveParticles);
  return GatherFrameLights(mFramePointLights, mActiveParticles, planes, camera, shadowSlot, casters, lights);
}

ParticleDrawCounts FrameParticles::Draw(ClientSide& client, const render::FrustumPlanes* planes, const Vec3f& camera,
                                        const ParticleDrawTargets& targets, const ParticleTextureLookup& texture)
{
  // Collected again here, so that drawing does not depend on GatherLights having run first.
  client.CollectActiveParticles(mActiveParticles);
  return DrawParticleSystems(mActiveParticles, planes, camera, targets, texture, mSphereSort);
}

} // namespace ke::studio
