// Button: the pressable widget. Its own frame draws the state colour; an icon frame (made
// on first need, in front) and the label frame are its children.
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

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// Called first by the script accessors, since a script can still hold a button after it was
// destroyed. The exception stops the access before any frame is touched.
Button& Live(Button& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kButtonProperties[] = {
  {"text : string", "Button text."},
  {"multiLine : bool", "If true, text can be multiline."},
  {"buttonType : string", "Button style: 'Normal' (default), 'Gray', 'Suggest', 'Transparent', 'Silent', 'Toggle'."},
  {"value : bool", "Value of the button, used for toggle buttons."},
  {"icon : string", "Icon to display on the button."},
  {"icon2 : string", "Second icon to display on the button when toggled."},
  {"iconMargin : number",
   "Gap between the icon and the label, in logical units (same space as iconSize). Applied as the flex gap between "
   "the two, so it never insets the icon's outer edges; inert on a text-only button."},
  {"iconSize : number",
   "Explicit icon size in logical units, decoupled from padding. 0 (default) = auto-fit (button height minus vertical "
   "padding)."},
  {"closeWindow : bool", "If true, closes the window when the button is pressed."},
};

// A missing child reads as false, which is why saving can leave out false flags.
bool ReadFlag(XNode& node, const char* key)
{
  XNode* c = node.FindChild(key);
  return c && XNode::GetBool(c->value);
}

// A missing child reads as an empty string, matching the save side, which skips empty strings.
std::string ReadText(XNode& node, const char* key)
{
  XNode* c = node.FindChild(key);
  return c ? std::string(XNode::EnsureParsed(c->value).text.c_str()) : std::string();
}

// Both bounds are exclusive: 0.5 is centred, while 0.25 and 0.75 are not.
bool Centred(float alignX) { return alignX > 0.25f && alignX < 0.75f; }

// Script lengths are finite and bounded before they reach the layout.
float Units(float v) { return ClampStyleNumber(v, 0.0f, kMaxStyleUnits); }

} // namespace

// Creates the label frame at once, because the other methods use mTextFrame without a null test.
// The icon frame has no such guarantee and is null until GetIconFrame runs.
Button::Button(Widget* parent) : Widget(parent)
{
  mFrame.size = Vec2f(150.0f, 30.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::ByContent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::ByContent);
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, mFrame.glyphColor);
  mFrame.SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mTextFrame = mFrame.AddChildFrame();
  // The label fills the button and aligns its text within itself. UpdateContentLayout changes the
  // width to fit the content when an icon and a label are centred together.
  mTextFrame->SetSize(Vec2f(100.0f, 100.0f), UISizeType::Percent, UISizeType::Percent);
  mTextFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mTextFrame->SetText("");
  UIText* t = mTextFrame->EnsureText();
  t->SetAlign(Vec2f(0.5f, 0.5f));
  // The field is written directly, so the text must be marked dirty by hand for the change to be
  // laid out.
  if (!t->centerInkY) {
    t->centerInkY = true;
    t->MarkDirty();
  }
  // Keeps the widget's own alignment equal to the label's, because UpdateContentLayout and
  // PrepareLayout read this field and not the text.
  mTextAlign = Vec2f(0.5f, 0.5f);
  ApplyTypeColor();
}

// The size difference adds just the bytes that Button has beyond Widget, and the string capacities
// come on top.
uint64_t Button::GetMemoryUsage() const
{
  return GetCommonMemoryUsage() + (sizeof(Button) - sizeof(Widget)) + text.capacity() + icon.capacity() +
         icon2.capacity();
}

// Used after a change of type or value, so that a button under the pointer keeps its hover look
// instead of dropping to the idle colour.
void Button::ApplyStateColor()
{
  if (IsHovered()) ApplyHoverColor();
  else ApplyTypeColor();
}

void Button::ApplyTypeColor()
{
  // The idle colour depends on the toggle value as well as the type. If the theme gives no colour,
  // the frame keeps the one it has.
  if (std::optional<Colori> c = ButtonIdleColor(Theme::Get(), buttonType, value)) mFrame.SetGlyphColor(*c);
}

void Button::ApplyHoverColor()
{
  if (std::optional<Colori> c = ButtonHoverColor(Theme::Get(), buttonType)) mFrame.SetGlyphColor(*c);
}

void Button::OnHoverStart()
{
  // A button disabled by itself or through a parent shows no hover colour.
  if (IsEnabledInHierarchy()) ApplyHoverColor();
}

void Button::OnHoverEnd() { ApplyTypeColor(); }
void Button::OnPressCancel() { ApplyTypeColor(); }
void Button::RefreshTheme() { ApplyTypeColor(); }

void Button::OnPressStart(UIFrame*, const Vec2f&, uint8_t)
{
  // The press colour stays until another event replaces it, such as OnPress, OnPressCancel or the
  // end of the hover.
  if (std::optional<Colori> c = ButtonPressColor(Theme::Get(), buttonType)) mFrame.SetGlyphColor(*c);
}

// Works in a fixed order: toggle the value, refresh the colour, choose the select-box row, then
// close the window. The handlers run in between may destroy the button, so the state is tested
// after each of them.
void Button::OnPress(UIFrame*, const Vec2f&)
{
  // Holds a reference to the button itself, because a handler may drop the last other one. Without
  // it the later read of mDestroyed could touch freed memory.
  std::shared_ptr<Widget> hold = mSelf;
  if (buttonType == static_cast<uint8_t>(UIButtonType::Toggle)) {
    InvalidateLayout();
    value = !value;
    // Must follow the flip, as the choice between the two icons depends on the value.
    RefreshIcon();
    ApplyStateColor();
    NotifyValueChanged();
    // A value handler that destroys the button also cancels the row choice and the window close.
    if (mDestroyed) return;
  }
  ApplyStateColor();
  if (mIsSelectRow) {
    // The row link may outlive the box's life in the tree: a destroyed box chooses nothing.
    const std::shared_ptr<Widget> linked = mLinkedWidget;
    // The type test is what makes the cast below valid. The local shared pointer keeps the box
    // alive while its own handlers run.
    if (linked && !linked->mDestroyed && linked->GetType() == Selectbox::kType) {
      auto* box = static_cast<Selectbox*>(linked.get());
      // Pressing the row that is already chosen does nothing. Otherwise the index is set first, so
      // OnRowChosen sees the new row.
      if (box->GetIndex() != mIntVar) {
        box->SetIndex(mIntVar);
        box->OnRowChosen();
        if (mDestroyed) return;
      }
    }
  }
  // Comes last, so the value and row handlers have run before the window closes.
  if (closeWindow)
    if (Window* window = GetWindow()) window->Close();
}

void Button::SetButtonType(uint8_t type)
{
  if (type == buttonType) return;
  InvalidateLayout();
  buttonType = type;
  ApplyStateColor();
}

// Does the same steps as a toggle press but raises no value notification, so setting the value
// from code does not report it as a user change.
void Button::SetValue(bool v)
{
  if (v == value) return;
  InvalidateLayout();
  value = v;
  RefreshIcon();
  ApplyStateColor();
}

// The text is kept in the field as well as in the label, since Save writes the field and
// ApplyStyle sets the label from it again. The layout is checked because an empty label rules out
// centring with the icon.
void Button::SetText(const std::string& t)
{
  text = t;
  mTextFrame->SetText(t);
  UpdateContentLayout();
}

void Button::SetIcon(const std::string& name)
{
  icon = name;
  RefreshIcon();
}

void Button::SetIcon2(const std::string& name)
{
  icon2 = name;
  RefreshIcon();
}

void Button::SetIconSize(float v)
{
  if (v == iconSize) return;
  iconSize = v;
  // This call returns early if the centring does not change, so the explicit invalidation after it
  // is needed for the new size to take effect.
  UpdateContentLayout();
  InvalidateLayout();
}

void Button::SetIconMargin(float v)
{
  iconMargin = v;
  ApplyIconMargin();
}

// The first call inserts the frame ahead of the label and later calls return the same one. It
// starts as a square with the side of the frame's height, 30 by 30 for a new button, until
// PrepareLayout sizes it.
UIFrame* Button::GetIconFrame()
{
  if (mIconFrame) return mIconFrame;
  mIconFrame = mFrame.InsertChildFrameFirst();
  const float side = mFrame.size.y;
  mIconFrame->SetSize(Vec2f(side, side), UISizeType::Units, UISizeType::Units);
  mIconFrame->SetMargin(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  mIconFrame->SetPadding(Vec2f(0.0f, 0.0f), UIPropertyMode::Override);
  // Written directly to the field, hence the explicit invalidation.
  if (mIconFrame->alignSelf != static_cast<uint8_t>(UIAlign::Center)) {
    mIconFrame->alignSelf = static_cast<uint8_t>(UIAlign::Center);
    mIconFrame->Invalidate();
  }
  return mIconFrame;
}

void Button::RefreshIcon()
{
  if (!icon.empty()) {
    // With both names set, icon2 shows while the value is false and icon while it is true. With
    // one name set, that icon shows for either value.
    const std::string& shown = (!icon2.empty() && !value) ? icon2 : icon;
    SetIconGlyph(*GetIconFrame(), shown);
  } else if (!icon2.empty()) {
    SetIconGlyph(*GetIconFrame(), icon2);
  } else if (mIconFrame) {
    // An icon frame that exists is kept for later use. If none was made, none is created just to
    // show nothing.
    mIconFrame->SetGlyphNameOnly("");
  }
  UpdateContentLayout();
}

// Switches between two layouts. In one, the label shrinks to its text and the frame centres icon
// and label as a pair; in the other, the label fills the width and aligns its own text.
void Button::UpdateContentLayout()
{
  // An icon with the text "OK", alignment 0.5 and iconSize 0 is centred as a pair. Setting
  // iconSize to 16 turns that off.
  const bool centred = (!icon.empty() || !icon2.empty()) && !mTextFrame->GetText().empty() &&
                       Centred(mTextAlign.x) && iconSize == 0.0f;
  // The flag starts false, which agrees with the percent width set in the constructor. When
  // nothing changes there is no invalidation, so a caller that needs one must ask for it.
  if (centred == mIconTextCentered) return;
  mIconTextCentered = centred;
  mTextFrame->SetSizeTypeX(centred ? UISizeType::ByContent : UISizeType::Percent);
  const uint8_t justify = static_cast<uint8_t>(centred ? UIJustify::Center : UIJustify::Start);
  if (mFrame.justifyContent != justify) {
    mFrame.justifyContent = justify;
    mFrame.Invalidate();
  }
  ApplyIconMargin();
  InvalidateLayout();
}

void Button::ApplyIconMargin()
{
  mFrame.SetGap(Vec2f(iconMargin, mFrame.gap.y));
  // Clears the horizontal margin that PrepareLayout sets to centre a lone icon. Left in place, it
  // would add to the gap once a label appears.
  if (mIconFrame) mIconFrame->SetMargin(Vec2f(0.0f, mIconFrame->margin.y), UIPropertyMode::Override);
}

void Button::PrepareLayout(UIFrame* frame)
{
  // Other frames pass through here too, and a button without an icon has nothing to size.
  if (!mIconFrame || frame != &mFrame) return;
  const bool unitsY = mFrame.sizeTypeY == static_cast<uint8_t>(UISizeType::Units);
  const bool noText = mTextFrame->GetText().empty();
  // SetFontSize gives the label 20 pixels for each unit of size, so at mFontSize 1 this is 28.4
  // units before scaling.
  const float textPx = ScalePx(mFontSize * 20.0f * 1.42f);
  // A fixed height is taken from the style, while any other height comes from the measured pixel
  // size.
  float h = unitsY ? ScalePx(mFrame.size.y) : mFrame.pixelSize.y;
  // An explicit size ignores the padding but cannot exceed the button: at scale 1 and height 30,
  // an iconSize of 40 gives 30 and 16 stays 16.
  if (iconSize > 0.0f) h = std::min(h, ScalePx(iconSize));
  else if (noText && mFrame.sizeTypeY == static_cast<uint8_t>(UISizeType::ByContent)) h = textPx;
  else {
    // Padding is removed at the top and bottom, and beside a label the icon grows no taller than
    // the text height. At scale 1, height 40 with padding 4 leaves 32, then 28.4 at mFontSize 1.
    h -= 2.0f * mFrame.paddingPx.y;
    if (!noText) h = std::min(textPx, h);
  }
  // Padding larger than the height would make the side zero or negative, so it stays at one pixel
  // or more.
  const float s = std::max(1.0f, h);
  const float side = UnscalePx(s);
  mIconFrame->SetSize(Vec2f(side, side), UISizeType::Units, UISizeType::Units);
  if (noText && Centred(mTextAlign.x)) {
    // A lone icon is centred by its margins. In a 150 by 30 pixel button without padding, a side
    // of 20 gives margins of 65 and 5. An icon larger than the space gets margin 0.
    const float innerW = mFrame.pixelSize.x - 2.0f * mFrame.paddingPx.x;
    const float innerH = mFrame.pixelSize.y - 2.0f * mFrame.paddingPx.y;
    mIconFrame->SetMargin(Vec2f(UnscalePx(std::max(0.0f, (innerW - s) * 0.5f)),
                                UnscalePx(std::max(0.0f, (innerH - s) * 0.5f))),
                          UIPropertyMode::Override);
  } else {
    ApplyIconMargin();
  }
}

// Brings the frames in line with the fields, which Load and Serialize fill without touching any
// frame.
void Button::ApplyStyle()
{
  Widget::ApplyStyle();
  mTextFrame->SetText(text);
  UIText* t = mTextFrame->EnsureText();
  if (!t->centerInkY) {
    t->centerInkY = true;
    t->MarkDirty();
  }
  SetFontSize(mFontSize);
  RefreshIcon();
  ApplyTypeColor();
}

// Showing the marker creates the icon frame if there is none yet. Hiding it goes through
// RefreshIcon, which picks the icon again from the current names and value.
void Button::ShowNoValueText(bool show)
{
  if (show) GetIconFrame()->SetGlyphNameOnly("");
  else RefreshIcon();
}

void Button::SetTextColor(const Colori& c)
{
  mTextColor = c;
  mTextFrame->SetTextColor(c);
}

Colori Button::GetTextColor() const { return mTextFrame->GetTextColor(); }

void Button::SetFontSize(float size)
{
  Widget::SetFontSize(size);
  // The comparison avoids setting the same size again. Size 1 is 20 pixels.
  if (UIText* t = mTextFrame->EnsureText(); t->pxSize != 20.0f * size) t->SetPxSize(20.0f * size);
}

void Button::SetFontBold(bool bold)
{
  Widget::SetFontBold(bold);
  mTextFrame->EnsureText()->SetBold(bold);
}

void Button::SetFontName(const std::string& name)
{
  Widget::SetFontName(name);
  mTextFrame->EnsureText()->SetFontName(name);
}

void Button::SetTextAlign(const Vec2f& align)
{
  Widget::SetTextAlign(align);
  mTextFrame->EnsureText()->SetAlign(align);
  // The horizontal alignment is part of the centring test, so a move from 0.5 to 0 can split a
  // centred icon and label.
  UpdateContentLayout();
}

lb::Object Button::GetValue(lua_State* L) const
{
  // Without a Lua state there is nowhere to build a value, so the result is an empty object.
  // Otherwise the pop below leaves the stack as it was.
  if (!L) return lb::Object();
  lua_pushboolean(L, value);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

void Button::SetValue(const lb::Object& v)
{
  // The marker is handled before the type test, as it is not a boolean and would throw there. It
  // leaves the stored value alone.
  const bool marker = v.Valid() && Lua::GetTypeFromSolObj(v) == KETYPE_UINoValue;
  // Runs for ordinary values too, so setting one clears an earlier marker, even if the type test
  // then throws.
  SetShowNoValue(marker);
  if (marker) return;
  if (v.Type() != LUA_TBOOLEAN) throw std::runtime_error("Button::SetValue: value is not bool");
  SetValue(v.As<bool>());
}

// The order and width of these writes are the format, and Load must read them in the same
// sequence. The button's own fields come before the base record.
void Button::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteString(text);
  f.WriteU8(buttonType);
  f.WriteU8(closeWindow ? 1 : 0);
  f.WriteString(icon);
  f.WriteString(icon2);
  f.WriteU8(value ? 1 : 0);
  Widget::Save(f);
}

void Button::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  f.ReadString(text);
  buttonType = f.ReadU8(); // stored as read: a style outside the table draws as none
  closeWindow = f.ReadU8() != 0;
  f.ReadString(icon);
  f.ReadString(icon2);
  value = f.ReadU8() != 0;
  Widget::Load(f);
}

// Runs both ways. Loading resets every field that has no child in the node, so a node without
// "Value" gives false. Saving relies on that and writes just the values that differ from the
// defaults.
void Button::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    text = ReadText(node, "Text");
    // An unknown name is reported by the registry and leaves the type as it is.
    UIButtonType type = UIButtonType::Normal;
    // A missing child means Normal. For a present one, the current type is the starting value that
    // an unknown name leaves in place.
    if (XNode* c = node.FindChild("ButtonType")) {
      type = static_cast<UIButtonType>(buttonType);
      XNode::StringToEnum(type, XNode::EnsureParsed(c->value).text.c_str());
    }
    buttonType = static_cast<uint8_t>(type);
    closeWindow = ReadFlag(node, "CloseWindow");
    icon = ReadText(node, "Icon");
    icon2 = ReadText(node, "Icon2");
    value = ReadFlag(node, "Value");
    return;
  }
  if (!text.empty()) XNode::SetString(node.AddChild("Text").value, text);
  if (buttonType != static_cast<uint8_t>(UIButtonType::Normal))
    XNode::SetString(node.AddChild("ButtonType").value,
                     XNode::EnumToStringKEType(KETypeOf<UIButtonType>(), buttonType));
  if (closeWindow) XNode::SetBool(node.AddChild("CloseWindow").value, true);
  if (!icon.empty()) XNode::SetString(node.AddChild("Icon").value, icon);
  if (!icon2.empty()) XNode::SetString(node.AddChild("Icon2").value, icon2);
  if (value) XNode::SetBool(node.AddChild("Value").value, true);
}

// With bindMembers false the script type is not bound, but the documentation is still registered.
void Button::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<Button>(L, "Button", kType);
    ut.template Base<Widget>();
    ut.Prop("text", +[](Button& w) { return Live(w).mTextFrame->GetText(); },
            +[](Button& w, lua_State* S, const std::string& v) {
              // Needs the size of the old text, so it has to run before SetText replaces it.
              Live(w).ChargeScriptText(S, w.mTextFrame->GetText().size(), v.size(), "Button.text");
              w.SetText(v);
            })
      .Prop("multiLine", +[](Button& w) { return Live(w).mTextFrame->EnsureText()->multiLine; },
            +[](Button& w, bool v) { Live(w).mTextFrame->EnsureText()->SetMultiLine(v); })
      .Prop("buttonType", +[](Button& w) { return static_cast<int64_t>(Live(w).buttonType); },
            +[](Button& w, V v) {
              // Checked on its own so that a destroyed button throws before the argument is
              // parsed. A name that gives no type leaves the button unchanged.
              Live(w);
              if (std::optional<uint8_t> t = ButtonTypeFromScript(v.L, v.base, "Button::SetButtonType - invalid type: "))
                w.SetButtonType(*t);
            })
      .Prop("value", +[](Button& w) { return Live(w).value; },
            +[](Button& w, V v) { Live(w).SetValue(lb::Object(v.L, v.base)); })
      .Prop("icon", +[](Button& w) { return Live(w).icon; },
            +[](Button& w, const std::string& v) { Live(w).SetIcon(v); })
      .Prop("icon2", +[](Button& w) { return Live(w).icon2; },
            +[](Button& w, const std::string& v) { Live(w).SetIcon2(v); })
      .Prop("iconMargin", +[](Button& w) { return Live(w).iconMargin; },
            +[](Button& w, float v) { Live(w).SetIconMargin(Units(v)); })
      .Prop("iconSize", +[](Button& w) { return Live(w).iconSize; },
            +[](Button& w, float v) { Live(w).SetIconSize(Units(v)); })
      .Prop("closeWindow", +[](Button& w) { return Live(w).closeWindow; },
            +[](Button& w, bool v) { Live(w).closeWindow = v; });
  }
  LuaDocClass doc = Widget::LuaDocProperties("Button");
  doc.AddProperties(kButtonProperties);
  doc.Register(L);
}

} // namespace ke::ui
