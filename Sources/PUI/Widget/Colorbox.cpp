// Colorbox: a button-like swatch of one colour. Its own quads (WidgetPaint.h) draw the
// opaque part over the swatch frame and the alpha checkerboard right of it, each under a
// rounded clip that rounds only the widget's outer corners.
#include "Colorbox.h"

#include "PressCommon.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIText.h"
#include "UIHost.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

Colorbox& Live(Colorbox& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kColorboxProperties[] = {
  {"value : Color", "The current color value of the Colorbox."},
};

// The checker greys seen through the colour at alpha a.
Colori Through(const Colorf& c, float grey, float a)
{
  // Alpha 0 leaves the grey and 1 gives the colour: a channel of 1.0 at alpha 0.5 becomes 0.875
  // over the 0.75 grey and 0.725 over the 0.45 one.
  auto mix = [&](float x) { return grey + (x - grey) * a; };
  // The blend is already done, so the cell itself is opaque.
  return Colorf(mix(c.r), mix(c.g), mix(c.b), 1.0f).ToColori();
}

// Also false when a coordinate is NaN, as the comparison then fails.
bool HasArea(const Rectf& r) { return r.p2.x - r.p1.x > 0.0f && r.p2.y - r.p1.y > 0.0f; }

} // namespace

// The swatch takes 75 percent of the width. The rest stays free for the checkerboard, which has no
// frame of its own; BuildParts derives its place from the two rectangles.
Colorbox::Colorbox(Widget* parent) : Widget(parent)
{
  SetSizeOnly(Vec2f(150.0f, 30.0f));
  mFrame.SetGlyphName("solid", UITextureScaleMode::FrameStretch);
  mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal);
  mFrame.SetPadding(Vec2f(0.0f, 0.0f), static_cast<UIPropertyMode>(mFrame.paddingMode));
  mSwatchFrame = mFrame.AddChildFrame();
  mSwatchFrame->SetSize(Vec2f(75.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  mSwatchFrame->SetText("");
  mSwatchFrame->EnsureText()->SetAlign(Vec2f(0.5f, 0.5f));
  InvalidateLayout();
}

uint64_t Colorbox::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(Colorbox) - sizeof(Widget)); }

// The colour for a box that isn't pressed. Hover is asked for afresh, since it may have changed
// during a press or a style change.
void Colorbox::ApplyRestColor()
{
  const Theme& t = Theme::Get();
  mFrame.SetGlyphColor(IsHovered() ? t.ButtonBgHover : t.ButtonBgNormal);
}

void Colorbox::OnHoverStart()
{
  if (IsEnabledInHierarchy()) mFrame.SetGlyphColor(Theme::Get().ButtonBgHover);
}

void Colorbox::OnHoverEnd() { mFrame.SetGlyphColor(Theme::Get().ButtonBgNormal); }

void Colorbox::OnPressStart(UIFrame*, const Vec2f&, uint8_t) { mFrame.SetGlyphColor(Theme::Get().ButtonBgPress); }

void Colorbox::OnPressCancel() { InvalidateLayout(); }

void Colorbox::OnPress(UIFrame*, const Vec2f&)
{
  // The pick may run script that deletes this box.
  const std::shared_ptr<Widget> hold = mSelf;
  GetUIHost().StartColorPick(this);
  // Replaces the press colour; `hold` keeps the members valid here.
  ApplyRestColor();
}

void Colorbox::ApplyStyle()
{
  Widget::ApplyStyle();
  // The shared steps give the frame the panel colour; a box at rest shows the button's.
  if (mBgFrame) ApplyRestColor();
  InvalidateLayout();
}

void Colorbox::RefreshTheme()
{
  InvalidateLayout();
  ApplyRestColor();
}

// The inset comes off after the limit to the widget's half side, so the inner curve follows the
// outer one. Rounding 8 at scale 1.5 is 12 pixels, and an inset of 3 leaves 9. Negative rounding
// counts as 0.
float Colorbox::PartRadius(const Rectf& R, float inset, const std::array<float, 4>& F, float uiScale) const
{
  const float fHalf = std::min(F[2] - F[0], F[3] - F[1]) * 0.5f;
  const float widget = std::min(std::max(GetRounding() * uiScale, 0.0f), std::max(fHalf, 0.0f));
  const float rHalf = std::min(R.GetSizeX(), R.GetSizeY()) * 0.5f;
  return std::min(std::max(widget - inset, 0.0f), rHalf);
}

// Fills both parts in window pixels. A part without area keeps an empty quad list, which
// DrawCustom skips.
void Colorbox::BuildParts(const std::array<float, 4>& S, const std::array<float, 4>& F, float uiScale, Part& opaque,
                          Part& alpha) const
{
  opaque.quads.clear();
  alpha.quads.clear();
  // The swatch's left inset is repeated at the right end: with F from 0 to 150 and S from 2 to
  // 112, the checkerboard spans 112 to 148.
  const float d = S[0] - F[0];
  opaque.rect = Rectf(S[0], S[1], S[2], S[3]);
  opaque.corners = kLeftCorners;
  if (HasArea(opaque.rect)) opaque.quads.push_back({opaque.rect, value.Solid().ToColori()});

  alpha.rect = Rectf(S[2], S[1], F[2] - d, S[3]);
  alpha.corners = kRightCorners;
  if (!HasArea(alpha.rect)) return;
  const float h = S[3] - S[1];
  // At least 1 px: a UI scale near 0 must not divide by 0.
  const float cellPx = std::max(1.0f, std::round(6.0f * uiScale));
  // Rows are stretched so that a whole number fills the height, with at least two so both greys
  // show. A height of 26 at scale 1 gives round(26 / 6) = 4 rows of 6.5 pixels.
  const int64_t n = std::max<int64_t>(2, static_cast<int64_t>(std::round(h / cellPx)));
  const float c = h / static_cast<float>(n);
  // NaN is replaced first because clamp would pass it through.
  const float a = std::clamp(std::isnan(value.a) ? 0.0f : value.a, 0.0f, 1.0f);
  const Colori light = Through(value, 0.75f, a), dark = Through(value, 0.45f, a);
  const float right = alpha.rect.p2.x;
  for (int64_t i = 0; i < n; ++i) {
    // Neighbouring cells round the same edge, so they meet without gaps or overlap. The last row
    // ends exactly at the swatch's bottom, and the last column is cut at `right`.
    const float top = std::round(S[1] + static_cast<float>(i) * c);
    const float bottom = i == n - 1 ? S[3] : std::round(S[1] + static_cast<float>(i + 1) * c);
    int64_t col = 0;
    for (float x = S[2]; x < right; x += c, ++col)
      alpha.quads.push_back({Rectf(std::round(x), top, std::min(right, std::round(x + c)), bottom),
                             ((i + col) & 1) ? dark : light});
  }
}

bool Colorbox::PushPartClip(Window* window, const Rectf& R, float inset, uint8_t corners)
{
  return GetWidgetPainter().PushRoundedClip(window, R, PartRadius(R, inset, mFrame.rect, CurrentUIScale()), corners);
}

// Draws nothing while the no-value state is shown. The part lists are members, so their storage is
// reused from draw to draw.
void Colorbox::DrawCustom(Window* window, UIFrame* frame)
{
  if (frame != &mFrame || mShowNoValue) return;
  WidgetPainter& paint = GetWidgetPainter();
  const UIGlyph* solid = paint.SolidGlyph(window);
  if (!solid) return;
  BuildParts(mSwatchFrame->rect, mFrame.rect, CurrentUIScale(), mOpaque, mAlpha);
  const float d = mSwatchFrame->rect[0] - mFrame.rect[0];
  for (Part* part : {&mOpaque, &mAlpha}) {
    // The order of the tests matters: an empty part must not push a clip, because `continue` also
    // skips the PopClip that would match it.
    if (part->quads.empty() || !PushPartClip(window, part->rect, d, part->corners)) continue;
    // Tinted here, since BuildParts leaves the colours as they are for an enabled box.
    for (PaintQuad& q : part->quads) q.color = paint.BlendDisabled(&mFrame, q.color);
    paint.AddQuads(window, solid, part->quads.data(), part->quads.size());
    paint.PopClip(window);
  }
}

lb::Object Colorbox::GetValue(lua_State* L) const
{
  if (!L) return lb::Object();
  lb::Push(L, value);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

// The colour is converted into a local first, so a rejected value leaves `value` unchanged. The
// no-value state has already ended by then.
void Colorbox::SetValue(const lb::Object& v)
{
  const bool marker = v.Valid() && Lua::GetTypeFromSolObj(v) == KETYPE_UINoValue;
  SetShowNoValue(marker);
  if (marker) return;
  lua_State* L = v.State();
  if (!L || v.Type() == LUA_TNIL || v.Type() == LUA_TNONE) throw std::runtime_error("Colorbox::SetValue: value is not Color");
  // LuaToColor reads from a stack slot, so the value is pushed. Both the failing and the normal
  // path pop it to keep the stack balanced.
  v.Push(L);
  Colorf c;
  try {
    c = LuaToColor(L, lua_gettop(L));
  } catch (const std::runtime_error&) {
    lua_pop(L, 1);
    throw std::runtime_error("Colorbox::SetValue: value is not Color");
  }
  lua_pop(L, 1);
  value = c;
  InvalidateLayout();
}

// Load reads in the same order: type and version, the colour, then the shared Widget part.
void Colorbox::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  value.XSave(f);
  Widget::Save(f);
}

void Colorbox::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  value.XLoad(f);
  Widget::Load(f);
}

void Colorbox::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    // White is the default and isn't written, so it is set before looking for the child; otherwise
    // a node without one would keep the previous colour.
    value = Colorf::White;
    if (XNode* c = node.FindChild("Value")) Colorf::XSer(*c, value);
    return;
  }
  if (value != Colorf::White) Colorf::XSer(node.AddChild("Value"), value);
}

void Colorbox::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Colorbox>(L, "Colorbox", kType);
    ut.template Base<Widget>();
    ut.Prop("value", +[](Colorbox& w, lua_State* S) { return Live(w).GetValue(S); },
            +[](Colorbox& w, V v) { Live(w).SetValue(v.count > 0 ? lb::Object(v.L, v.base) : lb::Object()); });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Colorbox");
  doc.AddProperties(kColorboxProperties);
  doc.Register(L);
}

} // namespace ke::ui
