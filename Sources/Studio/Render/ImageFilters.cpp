// The five image filters: depth of field, FXAA, tone mapping, outline and screen-space
// reflection.
#include "PostprocessEffect.h"
#include "SceneRendering.h"

#include "Core/Log/KELog.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Studio/Kelvane/OutlinedFrame.h"

#include <cmath>

namespace ke::studio {

namespace {

// Both sides have to reach size. The filters here ask for 1, which turns away a viewport with no
// width or no height: 0 by 600 fails, 1 by 1 passes.
bool AtLeast(const render::Viewport& v, int32_t size) { return v.width >= size && v.height >= size; }

} // namespace

// --- depth of field

DepthOfFieldEffect::DepthOfFieldEffect(SceneRendering& state)
  : PostprocessEffect("DepthOfFieldEffect", render::GetMaterialAsset(kDepthOfFieldMaterialId)), mState(state)
{
}

// The switch lives in the shared SceneRendering state and is refreshed here, before the base class
// is asked, so Render sees the current setting even after an earlier call returned false.
bool DepthOfFieldEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableDOF", mState.mEnableDOF);
  return SceneRenderObject::UseViewViewport(view) && AtLeast(viewport, 1);
}

bool DepthOfFieldEffect::Render()
{
  // A filter that is switched off returns true without a report. The skips below return true as
  // well but go through ReportSkippedEffect first.
  if (!mState.mEnableDOF) return true;
  if (!ExactWholeTarget(*this, true)) {
    ReportSkippedEffect("DepthOfField", *this);
    return true;
  }
  render::PreRender& pre = render::PreRender::Get();
  const ViewRecord& view = CurrentViewRecord();
  render::DepthOfFieldParams params;
  // The planes come from the shared view camera, while the matrices below come from the current
  // view record. One pass receives both, so they have to describe the same camera.
  params.near = mState.mViewCamera.GetFrustum().GetNearPlane();
  params.far = mState.mViewCamera.GetFrustum().GetFarPlane();
  params.totalTime = static_cast<float>(pre.totalTime);
  // An unset level reads as -1e9. The isfinite test replaces NaN and either infinity by the same
  // number, so the pass always gets a finite level.
  const float water = KELog::GetValue("Dev/Ocean/WaterLevel", -1e9f);
  params.waterLevel = std::isfinite(water) ? water : -1e9f;
  params.viewProjPerspInv = view.viewProjPerspInv;
  params.viewProjPersp = view.viewProjPersp;
  // These are views into text held elsewhere, so the material must keep its sources unchanged
  // until the record call has returned.
  std::string_view vertex, fragment;
  GetSources(material.get(), vertex, fragment);
  return HandleRecorderResult(pre.RecordDepthOfField(*pre.scenePassState.sceneTarget, vertex, fragment, params),
                              "DepthOfField", *this);
}

// --- FXAA

FXAAEffect::FXAAEffect(SceneRendering&) : PostprocessEffect("FXAAEffect", render::GetMaterialAsset(kFxaaMaterialId)) {}

// FXAA keeps its switch in the effect itself, not in SceneRendering, whose reference the
// constructor ignores.
bool FXAAEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Effect/FXAA", mEnabled);
  return SceneRenderObject::UseViewViewport(view) && AtLeast(viewport, 1);
}

bool FXAAEffect::Render()
{
  if (!mEnabled) return true;
  if (!ExactWholeTarget(*this, true)) {
    ReportSkippedEffect("Fxaa", *this);
    return true;
  }
  render::FxaaParams params;
  // All three numbers come from the material. The first one that cannot be read ends the chain and
  // the pass is skipped and reported, so it is not recorded with a mix of material values and
  // defaults.
  if (!GetMaterialFloat(material.get(), "fxaaQualitySubpix", params.subpix) ||
      !GetMaterialFloat(material.get(), "fxaaQualityEdgeThreshold", params.edgeThreshold) ||
      !GetMaterialFloat(material.get(), "fxaaQualityEdgeThresholdMin", params.edgeThresholdMin)) {
    ReportSkippedEffect("Fxaa", *this);
    return true;
  }
  render::PreRender& pre = render::PreRender::Get();
  std::string_view vertex, fragment;
  GetSources(material.get(), vertex, fragment);
  return HandleRecorderResult(pre.RecordFxaa(*pre.scenePassState.sceneTarget, vertex, fragment, params), "Fxaa",
                              *this);
}

// --- tone mapping

TonemappingEffect::TonemappingEffect(SceneRendering& state)
  : PostprocessEffect("TonemappingEffect", render::GetMaterialAsset(kTonemappingMaterialId)), mState(state)
{
}

bool TonemappingEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableToneMapping", mState.mEnableToneMapping);
  return SceneRenderObject::UseViewViewport(view) && AtLeast(viewport, 1);
}

bool TonemappingEffect::Render()
{
  if (!mState.mEnableToneMapping) return true;
  // Read here and not in UseViewViewport, so the two values are fetched only while tone mapping is
  // on.
  SyncSetting("Dev/ToneMapping/Brightness", mBrightness);
  SyncSetting("Dev/ToneMapping/Contrast", mContrast);
  // Brightness 0 with contrast 1 gives an offset of 0 and a factor of 1, so no pass is recorded
  // and nothing is reported. The comparison is exact: a contrast of 1.001 already records the
  // pass.
  if (mBrightness == 0.0f && mContrast == 1.0f) return true;
  if (!ExactWholeTarget(*this, true)) {
    ReportSkippedEffect("Tonemapping", *this);
    return true;
  }
  render::PreRender& pre = render::PreRender::Get();
  std::string_view vertex, fragment;
  GetSources(material.get(), vertex, fragment);
  const float offset = mBrightness - 0.5f + mContrast * 0.5f;
  return HandleRecorderResult(
    pre.RecordTonemapping(*pre.scenePassState.sceneTarget, vertex, fragment, offset, mContrast), "Tonemapping",
    *this);
}

// --- outline

OutlineEffect::OutlineEffect(SceneRendering& state)
  : PostprocessEffect("OutlineEffect", render::GetMaterialAsset(kOutlineMaterialId)),
    mState(state),
    mMaskMaterial(render::GetMaterialAsset(kOutlineMaskMaterialId))
{
}

bool OutlineEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableOutline", mState.mEnableOutline);
  return SceneRenderObject::UseViewViewport(view) && AtLeast(viewport, 1);
}

bool OutlineEffect::Render()
{
  if (!mState.mEnableOutline) return true;
  render::PreRender& pre = render::PreRender::Get();
  // The voxel world's draw, a folder below this one, leaves its outlined frame there.
  if (gOutlinedFrame != ~uint64_t(0)) mState.mOutlineFrame = gOutlinedFrame;
  // Drawn only in frames in which the voxel world drew an object marked for outlining.
  if (pre.frameNumber != mState.mOutlineFrame) return true;

  // Stays empty until a usable mask colour is found. An empty mask skips the whole outline further
  // down.
  std::optional<TVector4<float>> mask;
  if (mMaskMaterial) {
    const auto own = mMaskMaterial->properties.find("color");
    const render::MaterialProperty* value = nullptr;
    // The material's own "color" wins, and the effect's declared default is looked up only when
    // the material has none.
    if (own != mMaskMaterial->properties.end()) {
      value = &own->second;
    } else if (render::Effect* effect = mMaskMaterial->GetEffect()) {
      const auto declared = effect->GetDefaultProperties().find("color");
      if (declared != effect->GetDefaultProperties().end()) value = declared->second.get();
    }
    // Only a four-float value is accepted. An own "color" of another type does not fall back to
    // the effect's default; the mask stays empty and the outline is skipped.
    if (value && value->tag == render::MaterialProperty::Float4) {
      float c[4];
      value->GetFloats(c, 4);
      mask = TVector4<float>{c[0], c[1], c[2], c[3]};
    }
  }
  if (!mask || !ExactWholeTarget(*this, false)) {
    ReportSkippedEffect("Outline", *this);
    return true;
  }
  // The mask material supplies the first pass and the effect's own material the second. Swapping
  // them would pair each shader with the other pass.
  render::TwoPassSources sources;
  GetSources(mMaskMaterial.get(), sources.firstVertex, sources.firstFragment);
  GetSources(material.get(), sources.secondVertex, sources.secondFragment);
  render::OutlineParams params;
  params.maskColor = *mask;
  params.outlineColor = {mOutlineColor[0], mOutlineColor[1], mOutlineColor[2], mOutlineColor[3]};
  params.highlightColor = {mHighlightColor[0], mHighlightColor[1], mHighlightColor[2], mHighlightColor[3]};
  return HandleRecorderResult(pre.RecordOutline(*pre.scenePassState.sceneTarget, sources, params), "Outline", *this);
}

// --- screen-space reflection

ScreenSpaceReflectionEffect::ScreenSpaceReflectionEffect(SceneRendering&)
  : PostprocessEffect("ScreenSpaceReflectionEffect", render::GetMaterialAsset(kSsrMaterialId)),
    mSecondMaterial(render::GetMaterialAsset(kSsrSecondMaterialId))
{
}

// Switched off, this returns true without asking the base class, which the other filters here do
// in either case. Render tests the same flag before it looks at the viewport. The size test is
// also left to Render.
bool ScreenSpaceReflectionEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableSSR", mEnabled);
  if (!mEnabled) return true;
  return SceneRenderObject::UseViewViewport(view);
}

bool ScreenSpaceReflectionEffect::Render()
{
  if (!mEnabled) return true;
  // A viewport with either side under 8 is passed over without a report: 7 by 600 is skipped, 8 by
  // 8 goes on.
  if (viewport.width < 8 || viewport.height < 8) return true;
  if (!ContainingWholeTarget(*this)) {
    ReportSkippedEffect("Ssr", *this);
    return true;
  }
  render::PreRender& pre = render::PreRender::Get();
  const ViewRecord& view = CurrentViewRecord();
  render::SsrParams params;
  params.projection = view.projPersp;
  params.projectionInverse = view.projPerspInv;
  // The eye matrix leads from camera to world, so its inverse is the world-to-camera matrix the
  // pass takes as its view.
  params.view = view.eyeInv;
  render::TwoPassSources sources;
  // Despite its name, mSecondMaterial feeds the first pass, and the effect's own material feeds
  // the second. The pixel check pairs the same two materials in the same order.
  GetSources(mSecondMaterial.get(), sources.firstVertex, sources.firstFragment);
  GetSources(material.get(), sources.secondVertex, sources.secondFragment);
  return HandleRecorderResult(pre.RecordScreenSpaceReflections(*pre.scenePassState.sceneTarget, sources, params),
                              "Ssr", *this);
}

} // namespace ke::studio
