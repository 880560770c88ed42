// Graph: bars of a rolling sample history and dashed threshold lines, drawn as its own
// solid quads; it takes no input and carries no value.
#include "Graph.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "WidgetNumbers.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

constexpr Colori kDefaultThresholdColor(200, 200, 200, 80);
constexpr float kDash = 5.0f;
// Dash plus gap: 5 pixels drawn, then 4 left free.
constexpr float kDashStep = 9.0f;

Graph& Live(Graph& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}


float ReadF32(XFile& f)
{
  float v = 0.0f;
  f.Read(v);
  return v;
}

// The optional threshold colour: anything that is not a colour counts as omitted.
bool OptionalColorArg(V v, Colori& out)
{
  // `out` is assigned only after a successful conversion, so on false the caller's default is
  // still in it.
  if (v.count < 1) return false;
  try {
    out = LuaToColor(v.L, v.base).ToColori();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

constexpr LuaDocPropLine kGraphProperties[] = {
  {"maxValue : float", "The value mapped to the full graph height (the top). Each bar is value/maxValue tall."},
  {"maxBars : int", "History capacity == number of bar columns across the width. The oldest samples drop off."},
  {"barFill : float", "Bar width as a fraction (0..1) of its column; the remainder is the gap between bars."},
};

constexpr LuaDocFnLine kGraphFunctions[] = {
  {"Push", "value : number, color : Color", "",
   "Append a sample (value + bar color). The newest sample is the rightmost bar; the oldest drops off past maxBars."},
  {"Clear", "", "", "Remove all samples."},
  {"AddThreshold", "value : number, color : Color", "",
   "Add a dashed horizontal reference line at 'value' (same scale as Push values). Color is OPTIONAL - omit it for a "
   "subtle semi-transparent grey default, or pass your own (alpha < 1 keeps it subtle). Call repeatedly for multiple "
   "lines."},
  {"ClearThresholds", "", "", "Remove all threshold reference lines."},
};

} // namespace

// Full width of the parent and 100 units high, without a background frame.
Graph::Graph(Widget* parent) : Widget(parent)
{
  // Stored directly: a widget under construction has nothing laid out to invalidate.
  SetBgFrame(false);
  mFrame.size = Vec2f(100.0f, 100.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Percent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::Units);
}

// Counts capacity rather than size, because trimming and clearing shorten the vectors without
// giving up their storage.
uint64_t Graph::GetMemoryUsage() const
{
  return GetCommonMemoryUsage() + (sizeof(Graph) - sizeof(Widget)) +
         4 * (values.capacity() + colors.capacity() + thresholds.capacity() + thresholdColors.capacity());
}

// Drops the oldest samples, which are at the front: with 162 held and n = 160 the first 2 go. Both
// vectors are cut by the same amount, because BuildQuads pairs a value and its colour by index.
void Graph::TrimTo(size_t n)
{
  if (values.size() <= n) return;
  const auto excess = static_cast<std::ptrdiff_t>(values.size() - n);
  values.erase(values.begin(), values.begin() + excess);
  colors.erase(colors.begin(), colors.begin() + excess);
}

void Graph::Push(float value, const Colori& color)
{
  values.push_back(value);
  colors.push_back(color);
  // At least one sample is kept even if a record set maxBars to 0 or less. With 160 bars, the
  // 161st push drops the first.
  TrimTo(static_cast<size_t>(std::max(maxBars, 1)));
  InvalidateLayout();
}

// Removes the samples and leaves the thresholds. An empty graph returns early and asks for no new
// layout.
void Graph::Clear()
{
  if (values.empty()) return;
  values.clear();
  colors.clear();
  InvalidateLayout();
}

// Thresholds have no upper count and equal ones aren't merged; they stay until ClearThresholds.
void Graph::AddThreshold(float value, const Colori& color)
{
  thresholds.push_back(value);
  thresholdColors.push_back(color);
  InvalidateLayout();
}

void Graph::ClearThresholds()
{
  if (thresholds.empty()) return;
  thresholds.clear();
  thresholdColors.clear();
  InvalidateLayout();
}

// Lowering the count drops the oldest samples at once, and raising it later doesn't bring them
// back.
void Graph::SetMaxBars(int32_t n)
{
  n = std::max(n, 1);
  if (n == maxBars) return;
  maxBars = n;
  TrimTo(static_cast<size_t>(n));
  InvalidateLayout();
}

// Any number is stored, including 0 and negatives; BuildQuads then scales by 1 instead.
void Graph::SetMaxValue(float v)
{
  if (v == maxValue) return;
  maxValue = v;
  InvalidateLayout();
}

void Graph::SetBarFill(float f)
{
  // NaN is tested apart because clamp returns it unchanged.
  f = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
  if (f == barFill) return;
  barFill = f;
  InvalidateLayout();
}

// Appends one quad for each visible bar, then the dashes of the thresholds, which therefore lie
// over the bars. Without samples it adds nothing, not even the thresholds.
void Graph::BuildQuads(const std::array<float, 4>& r, std::vector<PaintQuad>& out) const
{
  const float x0 = r[0], x1 = r[2], y1 = r[3];
  const float width = x1 - x0, height = r[3] - r[1];
  if (values.empty() || !(width > 0.0f) || !(height > 0.0f)) return;
  const int32_t bars = std::max(maxBars, 1);
  const size_t count = values.size();
  // Samples can outnumber the columns when a record lowers maxBars without a trim; the newest ones
  // are then shown.
  const size_t n = std::min(static_cast<size_t>(bars), count);
  const float column = width / static_cast<float>(bars);
  // A record may carry any fill, and the setter's limits hold for drawing: a fill above 1
  // would make the gap negative (bars wider than their columns, overlapping), a NaN fill
  // NaN quads.
  const float fill = std::isnan(barFill) ? 0.0f : std::clamp(barFill, 0.0f, 1.0f);
  // Half the free part of a column, taken off each side. At 400 pixels and 10 bars a column is 40,
  // and a fill of 0.85 gives a gap of 3, so bars are 34 wide. Columns of 5 pixels round the gap to
  // 0 and the bars touch.
  const float gap = std::round((1.0f - fill) * column * 0.5f);
  // Avoids dividing by zero and flipping the scale; NaN fails the test as well and gives 1.
  const float scale = maxValue > 0.0f ? maxValue : 1.0f;
  const float bottom = std::round(y1);
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; ++i) {
    // Counts back from the newest sample while i moves left from the right edge, so a history that
    // isn't full leaves the left columns empty.
    const size_t k = count - 1 - i;
    const float t = std::clamp(values[k] / scale, 0.0f, 1.0f);
    const float h = std::round(t * height);
    const float fi = static_cast<float>(i);
    // Column edges are rounded before the gap is applied, so neighbours share the same edge. With
    // x1 = 400, columns of 40 and a gap of 3, the newest bar spans 363 to 397 and the next 323 to
    // 357.
    const float left = std::round(x1 - (fi + 1.0f) * column) + gap;
    const float right = std::round(x1 - fi * column) - gap;
    // A zero sample still shows as a 1 pixel line. The argument order of max matters: for a NaN
    // height it returns the first argument, 1. A sample of 30 with maxValue 120 and a height of
    // 100 gives 25 pixels.
    out.push_back({Rectf(left, bottom - std::max(1.0f, h), right, bottom), colors[k]});
  }
  for (size_t j = 0; j < thresholds.size(); ++j) {
    const float t = thresholds[j] / scale;
    // Outside the graph, or no number at all: not drawn.
    if (!(t >= 0.0f && t <= 1.0f)) continue;
    const float y = std::round(bottom - t * height);
    // The last dash is cut at the right edge: across 0 to 100 the dashes start at 0, 9, 18 and so
    // on, and the one at 99 is 1 pixel wide.
    for (float x = x0; x < x1; x += kDashStep)
      out.push_back({Rectf(std::round(x), y - 1.0f, std::round(std::min(x + kDash, x1)), y + 1.0f), thresholdColors[j]});
  }
}

void Graph::DrawCustom(Window* window, UIFrame* frame)
{
  if (frame != &mFrame || values.empty()) return;
  WidgetPainter& paint = GetWidgetPainter();
  const UIGlyph* solid = paint.SolidGlyph(window);
  if (!solid) return;
  // BuildQuads appends, so the quads of the previous draw must go first. The vector keeps its
  // storage for the next one.
  mQuads.clear();
  BuildQuads(mFrame.rect, mQuads);
  paint.AddQuads(window, solid, mQuads.data(), mQuads.size());
}

// Stores the settings but neither samples nor thresholds. Load must read them in this order, with
// the shared Widget part last.
void Graph::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.Write(maxValue);
  f.Write(maxBars);
  f.Write(barFill);
  Widget::Save(f);
}

void Graph::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  maxValue = ReadF32(f);
  // Stored as read: drawing and pushing treat a count below 1 as 1.
  f.Read(maxBars);
  barFill = ReadF32(f);
  Widget::Load(f);
}

// Values equal to the defaults 1.0, 160 and 0.85 aren't written. These must match on both sides,
// as a missing MaxBars loads as 160.
void Graph::Serialize(XNode& node)
{
  SerializeCommon(node);
  node.XSerFloatDefault(maxValue, "MaxValue", 1.0f);
  if (node.loading) {
    XNode* c = node.FindChild("MaxBars");
    // Stored as read, within the field's 32 bits.
    maxBars = c ? static_cast<int32_t>(std::clamp<int64_t>(XNode::GetInt(c->value), INT32_MIN, INT32_MAX)) : 160;
  } else if (maxBars != 160) {
    XNode::SetInt(node.AddChild("MaxBars").value, maxBars);
  }
  node.XSerFloatDefault(barFill, "BarFill", 0.85f);
}

void Graph::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Graph>(L, "Graph", kType);
    ut.template Base<Widget>();
    ut.Prop("maxValue", +[](Graph& w) { return Live(w).maxValue; },
            +[](Graph& w, double v) { Live(w).SetMaxValue(static_cast<float>(v)); })
      .Prop("maxBars", +[](Graph& w) { return static_cast<int64_t>(Live(w).maxBars); },
            // Any number: huge and NaN ones saturate to the 32-bit range.
            +[](Graph& w, double n) { Live(w).SetMaxBars(ToI32(n)); })
      .Prop("barFill", +[](Graph& w) { return Live(w).barFill; },
            +[](Graph& w, double v) { Live(w).SetBarFill(static_cast<float>(v)); })
      .Fn("Push", +[](Graph& w, double value, V color) {
        Live(w);
        // The colour is converted before Push runs, so a value that isn't a colour throws and
        // leaves the history unchanged.
        w.Push(static_cast<float>(value), LuaToColor(color.L, color.base).ToColori());
      })
      .Fn("Clear", +[](Graph& w) { Live(w).Clear(); })
      .Fn("AddThreshold", +[](Graph& w, double value, V color) {
        Live(w);
        Colori c = kDefaultThresholdColor;
        // The result can be ignored: when the argument is missing or isn't a colour, `c` keeps the
        // grey default.
        OptionalColorArg(color, c);
        w.AddThreshold(static_cast<float>(value), c);
      })
      .Fn("ClearThresholds", +[](Graph& w) { Live(w).ClearThresholds(); });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Graph");
  doc.AddProperties(kGraphProperties).AddFunctions(kGraphFunctions);
  doc.Register(L);
}

} // namespace ke::ui
