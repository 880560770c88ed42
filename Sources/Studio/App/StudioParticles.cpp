// The frame's particle lights and particle drawing: the client scene's systems through
// ParticleDrawing, with the view camera, the studio's objects and the pre-render's
// point-light list.
#include "Context.h"
#include "Studio.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Log/KELog.h"
#include "Render/Backend/Common/LightGrid.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Scene/Particles/Particles.h"
#include "Scene/PointLight.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Render/BillboardObjects.h"
#include "Studio/Render/SceneRendering.h"

#include <algorithm>

namespace ke::studio {

namespace {

// The multiplication makes the order of the halves count: a plain exclusive-or would give {1, 2}
// and {2, 1} the same key. Lookups in mShadowSlots have to use the same folding as the code that
// fills it.
uint64_t FoldId(const uint64_t id[2]) { return id[0] * 0x9E3779B97F4A7C15ull ^ id[1]; }

std::shared_ptr<render::Texture> LinkedTexture(AssetLink link)
{
  if (link.mId.IsEmpty()) return nullptr;
  Asset* asset = link.GetAsset(false);
  if (!asset) return nullptr;
  // Loads on first use, so the first call for a texture may cost more than later ones.
  if (!asset->mResource.HasValue()) asset->Load();
  // Also catches a load that produced no texture, and must come before the typed access below.
  if (asset->mResource.GetType() != render::Texture::kType) return nullptr;
  return asset->mResource.AsRef<render::Texture>();
}

std::shared_ptr<render::Texture> SystemTexture(const scene::Particles& p) { return LinkedTexture(p.texture); }

// Converts the gathered lights one to one, keeping their order, and hands the complete list to the
// pre-render. An empty input is passed on as well, which is how the callers clear the list.
void HandLights(const std::vector<FrameLight>& lights)
{
  std::vector<render::PointLight> out(lights.size());
  for (size_t i = 0; i < lights.size(); ++i) {
    const FrameLight& l = lights[i];
    render::PointLight& o = out[i];
    std::copy(l.position, l.position + 3, o.position);
    o.radius = l.radius;
    std::copy(l.colour, l.colour + 3, o.colour);
    o.inner = l.innerRadius;
    o.falloff = l.falloff;
    o.shadowIndex = l.shadowSlot;
  }
  render::PreRender::Get().scenePassState.pointLights.Update(out);
}

} // namespace

void Studio::UpdateParticleLights()
{
  Context& context = GetContext();
  std::vector<FrameLight>& lights = mRender.lights;
  lights.clear();
  if (!ClientRuns() || !Context::IsClientApp() || !mClient->HasScene()) {
    // Handing over the emptied list matters: a plain return would leave the lights of the last
    // frame with a scene in the pre-render.
    HandLights(lights);
    return;
  }
  render::FrustumPlanes planes;
  render::Frustum::FromCamera(planes, context.mSceneRendering.mViewCamera);
  const Vec3f camera = context.mSceneRendering.mViewCamera.GetPosition();
  // Gives the caster's shadow slot, or -1 when it has none this frame.
  const auto slot = [this](const ShadowCaster& c) {
    const auto it = mShadowSlots.find(FoldId(c.id));
    return it == mShadowSlots.end() ? -1 : int32_t(it->second);
  };
  const uint32_t particleLights =
    mParticles.GatherLights(*mClient, planes, camera, slot, mShadowCasters, lights);
  KELog::SetValue("Particles/Lights", float(particleLights));
  HandLights(lights);
}

void Studio::DrawClientParticles()
{
  Context& context = GetContext();
  SceneRendering& rendering = context.mSceneRendering;
  // Returns before the scope is opened, so its begin and end stay paired. Of the three draw
  // targets only the spheres are required here; the other two are passed on as they are.
  if (!ClientRuns() || !Context::IsClientApp() || !mClient->HasScene() || !rendering.GetBillboardSpheres()) return;
  KELog::ScopeBegin("SUFi/Client Particles Draw");
  render::FrustumPlanes planes;
  render::Frustum::FromCamera(planes, rendering.mViewCamera);
  // Culling is on unless the debug value is set to something other than zero. A value of 1 passes
  // null instead of the frustum planes to Draw.
  const bool culling = KELog::GetValue("Dev/Particles/NoCulling", 0.0f) == 0.0f;
  const ParticleDrawTargets targets{rendering.GetBillboardSpheres(), rendering.GetParticleCubes(),
                                    rendering.GetParticleBillboards(), LinkedTexture(mDefaultParticleTexture)};
  // SystemTexture is passed as a function, so Draw can resolve a system's own texture link itself;
  // the default texture was already resolved into the targets.
  const ParticleDrawCounts counts = mParticles.Draw(*mClient, culling ? &planes : nullptr,
                                                    rendering.mViewCamera.GetPosition(), targets, SystemTexture);
  KELog::SetValue("Particles/Drawn", float(counts.drawn));
  KELog::SetValue("Particles/Culled", float(counts.culled));
  KELog::ScopeEnd("SUFi/Client Particles Draw");
}

} // namespace ke::studio
