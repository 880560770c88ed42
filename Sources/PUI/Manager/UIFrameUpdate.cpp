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
    Window* editor = FindWindowByName(kEditorWindowName);
    mEditorMode = editor && editor->IsVisible();
  }

  // Clipboard answers for Inputboxes, posted from the platform thread.
  RunFrameThreadTasks();

  step(3);
  UpdateScale(windowSize); // stores the screen size, then applies or recomputes the scale

  step(4);
  mThemeValues.ApplyThemeIfChanged();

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
      const float rate = mThemeValues.mConfig.GlyphFadeRate;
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
      mInputFocus.BeginLongPressDrag();
  }

  step(12);
  mTouchScroll.UpdateFling();

  step(13);
  if (mDragDrop.mDragActive) {
    const Input& in = Input::Get();
    mDragDrop.MoveDragWindows(mInputFocus.mTouchInput ? mInputFocus.mTouchPos : Vec2f(in.mMousePos.x, in.mMousePos.y));
  }

  step(14);
  DeleteHiddenPopups();
  TrackViewRect();
  {
    LayoutContext ctx;
    ctx.scale = mScale;
    ctx.theme = mThemeValues.mScaledConfig;
    ctx.rootRect = GetUIRect();
    ctx.appRect = GetUIRect();
    ctx.screen = mScreenSize;
    const Recti panel = GetViewPanelRect();
    ctx.viewPanel = {static_cast<float>(panel[0]), static_cast<float>(panel[1]), static_cast<float>(panel[2]),
                     static_cast<float>(panel[3])};
    ctx.alwaysRedraw = alwaysRedraw;
    // In window-list order (creation order), not stacking order.
    std::vector<Window*> windows;
    windows.reserve(mWindowList.mWindows.size());
    for (const auto& w : mWindowList.mWindows) windows.push_back(w.get());
    LayoutWindows(ctx, windows);
  }
  // Where the widgets stand as the next frame's presses will find them.
  mInputFocus.NoteStanding(now());

  step(15);
  mOverlays.PlaceOverlays();

  step(16);
  ApplyPendingCursor();
}

void UI::DeleteHiddenPopups()
{
  for (size_t i = mWindowList.mWindows.size(); i-- > 0;) {
    // A destroy hook may delete further windows: re-check the index each step.
    if (i >= mWindowList.mWindows.size()) continue;
    Window* w = mWindowList.mWindows[i].get();
    if (w->IsPopup() && !w->IsVisible() && !w->fromDefinition) DeleteWindow(w);
  }
}

void UI::TrackViewRect()
{
  Recti view = GetViewPanelRect();
  if (!IsViewPanelVisible() || view[2] <= view[0] || view[3] <= view[1])
    view = {0, 0, static_cast<int>(mScreenSize.x), static_cast<int>(mScreenSize.y)};
  if (view == mViewRect) return;
  mViewRect = view;
  for (const auto& w : mWindowList.mWindows)
    if (w->relativeTo == UIRelativeTo::Viewport) w->InvalidateLayout();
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

bool UIInputFocus::BeginLongPressDrag()
{
  const std::shared_ptr<Widget> candidate = std::move(mTouchPressWidget);
  mTouchPressWidget.reset();
  if (!candidate || candidate->mDestroyed) return false;
  candidate->NotifyDragStart(nullptr);
  if (!mUI.DragDrop().mDragActive) return false;
  mUI.mTouchScroll.ResetTouchScroll();
  if (const std::shared_ptr<Widget> pressed = mUI.mPointer.mPressed) {
    mUI.mPointer.mPressed.reset();
    pressed->NotifyPressCancel();
  }
  SetHovered(nullptr, nullptr);
  return true;
}

bool UITouchScroll::UpdateTouchScroll(Vec2f point)
{
  ScrollBars* bars = BarsOf(target.get());
  const bool canY = CanScrollY(bars), canX = CanScrollX(bars);
  if (!canX && !canY) {
    ResetTouchScroll();
    return false;
  }
  const Vec2f d(startPoint.x - point.x, startPoint.y - point.y);
  if (!panning) {
    const float threshold = std::round(8.0f * mUI.mScale);
    const float ax = std::fabs(d.x), ay = std::fabs(d.y);
    // A sideways swipe over a widget that scrolls only vertically is no pan, and back.
    const bool panY = canY && ay > threshold && (canX || ay >= ax);
    const bool panX = canX && ax > threshold && (canY || ax >= ay);
    if (!panY && !panX) return false;
    tracking = false;
    panning = true;
    mUI.InputFocus().mTouchPressWidget.reset();
    // The cancel reaches only the widget still recorded as pressed: notify, then forget.
    if (const std::shared_ptr<Widget> pressed = mUI.mPointer.mPressed) {
      pressed->NotifyPressCancel();
      mUI.mPointer.mPressed.reset();
    }
    mUI.InputFocus().SetHovered(nullptr, nullptr);
    bars = BarsOf(target.get()); // the cancel handlers may have destroyed it
    if (!bars) {
      ResetTouchScroll();
      return false;
    }
  }
  if (canY) bars->SetOffsetY(startScroll.y + d.y);
  if (canX) bars->SetOffsetX(startScroll.x + d.x);
  AddTouchSample(point, mUI.mNow ? mUI.mNow() : GetAppTime());
  return true;
}

bool UITouchScroll::ReleasePan(Vec2f point)
{
  const double t = mUI.mNow ? mUI.mNow() : GetAppTime();
  AddTouchSample(point, t);

  Vec2f v(0.0f, 0.0f);
  if (sampleCount >= 2) {
    const int newest = (sampleHead + kTouchSamples - 1) % kTouchSamples;
    int oldest = newest;
    for (int k = 1; k < sampleCount; ++k) {
      const int i = (newest + kTouchSamples - k) % kTouchSamples;
      if (sampleTimes[newest] - sampleTimes[i] > UI::kMaxAnimationStep) break;
      oldest = i;
    }
    const double span = sampleTimes[newest] - sampleTimes[oldest];
    if (span > 0.0) {
      const Vec2f moved(samplePoints[newest].x - samplePoints[oldest].x,
                        samplePoints[newest].y - samplePoints[oldest].y);
      v = Vec2f(static_cast<float>(-moved.x / span), static_cast<float>(-moved.y / span));
    }
  }
  const float speed2 = Length2(v);
  if (!(speed2 >= kMinFlingSpeed * kMinFlingSpeed)) {
    ResetTouchScroll();
    return false;
  }
  if (speed2 > kMaxFlingSpeed * kMaxFlingSpeed) {
    const float k = kMaxFlingSpeed / std::sqrt(speed2);
    v = Vec2f(v.x * k, v.y * k);
  }
  velocity = v;
  panning = false;
  flinging = true;
  tracking = false;
  flingLastTime = t;
  return true;
}

void UITouchScroll::UpdateFling()
{
  if (!flinging) return;
  ScrollBars* bars = BarsOf(target.get());
  if (!bars) {
    ResetTouchScroll();
    return;
  }
  const double t = mUI.mNow ? mUI.mNow() : GetAppTime();
  double dt = t - flingLastTime;
  flingLastTime = t;
  if (!(dt > 0.0)) return;
  dt = std::min(dt, UI::kMaxAnimationStep);
  const float fdt = static_cast<float>(dt);
  // An axis that reaches its end stops at once; the other keeps moving.
  if (CanScrollY(bars) && velocity.y != 0.0f) {
    const float before = bars->offset.y;
    bars->SetOffsetY(before + velocity.y * fdt);
    if (bars->offset.y == before) velocity.y = 0.0f;
  } else {
    velocity.y = 0.0f;
  }
  if (CanScrollX(bars) && velocity.x != 0.0f) {
    const float before = bars->offset.x;
    bars->SetOffsetX(before + velocity.x * fdt);
    if (bars->offset.x == before) velocity.x = 0.0f;
  } else {
    velocity.x = 0.0f;
  }
  const float decay = static_cast<float>(std::exp(-static_cast<double>(kFlingDecay) * dt));
  velocity = Vec2f(velocity.x * decay, velocity.y * decay);
  if (Length2(velocity) < kMinFlingSpeed * kMinFlingSpeed) ResetTouchScroll();
}

} // namespace ke::ui
