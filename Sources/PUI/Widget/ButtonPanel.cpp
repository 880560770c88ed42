// ButtonPanel: a container pressed and hovered as one button. The widget base passes the
// hovers of its descendants and the presses of its Labels and Panels on to it.
#include "PressCommon.h"
#include "Widget.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <lua.hpp>

#include <stdexcept>

namespace ke::ui {

namespace {

using V = const lb::Variadic&;

// Guards the script accessors: a script may keep a panel after its destruction, and the exception
// stops it before any field is read or written.
ButtonPanel& Live(ButtonPanel& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kButtonPanelProperties[] = {
  {"buttonType : string", "Button style: 'Normal' (default), 'Gray', 'Suggest', 'Transparent', 'Silent', 'Toggle'."},
  {"value : bool", "The value of the button panel, true for pressed, false for not pressed."},
};

// A missing child reads as false, so Serialize can omit false flags when saving.
bool ReadFlag(XNode& node, const char* key)
{
  XNode* c = node.FindChild(key);
  return c && XNode::GetBool(c->value);
}

} // namespace

// The panel draws its state colour on its own frame and creates no label or icon frame.
ButtonPanel::ButtonPanel(Widget* parent) : Widget(parent)
{
  mFrame.size = Vec2f(150.0f, 30.0f);
  mFrame.SetGlyph("solid", UITextureScaleMode::FrameStretch, mFrame.glyphColor);
  ApplyTypeColor();
}

uint64_t ButtonPanel::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(ButtonPanel) - sizeof(Widget)); }

// Relies on the stored mHovered flag, which the hover events keep up to date, whereas Button asks
// IsHovered.
void ButtonPanel::ApplyStateColor()
{
  if (mHovered) ApplyHoverColor();
  else ApplyTypeColor();
}

void ButtonPanel::ApplyTypeColor()
{
  // A type without a theme colour leaves the current one in place. The value matters here but not
  // for the hover colour.
  if (std::optional<Colori> c = ButtonIdleColor(Theme::Get(), buttonType, value)) mFrame.SetGlyphColor(*c);
}

void ButtonPanel::ApplyHoverColor()
{
  if (std::optional<Colori> c = ButtonHoverColor(Theme::Get(), buttonType)) mFrame.SetGlyphColor(*c);
}

void ButtonPanel::OnHoverStart()
{
  // Recorded before the enabled test, so a disabled panel knows it is hovered although its colour
  // does not change at this point.
  mHovered = true;
  if (IsEnabledInHierarchy()) ApplyHoverColor();
}

void ButtonPanel::OnHoverEnd()
{
  // Cleared so that a later change of value or type picks the idle colour again.
  mHovered = false;
  ApplyTypeColor();
}

void ButtonPanel::OnPressStart(UIFrame*, const Vec2f&, uint8_t)
{
  // Stays until OnPress, OnPressCancel or another colour change replaces it.
  if (std::optional<Colori> c = ButtonPressColor(Theme::Get(), buttonType)) mFrame.SetGlyphColor(*c);
}

void ButtonPanel::OnPressCancel() { ApplyTypeColor(); }

void ButtonPanel::OnPress(UIFrame*, const Vec2f&)
{
  // Keeps the panel alive through the notification, whose handler may release the last other
  // reference. The read of mDestroyed afterwards depends on it.
  std::shared_ptr<Widget> hold = mSelf;
  if (buttonType == static_cast<uint8_t>(UIButtonType::Toggle)) {
    InvalidateLayout();
    // Flipped before the colour and the notification, so both work with the new value.
    value = !value;
    ApplyStateColor();
    NotifyValueChanged();
    // A handler that destroyed the panel leaves nothing to recolour.
    if (mDestroyed) return;
  }
  ApplyStateColor();
}

void ButtonPanel::ApplyStyle()
{
  Widget::ApplyStyle();
  ApplyTypeColor();
}

// Recolours the panel itself and then calls the base, a step that Button leaves out.
void ButtonPanel::RefreshTheme()
{
  ApplyTypeColor();
  Widget::RefreshTheme();
}

void ButtonPanel::SetButtonType(uint8_t type)
{
  if (type == buttonType) return;
  InvalidateLayout();
  buttonType = type;
  ApplyStateColor();
}

// Setting an equal value does nothing, and a new one raises no notification. Only a press in
// Toggle style calls NotifyValueChanged.
void ButtonPanel::SetValue(bool v)
{
  if (v == value) return;
  InvalidateLayout();
  value = v;
  ApplyStateColor();
}

lb::Object ButtonPanel::GetValue(lua_State* L) const
{
  if (!L) return lb::Object();
  lua_pushboolean(L, value);
  // The object is made from the stack top before the pop, which restores the stack height.
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

void ButtonPanel::SetValue(const lb::Object& v)
{
  // The no-value marker must be caught before the boolean test, which would reject it. The stored
  // value stays as it was.
  const bool marker = v.Valid() && Lua::GetTypeFromSolObj(v) == KETYPE_UINoValue;
  SetShowNoValue(marker);
  if (marker) return;
  if (v.Type() != LUA_TBOOLEAN) throw std::runtime_error("ButtonPanel::SetValue: value is not bool");
  SetValue(v.As<bool>());
}

// Writes type, value and hover flag as one byte each, then the base record. Load has to follow the
// same order.
void ButtonPanel::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(buttonType);
  f.WriteU8(value ? 1 : 0);
  f.WriteU8(mHovered ? 1 : 0);
  Widget::Save(f);
}

void ButtonPanel::Load(XFile& f)
{
  f.LoadTypeVer(kType, kVersion);
  buttonType = f.ReadU8(); // stored as read: a style outside the table draws as none
  value = f.ReadU8() != 0;
  mHovered = f.ReadU8() != 0;
  Widget::Load(f);
}

// When loading, a missing child resets its field: Normal for the type, false for the two flags.
// Saving therefore writes only what differs from that.
void ButtonPanel::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    // An unknown name is reported by the registry and leaves the type as it is.
    UIButtonType type = UIButtonType::Normal;
    // Starting from the current type lets an unknown name keep it, while a missing child selects
    // Normal.
    if (XNode* c = node.FindChild("ButtonType")) {
      type = static_cast<UIButtonType>(buttonType);
      XNode::StringToEnum(type, XNode::EnsureParsed(c->value).text.c_str());
    }
    buttonType = static_cast<uint8_t>(type);
    value = ReadFlag(node, "Value");
    mHovered = ReadFlag(node, "Hovered");
    return;
  }
  if (buttonType != static_cast<uint8_t>(UIButtonType::Normal))
    XNode::SetString(node.AddChild("ButtonType").value,
                     XNode::EnumToStringKEType(KETypeOf<UIButtonType>(), buttonType));
  if (value) XNode::SetBool(node.AddChild("Value").value, true);
  if (mHovered) XNode::SetBool(node.AddChild("Hovered").value, true);
}

void ButtonPanel::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    auto ut = Lua::NewTypedUsertype<ButtonPanel>(L, "ButtonPanel", kType);
    ut.template Base<Widget>();
    ut.Prop("buttonType", +[](ButtonPanel& w) { return static_cast<int64_t>(Live(w).buttonType); },
            +[](ButtonPanel& w, V v) {
              // Throws for a destroyed panel before the argument is parsed. If no type results,
              // the setter is not called.
              Live(w);
              if (std::optional<uint8_t> t =
                    ButtonTypeFromScript(v.L, v.base, "ButtonPanel::SetButtonType - invalid type: "))
                w.SetButtonType(*t);
            })
      .Prop("value", +[](ButtonPanel& w) { return Live(w).value; },
            +[](ButtonPanel& w, V v) { Live(w).SetValue(lb::Object(v.L, v.base)); });
  }
  // Outside the condition, so the documentation is registered even when the members are not bound.
  LuaDocClass doc = Widget::LuaDocProperties("ButtonPanel");
  doc.AddProperties(kButtonPanelProperties);
  doc.Register(L);
}

} // namespace ke::ui
