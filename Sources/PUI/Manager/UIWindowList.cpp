// The window list's stacking, lookup and the move and resize grabs.
#include "UIWindowList.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

Window* UIWindowList::Add(std::shared_ptr<Window> window)
{
  // Taken before the move below, which leaves the shared pointer empty.
  Window* w = window.get();
  mWindows.push_back(std::move(window));
  mWindowStack.push_back(w);
  return w;
}

void UIWindowList::Restack(Window* window)
{
  // The window's flags are read only once its pointer is found in the stack.
  auto it = std::find(mWindowStack.begin(), mWindowStack.end(), window);
  if (it == mWindowStack.end()) return;
  mWindowStack.erase(it);
  // Tested first, so a window with both flags set goes to the bottom.
  if (window->stayOnBottom) {
    mWindowStack.insert(mWindowStack.begin(), window);
  } else if (window->stayOnTop) {
    mWindowStack.push_back(window);
  } else {
    // With no stay-on-top window this is end(). Restacking N1 in [B, N1, N2, T] gives [B, N2, N1,
    // T].
    auto top = std::find_if(mWindowStack.begin(), mWindowStack.end(), [](const Window* w) { return w->stayOnTop; });
    mWindowStack.insert(top, window);
  }
}

void UIWindowList::Remove(Window* window)
{
  // The owning list comes last: erasing there may destroy the window, while the two lists above it
  // hold plain pointers.
  std::erase(mWindowStack, window);
  std::erase(mSubWindows, window);
  std::erase_if(mWindows, [window](const std::shared_ptr<Window>& w) { return w.get() == window; });
}

Window* UIWindowList::FindByName(const std::string& name) const
{
  for (const auto& w : mWindows)
    if (w->mName == name && !w->hiddenFromScripts) return w.get();
  return nullptr;
}

void UIWindowList::BeginMove(Vec2f grabPos, Vec2f startPos)
{
  mMovingWindow = true;
  mMoveGrabPos = grabPos;
  mMoveStartPos = startPos;
}

Vec2f UIWindowList::MovedPosition(Vec2f pointer) const
{
  // Grabbed at x 100 with the window at 80, a pointer at 130 gives 110.
  return Vec2f(pointer.x - mMoveGrabPos.x + mMoveStartPos.x, pointer.y - mMoveGrabPos.y + mMoveStartPos.y);
}

// mResizeWindow must be set before this call, which reads its rectangle and position.
void UIWindowList::BeginResize(Vec2f pointer, float scale)
{
  mResizing = true;
  mResizeStartPointer = pointer;
  const auto& r = mResizeWindow->mFrame.rect;
  const float s = scale > 0.0f ? scale : 1.0f;
  // The rectangle is in pixels, the stored size in units: 600 pixels at scale 1.5 become 400.
  mResizeStartSize = Vec2f(std::round((r[2] - r[0]) / s), std::round((r[3] - r[1]) / s));
  mResizeStartPos = mResizeWindow->mFrame.pos;
}

void UIWindowList::ApplyResizeMotion(Vec2f position, float scale, Vec2f screenSize) const
{
  Window* w = mResizeWindow.get();
  const float s = scale > 0.0f ? scale : 1.0f;
  // The inner max keeps the upper bound from falling below 0, since std::clamp needs ordered
  // bounds.
  const float px = std::clamp(position.x, 0.0f, std::max(0.0f, screenSize.x));
  const float py = std::clamp(position.y, 0.0f, std::max(0.0f, screenSize.y));
  // Measured from the grab point and not from the previous motion, so rounding does not add up
  // over a drag.
  const float dx = std::round((px - mResizeStartPointer.x) / s);
  const float dy = std::round((py - mResizeStartPointer.y) / s);
  const float W = mResizeStartSize.x, H = mResizeStartSize.y;
  const float X = mResizeStartPos.x, Y = mResizeStartPos.y;
  const float right = std::round(s * W) + X;
  const float bottom = std::round(s * H) + Y;
  const uint8_t e = mResizeEdge;
  // Edge codes: 1 left, 2 right, 3 top, 4 bottom, 5 top left, 6 top right, 7 bottom left, 8 bottom
  // right.
  const bool left = e == 1 || e == 5 || e == 7;
  const bool rightEdge = e == 2 || e == 6 || e == 8;
  const bool top = e == 3 || e == 5 || e == 6;
  const bool bottomEdge = e == 4 || e == 7 || e == 8;
  const bool horizontal = left || rightEdge;
  const bool vertical = top || bottomEdge;
  // Only a dragged axis becomes unit-sized; the other keeps its size type.
  if (horizontal) w->SetSizeTypeX(UISizeType::Units);
  if (vertical) w->SetSizeTypeY(static_cast<uint8_t>(UISizeType::Units));
  const float minW = w->minSize.x, minH = w->minSize.y;
  float width = W, height = H;
  if (left) width = std::max(minW, W - dx);
  if (rightEdge) width = std::max(minW, W + dx);
  if (top) height = std::max(minH, H - dy);
  if (bottomEdge) height = std::max(minH, H + dy);
  if (left || top) {
    // Uses the width after the minimum is applied, so the right edge stays put. With X 100, W 400
    // and scale 1.5, right is 700; dx 50 gives width 350, or 525 pixels, and x 175.
    const float x = left ? right - std::round(s * width) : X;
    const float y = top ? bottom - std::round(s * height) : Y;
    w->SetPos(Vec2f(x, y));
  }
  w->SetSizeOnly(Vec2f(width, height));
}

void UIWindowList::ResetResize()
{
  mResizing = false;
  // Gives up the list's share in the window, so the grab no longer keeps it alive.
  mResizeWindow.reset();
  mResizeEdge = 0;
  mResizeHover = false;
}

} // namespace ke::ui
