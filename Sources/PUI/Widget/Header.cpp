// Header: the collapsible section. A bar (arrow, optional switch, label, optional icon
// button) above the content frame that holds the children; it draws nothing itself.
#include "PressCommon.h"
#include "Widget.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/UI/Input.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIText.h"

#include <lua.hpp>

#include <cmath>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;
using R = lb::StackResults;

// Record versions at which a field joined the stream. Load compares the stored version with these
// and gives fields an older record lacks their defaults, so a new field needs a constant here, a
// raised kVersion and a read at the same place where Save writes it.
constexpr uint16_t kIconSince = 2;
constexpr uint16_t kBorderSince = 3;
constexpr uint16_t kSwitchSince = 4;
constexpr uint16_t kHeightSince = 5;
constexpr float kDefaultHeight = 30.0f;
// The switch sizes fit together: inset 1.98, knob 14.04 and inset 1.98 add up to the height of 18,
// and the travel of 14.142856 on top of that gives the width of about 32.1429. Change one alone
// and the knob no longer stops at an equal distance from both ends of the track.
constexpr float kSwitchWidth = 32.142857f; // nearest to 225 / 7
constexpr float kSwitchHeight = 18.0f;
constexpr float kKnobSide = 14.04f;
constexpr float kKnobInset = 1.98f;
constexpr float kKnobTravel = 14.142856f;
constexpr uint32_t kLeftCtrl = 0x400000E0u;
constexpr uint32_t kRightCtrl = 0x400000E4u;
constexpr Colori kWhite{255, 255, 255, 255};
constexpr Colori kIconDim{255, 255, 255, 150};
constexpr uint16_t kOnButtonPress = static_cast<uint16_t>(WidgetEvent::OnButtonPress);
constexpr uint16_t kOnSwitchChange = static_cast<uint16_t>(WidgetEvent::OnSwitchChange);

// A script can still hold a widget that has been destroyed, so each binding below passes through
// here before it touches a frame. Returns its argument so that a call can follow directly.
Header& Live(Header& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kHeaderProperties[] = {
  {"text : string", "The text label of the header."},
  {"collapsed : bool", "If true, the header is collapsed."},
  {"showSwitch : bool",
   "Shows an on/off switch between the collapse arrow and the label. Clicking it toggles switchValue and calls "
   "onSwitchChangeEx; it does not collapse the header. Default false."},
  {"switchValue : bool", "State of the switch. Setting it from a script does not call onSwitchChangeEx. Default false."},
  {"onSwitchChangeEx : fun(header : Header, value : bool)", "Lua function called when the user toggles the switch."},
  {"border : bool",
   "Draws a thin outline in the header bar's colour around the whole header, so the expanded content reads as part "
   "of it. Default false."},
  {"headerHeight : number",
   "Height of the header bar in units; the arrow, switch, label and button stay centred in it. Default 30."},
  {"headerColor : Color", "Colour of the header bar (and of the border outline). Unset = the theme's button colour."},
  {"headerHoverColor : Color",
   "Colour of the header bar while hovered or pressed. Unset = headerColor when that is set, else the theme's button "
   "hover colour."},
  {"buttonIcon : string",
   "Icon name of an optional button at the right end of the header bar ('' = no button, the default). Clicking it "
   "calls onButtonPressEx and does not collapse the header."},
  {"onButtonPressEx : fun(header : Header)", "Lua function called when the buttonIcon button is clicked."},
};

// A missing node reads as false, which matches Serialize writing a flag only when it is true.
bool ReadFlag(XNode& node, const char* key)
{
  XNode* c = node.FindChild(key);
  return c && XNode::GetBool(c->value);
}

bool CtrlHeld()
{
  const std::set<uint32_t>& keys = Input::Get().mUIKeysDown;
  return keys.count(kLeftCtrl) || keys.count(kRightCtrl);
}

// Scripts get an error for NaN or infinity, with the caller named in what; SetHeaderHeight by
// itself would quietly keep the old height.
float FiniteHeight(float h, const char* what)
{
  if (!std::isfinite(h)) throw std::runtime_error(std::string(what) + ": value is not a finite number");
  return h;
}

// Getter side of the two handler properties: pushes the first valid Lua function registered for
// the event, or nil. One value is on the stack on either path, as the returned count says.
R PushHandler(Widget& w, uint16_t event, lua_State* L)
{
  for (const WidgetEventEx& e : w.mEventsEx)
    if (e.event == event && e.function && e.function->Valid()) {
      e.function->Target().Push(L);
      return R{1};
    }
  lua_pushnil(L);
  return R{1};
}

} // namespace

// Builds the frame tree once: the bar with arrow, switch, label and icon in that order, then the
// content frame. Methods such as SetHeaderHeight use these raw pointers without a null check, so
// optional parts are created here too and merely hidden.
Header::Header(Widget* parent) : Widget(parent)
{
  const Theme& theme = Theme::Get();
  // As wide as the parent allows, with a height that follows the bar and the visible content, so
  // collapsing shrinks the whole header.
  mFrame.size = Vec2f(100.0f, 0.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::Percent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::ByContent);
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.WindowBg);
  mFrame.SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);

  mBarFrame = mFrame.AddChildFrame();
  mBarFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mBarFrame->SetSize(Vec2f(100.0f, kDefaultHeight), UISizeType::Percent, UISizeType::Units);
  mBarFrame->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  // Ends the line after the bar, so the content frame is laid out beneath it and not beside it.
  mBarFrame->SetEndLine(true);
  mBarFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.ButtonBgNormal);

  mArrowFrame = mBarFrame->AddChildFrame();
  mArrowFrame->SetSize(Vec2f(kDefaultHeight, kDefaultHeight), UISizeType::Units, UISizeType::Units);
  mArrowFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mArrowFrame->SetGlyph("arrow down", UITextureScaleMode::Stretch, kWhite);

  mSwitchFrame = mBarFrame->AddChildFrame();
  mSwitchFrame->SetSize(Vec2f(kSwitchWidth, kSwitchHeight), UISizeType::Units, UISizeType::Units);
  mSwitchFrame->SetMargin(Vec2f(2.0f, 6.0f), UIPropertyMode::Override);
  mSwitchFrame->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mSwitchFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, theme.WindowBg);
  mSwitchFrame->rounding = 1000.0f;
  // The knob gets no size or position here; PrepareLayout works out both while the switch is
  // shown.
  mKnobFrame = mSwitchFrame->AddChildFrame();
  mKnobFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mKnobFrame->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mKnobFrame->SetGlyph("solid", UITextureScaleMode::FrameStretch, kWhite);
  mKnobFrame->rounding = 1000.0f;
  mSwitchFrame->SetVisible(false);

  mLabelFrame = mBarFrame->AddChildFrame();
  mLabelFrame->SetSize(Vec2f(100.0f, kDefaultHeight), UISizeType::Percent, UISizeType::Units);
  mLabelFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mLabelFrame->SetText("Header");
  // centerInkY is a plain field, so MarkDirty has to follow for the text to be rebuilt with it.
  UIText* t = mLabelFrame->EnsureText();
  t->centerInkY = true;
  t->MarkDirty();

  mIconFrame = mBarFrame->AddChildFrame();
  mIconFrame->SetSize(Vec2f(18.0f, 18.0f), UISizeType::Units, UISizeType::Units);
  mIconFrame->SetMargin(Vec2f(6.0f, 6.0f), UIPropertyMode::Override);
  mIconFrame->SetVisible(false);

  // Children live in this frame, handed out by GetContentFrame; UpdateArrow collapses them all by
  // hiding this one frame.
  mContentFrame = mFrame.AddChildFrame();
  mContentFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::ByContent);
  mContentFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);

  SetEndLine(true);
}

// The fields of the base class are left to the common figure; only what Header adds is counted on
// top, with the characters reserved for the icon name.
uint64_t Header::GetMemoryUsage() const
{
  return GetCommonMemoryUsage() + (sizeof(Header) - sizeof(Widget)) + mButtonIcon.capacity();
}

// False for null and for the content frame, so hovering or pressing inside the content does not
// act on the bar.
bool Header::IsHeaderFrame(const UIFrame* f) const
{
  return f && (f == mBarFrame || f == mArrowFrame || f == mLabelFrame || f == mIconFrame || f == mSwitchFrame ||
               f == mKnobFrame);
}

// Whether a colour was given is kept in a flag and not read from the colour itself, so even
// transparent black can be set. While the flag is down the theme is asked on each call, which lets
// a theme change show through.
Colori Header::HeaderColor() const { return mHeaderColorSet ? mHeaderColor : Theme::Get().ButtonBgNormal; }

// Falls back from the own hover colour to the own bar colour and then to the theme. With only
// headerColor set to red, the bar stays red under the pointer.
Colori Header::HoverColor() const
{
  if (mHeaderHoverColorSet) return mHeaderHoverColor;
  return mHeaderColorSet ? mHeaderColor : Theme::Get().ButtonBgHover;
}

// The theme's press colour applies only when neither colour is customised. Otherwise a pressed bar
// looks like a hovered one, so a custom bar does not flash in a theme colour.
Colori Header::PressColor() const
{
  return (mHeaderColorSet || mHeaderHoverColorSet) ? HoverColor() : Theme::Get().ButtonBgPress;
}

// Derived from the state on each call, so callers change mSwitchValue or mSwitchHovered first and
// call UpdateSwitchColor afterwards.
Colori Header::SwitchColor() const
{
  const Theme& theme = Theme::Get();
  const Colori c = mSwitchValue ? theme.ButtonBgSuggest : theme.WindowBg;
  return mSwitchHovered ? anim::Brighten(c) : c;
}

// Brings the frames in line with mCollapsed. Code that writes the field directly, as OnPress and
// SyncSiblings do, must call this afterwards; Load and Serialize leave it to ApplyStyle.
void Header::UpdateArrow()
{
  mContentFrame->SetVisible(!mCollapsed);
  mArrowFrame->SetGlyphNameOnly(mCollapsed ? "arrow right" : "arrow down");
  InvalidateLayout();
}

void Header::UpdateSwitchColor()
{
  if (mSwitchFrame) mSwitchFrame->SetGlyphColor(SwitchColor());
}

// An empty name hides the button and leaves its old glyph in place. ApplyStyle and both loaders
// pass the stored name through here again, so an unchanged name must do the full work. The tint
// returns to the dim one used without hover.
void Header::SetButtonIcon(const std::string& name)
{
  mButtonIcon = name;
  if (!name.empty()) {
    mIconFrame->SetGlyphScaleMode(UITextureScaleMode::Stretch);
    SetIconGlyph(*mIconFrame, name);
    mIconFrame->SetGlyphColor(kIconDim);
  }
  mIconFrame->SetVisible(!name.empty());
  InvalidateLayout();
}

// Height 50 gives a 30 by 30 arrow with a margin of 10, while the 18-unit switch and icon get 16.
// Height 20 shrinks the arrow to 20 with no margin, and switch and icon get 1. The lower limit of
// 18 keeps these margins from going negative.
void Header::SetHeaderHeight(float h)
{
  // A non-finite height from a record keeps the one in place.
  if (!std::isfinite(h)) h = std::isfinite(mHeaderHeight) ? mHeaderHeight : kDefaultHeight;
  h = std::clamp(h, kMinHeight, kMaxHeight);
  mHeaderHeight = h;
  mBarFrame->SetSize(Vec2f(100.0f, h), UISizeType::Percent, UISizeType::Units);
  const float a = std::min(h, kDefaultHeight);
  mArrowFrame->SetSize(Vec2f(a, a), UISizeType::Units, UISizeType::Units);
  mArrowFrame->SetMargin(Vec2f(0.0f, (h - a) / 2.0f), UIPropertyMode::Override);
  mSwitchFrame->SetMargin(Vec2f(2.0f, (h - kSwitchHeight) / 2.0f), UIPropertyMode::Override);
  mLabelFrame->SetSize(Vec2f(100.0f, h), UISizeType::Percent, UISizeType::Units);
  mIconFrame->SetMargin(Vec2f(6.0f, (h - 18.0f) / 2.0f), UIPropertyMode::Override);
}

// Unlike a click on the bar, this leaves the sibling headers alone even while Ctrl is held. An
// unchanged state returns early and costs no relayout.
void Header::SetCollapsed(bool v)
{
  if (v == mCollapsed) return;
  mCollapsed = v;
  UpdateArrow();
}

// No border is a fully transparent colour. The frame keeps the colour given at this moment, so
// SetHeaderColor, ApplyStyle and RefreshTheme hand it over again while mBorder is on.
void Header::SetBorder(bool v)
{
  mBorder = v;
  mFrame.SetBorderColor(v ? HeaderColor() : Colori(0, 0, 0, 0));
}

// The switch sits between arrow and label, so showing or hiding it moves the label and needs a
// relayout.
void Header::SetShowSwitch(bool v)
{
  mShowSwitch = v;
  mSwitchFrame->SetVisible(v);
  UpdateSwitchColor();
  InvalidateLayout();
}

// The silent change for scripts and loaders: mKnobPos goes straight to the end that PrepareLayout
// would steer towards, so nothing slides. A click takes its own path in OnPress and leaves
// mKnobPos behind for the animation. An equal value returns early, so a knob still sliding from a
// click is not cut short.
void Header::ApplySwitchState(bool v)
{
  if (v == mSwitchValue) return;
  mSwitchValue = v;
  mKnobPos = v ? 1.0f : 0.0f;
  UpdateSwitchColor();
  mSwitchFrame->Invalidate();
  InvalidatePaint();
}

void Header::SetSwitchValue(bool v) { ApplySwitchState(v); }

// Takes the bar out of the theme's control by raising the flag. The border shares the bar's colour
// and has to follow it.
void Header::SetHeaderColor(const Colori& c)
{
  mHeaderColor = c;
  mHeaderColorSet = true;
  mBarFrame->SetGlyphColor(c);
  if (mBorder) mFrame.SetBorderColor(c);
}

// Only stored: the next hover or press fetches it through HoverColor.
void Header::SetHeaderHoverColor(const Colori& c)
{
  mHeaderHoverColor = c;
  mHeaderHoverColorSet = true;
}

// Works per part: any part of the bar tints the whole bar, and the icon and the switch add their
// own highlight. Track and knob count as one part.
void Header::OnHoverPart(UIFrame* frame)
{
  if (IsHeaderFrame(frame)) mBarFrame->SetGlyphColor(HoverColor());
  if (frame == mIconFrame) mIconFrame->SetGlyphColor(kWhite);
  if (frame && (frame == mSwitchFrame || frame == mKnobFrame)) {
    mSwitchHovered = true;
    UpdateSwitchColor();
  }
}

void Header::OnHoverPartEnd(UIFrame* frame)
{
  if (IsHeaderFrame(frame)) mBarFrame->SetGlyphColor(HeaderColor());
  if (frame == mIconFrame) mIconFrame->SetGlyphColor(kIconDim);
  if (frame && (frame == mSwitchFrame || frame == mKnobFrame)) {
    mSwitchHovered = false;
    UpdateSwitchColor();
  }
}

// Sorts the press into at most one of three kinds, which OnPress reads on release: icon button,
// switch or bar. A press in the content sets none. The bar is tested last because the icon and
// switch frames also pass IsHeaderFrame.
void Header::OnPressStart(UIFrame* p, const Vec2f&, uint8_t)
{
  mButtonPressed = p && p == mIconFrame;
  mSwitchPressed = p && (p == mSwitchFrame || p == mKnobFrame);
  if (mSwitchPressed) {
    mSwitchFrame->Invalidate();
    InvalidatePaint();
  }
  mBarPressed = !mButtonPressed && !mSwitchPressed && IsHeaderFrame(p);
  if (mBarPressed) mBarFrame->SetGlyphColor(PressColor());
}

// Ends the press with no event and no toggle. All three flags fall, so a later OnPress finds
// nothing left to act on.
void Header::OnPressCancel()
{
  mBarFrame->SetGlyphColor(HeaderColor());
  mBarPressed = mButtonPressed = mSwitchPressed = false;
}

// An action counts only when the release lands where the press began. For the bar any of its parts
// will do: pressing the arrow and releasing over the label still toggles.
void Header::OnPress(UIFrame* p, const Vec2f&)
{
  // An event handler may destroy this widget; the extra reference keeps the object alive until the
  // method returns.
  std::shared_ptr<Widget> hold = mSelf;
  if (mButtonPressed) {
    // Cleared before the event, so a handler finds the press already finished.
    mButtonPressed = false;
    if (p && p == mIconFrame) FireEventResult(kOnButtonPress);
    return;
  }
  if (mSwitchPressed) {
    mSwitchPressed = false;
    mSwitchFrame->Invalidate();
    if (p && (p == mSwitchFrame || p == mKnobFrame)) {
      // mKnobPos stays where it is, so the knob slides to its new side. The event goes out last
      // and carries the new value.
      mSwitchValue = !mSwitchValue;
      UpdateSwitchColor();
      mSwitchFrame->Invalidate();
      InvalidatePaint();
      FireEventResult(kOnSwitchChange, mSwitchValue);
    }
    return;
  }
  if (mBarPressed) {
    mBarFrame->SetGlyphColor(HoverColor());
    if (IsHeaderFrame(p)) {
      mCollapsed = !mCollapsed;
      UpdateArrow();
    }
  }
  mBarPressed = false;
  // Comes after the toggle, so the siblings copy the new state and not the old one.
  if (CtrlHeld()) SyncSiblings();
}

// Gives the other headers under the same parent this one's collapsed state; headers nested deeper
// are not reached. It sets the field and calls UpdateArrow instead of going through OnPress, so
// the change does not spread on from each sibling.
void Header::SyncSiblings()
{
  if (!mParent) return;
  // A copy: a sibling's layout notice must not disturb the walk.
  const std::vector<std::shared_ptr<Widget>> siblings = mParent->mChildren;
  for (const std::shared_ptr<Widget>& s : siblings) {
    // The type test is what makes the static_cast below valid.
    if (s.get() == this || s->mDestroyed || s->GetType() != kType) continue;
    auto* h = static_cast<Header*>(s.get());
    if (h->mCollapsed == mCollapsed) continue;
    h->mCollapsed = mCollapsed;
    h->UpdateArrow();
  }
}

// Steps two values between 0 and 1 by the elapsed time: mKnobPos for the side and mPressAmount for
// the growth under a press. mAnimating stays true until both have arrived, and DrawCustom asks for
// another pass as long as it is.
void Header::PrepareLayout(UIFrame* frame)
{
  if (frame != mSwitchFrame || !mShowSwitch) return;
  const double dt = anim::Step(mLastAnimTime, anim::Now());
  const bool knobDone = anim::Approach(mKnobPos, mSwitchValue ? 1.0f : 0.0f, anim::kKnobRate, dt);
  const bool pressDone = anim::Approach(mPressAmount, mSwitchPressed ? 1.0f : 0.0f, anim::kPressRate, dt);
  mAnimating = !knobDone || !pressDone;
  // A full press adds 1.98 to the side and moves the corner back by 0.99, so the knob grows about
  // its centre: when off it spans 0.99 to 17.01 instead of 1.98 to 16.02, with the centre at 9
  // both times. When on, 14.142856 is added to x.
  const float grow = kKnobInset * mPressAmount;
  mKnobFrame->SetSize(Vec2f(kKnobSide + grow, kKnobSide + grow), UISizeType::Units, UISizeType::Units);
  mKnobFrame->SetPosAndType(Vec2f(mKnobPos * kKnobTravel + kKnobInset - grow / 2.0f, kKnobInset - grow / 2.0f),
                            UIPosType::Fixed);
}

void Header::DrawCustom(Window*, UIFrame* frame)
{
  // Marks made during the layout pass are cleared when the list is built; an unfinished
  // animation asks for the next pass from here, after that.
  if (frame == mSwitchFrame && mAnimating) InvalidateLayout();
}

// The size is a factor on a base of 20 pixels, so 1.5 gives 30.
void Header::SetFontSize(float size)
{
  Widget::SetFontSize(size);
  mLabelFrame->EnsureText()->SetPxSize(20.0f * size);
}

void Header::SetFontBold(bool bold)
{
  Widget::SetFontBold(bold);
  mLabelFrame->EnsureText()->SetBold(bold);
}

void Header::SetFontName(const std::string& name)
{
  Widget::SetFontName(name);
  mLabelFrame->EnsureText()->SetFontName(name);
}

// Carries over to the frames what Load only stores: the collapsed state, the border, and the
// height, which SetHeaderHeight clamps at this point. The children are styled last, once the
// header itself is done.
void Header::ApplyStyle()
{
  Widget::ApplyStyle();
  if (UIText* t = mLabelFrame->text.get(); t && !t->centerInkY) {
    t->centerInkY = true;
    t->MarkDirty();
  }
  SetButtonIcon(mButtonIcon);
  SetFontBold(mFontBold);
  if (mBorder) mFrame.SetBorderColor(HeaderColor());
  SetHeaderHeight(mHeaderHeight);
  UpdateArrow();
  for (const auto& child : mChildren) child->ApplyStyle();
}

// A bar colour set by a script survives a theme change, because HeaderColor prefers it to the
// theme's.
void Header::RefreshTheme()
{
  mBarFrame->SetGlyphColor(HeaderColor());
  mFrame.SetGlyphColor(Theme::Get().WindowBg);
  if (mBorder) mFrame.SetBorderColor(HeaderColor());
  UpdateSwitchColor();
  Widget::RefreshTheme();
}

// The order of the writes is the format: Load reads in the same order, with the base class's part
// last. The custom bar colours are not in the record.
void Header::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteString(mLabelFrame->GetText());
  f.WriteU8(mCollapsed ? 1 : 0);
  f.WriteString(mButtonIcon);
  f.WriteU8(mBorder ? 1 : 0);
  f.WriteU8(mShowSwitch ? 1 : 0);
  f.WriteU8(mSwitchValue ? 1 : 0);
  f.Write(mHeaderHeight);
  Widget::Save(f);
}

// Before the base part, a version 1 record holds only the text and the collapsed flag; version 3
// has the icon and the border as well. Fields a record lacks go to their defaults instead of
// keeping what the widget had.
void Header::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  std::string text;
  f.ReadString(text);
  mLabelFrame->SetText(text);
  mCollapsed = f.ReadU8() != 0;
  std::string icon;
  if (version >= kIconSince) f.ReadString(icon);
  SetButtonIcon(icon);
  // The version test must stand first: it keeps ReadU8 from taking a byte that belongs to the next
  // part of an older record.
  mBorder = version >= kBorderSince && f.ReadU8() != 0;
  bool showSwitch = false, switchValue = false;
  if (version >= kSwitchSince) {
    showSwitch = f.ReadU8() != 0;
    switchValue = f.ReadU8() != 0;
  }
  ApplySwitchState(switchValue);
  mShowSwitch = showSwitch;
  mSwitchFrame->SetVisible(showSwitch);
  UpdateSwitchColor();
  float height = kDefaultHeight;
  if (version >= kHeightSince) f.Read(height);
  // Stored as it comes (the next style refresh clamps it), but never as NaN or infinity.
  mHeaderHeight = std::isfinite(height) ? height : kDefaultHeight;
  Widget::Load(f);
}

// Writes a node only where there is something to tell, and reads a missing node as the plain
// value. A missing text loads as empty, not as the constructor's "Header".
void Header::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    mCollapsed = ReadFlag(node, "Collapsed");
    std::string text;
    if (XNode* c = node.FindChild("Text")) text = XNode::EnsureParsed(c->value).text.c_str();
    mLabelFrame->SetText(text);
    std::string icon;
    if (XNode* c = node.FindChild("ButtonIcon")) icon = XNode::EnsureParsed(c->value).text.c_str();
    SetButtonIcon(icon);
    mBorder = ReadFlag(node, "Border");
    float height = kDefaultHeight;
    if (XNode* c = node.FindChild("HeaderHeight")) height = static_cast<float>(XNode::GetDouble(c->value));
    // The default is put in here because SetHeaderHeight would keep the present height for a
    // non-finite one. Unlike in Load, a finite height is clamped at once.
    SetHeaderHeight(std::isfinite(height) ? height : kDefaultHeight);
    const bool showSwitch = ReadFlag(node, "ShowSwitch");
    ApplySwitchState(ReadFlag(node, "SwitchValue"));
    mShowSwitch = showSwitch;
    mSwitchFrame->SetVisible(showSwitch);
    UpdateSwitchColor();
    return;
  }
  if (mCollapsed) XNode::SetBool(node.AddChild("Collapsed").value, true);
  if (!mLabelFrame->GetText().empty()) XNode::SetString(node.AddChild("Text").value, mLabelFrame->GetText());
  if (!mButtonIcon.empty()) XNode::SetString(node.AddChild("ButtonIcon").value, mButtonIcon);
  if (mBorder) XNode::SetBool(node.AddChild("Border").value, true);
  // The exact comparison works because an untouched height is the very same constant.
  if (mHeaderHeight != kDefaultHeight)
    XNode::SetDouble(node.AddChild("HeaderHeight").value, static_cast<double>(mHeaderHeight));
  if (mShowSwitch) XNode::SetBool(node.AddChild("ShowSwitch").value, true);
  if (mSwitchValue) XNode::SetBool(node.AddChild("SwitchValue").value, true);
}

// The properties are bound only with bindMembers, while the documentation is registered either
// way. The unary plus turns each lambda into a plain function pointer.
void Header::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Header>(L, "Header", kType);
    ut.template Base<Widget>();
    ut.Prop("text", +[](Header& w) { return Live(w).mLabelFrame->GetText(); },
            +[](Header& w, lua_State* S, const std::string& v) {
              // Charged before SetText, while the old length can still be read from the frame.
              Live(w).ChargeScriptText(S, w.mLabelFrame->GetText().size(), v.size(), "Header.text");
              w.mLabelFrame->SetText(v);
            })
      .Prop("collapsed", +[](Header& w) { return Live(w).mCollapsed; },
            +[](Header& w, bool v) { Live(w).SetCollapsed(v); })
      .Prop("border", +[](Header& w) { return Live(w).mBorder; }, +[](Header& w, bool v) { Live(w).SetBorder(v); })
      .Prop("headerHeight", +[](Header& w) { return Live(w).mHeaderHeight; },
            +[](Header& w, float v) {
              Live(w).SetHeaderHeight(FiniteHeight(v, "Header::SetHeaderHeight"));
            })
      .Prop("headerColor", +[](Header& w) { return Live(w).HeaderColor().ToColorf(); },
            +[](Header& w, V v) { Live(w).SetHeaderColor(LuaToColor(v.L, v.base).ToColori()); })
      .Prop("headerHoverColor", +[](Header& w) { return Live(w).HoverColor().ToColorf(); },
            +[](Header& w, V v) { Live(w).SetHeaderHoverColor(LuaToColor(v.L, v.base).ToColori()); })
      .Prop("showSwitch", +[](Header& w) { return Live(w).mShowSwitch; },
            +[](Header& w, bool v) { Live(w).SetShowSwitch(v); })
      .Prop("switchValue", +[](Header& w) { return Live(w).mSwitchValue; },
            +[](Header& w, bool v) { Live(w).SetSwitchValue(v); })
      .Prop("onSwitchChangeEx", +[](Header& w, lua_State* S) { return PushHandler(Live(w), kOnSwitchChange, S); },
            +[](Header& w, const lb::Object& fn) { Live(w).SetEventEx(kOnSwitchChange, fn); })
      .Prop("buttonIcon", +[](Header& w) { return Live(w).mButtonIcon; },
            +[](Header& w, const std::string& v) { Live(w).SetButtonIcon(v); })
      .Prop("onButtonPressEx", +[](Header& w, lua_State* S) { return PushHandler(Live(w), kOnButtonPress, S); },
            +[](Header& w, const lb::Object& fn) { Live(w).SetEventEx(kOnButtonPress, fn); });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Header");
  doc.AddProperties(kHeaderProperties);
  doc.Register(L);
}

} // namespace ke::ui
