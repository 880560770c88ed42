// The window's own operations that only the UI manager calls: placement against the
// rectangles it supplies, the resize zones at the window's edges and the hit test.
#include "PUI/Widget/Widget.h"


#include <algorithm>
#include <cmath>
#include <vector>

namespace ke::ui {

// Runs once per request: the pending flag is cleared before anything else, so later calls leave
// the position alone. It needs mFrame.pixelSize, so the sizing passes must have run first.
void Window::ApplyPlaceAtPercent(const std::array<float, 4>& R)
{
  if (!placeAtPercentPending) return;
  placeAtPercentPending = false;
  if (static_cast<UIPosType>(mFrame.posType) == UIPosType::Percent) {
    mFrame.SetPos(placeAtPercent);
    return;
  }
  // The percent names the point for the window's centre. With R = {0, 0, 1920, 1080}, 50 percent
  // and a 400 × 300 window this gives x = 960 - 200 = 760 and y = 540 - 150 = 390.
  float x = R[0] + (R[2] - R[0]) * placeAtPercent.x * 0.01f - mFrame.pixelSize.x * 0.5f;
  float y = R[1] + (R[3] - R[1]) * placeAtPercent.y * 0.01f - mFrame.pixelSize.y * 0.5f;
  if (mFrame.pixelSnap) {
    x = std::round(x);
    y = std::round(y);
  }
  // relPos is in the same space as R, while SetPos takes the offset from R's corner; both must
  // describe the same point.
  mFrame.relPos = Vec2f(x, y);
  mFrame.keepNegativePos = true;
  mFrame.SetPos(Vec2f(x - R[0], y - R[1]));
}

namespace {

// The left and top edges win when the window is larger than A.
Vec2f ClampPoint(Vec2f p, Vec2f size, const std::array<float, 4>& A)
{
  if (p.x + size.x > A[2]) p.x = A[2] - size.x;
  if (A[0] > p.x) p.x = A[0];
  if (p.y + size.y > A[3]) p.y = A[3] - size.y;
  if (A[1] > p.y) p.y = A[1];
  return p;
}

} // namespace

void Window::ClampIntoView(const std::array<float, 4>& A) { mFrame.relPos = ClampPoint(mFrame.relPos, mFrame.outerSize, A); }

// Turns the R-relative position into R's own space, clamps it there and writes both forms back, so
// a drag past the edge does not build up in pos.
void Window::ClampDragPosition(const std::array<float, 4>& R, const std::array<float, 4>& A)
{
  const Vec2f p = ClampPoint(Vec2f(R[0] + mFrame.pos.x, R[1] + mFrame.pos.y), mFrame.outerSize, A);
  mFrame.relPos = p;
  mFrame.keepNegativePos = true;
  mFrame.SetPos(Vec2f(p.x - R[0], p.y - R[1]));
}

// Returns 0 for none, 1 left, 2 right, 3 top, 4 bottom, 5 top left, 6 top right, 7 bottom left, 8
// bottom right. At scale 1 with l = t = 100, x from 95 to 105 is the left band, and y below 125 in
// it is the top left corner.
uint8_t Window::GetResizeZone(Vec2f p, float uiScale) const
{
  if (!resizable || noInput) return 0;
  const float c = std::round(30.0f * uiScale);
  const float m = std::round(5.0f * uiScale);
  const float l = mFrame.rect[0], t = mFrame.rect[1], r = mFrame.rect[2], b = mFrame.rect[3];
  if (p.x < l - m || p.x > r + m || p.y < t - m || p.y > b + m) return 0;
  // The inner rectangle reaches one pixel into each band.
  if (p.x >= l + m - 1 && p.x <= r - m + 1 && p.y >= t + m - 1 && p.y <= b - m + 1) return 0;
  if (p.x >= l - m && p.x <= l + m) return p.y < t - m + c ? 5 : p.y > b + m - c ? 7 : 1;
  if (p.x >= r - m && p.x <= r + m) return p.y < t - m + c ? 6 : p.y > b + m - c ? 8 : 2;
  if (p.y >= t - m && p.y <= t + m) return p.x < l - m + c ? 5 : p.x > r + m - c ? 6 : 3;
  if (p.y >= b - m && p.y <= b + m) return p.x < l - m + c ? 7 : p.x > r + m - c ? 8 : 4;
  return 0;
}

namespace {

struct HitTest
{
  float uiScale;
  std::array<int, 4> clip;
  std::vector<std::array<int, 4>> stack;

  UIFrame* Step(UIFrame& f, Vec2f p)
  {
    if (!f.IsShown()) return nullptr;
    const auto& r = f.rect;
    if (f.IsTransformed()) {
      const Vec2f pivot(r[0] + (r[2] - r[0]) * f.scaleOrigin.x, r[1] + (r[3] - r[1]) * f.scaleOrigin.y);
      const Vec2f offset(f.translate.x * uiScale, f.translate.y * uiScale);
      // Undoes the translation, then the scale about the pivot, so the point can be compared with
      // untransformed rectangles: pivot 100, scale 2 and no offset turn 120 into 110. The children
      // receive this converted point.
      p = Vec2f((p.x - offset.x - pivot.x) / f.scale.x + pivot.x, (p.y - offset.y - pivot.y) / f.scale.y + pivot.y);
    }
    std::array<float, 4> test = r;
    if (f.hitIncludesMargin) {
      test = {r[0] - f.marginPx.x, r[1] - f.marginPx.y, r[2] + f.marginPx.x, r[3] + f.marginPx.y};
      if (f.parent) {
        test[1] = f.parent->rect[1];
        test[3] = f.parent->rect[3];
      }
    }
    if (p.x < test[0] || p.x > test[2] || p.y < test[1] || p.y > test[3]) return nullptr;
    std::array<int, 4> c = clip;
    if (!stack.empty()) {
      const auto& top = stack.back();
      c = {std::max(c[0], top[0]), std::max(c[1], top[1]), std::min(c[2], top[2]), std::min(c[3], top[3])};
    }
    if (c[2] <= c[0] || c[3] <= c[1]) return nullptr;
    stack.push_back(c);
    UIFrame* result = &f;
    // Later children are painted over earlier ones, so the last hit wins, and a deeper hit
    // replaces the frame itself.
    for (UIFrame* child : f.children)
      if (UIFrame* hit = Step(*child, p)) result = hit;
    stack.pop_back();
    if (!stack.empty()) clip = stack.back();
    return result;
  }
};

} // namespace

UIFrame* Window::FindFrameAt(Vec2f p, float uiScale)
{
  const auto& r = mFrame.rect;
  HitTest h{uiScale, {static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]), static_cast<int>(r[3])}, {}};
  return h.Step(mFrame, p);
}

} // namespace ke::ui
