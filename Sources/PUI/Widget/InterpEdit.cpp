// InterpEdit: the curve editor. Curve coordinates are x = t and y = 1 − value, so y grows
// downward like the screen; slopes are stored in these coordinates (Interp's lt and rt).
#include "InterpEdit.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/UI/Input.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "UIHost.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

constexpr uint32_t kLeftCtrl = 0x400000E0u;  // SDLK_LCTRL
constexpr uint32_t kRightCtrl = 0x400000E4u; // SDLK_RCTRL
// A dragged inner key stops this far in time from the neighbour it is pushed against, which keeps
// the segment between them from shrinking to zero width.
constexpr float kKeyGap = 0.0001f;
// Smallest horizontal distance used when a handle drag is turned into a slope. It bounds the
// division: a pointer 0.2 below the key and straight under it gives 0.2 / 0.001 = 200 instead of
// infinity.
constexpr float kMinHandleDx = 0.001f;
// Radians between the handle's shaft and each stroke of its arrowhead, about 29 degrees.
constexpr float kArrowAngle = 0.5f;
constexpr int kRingSegments = 12;
constexpr Colori kGridColor(255, 255, 255, 25);
constexpr Colori kUnitColor(255, 255, 255, 55);
constexpr Colori kCurveColor(255, 255, 255, 255);
constexpr Colori kHighlight(255, 255, 0, 255);

// Script can still hold a widget after its destruction, so each Lua accessor goes through this
// check and gets an exception instead of a result. Returning the reference lets the call be
// chained.
InterpEdit& Live(InterpEdit& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

// Turns logical units into whole pixels. The host's scale counts only when the host is a manager,
// otherwise it is 1; at scale 1 a width of 1.5 becomes 2 pixels.
float ScalePx(float units)
{
  const UIHost& host = GetUIHost();
  const float s = host.IsManager() ? host.GetScale() : 1.0f;
  return std::round(units * s);
}

bool CtrlHeld()
{
  const auto& held = Input::Get().mUIKeysDown;
  return held.count(kLeftCtrl) != 0 || held.count(kRightCtrl) != 0;
}

// Because y grows downward, a positive angle turns the vector clockwise on the screen.
Vec2f Rotate(const Vec2f& v, float a)
{
  const float c = std::cos(a), s = std::sin(a);
  return Vec2f(v.x * c - v.y * s, v.x * s + v.y * c);
}

// Interp::GetValue at times that mostly rise, without its scan from the first key on each
// call: the segment cursor moves from the last answer. The arithmetic is GetValue's, so
// the results are the same bits; keys out of order go to GetValue itself.
class CurveWalker
{
public:
  // Checks the order once, so that later calls can trust the cursor. The negated comparison also
  // rejects a key time that is NaN, while equal neighbouring times still count as ordered. The
  // curve is held by reference and must outlive the walker, with its keys unchanged.
  explicit CurveWalker(const Interp& c) : mCurve(c)
  {
    for (size_t i = 1; i < c.keys.size(); ++i)
      if (!(c.keys[i - 1].p.x <= c.keys[i].p.x)) mOrdered = false;
  }

  float operator()(float time)
  {
    const auto& keys = mCurve.keys;
    const size_t n = keys.size();
    // With fewer than two keys there is no segment for the cursor to stand on, and with unordered
    // keys its search would stop at the wrong one.
    if (!mOrdered || n < 2) return mCurve.GetValue(time);
    float t = time;
    if (t > 1.0f) t = 1.0f;
    else if (t < 0.0f) t = 0.0f;
    // NaN passes through both clamps above, since each of their comparisons is false for it.
    if (std::isnan(t)) return 0.0f;
    // With two keys the key times are not looked at: t itself is the fraction along the segment
    // and the slopes go in unscaled.
    if (n == 2) return Interp::EvalSegment(keys[0].p.y, keys[1].p.y, keys[0].rt, keys[1].lt, t);
    // The first key at or after t, found from the cursor in either direction.
    while (mIndex > 1 && keys[mIndex - 1].p.x >= t) --mIndex;
    while (mIndex < n && !(keys[mIndex].p.x >= t)) ++mIndex;
    // No key lies at or after t, so the result is 0. The cursor goes back to the last key first,
    // because the next call reads keys[mIndex - 1] and keys[mIndex] from it.
    if (mIndex == n) {
      mIndex = n - 1;
      return 0.0f;
    }
    const Interp::Key& a = keys[mIndex - 1];
    const Interp::Key& b = keys[mIndex];
    const float w = b.p.x - a.p.x;
    // Two keys at the same time would divide by zero below; the earlier key's value is the answer.
    if (w == 0.0f) return a.p.y;
    // Slopes are stored per unit of time, so multiplying by the segment's width makes them per
    // segment, to match the 0 to 1 fraction. For keys at 0, 0.5 and 1, t = 0.25 gives w = 0.5 and
    // a fraction of 0.5.
    return Interp::EvalSegment(a.p.y, b.p.y, w * a.rt, w * b.lt, (t - a.p.x) / w);
  }

private:
  const Interp& mCurve;
  bool mOrdered = true;
  size_t mIndex = 1;
};

// The Object is made while the value is still on top of the Lua stack; the pop then puts the stack
// back to its height on entry.
template <typename T>
lb::Object ToObject(lua_State* L, const T& v)
{
  lb::Pusher<T>::Push(L, v);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

constexpr LuaDocPropLine kInterpEditProperties[] = {
  {"value : Interp", "The edited curve (a copy - assign it back after changing it in Lua). Click adds a key, "
                     "Ctrl+click removes one, keys and tangent handles are dragged."},
};

} // namespace

// Keeps the direction and replaces the length: (3, 4) at length 10 becomes (6, 8). The negated
// test sends a NaN length down the zero-vector path too.
Vec2f SetVectorLength(const Vec2f& v, float length)
{
  const float l = std::sqrt(v.x * v.x + v.y * v.y);
  if (!(l > 0.0f)) return Vec2f(length, 0.0f);
  return Vec2f(v.x / l * length, v.y / l * length);
}

InterpEdit::InterpEdit(Widget* parent) : Widget(parent)
{
  // Interp's default is the two flat-ended keys (0, 0) and (1, 1).
  mFrame.size = Vec2f(150.0f, 150.0f);
  const Theme& theme = Theme::Get();
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.InputBg);
  mFrame.SetGlyphColor(theme.InputBg);
  // Set here as well as in RefreshTheme, so the handles have their theme colour before any
  // refresh.
  handleColor = theme.ButtonBgPress;
}

// Adds to the common figure the bytes this class has beyond Widget, and the key storage by
// capacity, which counts reserved room as well as keys in use.
uint64_t InterpEdit::GetMemoryUsage() const
{
  return GetCommonMemoryUsage() + (sizeof(InterpEdit) - sizeof(Widget)) +
         sizeof(Interp::Key) * value.keys.capacity();
}

// Guards the divisions in ToScreen and ToCurve, whose divisors are the view's and the frame's
// extents. The frame must have positive size, while the view need only be non-zero on each axis.
bool InterpEdit::HasArea() const
{
  const auto& r = mFrame.rect;
  return r[2] - r[0] > 0.0f && r[3] - r[1] > 0.0f && viewRect[2] != viewRect[0] && viewRect[3] != viewRect[1];
}

// Maps viewRect linearly onto the frame's rectangle, with no flip since both y axes grow downward.
// With the default view and a frame 150 wide starting at 0, x = 0.5 gives 0.55 / 1.1 * 150 = 75.
Vec2f InterpEdit::ToScreen(const Vec2f& c) const
{
  if (!HasArea()) return Vec2f(0.0f, 0.0f);
  const auto& r = mFrame.rect;
  const auto& v = viewRect;
  return Vec2f(r[0] + (c.x - v[0]) / (v[2] - v[0]) * (r[2] - r[0]), r[1] + (c.y - v[1]) / (v[3] - v[1]) * (r[3] - r[1]));
}

// Exact counterpart of ToScreen with the two rectangles swapped; points outside the frame are
// extrapolated, not clamped.
Vec2f InterpEdit::ToCurve(const Vec2f& p) const
{
  if (!HasArea()) return Vec2f(0.0f, 0.0f);
  const auto& r = mFrame.rect;
  const auto& v = viewRect;
  return Vec2f(v[0] + (p.x - r[0]) / (r[2] - r[0]) * (v[2] - v[0]), v[1] + (p.y - r[1]) / (r[3] - r[1]) * (v[3] - v[1]));
}

// No range check here: the caller must pass an index of an existing key.
Vec2f InterpEdit::KeyPoint(int k) const
{
  const Interp::Key& key = value.keys[static_cast<size_t>(k)];
  return Vec2f(key.p.x, 1.0f - key.p.y);
}

// Exists for keys 0 to n - 2, since the last key has no segment to its right. Only the ratio of
// the two components matters, as the users of the result rescale it with SetVectorLength.
Vec2f InterpEdit::OutHandleDirection(int k) const
{
  const int n = value.GetKeyCount();
  if (k < 0 || k > n - 2 || !HasArea()) return Vec2f(0.0f, 0.0f);
  const auto& keys = value.keys;
  const float dt = keys[size_t(k) + 1].p.x - keys[size_t(k)].p.x;
  if (dt == 0.0f) return Vec2f(0.0f, 0.0f);
  const auto& r = mFrame.rect;
  float adt = (r[2] - r[0]) / (r[3] - r[1]) * dt;
  if (adt == 0.0f) adt = 1.0f;
  // The segment's width cancels out, leaving the slope times the frame's height over its width,
  // which is the tangent's slope on the screen when the view is square. In a 200 by 100 frame with
  // dt = 0.5 and rt = 1, adt is 1 and the ratio is 0.5.
  const float a = std::atan(dt * keys[size_t(k)].rt);
  return Vec2f(std::cos(a), std::sin(a) / adt);
}

// Mirror of OutHandleDirection for keys 1 to n - 1: it uses lt and the segment before the key, and
// both components are negated so the handle points back to the left.
Vec2f InterpEdit::InHandleDirection(int k) const
{
  const int n = value.GetKeyCount();
  if (k < 1 || k > n - 1 || !HasArea()) return Vec2f(0.0f, 0.0f);
  const auto& keys = value.keys;
  const float dt = keys[size_t(k)].p.x - keys[size_t(k) - 1].p.x;
  if (dt == 0.0f) return Vec2f(0.0f, 0.0f);
  const auto& r = mFrame.rect;
  float adt = (r[2] - r[0]) / (r[3] - r[1]) * dt;
  if (adt == 0.0f) adt = 1.0f;
  const float a = std::atan(dt * keys[size_t(k)].lt);
  return Vec2f(-std::cos(a), -std::sin(a) / adt);
}

// The length is applied in pixels, between the two conversions, so handles stay equally long on
// the screen whatever their slope or the frame's shape.
Vec2f InterpEdit::HandleTip(int k, const Vec2f& direction) const
{
  const Vec2f p = ToScreen(KeyPoint(k));
  const Vec2f d = SetVectorLength(direction, ScalePx(handleLength));
  return ToCurve(Vec2f(p.x + d.x, p.y + d.y));
}

Vec2f InterpEdit::OutHandleTip(int k) const { return HandleTip(k, OutHandleDirection(k)); }
Vec2f InterpEdit::InHandleTip(int k) const { return HandleTip(k, InHandleDirection(k)); }

// Keys win over out handles and those over in handles, so at most one of the three hovered indices
// is set afterwards. That order keeps a key reachable when a handle's tip lies on it.
bool InterpEdit::UpdateHover(const Vec2f& screen)
{
  if (!HasArea()) return false;
  const auto& r = mFrame.rect;
  const float radius = ScalePx(10.0f);
  // The hit radius in curve units, per axis, so that the scaled distance below describes a circle
  // in pixels. A frame 150 wide at scale 1 gives 10 * 1.1 / 150, about 0.073.
  const float rx = radius * (viewRect[2] - viewRect[0]) / (r[2] - r[0]);
  const float ry = radius * (viewRect[3] - viewRect[1]) / (r[3] - r[1]);
  const Vec2f m = ToCurve(screen);
  const int n = value.GetKeyCount();
  // The nearest hit among first..last by the point function, lower index on a tie.
  auto nearest = [&](int first, int last, auto point) {
    int best = -1;
    // A scaled squared distance of 1 is the edge of the hit circle, so starting here rejects
    // anything on or beyond it.
    float bestD = 1.0f;
    for (int i = first; i <= last; ++i) {
      const Vec2f c = point(i);
      const float dx = (c.x - m.x) / rx, dy = (c.y - m.y) / ry;
      const float d = dx * dx + dy * dy;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    return best;
  };
  const int key = nearest(0, n - 1, [this](int i) { return KeyPoint(i); });
  const int out = key < 0 && n >= 2 ? nearest(0, n - 2, [this](int i) { return OutHandleTip(i); }) : -1;
  const int in = key < 0 && out < 0 && n >= 2 ? nearest(1, n - 1, [this](int i) { return InHandleTip(i); }) : -1;
  const bool changed = key != hoveredKey || out != hoveredOutHandle || in != hoveredInHandle;
  hoveredKey = key;
  hoveredOutHandle = out;
  hoveredInHandle = in;
  return changed;
}

// Common end of each edit made with the pointer. The flag it raises is what makes OnPressEnd
// commit.
void InterpEdit::Changed()
{
  InvalidateLayout();
  changedDuringPress = true;
  NotifyValueChanged();
}

void InterpEdit::OnHoverEnd()
{
  if (hoveredKey < 0 && hoveredOutHandle < 0 && hoveredInHandle < 0) return;
  hoveredKey = hoveredOutHandle = hoveredInHandle = -1;
  InvalidateLayout();
}

// Decides what the press will do, and leaves at most one dragged index set for OnMouseMove to
// follow.
void InterpEdit::OnPressStart(UIFrame*, const Vec2f& pos, uint8_t)
{
  // A frame without area maps every point to 0: nothing there to edit.
  if (!IsEnabledInHierarchy() || mShowNoValue || !HasArea()) return;
  BeginValueEdit();
  changedDuringPress = false;
  // Picks the target from the press position itself, not from wherever the last mouse move left
  // the hover.
  UpdateHover(pos);
  if (hoveredKey >= 0) {
    // Only inner keys of a curve of three or more go; any other key is dragged instead.
    if (CtrlHeld() && value.RemoveKey(hoveredKey)) {
      // Cleared before it is copied to draggedKey below; otherwise the rest of the press would
      // drag whichever key took over the removed one's index.
      hoveredKey = -1;
      Changed();
    }
    draggedKey = hoveredKey;
  } else if (hoveredOutHandle >= 0) {
    draggedOutHandle = hoveredOutHandle;
  } else if (hoveredInHandle >= 0) {
    draggedInHandle = hoveredInHandle;
  } else {
    const Vec2f m = ToCurve(pos);
    // Curve y is turned back into a value. A negative result means no key was added, so nothing is
    // dragged or reported; otherwise the new key follows the pointer within the same press.
    const int added = value.AddKey(Vec2f(m.x, 1.0f - m.y));
    if (added >= 0) {
      draggedKey = added;
      Changed();
    }
  }
}

// Reached from both OnPress and OnPressCancel, so a cancelled press keeps and commits its changes
// too. The flag is lowered before the notification, which stops a repeated call from committing
// again.
void InterpEdit::OnPressEnd()
{
  draggedKey = draggedOutHandle = draggedInHandle = -1;
  if (!changedDuringPress) return;
  changedDuringPress = false;
  NotifyValueCommitted();
}

// Follows the drag that OnPressStart set up, or updates the hover when there is none. Each index
// is compared with the current key count first, because the keys can be replaced while a drag is
// on.
void InterpEdit::OnMouseMove(UIFrame*, const Vec2f& pos)
{
  if (!HasArea()) return;
  const Vec2f m = ToCurve(pos);
  auto& keys = value.keys;
  const int n = value.GetKeyCount();
  if (draggedKey >= 0 && draggedKey < n) {
    const int k = draggedKey;
    Interp::Key& key = keys[size_t(k)];
    float t = m.x;
    // The end keys keep their time and move only vertically.
    if (k == 0 || k == n - 1) {
      t = key.p.x;
    } else {
      // Inner keys stay between their neighbours, which keeps the key times in order. With
      // neighbours at 0.2 and 0.6, a pointer at 0.7 puts the key at 0.5999.
      if (t <= keys[size_t(k) - 1].p.x) t = keys[size_t(k) - 1].p.x + kKeyGap;
      if (t >= keys[size_t(k) + 1].p.x) t = keys[size_t(k) + 1].p.x - kKeyGap;
    }
    const float v = std::clamp(1.0f - m.y, 0.0f, 1.0f);
    if (t != key.p.x || v != key.p.y) {
      key.p = Vec2f(t, v);
      Changed();
    }
  } else if (draggedOutHandle >= 0 && draggedOutHandle < n) {
    const int k = draggedOutHandle;
    Interp::Key& key = keys[size_t(k)];
    // The floor keeps the out handle pointing right even when the pointer is left of the key.
    const float dx = std::max(m.x - key.p.x, kMinHandleDx);
    // Measured in curve coordinates, so a rising curve has a negative slope: from a key at (0.5,
    // 0.5) to a pointer at (0.7, 0.3) it is -0.2 / 0.2 = -1.
    const float slope = (m.y - (1.0f - key.p.y)) / dx;
    if (slope != key.rt) {
      key.rt = slope;
      // An inner key takes the same slope on both sides, so the curve passes through it without a
      // corner. The first key has no segment on its left, and its lt is left alone.
      if (k > 0) key.lt = slope;
      Changed();
    }
  } else if (draggedInHandle >= 0 && draggedInHandle < n) {
    const int k = draggedInHandle;
    Interp::Key& key = keys[size_t(k)];
    // Both distances are negative for an in handle, so the slope has the same sign convention as
    // in the out branch.
    const float dx = std::min(m.x - key.p.x, -kMinHandleDx);
    const float slope = (m.y - (1.0f - key.p.y)) / dx;
    if (slope != key.lt) {
      key.lt = slope;
      if (k < n - 1) key.rt = slope;
      Changed();
    }
  } else if (IsEnabledInHierarchy() && !mShowNoValue && UpdateHover(pos)) {
    InvalidateLayout();
  }
}

// Overwrites handleColor and highlightColor, so a colour assigned from outside lasts until the
// next refresh.
void InterpEdit::RefreshTheme()
{
  Widget::RefreshTheme();
  const Theme& theme = Theme::Get();
  mFrame.SetGlyphColor(theme.InputBg);
  handleColor = theme.ButtonBgPress;
  highlightColor = kHighlight;
  InvalidateLayout();
}

lb::Object InterpEdit::GetValue(lua_State* L) const { return L ? ToObject(L, value) : lb::Object(); }

// A no-value object changes only the display and leaves the stored curve as it is. Setting a curve
// sends no change notification, unlike an edit with the pointer.
void InterpEdit::SetValue(const lb::Object& v)
{
  const uint16_t type = Lua::GetTypeFromSolObj(v);
  const bool noValue = type == KETYPE_UINoValue;
  SetShowNoValue(noValue);
  if (noValue) return;
  if (type != KETYPE_Interp) throw std::runtime_error("InterpEdit::SetValue: value is not Interp");
  const Interp curve = v.As<Interp>();
  // During a drag a new curve is dropped without an error, since the drag holds an index into the
  // present keys.
  if (curve == value || IsDragging()) return;
  value.keys = curve.keys;
  // These indices referred to the old keys and may not exist in the new ones.
  hoveredKey = draggedKey = hoveredOutHandle = draggedOutHandle = hoveredInHandle = draggedInHandle = -1;
  InvalidateLayout();
}

// One step for each 20 units of the frame's longer side, but no fewer than 20. At scale 1 a side
// of 150 pixels gives 7 and so 20, while 900 gives 45.
int InterpEdit::GetCurveSteps() const
{
  const auto& r = mFrame.rect;
  const float extent = std::max(r[2] - r[0], r[3] - r[1]);
  const float unit = std::max(ScalePx(20.0f), 1.0f);
  const float steps = std::trunc(extent / unit);
  // The cap is applied before the cast, as converting a float too large for int is undefined. A
  // NaN extent fails the comparison and yields 20.
  return steps > 20.0f ? static_cast<int>(std::min(steps, 1.0e6f)) : 20;
}

void InterpEdit::DrawLine(std::vector<PaintLine>& out, Vec2f from, Vec2f to, const Colori& c, float width) const
{
  out.push_back({ToScreen(from), ToScreen(to), width, c});
}

// Works in pixels throughout, so the arrowhead keeps its shape in a stretched frame. Each stroke
// runs from the tip backwards, along the shaft's direction turned by plus or minus kArrowAngle.
void InterpEdit::DrawHandle(std::vector<PaintLine>& out, int k, const Vec2f& direction, const Colori& c) const
{
  const float width = ScalePx(1.0f);
  const Vec2f p = ToScreen(KeyPoint(k));
  const Vec2f d = SetVectorLength(direction, ScalePx(handleLength));
  const Vec2f tip(p.x + d.x, p.y + d.y);
  out.push_back({p, tip, width, c});
  const Vec2f u = SetVectorLength(direction, ScalePx(arrowLength));
  for (float a : {kArrowAngle, -kArrowAngle}) {
    const Vec2f b = Rotate(u, a);
    out.push_back({tip, Vec2f(tip.x - b.x, tip.y - b.y), width, c});
  }
}

void InterpEdit::DrawRing(std::vector<PaintLine>& out, const Vec2f& centre, float radius, const Colori& c) const
{
  // Round on the screen: the radius is in pixels on both axes.
  const float width = ScalePx(1.0f);
  // The unit circle's points, once: a curve of 4096 keys draws 147,456 ring segments.
  static const std::array<Vec2f, kRingSegments + 1> kCircle = [] {
    std::array<Vec2f, kRingSegments + 1> c{};
    // Point 12 repeats the angle of point 0, which closes the ring.
    for (int k = 0; k <= kRingSegments; ++k) {
      const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / kRingSegments;
      c[size_t(k)] = Vec2f(std::cos(a), std::sin(a));
    }
    return c;
  }();
  Vec2f prev(centre.x + radius * kCircle[0].x, centre.y + radius * kCircle[0].y);
  for (int k = 1; k <= kRingSegments; ++k) {
    const Vec2f next(centre.x + radius * kCircle[size_t(k)].x, centre.y + radius * kCircle[size_t(k)].y);
    out.push_back({prev, next, width, c});
    prev = next;
  }
}

// Later lines cover earlier ones, so the order of these blocks is the stacking order: grid, unit
// lines, curve, handles, rings.
void InterpEdit::BuildLines(std::vector<PaintLine>& out) const
{
  if (!HasArea()) return;
  const float thin = ScalePx(1.0f);
  for (float y : {0.25f, 0.5f, 0.75f}) DrawLine(out, Vec2f(0.0f, y), Vec2f(1.0f, y), kGridColor, thin);
  for (float x : {0.25f, 0.5f, 0.75f}) DrawLine(out, Vec2f(x, 0.0f), Vec2f(x, 1.0f), kGridColor, thin);
  // Unlike the grid, these run across the whole view and so reach past the unit square into its
  // margin.
  for (float y : {0.0f, 1.0f}) DrawLine(out, Vec2f(viewRect[0], y), Vec2f(viewRect[2], y), kUnitColor, thin);
  for (float x : {0.0f, 1.0f}) DrawLine(out, Vec2f(x, viewRect[1]), Vec2f(x, viewRect[3]), kUnitColor, thin);
  const int n = value.GetKeyCount();
  if (n < 2 || mShowNoValue) return;
  const float f = IsEnabledInHierarchy() ? 1.0f : 0.4f;
  const Colori curve = kCurveColor.ScaleAlpha(f);
  const Colori handle = handleColor.ScaleAlpha(f);
  const Colori highlight = highlightColor.ScaleAlpha(f);

  const int steps = GetCurveSteps();
  const float curveWidth = ScalePx(1.5f);
  // One walker serves all segments: the sampled times rise from segment to segment, so its cursor
  // seldom has to search.
  CurveWalker eval(value);
  // Each key needs at most 36 ring segments and two handles of three lines. Two keys at 20 steps
  // reserve 20 + 2 * 42 = 104 lines.
  out.reserve(out.size() + size_t(n - 1) * size_t(steps) + size_t(n) * (3 * kRingSegments + 6));
  for (int i = 0; i + 1 < n; ++i) {
    const float t0 = value.keys[size_t(i)].p.x, t1 = value.keys[size_t(i) + 1].p.x;
    // A loaded curve is not re-checked: a key time that is no number has no segment.
    if (t0 == t1 || !std::isfinite(t0) || !std::isfinite(t1)) continue;
    Vec2f prev = ToScreen(Vec2f(t0, 1.0f - eval(t0)));
    for (int j = 1; j <= steps; ++j) {
      // Computed from j each time instead of adding a step, so rounding errors do not build up
      // along the segment.
      const float t = t0 + static_cast<float>(j) * (t1 - t0) / static_cast<float>(steps);
      const Vec2f next = ToScreen(Vec2f(t, 1.0f - eval(t)));
      out.push_back({prev, next, curveWidth, curve});
      prev = next;
    }
  }
  for (int k = 0; k < n; ++k) {
    if (k <= n - 2) DrawHandle(out, k, OutHandleDirection(k), hoveredOutHandle == k ? highlight : handle);
    if (k >= 1) DrawHandle(out, k, InHandleDirection(k), hoveredInHandle == k ? highlight : handle);
  }
  // A second loop, so that the rings of each key lie above the handles of all keys.
  for (int k = 0; k < n; ++k) {
    const Vec2f p = ToScreen(KeyPoint(k));
    const Colori& c = hoveredKey == k ? highlight : handle;
    for (float r : {5.0f, 4.0f, 3.0f}) DrawRing(out, p, ScalePx(r), c);
  }
}

void InterpEdit::DrawCustom(Window* window, UIFrame* frame)
{
  if (frame != &mFrame) return;
  WidgetPainter& paint = GetWidgetPainter();
  const UIGlyph* solid = paint.SolidGlyph(window);
  if (!solid) return;
  // Clearing keeps the vector's capacity, so repeated paints need not allocate again.
  mLines.clear();
  BuildLines(mLines);
  paint.AddLines(window, solid, mLines.data(), mLines.size());
}

// Load reads in this same order, type and version, curve, then the widget record; a change here
// has to be matched there.
void InterpEdit::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  value.XSave(f);
  Widget::Save(f);
}

void InterpEdit::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  // The reader refuses more than 4096 keys before it makes room for them; a short record
  // leaves the curve as it was.
  Interp curve;
  curve.XLoad(f);
  value.keys = std::move(curve.keys);
  Widget::Load(f);
}

void InterpEdit::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    // An absent curve stays as it is.
    if (XNode* c = node.FindChild("Value")) value.XSer(*c);
    return;
  }
  value.XSer(node.AddChild("Value"));
}

// With bindMembers false, just the documentation is registered.
void InterpEdit::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    // The value is a script Interp: a state made without the math types gets the class here.
    lua_getglobal(L, "Interp");
    const bool haveInterp = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!haveInterp) LuaReg_Interp(L);
    auto ut = Lua::NewTypedUsertype<InterpEdit>(L, "InterpEdit", kType);
    ut.template Base<Widget>();
    // An assignment that brings no argument is passed on as an empty Object, leaving SetValue to
    // decide by its type.
    ut.Prop("value", +[](InterpEdit& w, lua_State* L) { return Live(w).GetValue(L); },
            +[](InterpEdit& w, V v) { Live(w).SetValue(v.count > 0 ? lb::Object(v.L, v.base) : lb::Object()); });
  }
  LuaDocClass doc = Widget::LuaDocProperties("InterpEdit");
  doc.AddProperties(kInterpEditProperties);
  doc.Register(L);
}

} // namespace ke::ui
