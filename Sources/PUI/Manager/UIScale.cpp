// The effective UI scale: the user's preference (persisted), the display scale of the
// application window and, when adaptive, the screen size; setters leave a pending scale
// that the late update applies once a frame.
#include "UI.h"

#include "Core/ConfigMapBasic.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

namespace {

#define KE_UI_SCALE_LOG_ERROR(...) \
  ::ke::Log("PUI/UI", __LINE__, __FUNCTION__, static_cast<uint32_t>(::ke::CoreMessageLevel::Error), __VA_ARGS__)

constexpr const char* kUserScaleKey = "UI/UserUIScale";
constexpr const char* kUseDisplayScaleKey = "UI/UseDisplayScale";

bool IsPositive(float v) { return std::isfinite(v) && v > 0.0f; }

} // namespace

void UIScale::SetUserScale(float v)
{
  if (std::isnan(v)) {
    KE_UI_SCALE_LOG_ERROR("UI::SetUserScale: not a number");
    return;
  }
  LoadUserScale(std::clamp(v, 0.1f, 10.0f));
}

void UIScale::LoadUserScale(float v)
{
  if (!IsPositive(v)) {
    KE_UI_SCALE_LOG_ERROR("UI::LoadUserScale: {} is no positive scale", v);
    return;
  }
  if (v == mUserScale) return;
  mUserScale = v;
  // SetValue stores under the store's lock and then notifies its listeners.
  GlobalConfig::Get().Set(kUserScaleKey, mUserScale, KETYPE_float);
  mTargetScale = ComputeScale(mUserScale);
}

void UIScale::SetUseDisplayScale(bool on)
{
  if (on == mUseDisplayScale) return;
  mUseDisplayScale = on;
  mTargetScale = ComputeScale(mUserScale);
  GlobalConfig::Get().Set(kUseDisplayScaleKey, on, KETYPE_bool);
}

void UIScale::SetAdaptiveScale(bool on)
{
  if (on == mScaleByScreenSize) return;
  mScaleByScreenSize = on;
  mTargetScale = ComputeScale(mUserScale);
}

void UIScale::SetDisplayScale(float v)
{
  if (!IsPositive(v)) v = 1.0f;
  if (v == mDisplayScale) return;
  mDisplayScale = v;
  mTargetScale = ComputeScale(mUserScale);
}

float UIScale::ComputeScale(float base) const
{
  float s = base;
  if (mUseDisplayScale) s *= mDisplayScale;
  s *= 0.7f;
  if (mScaleByScreenSize) {
    const float diagonal = std::sqrt(mUI.mScreenSize.x * mUI.mScreenSize.x + mUI.mScreenSize.y * mUI.mScreenSize.y);
    s *= diagonal * 1.75f / 4405.8f;
  }
  return s;
}

void UI::ApplyScale(float s)
{
  // Cleared first: a pending value equal to the effective scale would otherwise stay set
  // and stop every later frame from recomputing on a resize.
  mScaleInputs.mTargetScale = 0.0f;
  if (!IsPositive(s)) {
    KE_UI_SCALE_LOG_ERROR("UI::ApplyScale: {} is no positive scale", s);
    return;
  }
  if (s == mScale) return;
  mScale = s;
  Theme::ComputeScaled(mThemeValues.mScaledConfig, s, mThemeValues.mConfig);
  for (const auto& w : mWindowList.mWindows) w->MarkLayoutDirty();
}

void UI::UpdateScale(Vec2f windowSize)
{
  const Vec2f previous = mScreenSize;
  // fmax gives 1 for a NaN side as well.
  mScreenSize = Vec2f(std::fmax(windowSize.x, 1.0f), std::fmax(windowSize.y, 1.0f));
  if (mScaleInputs.mTargetScale != 0.0f) {
    ApplyScale(mScaleInputs.mTargetScale);
  } else if (mScreenSize.x != previous.x || mScreenSize.y != previous.y) {
    ApplyScale(mScaleInputs.ComputeScale(mScaleInputs.mUserScale));
  }
}

float UI::ToPx(const UI& ui, float units) { return std::round(units * ui.mScale); }

float UI::FromPx(const UI& ui, float px) { return std::round(px / ui.mScale); }

float UI::ScalePx(float units) { return g_UI ? ToPx(*g_UI, units) : std::round(units); }

float UI::UnscalePx(float px) { return g_UI ? FromPx(*g_UI, px) : std::round(px); }

Vec2f UI::ScalePxVec2(Vec2f units) { return Vec2f(ScalePx(units.x), ScalePx(units.y)); }

Vec2f UI::UnscalePxVec2(Vec2f px) { return Vec2f(UnscalePx(px.x), UnscalePx(px.y)); }

} // namespace ke::ui
