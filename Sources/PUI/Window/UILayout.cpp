// The flow layout: sizes (with the children's flow for ByContent), then the Percent shares
// of each parent's lines, then the arrangement of the lines by justification and
// alignment, three rounds per window so that ByContent parents and Percent children settle.
#include "UILayout.h"

#include "PUI/UIEnums.h"
#include "PUI/UIText.h"
#include "PUI/Widget/ScrollBars.h"
#include "PUI/Widget/UIFrame.h"
#include "PUI/Widget/Widget.h"

#include <algorithm>
#include <cmath>

namespace ke::ui {

namespace {

// Axis 0 is x and 1 is y throughout, which lets one loop handle widths and heights. This overload
// returns a reference so that callers can assign through it.
float& At(Vec2f& v, int axis) { return axis == 0 ? v.x : v.y; }
float At(const Vec2f& v, int axis) { return axis == 0 ? v.x : v.y; }

UISizeType Sizing(const UIFrame& f, int axis) { return static_cast<UISizeType>(axis == 0 ? f.sizeTypeX : f.sizeTypeY); }

bool Inline(const UIFrame& f) { return static_cast<UIPosType>(f.posType) == UIPosType::Inline; }

// Percent counts as ByContent where the parent's size on that axis waits for its content.
UISizeType Effective(const UIFrame& f, int axis)
{
  const UISizeType t = Sizing(f, axis);
  // A half-height child of a parent that is as tall as its content would define its own reference,
  // so the child is sized by its content instead. A root frame has no parent and keeps Percent.
  if (t == UISizeType::Percent && f.parent && !IsAxisResolvable(*f.parent, axis)) return UISizeType::ByContent;
  return t;
}

void SetExtent(UIFrame& f, int axis, float v)
{
  // Sizes go through the frame's setters, not straight into pixelSize, because later steps read
  // innerSize and outerSize as well.
  if (axis == 0) f.SetLayoutWidth(v);
  else f.SetLayoutHeight(v);
}

// Despite the name, axis 1 gives the height: rootRect holds left, top, right and bottom, so the
// entries of one axis are two apart.
float RootWidth(const LayoutContext& ctx, int axis) { return ctx.rootRect[2 + axis] - ctx.rootRect[axis]; }

// The offset of the scroll bars whose scroll frame this is.
Vec2f ScrollOffset(const UIFrame& f)
{
  const ScrollBars* bars = f.GetScrollBarsIfContent();
  return bars ? bars->offset : Vec2f(0.0f, 0.0f);
}

// Puts f on its parent's current line while sizes are being collected. The parent's cursor must
// have been reset and its children must come in order. The positions are temporary, since
// LayoutArrange computes them again, but the growing contentExtent is what gives a ByContent
// parent its size.
void Flow(const LayoutContext& ctx, UIFrame& f, UIFrame& p)
{
  const float gx = std::round(p.gap.x * ctx.scale);
  // lineOpen is false for the first item of a line, so an item wider than the parent never wraps
  // and leaves an empty line behind. With 100 inside, a gap of 10 and items of 60 and 40, the
  // second makes 110 and wraps.
  if (static_cast<UIOverflow>(p.overflow) == UIOverflow::Wrap && p.lineOpen &&
      gx + p.flowCursor.x + f.outerSize.x > p.innerSize.x) {
    p.flowCursor.x = 0.0f;
    p.flowCursor.y = std::round(p.gap.y * ctx.scale) + p.lineBottom;
    p.lineOpen = false;
  }
  if (p.lineOpen) p.flowCursor.x += gx;
  p.lineOpen = true;
  f.relPos = Vec2f(f.marginPx.x + p.flowCursor.x, p.flowCursor.y + f.marginPx.y);
  // outerSize already contains the margins. Two items of 50 with a gap of 10 bring the extent to
  // 50 and then to 110.
  p.contentExtent.x = std::max(p.contentExtent.x, p.flowCursor.x + f.outerSize.x);
  p.contentExtent.y = std::max(p.contentExtent.y, p.flowCursor.y + f.outerSize.y);
  p.lineBottom = p.contentExtent.y;
  p.flowCursor.x += f.outerSize.x;
  if (f.endLine) {
    p.flowCursor.x = 0.0f;
    p.flowCursor.y = std::round(p.gap.y * ctx.scale) + p.contentExtent.y;
    p.lineOpen = false;
  }
}

void Place(const LayoutContext& ctx, UIFrame& f)
{
  UIFrame* p = f.parent;
  const float s = ctx.scale;
  const auto snap = [&](float v) { return f.pixelSnap ? std::round(v) : v; };
  switch (static_cast<UIPosType>(f.posType)) {
    case UIPosType::Fixed:
      if (p) {
        Vec2f q(snap(f.pos.x * s), snap(f.pos.y * s));
        // A negative coordinate counts from the far edge: at scale 1, −10 for a frame of 100 in a
        // parent of 300 gives 300 − 100 − 10 = 190. keepNegativePos turns this off for positions
        // that really lie left of or above the origin.
        if (!f.keepNegativePos) {
          if (f.pos.x < 0.0f) q.x += p->pixelSize.x - f.pixelSize.x;
          if (f.pos.y < 0.0f) q.y += p->pixelSize.y - f.pixelSize.y;
        }
        f.relPos = Vec2f(snap(q.x), snap(q.y));
      } else {
        // Unlike a child's position, a root's isn't multiplied by the scale. The corner of the
        // reference rectangle is added, since a root has no parent to supply an origin.
        Vec2f q = f.pos;
        if (!f.keepNegativePos) {
          if (q.x < 0.0f) q.x += RootWidth(ctx, 0) - f.pixelSize.x;
          if (q.y < 0.0f) q.y += RootWidth(ctx, 1) - f.pixelSize.y;
        }
        f.relPos = Vec2f(snap(q.x + ctx.rootRect[0]), snap(q.y + ctx.rootRect[1]));
      }
      break;
    case UIPosType::Percent:
      if (p) {
        // Only x is a percentage here, and it places the frame's centre: 50 for a frame of 100 in
        // a parent of 400 gives 150. y stays a scaled offset. For a root, below, both axes are
        // percentages.
        const float x = p->pixelSize.x * f.pos.x * 0.01f - f.pixelSize.x * 0.5f;
        float y = snap(f.pos.y * s);
        if (f.pos.y < 0.0f) y += p->pixelSize.y - f.pixelSize.y;
        f.relPos = Vec2f(snap(x), snap(y));
      } else {
        f.relPos = Vec2f(snap(RootWidth(ctx, 0) * f.pos.x * 0.01f - f.pixelSize.x * 0.5f + ctx.rootRect[0]),
                         snap(RootWidth(ctx, 1) * f.pos.y * 0.01f - f.pixelSize.y * 0.5f + ctx.rootRect[1]));
      }
      break;
    case UIPosType::Inline:
    default:
      // An inline root has no line to join and keeps the relPos it already has, which is where
      // FitWindow and the clamps leave it.
      if (p) Flow(ctx, f, *p);
      break;
  }
}

struct Line
{
  std::vector<UIFrame*> items;
  // fixedW is the width the Percent items can't share, their own margins included, and pctW is the
  // sum of their shares as fractions. maxH is the tallest item with a known height and maxPct the
  // largest height share.
  float fixedW = 0.0f, pctW = 0.0f, maxH = 0.0f, maxPct = 0.0f;
};

} // namespace

LayoutContext LayoutContext::ForScreen(float w, float h, float scale)
{
  LayoutContext ctx;
  ctx.scale = scale;
  // The theme is scaled once here, so theme margins and paddings are used later without another
  // multiplication.
  Theme::ComputeScaled(ctx.theme, scale, Theme::Get());
  ctx.rootRect = {0.0f, 0.0f, w, h};
  ctx.appRect = {0.0f, 0.0f, w, h};
  ctx.screen = Vec2f(w, h);
  return ctx;
}

// Walks up until something settles the question: Units does, ByContent rules it out, and Percent
// passes it to the parent. Running past the root counts as resolvable, because a root's percentage
// is taken from the reference rectangle.
bool IsAxisResolvable(const UIFrame& frame, int axis)
{
  const UIFrame* f = &frame;
  while (f) {
    switch (Sizing(*f, axis)) {
      case UISizeType::Units: return true;
      case UISizeType::ByContent: return false;
      case UISizeType::Ratio:
        // Both axes Ratio are sizes in units; one Ratio axis follows the other.
        if (Sizing(*f, 1 - axis) == UISizeType::Ratio) return true;
        // Stays on the same frame and asks about the other axis. That axis isn't Ratio, as just
        // checked, so the walk can't swing back and forth. Any further step up follows the new
        // axis.
        axis = 1 - axis;
        continue;
      case UISizeType::Percent:
      default: f = f->parent; break;
    }
  }
  return true;
}

// Margins, paddings and known sizes are settled before the recursion, since children inherit them,
// and content sizes after it, since they come from the children. provisional marks the first
// round, when no percentage has been resolved yet.
void LayoutSizes(const LayoutContext& ctx, UIFrame& f, bool provisional)
{
  // A hidden frame keeps its old sizes. The parent's passes skip it too, so they have no effect.
  if (!f.IsShown()) return;
  UIFrame* p = f.parent;
  const float s = ctx.scale;
  const Theme& theme = ctx.theme;
  // The children's Flow calls add to these, so whatever the previous round left has to go first.
  f.contentExtent = Vec2f(0.0f, 0.0f);
  f.flowCursor = Vec2f(0.0f, 0.0f);
  f.lineBottom = 0.0f;
  f.lineOpen = false;
  // Called before the margin, padding and size modes are read, so changes the owner makes to them
  // count in this same pass.
  if (f.owner) f.owner->PrepareLayout(&f);

  switch (static_cast<UIPropertyMode>(f.marginMode)) {
    // Inherit copies the parent's pixels, which are already scaled. Only an override is scaled
    // here: 3 at scale 1.5 is 4.5 and rounds to 5.
    case UIPropertyMode::Inherit: f.marginPx = p ? p->marginPx : theme.Margin; break;
    case UIPropertyMode::Override: f.marginPx = Vec2f(std::round(s * f.margin.x), std::round(s * f.margin.y)); break;
    default: f.marginPx = f.owner ? f.owner->GetDefaultMargin(theme) : theme.Margin; break;
  }
  switch (static_cast<UIPropertyMode>(f.paddingMode)) {
    case UIPropertyMode::Inherit: f.paddingPx = p ? p->paddingPx : theme.Padding; break;
    case UIPropertyMode::Override: f.paddingPx = Vec2f(std::round(s * f.padding.x), std::round(s * f.padding.y)); break;
    default: f.paddingPx = !p ? theme.PaddingWindow : f.owner ? f.owner->GetDefaultPadding(theme) : theme.Padding; break;
  }

  const UISizeType sizing[2] = {Effective(f, 0), Effective(f, 1)};
  for (int a = 0; a < 2; ++a) {
    switch (sizing[a]) {
      case UISizeType::Units: SetExtent(f, a, std::round(s * At(f.size, a))); break;
      // A root takes its share of the reference rectangle, limited to 0 to 100%. A child gets 10
      // scaled units as a placeholder in the first round, and after that keeps what LayoutLines
      // gave it.
      case UISizeType::Percent:
        if (!p) SetExtent(f, a, std::clamp(At(f.size, a) * 0.01f, 0.0f, 1.0f) * RootWidth(ctx, a));
        else if (provisional) SetExtent(f, a, std::round(s * 10.0f));
        else SetExtent(f, a, At(f.pixelSize, a)); // the parent's line pass sets it
        break;
      default: SetExtent(f, a, At(f.pixelSize, a)); break;
    }
  }

  // Text with a percentage width is normally left to LayoutLines, which knows the width. It is
  // measured here as well if the height depends on it.
  if (f.text && (sizing[0] != UISizeType::Percent || sizing[1] == UISizeType::ByContent)) {
    f.text->CompileText(); // returns at once while its layout holds
    const Vec2f ts = f.text->GetSize();
    for (int a = 0; a < 2; ++a) {
      if (sizing[a] != UISizeType::ByContent) continue;
      SetExtent(f, a, 2.0f * At(f.paddingPx, a) + At(ts, a));
      // Records the text as content. Otherwise the ByContent step after the children would shrink
      // a frame with text and no children to its padding.
      At(f.contentExtent, a) = At(f.innerSize, a);
    }
  }

  // Children see this frame's ByContent size from the previous round, so a child anchored to the
  // far edge only settles in a later one.
  for (UIFrame* child : f.children) LayoutSizes(ctx, *child, provisional);

  for (int a = 0; a < 2; ++a)
    if (sizing[a] == UISizeType::ByContent) SetExtent(f, a, 2.0f * At(f.paddingPx, a) + At(f.contentExtent, a));

  // Runs after the content sizes because a single Ratio axis is a percentage of the other one: a
  // width of 200 with a height of 50 gives 100. If both axes are Ratio, the values are plain
  // units.
  if (sizing[0] == UISizeType::Ratio && sizing[1] == UISizeType::Ratio) {
    f.SetLayoutWidth(std::round(s * f.size.x));
    f.SetLayoutHeight(std::round(f.size.y * s));
  } else if (sizing[0] == UISizeType::Ratio) {
    f.SetLayoutWidth(f.pixelSize.y * f.size.x * 0.01f);
  } else if (sizing[1] == UISizeType::Ratio) {
    f.SetLayoutHeight(f.pixelSize.x * f.size.y * 0.01f);
  }

  if (!p) {
    if (f.pixelSize.x > ctx.screen.x) f.SetLayoutWidth(ctx.screen.x);
    if (f.pixelSize.y > ctx.screen.y) f.SetLayoutHeight(ctx.screen.y);
  } else {
    // A Percent child reports its content to a ByContent parent so that the parent can grow around
    // it. relPos is still the previous position here, since Place comes after.
    for (int a = 0; a < 2; ++a)
      if (Sizing(f, a) == UISizeType::Percent && Sizing(*p, a) == UISizeType::ByContent)
        At(p->contentExtent, a) = std::max(At(p->contentExtent, a), At(f.relPos, a) + At(f.contentExtent, a) +
                                                                         At(f.marginPx, a) + 2.0f * At(f.paddingPx, a));
  }

  Place(ctx, f);
  // Still relative to the parent. LayoutAbsolute replaces it with final coordinates.
  f.rect = {f.relPos.x, f.relPos.y, f.relPos.x + f.pixelSize.x, f.relPos.y + f.pixelSize.y};
}

// Works from the parent down: innerSize must be final before it is divided, and each child repeats
// the pass only after receiving its own share.
void LayoutLines(const LayoutContext& ctx, UIFrame& p)
{
  // A Percent-wide text is laid out again now that its width is known.
  if (p.IsShown() && p.text && Sizing(p, 0) == UISizeType::Percent) p.text->CompileText();
  if (!p.IsShown() || p.children.empty()) return;
  const float gx = std::round(p.gap.x * ctx.scale);
  const float gy = std::round(p.gap.y * ctx.scale);

  std::vector<Line> lines(1);
  for (size_t i = 0; i < p.children.size(); ++i) {
    UIFrame& c = *p.children[i];
    if (c.IsShown() && Inline(c)) {
      Line& line = lines.back();
      line.items.push_back(&c);
      const float px = c.size.x * 0.01f, py = c.size.y * 0.01f;
      if (Effective(c, 0) == UISizeType::Percent) {
        // Margins of a Percent item are set aside before the sharing, because its share is its
        // width without them.
        line.fixedW += 2.0f * c.marginPx.x;
        line.pctW += px;
      } else {
        line.fixedW += c.outerSize.x;
      }
      if (Effective(c, 1) == UISizeType::Percent) line.maxPct = std::max(line.maxPct, py);
      else line.maxH = std::max(line.maxH, c.outerSize.y);
      // Lines end only at endLine here, not at wraps. Hidden children after the break can leave a
      // line empty, so the loops below must accept lines without items.
      if (c.endLine && i + 1 < p.children.size()) lines.emplace_back();
    }
  }

  for (Line& line : lines) {
    const float n = static_cast<float>(line.items.size());
    // With 300 inside, a fixed item of 90, two items of 50% and gaps of 10, the free width is 300
    // − 90 − 20 = 190, or 95 for each share.
    const float free = std::max(0.0f, p.innerSize.x - line.fixedW - std::max(n - 1.0f, 0.0f) * gx);
    // Shares above 100% in total are scaled down to fit, so 80% and 80% get half each. Totals
    // below 100% leave the rest empty.
    const float k = line.pctW > 1.0f ? 1.0f / line.pctW : 1.0f;
    float acc = 0.0f, given = 0.0f;
    for (UIFrame* c : line.items) {
      if (Effective(*c, 0) != UISizeType::Percent) continue;
      acc += c->size.x * 0.01f * k * free;
      // Rounds the running sum, not each width, so the parts add up to the whole: three equal
      // shares of 100 become 33, 34 and 33.
      const float w = std::round(acc) - given;
      given += w;
      c->SetLayoutWidth(w);
    }
  }

  for (UIFrame* c : p.children) {
    // Frames outside the flow take their percentage of the full inner size, whatever their
    // siblings use.
    if (!c->IsShown() || Inline(*c)) continue;
    if (Effective(*c, 0) == UISizeType::Percent) c->SetLayoutWidth(std::round(c->size.x * 0.01f * p.innerSize.x));
    if (Effective(*c, 1) == UISizeType::Percent) c->SetLayoutHeight(std::round(c->size.y * 0.01f * p.innerSize.y));
  }

  float used = 0.0f, sumMaxH = 0.0f, sumPct = 0.0f, nLines = 0.0f;
  for (const Line& line : lines) {
    if (line.items.empty()) continue;
    nLines += 1.0f;
    sumMaxH += line.maxH;
    sumPct += line.maxPct;
    if (line.maxPct == 0.0f) used += line.maxH;
  }
  // Lines without a height share are paid for first. With 300 inside, a gap of 10 and a fixed line
  // of 40, 250 remains. The lower bound sumMaxH keeps a low parent from leaving less than the
  // known heights need.
  const float avail = std::max(p.innerSize.y - std::max(nLines - 1.0f, 0.0f) * gy, sumMaxH) - used;
  const float K = std::max(1.0f, sumPct);
  std::vector<char> flexible(lines.size(), 0);
  float flexAvail = avail, flexPct = 0.0f;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.items.empty() || line.maxPct <= 0.0f) continue;
    // A line whose share is smaller than its tallest fixed item stays at that item's height and
    // leaves the pool. With 200 available, a 10% line holding an item of 50 keeps 50, and the
    // flexible lines divide 150.
    if (line.maxPct * avail > line.maxH) {
      flexible[i] = 1;
      flexPct += line.maxPct;
    } else {
      flexAvail -= line.maxH;
    }
  }
  const float K2 = std::max(1.0f, flexPct);
  float acc = 0.0f, given = 0.0f;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.items.empty() || line.maxPct <= 0.0f) continue;
    float lineH = line.maxH;
    if (flexible[i]) {
      acc += line.maxPct / K2 * flexAvail;
      lineH = std::round(acc) - given;
      given += lineH;
    }
    for (UIFrame* c : line.items) {
      if (Effective(*c, 1) != UISizeType::Percent) continue;
      const float py = c->size.y * 0.01f;
      float h;
      // The item with the largest share takes the line's carried height, so rounding can't leave
      // it a pixel off. The exact comparison works because maxPct was computed by the same
      // expression.
      if (flexible[i]) h = py == line.maxPct ? lineH : std::round(py / K2 * flexAvail);
      else h = std::round(py / K * avail);
      // Vertical shares include the margins, unlike the widths above, where the margins were set
      // aside beforehand.
      c->SetLayoutHeight(h - 2.0f * c->marginPx.y);
    }
  }

  for (UIFrame* c : p.children) LayoutLines(ctx, *c);
}

// Sets the lasting positions of inline children, now that all sizes are known, and measures
// contentExtent again from them. Frames outside the flow keep the position Place gave them.
void LayoutArrange(const LayoutContext& ctx, UIFrame& p)
{
  if (!p.IsShown()) return;
  p.contentExtent = Vec2f(0.0f, 0.0f);
  p.flowCursor = Vec2f(0.0f, 0.0f);
  p.lineBottom = 0.0f;
  const Vec2f s = ScrollOffset(p);
  const float gx = std::round(ctx.scale * p.gap.x);
  const float gy = std::round(ctx.scale * p.gap.y);
  const float W = p.innerSize.x;
  const bool wrap = static_cast<UIOverflow>(p.overflow) == UIOverflow::Wrap;
  float y = 0.0f;
  const size_t count = p.children.size();
  size_t start = 0;
  while (start < count) {
    float lineW = 0.0f, lineH = 0.0f;
    int n = 0;
    size_t end = start;
    for (; end < count; ++end) {
      const UIFrame& c = *p.children[end];
      // Hidden and positioned children stay inside the range from start to end, so the placing
      // loop below has to skip them by the same test.
      if (!c.IsShown() || !Inline(c)) continue;
      // The n > 0 check lets an item that is too wide have a line of its own, so every line takes
      // at least one item.
      if (n > 0 && wrap && lineW + gx + c.outerSize.x > W) break;
      if (n > 0) lineW += gx;
      lineW += c.outerSize.x;
      lineH = std::max(lineH, c.outerSize.y);
      ++n;
      if (c.endLine) {
        // The break skips the loop's own increment, so the item that ends the line is counted in
        // here.
        ++end;
        break;
      }
    }
    // Never negative, so a line that is too wide starts at the left edge under every
    // justification.
    const float free = std::max(0.0f, W - lineW);
    float offset = 0.0f, spacing = 0.0f;
    switch (static_cast<UIJustify>(p.justifyContent)) {
      case UIJustify::Center: offset = free * 0.5f; break;
      case UIJustify::End: offset = free; break;
      // The extra space is added to the normal gap. With 60 free and three items, SpaceBetween
      // adds 30 to each of the two gaps, and SpaceAround adds 20 to each with 10 before the first
      // item.
      case UIJustify::SpaceBetween:
        if (n > 1) spacing = free / static_cast<float>(n - 1);
        break;
      case UIJustify::SpaceAround:
        if (n > 0) {
          spacing = free / static_cast<float>(n);
          offset = spacing * 0.5f;
        }
        break;
      default: break;
    }
    float x = offset;
    bool first = true;
    for (size_t i = start; i < end; ++i) {
      UIFrame& c = *p.children[i];
      if (!c.IsShown() || !Inline(c)) continue;
      if (!first) x += spacing + gx;
      first = false;
      UIAlign align = static_cast<UIAlign>(c.alignSelf);
      // Auto on the item defers to the parent's alignItems. Stretch then sets the height to the
      // line's height less the item's margins.
      if (align == UIAlign::Auto) align = static_cast<UIAlign>(p.alignItems);
      float dy = 0.0f;
      if (align == UIAlign::Center) dy = (lineH - c.outerSize.y) * 0.5f;
      else if (align == UIAlign::End) dy = lineH - c.outerSize.y;
      else if (align == UIAlign::Stretch) c.SetLayoutHeight(lineH - 2.0f * c.marginPx.y);
      Vec2f rel(x + c.marginPx.x - s.x, y + dy + c.marginPx.y - s.y);
      if (c.pixelSnap) rel = Vec2f(std::round(rel.x), std::round(rel.y));
      c.relPos = rel;
      x += c.outerSize.x;
      // Measured without the scroll offset, so the content size doesn't change while scrolling.
      p.contentExtent.x = std::max(p.contentExtent.x, x);
      p.contentExtent.y = std::max(p.contentExtent.y, y + lineH);
    }
    if (n > 0) y += lineH + gy;
    start = std::max(end, start + 1);
  }
  p.lineBottom = p.contentExtent.y;
  // Children are arranged last because Stretch may just have changed their height.
  for (UIFrame* c : p.children) LayoutArrange(ctx, *c);
}

// Turns relative positions into final coordinates. origin is the parent's inner corner, past its
// padding, and a root gets (0, 0) because its relPos already includes the reference rectangle's
// corner.
void LayoutAbsolute(UIFrame& f, Vec2f origin)
{
  if (!f.IsShown()) return;
  const Vec2f a(origin.x + f.relPos.x, origin.y + f.relPos.y);
  Vec2f inner;
  if (f.pixelSnap) {
    f.rect = {a.x, a.y, std::round(a.x + f.pixelSize.x), std::round(a.y + f.pixelSize.y)};
    inner = Vec2f(std::round(a.x + f.paddingPx.x), std::round(a.y + f.paddingPx.y));
  } else {
    f.rect = {a.x, a.y, a.x + f.pixelSize.x, a.y + f.pixelSize.y};
    inner = Vec2f(a.x + f.paddingPx.x, a.y + f.paddingPx.y);
  }
  for (UIFrame* c : f.children) LayoutAbsolute(*c, inner);
}

// Unlike the layout passes, this visits hidden frames too.
void NotifyLayoutFinished(UIFrame& f)
{
  if (f.owner) f.owner->OnLayoutDone(&f);
  for (UIFrame* c : f.children) NotifyLayoutFinished(*c);
}

void ClampIntoView(const LayoutContext& ctx, UIFrame& f)
{
  Vec2f p = f.relPos;
  const auto& A = ctx.appRect;
  // Right and bottom are corrected first and left and top last, so a window larger than the area
  // keeps its top-left corner in view.
  if (p.x + f.outerSize.x > A[2]) p.x = A[2] - f.outerSize.x;
  if (A[0] > p.x) p.x = A[0];
  if (p.y + f.outerSize.y > A[3]) p.y = A[3] - f.outerSize.y;
  if (A[1] > p.y) p.y = A[1];
  f.relPos = p;
}

namespace {

void LayoutRounds(const LayoutContext& ctx, UIFrame& frame)
{
  for (int round = 0; round < 3; ++round) {
    // Owners are told before the last round, not after it, so whatever they change in OnLayoutDone
    // still enters the final sizes and positions.
    if (round == 2) NotifyLayoutFinished(frame);
    LayoutSizes(ctx, frame, round == 0);
    LayoutLines(ctx, frame);
    LayoutArrange(ctx, frame);
  }
}

} // namespace

void LayoutWindowFrame(const LayoutContext& ctx, UIFrame& frame)
{
  LayoutRounds(ctx, frame);
  // Clamping moves relPos, so it has to come before LayoutAbsolute derives the rectangles from it.
  ClampIntoView(ctx, frame);
  LayoutAbsolute(frame, Vec2f(0.0f, 0.0f));
}

// Tries the side after the anchor, then the side before it, and squeezes only if neither holds
// size plus gap. With both anchors at 900, a size of 200 and a limit of 1000, only 100 remains
// after, so the result flips to 700.
AxisPlacement PlaceAlongAxis(float anchorStart, float anchorEnd, float size, float limit, float gap, float margin,
                             float minSize)
{
  AxisPlacement r;
  r.size = size;
  const float after = limit - anchorEnd - margin;
  const float before = anchorStart - margin;
  if (after >= size + gap) {
    r.pos = anchorEnd + gap;
  } else if (before >= size + gap) {
    r.pos = anchorStart - size - gap;
    r.flipped = true;
  } else {
    r.squeezed = true;
    // Takes the roomier side. A positive minSize lets the size shrink to the room there but not
    // below the minimum. With 0 the size is kept and the clamp may push it over the anchor.
    r.flipped = before > after;
    if (minSize > 0.0f) r.size = std::max((r.flipped ? before : after) - gap, minSize);
    r.pos = r.flipped ? anchorStart - r.size - gap : anchorEnd + gap;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // doesn't allow. Something larger than the limit starts at the margin.
    r.pos = std::clamp(r.pos, margin, std::max(margin, limit - r.size - margin));
  }
  return r;
}

void FitWindow(const LayoutContext& ctx, Window& w)
{
  UIFrame& f = w.mFrame;
  if (w.IsPopup() && w.placeByOpener) {
    // The popup's own position serves as an anchor of zero length. Once it fits it stays put apart
    // from rounding, so calling this again does no harm.
    const AxisPlacement x = PlaceAlongAxis(f.relPos.x, f.relPos.x, f.outerSize.x, ctx.screen.x, 0, 0, 0);
    const AxisPlacement y = PlaceAlongAxis(f.relPos.y, f.relPos.y, f.outerSize.y, ctx.screen.y, 0, 0, 0);
    f.relPos = Vec2f(std::round(x.pos), std::round(y.pos));
  } else if (!w.allowOffscreen) {
    // Every other window, a popup placed by its own code included (a Selectbox's list).
    w.ClampIntoView(ctx.appRect);
  }
}

std::array<float, 4> GetRootRect(const LayoutContext& ctx, const Window& w)
{
  const auto& v = ctx.viewPanel;
  if (w.relativeTo == UIRelativeTo::Viewport && v[2] > v[0] && v[3] > v[1]) {
    const auto& a = ctx.appRect;
    const std::array<float, 4> cut{std::max(v[0], a[0]), std::max(v[1], a[1]), std::min(v[2], a[2]), std::min(v[3], a[3])};
    // A panel entirely outside the application rectangle leaves an empty cut, and then the uncut
    // panel is used.
    return cut[2] > cut[0] && cut[3] > cut[1] ? cut : v;
  }
  return {0.0f, 0.0f, ctx.screen.x, ctx.screen.y};
}

void LayoutWindows(const LayoutContext& ctx, const std::vector<Window*>& windows)
{
  for (Window* w : windows) {
    if (!w || w->IsDestroyed() || !w->IsVisible()) continue;
    // A copy for each window, so one window's reference rectangle doesn't carry over to the next.
    LayoutContext own = ctx;
    own.rootRect = GetRootRect(ctx, *w);
    // Comes before the dirty check, so the relPos of a window with nothing to lay out is kept in
    // bounds as well.
    FitWindow(own, *w);
    if (!w->layoutDirty && !ctx.alwaysRedraw) continue;
    LayoutRounds(own, w->mFrame);
    // Needs the size from the rounds. The placement may leave the area, so the window is fitted
    // again before LayoutAbsolute fixes the rectangles.
    w->ApplyPlaceAtPercent(own.rootRect);
    FitWindow(own, *w);
    LayoutAbsolute(w->mFrame, Vec2f(0.0f, 0.0f));
  }
}

} // namespace ke::ui
