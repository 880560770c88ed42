// The class table: each concrete class's id, whether it holds children, whether it is
// compound, and the theme defaults that differ from the base.
#include "Widget.h"

#include "Core/XFile.h"

#include "Core/Script/LuaBindStack.h"

namespace ke::ui {


#define KE_UI_WIDGET_ROW(Name, Container, Compound)                                              \
  Name::Name(Widget* parent) : Widget(parent) {}                                                 \
  uint64_t Name::GetMemoryUsage() const { return GetCommonMemoryUsage() + (sizeof(Name) - sizeof(Widget)); } \
  UIFrame* Name::GetContentFrame() { return Container ? &mFrame : nullptr; }                     \
  bool Name::IsCompound() const { return Compound; }

KE_UI_WIDGET_ROW(Selectbox, false, false)
KE_UI_WIDGET_ROW(Colorbox, false, false)

#undef KE_UI_WIDGET_ROW


// Theme defaults: the base values unless the class table says otherwise.
#define KE_UI_DEFAULTS(Name, PaddingExpr, MarginExpr, RoundingExpr)                   \
  Vec2f Name::GetDefaultPadding(const Theme& t) const { (void)t; return PaddingExpr; } \
  Vec2f Name::GetDefaultMargin(const Theme& t) const { (void)t; return MarginExpr; }   \
  float Name::GetDefaultRounding(const Theme& t) const { (void)t; return RoundingExpr; }

KE_UI_DEFAULTS(Window, t.Padding, t.Margin, t.RoundingWindow)
KE_UI_DEFAULTS(Selectbox, t.Padding, t.Margin, t.Rounding)
KE_UI_DEFAULTS(Colorbox, t.Padding, t.Margin, t.Rounding)

#undef KE_UI_DEFAULTS

// Each class record opens with the class's id and version before the widget record; the
// classes add their own fields here as they land.
#define KE_UI_CLASS_RECORD(Name)                                                      \
  void Name::Save(XFile& f) const                                                     \
  {                                                                                   \
    f.SaveTypeVer(kType, 0);                                                          \
    Widget::Save(f);                                                                  \
  }                                                                                   \
  void Name::Load(XFile& f)                                                           \
  {                                                                                   \
    f.LoadTypeVer(kType, 0);                                                          \
    Widget::Load(f);                                                                  \
  }

KE_UI_CLASS_RECORD(Selectbox)
KE_UI_CLASS_RECORD(Colorbox)

#undef KE_UI_CLASS_RECORD

} // namespace ke::ui
