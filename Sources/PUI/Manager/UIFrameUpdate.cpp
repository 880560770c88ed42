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
// UI::AnimateGlyphFades and UI::AnimateScrollBars.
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

bool UI::CanScrollX(const ScrollBars* bars) { return bars && bars->enabledX && bars->maxOffset.x > 0.0f; }
bool UI::CanScrollY(const ScrollBars* bars) { return bars && bars->enabledY && bars->maxOffset.y > 0.0f; }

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
  ApplyThemeIfChanged();

  step(5);
  if (Assets::Get().GetAssetCount() != mWindowDefinitionsVersion) RefreshLuaWindowDefinitions(true);

  step(6);
  {
    // A copy: scripts open and delete windows while they run.
    const std::vector<std::shared_ptr<Window>> windows = mWindows;
    for (const std::shared_ptr<Window>& w : windows)
      if (w && !w->mDestroyed) TickWidgetTree(w.get());
  }

  step(7);
  {
    const std::vector<std::shared_ptr<Window>> windows = mWindows;
    for (const std::shared_ptr<Window>& w : windows)
      if (w && !w->mDestroyed) w->SyncServerVisibility();
    const std::vector<Window*> subs = mSubWindows;
    for (Window* w : subs)
      if (w && !w->mDestroyed) w->SyncServerVisibility();
  }

  step(8);
  UpdateTooltip();

  step(9);
  UpdateSliderBubble();
  UpdateScrubCursor();

  step(10);
  {
    const double t = now();
    double dt = mAnimationLastTime > 0.0 ? t - mAnimationLastTime : 0.0;
    mAnimationLastTime = t;
    if (dt > 0.0) {
      dt = std::min(dt, kMaxAnimationStep);
      const float fdt = static_cast<float>(dt);
      const float rate = mConfig.GlyphFadeRate;
      for (Window* w : std::vector<Window*>(mWindowStack)) {
        if (!w || w->mDestroyed || !w->IsVisible()) continue;
        bool fading = false, scrolling = false;
        AnimateTree(&w->mFrame, fdt, rate, fading, scrolling);
        if (fading || scrolling) w->InvalidateLayout();
      }
    }
  }

  step(11);
  if (mTouchPressWidget) {
    if (mDragActive || mTouch.panning)
      mTouchPressWidget.reset();
    else if (now() - mTouchPressTime >= kLongPressSeconds)
      BeginLongPressDrag();
  }

  step(12);
  UpdateFling();

  step(13);
  if (mDragActive) {
    const Input& in = Input::Get();
    MoveDragWindows(mTouchInput ? mTouchPos : Vec2f(in.mMousePos.x, in.mMousePos.y));
  }

  step(14);
  {
    LayoutContext ctx;
    ctx.scale = mScale;
    ctx.theme = mScaledConfig;
    ctx.rootRect = GetUIRect();
    ctx.appRect = GetAppRect();
    ctx.screen = mScreenSize;
    const Recti panel = GetViewPanelRect();
    ctx.viewPanel = {static_cast<float>(panel[0]), static_cast<float>(panel[1]), static_cast<float>(panel[2]),
                     static_cast<float>(panel[3])};
    ctx.alwaysRedraw = alwaysRedraw;
    LayoutWindows(ctx, std::vector<Window*>(mWindowStack));
  }

  step(15);
  PlaceOverlays();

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
  const std::shared_ptr<Widget> candidate = std::move(mTouchPressWidget);
  mTouchPressWidget.reset();
  if (!candidate || candidate->mDestroyed) return false;
  candidate->NotifyDragStart(nullptr);
  if (!mDragActive) return false;
  ResetTouchGesture();
  if (const std::shared_ptr<Widget> pressed = mPointer.pressedWidget) {
    mPointer.pressedWidget.reset();
    pressed->NotifyPressCancel();
  }
  SetHovered(nullptr, nullptr);
  return true;
}

bool UI::TouchPan(Vec2f point)
{
  ScrollBars* bars = BarsOf(mTouch.target.get());
  const bool canY = CanScrollY(bars), canX = CanScrollX(bars);
  if (!canX && !canY) {
    ResetTouchGesture();
    return false;
  }
  const Vec2f d(mTouch.startPoint.x - point.x, mTouch.startPoint.y - point.y);
  if (!mTouch.panning) {
    const float threshold = std::round(8.0f * mScale);
    const float ax = std::fabs(d.x), ay = std::fabs(d.y);
    // A sideways swipe over a widget that scrolls only vertically is no pan, and back.
    const bool panY = canY && ay > threshold && (canX || ay >= ax);
    const bool panX = canX && ax > threshold && (canY || ax >= ay);
    if (!panY && !panX) return false;
    mTouch.tracking = false;
    mTouch.panning = true;
    mTouchPressWidget.reset();
    if (const std::shared_ptr<Widget> pressed = mPointer.pressedWidget) {
      mPointer.pressedWidget.reset();
      pressed->NotifyPressCancel();
    }
    SetHovered(nullptr, nullptr);
    bars = BarsOf(mTouch.target.get()); // the cancel handlers may have destroyed it
    if (!bars) {
      ResetTouchGesture();
      return false;
    }
  }
  if (canY) bars->SetOffsetY(mTouch.startScroll.y + d.y);
  if (canX) bars->SetOffsetX(mTouch.startScroll.x + d.x);
  mTouch.samplePoints[mTouch.sampleHead] = point;
  mTouch.sampleTimes[mTouch.sampleHead] = mNow ? mNow() : GetAppTime();
  mTouch.sampleHead = (mTouch.sampleHead + 1) % kTouchSamples;
  mTouch.sampleCount = std::min(mTouch.sampleCount + 1, kTouchSamples);
  return true;
}

bool UI::ReleaseTouchPan(Vec2f point)
{
  const double t = mNow ? mNow() : GetAppTime();
  mTouch.samplePoints[mTouch.sampleHead] = point;
  mTouch.sampleTimes[mTouch.sampleHead] = t;
  mTouch.sampleHead = (mTouch.sampleHead + 1) % kTouchSamples;
  mTouch.sampleCount = std::min(mTouch.sampleCount + 1, kTouchSamples);

  Vec2f v(0.0f, 0.0f);
  if (mTouch.sampleCount >= 2) {
    const int newest = (mTouch.sampleHead + kTouchSamples - 1) % kTouchSamples;
    int oldest = newest;
    for (int k = 1; k < mTouch.sampleCount; ++k) {
      const int i = (newest + kTouchSamples - k) % kTouchSamples;
      if (mTouch.sampleTimes[newest] - mTouch.sampleTimes[i] > kMaxAnimationStep) break;
      oldest = i;
    }
    const double span = mTouch.sampleTimes[newest] - mTouch.sampleTimes[oldest];
    if (span > 0.0) {
      const Vec2f moved(mTouch.samplePoints[newest].x - mTouch.samplePoints[oldest].x,
                        mTouch.samplePoints[newest].y - mTouch.samplePoints[oldest].y);
      v = Vec2f(static_cast<float>(-moved.x / span), static_cast<float>(-moved.y / span));
    }
  }
  const float speed2 = Length2(v);
  if (!(speed2 >= kMinFlingSpeed * kMinFlingSpeed)) {
    ResetTouchGesture();
    return false;
  }
  if (speed2 > kMaxFlingSpeed * kMaxFlingSpeed) {
    const float k = kMaxFlingSpeed / std::sqrt(speed2);
    v = Vec2f(v.x * k, v.y * k);
  }
  mTouch.velocity = v;
  mTouch.panning = false;
  mTouch.flinging = true;
  mTouch.tracking = false;
  mTouch.flingLastTime = t;
  return true;
}

void UI::UpdateFling()
{
  if (!mTouch.flinging) return;
  ScrollBars* bars = BarsOf(mTouch.target.get());
  if (!bars) {
    ResetTouchGesture();
    return;
  }
  const double t = mNow ? mNow() : GetAppTime();
  double dt = t - mTouch.flingLastTime;
  mTouch.flingLastTime = t;
  if (!(dt > 0.0)) return;
  dt = std::min(dt, kMaxAnimationStep);
  const float fdt = static_cast<float>(dt);
  // An axis that reaches its end stops at once; the other keeps moving.
  if (CanScrollY(bars) && mTouch.velocity.y != 0.0f) {
    const float before = bars->offset.y;
    bars->SetOffsetY(before + mTouch.velocity.y * fdt);
    if (bars->offset.y == before) mTouch.velocity.y = 0.0f;
  } else {
    mTouch.velocity.y = 0.0f;
  }
  if (CanScrollX(bars) && mTouch.velocity.x != 0.0f) {
    const float before = bars->offset.x;
    bars->SetOffsetX(before + mTouch.velocity.x * fdt);
    if (bars->offset.x == before) mTouch.velocity.x = 0.0f;
  } else {
    mTouch.velocity.x = 0.0f;
  }
  const float decay = static_cast<float>(std::exp(-static_cast<double>(kFlingDecay) * dt));
  mTouch.velocity = Vec2f(mTouch.velocity.x * decay, mTouch.velocity.y * decay);
  if (Length2(mTouch.velocity) < kMinFlingSpeed * kMinFlingSpeed) ResetTouchGesture();
}

void UI::ResetTouchGesture()
{
  mTouch.tracking = mTouch.panning = mTouch.flinging = false;
  mTouch.target.reset();
  mTouch.velocity = Vec2f(0.0f, 0.0f);
  mTouch.sampleCount = 0;
  mTouch.sampleHead = 0;
}

void UI::EndWindowResize()
{
  mResizing = false;
  mResizeEdge = 0;
  mResizeWindow.reset();
}

} // namespace ke::ui
