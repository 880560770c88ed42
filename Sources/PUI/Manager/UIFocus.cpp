// The input-focus part's operations (hover, focus, the active window, the selection, the
// input capture, held modifiers, relative mouse mode, the touch press) and the manager's
// resize edge under the pointer.
#include "UI.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/FrameTime.h"

#include <algorithm>

namespace ke::ui {

namespace {

constexpr uint32_t kLeftCtrl = 0x400000E0u;
constexpr uint32_t kRightCtrl = 0x400000E4u;
constexpr uint32_t kLeftShift = 0x400000E1u;
constexpr uint32_t kRightShift = 0x400000E5u;

template <typename T>
std::shared_ptr<T> SharedOf(Widget* w)
{
  return w ? std::static_pointer_cast<T>(w->mSelf) : nullptr;
}

int StackIndex(const std::vector<Window*>& stack, const Widget* w)
{
  const auto it = std::find(stack.begin(), stack.end(), w);
  return it == stack.end() ? -1 : static_cast<int>(it - stack.begin());
}

// A widget's own frame as it shows on the screen, through the paint-time transforms.
std::array<float, 4> ScreenRect(const Widget& w)
{
  const std::array<float, 4>& r = w.mFrame.rect;
  const Vec2f a = w.mFrame.LocalToScreen(Vec2f(r[0], r[1]));
  const Vec2f b = w.mFrame.LocalToScreen(Vec2f(r[2], r[3]));
  return {a.x, a.y, b.x, b.y};
}

void NoteFrames(const UIFrame& frame, uint64_t look, double now)
{
  if (!frame.IsShown()) return;
  if (Widget* w = frame.owner; w && &w->mFrame == &frame) {
    const std::array<float, 4> rect = ScreenRect(*w);
    if (w->mStoodLook + 1 != look || rect != w->mStoodRect) {
      w->mStoodRect = rect;
      w->mStoodSince = now;
    }
    w->mStoodLook = look;
  }
  for (const UIFrame* child : frame.children)
    if (child) NoteFrames(*child, look, now);
}

} // namespace



uint8_t UI::UpdateResizeHover(Vec2f point)
{
  Window* candidate = nullptr;
  uint8_t edge = 0;
  for (size_t i = mWindowList.mWindowStack.size(); i-- > 0;) {
    Window* w = mWindowList.mWindowStack[i];
    if (!w->IsVisible()) continue;
    if (const uint8_t e = w->GetResizeZone(point, mScale)) {
      candidate = w;
      edge = e;
      break;
    }
  }
  if (!candidate) {
    mWindowList.mResizeWindow.reset();
    mWindowList.mResizeEdge = 0;
    return 0;
  }
  uint8_t cursor = 0;
  switch (edge) {
    case 1:
    case 2: cursor = 9; break;
    case 3:
    case 4: cursor = 8; break;
    case 5:
    case 8: cursor = 6; break;
    default: cursor = 7; break;
  }
  // An edge under a window that lies in front of the candidate is not offered.
  if (UIFrame* front = FindFrameAt(point); front && front->owner) {
    Widget* root = front->owner->GetRoot();
    if (StackIndex(mWindowList.mWindowStack, root) > StackIndex(mWindowList.mWindowStack, candidate)) cursor = 0;
  }
  // A percent size follows the parent on that axis: only the other axis may be dragged.
  if (candidate->mFrame.sizeTypeX == static_cast<uint8_t>(UISizeType::Percent) && cursor != 8) cursor = 0;
  if (candidate->mFrame.sizeTypeY == static_cast<uint8_t>(UISizeType::Percent) && cursor >= 6 && cursor <= 8)
    cursor = 0;
  if (cursor) mWindowList.mResizeWindow = std::static_pointer_cast<Window>(candidate->mSelf);
  else mWindowList.mResizeWindow.reset();
  mWindowList.mResizeEdge = edge;
  return cursor;
}





// --- Hover, focus, active window and the selection (the input-focus part). ---

void UIInputFocus::SetHovered(Widget* w, UIFrame* f)
{
  Widget* old = mHovered.get();
  UIFrame* oldFrame = mHoveredFrame;
  if (w == old && f == oldFrame) return;
  if (!mUI.WindowList().mResizeHover && !mUI.DragDrop().mDragActive && !mUI.Overlays().mScrub.moved) {
    const std::shared_ptr<Widget>& pressed = mUI.mPointer.mPressed;
    if (pressed && pressed->mCursor != 0) mUI.mCursor = pressed->mCursor;
    else mUI.mCursor = f ? f->GetCursor() : 1;
  }
  std::shared_ptr<Widget> hold = mHovered; // the old one may lose its last share below
  if (w != old) {
    if (old) {
      old->NotifyHoverEnd();
      if (oldFrame) old->OnFrameHoverEnd(oldFrame);
    }
  } else if (old && oldFrame) {
    old->OnFrameHoverEnd(oldFrame);
  }
  mHovered = w ? w->mSelf : nullptr;
  mHoveredFrame = mHovered ? f : nullptr;
  if (w != old) {
    mUI.Overlays().HideTooltip();
    if (mHovered && (!mHovered->mTooltip.empty() || !mHovered->mTooltipTitle.empty())) {
      mUI.Overlays().mTooltipSource = mHovered;
      mUI.Overlays().mTooltipHoverStart = mUI.mNow ? mUI.mNow() : GetAppTime();
    }
    if (mHovered) {
      if (mHoveredFrame) mHovered->OnFrameHover(mHoveredFrame);
      mHovered->NotifyHoverStart();
    }
  } else if (mHovered && f) {
    mHovered->OnFrameHover(f);
  }
}

void UIInputFocus::SetFocus(Widget* w, UIFrame* f, bool byUser)
{
  Widget* old = mFocused.get();
  UIFrame* oldFrame = mFocusedFrame;
  // A call that focuses the widget already focused leaves it the user's when it was: the
  // widget has the focus the user's press gave it.
  if (w == old) mFocusByUser = w && (mFocusByUser || byUser);
  if (w == old && f == oldFrame) {
    mUI.Platform().SyncTextInput(IsTextInputFocused());
    return;
  }
  std::shared_ptr<Widget> hold = mFocused;
  if (w == old) {
    if (old && oldFrame) old->OnFrameFocusEnd(oldFrame);
  } else if (old) {
    old->NotifyFocusEnd();
    // The end event may have moved the focus on; end the frame that is focused now.
    if (mFocused && mFocusedFrame) mFocused->OnFrameFocusEnd(mFocusedFrame);
  }
  mFocused = w ? w->mSelf : nullptr;
  mFocusedFrame = mFocused ? f : nullptr;
  // Before the focus events: a handler that moves the focus on makes it a script's.
  if (w != old) mFocusByUser = mFocused && byUser;
  if (w != old && mFocused) {
    if (mFocusedFrame) mFocused->OnFrameFocus(mFocusedFrame);
    mFocused->NotifyFocus();
  } else if (w == old && mFocused && f) {
    mFocused->OnFrameFocus(f);
  }
  // A cleared focus leaves the active window as it is.
  if (mFocused) SetActiveWindow(mFocused->GetWindow());
  mUI.Platform().SyncTextInput(IsTextInputFocused());
}

void UIInputFocus::NoteStanding(double now)
{
  ++mStandLook;
  for (const Window* w : mUI.WindowList().mWindowStack)
    if (w && !w->mDestroyed && w->IsVisible()) NoteFrames(w->mFrame, mStandLook, now);
}

bool UIInputFocus::HasStood(const Widget* w, double now) const
{
  return w && w->mStoodLook == mStandLook && ScreenRect(*w) == w->mStoodRect && now - w->mStoodSince >= kStandSeconds;
}

void UIInputFocus::SetActiveWindow(Window* window)
{
  if (window == mActiveWindow.get()) return;
  std::shared_ptr<Window> old = std::move(mActiveWindow);
  if (old) old->NotifyFocusEnd();
  mActiveWindow = SharedOf<Window>(window);
  if (mActiveWindow) {
    mUI.WindowList().Restack(window);
    mActiveWindow->NotifyFocus();
  }
}

void UIInputFocus::SelectWidget(Widget* widget)
{
  if (widget && widget->HasAncestorWithFlag()) widget = widget->GetEventReceiver();
  for (const auto& s : mSelection) s->SetSelected(false);
  mSelection.clear();
  if (widget && widget->mSelf) {
    mSelection.push_back(widget->mSelf);
    widget->SetSelected(true);
  }
}

void UIInputFocus::PruneSelection()
{
  std::erase_if(mSelection, [](const std::shared_ptr<Widget>& w) { return w->mDestroyed; });
}

void UIInputFocus::SetInputActive(bool active)
{
  const bool was = mInputActive;
  mInputActive = active;
  if (active || !was) return;
  EndRelativeMouse(); // a running scrub ends with it
  SetFocus(nullptr, nullptr);
  SetActiveWindow(nullptr);
  mUI.HidePopups();
}

bool UIInputFocus::IsShiftDown() const { return mHeldKeys.count(kLeftShift) || mHeldKeys.count(kRightShift); }

bool UIInputFocus::IsCtrlDown() const { return mHeldKeys.count(kLeftCtrl) || mHeldKeys.count(kRightCtrl); }

bool UIInputFocus::IsTextInputFocused() const { return mFocused && mFocused->GetType() == Inputbox::kType; }

void UIInputFocus::BeginRelativeMouse(Vec2f pos)
{
  if (mRelativeMouse) return;
  mVirtualMousePos = pos;
  mWrappedMousePos = pos;
  mRelativeMouse = true;
  UIPlatform& platform = mUI.Platform();
  if (platform.mSetRelativeMouseMode) platform.mSetRelativeMouseMode(true);
}

void UIInputFocus::EndRelativeMouse()
{
  mUI.Overlays().mScrubbing = false;
  if (!mRelativeMouse) return;
  mRelativeMouse = false;
  UIPlatform& platform = mUI.Platform();
  if (platform.mSetRelativeMouseMode) platform.mSetRelativeMouseMode(false);
  // Back where the scrub cursor stands, which the user watched, not where the capture began.
  if (platform.mWarpMouse) platform.mWarpMouse(mWrappedMousePos);
}

void UIInputFocus::CancelTouchPress()
{
  std::shared_ptr<Widget> pressed = mUI.mPointer.mPressed;
  if (pressed) pressed->NotifyPressCancel();
  mTouchPressWidget.reset();
}

void UIInputFocus::SetInputCaptured(bool captured)
{
  mInputCaptured = captured;
  SetInputActive(captured);
}

} // namespace ke::ui
