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

// Depth first below widget; a destroyed widget's subtree is not visited. The children are
// copied first: a handler may change the tree.
void NotifyTree(Widget* widget, bool on)
{
  if (!widget || widget->mDestroyed) return;
  std::shared_ptr<Widget> hold = widget->mSelf;
  if (widget->HasDragOverHandler()) widget->NotifyDragSession(on);
  const std::vector<std::shared_ptr<Widget>> children = widget->mChildren;
  for (const auto& c : children) NotifyTree(c.get(), on);
}

} // namespace

bool UI::IsCtrlDown() const { return mHeldKeys.count(kLeftCtrl) || mHeldKeys.count(kRightCtrl); }

bool UI::IsTextInputFocused() const { return mFocused && mFocused->GetType() == Inputbox::kType; }

void UI::HideTooltip()
{
  if (mTooltipWindow && mTooltipWindow->IsVisible()) HideWindow(mTooltipWindow.get());
  mTooltipSource.reset();
}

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
  if (mRelativeMouse) return;
  mVirtualMousePos = pos;
  mWrappedMousePos = pos;
  mRelativeMouse = true;
  if (mSetRelativeMouseMode) mSetRelativeMouseMode(true);
}

void UI::EndRelativeMouse()
{
  mScrubbing = false;
  if (!mRelativeMouse) return;
  mRelativeMouse = false;
  if (mSetRelativeMouseMode) mSetRelativeMouseMode(false);
  if (mWarpMouse) mWarpMouse(mWrappedMousePos);
}

void UI::CancelTouchPress()
{
  std::shared_ptr<Widget> pressed = mPointer.pressedWidget;
  if (pressed) pressed->NotifyPressCancel();
  mTouchPressWidget.reset();
}

void UI::SetInputCaptured(bool captured)
{
  mInputCaptured = captured;
  SetInputActive(captured);
}

// --- Drags. ---

void UI::UpdateDrag(Vec2f point)
{
  UIFrame* frame = FindFrameAt(point);
  Widget* widget = frame ? frame->owner : nullptr;
  std::shared_ptr<Widget> hold = widget ? widget->mSelf : nullptr;
  std::shared_ptr<Widget> target;
  if (widget && widget->NotifyDragOver(&target, point) && target) {
    if (mDragActive) {
      std::shared_ptr<Widget> previous = mDropTarget;
      if (previous) {
        previous->InvalidatePaint();
        if (previous != target) previous->NotifyDragLeave();
      }
      mDropTarget = target;
      target->InvalidatePaint();
      if (!mDragExternal) mCursor = 17;
    }
  } else if (mDragActive) {
    std::shared_ptr<Widget> previous = std::move(mDropTarget);
    mDropTarget.reset();
    if (previous) {
      previous->InvalidatePaint();
      previous->NotifyDragLeave();
    }
    if (!mDragExternal) mCursor = 11;
  }
  if (!mDragExternal) MoveDragWindows(point);
}

void UI::ExternalDragBegin(const AnyVar& payload, std::vector<AnyVar>& items)
{
  if (mDragActive) return;
  mPointer.dragPayload = std::make_shared<AnyVar>(payload);
  mPointer.dragItems = std::move(items);
  items.clear();
  mDragSource.reset();
  mDragActive = true;
  mDragExternal = true;
  NotifyDragState(true);
}

void UI::MoveDragIfActive(Vec2f point)
{
  if (mDragActive && mDragExternal) UpdateDrag(point);
}

void UI::EndDragIfActive()
{
  if (mDragActive && mDragExternal) EndDrag();
}

bool UI::DropExternalAssets(Vec2f point, const AnyVar& payload, std::vector<AnyVar>& items)
{
  if (mDragActive && !mDragExternal) return false;
  mPointer.dragPayload = std::make_shared<AnyVar>(payload);
  mPointer.dragItems = std::move(items);
  items.clear();
  UIFrame* frame = FindFrameAt(point);
  std::shared_ptr<Widget> widget = frame && frame->owner ? frame->owner->mSelf : nullptr;
  const bool accepted = widget ? widget->NotifyDragDrop(point) : false;
  if (!mDragActive) {
    // A drop that arrives without a begin still leaves its target and the payload.
    if (widget) widget->NotifyDragLeave();
    mPointer.dragPayload.reset();
    mPointer.dragItems.clear();
  } else {
    EndDrag();
  }
  return accepted;
}

void UI::NotifyDragState(bool on)
{
  const std::vector<std::shared_ptr<Window>> windows = mWindowList.mWindows;
  for (const auto& w : windows) NotifyTree(w.get(), on);
}

std::pair<std::string, std::string> UI::DescribeDragPayload(const KEAny& value)
{
  auto typeName = [](uint16_t type) {
    const char* n = KETypeGetName(type);
    return std::string(n ? n : "");
  };
  std::pair<std::string, std::string> d;
  switch (value.GetType()) {
    case KETYPE_Asset: {
      const Asset* a = const_cast<KEAny&>(value).GetSharedRef<Asset>();
      if (a) d = {typeName(a->mType), a->mName};
      break;
    }
    case KETYPE_AssetLink: {
      AssetLink link = value.As<AssetLink>();
      d.first = typeName(link.mType);
      if (link.Resolve().mAsset) d.second = link.mAsset->mName;
      break;
    }
    default: break;
  }
  if (d.first.empty()) d = {"Unknown", ""};
  return d;
}

} // namespace ke::ui
