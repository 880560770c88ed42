// The manager's late step of a frame and the touch gestures whose per-frame parts live
// there: long press to drag, pan to scroll and the inertial fling after a pan.
#include "UI.h"

#include "PUI/Widget/ScrollBars.h"
#include "PUI/Window/UILayout.h"

#include "Core/Asset/Assets.h"
#include "Core/Script/FrameTime.h"
#include "Core/UI/Input.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

namespace {

constexpr const char* kEditorWindowName = "UI Editor";

ScrollBars* BarsOf(Widget* w) { return w && !w->mDestroyed ? w->GetScrollBars() : nullptr; }

float Length2(Vec2f v) { return v.x * v.x + v.y * v.y; }

// The glyph fades and the smooth scrolls of one frame tree in a single pass: they touch
// different fields, and one walk halves the idle frame's cost. The same steps as
// UI::UpdateGlyphFades and UI::StepSmoothScrolls.
void AnimateTree(UIFrame* frame, float dt, float rate, bool& fading, bool& scrolling)
{
  if (frame->UpdateGlyphFade(dt, rate)) fading = true;
  if (frame->owner)
    if (ScrollBars* bars = frame->owner->GetScrollBars(); bars && bars->host == frame && bars->Animate(dt))
      scrolling = true;
  for (UIFrame* child : frame->children)
    if (child) AnimateTree(child, dt, rate, fading, scrolling);
}

} // namespace

void UI::LateUpdate(Vec2f windowSize)
{
  const auto step = [this](int n) {
    if (mLateUpdateTrace) mLateUpdateTrace(n);
  };
  const auto now = [this] { return mNow ? mNow() : GetAppTime(); };

  step(1);
  windowSize = Vec2f(std::max(windowSize.x, 1.0f), std::max(windowSize.y, 1.0f));

  step(2);
  {
    Window* editor = mWindowList.FindByName(kEditorWindowName);
    mEditorMode = editor && editor->IsVisible();
  }

  // Clipboard answers for Inputboxes, posted from the platform thread.
  RunFrameThreadTasks();

  step(3);
  UpdateScale(windowSize); // stores the screen size, then applies or recomputes the scale

  step(4);
  ApplyThemeIfChanged();

  step(5);
  if (Assets::Get().GetAssetCount() != mWindowList.mWindowDefinitionsVersion) RefreshLuaWindowDefinitions(true);

  step(6);
  {
    // A copy: scripts open and delete windows while they run.
    const std::vector<std::shared_ptr<Window>> windows = mWindowList.mWindows;
    for (const std::shared_ptr<Window>& w : windows)
      if (w && !w->mDestroyed) TickWidgetTree(w.get());
  }

  step(7);
  {
    const std::vector<std::shared_ptr<Window>> windows = mWindowList.mWindows;
    for (const std::shared_ptr<Window>& w : windows)
      if (w && !w->mDestroyed) w->SyncServerVisibility();
    const std::vector<Window*> subs = mWindowList.mSubWindows;
    for (Window* w : subs)
      if (w && !w->mDestroyed) w->SyncServerVisibility();
  }

  step(8);
  mOverlays.UpdateTooltip();

  step(9);
  mOverlays.UpdateSliderBubble();
  mOverlays.UpdateScrubCursor();

  step(10);
  {
    const double t = now();
    double dt = mAnimationLastTime > 0.0 ? t - mAnimationLastTime : 0.0;
    mAnimationLastTime = t;
    if (dt > 0.0) {
      dt = std::min(dt, kMaxAnimationStep);
      const float fdt = static_cast<float>(dt);
      const float rate = mConfig.GlyphFadeRate;
      for (Window* w : std::vector<Window*>(mWindowList.mWindowStack)) {
        if (!w || w->mDestroyed || !w->IsVisible()) continue;
        bool fading = false, scrolling = false;
        AnimateTree(&w->mFrame, fdt, rate, fading, scrolling);
        if (fading || scrolling) w->InvalidateLayout();
      }
    }
  }

  step(11);
  if (mInputFocus.mTouchPressWidget) {
    if (mDragDrop.mDragActive || mTouchScroll.panning)
      mInputFocus.mTouchPressWidget.reset();
    else if (now() - mInputFocus.mTouchPressTime >= kLongPressSeconds)
      BeginLongPressDrag();
  }

  step(12);
  UpdateFling();

  step(13);
  if (mDragDrop.mDragActive) {
    const Input& in = Input::Get();
    mDragDrop.MoveDragWindows(mInputFocus.mTouchInput ? mInputFocus.mTouchPos : Vec2f(in.mMousePos.x, in.mMousePos.y));
  }

  step(14);
  {
    LayoutContext ctx;
    ctx.scale = mScale;
    ctx.theme = mScaledConfig;
    ctx.rootRect = GetUIRect();
    ctx.appRect = GetUIRect();
    ctx.screen = mScreenSize;
    const Recti panel = GetViewPanelRect();
    ctx.viewPanel = {static_cast<float>(panel[0]), static_cast<float>(panel[1]), static_cast<float>(panel[2]),
                     static_cast<float>(panel[3])};
    ctx.alwaysRedraw = alwaysRedraw;
    LayoutWindows(ctx, std::vector<Window*>(mWindowList.mWindowStack));
  }

  step(15);
  mOverlays.PlaceOverlays();

  step(16);
  ApplyPendingCursor();
}

void UI::TickWidgetTree(Widget* widget)
{
  if (!widget || !widget->IsVisible() || !widget->GetChildContainer()) return;
  if (widget->GetType() == Window::kType) {
    const std::shared_ptr<Widget> hold = widget->mSelf;
    static_cast<Window*>(widget)->LuaUpdate();
    if (widget->mDestroyed) return;
  }
  // Window scripts under a collapsed Header are not run.
  if (widget->GetType() == Header::kType && static_cast<Header*>(widget)->IsCollapsed()) return;
  // The count is read again each turn: a script may add children while it runs.
  for (size_t i = 0; i < widget->mChildren.size(); ++i) {
    // A leaf that is no window has nothing to run: skipped without taking a reference.
    const Widget* c = widget->mChildren[i].get();
    if (!c || (c->mChildren.empty() && c->GetType() != Window::kType)) continue;
    const std::shared_ptr<Widget> child = widget->mChildren[i];
    TickWidgetTree(child.get());
    if (widget->mDestroyed) return;
  }
}

bool UI::BeginLongPressDrag()
{
  const std::shared_ptr<Widget> candidate = std::move(mInputFocus.mTouchPressWidget);
  mInputFocus.mTouchPressWidget.reset();
  if (!candidate || candidate->mDestroyed) return false;
  candidate->NotifyDragStart(nullptr);
  if (!mDragDrop.mDragActive) return false;
  mTouchScroll.Reset();
  if (const std::shared_ptr<Widget> pressed = mPointer.pressedWidget) {
    mPointer.pressedWidget.reset();
    pressed->NotifyPressCancel();
  }
  mInputFocus.SetHovered(nullptr, nullptr);
  return true;
}

bool UI::UpdateTouchScroll(Vec2f point)
{
  ScrollBars* bars = BarsOf(mTouchScroll.target.get());
  const bool canY = UITouchScroll::CanScrollY(bars), canX = UITouchScroll::CanScrollX(bars);
  if (!canX && !canY) {
    mTouchScroll.Reset();
    return false;
  }
  const Vec2f d(mTouchScroll.startPoint.x - point.x, mTouchScroll.startPoint.y - point.y);
  if (!mTouchScroll.panning) {
    const float threshold = std::round(8.0f * mScale);
    const float ax = std::fabs(d.x), ay = std::fabs(d.y);
    // A sideways swipe over a widget that scrolls only vertically is no pan, and back.
    const bool panY = canY && ay > threshold && (canX || ay >= ax);
    const bool panX = canX && ax > threshold && (canY || ax >= ay);
    if (!panY && !panX) return false;
    mTouchScroll.tracking = false;
    mTouchScroll.panning = true;
    mInputFocus.mTouchPressWidget.reset();
    // The cancel reaches only the widget still recorded as pressed: notify, then forget.
    if (const std::shared_ptr<Widget> pressed = mPointer.pressedWidget) {
      pressed->NotifyPressCancel();
      mPointer.pressedWidget.reset();
    }
    mInputFocus.SetHovered(nullptr, nullptr);
    bars = BarsOf(mTouchScroll.target.get()); // the cancel handlers may have destroyed it
    if (!bars) {
      mTouchScroll.Reset();
      return false;
    }
  }
  if (canY) bars->SetOffsetY(mTouchScroll.startScroll.y + d.y);
  if (canX) bars->SetOffsetX(mTouchScroll.startScroll.x + d.x);
  mTouchScroll.AddSample(point, mNow ? mNow() : GetAppTime());
  return true;
}

bool UI::ReleaseTouchPan(Vec2f point)
{
  const double t = mNow ? mNow() : GetAppTime();
  mTouchScroll.AddSample(point, t);

  Vec2f v(0.0f, 0.0f);
  if (mTouchScroll.sampleCount >= 2) {
    const int newest = (mTouchScroll.sampleHead + UITouchScroll::kTouchSamples - 1) % UITouchScroll::kTouchSamples;
    int oldest = newest;
    for (int k = 1; k < mTouchScroll.sampleCount; ++k) {
      const int i = (newest + UITouchScroll::kTouchSamples - k) % UITouchScroll::kTouchSamples;
      if (mTouchScroll.sampleTimes[newest] - mTouchScroll.sampleTimes[i] > kMaxAnimationStep) break;
      oldest = i;
    }
    const double span = mTouchScroll.sampleTimes[newest] - mTouchScroll.sampleTimes[oldest];
    if (span > 0.0) {
      const Vec2f moved(mTouchScroll.samplePoints[newest].x - mTouchScroll.samplePoints[oldest].x,
                        mTouchScroll.samplePoints[newest].y - mTouchScroll.samplePoints[oldest].y);
      v = Vec2f(static_cast<float>(-moved.x / span), static_cast<float>(-moved.y / span));
    }
  }
  const float speed2 = Length2(v);
  if (!(speed2 >= UITouchScroll::kMinFlingSpeed * UITouchScroll::kMinFlingSpeed)) {
    mTouchScroll.Reset();
    return false;
  }
  if (speed2 > UITouchScroll::kMaxFlingSpeed * UITouchScroll::kMaxFlingSpeed) {
    const float k = UITouchScroll::kMaxFlingSpeed / std::sqrt(speed2);
    v = Vec2f(v.x * k, v.y * k);
  }
  mTouchScroll.velocity = v;
  mTouchScroll.panning = false;
  mTouchScroll.flinging = true;
  mTouchScroll.tracking = false;
  mTouchScroll.flingLastTime = t;
  return true;
}

void UI::UpdateFling()
{
  if (!mTouchScroll.flinging) return;
  ScrollBars* bars = BarsOf(mTouchScroll.target.get());
  if (!bars) {
    mTouchScroll.Reset();
    return;
  }
  const double t = mNow ? mNow() : GetAppTime();
  double dt = t - mTouchScroll.flingLastTime;
  mTouchScroll.flingLastTime = t;
  if (!(dt > 0.0)) return;
  dt = std::min(dt, kMaxAnimationStep);
  const float fdt = static_cast<float>(dt);
  // An axis that reaches its end stops at once; the other keeps moving.
  if (UITouchScroll::CanScrollY(bars) && mTouchScroll.velocity.y != 0.0f) {
    const float before = bars->offset.y;
    bars->SetOffsetY(before + mTouchScroll.velocity.y * fdt);
    if (bars->offset.y == before) mTouchScroll.velocity.y = 0.0f;
  } else {
    mTouchScroll.velocity.y = 0.0f;
  }
  if (UITouchScroll::CanScrollX(bars) && mTouchScroll.velocity.x != 0.0f) {
    const float before = bars->offset.x;
    bars->SetOffsetX(before + mTouchScroll.velocity.x * fdt);
    if (bars->offset.x == before) mTouchScroll.velocity.x = 0.0f;
  } else {
    mTouchScroll.velocity.x = 0.0f;
  }
  const float decay = static_cast<float>(std::exp(-static_cast<double>(UITouchScroll::kFlingDecay) * dt));
  mTouchScroll.velocity = Vec2f(mTouchScroll.velocity.x * decay, mTouchScroll.velocity.y * decay);
  constexpr float kMinSpeed = UITouchScroll::kMinFlingSpeed;
  if (Length2(mTouchScroll.velocity) < kMinSpeed * kMinSpeed) mTouchScroll.Reset();
}

} // namespace ke::ui
