// Checkbox: a box with a check mark and a label, or a switch whose knob eases between its
// ends and follows a drag. The label frame keeps its place in the flow in both styles.
#include "PressCommon.h"
#include "Widget.h"
#include "WidgetStyle.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIText.h"
#include "UIHost.h"
#include "WidgetNumbers.h"

#include <lua.hpp>

#include <cmath>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// Records below version 2 carry no style byte, so Load skips that read for them.
constexpr uint16_t kTypeSince = 2;
// Width over height of the switch: a height of 32 gives 57.14, rounded to 57.
constexpr float kSwitchAspect = 1.7857143f; // nearest to 25 / 14
// The gap around the resting knob, as a fraction of the switch height.
constexpr float kKnobInset = 0.11f;
constexpr Colori kWhite{255, 255, 255, 255};
constexpr Colori kClear{0, 0, 0, 0};

// A script can still hold a widget after its destruction, so the property accessors in LuaReg pass
// through this check before they touch a frame or field.
Checkbox& Live(Checkbox& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kCheckboxProperties[] = {
  {"text : string", "The text label of the checkbox."},
  {"value : bool", "The value of the checkbox, true for checked, false for not checked."},
  {"checkboxType : string", "The visual style: 'Normal' (box + check mark) or 'Switch' (iOS-style sliding toggle)."},
  {"switchHeight : float", "Switch type: pill height in units; width and knob follow at fixed ratios. Default 32."},
};

// A missing child reads as false, which matches Serialize leaving the flag out when it is false.
bool ReadFlag(XNode& node, const char* key)
{
  XNode* c = node.FindChild(key);
  return c && XNode::GetBool(c->value);
}


} // namespace

// The box is added before the label, so it comes first in the flow. ApplyCheckboxType dereferences
// the box and check frames, so it has to run after both exist.
Checkbox::Checkbox(Widget* parent) : Widget(parent)
{
  const Theme& theme = Theme::Get();
  Widget::SetBgFrame(false);
  mFrame.size = Vec2f(200.0f, 30.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::ByContent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::Units);
  mFrame.bgColor = theme.CheckboxBg;
  mFrame.SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mBoxFrame = mFrame.AddChildFrame();
  mCheckFrame = mBoxFrame->AddChildFrame();
  mTextFrame = mFrame.AddChildFrame();
  for (UIFrame* f : {mBoxFrame, mCheckFrame}) {
    f->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
    f->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  }
  ApplyCheckboxType();
  mTextFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::ByContent, UISizeType::Percent);
  mTextFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mTextFrame->SetPadding(Vec2f(6.0f, 0.0f), UIPropertyMode::Override);
  mTextFrame->SetText("");
}

uint64_t Checkbox::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(Checkbox) - sizeof(Widget)); }

// True while the host's pointer holds this widget as the pressed one. The press itself has no flag
// here, so the knob's growth and dragging both depend on the host's state.
bool Checkbox::IsPressed() const { return GetUIHost().Pointer().mPressed.get() == this; }

// Sets up the box and check frames for the current style. The same two frames serve both: box and
// mark in Normal, track and knob in Switch. The knob gets no size here because PrepareLayout works
// it out from the laid-out height.
void Checkbox::ApplyCheckboxType()
{
  const Theme& theme = Theme::Get();
  if (IsSwitch()) {
    mBoxFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
    mBoxFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
    mBoxFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.ButtonBgNormal);
    mBoxFrame->rounding = 1000.0f;
    mCheckFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, kWhite);
    mCheckFrame->rounding = 1000.0f;
    // A style change puts the knob straight at its end instead of easing it there.
    mKnobPos = checked ? 1.0f : 0.0f;
    // Only a width still set by content is replaced, so a size already given in units, for example
    // by SetSwitchHeight, survives the change of style.
    if (mFrame.sizeTypeX == static_cast<uint8_t>(UISizeType::ByContent))
      mFrame.SetSize(Vec2f(57.0f, 32.0f), UISizeType::Units, UISizeType::Units);
    ApplySwitchColors(IsHovered());
  } else {
    mBoxFrame->SetSize(Vec2f(30.0f, 30.0f), UISizeType::Units, UISizeType::Units);
    mBoxFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.Checkbox);
    mBoxFrame->rounding = -1.0f;
    mBoxFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Inline);
    mCheckFrame->SetSize(Vec2f(30.0f, 30.0f), UISizeType::Units, UISizeType::Units);
    // An unchecked mark keeps its glyph and is hidden by a fully transparent colour, so later
    // changes need only a new colour.
    mCheckFrame->SetGlyph("check", UITextureScaleMode::Stretch, checked ? theme.CheckChecked : kClear);
    mCheckFrame->rounding = -1.0f;
    mCheckFrame->SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Inline);
  }
  mFrame.Invalidate();
  InvalidateLayout();
}

void Checkbox::ApplySwitchColors(bool hovered)
{
  const Theme& theme = Theme::Get();
  const Colori c = checked ? theme.ButtonBgSuggest : theme.ButtonBgNormal;
  mBoxFrame->SetGlyphColor(hovered ? anim::Brighten(c) : c);
  // White is set again each time because ShowNoValueText may have left the knob at alpha 64.
  mCheckFrame->SetGlyphColor(kWhite);
}

// Brings the drawing in line with `checked`. Normal only recolours the mark. A switch that has
// been laid out recolours its track and leaves mKnobPos alone, so PrepareLayout eases the knob to
// the new end.
void Checkbox::RefreshCheck()
{
  if (!IsSwitch()) {
    mCheckFrame->SetGlyphColor(checked ? Theme::Get().CheckChecked : kClear);
    return;
  }
  if (mLastAnimTime == 0.0) {
    // Not laid out yet: nothing to ease from, so the track takes its colour at once.
    mKnobPos = checked ? 1.0f : 0.0f;
    mBoxFrame->glyphFade = false;
    ApplySwitchColors(IsHovered());
    mBoxFrame->glyphFade = true;
  } else {
    ApplySwitchColors(IsHovered());
  }
  InvalidateLayout();
}

// The number is stored unchecked; IsSwitch tests for 1, so a value such as 2 is kept but draws as
// Normal.
void Checkbox::SetCheckboxType(uint8_t type)
{
  if (type == checkboxType) return;
  InvalidateLayout();
  checkboxType = type;
  ApplyCheckboxType();
}

// Changes the state without NotifyValueChanged; of the paths here, only EndPress sends that.
void Checkbox::SetChecked(bool v)
{
  if (v == checked) return;
  checked = v;
  RefreshCheck();
}

void Checkbox::SetLabelText(const std::string& text) { mTextFrame->SetText(text); }

// Works in either style, since it sizes the whole widget: 28 gives 50 × 28 units. An infinite
// height ends at kMaxStyleUnits.
void Checkbox::SetSwitchHeight(float h)
{
  // Not above 0 (NaN included): ignored.
  if (!(h > 0.0f)) return;
  h = std::min(h, kMaxStyleUnits);
  mFrame.SetSize(Vec2f(std::round(h * kSwitchAspect), std::round(h)), UISizeType::Units, UISizeType::Units);
  InvalidateLayout();
}

void Checkbox::OnHoverStart()
{
  if (IsSwitch()) ApplySwitchColors(true);
  else mBoxFrame->SetGlyphColor(Theme::Get().CheckboxHover);
}

void Checkbox::OnHoverEnd()
{
  if (IsSwitch()) ApplySwitchColors(false);
  else mBoxFrame->SetGlyphColor(Theme::Get().Checkbox);
}

void Checkbox::OnPressStart(UIFrame*, const Vec2f& pos, uint8_t)
{
  if (!IsSwitch()) {
    // The mark shows in the highlight colour even when unchecked. OnPressCancel or RefreshCheck
    // puts the proper colour back.
    mCheckFrame->SetGlyphColor(Theme::Get().CheckHighlight);
    return;
  }
  mDragStartX = pos.x;
  mDragging = false;
  // Starts the layout passes in which PrepareLayout grows the pressed knob.
  InvalidateLayout();
}

void Checkbox::OnPressCancel()
{
  if (!IsSwitch()) {
    mCheckFrame->SetGlyphColor(checked ? Theme::Get().CheckChecked : kClear);
    return;
  }
  EndPress(false);
}

void Checkbox::OnPress(UIFrame*, const Vec2f&) { EndPress(true); }

// Ends a press for both outcomes. After a drag the knob's side decides, even when the press was
// cancelled: 0.76 gives on, exactly 0.5 gives off. Without a drag, a completed press toggles and a
// cancelled one changes nothing.
void Checkbox::EndPress(bool completed)
{
  // Keeps the widget alive until the end of the call, in case a handler of the value change
  // deletes it.
  std::shared_ptr<Widget> hold = mSelf;
  bool next = checked;
  if (IsSwitch() && mDragging) next = mKnobPos > 0.5f;
  else if (completed) next = !checked;
  mDragging = false;
  // Needed even when the value stays the same: a knob dropped partway still has to ease back to
  // its end, and a pressed one has to shrink.
  InvalidateLayout();
  if (next == checked) return;
  checked = next;
  RefreshCheck();
  NotifyValueChanged();
}

// Turns a press into a drag once the pointer has moved more than 3 scaled pixels sideways; after
// that, moving back inside that distance doesn't end the drag.
void Checkbox::OnMouseMove(UIFrame*, const Vec2f& pos)
{
  if (!IsSwitch() || !IsPressed()) return;
  if (!mDragging && std::fabs(pos.x - mDragStartX) <= ScalePx(3.0f)) return;
  mDragging = true;
  const float h = UnscalePx(mFrame.pixelSize.y - 2.0f * mFrame.paddingPx.y);
  const float w = UnscalePx(mFrame.pixelSize.x - 2.0f * mFrame.paddingPx.x);
  const float m = kKnobInset * h;
  const float d = h - 2.0f * m;
  const float travel = w - d - 2.0f * m;
  // As d + 2m equals h, travel is w - h. A widget no wider than it is high has no room to slide,
  // and the division below would fail.
  if (!(travel > 0.0f)) return;
  const float x = UnscalePx(pos.x - mFrame.rect[0]);
  // Centres the knob under the pointer. At 57 × 32, m is 3.52, d is 24.96 and travel is 25, so x =
  // 16 gives 0, x = 35 gives 0.76 and x = 41 gives 1.
  mKnobPos = std::clamp((x - m - d / 2.0f) / travel, 0.0f, 1.0f);
  InvalidateLayout();
}

// Advances the two animations by the time passed and places the knob from the frame's current
// pixel size. The frame check keeps the steps to one per pass of the widget's own frame.
void Checkbox::PrepareLayout(UIFrame* frame)
{
  if (frame != &mFrame || !IsSwitch()) return;
  const double dt = anim::Step(mLastAnimTime, anim::Now());
  const bool pressed = IsPressed();
  bool knobDone = true;
  // During a drag OnMouseMove owns mKnobPos; easing it here as well would pull the knob away from
  // the pointer.
  if (!(pressed && mDragging)) knobDone = anim::Approach(mKnobPos, checked ? 1.0f : 0.0f, anim::kKnobRate, dt);
  const bool pressDone = anim::Approach(mPressAmount, pressed ? 1.0f : 0.0f, anim::kPressRate, dt);
  mAnimating = !knobDone || !pressDone;
  const float h = UnscalePx(mFrame.pixelSize.y - 2.0f * mFrame.paddingPx.y);
  const float w = UnscalePx(mFrame.pixelSize.x - 2.0f * mFrame.paddingPx.x);
  const float m = kKnobInset * h;
  const float d = h - 2.0f * m;
  // A pressed knob grows by up to one inset. Moving it back by g / 2 keeps its centre still: at
  // height 32 it goes from 24.96 to 28.48 and its margin from 3.52 to 1.76.
  const float g = m * mPressAmount;
  // Remembered so that DrawCustom can tell whether the frame's size changed after this placement.
  mPlacedFor = mFrame.pixelSize;
  mCheckFrame->SetSize(Vec2f(d + g, d + g), UISizeType::Units, UISizeType::Units);
  mCheckFrame->SetPosAndType(Vec2f((w - d - 2.0f * m) * mKnobPos + m - g / 2.0f, m - g / 2.0f), UIPosType::Fixed);
}

void Checkbox::DrawCustom(Window*, UIFrame* frame)
{
  // Marks made during the layout pass are cleared when the list is built, so an unfinished
  // animation, or a knob placed from the size of an earlier pass, asks again from here.
  if (frame != &mFrame || !IsSwitch()) return;
  const bool resized = mPlacedFor.x != mFrame.pixelSize.x || mPlacedFor.y != mFrame.pixelSize.y;
  if (mAnimating || resized) InvalidateLayout();
}

void Checkbox::ShowNoValueText(bool show)
{
  if (!show) {
    RefreshCheck();
    return;
  }
  // Alpha 64 is about a quarter opaque, a dimmed mark that reads as neither on nor off.
  // RefreshCheck undoes it.
  mCheckFrame->SetGlyphColor(IsSwitch() ? Colori(255, 255, 255, 64) : Colori(0, 0, 0, 64));
}

// The label is 20 pixels at size 1, so 1.5 gives 30. The text is touched only when its size
// differs.
void Checkbox::SetFontSize(float size)
{
  Widget::SetFontSize(size);
  if (UIText* t = mTextFrame->EnsureText(); t->pxSize != 20.0f * size) t->SetPxSize(20.0f * size);
}

void Checkbox::SetFontBold(bool bold)
{
  Widget::SetFontBold(bold);
  mTextFrame->EnsureText()->SetBold(bold);
}

void Checkbox::SetFontName(const std::string& name)
{
  Widget::SetFontName(name);
  mTextFrame->EnsureText()->SetFontName(name);
}

void Checkbox::ApplyStyle()
{
  Widget::ApplyStyle();
  SetFontSize(mFontSize);
  ApplyCheckboxType();
  RefreshCheck();
}

// Recolours without ApplyCheckboxType, so a theme change doesn't make a moving knob jump to its
// end.
void Checkbox::RefreshTheme()
{
  const Theme& theme = Theme::Get();
  mFrame.bgColor = theme.CheckboxBg;
  InvalidateLayout();
  if (IsSwitch()) {
    ApplySwitchColors(IsHovered());
    return;
  }
  mBoxFrame->SetGlyphColor(theme.Checkbox);
  mCheckFrame->SetGlyphColor(checked ? theme.CheckChecked : kClear);
}

// Without a Lua state there is nowhere to make the value, so the result is empty. The object is
// taken from the stack top before the pop, which leaves the stack as it was.
lb::Object Checkbox::GetValue(lua_State* L) const
{
  if (!L) return lb::Object();
  lua_pushboolean(L, checked);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

// The no-value marker changes only the display and leaves `checked` as it was. Any other value
// ends that display first, so a non-boolean still clears it before the throw.
void Checkbox::SetValue(const lb::Object& v)
{
  const bool marker = v.Valid() && Lua::GetTypeFromSolObj(v) == KETYPE_UINoValue;
  SetShowNoValue(marker);
  if (marker) return;
  if (v.Type() != LUA_TBOOLEAN) throw std::runtime_error("Checkbox::SetValue: value is not bool");
  SetChecked(v.As<bool>());
}

// Load reads the fields in this same order, with the shared Widget part last; a new field needs a
// higher kVersion and a version test there.
void Checkbox::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(checked ? 1 : 0);
  f.WriteString(mTextFrame->GetText());
  f.WriteU8(checkboxType);
  Widget::Save(f);
}

void Checkbox::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  checked = f.ReadU8() != 0;
  std::string text;
  f.ReadString(text);
  mTextFrame->SetText(text);
  // Stored as read: a style other than Switch draws as Normal.
  if (version >= kTypeSince) checkboxType = f.ReadU8();
  Widget::Load(f);
}

// Only values that differ from the defaults are written, so loading treats a missing child as the
// default: unchecked, empty label, Normal.
void Checkbox::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    checked = ReadFlag(node, "Checked");
    std::string text;
    if (XNode* c = node.FindChild("Text")) text = XNode::EnsureParsed(c->value).text.c_str();
    mTextFrame->SetText(text);
    uint8_t type = kNormal;
    if (XNode* c = node.FindChild("CheckboxType")) type = static_cast<uint8_t>(ToI64(XNode::GetDouble(c->value)) & 0xFF);
    if (type != checkboxType) {
      checkboxType = type;
      ApplyCheckboxType();
    }
    return;
  }
  if (checked) XNode::SetBool(node.AddChild("Checked").value, true);
  if (!mTextFrame->GetText().empty()) XNode::SetString(node.AddChild("Text").value, mTextFrame->GetText());
  if (checkboxType != kNormal) XNode::SetDouble(node.AddChild("CheckboxType").value, checkboxType);
}

void Checkbox::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Checkbox>(L, "Checkbox", kType);
    ut.template Base<Widget>();
    ut.Prop("text", +[](Checkbox& w) { return Live(w).mTextFrame->GetText(); },
            +[](Checkbox& w, lua_State* S, const std::string& v) {
              // Charged with the old and new lengths, so it must run before the label is replaced.
              Live(w).ChargeScriptText(S, w.mTextFrame->GetText().size(), v.size(), "Checkbox.text");
              w.SetLabelText(v);
            })
      .Prop("value", +[](Checkbox& w) { return Live(w).checked; },
            +[](Checkbox& w, V v) { Live(w).SetValue(lb::Object(v.L, v.base)); })
      .Prop("checkboxType", +[](Checkbox& w) { return static_cast<int64_t>(Live(w).checkboxType); },
            +[](Checkbox& w, V v) {
              Live(w);
              // The type is tested first because Lua would also convert numeric strings: "1" is
              // taken as a name here and throws. Whole numbers keep their low byte, so 257 selects
              // Switch; 1.5 has no exact integer and gives Normal. Other types are ignored.
              if (lua_type(v.L, v.base) == LUA_TNUMBER) {
                int exact = 0;
                const lua_Integer n = lua_tointegerx(v.L, v.base, &exact);
                w.SetCheckboxType(static_cast<uint8_t>(exact ? (n & 0xFF) : 0));
              } else if (lua_type(v.L, v.base) == LUA_TSTRING) {
                const std::string name = lua_tostring(v.L, v.base);
                if (name == "Normal") w.SetCheckboxType(kNormal);
                else if (name == "Switch") w.SetCheckboxType(kSwitch);
                else throw std::runtime_error("Checkbox::SetCheckboxType - invalid type: " + name);
              }
            })
      .Prop("switchHeight", +[](Checkbox& w) { return Live(w).mFrame.size.y; },
            +[](Checkbox& w, float v) { Live(w).SetSwitchHeight(v); });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Checkbox");
  doc.AddProperties(kCheckboxProperties);
  doc.Register(L);
}

} // namespace ke::ui
