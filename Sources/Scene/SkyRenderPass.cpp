// The sky render pass: asset and material, the sun and look vectors, the cube-map and
// shader skies, the display bindings of a procedural sky and the per-frame draw.
#include "Scene/SkyRenderPass.h"

#include "Core/Asset/Asset.h"
#include "Core/KEAny.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ke::scene {

namespace {

// Keeps the sky's asset, display material and source up to date and draws the sky as one cube per
// frame. SetAsset drops what the previous asset left and marks the source dirty. Render then runs
// RefreshMaterial, ResolveSource and DrawSkyCube in that order, because ResolveSource writes its
// overrides into the material that RefreshMaterial picked. A changed asset revision or effect
// reload count also sets sourceDirty, so edits reach the sky without a new SetAsset. Render also
// offers the shown cube for reflections when the display shows it unaltered.
constexpr float kRadPerDeg = 0.017453292f;

// The sky cube, two triangles a face: -Z, -X, +X, +Z, +Y, -Y.
constexpr float kCube[36][3] = {
    {-1, 1, -1}, {-1, -1, -1}, {1, -1, -1}, {1, -1, -1}, {1, 1, -1},  {-1, 1, -1},
    {-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, -1}, {-1, 1, 1},  {-1, -1, 1},
    {1, -1, -1}, {1, -1, 1},   {1, 1, 1},   {1, 1, 1},   {1, 1, -1},  {1, -1, -1},
    {-1, -1, 1}, {-1, 1, 1},   {1, 1, 1},   {1, 1, 1},   {1, -1, 1},  {-1, -1, 1},
    {-1, 1, -1}, {1, 1, -1},   {1, 1, 1},   {1, 1, 1},   {-1, 1, 1},  {-1, 1, -1},
    {-1, -1, -1}, {-1, -1, 1}, {1, -1, -1}, {1, -1, -1}, {-1, -1, 1}, {1, -1, 1},
};

// A handle without an owner reports state 0, which IsReady treats as not ready.
uint32_t StateOf(const render::ResourceHandle& h)
{
  return h.GetOwner() ? h.GetOwner()->GetState(h.GetId()) : 0;
}

void ResetEnvironmentLighting()
{
  if (auto* env = render::EnvironmentLighting::GetInstance()) env->Reset();
}

// True as soon as a load has been requested, not when it has finished, so callers that test it
// every frame do not ask again. IsReady answers whether the texture can be bound.
bool IsLoaded(const render::SkyboxTexture& t) { return t.loadRequested || t.hasImage; }
bool IsReady(const render::SkyboxTexture& t) { return t.texture.IsValid() && StateOf(t.texture) == 2; }

} // namespace

// One function-local instance, created on the first call and returned by reference, so a change
// made through it is seen by later callers.
SkyBakeOptions& GetSkyBakeOptions()
{
  static SkyBakeOptions options;
  return options;
}

SkyReflectionSource& GetSkyReflectionSource()
{
  static SkyReflectionSource source;
  return source;
}

int64_t SkyRenderPass::SteadyNanoseconds()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SkyRenderPass::SkyRenderPass()
{
  name = "SkyRenderPass";
  enabled = 1;
}

SkyRenderPass::~SkyRenderPass()
{
  for (SkyBakeTarget& t : targets) ReleaseBakeTarget(t);
  bakeSampler.Release();
  proceduralMaterial.reset();
  asset.reset();
}

// Built on first use. The stream is added once and the upload is tracked apart from it, so if the
// upload fails the next call finds the stream in place and retries only the upload. Callers must
// handle null.
render::VertexBuffer* SkyRenderPass::GetVertexBuffer()
{
  if (vertexBufferBuilt) return &vertexBuffer;
  if (vertexBuffer.dataStreams.empty()) {
    const std::vector<render::VertexStreamLayoutEntry> layout{
        {uint32_t(render::GfxVertexComponent::Position0), uint32_t(render::GfxVertexComponentFormat::FloatVec3), 0, 0}};
    // 12 is the size of one kCube row, three 4-byte floats; the whole upload below is 36 * 12 =
    // 432 bytes. The call's all-ones result is treated as failure.
    if (vertexBuffer.AddDataStream(0, 12, uint32_t(render::ResourceUsage::Static), false, false, layout, nullptr) ==
        0xFFFFFFFFu)
      return nullptr;
  }
  if (!vertexBuffer.UpdateStreamRaw(0, 0, kCube, sizeof(kCube), true)) return nullptr;
  vertexBufferBuilt = true;
  return &vertexBuffer;
}

bool SkyRenderPass::DrawSkyCube(const std::shared_ptr<render::Material>& m)
{
  render::VertexBuffer* vb = GetVertexBuffer();
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (!vb || !path) return false;
  render::DrawRange range;
  FillDrawArgs(*vb, range);
  return path->Draw(*vb, m, range, TMatrix4<float>::Identity());
}

uint64_t SkyRenderPass::GetMemoryFootprint() const { return sizeof(SkyRenderPass) + vertexBuffer.GetSizeInBytes(); }

// Works on the current material, so call it before that pointer is replaced or reset; afterwards
// the old material would keep its overrides.
void SkyRenderPass::ClearDisplayBindings()
{
  if (!material) return;
  material->RemoveOverride("skyboxTex");
  material->RemoveOverride("skyboxTexB");
}

// The bindings go first because they can name cubes that ReleaseAllTargets is about to release. A
// null asset is accepted: RefreshMaterial then drops the material and returns false.
bool SkyRenderPass::SetAsset(std::shared_ptr<Asset> newAsset)
{
  ClearDisplayBindings();
  ReleaseAllTargets();
  ResetEnvironmentLighting();
  asset = std::move(newAsset);
  assetRevision = -1;
  sourceDirty = true;
  return RefreshMaterial();
}

// Switching the override off keeps the stored vectors, but GetSunLight no longer reads them.
void SkyRenderPass::SetSunLightOverride(bool set, const Vec4& lookA, const Vec4& lookB)
{
  sunOverrideSet = set;
  if (set) sunOverride = {lookA, lookB};
}

// Loads the asset on demand and returns null if nothing was loaded, the type differs or the value
// is not held by reference; AsRef is reached only after these checks. The returned pointer does
// not own the sky asset.
render::SkyAsset* SkyRenderPass::GetSkyAsset()
{
  if (!asset) return nullptr;
  if (!asset->mResource.HasValue()) asset->Load();
  const KEAny& r = asset->mResource;
  if (!r.HasValue() || r.GetType() != render::SkyAsset::kType || r.info->byRef != 1) return nullptr;
  return asset->mResource.AsRef<render::SkyAsset>().get();
}

// Gives a unit vector with y up. Altitude 0 and azimuth 0 point along +z, and azimuth 90 along +x;
// altitude 30 with azimuth 90 gives about (0.866, 0.5, 0).
TVector3<float> SkyRenderPass::GetSunDirection(const render::SkyAsset& sky)
{
  float alt = sky.sunAltitude, az = sky.sunAzimuth;
  if (sky.followSceneSun) {
    alt = KELog::GetValue("Dev/SunAltitude", 0.0f);
    az = KELog::GetValue("Dev/SunAzimuth", 0.0f);
  }
  const float a = az * kRadPerDeg, e = alt * kRadPerDeg;
  return {std::sin(a) * std::cos(e), std::sin(e), std::cos(a) * std::cos(e)};
}

// The override wins unless forceAsset asks for the asset's own values, which come from the
// procedural material's uniforms. On false, out is untouched, so the caller's initial values
// stand.
bool SkyRenderPass::GetSunLight(SkyLook& out, bool forceAsset)
{
  if (sunOverrideSet && !forceAsset) {
    out = sunOverride;
    return true;
  }
  render::SkyAsset* sky = GetSkyAsset();
  if (!sky) return false;
  std::shared_ptr<render::Material> m = sky->GetProceduralMaterial();
  if (!m) return false;
  auto a = m->uniforms.find("uVsLookA");
  auto b = m->uniforms.find("uVsLookB");
  if (a == m->uniforms.end() || b == m->uniforms.end()) return false;
  if (a->second.GetType() != KETYPE_Vec4f || b->second.GetType() != KETYPE_Vec4f) return false;
  const Vec4f& va = a->second.As<Vec4f>();
  const Vec4f& vb = b->second.As<Vec4f>();
  out.a = {va.x, va.y, va.z, va.w};
  out.b = {vb.x, vb.y, vb.z, vb.w};
  return true;
}

// Returns whether there is a material to draw with. It runs every frame, so a deleted asset or one
// of another type is dropped here.
bool SkyRenderPass::RefreshMaterial()
{
  if (!asset || asset->IsDeleted() || asset->mType != render::SkyAsset::kType) {
    material.reset();
    ResetEnvironmentLighting();
    return false;
  }
  if (int32_t(asset->mRevision) != assetRevision) {
    assetRevision = int32_t(asset->mRevision);
    sourceDirty = true;
  }
  render::SkyAsset* sky = GetSkyAsset();
  // A reloaded procedural shader restarts the bake. A material without an effect link
  // is left alone: resolving it would report the bad link every frame.
  if (sky && !sky->proceduralMaterial.mId.IsEmpty()) {
    std::shared_ptr<render::Material> procedural = sky->GetProceduralMaterial();
    render::Effect* effect = procedural && !procedural->effect.mId.IsEmpty() ? procedural->GetEffect() : nullptr;
    // Only a changed reload count marks the source dirty, so an unchanged effect does not restart
    // the bake each frame.
    if (effect && effect->GetReloadCount() != effectRevision) {
      effectRevision = effect->GetReloadCount();
      sourceDirty = true;
    }
  }
  material = sky ? sky->GetMaterial() : nullptr;
  return material != nullptr;
}

void SkyRenderPass::Release()
{
  KELog::SetValue(kPendingValue, 0.0f);
  asset.reset();
  ClearDisplayBindings();
  material.reset();
  proceduralMaterial.reset();
  ReleaseAllTargets();
  assetRevision = -1;
  sourceDirty = true;
  ResetEnvironmentLighting();
}

// A procedural material takes precedence over an environment texture. With neither ready the
// result is still true, so the display material is drawn on its own.
bool SkyRenderPass::ResolveSource()
{
  render::SkyAsset* sky = GetSkyAsset();
  if (!sky || !material) return false;
  if (!sky->proceduralMaterial.mId.IsEmpty()) return ProceduralFrame();
  render::SkyboxTexture* env = sky->GetEnvironmentTexture();
  if (env && !IsLoaded(*env)) env->LoadFromAssetLink();
  if (env && IsReady(*env)) {
    material->SetOverrideTexture("skyboxTex", render::ResourceRef(env->texture, nullptr),
                                 render::ResourceRef(env->GetSamplerHandle(), nullptr));
    if (sourceDirty) UpdateEnvironment(env->texture, false);
    sourceDirty = false;
    return true;
  }
  if (sourceDirty) {
    material->RemoveOverride("skyboxTex");
    ResetEnvironmentLighting();
  }
  sourceDirty = false;
  return true;
}

bool SkyRenderPass::BindProceduralDisplay(const TVector3<float>& sun, const SkyLook& look)
{
  // Without a finished target to show, the display material must accept the sun itself; otherwise
  // there is nothing to bind.
  if (!toTarget && !material->HasProperty("uVsSun")) return false;
  SkyBakeTarget* to = toTarget ? toTarget : &targets[kPreview];
  SkyBakeTarget* from = fromTarget ? fromTarget : to;
  const bool blendable = material->HasProperty("uVsBlend");
  const render::ResourceRef sampler(bakeSampler, nullptr);
  // A material without uVsBlend can show one cube only and gets the newer one. With blending, from
  // X to Y at blend 0.25 binds X here, Y as skyboxTexB and 0.25 as the weight. If both are the
  // same cube the weight is 0.
  material->SetOverrideTexture("skyboxTex", render::ResourceRef((blendable ? from : to)->cube, nullptr), sampler);
  if (blendable) {
    material->SetOverrideTexture("skyboxTexB", render::ResourceRef(to->cube, nullptr), sampler);
    material->SetOverrideVec4("uVsBlend", from != to ? blend : 0.0f, 0, 0, 0);
  }
  // w tells the shader whether a target is being shown (1) or only the preview fallback is bound
  // (0).
  material->SetOverrideVec4("uVsSun", sun.x, sun.y, sun.z, toTarget ? 1.0f : 0.0f);
  // Without an override the look entries are removed, so vectors from an earlier override do not
  // linger.
  if (sunOverrideSet) {
    material->SetOverrideVec4("uVsLookA", look.a.x, look.a.y, look.a.z, look.a.w);
    material->SetOverrideVec4("uVsLookB", look.b.x, look.b.y, look.b.z, look.b.w);
  } else {
    material->RemoveOverride("uVsLookA");
    material->RemoveOverride("uVsLookB");
  }
  return true;
}

bool SkyRenderPass::Render()
{
  SkyReflectionSource& reflection = GetSkyReflectionSource();
  reflection.cube.Release();
  reflection.frameStamp = -1;
  // Stays false while the pass is disabled or has no sky. Once a sky exists it turns true, so a
  // later early return reports an incomplete sky.
  bool pending = false;
  // The pending value is written on every way out, exceptions included.
  struct Report
  {
    // A reference, so the destructor reads the value at exit, not the one at construction.
    const bool& pending;
    ~Report() { KELog::SetValue(kPendingValue, pending ? 1.0f : 0.0f); }
  } report{pending};

  if (!enabled || !RefreshMaterial()) return false;
  render::SkyAsset* sky = GetSkyAsset();
  if (!sky) return false;
  pending = true;
  if (!ResolveSource()) return false;
  if (auto* env = render::EnvironmentLighting::GetInstance()) env->Update();

  const bool procedural = !sky->proceduralMaterial.mId.IsEmpty();
  // Picks the cube that dominates the cross-fade: the old one below a blend of 0.5, the new one
  // from there on.
  SkyBakeTarget* shown = (fromTarget && blend < 0.5f) ? fromTarget : toTarget;
  // The published cube carries neither rotation nor tint, so it matches the display only when both
  // have no effect. Exposure 2 with tint 0.5 in each channel passes, since each product is 1.
  const bool neutral = std::fabs(sky->yRotationAngle) < 0.001f &&
                       std::fabs(sky->exposure * sky->tint.x - 1.0f) < 0.001f &&
                       std::fabs(sky->exposure * sky->tint.y - 1.0f) < 0.001f &&
                       std::fabs(sky->exposure * sky->tint.z - 1.0f) < 0.001f;
  if (procedural && neutral && shown && shown->cube.IsValid() &&
      shown->pixelFormat == uint32_t(PixelFormat::RGBA8888)) {
    SkyLook look;
    GetSunLight(look, false);
    reflection.cube = shown->cube;
    reflection.frameStamp = int64_t(render::PreRender::Get().frameNumber);
    // Falls as the two clamped look terms rise: both 0 give 1, both 1 give exp(-1.35), about 0.26.
    // If GetSunLight fails, look stays zero and the strength is 1.
    reflection.strength =
        std::exp(-(0.35f * std::clamp(look.a.w, 0.0f, 1.0f) + std::clamp(look.b.x, 0.0f, 1.0f)));
  }

  const float r = sky->yRotationAngle * kRadPerDeg;
  material->SetOverrideVec2("yRotationAngleSinCos", std::sin(r), std::cos(r));
  if (sky->shaderVariant >= 0.0f) material->SetOverrideFloat("skyVariant", sky->shaderVariant);
  material->SetOverrideVec4("skyTintExposure", sky->tint.x, sky->tint.y, sky->tint.z, sky->exposure);

  render::VertexBuffer* vb = GetVertexBuffer();
  // Tested before the debug region opens, so this return cannot leave the region unbalanced.
  if (!vb) return false;
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(name.c_str());
  if (UseViewViewport(pre.currentView)) pre.SetViewport(viewport);
  const bool drawn = DrawSkyCube(material);
  pre.EndDebugRegion();
  // After a failed draw, pending stays true although Render still returns true.
  if (drawn) {
    if (!procedural) {
      render::SkyboxTexture* env = sky->GetEnvironmentTexture();
      if (env && !IsLoaded(*env)) env->LoadFromAssetLink();
      pending = !env || !IsReady(*env);
    } else {
      pending = toTarget == nullptr;
    }
  }
  return true;
}

} // namespace ke::scene
