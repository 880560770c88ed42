// Slider: four part frames (track, fill inside the track, thumb box, thumb disc) that the
// widget base draws; the slider only sizes, places and colours them.
#include "Slider.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "UIHost.h"
#include "WidgetNumbers.h"
#include "WidgetStyle.h"

#include <lua.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// First record version that holds the look fields (sizes, ring width, bubble flag and colours);
// Load skips them for older records.
constexpr uint16_t kLookSince = 2;
// Ring thickness as a share of the thumb's diameter: a thumb of 20 units gets a ring of 2.6.
constexpr float kRingShare = 0.13f;
constexpr Colori kWhite(255, 255, 255, 255);

// Scripts can hold a slider longer than it lives, so the property accessors check here first and
// throw.
Slider& Live(Slider& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

// Pixels per UI unit. Without a manager it is 1, so the divisions in LayoutParts stay valid.
float Scale()
{
  const UIHost& host = GetUIHost();
  return host.IsManager() ? host.GetScale() : 1.0f;
}

// A record or a key may hold any byte; anything but two scalars is one.
uint8_t ClampScalars(int64_t n) { return n >= 2 ? 2 : 1; }

// (v − min) / (max − min); an empty or non-finite range, and NaN, give 0.
float Fraction(float v, const Rangef& r)
{
  // Computed in double so that the span of two huge floats does not overflow. With a range of 10
  // to 20, 15 gives 0.5; a reversed range works too, as both differences change sign. The result
  // is not clamped: 25 would give 1.5.
  const double span = double(r.b) - double(r.a);
  if (!(span != 0.0) || !std::isfinite(span)) return 0.0f;
  const double f = (double(v) - double(r.a)) / span;
  return std::isfinite(f) ? static_cast<float>(f) : 0.0f;
}

// A pointer fraction along a travel of the given length, clamped to 0..1; a travel that
// is no longer than nothing gives 0.
float TravelFraction(float offset, float travel)
{
  // Written as a negated test so that a NaN travel also ends here. Otherwise an offset of 45 on a
  // travel of 180 gives 0.25.
  if (!(travel > 0.0f)) return 0.0f;
  const float f = offset / travel;
  return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
}

// Each channel, alpha included, 18 % of the way towards 255.
Colori Brighten(const Colori& c)
{
  // A channel of 100 becomes 127.9, rounded to 128, and 255 stays 255, so the cast back to a byte
  // cannot overflow.
  auto ch = [](uint8_t v) { return static_cast<uint8_t>(std::lround(v + (255 - v) * 0.18f)); };
  return Colori(ch(c.r), ch(c.g), ch(c.b), ch(c.a));
}

// rounding is a plain field, so the layout has to be invalidated by hand; an equal value costs
// nothing.
void SetFrameRounding(UIFrame& f, float r)
{
  if (f.rounding == r) return;
  f.Invalidate();
  f.rounding = r;
}

void SolidPart(UIFrame& f, const Colori& c)
{
  f.SetGlyph("solid", UITextureScaleMode::FrameStretch, c);
  f.SetGlyphColor(c); // also without a manager, where the glyph setters do nothing
}

// Wraps the pushed value in an object and pops it, leaving the Lua stack as it was.
template <typename T>
lb::Object ToObject(lua_State* L, const T& v)
{
  lb::Pusher<T>::Push(L, v);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

void ReadColorKey(XNode& node, const char* key, Slider::OptionalColor& c)
{
  // Reset first, so a key that is missing from the node clears a colour the slider had before.
  c = Slider::OptionalColor();
  if (XNode* child = node.FindChild(key)) {
    Colori::XSer(*child, c.color);
    c.set = true;
  }
}

void WriteColorKey(XNode& node, const char* key, const Slider::OptionalColor& c)
{
  // An unset colour leaves no key, which ReadColorKey turns back into unset, so the slider goes on
  // following the theme.
  if (!c.set) return;
  // XSer serves loading as well and needs a colour it may write to, hence the copy.
  Colori copy = c.color;
  Colori::XSer(node.AddChild(key), copy);
}

// The colour is written even when it is unset, so every colour takes the same fields in the record
// and LoadColor can read without branching.
void SaveColor(XFile& f, const Slider::OptionalColor& c)
{
  f.WriteU8(c.set ? 1 : 0);
  c.color.XSave(f);
}

void LoadColor(XFile& f, Slider::OptionalColor& c)
{
  c.set = f.ReadU8() != 0;
  c.color.XLoad(f);
}

float ReadF32(XFile& f)
{
  float v = 0.0f;
  f.Read(v);
  return v;
}

// Script lengths are finite and bounded, so the layout never sees NaN or 1e38.
float Length(float v) { return ClampStyleNumber(v, 0.0f, kMaxStyleUnits); }

constexpr LuaDocPropLine kSliderProperties[] = {
  {"value : float|int|Vec2",
   "The current value in range units: Vec2 when scalars == 2, int when integer == true, else float."},
  {"scalars : int", "The number of scalar components (1 or 2)."},
  {"sliderType : UISliderType", "The type of the slider (Normal or Transparent)."},
  {"range : Vec2", "Value range (min, max). With a real range the slider's value and thumb bubble show real values "
                   "instead of 0..1. Default (0, 1)."},
  {"integer : bool", "Integer slider: the thumb bubble shows whole numbers (no decimals)."},
  {"trackColor : Color", "Track background colour. Unset = the theme's. Note bgColor still fills the whole widget rect "
                         "BEHIND the track, like a range input's own background in CSS."},
  {"trackHeight : float", "Track thickness in UI units (default 12). Clamped down to the widget height."},
  {"trackRounding : float", "Track corner radius in UI units; <0 (default) follows the widget's resolved rounding."},
  {"fillColor : Color", "Colour of the filled portion, track start to thumb centre. Unset = the theme's."},
  {"thumbColor : Color", "Thumb disc colour - the fill inside the ring. Unset = the theme's window background. Set it "
                         "equal to thumbBorderColor for a solid thumb."},
  {"thumbBorderColor : Color", "Thumb ring colour. Unset = white."},
  {"thumbBorderWidth : float", "Thumb ring thickness in UI units; <0 (default) keeps it at 13% of the thumb diameter, "
                               "so the stock look survives any thumbSize."},
  {"thumbSize : float", "Thumb diameter in UI units (default 20). Clamped down to the widget height; also the 2D "
                        "(scalars == 2) thumb size."},
  {"hoverColor : Color", "Explicit hover tint for the fill and thumb ring. Unset: a custom fill/ring brightens itself, "
                         "an unstyled one uses the theme's hover colour."},
  {"showValue : bool", "Show the floating value bubble while the thumb is hovered or dragged (default true)."},
};

} // namespace

// Builds the part frames once; the later methods use their pointers without null checks. The fill
// is a child of the track and the disc a child of the thumb box, so each is positioned relative to
// its parent. Sizes and positions set here are starting values that LayoutParts replaces.
Slider::Slider(Widget* parent) : Widget(parent)
{
  // Stored directly: a widget under construction has nothing laid out to invalidate.
  mFrame.size = Vec2f(200.0f, 20.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Units);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::Units);
  // Fully transparent, so only the parts show until a background colour is set.
  SolidPart(mFrame, Colori(0, 0, 0, 0));
  SetPadding(Vec2f(0.0f, 0.0f));
  const Theme& theme = Theme::Get();

  trackFrame = mFrame.AddChildFrame();
  SolidPart(*trackFrame, theme.ButtonBgNormal);
  trackFrame->SetSize(Vec2f(100.0f, trackHeight), UISizeType::Percent, UISizeType::Units);
  trackFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
  trackFrame->ClearMargin();
  trackFrame->ClearPadding();

  fillFrame = trackFrame->AddChildFrame();
  SolidPart(*fillFrame, theme.ButtonBgSuggest);
  // Only the width is in units, because LayoutParts computes it from the value; the height follows
  // the track.
  fillFrame->SetSize(Vec2f(0.0f, 100.0f), UISizeType::Units, UISizeType::Percent);
  fillFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
  fillFrame->ClearMargin();
  fillFrame->ClearPadding();

  thumbBoxFrame = mFrame.AddChildFrame();
  // The box spans the slider's full height while the disc inside it stays round, which gives the
  // pointer a taller target than the disc.
  thumbBoxFrame->SetSize(Vec2f(thumbSize, 100.0f), UISizeType::Units, UISizeType::Percent);
  thumbBoxFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
  thumbBoxFrame->ClearMargin();
  thumbBoxFrame->ClearPadding();

  thumbFrame = thumbBoxFrame->AddChildFrame();
  SolidPart(*thumbFrame, theme.WindowBg);
  thumbFrame->rounding = 1000.0f; // always a full circle
  thumbFrame->SetSize(Vec2f(thumbSize, thumbSize), UISizeType::Units, UISizeType::Units);
  thumbFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
  thumbFrame->ClearMargin();
  thumbFrame->ClearPadding();
  thumbFrame->SetBorderColor(kWhite);
  thumbFrame->borderWidth = thumbSize * kRingShare;
}

uint64_t Slider::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(Slider) - sizeof(Widget)); }

void Slider::OnHoverStart() { ApplyColors(true); }
void Slider::OnHoverEnd() { ApplyColors(false); }
void Slider::OnPressCancel() { ApplyColors(false); }

// A press anywhere moves the thumb under the pointer. The order matters: the value is set, the
// parts follow, and listeners are told last, when both agree.
void Slider::OnPressStart(UIFrame*, const Vec2f& pos, uint8_t)
{
  SetFromPointer(pos);
  LayoutParts();
  NotifyValueChanged();
}

void Slider::OnMouseMove(UIFrame* frame, const Vec2f& pos)
{
  // Moves count only while this slider holds the press; plain hovering must not change the value.
  // A drag then repeats the press step, with a notification for each move.
  if (GetUIHost().Pointer().mPressed.get() != this) return;
  OnPressStart(frame, pos, 0);
}

// Maps the pointer to the travel of the thumb's centre, which stays half a thumb away from either
// edge. For a width of 200, a thumb of 20 and scale 1, the travel is 180 starting at 10: a pointer
// at 55 gives 0.25, or 2.5 in a range of 0 to 10. Positions beyond the ends are clamped. Both
// components are set even if only x is in use.
void Slider::SetFromPointer(const Vec2f& p)
{
  const auto& r = mFrame.rect;
  // Uses the thumb size of the last LayoutParts, which can be smaller than thumbSize, and converts
  // it to pixels like the rectangle.
  const float h = std::round(resolvedThumbSize * 0.5f * Scale());
  const float fx = TravelFraction(p.x - (r[0] + h), (r[2] - h) - (r[0] + h));
  const float fy = TravelFraction(p.y - (r[1] + h), (r[3] - h) - (r[1] + h));
  const float span = range.b - range.a;
  value.x = range.a + span * fx;
  value.y = range.a + span * fy;
}

// A negative thumbBorderWidth means a share of the thumb, so resolvedThumbSize must be up to date
// before this is called.
void Slider::ApplyRingWidth()
{
  const float w = thumbBorderWidth >= 0.0f ? thumbBorderWidth : resolvedThumbSize * kRingShare;
  if (thumbFrame->borderWidth == w) return;
  thumbFrame->borderWidth = w;
  thumbFrame->Invalidate();
}

// Derives the size and place of the parts from the slider's pixel size, the value and the look
// fields. It works in whole UI units, so the pixel size is divided by the scale first. It may be
// called at any time, as it keeps no state except resolvedThumbSize.
void Slider::LayoutParts()
{
  const float s = Scale();
  const float W = std::round(mFrame.pixelSize.x / s);
  const float H = std::round(mFrame.pixelSize.y / s);
  // The two-component pad has no track or fill, and its thumb box is a square that moves both
  // ways. Here the thumb keeps its full thumbSize instead of shrinking to the height.
  if (scalars == 2) {
    trackFrame->SetVisible(false);
    const float d = thumbSize;
    resolvedThumbSize = d;
    thumbFrame->SetSize(Vec2f(d, d), UISizeType::Units, UISizeType::Units);
    ApplyRingWidth();
    thumbBoxFrame->SetSize(Vec2f(d, d), UISizeType::Units, UISizeType::Units);
    thumbFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
    // A pad no larger than its thumb has no travel: the thumb stays at the minimum.
    const float fx = Fraction(value.x, range), fy = Fraction(value.y, range);
    const float px = W > d ? std::round((W - d) * fx) : 0.0f;
    const float py = H > d ? std::round((H - d) * fy) : 0.0f;
    thumbBoxFrame->SetPosAndType(Vec2f(px, py), UIPosType::Fixed);
    return;
  }
  // Before the first layout the height can still be 0; the parts then keep their sizes instead of
  // collapsing. The negated test also catches NaN.
  if (!(H >= 1.0f)) return;
  // A thumb of 20 in a slider 16 high shrinks to 16. The ring and the pointer mapping then use
  // this smaller size.
  const float d = std::min(thumbSize, H);
  resolvedThumbSize = d;
  thumbBoxFrame->SetSize(Vec2f(d, 100.0f), UISizeType::Units, UISizeType::Percent);
  // The thumb's left edge: with a width of 200, a thumb of 20 and the value halfway, x is 90. It
  // stays unrounded for the fill below.
  const float x = W > d ? Fraction(value.x, range) * (W - d) : 0.0f;
  thumbBoxFrame->SetPosAndType(Vec2f(std::round(x), 0.0f), UIPosType::Fixed);
  thumbFrame->SetSize(Vec2f(d, d), UISizeType::Units, UISizeType::Units);
  ApplyRingWidth();
  // Centres the disc in the box: a height of 30 and a thumb of 20 give an offset of 5.
  thumbFrame->SetPosAndType(Vec2f(0.0f, std::round((H - d) * 0.5f)), UIPosType::Fixed);
  const float t = std::min(trackHeight, H);
  trackFrame->SetSize(Vec2f(100.0f, t), UISizeType::Percent, UISizeType::Units);
  trackFrame->SetPosAndType(Vec2f(0.0f, std::round((H - t) * 0.5f)), UIPosType::Fixed);
  // The fill ends under the thumb's centre, so no gap shows beside the round disc. With x = 90 and
  // a thumb of 20 it is 100 wide, half of a 200 wide track.
  fillFrame->SetSize(Vec2f(d * 0.5f + x, 100.0f), UISizeType::Units, UISizeType::Percent);
}

// An unset colour is looked up in the theme on each call and never stored, so it follows a theme
// change.
Colori Slider::GetTrackColor() const { return trackColor.set ? trackColor.color : Theme::Get().ButtonBgNormal; }
Colori Slider::GetFillColor() const { return fillColor.set ? fillColor.color : Theme::Get().ButtonBgSuggest; }
Colori Slider::GetThumbColor() const { return thumbColor.set ? thumbColor.color : Theme::Get().WindowBg; }
// The ring falls back to fixed white, not to a theme colour.
Colori Slider::GetThumbBorderColor() const { return thumbBorderColor.set ? thumbBorderColor.color : kWhite; }
Colori Slider::GetHoverColor() const { return hoverColor.set ? hoverColor.color : Theme::Get().ButtonBgHover; }

// Sets all part colours and the track's visibility from the current fields, so it can be repeated
// after any change. The track shows only for a one-component slider that is not Transparent.
void Slider::ApplyColors(bool hovered)
{
  trackFrame->SetVisible(sliderType != static_cast<uint8_t>(UISliderType::Transparent) && scalars == 1);
  Colori fill = GetFillColor();
  Colori ring = GetThumbBorderColor();
  if (hovered) {
    // An explicit hover colour wins for both fill and ring. Without one, a part with its own
    // colour is brightened, and an unstyled part takes the theme's hover colour. The two parts are
    // decided separately, so a custom fill can brighten beside a ring in the theme's colour.
    auto tint = [this](const OptionalColor& own) {
      if (hoverColor.set) return hoverColor.color;
      return own.set ? Brighten(own.color) : Theme::Get().ButtonBgHover;
    };
    fill = tint(fillColor);
    ring = tint(thumbBorderColor);
  }
  trackFrame->SetGlyphColor(GetTrackColor());
  fillFrame->SetGlyphColor(fill);
  thumbFrame->SetGlyphColor(GetThumbColor());
  thumbFrame->SetBorderColor(ring);
}

void Slider::ApplyStyle()
{
  Widget::ApplyStyle();
  SetFrameRounding(*trackFrame, trackRounding);
  SetFrameRounding(*fillFrame, trackRounding);
  LayoutParts();
  // Asks for the real hover state, so a style change under the pointer does not drop the
  // highlight.
  ApplyColors(IsHovered());
}

// Only colours come from the theme here, so nothing has to be laid out again.
void Slider::RefreshTheme() { ApplyColors(IsHovered()); }

// Hides what would point at a value; the track stays as it is, so the slider remains visible.
void Slider::ShowNoValueText(bool show)
{
  thumbBoxFrame->SetVisible(!show);
  fillFrame->SetVisible(!show);
}

void Slider::PrepareLayout(UIFrame* frame)
{
  // The parts are derived from the slider's own size, so requests for other frames are ignored.
  if (frame == &mFrame) LayoutParts();
}

void Slider::SetSliderType(uint8_t type)
{
  if (sliderType == type) return;
  InvalidateLayout();
  sliderType = type;
  // Colours come first because ApplyColors also decides whether the track is visible for the new
  // type.
  ApplyColors(IsHovered());
  LayoutParts();
}

void Slider::SetThumbSize(float v)
{
  if (thumbSize == v) return;
  thumbSize = v;
  // Updates resolvedThumbSize and the ring along with the disc, so a press before the next layout
  // already uses the new size.
  LayoutParts();
  InvalidateLayout();
}

void Slider::SetTrackHeight(float v)
{
  if (trackHeight == v) return;
  trackHeight = v;
  LayoutParts();
  InvalidateLayout();
}

void Slider::SetTrackRounding(float v)
{
  if (trackRounding == v) return;
  trackRounding = v;
  // A negative radius is passed on as it is, since the frames themselves take it to mean the
  // widget's rounding.
  SetFrameRounding(*trackFrame, v);
  SetFrameRounding(*fillFrame, v);
  InvalidateLayout();
}

void Slider::SetThumbBorderWidth(float v)
{
  if (thumbBorderWidth == v) return;
  thumbBorderWidth = v;
  ApplyRingWidth();
  InvalidateLayout();
}

// Returns the width in effect, never the negative marker: with the default setting and a thumb
// laid out at 20, a script reads 2.6.
float Slider::GetThumbBorderWidth() const
{
  return thumbBorderWidth >= 0.0f ? thumbBorderWidth : resolvedThumbSize * kRingShare;
}

// The field must be one of this slider's own colours, as ApplyColors reads them back at once.
// Setting a colour equal to the theme's still marks it as set, so it no longer follows the theme.
void Slider::SetPartColor(OptionalColor& field, const Colori& c)
{
  field.color = c;
  field.set = true;
  ApplyColors(IsHovered());
}

std::string Slider::FormatValueText() const
{
  int decimals = 0;
  // A span of up to 2 needs finer steps: 0 to 1 shows 0.50, while 0 to 10 shows 2.5. fabs makes a
  // reversed range count the same.
  if (!integer) decimals = std::fabs(double(range.b) - double(range.a)) <= 2.0 ? 2 : 1;
  // A float prints at most 39 integer digits; the room also holds any double, so a range
  // near 1e38 cannot overflow it.
  std::string text(400, '\0');
  const auto r = std::to_chars(text.data(), text.data() + text.size(), double(value.x), std::chars_format::fixed,
                               decimals);
  // Cuts the buffer to the characters written; a failed conversion gives an empty text.
  text.resize(r.ec == std::errc() ? static_cast<size_t>(r.ptr - text.data()) : 0);
  return text;
}

bool Slider::FormatValue(std::string& text, Vec2f& anchor) const
{
  // Refuses before touching text or anchor, so the caller's values stay as they were.
  if (scalars != 1 || !showValue) return false;
  text = FormatValueText();
  const auto& r = thumbBoxFrame->rect;
  const float w = r[2] - r[0], h = r[3] - r[1];
  // The anchor is the top of the disc, not of the taller box. For a box from 90 to 110 across and
  // 0 to 40 down, the centre is (100, 20) and half the smaller side is 10, which gives (100, 10).
  anchor = thumbBoxFrame->FrameToScreen(Vec2f((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f - std::min(h, w) * 0.5f));
  return true;
}

// Tests the whole thumb box, edges included, so points above and below the disc count as well.
bool Slider::IsOverThumb(const Vec2f& screen) const
{
  if (scalars != 1) return false;
  const Vec2f p = thumbBoxFrame->ScreenToLocal(screen);
  const auto& r = thumbBoxFrame->rect;
  return p.x >= r[0] && p.x <= r[2] && p.y >= r[1] && p.y <= r[3];
}

// Two components give a Vec2 whatever integer says; a single one gives a Lua integer or float, so
// scripts see the matching number type.
lb::Object Slider::GetValue(lua_State* L) const
{
  if (!L) return lb::Object();
  if (scalars == 2) return ToObject(L, value);
  if (integer) {
    lua_pushinteger(L, ToI64(double(value.x)));
  } else {
    lua_pushnumber(L, double(value.x));
  }
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

// Clamps a script's value into the range and moves the thumb without notifying listeners. The
// no-value marker is handled before the type checks and leaves the stored value alone, so it can
// be shown again later.
void Slider::SetValue(const lb::Object& v)
{
  const uint16_t type = Lua::GetTypeFromSolObj(v);
  const bool noValue = type == KETYPE_UINoValue;
  SetShowNoValue(noValue);
  if (noValue) return;
  const int luaType = v.Type();
  if (luaType == LUA_TNIL || luaType == LUA_TNONE) throw std::runtime_error("Slider::SetValue: nil value");
  if (scalars == 2) {
    if (type != KETYPE_Vec2f) throw std::runtime_error("Slider::SetValue: invalid type");
    const Vec2f p = v.As<Vec2f>();
    // NaN takes the minimum; a reversed range ends at its max, as the comparisons fall.
    auto clamp = [this](float c) { return std::isnan(c) ? range.a : std::min(std::max(c, range.a), range.b); };
    value = Vec2f(clamp(p.x), clamp(p.y));
  } else if (luaType == LUA_TNUMBER) {
    lua_State* L = v.State();
    v.Push(L);
    const bool isInt = lua_isinteger(L, -1);
    // Integers are compared as integers and become a float only after clamping: 15 in a range of 0
    // to 10 gives 10.
    const lua_Integer i = isInt ? lua_tointeger(L, -1) : 0;
    const double d = lua_tonumber(L, -1);
    lua_pop(L, 1);
    if (isInt) {
      const int64_t lo = ToI64(double(range.a)), hi = ToI64(double(range.b));
      value.x = static_cast<float>(std::min<int64_t>(std::max<int64_t>(i, lo), hi));
    } else {
      // NaN is replaced before clamping, because comparisons with it would not bring it into the
      // range.
      double c = std::isnan(d) ? double(range.a) : d;
      c = std::min(std::max(c, double(range.a)), double(range.b));
      value.x = static_cast<float>(c);
    }
  } else {
    throw std::runtime_error("Slider::SetValue: invalid type");
  }
  LayoutParts();
}

// The order of the writes is the file format and must match Load. A further field needs a higher
// kVersion and a version test in Load, or older records would be read out of step.
void Slider::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(sliderType);
  f.WriteU8(scalars);
  f.WriteU8(integer ? 1 : 0);
  f.Write(range.a);
  f.Write(range.b);
  f.Write(thumbSize);
  f.Write(trackHeight);
  f.Write(trackRounding);
  f.Write(thumbBorderWidth);
  f.WriteU8(showValue ? 1 : 0);
  for (const OptionalColor* c : {&trackColor, &fillColor, &thumbColor, &thumbBorderColor, &hoverColor}) SaveColor(f, *c);
  Widget::Save(f);
}

void Slider::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  sliderType = f.ReadU8();
  // The rest of the class knows only one or two components, so the byte is forced to one of them.
  scalars = ClampScalars(f.ReadU8());
  integer = f.ReadU8() != 0;
  range.a = ReadF32(f);
  range.b = ReadF32(f);
  // An older record goes straight on to the Widget part, and the look fields keep the values the
  // slider already has.
  if (version >= kLookSince) {
    thumbSize = ReadF32(f);
    trackHeight = ReadF32(f);
    trackRounding = ReadF32(f);
    thumbBorderWidth = ReadF32(f);
    showValue = f.ReadU8() != 0;
    for (OptionalColor* c : {&trackColor, &fillColor, &thumbColor, &thumbBorderColor, &hoverColor}) LoadColor(f, *c);
  }
  Widget::Load(f);
}

// One method for both directions, chosen by node.loading. Saving leaves out most fields at their
// defaults, so loading has to put those defaults back when a key is missing.
void Slider::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    // An absent key means the default; an unknown name is reported by the registry and
    // leaves the type as it is.
    UISliderType type = UISliderType::Normal;
    if (XNode* c = node.FindChild("SliderType")) {
      type = static_cast<UISliderType>(sliderType);
      XNode::StringToEnum(type, XNode::EnsureParsed(c->value).text.c_str());
    }
    sliderType = static_cast<uint8_t>(type);
    XNode* c = node.FindChild("Scalars");
    scalars = c ? ClampScalars(XNode::GetInt(c->value)) : 1;
    c = node.FindChild("Integer");
    integer = c && XNode::GetBool(c->value);
    // Range is written even at its default; if it is missing, the current range stays.
    if (XNode* r = node.FindChild("Range")) Rangef::XSer(*r, range);
  } else {
    if (sliderType != static_cast<uint8_t>(UISliderType::Normal))
      XNode::SetString(node.AddChild("SliderType").value,
                       XNode::EnumToStringKEType(KETypeOf<UISliderType>(), sliderType));
    if (scalars != 1) XNode::SetInt(node.AddChild("Scalars").value, scalars);
    if (integer) XNode::SetBool(node.AddChild("Integer").value, true);
    Rangef::XSer(node.AddChild("Range"), range);
  }
  // These calls serve both directions. The last argument is the default, which must agree with the
  // value a new slider starts with.
  node.XSerFloatDefault(thumbSize, "ThumbSize", 20.0f);
  node.XSerFloatDefault(trackHeight, "TrackHeight", 12.0f);
  node.XSerFloatDefault(trackRounding, "TrackRounding", -1.0f);
  node.XSerFloatDefault(thumbBorderWidth, "ThumbBorderWidth", -1.0f);
  static constexpr const char* kColorKeys[] = {"TrackColor", "FillColor", "ThumbColor", "ThumbBorderColor", "HoverColor"};
  // Paired with kColorKeys by position, so both lists must keep the same order and length.
  OptionalColor* colors[] = {&trackColor, &fillColor, &thumbColor, &thumbBorderColor, &hoverColor};
  if (node.loading) {
    XNode* c = node.FindChild("ShowValue");
    // The bubble is on by default: a missing key means true, and only false is ever written.
    showValue = !c || XNode::GetBool(c->value);
    for (size_t i = 0; i < std::size(colors); ++i) ReadColorKey(node, kColorKeys[i], *colors[i]);
    return;
  }
  if (!showValue) XNode::SetBool(node.AddChild("ShowValue").value, false);
  for (size_t i = 0; i < std::size(colors); ++i) WriteColorKey(node, kColorKeys[i], *colors[i]);
}

void Slider::LuaReg(lua_State* L, bool bindMembers)
{
  // Without bindMembers only the documentation record at the end is registered.
  if (bindMembers) {
    using S = Slider;
    auto ut = Lua::NewTypedUsertype<Slider>(L, "Slider", kType);
    ut.template Base<Widget>();
    ut.Prop("value", +[](S& w, lua_State* L) { return Live(w).GetValue(L); },
            +[](S& w, V v) { Live(w).SetValue(v.count > 0 ? lb::Object(v.L, v.base) : lb::Object()); })
      .Prop("scalars", +[](S& w) { return static_cast<int64_t>(Live(w).scalars); }, +[](S& w, double n) {
        // Other numbers are ignored.
        if (Live(w).scalars != n && (n == 1.0 || n == 2.0)) w.scalars = static_cast<uint8_t>(n);
      })
      .Prop("sliderType", +[](S& w) { return static_cast<int64_t>(Live(w).sliderType); }, +[](S& w, V v) {
        Live(w);
        if (v.count < 1) return;
        const int t = lua_type(v.L, v.base);
        if (t == LUA_TNUMBER) {
          // A number is reduced to its low byte, so 257 selects the same type as 1. Names must
          // match exactly, and an unknown one throws with the type unchanged.
          w.SetSliderType(static_cast<uint8_t>(ToI64(lua_tonumber(v.L, v.base)) & 0xFF));
        } else if (t == LUA_TSTRING) {
          const std::string name = lua_tostring(v.L, v.base);
          if (name == "Normal") w.SetSliderType(static_cast<uint8_t>(UISliderType::Normal));
          else if (name == "Transparent") w.SetSliderType(static_cast<uint8_t>(UISliderType::Transparent));
          else throw std::runtime_error("Slider::SetSliderType - invalid type: " + name);
        }
      })
      .Prop("range", +[](S& w) { return Vec2f(Live(w).range.a, w.range.b); },
            +[](S& w, const Vec2f& r) { Live(w).range = Rangef(r.x, r.y); })
      .Prop("integer", +[](S& w) { return Live(w).integer; }, +[](S& w, bool v) { Live(w).integer = v; })
      .Prop("trackColor", +[](S& w) { return Live(w).GetTrackColor().ToColorf(); },
            +[](S& w, V v) { Live(w).SetPartColor(w.trackColor, LuaToColor(v.L, v.base).ToColori()); })
      .Prop("trackHeight", +[](S& w) { return Live(w).trackHeight; },
            +[](S& w, float v) { Live(w).SetTrackHeight(Length(v)); })
      .Prop("trackRounding", +[](S& w) { return Live(w).trackRounding; },
            +[](S& w, float v) { Live(w).SetTrackRounding(ClampStyleNumber(v)); })
      .Prop("fillColor", +[](S& w) { return Live(w).GetFillColor().ToColorf(); },
            +[](S& w, V v) { Live(w).SetPartColor(w.fillColor, LuaToColor(v.L, v.base).ToColori()); })
      .Prop("thumbColor", +[](S& w) { return Live(w).GetThumbColor().ToColorf(); },
            +[](S& w, V v) { Live(w).SetPartColor(w.thumbColor, LuaToColor(v.L, v.base).ToColori()); })
      .Prop("thumbBorderColor", +[](S& w) { return Live(w).GetThumbBorderColor().ToColorf(); },
            +[](S& w, V v) { Live(w).SetPartColor(w.thumbBorderColor, LuaToColor(v.L, v.base).ToColori()); })
      .Prop("thumbBorderWidth", +[](S& w) { return Live(w).GetThumbBorderWidth(); },
            +[](S& w, float v) { Live(w).SetThumbBorderWidth(ClampStyleNumber(v)); })
      .Prop("thumbSize", +[](S& w) { return Live(w).thumbSize; }, +[](S& w, float v) { Live(w).SetThumbSize(Length(v)); })
      .Prop("hoverColor", +[](S& w) { return Live(w).GetHoverColor().ToColorf(); },
            +[](S& w, V v) { Live(w).SetPartColor(w.hoverColor, LuaToColor(v.L, v.base).ToColori()); })
      .Prop("showValue", +[](S& w) { return Live(w).showValue; }, +[](S& w, bool v) { Live(w).showValue = v; });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Slider");
  doc.AddProperties(kSliderProperties);
  doc.Register(L);
}

} // namespace ke::ui
