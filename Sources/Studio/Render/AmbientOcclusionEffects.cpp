// Ambient occlusion with the scene's fog, ocean and sky composite, and the god rays with
// their lens flare.
#include "PostprocessEffect.h"
#include "SceneRendering.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/AmbientOcclusion.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Scene/Effect.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ke::studio {

namespace {

// Runs two full-screen effects that share one shape: UseViewViewport reads the settings and
// refuses unusable viewports, Render decides whether there is anything to draw, and PreRender
// records the passes from shader sources and a filled parameter block. UseViewViewport must come
// first, since Render relies on the members it refreshes. The god rays and the sky-cube form of
// the composite also need a sky texture drawn in the same frame. A recorded pass makes the scene
// target current again, and Render returns false only when recording failed; a skipped effect
// counts as success.
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr uint64_t kFogStateFlag = 2;

// Keeps NaN and infinity in a setting from spreading through the angles and shader parameters
// computed from it.
float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// A declared float default of the effect, when there is one; another type is the value
// layer's type error.
void ReadFloatDefault(render::Material* material, const char* name, float& value)
{
  // Without a material, an effect or a declared default, value keeps what the caller put there, so
  // the member's initial value stands.
  render::Effect* effect = material ? material->GetEffect() : nullptr;
  if (!effect) return;
  const auto found = effect->GetDefaultProperties().find(name);
  if (found == effect->GetDefaultProperties().end() || !found->second) return;
  // The SSAO constructor calls this, so a default of another type stops the effect from being
  // constructed.
  if (found->second->tag != render::MaterialProperty::Float) throw std::runtime_error("Type mismatch");
  found->second->GetFloats(&value, 1);
}

bool SkyDrawnThisFrame(const render::PreRender& pre)
{
  // The frame number matters as well as the handle: a texture left from an earlier frame does not
  // count.
  return pre.scenePassState.skyTexture.IsValid() && pre.scenePassState.skyTextureFrame == pre.frameNumber;
}

// Publishes the pending state on every way out of Render.
class PendingPublisher {
public:
  // Keeps a reference, not a copy, so the destructor publishes the value pending has at the end.
  // The flag must be declared before this object in order to outlive it.
  explicit PendingPublisher(bool& pending) : mPending(pending) {}
  ~PendingPublisher() { KELog::SetValue("Client/PostCompositePending", mPending ? 1.0f : 0.0f); }
  PendingPublisher(const PendingPublisher&) = delete;
  PendingPublisher& operator=(const PendingPublisher&) = delete;

private:
  bool& mPending;
};

// Row vector times matrix: the engine's convention.
TVector4<float> Transform(const TVector4<float>& v, const TMatrix4<float>& m)
{
  // Sums the rows of m weighted by the components of v. With w = 0 the last row, which holds the
  // translation, drops out, and v is treated as a direction.
  TVector4<float> out{0.0f, 0.0f, 0.0f, 0.0f};
  const float in[4] = {v.x, v.y, v.z, v.w};
  for (int i = 0; i < 4; ++i) {
    out.x += in[i] * m.row[i].x;
    out.y += in[i] * m.row[i].y;
    out.z += in[i] * m.row[i].z;
    out.w += in[i] * m.row[i].w;
  }
  return out;
}

} // namespace

// --- SSAO

SSAOEffect::SSAOEffect(SceneRendering& state)
  : PostprocessEffect("SSAOEffect", render::GetMaterialAsset(kSsaoMaterialId)),
    mState(state),
    mCompositeMaterial(render::GetMaterialAsset(kSsaoCompositeMaterialId)),
    mBlurMaterial(render::GetMaterialAsset(kSsaoBlurMaterialId))
{
  ReadFloatDefault(material.get(), "radius", mRadius);
  ReadFloatDefault(material.get(), "intensity", mIntensity);
}

bool SSAOEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableSSAO", mState.mEnableSSAO);
  SyncSetting("Dev/SSAORadius", mRadius);
  SyncSetting("Dev/SSAOIntensity", mIntensity);
  const float horizon = FiniteOrZero(KELog::GetValue("Dev/Ocean/Horizon", 0.0f));
  // Turns a number into one of three modes: up to 0.5 gives 0, above 0.5 up to 1.5 gives 1,
  // anything higher gives 2.
  mHorizonMode = horizon > 1.5f ? 2.0f : horizon > 0.5f ? 1.0f : 0.0f;
  mWaterLevel = FiniteOrZero(KELog::GetValue("Dev/Ocean/WaterLevel", 0.0f));
  mSunAzimuth = FiniteOrZero(KELog::GetValue("Dev/SunAzimuth", 0.0f));
  mSunAltitude = FiniteOrZero(KELog::GetValue("Dev/SunAltitude", 0.0f));
  // Tested last, so the settings above are up to date even when the view is refused.
  return SceneRenderObject::UseViewViewport(view) && viewport.width >= 2 && viewport.height >= 2;
}

bool SSAOEffect::Render()
{
  render::PreRender& pre = render::PreRender::Get();
  const bool fog = pre.HasStateFlags(kFogStateFlag);
  bool pending = false;
  PendingPublisher publish(pending);
  // Fog alone still needs the composite, so the passes are left out only when both are off.
  if (!mState.mEnableSSAO && !fog) return true;
  if (!ContainingWholeTarget(*this) || !pre.HasActiveImmediateListener()) {
    ReportSkippedEffect("Ssao", *this);
    return true;
  }
  return RecordPasses(fog, pending);
}

// The pending argument refers to Render's local flag, which is published when Render returns.
bool SSAOEffect::RecordPasses(bool fog, bool& pending)
{
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(name.c_str());
  // The region closes on every way out, also when a recorder throws.
  struct RegionEnd {
    render::PreRender& pre;
    ~RegionEnd() { pre.EndDebugRegion(); }
  } regionEnd{pre};

  const ViewRecord& view = CurrentViewRecord();
  const render::SceneUniformBlock& scene = pre.scenePassState.sceneUniforms;
  render::SsaoSettings settings;
  settings.vtw = view.eye;
  settings.proj = view.projPersp;
  settings.near = view.frustum.GetNearPlane();
  settings.far = view.frustum.GetFarPlane();
  settings.radius = mRadius;
  settings.intensity = mIntensity;
  settings.viewProjPerspInv = view.viewProjPerspInv;
  settings.viewProjPersp = view.viewProjPersp;
  // Row 3 of the eye matrix holds the camera's translation, following the row-vector convention.
  settings.cameraPos = {view.eye.row[3].x, view.eye.row[3].y, view.eye.row[3].z};
  settings.fogParams = scene.fogParams;
  settings.fogColor = scene.fogColor;
  settings.totalTime = static_cast<float>(pre.totalTime);
  settings.ocean = {0.0f, 0.0f, 0.0f, mWaterLevel};
  // The scene's user matrix carries the atmosphere values in its last row.
  settings.user = scene.user;
  // Has to follow the copy of scene.user, which would overwrite it; the other three rows stay the
  // scene's.
  settings.user.row[3] = {mHorizonMode, mWaterLevel, mSunAzimuth, mSunAltitude};
  settings.ssaoEnabled = mState.mEnableSSAO ? 1 : 0;
  settings.fogEnabled = fog ? 1 : 0;

  render::SsaoPassSources sources;
  GetSources(material.get(), sources.ssaoVertex, sources.ssaoFragment);
  GetSources(mBlurMaterial.get(), sources.blurVertex, sources.blurFragment);
  GetSources(mCompositeMaterial.get(), sources.compositeVertex, sources.compositeFragment);
  if (fog && SkyDrawnThisFrame(pre)) {
    // The variant is rebuilt only when the composite source text changes. A source that does not
    // mention c_skyCube leaves it empty, and the ordinary composite is used even though a sky
    // exists.
    if (sources.compositeFragment != mLastCompositeSource) {
      mLastCompositeSource.assign(sources.compositeFragment);
      mSkyCubeVariant.clear();
      if (mLastCompositeSource.find("c_skyCube") != std::string::npos)
        mSkyCubeVariant = "#define KE_SKY_CUBE\n" + mLastCompositeSource;
    }
    if (!mSkyCubeVariant.empty()) {
      sources.skyCompositeFragment = mSkyCubeVariant;
      sources.skyTexture = &pre.scenePassState.skyTexture;
    }
  }

  const render::FullscreenPassResult result = pre.RenderSSAO(*pre.scenePassState.sceneTarget, sources, settings);
  // Pending means that recording did not fail but no composite has been recorded yet; a failure is
  // reported through the return value instead.
  pending = result != render::FullscreenPassResult::Failed && !pre.compositeRecorded;
  if (result == render::FullscreenPassResult::Recorded) {
    pre.SetRenderTarget(pre.scenePassState.sceneTarget);
    return true;
  }
  if (result == render::FullscreenPassResult::Failed) return false;
  ReportSkippedEffect("Ssao", *this);
  return true;
}

// --- god rays

GodRaysEffect::GodRaysEffect()
  : PostprocessEffect("GodRaysEffect", render::GetMaterialAsset(kGodRaysMaterialId)),
    mLensFlareMaterial(render::GetMaterialAsset(kLensFlareMaterialId))
{
}

bool GodRaysEffect::UseViewViewport(uint64_t view)
{
  // The first call takes both switches from the configuration, where they are numbers: an absent
  // entry reads as 1.0 and so means on. This precedes the syncs, which work on the same members.
  if (!mInitialised) {
    mInitialised = true;
    ConfigMapBasic& config = GlobalConfig::Get();
    mGodRaysOn = config.Get<double>(KE_SETTING("Dev/GodRays"), 1.0) > 0.5;
    mLensFlareOn = config.Get<double>(KE_SETTING("Dev/LensFlare"), 1.0) > 0.5;
  }
  SyncSetting("Dev/GodRays", mGodRaysOn);
  SyncSetting("Dev/GodRays/Intensity", mIntensity);
  SyncSetting("Dev/GodRays/Exposure", mExposure);
  SyncSetting("Dev/LensFlare", mLensFlareOn);
  SyncSetting("Dev/LensFlare/Intensity", mLensFlareIntensity);
  return SceneRenderObject::UseViewViewport(view) && viewport.width > 0 && viewport.height > 0;
}

bool GodRaysEffect::Render()
{
  // Zero, negative and NaN intensities fail the comparison, and infinity fails the finite test.
  const bool rays = mGodRaysOn && mIntensity > 0.0f && std::isfinite(mIntensity);
  const bool flare = mLensFlareOn && mLensFlareIntensity > 0.0f && std::isfinite(mLensFlareIntensity);
  // Rays and flare are recorded by one call, so without the flare material the rays are left out
  // too.
  if ((!rays && !flare) || !mLensFlareMaterial) return true;
  render::PreRender& pre = render::PreRender::Get();
  if (!SkyDrawnThisFrame(pre)) return true;
  if (!ExactWholeTarget(*this, true)) return true;

  const float altitude = FiniteOrZero(KELog::GetValue("Dev/SunAltitude", 0.0f));
  const float azimuth = FiniteOrZero(KELog::GetValue("Dev/SunAzimuth", 0.0f));
  const float a = altitude * kRadiansPerDegree;
  const float z = azimuth * kRadiansPerDegree;
  // Unit vector toward the sun with y up: altitude 90 gives (0, 1, 0), while altitude 0 gives (0,
  // 0, 1) at azimuth 0 and (1, 0, 0) at azimuth 90.
  const TVector3<float> d{std::sin(z) * std::cos(a), std::sin(a), std::cos(z) * std::cos(a)};
  const ViewRecord& view = CurrentViewRecord();
  const TVector4<float> c = Transform({d.x, d.y, d.z, 0.0f}, view.viewProjPersp);
  // A w at or below zero puts the sun behind the camera, and a tiny one would blow up the division
  // below. The negated form also rejects NaN.
  if (!(c.w > 0.0001f)) return true;
  const float sx = c.x / c.w, sy = c.y / c.w;
  // Visibility is the product of two fades. One runs from 1 at the screen edge to 0 at 1.8 times
  // that distance, the other from 0 at altitude -1 to 1 at altitude 4. A sun at sx = 1.4 and
  // altitude 1.5 is halfway through both and gets 0.5 * 0.5 = 0.25.
  const float v = (1.0f - SmoothStep(1.0f, 1.8f, std::max(std::fabs(sx), std::fabs(sy)))) *
                  SmoothStep(-1.0f, 4.0f, altitude);
  if (!(v > 0.01f)) return true;

  const float samples = rays ? 32.0f : 0.0f;
  // With the rays off the sample count is 0 and the decay 0.965^(32/0) = 0.
  const float decay = std::pow(0.965f, 32.0f / samples);
  // Corrected in a local copy, so the setting itself stays as entered: a non-finite value becomes
  // 0.25 and a negative one 0.
  float exposure = mExposure;
  if (!std::isfinite(exposure)) exposure = 0.25f;
  else if (exposure < 0.0f) exposure = 0.0f;
  // Drives the tint from (1, 0.7, 0.45) at altitude 2 and below to (1, 0.96, 0.9) at 25 and above,
  // so a low sun gives warmer rays.
  const float t = SmoothStep(2.0f, 25.0f, altitude);
  const float rayIntensity = rays ? mIntensity : 0.0f;
  const float aspect = viewport.height != 0 ? float(viewport.width) / float(viewport.height) : 0.0f;
  // The flare is dimmed here by visibility and sky factor: 0.25 * 1.0 * 0.5 gives 0.125. The rays
  // get their visibility separately, in the w of params.sun.
  const float flareIntensity =
    flare ? std::min(1.0f, v) * mLensFlareIntensity * std::clamp(pre.scenePassState.skyFactor, 0.0f, 1.0f) : 0.0f;

  render::GodRaysParams params;
  params.viewProjPerspInv = view.viewProjPerspInv;
  params.viewProjPersp = view.viewProjPersp;
  params.cameraPos = {view.eye.row[3].x, view.eye.row[3].y, view.eye.row[3].z};
  params.sun = {d.x, d.y, d.z, std::min(1.0f, v)};
  params.rays = {samples, 0.92f, decay, exposure};
  params.raysTint = {1.0f, 0.7f + 0.26f * t, 0.45f + 0.45f * t, rayIntensity};
  params.flare = {sx, sy, aspect, flareIntensity};
  // Stored before the last test, so it also holds the values of a frame whose intensities both
  // came out as 0; the earlier returns leave the previous ones.
  mLastParams = params;
  // Reached with nothing to draw when, for example, the rays are off and the sky factor is 0.
  if (!(rayIntensity > 0.0f) && !(flareIntensity > 0.0f)) return true;

  std::string_view raysVertex, raysFragment, flareVertex, flareFragment;
  GetSources(material.get(), raysVertex, raysFragment);
  GetSources(mLensFlareMaterial.get(), flareVertex, flareFragment);
  const render::FullscreenPassResult result =
    pre.RecordGodRays(*pre.scenePassState.sceneTarget, raysVertex, raysFragment, flareVertex, flareFragment,
                      pre.scenePassState.skyTexture, params);
  if (result == render::FullscreenPassResult::Recorded) pre.SetRenderTarget(pre.scenePassState.sceneTarget);
  return result != render::FullscreenPassResult::Failed;
}

} // namespace ke::studio
