// Label: text only. The shared shape of the concrete classes (constructor, style hooks,
// class record before the widget record, keys after the common keys, script type on
// "Widget") is written here first; the other classes follow it.
#include "Widget.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIText.h"
#include "WidgetStyle.h"

#include <stdexcept>

namespace ke::ui {

namespace {

// First record versions that hold the label type and the ink centring flag; Load consults them
// before it reads either byte.
constexpr uint16_t kLabelTypeSince = 2;
constexpr uint16_t kCenterInkYSince = 3;

// Each script property goes through this check, so a destroyed label raises a Lua-visible
// exception before its text is touched.
Label& Live(Label& w)
{
  if (w.mDestroyed) throw std::runtime_error("Object is destroyed");
  return w;
}

constexpr LuaDocPropLine kLabelProperties[] = {
  {"text : string", "The text displayed on the label."},
  {"labelType : string", "The label style, controls text color: 'Normal' or 'Label'."},
  {"multiLine : bool", "If true, the label can display multiple lines of text."},
  {"centerInkY : bool",
   "Centre single-line text vertically by its letters (cap/digit height) instead of the line box, which leaves room "
   "for descenders and makes the text sit slightly high, e.g. next to a switch or icon. Same as Button and Header "
   "labels. Default false."},
  {"maxWidth : float",
   "Maximum text width in logical units before wrapping (multiLine) or truncating. 0 = auto (default): a sized width "
   "(px/%) wraps at the frame width; a content-sized ('bc') width wraps at the parent's width when that is definite, "
   "else it does not wrap and sizes to the longest line. Set this to cap the wrap of a 'bc' label explicitly."},
};

// A missing key reads as false, which is what lets WriteFlag leave false values out.
bool ReadFlag(XNode& node, const char* key)
{
  XNode* c = node.FindChild(key);
  return c && XNode::GetBool(c->value);
}

// Writes nothing for false, keeping default settings out of the saved tree.
void WriteFlag(XNode& node, const char* key, bool v)
{
  if (v) XNode::SetBool(node.AddChild(key).value, true);
}

} // namespace

Label::Label(Widget* parent) : Widget(parent)
{
  // Stored directly: a widget under construction has nothing laid out to invalidate.
  SetBgFrame(false);
  // Both axes are then set to size by content, so the label takes its extent from its text.
  mFrame.size = Vec2f(100.0f, 100.0f);
  mFrame.sizeTypeX = static_cast<uint8_t>(UISizeType::ByContent);
  mFrame.sizeTypeY = static_cast<uint8_t>(UISizeType::ByContent);
  // The text object is created at once, yet the getters below still allow for a frame that has
  // none.
  mFrame.EnsureText();
}

uint64_t Label::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(Label) - sizeof(Widget)); }

// Runs after the base class has applied its style, and can only turn bold on. The test on t->bold
// skips the call when the text is bold already.
void Label::ApplyStyle()
{
  Widget::ApplyStyle();
  if (UIText* t = mFrame.text.get(); t && mFontBold && !t->bold) t->SetBold(true);
}

// The text colour depends on labelType: Label takes the theme's label colour, and any other value,
// including an unknown number, gives opaque white.
void Label::RefreshTheme()
{
  const bool styled = labelType == static_cast<uint8_t>(UILabelType::Label);
  mFrame.SetTextColor(styled ? Theme::Get().TextLabel : Colori(255, 255, 255, 255));
  Widget::RefreshTheme();
}

void Label::SetMultiLine(bool v) { mFrame.EnsureText()->SetMultiLine(v); }
void Label::SetMaxWidth(float v) { mFrame.EnsureText()->SetMaxWidth(v); }

// Leaves early when nothing changes, so an equal assignment does not mark the text dirty. The
// field is written directly, hence the explicit MarkDirty.
void Label::SetCenterInkY(bool v)
{
  UIText* t = mFrame.EnsureText();
  if (t->centerInkY == v) return;
  t->centerInkY = v;
  t->MarkDirty();
}

// Stores the number unchecked and reruns RefreshTheme, which is where the type turns into a
// colour.
void Label::SetLabelType(uint8_t v)
{
  labelType = v;
  RefreshTheme();
}

// Without a text object these getters report the defaults, false and 0, and do not create one.
bool Label::GetMultiLine() const { return mFrame.text && mFrame.text->multiLine; }
float Label::GetMaxWidth() const { return mFrame.text ? mFrame.text->maxWidth : 0.0f; }
bool Label::GetCenterInkY() const { return mFrame.text && mFrame.text->centerInkY; }

// The field order is the format: text, multi-line flag, label type, ink centring, then the widget
// record. Load depends on it.
void Label::Save(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteString(GetText());
  f.WriteU8(GetMultiLine() ? 1 : 0);
  f.WriteU8(labelType);
  f.WriteU8(GetCenterInkY() ? 1 : 0);
  Widget::Save(f);
}

void Label::Load(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  std::string text;
  f.ReadString(text);
  SetText(text);
  SetMultiLine(f.ReadU8() != 0);
  // An older record lacks this byte, and reading it anyway would swallow the start of what
  // follows. A version 1 record goes straight from the multi-line flag to the widget record;
  // version 2 adds the type, version 3 the centring flag.
  if (version >= kLabelTypeSince) SetLabelType(f.ReadU8());
  if (version >= kCenterInkYSince) SetCenterInkY(f.ReadU8() != 0);
  Widget::Load(f);
}

// Loading assigns each property it handles even when its key is absent, so a label that is loaded
// again does not keep old text or flags. Saving writes a key just for a value that differs from
// the default.
void Label::Serialize(XNode& node)
{
  SerializeCommon(node);
  if (node.loading) {
    std::string text;
    if (XNode* c = node.FindChild("Text")) text = XNode::EnsureParsed(c->value).text.c_str();
    SetText(text);
    SetMultiLine(ReadFlag(node, "MultiLine"));
    // An absent key means the default; an unknown name is reported by the registry and
    // leaves the type as it is.
    UILabelType type = UILabelType::Normal;
    if (XNode* c = node.FindChild("LabelType")) {
      // Starting from the current type is what keeps it when the name is not recognised.
      type = static_cast<UILabelType>(labelType);
      XNode::StringToEnum(type, XNode::EnsureParsed(c->value).text.c_str());
    }
    SetLabelType(static_cast<uint8_t>(type));
    SetCenterInkY(ReadFlag(node, "CenterInkY"));
    return;
  }
  if (!GetText().empty()) XNode::SetString(node.AddChild("Text").value, GetText());
  WriteFlag(node, "MultiLine", GetMultiLine());
  // Stored by name, not by number, to match the lookup in the loading branch.
  if (labelType != static_cast<uint8_t>(UILabelType::Normal))
    XNode::SetString(node.AddChild("LabelType").value,
                     XNode::EnumToStringKEType(KETypeOf<UILabelType>(), labelType));
  WriteFlag(node, "CenterInkY", GetCenterInkY());
}

void Label::LuaReg(lua_State* L, bool bindMembers)
{
  if (bindMembers) {
    // Numbers from script are narrowed in these setters: labelType keeps its low 8 bits, so 257 is
    // stored as 1, and maxWidth is clamped between 0 and kMaxStyleUnits. SetLabelType and
    // SetMaxWidth do no such narrowing for C++ callers.
    auto ut = Lua::NewTypedUsertype<Label>(L, "Label", kType);
    ut.template Base<Widget>();
    ut.Prop("text", +[](Label& w) { return Live(w).GetText(); },
            +[](Label& w, lua_State* S, const std::string& v) {
              // Comes before SetText and is given the old and the new length, so an exception here
              // leaves the text as it was. Live has checked the widget by then, which is why the
              // next line uses w directly.
              Live(w).ChargeScriptText(S, w.GetText().size(), v.size(), "Label.text");
              w.SetText(v);
            })
      .Prop("labelType", +[](Label& w) { return static_cast<int64_t>(Live(w).labelType); },
            +[](Label& w, int64_t v) { Live(w).SetLabelType(static_cast<uint8_t>(v & 0xFF)); })
      .Prop("multiLine", +[](Label& w) { return Live(w).GetMultiLine(); },
            +[](Label& w, bool v) { Live(w).SetMultiLine(v); })
      .Prop("maxWidth", +[](Label& w) { return Live(w).GetMaxWidth(); },
            +[](Label& w, float v) { Live(w).SetMaxWidth(ClampStyleNumber(v, 0.0f, kMaxStyleUnits)); })
      .Prop("centerInkY", +[](Label& w) { return Live(w).GetCenterInkY(); },
            +[](Label& w, bool v) { Live(w).SetCenterInkY(v); });
  }
  // Outside the condition, so the documentation is registered even when no members are bound.
  LuaDocClass doc = Widget::LuaDocProperties("Label");
  doc.AddProperties(kLabelProperties);
  doc.Register(L);
}

} // namespace ke::ui
