// Scroll bars: the frame tree around the host's children, offsets kept in [0, maxOffset],
// the wheel (precise deltas carry their fractions), the animation and the thumb layout.
#include "ScrollBars.h"

#include "PUI/Theme.h"
#include "UIFrame.h"
#include "UIHost.h"
#include "Widget.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

namespace {

// Puts a scrolling frame and two bars between a host frame and its children, and undoes this on
// destruction. Two positions are kept: target is where scrolling should end and offset is what is
// shown now. ScrollToX and ScrollToY move only the target and leave the rest to Animate, while
// SetOffsetX, SetOffsetY and thumb drags move both at once. Layout has to run after the frames are
// measured, since it sets the limits that the other methods clamp against and places the thumbs.
const Colori kClear{0, 0, 0, 0};

float Clamp(float v, float m)
{
  // The limit m comes from maxOffset, which Layout never makes negative, so the result lies in [0,
  // m]. With nothing to scroll, m is 0 and so is the result.
  if (v > m) return m;
  if (v < 0.0f) return 0.0f;
  return v;
}

float UiScale()
{
  return GetUIHost().GetScale();
}

// Pixels as whole units.
float FromPx(float px) { return std::round(px / UiScale()); }

// Both edges count as inside. Only the height is tested, so a point beside a narrow thumb also
// matches.
bool WithinY(const UIFrame* f, float y) { return f->rect[1] <= y && y <= f->rect[3]; }

void Bar(UIFrame* f, const Colori& color)
{
  f->SetGlyph("solid", UITextureScaleMode::FrameStretch, color);
}

} // namespace

ScrollBars::ScrollBars(UIFrame* h) : host(h)
{
  const Theme& theme = Theme::Get();
  std::vector<UIFrame*> taken;
  // The children are taken out before the first AddChildFrame, so the host's list starts with
  // scrollFrame alone and the scroll frame does not end up among its own children.
  taken.swap(host->children);
  scrollFrame = host->AddChildFrame();
  for (UIFrame* c : taken) c->parent = scrollFrame;
  scrollFrame->children = std::move(taken);
  scrollFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  // The host's margin and padding are copied before they are overridden with zero. This keeps the
  // spacing around the content while the bars sit flush against the host's edges.
  scrollFrame->SetMargin(host->margin, static_cast<UIPropertyMode>(host->marginMode));
  scrollFrame->SetPadding(host->padding, static_cast<UIPropertyMode>(host->paddingMode));
  host->SetMarginOverride(Vec2f(0.0f, 0.0f));
  host->SetPaddingOverride(Vec2f(0.0f, 0.0f));

  vBar = host->AddChildFrame();
  vBar->SetSize(Vec2f(theme.ScrollBarWidth, 100.0f), UISizeType::Units, UISizeType::Percent);
  vBar->SetEndLine(true);
  Bar(vBar, theme.WindowBg);
  vBar->SetMarginOverride(Vec2f(0.0f, 0.0f));
  vBar->SetPaddingOverride(Vec2f(0.0f, 0.0f));
  vThumb = vBar->AddChildFrame();
  // The 70 is only a starting length; Layout replaces it with the visible share of the content.
  vThumb->SetSize(Vec2f(100.0f, 70.0f), UISizeType::Percent, UISizeType::Percent);
  Bar(vThumb, theme.ButtonBgNormal);
  vThumb->SetMarginOverride(Vec2f(0.0f, 0.0f));
  vThumb->rounding = theme.RoundingScrollbar;

  hBar = host->AddChildFrame();
  hBar->SetSize(Vec2f(100.0f, theme.ScrollBarWidth), UISizeType::Percent, UISizeType::Units);
  Bar(hBar, theme.WindowBg);
  hBar->SetMarginOverride(Vec2f(0.0f, 0.0f));
  hBar->SetPaddingOverride(Vec2f(0.0f, 0.0f));
  hThumb = hBar->AddChildFrame();
  hThumb->SetSize(Vec2f(70.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  Bar(hThumb, theme.ButtonBgNormal);
  hThumb->SetMarginOverride(Vec2f(0.0f, 0.0f));
  hThumb->rounding = theme.RoundingScrollbar;
}

ScrollBars::~ScrollBars()
{
  // With the owning widget already destroyed there is no one to give the children back to, and the
  // host frame is left untouched.
  if (!host || (host->owner && host->owner->IsDestroyed())) return;
  host->SetMargin(scrollFrame->margin, static_cast<UIPropertyMode>(scrollFrame->marginMode));
  host->SetPadding(scrollFrame->padding, static_cast<UIPropertyMode>(scrollFrame->paddingMode));
  std::vector<UIFrame*> back;
  back.swap(scrollFrame->children);
  for (UIFrame* c : back) c->parent = host;
  // The assignment replaces the whole list, so scrollFrame and both bars leave the host at the
  // same moment as the children return.
  host->children = std::move(back);
  host->Invalidate();
}

void ScrollBars::SetAxes(bool x, bool y)
{
  enabledX = x;
  enabledY = y;
  hBar->SetVisible(x);
  vBar->SetVisible(y);
  // Without a vertical bar the content ends its line itself. With one, the line stays open so that
  // the bar stands to its right, and vBar ends the line, leaving the horizontal bar below.
  scrollFrame->SetEndLine(!y);
}

void ScrollBars::SetStyle(uint8_t s)
{
  const Theme& theme = Theme::Get();
  style = s;
  vBar->SetSize(Vec2f(theme.ScrollBarWidth, 100.0f), UISizeType::Units, UISizeType::Percent);
  // Style 1 shows no track, only the thin thumb that Layout builds, so the bar glyph is made fully
  // transparent.
  vBar->SetGlyphColor(s == 1 ? kClear : theme.WindowBg);
}

void ScrollBars::ApplyThemeColors()
{
  const Theme& theme = Theme::Get();
  vThumb->SetGlyphColor(theme.ButtonBgNormal);
  hThumb->SetGlyphColor(theme.ButtonBgNormal);
  vBar->SetGlyphColor(theme.WindowBg);
  hBar->SetGlyphColor(theme.WindowBg);
}

void ScrollBars::OnBarHover(UIFrame* frame)
{
  if (frame == vThumb || frame == hThumb) frame->SetGlyphColor(Theme::Get().ButtonBgHover);
}

void ScrollBars::OnBarHoverEnd(UIFrame* frame)
{
  // Leaving the bar resets the thumb too, because in style 1 OnMouseMove may have highlighted it
  // while the pointer was over vBar.
  if (frame == vThumb || frame == vBar) vThumb->SetGlyphColor(Theme::Get().ButtonBgNormal);
  else if (frame == hThumb) hThumb->SetGlyphColor(Theme::Get().ButtonBgNormal);
}

void ScrollBars::OnPressStart(UIFrame* frame, Vec2f pos)
{
  UIPointerState& m = GetUIHost().Pointer();
  const Theme& theme = Theme::Get();
  // The drag works from these two starting values, so they are recorded before it is known what
  // was pressed.
  m.scrollDragStart = pos;
  m.scrollDragStartOffset = offset;
  // In style 1 the thumb is narrower than its bar, so a press on the bar level with the thumb also
  // counts as grabbing it.
  if (frame == vThumb || (frame == vBar && style == 1 && WithinY(vThumb, pos.y))) {
    m.mScrollThumbDrag.y = true;
    vThumb->SetGlyphColor(theme.ButtonBgPress);
  } else if (frame == hThumb) {
    m.mScrollThumbDrag.x = true;
    hThumb->SetGlyphColor(theme.ButtonBgPress);
  } else if (frame == hBar) {
    // A press on the track moves one view length towards the pointer. It starts from target, not
    // offset, so quick clicks add up: with a view of 200 and a target of 300, a press before the
    // thumb gives 100.
    ScrollToX(hThumb->rect[0] > pos.x ? target.x - scrollFrame->innerSize.x : target.x + scrollFrame->innerSize.x);
  } else if (frame == vBar) {
    ScrollToY(vThumb->rect[1] > pos.y ? target.y - scrollFrame->innerSize.y : target.y + scrollFrame->innerSize.y);
  }
}

void ScrollBars::OnMouseMove(UIFrame* frame, Vec2f pos)
{
  const UIPointerState& m = GetUIHost().Pointer();
  const auto drag = [&](int axis) {
    const float extent = axis == 0 ? scrollFrame->contentExtent.x : scrollFrame->contentExtent.y;
    const float view = axis == 0 ? scrollFrame->innerSize.x : scrollFrame->innerSize.y;
    const float moved = axis == 0 ? pos.x - m.scrollDragStart.x : pos.y - m.scrollDragStart.y;
    const float start = axis == 0 ? m.scrollDragStartOffset.x : m.scrollDragStartOffset.y;
    // Avoids dividing by a view that has no size.
    if (view <= 0.0f) return;
    // Pointer travel is scaled by content over view: with content 1000, view 250 and 10 pixels
    // moved, the offset becomes start + 40. Working from the start of the drag keeps rounding
    // errors from adding up.
    const float v = Clamp(extent / view * moved + start, axis == 0 ? maxOffset.x : maxOffset.y);
    float& t = axis == 0 ? target.x : target.y;
    float& o = axis == 0 ? offset.x : offset.y;
    // The target follows the drag, otherwise Animate would pull the content back to the old goal.
    t = v;
    if (v != o) {
      host->Invalidate();
      o = v;
    }
  };
  if (m.mScrollThumbDrag.y) drag(1);
  if (m.mScrollThumbDrag.x) drag(0);
  if (!m.mScrollThumbDrag.y && style == 1 && frame == vBar)
    vThumb->SetGlyphColor(WithinY(vThumb, pos.y) ? Theme::Get().ButtonBgHover : Theme::Get().ButtonBgNormal);
}

void ScrollBars::OnPressEnd()
{
  UIHost& host = GetUIHost();
  // Here host is the UI host and hides the member frame of the same name. The drag flags live in
  // its shared pointer state, so both axes are cleared there.
  host.Pointer().mScrollThumbDrag.x = host.Pointer().mScrollThumbDrag.y = false;
  vThumb->SetGlyphColor(host.GetHoveredFrame() == vThumb ? Theme::Get().ButtonBgHover : Theme::Get().ButtonBgNormal);
}

bool ScrollBars::OnMouseWheel(Vec2f wheel, bool precise)
{
  const float scale = UiScale();
  bool handled = false;
  if (precise) {
    if (enabledY && wheel.y != 0.0f) {
      // The fraction lost in rounding is carried over. From offset 100 with a step of 0.45, 99.55
      // rounds to 100 and leaves -0.45; the next step gives 99.1, so the offset becomes 99 and 0.1
      // remains.
      const float v = offset.y - wheel.y * scale + wheelRemainder.y;
      const float r = std::round(v);
      wheelRemainder.y = v - r;
      SetOffsetY(r);
      handled = true;
    }
    if (enabledX && wheel.x != 0.0f) {
      const float v = offset.x - wheel.x * scale + wheelRemainder.x;
      const float r = std::round(v);
      wheelRemainder.x = v - r;
      SetOffsetX(r);
      handled = true;
    }
    return handled;
  }
  // A stepped wheel drops any leftover fraction, so it cannot affect a later precise movement.
  wheelRemainder = Vec2f(0.0f, 0.0f);
  if (enabledY && wheel.y != 0.0f) {
    const float before = target.y;
    ScrollToY(target.y - std::round(wheel.y * scale));
    // Counts as handled only if the target moved, so at either end of the range the caller learns
    // that the wheel had no effect.
    handled = target.y != before;
  }
  if (enabledX && wheel.x != 0.0f) {
    const float before = target.x;
    ScrollToX(target.x - std::round(wheel.x * scale));
    handled = handled || target.x != before;
  }
  return handled;
}

void ScrollBars::SetOffsetX(float x)
{
  const float v = Clamp(x, maxOffset.x);
  target.x = v;
  if (v != offset.x) {
    host->Invalidate();
    offset.x = v;
  }
}

void ScrollBars::SetOffsetY(float y)
{
  const float v = Clamp(y, maxOffset.y);
  // Setting the target as well stops a running animation, and it happens even when the offset
  // itself is unchanged.
  target.y = v;
  if (v != offset.y) {
    host->Invalidate();
    offset.y = v;
  }
}

void ScrollBars::ScrollToX(float x)
{
  const float v = Clamp(x, maxOffset.x);
  // Only the target changes here; the invalidation asks for an update and Animate then brings the
  // offset along.
  if (v != target.x) {
    host->Invalidate();
    target.x = v;
  }
}

void ScrollBars::ScrollToY(float y)
{
  const float v = Clamp(y, maxOffset.y);
  if (v != target.y) {
    host->Invalidate();
    target.y = v;
  }
}

bool ScrollBars::Animate(float dt)
{
  if (offset.x == target.x && offset.y == target.y) return false;
  // No time has passed, but the goal is not reached, so the caller is told that the animation goes
  // on.
  if (dt <= 0.0f) return true;
  const float speed = std::round(140.0f * UiScale());
  const float k = std::min(15.0f * dt, 1.0f);
  for (float* axis : {&offset.x, &offset.y}) {
    const float t = axis == &offset.x ? target.x : target.y;
    const float d = t - *axis;
    // The step is the larger of a fixed speed and a share of the distance, capped at the distance
    // so it cannot overshoot. At scale 1 and dt 0.016, a distance of 100 moves 24 and a distance
    // of 5 moves 2.24. Within half a pixel the offset snaps to the target.
    if (std::fabs(d) > 0.5f) *axis += std::copysign(std::min(std::fabs(d), std::max(speed * dt, k * std::fabs(d))), d);
    else *axis = t;
  }
  host->Invalidate();
  return true;
}

bool ScrollBars::Layout()
{
  const Theme& theme = Theme::Get();
  const Vec2f extent = scrollFrame->contentExtent;
  const Vec2f view = scrollFrame->innerSize;
  maxOffset = Vec2f(std::max(0.0f, extent.x - view.x), std::max(0.0f, extent.y - view.y));
  hBar->SetVisible(enabledX && maxOffset.x > 0.0f);
  vBar->SetVisible(enabledY && maxOffset.y > 0.0f);
  // Content that shrank or a view that grew lowers the limit, so both positions are pulled back.
  // Only the upper bound is needed, as the methods that move them clamp at 0.
  offset = Vec2f(std::min(offset.x, maxOffset.x), std::min(offset.y, maxOffset.y));
  target = Vec2f(std::min(target.x, maxOffset.x), std::min(target.y, maxOffset.y));

  // The thumb length is the visible share of the content, at most 1; empty content counts as fully
  // visible.
  const float fx = extent.x > 0.0f ? std::min(1.0f, view.x / extent.x) : 1.0f;
  hThumb->SetSize(Vec2f(fx * 100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  const float tx = maxOffset.x > 0.0f ? offset.x / maxOffset.x * FromPx(hBar->innerSize.x) * (1.0f - fx) : 0.0f;
  hThumb->SetPosAndType(Vec2f(tx + hThumb->margin.x, hThumb->margin.y), UIPosType::Fixed);

  float fy = extent.y > 0.0f ? std::min(1.0f, view.y / extent.y) : 1.0f;
  if (style == 1 && theme.ScrollThumbMin > 0.0f) {
    // Raises the thumb to a minimum length: with a track of 200 units and a minimum of 20, a share
    // of 0.05 becomes 0.1. The outer min keeps a very short track from giving more than the whole
    // bar.
    const float b = FromPx(vBar->innerSize.y);
    if (b > 0.0f) fy = std::min(1.0f, std::max(theme.ScrollThumbMin / b, fy));
  }
  // The thumb travels over the track minus its own length. With offset 100 of 300, a track of 100
  // units and fy 0.25, it stands at 25. Using the raised fy makes it end exactly at the bottom
  // when the offset is at its limit.
  const float ty = maxOffset.y > 0.0f ? offset.y / maxOffset.y * FromPx(vBar->innerSize.y) * (1.0f - fy) : 0.0f;
  if (style == 1) {
    vThumb->SetSize(Vec2f(theme.ScrollBarWidthThin, fy * 100.0f), UISizeType::Units, UISizeType::Percent);
    // The thin thumb is pushed to the right edge of the wider bar.
    vThumb->SetPosAndType(Vec2f(theme.ScrollBarWidth - theme.ScrollBarWidthThin, ty), UIPosType::Fixed);
  } else {
    vThumb->SetSize(Vec2f(100.0f, fy * 100.0f), UISizeType::Percent, UISizeType::Percent);
    vThumb->SetPosAndType(Vec2f(vThumb->margin.x, ty + vThumb->margin.y), UIPosType::Fixed);
  }
  return true;
}

} // namespace ke::ui
