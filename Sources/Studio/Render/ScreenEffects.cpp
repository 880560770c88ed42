// The two overlays that lay a colour over the finished scene through the screen composite:
// the screen colour scripts request and the fade of the screen transition. Both hold the
// same built-in material, whose integer "mode" picks the fade type.
#include "PostprocessEffect.h"
#include "SceneRendering.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Scene/Effect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ke::studio {

namespace {

// The material's own integer "mode": true with the value, false when it holds another
// type; absent when it holds none.
std::optional<bool> OwnMode(render::Material* material, int32_t& mode)
{
  // `mode` is written only when the result is true, so a caller's starting value survives the
  // other outcomes.
  if (!material) return std::nullopt;
  const auto found = material->properties.find("mode");
  if (found == material->properties.end()) return std::nullopt;
  if (found->second.tag != render::MaterialProperty::Int) return false;
  std::memcpy(&mode, found->second.bytes.data(), sizeof mode);
  return true;
}

// The once-per-frame guard of both overlays.
bool FirstPrepareThisFrame(bool& prepared, uint64_t& lastFrame)
{
  // With two views in a frame the first call returns true and the second false, so both views draw
  // the same prepared state. `prepared` covers the very first call, before lastFrame holds a real
  // frame number.
  const uint64_t frame = render::PreRender::Get().frameNumber;
  if (prepared && lastFrame == frame) return false;
  prepared = true;
  lastFrame = frame;
  return true;
}

} // namespace

// Takes the mode from the material's own property, else from the effect's declared default, else
// 0. An own property of another type does not fall back to the default: it makes the composite
// invalid. A skipped composite is reported and still returns true.
bool RecordScreenComposite(SceneRenderObject& effect, uint32_t kind, const float params[4])
{
  render::Material* material = effect.material.get();
  int32_t mode = 0;
  bool valid = true;
  if (const std::optional<bool> own = OwnMode(material, mode)) {
    valid = *own;
  } else if (render::Effect* fx = material ? material->GetEffect() : nullptr) {
    const auto declared = fx->GetDefaultProperties().find("mode");
    if (declared != fx->GetDefaultProperties().end() && declared->second) {
      if (declared->second->tag == render::MaterialProperty::Int)
        std::memcpy(&mode, declared->second->bytes.data(), sizeof mode);
      else valid = false;
    }
  }
  render::PreRender& pre = render::PreRender::Get();
  // The scene target is tested first because the recording below dereferences it.
  if (!pre.scenePassState.sceneTarget || !valid || !ExactWholeTarget(effect, true)) {
    ReportSkippedEffect("ScreenComposite", effect);
    return true;
  }
  std::string_view vertex, fragment;
  GetSources(material, vertex, fragment);
  render::ScreenColorParams colour;
  colour.color = {params[0], params[1], params[2], params[3]};
  colour.mode = mode;
  return HandleRecorderResult(pre.RecordScreenColor(*pre.scenePassState.sceneTarget, kind, vertex, fragment, colour),
                              "ScreenComposite", effect);
}

// --- screen colour

ScreenColorEffect::ScreenColorEffect(SceneRendering& state)
  : PostprocessEffect("ScreenColorEffect", render::GetMaterialAsset(kScreenCompositeMaterialId)), mState(state)
{
}

// Only stores the request; the next frame preparation picks it up, and a later call before then
// replaces it. A permanent colour ends through a request without permanence, which itself still
// shows for one frame.
void ScreenColorEffect::Request(const float colour[4], bool permanent)
{
  std::copy(colour, colour + 4, mRequestedColor);
  mShow = true;
  mPermanent = permanent;
}

bool ScreenColorEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableScreenColor", mState.mEnableScreenColor);
  if (FirstPrepareThisFrame(mPrepared, mLastPreparedFrame)) {
    if (mState.mEnableScreenColor && mShow) {
      // A request without permanence shows for this one frame.
      mShow = mPermanent;
      mCompositeColor = std::array<float, 4>{mRequestedColor[0], mRequestedColor[1], mRequestedColor[2],
                                             mRequestedColor[3]};
    } else {
      // With the switch off, mShow is left alone, so a pending request appears once the switch is
      // on again.
      mCompositeColor.reset();
    }
  }
  // Tested after the preparation, so the frame's state moves on even when this view is refused.
  return SceneRenderObject::UseViewViewport(view) && viewport.width > 0 && viewport.height > 0;
}

bool ScreenColorEffect::Render()
{
  if (!mCompositeColor) return true;
  return RecordScreenComposite(*this, 1, mCompositeColor->data());
}

// --- screen transition

ScreenTransitionEffect::ScreenTransitionEffect(SceneRendering& state)
  : PostprocessEffect("ScreenTransitionEffect", render::GetMaterialAsset(kScreenCompositeMaterialId)), mState(state)
{
  // Gives the material a mode of its own, which then takes precedence over the effect's default.
  SetMode(0);
}

void ScreenTransitionEffect::SetMode(int32_t mode)
{
  if (!material) return;
  render::MaterialProperty value;
  value.tag = render::MaterialProperty::Int;
  std::memcpy(value.bytes.data(), &mode, sizeof mode);
  material->SetProperty("mode", std::move(value));
}

// Setting the progress back to 0 is what re-arms the fade, since the preparation advances it only
// while it is at most 1. Duration and direction stay as they are.
void ScreenTransitionEffect::RestartAnimation(const uint8_t colour[4])
{
  std::copy(colour, colour + 4, mFadeColor);
  mProgress = 0.0f;
  mStartTime = Time::Get().mAppTime;
  KE_LOG_INFO("Animation START");
}

bool ScreenTransitionEffect::UseViewViewport(uint64_t view)
{
  SyncSetting("Dev/EnableScreenTransition", mState.mEnableScreenTransition);
  SyncSetting("Dev/ScreenTransition/AnimationDuration", mDuration);
  int32_t mode = 0;
  OwnMode(material.get(), mode); // another type reads as 0 here; the composite refuses it
  const float current = static_cast<float>(mode);
  float stored = current;
  // The developer value is a float, so it is brought into int32 range before the cast. 2147483520
  // is the largest float below 2^31; the next one up would overflow. NaN and infinities become 0,
  // and fractions are cut off, 1.9 giving 1.
  if (KELog::SetValueIfChanged("Dev/ScreenTransition/FadeType", current, stored))
    SetMode(std::isfinite(stored) ? static_cast<int32_t>(std::clamp(stored, -2147483648.0f, 2147483520.0f)) : 0);

  if (FirstPrepareThisFrame(mPrepared, mLastPreparedFrame)) {
    const bool on = mState.mEnableScreenTransition;
    // With a start at 10 s and a duration of 2 s, 11 s gives 0.5 and 12.5 s gives 1.25, which ends
    // the fade. Later frames fail this test, so the end is logged once. A duration of zero or less
    // jumps to 2 and avoids the division.
    if (on && mProgress <= 1.0f) {
      const double elapsed = std::max(0.0, Time::Get().mAppTime - mStartTime);
      mProgress = mDuration > 0.0f ? static_cast<float>(elapsed / mDuration) : 2.0f;
      if (mProgress > 1.0f) KE_LOG_INFO("Animation DONE");
    }
    mCompositeParams.reset();
    // Tested again because the step above may just have passed 1; the overlay then vanishes and
    // does not hold its last amount. Reversed, a progress of 0.25 gives an amount of 0.75.
    if (on && mProgress <= 1.0f) {
      const float amount = mReversed ? 1.0f - mProgress : mProgress;
      mCompositeParams =
        std::array<float, 4>{mFadeColor[0] / 255.0f, mFadeColor[1] / 255.0f, mFadeColor[2] / 255.0f, amount};
    }
  }
  return SceneRenderObject::UseViewViewport(view) && viewport.width > 0 && viewport.height > 0;
}

bool ScreenTransitionEffect::Render()
{
  // Empty when the fade is over or switched off, which counts as success with nothing to draw.
  if (!mCompositeParams) return true;
  return RecordScreenComposite(*this, 0, mCompositeParams->data());
}

} // namespace ke::studio
