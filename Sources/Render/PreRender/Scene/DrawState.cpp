/*
 * Connects the pre-render's frame data to the uniform provider and sets up the draw state that
 * holds both. The provider asks the scene view for shadow targets and environment textures, and
 * the view looks them up at each call instead of keeping copies. InitDrawState builds the state
 * and installs the hooks through which the pre-render uses a type it does not know.
 */
#include "Render/PreRender/Scene/DrawState.h"

#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"

namespace ke::render {
namespace {

// The draw capture the recorder hands draws to: one per process, installed with the first
// draw state unless another capture is installed already.
FrameDrawRecording& ProcessDrawCapture()
{
  // A function-local static is made on the first call and lives until the process ends, so the
  // pointer given to the capture service outlives every draw state.
  static FrameDrawRecording capture;
  return capture;
}

void DestroyDrawState(PreRender::DrawState* state) { delete state; }

bool Alive(const ResourceHandle& handle) { return handle.IsValid(); }

void PutTexture(TextureBindingValue& out, const ResourceHandle& texture)
{
  out[0] = texture.GetId();
  out[1] = texture.GetSerial();
}

} // namespace

// The pointer leads into the target's own layer list, so it holds only as long as that target and
// its layers do. It is null without a target or with an empty list.
const RenderTargetInfo* PreRenderConstantScene::GetShadowMapTarget()
{
  const auto& target = mPreRender.scenePassState.shadowMapTarget;
  return target && !target->Layers().empty() ? &target->Layers().front() : nullptr;
}

const RenderTargetInfo* PreRenderConstantScene::GetPointShadowTarget()
{
  const auto& target = mPreRender.scenePassState.pointShadowTarget;
  return target && !target->Layers().empty() ? &target->Layers().front() : nullptr;
}

// `out` is written only on the paths that return true.
bool PreRenderConstantScene::GetBuiltinTexture(BuiltinTextureSlot slot, TextureBindingValue& out)
{
  const EnvironmentLighting* lighting = EnvironmentLighting::GetInstance();
  if (!lighting) return false;
  switch (slot) {
  case BuiltinTextureSlot::BrdfLut: {
    const ResourceHandle& lut = lighting->GetBakedLookupTexture();
    if (!Alive(lut)) return false;
    PutTexture(out, lut);
    return true;
  }
  case BuiltinTextureSlot::IrradianceMap:
  case BuiltinTextureSlot::PrefilterMap: {
    const SkyBox* sky = lighting->GetSkyBox();
    if (!lighting->IsActive() || !sky) return false;
    const ResourceHandle& cube =
        slot == BuiltinTextureSlot::IrradianceMap ? sky->GetPublishedIrradiance() : sky->GetPublishedPrefilter();
    if (!Alive(cube)) return false;
    PutTexture(out, cube);
    return true;
  }
  }
  return false;
}

PreRender::DrawState::DrawState(PreRender& preRender)
    : pipeline("Graphics PSO - ", &preRender), constants(std::make_unique<ShaderConstantProvider>()), scene(preRender)
{
  // `scene` is declared after `constants` and so is not yet built when the provider is made; the
  // link has to wait for the constructor's body.
  constants->SetScene(&scene);
}

// Members are destroyed in reverse order, `scene` before `constants`, so the provider must let go
// of the scene first or it would hold a dangling pointer.
PreRender::DrawState::~DrawState() { constants->SetScene(nullptr); }

void PreRender::InitDrawState()
{
  // Destroys an earlier state before the new one is built; the assignment alone would have both
  // alive at once.
  mDrawState.reset();
  mDrawState = std::unique_ptr<DrawState, DrawStateDeleter>(new DrawState(*this), &DestroyDrawState);
  mReleaseTargetPipelines = [](DrawState& state, const ResourceHandle& target) {
    return state.pipeline.ReleaseTargetPipelines(target);
  };
  if (!GetDrawCaptureService()) SetDrawCaptureService(&ProcessDrawCapture());
}

} // namespace ke::render
