// The manager's pointer helpers beside hover and focus: the tooltip, the resize edge under
// the pointer, relative mouse mode, the input capture, drags that come from outside the
// application and the drag-state notice to every drop target.
#include "UI.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Script/AnyVar.h"

#include <algorithm>

namespace ke::ui {

namespace {

constexpr uint32_t kLeftCtrl = 0x400000E0u;
constexpr uint32_t kRightCtrl = 0x400000E4u;

int StackIndex(const std::vector<Window*>& stack, const Widget* w)
{
  const auto it = std::find(stack.begin(), stack.end(), w);
  return it == stack.end() ? -1 : static_cast<int>(it - stack.begin());
}

} // namespace

bool UI::IsCtrlDown() const { return mInputFocus.mHeldKeys.count(kLeftCtrl) || mInputFocus.mHeldKeys.count(kRightCtrl); }

bool UI::IsTextInputFocused() const { return mInputFocus.mFocused && mInputFocus.mFocused->GetType() == Inputbox::kType; }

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

void UI::BeginRelativeMouse(Vec2f pos)
{
  if (mInputFocus.mRelativeMouse) return;
  mInputFocus.mVirtualMousePos = pos;
  mInputFocus.mWrappedMousePos = pos;
  mInputFocus.mRelativeMouse = true;
  if (mSetRelativeMouseMode) mSetRelativeMouseMode(true);
}

void UI::EndRelativeMouse()
{
  mOverlays.mScrubbing = false;
  if (!mInputFocus.mRelativeMouse) return;
  mInputFocus.mRelativeMouse = false;
  if (mSetRelativeMouseMode) mSetRelativeMouseMode(false);
  if (mWarpMouse) mWarpMouse(mInputFocus.mWrappedMousePos);
}

void UI::CancelTouchPress()
{
  std::shared_ptr<Widget> pressed = mPointer.pressedWidget;
  if (pressed) pressed->NotifyPressCancel();
  mInputFocus.mTouchPressWidget.reset();
}

void UI::SetInputCaptured(bool captured)
{
  mInputFocus.mInputCaptured = captured;
  SetInputActive(captured);
}

// --- Drags. ---

} // namespace ke::ui
